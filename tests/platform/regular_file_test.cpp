/*
 * Checks, on real files in temporary folders, which paths may be opened for reading and which may
 * be replaced when writing. The opening half covers openRegularFile and openRegularStream; the
 * other half follows links with replacedFile and asks replacementMode and replacementProblem about
 * the target. Refusals are compared by their exact wording, and success must leave the caller's
 * reason string as it was. Tests that need files or links of another user skip unless run as root.
 */
#include "kvfilters/platform/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kvfilters/platform/replace_file.h"
#include "support/test_env.h"

namespace kv {
namespace {

struct OpenCase {
    const char* what;
    std::string path;
    // The first flag refuses a symbolic link, the second a file of another user; {} asks for
    // neither.
    ReadChecks checks;
    std::string reason;  // empty: opens
};

TEST(RegularFile, OpensRegularFilesOnlyAndNeverWaits) {
    const test::TempFolder folder;
    const std::string file = folder.path("file"), fifo = folder.path("fifo"),
                      link = folder.path("link");
    test::writeFile(file, "bytes");
    // Nothing ever opens the writing end, so an ordinary blocking open for reading would hang the
    // test here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    // clang-format off
    const OpenCase cases[] = {
        {"file",             file,                  {},            ""},
        {"link followed",    link,                  {},            ""},
        {"link refused",     link,                  {true, false}, "it is a symbolic link"},
        {"own file",         file,                  {false, true}, ""},
        {"FIFO",             fifo,                  {},            "not a regular file"},
        {"device",           "/dev/null",           {},            "not a regular file"},
        {"folder",           folder.root(),         {},            "it is a folder"},
        {"missing",          folder.path("none"),   {},            "No such file or directory"},
        {"empty path",       "",                    {},            "No such file or directory"},
    };
    // clang-format on
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A marker rather than an empty string, so that a write to reason on success would show.
        std::string reason = "untouched";
        const int fd = openRegularFile(c.path.c_str(), &reason, c.checks);
        if (c.reason.empty()) {
            ASSERT_GE(fd, 0) << reason;
            EXPECT_EQ(reason, "untouched");
            // Opening must not wait, yet the descriptor handed back must not keep O_NONBLOCK, or
            // later reads could behave differently from what callers expect.
            EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "reads block as usual";
            // Close-on-exec keeps the descriptor from leaking into programs this process starts.
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            char bytes[8];
            // All five bytes arrive, so the checks made while opening have not moved the read
            // position.
            EXPECT_EQ(::read(fd, bytes, sizeof bytes), 5);
            ::close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(reason, c.reason);
            EXPECT_NE(errno, 0);
        }
    }
    std::FILE* stream = openRegularStream(file.c_str());
    ASSERT_NE(stream, nullptr);
    // Zero-filled and longer than the file, so the text is terminated after the five bytes read.
    char text[8] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof text, stream), 5u);
    EXPECT_EQ(std::string(text), "bytes");
    std::fclose(stream);
    // The stream form refuses a FIFO as well, with a null pointer and without waiting for a
    // writer.
    EXPECT_EQ(openRegularStream(fifo.c_str()), nullptr);
}

TEST(RegularFile, FileOfAnotherUserIsRefusedWhenAsked) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    const test::TempFolder folder;
    const std::string file = folder.path("theirs");
    test::writeFile(file, "bytes");
    // Any owner other than root's 0 will do, since the test itself runs as root.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    std::string reason;
    EXPECT_EQ(openRegularFile(file.c_str(), &reason, {false, true}), -1);
    EXPECT_EQ(reason, "it belongs to another user");
    // The same file opens when no checks are passed: ownership counts only on request.
    const int fd = openRegularFile(file.c_str(), &reason);
    EXPECT_GE(fd, 0);
    ::close(fd);
}

TEST(ReplaceFile, LinksLeadToTheFileTheyName) {
    const test::TempFolder folder;
    ASSERT_EQ(::mkdir(folder.path("sub").c_str(), 0700), 0);
    test::writeFile(folder.path("sub/real"), "x");
    // A relative target counts from the folder of the link, not from the current folder, so this
    // one means sub/real.
    ASSERT_EQ(::symlink("real", folder.path("sub/near").c_str()), 0);   // relative
    // Takes two steps, chain to sub/near to sub/real, and each is resolved against the folder of
    // the link just read.
    ASSERT_EQ(::symlink("sub/near", folder.path("chain").c_str()), 0);  // to a link
    ASSERT_EQ(::symlink(folder.path("sub/real").c_str(), folder.path("abs").c_str()), 0);
    // The target does not exist, and replacedFile must still name it, so that a write through the
    // link creates sub/new.
    ASSERT_EQ(::symlink("sub/new", folder.path("dangling").c_str()), 0);
    ASSERT_EQ(::symlink("loop", folder.path("loop").c_str()), 0);
    std::string refusal;
    auto replaced = [&refusal](const std::string& path) { return replacedFile(path, &refusal); };
    EXPECT_EQ(replaced(folder.path("sub/real")), folder.path("sub/real"));
    EXPECT_EQ(replaced(folder.path("sub/near")), folder.path("sub/real"));
    EXPECT_EQ(replaced(folder.path("chain")), folder.path("sub/real"));
    EXPECT_EQ(replaced(folder.path("abs")), folder.path("sub/real"));
    EXPECT_EQ(replaced(folder.path("dangling")), folder.path("sub/new"));
    EXPECT_EQ(replaced(folder.path("missing")), folder.path("missing"));
    EXPECT_EQ(replaced(folder.path("loop")), folder.path("loop"))
        << "a loop ends after its links are followed as far as allowed";
    // The lambda passes the same string to every call above, so this one check covers them all,
    // the loop included.
    EXPECT_EQ(refusal, "");

    ASSERT_EQ(::chmod(folder.path("sub/real").c_str(), 0640), 0);
    // An existing file passes on its own permissions; a missing one gets 0666 less the umask,
    // which is 0644 for 022.
    EXPECT_EQ(replacementMode(folder.path("sub/real")), 0640u);
    // The umask belongs to the whole process, so it is fixed for the expected value and put back
    // afterwards.
    const mode_t mask = ::umask(022);
    EXPECT_EQ(replacementMode(folder.path("missing")), 0644u);
    ::umask(mask);
}


// Links are followed as the kernel's rule for protected links says, whatever
// the system's setting: another user's link in a sticky folder that others
// may write (such as /tmp) is refused, unless its owner owns the folder too.
// Making a link of another user needs root (lchown); elsewhere the test skips.
TEST(ReplaceFile, OtherUsersLinksInSharedFoldersAreNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's link needs root";
    constexpr uid_t kOther = 12345;
    const test::TempFolder folder;
    test::writeFile(folder.path("victim"), "mine");
    // The first case alone meets every condition for refusal: sticky, writable by others, and a
    // link owner who is neither this user nor the folder's owner. Each later case changes one of
    // these.
    const struct {
        const char* what;
        mode_t folderMode;
        uid_t folderOwner, linkOwner;
        bool followed;
    } cases[] = {
        {"another user's link in a shared sticky folder", 01777, 0, kOther, false},
        {"own link in a shared sticky folder", 01777, 0, 0, true},
        {"the folder owner's link in its sticky folder", 01777, kOther, kOther, true},
        {"another user's link in a folder without the sticky bit", 0777, 0, kOther, true},
        {"another user's link in a sticky folder others may not write", 01755, 0, kOther, true},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so that no owner or mode carries over from the one before.
        const std::string shared = folder.path("shared" + std::to_string(k++));
        ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
        const std::string link = shared + "/out.png";
        ASSERT_EQ(::symlink(folder.path("victim").c_str(), link.c_str()), 0);
        // lchown changes the link itself; chown would follow it and give away the victim file
        // instead.
        ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
        ASSERT_EQ(::chown(shared.c_str(), c.folderOwner, 0), 0);
        // Set by chmod because the mode given to mkdir is cut by the umask: under 022, 01777 would
        // lose write permission for others, and with it the shared folder the case is about.
        ASSERT_EQ(::chmod(shared.c_str(), c.folderMode), 0);
        std::string refusal;
        const std::string replaced = replacedFile(link, &refusal);
        if (c.followed) {
            EXPECT_EQ(replaced, folder.path("victim"));
            EXPECT_EQ(refusal, "");
        } else {
            // A refusal yields an empty path, unlike a loop, which yields a path and no refusal.
            // Callers can therefore tell the two apart.
            EXPECT_EQ(replaced, "");
            EXPECT_EQ(refusal,
                      "'" + link + "' is a link of another user in a shared folder (not followed)");
        }
    }
}

TEST(ReplaceFile, OnlyRegularFilesAreReplaced) {
    const test::TempFolder folder;
    test::writeFile(folder.path("file"), "x");
    ASSERT_EQ(::mkfifo(folder.path("fifo").c_str(), 0600), 0);
    EXPECT_EQ(replacementProblem(folder.path("file")), "");
    // An empty string means no objection, and a missing file gets it too, since there is nothing
    // in the way of creating one.
    EXPECT_EQ(replacementProblem(folder.path("missing")), "");
    EXPECT_EQ(replacementProblem(folder.path("fifo")), "not a regular file");
    EXPECT_EQ(replacementProblem("/dev/null"), "not a regular file");
    EXPECT_EQ(replacementProblem(folder.root()), "the path names a folder, not a file");
}

}  // namespace
}  // namespace kv
