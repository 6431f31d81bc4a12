/*
 * Connects the command line to an optional window front end held in one process-wide slot. The
 * program fills that slot with registerWindowFrontEnd before openWindows is called for a --gui
 * run; otherwise openWindows reports that windows are unavailable. optionsDialog builds a callable
 * that later lends the dispatcher's global request and preferences to a tool dialog, then copies
 * the confirmed resampling choices back.
 */
#include "cli/window_mode.h"

#include <utility>

#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/services.h"
#include "kvfilters/host/filter_dispatch.h"
#include "kvfilters/host/prefs_store.h"
#include "kvfilters/host/tool_dialogs.h"

namespace kv::cli {
namespace {

// A function-local static is built on first use, so registration works however early it happens.
WindowFrontEnd& frontEnd() {
    static WindowFrontEnd registered;
    return registered;
}

}  // namespace

void registerWindowFrontEnd(WindowFrontEnd windows) {
    frontEnd() = std::move(windows);
}

bool openWindows(const Arguments& args, std::shared_ptr<void>* windows) {
    if (!args.given("gui")) return true;
    const WindowFrontEnd& windowsOf = frontEnd();
    // An empty function marks the unregistered state; calling it would throw
    // std::bad_function_call.
    if (!windowsOf.install) {
        errorBox("--gui: this kvfilters was built without the window front end (Qt 6 Widgets)");
        return false;
    }
    std::string reason;
    if (!windowsOf.available(&reason)) {
        errorBox("--gui: %s", reason.c_str());
        return false;
    }
    *windows = windowsOf.install();
    return true;
}

OptionsDialog optionsDialog(const Arguments& args, int32_t tool, void* options,
                            ResamplingOptions* resampling) {
    if (!args.given("gui")) return {};
    // The flags are read now because the returned function copies them and does not hold args. It
    // does copy the options and resampling pointers, so both records must outlive it.
    const bool interpolator = args.given("interpolator");
    const bool gamma = args.given("gamma");
    const bool fast = args.given("fast");
    return [=](ImageRecord* source) {
        // The dialogs read the run state of the dispatcher: the source of
        // "Set size as source" and the luminance labels, and the general
        // preferences that their Preferences buttons edit and save.
        GeneralPrefs prefs;
        if (readPrefs(&prefs, kPrefsGeneral) != 0) setGeneralDefaults(&prefs);
        // Only values given on the command line replace the stored preferences; the dialog shows
        // the stored ones for the rest.
        if (interpolator) prefs.interpolator = resampling->interpolator;
        if (gamma) prefs.gamma = resampling->gamma;
        if (fast) prefs.fastTransform = resampling->fastTransform;
        TransformRequest request{};
        request.source = source;
        request.tool = tool;
        auto* adjust = static_cast<AdjustPrefs*>(options);
        // The source plays a different part in each tool: insert takes it as the image, extract as
        // the panorama. Its size goes into the matching half of the record before the dialog
        // opens.
        if (tool == kToolInsert) {
            adjust->image.width = source->width;
            adjust->image.height = source->height;
        } else if (tool == kToolExtract) {
            adjust->pano.width = source->width;
            adjust->pano.height = source->height;
        }
        // Both globals point at locals of this call, so they are put back right after the dialog;
        // left in place they would dangle once the function returns.
        TransformRequest* const previousRequest = std::exchange(currentRequest, &request);
        GeneralPrefs* const previousPrefs = std::exchange(spref, &prefs);
        const bool confirmed = toolDialog(tool, options) == 1;
        currentRequest = previousRequest;
        spref = previousPrefs;
        // Without OK, resampling keeps the values it had.
        if (confirmed) {
            resampling->interpolator = prefs.interpolator;
            resampling->gamma = prefs.gamma;
            resampling->fastTransform = prefs.fastTransform;
        }
        return confirmed;
    };
}

}  // namespace kv::cli
