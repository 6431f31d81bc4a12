// Runs side by side and runs that die: two runs on one buffer or one script,
// a save killed half way, SIGTERM and SIGHUP, what killed runs leave, and an
// output that is one of the inputs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_support.h"
#include "kvfilters/io/psd.h"
#include "kvfilters/io/image_io.h"
#include "kvfilters/platform/temp_file.h"

extern char** environ;

namespace kv::cli {
namespace {

using test::readFile;
using test::ScopedEnv;
using test::TempFolder;
using test::writeFile;

// The built program started as a child with its output in files; wait()
// gives its exit code (128 + the signal that ended it).
class Child {
  public:
    Child(const std::vector<std::string>& args, const TempFolder& folder, const std::string& tag)
        : err_(folder.path(tag + ".err")) {
        test::ProgramArgs argv(args);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (posix_spawn(&pid_, KV_CLI_PATH, &actions, nullptr, argv.argv(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    int wait() {
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return test::exitCodeOf(status);
    }
    pid_t pid() const { return pid_; }
    std::string err() const { return readFile(err_); }
    ~Child() { wait(); }

  private:
    pid_t pid_ = -1;
    std::string err_;
};

class ConcurrentRuns : public ::testing::Test {
  protected:
    ConcurrentRuns() : tmpdir_("TMPDIR", buffers_.root()) {}

    // An opaque 8-bit image of one colour.
    std::string image(const char* name, int32_t width, int32_t height, unsigned char grey) {
        LoadedImage im;
        EXPECT_EQ(allocatePixels(&im, width, height, 24), 0);
        std::memset(im.pixels(), grey, std::size_t(im.record.dataSize));
        const std::string path = folder_.path(name);
        EXPECT_EQ(writeImage(path.c_str(), &im.record), 0);
        return path;
    }
    std::string bufferFile(const char* name) const { return bufferFolder() + "/kest13." + name; }
    // The buffer folder's entries as they are (bufferFolder would first
    // remove what killed runs left).
    std::vector<std::string> leftInBufferFolder() const {
        return sorted(buffers_.root() + "/kvfilters-" + std::to_string(::geteuid()));
    }
    static std::vector<std::string> sorted(const std::string& folder) {
        std::vector<std::string> names = kv::test::entriesOf(folder);
        std::sort(names.begin(), names.end());
        return names;
    }

    // The alpha of the panorama in the buffer at column x of the middle row.
    unsigned alphaAt(const LoadedImage& pano, int32_t x) const {
        return pano.pixels()[int64_t(pano.record.height / 2) * pano.record.bytesPerLine + 4 * x];
    }

    TempFolder buffers_;
    TempFolder folder_;

  private:
    ScopedEnv tmpdir_;
};

// Two inserts that load and save one buffer at once: each merges into what
// the other saved, so both images are in the buffer afterwards.
TEST_F(ConcurrentRuns, TwoInsertsIntoOneBufferBothLand) {
    const std::string view = image("view.png", 160, 120, 90);
    // A panorama large enough that loading, merging and saving it takes far
    // longer than starting a run.
    const std::vector<std::string> common = {"insert", "-q",          "--hfov",
                                             "40",     "--pano-size", "3600x1800"};
    std::vector<std::string> first = common;
    first.insert(first.end(), {"--save-buffer", "chain", view, folder_.path("first.png")});
    ASSERT_EQ(test::runProgram(first).exitCode, 0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Each round two more images, at yaws of their own.
        const int yaws[2] = {-150 + 100 * round, -110 + 100 * round};
        std::vector<Child> runs;
        runs.reserve(2);
        for (int k = 0; k < 2; ++k) {
            std::vector<std::string> args = common;
            args.insert(args.end(), {"--yaw", std::to_string(yaws[k]), "--load-buffer", "chain",
                                     "--save-buffer", "chain", view,
                                     folder_.path("out" + std::to_string(2 * round + k) + ".png")});
            runs.emplace_back(args, folder_, "run" + std::to_string(k));
        }
        for (Child& run : runs) EXPECT_EQ(run.wait(), 0) << run.err();
        LoadedImage pano;
        ASSERT_EQ(readImage(bufferFile("chain").c_str(), &pano), 0);
        EXPECT_EQ(alphaAt(pano, 1800), 255u) << "the first image";
        for (int r = 0; r <= round; ++r)
            for (int k = 0; k < 2; ++k)
                EXPECT_EQ(alphaAt(pano, 1800 + 10 * (-150 + 100 * r + 40 * k)), 255u)
                    << "the image at yaw " << -150 + 100 * r + 40 * k;
    }
    EXPECT_EQ(leftInBufferFolder(), (std::vector<std::string>{".kvspare-chain", "kest13.chain"}))
        << "the buffer and its spare, no locks left";
}

// Script-driven inserts at once take a line of the script each.
TEST_F(ConcurrentRuns, ScriptRunsAtOnceTakeALineEach) {
    const std::string view = image("view.png", 120, 90, 120);
    const std::string script = folder_.path("script.txt");
    std::string text = "p f2 w360 h180 v360\n", expected = text;
    for (int k = 0; k < 6; ++k) {
        const std::string line = " f0 v60 y" + std::to_string(50 * k - 150) + "\n";
        text += "o" + line;
        expected += (k < 4 ? "!" : "o") + line;
    }
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        writeFile(script, text);
        std::vector<Child> runs;
        runs.reserve(4);
        for (int k = 0; k < 4; ++k)
            runs.emplace_back(
                std::vector<std::string>{"insert", "-q", "--script", script, view,
                                         folder_.path("o" + std::to_string(k) + ".png")},
                folder_, "run" + std::to_string(k));
        for (Child& run : runs) EXPECT_EQ(run.wait(), 0) << run.err();
        EXPECT_EQ(readFile(script), expected);
    }
}

// A save killed half way (here by the file size limit, SIGXFSZ) leaves the
// previous buffer whole: the new one is written into the buffer's spare,
// which the next save writes over again.
TEST_F(ConcurrentRuns, AKilledSaveKeepsTheOldBuffer) {
    LoadedImage small, large;
    ASSERT_EQ(allocatePixels(&small, 300, 200, 32), 0);
    ASSERT_EQ(allocatePixels(&large, 3000, 2000, 32), 0);
    std::memset(small.pixels(), 77, std::size_t(small.record.dataSize));
    std::memset(large.pixels(), 99, std::size_t(large.record.dataSize));
    auto killedSave = [&] {
        const pid_t child = ::fork();
        if (child == 0) {
            const struct rlimit limit = {1 << 20, 1 << 20};  // the old buffer fits, the new not
            ::setrlimit(RLIMIT_FSIZE, &limit);
            writeBufferFile(&large.record, "pano");
            _exit(0);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "cut short";
    };
    auto bufferIsSmall = [&] {
        ImageRecord read;
        setImageDefaults(&read);
        EXPECT_EQ(readBufferFile(&read, "pano", 1), 0);
        const bool same = read.dataSize == small.record.dataSize &&
                          std::memcmp(*read.data, small.pixels(), std::size_t(read.dataSize)) == 0;
        freeHandle(read.data);
        return same;
    };
    // Without a spare (a new file is written), and with one (written over).
    ASSERT_EQ(writeBufferFile(&small.record, "pano"), 0);
    killedSave();
    EXPECT_TRUE(bufferIsSmall());
    ASSERT_EQ(writeBufferFile(&small.record, "pano"), 0);
    ASSERT_EQ(writeBufferFile(&small.record, "pano"), 0);
    EXPECT_EQ(leftInBufferFolder(), (std::vector<std::string>{".kvspare-pano", "kest13.pano"}));
    killedSave();
    EXPECT_TRUE(bufferIsSmall());
    ASSERT_EQ(writeBufferFile(&large.record, "pano"), 0);
    ImageRecord read;
    setImageDefaults(&read);
    ASSERT_EQ(readBufferFile(&read, "pano", 1), 0);
    EXPECT_EQ(read.dataSize, large.record.dataSize);
    freeHandle(read.data);
    EXPECT_EQ(leftInBufferFolder(), (std::vector<std::string>{".kvspare-pano", "kest13.pano"}));
}

// SIGTERM and SIGHUP end a run as Ctrl-C does: 128 + the signal, nothing
// written, stitch's run buffer and script copy removed.
TEST_F(ConcurrentRuns, TermAndHangUpEndARunAsCtrlCDoes) {
    LoadedImage sample;
    ASSERT_EQ(allocatePixels(&sample, 800, 600, 24), 0);
    for (int64_t i = 0; i < sample.record.dataSize; ++i)
        sample.pixels()[i] = static_cast<unsigned char>(i * 7);
    const std::string view = folder_.path("view.png");
    ASSERT_EQ(writeImage(view.c_str(), &sample.record), 0);
    const std::string script = folder_.path("script.txt");
    std::string text = "p f2 w8000 h4000 v360\n";
    // Through the buffer chain, whose run buffer shows when the run is between
    // inserts.
    std::vector<std::string> args = {"stitch", "--blend", "feather", script,
                                     folder_.path("pano.tif")};
    for (int k = 0; k < 12; ++k) {
        text += "o f0 v60 y" + std::to_string(30 * k) + "\n";
        args.push_back(view);
    }
    writeFile(script, text);
    auto runBuffer = [this] {
        for (const std::string& name : leftInBufferFolder())
            if (name.rfind("kest13.kvstitch-", 0) == 0) return true;
        return false;
    };
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(signal);
        Child run(args, folder_, "stitch");
        // Once its run buffer is there, the run is between its inserts.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!runBuffer() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(::kill(run.pid(), signal), 0);
        EXPECT_EQ(run.wait(), 128 + signal) << run.err();
        EXPECT_EQ(run.err().find("Terminated"), std::string::npos);
        // The run's own clean-up removed its buffer, script copy and lock.
        EXPECT_TRUE(leftInBufferFolder().empty()) << leftInBufferFolder()[0];
        EXPECT_EQ(sorted(folder_.root()),
                  (std::vector<std::string>{"script.txt", "stitch.err", "view.png"}))
            << "nothing written beside the inputs";
    }
}

// What a run that was killed outright (SIGKILL) left in the buffer folder,
// named by its process, goes at the next run that uses the folder; files of
// processes that still live stay.
TEST_F(ConcurrentRuns, WhatKilledRunsLeftIsRemovedByTheNextRun) {
    const pid_t gone = [] {
        const pid_t child = ::fork();
        if (child == 0) _exit(0);
        ::waitpid(child, nullptr, 0);
        return child;
    }();
    const std::string folder = bufferFolder();  // made here, before the leftovers
    const std::string dead = std::to_string(gone), living = std::to_string(::getppid());
    const std::vector<std::string> left = {".kvtmp-" + dead + "-a1b2c3", "kest13.kvstitch-" + dead,
                                           ".kvstitch-" + dead + "-x9y8z7"};
    for (const std::string& name : left) writeFile(folder + "/" + name, "left");
    writeFile(folder + "/kest13.kvstitch-" + living, "in use");
    writeFile(folder + "/kest13.mine", "a buffer");
    const std::string view = image("view.png", 80, 60, 50);
    ASSERT_EQ(test::runProgram({"extract", "-q", "--hfov", "40", "--save-buffer", "other", view,
                                folder_.path("out.png")})
                  .exitCode,
              0);
    EXPECT_EQ(leftInBufferFolder(), (std::vector<std::string>{"kest13.kvstitch-" + living,
                                                              "kest13.mine", "kest13.other"}));
}

// An output that is one of the inputs (by any name) is refused before work.
TEST_F(ConcurrentRuns, OutputAmongTheInputsIsRefused) {
    const std::string view = image("view.png", 80, 60, 50);
    const std::string other = folder_.path("other-name.png");
    ASSERT_EQ(::link(view.c_str(), other.c_str()), 0);
    const std::string script = folder_.path("script.txt");
    writeFile(script, "p f2 w360 h180 v360\no f0 v60 y0\no f0 v60 y40\n");
    const std::string before = readFile(view);
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"insert", "-q", "--hfov", "40", view, view}, view},
        {{"insert", "-q", "--hfov", "40", view, other}, other},
        {{"insert", "-q", "--script", script, view, view}, view},
        {{"stitch", script, other, view, view}, other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.out);
        const test::RunResult run = test::runProgram(c.args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find("cannot write '" + c.out + "': it is also an input ('"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(readFile(view), before);
    }
}

}  // namespace
}  // namespace kv::cli
