/*
 * Runs dialogs through whichever window system is installed and moves values between record fields
 * and controls as text. A RecordDialog fills its edits through fillEdit and takes them back
 * through readEdit on OK, while check boxes and radio buttons go through click and stateOf, so
 * each helper passes over the binding kinds that belong to the others. Conversions of doubles
 * switch the calling thread to the "C" numeric locale for their duration. The installed system is
 * one process-wide pointer that is not owned here.
 */
#include "kvfilters/host/dialog.h"

#include <locale.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kv {
namespace {

DialogSystem* gDialogSystem = nullptr;

// The "C" numeric conventions for this thread while alive: dialogs show and
// read numbers with a point whatever locale a front end has set.
class CNumbers {
  public:
    // The locale object is created once and kept for later calls; should that fail, previous_
    // stays null and the destructor restores nothing.
    CNumbers() {
        static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
        if (c) previous_ = uselocale(c);
    }
    ~CNumbers() {
        if (previous_) uselocale(previous_);
    }
    CNumbers(const CNumbers&) = delete;
    CNumbers& operator=(const CNumbers&) = delete;

  private:
    locale_t previous_ = nullptr;
};

std::string fieldText(const std::string& text) {
    return text.size() > kDialogFieldLength ? text.substr(0, kDialogFieldLength) : text;
}

}  // namespace

const DialogControl* DialogTemplate::find(int32_t id) const {
    for (const DialogControl& control : controls)
        if (control.id == id) return &control;
    return nullptr;
}

DialogSystem* setDialogSystem(DialogSystem* system) {
    DialogSystem* previous = gDialogSystem;
    gDialogSystem = system;
    return previous;
}

DialogSystem* dialogSystem() {
    return gDialogSystem;
}

int32_t runDialog(DialogProcedure& procedure) {
    if (!gDialogSystem) return 0;
    // Taken before the dialog runs, because a RecordDialog makes its own window the owner on every
    // call.
    const WindowHandle owner = ownerWindow();
    const int32_t result = gDialogSystem->runModal(procedure);
    // The dialog's window is gone: nested dialogs must not open over it.
    setOwnerWindow(owner);
    return result;
}

// "%g" keeps six significant digits, so 0.1234567 shows as 0.123457.
std::string formatDouble(double value) {
    CNumbers c;
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string formatInteger(long value) {
    char text[32];
    std::snprintf(text, sizeof text, "%ld", value);
    return text;
}

bool parseDouble(const std::string& text, double* value) {
    CNumbers c;
    double parsed;
    // Only the leading number counts, so "1.5 mm" gives 1.5; parsing into a local keeps *value
    // untouched when nothing parses.
    if (std::sscanf(fieldText(text).c_str(), "%lf", &parsed) != 1) return false;
    *value = parsed;
    return true;
}

bool parseInteger(const std::string& text, int32_t* value) {
    // strtoll saturates where sscanf's overflow is undefined; "%ld" otherwise.
    const std::string field = fieldText(text);
    const char* start = field.c_str();
    while (*start == ' ' || (*start >= '\t' && *start <= '\r')) ++start;
    char* end = nullptr;
    const long long parsed = std::strtoll(start, &end, 10);
    // No digits were consumed. Otherwise the leading integer counts: "12.7" gives 12, and
    // 3000000000 is cut to 2147483647.
    if (end == start) return false;
    *value = static_cast<int32_t>(parsed < INT32_MIN   ? INT32_MIN
                                  : parsed > INT32_MAX ? INT32_MAX
                                                       : parsed);
    return true;
}

// With duplicate numbers the first item wins; -1 leaves the list without a selection.
void fillList(DialogWindow& window, int32_t id, const std::vector<ListItem>& items, int32_t value) {
    int32_t selected = -1;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].number == value) {
            selected = static_cast<int32_t>(i);
            break;
        }
    window.setList(id, items, selected);
}

namespace detail {

void fillEdit(DialogWindow& window, int32_t id, BindingKind kind, void* field, int32_t size) {
    switch (kind) {
        case BindingKind::Double:
            window.setText(id, formatDouble(*static_cast<double*>(field)).c_str());
            return;
        case BindingKind::Integer:
            window.setText(id, formatInteger(*static_cast<int32_t*>(field)).c_str());
            return;
        case BindingKind::Text: {
            const char* text = static_cast<const char*>(field);
            // The array may be full without a terminator, so the copy ends after size bytes at the
            // latest.
            window.setText(
                id, std::string(text, strnlen(text, static_cast<std::size_t>(size))).c_str());
            return;
        }
        case BindingKind::Toggle:
        case BindingKind::Radio:
            return;
    }
}

void readEdit(DialogWindow& window, int32_t id, BindingKind kind, void* field, int32_t size) {
    switch (kind) {
        case BindingKind::Double:
            parseDouble(window.text(id), static_cast<double*>(field));
            return;
        case BindingKind::Integer:
            parseInteger(window.text(id), static_cast<int32_t*>(field));
            return;
        case BindingKind::Text: {
            const std::string text = fieldText(window.text(id));
            // Leaves room for the terminator: an array of 8 bytes takes at most 7 from the text.
            // size must be at least 1.
            const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size) - 1);
            std::memcpy(field, text.data(), n);
            static_cast<char*>(field)[n] = '\0';
            return;
        }
        case BindingKind::Toggle:
        case BindingKind::Radio:
            return;
    }
}

// False means the kind has no tick state, and *checked is then not written.
bool stateOf(BindingKind kind, const void* field, int32_t value, bool* checked) {
    if (kind == BindingKind::Toggle) {
        *checked = *static_cast<const int32_t*>(field) != 0;
        return true;
    }
    if (kind == BindingKind::Radio) {
        *checked = *static_cast<const int32_t*>(field) == value;
        return true;
    }
    return false;
}

// False tells clickBinding to keep looking; when no binding takes the click, RecordDialog hands it
// to act. A toggle turns any non-zero value, say 5, into 0.
bool click(BindingKind kind, void* field, int32_t value) {
    auto* number = static_cast<int32_t*>(field);
    if (kind == BindingKind::Toggle) {
        *number = *number ? 0 : 1;
        return true;
    }
    if (kind == BindingKind::Radio) {
        *number = value;
        return true;
    }
    return false;
}

}  // namespace detail

}  // namespace kv
