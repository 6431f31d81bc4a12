// --gui: the commands that run a tool open the tool's options dialog (seeded
// with the command line's options) and show messages, questions, progress and
// file choosers in windows. The window front end is a target of its own; the
// program registers it where it is built, so this code needs no toolkit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "kvfilters/core/image_record.h"
#include "cli/options.h"

namespace kv::cli {

struct WindowFrontEnd {
    // True when windows can be opened; otherwise false with a reason.
    std::function<bool(std::string* reason)> available;
    // Installs the window handlers; they stay while the returned object lives.
    std::function<std::shared_ptr<void>()> install;
};

// Registers the window front end (main does, where it is built).
void registerWindowFrontEnd(WindowFrontEnd frontEnd);

// The option every command that runs a tool takes.
inline constexpr OptionDef kGuiOption = {
    "gui", 0, nullptr, "edit the options in the tool's dialog; messages and progress in windows"};

// For a command given --gui: installs the windows into *windows, or reports
// why it cannot ("--gui: ...") and returns false. Without --gui: true.
bool openWindows(const Arguments& args, std::shared_ptr<void>* windows);

// With --gui: shows the dialog of tool on its options record for the source
// (the dispatcher's tool numbers: 0 perspective, 1 correct, 2 remap, 16
// insert, 17 extract), with the stored general preferences, those the command
// line gives taken over; true on OK, with the dialog's interpolator, gamma and
// fast transformation in *resampling. Without --gui: an empty function.
using OptionsDialog = std::function<bool(ImageRecord* source)>;
OptionsDialog optionsDialog(const Arguments& args, int32_t tool, void* options,
                            ResamplingOptions* resampling);

}  // namespace kv::cli
