/*
 * Checks how a temporary folder and, inside it, a buffer folder private to the user are chosen
 * from environment variables, and which file names may be used there. The fixture starts with the
 * four variables unset, so a test sees only what it sets through ScopedEnv objects, whose scope
 * bounds the setting. Folders are really created on disk inside a test folder. Refusals show as an
 * empty path, with the cause in the reason string.
 */
#include "kvfilters/platform/temp_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_env.h"

namespace kv {
namespace {

using test::ScopedEnv;

// The effective user id keeps users of one shared temporary folder apart: id 1000 gives
// "kvfilters-1000".
const std::string kOwn = "kvfilters-" + std::to_string(::geteuid());

struct FolderCase {
    std::optional<std::string> tmpdir, temp, tmp;
    std::string expected;
};

TEST(TempFile, TemporaryFolderComesFromTheFirstVariableSet) {
    // clang-format off
    const FolderCase cases[] = {
        {"/scratch/a",  "/scratch/b",  "/scratch/c", "/scratch/a"},
        {std::nullopt,  "/scratch/b",  "/scratch/c", "/scratch/b"},
        {"",            "",            "/scratch/c", "/scratch/c"},
        {std::nullopt,  std::nullopt,  std::nullopt, "/tmp"},
    };
    // clang-format on
    for (const FolderCase& c : cases) {
        ScopedEnv a("TMPDIR", c.tmpdir), b("TEMP", c.temp), d("TMP", c.tmp);
        EXPECT_EQ(temporaryFolder(), c.expected);
    }
}

// The buffer folder and the folders it may lie in, all inside one test folder.
class BufferFolder : public ::testing::Test {
  protected:
    // Without this, a variable set in the shell that runs the tests would choose the folder.
    BufferFolder()
        : tmpdir_("TMPDIR", nullptr),
          temp_("TEMP", nullptr),
          tmp_("TMP", nullptr),
          runtime_("XDG_RUNTIME_DIR", nullptr) {}
    std::string make(const std::string& name) const {
        const std::string path = folder_.path(name);
        std::filesystem::create_directories(path);
        return path;
    }
    test::TempFolder folder_;

  private:
    // Declared after folder_ and so destroyed before it: the environment is restored first.
    ScopedEnv tmpdir_, temp_, tmp_, runtime_;
};

TEST_F(BufferFolder, IsAPrivateFolderInTheTemporaryOrTheRuntimeFolder) {
    // The trailing slash checks the joining: the expected path is temporary + kOwn, with a single
    // slash.
    const std::string runtime = make("run"), temporary = make("tmp") + "/";
    {
        ScopedEnv r("XDG_RUNTIME_DIR", runtime), t("TMP", temporary);
        EXPECT_EQ(bufferFolder(), temporary + kOwn) << "a temporary folder named comes first";
        EXPECT_EQ(tempFileName("buf"), temporary + kOwn + "/kest13.buf");
    }
    {
        ScopedEnv r("XDG_RUNTIME_DIR", runtime);
        // The runtime folder is used once no temporary folder is named, and the name in it carries
        // no user id.
        EXPECT_EQ(bufferFolder(), runtime + "/kvfilters");
    }
    {
        ScopedEnv r("XDG_RUNTIME_DIR", "relative/run");  // not a runtime folder
        ScopedEnv t("TMPDIR", temporary);
        EXPECT_EQ(bufferFolder(), temporary + kOwn);
    }
    for (const std::string& made : {runtime + "/kvfilters", temporary + kOwn}) {
        struct stat info {};
        // lstat does not follow links, so S_ISDIR holds only for a real folder. The mask 07777
        // also compares the setuid, setgid and sticky bits.
        ASSERT_EQ(::lstat(made.c_str(), &info), 0) << made;
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
    }
}

TEST_F(BufferFolder, FolderThatIsNotPrivateIsRefused) {
    const std::string temporary = make("tmp");
    ScopedEnv t("TMPDIR", temporary);
    const std::string own = temporary + "/" + kOwn;
    std::string reason;

    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
    // mkdir's mode is cut by the umask. Under umask 077 the folder would come out as 0700 and pass
    // as private.
    ASSERT_EQ(::chmod(own.c_str(), 0755), 0);
    EXPECT_EQ(bufferFolder(&reason), "");
    EXPECT_EQ(reason, "'" + own + "' is open to other users (mode 0755)");
    EXPECT_EQ(tempFileName("buf", &reason), "");
    // rmdir removes only empty folders, so this also shows that the refused calls put nothing
    // inside.
    ASSERT_EQ(::rmdir(own.c_str()), 0);

    // A link to a folder of one's own is not the folder: someone else may
    // have laid it.
    const std::string elsewhere = make("elsewhere");
    // The target is private and the user's own, which leaves the link as the only ground for
    // refusal.
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), own.c_str()), 0);
    EXPECT_EQ(bufferFolder(&reason), "");
    EXPECT_EQ(reason, "'" + own + "' is not a folder");
    ASSERT_EQ(::unlink(own.c_str()), 0);

    test::writeFile(own, "a file");
    EXPECT_EQ(bufferFolder(&reason), "");
    EXPECT_EQ(reason, "'" + own + "' is not a folder");
    ASSERT_EQ(::unlink(own.c_str()), 0);

    // Only the last folder of the path is created; missing parents are an error.
    ScopedEnv missing("TMPDIR", temporary + "/no/such");
    EXPECT_EQ(bufferFolder(&reason), "");
    EXPECT_EQ(reason,
              "cannot create '" + temporary + "/no/such/" + kOwn + "': No such file or directory");
}

TEST_F(BufferFolder, FolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
    const std::string temporary = make("tmp");
    ScopedEnv t("TMPDIR", temporary);
    const std::string own = temporary + "/" + kOwn;
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
    // Mode 0700 is acceptable, so the owner is the only thing wrong here.
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    std::string reason;
    EXPECT_EQ(bufferFolder(&reason), "");
    EXPECT_EQ(reason, "'" + own + "' belongs to another user");
}

TEST_F(BufferFolder, NamesThatLeaveTheFolderOrDoNotFitGiveNoPath) {
    const std::string temporary = make("tmp");
    ScopedEnv t("TMPDIR", temporary);
    std::string reason;
    for (const char* name : {"", ".", "..", "a/b", "../etc/passwd", "/abs", "x/"}) {
        EXPECT_FALSE(isPlainFileName(name)) << name;
        EXPECT_EQ(tempFileName(name, &reason), "") << name;
        EXPECT_EQ(reason, "a plain file name is needed");
    }
    EXPECT_EQ(tempFileName(nullptr), "");
    // Only "." and ".." are special; other names with dots or spaces are plain.
    for (const char* name : {"buf", "...", ".hidden", "a b", "pano.1"}) {
        EXPECT_TRUE(isPlainFileName(name)) << name;
        EXPECT_EQ(tempFileName(name), temporary + "/" + kOwn + "/kest13." + name);
    }
    // "kest13." and the name within the file system's limit.
    const long longest = ::pathconf(temporary.c_str(), _PC_NAME_MAX);
    // pathconf gives -1 on failure or when there is no limit, and -1 - 7 cast to size_t would ask
    // for a huge string.
    ASSERT_GT(longest, 7);
    const std::string fits(static_cast<std::size_t>(longest) - 7, 'n');
    EXPECT_NE(tempFileName(fits.c_str()), "");
    // With a limit of 255, fits has 248 characters and fills it exactly; one more makes 256. The
    // message gives the limit without the prefix, 248.
    EXPECT_EQ(tempFileName((fits + "n").c_str(), &reason), "");
    EXPECT_EQ(reason, "the name is too long for the file system (at most " +
                          std::to_string(longest - 7) + " characters)");
}

}  // namespace
}  // namespace kv
