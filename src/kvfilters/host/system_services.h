// Services that reach the person at the machine beyond messages and progress:
// yes/no questions, file choosers and the owner window of dialogs. Front ends
// (the terminal, a window system, a test) install the handlers; without one a
// question is answered No and a chooser is cancelled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kv {

// Caption of the system's message boxes and questions.
inline constexpr const char* kDialogCaption = "Kestrova";

// Longest path a file chooser hands back, in characters (buffers hold one more).
inline constexpr std::size_t kChosenPathLength = 255;

// An opaque window of the front end; null = none (the desktop).
using WindowHandle = void*;

// Sets and reads the window under which dialogs and file choosers open.
void setOwnerWindow(WindowHandle window);
WindowHandle ownerWindow();

// A yes/no question (caption kDialogCaption, No the default answer).
// The handler returns true for Yes.
using QuestionHandler = std::function<bool(const char* question)>;
QuestionHandler setQuestionHandler(QuestionHandler handler);
bool askQuestion(const char* question);

struct FileChooserRequest {
    int32_t save;             // 0 choose a file to open, 1 a file to save
    const char* title;        // null = the front end's own title
    const char* defaultName;  // file name filled in; null = none
    WindowHandle owner;       // ownerWindow() at the time of the request
};

// Returns true with the chosen path in *chosen; false when cancelled.
using FileChooserHandler =
    std::function<bool(const FileChooserRequest& request, std::string* chosen)>;
FileChooserHandler setFileChooserHandler(FileChooserHandler handler);

// Ask for a file to open; path is a buffer of kChosenPathLength + 1 characters.
// On OK the chosen path is copied there and 0 returned; cancel gives -1. A
// chosen path longer than kChosenPathLength is refused with "File path too
// long: %s" and -1.
int32_t chooseOpenFile(char* path);

// Ask for a file to save under, with a title and a default name; otherwise as
// chooseOpenFile.
int32_t chooseSaveFile(char* path, const char* title, const char* defaultName);

}  // namespace kv
