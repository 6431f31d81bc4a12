// The filter dispatcher: one entry point runs every tool. It refuses pixel
// sizes no tool handles, keeps the settings file current, loads the tool's
// options, shows the tool's dialog when the run mode asks for it, saves the
// confirmed options and runs the tool. Its result is the request's success flag.
#pragma once

#include <cstdint>
#include <functional>

#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/general_prefs.h"
#include "kvfilters/core/transform_request.h"

namespace kv {

// Tool numbers (TransformRequest::tool).
inline constexpr int32_t kToolPerspective = 0;
inline constexpr int32_t kToolCorrect = 1;
inline constexpr int32_t kToolRemap = 2;
inline constexpr int32_t kToolAdjust = 3;  // insert/extract with the stored options
inline constexpr int32_t kToolInsert = 16;
inline constexpr int32_t kToolExtract = 17;

// Run modes (bits 0-2 of TransformRequest::mode).
inline constexpr uint32_t kRunInteractive = 0;    // load, dialog, save, run
inline constexpr uint32_t kRunStoredOptions = 1;  // load, run
inline constexpr uint32_t kRunSetOptions = 2;     // load, dialog, save; the tool does not run
inline constexpr uint32_t kRunCallerOptions = 3;  // run with request->options

// A tool's run routine: the tool reads its options record and sets success.
using ToolRoutine = void (*)(TransformRequest* request, void* options);

// What the dispatcher knows of a tool number.
enum class ToolDialog {
    Refused,    // the number has no dialog: a run that asks for one fails
    Confirmed,  // no dialog; counts as confirmed
    Shown,      // the dialog named by dialogName is shown
};

struct ToolEntry {
    int32_t tool;
    const char* dialogName;  // resource name of the options dialog, or null
    ToolDialog dialog;
    ToolRoutine run;  // null: nothing runs
};

// The row of a tool number; every number from 0 to 17 has one, others null.
const ToolEntry* findTool(int32_t tool);

// Run state of the current (or last) run: set by runFilter once the pixel size
// passed, never cleared. The option dialogs read and edit through them.
extern TransformRequest* currentRequest;
extern GeneralPrefs* spref;

// The options record of a run, as large as the largest record (AdjustPrefs).
extern AdjustPrefs optionsBuffer;

// Answers an options dialog: given the tool number and the options record
// (edited in place), returns 1 when confirmed and 0 when cancelled. With no
// handler installed every dialog counts as cancelled.
using DialogHandler = std::function<int32_t(int32_t tool, void* options)>;
DialogHandler setDialogHandler(DialogHandler handler);

// The entry point: outcome in request->success. prefs is the caller's general
// preferences; it may be null in run mode 3 only.
void runFilter(TransformRequest* request, GeneralPrefs* prefs);

// Runs the request's tool with options, then closes the progress display.
// A request without engine files gets those of the current folder
// (host/engine_files.h).
void runTool(TransformRequest* request, void* options);

// Opens the dialog of the current request's tool on options: 1 confirmed (or
// no dialog, counting as confirmed), 0 cancelled or refused.
int32_t showToolDialog(void* options);

}  // namespace kv
