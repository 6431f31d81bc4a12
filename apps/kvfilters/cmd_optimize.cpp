// kvfilters optimize: fit a script's image orientations and lens parameters to
// its control points and write the results into the script.
#include <cstdio>
#include <string>

#include "kvfilters/assembly/optimize_script.h"
#include "kvfilters/commands.h"
#include "kvfilters/stdout_to_stderr.h"

namespace kv::cli {

int runOptimize(const Invocation& call) {
    const std::string& script = call.args.positionals()[0];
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
    if (outcome != kOptimizeDone) return kExitToolFailed;
    const std::string& text = dryRun ? result.report : result.summary;
    std::fwrite(text.data(), 1, text.size(), stdout);
    return kExitOk;
}

}  // namespace kv::cli
