// The option dialogs behind the dispatcher: which dialog each tool opens, and
// the installation that makes runFilter show them through a window system.
#pragma once

#include <cstdint>
#include <span>

#include "kvfilters/host/dialog.h"

namespace kv {

// Opens the dialog the dispatcher's tool table names for tool on its options
// record: "PERSPECT" (PerspectivePrefs), "CORRECT" (CorrectPrefs), "REMAP"
// (RemapPrefs), "INSERT_EXTRACT" (AdjustPrefs). 1 on OK, else 0 (also for a
// tool without a dialog, and without a window system).
int32_t toolDialog(int32_t tool, void* options);

// Installs system as the window system of dialogs and toolDialog as the
// dispatcher's dialog handler (setDialogHandler); null removes both. The
// system must outlive its installation.
void installDialogs(DialogSystem* system);

// Every dialog template: the tool dialogs, their sub-dialogs, "PREFERENCES",
// and the progress (101) and information (105) windows.
std::span<const DialogTemplate* const> dialogTemplates();
// The template of a resource name, or null.
const DialogTemplate* findDialogTemplate(const char* name);

}  // namespace kv
