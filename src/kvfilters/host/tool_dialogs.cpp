/*
 * Connects the dispatcher's tools to their option dialogs. A tool number leads to the dispatcher's
 * table entry, whose dialog name is matched as text against the openers here; the opener casts the
 * untyped record and runs the dialog. Installing sets the window system and this lookup together,
 * and a second table serves searches for a template by name.
 */
#include "kvfilters/host/tool_dialogs.h"

#include <cstring>

#include "kvfilters/host/correct_dialog.h"
#include "kvfilters/host/filter_dispatch.h"
#include "kvfilters/host/info_window.h"
#include "kvfilters/host/insert_extract_dialog.h"
#include "kvfilters/host/preferences_dialog.h"
#include "kvfilters/host/progress_display.h"
#include "kvfilters/host/remap_dialog.h"
#include "kvfilters/host/turn_view_dialog.h"

namespace kv {
namespace {

struct ToolDialogEntry {
    const char* name;  // the dialog name of the dispatcher's tool table
    // The cast inside an opener is unchecked, so options must point to the record type that
    // belongs to the tool.
    int32_t (*open)(void* options);
};

// clang-format off
const ToolDialogEntry kToolDialogs[] = {
    {"PERSPECT",       [](void* o) { return turnViewDialog(static_cast<PerspectivePrefs*>(o)); }},
    {"CORRECT",        [](void* o) { return correctDialog(static_cast<CorrectPrefs*>(o)); }},
    {"REMAP",          [](void* o) { return remapDialog(static_cast<RemapPrefs*>(o)); }},
    {"INSERT_EXTRACT", [](void* o) { return insertExtractDialog(static_cast<AdjustPrefs*>(o)); }},
};

const DialogTemplate* const kTemplates[] = {
    &kPreferencesTemplate, &kRemapTemplate, &kTurnViewTemplate, &kCorrectTemplate,
    &kRadialOptionsTemplate, &kThreeParamTemplate, &kTwoParamTemplate, &kFourierOptionsTemplate,
    &kInsertExtractTemplate, &kStitchOptionsTemplate, &kProgressWindowTemplate,
    &kInfoWindowTemplate,
};
// clang-format on

}  // namespace

int32_t toolDialog(int32_t tool, void* options) {
    // An unknown tool, a tool without a dialog name and null options give 0, just as a cancelled
    // dialog does.
    const ToolEntry* entry = findTool(tool);
    if (!entry || !entry->dialogName || !options) return 0;
    for (const ToolDialogEntry& dialog : kToolDialogs)
        if (std::strcmp(dialog.name, entry->dialogName) == 0) return dialog.open(options);
    return 0;
}

void installDialogs(DialogSystem* system) {
    setDialogSystem(system);
    // For a null system an empty DialogHandler is installed, so the dispatcher is not left with a
    // handler that has no window system.
    setDialogHandler(system ? DialogHandler(toolDialog) : DialogHandler());
}

std::span<const DialogTemplate* const> dialogTemplates() {
    return kTemplates;
}

const DialogTemplate* findDialogTemplate(const char* name) {
    if (!name) return nullptr;
    for (const DialogTemplate* t : kTemplates)
        if (std::strcmp(t->name, name) == 0) return t;
    return nullptr;
}

}  // namespace kv
