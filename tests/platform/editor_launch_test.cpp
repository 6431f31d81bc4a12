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

// Waits until done() holds. The editor runs on its own, as late as a busy
// machine lets it: the limit is far beyond any ordinary delay, so that only
// an editor that never runs or a child that is never collected fails.
template <typename Done>
bool eventually(Done done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Lines of a file once it exists; the fake editor renames it into place whole.
std::vector<std::string> waitForLines(const std::string& path) {
    eventually([&] { return test::fileExists(path); });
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

// A fake editor in folder that writes its argument count and arguments, one
// a line, to folder/arguments.
std::string writeFakeEditor(const std::string& folder) {
    const std::string editor = folder + "/fake-editor";
    test::writeFile(
        editor,
        "#!/bin/sh\n"
        "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$0.part\"\n"
        "mv \"$0.part\" \"" +
            folder + "/arguments\"\n");
    EXPECT_EQ(::chmod(editor.c_str(), 0755), 0);
    return editor;
}

TEST(EditorLaunch, EditorGetsThePathAsOneWordAndIsCollected) {
    const test::TempFolder temp;
    const std::string folder = temp.root();
    const std::string editor = writeFakeEditor(folder);
    const std::string record = folder + "/arguments";
    const std::string path = folder + "/my \"odd\" script's $HOME `x`;.txt";
    ScopedEnv visual("VISUAL", editor + "  --wait\t-n");
    MessageRecorder log;
    ASSERT_EQ(writeTextFile("p w100\n", path.c_str(), 1), 0);
    EXPECT_EQ(waitForLines(record), (std::vector<std::string>{"3", "--wait", "-n", path}));
    EXPECT_TRUE(log.messages.empty());
    EXPECT_TRUE(eventually([] { return childrenOfThisProcess().empty(); }))
        << childrenOfThisProcess();
}

TEST(EditorLaunch, PathsThatLookLikeOptionsGetAFolderInFront) {
    const test::TempFolder temp;
    const std::string editor = writeFakeEditor(temp.root());
    ScopedEnv visual("VISUAL", editor);
    MessageRecorder log;
    const struct {
        std::string path, given;
    } cases[] = {
        {"--foo", "./--foo"},       {"+:!cmd", "./+:!cmd"},       {"-", "./-"},
        {"plain.txt", "plain.txt"}, {"/abs/--foo", "/abs/--foo"}, {"a/-b", "a/-b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string record = temp.path("arguments");
        ::unlink(record.c_str());
        ASSERT_EQ(openInNotepad(c.path.c_str()), 0);
        EXPECT_EQ(waitForLines(record), (std::vector<std::string>{"1", c.given}));
    }
    EXPECT_TRUE(log.messages.empty());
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
