// Test fixtures for the filters: an image that owns its pixel block, and a
// recorder of messages and progress reports.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kvfilters/core/image_record.h"
#include "kvfilters/core/services.h"

namespace kv::test {

class OwnedImage {
  public:
    OwnedImage(int32_t width, int32_t height, int32_t bitsPerPixel) {
        setImageDefaults(&record);
        record.width = width;
        record.height = height;
        record.bitsPerPixel = bitsPerPixel;
        record.bytesPerLine = width * bitsPerPixel / 8;
        record.dataSize = int64_t(record.bytesPerLine) * height;
        record.data = allocHandle(size_t(record.dataSize));
    }
    ~OwnedImage() { freeHandle(record.data); }
    OwnedImage(const OwnedImage&) = delete;
    OwnedImage& operator=(const OwnedImage&) = delete;

    int32_t bytesPerPixel() const { return record.bitsPerPixel / 8; }
    unsigned char* pixel(int32_t column, int32_t row) {
        return *record.data + int64_t(row) * record.bytesPerLine +
               int64_t(column) * bytesPerPixel();
    }
    template <typename T>
    T get(int32_t column, int32_t row, int32_t sample) {
        T value;
        std::memcpy(&value, pixel(column, row) + sample * sizeof(T), sizeof value);
        return value;
    }
    template <typename T>
    void set(int32_t column, int32_t row, int32_t sample, T value) {
        std::memcpy(pixel(column, row) + sample * sizeof(T), &value, sizeof value);
    }
    void fillBytes(unsigned char value) {
        std::memset(*record.data, value, size_t(record.dataSize));
    }

    ImageRecord record{};
};

// Installs handlers that record every message and progress call; the previous
// handlers come back on destruction. The report number cancelAt (counting
// commands 1 and 3 from 1) answers 0.
class ServiceRecorder {
  public:
    ServiceRecorder() {
        previousMessage_ =
            setMessageHandler([this](const char* text) { messages.emplace_back(text); });
        previousProgress_ = setProgressHandler([this](int32_t command, const char* text) {
            progress.emplace_back(command, text);
            if (command == 1 || command == 3) {
                ++reports_;
                if (reports_ == cancelAt) return 0;
            }
            return 1;
        });
    }
    ~ServiceRecorder() {
        setMessageHandler(previousMessage_);
        setProgressHandler(previousProgress_);
    }
    ServiceRecorder(const ServiceRecorder&) = delete;
    ServiceRecorder& operator=(const ServiceRecorder&) = delete;

    // Texts of the calls with this command, in order.
    std::vector<std::string> texts(int32_t command) const {
        std::vector<std::string> out;
        for (const auto& [c, text] : progress)
            if (c == command) out.push_back(text);
        return out;
    }

    std::vector<std::string> messages;
    std::vector<std::pair<int32_t, std::string>> progress;
    int cancelAt = -1;

  private:
    MessageHandler previousMessage_;
    ProgressHandler previousProgress_;
    int reports_ = 0;
};

}  // namespace kv::test
