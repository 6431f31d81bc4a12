#include "kvfilters/cmd_settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kvfilters/commands.h"
#include "kvfilters/core/general_prefs.h"
#include "kvfilters/core/services.h"
#include "kvfilters/host/prefs_store.h"

namespace kv::cli {

int runSettingsCommand(int argc, char** argv) {
    const char* action = argc >= 2 ? argv[1] : "path";
    if (argc > 2 || (std::strcmp(action, "path") != 0 && std::strcmp(action, "show") != 0 &&
                     std::strcmp(action, "reset") != 0)) {
        errorBox("usage: kvfilters settings [path|show|reset]");
        return 2;
    }
    if (std::strcmp(action, "path") == 0) {
        std::printf("%s\n", prefsFileName().c_str());
        return 0;
    }
    if (std::strcmp(action, "show") == 0) {
        const std::string path = prefsFileName();
        std::string text;
        struct stat info;
        if (stat(path.c_str(), &info) != 0 && errno == ENOENT) {
            // A fresh install: what the first run will start from.
            text = "# no settings file yet (" + path +
                   "): these are the defaults the first run writes\n";
            describeDefaultPrefs(&text);
        } else if (describePrefsFile(path.c_str(), &text) != 0) {
            return 1;
        }
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    GeneralPrefs spref;
    if (resetPrefs(&spref) != 0) return 1;
    std::printf("Settings reset: %s\n", prefsFileName().c_str());
    return 0;
}

int runSettings(const Invocation& call) {
    std::string action = call.args.positionals().empty() ? "path" : call.args.positionals()[0];
    char name[] = "settings";
    char* argv[] = {name, action.data()};
    return runSettingsCommand(2, argv);
}

}  // namespace kv::cli
