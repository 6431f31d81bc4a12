#include "kvfilters/platform/replace_file.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace kv {
namespace {

constexpr int kMostLinks = 40;

mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// The process number at the start of text, followed by "-" or "."; 0 when
// text does not start so.
pid_t leadingProcess(const char* text) {
    long long pid = 0;
    const char* c = text;
    for (; *c >= '0' && *c <= '9'; ++c) {
        pid = pid * 10 + (*c - '0');
        if (pid > INT_MAX) return 0;
    }
    if (c == text || (*c != '-' && *c != '.')) return 0;
    return static_cast<pid_t>(pid);
}

bool processLives(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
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

std::string replacedFile(const std::string& path) {
    std::string current = path;
    for (int i = 0; i < kMostLinks; ++i) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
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
            current = current.find('/') == std::string::npos ? next : folder + "/" + next;
        }
    }
    return current;
}

mode_t replacementMode(const std::string& target) {
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return info.st_mode & 07777;
    return 0666 & ~currentUmask();
}

void removeStaleTemporaries(const std::string& folder, const std::string& stem) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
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
