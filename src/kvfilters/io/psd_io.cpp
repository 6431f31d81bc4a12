// PSD files of the command line. A file with pixel layers is read by its
// layers, merged as an editor shows them; a flat file by its composite through
// the library's reader. Writing goes through the library's writers, with the
// EXIF and XMP resources added. The parts before the image data are read
// whole and parsed in memory; every length is checked against what is left
// before it is used.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kvfilters/io/psd.h"
#include "kvfilters/core/services.h"
#include "kvfilters/io/image_formats.h"
#include "kvfilters/platform/regular_file.h"

namespace kv::cli {
namespace {

constexpr uint16_t kIccResource = 1039;
constexpr uint16_t kExifResource = 1058;
constexpr uint16_t kXmpResource = 1060;
constexpr uint16_t kResolutionResource = 1005;

// Runs a library call with its messages collected, so that a failure becomes
// the command line's one line "cannot <verb> '<path>': <the library's words>".
template <typename Call>
int folded(const char* verb, const char* path, Call call) {
    std::string reasons;
    MessageHandler previous = setMessageHandler([&reasons](const char* text) {
        if (!reasons.empty()) reasons += "; ";
        reasons += text;
    });
    const int32_t result = call();
    setMessageHandler(std::move(previous));
    if (result == 0) return 0;
    errorBox("cannot %s '%s': %s", verb, path, reasons.empty() ? "PSD error" : reasons.c_str());
    return -1;
}

// A PSD file opened for reading under its shared lock (a writer of ours
// holds the exclusive one while it writes), and the parts before its image
// data read whole with pread: a file that shrinks while it is read gives a
// short read and a message, never a fault as a mapping would.
class PsdInput {
  public:
    PsdInput() = default;
    ~PsdInput() {
        if (fd_ >= 0) ::close(fd_);
    }
    PsdInput(const PsdInput&) = delete;
    PsdInput& operator=(const PsdInput&) = delete;

    bool open(const char* path, std::string* reason) {
        fd_ = openRegularFile(path, reason);
        if (fd_ < 0) return false;
        while (::flock(fd_, LOCK_SH) != 0 && errno == EINTR) {
        }
        struct stat info {};
        if (::fstat(fd_, &info) != 0) {
            *reason = std::strerror(errno);
            return false;
        }
        fileSize_ = static_cast<uint64_t>(info.st_size);
        return true;
    }

    // The header and the three sections after it, as their lengths say; false
    // with the reason when they reach past the end of the file, when they
    // need more memory than the run has, or when the file ends early.
    bool readHead(std::string* reason) {
        uint64_t at = kPSDHeaderSize;
        unsigned char version[2] = {};
        const bool large = readAt(version, 2, 4) && version[0] == 0 && version[1] == 2;
        for (int section = 0; section < 3; ++section) {
            // The layer section's length takes 8 bytes in a large document.
            const uint64_t bytes = large && section == 2 ? 8 : 4;
            unsigned char length[8];
            if (at + bytes > fileSize_ || !readAt(length, bytes, at)) {
                *reason = "corrupt PSD data (a section runs past the end of the file)";
                return false;
            }
            uint64_t value = 0;
            for (uint64_t i = 0; i < bytes; ++i) value = value << 8 | length[i];
            if (value > fileSize_) value = fileSize_;
            at += bytes + value;
            if (at > fileSize_) {
                *reason = section == 2
                              ? "corrupt PSD data (the layer section runs past the end of the file)"
                              : "corrupt PSD data (a section runs past the end of the file)";
                return false;
            }
        }
        // The composite's compression code too, when the file has it.
        if (at + 2 <= fileSize_) at += 2;
        if (at > static_cast<uint64_t>(imageLimits().maxBytes)) {
            *reason = "its layer data needs " + std::to_string(at >> 20) +
                      " MiB, more than the memory available";
            return false;
        }
        head_.resize(static_cast<std::size_t>(at));
        if (!readAt(head_.data(), head_.size(), 0)) {
            *reason = "the file ends early (it was cut while being read)";
            return false;
        }
        return true;
    }

    const unsigned char* data() const { return head_.data(); }
    std::size_t size() const { return head_.size(); }
    uint64_t fileSize() const { return fileSize_; }
    int descriptor() const { return fd_; }

  private:
    bool readAt(unsigned char* into, std::size_t size, uint64_t offset) const {
        while (size > 0) {
            const ssize_t n = ::pread(fd_, into, size, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            into += n;
            size -= static_cast<std::size_t>(n);
            offset += static_cast<uint64_t>(n);
        }
        return true;
    }

    int fd_ = -1;
    uint64_t fileSize_ = 0;
    std::vector<unsigned char> head_;
};

// Big-endian reads over a byte span; a read past the end yields zeros and
// clears ok() for good.
class Bytes {
  public:
    Bytes(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
    bool ok() const { return ok_; }
    std::size_t left() const { return size_ - at_; }
    std::size_t position() const { return at_; }
    const unsigned char* here() const { return data_ + at_; }

    const unsigned char* take(std::size_t n) {
        if (!ok_ || n > left()) {
            ok_ = false;
            at_ = size_;
            return nullptr;
        }
        const unsigned char* p = data_ + at_;
        at_ += n;
        return p;
    }
    void skip(std::size_t n) { take(n); }
    uint32_t u8() {
        const unsigned char* p = take(1);
        return p ? p[0] : 0;
    }
    uint32_t u16() {
        const unsigned char* p = take(2);
        return p ? uint32_t{p[0]} << 8 | p[1] : 0;
    }
    uint32_t u32() {
        const unsigned char* p = take(4);
        return p ? uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3] : 0;
    }
    uint64_t u64() {
        const uint64_t high = u32();
        return high << 32 | u32();
    }
    // A length field of the layer section: 8 bytes in a large document, else 4.
    uint64_t length(bool large) { return large ? u64() : u32(); }
    int32_t i16() { return static_cast<int16_t>(u16()); }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    // A part of n bytes of its own; empty (and ok() false) when n is too long.
    Bytes part(uint64_t n) {
        const unsigned char* p = take(static_cast<std::size_t>(std::min<uint64_t>(n, left() + 1)));
        return p ? Bytes(p, n) : Bytes(nullptr, 0);
    }

  private:
    const unsigned char* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

struct Rect {
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    int64_t width() const { return int64_t{right} - left; }
    int64_t height() const { return int64_t{bottom} - top; }
    bool empty() const { return width() <= 0 || height() <= 0; }
};

Rect readRect(Bytes& in) {
    Rect r;
    r.top = in.i32();
    r.left = in.i32();
    r.bottom = in.i32();
    r.right = in.i32();
    return r;
}

struct Channel {
    int32_t id;       // 0, 1, 2 colour; -1 transparency; -2 layer mask; other: unused
    uint64_t length;  // compression code and data
    const unsigned char* data = nullptr;
    std::size_t countBytes = 2;  // of a run-length row's count: 4 in a large document
};

// Section divider kinds of the "lsct" block.
enum class Divider { none, openFolder, closedFolder, groupEnd };

struct Layer {
    Rect rect;
    std::vector<Channel> channels;
    uint32_t opacity = 255;
    bool hidden = false;
    Rect maskRect;
    uint32_t maskDefault = 0;  // 0 or 255: the mask outside its rectangle
    bool maskEnabled = false;
    Divider divider = Divider::none;

    const Channel* channel(int32_t id) const {
        for (const Channel& c : channels)
            if (c.id == id) return &c;
        return nullptr;
    }
    bool hasPixels() const {
        return divider == Divider::none && !rect.empty() && channel(0) && channel(1) && channel(2);
    }
};

bool readLayerRecord(Bytes& in, bool large, Layer* layer) {
    layer->rect = readRect(in);
    const uint32_t count = in.u16();
    for (uint32_t i = 0; i < count && in.ok(); ++i) {
        Channel c;
        c.id = in.i16();
        c.length = in.length(large);
        c.countBytes = large ? 4 : 2;
        layer->channels.push_back(c);
    }
    in.skip(4);  // "8BIM"
    in.skip(4);  // blend mode: every mode is merged as normal
    layer->opacity = in.u8();
    in.skip(1);  // clipping
    layer->hidden = (in.u8() & 2) != 0;
    in.skip(1);
    Bytes extra = in.part(in.u32());
    Bytes mask = extra.part(extra.u32());
    if (mask.left() >= 18) {
        layer->maskRect = readRect(mask);
        layer->maskDefault = mask.u8() >= 128 ? 255 : 0;
        layer->maskEnabled = (mask.u8() & 2) == 0;
    }
    extra.skip(extra.u32());                   // blending ranges
    extra.skip((extra.u8() + 4) / 4 * 4 - 1);  // name, padded to a multiple of 4 with its length
    while (extra.ok() && extra.left() >= 12) {
        const unsigned char* signature = extra.take(4);
        const unsigned char* key = extra.take(4);
        Bytes block = extra.part(extra.u32());
        if (std::memcmp(signature, "8BIM", 4) != 0 && std::memcmp(signature, "8B64", 4) != 0) break;
        if ((std::memcmp(key, "lsct", 4) == 0 || std::memcmp(key, "lsdk", 4) == 0) &&
            block.left() >= 4) {
            const uint32_t kind = block.u32();
            layer->divider = kind == 1   ? Divider::openFolder
                             : kind == 2 ? Divider::closedFolder
                             : kind == 3 ? Divider::groupEnd
                                         : Divider::none;
        }
    }
    return in.ok();
}

// The layer records and their channel data (the "layer info" part).
bool readLayerInfo(Bytes in, bool large, std::vector<Layer>* layers) {
    const int32_t count = std::abs(in.i16());
    for (int32_t i = 0; i < count; ++i) {
        Layer layer;
        if (!readLayerRecord(in, large, &layer)) return false;
        layers->push_back(std::move(layer));
    }
    for (Layer& layer : *layers)
        for (Channel& c : layer.channels) {
            if (c.length > in.left()) return false;
            c.data = in.take(static_cast<std::size_t>(c.length));
            if (!c.data) return false;
        }
    return true;
}

// Groups hide what they hold: records run from the bottom layer up, a group's
// end marker below its layers and its folder record above them.
void hideLayersOfHiddenGroups(std::vector<Layer>* layers) {
    std::vector<bool> hiddenGroups;
    for (auto layer = layers->rbegin(); layer != layers->rend(); ++layer) {
        const bool inHidden = !hiddenGroups.empty() && hiddenGroups.back();
        if (layer->divider == Divider::openFolder || layer->divider == Divider::closedFolder) {
            hiddenGroups.push_back(inHidden || layer->hidden);
        } else if (layer->divider == Divider::groupEnd) {
            if (!hiddenGroups.empty()) hiddenGroups.pop_back();
        }
        layer->hidden = layer->hidden || inHidden;
    }
}

// What the parts before the image data say.
struct PsdFile {
    ImageRecord header;  // size, depth and mode from the library's header check
    int32_t depth = 8;   // bits per sample
    std::vector<Layer> layers;
    const unsigned char* icc = nullptr;
    std::size_t iccSize = 0;
    bool large = false;  // a large document (version 2)
    const unsigned char* exif = nullptr;
    std::size_t exifSize = 0;
    const unsigned char* xmp = nullptr;
    std::size_t xmpSize = 0;
    uint32_t compositeCode = 0;     // raw, run-length or zip: bounds what the file's bytes hold
    double xDpi = 0.0, yDpi = 0.0;  // of the resolution resource
};

void readResources(Bytes in, PsdFile* file) {
    while (in.ok() && in.left() >= 12) {
        if (std::memcmp(in.take(4), "8BIM", 4) != 0) return;
        const uint32_t id = in.u16();
        in.skip((in.u8() + 2) / 2 * 2 - 1);  // name, padded to even with its length
        const uint32_t size = in.u32();
        const unsigned char* data = in.take(size);
        if (!data) return;
        if (size & 1) in.skip(1);
        if (id == kIccResource) file->icc = data, file->iccSize = size;
        if (id == kExifResource) file->exif = data, file->exifSize = size;
        if (id == kXmpResource) file->xmp = data, file->xmpSize = size;
        if (id == kResolutionResource && size >= 16) {
            // 16.16 fixed-point pixels per inch across, then down, whatever
            // unit the editor shows them in.
            Bytes r(data, size);
            file->xDpi = r.u32() / 65536.0;
            r.skip(4);
            file->yDpi = r.u32() / 65536.0;
        }
    }
}

// Reads everything but the pixels. Layer records that cannot be read are
// reported as corrupt; a flat file gets no layers.
bool parseFile(const PsdInput& input, PsdFile* file, std::string* reason) {
    Bytes in(input.data(), input.size());
    in.skip(kPSDHeaderSize);
    file->depth =
        static_cast<int32_t>(input.size() >= 24 ? input.data()[22] << 8 | input.data()[23] : 8);
    file->large = input.size() >= 6 && (input.data()[4] << 8 | input.data()[5]) == 2;
    const bool large = file->large;
    in.skip(in.u32());  // colour mode data
    readResources(in.part(in.u32()), file);
    if (!in.ok()) {
        *reason = "corrupt PSD data (a section runs past the end of the file)";
        return false;
    }
    const uint64_t sectionLength = in.length(large);
    Bytes section = in.part(sectionLength);
    if (!in.ok()) {
        *reason = "corrupt PSD data (the layer section runs past the end of the file)";
        return false;
    }
    if (in.left() >= 2) file->compositeCode = in.u16();
    if (sectionLength == 0) return true;
    const uint64_t infoLength = section.length(large);
    Bytes info = section.part(infoLength);
    bool ok = section.ok() && (infoLength == 0 || readLayerInfo(info, large, &file->layers));
    if (ok && infoLength == 0) {
        // Deep files keep their layers in a tagged block after the global mask.
        section.skip(section.u32());
        while (section.ok() && section.left() >= 12) {
            const unsigned char* signature = section.take(4);
            const unsigned char* key = section.take(4);
            const bool layerBlock =
                key && (std::memcmp(key, "Lr16", 4) == 0 || std::memcmp(key, "Lr32", 4) == 0 ||
                        std::memcmp(key, "Layr", 4) == 0);
            Bytes block = section.part(section.length(large && layerBlock));
            if (!section.ok() ||
                (std::memcmp(signature, "8BIM", 4) != 0 && std::memcmp(signature, "8B64", 4) != 0))
                break;
            if (std::memcmp(key, "Lr16", 4) == 0) {
                ok = readLayerInfo(block, large, &file->layers);
                break;
            }
            if ((section.position() & 1) && section.left() > 0 && *section.here() == 0)
                section.skip(1);
        }
    }
    if (!ok) {
        *reason = "corrupt PSD layer data (a layer record or channel runs past its section)";
        return false;
    }
    hideLayersOfHiddenGroups(&file->layers);
    return true;
}

// Rows of one channel, decoded one at a time into rowBytes bytes: raw,
// run-length, zip, or zip with per-row prediction.
class ChannelRows {
  public:
    ChannelRows(const Channel& channel, int64_t rows, std::size_t rowBytes, int32_t bytesPerSample)
        : in_(channel.data, static_cast<std::size_t>(channel.length)),
          countBytes_(channel.countBytes),
          rows_(rows),
          rowBytes_(rowBytes),
          sampleBytes_(bytesPerSample) {
        code_ = in_.u16();
        if (code_ == 1 && static_cast<uint64_t>(rows) <= in_.left() / countBytes_)
            counts_ = in_.take(static_cast<std::size_t>(rows) * countBytes_);
        if (code_ == 2 || code_ == 3) {
            std::memset(&zip_, 0, sizeof zip_);
            zipOpen_ = inflateInit(&zip_) == Z_OK;
            zip_.next_in = const_cast<unsigned char*>(in_.here());
            zip_.avail_in = static_cast<uInt>(in_.left());
        }
    }
    ~ChannelRows() {
        if (zipOpen_) inflateEnd(&zip_);
    }
    ChannelRows(const ChannelRows&) = delete;
    ChannelRows& operator=(const ChannelRows&) = delete;

    // False when the data is malformed, short, or coded in an unknown way.
    bool next(unsigned char* row) {
        switch (code_) {
            case 0: {
                const unsigned char* p = in_.take(rowBytes_);
                if (!p) return false;
                std::memcpy(row, p, rowBytes_);
                return true;
            }
            case 1: {
                if (!counts_ || row_ >= rows_) return false;
                std::size_t count = 0;
                for (std::size_t i = 0; i < countBytes_; ++i)
                    count = count << 8 | counts_[countBytes_ * std::size_t(row_) + i];
                ++row_;
                const unsigned char* p = in_.take(count);
                return p && unpackPSDRow(p, count, row, rowBytes_);
            }
            case 2:
            case 3: {
                if (!inflateInto(row, rowBytes_)) return false;
                if (code_ == 3) undoPrediction(row);
                return true;
            }
            default:
                return false;
        }
    }

    // Passes over n rows without keeping them: raw and run-length rows by
    // their lengths alone, zip rows inflated in large pieces.
    bool skip(int64_t n) {
        if (n <= 0) return true;
        switch (code_) {
            case 0:
                in_.skip(static_cast<std::size_t>(n) * rowBytes_);
                return in_.ok();
            case 1: {
                if (!counts_ || n > rows_ - row_) return false;
                std::size_t total = 0;
                for (const int64_t end = row_ + n; row_ < end; ++row_) {
                    std::size_t count = 0;
                    for (std::size_t i = 0; i < countBytes_; ++i)
                        count = count << 8 | counts_[countBytes_ * std::size_t(row_) + i];
                    total += count;
                }
                in_.skip(total);
                return in_.ok();
            }
            case 2:
            case 3: {
                constexpr std::size_t kPiece = std::size_t(1) << 20;
                std::vector<unsigned char> scratch(
                    std::min<std::size_t>(kPiece, static_cast<std::size_t>(n) * rowBytes_));
                for (std::size_t left = static_cast<std::size_t>(n) * rowBytes_; left > 0;) {
                    const std::size_t piece = std::min(left, scratch.size());
                    if (!inflateInto(scratch.data(), piece)) return false;
                    left -= piece;
                }
                return true;
            }
            default:
                return false;
        }
    }

  private:
    bool inflateInto(unsigned char* out, std::size_t size) {
        if (!zipOpen_) return false;
        zip_.next_out = out;
        zip_.avail_out = static_cast<uInt>(size);
        while (zip_.avail_out > 0) {
            const int result = inflate(&zip_, Z_NO_FLUSH);
            if (result == Z_STREAM_END && zip_.avail_out == 0) break;
            if (result != Z_OK) return false;
        }
        return true;
    }

    void undoPrediction(unsigned char* row) const {
        if (sampleBytes_ == 1) {
            for (std::size_t i = 1; i < rowBytes_; ++i)
                row[i] = static_cast<unsigned char>(row[i] + row[i - 1]);
            return;
        }
        unsigned previous = 0;
        for (std::size_t i = 0; i + 1 < rowBytes_; i += 2) {
            previous = (previous + (unsigned{row[i]} << 8 | row[i + 1])) & 0xFFFF;
            row[i] = static_cast<unsigned char>(previous >> 8);
            row[i + 1] = static_cast<unsigned char>(previous);
        }
    }

    Bytes in_;
    std::size_t countBytes_;
    int64_t rows_;
    std::size_t rowBytes_;
    int32_t sampleBytes_;
    uint32_t code_ = 0;
    const unsigned char* counts_ = nullptr;
    int64_t row_ = 0;
    z_stream zip_;
    bool zipOpen_ = false;
};

// Decodes a channel of rectangle rect and keeps its samples on part (inside
// rect), as values of full scale 255 or 65535, rows of part.width() samples.
struct ChannelDecoding {
    int32_t bytesPerSample;
    RowProgress* progress;
    int64_t rowsDone = 0;
    bool cancelled = false;
};

bool decodeChannel(const Channel& channel, const Rect& rect, const Rect& part, ChannelDecoding* run,
                   std::vector<uint16_t>* plane) {
    const int32_t bps = run->bytesPerSample;
    const std::size_t rowBytes = static_cast<std::size_t>(rect.width()) * bps;
    ChannelRows rows(channel, rect.height(), rowBytes, bps);
    std::vector<unsigned char> row(rowBytes);
    const int64_t width = part.width();
    plane->assign(static_cast<std::size_t>(width * part.height()), 0);
    // Rows above the part (outside the canvas) are passed over in one call.
    if (!rows.skip(part.top - rect.top)) return false;
    run->rowsDone += part.top - rect.top;
    for (int64_t y = part.top; y < part.bottom; ++y) {
        if (!run->progress->row(
                static_cast<int32_t>(std::min<int64_t>(run->rowsDone, INT32_MAX)))) {
            run->cancelled = true;
            return false;
        }
        ++run->rowsDone;
        if (!rows.next(row.data())) return false;
        uint16_t* out = plane->data() + (y - part.top) * width;
        const unsigned char* in = row.data() + (part.left - rect.left) * bps;
        if (bps == 1) {
            for (int64_t x = 0; x < width; ++x) out[x] = in[x];
        } else {
            for (int64_t x = 0; x < width; ++x)
                out[x] = static_cast<uint16_t>(in[2 * x] << 8 | in[2 * x + 1]);
        }
    }
    return true;
}

Rect intersect(const Rect& a, const Rect& b) {
    return Rect{std::max(a.top, b.top), std::max(a.left, b.left), std::min(a.bottom, b.bottom),
                std::min(a.right, b.right)};
}

// Samples of one pixel of the record: alpha first when it has alpha.
class PixelAccess {
  public:
    PixelAccess(LoadedImage* image, int32_t bytesPerSample, bool alpha)
        : image_(image),
          bps_(bytesPerSample),
          samples_(alpha ? 4 : 3),
          full_(bytesPerSample == 1 ? 255.0 : 65535.0) {}
    double get(int64_t x, int64_t y, int32_t s) const {
        const unsigned char* p = at(x, y, s);
        if (bps_ == 1) return p[0];
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    void put(int64_t x, int64_t y, int32_t s, double value) const {
        unsigned char* p = at(x, y, s);
        const double r = std::clamp(std::floor(value + 0.5), 0.0, full_);
        if (bps_ == 1) {
            p[0] = static_cast<unsigned char>(r);
        } else {
            const uint16_t w = static_cast<uint16_t>(r);
            std::memcpy(p, &w, 2);
        }
    }

  private:
    unsigned char* at(int64_t x, int64_t y, int32_t s) const {
        return image_->pixels() + y * image_->record.bytesPerLine + (x * samples_ + s) * bps_;
    }
    LoadedImage* image_;
    int32_t bps_;
    int32_t samples_;
    double full_;
};

// Merges the visible pixel layers, bottom up, with normal blending, their
// opacity, transparency and layer mask, into image (zero: transparent). A
// layer drawn onto transparent pixels keeps its samples exactly, and so does
// its alpha when two of transparency, mask and opacity are full.
int mergeLayers(const PsdFile& file, const char* path, bool alpha, LoadedImage* image) {
    const int32_t bps = file.depth / 8;
    const uint64_t full = bps == 1 ? 255 : 65535;
    const Rect canvas{0, 0, image->record.height, image->record.width};
    const int32_t colour = alpha ? 1 : 0;
    const PixelAccess pixel(image, bps, alpha);

    int64_t totalRows = 0;
    for (const Layer& layer : file.layers)
        if (!layer.hidden && layer.hasPixels())
            totalRows += layer.rect.height() * static_cast<int64_t>(layer.channels.size());
    RowProgress progress("Reading", path,
                         static_cast<int32_t>(std::clamp<int64_t>(totalRows, 1, INT32_MAX)));
    ChannelDecoding run{bps, &progress};

    std::vector<uint16_t> planes[5];  // red, green, blue, transparency, mask on the clip
    for (const Layer& layer : file.layers) {
        if (layer.hidden || !layer.hasPixels()) continue;
        const Rect clip = intersect(layer.rect, canvas);
        if (clip.empty()) continue;
        const int32_t ids[5] = {0, 1, 2, -1, -2};
        bool have[5] = {};
        for (int k = 0; k < 5; ++k) {
            const Channel* c = layer.channel(ids[k]);
            if (!c || (k == 4 && !layer.maskEnabled)) continue;
            have[k] = true;
            const Rect& rect = k == 4 ? layer.maskRect : layer.rect;
            const Rect part = intersect(rect, clip);
            if (!part.empty() && !decodeChannel(*c, rect, part, &run, &planes[k])) {
                if (run.cancelled) return kCancelled;
                errorBox("cannot read '%s': corrupt PSD layer data (a channel does not decode)",
                         path);
                return -1;
            }
            if (k < 4) continue;
            // The mask on the whole clip: its default outside its rectangle.
            const uint16_t outside = static_cast<uint16_t>(layer.maskDefault * (full / 255));
            std::vector<uint16_t> onClip(static_cast<std::size_t>(clip.width() * clip.height()),
                                         outside);
            for (int64_t y = part.top; !part.empty() && y < part.bottom; ++y)
                std::copy_n(
                    planes[4].data() + (y - part.top) * part.width(), part.width(),
                    onClip.data() + (y - clip.top) * clip.width() + (part.left - clip.left));
            planes[4] = std::move(onClip);
        }
        for (int64_t y = clip.top; y < clip.bottom; ++y) {
            for (int64_t x = clip.left; x < clip.right; ++x) {
                const std::size_t i =
                    static_cast<std::size_t>((y - clip.top) * clip.width() + (x - clip.left));
                const uint64_t t = have[3] ? planes[3][i] : full;
                const uint64_t m = have[4] ? planes[4][i] : full;
                const uint64_t sa = (t * m * layer.opacity + full * 255 / 2) / (full * 255);
                const double da = alpha ? pixel.get(x, y, 0) : static_cast<double>(full);
                if (!alpha || da == 0.0 || sa == full) {
                    for (int c = 0; c < 3; ++c) pixel.put(x, y, colour + c, planes[c][i]);
                    if (alpha) pixel.put(x, y, 0, static_cast<double>(sa));
                    continue;
                }
                if (sa == 0) continue;
                const double as = static_cast<double>(sa) / full, ad = da / full;
                const double ao = as + ad * (1.0 - as);
                for (int c = 0; c < 3; ++c)
                    pixel.put(
                        x, y, colour + c,
                        (planes[c][i] * as + pixel.get(x, y, colour + c) * ad * (1.0 - as)) / ao);
                pixel.put(x, y, 0, ao * static_cast<double>(full));
            }
        }
    }
    return 0;
}

// The most bytes one stored byte of a channel or of the composite decodes
// to: raw 1, run-length 64 (two bytes repeat up to 128), zip as deflate.
double codingRatio(uint32_t code) {
    return code == 0 ? 1.0 : code == 1 ? 64.0 : kDeflateRatio;
}

// Whether a channel's data can hold the rows of its rectangle: the coding is
// known, a run-length channel has its table of row lengths, and its bytes
// decode to at least what the rows need.
bool channelHoldsRows(const Channel& channel, const Rect& rect, int32_t bytesPerSample) {
    if (channel.length < 2) return false;
    const uint32_t code = uint32_t{channel.data[0]} << 8 | channel.data[1];
    if (code > 3) return false;
    const uint64_t rows = static_cast<uint64_t>(rect.height());
    const double needed =
        static_cast<double>(rect.width()) * static_cast<double>(rows) * bytesPerSample;
    uint64_t stored = channel.length - 2u;
    if (code == 1) {
        if (rows > stored / channel.countBytes) return false;
        stored -= channel.countBytes * rows;
    }
    return static_cast<double>(stored) * codingRatio(code) + (code >= 2 ? 64.0 : 0.0) >= needed;
}

// Checks, before anything is allocated, what merging the layers will take:
// the canvas fits the composite the file stores, every decoded rectangle
// (layer and mask) is within --max-pixels and its channel's data can hold
// it, and the canvas with the work planes of the largest clip fits the
// memory the run has. False after reporting.
bool checkLayers(const PsdFile& file, const PsdInput& input, const char* path, bool alpha) {
    const int64_t width = file.header.width, height = file.header.height;
    const int32_t bps = file.depth / 8;
    if (!fileCanHold(path, input.fileSize(), codingRatio(file.compositeCode), width, height,
                     3.0 * file.depth))
        return false;
    const ImageLimits limits = imageLimits();
    const Rect canvas{0, 0, static_cast<int32_t>(height), static_cast<int32_t>(width)};
    int64_t largestClip = 0, widestRow = 0;
    int32_t number = 0;
    for (const Layer& layer : file.layers) {
        ++number;
        if (layer.hidden || !layer.hasPixels()) continue;
        const Rect clip = intersect(layer.rect, canvas);
        if (clip.empty()) continue;
        const int32_t ids[5] = {0, 1, 2, -1, -2};
        for (int32_t id : ids) {
            const Channel* c = layer.channel(id);
            if (!c || (id == -2 && !layer.maskEnabled)) continue;
            const Rect& rect = id == -2 ? layer.maskRect : layer.rect;
            if (intersect(rect, clip).empty()) continue;
            if (rect.width() > limits.maxPixels / std::max<int64_t>(rect.height(), 1)) {
                errorBox(
                    "cannot read '%s': layer %d of %lld x %lld pixels is more than --max-pixels "
                    "allows (%lld)",
                    path, number, static_cast<long long>(rect.width()),
                    static_cast<long long>(rect.height()),
                    static_cast<long long>(limits.maxPixels));
                return false;
            }
            if (!channelHoldsRows(*c, rect, bps)) {
                errorBox(
                    "cannot read '%s': corrupt PSD layer data (layer %d stores fewer bytes than "
                    "its %lld x %lld pixels need)",
                    path, number, static_cast<long long>(rect.width()),
                    static_cast<long long>(rect.height()));
                return false;
            }
            widestRow = std::max(widestRow, rect.width() * bps);
        }
        largestClip = std::max(largestClip, clip.width() * clip.height());
    }
    // Five planes of 16-bit samples on the clip, and one decoded row.
    constexpr int64_t kMiB = int64_t(1) << 20;
    const int64_t image = width * height * (alpha ? 4 : 3) * bps;
    const int64_t needed =
        image + largestClip * 5 * 2 + widestRow + static_cast<int64_t>(input.size());
    if (needed > limits.maxBytes) {
        errorBox(
            "cannot read '%s': image of %lld x %lld pixels needs %lld MiB with its layers, more "
            "than the %lld MiB of memory available",
            path, static_cast<long long>(width), static_cast<long long>(height),
            static_cast<long long>((needed + kMiB - 1) / kMiB),
            static_cast<long long>(limits.maxBytes / kMiB));
        return false;
    }
    return true;
}

// Whether the merge needs alpha: some visible layer has transparency, a mask
// or less than full opacity.
bool layersNeedAlpha(const PsdFile& file) {
    for (const Layer& layer : file.layers) {
        if (layer.hidden || !layer.hasPixels()) continue;
        if (layer.channel(-1) || (layer.maskEnabled && layer.channel(-2)) || layer.opacity < 255)
            return true;
    }
    return false;
}

}  // namespace

int readPsd(const char* path, LoadedImage* image, bool headerOnly) {
    PsdInput input;
    std::string reason;
    if (!input.open(path, &reason)) {
        errorBox("cannot read '%s': %s", path, reason.c_str());
        return -1;
    }
    PsdFile file;
    std::memset(static_cast<void*>(&file.header), 0, sizeof file.header);
    setImageDefaults(&file.header);
    unsigned char header[kPSDHeaderSize];
    if (input.fileSize() < static_cast<uint64_t>(kPSDHeaderSize) ||
        ::pread(input.descriptor(), header, sizeof header, 0) != kPSDHeaderSize) {
        errorBox("cannot read '%s': Error Reading Image File", path);
        return -1;
    }
    if (folded("read", path, [&] { return ParsePSDHeader(header, &file.header); }) != 0) return -1;
    if (!input.readHead(&reason) || !parseFile(input, &file, &reason)) {
        errorBox("cannot read '%s': %s", path, reason.c_str());
        return -1;
    }

    bool layered = false;
    for (const Layer& layer : file.layers) layered = layered || layer.hasPixels();
    const bool alpha = layered && layersNeedAlpha(file);
    const int32_t bitsPerPixel = layered ? (alpha ? 4 : 3) * file.depth : file.header.bitsPerPixel;
    if (!acceptSize(path, file.header.width, file.header.height, bitsPerPixel, headerOnly))
        return -1;
    if (headerOnly) {
        setHeaderSize(image, file.header.width, file.header.height, bitsPerPixel);
        image->record.dataFormat = file.header.dataFormat;
    } else if (layered) {
        if (!checkLayers(file, input, path, alpha)) return -1;
        if (allocatePixels(image, file.header.width, file.header.height, bitsPerPixel) != 0)
            return -1;
        image->record.dataFormat = file.header.dataFormat;
        const int result = mergeLayers(file, path, alpha, image);
        if (result != 0) return result;
    } else {
        // The composite of the file already open and checked, not of whatever
        // the path names by now.
        if (folded("read", path, [&] {
                return readPSDFromDescriptor(&image->record, input.descriptor(), 1);
            }) != 0)
            return -1;
    }
    image->setIccProfile(file.icc, file.iccSize);
    if (file.exif) image->meta.exif.assign(file.exif, file.exif + file.exifSize);
    if (file.xmp) image->meta.xmp.assign(reinterpret_cast<const char*>(file.xmp), file.xmpSize);
    if (file.xDpi > 0.0 && file.yDpi > 0.0) {
        image->meta.xDpi = file.xDpi;
        image->meta.yDpi = file.yDpi;
    }
    return 0;
}

int writePsd(AtomicFile* out, const ImageRecord* image, const FileMetadata& meta, bool layered) {
    PSDResource resources[3];
    int32_t count = 0;
    unsigned char resolution[16] = {};
    if (meta.xDpi > 0.0 && meta.yDpi > 0.0 && meta.xDpi < 32768.0 && meta.yDpi < 32768.0) {
        const auto fixed = [](unsigned char* at, double value) {
            const uint32_t v = static_cast<uint32_t>(std::lround(value * 65536.0));
            for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
        };
        fixed(resolution, meta.xDpi);
        fixed(resolution + 8, meta.yDpi);
        resolution[5] = resolution[7] = resolution[13] = resolution[15] = 1;  // per inch, inches
        resources[count++] = {kResolutionResource, resolution, sizeof resolution};
    }
    if (!meta.exif.empty() && meta.exif.size() <= UINT32_MAX)
        resources[count++] = {kExifResource, meta.exif.data(),
                              static_cast<uint32_t>(meta.exif.size())};
    if (!meta.xmp.empty() && meta.xmp.size() <= UINT32_MAX)
        resources[count++] = {kXmpResource, reinterpret_cast<const unsigned char*>(meta.xmp.data()),
                              static_cast<uint32_t>(meta.xmp.size())};
    // Into the temporary file already open, which the caller then commits
    // over the target.
    std::FILE* file = out->stream();
    return folded("write", out->target().c_str(), [&] {
        return layered ? writeLayeredPSDToStream(image, file, resources, count)
                       : writeFlatPSDToStream(image, file, resources, count);
    });
}

}  // namespace kv::cli
