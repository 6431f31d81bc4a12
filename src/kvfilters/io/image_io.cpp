/*
 * Reads and writes image files around the per-format readers and writers. A read recognises the
 * format from the first bytes, lets that format's reader fill a LoadedImage, then tidies EXIF and
 * turns the picture upright. A write picks the format from the extension, refuses what the format
 * cannot hold, flattens alpha for JPEG and goes through an AtomicFile, so the target changes only
 * at the commit. Size checks guard pixel allocation on the way in. Output options, the background
 * and the image limits are process-wide state, so they must be set before the reads and writes
 * they should affect.
 */
#include "kvfilters/io/image_io.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "kvfilters/io/psd.h"
#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/core/services.h"
#include "kvfilters/io/image_formats.h"
#include "kvfilters/io/orientation.h"
#include "kvfilters/core/memory_usage.h"
#include "kvfilters/platform/regular_file.h"
#include "kvfilters/platform/replace_file.h"

namespace kv::cli {
namespace {

std::string lowerExtension(std::string_view path) {
    // A dot before the last slash belongs to a folder name: "a.b/scan" has no extension, while
    // "a.b/scan.TIF" gives "tif". Only ASCII letters are lowered, independent of the locale.
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return {};
    std::string extension(path.substr(dot + 1));
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return extension;
}

std::string baseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

FileFormat formatFromExtension(std::string_view path) {
    const std::string extension = lowerExtension(path);
    if (extension == "tif" || extension == "tiff") return FileFormat::tiff;
    if (extension == "png") return FileFormat::png;
    if (extension == "jpg" || extension == "jpeg") return FileFormat::jpeg;
    if (extension == "psd") return FileFormat::psd;
    return FileFormat::unknown;
}

// Each test checks n before it looks at the bytes, so a file shorter than a signature falls
// through to unknown instead of being read past its end.
FileFormat formatFromMagic(const unsigned char* b, std::size_t n) {
    static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    if (n >= 8 && std::memcmp(b, kPng, 8) == 0) return FileFormat::png;
    if (n >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return FileFormat::jpeg;
    // Classic (42) and BigTIFF (43), either byte order.
    if (n >= 4 && b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0)
        return FileFormat::tiff;
    if (n >= 4 && b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43))
        return FileFormat::tiff;
    if (n >= 4 && std::memcmp(b, "8BPS", 4) == 0) return FileFormat::psd;
    return FileFormat::unknown;
}

const char* formatName(FileFormat format) {
    switch (format) {
        case FileFormat::tiff:
            return "TIFF";
        case FileFormat::png:
            return "PNG";
        case FileFormat::jpeg:
            return "JPEG";
        case FileFormat::psd:
            return "PSD";
        default:
            return "unknown";
    }
}

namespace {
// Settings shared by every read and write of the process. They are consulted during each call, so
// a change affects the next image and not one already loaded.
bool gLayeredPsd = false;
bool gAutoOrient = true;
TiffOutput gTiffOutput;
int32_t gJpegQuality = kDefaultJpegQuality;
Colour gBackground;
bool gCompositeNoted = false;

// Blends four-sample pixels, alpha first, into three-sample ones. full is the sample value of
// complete opacity and also scales the 0 to 255 background to the sample range. With 8 bits, alpha
// 51 gives a = 0.2, so a sample of 200 over a background of 255 becomes 200 * 0.2 + 255 * 0.8 =
// 244.
template <typename T>
void compositeRows(const ImageRecord& from, ImageRecord* to, double full, Colour colour) {
    const double bg[3] = {colour.red / 255.0 * full, colour.green / 255.0 * full,
                          colour.blue / 255.0 * full};
    // Integer samples are rounded to the nearest value, since a bare cast would cut 243.9 down to
    // 243. Float samples, where full is 1.0, are stored as computed.
    const bool rounds = full > 1.0;
    for (int32_t y = 0; y < from.height; ++y) {
        // Source and destination rows are found through their own bytesPerLine, because the source
        // may have padding at the end of a row.
        const T* in = reinterpret_cast<const T*>(*from.data + std::size_t(y) * from.bytesPerLine);
        T* out = reinterpret_cast<T*>(*to->data + std::size_t(y) * to->bytesPerLine);
        for (int32_t x = 0; x < from.width; ++x, in += 4, out += 3) {
            // Float alpha can lie outside 0 to 1; without the clamp the background would get a
            // negative weight or one above 1.
            const double a = std::clamp(double(in[0]) / full, 0.0, 1.0);
            for (int c = 0; c < 3; ++c) {
                const double v = in[1 + c] * a + bg[c] * (1.0 - a);
                out[c] = static_cast<T>(rounds ? std::lround(v) : v);
            }
        }
    }
}

// An image with alpha, composited over the background for a format without
// alpha; the note says so once per process.
int compositeForJpeg(const char* path, const ImageRecord& image, LoadedImage* flat) {
    const int32_t sampleBytes = bytesPerSample(&image);
    // Three samples of 8 bits for each byte of sample width: 24, 48 or 96 bits per pixel for 1, 2
    // or 4 bytes.
    if (allocatePixels(flat, image.width, image.height, 3 * 8 * sampleBytes) != 0) return -1;
    flat->record.metadata = image.metadata;
    // The copied metadata still points at the source's profile. The pointer is cleared first and
    // setIccProfile then gives flat a copy of its own, so flat does not depend on the memory of
    // the source.
    flat->record.metadata.iccProfile = nullptr;
    flat->record.metadata.iccSize = 0;
    flat->setIccProfile(image.metadata.iccProfile, std::size_t(image.metadata.iccSize));
    if (sampleBytes == 1)
        compositeRows<uint8_t>(image, &flat->record, 255.0, gBackground);
    else if (sampleBytes == 2)
        compositeRows<uint16_t>(image, &flat->record, 65535.0, gBackground);
    else
        compositeRows<float>(image, &flat->record, 1.0, gBackground);
    if (!gCompositeNoted) {
        gCompositeNoted = true;
        errorBox("note: JPEG has no alpha: '%s' is composited over %d,%d,%d (--background)", path,
                 gBackground.red, gBackground.green, gBackground.blue);
    }
    return 0;
}
}  // namespace

void setJpegQuality(int32_t quality) {
    gJpegQuality = std::clamp(quality, 1, 100);
}
int32_t jpegQuality() {
    return gJpegQuality;
}

void setBackground(Colour colour) {
    gBackground = colour;
}
Colour background() {
    return gBackground;
}

void setTiffOutput(const TiffOutput& output) {
    gTiffOutput = output;
}
TiffOutput tiffOutput() {
    return gTiffOutput;
}

void setLayeredPsd(bool layered) {
    gLayeredPsd = layered;
}
bool layeredPsd() {
    return gLayeredPsd;
}

void setAutoOrient(bool autoOrient) {
    gAutoOrient = autoOrient;
}
bool autoOrient() {
    return gAutoOrient;
}

void noteMetadataLeftOut(const char* what, const char* path, const char* why) {
    errorBox("note: %s of '%s' left out (%s)", what, path, why);
}

LoadedImage::LoadedImage() {
    // The record is zeroed before the defaults go in, so data is null and the first reset, move or
    // allocation does not take a stray pointer for a block to free.
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    setImageDefaults(&record);
}

LoadedImage::~LoadedImage() {
    freeHandle(record.data);
}

// Delegating to the default constructor first gives the move assignment a valid empty image to
// release and overwrite.
LoadedImage::LoadedImage(LoadedImage&& other) noexcept : LoadedImage() {
    *this = std::move(other);
}

LoadedImage& LoadedImage::operator=(LoadedImage&& other) noexcept {
    // Without this test a move onto itself would free the block and then keep the freed handle.
    if (this == &other) return *this;
    freeHandle(record.data);
    record = other.record;
    icc = std::move(other.icc);
    meta = std::move(other.meta);
    orientation = other.orientation;
    upright = other.upright;
    stored = std::move(other.stored);
    exifThumbnail = other.exifThumbnail;
    // The record only borrows the profile bytes from icc, so the pointer and size are derived
    // again from the vector that now owns them.
    record.metadata.iccProfile = icc.empty() ? nullptr : icc.data();
    record.metadata.iccSize = static_cast<int32_t>(icc.size());
    // The block now belongs to this image. It must leave other before reset(), which would
    // otherwise free it under the new owner.
    other.record.data = nullptr;
    other.reset();
    return *this;
}

// Returns the image to the state of a new one, ready for another read. Orientation 1 means that no
// turning is needed.
void LoadedImage::reset() {
    freeHandle(record.data);
    record.data = nullptr;
    icc.clear();
    icc.shrink_to_fit();
    meta = FileMetadata{};
    orientation = 1;
    upright = false;
    stored.clear();
    exifThumbnail = false;
    setImageDefaults(&record);
}

void LoadedImage::setIccProfile(const unsigned char* bytes, std::size_t size) {
    // The record keeps the size in 32 bits, so a larger profile is dropped whole, as is a null or
    // empty one. A negative iccSize cast to size_t by a caller also lands here.
    if (!bytes || size == 0 || size > static_cast<std::size_t>(INT32_MAX)) {
        icc.clear();
        record.metadata.iccProfile = nullptr;
        record.metadata.iccSize = 0;
        return;
    }
    icc.assign(bytes, bytes + size);
    record.metadata.iccProfile = icc.data();
    record.metadata.iccSize = static_cast<int32_t>(size);
}

// Takes over the pixel block of produced, which must be a different block from the one held here,
// since that one is freed first. meta, orientation and the other fields beside the record and
// profile stay as they were.
void LoadedImage::adopt(ImageRecord* produced) {
    std::vector<unsigned char> profile;
    // The profile is copied before anything is released, because produced may point into this
    // image's own icc, which is replaced further down.
    if (produced->metadata.iccProfile && produced->metadata.iccSize > 0)
        profile.assign(produced->metadata.iccProfile,
                       produced->metadata.iccProfile + produced->metadata.iccSize);
    freeHandle(record.data);
    record = *produced;
    produced->data = nullptr;
    icc = std::move(profile);
    record.metadata.iccProfile = icc.empty() ? nullptr : icc.data();
    record.metadata.iccSize = static_cast<int32_t>(icc.size());
}

namespace {

bool gLimitsSet = false;
ImageLimits gLimits;

}  // namespace

int64_t availableMemory() {
    const int64_t bytes = machineMemoryAvailable();
    // A negative answer means the amount is not known, and the general ceiling kMaxImageBytes
    // applies instead.
    return bytes < 0 ? kMaxImageBytes : std::min(bytes, kMaxImageBytes);
}

ImageLimits imageLimits() {
    // The memory is measured at the first request and the figure then kept, so later checks use
    // the same limit however much is in use by then. A setImageLimits before that replaces the
    // measurement.
    if (!gLimitsSet) {
        gLimits = ImageLimits{kDefaultMaxPixels, availableMemory()};
        gLimitsSet = true;
    }
    return gLimits;
}

void setImageLimits(ImageLimits limits, bool unchecked) {
    // Unless unchecked, a byte limit can lower the measured amount but not raise it. The pixel
    // limit is taken as given in both cases.
    if (!unchecked) limits.maxBytes = std::min(limits.maxBytes, availableMemory());
    gLimits = limits;
    gLimitsSet = true;
}

std::string checkImageShape(int64_t width, int64_t height, int32_t bitsPerPixel) {
    char text[160];
    if (width < 1 || height < 1) {
        std::snprintf(text, sizeof text, "image of %lld x %lld pixels is empty",
                      static_cast<long long>(width), static_cast<long long>(height));
        return text;
    }
    // Each factor is bounded before multiplying, so no product can overflow.
    const int64_t bytesPerPixel = bitsPerPixel > 0 ? bitsPerPixel / 8 : 3;
    // The row test keeps bytesPerLine within the record's 32-bit field. The tests run from left to
    // right, so the full product is formed only once its factors are known to be small enough. An
    // unknown depth, given as 0, was counted as 3 bytes per pixel.
    if (width > kMaxImageDimension || height > kMaxImageDimension ||
        width * bytesPerPixel > INT32_MAX || width * bytesPerPixel * height > kMaxImageBytes) {
        std::snprintf(text, sizeof text, "image of %lld x %lld pixels is too large",
                      static_cast<long long>(width), static_cast<long long>(height));
        return text;
    }
    return {};
}

std::string checkImageSize(int64_t width, int64_t height, int32_t bitsPerPixel) {
    // The shape test has to come first: it bounds the sides, so the products below cannot
    // overflow.
    std::string refused = checkImageShape(width, height, bitsPerPixel);
    if (!refused.empty()) return refused;
    const ImageLimits limits = imageLimits();
    const int64_t bytes = width * height * (bitsPerPixel > 0 ? bitsPerPixel / 8 : 3);
    char text[200];
    if (width * height > limits.maxPixels) {
        std::snprintf(text, sizeof text,
                      "image of %lld x %lld pixels is more than --max-pixels allows (%lld)",
                      static_cast<long long>(width), static_cast<long long>(height),
                      static_cast<long long>(limits.maxPixels));
        return text;
    }
    // The need is rounded up and the limit down, so the message cannot show two equal figures:
    // 100.5 MiB against 100.2 MiB reads as 101 against 100.
    if (bytes > limits.maxBytes) {
        constexpr int64_t kMiB = int64_t(1) << 20;
        std::snprintf(text, sizeof text,
                      "image of %lld x %lld pixels needs %lld MiB, more than the %lld MiB of "
                      "memory available",
                      static_cast<long long>(width), static_cast<long long>(height),
                      static_cast<long long>((bytes + kMiB - 1) / kMiB),
                      static_cast<long long>(limits.maxBytes / kMiB));
        return text;
    }
    return {};
}

bool acceptSize(const char* path, int64_t width, int64_t height, int32_t bitsPerPixel,
                bool headerOnly) {
    // A header takes no pixel memory, so the size of an image too large to load here can still be
    // asked for.
    const std::string refused = headerOnly ? checkImageShape(width, height, bitsPerPixel)
                                           : checkImageSize(width, height, bitsPerPixel);
    if (refused.empty()) return true;
    errorBox("cannot read '%s': %s", path, refused.c_str());
    return false;
}

bool fileCanHold(const char* path, uint64_t fileBytes, double maxRatio, int64_t width,
                 int64_t height, double bitsPerPixel) {
    // A little room for what a format keeps besides the stored pixels.
    constexpr double kSlack = 65536.0;
    // Worked in floating point, so sizes claimed by a damaged file cannot overflow. At 24 bits,
    // 10000 x 10000 pixels need 300,000,000 bytes; with a ratio of 1032 a file of 290,000 bytes
    // yields at most 299,280,000 plus the slack and is refused, while one of 291,000 bytes passes.
    const double needed =
        static_cast<double>(width) * static_cast<double>(height) * bitsPerPixel / 8.0;
    if (static_cast<double>(fileBytes) * maxRatio + kSlack >= needed) return true;
    errorBox("cannot read '%s': the file is too short for an image of %lld x %lld pixels", path,
             static_cast<long long>(width), static_cast<long long>(height));
    return false;
}

int allocatePixels(LoadedImage* image, int32_t width, int32_t height, int32_t bitsPerPixel) {
    if (!isColourPixelSize(bitsPerPixel)) {
        errorBox("Unsupported Pixel Size: %d", bitsPerPixel);
        return -1;
    }
    const std::string refused = checkImageSize(width, height, bitsPerPixel);
    if (!refused.empty()) {
        errorBox("%s", refused.c_str());
        return -1;
    }
    // The size check above has bounded the row, so this product fits in 32 bits.
    const int32_t bytesPerLine = width * (bitsPerPixel / 8);
    const int64_t dataSize = static_cast<int64_t>(bytesPerLine) * height;
    // The new block is obtained before the old one is freed. A failed allocation therefore leaves
    // the image as it was, at the price of holding both blocks for a moment.
    Handle block = allocHandle(static_cast<std::size_t>(dataSize));
    if (!block) return -1;
    freeHandle(image->record.data);
    image->record.data = block;
    image->record.width = width;
    image->record.height = height;
    image->record.bitsPerPixel = bitsPerPixel;
    image->record.bytesPerLine = bytesPerLine;
    image->record.dataSize = dataSize;
    return 0;
}

int32_t bytesPerSample(const ImageRecord* image) {
    const PixelLayout* layout = findPixelLayout(image->bitsPerPixel);
    // A pixel size without a layout gives 0, which callers can tell from the real widths.
    return layout ? layout->bytesPerSample : 0;
}

bool recordHasAlpha(const ImageRecord* image) {
    const PixelLayout* layout = findPixelLayout(image->bitsPerPixel);
    return layout && hasAlpha(*layout);
}

// The step is at least one row, so short images still advance: 1000 rows report every 20th row, 30
// rows report each one.
RowProgress::RowProgress(const char* verb, const char* path, int32_t rows)
    : rows_(rows), step_(rows / 50 > 0 ? rows / 50 : 1) {
    const std::string caption = std::string(verb) + " " + baseName(path);
    progressWindow(0, caption.c_str());
}

RowProgress::~RowProgress() {
    // After a cancel no closing report is sent from here.
    if (!cancelled_) progressWindow(2, "");
}

bool RowProgress::row(int32_t y) {
    if (cancelled_) return false;
    // Rows between two reports return at once, which keeps the call cheap enough for every row.
    // Rows must come in ascending order; with 1000 rows the reports fall on 0, 20, 40 and so on,
    // showing 0, 2, 4 percent.
    if (y < next_) return true;
    next_ = y + step_;
    char percent[16];
    // The 64-bit factor keeps 100 * y from overflowing, which in 32 bits would happen beyond some
    // 21 million rows.
    std::snprintf(percent, sizeof percent, "%d", static_cast<int>(100LL * y / rows_));
    if (progressWindow(1, percent) == 0) cancelled_ = true;
    return !cancelled_;
}

namespace {

// Opens path for reading when it is a regular file in a known format, with
// the message of readImage when it is not.
std::unique_ptr<std::FILE, FileCloser> openImage(const char* path, FileFormat* format) {
    std::string reason;
    std::unique_ptr<std::FILE, FileCloser> file(openRegularStream(path, &reason));
    if (!file) {
        errorBox("cannot read '%s': %s", path, reason.c_str());
        return nullptr;
    }
    // Eight bytes cover the longest signature, PNG's. A shorter file is no error at this point;
    // formatFromMagic gets the true count. The stream is left behind these bytes.
    unsigned char magic[8];
    const std::size_t count = std::fread(magic, 1, sizeof magic, file.get());
    *format = formatFromMagic(magic, count);
    if (*format == FileFormat::unknown) {
        errorBox("cannot read '%s': %s", path,
                 count == 0 ? "the file is empty" : "not a TIFF, PNG, JPEG or PSD file");
        return nullptr;
    }
    return file;
}

}  // namespace

int probeImage(const char* path) {
    FileFormat format = FileFormat::unknown;
    // Only the leading bytes are judged, so a damaged file with a valid signature still passes.
    // The file is closed again on return.
    return openImage(path, &format) ? 0 : -1;
}

namespace {

// Shared by the full and the header-only read. The image is emptied at the start and again on
// failure, so a caller does not see a half-filled one. formatOut is set as soon as the format is
// recognised, even when the reader then fails.
int readFile(const char* path, LoadedImage* image, FileFormat* formatOut, bool headerOnly) {
    image->reset();
    FileFormat format = FileFormat::unknown;
    std::unique_ptr<std::FILE, FileCloser> file = openImage(path, &format);
    if (!file) return -1;
    // Recognising the format consumed the first bytes, and the readers expect the file at its
    // start.
    std::rewind(file.get());
    if (formatOut) *formatOut = format;
    int result = -1;
    switch (format) {
        case FileFormat::tiff:
            result = readTiff(file.get(), path, image, headerOnly);
            break;
        case FileFormat::png:
            result = readPng(file.get(), path, image, headerOnly);
            break;
        case FileFormat::jpeg:
            result = readJpeg(file.get(), path, image, headerOnly);
            break;
        case FileFormat::psd:
            result = readPsd(path, image, headerOnly);
            break;
        default:
            break;
    }
    // A cancel, which the readers return as kCancelled, becomes a plain -1 here.
    if (result != 0) {
        image->reset();
        return -1;
    }
    if (format != FileFormat::tiff && !image->meta.exif.empty()) {
        // The thumbnail is looked for before normaliseExif, which is free to change the bytes.
        image->exifThumbnail = exifHasThumbnail(image->meta.exif);
        std::string why;
        if (!normaliseExif(&image->meta.exif, &why)) noteMetadataLeftOut("EXIF", path, why.c_str());
    }
    // A TIFF's own tag says how its pixels lie (its reader took it); elsewhere
    // EXIF, or XMP, does.
    if (format != FileFormat::tiff) image->orientation = storedOrientation(image->meta);
    if (gAutoOrient && image->orientation != 1) {
        if (headerOnly) {
            // Orientations 5 to 8 exchange the sides, so a stored 4000 x 3000 with orientation 6
            // is announced as 3000 x 4000, the size a full read would give. The lower ones leave
            // the size alone.
            if (image->orientation >= 5)
                setHeaderSize(image, image->record.height, image->record.width,
                              image->record.bitsPerPixel);
        } else if (applyOrientation(image, image->orientation) != 0) {
            image->reset();
            return -1;
        }
        image->upright = true;
    }
    // The record's name is the image's file; a path too long for it is left out
    // rather than cut into a wrong one.
    if (std::strlen(path) < sizeof image->record.name)
        std::memcpy(image->record.name, path, std::strlen(path) + 1);
    return 0;
}

}  // namespace

void setHeaderSize(LoadedImage* image, int32_t width, int32_t height, int32_t bitsPerPixel) {
    freeHandle(image->record.data);
    image->record.data = nullptr;
    image->record.width = width;
    image->record.height = height;
    image->record.bitsPerPixel = bitsPerPixel;
    // The product is formed in 64 bits and then narrowed, so the size must have passed acceptSize
    // or an equal check before.
    image->record.bytesPerLine = static_cast<int32_t>(int64_t{width} * (bitsPerPixel / 8));
    image->record.dataSize = int64_t{image->record.bytesPerLine} * height;
}

int readImage(const char* path, LoadedImage* image, FileFormat* formatOut) {
    return readFile(path, image, formatOut, false);
}

int readImageHeader(const char* path, LoadedImage* image, FileFormat* formatOut) {
    return readFile(path, image, formatOut, true);
}

// Finds the foreseeable reasons why a write would fail without creating anything, so that a long
// run can be refused before it starts.
int checkOutputPath(const char* path) {
    if (formatFromExtension(path) == FileFormat::unknown) {
        errorBox(
            "cannot write '%s': unknown image format (use .tif, .tiff, .png, .jpg, .jpeg or .psd)",
            path);
        return -1;
    }
    const char* slash = std::strrchr(path, '/');
    // "out/a.png" gives "out" and "a.png" gives the current folder. For "/a.png" one character is
    // kept, since cutting at the slash would leave an empty name instead of the root.
    const std::string folder = slash ? std::string(path, slash == path ? 1 : slash - path) : ".";
    struct stat info;
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        errorBox("cannot write '%s': folder '%s' does not exist", path, folder.c_str());
        return -1;
    }
    if (access(folder.c_str(), W_OK) != 0) {
        errorBox("cannot write '%s': %s", path, std::strerror(errno));
        return -1;
    }
    std::string refusal;
    const std::string replaced = replacedFile(path, &refusal);
    // replacementProblem needs the path that replacedFile found, so it is asked only when there
    // was no refusal.
    if (refusal.empty()) refusal = replacementProblem(replaced);
    if (!refusal.empty()) {
        errorBox("cannot write '%s': %s", path, refusal.c_str());
        return -1;
    }
    return 0;
}

int checkNotAnInput(const char* out, const std::vector<std::string>& inputs) {
    struct stat written {};
    if (stat(out, &written) != 0) return 0;  // a new file is no input
    for (const std::string& input : inputs) {
        // Comparing device and inode instead of names also catches an input reached through a link
        // or spelled differently. An input that cannot be examined is passed over.
        struct stat read {};
        if (stat(input.c_str(), &read) == 0 && read.st_dev == written.st_dev &&
            read.st_ino == written.st_ino) {
            errorBox("cannot write '%s': it is also an input ('%s')", out, input.c_str());
            return -1;
        }
    }
    return 0;
}

int checkWritable(const char* path, const ImageRecord* image) {
    if (formatFromExtension(path) == FileFormat::psd && bytesPerSample(image) == 4) {
        errorBox("cannot write '%s': PSD files hold 8- and 16-bit samples; write TIFF for float",
                 path);
        return -1;
    }
    return 0;
}

// What the PSD writer writes as a large document is what the table lets through.
static_assert(io::formatLimits(FileFormat::psd)->largestSide == kPSBLargestSide);

int checkOutputSize(const char* path, int64_t width, int64_t height) {
    // An unknown extension has no size limit and passes here; checkOutputPath is what refuses it.
    const std::string problem = io::formatSizeProblem(formatFromExtension(path), width, height);
    if (problem.empty()) return 0;
    errorBox("cannot write '%s': %s", path, problem.c_str());
    return -1;
}

int writeImage(const char* path, const ImageRecord* image, const FileMetadata* carried) {
    const FileFormat format = formatFromExtension(path);
    // checkOutputPath is called for its message; with an unknown extension it reports and returns
    // -1.
    if (format == FileFormat::unknown) return checkOutputPath(path);
    // Rows may be longer than their pixels need, but not shorter, or a writer would read beyond
    // the row.
    if (!isColourPixelSize(image->bitsPerPixel) || !image->data || !*image->data ||
        image->width < 1 || image->height < 1 ||
        image->bytesPerLine < static_cast<int64_t>(image->width) * (image->bitsPerPixel / 8)) {
        errorBox("cannot write '%s': no image of a supported pixel size (%d bits per pixel)", path,
                 image->bitsPerPixel);
        return -1;
    }
    // These refusals come before the temporary file is created and before any compositing work.
    if (checkWritable(path, image) != 0 || checkOutputSize(path, image->width, image->height) != 0)
        return -1;
    FileMetadata meta;
    if (carried && !carried->empty()) {
        std::string dropped;
        meta = metadataForOutput(*carried, image->width, image->height, &dropped);
        if (!dropped.empty()) noteMetadataLeftOut(dropped.c_str(), path, "it cannot be decoded");
    }
    // Declared out here because image may point at its record until the writer is done; inside the
    // branch it would be destroyed too early.
    LoadedImage flat;
    if (format == FileFormat::jpeg && recordHasAlpha(image)) {
        if (compositeForJpeg(path, *image, &flat) != 0) return -1;
        image = &flat.record;
    }
    AtomicFile out;
    if (out.open(path) != 0) return -1;
    int result = -1;
    switch (format) {
        case FileFormat::tiff:
            result = writeTiff(&out, image, meta);
            break;
        case FileFormat::png:
            result = writePng(&out, image, meta);
            break;
        case FileFormat::jpeg:
            result = writeJpeg(&out, image, meta);
            break;
        case FileFormat::psd:
            result = writePsd(&out, image, meta, gLayeredPsd);
            break;
        default:
            break;
    }
    // Covers errors and kCancelled alike: the temporary file goes, and the caller sees -1.
    if (result != 0) {
        out.discard();
        return -1;
    }
    return out.commit();
}

}  // namespace kv::cli
