// A window system without windows, for tests and scripted front ends: every
// dialog opens as a HeadlessDialog that keeps the state of its controls (text,
// ticked, enabled, list items and selection) and is driven by a script that
// presses buttons, types into fields and chooses list items, the way a person
// would, while the dialog is open.
//
//   HeadlessDialogs dialogs;                      // installed while alive
//   dialogs.expect("REMAP", [](HeadlessDialog& d) {
//       d.type(362, "90");
//       d.click(1);                               // OK
//   });
//
// Scripts run in the order they were expected, one per opened dialog; a
// nested dialog opened by a click runs the next script inside the click. A
// dialog whose script leaves it open is cancelled (command 2); a dialog
// opened without a script, or with the script of another name, is noted in
// problems() and cancelled.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kvfilters/host/dialog.h"

namespace kv {

class HeadlessDialog : public DialogWindow {
  public:
    HeadlessDialog(DialogProcedure* procedure, std::vector<std::string>* problems);

    // What a person does. Each returns false (and notes a problem) when the
    // control is missing, of another kind, or disabled.
    bool click(int32_t id);                          // button, check box, radio button
    bool type(int32_t id, const std::string& text);  // replaces an edit field's text
    bool choose(int32_t id, int32_t index);          // selects a list item
    bool chooseNumber(int32_t id, int32_t number);   // selects the item of that number

    // What a person sees.
    const std::string& title() const { return title_; }
    bool placed() const { return placed_; }
    bool checked(int32_t id) const;
    bool enabled(int32_t id) const;
    std::vector<ListItem> items(int32_t id) const;
    int32_t selectedIndex(int32_t id) const;  // -1: none
    bool isOpen() const { return result_ == 0; }
    int32_t result() const { return result_; }

    // DialogWindow
    const DialogTemplate& dialogTemplate() const override;
    WindowHandle handle() override { return this; }
    void setTitle(const char* title) override { title_ = title ? title : ""; }
    void place() override { placed_ = true; }
    void setText(int32_t id, const char* text) override;
    std::string text(int32_t id) override;
    void setChecked(int32_t id, bool checked) override;
    void setEnabled(int32_t id, bool enabled) override;
    void setList(int32_t id, const std::vector<ListItem>& items, int32_t selected) override;
    std::optional<int32_t> selectedNumber(int32_t id) override;
    void end(int32_t result) override;

  private:
    struct State {
        std::string text;
        bool checked = false;
        bool enabled = true;
        std::vector<ListItem> items;
        int32_t selected = -1;
    };
    const DialogControl* usable(int32_t id, const char* action, bool (*kindFits)(ControlKind));
    void problem(const std::string& text);

    DialogProcedure* procedure_;
    std::vector<std::string>* problems_;
    std::map<int32_t, State> states_;
    std::string title_;
    bool placed_ = false;
    int32_t result_ = 0;
};

class HeadlessDialogs : public DialogSystem {
  public:
    using Script = std::function<void(HeadlessDialog& dialog)>;

    // Installs itself as the window system of dialogs and the dispatcher's
    // dialog handler (installDialogs) while alive; the previous system and
    // handler come back afterwards.
    HeadlessDialogs();
    ~HeadlessDialogs() override;
    HeadlessDialogs(const HeadlessDialogs&) = delete;
    HeadlessDialogs& operator=(const HeadlessDialogs&) = delete;

    // The script for the next dialog that opens, which must be `name`.
    void expect(const std::string& name, Script script);

    // Names of the dialogs opened so far, in order.
    const std::vector<std::string>& opened() const { return opened_; }
    // Unused scripts are problems too.
    std::vector<std::string> problems() const;
    // The problems so far, forgotten afterwards.
    std::vector<std::string> takeProblems();
    // Titles of the dialogs opened so far, in order.
    const std::vector<std::string>& titles() const { return titles_; }

    int32_t runModal(DialogProcedure& procedure) override;

  private:
    std::deque<std::pair<std::string, Script>> scripts_;
    std::vector<std::string> opened_;
    std::vector<std::string> titles_;
    std::vector<std::string> problems_;
    DialogSystem* previous_;
    std::function<int32_t(int32_t, void*)> previousHandler_;
};

}  // namespace kv
