// Where the running program and the user's folders are, as the host platform
// tells it: the program's own file, the home folder from
// HOME or the password database, and the folder for application data.
#pragma once

#include <string>

namespace kv {

// Full path of the running program's file: /proc/self/exe, else (where /proc
// is not mounted) the file the loader was given (AT_EXECFN) or the program's
// first argument (setProgramArgument) made absolute (a bare name is looked up
// on $PATH, never in the current folder); empty when none can be had.
std::string hostProgramPath();

// The program's argv[0], for hostProgramPath; programs call it at start.
void setProgramArgument(const char* argv0);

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
