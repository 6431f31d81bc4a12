// Where the running program and the user's folders are, as the host platform
// tells it: the program's own file from /proc/self/exe, the home folder from
// HOME or the password database, and the folder for application data.
#pragma once

#include <string>

namespace kv {

// Full path of the running program's file; empty when it cannot be had.
std::string hostProgramPath();

// The user's home folder: $HOME when set and not empty, else the password
// database's entry for the user; empty when neither is known.
std::string homeFolder();

// The folder for per-user application data.
struct AppDataFolder {
    std::string path;        // empty when nothing is known
    bool createWhenMissing;  // the platform's own default, which a fresh account may lack
};

// $APPDATA when set and not empty; else $XDG_CONFIG_HOME when set to an
// absolute path; else homeFolder() + "/.config". The last two are the XDG
// configuration folder, which may be created (mode 0700) when missing.
AppDataFolder applicationDataFolder();

}  // namespace kv
