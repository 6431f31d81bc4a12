/*
 * Checks that scripts are read whole and that a write replaces the old file completely or not at
 * all. Failures come back as a null pointer or -1, together with a message that MessageRecorder
 * collects, so the tests compare both the result and the exact list of messages. The failures are
 * provoked with real system calls on files in a TempFolder: limits, links, pipes and owners.
 * Listing the folder afterwards shows whether a write left a temporary file behind.
 */
#include "kvfilters/platform/text_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "support/service_capture.h"
#include "support/test_env.h"

namespace kv {
namespace {

using test::MessageRecorder;

// Hidden names are listed too, so a leftover ".script.txt.kvtmp-..." would show. The sorting is
// needed because directory_iterator promises no order.
std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(TextFile, EmptyPathBufferMeansNoScript) {
    const char path[260] = {};
    MessageRecorder log;
    EXPECT_EQ(readTextFile(path), nullptr);
    EXPECT_EQ(writeTextFile("x", path, 0), -1);
    EXPECT_EQ(log.messages,
              (std::vector<std::string>{"No Scriptfile selected", "No Scriptfile selected"}));
}

TEST(TextFile, ReadsWhatWasWrittenAndReportsMissingFiles) {
    const test::TempFolder temp;
    const std::string folder = temp.root();
    const std::string path = folder + "/script.txt";
    std::string text = "# script\np f0 w3000 h1500 v360\n";
    text += std::string(10000, 'x');  // longer than the first read block
    MessageRecorder log;
    ASSERT_EQ(writeTextFile(text.c_str(), path.c_str(), 0), 0);
    char* read = readTextFile(path.c_str());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(std::string(read), text);
    // The caller owns the returned text and must release it with std::free, not delete.
    std::free(read);
    EXPECT_EQ(readTextFile((folder + "/missing.txt").c_str()), nullptr);
    EXPECT_EQ(readTextFile(folder.c_str()), nullptr);  // a folder is not read
    const std::string fifo = folder + "/fifo.txt";     // nor a FIFO, which would hang
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(readTextFile(fifo.c_str()), nullptr);
    // Three failures give three messages in call order; the successful write and read before them
    // gave none.
    EXPECT_EQ(log.messages,
              (std::vector<std::string>{"Error Opening Scriptfile: " + folder + "/missing.txt",
                                        "Error Opening Scriptfile: " + folder,
                                        "Error Opening Scriptfile: " + fifo}));
    ::unlink(fifo.c_str());
    EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"script.txt"});
}

TEST(TextFile, FailedWriteKeepsTheOldFile) {
    const test::TempFolder temp;
    const std::string folder = temp.root();
    const std::string path = folder + "/script.txt";
    test::writeFile(path, "old script\n");
    const std::string text(8192, 'n');

    // Writes beyond 1 KB fail (EFBIG) while the limit holds.
    struct rlimit old {};
    // The limit holds for the whole process, so the old one is kept to be put back.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Crossing the limit also raises SIGXFSZ, which by default ends the process. Ignored, it lets
    // the write return an error instead.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered. An unprivileged process may raise that again up to the hard
    // limit, but could not raise a lowered hard limit.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    MessageRecorder log;
    // The result is only stored here and checked after the limit and the signal handler are back,
    // so that no check runs, or leaves the test, under the 1 KB limit.
    const int32_t result = writeTextFile(text.c_str(), path.c_str(), 0);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(result, -1);
    EXPECT_EQ(log.messages, std::vector<std::string>{"Error Writing Scriptfile: " + path});
    EXPECT_EQ(test::readFile(path), "old script\n");
    // The half-written temporary file must be gone as well.
    EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"script.txt"});
}

TEST(TextFile, MissingFolderCannotBeCreated) {
    const test::TempFolder folder;
    const std::string path = folder.path("no/such/folder/script.txt");
    MessageRecorder log;
    // Writing does not create missing folders, and this message names no path, unlike the one for
    // reading.
    EXPECT_EQ(writeTextFile("x", path.c_str(), 0), -1);
    EXPECT_EQ(log.messages, std::vector<std::string>{"Error Opening Scriptfile"});
}

TEST(TextFile, ReplacesThroughLinksAndKeepsPermissions) {
    const test::TempFolder temp;
    const std::string folder = temp.root();
    const std::string target = folder + "/real.txt";
    const std::string link = folder + "/link.txt";
    test::writeFile(target, "old");
    // 0640 differs from the 0600 or 0644 that a new file commonly gets, so finding it afterwards
    // means it was carried over from the old file.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(writeTextFile("new", link.c_str(), 0), 0);
    // Renaming a new file onto the link's own path would replace the link and leave real.txt old.
    // The link must be resolved first.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(test::readFile(target), "new");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST(TextFile, TemporaryFilesOfKilledRunsAreRemovedByTheNextWrite) {
    const test::TempFolder temp;
    // The child ends at once and is reaped below, which gives the id of a process that no longer
    // exists. _exit skips the exit handlers and buffers copied from the parent.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The name holds the script's name and the writer's process id: child 4321 gives
    // ".script.txt.kvtmp-4321-x1Y2z3".
    const std::string dead = ".script.txt.kvtmp-" + std::to_string(child) + "-x1Y2z3";
    test::writeFile(temp.path(dead), "half a script");
    ASSERT_EQ(writeTextFile("whole\n", temp.path("script.txt").c_str(), 0), 0);
    EXPECT_EQ(folderEntries(temp.root()), std::vector<std::string>{"script.txt"});
}

// A script larger than the limit is refused from its size, before anything
// is read or allocated for it.
TEST(TextFile, FilesLargerThanTheLimitAreRefusedUnread) {
    test::TempFolder folder;
    const std::string path = folder.path("huge.txt");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // One byte over the limit is the smallest size that must be refused.
    ASSERT_EQ(::ftruncate(fd, off_t(kMaxTextFileBytes) + 1), 0);  // sparse: no blocks
    ::close(fd);
    MessageRecorder log;
    EXPECT_EQ(readTextFile(path.c_str()), nullptr);
    EXPECT_EQ(log.messages,
              std::vector<std::string>{"Scriptfile " + path + " is larger than 64 MB"});
}

// A script reached through another user's link in a shared sticky folder is
// neither read nor written (needs root to make that user's link).
TEST(TextFile, ScriptsThroughPlantedLinksAreNeitherReadNorWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's link needs root";
    test::TempFolder folder;
    const std::string victim = folder.path("victim.txt"), shared = folder.path("shared");
    test::writeFile(victim, "mine\n");
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    // mkdir would lose bits to the umask, so chmod sets the mode exactly: writable by everyone,
    // with the sticky bit, as /tmp usually is.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string link = shared + "/script.txt";
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    // lchown changes the link itself; chown would follow it and give victim.txt away instead.
    ASSERT_EQ(::lchown(link.c_str(), 12345, 12345), 0);
    const std::string refused =
        "'" + link + "' is a link of another user in a shared folder (not followed)";
    MessageRecorder log;
    EXPECT_EQ(readTextFile(link.c_str()), nullptr);
    EXPECT_EQ(writeTextFile("planted\n", link.c_str(), 0), -1);
    EXPECT_EQ(log.messages,
              (std::vector<std::string>{"Error Opening Scriptfile: " + link + ": " + refused,
                                        "Error Writing Scriptfile: " + link + ": " + refused}));
    EXPECT_EQ(test::readFile(victim), "mine\n");
}

}  // namespace
}  // namespace kv
