// libtiff handles of the io library (internal to it).
//
// A handle reads or writes through a TiffStream: a file descriptor at a
// position of the stream's own (pread/pwrite), so that several handles read
// one file at once, or a memory sink that collects what libtiff writes. A
// handle on a sink is one thread's encoder: libtiff's own codecs (predictor,
// LZW, deflate, zstd) turn a strip or tile into the bytes a file stores, which
// the writer's handle on the file then writes as they are. Every stream keeps
// libtiff's first error message (or the system's) for the caller's report.
#pragma once

#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvfilters/expected.h"

namespace kv::io::detail {

struct TiffStream {
    int fd = -1;
    uint64_t position = 0;
    // When set, writes go here (appended wherever libtiff seeks) and reads
    // find nothing.
    std::vector<unsigned char>* sink = nullptr;
    bool discard = false;  // writes are taken and dropped
    // The file's length when only this stream changes it (a writer's new
    // file), so that appending does not ask the system each time; else -1.
    int64_t knownEnd = -1;
    std::string name;   // the file name libtiff puts before its messages
    std::string error;  // the first error
};

struct TiffDeleter {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};

// A handle and the stream it works on (the stream outlives the handle).
struct TiffHandle {
    std::unique_ptr<TiffStream> stream;
    std::unique_ptr<TIFF, TiffDeleter> tif;

    TIFF* get() const { return tif.get(); }
    // The stream's first error without the file name libtiff puts first, else
    // fallback.
    std::string error(const char* fallback) const;
    // Frees the handle without writing what it has not written yet.
    void abandon();
};

// Opens a handle on the stream with libtiff's mode ("r", "w", "w8", ...);
// maxAlloc bounds every single block libtiff asks for (0: no bound). failed
// with libtiff's message when it cannot.
Expected<TiffHandle> openTiffHandle(std::unique_ptr<TiffStream> stream, const char* mode,
                                    tmsize_t maxAlloc = 0);

// What a writer stores: the pixel layout, the compression and the block grid.
struct BlockLayout {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t samples = 3;  // colour samples, plus alpha last
    uint16_t bits = 8;
    bool floating = false;
    bool alpha = false;  // the last sample is unassociated alpha
    uint16_t compression = COMPRESSION_NONE;
    uint16_t predictor = PREDICTOR_NONE;
    int level = 0;  // the codec's level; 0 its default
    bool tiled = false;
    uint32_t tileWidth = 0;  // tiled
    uint32_t tileHeight = 0;
    uint32_t rowsPerStrip = 0;  // strips
};

// Sets the layout's tags on a handle for writing; false after a libtiff error
// (in the handle's stream).
bool setLayoutTags(TIFF* tif, const BlockLayout& layout);

// One thread's encoder: a handle on a memory sink with the layout's tags.
class BlockEncoder {
  public:
    static Expected<BlockEncoder> make(const BlockLayout& layout);

    // Encodes tile or strip `block` from `pixels`, the whole block in file
    // layout (a tile padded to its full size; a strip of its rows), into *out.
    // libtiff may change the pixels in place. false with error() on failure.
    bool encode(uint32_t block, unsigned char* pixels, std::size_t bytes,
                std::vector<unsigned char>* out);

    // Encodes the strip that starts at firstRow row by row, as libtiff's
    // scanline writer does (the bytes of TIFFWriteScanline): `rows` rows,
    // `stride` bytes apart.
    bool encodeRows(uint32_t firstRow, uint32_t rows, const unsigned char* pixels,
                    std::ptrdiff_t stride, std::vector<unsigned char>* out);

    std::string error() const { return handle_.error("cannot encode"); }

    BlockEncoder(BlockEncoder&&) = default;
    BlockEncoder& operator=(BlockEncoder&&) = default;
    ~BlockEncoder();

  private:
    BlockEncoder() = default;

    // The sink outlives the handle, which writes its directory into it on closing.
    std::unique_ptr<std::vector<unsigned char>> sink_;
    TiffHandle handle_;
    std::vector<unsigned char> row_;
};

}  // namespace kv::io::detail
