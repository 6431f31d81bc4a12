// Outputs on a machine shared with other users: links that others plant,
// nodes that are not files, and what a replaced file keeps.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "kvfilters/io/image_io.h"

namespace kv::cli {
namespace {

using test::runProgram;
using test::TempFolder;

constexpr uid_t kOtherUser = 12345;
constexpr gid_t kOtherGroup = 12345;

// An image the commands can read, at folder/in.png.
std::string inputImage(const TempFolder& folder) {
    const std::string path = folder.path("in.png");
    LoadedImage image = test::makeFixture(24);
    EXPECT_EQ(writeImage(path.c_str(), &image.record), 0);
    return path;
}

// Another user's link in a shared folder (sticky, open to all, as /tmp) that
// leads to a file of the victim's: the victim's convert into it must not
// replace that file. Its own link there, and another user's link in a folder
// that is not shared that way, are followed.
TEST(SharedMachine, PlantedOutputLinksAreNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's link needs root";
    TempFolder folder;
    const std::string in = inputImage(folder);
    const std::string victim = folder.path("victim.png");
    test::writeFile(victim, "the victim's own file");
    const std::string shared = folder.path("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string planted = shared + "/out.png";
    ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
    ASSERT_EQ(::lchown(planted.c_str(), kOtherUser, kOtherGroup), 0);

    for (const char* command : {"convert", "sample"}) {
        SCOPED_TRACE(command);
        const test::RunResult run = std::strcmp(command, "convert") == 0
                                        ? runProgram({"convert", in, planted})
                                        : runProgram({"sample", "--width", "360", planted});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find("'" + planted +
                               "' is a link of another user in a shared folder (not followed)"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(test::readFile(victim), "the victim's own file");
        struct stat info {};
        ASSERT_EQ(::lstat(planted.c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode));
    }

    // The user's own link there leads to the file it names.
    ASSERT_EQ(::lchown(planted.c_str(), 0, 0), 0);
    EXPECT_EQ(runProgram({"convert", in, planted}).exitCode, 0);
    LoadedImage written;
    EXPECT_EQ(readImage(victim.c_str(), &written), 0);
}

// A FIFO, a socket or a device in the output's place (or a link to one) is
// never replaced by a regular file.
TEST(SharedMachine, OutputsThatAreNotRegularFilesAreRefused) {
    TempFolder folder;
    const std::string in = inputImage(folder);
    const std::string fifo = folder.path("fifo.png");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = folder.path("socket.png");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string toNull = folder.path("null.png");
    ASSERT_EQ(::symlink("/dev/null", toNull.c_str()), 0);
    for (const std::string& out : {fifo, socketPath, toNull}) {
        SCOPED_TRACE(out);
        const test::RunResult run = runProgram({"convert", in, out});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, "kvfilters: cannot write '" + out + "': not a regular file\n");
    }
    struct stat info {};
    ASSERT_EQ(::stat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    ASSERT_EQ(::stat(socketPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    ASSERT_EQ(::stat("/dev/null", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode)) << "/dev/null is still the device";
    ::close(listener);
}

// POSIX access ACL in the kernel's extended attribute form: the owner rw,
// user kOtherUser r, the group r, the mask r, others nothing.
std::string accessAcl() {
    std::string acl;
    auto put16 = [&acl](uint32_t v) { acl += char(v & 0xFF), acl += char(v >> 8 & 0xFF); };
    auto put32 = [&](uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
    put32(2);  // version
    const uint32_t kUndefined = 0xFFFFFFFF;
    const struct {
        uint16_t tag, perm;
        uint32_t id;
    } entries[] = {{0x01, 6, kUndefined},
                   {0x02, 4, kOtherUser},
                   {0x04, 4, kUndefined},
                   {0x10, 4, kUndefined},
                   {0x20, 0, kUndefined}};
    for (const auto& e : entries) put16(e.tag), put16(e.perm), put32(e.id);
    return acl;
}

std::string attribute(const std::string& path, const char* name) {
    char value[256];
    const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? std::string("(none)") : std::string(value, std::size_t(n));
}

// A replaced output keeps the group, mode, ACL and extended attributes of the
// file it replaces.
TEST(SharedMachine, ReplacedOutputsKeepGroupAclAndAttributes) {
    TempFolder folder;
    const std::string in = inputImage(folder);
    const std::string out = folder.path("out.png");
    ASSERT_EQ(runProgram({"convert", in, out}).exitCode, 0);
    if (::setxattr(out.c_str(), "user.kvfilters.note", "kept", 4, 0) != 0)
        GTEST_SKIP() << "the file system keeps no extended attributes";
    ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
    const std::string acl = accessAcl();
    const bool acls =
        ::setxattr(out.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    const bool root = ::geteuid() == 0;
    if (root) ASSERT_EQ(::chown(out.c_str(), 0, kOtherGroup), 0);
    struct stat before {};
    ASSERT_EQ(::stat(out.c_str(), &before), 0);

    const test::RunResult run = runProgram({"convert", in, out});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    struct stat after {};
    ASSERT_EQ(::stat(out.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced, not written over";
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(attribute(out, "user.kvfilters.note"), "kept");
    if (acls) EXPECT_EQ(attribute(out, "system.posix_acl_access"), acl);
}

// Where the group cannot be kept (a user who is not of that group replaces
// the file), the run says so and writes the file all the same.
TEST(SharedMachine, WhatCannotBeKeptIsNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "a file of another group needs root";
    TempFolder folder;
    const std::string in = inputImage(folder);
    const std::string out = folder.path("out.png");
    ASSERT_EQ(runProgram({"convert", in, out}).exitCode, 0);
    // The folder and the file belong to the other user, the file to group 0,
    // of which that user is no member.
    ASSERT_EQ(::chown(folder.root().c_str(), kOtherUser, kOtherGroup), 0);
    ASSERT_EQ(::chown(out.c_str(), kOtherUser, 0), 0);
    ASSERT_EQ(::chmod(in.c_str(), 0644), 0);
    const std::string err = folder.path("stderr");
    const pid_t child = ::fork();
    if (child == 0) {
        const gid_t groups[1] = {kOtherGroup};
        if (::setgroups(1, groups) != 0 || ::setgid(kOtherGroup) != 0 || ::setuid(kOtherUser) != 0)
            _exit(120);
        if (!std::freopen(err.c_str(), "w", stderr)) _exit(121);
        test::ProgramArgs argv({"convert", in, out});
        ::execv(KV_CLI_PATH, argv.argv());
        _exit(122);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(test::exitCodeOf(status), 0);
    EXPECT_NE(test::readFile(err).find("note: '" + out + "' is replaced without its group"),
              std::string::npos)
        << test::readFile(err);
    struct stat after {};
    ASSERT_EQ(::stat(out.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, kOtherUser);
    EXPECT_EQ(after.st_gid, kOtherGroup);
    ::chown(folder.root().c_str(), 0, 0);
}

}  // namespace
}  // namespace kv::cli
