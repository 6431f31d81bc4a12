/*
 * Carries photo metadata from a source to an output: EXIF blocks as bytes and XMP packets as text,
 * both held in FileMetadata and decoded with exiv2 for each operation. The readers decode a copy
 * and look up keys, while the editors go through editExif or editXmp, which decode, apply a
 * callback and encode again. For TIFF files, TiffMetadataImage first gathers the metadata bytes,
 * so exiv2 can parse them without the pixels being read. The panorama functions work out where a
 * picture lies on the full sphere and store that, or a view's pose, as GPano entries that the
 * later functions read back.
 */
#include "kvfilters/io/metadata.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <exiv2/exiv2.hpp>
#include <numbers>
#include <string_view>

namespace kv::cli {
namespace {

// Tags of a TIFF file's first directory that describe that file's layout or
// travel separately (profile, XMP, IPTC, editor resources): never carried.
// clang-format off
constexpr uint16_t kLayoutTags[] = {
    254, 255, 256, 257, 258, 259, 262, 263, 264, 265, 266, 273, 277, 278, 279, 280, 281, 284,
    288, 289, 290, 291, 292, 293, 301, 317, 320, 321, 322, 323, 324, 325, 330, 332, 333, 334,
    336, 338, 339, 340, 341, 347, 512, 513, 514, 515, 517, 518, 519, 520, 521, 529, 530, 531,
    532, 700, 33723, 34377, 34675,
};
// clang-format on

constexpr const char* kOrientation = "Exif.Image.Orientation";
constexpr const char* kXmpOrientation = "Xmp.tiff.Orientation";
constexpr const char* kPanoramaPrefix = "Xmp.GPano.";

// The library once per process: quiet (its warnings are not ours to show) and
// with the XMP toolkit ready.
void prepareLibrary() {
    // A function-local static is initialised once even when several threads arrive together, so
    // each entry point can call this first without a lock.
    static const bool ready = [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
        return true;
    }();
    (void)ready;
}

// The numbers are compared only within the "Image" group, because the same number in another group
// is a different tag.
bool isLayoutTag(const Exiv2::Exifdatum& datum) {
    if (datum.groupName() != "Image") return false;
    return std::find(std::begin(kLayoutTags), std::end(kLayoutTags), datum.tag()) !=
           std::end(kLayoutTags);
}

// Groups that describe other images of a file: thumbnails, further pages, raw data.
bool isOtherImageGroup(const std::string& group) {
    // Matches by group name: "SubImage1" and "SubThumb1" go by their prefix, and "Image2" by the
    // digit after "Image". Plain "Image", the first directory, has just five characters and is
    // kept.
    if (group == "Thumbnail" || group == "PanasonicRaw") return true;
    if (group.rfind("SubImage", 0) == 0 || group.rfind("SubThumb", 0) == 0) return true;
    return group.size() > 5 && group.rfind("Image", 0) == 0 &&
           std::isdigit(static_cast<unsigned char>(group[5]));
}

// erase() returns the iterator after the removed entry, so the loop advances by itself only when
// it keeps one.
void dropNotCarried(Exiv2::ExifData* exif) {
    for (auto it = exif->begin(); it != exif->end();) {
        if (isLayoutTag(*it) || isOtherImageGroup(it->groupName()))
            it = exif->erase(it);
        else
            ++it;
    }
}

// True only when the block decodes. Fewer than 8 bytes cannot hold a TIFF header, and the upper
// limit keeps the cast to 32 bits exact. A size outside these limits leaves order unset, so
// callers must not use it after false.
bool decodeExif(const std::vector<unsigned char>& block, Exiv2::ExifData* exif,
                Exiv2::ByteOrder* order) {
    if (block.size() < 8 || block.size() > UINT32_MAX) return false;
    *order = Exiv2::ExifParser::decode(*exif, block.data(), static_cast<uint32_t>(block.size()));
    return *order != Exiv2::invalidByteOrder;
}

// Passing no original data makes exiv2 build the whole block anew instead of patching an old one.
// No entries give an empty vector, which stands for "no EXIF" throughout.
std::vector<unsigned char> encodeExif(const Exiv2::ExifData& exif, Exiv2::ByteOrder order) {
    if (exif.empty()) return {};
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, nullptr, 0, order, exif);
    return std::vector<unsigned char>(blob.begin(), blob.end());
}

bool decodeXmp(const std::string& packet, Exiv2::XmpData* xmp) {
    return Exiv2::XmpParser::decode(*xmp, packet) == 0;
}

std::string encodeXmp(const Exiv2::XmpData& xmp) {
    if (xmp.empty()) return {};
    std::string packet;
    if (Exiv2::XmpParser::encode(packet, xmp) != 0) return {};
    return packet;
}

// Puts a general phrase in place of an empty message, so a failure still has a reason to show.
std::string what(const std::exception& e) {
    return e.what() && *e.what() ? e.what() : "unreadable data";
}

// Edits the XMP of meta; false when it cannot be decoded or encoded (meta is
// then unchanged).
template <class Edit>
bool editXmp(FileMetadata* meta, Edit edit) {
    prepareLibrary();
    try {
        Exiv2::XmpData xmp;
        // An empty packet is not an error: the edit then starts with no entries, which is how tags
        // are added to a picture that had no XMP.
        if (!meta->xmp.empty() && !decodeXmp(meta->xmp, &xmp)) return false;
        edit(&xmp);
        meta->xmp = encodeXmp(xmp);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The EXIF counterpart of editXmp. An existing block is written back in its own byte order, and a
// new one is little-endian. Since meta is assigned last, a decoding failure or an exception from
// the library or the edit leaves it as it was.
template <class Edit>
bool editExif(FileMetadata* meta, Edit edit) {
    prepareLibrary();
    try {
        Exiv2::ExifData exif;
        Exiv2::ByteOrder order = Exiv2::littleEndian;
        if (!meta->exif.empty() && !decodeExif(meta->exif, &exif, &order)) return false;
        edit(&exif);
        meta->exif = encodeExif(exif, order);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void eraseByPrefix(Exiv2::XmpData* xmp, std::string_view prefix) {
    for (auto it = xmp->begin(); it != xmp->end();) {
        // key() returns a temporary string that lives until the end of this condition, so the view
        // must not be kept longer. substr() shortens itself for keys shorter than the prefix,
        // which then simply differ.
        if (std::string_view(it->key()).substr(0, prefix.size()) == prefix)
            it = xmp->erase(it);
        else
            ++it;
    }
}

void eraseKey(Exiv2::ExifData* exif, const char* key) {
    auto it = exif->findKey(Exiv2::ExifKey(key));
    if (it != exif->end()) exif->erase(it);
}

// The focal length of a lens and what it is measured against: they describe
// the photograph taken, not an image made from it.
void eraseLensTags(Exiv2::ExifData* exif) {
    for (const char* key : {"Exif.Photo.FocalLength", "Exif.Photo.FocalLengthIn35mmFilm",
                            "Exif.Photo.FocalPlaneXResolution", "Exif.Photo.FocalPlaneYResolution",
                            "Exif.Photo.FocalPlaneResolutionUnit"})
        eraseKey(exif, key);
}

// "12.5", "-3", "0.000123" - short, with a point whatever the locale.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", value);
    std::string s = text;
    // snprintf takes the decimal separator from the C locale, while XMP numbers need a point.
    if (const std::size_t comma = s.find(','); comma != std::string::npos) s[comma] = '.';
    while (!s.empty() && s.back() == '0') s.pop_back();
    // The six decimals guarantee a point, which stops the removal of zeros before it reaches whole
    // digits: "100.000000" becomes "100." and then "100". A tiny negative value ends as "-0" and
    // is returned as "0".
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s == "-0" ? "0" : s;
}

// Brings an angle into the full turn that starts at low. fmod keeps the sign of its first operand,
// hence the correction: with low 0, -30 stays -30 and becomes 330. With low -180, 190 gives 370,
// then 10, then -170.
double wrapDegrees(double angle, double low) {
    double a = std::fmod(angle - low, 360.0);
    if (a < 0) a += 360.0;
    return a + low;
}

// False when the key is missing or its text does not convert. ok() reports on the latest
// conversion, so it has to come after toLong(). A missing key leaves *out alone, but a failed
// conversion has already overwritten it.
bool readLong(const Exiv2::XmpData& xmp, const char* key, int64_t* out) {
    auto it = xmp.findKey(Exiv2::XmpKey(key));
    if (it == xmp.end()) return false;
    *out = it->toLong();
    return it->value().ok();
}

// Follows the same rules as readLong. toFloat() yields single precision, so a value written with
// six decimals may come back slightly different.
bool readDouble(const Exiv2::XmpData& xmp, const char* key, double* out) {
    auto it = xmp.findKey(Exiv2::XmpKey(key));
    if (it == xmp.end()) return false;
    *out = it->toFloat();
    return it->value().ok();
}

}  // namespace

// A block that does not decode gives the default summary. An exception further on keeps the fields
// filled up to that point.
ExifSummary summarizeExif(const std::vector<unsigned char>& block) {
    prepareLibrary();
    ExifSummary summary;
    try {
        Exiv2::ExifData exif;
        Exiv2::ByteOrder order;
        if (!decodeExif(block, &exif, &order)) return summary;
        // A missing tag reads as an empty string. Trailing spaces and NULs are padding and would
        // otherwise end up in the joined name.
        auto text = [&exif](const char* key) {
            auto it = exif.findKey(Exiv2::ExifKey(key));
            if (it == exif.end()) return std::string();
            std::string value = it->toString();
            while (!value.empty() && (value.back() == ' ' || value.back() == '\0'))
                value.pop_back();
            return value;
        };
        // Avoids naming the maker twice: "Acme" and "Acme X1" give "Acme X1", and so do "Acme" and
        // "X1". If one part is empty, the other stands alone.
        auto join = [](const std::string& make, const std::string& model) {
            if (model.empty()) return make;
            if (make.empty() || model.rfind(make, 0) == 0) return model;
            return make + " " + model;
        };
        // Zero stands for "unknown": it is returned for a missing tag and for a value that is not
        // finite or not above zero.
        auto millimetres = [&exif](const char* key) {
            auto it = exif.findKey(Exiv2::ExifKey(key));
            const double value = it == exif.end() ? 0.0 : it->toFloat();
            return std::isfinite(value) && value > 0.0 ? value : 0.0;
        };
        summary.camera = join(text("Exif.Image.Make"), text("Exif.Image.Model"));
        summary.lens = join(text("Exif.Photo.LensMake"), text("Exif.Photo.LensModel"));
        summary.focalLength = millimetres("Exif.Photo.FocalLength");
        summary.focalLength35 = millimetres("Exif.Photo.FocalLengthIn35mmFilm");
        // Counts the entries as decoded, layout and thumbnail tags included, since nothing is
        // filtered here.
        summary.tags = static_cast<int32_t>(exif.count());
    } catch (const std::exception&) {
    }
    return summary;
}

// One entry in the "Thumbnail" group is enough, whether or not image bytes belong to it. A block
// that cannot be decoded counts as having none.
bool exifHasThumbnail(const std::vector<unsigned char>& block) {
    prepareLibrary();
    try {
        Exiv2::ExifData exif;
        Exiv2::ByteOrder order;
        if (!decodeExif(block, &exif, &order)) return false;
        for (const Exiv2::Exifdatum& datum : exif)
            if (datum.groupName() == "Thumbnail") return true;
    } catch (const std::exception&) {
    }
    return false;
}

// EXIF takes precedence: XMP is consulted only when the EXIF block is empty or does not decode. A
// readable block without the tag therefore gives 1 even if the XMP says otherwise. Values outside
// 1 to 8, such as 0 or 9, also become 1.
int32_t storedOrientation(const FileMetadata& meta) {
    prepareLibrary();
    long value = 1;
    try {
        Exiv2::ExifData exif;
        Exiv2::ByteOrder order;
        Exiv2::XmpData xmp;
        if (!meta.exif.empty() && decodeExif(meta.exif, &exif, &order)) {
            auto it = exif.findKey(Exiv2::ExifKey(kOrientation));
            if (it != exif.end()) value = it->toLong();
        } else if (!meta.xmp.empty() && decodeXmp(meta.xmp, &xmp)) {
            auto it = xmp.findKey(Exiv2::XmpKey(kXmpOrientation));
            if (it != xmp.end()) value = it->toLong();
        }
    } catch (const std::exception&) {
        value = 1;
    }
    return value >= 1 && value <= 8 ? static_cast<int32_t>(value) : 1;
}

// Re-encodes the block in its own byte order without layout tags and other images' groups. On
// failure the block is emptied and reason is set, so undecodable bytes are not passed on. An empty
// block fails too, and a block with nothing left to carry succeeds as an empty one.
bool normaliseExif(std::vector<unsigned char>* block, std::string* reason) {
    prepareLibrary();
    try {
        Exiv2::ExifData exif;
        Exiv2::ByteOrder order;
        if (!decodeExif(*block, &exif, &order)) {
            block->clear();
            *reason = "not an EXIF block";
            return false;
        }
        dropNotCarried(&exif);
        *block = encodeExif(exif, order);
        return true;
    } catch (const std::exception& e) {
        block->clear();
        *reason = what(e);
        return false;
    }
}

namespace {

// The bytes of a classic TIFF file that its metadata directories use, copied
// with pread to their own offsets in a zero-filled image of the file (pages
// that nothing is copied to are never touched): the header, the first
// directory, the EXIF, GPS and interoperability directories and the values
// of their entries. Strips, tiles and further pages stay zero.
class TiffMetadataImage {
  public:
    // map_ is set only after mmap succeeds, and extent_ is the length mapped, so it must not
    // change afterwards.
    ~TiffMetadataImage() {
        if (map_) ::munmap(map_, extent_);
    }

    // Works in two passes: walk() collects the byte ranges, then they are copied once the size
    // needed is known. Meant for one call per object, since the ranges and counters are not reset.
    // The descriptor is borrowed and stays open.
    bool read(int fd, std::string* reason) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) return fail(reason, std::strerror(errno));
        fd_ = fd;
        fileSize_ = static_cast<uint64_t>(info.st_size);
        unsigned char header[8];
        if (!peek(header, 8, 0)) return fail(reason, "the file ends before its header");
        // The byte order must be known before walk(), because u16 and u32 depend on it.
        little_ = header[0] == 'I';
        ranges_.push_back({0, 8});
        walk(u32(header + 4), 0);
        // copied_ also counts a range that was refused for exceeding the limit, so the excess
        // shows up here, before anything is mapped.
        if (copied_ > kMostBytes) return fail(reason, "its metadata takes more than 64 MB");
        // The image ends at the last metadata byte rather than at the end of the file. Offsets
        // inside the directories stay valid because each range keeps its own position.
        for (const auto& r : ranges_) extent_ = std::max(extent_, r.second);
        // Anonymous memory starts as zeros, which fills the gaps between ranges. MAP_NORESERVE
        // avoids reserving swap for a large image of which few pages are used.
        void* at = ::mmap(nullptr, extent_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (at == MAP_FAILED) return fail(reason, std::strerror(errno));
        map_ = static_cast<unsigned char*>(at);
        // Ranges may overlap, which is harmless because the same file bytes are copied again.
        for (const auto& r : ranges_)
            if (!peek(map_ + r.first, r.second - r.first, r.first))
                return fail(reason, "the file ends early (it was cut while being read)");
        return true;
    }

    const unsigned char* data() const { return map_; }
    uint64_t size() const { return extent_; }

  private:
    static constexpr uint64_t kMostBytes = uint64_t(64) << 20;
    // The first directory has depth 0, so directories are followed down to depth 4.
    static constexpr int kDeepest = 4;

    static bool fail(std::string* reason, std::string why) {
        *reason = std::move(why);
        return false;
    }
    // Bytes 01 02 give 0x0201 in little-endian and 0x0102 in big-endian order. The result is 32
    // bits wide so that u32 can shift it by 16 without loss.
    uint32_t u16(const unsigned char* p) const {
        return little_ ? uint32_t{p[0]} | uint32_t{p[1]} << 8 : uint32_t{p[0]} << 8 | p[1];
    }
    uint32_t u32(const unsigned char* p) const {
        return little_ ? u16(p) | u16(p + 2) << 16 : u16(p) << 16 | u16(p + 2);
    }
    // pread may deliver fewer bytes than asked for, so it is repeated until size is reached.
    // Reaching the end of the file first is a failure. The descriptor's own position is not moved.
    bool peek(unsigned char* into, uint64_t size, uint64_t offset) const {
        while (size > 0) {
            const ssize_t n = ::pread(fd_, into, size, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            into += n;
            size -= static_cast<uint64_t>(n);
            offset += static_cast<uint64_t>(n);
        }
        return true;
    }
    // Keeps [offset, offset + size) where it lies within the file.
    void keep(uint64_t offset, uint64_t size) {
        if (offset >= fileSize_ || size == 0) return;
        // In a file of 1000 bytes, offset 990 with size 40 keeps 990 to 1000. The sum cannot
        // overflow: offsets come from 32-bit fields and sizes are at most 8 bytes times a 32-bit
        // count.
        const uint64_t end = std::min(fileSize_, offset + size);
        copied_ += end - offset;
        if (copied_ <= kMostBytes) ranges_.push_back({offset, end});
    }
    // Keeps one directory, the values its entries point to and the directories below it. Offsets
    // already visited are skipped, so directories that point at each other cannot loop. A
    // directory that does not fit in the file is ignored without an error, and the link to the
    // next page is not followed.
    void walk(uint64_t offset, int depth) {
        if (depth > kDeepest || offset < 8 || offset + 2 > fileSize_ || copied_ > kMostBytes ||
            std::find(visited_.begin(), visited_.end(), offset) != visited_.end())
            return;
        visited_.push_back(offset);
        unsigned char countBytes[2];
        if (!peek(countBytes, 2, offset)) return;
        const uint64_t count = u16(countBytes);
        // A directory is a 2-byte count, 12 bytes per entry and a 4-byte link to the next one, so
        // 10 entries take 126 bytes. The count has 16 bits, which limits the buffer to 786,426
        // bytes.
        const uint64_t size = 2 + 12 * count + 4;
        if (offset + size > fileSize_) return;
        std::vector<unsigned char> entries(size);
        if (!peek(entries.data(), size, offset)) return;
        keep(offset, size);
        static constexpr uint8_t kTypeBytes[14] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
        for (uint64_t i = 0; i < count; ++i) {
            const unsigned char* e = entries.data() + 2 + 12 * i;
            const uint32_t tag = u16(e), type = u16(e + 2), values = u32(e + 4);
            // Three values of type 5 take 3 times 8, or 24 bytes. A type beyond the table counts
            // as 0 bytes, so nothing is fetched for it.
            const uint64_t bytes = type < 14 ? uint64_t{kTypeBytes[type]} * values : 0;
            // Values of up to 4 bytes sit in the entry itself and were kept with the directory;
            // larger ones are stored at the offset the entry holds.
            if (bytes > 4) keep(u32(e + 8), bytes);
            const bool directory = tag == 0x8769 || tag == 0x8825 || tag == 0xA005;
            // A pointer is followed only if it is a single 32-bit offset (LONG or IFD), which is
            // then in the entry itself.
            if (directory && values == 1 && (type == 4 || type == 13)) walk(u32(e + 8), depth + 1);
        }
    }

    int fd_ = -1;
    uint64_t fileSize_ = 0;
    bool little_ = true;
    uint64_t copied_ = 0;
    uint64_t extent_ = 0;
    unsigned char* map_ = nullptr;
    // Half-open pairs of first offset and end offset, in file positions.
    std::vector<std::pair<uint64_t, uint64_t>> ranges_;
    std::vector<uint64_t> visited_;
};

}  // namespace

// On failure block stays empty, because it is assigned only after everything else has succeeded.
bool readTiffExif(int fd, std::vector<unsigned char>* block, std::string* reason) {
    prepareLibrary();
    block->clear();
    // Declared outside the try block so that it outlives the exiv2 image, which reads from this
    // memory without owning it.
    TiffMetadataImage file;
    if (!file.read(fd, reason)) return false;
    // exiv2 takes the size as a long, which has only 32 bits on some platforms.
    if (file.size() > static_cast<uint64_t>(LONG_MAX)) {
        *reason = "the file is too large";
        return false;
    }
    try {
        auto image = Exiv2::ImageFactory::open(file.data(), static_cast<long>(file.size()));
        image->readMetadata();
        Exiv2::ExifData exif = image->exifData();
        dropNotCarried(&exif);
        eraseKey(&exif, kOrientation);  // the file's layout here: the reader takes it
        *block = encodeExif(
            exif, image->byteOrder() == Exiv2::bigEndian ? Exiv2::bigEndian : Exiv2::littleEndian);
        return true;
    } catch (const std::exception& e) {
        *reason = what(e);
        return false;
    }
}

// Merges the carried tags into a finished TIFF held in memory and hands the result to write. Those
// bytes belong to exiv2 and are valid only during that call, so write must not keep the pointer. A
// standard exception thrown by write is caught as well and becomes the reason.
bool addTiffExif(unsigned char* file, std::size_t size, const std::vector<unsigned char>& block,
                 const std::function<void(const unsigned char* bytes, std::size_t size)>& write,
                 std::string* reason) {
    prepareLibrary();
    try {
        Exiv2::ExifData carried;
        Exiv2::ByteOrder order;
        if (!decodeExif(block, &carried, &order) || size > LONG_MAX) {
            *reason = "not an EXIF block";
            return false;
        }
        // In place: exiv2 changes the bytes, or writes a new file of its own.
        auto image = Exiv2::ImageFactory::open(file, static_cast<long>(size));
        image->readMetadata();
        Exiv2::ExifData& exif = image->exifData();
        for (const Exiv2::Exifdatum& datum : carried) {
            // Layout and orientation belong to the target file: the source's width or strip
            // offsets would no longer match the pixels stored there.
            if (isLayoutTag(datum) || datum.key() == kOrientation) continue;
            if (datum.groupName() == "Image" && (datum.tag() == 0x8769 || datum.tag() == 0x8825))
                continue;  // directory pointers: the library lays them out
            // operator[] creates a missing entry, so a carried value either replaces the target's
            // or is added.
            exif[datum.key()].setValue(&datum.value());
        }
        image->writeMetadata();
        Exiv2::BasicIo& io = image->io();
        if (io.open() != 0) {
            *reason = "the rewritten file cannot be read back";
            return false;
        }
        const long written = io.size();
        const Exiv2::byte* bytes = written > 0 ? io.mmap(false) : nullptr;
        if (!bytes) {
            io.close();
            *reason = "the rewritten file cannot be read back";
            return false;
        }
        // Must come before munmap() and close(), which end the access to bytes.
        write(bytes, std::size_t(written));
        io.munmap();
        io.close();
        return true;
    } catch (const std::exception& e) {
        *reason = what(e);
        return false;
    }
}

// Works on a copy, and carried is not changed. EXIF and XMP are handled separately: a part that
// cannot be edited is removed whole, since its size and orientation could contradict the output,
// while the other part survives. dropped may be null.
FileMetadata metadataForOutput(const FileMetadata& carried, int32_t width, int32_t height,
                               std::string* dropped) {
    FileMetadata out = carried;
    // Appends to what dropped already holds, so losing both parts reads "EXIF and XMP".
    auto note = [dropped](const char* part) {
        if (!dropped) return;
        if (!dropped->empty()) *dropped += " and ";
        *dropped += part;
    };
    const bool exifDone = out.exif.empty() || editExif(&out, [&](Exiv2::ExifData* exif) {
                              // Only tags already present are updated; none are added. The C++
                              // type of the value selects the EXIF type, which is why the
                              // orientation is passed as uint16_t and the dimensions as uint32_t.
                              auto set = [exif](const char* key, auto value) {
                                  auto it = exif->findKey(Exiv2::ExifKey(key));
                                  if (it != exif->end()) *it = value;
                              };
                              set(kOrientation, uint16_t{1});
                              set("Exif.Photo.PixelXDimension", static_cast<uint32_t>(width));
                              set("Exif.Photo.PixelYDimension", static_cast<uint32_t>(height));
                          });
    if (!exifDone) {
        out.exif.clear();
        note("EXIF");
    }
    const bool xmpDone = out.xmp.empty() || editXmp(&out, [&](Exiv2::XmpData* xmp) {
                             auto set = [xmp](const char* key, const std::string& value) {
                                 auto it = xmp->findKey(Exiv2::XmpKey(key));
                                 if (it != xmp->end()) it->setValue(value);
                             };
                             set(kXmpOrientation, "1");
                             set("Xmp.exif.PixelXDimension", std::to_string(width));
                             set("Xmp.exif.PixelYDimension", std::to_string(height));
                         });
    if (!xmpDone) {
        out.xmp.clear();
        note("XMP");
    }
    return out;
}

// If the block cannot be edited it is discarded whole, because keeping it could leave lens values
// that no longer apply.
void dropLensTags(FileMetadata* meta) {
    if (meta->exif.empty()) return;
    if (!editExif(meta, [](Exiv2::ExifData* exif) { eraseLensTags(exif); })) meta->exif.clear();
}

// Removes the GPano entries and leaves other XMP alone. A packet that cannot be edited is
// discarded, so an old panorama description does not survive.
void dropGeometryTags(FileMetadata* meta) {
    if (meta->xmp.empty()) return;
    if (!editXmp(meta, [](Exiv2::XmpData* xmp) { eraseByPrefix(xmp, kPanoramaPrefix); }))
        meta->xmp.clear();
}

// With radius in pixels per radian, a full turn is 2 pi times radius. For a 4000 by 2000 picture,
// radius 1000 and topDegrees 45, the full size is 6283 by 3141, left is 2283 / 2 = 1141 and top is
// a quarter of 3141, rounded to 785.
PanoramaArea equirectangularAreaOfRadius(int32_t width, int32_t height, double radius,
                                         double topDegrees) {
    PanoramaArea area{};
    area.width = width;
    area.height = height;
    const double turn = 2.0 * std::numbers::pi * radius;
    // The full panorama is at least as wide as the picture, so left cannot become negative. A
    // radius that is not finite falls back to the picture's width.
    area.fullWidth = std::max<int64_t>(width, std::llround(std::isfinite(turn) ? turn : width));
    area.fullHeight = std::max<int64_t>(height, area.fullWidth / 2);
    area.left = (area.fullWidth - width) / 2;
    const double top = std::llround(topDegrees / 180.0 * static_cast<double>(area.fullHeight));
    // Keeps the picture inside the full height. The upper bound is not negative because fullHeight
    // is at least height.
    area.top = std::clamp<int64_t>(static_cast<int64_t>(top), 0, area.fullHeight - height);
    return area;
}

// Takes the scale from the horizontal field of view and centres the picture both ways. A 4000 by
// 2000 picture covering 120 degrees gives a full size of 12000 by 6000, with left 4000 and top
// 2000. A field of view above 360 degrees would make the turn narrower than the picture, so the
// width is used instead.
PanoramaArea equirectangularArea(int32_t width, int32_t height, double hfovDegrees) {
    PanoramaArea area{};
    area.width = width;
    area.height = height;
    const double turn = width * 360.0 / hfovDegrees;
    area.fullWidth = std::max<int64_t>(width, std::isfinite(turn) ? std::llround(turn) : width);
    area.fullHeight = std::max<int64_t>(height, area.fullWidth / 2);
    area.left = (area.fullWidth - width) / 2;
    area.top = (area.fullHeight - height) / 2;
    return area;
}

void tagEquirectangular(FileMetadata* meta, const PanoramaArea& area) {
    dropLensTags(meta);
    editXmp(meta, [&](Exiv2::XmpData* xmp) {
        // Earlier GPano entries go first, so that a pose or initial view from the source does not
        // mix with the new area.
        eraseByPrefix(xmp, kPanoramaPrefix);
        Exiv2::XmpData& x = *xmp;
        x["Xmp.GPano.UsePanoramaViewer"] = "True";
        x["Xmp.GPano.ProjectionType"] = "equirectangular";
        x["Xmp.GPano.FullPanoWidthPixels"] = std::to_string(area.fullWidth);
        x["Xmp.GPano.FullPanoHeightPixels"] = std::to_string(area.fullHeight);
        x["Xmp.GPano.CroppedAreaImageWidthPixels"] = std::to_string(area.width);
        x["Xmp.GPano.CroppedAreaImageHeightPixels"] = std::to_string(area.height);
        x["Xmp.GPano.CroppedAreaLeftPixels"] = std::to_string(area.left);
        x["Xmp.GPano.CroppedAreaTopPixels"] = std::to_string(area.top);
    });
}

// Normalises the pose before storing it: pitch within -90 to 90, yaw from 0 up to 360, roll above
// -180 up to 180. Pitch is wrapped first because the fold below expects it within half a turn of
// zero.
void tagView(FileMetadata* meta, const ViewPose& pose) {
    double yaw = pose.yaw, pitch = wrapDegrees(pose.pitch, -180.0), roll = pose.roll;
    if (pitch > 90.0 || pitch < -90.0) {
        // Beyond the zenith or nadir: the same view, looking the other way.
        pitch = (pitch > 0 ? 180.0 : -180.0) - pitch;
        // Pitch 100, yaw 30 and roll 0 become pitch 80, yaw 210 and roll 180. The half turns are
        // added before yaw and roll are wrapped, as the sums may leave their ranges.
        yaw += 180.0;
        roll += 180.0;
    }
    yaw = wrapDegrees(yaw, 0.0);
    roll = wrapDegrees(roll, -180.0);
    // wrapDegrees returns the low end for half a turn, so 180 arrives here as -180; both mean the
    // same roll, and 180 is the form stored.
    if (roll == -180.0) roll = 180.0;
    editXmp(meta, [&](Exiv2::XmpData* xmp) {
        eraseByPrefix(xmp, kPanoramaPrefix);
        Exiv2::XmpData& x = *xmp;
        x["Xmp.GPano.PoseHeadingDegrees"] = number(yaw);
        x["Xmp.GPano.PosePitchDegrees"] = number(pitch);
        x["Xmp.GPano.PoseRollDegrees"] = number(roll);
        x["Xmp.GPano.InitialHorizontalFOVDegrees"] = number(pose.hfov);
    });
    editExif(meta, [&](Exiv2::ExifData* exif) {
        // The source's lens does not describe the view.
        eraseLensTags(exif);
        // A focal length follows from the angle only in a rectilinear view below 180 degrees,
        // where the tangent of half the angle is positive and finite. Other views are left without
        // one.
        if (pose.rectilinear && pose.hfov > 0.0 && pose.hfov < 180.0) {
            // 18 is half the 36 mm width of a 35 mm frame, and dividing by 360 halves the angle
            // while converting it to radians. 90 degrees gives 18 mm. At 179.9 degrees the result
            // is about 0.016, which rounds to 0 and is raised to 1.
            const double f = 18.0 / std::tan(pose.hfov * std::numbers::pi / 360.0);
            (*exif)["Exif.Photo.FocalLengthIn35mmFilm"] =
                static_cast<uint16_t>(std::clamp(std::lround(f), 1L, 65535L));
        }
    });
}

namespace {

// Reads the XMP of meta with read; false when there is none or it does not decode.
template <class Read>
bool readXmp(const FileMetadata& meta, Read read) {
    if (meta.xmp.empty()) return false;
    prepareLibrary();
    try {
        Exiv2::XmpData xmp;
        return decodeXmp(meta.xmp, &xmp) && read(xmp);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Reads back what tagEquirectangular wrote and needs the projection and all six numbers. Reading
// stops at the first one that fails, so after false area may be partly filled and should not be
// used.
bool panoramaAreaOf(const FileMetadata& meta, PanoramaArea* area) {
    return readXmp(meta, [area](const Exiv2::XmpData& xmp) {
        auto type = xmp.findKey(Exiv2::XmpKey("Xmp.GPano.ProjectionType"));
        if (type == xmp.end() || type->toString() != "equirectangular") return false;
        return readLong(xmp, "Xmp.GPano.FullPanoWidthPixels", &area->fullWidth) &&
               readLong(xmp, "Xmp.GPano.FullPanoHeightPixels", &area->fullHeight) &&
               readLong(xmp, "Xmp.GPano.CroppedAreaImageWidthPixels", &area->width) &&
               readLong(xmp, "Xmp.GPano.CroppedAreaImageHeightPixels", &area->height) &&
               readLong(xmp, "Xmp.GPano.CroppedAreaLeftPixels", &area->left) &&
               readLong(xmp, "Xmp.GPano.CroppedAreaTopPixels", &area->top);
    });
}

// Reads back the pose written by tagView. All four angles are needed, and after false pose may be
// partly filled.
bool viewPoseOf(const FileMetadata& meta, ViewPose* pose) {
    pose->rectilinear = false;  // not recorded
    return readXmp(meta, [pose](const Exiv2::XmpData& xmp) {
        return readDouble(xmp, "Xmp.GPano.PoseHeadingDegrees", &pose->yaw) &&
               readDouble(xmp, "Xmp.GPano.PosePitchDegrees", &pose->pitch) &&
               readDouble(xmp, "Xmp.GPano.PoseRollDegrees", &pose->roll) &&
               readDouble(xmp, "Xmp.GPano.InitialHorizontalFOVDegrees", &pose->hfov);
    });
}

// Each output is changed only when its entry is present and readable, so the caller sets the
// defaults beforehand.
void initialViewOf(const FileMetadata& meta, double* yaw, double* pitch, double* hfov) {
    readXmp(meta, [&](const Exiv2::XmpData& xmp) {
        double heading = 0.0, pose = 0.0, value = 0.0;
        // The stored heading is a compass direction, while yaw is relative to the picture's own
        // heading. Heading 350 with pose 10 gives 340, which wraps to -20. Without a pose entry
        // the difference is taken from 0.
        if (readDouble(xmp, "Xmp.GPano.InitialViewHeadingDegrees", &heading)) {
            readDouble(xmp, "Xmp.GPano.PoseHeadingDegrees", &pose);
            *yaw = wrapDegrees(heading - pose, -180.0);
        }
        // Read into value first, because a failed conversion would otherwise overwrite the
        // caller's default.
        if (readDouble(xmp, "Xmp.GPano.InitialViewPitchDegrees", &value)) *pitch = value;
        if (readDouble(xmp, "Xmp.GPano.InitialHorizontalFOVDegrees", &value) && value > 0.0)
            *hfov = value;
        return true;
    });
}

}  // namespace kv::cli
