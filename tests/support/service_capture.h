// Capture of what the library says through kv::errorBox and
// kv::progressWindow while a test runs; the previous handlers come back when
// the capture goes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kvfilters/core/services.h"

namespace kv::test {

// Records every message text in order. Progress calls go where they went.
class MessageRecorder {
  public:
    MessageRecorder() {
        previousMessage_ =
            setMessageHandler([this](const char* text) { messages.emplace_back(text); });
    }
    ~MessageRecorder() { setMessageHandler(std::move(previousMessage_)); }
    MessageRecorder(const MessageRecorder&) = delete;
    MessageRecorder& operator=(const MessageRecorder&) = delete;

    std::vector<std::string> messages;

  private:
    MessageHandler previousMessage_;
};

// Records the messages and every progress call (command, text). A progress
// call is answered by `answer` where one is set; otherwise the report number
// cancelAt (reports are commands 1 and 3, counted from 1) answers 0 and every
// other call 1.
class ServiceRecorder : public MessageRecorder {
  public:
    explicit ServiceRecorder(ProgressHandler answerWith = nullptr) : answer(std::move(answerWith)) {
        previousProgress_ = setProgressHandler([this](int32_t command, const char* text) {
            progress.emplace_back(command, text);
            if (answer) return answer(command, text);
            if (command == 1 || command == 3) {
                ++reports_;
                if (reports_ == cancelAt) return 0;
            }
            return 1;
        });
    }
    ~ServiceRecorder() { setProgressHandler(std::move(previousProgress_)); }

    // The texts of the progress calls with this command, in order.
    std::vector<std::string> texts(int32_t command) const {
        std::vector<std::string> out;
        for (const auto& [c, text] : progress)
            if (c == command) out.push_back(text);
        return out;
    }

    std::vector<std::pair<int32_t, std::string>> progress;
    ProgressHandler answer;
    int cancelAt = -1;

  private:
    ProgressHandler previousProgress_;
    int reports_ = 0;
};

}  // namespace kv::test
