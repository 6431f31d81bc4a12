// Image files of the command line: TIFF, PNG, JPEG and PSD in and out of
// ImageRecords.
//
// Loaded records get setImageDefaults first, then their path as name (when it
// fits the 256-byte field), width, height, bitsPerPixel
// 24/32 (8-bit), 48/64 (16-bit, machine byte order) or 96/128 (float), a pixel
// block from allocHandle with bytesPerLine = width * bytes per pixel, and the
// file's embedded ICC profile in metadata.iccSize/iccProfile. Files carry alpha
// last (R, G, B, A); records carry it first (A, R, G, B). Grey and palette files
// are expanded to RGB; alpha in records is unassociated (associated TIFF alpha
// is divided out on reading).
//
// EXIF and XMP (metadata.h) are read from every format (TIFF tags, PNG eXIf and
// iTXt chunks or raw-profile texts, JPEG APP1 segments, PSD resources 1058 and
// 1060) and written back into every format the same way. Pixels stored under
// an EXIF orientation other than 1 are turned upright on reading unless
// setAutoOrient(false) (--no-auto-orient); every output says orientation 1.
//
// Reading picks the format by the file's first bytes, writing by the target's
// extension (case-insensitive): .tif/.tiff, .png, .jpg/.jpeg, .psd.
//   TIFF  writes every pixel size in strips, Deflate-compressed unless
//         setTiffOutput says otherwise (--compression, --bigtiff), the strips
//         encoded on the thread pool; BigTIFF when the file could pass 4 GiB.
//   PNG   writes 8 and 16 bits; float samples are written as 16 bits (clamped to 0..1).
//   JPEG  writes 8-bit RGB at jpegQuality() (95 unless --quality) without chroma
//         subsampling; 16-bit and float samples are reduced to 8 bits; an image
//         with alpha is composited over background() first (JPEG cannot carry
//         alpha), said once per process on stderr.
//   PSD   reads 8 and 16 bits: a file with pixel layers by its visible layers,
//         merged bottom up with normal blending, opacity, transparency and
//         layer masks (hidden groups hide theirs; a single layer comes back as
//         it was, its mask as alpha; the result has alpha when a layer has
//         transparency, a mask or less than full opacity); a flat file by its
//         composite (raw or run-length). Writes 8- and 16-bit images flat, or
//         as one layer "L01" with its mask over a white composite when
//         setLayeredPsd(true) (--psd-layered).
// Every write is atomic (AtomicFile). Reads and writes report progress with the
// captions "Reading <name>" / "Writing <name>" and stop when it answers cancel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kvfilters/core/image_record.h"
#include "kvfilters/io/file_formats.h"
#include "kvfilters/io/metadata.h"
#include "kvfilters/io/tiff_writer.h"

namespace kv::cli {

using FileFormat = io::FileFormat;

FileFormat formatFromExtension(std::string_view path);
FileFormat formatFromMagic(const unsigned char* bytes, std::size_t count);
const char* formatName(FileFormat format);  // "TIFF", "PNG", "JPEG", "PSD", "unknown"

// Whether PSD outputs of this process are written layered (default flat).
void setLayeredPsd(bool layered);
bool layeredPsd();

// How TIFF outputs of this process are written (default deflate, and BigTIFF
// only when the file could pass 4 GiB).
struct TiffOutput {
    io::TiffCompression compression = io::TiffCompression::deflate;
    bool bigTiff = false;  // BigTIFF whatever the size
};
void setTiffOutput(const TiffOutput& output);
TiffOutput tiffOutput();

// The quality of JPEG outputs, 1 to 100 (default 95; --quality).
inline constexpr int32_t kDefaultJpegQuality = 95;
void setJpegQuality(int32_t quality);
int32_t jpegQuality();

// What an image's alpha is composited over when its output format has none
// (JPEG): an 8-bit sRGB colour (default black; --background).
struct Colour {
    uint8_t red = 0, green = 0, blue = 0;
    bool operator==(const Colour&) const = default;
};
void setBackground(Colour colour);
Colour background();

// Whether reading turns pixels upright by their EXIF orientation (default on).
void setAutoOrient(bool autoOrient);
bool autoOrient();

// Largest accepted width or height, and pixel block, of a read or made image.
inline constexpr int32_t kMaxImageDimension = 1000000;
inline constexpr int64_t kMaxImageBytes = int64_t(1) << 36;  // 64 GiB

// --max-pixels: its default (1 gigapixel) and the largest value it takes.
inline constexpr int64_t kDefaultMaxPixels = 1000000000;
inline constexpr int64_t kLargestMaxPixels = int64_t(1) << 40;

// What this process accepts as one image, read or made: at most maxPixels
// pixels (--max-pixels) and a pixel block of at most maxBytes bytes (the
// memory the machine allows the run). checkImageSize applies both.
struct ImageLimits {
    int64_t maxPixels = kDefaultMaxPixels;
    int64_t maxBytes = kMaxImageBytes;
};

// The limits in force: until setImageLimits, kDefaultMaxPixels and
// availableMemory() (taken once). setImageLimits keeps maxBytes at most
// availableMemory() unless unchecked is set (tests and fuzzers that give their
// own budget).
ImageLimits imageLimits();
void setImageLimits(ImageLimits limits, bool unchecked = false);

// Bytes the run can still have: machineMemoryAvailable (the system's
// available memory, less where rlimits or the control groups of the process,
// v1 or v2, leave less), at most kMaxImageBytes.
int64_t availableMemory();

// An ImageRecord that owns its pixel block and its ICC profile bytes and frees
// both when destroyed. record.metadata.iccProfile points into icc (or is null).
// meta holds the file's EXIF and XMP; orientation is the EXIF orientation the
// file gave its pixels, and upright says whether reading turned them so.
struct LoadedImage {
    ImageRecord record;
    std::vector<unsigned char> icc;
    FileMetadata meta;
    int32_t orientation = 1;
    bool upright = false;
    // How the file stores its pixels where that differs from the record's
    // RGB ("grey and alpha, 16-bit", "CMYK, 8-bit"); empty for RGB.
    std::string stored;
    // The file's EXIF held a thumbnail, which is not carried.
    bool exifThumbnail = false;

    LoadedImage();  // setImageDefaults, no pixels
    ~LoadedImage();
    LoadedImage(LoadedImage&& other) noexcept;
    LoadedImage& operator=(LoadedImage&& other) noexcept;
    LoadedImage(const LoadedImage&) = delete;
    LoadedImage& operator=(const LoadedImage&) = delete;

    // First byte of the pixel block, or null.
    unsigned char* pixels() const { return record.data ? *record.data : nullptr; }

    // Frees pixels, profile and metadata; the record gets its defaults again.
    void reset();

    // Copies size bytes as the profile (size 0 or null bytes: no profile).
    void setIccProfile(const unsigned char* bytes, std::size_t size);

    // Takes over a record that a tool produced: the whole record is copied,
    // its pixel block becomes ours (produced->data is set to null), and the
    // profile it points at is copied. meta stays as it was.
    void adopt(ImageRecord* produced);
};

// Empty when a block of width x height pixels of bitsPerPixel is acceptable,
// else the reason: "image of 0 x 10 pixels is empty", "image of 2000000 x 10
// pixels is too large" (beyond kMaxImageDimension or kMaxImageBytes), "image
// of W x H pixels is more than --max-pixels allows (N)", "image of W x H
// pixels needs N MiB, more than the M MiB of memory available". bitsPerPixel
// 0 counts the pixels only (and the smallest pixel, 24 bits, for the memory).
std::string checkImageSize(int64_t width, int64_t height, int32_t bitsPerPixel);

// The part of checkImageSize that holds whatever the limits: not empty, and
// within kMaxImageDimension and kMaxImageBytes.
std::string checkImageShape(int64_t width, int64_t height, int32_t bitsPerPixel);

// Replaces the pixels of image with a zero-filled block of the given size
// (24, 32, 48, 64, 96 or 128 bits per pixel). 0 on success; -1 after
// reporting (size refused: "image of W x H pixels is too large"; no memory:
// allocHandle's message).
int allocatePixels(LoadedImage* image, int32_t width, int32_t height, int32_t bitsPerPixel);

// Reads path into image; *format (when not null) gets the file's format. 0 on
// success; -1 after reporting one line "cannot read '<path>': <reason>"
// (nothing is reported when progress was cancelled). On failure image is reset.
// The size the header declares is checked (checkImageSize) before any pixel
// buffer is had, and so is the file's length where the format bounds how much
// a byte can hold ("the file is too short for an image of W x H pixels").
int readImage(const char* path, LoadedImage* image, FileFormat* format = nullptr);

// readImage without the pixels: the record's size and pixel fields as readImage
// would set them (upright when it would turn them), its name, profile,
// metadata and orientation, and no pixel block (data null). Only the image's
// shape is checked (checkImageShape): nothing is allocated for its pixels.
int readImageHeader(const char* path, LoadedImage* image, FileFormat* format = nullptr);

// Checks, without reading its pixels, that path is a regular file in one of
// the formats read here: 0, or -1 after reporting as readImage does.
int probeImage(const char* path);

// Writes image (24 to 128 bits per pixel) to path atomically, its ICC profile
// included, with meta's EXIF and XMP made ready for it (metadataForOutput);
// metadata that the format cannot hold or that cannot be decoded is left out
// with a note ("note: ... of '<path>' left out ..."). 0 on success; -1 after
// reporting "cannot write '<path>': <reason>" (nothing when cancelled);
// nothing is left behind on failure.
int writeImage(const char* path, const ImageRecord* image, const FileMetadata* meta = nullptr);

// Checks before any work that path can take an image: a known extension, an
// existing folder that may be written, and nothing in the way that is not
// replaced (a FIFO, device or socket, or another user's link in a shared
// folder: replace_file.h). 0 when fine; -1 after reporting.
int checkOutputPath(const char* path);

// Reports "cannot write '<out>': it is also an input ('<input>')" and returns
// -1 when out names the same file as one of inputs (through links or other
// names too), else 0. Commands whose inputs are read while they work refuse
// such an output before any work.
int checkNotAnInput(const char* out, const std::vector<std::string>& inputs);

// Reports "cannot write '<path>': PSD files hold 8- and 16-bit samples; write
// TIFF for float" and returns -1 when image cannot be written to path's
// format, else 0 (alpha into JPEG is composited: see writeImage).
int checkWritable(const char* path, const ImageRecord* image);

// Reports "cannot write '<path>': JPEG files hold at most 65500 x 65500
// pixels, not W x H" (io/file_formats.h) and returns -1 when path's format
// cannot hold an image of width x height, else 0: commands call it as soon
// as they know their result's size, before any work; writeImage again.
int checkOutputSize(const char* path, int64_t width, int64_t height);

}  // namespace kv::cli
