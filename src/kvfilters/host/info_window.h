// The information window: the logic behind infoWindow, independent of what
// draws it. A front end implements InfoView, makes one InfoDisplay with it and
// installs the display as the information handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kvfilters/core/info_service.h"
#include "kvfilters/host/dialog.h"

namespace kv {

// Longest text shown, in characters, also after joining.
inline constexpr std::size_t kInfoTextLength = 255;

// The window, dialog 105 (caption "Optimizer", 240 x 80 dialog units): 10 the
// opening text, 11 the current line, 2 "Cancel".
inline constexpr int32_t kInfoOpeningText = 10;
inline constexpr int32_t kInfoCurrentLine = 11;
extern const DialogTemplate kInfoWindowTemplate;

class InfoView {
  public:
    virtual ~InfoView() = default;
    // Creates the window with its title, places it (placeDialog) and shows it;
    // false when it cannot be created.
    virtual bool open(const char* title) = 0;
    virtual void setTitle(const char* title) = 0;
    virtual void setOpeningText(const char* text) = 0;  // the upper text
    virtual void setCurrentLine(const char* text) = 0;  // the lower text
    // Handles what is pending without blocking; a press of the Cancel button
    // calls InfoDisplay::cancelPressed() from here.
    virtual void processEvents() = 0;
    virtual void close() = 0;
};

class InfoDisplay {
  public:
    // view must outlive the display; the display never owns it.
    explicit InfoDisplay(InfoView* view) : view_(view) {}

    // The information routine (core/info_service.h):
    // 0: open (or retitle the open window) with text as title and opening
    //    text; "Could not create Window" when it cannot be created. Returns 1.
    // 1: with the window open and not cancelled, "" does nothing; a text
    //    beginning with "+" shows the last full text followed by the rest; any
    //    other text becomes the last full text and is shown. Returns 0 (and
    //    closes the window) once the user has confirmed a cancel, also after
    //    the window is gone; else 1.
    // 2: closes the window. Returns 1. Others: nothing, 1.
    int32_t operator()(int32_t command, const char* text);

    // The Cancel button: asks kCancelQuestion; Yes sets the cancel flag.
    void cancelPressed();

    bool isOpen() const { return open_; }
    bool cancelRequested() const { return cancelled_; }
    const std::string& shownLine() const { return shown_; }

  private:
    InfoView* view_;
    bool open_ = false;
    bool cancelled_ = false;
    std::string lastFull_;
    std::string shown_;
};

// An information handler that forwards to display, for setInfoHandler; the
// display must outlive the installation.
InfoHandler infoHandlerFor(InfoDisplay* display);

}  // namespace kv
