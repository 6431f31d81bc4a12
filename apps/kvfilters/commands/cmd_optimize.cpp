// kvfilters optimize: fit a script's image orientations and lens parameters to
// its control points and write the results into the script.
#include <cstdio>
#include <string>

#include "kvfilters/assembly/optimize_script.h"
#include "cli/commands.h"
#include "commands/insert_extract.h"
#include "commands/stdout_to_stderr.h"
#include "kvfilters/core/services.h"

namespace kv::cli {

int runOptimize(const Invocation& call) {
    const std::string& script = call.args.positionals()[0];
    if (!checkScriptLines(script.c_str(), nullptr, ScriptReader::Optimizer)) return kExitBadInput;
    const bool dryRun = call.args.given("dry-run");
    OptimizeResult result;
    int32_t outcome = kOptimizeDone;
    if (dryRun) {
        StdoutToStderr diagnostics;
        outcome = optimizeScriptFile(script.c_str(), 0, false, &result);
    } else {
        outcome = optimizeScriptFile(script.c_str(), 0, true, &result);
    }
    if (outcome == kOptimizeBadScript) return kExitBadInput;
    if (outcome != kOptimizeDone && outcome != kOptimizeUnusable) return kExitToolFailed;
    const std::string& text = dryRun ? result.report : result.summary;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    // The fit is written as it came out, and said to be unusable.
    for (const std::string& problem : result.problems)
        errorBox("the fit cannot be used: %s", problem.c_str());
    return outcome == kOptimizeDone ? kExitOk : kExitToolFailed;
}

}  // namespace kv::cli
