/*
 * Works out which file a write should land on and carries the old file's properties over to the
 * new one. A writer resolves its path with replacedFile, asks replacementProblem about the result,
 * clears leftovers with removeStaleTemporaries, and calls keepAttributes on its temporary file
 * before renaming it. No state is kept between the calls: what they learn comes from the file
 * system at that moment.
 */
#include "kvfilters/platform/replace_file.h"

#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace kv {
namespace {

// Bounds the walk in replacedFile, so that links pointing at each other end it instead of looping
// for ever.
constexpr int kMostLinks = 40;

mode_t currentUmask() {
    // umask reports the mask only by replacing it, so the second call puts the old one back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// The process number at the start of text, followed by "-", "." or the end;
// 0 when text does not start so.
pid_t leadingProcess(const char* text) {
    // Wider than pid_t so that the limit is tested before the value is narrowed: "2147483648-x"
    // gives 0, not a wrapped number. "812-ab" gives 812, and "812ab" gives 0 because of the letter
    // after the digits.
    long long pid = 0;
    const char* c = text;
    for (; *c >= '0' && *c <= '9'; ++c) {
        pid = pid * 10 + (*c - '0');
        if (pid > INT_MAX) return 0;
    }
    if (c == text || (*c != '-' && *c != '.' && *c != '\0')) return 0;
    return static_cast<pid_t>(pid);
}

bool processLives(pid_t pid) {
    // Signal 0 sends nothing and only tests for the process. EPERM still means that it exists,
    // under another user, so only ESRCH counts as gone.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// The kernel's rule for following a link (fs.protected_symlinks): a link of
// the user's own, of the folder's owner, or in a folder that is not both
// sticky and writable by others.
bool mayFollow(const std::string& link, const struct stat& info) {
    if (info.st_uid == ::geteuid()) return true;
    std::string folder, name;
    splitPath(link, &folder, &name);
    struct stat parent {};
    if (::stat(folder.c_str(), &parent) != 0) return false;
    const bool shared = (parent.st_mode & S_ISVTX) && (parent.st_mode & S_IWOTH);
    return !shared || info.st_uid == parent.st_uid;
}

std::string groupName(gid_t gid) {
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->gr_name)
        return found->gr_name;
    return std::to_string(gid);
}

// The names of the extended attributes of the file at path; empty when it has
// none or the file system keeps none.
std::vector<std::string> attributeNames(const std::string& path) {
    std::vector<std::string> names;
    const ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
    if (size <= 0) return names;
    std::vector<char> list(static_cast<std::size_t>(size));
    const ssize_t got = ::listxattr(path.c_str(), list.data(), list.size());
    // Each name ends with a zero byte, so the step is its length plus one: "user.a" and "user.b"
    // fill 14 bytes and are read at 0 and 7.
    for (ssize_t at = 0; got > 0 && at < got;) {
        const std::string name(list.data() + at);
        if (!name.empty()) names.push_back(name);
        at += static_cast<ssize_t>(name.size()) + 1;
    }
    return names;
}

}  // namespace

void splitPath(const std::string& path, std::string* folder, std::string* name) {
    const std::size_t slash = path.find_last_of('/');
    // assign(count, char) rather than a literal: GCC 12 warns falsely about
    // overlapping copies for the literal form.
    if (slash == std::string::npos) {
        folder->assign(1, '.');
        *name = path;
    } else {
        if (slash == 0)
            folder->assign(1, '/');
        else
            *folder = path.substr(0, slash);
        *name = path.substr(slash + 1);
    }
}

std::string replacedFile(const std::string& path, std::string* refusal) {
    std::string current = path;
    for (int i = 0; i < kMostLinks; ++i) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
        if (!mayFollow(current, info)) {
            *refusal =
                "'" + current + "' is a link of another user in a shared folder (not followed)";
            return {};
        }
        // One byte more than the link's stated length, so that a target filling the buffer is
        // known to be possibly cut off and is not used. Links that state length 0 get room for
        // 255.
        std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) +
                                 1);
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return current;
        const std::string next(target.data(), static_cast<std::size_t>(n));
        if (next.empty()) return current;
        if (next[0] == '/') {
            current = next;
        } else {
            std::string folder, name;
            splitPath(current, &folder, &name);
            // A relative target counts from the link's folder: "a/b/link" pointing to "../x"
            // becomes "a/b/../x", while a link named without a folder gives "../x" as it is.
            current = current.find('/') == std::string::npos ? next : folder + "/" + next;
        }
    }
    return current;
}

std::string replacementProblem(const std::string& target) {
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return {};
    if (S_ISDIR(info.st_mode)) return "the path names a folder, not a file";
    return "not a regular file";
}

mode_t replacementMode(const std::string& target) {
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return info.st_mode & 07777;
    // A umask of 022 gives 0644 here.
    return 0666 & ~currentUmask();
}

std::string keepAttributes(int fd, const std::string& target) {
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        ::fchmod(fd, 0666 & ~currentUmask());
        return {};
    }
    std::string lost;
    auto note = [&lost](const std::string& what) { lost += (lost.empty() ? "" : ", ") + what; };
    // The owner first: a change of owner or group clears the set-id bits,
    // which the mode then puts back.
    struct stat now {};
    ::fstat(fd, &now);
    // Owner and group are set in one call; on success both count as matched and the next step is
    // skipped. Otherwise the group alone is tried, with -1 leaving the owner as it is.
    if (now.st_uid != info.st_uid && ::fchown(fd, info.st_uid, info.st_gid) == 0) {
        now.st_uid = info.st_uid;
        now.st_gid = info.st_gid;
    }
    if (now.st_gid != info.st_gid && ::fchown(fd, static_cast<uid_t>(-1), info.st_gid) != 0)
        note("its group '" + groupName(info.st_gid) + "'");
    ::fchmod(fd, info.st_mode & 07777);
    std::string failed;
    for (const std::string& name : attributeNames(target)) {
        const ssize_t size = ::getxattr(target.c_str(), name.c_str(), nullptr, 0);
        std::vector<char> value(static_cast<std::size_t>(std::max<ssize_t>(size, 0)));
        const ssize_t got =
            size < 0 ? -1 : ::getxattr(target.c_str(), name.c_str(), value.data(), value.size());
        if (got < 0 || ::fsetxattr(fd, name.c_str(), value.data(), std::size_t(got), 0) != 0)
            failed += (failed.empty() ? "" : " ") + name;
    }
    if (!failed.empty()) note("its extended attributes " + failed);
    return lost;
}

void removeStaleTemporaries(const std::string& folder, const std::string& stem) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    // Paths are collected first and removed after the folder is closed, so that the listing is not
    // changed while it is being read.
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, stem.size(), stem) != 0) continue;
        const pid_t pid = leadingProcess(name.c_str() + stem.size());
        if (pid <= 0 || pid == ::getpid() || processLives(pid)) continue;
        const std::string path = folder + "/" + name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            info.st_uid == ::geteuid())
            stale.push_back(path);
    }
    ::closedir(dir);
    for (const std::string& path : stale) ::unlink(path.c_str());
}

}  // namespace kv
