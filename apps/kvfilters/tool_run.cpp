/*
 * Takes one image through one tool, from input file to output file. runTool refuses what it can
 * before the tool runs: the path first, then the unreadable file, the unsuitable format and the
 * oversized result. The work itself happens in runToolInMemory, which builds the request and hands
 * back the produced image or -1. Failures become exit codes here, separating bad input from a
 * failed tool. buffersKept looks at what the engine recorded about its buffers, so it has meaning
 * only after a run.
 */
#include "kvfilters/tool_run.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "kvfilters/assembly/adjust.h"
#include "kvfilters/core/services.h"
#include "kvfilters/engine/interpolators.h"
#include "kvfilters/engine/resample.h"
#include "kvfilters/image_io.h"

namespace kv::cli {

bool checkResultSize(int64_t width, int64_t height, int32_t bitsPerPixel,
                     const ResamplingOptions& resampling) {
    // The stricter of the two limits applies, and it is also the number shown in the message.
    const int64_t maxPixels = std::min(resampling.maxPixels, imageLimits().maxPixels);
    // Dividing keeps width * height from being computed, which could overflow for huge requests.
    // With a limit of 100 and a width of 30, 100 / 30 gives 3: height 3 passes (90 pixels), height
    // 4 is refused (120).
    if (width > 0 && height > 0 && width <= maxPixels && height <= maxPixels / width) {
        const std::string refused = checkImageSize(width, height, bitsPerPixel);
        if (refused.empty()) return true;
        errorBox("cannot make the result: %s", refused.c_str());
        return false;
    }
    if (width < 1 || height < 1) {
        errorBox("cannot make the result: it would be empty (%lld x %lld pixels)",
                 static_cast<long long>(width), static_cast<long long>(height));
    } else {
        errorBox(
            "cannot make the result: %lld x %lld pixels are more than --max-pixels allows (%lld)",
            static_cast<long long>(width), static_cast<long long>(height),
            static_cast<long long>(maxPixels));
    }
    return false;
}

int reportCancelled() {
    // Said on stderr only: the person who cancelled needs no window for it.
    std::fprintf(stderr, "kvfilters: cancelled\n");
    return kExitInterrupted;
}

int runTool(const Invocation& call, const ResamplingOptions& resampling,
            const ResultSize& resultSize, const ToolCall& tool, const OptionsDialog& dialog,
            const ResultTags& tags, const ToolSteps& steps) {
    // Both positionals are indexed unchecked, so the caller must have made sure that IN and OUT
    // were given.
    const char* in = call.args.positionals()[0].c_str();
    const char* out = call.args.positionals()[1].c_str();
    if (checkOutputPath(out) != 0) return kExitBadInput;
    LoadedImage source;
    if (readImage(in, &source) != 0) return kExitBadInput;
    if (checkWritable(out, &source.record) != 0) return kExitBadInput;
    // Runs before the dialog and the size planning, so both see the prepared source and not the
    // one in the file.
    if (steps.prepareSource && !steps.prepareSource(&source)) return kExitBadInput;
    if (dialog && !dialog(&source.record)) return reportCancelled();
    if (resultSize) {
        // The zeros matter: a planner that leaves them alone skips the check below, and the tool
        // decides on the size.
        int64_t width = 0, height = 0;
        if (!resultSize(source.record, &width, &height)) return kExitBadInput;
        if (width > 0 && height > 0 &&
            !checkResultSize(width, height, source.record.bitsPerPixel, resampling))
            return kExitBadInput;
    }

    LoadedImage result;
    if (runToolInMemory(&source.record, resampling, tool, &result) != 0) return kExitToolFailed;
    if (steps.finishResult && !steps.finishResult(&result)) return kExitToolFailed;
    result.meta = source.meta;
    // Dropping must come before tags runs, or it could remove the geometry tags just written for
    // the result.
    dropGeometryTags(&result.meta);
    if (tags) tags(result.record, &result.meta);
    return writeImage(out, &result.record, &result.meta) == 0 ? kExitOk : kExitToolFailed;
}

bool buffersKept(const StitchOptions& stitch) {
    const BufferOutcome& outcome = lastBufferOutcome();
    bool kept = true;
    // Does not stop at the first problem, so one run can report up to three lines. A name must be
    // non-null whenever its problem happened, because it is measured and printed.
    auto report = [&](const BufferProblem& problem, const char* verb, const char* name) {
        if (!problem.happened()) return;
        kept = false;
        // A name too long for the file system has no file; cut, it leaves
        // room for the reason.
        if (problem.path.empty())
            errorBox("cannot %s buffer '%.64s%s': %s", verb, name,
                     std::strlen(name) > 64 ? "..." : "", problem.reason.c_str());
        else
            errorBox("cannot %s buffer '%s' (%s): %s", verb, name, problem.path.c_str(),
                     problem.reason.c_str());
    };
    report(outcome.load, "load", stitch.loadBuffer);
    report(outcome.merge, "merge", stitch.loadBuffer);
    report(outcome.save, "save", stitch.saveBuffer);
    return kept;
}

namespace {

// The engine's options file can switch every plain run to a grid or to its
// evaluation mode, whatever the options say: one notice per process.
void noteTransformOptionsFile(const TransformRequest& request) {
    // Set only once a notice is printed, so a run with nothing to tell leaves later runs free to
    // check again.
    static bool noted = false;
    if (noted || request.interpolator >= kPlainInterpolatorCount) return;
    // Starts as the request's own step, so a difference after the read means the options file
    // changed it.
    int32_t step = request.fastTransform;
    bool evaluate = false;
    readTransformOptions(&step, &evaluate);
    std::string change;
    if (step != request.fastTransform)
        change = "grid step " + std::to_string(step) + " instead of " +
                 std::to_string(request.fastTransform);
    // Evaluation is mentioned only with a grid in use. A request step of 0, a file step of 8 and
    // evaluation on give "grid step 8 instead of 0, grid deviations appended to ...".
    if (evaluate && step != 0)
        change += std::string(change.empty() ? "" : ", ") + "grid deviations appended to " +
                  kGridErrorsFile;
    if (change.empty()) return;
    noted = true;
    errorBox("note: %s in the current folder switches the transformation: %s",
             kTransformOptionsFile, change.c_str());
}

}  // namespace

int runToolInMemory(ImageRecord* source, const ResamplingOptions& resampling, const ToolCall& tool,
                    LoadedImage* result) {
    ImageRecord produced;
    // Clearing comes first because it would wipe the defaults set next.
    std::memset(&produced, 0, sizeof produced);
    setImageDefaults(&produced);
    TransformRequest request{};
    request.source = source;
    request.destination = &produced;
    request.mode = 3;  // the caller's options
    applyResamplingOptions(resampling, &request);
    // Compares the file with the request's interpolator and step, so the options must be applied
    // by now; it must also precede the run it announces.
    noteTransformOptionsFile(request);
    tool(&request);
    if (!request.success) {
        freeHandle(produced.data);  // the tool released it already; kept for safety
        return -1;
    }
    result->adopt(&produced);
    return 0;
}

}  // namespace kv::cli
