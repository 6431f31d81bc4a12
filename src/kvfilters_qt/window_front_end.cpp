/*
 * Puts the Qt windows behind the library's handlers for as long as one object lives. Installed
 * makes a QApplication if there is none, attaches each view to its display, then installs its
 * handlers and keeps the ones they replace. Its destructor closes the views and puts the old
 * handlers back in reverse order. displayAvailable reads environment variables without opening a
 * connection.
 */
#include "kvfilters_qt/window_front_end.h"

#include <QApplication>
#include <cstdlib>

#include "kvfilters/core/info_service.h"
#include "kvfilters/core/services.h"
#include "kvfilters/host/filter_dispatch.h"
#include "kvfilters/host/tool_dialogs.h"
#include "kvfilters_qt/dialog_window.h"
#include "kvfilters_qt/service_windows.h"

namespace kv::qt {
namespace {

bool set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

class Installed : public WindowFrontEnd {
  public:
    Installed(int& argc, char** argv) {
        // app_ stays null when the process already has an application, which then outlives this
        // object.
        if (!QApplication::instance()) app_ = std::make_unique<QApplication>(argc, argv);
        progressView_.attach(&progress_);
        infoView_.attach(&info_);
        previousMessage_ = setMessageHandler(showMessage);
        previousQuestion_ = setQuestionHandler(askYesNo);
        previousProgress_ = setProgressHandler(progressHandlerFor(&progress_));
        previousInfo_ = setInfoHandler(infoHandlerFor(&info_));
        previousChooser_ = setFileChooserHandler(chooseFile);
        previousSystem_ = setDialogSystem(&dialogs_);
        previousDialog_ = setDialogHandler(toolDialog);
    }
    ~Installed() override {
        // The windows are deleted here, while the application still exists.
        progressView_.close();
        infoView_.close();
        setDialogHandler(std::move(previousDialog_));
        setDialogSystem(previousSystem_);
        setFileChooserHandler(std::move(previousChooser_));
        setInfoHandler(std::move(previousInfo_));
        setProgressHandler(std::move(previousProgress_));
        setQuestionHandler(std::move(previousQuestion_));
        setMessageHandler(std::move(previousMessage_));
    }
    QtDialogSystem& dialogs() override { return dialogs_; }

  private:
    // Declared first so that it is destroyed last, after the members that use Qt. The views make
    // no widget before open, so they can be constructed before the constructor's body creates the
    // application.
    std::unique_ptr<QApplication> app_;
    QtDialogSystem dialogs_;
    QtProgressView progressView_;
    // Takes the view's address, so each view is declared before its display and outlives it.
    ProgressDisplay progress_{&progressView_};
    QtInfoView infoView_;
    InfoDisplay info_{&infoView_};
    MessageHandler previousMessage_;
    QuestionHandler previousQuestion_;
    ProgressHandler previousProgress_;
    InfoHandler previousInfo_;
    FileChooserHandler previousChooser_;
    DialogSystem* previousSystem_ = nullptr;
    DialogHandler previousDialog_;
};

}  // namespace

bool displayAvailable(std::string* reason) {
    if (set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM")) return true;
    if (reason)
        *reason =
            "no display to open windows on: none of DISPLAY, WAYLAND_DISPLAY or "
            "QT_QPA_PLATFORM is set";
    return false;
}

std::unique_ptr<WindowFrontEnd> installWindowFrontEnd(int& argc, char** argv) {
    return std::make_unique<Installed>(argc, argv);
}

}  // namespace kv::qt
