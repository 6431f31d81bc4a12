/*
 * Lets libtiff read and write through a file descriptor or an in-memory byte vector, and uses the
 * vector to turn strips or tiles into bare encoded bytes. The callbacks share one TiffStream,
 * which carries the position, the known end and the first error text; openTiffHandle binds it to a
 * TIFF handle. BlockEncoder opens such a handle over a sink, sets the layout tags once, then lets
 * libtiff compress each block into the sink and swaps the bytes out to the caller. The sink has to
 * be emptied between blocks, because writes to it only append.
 */
#include "kvfilters/io/tiff_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kv::io::detail {
namespace {

// Where a sink pretends its data starts: libtiff only appends to a sink, and a
// small constant keeps classic TIFF's 32-bit offsets far from their limit
// however much an encoder has encoded.
constexpr uint64_t kSinkStart = 16;

void noteSystemError(TiffStream* s) {
    // The first error wins, since later ones tend to be its consequences. Call this before
    // anything else can change errno.
    if (s->error.empty()) s->error = std::strerror(errno);
}

tmsize_t readProc(thandle_t handle, void* buffer, tmsize_t size) {
    auto* s = static_cast<TiffStream*>(handle);
    if (s->sink) return 0;
    tmsize_t done = 0;
    // pread may return less than asked, so loop until the request is met or the file ends. Asking
    // for 100 bytes at 960 of a 1000-byte file gets 40, then 0, and returns 40 with no error
    // noted.
    while (done < size) {
        const ssize_t n = pread(s->fd, static_cast<char*>(buffer) + done,
                                static_cast<std::size_t>(size - done), off_t(s->position));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) noteSystemError(s);
        if (n <= 0) break;
        done += n;
        s->position += uint64_t(n);
    }
    return done;
}

tmsize_t writeProc(thandle_t handle, void* buffer, tmsize_t size) {
    auto* s = static_cast<TiffStream*>(handle);
    // Tested before the sink, so a discarding stream reports full success and leaves the sink
    // untouched.
    if (s->discard) return size;
    if (s->sink) {
        const auto* bytes = static_cast<const unsigned char*>(buffer);
        s->sink->insert(s->sink->end(), bytes, bytes + size);
        return size;
    }
    tmsize_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(s->fd, static_cast<const char*>(buffer) + done,
                                 static_cast<std::size_t>(size - done), off_t(s->position));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so one is supplied for the message.
            if (n == 0) errno = ENOSPC;
            noteSystemError(s);
            break;
        }
        done += n;
        s->position += uint64_t(n);
    }
    // A negative knownEnd means the size is not tracked. A tracked end only grows, so rewriting
    // earlier bytes leaves it alone.
    if (s->knownEnd >= 0) s->knownEnd = std::max(s->knownEnd, int64_t(s->position));
    return done;
}

uint64_t endOf(const TiffStream& s) {
    if (s.sink) return kSinkStart + s.sink->size();
    if (s.knownEnd >= 0) return uint64_t(s.knownEnd);
    struct stat info;
    return fstat(s.fd, &info) == 0 ? uint64_t(info.st_size) : 0;
}

toff_t seekProc(thandle_t handle, toff_t offset, int whence) {
    auto* s = static_cast<TiffStream*>(handle);
    uint64_t at = 0;
    switch (whence) {
        case SEEK_SET:
            at = offset;
            break;
        case SEEK_CUR:
            // Offsets are unsigned, so a backward seek arrives wrapped and the addition wraps
            // back: position 10 with offset -4 gives 6.
            at = s->position + offset;
            break;
        case SEEK_END:
            at = endOf(*s) + offset;
            break;
        default:
            return static_cast<toff_t>(-1);
    }
    // Also catches seeks to before the start, which wrap to huge values. The position stays as it
    // was on failure.
    if (at > uint64_t(INT64_MAX)) return static_cast<toff_t>(-1);
    s->position = at;
    return at;
}

int closeProc(thandle_t) {
    return 0;  // the stream's owner closes the descriptor
}

toff_t sizeProc(thandle_t handle) {
    return endOf(*static_cast<TiffStream*>(handle));
}

int mapProc(thandle_t, void**, toff_t*) {
    // Zero tells libtiff that mapping is unavailable, so it reads through readProc instead.
    return 0;
}
void unmapProc(thandle_t, void*, toff_t) {}

int errorHandler(TIFF*, void* user, const char*, const char* format, va_list args) {
    auto* s = static_cast<TiffStream*>(user);
    // A system error noted by readProc or writeProc comes before libtiff's own message and is kept
    // in preference to it. Text beyond 511 characters is cut.
    if (s->error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        s->error = text;
    }
    // Nonzero marks the message as handled, which keeps libtiff from passing it to the global
    // handler.
    return 1;
}

int warningHandler(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

}  // namespace

std::string TiffHandle::error(const char* fallback) const {
    if (!stream || stream->error.empty()) return fallback;
    const std::string& text = stream->error;
    const std::string& name = stream->name;
    // Drops a leading file name: with name "a.tif", "a.tif: bad tag" becomes "bad tag". Text with
    // nothing after the prefix is returned whole.
    if (!name.empty() && text.size() > name.size() + 2 && text.compare(0, name.size(), name) == 0 &&
        text.compare(name.size(), 2, ": ") == 0)
        return text.substr(name.size() + 2);
    return text;
}

void TiffHandle::abandon() {
    // TIFFCleanup frees the handle without flushing, unlike TIFFClose. Releasing ownership first
    // prevents a second free.
    if (tif) TIFFCleanup(tif.release());
}

Expected<TiffHandle> openTiffHandle(std::unique_ptr<TiffStream> stream, const char* mode,
                                    tmsize_t maxAlloc) {
    TiffHandle handle;
    handle.stream = std::move(stream);
    // libtiff keeps this raw pointer for the callbacks, so the stream must outlive the TIFF;
    // moving the handle does not move the stream itself.
    TiffStream* s = handle.stream.get();
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return Error{ErrorCode::noMemory, "no memory for a TIFF handle"};
    if (maxAlloc > 0) TIFFOpenOptionsSetMaxSingleMemAlloc(options, maxAlloc);
    TIFFOpenOptionsSetErrorHandlerExtR(options, errorHandler, s);
    TIFFOpenOptionsSetWarningHandlerExtR(options, warningHandler, s);
    TIFF* tif = TIFFClientOpenExt(s->name.c_str(), mode, s, readProc, writeProc, seekProc,
                                  closeProc, sizeProc, mapProc, unmapProc, options);
    TIFFOpenOptionsFree(options);
    // The stream already belongs to the handle here, so the message recorded while opening is
    // still available.
    if (!tif) return failure(handle.error("not a TIFF file"));
    handle.tif.reset(tif);
    return handle;
}

bool setLayoutTags(TIFF* t, const BlockLayout& l) {
    // Stops at the first tag that fails. Compression must be set before the predictor and level
    // below, because libtiff knows those tags only once their codec is chosen.
    bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, l.width) &&
              TIFFSetField(t, TIFFTAG_IMAGELENGTH, l.height) &&
              TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, l.samples) &&
              TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, l.bits) &&
              TIFFSetField(t, TIFFTAG_SAMPLEFORMAT,
                           l.floating ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT) &&
              TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                           l.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
              TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
              TIFFSetField(t, TIFFTAG_COMPRESSION, l.compression);
    if (ok && l.predictor != PREDICTOR_NONE) ok = TIFFSetField(t, TIFFTAG_PREDICTOR, l.predictor);
    // Level 0 or less keeps the codec's default, and codecs other than these two ignore the level.
    if (ok && l.level > 0) {
        if (l.compression == COMPRESSION_ADOBE_DEFLATE)
            ok = TIFFSetField(t, TIFFTAG_ZIPQUALITY, l.level);
        else if (l.compression == COMPRESSION_ZSTD)
            ok = TIFFSetField(t, TIFFTAG_ZSTD_LEVEL, l.level);
    }
    // The alpha channel is counted in l.samples: grey with alpha has 2 samples, RGB with alpha 4.
    if (ok && l.alpha) {
        const uint16_t kind = EXTRASAMPLE_UNASSALPHA;
        ok = TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    if (ok && l.tiled)
        ok = TIFFSetField(t, TIFFTAG_TILEWIDTH, l.tileWidth) &&
             TIFFSetField(t, TIFFTAG_TILELENGTH, l.tileHeight);
    else if (ok)
        ok = TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, l.rowsPerStrip);
    return ok;
}

Expected<BlockEncoder> BlockEncoder::make(const BlockLayout& layout) {
    BlockEncoder encoder;
    // The vector lives on the heap so that the stream's pointer to it stays valid when the encoder
    // is moved.
    encoder.sink_ = std::make_unique<std::vector<unsigned char>>();
    auto stream = std::make_unique<TiffStream>();
    stream->sink = encoder.sink_.get();
    Expected<TiffHandle> handle = openTiffHandle(std::move(stream), "w");
    if (!handle) return handle.error();
    encoder.handle_ = std::move(*handle);
    if (!setLayoutTags(encoder.handle_.get(), layout))
        return failure(encoder.handle_.error("cannot set up the encoder"));
    encoder.sink_->clear();  // the header libtiff wrote on opening
    return encoder;
}

bool BlockEncoder::encode(uint32_t block, unsigned char* pixels, std::size_t bytes,
                          std::vector<unsigned char>* out) {
    TIFF* t = handle_.get();
    // Removes whatever an earlier failed call left behind.
    sink_->clear();
    const tmsize_t size = static_cast<tmsize_t>(bytes);
    const tmsize_t written = TIFFIsTiled(t) ? TIFFWriteEncodedTile(t, block, pixels, size)
                                            : TIFFWriteEncodedStrip(t, block, pixels, size);
    // libtiff returns -1 on failure, which also lands here; out is then unchanged.
    if (written != size) return false;
    // Swapping avoids a copy and hands the caller's old buffer to the sink, whose capacity serves
    // the next block.
    out->swap(*sink_);
    sink_->clear();
    return true;
}

BlockEncoder::~BlockEncoder() {
    // This body runs before the members are destroyed, so anything libtiff writes while closing is
    // dropped yet counted as written. A moved-from encoder has no stream.
    if (handle_.stream) handle_.stream->discard = true;
}

bool BlockEncoder::encodeRows(uint32_t firstRow, uint32_t rows, const unsigned char* pixels,
                              std::ptrdiff_t stride, std::vector<unsigned char>* out) {
    TIFF* t = handle_.get();
    const tmsize_t rowBytes = TIFFScanlineSize(t);
    if (rowBytes <= 0) return false;
    row_.resize(static_cast<std::size_t>(rowBytes));
    sink_->clear();
    for (uint32_t r = 0; r < rows; ++r) {
        // The predictor works on the row in place: a copy keeps the caller's.
        std::memcpy(row_.data(), pixels + std::ptrdiff_t(r) * stride, row_.size());
        if (TIFFWriteScanline(t, row_.data(), firstRow + r, 0) < 0) return false;
    }
    // Rows stay buffered in libtiff until their strip is complete or flushed, so without this the
    // sink could lack the last data.
    if (!TIFFFlushData(t)) return false;
    out->swap(*sink_);
    sink_->clear();
    return true;
}

}  // namespace kv::io::detail
