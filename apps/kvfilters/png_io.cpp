// PNG through libpng. libpng reports errors by longjmp, so every codec call
// sits in a small function whose frame holds only trivially destructible
// locals; everything with a destructor lives in the callers' frames.
#include <png.h>

#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "kvfilters/core/services.h"
#include "kvfilters/image_formats.h"
#include "kvfilters/pixel_rows.h"

namespace kv::cli {
namespace {

// PNG stores 16-bit samples with the high byte first, so a little-endian machine has to swap them
// both on reading and on writing.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// What the small codec functions share with their caller. It lives in the frame of readPng or
// writePng, so a longjmp does not skip the destructors of its vectors. Reading uses rows, one
// pointer for each image row; writing uses row, a single reused buffer. channels and depth
// describe the rows as exchanged with libpng, after its transforms.
struct PngState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    char error[256] = "";
    png_uint_32 width = 0, height = 0;
    int channels = 0, depth = 0, passes = 1;
    std::vector<png_bytep> rows;
    std::vector<unsigned char> row;
};

// libpng requires that an error handler does not return. The message is copied into the state
// first, because the caller reports it after the jump has ended the libpng call.
void onError(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngState*>(png_get_error_ptr(png));
    std::snprintf(state->error, sizeof state->error, "%s", message);
    png_longjmp(png, 1);
}

// Drops warnings, which libpng would otherwise print to stderr.
void onWarning(png_structp, png_const_charp) {}

// libpng's own reader says only "Read Error"; say what happened.
void readData(png_structp png, png_bytep data, std::size_t length) {
    // A short read is either a system error, which ferror detects, or a file cut off early.
    // png_error goes through onError and does not return, so data is never used half filled.
    auto* file = static_cast<std::FILE*>(png_get_io_ptr(png));
    if (std::fread(data, 1, length, file) == length) return;
    png_error(png, std::ferror(file) ? std::strerror(errno) : "the file ends too early");
}

// Reads the header and sets the transforms that make rows arrive as records
// keep them: palette and low-depth grey to 8 bits, tRNS to alpha, grey to RGB,
// alpha to the front, 16-bit samples in machine order.
int readHeader(std::FILE* file, PngState* s) {
    // A jump may only land in a function that is still running, so each codec function sets its
    // own landing point before its other libpng calls.
    if (setjmp(png_jmpbuf(s->png))) return -1;
    png_set_read_fn(s->png, file, readData);
    // Set before png_read_info so that larger dimensions are refused while the header is being
    // read, before pixels are allocated.
    png_set_user_limits(s->png, kMaxImageDimension, kMaxImageDimension);
    png_read_info(s->png, s->info);
    const int colourType = png_get_color_type(s->png, s->info);
    png_set_expand(s->png);
    if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(s->png);
    png_set_swap_alpha(s->png);
    if (kLittleEndian) png_set_swap(s->png);
    // Gives 1 for a plain file and 7 for an interlaced one; readRows chooses its method by it.
    // Like the transforms, it must come before png_read_update_info.
    s->passes = png_set_interlace_handling(s->png);
    // From here on the getters describe the transformed rows: a 4-bit palette image with tRNS
    // reports 4 channels of 8 bits.
    png_read_update_info(s->png, s->info);
    s->width = png_get_image_width(s->png, s->info);
    s->height = png_get_image_height(s->png, s->info);
    s->channels = png_get_channels(s->png, s->info);
    s->depth = png_get_bit_depth(s->png, s->info);
    return 0;
}

// Returns 0 when done, -1 after a libpng error and kCancelled when progress asks to stop.
int readRows(PngState* s, RowProgress* progress) {
    if (setjmp(png_jmpbuf(s->png))) return -1;
    if (s->passes == 1) {
        for (png_uint_32 y = 0; y < s->height; ++y) {
            if (!progress->row(static_cast<int32_t>(y))) return kCancelled;
            png_read_row(s->png, s->rows[y], nullptr);
        }
    } else {
        // An interlaced image is built up over several passes that need all rows at once, so there
        // is no progress or cancelling in this branch.
        png_read_image(s->png, s->rows.data());
    }
    png_read_end(s->png, s->info);  // texts after the image data count too
    return 0;
}

// "Raw profile type exif" / "... xmp" texts: a line with the kind, a line with
// the length, then the bytes in hexadecimal over many lines.
bool decodeRawProfile(const char* text, std::size_t length, std::vector<unsigned char>* out) {
    // Each round skips newlines and then one line, which passes over the kind and the length. The
    // stated length is not used; the digits decide the size.
    std::size_t at = 0;
    for (int line = 0; line < 2; ++line) {
        while (at < length && text[at] == '\n') ++at;
        while (at < length && text[at] != '\n') ++at;
    }
    out->clear();
    // Holds the first digit of a pair, or -1 when none is waiting. For "45", 4 waits, then 4 << 4
    // | 5 stores 69. Line breaks between digits are skipped without losing it, and an odd digit at
    // the end is dropped.
    int high = -1;
    for (; at < length; ++at) {
        const char c = text[at];
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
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

// EXIF from the eXIf chunk or a raw profile text, XMP from its iTXt chunk or
// a raw profile text.
void readMetadata(PngState* s, FileMetadata* meta) {
    // The eXIf chunk is taken first, and the texts below fill only what is still empty, so it wins
    // over a raw profile. Call this after readRows, whose png_read_end collects the texts that
    // follow the pixels.
    png_uint_32 exifSize = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(s->png, s->info, &exifSize, &exif) && exif && exifSize > 0)
        meta->exif.assign(exif, exif + exifSize);
    png_textp texts = nullptr;
    int count = 0;
    png_get_text(s->png, s->info, &texts, &count);
    for (int i = 0; i < count; ++i) {
        const png_text& t = texts[i];
        // A positive compression value marks an iTXt entry, whose length libpng keeps in a
        // separate field.
        const std::size_t length = t.compression > 0 ? t.itxt_length : t.text_length;
        if (!t.key || !t.text) continue;
        std::vector<unsigned char> bytes;
        if (std::strcmp(t.key, "XML:com.adobe.xmp") == 0 && meta->xmp.empty()) {
            meta->xmp.assign(t.text, length);
        } else if (std::strcmp(t.key, "Raw profile type xmp") == 0 && meta->xmp.empty()) {
            if (decodeRawProfile(t.text, length, &bytes)) meta->xmp.assign(bytes.begin(), bytes.end());
        } else if ((std::strcmp(t.key, "Raw profile type exif") == 0 ||
                    std::strcmp(t.key, "Raw profile type APP1") == 0) &&
                   meta->exif.empty() && decodeRawProfile(t.text, length, &bytes)) {
            // The APP1 payload: "Exif\0\0" before the TIFF header.
            const std::size_t skip =
                bytes.size() > 6 && std::memcmp(bytes.data(), "Exif\0\0", 6) == 0 ? 6 : 0;
            meta->exif.assign(bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end());
        }
    }
}

// Needs s->channels and s->depth set beforehand. ICC profile, EXIF and XMP must be attached before
// png_write_info, which writes the chunks that precede the pixels.
int writeHeader(std::FILE* file, const ImageRecord* image, const FileMetadata& meta,
                PngState* s) {
    if (setjmp(png_jmpbuf(s->png))) return -1;
    png_init_io(s->png, file);
    png_set_IHDR(s->png, s->info, static_cast<png_uint_32>(image->width),
                 static_cast<png_uint_32>(image->height), s->depth,
                 s->channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    if (image->metadata.iccSize > 0 && image->metadata.iccProfile)
        png_set_iCCP(s->png, s->info, "ICC profile", PNG_COMPRESSION_TYPE_BASE,
                     image->metadata.iccProfile, static_cast<png_uint_32>(image->metadata.iccSize));
    // A PNG chunk length is limited to 2^31 - 1 bytes; larger EXIF data is left out and the image
    // is still written.
    if (!meta.exif.empty() && meta.exif.size() <= PNG_UINT_31_MAX)
        png_set_eXIf_1(s->png, s->info, static_cast<png_uint_32>(meta.exif.size()),
                       const_cast<png_bytep>(meta.exif.data()));
    if (!meta.xmp.empty()) {
        // A local struct is enough here because png_set_text copies the strings it is given.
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
    // Affects the rows only, which writeRows hands over in machine order.
    if (s->depth == 16 && kLittleEndian) png_set_swap(s->png);
    return 0;
}

// Converts one record row at a time into s->row, which must already be large enough for a file
// row.
int writeRows(const ImageRecord* image, PngState* s, RowProgress* progress) {
    if (setjmp(png_jmpbuf(s->png))) return -1;
    const int32_t sampleBytes = bytesPerSample(image);
    const bool alpha = s->channels == 4;
    unsigned char* row = s->row.data();
    for (int32_t y = 0; y < image->height; ++y) {
        if (!progress->row(y)) return kCancelled;
        // Widening y before multiplying keeps the offset of a large image from overflowing 32
        // bits.
        const unsigned char* in = *image->data + std::size_t(y) * image->bytesPerLine;
        // The sample size chooses the source type. Samples that are neither one nor two bytes are
        // read as float and, like 16-bit ones, written as uint16_t.
        if (sampleBytes == 1)
            recordToFileRow(in, alpha, alpha, row, image->width);
        else if (sampleBytes == 2)
            recordToFileRow(reinterpret_cast<const uint16_t*>(in), alpha, alpha,
                            reinterpret_cast<uint16_t*>(row), image->width);
        else
            recordToFileRow(reinterpret_cast<const float*>(in), alpha, alpha,
                            reinterpret_cast<uint16_t*>(row), image->width);
        png_write_row(s->png, row);
    }
    png_write_end(s->png, s->info);
    return 0;
}

}  // namespace

// The steps build on each other: the header gives the layout, the layout is checked before memory
// is allocated, and the row pointers need the allocated pixels.
int readPng(std::FILE* file, const char* path, LoadedImage* image) {
    PngState s;
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, onError, onWarning);
    if (s.png) s.info = png_create_info_struct(s.png);
    // Declared after s, so it runs before s is destroyed, on each way out. It also covers a failed
    // creation, since libpng ignores a null png pointer.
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
    // For example, 4 channels of 16 bits make 64 bits per pixel.
    const int32_t bitsPerPixel = s.channels * s.depth;
    const std::string refused = checkImageSize(s.width, s.height, bitsPerPixel);
    if (!refused.empty()) {
        errorBox("cannot read '%s': %s", path, refused.c_str());
        return -1;
    }
    png_charp iccName = nullptr;
    int iccCompression = 0;
    png_bytep iccBytes = nullptr;
    png_uint_32 iccSize = 0;
    if (png_get_iCCP(s.png, s.info, &iccName, &iccCompression, &iccBytes, &iccSize))
        image->setIccProfile(iccBytes, iccSize);
    if (allocatePixels(image, static_cast<int32_t>(s.width), static_cast<int32_t>(s.height),
                       bitsPerPixel) != 0)
        return -1;
    // The pointers lead straight into the image's own pixels, so libpng decodes in place without a
    // second copy.
    s.rows.resize(s.height);
    for (png_uint_32 y = 0; y < s.height; ++y)
        s.rows[y] = image->pixels() + std::size_t(y) * image->record.bytesPerLine;

    RowProgress progress("Reading", path, static_cast<int32_t>(s.height));
    const int result = readRows(&s, &progress);
    // Only a codec error is reported; kCancelled goes back to the caller without a message from
    // here.
    if (result == -1) errorBox("cannot read '%s': corrupt PNG data (%s)", path, s.error);
    if (result == 0) readMetadata(&s, &image->meta);
    return result;
}

// Writes into the stream of out and does nothing further to it; the caller acts on the result,
// which is 0, -1 or kCancelled.
int writePng(AtomicFile* out, const ImageRecord* image, const FileMetadata& meta) {
    const char* path = out->target().c_str();
    PngState s;
    s.channels = recordHasAlpha(image) ? 4 : 3;
    // Records with samples wider than one byte, float included, become 16-bit files.
    s.depth = bytesPerSample(image) == 1 ? 8 : 16;
    // One file row: 100 RGBA pixels of 16 bits take 100 * 4 * 2 = 800 bytes. It is sized here so
    // that writeRows allocates nothing in a frame a longjmp may leave.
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
    const int result = writeRows(image, &s, &progress);
    if (result == -1) errorBox("cannot write '%s': %s", path, s.error);
    return result;
}

}  // namespace kv::cli
