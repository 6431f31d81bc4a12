// The lens tests' surroundings: the system's lens database (read once; the
// tests that need it skip with a message where it is not installed) and
// EXIF fields made from a table of tags.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kvfilters/lens/lens_database.h"
#include "kvfilters/lens/photo_exif.h"

namespace kv::test {

// The system's database, or null (with the reason in *why).
inline const LensDatabase* systemLensDatabase(std::string* why = nullptr) {
    static std::optional<LensDatabase> database;
    static std::string reason;
    static bool tried = false;
    if (!tried) {
        tried = true;
        Expected<LensDatabase> loaded = LensDatabase::load("");
        if (loaded)
            database.emplace(std::move(*loaded));
        else
            reason = loaded.error().message;
    }
    if (why) *why = reason;
    return database ? &*database : nullptr;
}

#define KV_NEED_LENS_DATABASE(db)                                           \
    std::string kvWhy_;                                                     \
    const ::kv::LensDatabase* db = ::kv::test::systemLensDatabase(&kvWhy_); \
    if (!db) GTEST_SKIP() << "no lens database (liblensfun-data-v1): " << kvWhy_

// EXIF fields from tags given as text: keys as exiv2 names them, the same
// text for the raw and the interpreted value.
inline PhotoExif exifOf(const std::map<std::string, std::string>& tags) {
    return photoExifFromTags([&](std::string_view key, bool) {
        const auto at = tags.find(std::string(key));
        return at == tags.end() ? std::string() : at->second;
    });
}

}  // namespace kv::test
