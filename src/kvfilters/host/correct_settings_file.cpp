/*
 * Stores a correction record as its raw bytes and reads it back, so the layout of CorrectPrefs is
 * itself the file format; loading goes through a local buffer that reaches the caller's record
 * only after both checks pass.
 */
#include "kvfilters/host/correct_settings_file.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>

#include "kvfilters/core/services.h"
#include "kvfilters/host/system_services.h"
#include "kvfilters/platform/regular_file.h"

namespace kv {
namespace {

// The stored record is the little-endian memory image.
static_assert(std::endian::native == std::endian::little);

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

int32_t loadCorrectSettings(CorrectPrefs* prefs) {
    char path[kChosenPathLength + 1] = {};
    if (chooseOpenFile(path) != 0) return -1;
    FilePtr file(openRegularStream(path));
    if (!file) {
        errorBox("Could not open file");
        return -1;
    }
    unsigned char stored[sizeof(CorrectPrefs)];
    int32_t magic = 0;
    // Counting in single bytes makes n the exact length read: a short file fails the size test,
    // and bytes beyond the record are left unread.
    const std::size_t n = std::fread(stored, 1, sizeof stored, file.get());
    if (n == sizeof stored) std::memcpy(&magic, stored, sizeof magic);
    if (n != sizeof stored || magic != kCorrectPrefsMagic) {
        errorBox("Wrong format!");
        return -1;
    }
    std::memcpy(static_cast<void*>(prefs), stored, sizeof stored);
    return 0;
}

int32_t saveCorrectSettings(const CorrectPrefs* prefs) {
    char path[kChosenPathLength + 1] = {};
    if (chooseSaveFile(path, "Save Settings as..", "Params") != 0) return -1;
    FilePtr file(std::fopen(path, "wb"));
    bool written = file && std::fwrite(prefs, 1, sizeof *prefs, file.get()) == sizeof *prefs;
    // Buffered bytes may be written out only at fclose, so its result counts too; release() keeps
    // the deleter from closing the stream a second time.
    if (file) written = (std::fclose(file.release()) == 0) && written;
    if (!written) {
        errorBox("Could not open file");
        return -1;
    }
    return 0;
}

}  // namespace kv
