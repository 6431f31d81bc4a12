#include "kvfilters/io/psd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/threads.h"
#include "kvfilters/platform/regular_file.h"
#include "kvfilters/platform/replace_file.h"
#include "kvfilters/platform/temp_file.h"

namespace kv {
namespace {

static_assert(std::endian::native == std::endian::little, "16-bit samples are swapped by hand");

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct HandleDeleter {
    void operator()(unsigned char** handle) const { freeHandle(handle); }
};
using HandlePtr = std::unique_ptr<unsigned char*, HandleDeleter>;

constexpr unsigned char kIptcRecordVersion[] = {0x1C, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02};
constexpr uint16_t kIccResource = 0x040F;
constexpr uint16_t kIptcResource = 0x0404;
constexpr uint16_t kModeRGB = 3;
constexpr uint16_t kModeLab = 9;
constexpr std::size_t kLayerInfoFixed = 48;         // E without the channels' share, no alpha
constexpr std::size_t kLayerInfoFixedMask = 68;     // the same with the layer mask data
constexpr uint64_t kMaxRowCount = 0xFFFF;           // a composite row's count is 2 bytes
constexpr uint64_t kMaxLargeRowCount = UINT32_MAX;  // 4 bytes in a large document
constexpr uint16_t kRawData = 0;
constexpr uint16_t kRunLength = 1;

// Why the last file routine of this family failed (lastPSDFileError).
std::string gFileError;

void noteFileError(std::string why) {
    gFileError = std::move(why);
}

// Reports message and keeps it as the reason.
void failWith(const char* message) {
    errorBox("%s", message);
    noteFileError(message);
}

uint16_t readU16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t readU32(const unsigned char* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Big-endian output that remembers whether every write arrived.
class Output {
  public:
    explicit Output(std::FILE* file) : file_(file) {}
    void bytes(const void* data, std::size_t size) {
        if (size && std::fwrite(data, 1, size, file_) != size && ok_) {
            ok_ = false;
            error_ = errno;
        }
    }
    void u8(unsigned value) {
        const unsigned char b = static_cast<unsigned char>(value);
        bytes(&b, 1);
    }
    void u16(unsigned value) {
        const unsigned char b[2] = {static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value)};
        bytes(b, 2);
    }
    void u32(uint64_t value) {
        const unsigned char b[4] = {
            static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
            static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
        bytes(b, 4);
    }
    void u64(uint64_t value) {
        u32(value >> 32);
        u32(value & 0xFFFFFFFFu);
    }
    // A length field: 8 bytes in a large document's layer section, else 4.
    void length(uint64_t value, bool large) { large ? u64(value) : u32(value); }
    void i32(int32_t value) { u32(static_cast<uint32_t>(value)); }
    void fill(unsigned char value, uint64_t count) {
        unsigned char chunk[4096];
        std::memset(chunk, value, sizeof chunk);
        while (count > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(count, sizeof chunk));
            bytes(chunk, n);
            count -= n;
        }
    }
    std::FILE* file() const { return file_; }
    bool ok() const { return ok_ && !std::ferror(file_); }
    // A write that went past the stream failed with error.
    void failed(int error) {
        if (!ok_) return;
        ok_ = false;
        error_ = error;
    }
    // Reports "Error Writing Image File" with the system's reason of the
    // first write that failed as the kept reason.
    void reportFailure() const {
        errorBox("Error Writing Image File");
        noteFileError(std::strerror(error_ ? error_ : EIO));
    }

  private:
    std::FILE* file_;
    bool ok_ = true;
    int error_ = 0;
};

// The pixel layout of an image the writers accept, or null after a message
// when the record cannot be written as it stands.
const PixelLayout* writableLayout(const ImageRecord* image) {
    const PixelLayout* layout = findPixelLayout(image->bitsPerPixel);
    const int32_t bits = image->bitsPerPixel;
    if (!layout || (bits != 24 && bits != 32 && bits != 48 && bits != 64)) {
        errorBox("Unsupported Pixel Size: %d", bits);
        noteFileError("Unsupported Pixel Size: " + std::to_string(bits));
        return nullptr;
    }
    // The pixel block must hold every row that the size fields promise.
    const int64_t rowBytes = int64_t{image->width} * layout->bytesPerPixel;
    const bool sized = image->width >= 0 && image->height >= 0 && image->bytesPerLine >= rowBytes;
    const bool empty = image->width == 0 || image->height == 0;
    const bool held =
        empty || (image->data && *image->data &&
                  image->dataSize >= int64_t{image->bytesPerLine} * (image->height - 1) + rowBytes);
    if (!sized || !held) {
        failWith("Error Writing Image File");
        return nullptr;
    }
    if (image->width > kPSBLargestSide || image->height > kPSBLargestSide) {
        failWith("Image too large for a PSD file");
        return nullptr;
    }
    return layout;
}

int32_t depthOf(const PixelLayout& layout) {
    return layout.bytesPerSample * 8;
}
uint16_t modeOf(const ImageRecord* image) {
    return image->dataFormat == 1 ? kModeLab : kModeRGB;
}

constexpr char kSignature[4] = {'8', 'B', 'P', 'S'};

// `signature` false leaves its four bytes 0, for a writer that puts it in
// last (see writeBufferFile).
void writeHeader(Output& out, int channels, int32_t rows, int32_t columns, int32_t depth,
                 uint16_t mode, bool signature = true) {
    const char none[4] = {};
    out.bytes(signature ? kSignature : none, 4);
    out.u16(isLargeDocument(columns, rows) ? 2 : 1);
    out.fill(0, 6);
    out.u16(static_cast<unsigned>(channels));
    out.i32(rows);
    out.i32(columns);
    out.u16(static_cast<unsigned>(depth));
    out.u16(mode);
}

void writeResourceBlockHead(Output& out, uint16_t id, uint32_t size) {
    out.bytes("8BIM", 4);
    out.u16(id);
    out.u16(0);  // empty name, padded to an even length
    out.u32(size);
}

// The further resources a caller gave; none when count is not positive.
struct Extras {
    const PSDResource* list;
    int32_t count;
};

uint64_t resourceBlockSize(uint32_t size) {
    return 12 + uint64_t{size} + (size & 1);
}

// Colour-management profile (when the image has one), the caller's further
// resources, and the IPTC-NAA block with the record version and the signature.
void writeImageResources(Output& out, const ImageRecord* image, Extras extras) {
    const ImageMetadata& meta = image->metadata;
    const bool icc = meta.iccSize > 0 && meta.iccProfile;
    const uint32_t iccSize = icc ? static_cast<uint32_t>(meta.iccSize) : 0;
    const uint32_t signatureLength = static_cast<uint32_t>(std::strlen(kPSDSignature));
    const uint32_t iptcSize = sizeof kIptcRecordVersion + 5 + signatureLength;
    uint64_t length = resourceBlockSize(iptcSize);
    if (icc) length += resourceBlockSize(iccSize);
    for (int32_t i = 0; i < extras.count; ++i) length += resourceBlockSize(extras.list[i].size);
    out.u32(length);
    if (icc) {
        writeResourceBlockHead(out, kIccResource, iccSize);
        out.bytes(meta.iccProfile, iccSize);
        if (iccSize & 1) out.u8(0);
    }
    for (int32_t i = 0; i < extras.count; ++i) {
        const PSDResource& r = extras.list[i];
        writeResourceBlockHead(out, r.id, r.size);
        out.bytes(r.data, r.size);
        if (r.size & 1) out.u8(0);
    }
    writeResourceBlockHead(out, kIptcResource, iptcSize);
    out.bytes(kIptcRecordVersion, sizeof kIptcRecordVersion);
    const unsigned char signatureHead[3] = {0x1C, 0x02, 0x7A};
    out.bytes(signatureHead, 3);
    out.u16(signatureLength);
    out.bytes(kPSDSignature, signatureLength);
    if (iptcSize & 1) out.u8(0);
}

const unsigned char* firstByte(const ImageRecord* image) {
    return image->data ? *image->data : nullptr;
}

// Copies sample `sample` of each pixel of the record rows and columns of
// [top, bottom) x [left, right) into plane, 16-bit samples big-endian.
void extractPlane(const ImageRecord* image, const PixelLayout& layout, int32_t sample, int32_t top,
                  int32_t bottom, int32_t left, int32_t right, unsigned char* plane) {
    if (top >= bottom || left >= right) return;
    const unsigned char* base = firstByte(image);
    const int32_t bps = layout.bytesPerSample;
    for (int32_t y = top; y < bottom; ++y) {
        const unsigned char* pixel = base + int64_t{image->bytesPerLine} * y +
                                     int64_t{left} * layout.bytesPerPixel + sample * bps;
        for (int32_t x = left; x < right; ++x, pixel += layout.bytesPerPixel) {
            if (bps == 1) {
                *plane++ = pixel[0];
            } else {
                *plane++ = pixel[1];
                *plane++ = pixel[0];
            }
        }
    }
}

// Writes one plane of the whole record through a plane-sized work buffer.
bool writeWholePlane(Output& out, const ImageRecord* image, const PixelLayout& layout,
                     int32_t sample) {
    const std::size_t size =
        std::size_t(image->width) * std::size_t(image->height) * std::size_t(layout.bytesPerSample);
    HandlePtr buffer(allocHandle(size));
    if (!buffer) {
        failWith("Not Enough Memory");
        return false;
    }
    extractPlane(image, layout, sample, 0, image->height, 0, image->width, *buffer);
    out.bytes(*buffer, size);
    return true;
}

// Closes a written file. A failed write (already reported) or a failed close
// removes the file, when it is a plain file (never a device such as /dev/full).
int32_t finish(FilePtr file, int32_t result, const char* path) {
    struct stat info {};
    const bool plain = ::fstat(::fileno(file.get()), &info) == 0 && S_ISREG(info.st_mode);
    const bool closed = std::fclose(file.release()) == 0;
    const int error = errno;
    if (result == 0 && closed) return 0;
    if (result == 0) {
        errorBox("Error Writing Image File");
        noteFileError(std::strerror(error));
    }
    if (plain) ::unlink(path);
    return -1;
}

// Rows of a band, the pool's unit of plane work: about 2 MB of the record.
int32_t bandRows(const ImageRecord* image) {
    constexpr int64_t kBandBytes = int64_t{2} << 20;
    const int64_t line = std::max<int64_t>(image->bytesPerLine, 1);
    return int32_t(std::clamp<int64_t>(kBandBytes / line, 1, std::max(image->height, 1)));
}

bool writeAll(int fd, const unsigned char* data, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        size -= std::size_t(n);
        offset += n;
    }
    return true;
}

bool readAll(int fd, unsigned char* data, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, data, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= std::size_t(n);
        offset += n;
    }
    return true;
}

// Rows top .. bottom - 1 of the red, green, blue and (kSamples 4) alpha
// planes, in that order, into planes[0 .. kSamples - 1], 16-bit samples
// big-endian; one sweep over the pixels for all planes.
template <int kBytes, int kSamples>
void splitRows(const ImageRecord* image, int32_t top, int32_t bottom,
               unsigned char* const* planes) {
    const unsigned char* base = firstByte(image);
    const std::size_t width = std::size_t(image->width);
    const std::size_t rowBytes = width * kBytes;
    for (int32_t y = top; y < bottom; ++y) {
        const unsigned char* pixel = base + int64_t{image->bytesPerLine} * y;
        unsigned char* out[kSamples];
        for (int k = 0; k < kSamples; ++k) out[k] = planes[k] + rowBytes * std::size_t(y - top);
        for (std::size_t x = 0; x < width; ++x) {
            for (int k = 0; k < kSamples; ++k) {
                // Alpha comes first in a pixel and last in the file.
                const int sample = kSamples == 4 ? (k + 1) % 4 : k;
                const unsigned char* from = pixel + (x * kSamples + sample) * kBytes;
                if (kBytes == 1) {
                    out[k][x] = from[0];
                } else {
                    out[k][2 * x] = from[1];
                    out[k][2 * x + 1] = from[0];
                }
            }
        }
    }
}

// f.template operator()<bytes, samples>() for the layout: three samples, or
// four with alpha, of 8 or 16 bits (the layouts the writers and the reader
// take).
template <class F>
void forLayout(const PixelLayout& layout, F&& f) {
    const bool alpha = hasAlpha(layout);
    if (layout.bytesPerSample == 1)
        alpha ? f.template operator()<1, 4>() : f.template operator()<1, 3>();
    else
        alpha ? f.template operator()<2, 4>() : f.template operator()<2, 3>();
}

void splitRows(const ImageRecord* image, const PixelLayout& layout, int32_t top, int32_t bottom,
               unsigned char* const* planes) {
    forLayout(layout, [&]<int kBytes, int kSamples>() {
        splitRows<kBytes, kSamples>(image, top, bottom, planes);
    });
}

// The reverse of splitRows: rows top .. bottom - 1 of the planes into the
// record's pixels.
template <int kBytes, int kSamples>
void joinRows(const ImageRecord* record, int32_t top, int32_t bottom,
              const unsigned char* const* planes) {
    unsigned char* base = *record->data;
    const std::size_t width = std::size_t(record->width);
    const std::size_t rowBytes = width * kBytes;
    for (int32_t y = top; y < bottom; ++y) {
        unsigned char* pixel = base + int64_t{record->bytesPerLine} * y;
        const unsigned char* in[kSamples];
        for (int k = 0; k < kSamples; ++k) in[k] = planes[k] + rowBytes * std::size_t(y - top);
        for (std::size_t x = 0; x < width; ++x) {
            for (int k = 0; k < kSamples; ++k) {
                const int sample = kSamples == 4 ? (k + 1) % 4 : k;
                unsigned char* to = pixel + (x * kSamples + sample) * kBytes;
                if (kBytes == 1) {
                    to[0] = in[k][x];
                } else {
                    to[0] = in[k][2 * x + 1];
                    to[1] = in[k][2 * x];
                }
            }
        }
    }
}

void joinRows(const ImageRecord* record, const PixelLayout& layout, int32_t top, int32_t bottom,
              const unsigned char* const* planes) {
    forLayout(layout, [&]<int kBytes, int kSamples>() {
        joinRows<kBytes, kSamples>(record, top, bottom, planes);
    });
}

// The file's pages from offset on for size bytes, present and writable in a
// mapping whose first byte is the file's byte mapStart. An error (the disk
// full, an input error) is returned here where a write to the pages would
// raise a signal.
bool populate(unsigned char* map, off_t mapStart, off_t offset, std::size_t size) {
    static const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    const std::size_t from = std::size_t(offset - mapStart) / page * page;
    const std::size_t to = std::size_t(offset - mapStart) + size;
    return ::madvise(map + from, to - from, MADV_POPULATE_WRITE) == 0;
}

// A shared, writable mapping of part of a file; `at` stays null when the
// system refuses it.
struct FileMapping {
    unsigned char* at = nullptr;
    std::size_t size = 0;

    void map(int fd, off_t offset, std::size_t bytes) {
        void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
        if (mapped == MAP_FAILED) return;
        at = static_cast<unsigned char*>(mapped);
        size = bytes;
    }
    void unmap() {
        if (at) ::munmap(at, size);
        at = nullptr;
    }
    ~FileMapping() { unmap(); }
};

// Writes the red, green, blue and, with alpha, the alpha plane of the whole
// record one after the other, from the stream's position on. Into a regular
// file they go by bands of rows on the pool, each band's rows of every plane
// at their place in the file: with `inPlace` (the file was there before, so
// its pages are most likely cached) and several threads straight into the
// file's pages through a mapping, which the threads fill side by side where
// writes into one file go one at a time; else through a buffer per thread.
// Elsewhere plane by plane on this thread. False after a message when memory
// is short.
bool writePlanes(Output& out, const ImageRecord* image, const PixelLayout& layout, bool inPlace) {
    const bool alpha = hasAlpha(layout);
    const int32_t count = alpha ? 4 : 3;
    std::FILE* file = out.file();
    const int fd = ::fileno(file);
    struct stat info {};
    const off_t start = std::fflush(file) == 0 ? ::ftello(file) : off_t(-1);
    if (fd < 0 || start < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int32_t samples[4] = {alpha ? 1 : 0, alpha ? 2 : 1, alpha ? 3 : 2, 0};
        for (int32_t k = 0; k < count; ++k)
            if (!writeWholePlane(out, image, layout, samples[k])) return false;
        return true;
    }
    const std::size_t rowBytes = std::size_t(image->width) * std::size_t(layout.bytesPerSample);
    const std::size_t planeSize = rowBytes * std::size_t(image->height);
    const off_t total = off_t(planeSize * std::size_t(count));
    const int32_t band = bandRows(image);
    const int32_t bands = (image->height + band - 1) / band;
    const int32_t slots = rowSlots(bands, 1);
    const std::size_t bandBytes = rowBytes * std::size_t(band);
    // The file's blocks are taken before the planes are written: a full disk
    // fails here, and the writes below need not reserve blocks page by page.
    // File systems without the call are written as they are.
    bool allocated = false;
    if (total > 0) {
        if (::fallocate(fd, 0, start, total) == 0) {
            allocated = true;
        } else if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINTR) {
            out.failed(errno);
            return true;
        }
    }
    static const off_t page = off_t(::sysconf(_SC_PAGESIZE));
    const off_t mapStart = start / page * page;
    const std::size_t mapSize = std::size_t(start + total - mapStart);
    FileMapping mapping;
    if (inPlace && allocated && slots > 1) mapping.map(fd, mapStart, mapSize);
    if (mapping.at && total > 0 && !populate(mapping.at, mapStart, start, 1)) {
        // Systems that cannot make pages present on request are written
        // through buffers.
        if (errno != EINVAL) {
            out.failed(errno);
            return true;
        }
        mapping.unmap();
    }
    unsigned char* const map = mapping.at;
    HandlePtr buffer;
    if (!map) {
        buffer.reset(allocHandle(std::max<std::size_t>(bandBytes * std::size_t(count * slots), 1)));
        if (!buffer) {
            failWith("Not Enough Memory");
            return false;
        }
    }
    std::atomic<int> error{0};
    RowJob job;
    job.first = 0;
    job.last = bands;
    job.slots = slots;
    job.row = [&](int32_t item, int32_t slot) {
        const int32_t top = item * band, bottom = std::min(top + band, image->height);
        const std::size_t size = rowBytes * std::size_t(bottom - top);
        auto offsetOf = [&](int32_t plane) {
            return start + off_t(planeSize * std::size_t(plane) + rowBytes * std::size_t(top));
        };
        unsigned char* planes[4];
        bool ok = true;
        for (int32_t k = 0; k < count; ++k) {
            if (map) {
                planes[k] = map + (offsetOf(k) - mapStart);
                ok = ok && populate(map, mapStart, offsetOf(k), size);
            } else {
                planes[k] = *buffer + bandBytes * std::size_t(slot * count + k);
            }
        }
        if (ok) splitRows(image, layout, top, bottom, planes);
        for (int32_t k = 0; ok && !map && k < count; ++k)
            ok = writeAll(fd, planes[k], size, offsetOf(k));
        if (ok) return true;
        int expected = 0;
        error.compare_exchange_strong(expected, errno ? errno : EIO);
        return false;
    };
    if (runRows(job).stop != RowOutcome::kDone) out.failed(error.load() ? error.load() : EIO);
    if (::fseeko(file, start + total, SEEK_SET) != 0) out.failed(errno);
    return true;
}

// How a flat file is written: with `overwrite` the file held older contents
// (whose pages are likely cached), which are written over in place and cut
// off at the end; with `signatureLast` the file's signature is written once
// everything else has arrived, so that a write cut short (the process killed)
// leaves a file that no reader takes for an image.
struct FlatWrite {
    bool overwrite = false;
    bool signatureLast = false;
};

int32_t writeFlatTo(Output& out, const ImageRecord* image, const PixelLayout& layout, Extras extras,
                    FlatWrite how = {}) {
    const bool alpha = hasAlpha(layout);
    std::FILE* file = out.file();
    const off_t headerAt = how.signatureLast ? ::ftello(file) : off_t(0);
    writeHeader(out, alpha ? 4 : 3, image->height, image->width, depthOf(layout), modeOf(image),
                !how.signatureLast);
    out.u32(0);  // colour mode data
    writeImageResources(out, image, extras);
    out.length(0, isLargeDocument(image->width, image->height));  // layer and mask information
    out.u16(0);                                                   // raw image data
    if (!writePlanes(out, image, layout, how.overwrite)) return -1;
    if (out.ok() && (how.overwrite || how.signatureLast)) {
        const int fd = ::fileno(file);
        if (std::fflush(file) != 0)
            out.failed(errno);
        else if (how.overwrite && ::ftruncate(fd, ::ftello(file)) != 0)
            out.failed(errno);
        else if (how.signatureLast &&
                 (headerAt < 0 || !writeAll(fd, reinterpret_cast<const unsigned char*>(kSignature),
                                            sizeof kSignature, headerAt)))
            out.failed(errno ? errno : EIO);
    }
    if (!out.ok()) {
        out.reportFailure();
        return -1;
    }
    return 0;
}

bool pixelIsZero(const unsigned char* pixel, int32_t bytes) {
    for (int32_t i = 0; i < bytes; ++i)
        if (pixel[i]) return false;
    return true;
}

// Smallest rectangle holding every pixel with a non-zero sample; the whole
// image when there is none.
PixelRect occupiedRect(const ImageRecord* image, const PixelLayout& layout) {
    const PixelRect whole{0, image->height, 0, image->width};
    if (image->width == 0 || image->height == 0) return whole;
    PixelRect r{image->height, 0, image->width, 0};
    const unsigned char* base = firstByte(image);
    for (int32_t y = 0; y < image->height; ++y) {
        const unsigned char* row = base + int64_t{image->bytesPerLine} * y;
        for (int32_t x = 0; x < image->width; ++x) {
            if (pixelIsZero(row + int64_t{x} * layout.bytesPerPixel, layout.bytesPerPixel))
                continue;
            r.top = std::min(r.top, y);
            r.bottom = std::max(r.bottom, y + 1);
            r.left = std::min(r.left, x);
            r.right = std::max(r.right, x + 1);
        }
    }
    if (r.bottom == 0) return whole;
    return r;
}

// Every alpha sample 0 or full scale, and at least one full scale.
bool isCleanMask(const ImageRecord* image, const PixelLayout& layout) {
    if (!hasAlpha(layout) || image->width == 0 || image->height == 0) return false;
    const unsigned full = layout.bytesPerSample == 1 ? 0xFFu : 0xFFFFu;
    const unsigned char* base = firstByte(image);
    bool some = false;
    for (int32_t y = 0; y < image->height; ++y) {
        const unsigned char* pixel = base + int64_t{image->bytesPerLine} * y;
        for (int32_t x = 0; x < image->width; ++x, pixel += layout.bytesPerPixel) {
            unsigned a = pixel[0];
            if (layout.bytesPerSample == 2) {
                uint16_t a16;
                std::memcpy(&a16, pixel, 2);
                a = a16;
            }
            if (a != 0 && a != full) return false;
            some = some || a == full;
        }
    }
    return some;
}

void writeRect(Output& out, const PixelRect& r) {
    out.i32(r.top);
    out.i32(r.left);
    out.i32(r.bottom);
    out.i32(r.right);
}

// The composite's row of `bytes` white bytes, run-length coded: runs of 128
// (0x81, 0xFF), then the rest (1 - rest, 0xFF; 0x00, 0xFF for one byte).
std::size_t encodeWhiteRow(uint64_t bytes, unsigned char* row) {
    std::size_t n = 0;
    while (bytes > 128) {
        row[n++] = 0x81;
        row[n++] = 0xFF;
        bytes -= 128;
    }
    if (bytes > 0) {
        row[n++] = static_cast<unsigned char>(1 - static_cast<int>(bytes));
        row[n++] = 0xFF;
    }
    return n;
}

uint64_t whiteRowCount(uint64_t bytes) {
    return 2 * ((bytes + 127) / 128);
}

int32_t writeLayeredTo(Output& out, const ImageRecord* image, const PixelLayout& layout,
                       const PixelRect& rect, int32_t rows, int32_t columns, uint64_t planeSize,
                       Extras extras) {
    const bool alpha = hasAlpha(layout);
    const bool clean = isCleanMask(image, layout);
    const bool large = isLargeDocument(columns, rows);
    const int channels = alpha ? 5 : 3;
    // A large document's channel lengths take 8 bytes, not 4.
    const uint64_t lengthBytes = large ? 8 : 4;
    uint64_t e =
        (planeSize + 4 + lengthBytes) * channels + (alpha ? kLayerInfoFixedMask : kLayerInfoFixed);
    const bool pad = e & 1;
    e += pad;

    writeHeader(out, 3, rows, columns, depthOf(layout), modeOf(image));
    out.u32(0);  // colour mode data
    writeImageResources(out, image, extras);

    out.length(e + lengthBytes + 4, large);
    out.length(e, large);
    out.u16(1);  // one layer
    writeRect(out, rect);
    out.u16(static_cast<unsigned>(channels));
    const int ids[5] = {0, 1, 2, -1, -2};
    for (int c = 0; c < channels; ++c) {
        out.u16(static_cast<uint16_t>(ids[c]));
        out.length(planeSize + 2, large);
    }
    out.bytes("8BIMnorm", 8);
    out.u8(255);  // opacity
    out.u8(0);    // clipping
    out.u8(clean ? 1 : 0);
    out.u8(0);  // filler
    out.u32(alpha ? 32 : 12);
    if (alpha) {
        out.u32(20);
        writeRect(out, rect);
        out.u8(0);  // default colour
        out.u8(0);  // flags
        out.u16(0);
    } else {
        out.u32(0);
    }
    out.u32(0);  // blending ranges
    out.u8(3);
    out.bytes("L01", 3);

    const int32_t first = alpha ? 1 : 0;
    for (int32_t k = 0; k < 3; ++k)
        if (writeChannelData(out.file(), image, first + k, &rect) != 0) return -1;
    if (alpha) {
        if (clean) {
            if (writeChannelData(out.file(), image, 0, &rect) != 0) return -1;
        } else {
            out.u16(0);
            out.fill(0xFF, planeSize);
        }
        if (writeChannelData(out.file(), image, 0, &rect) != 0) return -1;
    }
    if (pad) out.u8(0);
    out.u32(0);  // global layer mask info

    const uint64_t rowBytes = uint64_t(columns) * layout.bytesPerSample;
    HandlePtr row(allocHandle(static_cast<std::size_t>(whiteRowCount(rowBytes))));
    if (!row) {
        errorBox("Not enough memory");
        return -1;
    }
    const std::size_t count = encodeWhiteRow(rowBytes, *row);
    out.u16(1);  // run-length coded
    for (int64_t i = 0; i < int64_t{3} * rows; ++i)
        large ? out.u32(count) : out.u16(static_cast<unsigned>(count));
    for (int64_t i = 0; i < int64_t{3} * rows; ++i) out.bytes(*row, count);
    if (!out.ok()) {
        out.reportFailure();
        return -1;
    }
    return 0;
}

// Path of the buffer file of name, or empty after the message.
std::string bufferPath(const char* name) {
    std::string reason;
    std::string path = tempFileName(name, &reason);
    if (path.empty() && !isPlainFileName(name))
        errorBox("Invalid buffer name \"%s\" (a plain file name is needed)", name ? name : "");
    else if (path.empty())  // a long name is cut so that the reason still shows
        errorBox("Buffer %.64s%s: %s", name, std::strlen(name) > 64 ? "..." : "", reason.c_str());
    noteFileError(reason);
    return path;
}

// Buffer files lie in the user's own folder; one that is a link or belongs to
// someone else was not made by this user's runs and is not read.
constexpr ReadChecks kBufferChecks{true, true};

// Waits for a buffer file's lock, shared (LOCK_SH) to read it, exclusive
// (LOCK_EX) to write it: a buffer is written over in place, so a run that
// reads it while another writes it would read parts of both, and two that
// write it at once would cut each other's file short under the other's
// mapping. A file system without locks is used unlocked.
void lockFile(int fd, int how) {
    while (::flock(fd, how) != 0 && errno == EINTR) {
    }
}

}  // namespace

bool unpackPSDRow(const unsigned char* packed, std::size_t count, unsigned char* row,
                  uint64_t rowBytes) {
    std::size_t in = 0;
    uint64_t out = 0;
    while (in < count) {
        const int head = static_cast<int8_t>(packed[in++]);
        if (head >= 0) {
            const std::size_t n = static_cast<std::size_t>(head) + 1;
            if (n > count - in || n > rowBytes - out) return false;
            std::memcpy(row + out, packed + in, n);
            in += n;
            out += n;
        } else if (head != -128) {
            const std::size_t n = static_cast<std::size_t>(1 - head);
            if (in == count || n > rowBytes - out) return false;
            std::memset(row + out, packed[in++], n);
            out += n;
        }
    }
    return out == rowBytes;
}

int32_t ParsePSDHeader(const unsigned char* header, ImageRecord* record) {
    static constexpr unsigned char kZero[6] = {};
    const uint16_t version = readU16(header + 4);
    if (std::memcmp(header, "8BPS", 4) != 0 || (version != 1 && version != 2) ||
        std::memcmp(header + 6, kZero, 6) != 0) {
        errorBox("ParsePSDHeader: Error reading PSD Header: %c%c%c%c", header[0], header[1],
                 header[2], header[3]);
        return -1;
    }
    const int16_t channels = static_cast<int16_t>(readU16(header + 12));
    const uint32_t rows = readU32(header + 14);
    const uint32_t columns = readU32(header + 18);
    const uint16_t depth = readU16(header + 22);
    const uint16_t mode = readU16(header + 24);
    if (channels < 3) {
        errorBox("Number of channels must be 3 or larger");
        return -1;
    }
    if (depth != 8 && depth != 16) {
        errorBox("Depth must be 8 or 16 Bits per Channel");
        return -1;
    }
    if (mode != kModeRGB && mode != kModeLab) {
        errorBox("Color mode must be RGB or Lab");
        return -1;
    }
    if (rows == 0 || columns == 0) {
        errorBox("Image has no pixels: %u x %u", columns, rows);
        return -1;
    }
    const int32_t bitsPerPixel = std::min<int32_t>(channels, 4) * depth;
    const uint64_t bytesPerLine = uint64_t(bitsPerPixel) * columns / 8;
    if (rows > INT32_MAX || columns > INT32_MAX || bytesPerLine > INT32_MAX ||
        (version == 2 && (rows > kPSBLargestSide || columns > kPSBLargestSide))) {
        errorBox("Image size too large: %u x %u", columns, rows);
        return -1;
    }
    record->width = static_cast<int32_t>(columns);
    record->height = static_cast<int32_t>(rows);
    record->bitsPerPixel = bitsPerPixel;
    record->dataFormat = mode == kModeLab ? 1 : 0;
    record->bytesPerLine = static_cast<int32_t>(bytesPerLine);
    record->dataSize = int64_t{record->height} * record->bytesPerLine;
    return 0;
}

namespace {

// The sample of a pixel that plane holds: planes are red, green, blue, then
// alpha; alpha comes first in a pixel.
int32_t sampleOfPlane(int32_t plane, int32_t planes) {
    return planes == 4 ? (plane + 1) % 4 : plane;
}

// Spreads pixels samples of one plane (big-endian when bps is 2) into every
// bpp-th place from target on.
void planeToPixels(const unsigned char* source, unsigned char* target, std::size_t pixels,
                   int32_t bps, int32_t bpp) {
    if (bps == 1) {
        for (std::size_t i = 0; i < pixels; ++i, target += bpp) *target = source[i];
        return;
    }
    for (std::size_t i = 0; i < pixels; ++i, target += bpp, source += 2) {
        target[0] = source[1];
        target[1] = source[0];
    }
}

// The raw planes of a file from offset on into block, by bands of rows on the
// pool: each band reads its rows of every plane and fills its rows of the
// block in one sweep over its pixels. False after the message when memory is
// short or the data cannot be read.
bool readRawPlanes(int fd, off_t offset, const PixelLayout& layout, const ImageRecord* record,
                   unsigned char* block) {
    const int32_t planes = layout.samplesPerPixel;
    const std::size_t rowBytes = std::size_t(record->width) * std::size_t(layout.bytesPerSample);
    const std::size_t planeSize = rowBytes * std::size_t(record->height);
    const int32_t band = bandRows(record);
    const int32_t bands = (record->height + band - 1) / band;
    const int32_t slots = rowSlots(bands, 1);
    const std::size_t bandBytes = rowBytes * std::size_t(band);
    HandlePtr work(allocHandle(std::max<std::size_t>(bandBytes * std::size_t(slots * planes), 1)));
    if (!work) {
        failWith("Not Enough Memory");
        errorBox("Error reading image");
        return false;
    }
    // The record's rows as they lie in block.
    ImageRecord target = *record;
    unsigned char* blockHandle = block;
    target.data = &blockHandle;
    RowJob job;
    job.first = 0;
    job.last = bands;
    job.slots = slots;
    job.row = [&](int32_t item, int32_t slot) {
        const int32_t top = item * band, bottom = std::min(top + band, record->height);
        const unsigned char* rows[4];
        for (int32_t plane = 0; plane < planes; ++plane) {
            unsigned char* into = *work + bandBytes * std::size_t(slot * planes + plane);
            if (!readAll(
                    fd, into, rowBytes * std::size_t(bottom - top),
                    offset + off_t(planeSize * std::size_t(plane) + rowBytes * std::size_t(top))))
                return false;
            rows[plane] = into;
        }
        joinRows(&target, layout, top, bottom, rows);
        return true;
    };
    if (runRows(job).stop != RowOutcome::kDone) {
        failWith("Error Reading Image Data");
        errorBox("Error reading image");
        return false;
    }
    return true;
}

// Reads a PSD file from an open descriptor, from its start, with pread only.
int32_t readOpenPSD(ImageRecord* record, int fd, int32_t whole) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        errorBox("Error Opening Image File");
        noteFileError(std::strerror(errno));
        return -1;
    }
    unsigned char header[kPSDHeaderSize];
    if (!readAll(fd, header, sizeof header, 0)) {
        failWith("Error Reading Image File");
        return -1;
    }
    if (ParsePSDHeader(header, record) != 0) {
        failWith("readPSD: Wrong File Format");
        return -1;
    }
    if (!whole) return 0;

    auto readError = [](const char* message) {
        failWith(message);
        errorBox("Error reading image");
        return -1;
    };
    // The sections before the image data, each skipped by its length; none
    // may reach past the end of the file.
    const uint64_t fileSize = static_cast<uint64_t>(info.st_size);
    const bool large = readU16(header + 4) == 2;
    uint64_t position = kPSDHeaderSize;
    for (int section = 0; section < 3; ++section) {
        // The layer and mask section's length takes 8 bytes in a large document.
        const std::size_t bytes = large && section == 2 ? 8 : 4;
        unsigned char length[8];
        if (position + bytes > fileSize || !readAll(fd, length, bytes, off_t(position)))
            return readError("Error Reading Image Data");
        position += bytes;
        const uint64_t skip =
            bytes == 8 ? uint64_t{readU32(length)} << 32 | readU32(length + 4) : readU32(length);
        if (skip > fileSize - position) return readError("Error Reading Image Data");
        position += skip;
    }
    unsigned char compression[2];
    if (position + 2 > fileSize || !readAll(fd, compression, 2, off_t(position)))
        return readError("Error Reading Image Data");
    position += 2;
    const uint16_t code = readU16(compression);
    if (code != kRawData && code != kRunLength)
        return readError("Image data must not be compressed");

    const PixelLayout* layout = findPixelLayout(record->bitsPerPixel);
    const int32_t planes = layout->samplesPerPixel;
    const int32_t bps = layout->bytesPerSample;
    const uint64_t rows = uint64_t(record->height);
    const uint64_t rowBytes = uint64_t(record->width) * uint64_t(bps);
    const uint64_t planeSize = rowBytes * rows;
    // Every plane must be in the file before any memory is asked for, so that
    // a header's size never allocates more than the file can fill. A run-length
    // row of c bytes decodes to at most 64 c bytes.
    HandlePtr counts;
    std::size_t longestRow = 0;
    if (code == kRawData) {
        if (planeSize > (fileSize - position) / uint64_t(planes))
            return readError("Error Reading Image Data");
    } else {
        // A row's count takes 4 bytes in a large document, else 2.
        const uint64_t countBytes = large ? 4 : 2;
        const uint64_t fileChannels = static_cast<uint16_t>(readU16(header + 12));
        if (fileChannels * rows > (fileSize - position) / countBytes)
            return readError("Error Reading Image Data");
        const uint64_t tableBytes = fileChannels * rows * countBytes;
        const std::size_t usedBytes = static_cast<std::size_t>(planes * rows * countBytes);
        counts.reset(allocHandle(usedBytes));
        if (!counts) return readError("Not Enough Memory");
        if (!readAll(fd, *counts, usedBytes, off_t(position)))
            return readError("Error Reading Image Data");
        position += tableBytes;
        uint64_t total = 0;
        for (std::size_t i = 0; i < usedBytes; i += countBytes) {
            const uint64_t count = large ? readU32(*counts + i) : readU16(*counts + i);
            if (rowBytes > 64 * count) return readError("Error Reading Image Data");
            total += count;
            longestRow = std::max(longestRow, static_cast<std::size_t>(count));
        }
        if (total > fileSize - position) return readError("Error Reading Image Data");
    }

    HandlePtr block(allocHandle(static_cast<std::size_t>(record->dataSize)));
    if (!block) {
        failWith("Not enough memory to read image");
        return -1;
    }
    if (code == kRawData) {
        if (!readRawPlanes(fd, off_t(position), *layout, record, *block)) return -1;
        record->data = block.release();
        return 0;
    }
    HandlePtr work(allocHandle(static_cast<std::size_t>(planeSize)));
    HandlePtr packed(allocHandle(longestRow));
    if (!work || !packed) return readError("Not Enough Memory");

    const int32_t bpp = layout->bytesPerPixel;
    const std::size_t pixels = std::size_t(record->width) * std::size_t(record->height);
    // Run-length planes, one at a time.
    for (int32_t plane = 0; plane < planes; ++plane) {
        for (uint64_t row = 0; row < rows; ++row) {
            const std::size_t at = std::size_t(large ? 4 : 2) * (plane * rows + row);
            const std::size_t count = large ? readU32(*counts + at) : readU16(*counts + at);
            if (!readAll(fd, *packed, count, off_t(position)) ||
                !unpackPSDRow(*packed, count, *work + row * rowBytes, rowBytes))
                return readError("Error Reading Image Data");
            position += count;
        }
        planeToPixels(*work, *block + sampleOfPlane(plane, planes) * bps, pixels, bps, bpp);
    }
    record->data = block.release();
    return 0;
}

int32_t readPSDWith(ImageRecord* record, const char* path, int32_t whole, ReadChecks checks) {
    std::string reason;
    const int fd = openRegularFile(path, &reason, checks);
    if (fd < 0) {
        errorBox("Error Opening Image File");
        noteFileError(reason);
        return -1;
    }
    lockFile(fd, LOCK_SH);
    const int32_t result = readOpenPSD(record, fd, whole);
    ::close(fd);
    return result;
}

}  // namespace

int32_t readPSD(ImageRecord* record, const char* path, int32_t whole) {
    gFileError.clear();
    return readPSDWith(record, path, whole, ReadChecks{});
}

int32_t readPSDFromDescriptor(ImageRecord* record, int fd, int32_t whole) {
    gFileError.clear();
    return readOpenPSD(record, fd, whole);
}

const std::string& lastPSDFileError() {
    return gFileError;
}

int32_t writeChannelData(std::FILE* file, const ImageRecord* image, int32_t channel,
                         const PixelRect* rectangle) {
    const PixelLayout* layout = findPixelLayout(image->bitsPerPixel);
    const bool cropped = image->metadata.cropped != 0;
    const int64_t dx = cropped ? image->metadata.xOffset : 0;
    const int64_t dy = cropped ? image->metadata.yOffset : 0;
    const int64_t top = rectangle->top - dy, bottom = rectangle->bottom - dy;
    const int64_t left = rectangle->left - dx, right = rectangle->right - dx;
    if (!layout || channel < 0 || channel >= layout->samplesPerPixel || top < 0 || left < 0 ||
        bottom > image->height || right > image->width || top > bottom || left > right ||
        (top < bottom && left < right && !firstByte(image))) {
        errorBox("writeChannelData: index error");
        return 1;
    }
    const std::size_t size =
        std::size_t(bottom - top) * std::size_t(right - left) * std::size_t(layout->bytesPerSample);
    HandlePtr buffer(allocHandle(size));
    if (!buffer) {
        errorBox("Not Enough Memory");
        return 1;
    }
    extractPlane(image, *layout, channel, static_cast<int32_t>(top), static_cast<int32_t>(bottom),
                 static_cast<int32_t>(left), static_cast<int32_t>(right), *buffer);
    Output out(file);
    out.u16(0);
    out.bytes(*buffer, size);
    return 0;
}

int32_t writeFlatPSD(const ImageRecord* image, const char* path) {
    return writeFlatPSDWithResources(image, path, nullptr, 0);
}

int32_t writeLayeredPSD(const ImageRecord* image, const char* path) {
    return writeLayeredPSDWithResources(image, path, nullptr, 0);
}

namespace {

// Opens path for writing under the file's exclusive lock and only then cuts
// it to nothing: a reader of ours holds the shared lock while it reads, and
// cutting the file first would pull its data away under it.
FilePtr openLockedForWriting(const char* path) {
    if (!path) return nullptr;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    lockFile(fd, LOCK_EX);
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    FilePtr file(::fdopen(fd, "wb"));
    if (!file) ::close(fd);
    return file;
}

// The layer rectangle and canvas of a layered file, checked against what the
// format's lengths hold; false after the message.
struct LayeredPlan {
    PixelRect rect;
    int32_t rows = 0, columns = 0;
    uint64_t planeSize = 0;
};

bool planLayered(const ImageRecord* image, const PixelLayout& layout, LayeredPlan* plan) {
    const ImageMetadata& meta = image->metadata;
    const bool cropped = meta.cropped != 0;
    plan->rows = cropped ? meta.fullHeight : image->height;
    plan->columns = cropped ? meta.fullWidth : image->width;
    if (plan->rows < 0 || plan->columns < 0) {
        errorBox("Error Writing Image File");
        return false;
    }
    if (cropped) {
        const int64_t right = int64_t{meta.xOffset} + image->width;
        const int64_t bottom = int64_t{meta.yOffset} + image->height;
        if (right > INT32_MAX || bottom > INT32_MAX) {
            errorBox("Image too large for a PSD file");
            return false;
        }
        plan->rect = PixelRect{meta.yOffset, static_cast<int32_t>(bottom), meta.xOffset,
                               static_cast<int32_t>(right)};
    } else {
        plan->rect = occupiedRect(image, layout);
    }
    // Lengths in the layer section are 4 bytes, a composite row's count 2;
    // in a large document 8 and 4.
    const PixelRect& rect = plan->rect;
    plan->planeSize = uint64_t(rect.bottom - rect.top) * uint64_t(rect.right - rect.left) *
                      uint64_t(layout.bytesPerSample);
    const uint64_t rowBytes = uint64_t(plan->columns) * layout.bytesPerSample;
    const bool large = isLargeDocument(plan->columns, plan->rows);
    const bool fits = large
                          ? plan->columns <= kPSBLargestSide && plan->rows <= kPSBLargestSide &&
                                whiteRowCount(rowBytes) <= kMaxLargeRowCount
                          : plan->planeSize <= UINT32_MAX &&
                                (plan->planeSize + 8) * 5 + kLayerInfoFixedMask + 9 <= UINT32_MAX &&
                                whiteRowCount(rowBytes) <= kMaxRowCount;
    if (!fits) {
        errorBox("Image too large for a PSD file");
        return false;
    }
    return true;
}

// What a layered write needs before its file is touched: a writable layout
// and a plan the format can hold; false after the message.
bool prepareLayered(const ImageRecord* image, const PixelLayout** layout, LayeredPlan* plan) {
    *layout = writableLayout(image);
    return *layout && planLayered(image, **layout, plan);
}

int32_t writeLayeredPlanned(const ImageRecord* image, const PixelLayout& layout,
                            const LayeredPlan& plan, std::FILE* file, Extras extras) {
    Output out(file);
    return writeLayeredTo(out, image, layout, plan.rect, plan.rows, plan.columns, plan.planeSize,
                          extras);
}

// Opens path under its lock, runs write on it and closes it (finish).
template <class Write>
int32_t writeToPath(const char* path, Write write) {
    FilePtr file = openLockedForWriting(path);
    if (!file) {
        errorBox("Error Writing Image File");
        noteFileError(std::strerror(errno));
        return -1;
    }
    const int32_t result = write(file.get());
    return finish(std::move(file), result, path);
}

}  // namespace

int32_t writeFlatPSDWithResources(const ImageRecord* image, const char* path,
                                  const PSDResource* resources, int32_t count) {
    gFileError.clear();
    const PixelLayout* layout = writableLayout(image);
    if (!layout) return -1;
    return writeToPath(path, [&](std::FILE* file) {
        Output out(file);
        return writeFlatTo(out, image, *layout, Extras{resources, count});
    });
}

int32_t writeLayeredPSDWithResources(const ImageRecord* image, const char* path,
                                     const PSDResource* resources, int32_t count) {
    gFileError.clear();
    const PixelLayout* layout = nullptr;
    LayeredPlan plan;
    if (!prepareLayered(image, &layout, &plan)) return -1;
    return writeToPath(path, [&](std::FILE* file) {
        return writeLayeredPlanned(image, *layout, plan, file, Extras{resources, count});
    });
}

int32_t writeFlatPSDToStream(const ImageRecord* image, std::FILE* file,
                             const PSDResource* resources, int32_t count) {
    gFileError.clear();
    const PixelLayout* layout = writableLayout(image);
    if (!layout) return -1;
    Output out(file);
    return writeFlatTo(out, image, *layout, Extras{resources, count});
}

int32_t writeLayeredPSDToStream(const ImageRecord* image, std::FILE* file,
                                const PSDResource* resources, int32_t count) {
    gFileError.clear();
    const PixelLayout* layout = nullptr;
    LayeredPlan plan;
    if (!prepareLayered(image, &layout, &plan)) return -1;
    return writeLayeredPlanned(image, *layout, plan, file, Extras{resources, count});
}

namespace {

// The lock file of a buffer name in the buffer folder: named by a hash of
// the name, so that any name that fits the folder has one.
std::string lockPath(const std::string& folder, const char* name) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const char* c = name; *c; ++c)
        hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
    char file[32];
    std::snprintf(file, sizeof file, ".kvlock-%016llx", static_cast<unsigned long long>(hash));
    return folder + "/" + file;
}

// Half-written buffers (bufferFolder removes those of killed runs), and the
// spares of buffers.
constexpr const char* kTemporaryStem = kRunFileStems[0];
constexpr const char* kSpareStem = ".kvspare-";

// The spare of a buffer: the buffer before the last, kept beside it so that
// the next save writes over pages that are most likely cached; empty when the
// name leaves no room for it.
std::string sparePath(const std::string& folder, const char* name) {
    const std::string file = std::string(kSpareStem) + name;
    errno = 0;
    const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (longest > 0 && file.size() > static_cast<std::size_t>(longest)) return {};
    return folder + "/" + file;
}

// The spare of path, open for writing over in place under its exclusive
// lock: a regular file of this user's with no other name (a hard link kept as
// a copy is left to its other name). Anything else under the spare's name is
// removed and a new file made there. -1 when neither can be had.
int openSpare(const std::string& spare, bool* inPlace) {
    *inPlace = false;
    int fd = ::open(spare.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0) {
        lockFile(fd, LOCK_EX);
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
            info.st_nlink == 1) {
            *inPlace = true;
            return fd;
        }
        ::close(fd);
    }
    ::unlink(spare.c_str());
    fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) lockFile(fd, LOCK_EX);
    return fd;
}

// Writes the new buffer of name into its spare (or, where there is none, a
// new file beside it) and swaps it with the old buffer once whole, so that a
// run killed meanwhile leaves the old buffer as it was. The old buffer then
// becomes the spare that the next save writes over in place, its pages still
// cached. A write that fails removes the old buffer too, as writing over it
// would have: no later run merges a panorama that this one did not save. A
// second name of the old file (a hard link kept as a copy) keeps its image.
int32_t writeBufferFileHeld(const ImageRecord* image, const char* name) {
    const std::string path = bufferPath(name);
    if (path.empty()) return -1;
    std::string written;  // the file being written, under its own name
    auto failed = [&](int error) {
        if (!written.empty()) ::unlink(written.c_str());
        ::unlink(path.c_str());
        if (error) {
            errorBox("Error Writing Image File");
            noteFileError(std::strerror(error));
        }
        return -1;
    };
    const PixelLayout* layout = writableLayout(image);
    if (!layout) return failed(0);
    std::string folder, file;
    splitPath(path, &folder, &file);
    FlatWrite how;
    how.signatureLast = true;
    int fd = -1;
    written = sparePath(folder, name);
    if (!written.empty()) fd = openSpare(written, &how.overwrite);
    if (fd < 0) {
        written = folder + "/" + kTemporaryStem + std::to_string(::getpid()) + "-XXXXXX";
        fd = ::mkostemp(written.data(), O_CLOEXEC);
    }
    if (fd < 0) {
        const int error = errno;
        written.clear();
        return failed(error);
    }
    FilePtr stream(::fdopen(fd, "wb"));
    if (!stream) {
        ::close(fd);
        return failed(ENOMEM);
    }
    Output out(stream.get());
    // Whatever fails has been reported by the writer (everything has been
    // flushed once it returns 0).
    if (writeFlatTo(out, image, *layout, Extras{nullptr, 0}, how) != 0) {
        std::fclose(stream.release());
        return failed(0);
    }
    // The swap happens while the file's lock is held (it goes with the
    // descriptor), so that a reader of the file itself waits for it.
    if (::renameat2(AT_FDCWD, written.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
        // No old buffer to swap with, or a file system that cannot swap: the
        // new file takes the name alone.
        if (::rename(written.c_str(), path.c_str()) != 0) {
            const int error = errno;
            std::fclose(stream.release());
            return failed(error);
        }
        written.clear();
    }
    if (std::fclose(stream.release()) != 0) return failed(errno);
    return 0;
}

}  // namespace

BufferLock::BufferLock(const char* name, bool exclusive) : name_(name ? name : "") {
    if (!isPlainFileName(name)) return;
    const std::string folder = bufferFolder();
    if (folder.empty() || tempFileName(name).empty()) return;
    path_ = lockPath(folder, name);
    // The lock file that is under the name once the lock is had: a run that
    // let go of its lock may have removed the file meanwhile (see below).
    for (int attempt = 0; attempt < 1000; ++attempt) {
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        struct stat info {
        }, now{};
        if (fd_ < 0 || ::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) break;
        lockFile(fd_, exclusive ? LOCK_EX : LOCK_SH);
        if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == info.st_dev &&
            now.st_ino == info.st_ino)
            return;
        ::close(fd_);
        fd_ = -1;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

BufferLock::~BufferLock() {
    if (fd_ < 0) return;
    // The last holder removes the lock file, so that buffer folders do not
    // fill with them; one who waits for it finds it gone and makes another.
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) ::unlink(path_.c_str());
    ::close(fd_);
}

bool BufferLock::covers(const char* name) const {
    return fd_ >= 0 && name && name_ == name;
}

int32_t writeBufferFile(const ImageRecord* image, const char* name) {
    return writeBufferFile(image, name, nullptr);
}

int32_t writeBufferFile(const ImageRecord* image, const char* name, const BufferLock* held) {
    gFileError.clear();
    if (held && held->covers(name)) return writeBufferFileHeld(image, name);
    const BufferLock lock(name, true);
    return writeBufferFileHeld(image, name);
}

int32_t readBufferFile(ImageRecord* record, const char* name, int32_t whole) {
    return readBufferFile(record, name, whole, nullptr);
}

void removeBufferFile(const char* name) {
    const std::string path = tempFileName(name);
    if (path.empty()) return;
    const BufferLock lock(name, true);
    std::string folder, file;
    splitPath(path, &folder, &file);
    ::unlink(path.c_str());
    const std::string spare = sparePath(folder, name);
    if (!spare.empty()) ::unlink(spare.c_str());
}

int32_t readBufferFile(ImageRecord* record, const char* name, int32_t whole,
                       const BufferLock* held) {
    gFileError.clear();
    const std::string path = bufferPath(name);
    if (path.empty()) return -1;
    if (held && held->covers(name)) return readPSDWith(record, path.c_str(), whole, kBufferChecks);
    const BufferLock lock(name, false);
    return readPSDWith(record, path.c_str(), whole, kBufferChecks);
}

}  // namespace kv
