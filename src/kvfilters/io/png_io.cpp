// PNG through libpng. libpng reports errors by longjmp, so every codec call
// sits in a small function whose frame holds only trivially destructible
// locals; everything with a destructor lives in the callers' frames.
#include <png.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "kvfilters/core/services.h"
#include "kvfilters/io/image_formats.h"
#include "kvfilters/io/pixel_rows.h"

namespace kv::cli {
namespace {

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// The longest chunk that is always taken, decompressed or not (libpng's own
// default bound).
constexpr std::size_t kLargestChunkText = 8000000;

struct PngState {
    // libpng asks for a chunk's whole declared length before it reads it: no
    // block of a read is larger than the file, or than the 16 MB that row
    // buffers of the widest image take.
    uint64_t largestBlock = UINT64_MAX;
    png_structp png = nullptr;
    png_infop info = nullptr;
    int strategy = Z_DEFAULT_STRATEGY;
    char error[256] = "";
    png_uint_32 width = 0, height = 0;
    int channels = 0, depth = 0, passes = 1;
    double fileBits = 0;  // bits of a pixel as stored, before the transforms
    int colourType = PNG_COLOR_TYPE_RGB, fileDepth = 8;  // as stored
    std::vector<png_bytep> rows;
    std::vector<unsigned char> row;
};

void onError(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngState*>(png_get_error_ptr(png));
    std::snprintf(state->error, sizeof state->error, "%s", message);
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

png_voidp boundedMalloc(png_structp png, png_alloc_size_t size) {
    const auto* state = static_cast<const PngState*>(png_get_mem_ptr(png));
    return size > state->largestBlock ? nullptr : std::malloc(size);
}

void plainFree(png_structp, png_voidp block) {
    std::free(block);
}

// libpng's own reader says only "Read Error"; say what happened.
void readData(png_structp png, png_bytep data, std::size_t length) {
    auto* file = static_cast<std::FILE*>(png_get_io_ptr(png));
    if (std::fread(data, 1, length, file) == length) return;
    png_error(png, std::ferror(file) ? std::strerror(errno) : "the file ends too early");
}

// Reads the header and sets the transforms that make rows arrive as records
// keep them: palette and low-depth grey to 8 bits, tRNS to alpha, grey to RGB,
// alpha to the front, 16-bit samples in machine order.
int readHeader(std::FILE* file, PngState* s) {
    if (setjmp(png_jmpbuf(s->png))) return -1;
    png_set_read_fn(s->png, file, readData);
    png_set_user_limits(s->png, kMaxImageDimension, kMaxImageDimension);
    // Decompressed chunks (texts, profile) are held to 8 MB or the file's size.
    png_set_chunk_malloc_max(s->png, static_cast<png_alloc_size_t>(
                                         std::max<uint64_t>(s->largestBlock, kLargestChunkText)));
    png_read_info(s->png, s->info);
    s->fileBits =
        static_cast<double>(png_get_bit_depth(s->png, s->info)) * png_get_channels(s->png, s->info);
    const int colourType = png_get_color_type(s->png, s->info);
    s->colourType = colourType;
    s->fileDepth = png_get_bit_depth(s->png, s->info);
    png_set_expand(s->png);
    if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(s->png);
    png_set_swap_alpha(s->png);
    if (kLittleEndian) png_set_swap(s->png);
    s->passes = png_set_interlace_handling(s->png);
    png_read_update_info(s->png, s->info);
    s->width = png_get_image_width(s->png, s->info);
    s->height = png_get_image_height(s->png, s->info);
    s->channels = png_get_channels(s->png, s->info);
    s->depth = png_get_bit_depth(s->png, s->info);
    return 0;
}

int readRows(PngState* s, RowProgress* progress) {
    if (setjmp(png_jmpbuf(s->png))) return -1;
    if (s->passes == 1) {
        for (png_uint_32 y = 0; y < s->height; ++y) {
            if (!progress->row(static_cast<int32_t>(y))) return kCancelled;
            png_read_row(s->png, s->rows[y], nullptr);
        }
    } else {
        png_read_image(s->png, s->rows.data());
    }
    png_read_end(s->png, s->info);  // the chunks after the image data are checked too
    return 0;
}

// "Raw profile type exif" / "... xmp" texts: a line with the kind, a line with
// the length, then the bytes in hexadecimal over many lines.
bool decodeRawProfile(const char* text, std::size_t length, std::vector<unsigned char>* out) {
    std::size_t at = 0;
    for (int line = 0; line < 2; ++line) {
        while (at < length && text[at] == '\n') ++at;
        while (at < length && text[at] != '\n') ++at;
    }
    out->clear();
    int high = -1;
    for (; at < length; ++at) {
        const char c = text[at];
        int v = -1;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out->push_back(static_cast<unsigned char>(high << 4 | v));
            high = -1;
        }
    }
    return !out->empty();
}

// EXIF or XMP from one text (key, text of length bytes): the XMP iTXt, or a
// raw profile text; only where meta has none yet.
void takeText(const char* key, const char* text, std::size_t length, FileMetadata* meta) {
    std::vector<unsigned char> bytes;
    if (std::strcmp(key, "XML:com.adobe.xmp") == 0 && meta->xmp.empty()) {
        meta->xmp.assign(text, length);
    } else if (std::strcmp(key, "Raw profile type xmp") == 0 && meta->xmp.empty()) {
        if (decodeRawProfile(text, length, &bytes)) meta->xmp.assign(bytes.begin(), bytes.end());
    } else if ((std::strcmp(key, "Raw profile type exif") == 0 ||
                std::strcmp(key, "Raw profile type APP1") == 0) &&
               meta->exif.empty() && decodeRawProfile(text, length, &bytes)) {
        // The APP1 payload: "Exif\0\0" before the TIFF header.
        const std::size_t skip =
            bytes.size() > 6 && std::memcmp(bytes.data(), "Exif\0\0", 6) == 0 ? 6 : 0;
        meta->exif.assign(bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end());
    }
}

// EXIF from the eXIf chunk or a raw profile text, XMP from its iTXt chunk or
// a raw profile text.
void readMetadata(PngState* s, FileMetadata* meta) {
    png_uint_32 xPerMetre = 0, yPerMetre = 0;
    int unit = PNG_RESOLUTION_UNKNOWN;
    if (png_get_pHYs(s->png, s->info, &xPerMetre, &yPerMetre, &unit) &&
        unit == PNG_RESOLUTION_METER && xPerMetre > 0 && yPerMetre > 0) {
        // Per metre in whole pixels: a resolution of whole dots per inch
        // comes back whole.
        const auto perInch = [](png_uint_32 perMetre) {
            const double dpi = perMetre * 0.0254;
            return std::abs(dpi - std::round(dpi)) < 0.02 ? std::round(dpi) : dpi;
        };
        meta->xDpi = perInch(xPerMetre);
        meta->yDpi = perInch(yPerMetre);
    }
    png_uint_32 exifSize = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(s->png, s->info, &exifSize, &exif) && exif && exifSize > 0)
        meta->exif.assign(exif, exif + exifSize);
    png_textp texts = nullptr;
    int count = 0;
    png_get_text(s->png, s->info, &texts, &count);
    for (int i = 0; i < count; ++i) {
        const png_text& t = texts[i];
        if (!t.key || !t.text) continue;
        takeText(t.key, t.text, t.compression > 0 ? t.itxt_length : t.text_length, meta);
    }
}

// Chunks as they lie in the file: from just after the first IDAT chunk's
// length and type (where png_read_info leaves the file), the file is walked
// chunk by chunk; each gets visit(type, length, position of its data), which
// returns false to stop. The file's position is put back.
template <class Visit>
void walkChunks(std::FILE* file, Visit visit) {
    const long start = std::ftell(file);
    if (start < 8 || std::fseek(file, start - 8, SEEK_SET) != 0) return;
    unsigned char head[8];
    while (std::fread(head, 1, 8, file) == 8) {
        const uint32_t length = png_get_uint_32(head);
        const long data = std::ftell(file);
        if (length > PNG_UINT_31_MAX || data < 0 || !visit(head + 4, length, data)) break;
        if (std::fseek(file, data + static_cast<long>(length) + 4, SEEK_SET) != 0) break;
    }
    std::clearerr(file);
    std::fseek(file, start, SEEK_SET);
}

// The bytes of every IDAT chunk together.
uint64_t imageDataBytes(std::FILE* file) {
    uint64_t total = 0;
    walkChunks(file, [&](const unsigned char* type, uint32_t length, long) {
        if (std::memcmp(type, "IEND", 4) == 0) return false;
        if (std::memcmp(type, "IDAT", 4) == 0) total += length;
        return true;
    });
    return total;
}

bool inflated(const unsigned char* data, std::size_t size, std::string* out) {
    z_stream zip{};
    if (inflateInit(&zip) != Z_OK) return false;
    zip.next_in = const_cast<unsigned char*>(data);
    zip.avail_in = static_cast<uInt>(size);
    out->clear();
    int result = Z_OK;
    unsigned char buffer[16384];
    while (result == Z_OK) {
        zip.next_out = buffer;
        zip.avail_out = sizeof buffer;
        result = inflate(&zip, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END) break;
        out->append(reinterpret_cast<const char*>(buffer), sizeof buffer - zip.avail_out);
        if (out->size() > kLargestChunkText ||
            (result == Z_OK && zip.avail_in == 0 && zip.avail_out != 0)) {
            result = Z_DATA_ERROR;
            break;
        }
    }
    inflateEnd(&zip);
    return result == Z_STREAM_END;
}

// Texts (tEXt, zTXt, iTXt) and eXIf after the image data, read without
// decoding it: what readMetadata finds there after a whole read.
void readTrailingMetadata(std::FILE* file, FileMetadata* meta) {
    bool afterImage = false;
    std::vector<unsigned char> data;
    walkChunks(file, [&](const unsigned char* type, uint32_t length, long) {
        if (std::memcmp(type, "IEND", 4) == 0) return false;
        if (std::memcmp(type, "IDAT", 4) == 0) {
            afterImage = true;
            return true;
        }
        const bool text = std::memcmp(type, "tEXt", 4) == 0 || std::memcmp(type, "zTXt", 4) == 0 ||
                          std::memcmp(type, "iTXt", 4) == 0;
        const bool exif = std::memcmp(type, "eXIf", 4) == 0;
        if (!afterImage || (!text && !exif) || length > kLargestChunkText) return true;
        data.resize(length);
        if (std::fread(data.data(), 1, length, file) != length) return false;
        if (exif) {
            if (meta->exif.empty()) meta->exif = data;
            return true;
        }
        const unsigned char* end = data.data() + length;
        const unsigned char* keyEnd = std::find(static_cast<const unsigned char*>(data.data()), end,
                                                static_cast<unsigned char>(0));
        if (keyEnd == end) return true;
        const std::string key(reinterpret_cast<const char*>(data.data()),
                              static_cast<std::size_t>(keyEnd - data.data()));
        const unsigned char* p = keyEnd + 1;
        auto rest = [&end](const unsigned char* from) {
            return std::string(reinterpret_cast<const char*>(from),
                               static_cast<std::size_t>(end - from));
        };
        std::string body;
        if (type[0] == 't') {
            body = rest(p);
        } else if (type[0] == 'z') {
            if (p == end || !inflated(p + 1, static_cast<std::size_t>(end - p - 1), &body))
                return true;
        } else {
            if (end - p < 2) return true;
            const bool compressed = p[0] != 0;
            p += 2;
            for (int skip = 0; skip < 2; ++skip) {  // language tag, translated key
                p = std::find(p, end, static_cast<unsigned char>(0));
                if (p == end) return true;
                ++p;
            }
            if (compressed) {
                if (!inflated(p, static_cast<std::size_t>(end - p), &body)) return true;
            } else {
                body = rest(p);
            }
        }
        takeText(key.c_str(), body.data(), body.size(), meta);
        return true;
    });
}

// Row y of the record in file order (16-bit samples in machine order, as
// libpng takes them before it swaps them); 8-bit RGB rows are the record's own.
const unsigned char* fileRow(const ImageRecord* image, int32_t y, bool alpha, unsigned char* row) {
    const unsigned char* in = *image->data + std::size_t(y) * image->bytesPerLine;
    switch (bytesPerSample(image)) {
        case 1:
            if (!alpha) return in;
            recordToFileRow(in, alpha, alpha, row, image->width);
            break;
        case 2:
            recordToFileRow(reinterpret_cast<const uint16_t*>(in), alpha, alpha,
                            reinterpret_cast<uint16_t*>(row), image->width);
            break;
        default:
            recordToFileRow(reinterpret_cast<const float*>(in), alpha, alpha,
                            reinterpret_cast<uint16_t*>(row), image->width);
            break;
    }
    return row;
}

constexpr int kTrialBands = 4;
constexpr int32_t kTrialRows = 8;

std::size_t deflatedSize(const std::vector<unsigned char>& data, int strategy) {
    z_stream zip{};
    if (deflateInit2(&zip, kPngCompressionLevel, Z_DEFLATED, 15, 8, strategy) != Z_OK) return 0;
    std::vector<unsigned char> out(deflateBound(&zip, static_cast<uLong>(data.size())));
    zip.next_in = const_cast<unsigned char*>(data.data());
    zip.avail_in = static_cast<uInt>(data.size());
    zip.next_out = out.data();
    zip.avail_out = static_cast<uInt>(out.size());
    deflate(&zip, Z_FINISH);
    const std::size_t size = zip.total_out;
    deflateEnd(&zip);
    return size;
}

int writeHeader(std::FILE* file, const ImageRecord* image, const FileMetadata& meta, PngState* s) {
    if (setjmp(png_jmpbuf(s->png))) return -1;
    png_init_io(s->png, file);
    png_set_compression_level(s->png, kPngCompressionLevel);
    png_set_filter(s->png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_strategy(s->png, s->strategy);
    png_set_IHDR(s->png, s->info, static_cast<png_uint_32>(image->width),
                 static_cast<png_uint_32>(image->height), s->depth,
                 s->channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    if (image->metadata.iccSize > 0 && image->metadata.iccProfile)
        png_set_iCCP(s->png, s->info, "ICC profile", PNG_COMPRESSION_TYPE_BASE,
                     image->metadata.iccProfile, static_cast<png_uint_32>(image->metadata.iccSize));
    if (meta.xDpi > 0.0 && meta.yDpi > 0.0 && meta.xDpi < 1e6 && meta.yDpi < 1e6)
        png_set_pHYs(s->png, s->info, static_cast<png_uint_32>(std::lround(meta.xDpi / 0.0254)),
                     static_cast<png_uint_32>(std::lround(meta.yDpi / 0.0254)),
                     PNG_RESOLUTION_METER);
    if (!meta.exif.empty() && meta.exif.size() <= PNG_UINT_31_MAX)
        png_set_eXIf_1(s->png, s->info, static_cast<png_uint_32>(meta.exif.size()),
                       const_cast<png_bytep>(meta.exif.data()));
    if (!meta.xmp.empty()) {
        png_text xmp{};
        xmp.compression = PNG_ITXT_COMPRESSION_NONE;
        xmp.key = const_cast<png_charp>("XML:com.adobe.xmp");
        xmp.text = const_cast<png_charp>(meta.xmp.c_str());
        xmp.itxt_length = meta.xmp.size();
        xmp.lang = const_cast<png_charp>("");
        xmp.lang_key = const_cast<png_charp>("");
        png_set_text(s->png, s->info, &xmp, 1);
    }
    png_write_info(s->png, s->info);
    if (s->depth == 16 && kLittleEndian) png_set_swap(s->png);
    return 0;
}

int writeRows(const ImageRecord* image, PngState* s, RowProgress* progress) {
    if (setjmp(png_jmpbuf(s->png))) return -1;
    const bool alpha = s->channels == 4;
    for (int32_t y = 0; y < image->height; ++y) {
        if (!progress->row(y)) return kCancelled;
        png_write_row(s->png, fileRow(image, y, alpha, s->row.data()));
    }
    // With the info, libpng writes eXIf a second time after the image data.
    png_write_end(s->png, nullptr);
    return 0;
}

// ---- Image data in bands on several threads -------------------------------
//
// Large images are deflated in bands of rows at once: the Sub-filtered rows of
// a band become deflate blocks of their own, ended by a sync flush (the last
// band by the end of the stream), and laid end to end they form one zlib
// stream, whose checksum is combined from the bands'. Matches never reach
// back into the band before, so the bytes depend on the band size only, not
// on the number of threads.

constexpr std::size_t kBandBytes = std::size_t(2) << 20;
constexpr std::size_t kBandedFrom = std::size_t(8) << 20;  // image data of at least this
constexpr unsigned kMaxThreads = 8;

struct Band {
    int32_t first = 0, rows = 0;
    bool last = false;
    std::vector<unsigned char> data;  // deflate blocks
    uLong adler = 1;
    std::size_t length = 0;  // filtered bytes
    bool ok = false;
};

// Filters and deflates band->rows rows from band->first.
void deflateBand(const ImageRecord* image, bool alpha, int strategy, Band* band) {
    const int32_t depthBytes = bytesPerSample(image) == 1 ? 1 : 2;
    const std::size_t pixelBytes = static_cast<std::size_t>((alpha ? 4 : 3) * depthBytes);
    const std::size_t rowBytes = pixelBytes * static_cast<std::size_t>(image->width);
    std::vector<unsigned char> row(rowBytes);
    std::vector<unsigned char> filtered((rowBytes + 1) * static_cast<std::size_t>(band->rows));
    unsigned char* out = filtered.data();
    for (int32_t y = band->first; y < band->first + band->rows; ++y) {
        const unsigned char* p = fileRow(image, y, alpha, row.data());
        if (depthBytes == 2 && kLittleEndian)  // the row is in row: big-endian in place
            for (std::size_t i = 0; i + 1 < rowBytes; i += 2) std::swap(row[i], row[i + 1]);
        *out++ = 1;  // Sub
        for (std::size_t i = 0; i < pixelBytes; ++i) *out++ = p[i];
        for (std::size_t i = pixelBytes; i < rowBytes; ++i)
            *out++ = static_cast<unsigned char>(p[i] - p[i - pixelBytes]);
    }
    band->length = filtered.size();
    band->adler = adler32(1, filtered.data(), static_cast<uInt>(filtered.size()));
    z_stream zip{};
    if (deflateInit2(&zip, kPngCompressionLevel, Z_DEFLATED, -15, 8, strategy) != Z_OK) return;
    band->data.resize(deflateBound(&zip, static_cast<uLong>(filtered.size())) + 16);
    zip.next_in = filtered.data();
    zip.avail_in = static_cast<uInt>(filtered.size());
    zip.next_out = band->data.data();
    zip.avail_out = static_cast<uInt>(band->data.size());
    const int result = deflate(&zip, band->last ? Z_FINISH : Z_SYNC_FLUSH);
    band->ok = band->last ? result == Z_STREAM_END : result == Z_OK && zip.avail_in == 0;
    band->data.resize(zip.total_out);
    deflateEnd(&zip);
}

// Runs each band of the wave on a thread of its own (the first on this one);
// a thread that cannot be started leaves its band to this thread.
void deflateWave(const ImageRecord* image, bool alpha, int strategy, std::vector<Band>* wave) {
    std::vector<std::thread> threads;
    std::vector<Band*> here = {&(*wave)[0]};
    for (std::size_t i = 1; i < wave->size(); ++i) {
        Band* band = &(*wave)[i];
        try {
            threads.emplace_back(deflateBand, image, alpha, strategy, band);
        } catch (const std::exception&) {
            here.push_back(band);
        }
    }
    for (Band* band : here) deflateBand(image, alpha, strategy, band);
    for (std::thread& t : threads) t.join();
}

int writeChunk(PngState* s, const char* name, const unsigned char* data, std::size_t size) {
    if (setjmp(png_jmpbuf(s->png))) return -1;
    png_write_chunk(s->png, reinterpret_cast<png_const_bytep>(name), data, size);
    return 0;
}

// The image data as IDAT chunks of the bands' streams, then IEND (libpng's
// own end is for the rows it compressed itself).
int writeBands(const ImageRecord* image, PngState* s, RowProgress* progress) {
    const bool alpha = s->channels == 4;
    const std::size_t rowBytes = s->row.size() + 1;
    const int32_t bandRows = static_cast<int32_t>(std::max<std::size_t>(1, kBandBytes / rowBytes));
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
    // zlib header: deflate with a 32 KB window, "fast" as the level's hint,
    // check bits that make it a multiple of 31.
    const unsigned header = 0x7800 | 1u << 6;
    const unsigned char head[2] = {static_cast<unsigned char>(header >> 8),
                                   static_cast<unsigned char>(header + (31 - header % 31) % 31)};
    if (writeChunk(s, "IDAT", head, 2) != 0) return -1;
    uLong adler = 1;
    for (int32_t y = 0; y < image->height;) {
        if (!progress->row(y)) return kCancelled;
        std::vector<Band> wave;
        for (unsigned t = 0; t < threads && y < image->height; ++t) {
            Band band;
            band.first = y;
            band.rows = std::min(bandRows, image->height - y);
            y += band.rows;
            band.last = y == image->height;
            wave.push_back(std::move(band));
        }
        deflateWave(image, alpha, s->strategy, &wave);
        for (const Band& band : wave) {
            if (!band.ok) {
                std::snprintf(s->error, sizeof s->error, "out of memory");
                return -1;
            }
            adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.length));
            for (std::size_t at = 0; at < band.data.size(); at += kBandBytes)
                if (writeChunk(s, "IDAT", band.data.data() + at,
                               std::min(kBandBytes, band.data.size() - at)) != 0)
                    return -1;
        }
    }
    const unsigned char check[4] = {
        static_cast<unsigned char>(adler >> 24), static_cast<unsigned char>(adler >> 16),
        static_cast<unsigned char>(adler >> 8), static_cast<unsigned char>(adler)};
    if (writeChunk(s, "IDAT", check, 4) != 0) return -1;
    return writeChunk(s, "IEND", nullptr, 0);
}

}  // namespace

int pngStrategyFor(const ImageRecord* image) {
    const bool alpha = recordHasAlpha(image);
    const int32_t depthBytes = bytesPerSample(image) == 1 ? 1 : 2;
    const std::size_t pixelBytes = static_cast<std::size_t>((alpha ? 4 : 3) * depthBytes);
    const std::size_t rowBytes = pixelBytes * static_cast<std::size_t>(image->width);
    std::vector<unsigned char> row(rowBytes), filtered;
    filtered.reserve((rowBytes + 1) * kTrialBands * kTrialRows);
    for (int band = 0; band < kTrialBands; ++band) {
        const int32_t first =
            static_cast<int32_t>(int64_t{image->height} * (2 * band + 1) / (2 * kTrialBands));
        for (int32_t y = first; y < std::min(image->height, first + kTrialRows); ++y) {
            const unsigned char* p = fileRow(image, y, alpha, row.data());
            if (p != row.data()) std::memcpy(row.data(), p, rowBytes);
            if (depthBytes == 2 && kLittleEndian)
                for (std::size_t i = 0; i + 1 < rowBytes; i += 2) std::swap(row[i], row[i + 1]);
            filtered.push_back(1);  // Sub: each byte less the byte a pixel before
            for (std::size_t i = 0; i < rowBytes; ++i)
                filtered.push_back(static_cast<unsigned char>(
                    row[i] - (i >= pixelBytes ? row[i - pixelBytes] : 0)));
        }
    }
    return deflatedSize(filtered, Z_RLE) < deflatedSize(filtered, Z_DEFAULT_STRATEGY)
               ? Z_RLE
               : Z_DEFAULT_STRATEGY;
}

int readPng(std::FILE* file, const char* path, LoadedImage* image, bool headerOnly) {
    PngState s;
    struct stat info {};
    const uint64_t fileBytes =
        fstat(fileno(file), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
    s.largestBlock = std::max<uint64_t>(fileBytes + 65536, uint64_t(16) << 20);
    s.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &s, onError, onWarning, &s,
                                     boundedMalloc, plainFree);
    if (s.png) s.info = png_create_info_struct(s.png);
    struct Destroy {
        PngState* s;
        ~Destroy() { png_destroy_read_struct(&s->png, &s->info, nullptr); }
    } destroy{&s};
    if (!s.png || !s.info) {
        errorBox("cannot read '%s': out of memory", path);
        return -1;
    }
    if (readHeader(file, &s) != 0) {
        errorBox("cannot read '%s': corrupt PNG data (%s)", path, s.error);
        return -1;
    }
    if ((s.channels != 3 && s.channels != 4) || (s.depth != 8 && s.depth != 16)) {
        errorBox("cannot read '%s': unsupported PNG layout (%d channels of %d bits)", path,
                 s.channels, s.depth);
        return -1;
    }
    const int32_t bitsPerPixel = s.channels * s.depth;
    if (!acceptSize(path, s.width, s.height, bitsPerPixel, headerOnly)) return -1;
    const char* layout = s.colourType == PNG_COLOR_TYPE_GRAY         ? "grey"
                         : s.colourType == PNG_COLOR_TYPE_GRAY_ALPHA ? "grey and alpha"
                         : s.colourType == PNG_COLOR_TYPE_PALETTE    ? "palette"
                                                                     : nullptr;
    if (layout) image->stored = std::string(layout) + ", " + std::to_string(s.fileDepth) + "-bit";
    png_charp iccName = nullptr;
    int iccCompression = 0;
    png_bytep iccBytes = nullptr;
    png_uint_32 iccSize = 0;
    if (png_get_iCCP(s.png, s.info, &iccName, &iccCompression, &iccBytes, &iccSize))
        image->setIccProfile(iccBytes, iccSize);
    // The texts and EXIF before the image data are read, those after it are
    // found without decoding it: the same way for a header as for a whole
    // read, so that both take the same one of several eXIf chunks (the first)
    // and agree on the orientation.
    readMetadata(&s, &image->meta);
    readTrailingMetadata(file, &image->meta);
    if (headerOnly) {
        setHeaderSize(image, static_cast<int32_t>(s.width), static_cast<int32_t>(s.height),
                      bitsPerPixel);
        return 0;
    }
    // The image data must be in the file before its pixels are allocated.
    if (!fileCanHold(path, imageDataBytes(file), kDeflateRatio, s.width, s.height, s.fileBits))
        return -1;
    if (allocatePixels(image, static_cast<int32_t>(s.width), static_cast<int32_t>(s.height),
                       bitsPerPixel) != 0)
        return -1;
    s.rows.resize(s.height);
    for (png_uint_32 y = 0; y < s.height; ++y)
        s.rows[y] = image->pixels() + std::size_t(y) * image->record.bytesPerLine;

    RowProgress progress("Reading", path, static_cast<int32_t>(s.height));
    const int result = readRows(&s, &progress);
    if (result == -1) errorBox("cannot read '%s': corrupt PNG data (%s)", path, s.error);
    return result;
}

int writePng(AtomicFile* out, const ImageRecord* image, const FileMetadata& meta) {
    const char* path = out->target().c_str();
    PngState s;
    s.channels = recordHasAlpha(image) ? 4 : 3;
    s.depth = bytesPerSample(image) == 1 ? 8 : 16;
    s.strategy = pngStrategyFor(image);
    s.row.resize(std::size_t(image->width) * s.channels * (s.depth / 8));
    s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s, onError, onWarning);
    if (s.png) s.info = png_create_info_struct(s.png);
    struct Destroy {
        PngState* s;
        ~Destroy() { png_destroy_write_struct(&s->png, &s->info); }
    } destroy{&s};
    if (!s.png || !s.info) {
        errorBox("cannot write '%s': out of memory", path);
        return -1;
    }
    if (writeHeader(out->stream(), image, meta, &s) != 0) {
        errorBox("cannot write '%s': %s", path, s.error);
        return -1;
    }
    RowProgress progress("Writing", path, image->height);
    const std::size_t dataBytes = (s.row.size() + 1) * static_cast<std::size_t>(image->height);
    const int result = dataBytes >= kBandedFrom ? writeBands(image, &s, &progress)
                                                : writeRows(image, &s, &progress);
    if (result == -1) errorBox("cannot write '%s': %s", path, s.error);
    return result;
}

}  // namespace kv::cli
