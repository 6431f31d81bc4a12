// The information routine: the optimizer's window with an opening text, a
// current line and a cancel button. Like the progress routine it forwards to a
// handler that the front end installs (host/info_window.h has the logic that
// front ends draw through).
#pragma once

#include <cstdint>
#include <functional>

namespace kv {

// command 0: open (or retitle) with text as caption and opening text; 1: show
// text as the current line ("" does nothing; a text beginning with "+" is
// joined to the last full text), returns 0 when the user asked to stop; 2:
// close. Returns what the information handler answers.
int32_t infoWindow(int32_t command, const char* text);

using InfoHandler = std::function<int32_t(int32_t command, const char* text)>;

// Installs a handler and returns the previous one. An empty function restores
// the default, which shows nothing and answers 1.
InfoHandler setInfoHandler(InfoHandler handler);

}  // namespace kv
