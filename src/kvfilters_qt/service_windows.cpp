/*
 * Shows messages, questions and file choosers as modal Qt dialogs, and keeps progress and
 * information windows open beside running work. The two views share ServiceWindow, which builds a
 * template's controls, registers the window as a possible owner and writes label texts by number.
 * open comes first: before it and after close, the setters find no window or control and do
 * nothing. A press of Cancel goes to the attached display while Qt processes events, which the
 * views' processEvents lets happen during the work.
 */
#include "kvfilters_qt/service_windows.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>

#include "kvfilters_qt/dialog_window.h"

namespace kv::qt {

void showMessage(const char* text) {
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kDialogCaption),
                    QString::fromUtf8(text ? text : ""), QMessageBox::Ok);
    box.setObjectName(QStringLiteral("message"));
    box.exec();
}

bool askYesNo(const char* question) {
    QMessageBox box(QMessageBox::Question, QString::fromUtf8(kDialogCaption),
                    QString::fromUtf8(question ? question : ""), QMessageBox::Yes | QMessageBox::No,
                    ownerWidget());
    box.setObjectName(QStringLiteral("question"));
    // Enter thus answers No, and closing the box without pressing Yes also returns false.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

bool chooseFile(const FileChooserRequest& request, std::string* chosen) {
    auto* owner = static_cast<QWidget*>(request.owner);
    // The request's owner becomes the parent only if it is the registered current owner; another
    // handle is compared but not used, and the chooser then has no parent.
    QFileDialog dialog(ownerWidget() == owner ? owner : nullptr,
                       QString::fromUtf8(request.title ? request.title : ""));
    dialog.setObjectName(QStringLiteral("fileChooser"));
    if (request.save) {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        // AnyFile accepts a name that does not exist yet; opening asks for an existing file below.
        dialog.setFileMode(QFileDialog::AnyFile);
        if (request.defaultName) dialog.selectFile(QString::fromUtf8(request.defaultName));
    } else {
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
    }
    // After a cancel *chosen is left as it was.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    *chosen = dialog.selectedFiles().front().toStdString();
    return true;
}

bool ServiceWindow::open(const DialogTemplate& t, const char* title) {
    // A second open replaces the first window instead of leaving it on the screen.
    close();
    // CustomizeWindowHint with just the title hint asks for a title bar without a close button.
    auto* window = new QWidget(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
    window->setObjectName(QString::fromUtf8(t.name));
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setWindowTitle(QString::fromUtf8(title ? title : ""));
    const DialogUnits units(window->font());
    window->setFixedSize(units.size(t));
    controls_ = buildControls(window, t, units);
    window_ = window;
    registerOwner(window);
    placeWindow(window, nullptr);
    window->show();
    return true;
}

void ServiceWindow::close() {
    if (!window_) return;
    unregisterOwner(window_);
    // Deleting the window clears the QPointer, so a repeated close returns at once, and takes the
    // child controls along, so the map's pointers must go too.
    delete window_.data();
    controls_.clear();
}

QWidget* ServiceWindow::control(int32_t id) const {
    const auto it = controls_.find(id);
    // window_ is tested as well, because the map's pointers are dead once the window is gone.
    return window_ && it != controls_.end() ? it->second : nullptr;
}

void ServiceWindow::setText(int32_t id, const std::string& text) {
    if (auto* label = qobject_cast<QLabel*>(control(id)))
        label->setText(QString::fromStdString(text));
}

namespace {

void connectCancel(const ServiceWindow& window, auto press) {
    // The button is also the connection's context, so the connection ends with it; each open makes
    // new buttons and has to connect again.
    if (auto* cancel = qobject_cast<QAbstractButton*>(window.control(kDialogCancel)))
        QObject::connect(cancel, &QAbstractButton::clicked, cancel, press);
}

}  // namespace

bool QtProgressView::open(const char* title) {
    if (!window_.open(kProgressWindowTemplate, title)) return false;
    connectCancel(window_, [this] {
        // Null until attach has been called; the press is then ignored.
        if (display_) display_->cancelPressed();
    });
    return true;
}

void QtProgressView::setTitle(const char* title) {
    if (QWidget* w = window_.window()) w->setWindowTitle(QString::fromUtf8(title ? title : ""));
}

void QtProgressView::show() {
    if (QWidget* w = window_.window()) w->show();
}

void QtProgressView::setLines(const ProgressLines& lines) {
    window_.setText(kProgressPercentLine, lines.percent);
    window_.setText(kProgressRequestsLine, lines.requests);
    window_.setText(kProgressUsageLine, lines.usage);
    window_.setText(kProgressBarLine, lines.bar);
}

void QtProgressView::processEvents() {
    QCoreApplication::processEvents();
}

bool QtInfoView::open(const char* title) {
    if (!window_.open(kInfoWindowTemplate, title)) return false;
    connectCancel(window_, [this] {
        if (display_) display_->cancelPressed();
    });
    return true;
}

void QtInfoView::setTitle(const char* title) {
    if (QWidget* w = window_.window()) w->setWindowTitle(QString::fromUtf8(title ? title : ""));
}

void QtInfoView::setOpeningText(const char* text) {
    window_.setText(kInfoOpeningText, text ? text : "");
}

void QtInfoView::setCurrentLine(const char* text) {
    window_.setText(kInfoCurrentLine, text ? text : "");
}

void QtInfoView::processEvents() {
    QCoreApplication::processEvents();
}

}  // namespace kv::qt
