// Shared pieces of the command-line tests: private temporary folders, the
// built program run as a child process, message capture and small fixtures.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kvfilters/core/services.h"
#include "kvfilters/image_io.h"

extern char** environ;

namespace kv::cli::test {

// A unique folder under $KV_TEST_TMP (or /tmp), removed with its files.
class TempFolder {
  public:
    TempFolder() {
        const char* base = std::getenv("KV_TEST_TMP");
        std::string parent = base && *base ? base : "/tmp";
        mkdir(parent.c_str(), 0777);
        std::string pattern = parent + "/kvcli-XXXXXX";
        if (!mkdtemp(pattern.data())) pattern = "/tmp/kvcli-fallback";
        root_ = pattern;
    }
    ~TempFolder() {
        for (const std::string& name : entries()) std::remove(path(name).c_str());
        rmdir(root_.c_str());
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& name) const { return root_ + "/" + name; }

    // Names in the folder, hidden ones (temporary files) included.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (DIR* dir = opendir(root_.c_str())) {
            while (dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            closedir(dir);
        }
        return names;
    }

  private:
    std::string root_;
};

inline bool fileExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeText(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the built kvfilters with args; stdout and stderr are captured through
// files in a folder of their own.
inline RunResult runProgram(const std::vector<std::string>& args) {
    TempFolder io;
    const std::string outPath = io.path("stdout"), errPath = io.path("stderr");
    std::vector<std::string> all = {KV_CLI_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    RunResult result;
    pid_t pid = 0;
    if (posix_spawn(&pid, KV_CLI_PATH, &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = readText(outPath);
    result.err = readText(errPath);
    return result;
}

// Collects errorBox texts for its lifetime.
class MessageCapture {
  public:
    MessageCapture() {
        previous_ = setMessageHandler([this](const char* text) { lines.emplace_back(text); });
    }
    ~MessageCapture() { setMessageHandler(std::move(previous_)); }
    std::vector<std::string> lines;

  private:
    MessageHandler previous_;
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

// A small well-formed RGB display profile of 300 bytes: the header, the media
// white point and a private tag of patterned bytes (libpng drops profiles that
// compress to almost nothing, as no real one does).
inline constexpr int32_t kIccFixtureSize = 300;

inline std::vector<unsigned char> makeIccProfile() {
    std::vector<unsigned char> icc(kIccFixtureSize, 0);
    auto put32 = [&](std::size_t at, uint32_t v) {
        icc[at] = static_cast<unsigned char>(v >> 24);
        icc[at + 1] = static_cast<unsigned char>(v >> 16);
        icc[at + 2] = static_cast<unsigned char>(v >> 8);
        icc[at + 3] = static_cast<unsigned char>(v);
    };
    put32(0, kIccFixtureSize);
    put32(8, 0x02100000);
    std::memcpy(&icc[12], "mntrRGB XYZ ", 12);
    std::memcpy(&icc[36], "acsp", 4);
    put32(68, 0x0000f6d6);  // D50 illuminant
    put32(72, 0x00010000);
    put32(76, 0x0000d32d);
    put32(128, 2);  // tags: 'wtpt' at 156 (20 bytes), 'kvtt' at 176 (124 bytes)
    std::memcpy(&icc[132], "wtpt", 4);
    put32(136, 156);
    put32(140, 20);
    std::memcpy(&icc[144], "kvtt", 4);
    put32(148, 176);
    put32(152, 124);
    std::memcpy(&icc[156], "XYZ ", 4);
    put32(164, 0x0000f6d6);
    put32(168, 0x00010000);
    put32(172, 0x0000d32d);
    for (int i = 176; i < kIccFixtureSize; ++i)
        icc[i] = static_cast<unsigned char>(i * 37 + (i >> 3));
    return icc;
}

}  // namespace kv::cli::test
