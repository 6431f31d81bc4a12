/*
 * Builds Qt windows from dialog templates and passes the user's actions to a dialog procedure.
 * DialogUnits works out pixel places from the font, buildControls makes the child widgets there,
 * and QtDialogWindow connects them so that clicks, edits and choices arrive as commands, which the
 * procedure answers through the window's setters. A shared set of live windows tells ownerWidget
 * whether an owner handle is one it may use as a parent. runModal runs the sequence: build, let
 * the procedure fill, then enter the modal loop.
 */
#include "kvfilters_qt/dialog_window.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <set>

#include "kvfilters/host/dialog_placement.h"

namespace kv::qt {
namespace {

// Holds addresses and owns no window. As a function-local static it is ready at the first call,
// whatever the order of static initialisation.
std::set<QWidget*>& owners() {
    static std::set<QWidget*> windows;
    return windows;
}

// List labels carry tabs that line up their columns; a list shows them as
// blanks.
QString listText(const std::string& text) {
    QString shown = QString::fromStdString(text);
    shown.replace(QLatin1Char('\t'), QStringLiteral("  "));
    return shown;
}

// Bottom and right are one past the last pixel: left 10 and width 5 give 15, where QRect::right()
// would say 14.
PixelRect pixelRect(const QRect& r) {
    return {r.top(), r.top() + r.height(), r.left(), r.left() + r.width()};
}

}  // namespace

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int alphabet = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // alphabet / 26 is twice the average width of the 52 letters, so the halving can round to the
    // nearest pixel: an advance of 390 gives 15, then (15 + 1) / 2 = 8 for an average of 7.5.
    baseX_ = (alphabet / 26 + 1) / 2;
    baseY_ = metrics.height();
}

int DialogUnits::x(int units) const {
    // Adding half the divisor rounds to the nearest pixel: with baseX_ 7, 5 units are (35 + 2) / 4
    // = 9 for 8.75.
    return (units * baseX_ + 2) / 4;
}
int DialogUnits::y(int units) const {
    return (units * baseY_ + 4) / 8;
}

QRect DialogUnits::rect(const DialogControl& c) const {
    // Width and height are differences of converted edges, so controls that touch in the template
    // also touch in pixels. With baseX_ 7, a control at x 2 of width 1 runs from 4 to 5, one
    // pixel, while x(1) alone is 2.
    return QRect(x(c.x), y(c.y), x(c.x + c.width) - x(c.x), y(c.y + c.height) - y(c.y));
}

QSize DialogUnits::size(const DialogTemplate& t) const {
    return QSize(x(t.width), y(t.height));
}

QString controlName(const DialogTemplate& t, int index) {
    const DialogControl& c = t.controls[static_cast<std::size_t>(index)];
    return c.id == kNoControl ? QStringLiteral("static%1").arg(index)
                              : QStringLiteral("control%1").arg(c.id);
}

// The widgets are children of parent, which deletes them, so the map is good only while parent
// lives. If two controls share a number, the later one stays in the map. A new ControlKind needs a
// case that sets widget, as the code after the switch uses it unchecked.
std::map<int32_t, QWidget*> buildControls(QWidget* parent, const DialogTemplate& t,
                                          const DialogUnits& units) {
    std::map<int32_t, QWidget*> numbered;
    std::vector<QWidget*> frames;
    int index = 0;
    for (const DialogControl& c : t.controls) {
        const QString text = QString::fromUtf8(c.text);
        QWidget* widget = nullptr;
        switch (c.kind) {
            case ControlKind::Label:
            case ControlKind::CentredLabel: {
                auto* label = new QLabel(text, parent);
                label->setAlignment(
                    (c.kind == ControlKind::CentredLabel ? Qt::AlignHCenter : Qt::AlignLeft) |
                    Qt::AlignTop);
                // QLabel would otherwise detect markup in the text and render it.
                label->setTextFormat(Qt::PlainText);
                // Text areas of more than a line wrap their words.
                label->setWordWrap(c.height >= 16 && !text.contains(QLatin1Char('\n')));
                widget = label;
                break;
            }
            case ControlKind::Edit:
                widget = new QLineEdit(parent);
                break;
            case ControlKind::Button:
            case ControlKind::DefaultButton: {
                auto* button = new QPushButton(text, parent);
                // Push buttons in a QDialog are auto-default from the start, and Enter would press
                // the one with the focus instead of the template's default button.
                button->setAutoDefault(false);
                button->setDefault(c.kind == ControlKind::DefaultButton);
                widget = button;
                break;
            }
            case ControlKind::CheckBox:
                widget = new QCheckBox(text, parent);
                break;
            case ControlKind::RadioButton: {
                auto* radio = new QRadioButton(text, parent);
                // Qt groups radio buttons of one parent by itself, and the checked one of such a
                // group cannot be unchecked, which connectControls must do to undo a click.
                radio->setAutoExclusive(false);
                widget = radio;
                break;
            }
            case ControlKind::GroupBox:
                widget = new QGroupBox(text, parent);
                frames.push_back(widget);
                break;
            case ControlKind::DropDown:
                widget = new QComboBox(parent);
                break;
        }
        widget->setObjectName(controlName(t, index));
        widget->setGeometry(units.rect(c));
        if (c.id != kNoControl) numbered[c.id] = widget;
        // Counts unnumbered controls too, so it stays the position in t.controls that controlName
        // looks up.
        ++index;
    }
    // A group box made after the controls it surrounds would lie over them and take their clicks.
    for (QWidget* frame : frames) frame->lower();
    return numbered;
}

QWidget* ownerWidget() {
    auto* window = static_cast<QWidget*>(ownerWindow());
    // The pointer is compared, not dereferenced, so a handle that is not registered simply gives
    // null.
    return owners().count(window) ? window : nullptr;
}

void registerOwner(QWidget* window) {
    owners().insert(window);
}
void unregisterOwner(QWidget* window) {
    owners().erase(window);
}

void placeWindow(QWidget* window, QWidget* parent) {
    QScreen* screen = parent ? parent->screen() : window->screen();
    // If there is no screen at all, the window keeps its position.
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const PixelRect desktop = pixelRect(screen->availableGeometry());
    const int caption = window->style()->pixelMetric(QStyle::PM_TitleBarHeight);
    // A window not yet shown has no measured frame, so its outer height is estimated: 200 pixels
    // with a title bar of 24 make 224.
    const PixelRect frame = pixelRect(QRect(0, 0, window->width(), window->height() + caption));
    PixelRect over{};
    if (parent) over = pixelRect(parent->frameGeometry());
    // A null pointer, not the zeroed rectangle, says that there is no parent.
    const DialogPosition at =
        placeDialog(parent ? &over : nullptr, &frame, &desktop, caption, true);
    window->move(at.x, at.y);
}

// The procedure is not owned and must outlive the window, whose signals call it. connectControls
// has to follow buildControls, as it walks the map.
QtDialogWindow::QtDialogWindow(DialogProcedure* procedure, QWidget* parent)
    : QDialog(parent), procedure_(procedure) {
    const DialogTemplate& t = procedure->dialogTemplate();
    setObjectName(QString::fromUtf8(t.name));
    setWindowTitle(QString::fromUtf8(t.caption));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    const DialogUnits units(font());
    setFixedSize(units.size(t));
    controls_ = buildControls(this, t, units);
    connectControls();
    registerOwner(this);
}

QtDialogWindow::~QtDialogWindow() {
    unregisterOwner(this);
}

void QtDialogWindow::connectControls() {
    for (const auto& [id, widget] : controls_) {
        const int32_t number = id;
        if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
            // textEdited reports typing but not setText, so a procedure that fills a field gets no
            // command for its own change. The list's activated signal likewise stays quiet for
            // changes made by code.
            connect(edit, &QLineEdit::textEdited, this,
                    [this, number] { procedure_->command(*this, number, kNotifyEditChanged); });
        } else if (auto* list = qobject_cast<QComboBox*>(widget)) {
            connect(list, &QComboBox::activated, this, [this, number] {
                procedure_->command(*this, number, kNotifySelectionChanged);
            });
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            const bool keepsState = button->isCheckable();
            // clicked arrives after Qt has toggled the button, so the old state is put back before
            // the command. setChecked does not emit clicked, so this does not call itself.
            connect(button, &QAbstractButton::clicked, this, [this, button, number, keepsState] {
                // The click toggled the button; the procedure decides its state.
                if (keepsState) button->setChecked(!button->isChecked());
                procedure_->command(*this, number, kNotifyClicked);
            });
        }
    }
}

// Null for an unknown number; qobject_cast passes null on, so the setters below then do nothing.
QWidget* QtDialogWindow::control(int32_t id) const {
    const auto it = controls_.find(id);
    return it != controls_.end() ? it->second : nullptr;
}

const DialogTemplate& QtDialogWindow::dialogTemplate() const {
    return procedure_->dialogTemplate();
}

void QtDialogWindow::setTitle(const char* title) {
    setWindowTitle(QString::fromUtf8(title ? title : ""));
}

void QtDialogWindow::place() {
    placeWindow(this, parentWidget());
}

void QtDialogWindow::setText(int32_t id, const char* text) {
    const QString value = QString::fromUtf8(text ? text : "");
    QWidget* widget = control(id);
    if (auto* edit = qobject_cast<QLineEdit*>(widget))
        edit->setText(value);
    else if (auto* label = qobject_cast<QLabel*>(widget))
        label->setText(value);
    else if (auto* button = qobject_cast<QAbstractButton*>(widget))
        button->setText(value);
    else if (auto* frame = qobject_cast<QGroupBox*>(widget))
        frame->setTitle(value);
}

std::string QtDialogWindow::text(int32_t id) {
    QWidget* widget = control(id);
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) return edit->text().toStdString();
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->text().toStdString();
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text().toStdString();
    return {};
}

void QtDialogWindow::setChecked(int32_t id, bool checked) {
    // Qt ignores this for a push button, which is not checkable.
    if (auto* button = qobject_cast<QAbstractButton*>(control(id))) button->setChecked(checked);
}

void QtDialogWindow::setEnabled(int32_t id, bool enabled) {
    if (QWidget* widget = control(id)) widget->setEnabled(enabled);
}

void QtDialogWindow::setList(int32_t id, const std::vector<ListItem>& items, int32_t selected) {
    auto* list = qobject_cast<QComboBox*>(control(id));
    if (!list) return;
    const QSignalBlocker quiet(list);
    list->clear();
    for (const ListItem& item : items) list->addItem(listText(item.text), item.number);
    // selected is a row, not an item's number; with -1 nothing is chosen and selectedNumber
    // returns nothing.
    list->setCurrentIndex(selected);
}

std::optional<int32_t> QtDialogWindow::selectedNumber(int32_t id) {
    auto* list = qobject_cast<QComboBox*>(control(id));
    if (!list || list->currentIndex() < 0) return std::nullopt;
    return list->currentData().toInt();
}

void QtDialogWindow::end(int32_t result) {
    done(result);
}

void QtDialogWindow::reject() {
    // The window stays open unless the procedure answers the command with end().
    procedure_->command(*this, kDialogCancel, kNotifyClicked);
}

int32_t QtDialogSystem::runModal(DialogProcedure& procedure) {
    // Lives for this one run, so the procedure must not use the window after exec returns.
    QtDialogWindow window(&procedure, ownerWidget());
    procedure.opened(window);
    if (onOpen) onOpen(window);
    return window.exec();
}

}  // namespace kv::qt
