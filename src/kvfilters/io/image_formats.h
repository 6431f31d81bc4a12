// The per-format halves of readImage and writeImage, and what they share.
#pragma once

#include <cstdint>
#include <cstdio>

#include "kvfilters/io/atomic_file.h"
#include "kvfilters/io/image_io.h"

namespace kv::cli {

// PNG compression: zlib level 2 and filter Sub on every row (the filter in
// the numbering of PNG writers' options: 0 none, 1 sub, 2 up, 3 average,
// 4 Paeth), with the zlib strategy that pngStrategyFor picks. Photographs
// compress about as well this way as with the slow adaptive defaults, in a
// seventh of the time; graphics lose a quarter to a third of their ratio.
inline constexpr int kPngCompressionLevel = 2;
inline constexpr int kPngFilterType = 1;

// The zlib strategy for an image's PNG (Z_RLE or Z_DEFAULT_STRATEGY): both
// compress four bands of eight filtered rows; the one with the smaller result
// wins. Z_RLE suits noisy content such as photographs (no long matches to
// find), the default strategy graphics with long repeats.
int pngStrategyFor(const ImageRecord* image);

// Returned by readers and writers when progress answered cancel; nothing is
// reported then.
inline constexpr int kCancelled = -2;

// Readers get the file at its start; they fill image (pixels, profile, and
// EXIF and XMP as the file holds them) and return 0, -1 after reporting
// "cannot read '<path>': ...", or kCancelled. Pixels stay as stored. They
// check the declared size (checkImageSize, or checkImageShape for a header)
// before they ask for pixel memory, and size their work buffers by row, strip
// or tile. With headerOnly they read no pixels: the record gets its size
// fields (setHeaderSize) and no block.
int readTiff(std::FILE* file, const char* path, LoadedImage* image, bool headerOnly);
int readPng(std::FILE* file, const char* path, LoadedImage* image, bool headerOnly);
int readJpeg(std::FILE* file, const char* path, LoadedImage* image, bool headerOnly);
int readPsd(const char* path, LoadedImage* image, bool headerOnly);

// The size fields of a record without pixels (its block, if any, is freed):
// width, height, bitsPerPixel, bytesPerLine and dataSize as allocatePixels
// would set them.
void setHeaderSize(LoadedImage* image, int32_t width, int32_t height, int32_t bitsPerPixel);

// The size check of a reader: checkImageShape for a header, checkImageSize
// for pixels. Reports "cannot read '<path>': <reason>" and returns false when
// the size is refused.
bool acceptSize(const char* path, int64_t width, int64_t height, int32_t bitsPerPixel,
                bool headerOnly);

// Whether a file of fileBytes can hold an image of width x height at
// bitsPerPixel when each stored byte decodes to at most maxRatio bytes;
// reports "cannot read '<path>': the file is too short for an image of W x H
// pixels" and returns false when it cannot.
bool fileCanHold(const char* path, uint64_t fileBytes, double maxRatio, int64_t width,
                 int64_t height, double bitsPerPixel);

// The most bytes one compressed byte can decode to: deflate's longest match
// (258 bytes) takes at least 2 bits, and zlib adds a few bytes of its own.
inline constexpr double kDeflateRatio = 1032.0;

// Writers fill the open temporary file of out with the pixels, the profile and
// meta (ready for the output); same returns, with "cannot write '<target>':
// ...". Metadata the format cannot hold is left out with a note. The caller
// commits or discards.
int writeTiff(AtomicFile* out, const ImageRecord* image, const FileMetadata& meta);
int writePng(AtomicFile* out, const ImageRecord* image, const FileMetadata& meta);
int writeJpeg(AtomicFile* out, const ImageRecord* image, const FileMetadata& meta);
int writePsd(AtomicFile* out, const ImageRecord* image, const FileMetadata& meta, bool layered);

// Reports "note: <what> of '<path>' left out (<why>)" (metadata that is not
// written or not read; the image itself is fine).
void noteMetadataLeftOut(const char* what, const char* path, const char* why);

// Progress over the rows of one read or write: caption "<verb> <file name>",
// a percentage every 1/50 of the rows, closed when destroyed.
class RowProgress {
  public:
    RowProgress(const char* verb, const char* path, int32_t rows);
    ~RowProgress();
    RowProgress(const RowProgress&) = delete;
    RowProgress& operator=(const RowProgress&) = delete;

    // Call before row y; false once the user cancelled.
    bool row(int32_t y);
    bool cancelled() const { return cancelled_; }

  private:
    int32_t rows_;
    int32_t next_ = 0;
    int32_t step_ = 0;
    bool cancelled_ = false;
};

// Number of bytes of one sample of the record's pixel size (1, 2 or 4).
int32_t bytesPerSample(const ImageRecord* image);
bool recordHasAlpha(const ImageRecord* image);

}  // namespace kv::cli
