// The body of the command line's image reader targets: readImageHeader and
// readImage on the input, for files of one format (the target's corpus); the
// record read must be as large as its fields say. The image limits are a small
// budget of the fuzzer's own, so that a size the readers accept never
// exceeds its memory limit.
#pragma once

#include "fuzz_input.h"
#include "kvfilters/io/image_io.h"

namespace kv::fuzz {

// readImageHeader and readImage on the file at path: a header without pixels,
// a read image as large as its fields say, and both of one size and layout;
// aborts otherwise.
inline void readAndCompare(const char* path) {
    cli::FileFormat found = cli::FileFormat::unknown;
    cli::LoadedImage header;
    const int headerRead = cli::readImageHeader(path, &header, &found);
    if (headerRead == 0 && header.record.data) std::abort();
    cli::LoadedImage image;
    if (cli::readImage(path, &image, &found) == 0) {
        const ImageRecord& r = image.record;
        if (!r.data || r.width < 1 || r.height < 1 ||
            r.dataSize < int64_t{r.bytesPerLine} * r.height)
            std::abort();
        volatile unsigned char last = (*r.data)[r.dataSize - 1];
        (void)last;
        // What the header says is what the pixels are.
        if (headerRead != 0 || header.record.width != r.width || header.record.height != r.height ||
            header.record.bitsPerPixel != r.bitsPerPixel)
            std::abort();
    }
}

inline int readImageOnce(const uint8_t* data, std::size_t size, cli::FileFormat format) {
    static const InputFile input = [] {
        dropMessages();
        cli::setImageLimits({int64_t(1) << 22, int64_t(64) << 20}, true);
        return InputFile("fuzz_read_image");
    }();
    // Other formats have targets of their own.
    if (cli::formatFromMagic(data, size) != format) return -1;
    input.write(data, size);
    readAndCompare(input.path());
    return 0;
}

}  // namespace kv::fuzz
