/*
 * Tests how tempFileName builds a path from TMPDIR, TEMP and TMP, in that order, and which names
 * it and isPlainFileName refuse. Scoped variables isolate the cases from the caller's environment.
 */
#include "kvfilters/platform/temp_file.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace kv {
namespace {

using test::ScopedEnv;

struct FolderCase {
    // nullopt leaves the variable unset, while "" sets it to nothing; the fourth case expects
    // empty values to be passed over like missing ones.
    std::optional<std::string> tmpdir, temp, tmp;
    std::string expected;
};

TEST(TempFile, FolderComesFromTheFirstVariableSet) {
    // clang-format off
    const FolderCase cases[] = {
        {"/scratch/a", "/scratch/b", "/scratch/c", "/scratch/a/kest13.buf"},
        {"/scratch/a/", std::nullopt, std::nullopt, "/scratch/a/kest13.buf"},
        {std::nullopt, "/scratch/b", "/scratch/c", "/scratch/b/kest13.buf"},
        {"",           "",           "/scratch/c", "/scratch/c/kest13.buf"},
        {std::nullopt, std::nullopt, std::nullopt, "/tmp/kest13.buf"},
        {"/",          std::nullopt, std::nullopt, "/kest13.buf"},
    };
    // clang-format on
    for (const FolderCase& c : cases) {
        // All three are set or unset in every round, so no value from outside can decide the
        // result; they are restored before the next case.
        ScopedEnv a("TMPDIR", c.tmpdir), b("TEMP", c.temp), d("TMP", c.tmp);
        EXPECT_EQ(tempFileName("buf"), c.expected);
    }
}

TEST(TempFile, NamesThatLeaveTheFolderGiveNoPath) {
    ScopedEnv dir("TMPDIR", "/scratch");
    for (const char* name : {"", ".", "..", "a/b", "../etc/passwd", "/abs", "x/"}) {
        EXPECT_FALSE(isPlainFileName(name)) << name;
        EXPECT_EQ(tempFileName(name), "") << name;
    }
    EXPECT_EQ(tempFileName(nullptr), "");
    // Only the exact names "." and ".." are special: three dots or a leading dot make an ordinary
    // file name.
    for (const char* name : {"buf", "...", ".hidden", "a b", "pano.1"}) {
        EXPECT_TRUE(isPlainFileName(name)) << name;
        EXPECT_EQ(tempFileName(name), std::string("/scratch/kest13.") + name);
    }
}

}  // namespace
}  // namespace kv
