/*
 * Asks the system for the program's path, the home folder and the folder for application data.
 * Each lookup tries its sources in order and gives an empty string when none answers; the
 * application data folder falls back on the home folder.
 */
#include "kvfilters/platform/host_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kv {
namespace {

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace

std::string hostProgramPath() {
    // readlink does not say whether it cut the name: grow until it fits.
    std::vector<char> buffer(256);
    while (buffer.size() <= (1u << 16)) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        // A result that fills the buffer may have been cut, so only a shorter one is accepted. The
        // buffer doubles from 256 up to 65536 bytes. readlink adds no terminator, hence the
        // explicit length.
        if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
        buffer.resize(buffer.size() * 2);
    }
    return {};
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
