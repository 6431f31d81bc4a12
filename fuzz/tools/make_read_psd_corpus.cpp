// Writes the seed corpus of fuzz_read_psd with the system's own writers:
// small flat files of every pixel size, Lab, a layered file (run-length
// composite) and a cut-out. Build against the library and run once:
//   c++ -std=c++20 -Isrc fuzz/tools/make_read_psd_corpus.cpp build/libkvfilters.a \
//       -o /tmp/make_corpus && /tmp/make_corpus fuzz/corpus/read_psd
#include <cstdio>
#include <string>

#include "kvfilters/io/psd.h"
#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/core/services.h"

namespace {

struct Image {
    Image(int32_t width, int32_t height, int32_t bits) {
        kv::setImageDefaults(&record);
        const kv::PixelLayout* layout = kv::findPixelLayout(bits);
        record.width = width;
        record.height = height;
        record.bitsPerPixel = bits;
        record.bytesPerLine = width * layout->bytesPerPixel;
        record.dataSize = int64_t{record.bytesPerLine} * height;
        record.data = kv::allocHandle(std::size_t(record.dataSize));
        for (int64_t i = 0; i < record.dataSize; ++i)
            (*record.data)[i] = static_cast<unsigned char>(i * 37 + 11);
    }
    ~Image() { kv::freeHandle(record.data); }
    kv::ImageRecord record;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string folder = argv[1];
    int failures = 0;
    for (int32_t bits : {24, 32, 48, 64}) {
        Image image(3, 2, bits);
        failures +=
            kv::writeFlatPSD(&image.record,
                             (folder + "/flat" + std::to_string(bits) + ".psd").c_str()) != 0;
    }
    Image lab(2, 2, 24);
    lab.record.dataFormat = 1;
    failures += kv::writeFlatPSD(&lab.record, (folder + "/lab24.psd").c_str()) != 0;
    Image layered(5, 3, 32);
    failures += kv::writeLayeredPSD(&layered.record, (folder + "/layered32.psd").c_str()) != 0;
    Image cutout(2, 2, 48);
    unsigned char profile[5] = {1, 2, 3, 4, 5};
    cutout.record.metadata.cropped = 1;
    cutout.record.metadata.fullWidth = 4;
    cutout.record.metadata.fullHeight = 3;
    cutout.record.metadata.xOffset = 1;
    cutout.record.metadata.yOffset = 1;
    cutout.record.metadata.iccSize = 5;
    cutout.record.metadata.iccProfile = profile;
    failures += kv::writeLayeredPSD(&cutout.record, (folder + "/cutout48.psd").c_str()) != 0;
    return failures;
}
