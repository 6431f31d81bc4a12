/*
 * Checks how the editor command is chosen and split, and that launching it passes the path intact,
 * leaves no child behind and reports a program that cannot start. A small shell script plays the
 * editor and records its arguments. The editor runs on its own, so the test polls for its results.
 */
#include "kvfilters/platform/editor_launch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "kvfilters/platform/text_file.h"
#include "support/service_capture.h"
#include "support/test_env.h"

namespace kv {
namespace {

using test::MessageRecorder;
using test::ScopedEnv;

// A VISUAL of blanks alone counts as unset, so EDITOR comes next and xdg-open last. Words are
// split at runs of spaces and tabs.
TEST(EditorLaunch, CommandComesFromVisualThenEditor) {
    struct Case {
        std::optional<std::string> visual, editor;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"code --wait", "vi", {"code", "--wait"}},
        {"  \t ", "nano -w\t-x ", {"nano", "-w", "-x"}},
        {std::nullopt, "vi", {"vi"}},
        {std::nullopt, std::nullopt, {"xdg-open"}},
        {"", "", {"xdg-open"}},
    };
    for (const Case& c : cases) {
        ScopedEnv v("VISUAL", c.visual), e("EDITOR", c.editor);
        EXPECT_EQ(editorCommand(), c.expected);
    }
}

// Lines of a file once it exists; the fake editor renames it into place whole.
std::vector<std::string> waitForLines(const std::string& path) {
    // Gives up after 1000 waits of 10 ms, about ten seconds.
    for (int i = 0; i < 1000 && !test::fileExists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> lines;
    std::istringstream in(test::readFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Children of this process that have not been collected (zombies included).
std::string childrenOfThisProcess() {
    // On Linux the task named by the process id is the main thread, so this lists children started
    // there.
    return test::readFile("/proc/self/task/" + std::to_string(::getpid()) + "/children");
}

TEST(EditorLaunch, EditorGetsThePathAsOneWordAndIsCollected) {
    const test::TempFolder temp;
    const std::string folder = temp.root();
    const std::string editor = folder + "/fake-editor";
    const std::string record = folder + "/arguments";
    test::writeFile(
        editor,
        "#!/bin/sh\n"
        "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$0.part\"\n"
        "mv \"$0.part\" \"" +
            record + "\"\n");
    ASSERT_EQ(::chmod(editor.c_str(), 0755), 0);
    // A shell would split or expand these characters, so arrival as one argument shows that none
    // interprets the path.
    const std::string path = folder + "/my \"odd\" script's $HOME `x`;.txt";
    ScopedEnv visual("VISUAL", editor + "  --wait\t-n");
    MessageRecorder log;
    ASSERT_EQ(writeTextFile("p w100\n", path.c_str(), 1), 0);
    EXPECT_EQ(waitForLines(record), (std::vector<std::string>{"3", "--wait", "-n", path}));
    EXPECT_TRUE(log.messages.empty());
    std::string children = childrenOfThisProcess();
    // The record appears before the script exits, so its collection may come a little later.
    for (int i = 0; i < 1000 && !children.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        children = childrenOfThisProcess();
    }
    EXPECT_EQ(children, "");
}

// The empty path also returns -1 but adds no message, and the message names the program without
// its options.
TEST(EditorLaunch, MissingEditorIsReported) {
    ScopedEnv visual("VISUAL", "/no/such/editor --flag");
    MessageRecorder log;
    EXPECT_EQ(openInNotepad("/tmp/x.txt"), -1);
    EXPECT_EQ(openInNotepad(""), -1);
    EXPECT_EQ(log.messages, std::vector<std::string>{"Could not start editor /no/such/editor"});
}

}  // namespace
}  // namespace kv
