// JPEG through libjpeg. As with PNG, errors arrive by longjmp, so the codec
// calls sit in functions whose frames hold only trivially destructible locals.
// Corrupt-data warnings are treated as errors (a truncated file otherwise
// decodes to grey without complaint), except extraneous bytes between markers,
// which many cameras write and which lose no image data.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "kvfilters/core/services.h"
#include "kvfilters/io/image_formats.h"
#include "kvfilters/io/pixel_rows.h"

namespace kv::cli {
namespace {

// With Huffman codes every 8 x 8 block of every scan that holds its DC
// takes at least a bit: a byte of the file decodes to at most 8 blocks of 64
// RGB pixels. Arithmetic codes have no such floor (a flat image of any size
// takes a few hundred bytes), so their files are held to the same bound: a
// larger one would bound nothing.
constexpr double kJpegRatio = 1536.0;

// Bytes of the decoder's whole-image coefficient buffers: a file of several
// scans (progressive) keeps every block of every component, 64 coefficients
// of 2 bytes, until its last scan; a single-scan file keeps none.
uint64_t coefficientBytes(const jpeg_decompress_struct& info) {
    if (!jpeg_has_multiple_scans(const_cast<jpeg_decompress_struct*>(&info))) return 0;
    uint64_t bytes = 0;
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& comp = info.comp_info[c];
        const uint64_t across = std::max(comp.h_samp_factor, 1);
        const uint64_t down = std::max(comp.v_samp_factor, 1);
        const uint64_t columns = (comp.width_in_blocks + across - 1) / across * across;
        const uint64_t rows = (comp.height_in_blocks + down - 1) / down * down;
        bytes += columns * rows * sizeof(JBLOCK);
    }
    return bytes;
}

// APP1 payload heads of EXIF and XMP, and what one segment can hold.
constexpr char kExifHead[] = "Exif\0";  // with its terminator: "Exif\0\0"
constexpr std::size_t kExifHeadSize = 6;
constexpr char kXmpHead[] = "http://ns.adobe.com/xap/1.0/";  // and its terminator
constexpr std::size_t kXmpHeadSize = sizeof kXmpHead;
constexpr std::size_t kSegmentPayload = 65533;

struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void onErrorExit(j_common_ptr info) {
    auto* error = reinterpret_cast<JpegError*>(info->err);
    (*info->err->format_message)(info, error->message);
    std::longjmp(error->jump, 1);
}

void onMessage(j_common_ptr info, int level) {
    if (level >= 0 || info->err->msg_code == JWRN_EXTRANEOUS_DATA) return;
    onErrorExit(info);
}

struct JpegReadState {
    jpeg_decompress_struct info;
    JpegError error;
    bool created = false;
    JOCTET* icc = nullptr;
    unsigned int iccSize = 0;
    std::vector<unsigned char> row;
};

int readHeader(std::FILE* file, JpegReadState* s) {
    if (setjmp(s->error.jump)) return -1;
    jpeg_create_decompress(&s->info);
    s->created = true;
    jpeg_stdio_src(&s->info, file);
    jpeg_save_markers(&s->info, JPEG_APP0 + 1, 0xffff);
    jpeg_save_markers(&s->info, JPEG_APP0 + 2, 0xffff);
    jpeg_read_header(&s->info, TRUE);
    if (!jpeg_read_icc_profile(&s->info, &s->icc, &s->iccSize)) {
        s->icc = nullptr;
        s->iccSize = 0;
    }
    // CMYK cannot be turned into RGB by the library; it comes out as CMYK
    // and is converted below. Everything else arrives as RGB.
    const bool cmyk = s->info.jpeg_color_space == JCS_CMYK || s->info.jpeg_color_space == JCS_YCCK;
    s->info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    // The decoder's own buffers (whole-image coefficients of a progressive
    // file) stay within the memory the run has: beyond it decoding stops.
    s->info.mem->max_memory_to_use = static_cast<long>(imageLimits().maxBytes);
    jpeg_calc_output_dimensions(&s->info);
    return 0;
}

int startDecoding(JpegReadState* s) {
    if (setjmp(s->error.jump)) return -1;
    jpeg_start_decompress(&s->info);
    return 0;
}

// CMYK under an APP14 marker is stored inverted (0 = full ink); without it, plain.
void cmykToRgb(const unsigned char* in, bool inverted, unsigned char* out, JDIMENSION width) {
    for (JDIMENSION x = 0; x < width; ++x, in += 4, out += 3) {
        const unsigned k = inverted ? in[3] : 255u - in[3];
        for (int c = 0; c < 3; ++c) {
            const unsigned v = inverted ? in[c] : 255u - in[c];
            out[c] = static_cast<unsigned char>((v * k + 127) / 255);
        }
    }
}

// EXIF and XMP from the APP1 segments (the first of each).
void readMetadata(const jpeg_decompress_struct& info, FileMetadata* meta) {
    for (jpeg_saved_marker_ptr m = info.marker_list; m; m = m->next) {
        if (m->marker != JPEG_APP0 + 1) continue;
        const std::size_t length = m->data_length;
        if (meta->exif.empty() && length > kExifHeadSize &&
            std::memcmp(m->data, kExifHead, kExifHeadSize) == 0)
            meta->exif.assign(m->data + kExifHeadSize, m->data + length);
        else if (meta->xmp.empty() && length > kXmpHeadSize &&
                 std::memcmp(m->data, kXmpHead, kXmpHeadSize) == 0)
            meta->xmp.assign(reinterpret_cast<const char*>(m->data) + kXmpHeadSize,
                             length - kXmpHeadSize);
    }
}

int readRows(JpegReadState* s, LoadedImage* image, RowProgress* progress) {
    if (setjmp(s->error.jump)) return -1;
    const bool cmyk = s->info.out_color_space == JCS_CMYK;
    while (s->info.output_scanline < s->info.output_height) {
        const JDIMENSION y = s->info.output_scanline;
        if (!progress->row(static_cast<int32_t>(y))) return kCancelled;
        unsigned char* out = image->pixels() + std::size_t(y) * image->record.bytesPerLine;
        JSAMPROW target = cmyk ? s->row.data() : out;
        jpeg_read_scanlines(&s->info, &target, 1);
        if (cmyk) cmykToRgb(s->row.data(), s->info.saw_Adobe_marker, out, s->info.output_width);
    }
    jpeg_finish_decompress(&s->info);
    return 0;
}

struct JpegWriteState {
    jpeg_compress_struct info;
    JpegError error;
    bool created = false;
    bool exifLeftOut = false;
    bool xmpLeftOut = false;
    std::vector<unsigned char> row;
};

// The APP1 segment of head + payload; false (nothing written) when it
// does not fit one segment.
bool writeSegment(j_compress_ptr info, const char* head, std::size_t headSize,
                  const unsigned char* payload, std::size_t size) {
    if (size > kSegmentPayload - headSize) return false;
    jpeg_write_m_header(info, JPEG_APP0 + 1, static_cast<unsigned int>(headSize + size));
    for (std::size_t i = 0; i < headSize; ++i) jpeg_write_m_byte(info, head[i]);
    for (std::size_t i = 0; i < size; ++i) jpeg_write_m_byte(info, payload[i]);
    return true;
}

int writeHeader(std::FILE* file, const ImageRecord* image, const FileMetadata& meta,
                JpegWriteState* s) {
    if (setjmp(s->error.jump)) return -1;
    jpeg_create_compress(&s->info);
    s->created = true;
    jpeg_stdio_dest(&s->info, file);
    s->info.image_width = static_cast<JDIMENSION>(image->width);
    s->info.image_height = static_cast<JDIMENSION>(image->height);
    s->info.input_components = 3;
    s->info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&s->info);
    jpeg_set_quality(&s->info, jpegQuality(), TRUE);
    if (meta.xDpi >= 1.0 && meta.yDpi >= 1.0 && meta.xDpi <= 65535.0 && meta.yDpi <= 65535.0) {
        s->info.write_JFIF_header = TRUE;
        s->info.density_unit = 1;
        s->info.X_density = static_cast<UINT16>(std::lround(meta.xDpi));
        s->info.Y_density = static_cast<UINT16>(std::lround(meta.yDpi));
    }
    // Full-resolution colour: photographs keep their fine colour edges.
    s->info.comp_info[0].h_samp_factor = 1;
    s->info.comp_info[0].v_samp_factor = 1;
    jpeg_start_compress(&s->info, TRUE);
    if (!meta.exif.empty())
        s->exifLeftOut =
            !writeSegment(&s->info, kExifHead, kExifHeadSize, meta.exif.data(), meta.exif.size());
    if (!meta.xmp.empty())
        s->xmpLeftOut =
            !writeSegment(&s->info, kXmpHead, kXmpHeadSize,
                          reinterpret_cast<const unsigned char*>(meta.xmp.data()), meta.xmp.size());
    if (image->metadata.iccSize > 0 && image->metadata.iccProfile)
        jpeg_write_icc_profile(&s->info, image->metadata.iccProfile,
                               static_cast<unsigned int>(image->metadata.iccSize));
    return 0;
}

int writeRows(const ImageRecord* image, JpegWriteState* s, RowProgress* progress) {
    if (setjmp(s->error.jump)) return -1;
    const int32_t sampleBytes = bytesPerSample(image);
    while (s->info.next_scanline < s->info.image_height) {
        const JDIMENSION y = s->info.next_scanline;
        if (!progress->row(static_cast<int32_t>(y))) return kCancelled;
        unsigned char* in = *image->data + std::size_t(y) * image->bytesPerLine;
        unsigned char* row = s->row.data();
        if (sampleBytes == 1)
            row = in;  // 8-bit RGB rows are what the library takes; it only reads them
        else if (sampleBytes == 2)
            recordToFileRow(reinterpret_cast<const uint16_t*>(in), false, false, row, image->width);
        else
            recordToFileRow(reinterpret_cast<const float*>(in), false, false, row, image->width);
        JSAMPROW rows[1] = {row};
        jpeg_write_scanlines(&s->info, rows, 1);
    }
    jpeg_finish_compress(&s->info);
    return 0;
}

void installErrors(JpegError* error) {
    jpeg_std_error(&error->manager);
    error->manager.error_exit = onErrorExit;
    error->manager.emit_message = onMessage;
    error->message[0] = '\0';
}

}  // namespace

int readJpeg(std::FILE* file, const char* path, LoadedImage* image, bool headerOnly) {
    JpegReadState s;
    std::memset(&s.info, 0, sizeof s.info);
    installErrors(&s.error);
    s.info.err = &s.error.manager;
    struct Destroy {
        JpegReadState* s;
        ~Destroy() {
            if (s->created) jpeg_destroy_decompress(&s->info);
            std::free(s->icc);
        }
    } destroy{&s};
    if (readHeader(file, &s) != 0) {
        errorBox("cannot read '%s': corrupt JPEG data (%s)", path, s.error.message);
        return -1;
    }
    if (s.info.out_color_components != 3 && s.info.out_color_components != 4) {
        errorBox("cannot read '%s': unsupported JPEG layout (%d components)", path,
                 s.info.out_color_components);
        return -1;
    }
    if (!acceptSize(path, s.info.output_width, s.info.output_height, 24, headerOnly)) return -1;
    if (s.info.jpeg_color_space == JCS_GRAYSCALE) image->stored = "grey, 8-bit";
    if (s.info.jpeg_color_space == JCS_CMYK || s.info.jpeg_color_space == JCS_YCCK)
        image->stored = "CMYK, 8-bit";
    image->setIccProfile(s.icc, s.iccSize);
    readMetadata(s.info, &image->meta);
    // JFIF density: 1 dots per inch, 2 per centimetre, 0 an aspect ratio only.
    if (s.info.saw_JFIF_marker && (s.info.density_unit == 1 || s.info.density_unit == 2) &&
        s.info.X_density > 0 && s.info.Y_density > 0) {
        const double perInch = s.info.density_unit == 2 ? 2.54 : 1.0;
        image->meta.xDpi = s.info.X_density * perInch;
        image->meta.yDpi = s.info.Y_density * perInch;
    }
    if (headerOnly) {
        setHeaderSize(image, static_cast<int32_t>(s.info.output_width),
                      static_cast<int32_t>(s.info.output_height), 24);
        return 0;
    }
    struct stat info {};
    const uint64_t fileBytes =
        fstat(fileno(file), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
    if (!fileCanHold(path, fileBytes, kJpegRatio, s.info.output_width, s.info.output_height, 24))
        return -1;
    // The pixels and the decoder's coefficients share the memory the run has.
    const int64_t pixelBytes = int64_t{s.info.output_width} * s.info.output_height * 3;
    const int64_t coefficients = static_cast<int64_t>(coefficientBytes(s.info));
    const int64_t available = imageLimits().maxBytes;
    if (coefficients > 0 && pixelBytes + coefficients > available) {
        constexpr int64_t kMiB = int64_t(1) << 20;
        errorBox(
            "cannot read '%s': progressive JPEG of %u x %u pixels needs %lld MiB with the "
            "decoder's coefficients, more than the %lld MiB of memory available",
            path, s.info.output_width, s.info.output_height,
            static_cast<long long>((pixelBytes + coefficients + kMiB - 1) / kMiB),
            static_cast<long long>(available / kMiB));
        return -1;
    }
    s.info.mem->max_memory_to_use = static_cast<long>(std::max<int64_t>(available - pixelBytes, 0));
    if (startDecoding(&s) != 0) {
        errorBox("cannot read '%s': corrupt JPEG data (%s)", path, s.error.message);
        return -1;
    }
    if (allocatePixels(image, static_cast<int32_t>(s.info.output_width),
                       static_cast<int32_t>(s.info.output_height), 24) != 0)
        return -1;
    s.row.resize(std::size_t(s.info.output_width) * 4);
    RowProgress progress("Reading", path, static_cast<int32_t>(s.info.output_height));
    const int result = readRows(&s, image, &progress);
    if (result == -1) errorBox("cannot read '%s': corrupt JPEG data (%s)", path, s.error.message);
    return result;
}

int writeJpeg(AtomicFile* out, const ImageRecord* image, const FileMetadata& meta) {
    const char* path = out->target().c_str();
    if (recordHasAlpha(image)) {
        // writeImage composites alpha away first (compositeForJpeg).
        errorBox("cannot write '%s': JPEG has no alpha channel", path);
        return -1;
    }
    JpegWriteState s;
    std::memset(&s.info, 0, sizeof s.info);
    installErrors(&s.error);
    s.info.err = &s.error.manager;
    s.row.resize(std::size_t(image->width) * 3);
    struct Destroy {
        JpegWriteState* s;
        ~Destroy() {
            if (s->created) jpeg_destroy_compress(&s->info);
        }
    } destroy{&s};
    if (writeHeader(out->stream(), image, meta, &s) != 0) {
        errorBox("cannot write '%s': %s", path, s.error.message);
        return -1;
    }
    if (s.exifLeftOut) noteMetadataLeftOut("EXIF", path, "larger than a JPEG segment");
    if (s.xmpLeftOut) noteMetadataLeftOut("XMP", path, "larger than a JPEG segment");
    RowProgress progress("Writing", path, image->height);
    const int result = writeRows(image, &s, &progress);
    if (result == -1) errorBox("cannot write '%s': %s", path, s.error.message);
    return result;
}

}  // namespace kv::cli
