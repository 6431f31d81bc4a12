// Small alpha-first RGBA images of 8- or 16-bit samples for the merge and
// colour tests, and a recorder of messages and progress calls.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kvfilters/core/image_record.h"
#include "kvfilters/core/services.h"

namespace kv::testing {

template <typename T>
inline constexpr int32_t kFull = std::numeric_limits<T>::max();

// Sample scale: 8-bit values are written as they are, 16-bit ones times 257,
// so that 255 maps to 65535 and the expected results scale the same way.
template <typename T>
inline constexpr int32_t kScale = sizeof(T) == 1 ? 1 : 257;

struct Colour {
    int32_t r, g, b;
};

template <typename T>
class RgbaImage {
  public:
    RgbaImage(int32_t width, int32_t height) {
        setImageDefaults(&record);
        record.width = width;
        record.height = height;
        record.bitsPerPixel = 32 * static_cast<int32_t>(sizeof(T));
        record.bytesPerLine = width * 4 * static_cast<int32_t>(sizeof(T));
        record.dataSize = int64_t{record.bytesPerLine} * height;
        record.data = allocHandle(static_cast<std::size_t>(record.dataSize));
    }
    ~RgbaImage() { freeHandle(record.data); }
    RgbaImage(const RgbaImage&) = delete;
    RgbaImage& operator=(const RgbaImage&) = delete;

    T* at(int32_t x, int32_t y) {
        return reinterpret_cast<T*>(*record.data + record.bytesPerLine * y) + 4 * x;
    }
    int32_t alpha(int32_t x, int32_t y) { return at(x, y)[0]; }
    int32_t sample(int32_t x, int32_t y, int c) { return at(x, y)[c + 1]; }

    // Fills columns x0..x1 of every row: full alpha and the colour in 8-bit
    // units (scaled for 16-bit samples).
    void cover(int32_t x0, int32_t x1, Colour colour) {
        for (int32_t y = 0; y < record.height; ++y)
            for (int32_t x = x0; x <= x1; ++x) set(x, y, kFull<T>, colour);
    }
    void set(int32_t x, int32_t y, int32_t alpha, Colour colour) {
        T* p = at(x, y);
        p[0] = static_cast<T>(alpha);
        p[1] = static_cast<T>(colour.r * kScale<T>);
        p[2] = static_cast<T>(colour.g * kScale<T>);
        p[3] = static_cast<T>(colour.b * kScale<T>);
    }
    std::vector<unsigned char> bytes() const {
        return {*record.data, *record.data + record.dataSize};
    }

    ImageRecord record;
};

// Captures errorBox texts and progressWindow calls for its lifetime; progress
// answers come from `answer` (1 unless set).
class ServiceRecorder {
  public:
    ServiceRecorder() {
        previousMessage_ = setMessageHandler([this](const char* t) { messages.emplace_back(t); });
        previousProgress_ = setProgressHandler([this](int32_t command, const char* text) {
            progress.emplace_back(command, text);
            return answer ? answer(command, text) : 1;
        });
    }
    ~ServiceRecorder() {
        setMessageHandler(std::move(previousMessage_));
        setProgressHandler(std::move(previousProgress_));
    }
    ServiceRecorder(const ServiceRecorder&) = delete;
    ServiceRecorder& operator=(const ServiceRecorder&) = delete;

    std::vector<std::string> messages;
    std::vector<std::pair<int32_t, std::string>> progress;
    ProgressHandler answer;

  private:
    MessageHandler previousMessage_;
    ProgressHandler previousProgress_;
};

}  // namespace kv::testing
