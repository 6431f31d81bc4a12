// Option dialogs as data and procedures, independent of any window system.
//
// A dialog is a template (its size and controls in dialog units: a quarter of
// the font's average character width across, an eighth of its height down)
// and a procedure that edits a working copy of a record. A front end renders
// the template as a modal window (DialogWindow), routes every command of it to
// the procedure and ends the window with the result the procedure gives:
// 1 OK, 2 Cancel. The templates live in the dialogs' own files, one table per
// dialog; the procedures, the headless driver (dialog_driver.h), window front
// ends and tests all read them.
//
// Common behaviour of the procedures (RecordDialog):
//   opening  keeps the record's address, copies it into the working copy, sets
//            the window's title, places the window (placeDialog) and fills
//            every control from the working copy;
//   OK       (command 1, notification 0) reads every edit field into the
//            working copy, copies the working copy over the record, ends with 1;
//   Cancel   (command 2, notification 0) ends with 2; the record is unchanged;
//   others   act on the working copy, then set every check box and radio
//            button again from the working copy.
// On every call the dialog makes its window the owner window (setOwnerWindow),
// so that nested dialogs and file choosers open over it; runDialog gives the
// owner window back when the dialog has closed.
//
// Number formats: doubles are shown with "%g" and read with "%lf", integers
// shown and read with "%ld", always with a point as decimal separator. An edit
// field is read as a text of at most 255 characters; a text that does not
// parse leaves the value as it was. No range checks (the tools make them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kvfilters/host/system_services.h"

namespace kv {

enum class ControlKind : int32_t {
    Label,          // static text, left-aligned; "\n" breaks lines
    CentredLabel,   // static text, centred
    Edit,           // one-line edit field
    Button,         // push button
    DefaultButton,  // the push button that Enter presses (OK)
    CheckBox,
    RadioButton,  // its state is set by the procedure, never by the window
    GroupBox,     // a frame with a caption; holds no controls of its own
    DropDown,     // a drop-down list of (text, number) items
};

// Static texts and frames that no procedure addresses.
inline constexpr int32_t kNoControl = -1;

struct DialogControl {
    int32_t id;  // control number, or kNoControl
    ControlKind kind;
    const char* text;             // UTF-8; "" for edits and lists
    int16_t x, y, width, height;  // dialog units from the client area's top left
};

struct DialogTemplate {
    const char* name;       // resource name, e.g. "REMAP"
    const char* caption;    // the resource's caption; procedures set their own title
    int16_t width, height;  // client area, dialog units
    std::span<const DialogControl> controls;

    // The first control with that number, or null.
    const DialogControl* find(int32_t id) const;
};

// Commands and notification codes.
inline constexpr int32_t kDialogOk = 1;
inline constexpr int32_t kDialogCancel = 2;
inline constexpr int32_t kNotifyClicked = 0;           // buttons, check boxes, radio buttons
inline constexpr int32_t kNotifySelectionChanged = 1;  // drop-down lists
inline constexpr int32_t kNotifyEditChanged = 0x300;   // edit fields, typed by the person

// Longest text read from an edit field, in characters.
inline constexpr std::size_t kDialogFieldLength = 255;

// One item of a drop-down list: its text and the number it stands for.
struct ListItem {
    std::string text;
    int32_t number;
};

// An open dialog window, as its procedure sees it. The front end implements it.
class DialogWindow {
  public:
    virtual ~DialogWindow() = default;
    virtual const DialogTemplate& dialogTemplate() const = 0;
    // The window as an owner of nested dialogs and file choosers.
    virtual WindowHandle handle() = 0;
    virtual void setTitle(const char* title) = 0;
    // Places the window over its owner (placeDialog).
    virtual void place() = 0;
    virtual void setText(int32_t id, const char* text) = 0;
    virtual std::string text(int32_t id) = 0;
    virtual void setChecked(int32_t id, bool checked) = 0;
    virtual void setEnabled(int32_t id, bool enabled) = 0;
    // Fills a drop-down list; selected is an index into items, or -1 for none.
    virtual void setList(int32_t id, const std::vector<ListItem>& items, int32_t selected) = 0;
    // The number of the selected item of a drop-down list; none without one.
    virtual std::optional<int32_t> selectedNumber(int32_t id) = 0;
    // Closes the window; runModal returns result.
    virtual void end(int32_t result) = 0;
};

// What a dialog window calls: once when it opens, then for every command.
class DialogProcedure {
  public:
    virtual ~DialogProcedure() = default;
    virtual const DialogTemplate& dialogTemplate() const = 0;
    virtual void opened(DialogWindow& window) = 0;
    virtual void command(DialogWindow& window, int32_t id, int32_t notification) = 0;
};

// A window system for dialogs.
class DialogSystem {
  public:
    virtual ~DialogSystem() = default;
    // Builds the window of the procedure's template over ownerWindow(), calls
    // opened, routes the window's commands to the procedure until it ends the
    // window, and returns the end result. A window that cannot be made gives 0.
    virtual int32_t runModal(DialogProcedure& procedure) = 0;
};

// Installs the window system of dialogs (null: none) and returns the previous
// one. The system must outlive its installation.
DialogSystem* setDialogSystem(DialogSystem* system);
DialogSystem* dialogSystem();

// Runs a dialog modally: its result (1 OK, 2 Cancel), or 0 without a window
// system. The owner window is the same afterwards as before.
int32_t runDialog(DialogProcedure& procedure);

// ---------------------------------------------------------------------------
// Number formats.

std::string formatDouble(double value);  // "%g"
std::string formatInteger(long value);   // "%ld"
// "%lf" of at most kDialogFieldLength characters: true with *value set when
// the text begins (after blanks) with a number; *value untouched otherwise.
bool parseDouble(const std::string& text, double* value);
// "%ld", likewise; a number beyond the int32 range is cut to the range.
bool parseInteger(const std::string& text, int32_t* value);

// The items of a (name, number) table ended by an entry without a name:
// ProjectionListEntry lists and the interpolator table.
template <class Entry>
std::vector<ListItem> listItems(const Entry* table) {
    std::vector<ListItem> items;
    for (const Entry* e = table; e->name; ++e) items.push_back({e->name, e->number});
    return items;
}

// Fills a drop-down list and selects the item whose number is value (none when
// no number matches).
void fillList(DialogWindow& window, int32_t id, const std::vector<ListItem>& items, int32_t value);

// ---------------------------------------------------------------------------
// Fields of a record bound to controls, one table per dialog.

enum class BindingKind : int32_t {
    Double,   // edit, "%g" / "%lf"
    Integer,  // edit, "%ld"
    Text,     // edit, a char array of `value` bytes
    Toggle,   // check box: ticked when non-zero; a click toggles 0 and 1
    Radio,    // radio button: selected when the int32 field equals `value`; a click sets it
};

template <class Record>
struct FieldBinding {
    int32_t id;
    BindingKind kind;
    void* (*field)(Record&);  // address of the field in a record
    int32_t value;            // Radio: the value of the button; Text: the array's size
};

// The address of a field of a Record, for FieldBinding tables.
#define KV_FIELD(Record, member) (+[](Record& r) -> void* { return &r.member; })

namespace detail {
void fillEdit(DialogWindow& window, int32_t id, BindingKind kind, void* field, int32_t size);
void readEdit(DialogWindow& window, int32_t id, BindingKind kind, void* field, int32_t size);
bool stateOf(BindingKind kind, const void* field, int32_t value, bool* checked);
bool click(BindingKind kind, void* field, int32_t value);
}  // namespace detail

// Shows every edit binding's field in its control.
template <class Record>
void fillEdits(DialogWindow& window, std::span<const FieldBinding<Record>> bindings, Record& r) {
    for (const auto& b : bindings) detail::fillEdit(window, b.id, b.kind, b.field(r), b.value);
}

// Reads every edit binding's control into its field.
template <class Record>
void readEdits(DialogWindow& window, std::span<const FieldBinding<Record>> bindings, Record& r) {
    for (const auto& b : bindings) detail::readEdit(window, b.id, b.kind, b.field(r), b.value);
}

// Sets every check box and radio button from its field.
template <class Record>
void refreshStates(DialogWindow& window, std::span<const FieldBinding<Record>> bindings,
                   Record& r) {
    for (const auto& b : bindings) {
        bool checked = false;
        if (detail::stateOf(b.kind, b.field(r), b.value, &checked))
            window.setChecked(b.id, checked);
    }
}

// A click on control id: toggles or sets the bound field; false when no
// check box or radio button binding has that id.
template <class Record>
bool clickBinding(std::span<const FieldBinding<Record>> bindings, int32_t id, Record& r) {
    for (const auto& b : bindings)
        if (b.id == id && detail::click(b.kind, b.field(r), b.value)) return true;
    return false;
}

// ---------------------------------------------------------------------------
// The common behaviour of a dialog on a record (see the head of this file).

template <class Record>
class RecordDialog : public DialogProcedure {
  public:
    RecordDialog(const DialogTemplate& dialogTemplate, Record* record)
        : template_(dialogTemplate), record_(record), work_(*record) {}

    const DialogTemplate& dialogTemplate() const override { return template_; }
    // The working copy (what OK would store).
    const Record& workingCopy() const { return work_; }

    void opened(DialogWindow& window) override {
        setOwnerWindow(window.handle());
        window.setTitle(title());
        window.place();
        fillEdits(window, bindings(), work_);
        fill(window);
        refresh(window);
    }

    void command(DialogWindow& window, int32_t id, int32_t notification) override {
        setOwnerWindow(window.handle());
        if (notification == kNotifyClicked && id == kDialogOk) {
            readEdits(window, bindings(), work_);
            *record_ = work_;
            window.end(kDialogOk);
            return;
        }
        if (notification == kNotifyClicked && id == kDialogCancel) {
            window.end(kDialogCancel);
            return;
        }
        if (notification == kNotifyClicked && !clickBinding(bindings(), id, work_))
            act(window, id);
        else if (notification == kNotifySelectionChanged)
            chosen(window, id);
        refresh(window);
    }

  protected:
    virtual const char* title() const = 0;
    virtual std::span<const FieldBinding<Record>> bindings() const = 0;
    // Fills what the bindings do not: lists, disabled fields, labels.
    virtual void fill(DialogWindow&) {}
    // A click on a control that no check box or radio binding handles.
    virtual void act(DialogWindow&, int32_t) {}
    // A new selection in a drop-down list.
    virtual void chosen(DialogWindow&, int32_t) {}
    // Sets check boxes and radio buttons from the working copy.
    virtual void refresh(DialogWindow& window) { refreshStates(window, bindings(), work_); }

    const DialogTemplate& template_;
    Record* record_;
    Record work_;
};

}  // namespace kv
