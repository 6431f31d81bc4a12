/*
 * Turns a plain name into a path inside a folder that only this user may enter. A request goes
 * through bufferFolder, which picks the place from the environment, creates it if needed, checks
 * its owner and mode, and clears files of dead runs before the path is handed out. The buffer file
 * itself is not created here: tempFileName returns a path only, and an empty string means refusal.
 */
#include "kvfilters/platform/temp_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kvfilters/platform/replace_file.h"

namespace kv {
namespace {

constexpr const char* kPrefix = "kest13.";

// The pointer returned belongs to the environment; both callers copy it into a string at once.
const char* explicitTemporaryFolder() {
    for (const char* variable : {"TMPDIR", "TEMP", "TMP"}) {
        const char* value = std::getenv(variable);
        if (value && *value) return value;
    }
    return nullptr;
}

std::string joined(std::string folder, const std::string& name) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder + name;
}

std::string privateFolderPath() {
    // The user number keeps the folders of different users apart in a shared place; the runtime
    // folder is already the user's own and needs none.
    const std::string own = "kvfilters-" + std::to_string(::geteuid());
    if (const char* temporary = explicitTemporaryFolder()) return joined(temporary, own);
    // The runtime folder only as the session made it: an existing folder of
    // the user's own.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat info {};
    if (runtime && runtime[0] == '/' && ::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_uid == ::geteuid())
        return joined(runtime, "kvfilters");
    return joined("/tmp", own);
}

bool fail(std::string* reason, const std::string& why) {
    if (reason) *reason = why;
    return false;
}

// The folder as it stands (a link is not followed): ours, and closed to others.
bool usableFolder(const std::string& path, std::string* reason) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return fail(reason, "cannot use '" + path + "': " + std::strerror(errno));
    if (!S_ISDIR(info.st_mode)) return fail(reason, "'" + path + "' is not a folder");
    if (info.st_uid != ::geteuid()) return fail(reason, "'" + path + "' belongs to another user");
    // One group or other bit is enough to refuse: 0755 & 077 leaves 055, while 0700 leaves 0.
    if ((info.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return fail(reason, "'" + path + "' is open to other users (mode " + mode + ")");
    }
    return true;
}

}  // namespace

std::string temporaryFolder() {
    const char* folder = explicitTemporaryFolder();
    return folder ? folder : "/tmp";
}

bool isPlainFileName(const char* name) {
    if (!name || !*name) return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    return std::strchr(name, '/') == nullptr;
}

std::string bufferFolder(std::string* reason) {
    const std::string path = privateFolderPath();
    // An existing entry is no error here, as usableFolder judges it next; creating first leaves no
    // gap between a test and the mkdir.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        fail(reason, "cannot create '" + path + "': " + std::strerror(errno));
        return {};
    }
    if (!usableFolder(path, reason)) return {};
    // What runs that were killed left here: their half-written buffers and
    // their own run buffers and script copies, named by their process.
    for (const char* stem : kRunFileStems) removeStaleTemporaries(path, stem);
    return path;
}

std::string tempFileName(const char* name, std::string* reason) {
    if (!isPlainFileName(name)) {
        fail(reason, "a plain file name is needed");
        return {};
    }
    const std::string folder = bufferFolder(reason);
    if (folder.empty()) return {};
    const std::string file = std::string(kPrefix) + name;
    errno = 0;
    // A result of -1 means no limit or no answer, and the length is then not tested. With a limit
    // of 255, the seven characters of the prefix leave 248 for the name.
    const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (longest > 0 && file.size() > static_cast<std::size_t>(longest)) {
        fail(reason, "the name is too long for the file system (at most " +
                         std::to_string(longest - std::strlen(kPrefix)) + " characters)");
        return {};
    }
    return joined(folder, file);
}

}  // namespace kv
