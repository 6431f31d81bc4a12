// Dialog templates rendered with Qt Widgets: a modal QDialog per dialog, with
// one widget per control at the template's place, dialog units turned into
// pixels by the dialog's font. Check boxes and radio buttons never change
// their own state: a click is a command, and the procedure sets the states.
#pragma once

#include <QDialog>
#include <QFont>
#include <QRect>
#include <functional>
#include <map>

#include "kvfilters/host/dialog.h"

class QWidget;

namespace kv::qt {

// Pixels of dialog units for a font: a horizontal unit is a quarter of the
// font's average character width, a vertical one an eighth of its height.
class DialogUnits {
  public:
    explicit DialogUnits(const QFont& font);
    int x(int units) const;
    int y(int units) const;
    QRect rect(const DialogControl& control) const;
    QSize size(const DialogTemplate& dialogTemplate) const;

  private:
    int baseX_;
    int baseY_;
};

// The widget of a control is named "control<id>"; labels and frames without a
// number "static<index>" (their index in the template).
QString controlName(const DialogTemplate& dialogTemplate, int index);

// Builds the controls of a template into parent at their places and returns
// the widgets of the numbered ones.
std::map<int32_t, QWidget*> buildControls(QWidget* parent, const DialogTemplate& dialogTemplate,
                                          const DialogUnits& units);

// The owner window as a widget when it is one of this front end's windows
// (dialog or service window), else null (the desktop).
QWidget* ownerWidget();
// Windows that may stand as owners while they live.
void registerOwner(QWidget* window);
void unregisterOwner(QWidget* window);

// Places a top-level window with placeDialog over parent (the screen when null).
void placeWindow(QWidget* window, QWidget* parent);

class QtDialogWindow : public QDialog, public DialogWindow {
  public:
    QtDialogWindow(DialogProcedure* procedure, QWidget* parent);
    ~QtDialogWindow() override;

    QWidget* control(int32_t id) const;

    // DialogWindow
    const DialogTemplate& dialogTemplate() const override;
    WindowHandle handle() override { return static_cast<QWidget*>(this); }
    void setTitle(const char* title) override;
    void place() override;
    void setText(int32_t id, const char* text) override;
    std::string text(int32_t id) override;
    void setChecked(int32_t id, bool checked) override;
    void setEnabled(int32_t id, bool enabled) override;
    void setList(int32_t id, const std::vector<ListItem>& items, int32_t selected) override;
    std::optional<int32_t> selectedNumber(int32_t id) override;
    void end(int32_t result) override;

    // Escape and the window's close button are Cancel.
    void reject() override;

  private:
    void connectControls();

    DialogProcedure* procedure_;
    std::map<int32_t, QWidget*> controls_;
};

// The window system of dialogs. onOpen, when set, is called with every dialog
// after its procedure has filled it and before it runs (tests drive and
// photograph dialogs from there).
class QtDialogSystem : public DialogSystem {
  public:
    std::function<void(QtDialogWindow& window)> onOpen;
    int32_t runModal(DialogProcedure& procedure) override;
};

}  // namespace kv::qt
