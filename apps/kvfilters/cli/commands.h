// The commands of kvfilters: one table, read by the dispatcher, the usage
// texts and the tests. A new command is a row in kCommands (commands.cpp),
// its option list there, and a handler in a cmd_<name>.cpp file.
//
// Handlers return kExitOk, kExitToolFailed (a tool's success was 0; it has
// reported why) or kExitBadInput (unreadable input, bad option value, output
// path that cannot be written; reported as one line). runCli turns any
// outcome into 128 + the signal's number once Ctrl-C (kExitInterrupted),
// SIGTERM (143) or SIGHUP (129) arrived.
#pragma once

#include <cstdio>
#include <span>
#include <string_view>

#include "cli/options.h"

#include "kvfilters/version.h"

namespace kv::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitToolFailed = 1;
inline constexpr int kExitBadInput = 2;
inline constexpr int kExitInterrupted = 130;


struct Command;

// What a handler receives: its table row and its parsed arguments, with the
// positional count already checked against the row.
struct Invocation {
    const Command* command;
    Arguments args;
};

using CommandHandler = int (*)(const Invocation& call);

struct Command {
    const char* name;                    // "info"
    const char* summary;                 // one line for the command list
    const char* usage;                   // the positionals after the name: "FILE..."
    const char* details;                 // further lines for --help, or null
    std::span<const OptionDef> options;  // the command's own options
    bool resampling;                     // also takes resamplingOptionDefs()
    bool lens;                           // also takes lensOptionDefs() (lens_options.h)
    int minArguments;                    // positionals
    int maxArguments;                    // -1 = no limit
    CommandHandler run;
    bool progress = true;        // shows progress: takes -q/--quiet
    bool writesImages = true;    // writes image files: takes --psd-layered
    bool readsImages = false;    // reads image files: takes --no-auto-orient
    bool condensedInfo = false;  // its information lines make one line unless -v/--verbose
    bool lensDatabase = false;   // takes lensDatabaseOptionDefs() (lens_commands.h)
};

// Runs a handler so that running out of memory ends the command with
// "out of memory" and kExitToolFailed rather than an abort: std::bad_alloc
// and std::length_error (a size no container can take) stop here.
int runGuarded(CommandHandler handler, const Invocation& call);

std::span<const Command> commands();
const Command* findCommand(std::string_view name);

// The whole program: kvfilters COMMAND [options] ARGS, --help, --version.
// Installs the SIGINT handler, the message handler ("kvfilters: <text>" on
// stderr) and the progress bar for its duration, and drops the library's
// diagnostics (services.h) unless a command shows them. Returns the exit code.
int runCli(int argc, const char* const* argv);

void printUsage(std::FILE* stream);
void printCommandUsage(const Command& command, std::FILE* stream);

// Handlers (cmd_<name>.cpp).
int runInfo(const Invocation& call);
int runSample(const Invocation& call);
int runConvert(const Invocation& call);
int runSettings(const Invocation& call);
int runRemap(const Invocation& call);
int runPerspective(const Invocation& call);
int runCorrect(const Invocation& call);

// Usage details generated from the tools' name tables.
const char* remapDetails();
const char* perspectiveDetails();

int runExtract(const Invocation& call);
int runInsert(const Invocation& call);
int runDemo(const Invocation& call);
int runHost(const Invocation& call);
const char* hostDetails();
int runOptimize(const Invocation& call);
int runCollectPoints(const Invocation& call);
int runStitch(const Invocation& call);
int runLens(const Invocation& call);
const char* stitchDetails();
int runPano(const Invocation& call);
const char* panoDetails();
int runFindPoints(const Invocation& call);
const char* findPointsDetails();

int runCube(const Invocation& call);
int runTiles(const Invocation& call);
const char* cubeDetails();
const char* tilesDetails();

// Usage details generated from the projection table.
const char* extractDetails();
const char* insertDetails();

}  // namespace kv::cli
