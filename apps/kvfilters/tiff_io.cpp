// TIFF through libtiff, on our own descriptor procedures so that reading and
// writing work on the already open (temporary) file and libtiff's messages
// end up in our one-line reports.
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kvfilters/core/services.h"
#include "kvfilters/image_formats.h"
#include "kvfilters/pixel_rows.h"

namespace kv::cli {
namespace {

// State shared by the descriptor procedures and the message handlers. An empty error means that
// nothing has failed yet, and the first message stored stays. It must outlive the TIFF handle,
// because closing the handle can still write through it; the callers therefore declare it before
// the handle.
struct TiffIo {
    int fd;
    char error[256];
};

// Reads until the request is filled, since one read() may deliver less. A signal restarts the
// call; end of file or an error ends the loop, and the caller recognises either by a count below
// size.
tmsize_t readProc(thandle_t handle, void* buffer, tmsize_t size) {
    auto* io = static_cast<TiffIo*>(handle);
    tmsize_t done = 0;
    while (done < size) {
        const ssize_t n =
            read(io->fd, static_cast<char*>(buffer) + done, static_cast<std::size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

tmsize_t writeProc(thandle_t handle, void* buffer, tmsize_t size) {
    auto* io = static_cast<TiffIo*>(handle);
    tmsize_t done = 0;
    while (done < size) {
        const ssize_t n = write(io->fd, static_cast<const char*>(buffer) + done,
                                static_cast<std::size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The system's reason is kept only when no earlier message is there. The short count
            // returned below tells the caller that the write failed.
            if (!io->error[0])
                std::snprintf(io->error, sizeof io->error, "%s", std::strerror(errno));
            break;
        }
        done += n;
    }
    return done;
}

toff_t seekProc(thandle_t handle, toff_t offset, int whence) {
    const off_t at = lseek(static_cast<TiffIo*>(handle)->fd, static_cast<off_t>(offset), whence);
    // The failure value has to be converted explicitly, because libtiff's toff_t is unsigned and
    // expects all bits set for an error.
    return at < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(at);
}

int closeProc(thandle_t) {
    return 0;
}  // the caller owns the descriptor

toff_t sizeProc(thandle_t handle) {
    struct stat info;
    return fstat(static_cast<TiffIo*>(handle)->fd, &info) == 0 ? static_cast<toff_t>(info.st_size)
                                                               : 0;
}

// Returning 0 declines memory mapping, so libtiff fetches its data through readProc.
int mapProc(thandle_t, void**, toff_t*) {
    return 0;
}
void unmapProc(thandle_t, void*, toff_t) {}

// Keeps the first message only, since later ones often just follow from it. Returning 1 tells
// libtiff that the message is dealt with, so its global handler does not print it as well.
int errorHandler(TIFF*, void* user, const char*, const char* format, va_list args) {
    auto* io = static_cast<TiffIo*>(user);
    if (!io->error[0]) std::vsnprintf(io->error, sizeof io->error, format, args);
    return 1;
}

// Warnings are dropped, and 1 again keeps them from the global handler. They leave io->error
// empty, which matters because writeTiff takes any text there as a failure.
int warningHandler(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// maxAlloc bounds every single block libtiff asks for (0: no bound).
TiffPtr openTiff(TiffIo* io, const char* name, const char* mode, tmsize_t maxAlloc = 0) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (maxAlloc > 0) TIFFOpenOptionsSetMaxSingleMemAlloc(options, maxAlloc);
    TIFFOpenOptionsSetErrorHandlerExtR(options, errorHandler, io);
    TIFFOpenOptionsSetWarningHandlerExtR(options, warningHandler, io);
    TIFF* tif = TIFFClientOpenExt(name, mode, io, readProc, writeProc, seekProc, closeProc,
                                  sizeProc, mapProc, unmapProc, options);
    // libtiff takes over the settings while opening, so the options can be freed whether or not
    // the open succeeded.
    TIFFOpenOptionsFree(options);
    return TiffPtr(tif);
}

// libtiff starts many messages with the file name, which our line already has.
const char* withoutName(const char* message, const char* path) {
    // With the path "a.tif", "a.tif: Bad tag" becomes "Bad tag", while "a.tiff: Bad tag" stays
    // whole because ": " does not follow the matched part. The result points into message and
    // lives as long as it does.
    const std::size_t length = std::strlen(path);
    if (std::strncmp(message, path, length) == 0 && std::strncmp(message + length, ": ", 2) == 0)
        return message + length + 2;
    return message;
}

// Reports the first libtiff message, or the fallback when there is none. It returns -1 so that
// callers can report and leave in one statement.
int readFailure(const char* path, const TiffIo& io, const char* fallback) {
    errorBox("cannot read '%s': corrupt TIFF data (%s)", path,
             io.error[0] ? withoutName(io.error, path) : fallback);
    return -1;
}

// What the direct path reads: 8/16-bit unsigned or 32-bit float grey or RGB,
// with or without extra samples, in strips or tiles, contiguous or planar.
struct TiffLayout {
    uint32_t width, height;
    uint16_t samplesPerPixel, bitsPerSample, sampleFormat, planar;
    // Filled in only once readTiff has settled on the direct path; the fields above come from the
    // file's tags.
    FileRowLayout row;
};

// Hands every stored piece of the image to take(y, x0, columns, plane, bytes):
// a row of a strip image (read as a scanline, so that no buffer is larger
// than a row whatever the strips hold), or a row of a tile (through one
// tile-sized buffer). Planar files come plane by plane.
template <class Take>
int forEachPiece(TIFF* tif, const TiffIo& io, const char* path, const TiffLayout& t,
                 RowProgress* progress, Take take) {
    const uint32_t planes = t.planar == PLANARCONFIG_SEPARATE ? t.samplesPerPixel : 1;
    const uint64_t steps = uint64_t{planes} * t.height;
    // Scales the work on all planes to one run over the image height, the range RowProgress was
    // given. With 3 planes of 100 rows, row 50 of plane 1 reports (100 + 50) * 100 / 300 = 50. The
    // 64-bit products avoid overflow, and the maximum avoids division by zero.
    auto report = [&](uint32_t plane, uint32_t y) {
        return progress->row(static_cast<int32_t>((uint64_t{plane} * t.height + y) * t.height /
                                                  std::max<uint64_t>(steps, 1)));
    };
    if (!TIFFIsTiled(tif)) {
        const tmsize_t rowSize = TIFFScanlineSize(tif);
        if (rowSize <= 0) return readFailure(path, io, "bad row size");
        std::unique_ptr<unsigned char[]> row(new unsigned char[static_cast<std::size_t>(rowSize)]);
        // Planes form the outer loop and rows ascend, because compressed strips decode front to
        // back; jumping between rows would force libtiff to start a strip again or fail.
        for (uint32_t plane = 0; plane < planes; ++plane)
            for (uint32_t y = 0; y < t.height; ++y) {
                if (!report(plane, y)) return kCancelled;
                if (TIFFReadScanline(tif, row.get(), y, static_cast<uint16_t>(plane)) < 0)
                    return readFailure(path, io, "short strip");
                take(y, 0u, t.width, plane, row.get());
            }
        return 0;
    }
    uint32_t tileWidth = 0, tileRows = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileRows);
    const tmsize_t tileSize = TIFFTileSize(tif);
    const tmsize_t tileRowSize = TIFFTileRowSize(tif);
    // The sizes come from the file. Requiring tileRowSize * tileRows to fit in tileSize keeps the
    // row pointers handed to take() inside the tile buffer.
    if (tileWidth == 0 || tileRows == 0 || tileSize <= 0 || tileRowSize <= 0 ||
        static_cast<uint64_t>(tileRowSize) * tileRows > static_cast<uint64_t>(tileSize))
        return readFailure(path, io, "bad tile size");
    // Compared before the allocation, so that a huge tile size in the header ends in a report
    // instead of a failed allocation.
    if (static_cast<uint64_t>(tileSize) > static_cast<uint64_t>(imageLimits().maxBytes)) {
        errorBox("cannot read '%s': its tiles need more than the memory available", path);
        return -1;
    }
    std::unique_ptr<unsigned char[]> tile(new unsigned char[static_cast<std::size_t>(tileSize)]);
    for (uint32_t plane = 0; plane < planes; ++plane)
        for (uint32_t y0 = 0; y0 < t.height; y0 += tileRows) {
            if (!report(plane, y0)) return kCancelled;
            // Tiles at the bottom edge reach past the image. With height 100 and 64 rows a tile,
            // the second band has min(64, 36) = 36 rows to hand on; the columns are cut in the
            // same way at the right edge.
            const uint32_t rows = std::min(tileRows, t.height - y0);
            for (uint32_t x0 = 0; x0 < t.width; x0 += tileWidth) {
                const uint32_t index =
                    TIFFComputeTile(tif, x0, y0, 0, static_cast<uint16_t>(plane));
                const tmsize_t got = TIFFReadEncodedTile(tif, index, tile.get(), tileSize);
                // Only the rows that lie in the image must have been decoded, so a bottom tile
                // that stops after them is accepted. Anything shorter would pass on bytes left
                // from the previous tile.
                if (got < 0 ||
                    static_cast<uint64_t>(got) < static_cast<uint64_t>(tileRowSize) * rows)
                    return readFailure(path, io, "short tile");
                const uint32_t columns = std::min(tileWidth, t.width - x0);
                for (uint32_t r = 0; r < rows; ++r)
                    take(y0 + r, x0, columns, plane, tile.get() + std::size_t(r) * tileRowSize);
                // Leaves before x0 += tileWidth can wrap around in 32 bits, which would start the
                // row again for very wide tiles. With width 100 and tiles of 64, x0 = 64 leaves 36
                // columns and ends here. The test on tileRows below does the same for y0.
                if (tileWidth >= t.width - x0) break;
            }
            if (tileRows >= t.height - y0) break;
        }
    return 0;
}

template <class T>
int readDirect(TIFF* tif, const TiffIo& io, const char* path, const TiffLayout& t,
               LoadedImage* image) {
    // A file with one sample per pixel has the same bytes either way, so it takes the contiguous
    // route even when marked as planar.
    const bool separate = t.planar == PLANARCONFIG_SEPARATE && t.samplesPerPixel > 1;
    const int32_t recordSamples = t.row.alpha ? 4 : 3;
    // Alpha comes first in a record pixel, so colour starts at index 1 when there is alpha and at
    // 0 otherwise.
    const int32_t first = t.row.alpha ? 1 : 0;
    unsigned char* pixels = image->pixels();
    const std::size_t stride = static_cast<std::size_t>(image->record.bytesPerLine);
    RowProgress progress("Reading", path, static_cast<int32_t>(t.height));
    const int result = forEachPiece(
        tif, io, path, t, &progress,
        [&](uint32_t y, uint32_t x0, uint32_t columns, uint32_t plane, const unsigned char* bytes) {
            const T* in = reinterpret_cast<const T*>(bytes);
            // The stride is in bytes and is applied before the cast, while x0 counts pixels and is
            // scaled by samples after it. For strips x0 is 0.
            T* out = reinterpret_cast<T*>(pixels + y * stride) + std::size_t(x0) * recordSamples;
            if (!separate) {
                fileToRecordRow(in, t.row, out, static_cast<int32_t>(columns));
                return;
            }
            // One sample of each pixel: colour to its place (grey to all three),
            // the first extra sample to alpha, further ones dropped.
            const int32_t colour = t.row.colourSamples;
            if (static_cast<int32_t>(plane) < colour) {
                for (uint32_t x = 0; x < columns; ++x, out += recordSamples) {
                    if (colour == 1)
                        out[first] = out[first + 1] = out[first + 2] = in[x];
                    else
                        out[first + plane] = in[x];
                }
            } else if (t.row.alpha && static_cast<int32_t>(plane) == colour) {
                for (uint32_t x = 0; x < columns; ++x, out += recordSamples) out[0] = in[x];
            }
        });
    // Contiguous rows are already finished, since fileToRecordRow was given the premultiplied flag
    // along with whole pixels. Separate planes deliver colour and alpha at different times, so the
    // division has to wait.
    if (result != 0 || !separate || !t.row.premultiplied) return result;
    // Associated alpha is divided out once every plane is in.
    const FileRowLayout layout = {3, 4, true, true};
    std::vector<T> row(std::size_t(t.width) * 4);
    for (uint32_t y = 0; y < t.height; ++y) {
        T* out = reinterpret_cast<T*>(pixels + y * stride);
        // Turns the record order (alpha first) into the file order (alpha last): samples 0 to 3
        // are taken from 1, 2, 3 and 0. The copy in row is needed because the conversion then
        // writes over the same record row. Grey has been spread to three colours by now, hence the
        // fixed layout of 3 colours in 4 samples.
        for (uint32_t x = 0; x < t.width; ++x)
            for (int k = 0; k < 4; ++k) row[4 * x + k] = out[4 * x + (k + 1) % 4];
        fileToRecordRow(row.data(), layout, out, static_cast<int32_t>(t.width));
    }
    return 0;
}

// Everything else libtiff can turn into 8-bit RGBA: palettes, bilevel and
// 2/4-bit grey, min-is-white, YCbCr, CMYK, Lab. Decoded a strip (or a row of
// tiles) at a time.
int readViaRgba(TIFF* tif, const TiffIo& io, const char* path, LoadedImage* image,
                uint64_t fileBytes, double maxRatio, double storedBits, bool headerOnly) {
    // libtiff writes its reason here without being told the size; 1024 bytes is what its RGBA
    // interface expects.
    char reason[1024] = "";
    if (!TIFFRGBAImageOK(tif, reason)) {
        errorBox("cannot read '%s': unsupported TIFF layout (%s)", path, reason);
        return -1;
    }
    TIFFRGBAImage rgba;
    if (!TIFFRGBAImageBegin(&rgba, tif, 0, reason)) {
        errorBox("cannot read '%s': unsupported TIFF layout (%s)", path, reason);
        return -1;
    }
    // Releases libtiff's decoding state on each return below. It is declared only after the Begin
    // call has succeeded, so there is always something to release.
    struct End {
        TIFFRGBAImage* rgba;
        ~End() { TIFFRGBAImageEnd(rgba); }
    } end{&rgba};
    const bool alpha = rgba.alpha != 0;
    const uint32_t width = rgba.width, height = rgba.height;
    if (!acceptSize(path, width, height, alpha ? 32 : 24, headerOnly)) return -1;
    // A header request ends before the length check and the allocation, so it costs no pixel
    // memory.
    if (headerOnly) {
        setHeaderSize(image, static_cast<int32_t>(width), static_cast<int32_t>(height),
                      alpha ? 32 : 24);
        return 0;
    }
    if (maxRatio > 0 && !fileCanHold(path, fileBytes, maxRatio, width, height, storedBits))
        return -1;
    uint32_t bandRows = 0;
    if (TIFFIsTiled(tif))
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &bandRows);
    else
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &bandRows);
    // Without a rows-per-strip tag libtiff's default is the largest 32-bit number, meaning one
    // strip for the whole image; the clamp turns that into the image height. It also lifts a
    // stored 0 to 1, without which the loop below would not advance.
    bandRows = std::clamp<uint32_t>(bandRows, 1, height);
    // The raster takes 4 bytes a pixel whatever the file's depth. The product is formed in 64 bits
    // so that it cannot wrap below the limit.
    if (uint64_t{bandRows} * width * 4 > static_cast<uint64_t>(imageLimits().maxBytes)) {
        errorBox("cannot read '%s': its strips need more than the memory available", path);
        return -1;
    }
    if (allocatePixels(image, static_cast<int32_t>(width), static_cast<int32_t>(height),
                       alpha ? 32 : 24) != 0)
        return -1;
    std::vector<uint32_t> raster(std::size_t(width) * bandRows);
    // Rows as stored: the orientation is applied with the EXIF one, for every layout.
    rgba.req_orientation = rgba.orientation;
    // libtiff hands out alpha associated, whatever the file stored.
    const FileRowLayout layout = {3, 4, alpha, true};
    std::vector<uint8_t> row(std::size_t(width) * 4);
    RowProgress progress("Reading", path, static_cast<int32_t>(height));
    for (uint32_t y0 = 0; y0 < height; y0 += bandRows) {
        if (!progress.row(static_cast<int32_t>(y0))) return kCancelled;
        const uint32_t rows = std::min(bandRows, height - y0);
        // Tells libtiff which stored row the band starts at. Bands begin on strip or tile
        // boundaries, so a strip need not be decoded for two bands.
        rgba.row_offset = static_cast<int>(y0);
        rgba.col_offset = 0;
        if (!TIFFRGBAImageGet(&rgba, raster.data(), width, rows))
            return readFailure(path, io, "cannot decode the image");
        for (uint32_t r = 0; r < rows; ++r) {
            for (uint32_t x = 0; x < width; ++x) {
                // libtiff packs a pixel into one 32-bit number; its macros take the samples out
                // independently of the machine's byte order.
                const uint32_t p = raster[std::size_t(r) * width + x];
                row[4 * x] = static_cast<uint8_t>(TIFFGetR(p));
                row[4 * x + 1] = static_cast<uint8_t>(TIFFGetG(p));
                row[4 * x + 2] = static_cast<uint8_t>(TIFFGetB(p));
                row[4 * x + 3] = static_cast<uint8_t>(TIFFGetA(p));
            }
            fileToRecordRow(row.data(), layout,
                            image->pixels() + std::size_t(y0 + r) * image->record.bytesPerLine,
                            static_cast<int32_t>(width));
        }
    }
    return 0;
}

// The most bytes one stored byte of a compression can decode to; 0 where no
// bound is known (JPEG, fax codes, ZSTD, ...: the size check is left out).
double maxRatioOf(uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE:
            return 1.0;
        case COMPRESSION_PACKBITS:
            return 64.0;  // two bytes repeat one byte 128 times
        case COMPRESSION_DEFLATE:
        case COMPRESSION_ADOBE_DEFLATE:
            return kDeflateRatio;
        // 4096 bytes from 1.5 stored bytes make 2730.7, rounded up so that a valid file is not
        // refused.
        case COMPRESSION_LZW:
            return 2731.0;  // a 12-bit code stands for at most 4096 bytes
        default:
            return 0.0;
    }
}

bool readAll(int fd, std::vector<unsigned char>* bytes) {
    struct stat info;
    // Starts from the beginning because writing left the offset elsewhere. The read moves it to
    // the end again, so whoever writes afterwards has to seek first.
    if (fstat(fd, &info) != 0 || lseek(fd, 0, SEEK_SET) != 0) return false;
    bytes->resize(static_cast<std::size_t>(info.st_size));
    TiffIo io = {fd, ""};
    return readProc(&io, bytes->data(), static_cast<tmsize_t>(bytes->size())) ==
           static_cast<tmsize_t>(bytes->size());
}

// EXIF goes into the finished file, where its directories get laid out: the
// file is read back, rewritten in memory and written over. -1 when reading or
// that write fails (the reason in io->error); a failure to add the EXIF
// itself is a note.
int addExif(TiffIo* io, const char* path, const std::vector<unsigned char>& exif) {
    std::vector<unsigned char> bytes;
    auto failed = [io] {
        if (!io->error[0]) std::snprintf(io->error, sizeof io->error, "%s", std::strerror(errno));
        return -1;
    };
    if (!readAll(io->fd, &bytes)) return failed();
    std::string reason;
    // When this fails, the file on disk has not been touched and is still a complete TIFF, so the
    // result counts as success without EXIF.
    if (!addTiffExif(&bytes, exif, &reason)) {
        noteMetadataLeftOut("EXIF", path, reason.c_str());
        return 0;
    }
    // The new bytes go over the old ones from the start, and the file is then cut to their length
    // so that no tail of the former content remains if they are fewer.
    if (lseek(io->fd, 0, SEEK_SET) != 0 ||
        writeProc(io, bytes.data(), static_cast<tmsize_t>(bytes.size())) !=
            static_cast<tmsize_t>(bytes.size()) ||
        ftruncate(io->fd, static_cast<off_t>(bytes.size())) != 0)
        return failed();
    return 0;
}

}  // namespace

int readTiff(std::FILE* file, const char* path, LoadedImage* image, bool headerOnly) {
    TiffIo io = {fileno(file), ""};
    // The descriptor's offset may be anywhere after earlier reads through the stream, so it is set
    // back before libtiff starts.
    lseek(io.fd, 0, SEEK_SET);
    struct stat info {};
    const uint64_t fileBytes = fstat(io.fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
    // The "m" in the mode turns off memory mapping. The allocation limit covers libtiff's own
    // buffers, whose sizes the file's tags determine.
    TiffPtr tif = openTiff(&io, path, "rm", static_cast<tmsize_t>(imageLimits().maxBytes));
    if (!tif) return readFailure(path, io, "cannot open");

    TiffLayout t = {};
    // libtiff has no default for this tag, so the value set here stands when the file lacks it.
    uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t compression = COMPRESSION_NONE;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &t.width) ||
        !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &t.height))
        return readFailure(path, io, "no image size");
    // Missing tags take the TIFF defaults. One of them is 1 bit per sample, so a file without that
    // tag goes through readViaRgba.
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &t.samplesPerPixel);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &t.bitsPerSample);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &t.sampleFormat);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &t.planar);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    uint16_t extraCount = 0;
    uint16_t* extraTypes = nullptr;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes);

    uint32_t iccSize = 0;
    void* iccBytes = nullptr;
    if (TIFFGetField(tif.get(), TIFFTAG_ICCPROFILE, &iccSize, &iccBytes))
        image->setIccProfile(static_cast<const unsigned char*>(iccBytes), iccSize);
    uint32_t xmpSize = 0;
    void* xmpBytes = nullptr;
    // The packet belongs to libtiff and goes away with the handle, so its bytes are copied, with
    // the length given because it need not end in a zero.
    if (TIFFGetField(tif.get(), TIFFTAG_XMLPACKET, &xmpSize, &xmpBytes) && xmpBytes)
        image->meta.xmp.assign(static_cast<const char*>(xmpBytes), xmpSize);
    float xResolution = 0.0f, yResolution = 0.0f;
    uint16_t resolutionUnit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_RESOLUTIONUNIT, &resolutionUnit);
    if (resolutionUnit != RESUNIT_NONE &&
        TIFFGetField(tif.get(), TIFFTAG_XRESOLUTION, &xResolution) &&
        TIFFGetField(tif.get(), TIFFTAG_YRESOLUTION, &yResolution) && xResolution > 0.0f &&
        yResolution > 0.0f) {
        // 100 pixels per centimetre become 254 per inch. Resolutions without a unit, or with
        // either value not above zero, leave the image's dpi fields alone.
        const double perInch = resolutionUnit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
        image->meta.xDpi = xResolution * perInch;
        image->meta.yDpi = yResolution * perInch;
    }
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
    // Only 1 to 8 are defined orientations; another value is treated as 1, the upright one.
    image->orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
    std::string exifReason;
    if (TIFFIsBigTIFF(tif.get())) {
        uint64_t exifDirectory = 0;
        if (TIFFGetField(tif.get(), TIFFTAG_EXIFIFD, &exifDirectory))
            noteMetadataLeftOut("EXIF", path, "BigTIFF files do not give it here");
    } else if (!readTiffExif(io.fd, &image->meta.exif, &exifReason)) {
        noteMetadataLeftOut("EXIF", path, exifReason.c_str());
    }

    // The bits a pixel takes in the file, for the check of the file's length.
    double storedBits = static_cast<double>(t.bitsPerSample) * t.samplesPerPixel;
    if (photometric == PHOTOMETRIC_YCBCR) {
        uint16_t across = 1, down = 1;
        TIFFGetFieldDefaulted(tif.get(), TIFFTAG_YCBCRSUBSAMPLING, &across, &down);
        const double block = std::max(1, across * down);
        // Subsampled colour is shared by a block of pixels. With 8 bits, 3 samples and 2 by 2
        // subsampling, a block holds 4 brightness and 2 colour samples: 8 * (4 + 2) / 4 = 12 bits
        // a pixel, not 24. Without this, sound files would look too short for their size.
        storedBits = t.bitsPerSample * (block + 2.0 * std::max(0, t.samplesPerPixel - 2)) / block;
    }
    const double maxRatio = maxRatioOf(compression);

    const int32_t colour = photometric == PHOTOMETRIC_RGB ? 3 : 1;
    // These layouts keep their sample depth. Whatever fails the test goes through libtiff's RGBA
    // conversion, which gives 8 bits a sample.
    const bool direct =
        (photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_MINISBLACK) &&
        t.samplesPerPixel >= colour && t.samplesPerPixel <= 16 &&
        ((t.sampleFormat == SAMPLEFORMAT_UINT && (t.bitsPerSample == 8 || t.bitsPerSample == 16)) ||
         (t.sampleFormat == SAMPLEFORMAT_IEEEFP && t.bitsPerSample == 32));
    if (!direct)
        return readViaRgba(tif.get(), io, path, image, fileBytes, maxRatio, storedBits, headerOnly);

    // A first extra sample of unspecified meaning is taken as alpha: that is
    // what RGB + 1 files mean in practice.
    const bool alpha = t.samplesPerPixel > colour;
    // Colour counts as premultiplied only when the file says so for its first extra sample; in
    // other cases alpha is taken as straight and nothing is divided out.
    const bool associated = alpha && extraCount > 0 && extraTypes[0] == EXTRASAMPLE_ASSOCALPHA;
    if (colour == 1)
        image->stored = std::string(alpha ? "grey and alpha, " : "grey, ") +
                        std::to_string(t.bitsPerSample) + "-bit";
    t.row = {colour, t.samplesPerPixel, alpha, associated};
    // Grey is widened to three colours in the record, so 16-bit grey with alpha needs 4 * 16 = 64
    // bits a pixel although the file stores 32.
    const int32_t bitsPerPixel = (alpha ? 4 : 3) * t.bitsPerSample;
    if (!acceptSize(path, t.width, t.height, bitsPerPixel, headerOnly)) return -1;
    if (headerOnly) {
        setHeaderSize(image, static_cast<int32_t>(t.width), static_cast<int32_t>(t.height),
                      bitsPerPixel);
        return 0;
    }
    // Compares the claimed size with what the file's length could decode to before memory is taken
    // for the pixels.
    if (maxRatio > 0 && !fileCanHold(path, fileBytes, maxRatio, t.width, t.height, storedBits))
        return -1;
    if (allocatePixels(image, static_cast<int32_t>(t.width), static_cast<int32_t>(t.height),
                       bitsPerPixel) != 0)
        return -1;
    if (t.bitsPerSample == 8) return readDirect<uint8_t>(tif.get(), io, path, t, image);
    if (t.bitsPerSample == 16) return readDirect<uint16_t>(tif.get(), io, path, t, image);
    return readDirect<float>(tif.get(), io, path, t, image);
}

int writeTiff(AtomicFile* out, const ImageRecord* image, const FileMetadata& meta) {
    const char* path = out->target().c_str();
    TiffIo io = {out->descriptor(), ""};
    // Classic TIFF addresses 4 GiB; larger images need BigTIFF.
    const bool big = image->dataSize > (int64_t(4000) << 20);
    TiffPtr tif = openTiff(&io, path, big ? "w8" : "w");
    auto failure = [&](const char* fallback) {
        errorBox("cannot write '%s': %s", path,
                 io.error[0] ? withoutName(io.error, path) : fallback);
        return -1;
    };
    if (!tif) return failure("cannot create the TIFF file");

    const int32_t sampleBytes = bytesPerSample(image);
    const bool alpha = recordHasAlpha(image);
    const uint16_t samples = alpha ? 4 : 3;
    const uint16_t bits = static_cast<uint16_t>(sampleBytes * 8);
    TIFF* t = tif.get();
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image->width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image->height));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT,
                 sampleBytes == 4 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    // The predictor tag belongs to the codec, so libtiff knows it only after the compression has
    // been set; the other order would be an error.
    TIFFSetField(t, TIFFTAG_PREDICTOR,
                 sampleBytes == 4 ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL);
    if (alpha) {
        // Declares the fourth sample as straight alpha, so that readers do not divide the colours
        // by it.
        const uint16_t kind = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    if (image->metadata.iccSize > 0 && image->metadata.iccProfile)
        TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(image->metadata.iccSize),
                     image->metadata.iccProfile);
    // The tag's count is 32 bits wide, so a longer packet is left out rather than cut.
    if (!meta.xmp.empty() && meta.xmp.size() <= UINT32_MAX)
        TIFFSetField(t, TIFFTAG_XMLPACKET, static_cast<uint32_t>(meta.xmp.size()), meta.xmp.data());
    if (meta.xDpi > 0.0 && meta.yDpi > 0.0) {
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(meta.xDpi));
        TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(meta.yDpi));
    }
    // The default strip size is worked out from the width, samples and depth, so these must be set
    // before this call.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    // The results of the calls above are not tested one by one: errorHandler leaves a message in
    // io.error if a tag is refused. The text is then never empty, so the fallback is not used.
    if (io.error[0]) return failure("");

    // Holds one packed file row, without the padding a record row may have. It is filled again for
    // each line, which matters because libtiff may change the buffer while encoding.
    std::vector<unsigned char> row(std::size_t(image->width) * samples * sampleBytes);
    RowProgress progress("Writing", path, image->height);
    for (int32_t y = 0; y < image->height; ++y) {
        if (!progress.row(y)) return kCancelled;
        const unsigned char* in = *image->data + std::size_t(y) * image->bytesPerLine;
        switch (sampleBytes) {
            case 1:
                recordToFileRow(in, alpha, alpha, row.data(), image->width);
                break;
            case 2:
                recordToFileRow(reinterpret_cast<const uint16_t*>(in), alpha, alpha,
                                reinterpret_cast<uint16_t*>(row.data()), image->width);
                break;
            default:
                recordToFileRow(reinterpret_cast<const float*>(in), alpha, alpha,
                                reinterpret_cast<float*>(row.data()), image->width);
                break;
        }
        if (TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0) < 0)
            return failure("write error");
    }
    if (!TIFFFlush(t) || io.error[0]) return failure("write error");
    // Closing may still write, and TIFFClose returns nothing, so a late failure shows only in
    // io.error. The handle must be gone before addExif rewrites the finished file; closeProc
    // leaves the descriptor open for that.
    tif.reset();
    if (io.error[0]) return failure("write error");
    if (!meta.exif.empty()) {
        if (big)
            noteMetadataLeftOut("EXIF", path, "BigTIFF files do not take it here");
        else if (addExif(&io, path, meta.exif) != 0)
            return failure("write error");
    }
    return 0;
}

}  // namespace kv::cli
