// TIFF through libtiff, on our own descriptor procedures so that reading and
// writing work on the already open (temporary) file and libtiff's messages
// end up in our one-line reports. The pixels of grey and RGB files, and all
// writing, go through the io library's reader and writer, which decode and
// encode strips and tiles on the thread pool.
#include <sys/mman.h>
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
#include "kvfilters/core/threads.h"
#include "kvfilters/io/image_formats.h"
#include "kvfilters/io/pixel_rows.h"
#include "kvfilters/io/tiff_reader.h"
#include "kvfilters/io/tiff_writer.h"

namespace kv::cli {
namespace {

// Client data that openTiff gives to libtiff, so each callback gets it back as its handle or user
// pointer. Reading and seeking go through the descriptor's one shared file offset, and error holds
// the first message as a terminated string; an empty one means that nothing has failed yet.
struct TiffIo {
    int fd;
    char error[256];
};

// Collects short reads until size bytes are there. End of file and a read error both end the loop,
// so the caller sees a count below size and has to treat that as the failure; an interrupted read
// is simply tried again.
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

// Has the signature libtiff asks for, but addExif also calls it directly to write the finished
// file. A return below size means failure, with the system's reason in io->error.
tmsize_t writeProc(thandle_t handle, void* buffer, tmsize_t size) {
    auto* io = static_cast<TiffIo*>(handle);
    tmsize_t done = 0;
    while (done < size) {
        const ssize_t n = write(io->fd, static_cast<const char*>(buffer) + done,
                                static_cast<std::size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // An earlier message stays, as it is closer to the cause than what follows from it.
            if (!io->error[0])
                std::snprintf(io->error, sizeof io->error, "%s", std::strerror(errno));
            break;
        }
        done += n;
    }
    return done;
}

// Moves the offset that readProc and writeProc then work at. The failure value has to be converted
// explicitly, because libtiff's toff_t is unsigned and expects all bits set for an error.
toff_t seekProc(thandle_t handle, toff_t offset, int whence) {
    const off_t at = lseek(static_cast<TiffIo*>(handle)->fd, static_cast<off_t>(offset), whence);
    return at < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(at);
}

int closeProc(thandle_t) {
    return 0;
}  // the caller owns the descriptor

// A failed fstat is reported as an empty file.
toff_t sizeProc(thandle_t handle) {
    struct stat info;
    return fstat(static_cast<TiffIo*>(handle)->fd, &info) == 0 ? static_cast<toff_t>(info.st_size)
                                                               : 0;
}

// Returning 0 tells libtiff that the file cannot be mapped, so it fetches data through readProc
// instead.
int mapProc(thandle_t, void**, toff_t*) {
    return 0;
}
void unmapProc(thandle_t, void*, toff_t) {}

// Keeps the first message, cut to the 255 characters that fit. The non-zero return marks it as
// handled, so libtiff does not pass it on to its global handler, which would print it.
int errorHandler(TIFF*, void* user, const char*, const char* format, va_list args) {
    auto* io = static_cast<TiffIo*>(user);
    if (!io->error[0]) std::vsnprintf(io->error, sizeof io->error, format, args);
    return 1;
}

// Drops warnings; the non-zero return keeps them from libtiff's global handler as well.
int warningHandler(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// maxAlloc bounds every single block libtiff asks for (0: no bound).
TiffPtr openTiff(TiffIo* io, const char* name, const char* mode, tmsize_t maxAlloc = 0) {
    // The options only carry settings into the open call. libtiff copies them, which is why they
    // can be freed before the handle is used, but io itself is kept by pointer and must outlive
    // the handle.
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (maxAlloc > 0) TIFFOpenOptionsSetMaxSingleMemAlloc(options, maxAlloc);
    TIFFOpenOptionsSetErrorHandlerExtR(options, errorHandler, io);
    TIFFOpenOptionsSetWarningHandlerExtR(options, warningHandler, io);
    // A null result becomes an empty TiffPtr, which the caller tests; the reason is then in
    // io->error.
    TIFF* tif = TIFFClientOpenExt(name, mode, io, readProc, writeProc, seekProc, closeProc,
                                  sizeProc, mapProc, unmapProc, options);
    TIFFOpenOptionsFree(options);
    return TiffPtr(tif);
}

// libtiff starts many messages with the file name, which our line already has.
const char* withoutName(const char* message, const char* path) {
    // For the path "a.tif", "a.tif: Not a TIFF file" becomes "Not a TIFF file", while "a.tiff:
    // bad" stays whole because ": " does not follow the path. The second comparison runs only
    // after the first matched, so it starts inside the message.
    const std::size_t length = std::strlen(path);
    if (std::strncmp(message, path, length) == 0 && std::strncmp(message + length, ": ", 2) == 0)
        return message + length + 2;
    return message;
}

// Returns -1 after showing the box, so that callers can pass its result straight on. The fallback
// is for failures where libtiff left no message.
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
    FileRowLayout row;
};

// The pixels of a layout the io library's reader takes, a band of whole
// block rows at a time: its blocks are decoded on the thread pool. RGB
// without alpha has the record's sample order and goes straight into the
// record; other layouts go through a band in file order.
int readPixels(int fd, const char* path, const TiffLayout& t, LoadedImage* image) {
    // The reader works on its own duplicate of the descriptor and its own libtiff handles, so the
    // handle that readTiff still has open is not used here.
    Expected<io::TiffReader> reader = io::TiffReader::openOn(fd, path, {0});
    // The reader's messages already start with "cannot read" and the path, so they are shown as
    // they are; only running out of memory gets a shorter text.
    auto failed = [&](const Error& error) {
        if (error.code == ErrorCode::noMemory)
            errorBox("cannot read '%s': out of memory", path);
        else
            errorBox("%s", error.message.c_str());
        return -1;
    };
    if (!reader) return failed(reader.error());
    const io::TiffInfo& info = reader->info();
    // The record was allocated from the size readTiff saw, and the reader has parsed the file
    // again by itself. With a different size the bands below would no longer match the record's
    // rows.
    if (uint32_t(info.width) != t.width || uint32_t(info.height) != t.height)
        return failed(failure(std::string("cannot read '") + path +
                              "': corrupt TIFF data (the image size changed)"));
    const std::size_t pixelBytes =
        std::size_t(info.channels) * std::size_t(bytesPerSample(info.type));
    const std::size_t rowBytes = std::size_t(info.width) * pixelBytes;
    // Every thread decodes tiles whole, two at a time: they must fit the memory
    // the run has.
    if (info.tiled && uint64_t(info.blockWidth) * uint64_t(info.blockHeight) * pixelBytes >
                          uint64_t(imageLimits().maxBytes) / uint64_t(2 * threadCount())) {
        errorBox("cannot read '%s': its tiles need more than the memory available", path);
        return -1;
    }
    constexpr std::size_t kBandBytes = std::size_t(8) << 20;
    const std::size_t blockRows = std::size_t(info.blockHeight);
    std::size_t bandRows = blockRows;
    // As many whole block rows as fit in 8 MiB, so that no block is decoded for two bands. Rows of
    // 12000 bytes in strips of 16 take 192000 bytes a strip; 43 strips fit, giving bands of 688
    // rows. A block row between 8 and 32 MiB is a band by itself, and a larger strip is cut: at
    // 12000 bytes a row, into bands of 699 rows.
    if (rowBytes * blockRows <= kBandBytes)
        bandRows = kBandBytes / (rowBytes * blockRows) * blockRows;
    else if (!info.tiled && rowBytes * blockRows > (std::size_t(32) << 20))
        bandRows = std::max<std::size_t>(1, kBandBytes / rowBytes);  // read row by row
    const int32_t band = int32_t(std::min<std::size_t>(bandRows, t.height));
    const bool sameOrder = info.channels == 3;
    Image rows;
    // One band buffer serves the whole image; it is allocated only for layouts whose samples need
    // rearranging.
    if (!sameOrder) {
        Expected<Image> made = Image::make(info.width, band, info.channels, info.type);
        if (!made) return failed(made.error());
        rows = std::move(*made);
    }
    // Describes the band and not the file: the reader has already dropped further extra samples,
    // hence info.channels, and has already divided associated alpha out, hence false. Passing the
    // file's own flag would divide a second time.
    const FileRowLayout layout = {t.row.colourSamples, info.channels, t.row.alpha, false};
    const std::size_t stride = std::size_t(image->record.bytesPerLine);
    RowProgress progress("Reading", path, int32_t(t.height));
    for (int32_t y = 0; y < int32_t(t.height); y += band) {
        // Asked before each band, so a cancelled read stops within one band; the rows already read
        // stay in the record.
        if (!progress.row(y)) return kCancelled;
        const int32_t count = std::min(band, int32_t(t.height) - y);
        unsigned char* to = image->pixels() + std::size_t(y) * stride;
        // Wrapped anew for each band because the last one can be shorter. The record's own stride
        // is passed on, as its rows may be padded.
        Expected<Image> target =
            sameOrder
                ? Image::wrap(to, info.width, count, 3, info.type, std::ptrdiff_t(stride), nullptr)
                : Image::wrap(rows.data(), info.width, count, info.channels, info.type,
                              rows.stride(), nullptr);
        if (!target) return failed(target.error());
        if (Expected<void> read = reader->readInto(0, y, &*target); !read)
            return failed(read.error());
        // The reader has already put these rows into the record.
        if (sameOrder) continue;
        for (int32_t r = 0; r < count; ++r) {
            unsigned char* out = to + std::size_t(r) * stride;
            // The record keeps the file's sample type, so both sides of the conversion use the
            // same one; the default case is 32-bit float.
            switch (info.type) {
                case SampleType::u8:
                    fileToRecordRow(rows.rowAs<uint8_t>(r), layout, out, info.width);
                    break;
                case SampleType::u16:
                    fileToRecordRow(rows.rowAs<uint16_t>(r), layout,
                                    reinterpret_cast<uint16_t*>(out), info.width);
                    break;
                default:
                    fileToRecordRow(rows.rowAs<float>(r), layout, reinterpret_cast<float*>(out),
                                    info.width);
                    break;
            }
        }
    }
    return 0;
}

// Everything else libtiff can turn into 8-bit RGBA: palettes, bilevel and
// 2/4-bit grey, min-is-white, YCbCr, CMYK, Lab. Decoded a strip (or a row of
// tiles) at a time.
int readViaRgba(TIFF* tif, const TiffIo& io, const char* path, LoadedImage* image,
                uint64_t fileBytes, double maxRatio, double storedBits, bool headerOnly) {
    // libtiff writes its reason into a buffer it takes to be 1024 bytes long, so this size must
    // not shrink.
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
    // Declared only after TIFFRGBAImageBegin succeeded, so that every later return, cancelling
    // included, releases what libtiff allocated, and nothing is released that was never set up.
    struct End {
        TIFFRGBAImage* rgba;
        ~End() { TIFFRGBAImageEnd(rgba); }
    } end{&rgba};
    const bool alpha = rgba.alpha != 0;
    const uint32_t width = rgba.width, height = rgba.height;
    if (!acceptSize(path, width, height, alpha ? 32 : 24, headerOnly)) return -1;
    if (headerOnly) {
        setHeaderSize(image, static_cast<int32_t>(width), static_cast<int32_t>(height),
                      alpha ? 32 : 24);
        return 0;
    }
    // A ratio of 0 means that maxRatioOf knows no bound, and the length check is skipped. It comes
    // before allocatePixels, so that a file too short for its claimed size costs no pixel memory.
    if (maxRatio > 0 && !fileCanHold(path, fileBytes, maxRatio, width, height, storedBits))
        return -1;
    // Bands follow the strips or tile rows, so that each one is decoded for one band only. A
    // missing rows-per-strip tag defaults to the largest 32-bit number, meaning one strip for the
    // image, which the clamp turns into the height; a 0 becomes 1, without which the loop below
    // would not advance.
    uint32_t bandRows = 0;
    if (TIFFIsTiled(tif))
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &bandRows);
    else
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &bandRows);
    bandRows = std::clamp<uint32_t>(bandRows, 1, height);
    // Computed in 64 bits: 16384 rows of 65536 pixels at 4 bytes are exactly 2 to the power of 32,
    // which would wrap to 0 in 32 bits and pass.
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
        // The last band may be shorter; the raster is reused and its remaining rows are left
        // unread.
        const uint32_t rows = std::min(bandRows, height - y0);
        // Tells libtiff which stored row the next call starts at; it does not advance this itself.
        rgba.row_offset = static_cast<int>(y0);
        rgba.col_offset = 0;
        if (!TIFFRGBAImageGet(&rgba, raster.data(), width, rows))
            return readFailure(path, io, "cannot decode the image");
        for (uint32_t r = 0; r < rows; ++r) {
            // The raster packs a pixel into one 32-bit number. Taking it apart with libtiff's
            // macros gives bytes in R, G, B, A order whatever the machine's byte order, which is
            // the order the layout above describes.
            for (uint32_t x = 0; x < width; ++x) {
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
        case COMPRESSION_LZW:
            // 12 bits are 1.5 bytes, and 4096 / 1.5 = 2730.7, rounded up so that the bound is
            // never too strict.
            return 2731.0;  // a 12-bit code stands for at most 4096 bytes
        default:
            return 0.0;
    }
}

// EXIF goes into the finished file, where its directories get laid out: the
// file, mapped, is rewritten in memory and written over. -1 when mapping or
// that write fails (the reason in io->error); a failure to add the EXIF
// itself is a note.
int addExif(TiffIo* io, const char* path, const std::vector<unsigned char>& exif) {
    // A message that writeProc left goes first; otherwise the reason comes from errno.
    auto failed = [io] {
        if (!io->error[0]) std::snprintf(io->error, sizeof io->error, "%s", std::strerror(errno));
        return -1;
    };
    struct stat info;
    // An empty file counts as a failure too, since mmap refuses a length of 0.
    if (fstat(io->fd, &info) != 0 || info.st_size <= 0) return failed();
    const std::size_t size = std::size_t(info.st_size);
    // Private and writable: exiv2 may change the bytes in place when the new
    // directories fit where the old ones were.
    void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, io->fd, 0);
    if (mapped == MAP_FAILED) return failed();
    std::string reason;
    bool written = false;
    // The callback receives the complete new file. written stays false when it is never called or
    // when one of its steps fails, which the end of the function turns into an error.
    const bool added = addTiffExif(
        static_cast<unsigned char*>(mapped), size, exif,
        [&](const unsigned char* bytes, std::size_t count) {
            // The order matters: the offset can be anywhere after the writer, so it goes back to 0
            // first, and the file is cut to the new length only after all bytes are written.
            // Without the cut, a result shorter than the old file would keep the old tail.
            written = lseek(io->fd, 0, SEEK_SET) == 0 &&
                      writeProc(io, const_cast<unsigned char*>(bytes), tmsize_t(count)) ==
                          tmsize_t(count) &&
                      ftruncate(io->fd, off_t(count)) == 0;
        },
        &reason);
    munmap(mapped, size);
    // The image is still delivered without its EXIF, so this is a note to the user and a success
    // for the caller.
    if (!added) {
        noteMetadataLeftOut("EXIF", path, reason.c_str());
        return 0;
    }
    return written ? 0 : failed();
}

}  // namespace

// Returns 0 on success, -1 after an error box, or kCancelled. The order is tags, metadata, choice
// of path, size checks, and only then allocation and pixels; with headerOnly it stops before the
// file length check and leaves the pixels unallocated.
int readTiff(std::FILE* file, const char* path, LoadedImage* image, bool headerOnly) {
    TiffIo io = {fileno(file), ""};
    lseek(io.fd, 0, SEEK_SET);
    struct stat info {};
    const uint64_t fileBytes = fstat(io.fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
    // The "m" turns off libtiff's memory mapping, and the memory limit also bounds what a corrupt
    // tag can make libtiff allocate. io is declared before the handle and so outlives it.
    TiffPtr tif = openTiff(&io, path, "rm", static_cast<tmsize_t>(imageLimits().maxBytes));
    if (!tif) return readFailure(path, io, "cannot open");

    TiffLayout t = {};
    uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t compression = COMPRESSION_NONE;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &t.width) ||
        !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &t.height))
        return readFailure(path, io, "no image size");
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &t.samplesPerPixel);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &t.bitsPerSample);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &t.sampleFormat);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &t.planar);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
    // Has no default in libtiff, so a missing tag leaves the min-is-black set above.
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
    // The packet is copied with its explicit length, as the tag's bytes need not end in a zero.
    if (TIFFGetField(tif.get(), TIFFTAG_XMLPACKET, &xmpSize, &xmpBytes) && xmpBytes)
        image->meta.xmp.assign(static_cast<const char*>(xmpBytes), xmpSize);
    float xResolution = 0.0f, yResolution = 0.0f;
    uint16_t resolutionUnit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_RESOLUTIONUNIT, &resolutionUnit);
    // Without a unit the two numbers give only the pixel's aspect, so no DPI is set. Values per
    // centimetre are scaled: 118.11 x 2.54 gives 300 DPI.
    if (resolutionUnit != RESUNIT_NONE &&
        TIFFGetField(tif.get(), TIFFTAG_XRESOLUTION, &xResolution) &&
        TIFFGetField(tif.get(), TIFFTAG_YRESOLUTION, &yResolution) && xResolution > 0.0f &&
        yResolution > 0.0f) {
        const double perInch = resolutionUnit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
        image->meta.xDpi = xResolution * perInch;
        image->meta.yDpi = yResolution * perInch;
    }
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
    // Values outside the eight defined orientations count as 1, rows stored top down and left to
    // right.
    image->orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
    std::string exifReason;
    // The EXIF reader is asked only for classic files. For a BigTIFF the note appears only when
    // the file really has an EXIF directory, so that others stay quiet.
    if (TIFFIsBigTIFF(tif.get())) {
        uint64_t exifDirectory = 0;
        if (TIFFGetField(tif.get(), TIFFTAG_EXIFIFD, &exifDirectory))
            noteMetadataLeftOut("EXIF", path, "BigTIFF files do not give it here");
    } else if (!readTiffExif(io.fd, &image->meta.exif, &exifReason)) {
        noteMetadataLeftOut("EXIF", path, exifReason.c_str());
    }

    // The bits a pixel takes in the file, for the check of the file's length.
    double storedBits = static_cast<double>(t.bitsPerSample) * t.samplesPerPixel;
    // Subsampled chroma is stored once per block of pixels. With 2 x 2 subsampling, 8 bits and 3
    // samples, a block holds 4 + 2 samples for 4 pixels: 8 x 6 / 4 = 12 bits a pixel instead of
    // 24. The lower bound of 1 avoids dividing by a zero from the tag.
    if (photometric == PHOTOMETRIC_YCBCR) {
        uint16_t across = 1, down = 1;
        TIFFGetFieldDefaulted(tif.get(), TIFFTAG_YCBCRSUBSAMPLING, &across, &down);
        const double block = std::max(1, across * down);
        storedBits = t.bitsPerSample * (block + 2.0 * std::max(0, t.samplesPerPixel - 2)) / block;
    }
    const double maxRatio = maxRatioOf(compression);

    const int32_t colour = photometric == PHOTOMETRIC_RGB ? 3 : 1;
    // Has to stay within what TiffReader accepts, since a file that passes here is not tried again
    // through RGBA when the reader refuses it.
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
    // Only the first extra sample is looked at, as it is the one taken for alpha; without the tag,
    // alpha counts as unassociated.
    const bool associated = alpha && extraCount > 0 && extraTypes[0] == EXTRASAMPLE_ASSOCALPHA;
    // The record holds grey as RGB, so the file's own form is noted here before it is lost.
    if (colour == 1)
        image->stored = std::string(alpha ? "grey and alpha, " : "grey, ") +
                        std::to_string(t.bitsPerSample) + "-bit";
    t.row = {colour, t.samplesPerPixel, alpha, associated};
    // Counted for the record and not the file: 16-bit grey with alpha takes 4 x 16 = 64 bits here,
    // though the file stores 32.
    const int32_t bitsPerPixel = (alpha ? 4 : 3) * t.bitsPerSample;
    if (!acceptSize(path, t.width, t.height, bitsPerPixel, headerOnly)) return -1;
    if (headerOnly) {
        setHeaderSize(image, static_cast<int32_t>(t.width), static_cast<int32_t>(t.height),
                      bitsPerPixel);
        return 0;
    }
    if (maxRatio > 0 && !fileCanHold(path, fileBytes, maxRatio, t.width, t.height, storedBits))
        return -1;
    if (allocatePixels(image, static_cast<int32_t>(t.width), static_cast<int32_t>(t.height),
                       bitsPerPixel) != 0)
        return -1;
    return readPixels(io.fd, path, t, image);
}

// Returns 0, -1 after an error box, or kCancelled. The pixels and the other metadata go through
// TiffWriter; EXIF is added afterwards to the finished file.
int writeTiff(AtomicFile* out, const ImageRecord* image, const FileMetadata& meta) {
    const char* path = out->target().c_str();
    const int32_t sampleBytes = bytesPerSample(image);
    const bool alpha = recordHasAlpha(image);
    // A record has three colour samples even when the picture was read from a grey file, so the
    // file is written as RGB or RGBA.
    const io::TiffShape shape{image->width, image->height, alpha ? 4 : 3,
                              sampleBytes == 1   ? SampleType::u8
                              : sampleBytes == 2 ? SampleType::u16
                                                 : SampleType::f32};
    // Strips of libtiff's default size, each encoded row by row: the bytes of
    // libtiff's own sequential writer, with the strips encoded on the pool.
    io::TiffWriteOptions options;
    options.compression = tiffOutput().compression;
    options.bigTiff = tiffOutput().bigTiff;
    options.tiled = false;
    options.rowByRow = true;
    if (image->metadata.iccSize > 0 && image->metadata.iccProfile) {
        const auto* icc = static_cast<const unsigned char*>(image->metadata.iccProfile);
        options.iccProfile.assign(icc, icc + image->metadata.iccSize);
    }
    // A larger packet is left out, since libtiff takes the tag's length as a 32-bit count.
    if (meta.xmp.size() <= UINT32_MAX) options.xmp = meta.xmp;
    // Resolution is written only when both directions are known.
    if (meta.xDpi > 0.0 && meta.yDpi > 0.0) {
        options.xDpi = meta.xDpi;
        options.yDpi = meta.yDpi;
    }
    // Declared before the writer because the writer's progress callback refers to it until the
    // end.
    RowProgress progress("Writing", path, image->height);
    options.progress = [&](int64_t written, int64_t total) {
        // Scales the writer's count to image rows: 5 of 20 done in an image of 3000 rows reports
        // row 750. The multiplication comes first, in 64 bits, so that the integer division loses
        // nothing early.
        return progress.row(static_cast<int32_t>(written * image->height / total));
    };
    auto failed = [&](const Error& error) {
        // Cancelling is the user's own choice and gets no error box. Messages that already name
        // the file are shown unchanged, so that the prefix does not appear twice.
        if (error.code == ErrorCode::cancelled) return kCancelled;
        if (error.message.starts_with("cannot write '"))
            errorBox("%s", error.message.c_str());
        else
            errorBox("cannot write '%s': %s", path, error.message.c_str());
        return -1;
    };
    Expected<io::TiffWriter> writer =
        io::TiffWriter::createOn(out->descriptor(), path, shape, std::move(options));
    if (!writer) return failed(writer.error());
    // The callback fills one file row from the record row of the same number. It touches nothing
    // but these two rows, so it does not depend on the order in which rows are asked for.
    const Expected<void> written =
        writer->writeRows(0, image->height, [&](int y, unsigned char* row) {
            const unsigned char* in = *image->data + std::size_t(y) * image->bytesPerLine;
            switch (sampleBytes) {
                case 1:
                    recordToFileRow(in, alpha, alpha, row, image->width);
                    break;
                case 2:
                    recordToFileRow(reinterpret_cast<const uint16_t*>(in), alpha, alpha,
                                    reinterpret_cast<uint16_t*>(row), image->width);
                    break;
                default:
                    recordToFileRow(reinterpret_cast<const float*>(in), alpha, alpha,
                                    reinterpret_cast<float*>(row), image->width);
                    break;
            }
            return true;
        });
    if (!written) return failed(written.error());
    // Has to come before the EXIF step, which maps the file and needs its directories complete on
    // disk.
    if (Expected<void> done = writer->finish(); !done) return failed(done.error());
    if (!meta.exif.empty()) {
        TiffIo io = {out->descriptor(), ""};
        // The writer is asked and not options, which was moved into it above.
        if (writer->bigTiff())
            noteMetadataLeftOut("EXIF", path, "BigTIFF files do not take it here");
        else if (addExif(&io, path, meta.exif) != 0)
            return failed(failure(io.error[0] ? io.error : "write error"));
    }
    return 0;
}

}  // namespace kv::cli
