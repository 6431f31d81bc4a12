/*
 * Runs TerminalFrontEnd on in-memory and temporary streams and compares the text it writes. While
 * the object lives it serves errors, progress, info and cancel questions; once it is destroyed,
 * the handlers installed before it take over again.
 */
#include "kvfilters/host/terminal_front_end.h"

#include <gtest/gtest.h>

#include "kvfilters/core/info_service.h"
#include "kvfilters/core/services.h"
#include "platform/scoped_test_env.h"

namespace kv {
namespace {

std::string contents(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
    return text;
}

TEST(TerminalFrontEnd, WritesAndAsksOnItsStreamsThenRestoresTheHandlers) {
    char answers[] = "n\ny\n";
    // The size leaves out the terminator, so the input ends right after the second answer.
    std::FILE* in = fmemopen(answers, sizeof answers - 1, "r");
    std::FILE* out = std::tmpfile();
    ASSERT_TRUE(in && out);
    // Installed before the terminal, so it is the handler restored afterwards and receives the
    // later message.
    test::MessageLog log;
    {
        TerminalFrontEnd terminal(in, out);
        errorBox("Error Writing Image File");
        EXPECT_EQ(progressWindow(0, "Remapping"), 1);
        EXPECT_EQ(progressWindow(1, "50"), 1);
        TerminalFrontEnd::interrupt();
        EXPECT_EQ(progressWindow(1, "60"), 1);  // answered n
        TerminalFrontEnd::interrupt();
        EXPECT_EQ(progressWindow(1, "70"), 0);  // answered y
        EXPECT_EQ(infoWindow(0, "Optimizer"), 1);
        EXPECT_EQ(infoWindow(1, "A"), 1);
        // A leading + extends the previous line, so the output shows A and then AB.
        EXPECT_EQ(infoWindow(1, "+B"), 1);
        EXPECT_EQ(infoWindow(2, ""), 1);
    }
    const std::string question = "\nKestrova: Are you sure you want to cancel? [y/N] ";
    EXPECT_EQ(contents(out), "Kestrova: Error Writing Image File\nRemapping\n" + question +
                                 question + "Optimizer\nA\nAB\n");
    errorBox("after");
    EXPECT_EQ(log.texts, std::vector<std::string>{"after"});
    EXPECT_EQ(progressWindow(1, "10"), 1);
    std::fclose(in);
    std::fclose(out);
}

// With a null input stream there is no answer to read, so the interrupt does not end the run.
TEST(TerminalFrontEnd, WithoutInputEveryQuestionIsNo) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        TerminalFrontEnd terminal(nullptr, out);
        progressWindow(0, "Correcting");
        TerminalFrontEnd::interrupt();
        EXPECT_EQ(progressWindow(1, "10"), 1);
        progressWindow(2, "");
    }
    std::fclose(out);
}

}  // namespace
}  // namespace kv
