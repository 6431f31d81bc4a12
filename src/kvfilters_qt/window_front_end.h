// The window front end: Qt 6 Widgets behind the library's services. While
// installed, messages are "Kestrova" message boxes, questions yes/no boxes,
// progress and optimizer reports modeless windows with a Cancel button, file
// choosers the system's file dialogs, and the option dialogs (also those that
// runFilter shows through the dispatcher's dialog handler) modal windows drawn
// from their templates.
//
//   if (!kv::qt::displayAvailable(&why)) { report why; }
//   auto windows = kv::qt::installWindowFrontEnd(argc, argv);
//   ... run tools, runFilter ...
//   windows.reset();  // the previous handlers come back
#pragma once

#include <memory>
#include <string>

namespace kv::qt {

class QtDialogSystem;

// True when a window system can be reached: DISPLAY or WAYLAND_DISPLAY is set
// (not empty), or QT_QPA_PLATFORM names a platform. Otherwise false with a
// one-line reason in *reason.
bool displayAvailable(std::string* reason);

class WindowFrontEnd {
  public:
    virtual ~WindowFrontEnd() = default;
    // The window system of the option dialogs.
    virtual QtDialogSystem& dialogs() = 0;
};

// Makes the QApplication when there is none yet (with argc and argv; both
// must outlive the front end, as Qt requires), and installs the message,
// question, progress, information, file chooser and dialog handlers. The
// returned object restores the previous handlers, and deletes an application
// it made, when it goes. Call only where displayAvailable holds.
std::unique_ptr<WindowFrontEnd> installWindowFrontEnd(int& argc, char** argv);

}  // namespace kv::qt
