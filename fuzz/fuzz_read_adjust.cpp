// libFuzzer target: the insert and extract script reader and the control-point
// collector on arbitrary text. The text is an image line for readImageLine, a
// script file for readAdjust (which marks a line and rewrites the file) and
// loadAdjustScript (which also builds the morph triangles), and a script for
// readPendingPoints; its bytes are also an 8-bit image for findMarkedPoints.
// Built with -DKVFILTERS_FUZZ=ON and clang; seed corpus in corpus/read_adjust/.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/general_prefs.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/project_data.h"
#include "kvfilters/core/services.h"
#include "kvfilters/script/adjust_script.h"
#include "kvfilters/script/point_collector.h"

namespace {

// Triangulating is meant for a few dozen morph points (every triple against
// every point and triangle); more make one input take seconds.
constexpr int kMostMorphLines = 40;

struct Setup {
    std::string path;
    Setup() {
        kv::setMessageHandler([](const char*) {});
        kv::setProgressHandler([](int32_t, const char*) { return 1; });
        // readImageLine's refusal goes to standard output.
        if (!std::freopen("/dev/null", "w", stdout)) std::abort();
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/fuzz-adjust-XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) std::abort();
        ::close(fd);
        path = pattern;
    }
    ~Setup() { std::remove(path.c_str()); }
};

// The text as readTextFile gives it: ending at the first NUL.
std::string textOf(const uint8_t* data, size_t size) {
    const std::string all(reinterpret_cast<const char*>(data), size);
    return all.substr(0, all.find('\0'));
}

int morphLines(const std::string& text) {
    int count = text.empty() || text[0] != 'C' ? 0 : 1;
    for (std::size_t at = text.find("\nC"); at != std::string::npos; at = text.find("\nC", at + 1))
        ++count;
    return count;
}

void writeFile(const std::string& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

void readImageLineOf(const std::string& text) {
    kv::ImageRecord image;
    kv::setImageDefaults(&image);
    kv::StitchOptions stitch;
    kv::setStitchDefaults(&stitch);
    kv::readImageLine(&image, &stitch, text.c_str());
    // Names stay within their fields.
    volatile std::size_t n =
        std::strlen(image.name) + std::strlen(stitch.loadBuffer) + std::strlen(stitch.saveBuffer);
    (void)n;
}

void readScriptFile(const std::string& path, const std::string& text) {
    writeFile(path, text);
    kv::AdjustPrefs prefs;
    kv::GeneralPrefs general{};
    kv::readAdjust(&prefs, path.c_str(), 1, &general);
    if (morphLines(text) > kMostMorphLines) return;
    if (kv::AdjustPrefs* loaded = kv::loadAdjustScript(path.c_str())) {
        // Both lists hold morphCount triangles.
        double sum = 0;
        for (int32_t i = 0; i < 6 * loaded->morphCount; ++i)
            sum += loaded->morphStart[i] + loaded->morphEnd[i];
        volatile double keep = sum;
        (void)keep;
        kv::releaseAdjustScript(loaded);
    }
}

void collect(const uint8_t* data, size_t size, const std::string& text) {
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    kv::ControlPoint list[kv::kPendingPoints + 1];
    list[kv::kPendingPoints] = kv::ControlPoint{{77, 77}, {7, 7}, {7, 7}, 7};
    kv::readPendingPoints(copy.data(), list);

    // The bytes as an 8-bit image: the first gives the width and the pixel
    // size, the rest are its rows.
    if (size >= 1) {
        const int32_t bytesPerPixel = data[0] & 1 ? 4 : 3;
        const int32_t width = 1 + data[0] / 2 % 64;
        const int32_t rowBytes = width * bytesPerPixel;
        const int32_t height = int32_t((size - 1) / std::size_t(rowBytes));
        if (height > 0) {
            std::vector<unsigned char> pixels(data + 1, data + 1 + std::size_t(rowBytes) * height);
            unsigned char* block = pixels.data();
            kv::ImageRecord image;
            kv::setImageDefaults(&image);
            image.width = width;
            image.height = height;
            image.bitsPerPixel = 8 * bytesPerPixel;
            image.bytesPerLine = rowBytes;
            image.dataSize = int64_t(rowBytes) * height;
            image.data = &block;
            kv::findMarkedPoints(&image, list);
        }
    }
    std::string lines;
    kv::formatPointLines(list, &lines);
    if (list[kv::kPendingPoints].image[0] != 77) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    const std::string text = textOf(data, size);
    readImageLineOf(text);
    readScriptFile(setup.path, text);
    collect(data, size, text);
    return 0;
}
