// libFuzzer target: metadata round trips. The input gives an EXIF block (as
// a file holds it, or the input's bytes as they are), an XMP packet and an
// ICC profile for a small image of every pixel size a format takes; the image
// is written to every format (TIFF, PNG, JPEG, PSD flat and layered) and read
// back. What our writers make our readers must read: the same size (every
// output says orientation 1, so nothing is turned), orientation 1, and the
// metadata read back is written and read again the same way. Built with
// -DKVFILTERS_FUZZ=ON and clang; seed corpus in corpus/metadata_roundtrip/.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "kvfilters/io/image_io.h"
#include "kvfilters/io/metadata.h"

namespace {

using kv::cli::FileMetadata;
using kv::cli::LoadedImage;

struct Folder {
    Folder() {
        kv::fuzz::dropMessages();
        kv::cli::setImageLimits({int64_t(1) << 20, int64_t(64) << 20}, true);
        char pattern[] = "/tmp/fuzz_metadata.XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        path = pattern;
    }
    std::string path;
};

// A width x height image of the pixel size, every sample different.
LoadedImage makeImage(int32_t width, int32_t height, int32_t bits) {
    LoadedImage image;
    if (kv::cli::allocatePixels(&image, width, height, bits) != 0) std::abort();
    for (int64_t i = 0; i < image.record.dataSize; ++i)
        image.pixels()[i] = static_cast<unsigned char>(i * 37 + 11);
    if (bits == 96 || bits == 128) {
        float* f = reinterpret_cast<float*>(image.pixels());
        for (int64_t i = 0; i < image.record.dataSize / 4; ++i) f[i] = float(i % 7) / 7.0f;
    }
    return image;
}

// Writes image with meta to path and reads it back; aborts when our own file
// cannot be read or reads as another size or orientation.
void roundTrip(const std::string& path, const LoadedImage& image, const FileMetadata& meta,
               LoadedImage* back) {
    if (kv::cli::writeImage(path.c_str(), &image.record, &meta) != 0) return;
    if (kv::cli::readImage(path.c_str(), back) != 0) std::abort();
    if (back->record.width != image.record.width || back->record.height != image.record.height ||
        back->orientation != 1)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Folder folder;
    FuzzedDataProvider in(data, size);
    static constexpr int32_t kBits[] = {24, 32, 48, 64, 96, 128};
    const int32_t bits = kBits[in.ConsumeIntegralInRange(0, 5)];
    const int32_t width = in.ConsumeIntegralInRange(1, 9), height = in.ConsumeIntegralInRange(1, 9);
    LoadedImage image = makeImage(width, height, bits);
    FileMetadata meta;
    std::string exif = in.ConsumeRandomLengthString(1 << 16);
    if (in.ConsumeBool()) {
        std::string why;
        meta.exif.assign(exif.begin(), exif.end());
        if (!kv::cli::normaliseExif(&meta.exif, &why)) meta.exif.clear();
    } else {
        meta.exif.assign(exif.begin(), exif.end());
    }
    meta.xmp = in.ConsumeRandomLengthString(1 << 16);
    const std::string icc = in.ConsumeRandomLengthString(1 << 14);
    image.setIccProfile(reinterpret_cast<const unsigned char*>(icc.data()), icc.size());
    kv::cli::setLayeredPsd(in.ConsumeBool());

    for (const char* name : {"a.tif", "a.png", "a.jpg", "a.psd"}) {
        const std::string path = folder.path + "/" + name;
        LoadedImage back;
        roundTrip(path, image, meta, &back);
        if (!back.record.data) continue;
        // What came back goes round again the same way.
        LoadedImage again;
        roundTrip(path, image, back.meta, &again);
        if (again.meta.exif != back.meta.exif) std::abort();
        ::unlink(path.c_str());
    }
    return 0;
}
