// The services' windows with Qt Widgets: the "Kestrova" message box with its
// error icon, the yes/no question, the open and save file choosers, and the
// modeless progress (dialog 101) and information (dialog 105) windows drawn
// from their templates.
#pragma once

#include <QPointer>
#include <QWidget>
#include <map>
#include <string>

#include "kvfilters/host/info_window.h"
#include "kvfilters/host/progress_display.h"
#include "kvfilters/host/system_services.h"

namespace kv::qt {

// A message box: caption "Kestrova", error icon, OK; owned by no window.
void showMessage(const char* text);
// Caption "Kestrova", question icon, Yes and No, No the default. True for Yes.
bool askYesNo(const char* question);
// The file choosers over the request's owner (when it is one of ours).
bool chooseFile(const FileChooserRequest& request, std::string* chosen);

// A modeless window of a service template: its controls by number.
class ServiceWindow {
  public:
    bool open(const DialogTemplate& dialogTemplate, const char* title);
    void close();
    QWidget* window() const { return window_; }
    QWidget* control(int32_t id) const;
    void setText(int32_t id, const std::string& text);

  private:
    QPointer<QWidget> window_;
    std::map<int32_t, QWidget*> controls_;
};

class QtProgressView : public ProgressView {
  public:
    // The display whose Cancel button the window's Cancel presses.
    void attach(ProgressDisplay* display) { display_ = display; }
    QWidget* window() const { return window_.window(); }

    bool open(const char* title) override;
    void setTitle(const char* title) override;
    void show() override;
    void setLines(const ProgressLines& lines) override;
    void processEvents() override;
    void close() override { window_.close(); }

  private:
    ServiceWindow window_;
    ProgressDisplay* display_ = nullptr;
};

class QtInfoView : public InfoView {
  public:
    void attach(InfoDisplay* display) { display_ = display; }
    QWidget* window() const { return window_.window(); }

    bool open(const char* title) override;
    void setTitle(const char* title) override;
    void setOpeningText(const char* text) override;
    void setCurrentLine(const char* text) override;
    void processEvents() override;
    void close() override { window_.close(); }

  private:
    ServiceWindow window_;
    InfoDisplay* display_ = nullptr;
};

}  // namespace kv::qt
