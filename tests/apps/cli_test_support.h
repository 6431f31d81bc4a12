// Pieces of the command-line tests: the built program run as a child process
// and small image and profile fixtures, next to the shared folders, files and
// message capture under the names these tests use.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kvfilters/io/image_io.h"
#include "support/icc_fixture.h"
#include "support/service_capture.h"
#include "support/test_env.h"

extern char** environ;

namespace kv::cli::test {

using kv::test::fileExists;
using kv::test::kIccFixtureSize;
using kv::test::makeIccProfile;
using kv::test::MessageRecorder;
using kv::test::readFile;
using kv::test::ScopedEnv;
using kv::test::TempFolder;
using kv::test::writeFile;

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A program's argument vector: its path, then args (the built kvfilters by default).
struct ProgramArgs {
    std::vector<std::string> words;
    std::vector<char*> pointers;
    explicit ProgramArgs(const std::vector<std::string>& args, const char* program = KV_CLI_PATH)
        : words{program} {
        words.insert(words.end(), args.begin(), args.end());
        for (std::string& w : words) pointers.push_back(w.data());
        pointers.push_back(nullptr);
    }
    char** argv() { return pointers.data(); }
};

// The exit code of a child's wait status; 128 + the signal that ended it.
inline int exitCodeOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs program with args (in folder cwd when given); stdout and
// stderr are captured through files in a folder of their own.
inline RunResult runExternal(const char* program, const std::vector<std::string>& args,
                             const std::string& cwd = {}) {
    const TempFolder io;
    const std::string outPath = io.path("stdout"), errPath = io.path("stderr");
    ProgramArgs argv(args, program);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    RunResult result;
    pid_t pid = 0;
    if (posix_spawn(&pid, program, &actions, nullptr, argv.argv(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        result.exitCode = exitCodeOf(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

// Runs the built kvfilters with args, as runExternal does.
inline RunResult runProgram(const std::vector<std::string>& args, const std::string& cwd = {}) {
    return runExternal(KV_CLI_PATH, args, cwd);
}

// Whether the tests are built with AddressSanitizer, whose runtime reserves
// more address space than any limit allows and reads /proc.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// The process's image limits for the length of a test.
class ScopedImageLimits {
  public:
    explicit ScopedImageLimits(ImageLimits limits) : saved_(imageLimits()) {
        setImageLimits(limits, true);
    }
    ~ScopedImageLimits() { setImageLimits(saved_, true); }
    ScopedImageLimits(const ScopedImageLimits&) = delete;
    ScopedImageLimits& operator=(const ScopedImageLimits&) = delete;

  private:
    ImageLimits saved_;
};

// A memory control group of the test's own under the process's group
// (cgroup v1 or v2), limited to limitBytes, removed when done; made() false
// where none can be made (not root, no writable hierarchy). run() starts the
// built program in it and gives its exit code, stderr into errPath.
class MemoryGroup {
  public:
    explicit MemoryGroup(int64_t limitBytes) {
        if (::geteuid() != 0) return;
        const std::string groups = readFile("/proc/self/cgroup");
        std::string folder, limitFile;
        for (std::size_t at = 0; at < groups.size();) {
            const std::size_t end = std::min(groups.find('\n', at), groups.size());
            const std::string line = groups.substr(at, end - at);
            at = end + 1;
            const std::size_t first = line.find(':'), second = line.find(':', first + 1);
            if (second == std::string::npos) continue;
            const std::string controllers = line.substr(first + 1, second - first - 1);
            const std::string path = line.substr(second + 1);
            if (controllers.find("memory") != std::string::npos) {
                folder = "/sys/fs/cgroup/memory" + path;
                limitFile = "memory.limit_in_bytes";
            } else if (line.rfind("0::", 0) == 0 && folder.empty() &&
                       fileExists("/sys/fs/cgroup" + path + "/memory.max")) {
                folder = "/sys/fs/cgroup" + path;
                limitFile = "memory.max";
            }
        }
        if (folder.empty()) return;
        const std::string group = folder + "/kvfilters-test-" + std::to_string(::getpid());
        if (::mkdir(group.c_str(), 0755) != 0) return;
        path_ = group;
        writeFile(group + "/" + limitFile, std::to_string(limitBytes));
        if (readFile(group + "/" + limitFile) != std::to_string(limitBytes) + "\n") path_.clear();
    }
    ~MemoryGroup() {
        if (!path_.empty()) ::rmdir(path_.c_str());
    }
    MemoryGroup(const MemoryGroup&) = delete;
    MemoryGroup& operator=(const MemoryGroup&) = delete;

    bool made() const { return !path_.empty(); }

    int run(const std::vector<std::string>& args, const std::string& errPath) const {
        const pid_t child = ::fork();
        if (child == 0) {
            writeFile(path_ + "/cgroup.procs", std::to_string(::getpid()));
            if (!std::freopen(errPath.c_str(), "w", stderr)) _exit(121);
            ProgramArgs argv(args);
            ::execv(KV_CLI_PATH, argv.argv());
            _exit(122);
        }
        int status = 0;
        return ::waitpid(child, &status, 0) == child ? exitCodeOf(status) : -1;
    }

  private:
    std::string path_;
};

// The 3 x 2 fixture in record order: every sample distinct (and, for 16 bits,
// distinct in both bytes), one transparent and two partly transparent pixels.
inline constexpr uint8_t kFixtureAlpha8[6] = {255, 128, 255, 255, 0, 64};

inline double fixtureColour(int pixel, int channel) {
    return 0.05 + 0.15 * pixel + 0.01 * channel;
}

inline LoadedImage makeFixture(int32_t bitsPerPixel) {
    LoadedImage image;
    allocatePixels(&image, 3, 2, bitsPerPixel);
    const bool alpha = bitsPerPixel == 32 || bitsPerPixel == 64 || bitsPerPixel == 128;
    const int samples = alpha ? 4 : 3;
    const int colour = alpha ? 1 : 0;
    unsigned char* p = image.pixels();
    for (int i = 0; i < 6; ++i) {
        for (int k = 0; k < samples; ++k) {
            const bool isAlpha = alpha && k == 0;
            const int channel = k - colour;
            switch (bitsPerPixel) {
                case 24:
                case 32:
                    p[i * samples + k] = isAlpha ? kFixtureAlpha8[i]
                                                 : static_cast<uint8_t>(10 + 40 * i + 7 * channel);
                    break;
                case 48:
                case 64:
                    reinterpret_cast<uint16_t*>(p)[i * samples + k] =
                        isAlpha ? static_cast<uint16_t>(kFixtureAlpha8[i] * 257)
                                : static_cast<uint16_t>(1000 + 9000 * i + 1234 * channel + i);
                    break;
                default:
                    reinterpret_cast<float*>(p)[i * samples + k] =
                        isAlpha ? kFixtureAlpha8[i] / 255.0f
                                : static_cast<float>(fixtureColour(i, channel));
                    break;
            }
        }
    }
    return image;
}

// How many rows of part differ from rows top .. top + part's height of whole
// (images of one width and pixel size): a crop against the panorama it is of.
inline int rowsDiffering(const LoadedImage& part, const LoadedImage& whole, int32_t top) {
    int differing = 0;
    for (int32_t y = 0; y < part.record.height; ++y)
        differing += std::memcmp(part.pixels() + std::size_t(y) * part.record.bytesPerLine,
                                 whole.pixels() + std::size_t(top + y) * whole.record.bytesPerLine,
                                 std::size_t(part.record.bytesPerLine)) != 0;
    return differing;
}

}  // namespace kv::cli::test
