#include "kvfilters/platform/host_paths.h"

#include <pwd.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kv {
namespace {

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace

namespace {

std::string gProgramArgument;

std::string currentFolder() {
    std::vector<char> buffer(4096);
    while (buffer.size() <= (1u << 16)) {
        if (getcwd(buffer.data(), buffer.size())) return buffer.data();
        if (errno != ERANGE) return {};
        buffer.resize(buffer.size() * 2);
    }
    return {};
}

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

// An absolute path for a program name as exec was given it: with a slash,
// from the current folder; without, the first executable file of that name
// on $PATH. Empty when none is found.
std::string absoluteProgram(const std::string& name) {
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) {
        const std::string path = name[0] == '/' ? name : currentFolder() + "/" + name;
        return path[0] == '/' && isExecutableFile(path) ? path : std::string();
    }
    const std::string search = environmentValue("PATH");
    for (std::size_t at = 0; at <= search.size();) {
        const std::size_t end = std::min(search.find(':', at), search.size());
        const std::string folder = search.substr(at, end - at);
        at = end + 1;
        if (folder.empty() || folder[0] != '/') continue;  // never the current folder
        if (isExecutableFile(folder + "/" + name)) return folder + "/" + name;
    }
    return {};
}

}  // namespace

void setProgramArgument(const char* argv0) {
    gProgramArgument = argv0 ? argv0 : "";
}

std::string hostProgramPath() {
    // readlink does not say whether it cut the name: grow until it fits.
    std::vector<char> buffer(256);
    while (buffer.size() <= (1u << 16)) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) break;
        if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
        buffer.resize(buffer.size() * 2);
    }
    // Without /proc: the file the loader was given, then the program's first
    // argument.
    const char* executed = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (executed) {
        const std::string path = absoluteProgram(executed);
        if (!path.empty()) return path;
    }
    return absoluteProgram(gProgramArgument);
}

std::string homeFolder() {
    std::string home = environmentValue("HOME");
    if (!home.empty()) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry also returns 0, but with found null. pw_dir points into buffer, and
    // the returned string copies it before buffer goes away.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        return found->pw_dir;
    return {};
}

AppDataFolder applicationDataFolder() {
    std::string appData = environmentValue("APPDATA");
    if (!appData.empty()) return {appData, false};
    std::string config = environmentValue("XDG_CONFIG_HOME");
    // A relative value is ignored, and the search goes on to the home folder.
    if (!config.empty() && config[0] == '/') return {config, true};
    std::string home = homeFolder();
    if (home.empty()) return {std::string(), false};
    return {home + "/.config", true};
}

}  // namespace kv
