// kvfilters optimize: fit a script's image orientations and lens parameters to
// its control points and write the results into the script.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kvfilters/assembly/optimize_script.h"
#include "kvfilters/commands.h"
#include "kvfilters/core/services.h"
#include "kvfilters/insert_extract.h"

namespace kv::cli {
namespace {

// While alive, what the library prints to stdout goes to stderr, so that
// stdout carries only the report of a dry run.
class StdoutToStderr {
  public:
    StdoutToStderr() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        if (saved_ >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    ~StdoutToStderr() {
        std::fflush(stdout);
        if (saved_ < 0) return;
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    StdoutToStderr(const StdoutToStderr&) = delete;
    StdoutToStderr& operator=(const StdoutToStderr&) = delete;

  private:
    int saved_ = -1;
};

}  // namespace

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
