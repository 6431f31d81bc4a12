// Image files with their metadata: TIFF, PNG, JPEG and PSD read into and
// written from kv::Image, with the ICC profile, EXIF and XMP the file carries.
//
// Reading and writing behave as the command line's (its readers and writers;
// `kvfilters convert IN OUT` is readImageFile then writeImageFile): the format
// is found from the file's first bytes and chosen by the output's extension
// (.tif/.tiff, .png, .jpg/.jpeg, .psd, case-insensitive); grey and palette
// files come back as RGB; pixels stored under an EXIF orientation other than
// 1 are turned upright unless autoOrient is off; every write is atomic (a
// failed write leaves no file), says orientation 1 and gives EXIF the
// output's size. JPEG writes 8-bit RGB at WriteOptions::jpegQuality, an image
// with alpha composited over WriteOptions::background first (with a note);
// PNG writes 8 and 16 bits (float as 16); PSD refuses float. Grey images are
// written as RGB.
//
// Errors (code invalid for what a file or path cannot be, failed for I/O,
// cancelled, noMemory): "cannot read '<path>': <reason>", "cannot write
// '<path>': <reason>", "image of W x H pixels is more than --max-pixels
// allows (N)" and the other size checks of the readers. Notes on metadata a
// format cannot hold ("note: ... left out ...") go to RunControl::note.
//
// The readers keep a few settings per process (orientation, PSD layers,
// limits): a call sets them for itself, and calls take turns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvfilters/expected.h"
#include "kvfilters/image.h"
#include "kvfilters/tools.h"

namespace kv {

// What a file carries besides its pixels, in the form it is written back:
// the ICC profile's bytes, the EXIF block (TIFF header first, no thumbnail)
// and the XMP packet; each empty when absent.
struct ImageFileMetadata {
    std::vector<unsigned char> icc;
    std::vector<unsigned char> exif;
    std::string xmp;
};

struct ImageFile {
    Image image;  // RGB or RGBA, 8 or 16 bits or float, as the file stores them
    ImageFileMetadata metadata;
    std::string format;       // "TIFF", "PNG", "JPEG" or "PSD"
    int32_t orientation = 1;  // the EXIF orientation the file gave its pixels
    bool upright = false;     // reading turned them upright
};

struct ReadOptions {
    bool autoOrient = true;          // --no-auto-orient: false
    int64_t maxPixels = 1000000000;  // --max-pixels
};

struct WriteOptions {
    bool layeredPsd = false;   // --psd-layered: one layer with its mask
    int32_t jpegQuality = 95;  // --quality: 1 to 100
    // --background: the 8-bit sRGB colour alpha is composited over for JPEG.
    uint8_t background[3] = {0, 0, 0};
};

Expected<ImageFile> readImageFile(const std::string& path, const ReadOptions& options = {},
                                  const RunControl& control = {});

// Writes image with metadata (its EXIF and XMP made ready for the output).
Expected<void> writeImageFile(const std::string& path, const Image& image,
                              const ImageFileMetadata& metadata = {},
                              const WriteOptions& options = {}, const RunControl& control = {});

}  // namespace kv
