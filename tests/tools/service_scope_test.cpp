// ServiceScope: a call's own handlers on its own thread, nested, and the
// process's handlers for everyone else.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kvfilters/core/services.h"
#include "support/service_capture.h"

namespace kv {
namespace {

// The recorder is set up before the scope, so it holds what the scope on this thread lets through.
// The lists are compared at the end, once the scope has closed.
TEST(ServiceScope, TakesItsThreadsMessagesAndProgressOnly) {
    test::ServiceRecorder process;
    std::vector<std::string> mine, inner;
    std::vector<std::string> captions;
    {
        ServiceScope scope([&](const char* text) { mine.emplace_back(text); },
                           [&](int32_t command, const char* text) {
                               // Command 0 carries a caption and gets 1 back. Command 1 gets 0,
                               // which the caller receives as the answer to its progress call.
                               if (command == 0) captions.emplace_back(text);
                               return command == 1 ? 0 : 1;
                           });
        errorBox("first %d", 1);
        EXPECT_EQ(progressWindow(0, "Caption"), 1);
        EXPECT_EQ(progressWindow(1, "50"), 0);  // the scope's cancel
        {
            // An inner scope without a progress handler passes progress on.
            ServiceScope nested([&](const char* text) { inner.emplace_back(text); }, nullptr);
            errorBox("inner");
            EXPECT_EQ(progressWindow(1, "60"), 0);
        }
        // The thread starts while the outer scope is still open, so its message reaching the
        // recorder shows that a scope belongs to its thread, not to a period of time.
        std::thread other([] {
            errorBox("from another thread");
            progressWindow(0, "other");
        });
        other.join();
        errorBox("last");
    }
    errorBox("after");
    EXPECT_EQ(mine, (std::vector<std::string>{"first 1", "last"}));
    EXPECT_EQ(inner, std::vector<std::string>{"inner"});
    EXPECT_EQ(captions, std::vector<std::string>{"Caption"});
    EXPECT_EQ(process.messages, (std::vector<std::string>{"from another thread", "after"}));
    EXPECT_EQ(process.texts(0), std::vector<std::string>{"other"});
}

TEST(ServiceScope, DropsDiagnosticsOnItsThreadWhenAsked) {
    std::FILE* process = diagnosticStream();
    {
        ServiceScope keep(nullptr, nullptr);
        EXPECT_EQ(diagnosticStream(), process);
        // The third argument turns the stream off for this thread. The scope above omits it and
        // keeps the stream. Both end at the closing brace, which brings the stream back.
        ServiceScope quiet(nullptr, nullptr, false);
        EXPECT_EQ(diagnosticStream(), nullptr);
        std::FILE* other = nullptr;
        std::thread([&] { other = diagnosticStream(); }).join();
        EXPECT_EQ(other, process);
    }
    EXPECT_EQ(diagnosticStream(), process);
}

TEST(ServiceScope, MessagesAreCutAsTheProcesssAre) {
    std::string seen;
    ServiceScope scope([&](const char* text) { seen = text; }, nullptr);
    // The text is longer than the limit, so the handler must receive exactly kMessageLength
    // characters.
    errorBox("%s", std::string(1000, 'x').c_str());
    EXPECT_EQ(seen.size(), kMessageLength);
}

}  // namespace
}  // namespace kv
