/*
 * Turns a request into a tool run: a table indexed by tool number says which dialog a tool has and
 * which routine runs it, and the run mode picks which of loading, dialog, saving and running take
 * place. The loaded options sit in one process-wide buffer, and the request and preferences in
 * globals that the dialogs use, so one run has to end before the next begins. The dialogs
 * themselves are answered by an installed handler.
 */
#include "kvfilters/host/filter_dispatch.h"

#include <utility>

#include "kvfilters/assembly/adjust.h"
#include "kvfilters/core/turn_view_prefs.h"
#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/core/services.h"
#include "kvfilters/filters/correct.h"
#include "kvfilters/filters/turn_view.h"
#include "kvfilters/filters/remap.h"
#include "kvfilters/host/engine_files.h"
#include "kvfilters/host/prefs_store.h"

namespace kv {

TransformRequest* currentRequest = nullptr;
GeneralPrefs* spref = nullptr;
AdjustPrefs optionsBuffer;

namespace {

// The four adapters give the tools one signature. Each casts the untyped record to the type its
// tool reads, so options has to point to a record of that type.
void runPerspective(TransformRequest* request, void* options) {
    perspective(request, static_cast<const PerspectivePrefs*>(options));
}
void runCorrect(TransformRequest* request, void* options) {
    correct(request, static_cast<const CorrectPrefs*>(options));
}
void runRemap(TransformRequest* request, void* options) {
    remap(request, static_cast<const RemapPrefs*>(options));
}
void runAdjust(TransformRequest* request, void* options) {
    adjust(request, static_cast<AdjustPrefs*>(options));
}

// clang-format off
constexpr ToolEntry kTools[] = {
    { 0, "PERSPECT",       ToolDialog::Shown,     runPerspective },
    { 1, "CORRECT",        ToolDialog::Shown,     runCorrect },
    { 2, "REMAP",          ToolDialog::Shown,     runRemap },
    { 3, nullptr,          ToolDialog::Confirmed, runAdjust },
    { 4, nullptr,          ToolDialog::Refused,   nullptr },
    { 5, nullptr,          ToolDialog::Refused,   nullptr },
    { 6, nullptr,          ToolDialog::Refused,   nullptr },
    { 7, nullptr,          ToolDialog::Confirmed, nullptr },
    { 8, nullptr,          ToolDialog::Confirmed, nullptr },
    { 9, nullptr,          ToolDialog::Confirmed, nullptr },
    {10, nullptr,          ToolDialog::Confirmed, nullptr },
    {11, nullptr,          ToolDialog::Confirmed, nullptr },
    {12, nullptr,          ToolDialog::Confirmed, nullptr },
    {13, nullptr,          ToolDialog::Confirmed, nullptr },
    {14, nullptr,          ToolDialog::Confirmed, nullptr },
    {15, nullptr,          ToolDialog::Confirmed, nullptr },
    {16, "INSERT_EXTRACT", ToolDialog::Shown,     runAdjust },
    {17, "INSERT_EXTRACT", ToolDialog::Shown,     runAdjust },
};
// clang-format on
static_assert(std::size(kTools) == 18);

// The handler is built on first use, so it can be installed even while other static objects are
// still being constructed.
DialogHandler& dialogHandler() {
    static DialogHandler handler;
    return handler;
}

// Insert and extract entry points fix the adjust mode and take the size of the
// host's image for the side it stands for.
void forceAdjustMode(const TransformRequest* request, void* options) {
    // Other tools, the plain adjust tool 3 among them, pass through unchanged. For an insert the
    // source is the view, for an extract it is the panorama, so only that side's size is
    // overwritten.
    auto* adjust = static_cast<AdjustPrefs*>(options);
    if (request->tool == kToolInsert) {
        adjust->mode = kAdjustInsert;
        adjust->image.width = request->source->width;
        adjust->image.height = request->source->height;
    } else if (request->tool == kToolExtract) {
        adjust->mode = kAdjustExtract;
        adjust->pano.width = request->source->width;
        adjust->pano.height = request->source->height;
    }
}

}  // namespace

const ToolEntry* findTool(int32_t tool) {
    if (tool < 0 || tool >= static_cast<int32_t>(std::size(kTools))) return nullptr;
    // The row is found by position, so kTools has to stay ordered by number without gaps: tool 16
    // is the seventeenth row.
    return &kTools[tool];
}

DialogHandler setDialogHandler(DialogHandler handler) {
    // The caller gets the old handler back and can reinstall it later.
    return std::exchange(dialogHandler(), std::move(handler));
}

int32_t showToolDialog(void* options) {
    const ToolEntry* entry = currentRequest ? findTool(currentRequest->tool) : nullptr;
    if (!entry) return 0;
    switch (entry->dialog) {
        case ToolDialog::Confirmed:
            return 1;
        case ToolDialog::Refused:
            return 0;
        case ToolDialog::Shown:
            break;
    }
    const DialogHandler& handler = dialogHandler();
    return handler && handler(entry->tool, options) ? 1 : 0;
}

void runTool(TransformRequest* request, void* options) {
    // The engine's transform options files are those of the current folder,
    // as for every run of the host.
    if (!request->engineFiles) request->engineFiles = &currentFolderEngineFiles();
    const ToolEntry* entry = findTool(request->tool);
    if (entry && entry->run) entry->run(request, options);
    // Reached also for a number without a routine.
    progressWindow(2, "");
}

void runFilter(TransformRequest* request, GeneralPrefs* prefs) {
    const int32_t bits = request->source->bitsPerPixel;
    if (!isColourPixelSize(bits)) {
        errorBox("Please convert image to 24/32/48/64/96/128 bit pixelsize.");
        errorBox("Pixelsize is now  %d", bits);
        request->success = 0;
        return;
    }
    request->destination->bitsPerPixel = bits;

    const uint32_t runMode = request->mode & kRunModeMask;
    if (runMode != kRunCallerOptions) {
        if (!prefs) {
            errorBox("spref cannot be NULL");
            request->success = 0;
            return;
        }
        checkPrefsVersion(prefs);
    }
    currentRequest = request;
    // In run mode 3 prefs may be null, and then spref is null as well.
    spref = prefs;

    void* options = &optionsBuffer;
    const int32_t tool = request->tool;
    switch (runMode) {
        case kRunInteractive:
            loadPrefsForRun(prefs, options, tool);
            // Done before the dialog, so that it opens with the mode and the source's size already
            // in the record.
            forceAdjustMode(request, options);
            if (!showToolDialog(options)) {
                request->success = 0;
                return;
            }
            // Copied only after the dialog, which may have changed these values through spref.
            request->interpolator = prefs->interpolator;
            request->gamma = prefs->gamma;
            request->fastTransform = prefs->fastTransform;
            // Saved before the run, so confirmed settings are kept even when the tool fails.
            writePrefs(options, tool);
            writePrefs(prefs, kPrefsGeneral);
            runTool(request, options);
            return;
        case kRunStoredOptions:
            loadPrefsForRun(prefs, options, tool);
            runTool(request, options);
            return;
        case kRunSetOptions:
            loadPrefsForRun(prefs, options, tool);
            forceAdjustMode(request, options);
            if (!showToolDialog(options)) {
                request->success = 0;
                return;
            }
            writePrefs(prefs, kPrefsGeneral);
            writePrefs(options, tool);
            // No tool runs in this mode, so the success flag is set here.
            request->success = 1;
            return;
        case kRunCallerOptions:
            // The caller's own record goes straight to the tool; nothing is loaded into
            // optionsBuffer or saved.
            runTool(request, request->options);
            return;
        default:
            request->success = 0;
            return;
    }
}

}  // namespace kv
