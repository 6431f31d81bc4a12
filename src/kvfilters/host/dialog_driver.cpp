/*
 * Plays dialogs without a window system: queued scripts stand in for the person, and a table of
 * control states stands in for the window. HeadlessDialogs installs itself as the dialog system,
 * so runDialog lands in runModal, which opens the procedure on a HeadlessDialog and hands that to
 * the next script. The script's clicks, typing and choices are checked and go to the procedure as
 * commands, and the procedure answers through the window calls. Misuse and unexpected dialogs are
 * collected as problem texts instead of stopping the run.
 */
#include "kvfilters/host/dialog_driver.h"

#include <utility>

#include "kvfilters/host/filter_dispatch.h"
#include "kvfilters/host/tool_dialogs.h"

namespace kv {
namespace {

bool clickable(ControlKind kind) {
    return kind == ControlKind::Button || kind == ControlKind::DefaultButton ||
           kind == ControlKind::CheckBox || kind == ControlKind::RadioButton;
}
bool editable(ControlKind kind) {
    return kind == ControlKind::Edit;
}
bool listable(ControlKind kind) {
    return kind == ControlKind::DropDown;
}

}  // namespace

HeadlessDialog::HeadlessDialog(DialogProcedure* procedure, std::vector<std::string>* problems)
    : procedure_(procedure), problems_(problems) {
    for (const DialogControl& control : procedure->dialogTemplate().controls)
        if (control.id != kNoControl) states_[control.id].text = control.text;
}

const DialogTemplate& HeadlessDialog::dialogTemplate() const {
    return procedure_->dialogTemplate();
}

void HeadlessDialog::problem(const std::string& text) {
    problems_->push_back(std::string(dialogTemplate().name) + ": " + text);
}

// The gate for click, type and choose: an action that does not fit the control's kind or state is
// noted as a problem and never reaches the procedure. kindFits rejects, say, typing into a button.
const DialogControl* HeadlessDialog::usable(int32_t id, const char* action,
                                            bool (*kindFits)(ControlKind)) {
    const DialogControl* control = dialogTemplate().find(id);
    const std::string what = std::string(action) + " " + std::to_string(id);
    if (!isOpen()) {
        problem(what + ": the dialog is closed");
        return nullptr;
    }
    if (!control || !kindFits(control->kind)) {
        problem(what + ": no such control");
        return nullptr;
    }
    if (!states_[id].enabled) {
        problem(what + ": disabled");
        return nullptr;
    }
    return control;
}

bool HeadlessDialog::click(int32_t id) {
    if (!usable(id, "click", clickable)) return false;
    // No tick changes here; a RecordDialog updates its working copy and then sets the states
    // itself through setChecked.
    procedure_->command(*this, id, kNotifyClicked);
    return true;
}

bool HeadlessDialog::type(int32_t id, const std::string& text) {
    if (!usable(id, "type into", editable)) return false;
    // Stored before the command, so that a procedure asking for text() sees the new one.
    states_[id].text = text;
    procedure_->command(*this, id, kNotifyEditChanged);
    return true;
}

bool HeadlessDialog::choose(int32_t id, int32_t index) {
    if (!usable(id, "choose in", listable)) return false;
    State& state = states_[id];
    if (index < 0 || index >= static_cast<int32_t>(state.items.size())) {
        problem("choose in " + std::to_string(id) + ": no item " + std::to_string(index));
        return false;
    }
    state.selected = index;
    procedure_->command(*this, id, kNotifySelectionChanged);
    return true;
}

// Turns an item's number into its index, the first one on duplicates, and leaves the open and
// enabled checks to choose: with items numbered 3 and 7, number 7 becomes index 1.
bool HeadlessDialog::chooseNumber(int32_t id, int32_t number) {
    const auto it = states_.find(id);
    if (it != states_.end())
        for (std::size_t i = 0; i < it->second.items.size(); ++i)
            if (it->second.items[i].number == number) return choose(id, static_cast<int32_t>(i));
    problem("choose in " + std::to_string(id) + ": no item numbered " + std::to_string(number));
    return false;
}

bool HeadlessDialog::checked(int32_t id) const {
    const auto it = states_.find(id);
    return it != states_.end() && it->second.checked;
}

bool HeadlessDialog::enabled(int32_t id) const {
    const auto it = states_.find(id);
    return it != states_.end() && it->second.enabled;
}

std::vector<ListItem> HeadlessDialog::items(int32_t id) const {
    const auto it = states_.find(id);
    return it != states_.end() ? it->second.items : std::vector<ListItem>{};
}

int32_t HeadlessDialog::selectedIndex(int32_t id) const {
    const auto it = states_.find(id);
    return it != states_.end() ? it->second.selected : -1;
}

void HeadlessDialog::setText(int32_t id, const char* text) {
    states_[id].text = text ? text : "";
}

std::string HeadlessDialog::text(int32_t id) {
    return states_[id].text;
}

void HeadlessDialog::setChecked(int32_t id, bool checked) {
    states_[id].checked = checked;
}

void HeadlessDialog::setEnabled(int32_t id, bool enabled) {
    states_[id].enabled = enabled;
}

void HeadlessDialog::setList(int32_t id, const std::vector<ListItem>& items, int32_t selected) {
    State& state = states_[id];
    state.items = items;
    // An index outside the list becomes -1; selectedNumber relies on this when it indexes items.
    state.selected = selected >= 0 && selected < static_cast<int32_t>(items.size()) ? selected : -1;
}

std::optional<int32_t> HeadlessDialog::selectedNumber(int32_t id) {
    const State& state = states_[id];
    if (state.selected < 0) return std::nullopt;
    return state.items[static_cast<std::size_t>(state.selected)].number;
}

// Only notes the result: the script runs on, and runModal returns the result afterwards.
void HeadlessDialog::end(int32_t result) {
    result_ = result;
}

// The previous system and handler are kept for the destructor, so overlapping instances must be
// destroyed in reverse order of construction.
HeadlessDialogs::HeadlessDialogs()
    : previous_(setDialogSystem(this)), previousHandler_(setDialogHandler(toolDialog)) {}

HeadlessDialogs::~HeadlessDialogs() {
    setDialogHandler(std::move(previousHandler_));
    setDialogSystem(previous_);
}

void HeadlessDialogs::expect(const std::string& name, Script script) {
    scripts_.emplace_back(name, std::move(script));
}

std::vector<std::string> HeadlessDialogs::problems() const {
    std::vector<std::string> all = problems_;
    for (const auto& [name, script] : scripts_) all.push_back(name + ": expected, never opened");
    return all;
}

std::vector<std::string> HeadlessDialogs::takeProblems() {
    // Gathered before the clearing, since scripts still queued count as problems too.
    std::vector<std::string> all = problems();
    problems_.clear();
    scripts_.clear();
    return all;
}

int32_t HeadlessDialogs::runModal(DialogProcedure& procedure) {
    const std::string name = procedure.dialogTemplate().name;
    opened_.push_back(name);
    HeadlessDialog dialog(&procedure, &problems_);
    procedure.opened(dialog);
    titles_.push_back(dialog.title());
    if (!scripts_.empty() && scripts_.front().first == name) {
        // Taken off the queue before it runs: a click in the script may open a nested dialog,
        // which re-enters runModal and must find its own script in front.
        Script script = std::move(scripts_.front().second);
        scripts_.pop_front();
        script(dialog);
    } else {
        // The expected script stays queued, so it can still match a later dialog.
        problems_.push_back(name + ": opened without a script" +
                            (scripts_.empty() ? "" : " (expected " + scripts_.front().first + ")"));
    }
    // A script that leaves the dialog open gets a Cancel through the procedure, as if clicked, so
    // a RecordDialog leaves its record unchanged.
    if (dialog.isOpen()) procedure.command(dialog, kDialogCancel, kNotifyClicked);
    return dialog.result();
}

}  // namespace kv
