/*
 * Holds the process-wide owner window, question handler and file-chooser handler, and sends each
 * request to whichever handler is installed. The two setters hand back the handler they replace so
 * that a caller can restore it later, and a null handler brings the built-in refusal back. Both
 * choosers go through one helper, which turns the handler's answer into a bounded copy and a 0 or
 * -1 result.
 */
#include "kvfilters/host/system_services.h"

#include <cstring>
#include <utility>

#include "kvfilters/core/services.h"

namespace kv {
namespace {

WindowHandle gOwnerWindow = nullptr;

bool answerNo(const char*) {
    return false;
}
bool cancelChooser(const FileChooserRequest&, std::string*) {
    return false;
}

// A function-local static is built on first use, so a handler can be set even while other files'
// globals are still being initialised.
QuestionHandler& questionHandler() {
    static QuestionHandler handler = answerNo;
    return handler;
}

FileChooserHandler& fileChooserHandler() {
    static FileChooserHandler handler = cancelChooser;
    return handler;
}

int32_t chooseFile(char* path, int32_t save, const char* title, const char* defaultName) {
    const FileChooserRequest request{save, title, defaultName, gOwnerWindow};
    std::string chosen;
    // Accepting with an empty path counts as a cancel. The caller's buffer stays untouched on
    // every -1.
    if (!fileChooserHandler()(request, &chosen) || chosen.empty()) return -1;
    if (chosen.size() > kChosenPathLength) {
        errorBox("File path too long: %s", chosen.c_str());
        return -1;
    }
    // At most 255 characters get here, so with the terminator at most 256 bytes are copied.
    std::memcpy(path, chosen.c_str(), chosen.size() + 1);
    return 0;
}

}  // namespace

void setOwnerWindow(WindowHandle window) {
    gOwnerWindow = window;
}
WindowHandle ownerWindow() {
    return gOwnerWindow;
}

QuestionHandler setQuestionHandler(QuestionHandler handler) {
    if (!handler) handler = answerNo;
    return std::exchange(questionHandler(), std::move(handler));
}

bool askQuestion(const char* question) {
    return questionHandler()(question ? question : "");
}

FileChooserHandler setFileChooserHandler(FileChooserHandler handler) {
    if (!handler) handler = cancelChooser;
    return std::exchange(fileChooserHandler(), std::move(handler));
}

int32_t chooseOpenFile(char* path) {
    return chooseFile(path, 0, nullptr, nullptr);
}

int32_t chooseSaveFile(char* path, const char* title, const char* defaultName) {
    return chooseFile(path, 1, title, defaultName);
}

}  // namespace kv
