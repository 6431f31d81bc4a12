/*
 * Prints, locates or resets the stored settings, with one entry point taking an argc/argv pair and
 * another taking a parsed Invocation and forwarding to the first. The action word picks one
 * branch: the file's path, a named listing, the library's own description of the file, or a reset.
 * The named listing loads each filter's record in turn, or its defaults, and formats it through
 * the parameter tables. Listings are built whole in a string before anything goes to stdout, so a
 * failed read prints no partial listing.
 */
#include "kvfilters/cmd_settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kvfilters/commands.h"
#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/general_prefs.h"
#include "kvfilters/core/services.h"
#include "kvfilters/host/filter_dispatch.h"
#include "kvfilters/host/filter_parameters.h"
#include "kvfilters/host/prefs_store.h"

namespace kv::cli {
namespace {

// The filters whose options the file keeps, as their commands name them.
struct FilterRecord {
    const char* name;
    int32_t tool;   // the dispatcher's number (filter_parameters.h)
    int32_t index;  // the record's index in the file
};
// The order here is the order of the sections in the listing. The first entry also supplies the
// parameter list for the general section.
constexpr FilterRecord kFilterRecords[] = {
    {"remap", kToolRemap, kPrefsRemap},       {"perspective", kToolPerspective, kPrefsPerspective},
    {"correct", kToolCorrect, kPrefsCorrect}, {"insert", kToolInsert, kPrefsInsert},
    {"extract", kToolExtract, kPrefsExtract},
};

// A value as people read it: a choice with its name, a switch as on or off.
std::string valueText(const FilterParameter& p, const ParameterValue& v) {
    char number[64];
    switch (p.type) {
        case ParameterType::Text:
            return "\"" + v.text + "\"";
        case ParameterType::Double:
            std::snprintf(number, sizeof number, "%g", v.number);
            return number;
        case ParameterType::Int32:
            break;
    }
    // Only integers get this far. A switch counts any nonzero value as on; another value keeps its
    // number, followed by the name of a matching choice, so a number without a match still shows.
    if (p.choices == ParameterChoices::Switch) return v.integer ? "on" : "off";
    std::string text = std::to_string(v.integer);
    for (const ParameterChoice& c : choicesOf(p.choices))
        if (c.number == v.integer) text += " (" + c.name + ")";
    return text;
}

// Walks the filter's parameter table and adds a line for each entry of the requested area, so one
// table can serve both the filter sections and the general one.
void appendParameters(const FilterRecord& filter, const void* record, const GeneralPrefs& general,
                      ParameterArea area, std::string* out) {
    for (const FilterParameter& p : filterParameters(filter.tool)) {
        if (p.area != area) continue;
        char line[512];
        std::snprintf(line, sizeof line, "  %-24s %-26s # %s\n", p.name,
                      valueText(p, getParameter(p, record, general)).c_str(), p.description);
        *out += line;
    }
}

// The stored options of every filter and the general preferences, by the
// names the host's scripts call them; the defaults where the file holds none.
std::string namedSettings(bool fileExists) {
    GeneralPrefs general;
    if (!fileExists || readPrefs(&general, kPrefsGeneral) != 0) setGeneralDefaults(&general);
    std::string out;
    // One buffer serves every filter in turn, so each pass must fill it, from the file or with
    // defaults, before its parameters are read.
    alignas(8) unsigned char record[sizeof(AdjustPrefs) + sizeof(CorrectPrefs)];
    for (const FilterRecord& filter : kFilterRecords) {
        const bool stored = fileExists && readPrefs(record, filter.index) == 0;
        if (!stored) setToolDefaults(record, filter.index);
        out += std::string("[") + filter.name + "]" + (stored ? "" : " (the defaults)") + "\n";
        appendParameters(filter, record, general, ParameterArea::Options, &out);
    }
    out += "[general]\n";
    // By now the buffer holds the last filter's record, not that of the first entry passed here,
    // so values of the general area have to come from the general preferences.
    appendParameters(kFilterRecords[0], record, general, ParameterArea::General, &out);
    return out;
}

}  // namespace

int runSettingsCommand(int argc, char** argv) {
    const char* action = argc >= 2 ? argv[1] : "path";
    // Unknown words and extra arguments stop here, which is why the code after the last branch can
    // take the action to be reset.
    if (argc > 2 || (std::strcmp(action, "path") != 0 && std::strcmp(action, "show") != 0 &&
                     std::strcmp(action, "dump") != 0 && std::strcmp(action, "reset") != 0)) {
        errorBox("usage: kvfilters settings [path|show|dump|reset]");
        return 2;
    }
    if (std::strcmp(action, "path") == 0) {
        std::printf("%s\n", prefsFileName().c_str());
        return 0;
    }
    if (std::strcmp(action, "show") == 0) {
        const std::string path = prefsFileName();
        struct stat info;
        // Only ENOENT counts as a missing file. Any other stat failure, such as a denied
        // directory, goes on to the read below instead of being shown as defaults.
        const bool missing = stat(path.c_str(), &info) != 0 && errno == ENOENT;
        // A file that cannot be read whole is reported as dump reports it.
        std::string raw;
        if (!missing && describePrefsFile(path.c_str(), &raw) != 0) return 1;
        std::string text = missing ? "# no settings file yet (" + path +
                                         "): these are the defaults the first run writes\n"
                                   : "# " + path + "\n";
        text += namedSettings(!missing);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    if (std::strcmp(action, "dump") == 0) {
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

// Rebuilds an argument vector for the function above, with path as the action when none is given.
// The action is copied into a local string because argv needs writable characters that last
// through the call.
int runSettings(const Invocation& call) {
    std::string action = call.args.positionals().empty() ? "path" : call.args.positionals()[0];
    char name[] = "settings";
    char* argv[] = {name, action.data()};
    return runSettingsCommand(2, argv);
}

}  // namespace kv::cli
