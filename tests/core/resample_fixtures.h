// Small fixtures for the engine and kernel tests: images with their own pixel
// block, sample access by bytes per sample, captured messages and progress,
// and a private current folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kvfilters/core/image_record.h"
#include "kvfilters/core/services.h"

namespace kv::testing {

// Sample value v written or read as 8-bit, 16-bit or float by bytes per sample.
inline void putSample(unsigned char* p, int bytesPerSample, double v) {
    if (bytesPerSample == 1) {
        p[0] = static_cast<unsigned char>(v);
    } else if (bytesPerSample == 2) {
        const uint16_t s = static_cast<uint16_t>(v);
        std::memcpy(p, &s, 2);
    } else {
        const float s = static_cast<float>(v);
        std::memcpy(p, &s, 4);
    }
}

inline double getSample(const unsigned char* p, int bytesPerSample) {
    if (bytesPerSample == 1) return p[0];
    if (bytesPerSample == 2) {
        uint16_t s;
        std::memcpy(&s, p, 2);
        return s;
    }
    float s;
    std::memcpy(&s, p, 4);
    return s;
}

inline double fullScale(int bytesPerSample) {
    return bytesPerSample == 1 ? 255.0 : bytesPerSample == 2 ? 65535.0 : 1.0;
}

// An ImageRecord with defaults and a zero-filled pixel block of its own.
class TestImage {
  public:
    TestImage(int32_t width, int32_t height, int32_t bitsPerPixel) {
        setImageDefaults(&record);
        record.width = width;
        record.height = height;
        record.bitsPerPixel = bitsPerPixel;
        record.bytesPerLine = width * (bitsPerPixel / 8);
        record.dataSize = int64_t(record.bytesPerLine) * height;
        record.data = allocHandle(static_cast<std::size_t>(record.dataSize));
    }
    ~TestImage() { freeHandle(record.data); }
    TestImage(const TestImage&) = delete;
    TestImage& operator=(const TestImage&) = delete;

    int bytesPerPixel() const { return record.bitsPerPixel / 8; }
    unsigned char* bytes() { return *record.data; }
    unsigned char* pixel(int32_t c, int32_t r) {
        return bytes() + std::ptrdiff_t(r) * record.bytesPerLine +
               std::ptrdiff_t(c) * bytesPerPixel();
    }
    std::vector<unsigned char> copy() const {
        return std::vector<unsigned char>(*record.data, *record.data + record.dataSize);
    }
    void fill(unsigned char byte) {
        std::memset(bytes(), byte, static_cast<std::size_t>(record.dataSize));
    }

    ImageRecord record;
};

// Collects messages and progress calls while alive; progress answers through
// a function of (command, text), 1 by default.
class Captured {
  public:
    explicit Captured(std::function<int32_t(int32_t, const char*)> answer = nullptr)
        : answer_(std::move(answer)) {
        previousMessage_ = setMessageHandler([this](const char* t) { messages.emplace_back(t); });
        previousProgress_ = setProgressHandler([this](int32_t command, const char* t) {
            progress.emplace_back(command, t);
            return answer_ ? answer_(command, t) : 1;
        });
    }
    ~Captured() {
        setMessageHandler(previousMessage_);
        setProgressHandler(previousProgress_);
    }
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;

    std::vector<std::string> messages;
    std::vector<std::pair<int32_t, std::string>> progress;

  private:
    std::function<int32_t(int32_t, const char*)> answer_;
    MessageHandler previousMessage_;
    ProgressHandler previousProgress_;
};

// Runs a test in a fresh temporary folder as the current folder and goes back
// afterwards: the engine reads and writes its option files there.
class InTempFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        const char* base = std::getenv("KV_TEST_TMP");
        std::filesystem::path root = base && *base ? base : std::filesystem::temp_directory_path();
        std::filesystem::create_directories(root);
        std::string pattern = (root / "kvengine-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        std::filesystem::current_path(folder_);
    }
    void TearDown() override {
        std::filesystem::current_path(previous_);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

  private:
    std::filesystem::path previous_;
    std::filesystem::path folder_;
};

}  // namespace kv::testing
