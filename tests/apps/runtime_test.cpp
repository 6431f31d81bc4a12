// Atomic output files, the progress bar, and Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "cli_test_support.h"
#include "kvfilters/io/atomic_file.h"
#include "cli/commands.h"
#include "kvfilters/platform/interrupt.h"
#include "console/progress_bar.h"

namespace kv::cli {
namespace {

using test::MessageRecorder;
using test::TempFolder;

// The new text goes to a hidden temporary file in the target's folder, and commit() puts that file
// in the target's place. Until then a reader of the target sees the old text.
TEST(AtomicFile, CommitReplacesTheTargetWhole) {
    TempFolder folder;
    const std::string target = folder.path("out.txt");
    test::writeFile(target, "old");
    AtomicFile file;
    ASSERT_EQ(file.open(target.c_str()), 0);
    // rfind() with position 0 can only match at the start, so a result of 0 means "begins with";
    // the rest of the name varies from run to run.
    EXPECT_EQ(file.temporaryPath().rfind(folder.path(".out.txt.kvtmp-"), 0), 0u);
    std::fputs("new contents", file.stream());
    EXPECT_EQ(test::readFile(target), "old");  // not yet
    // The target and the temporary file.
    EXPECT_EQ(folder.entries().size(), 2u);
    ASSERT_EQ(file.commit(), 0);
    EXPECT_EQ(test::readFile(target), "new contents");
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"out.txt"}));
    struct stat info;
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    // umask() reads the mask only by setting it, so it is set to 0 and put back at once. With a
    // mask of 022 the file must have mode 0666 & ~022 = 0644.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0666u & ~mask);
}

TEST(AtomicFile, WithoutCommitNothingIsLeft) {
    TempFolder folder;
    {
        // This object goes out of scope without commit(), so its destructor has to remove the
        // temporary file.
        AtomicFile file;
        ASSERT_EQ(file.open(folder.path("a.png").c_str()), 0);
        std::fputs("partial", file.stream());
    }
    AtomicFile discarded;
    ASSERT_EQ(discarded.open(folder.path("b.png").c_str()), 0);
    discarded.discard();
    EXPECT_EQ(discarded.stream(), nullptr);
    // `discarded` is still alive here, so its file must have gone through discard() and not
    // through the destructor.
    EXPECT_TRUE(folder.entries().empty());
}

TEST(AtomicFile, RefusesFoldersAndReportsFailedCommits) {
    TempFolder folder;
    // Gathers the messages in order: one for each refused open() and one for the failed commit().
    // The open() that succeeds in between must add none, or the count of 3 is off.
    MessageRecorder log;
    AtomicFile file;
    EXPECT_EQ(file.open(folder.root().c_str()), -1);
    EXPECT_EQ(file.open((folder.root() + "/").c_str()), -1);
    // The folder disappears under an open file: the rename fails, nothing stays.
    const std::string sub = folder.path("sub");
    mkdir(sub.c_str(), 0777);
    ASSERT_EQ(file.open((sub + "/x.tif").c_str()), 0);
    // rmdir() removes empty folders only, so the temporary file has to go first.
    std::remove(file.temporaryPath().c_str());
    rmdir(sub.c_str());
    EXPECT_EQ(file.commit(), -1);
    ASSERT_EQ(log.messages.size(), 3u);
    EXPECT_EQ(log.messages[0],
              "cannot write '" + folder.root() + "': the path names a folder, not a file");
    EXPECT_EQ(log.messages[2], "cannot write '" + sub + "/x.tif': No such file or directory");
    EXPECT_TRUE(folder.entries().empty());
}

// A replaced output keeps its mode, a link stays a link to the new file.
TEST(AtomicFile, ReplacementKeepsTheModeAndTheLink) {
    TempFolder folder;
    const std::string target = folder.path("private.png");
    test::writeFile(target, "old");
    // 0600 differs from the 0644 that a new file gets under the common mask 022, so a mode that
    // was not carried over shows.
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    AtomicFile file;
    ASSERT_EQ(file.open(target.c_str()), 0);
    std::fputs("new", file.stream());
    ASSERT_EQ(file.commit(), 0);
    struct stat info {};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A relative link into a sub-folder: the file there is replaced, beside it.
    const std::string sub = folder.path("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0777), 0);
    test::writeFile(sub + "/real.png", "old");
    ASSERT_EQ(chmod((sub + "/real.png").c_str(), 0640), 0);
    const std::string link = folder.path("link.png");
    // A relative link is resolved from the folder it lies in, not from the working directory: this
    // one leads to sub/real.png under the test's folder.
    ASSERT_EQ(symlink("sub/real.png", link.c_str()), 0);
    ASSERT_EQ(file.open(link.c_str()), 0);
    // The temporary file belongs beside the file the link leads to, since a rename cannot cross
    // file systems and a link may.
    EXPECT_EQ(file.temporaryPath().rfind(sub + "/.real.png.kvtmp-", 0), 0u);
    std::fputs("through the link", file.stream());
    ASSERT_EQ(file.commit(), 0);
    struct stat linkInfo {};
    // lstat() describes the link itself; stat() would follow it and report a regular file even if
    // the link was intact.
    ASSERT_EQ(lstat(link.c_str(), &linkInfo), 0);
    EXPECT_TRUE(S_ISLNK(linkInfo.st_mode));
    EXPECT_EQ(test::readFile(sub + "/real.png"), "through the link");
    ASSERT_EQ(stat((sub + "/real.png").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

// What a killed run left beside an output goes with the next write of it;
// the files of a run that still lives, and of other outputs, stay.
TEST(AtomicFile, TemporaryFilesOfKilledRunsAreRemovedByTheNextWrite) {
    TempFolder folder;
    // The child ends at once and is reaped below, which yields a process number that no longer
    // runs. Without waitpid() it would stay a zombie, and its number would still count as taken.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    const std::string dead = ".out.png.kvtmp-" + std::to_string(child) + "-Ab12Cd";
    // The parent process outlives this test, so its number stands for a run that is still writing.
    const std::string living = ".out.png.kvtmp-" + std::to_string(getppid()) + "-Ab12Cd";
    const std::string other = ".other.png.kvtmp-" + std::to_string(child) + "-Ab12Cd";
    // Without a process number nothing tells whether the run that left this file is over, so it
    // stays.
    const std::string unnumbered = ".out.png.kvtmp-Ab12Cd";
    for (const std::string& name : {dead, living, other, unnumbered})
        test::writeFile(folder.path(name), "partial");
    AtomicFile file;
    ASSERT_EQ(file.open(folder.path("out.png").c_str()), 0);
    EXPECT_NE(file.temporaryPath().find(".out.png.kvtmp-" + std::to_string(getpid()) + "-"),
              std::string::npos);
    std::fputs("whole", file.stream());
    ASSERT_EQ(file.commit(), 0);
    std::vector<std::string> names = folder.entries();
    // Both lists are sorted because neither the folder's order nor that of the process numbers in
    // the names is fixed.
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {living, other, unnumbered, "out.png"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

// The bar drawn through the shared progress display, as the command line runs it.
struct DrawnDisplay {
    DrawnDisplay(std::FILE* stream, bool enabled, std::chrono::milliseconds delay)
        : bar(stream, enabled, delay), display(&bar, [] { return 0L; }) {
        bar.attach(&display);
    }
    // Command 0 opens with a caption, 1 reports a percentage as text and 2 closes. The result is 1
    // to go on and 0 once cancelled.
    int32_t operator()(int32_t command, const char* text) { return display(command, text); }
    ProgressBar bar;
    ProgressDisplay display;
};

TEST(ProgressBar, DrawsCaptionAndPercentAndClearsOnClose) {
    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    DrawnDisplay bar(stream, true, std::chrono::milliseconds(0));
    EXPECT_EQ(bar(0, "Writing out.png"), 1);
    EXPECT_EQ(bar(1, "42"), 1);
    EXPECT_EQ(bar(1, "42"), 1);   // same percentage: not redrawn
    EXPECT_EQ(bar(1, "250"), 1);  // clamped
    // An unknown command changes nothing and does not cancel.
    EXPECT_EQ(bar(7, "ignored"), 1);
    EXPECT_EQ(bar(2, ""), 1);
    // C requires a repositioning between writing and reading the same stream; this one also goes
    // back to the start.
    std::rewind(stream);
    char buffer[4096] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, stream);
    std::fclose(stream);
    const std::string text(buffer, n);
    EXPECT_NE(text.find("\rWriting out.png ["), std::string::npos);
    EXPECT_NE(text.find("]  42%"), std::string::npos);
    EXPECT_NE(text.find("] 100%"), std::string::npos);
    // find() and rfind() agree only if the text occurs once, so 250 was drawn a single time as
    // 100% and the repeated 42 added nothing.
    EXPECT_EQ(text.find("] 100%"), text.rfind("] 100%"));
    EXPECT_EQ(text.find("42%"), text.rfind("42%"));
    // Carriage return, then the terminal sequence that erases to the end of the line: four
    // characters, and the last thing written.
    EXPECT_EQ(text.substr(text.size() - 4), "\r\033[K");
}

TEST(ProgressBar, DisabledOrQuickStepsDrawNothing) {
    std::FILE* stream = std::tmpfile();
    DrawnDisplay quiet(stream, false, std::chrono::milliseconds(0));
    quiet(0, "x");
    quiet(1, "50");
    // The hour of delay never passes in this test, so an enabled bar stays silent too. Both bars
    // share the stream, and a position of 0 shows that neither wrote.
    DrawnDisplay delayed(stream, true, std::chrono::hours(1));
    delayed(0, "x");
    delayed(1, "50");
    delayed(2, "");
    EXPECT_EQ(std::ftell(stream), 0);
    std::fclose(stream);
}

TEST(Interrupt, SignalCancelsAtTheNextReport) {
    // The request is a flag shared by the whole process, so one left by an earlier test must not
    // count here.
    clearInterrupt();
    ConsoleSession console;
    {
        // The guard has to be in place before raise(), since the default action of SIGINT would
        // end the test program. raise() returns only after the handler has run, so the flag can be
        // checked directly.
        InterruptGuard guard;
        raise(SIGINT);
        EXPECT_TRUE(interruptRequested());
    }
    // The request outlives the guard, and the next percentage report answers 0 because of it.
    progressWindow(0, "caption");
    EXPECT_EQ(progressWindow(1, "10"), 0);
    clearInterrupt();
    // The cancelled display closed itself; a new one runs on.
    progressWindow(0, "caption");
    EXPECT_EQ(progressWindow(1, "10"), 1);
    progressWindow(2, "");
}

TEST(Interrupt, InterruptedCommandExitsWith130AndWritesNothing) {
    TempFolder folder;
    const std::string out = folder.path("sample.png");
    const std::string width = "--width=360";
    const char* argv[] = {"kvfilters", "sample", out.c_str(), width.c_str(), "-q"};
    // runCli() runs in this process and so sees the flag set here. It is cleared right after the
    // run, before the checks, so that later tests start without it.
    requestInterrupt();
    const int code = runCli(5, argv);
    clearInterrupt();
    EXPECT_EQ(code, kExitInterrupted);
    EXPECT_TRUE(folder.entries().empty());
}

TEST(Interrupt, TemporarySlotsAreReused) {
    int slots[kTemporarySlots];
    // Takes every slot, so the next registration finds none free and gets -1.
    for (int& slot : slots) slot = registerTemporaryFile("/tmp/x");
    EXPECT_EQ(registerTemporaryFile("/tmp/y"), -1);
    EXPECT_EQ(registerTemporaryFile(std::string(5000, 'a').c_str()), -1);
    for (int slot : slots) {
        EXPECT_GE(slot, 0);
        unregisterTemporaryFile(slot);
    }
    // Succeeds only if unregistering really freed the slots. This one is given back too, as the
    // table is shared by the process.
    const int again = registerTemporaryFile("/tmp/z");
    EXPECT_GE(again, 0);
    unregisterTemporaryFile(again);
}

}  // namespace
}  // namespace kv::cli
