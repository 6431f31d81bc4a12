// Reading rectangles of TIFF and BigTIFF files: only the strips or tiles a
// rectangle touches are decoded, and decoded blocks are kept in a small cache
// under a byte budget, so that reading a view out of a gigapixel panorama
// costs the view, not the panorama.
//
// Files: classic TIFF or BigTIFF, either byte order, in strips or tiles,
// samples contiguous or in planes, any compression libtiff decodes (none,
// LZW, deflate, zstd, PackBits, JPEG, ...) with or without a predictor. The
// first image of the file is read. Pixels: grey or RGB (JPEG-compressed YCbCr
// comes as RGB), unsigned 8 or 16 bits or 32-bit float, and the first extra
// sample as alpha (associated alpha is divided out; further extra samples are
// left out). What comes out is kv::Image's layout: 1 grey, 2 grey + alpha, 3
// RGB or 4 RGBA samples per pixel, alpha last and unassociated, 16 bits in the
// machine's byte order. Anything else is refused when the file is opened
// (invalid: "unsupported TIFF layout: ...").
//
// Blocks are decoded on the library's thread pool when a rectangle needs
// several, each thread on a libtiff handle of its own. Strips so large that
// decoding them whole would cost more than their rows (more than 32 MiB
// decoded) are read row by row instead, on one thread, without the cache.
//
// Memory: the cache (options.cacheBytes), and while a rectangle is read, its
// blocks not in the cache: in turns of the cache's budget or 32 MiB, whichever
// is more, or two blocks per thread when that is more still.
//
// A reader is used from one thread at a time; it keeps its file open until it
// is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kvfilters/expected.h"
#include "kvfilters/image.h"

namespace kv::io {

struct TiffInfo {
    int width = 0;
    int height = 0;
    int channels = 0;  // of the pixels read: 1 to 4, alpha last in 2 and 4
    SampleType type = SampleType::u8;
    bool bigTiff = false;
    bool tiled = false;
    int blockWidth = 0;  // a tile, or the width and rows of a strip
    int blockHeight = 0;
    uint16_t compression = 1;  // the file's TIFF Compression tag
    bool planar = false;       // samples stored in planes
    bool associatedAlpha = false;
};

struct TiffReadOptions {
    std::size_t cacheBytes = std::size_t{64} << 20;  // decoded blocks kept; 0: none
};

class TiffReader {
  public:
    // invalid: not a TIFF file, or a layout the reader does not take
    // ("unsupported TIFF layout: 1-bit samples", "... palette colours", an
    // image wider or taller than 2^31 - 1); failed: the file cannot be opened
    // (the system's reason) or its directory is corrupt (libtiff's message).
    static Expected<TiffReader> open(const std::string& path, TiffReadOptions options = {});

    // The same on an open descriptor, which the reader duplicates (the
    // caller's stays open and keeps its position); name goes into messages.
    static Expected<TiffReader> openOn(int fd, const std::string& name,
                                       TiffReadOptions options = {});

    TiffReader(TiffReader&&) noexcept;
    TiffReader& operator=(TiffReader&&) noexcept;
    ~TiffReader();

    const TiffInfo& info() const;

    // The rectangle of width x height pixels whose top left is (x, y), as a
    // new image. invalid: the rectangle is empty or leaves the image; failed:
    // a block cannot be decoded ("cannot decode tile 12: <libtiff's
    // message>"); noMemory: no room for the image.
    Expected<Image> read(int x, int y, int width, int height);

    // The same into an image of the rectangle's size, the file's channels and
    // sample type (invalid otherwise); its pixels are undefined after a failure.
    Expected<void> readInto(int x, int y, Image* target);

    // For tests and measurements: blocks decoded (a block of a planar file
    // counts once per plane), blocks taken from the cache, and the cache's
    // bytes now.
    int64_t blocksDecoded() const;
    int64_t cacheHits() const;
    std::size_t cachedBytes() const;

  private:
    struct State;
    explicit TiffReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kv::io
