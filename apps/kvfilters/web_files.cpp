/*
 * Reads panoramas, encodes images as JPEG or WebP bytes, and builds an output folder that appears
 * under its final name only when complete. Both encoders share eightBit to bring any sample type
 * down to bytes. AtomicFolder is used in the order open, write or copy, commit; without a
 * successful commit its destructor deletes the working folder. The encoders and the folder's write
 * and copy return failures to the caller, while the file readers, open, commit and the script
 * search report through errorBox themselves.
 */
#include "kvfilters/web_files.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <webp/encode.h>

#include "kvfilters/core/image_records.h"
#include "kvfilters/core/services.h"

namespace kv::cli {
namespace fs = std::filesystem;
namespace {

// 8-bit RGB or RGBA rows of any image (samples scaled, float clamped).
std::vector<unsigned char> eightBit(const Image& image, bool keepAlpha) {
    const int32_t w = image.width(), h = image.height(), ch = image.channels();
    const int32_t out = keepAlpha && image.hasAlpha() ? 4 : 3;
    std::vector<unsigned char> bytes(std::size_t(w) * h * out);
    for (int32_t y = 0; y < h; ++y) {
        unsigned char* to = bytes.data() + std::size_t(y) * w * out;
        for (int32_t x = 0; x < w; ++x) {
            // There is room for four samples, so an image must not have more channels than that.
            // Alpha is expected in the last place.
            double s[4] = {0, 0, 0, 1};
            for (int32_t c = 0; c < ch; ++c) {
                const std::size_t i = std::size_t(x) * ch + c;
                // Every type is brought to 0..1 first, so one rounding step serves all. A 16-bit
                // 32896 becomes 32896 / 65535 = 0.50196, and times 255 that is 128.
                switch (image.sampleType()) {
                    case SampleType::u8:
                        s[c] = image.rowAs<uint8_t>(y)[i] / 255.0;
                        break;
                    case SampleType::u16:
                        s[c] = image.rowAs<uint16_t>(y)[i] / 65535.0;
                        break;
                    case SampleType::f32:
                        s[c] = std::clamp(double(image.rowAs<float>(y)[i]), 0.0, 1.0);
                        break;
                }
            }
            const double alpha = image.hasAlpha() ? s[3] : 1.0;
            for (int32_t c = 0; c < 3; ++c) {
                // Without an alpha channel in the output, transparency has to be worked into the
                // colour: 200 at alpha 128 becomes 200 * 128 / 255, rounded to 100. RGBA output
                // keeps its colours unmultiplied.
                const double v = out == 4 ? s[c] : s[c] * alpha;  // over black
                to[std::size_t(x) * out + c] = static_cast<unsigned char>(std::lround(v * 255.0));
            }
            if (out == 4)
                to[std::size_t(x) * out + 3] =
                    static_cast<unsigned char>(std::lround(alpha * 255.0));
        }
    }
    return bytes;
}

// The fast path of 8-bit RGB tiles: their rows as they are.
bool plainRgb8(const Image& image) {
    return image.sampleType() == SampleType::u8 && image.channels() == 3;
}

// The manager must stay the first member: onJpegError gets a pointer to it and casts that to the
// whole struct.
struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The text is formatted before the jump, while
// the codec's error state is still at hand, and encodeJpeg reads it afterwards.
void onJpegError(j_common_ptr info) {
    auto* error = reinterpret_cast<JpegError*>(info->err);
    (*info->err->format_message)(info, error->message);
    std::longjmp(error->jump, 1);
}

// The codec calls, in a frame of trivially destructible locals for longjmp.
bool compressJpeg(jpeg_compress_struct* info, const Image& image, const unsigned char* rgb,
                  int32_t quality, unsigned char** buffer, unsigned long* size, JpegError* error) {
    // Returns 0 when armed and 1 when onJpegError jumps back here. It must precede
    // jpeg_create_compress, which can itself raise an error.
    if (setjmp(error->jump)) return false;
    jpeg_create_compress(info);
    // With a null *buffer the library allocates the memory itself; *buffer and *size describe the
    // finished file only after jpeg_finish_compress.
    jpeg_mem_dest(info, buffer, size);
    info->image_width = JDIMENSION(image.width());
    info->image_height = JDIMENSION(image.height());
    info->input_components = 3;
    info->in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set before, and they include quantisation
    // tables, so the quality is set after.
    jpeg_set_defaults(info);
    jpeg_set_quality(info, quality, TRUE);
    jpeg_start_compress(info, TRUE);
    // jpeg_write_scanlines advances next_scanline, which is what ends this loop.
    while (info->next_scanline < info->image_height) {
        const int32_t y = int32_t(info->next_scanline);
        // Converted pixels are packed at width * 3 bytes a row, while the image's own rows are
        // asked for one by one, as they may be padded. The casts only satisfy JSAMPROW; the
        // encoder does not write to its input.
        JSAMPROW row = rgb ? const_cast<unsigned char*>(rgb) + std::size_t(y) * image.width() * 3
                           : const_cast<unsigned char*>(image.row(y));
        jpeg_write_scanlines(info, &row, 1);
    }
    jpeg_finish_compress(info);
    return true;
}

Expected<std::vector<unsigned char>> encodeJpeg(const Image& image, int32_t quality) {
    std::vector<unsigned char> rgb;
    // Left empty for plain 8-bit RGB, which tells compressJpeg to read the image's rows directly
    // and saves a copy.
    if (!plainRgb8(image)) rgb = eightBit(image, false);
    jpeg_compress_struct info;
    // Zeroed so that jpeg_destroy_compress finds no memory manager to release if creation fails
    // early.
    std::memset(&info, 0, sizeof info);
    JpegError error;
    jpeg_std_error(&error.manager);
    // Replaces libjpeg's default handler, which would end the whole process.
    error.manager.error_exit = onJpegError;
    error.message[0] = '\0';
    info.err = &error.manager;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const bool done = compressJpeg(&info, image, rgb.empty() ? nullptr : rgb.data(), quality,
                                   &buffer, &size, &error);
    jpeg_destroy_compress(&info);
    std::vector<unsigned char> bytes;
    if (done) bytes.assign(buffer, buffer + size);
    // The memory destination allocates with malloc, hence free; the bytes were copied out just
    // before.
    std::free(buffer);
    if (!done) return failure(std::string("JPEG: ") + error.message);
    return bytes;
}

// The quality has no effect when lossless is set.
Expected<std::vector<unsigned char>> encodeWebp(const Image& image, int32_t quality,
                                                bool lossless) {
    // The same condition makes eightBit produce four bytes a pixel, so the stride and the encoder
    // chosen below match its layout.
    const bool alpha = image.hasAlpha();
    const std::vector<unsigned char> pixels = eightBit(image, true);
    uint8_t* output = nullptr;
    const int w = image.width(), h = image.height(), stride = w * (alpha ? 4 : 3);
    std::size_t size = 0;
    if (lossless)
        size = alpha ? WebPEncodeLosslessRGBA(pixels.data(), w, h, stride, &output)
                     : WebPEncodeLosslessRGB(pixels.data(), w, h, stride, &output);
    else
        size = alpha ? WebPEncodeRGBA(pixels.data(), w, h, stride, float(quality), &output)
                     : WebPEncodeRGB(pixels.data(), w, h, stride, float(quality), &output);
    // The WebP encoders signal failure by returning a size of 0, without giving a reason.
    if (size == 0 || !output) {
        WebPFree(output);
        return failure("WebP: the image cannot be encoded (at most 16383 pixels a side)");
    }
    std::vector<unsigned char> bytes(output, output + size);
    WebPFree(output);
    return bytes;
}

std::string reason(const std::error_code& error) {
    return error.message();
}

}  // namespace

// On failure out->placement may already be overwritten, but image and loaded are still as they
// were.
int readPanorama(const char* path, PanoramaFile* out) {
    // Shared ownership, because the wrapped image uses this record's pixels without copying them
    // and must keep them alive.
    auto loaded = std::make_shared<LoadedImage>();
    if (readImage(path, loaded.get()) != 0) return -1;
    ImageRecord& r = loaded->record;
    // Divisibility by 3 tells three channels from four: 48 bits give 48 / 24 = 2 bytes and 3
    // channels, 64 bits give 64 / 32 = 2 bytes and 4 channels. 96 and 128 bits give 4 bytes, which
    // is taken as float.
    const int32_t bytes = r.bitsPerPixel % 3 == 0 ? r.bitsPerPixel / 24 : r.bitsPerPixel / 32;
    const int32_t channels = r.bitsPerPixel % 3 == 0 ? 3 : 4;
    const SampleType type = bytes == 1   ? SampleType::u8
                            : bytes == 2 ? SampleType::u16
                                         : SampleType::f32;
    // The record's own block as the image: alpha moved from first to last.
    unsigned char* pixels = *r.data;
    // This changes the loaded record in place, so from here on its pixels no longer have alpha
    // first, and code that expects that order must not be given it.
    if (channels == 4) {
        for (int32_t y = 0; y < r.height; ++y) {
            unsigned char* p = pixels + std::size_t(y) * r.bytesPerLine;
            for (int32_t x = 0; x < r.width; ++x, p += 4 * bytes) {
                unsigned char alpha[4];
                std::memcpy(alpha, p, std::size_t(bytes));
                // Source and target overlap, so this has to be memmove. For 8-bit samples A R G B
                // becomes R G B A; the saved alpha is at most 4 bytes, the size of a float.
                std::memmove(p, p + bytes, std::size_t(3 * bytes));
                std::memcpy(p + 3 * bytes, alpha, std::size_t(bytes));
            }
        }
    }
    auto image = Image::wrap(pixels, r.width, r.height, channels, type, r.bytesPerLine, loaded);
    if (!image) {
        errorBox("cannot read '%s': %s", path, image.error().message.c_str());
        return -1;
    }
    PanoramaArea area{};
    // Tags are believed only if they describe exactly this picture size, as an image resized
    // without updating them would be misplaced. Otherwise the image counts as a full 360 degree
    // panorama.
    if (!panoramaAreaOf(loaded->meta, &area) || area.width != r.width || area.height != r.height)
        area = equirectangularArea(r.width, r.height, 360.0);
    out->placement = {area.fullWidth, area.fullHeight, area.left, area.top};
    if (auto placed = tiles::checkPlacement(out->placement, r.width, r.height); !placed) {
        errorBox("'%s': its panorama tags do not fit: %s", path, placed.error().message.c_str());
        return -1;
    }
    out->view = {};
    initialViewOf(loaded->meta, &out->view.yaw, &out->view.pitch, &out->view.hfov);
    out->image = std::move(*image);
    out->loaded = std::move(loaded);
    return 0;
}

int writeImageFile(const char* path, const Image& image, const FileMetadata* meta) {
    auto record = recordFromImage(image);
    if (!record) {
        errorBox("cannot write '%s': %s", path, record.error().message.c_str());
        return -1;
    }
    return writeImage(path, &record->record, meta);
}

// *out is replaced only on success.
int readImageFile(const char* path, Image* out) {
    LoadedImage loaded;
    if (readImage(path, &loaded) != 0) return -1;
    auto image = imageFromRecord(loaded.record);
    if (!image) {
        errorBox("cannot read '%s': %s", path, image.error().message.c_str());
        return -1;
    }
    *out = std::move(*image);
    return 0;
}

Expected<std::vector<unsigned char>> encodeTile(const Image& tile, TileEncoding encoding,
                                                int32_t quality) {
    // Any encoding other than jpeg ends up as lossy WebP.
    if (encoding == TileEncoding::jpeg) return encodeJpeg(tile, quality);
    return encodeWebp(tile, quality, false);
}

Expected<std::vector<unsigned char>> encodeWebpLossless(const Image& image) {
    return encodeWebp(image, 100, true);
}

// work_ is empty if open was never called or could not create the folder. The error code overload
// is used because a destructor must not throw.
AtomicFolder::~AtomicFolder() {
    if (!work_.empty() && !committed_) {
        std::error_code ignored;
        fs::remove_all(work_, ignored);
    }
}

// Accepts a target that does not exist or is an empty folder; anything else is refused, so
// existing files are not overwritten.
int AtomicFolder::open(const std::string& target) {
    target_ = target;
    std::error_code error;
    if (fs::exists(target, error)) {
        if (!fs::is_directory(target, error) || !fs::is_empty(target, error)) {
            errorBox("cannot write '%s': it exists and is not an empty folder", target.c_str());
            return -1;
        }
    }
    // Made absolute because a bare name such as "tour" has an empty parent path; this way its
    // parent is the current folder.
    const fs::path parent = fs::absolute(fs::path(target), error).parent_path();
    if (!fs::is_directory(parent, error)) {
        errorBox("cannot write '%s': its folder does not exist", target.c_str());
        return -1;
    }
    const std::string name = fs::path(target).filename().string();
    // A sibling of the target lies on the same file system in the usual case, which the rename in
    // commit needs. For "/srv/tour" and process 4711 this is "/srv/.tour.kvtmp-4711".
    work_ = (parent / ("." + name + ".kvtmp-" + std::to_string(getpid()))).string();
    // Clears a leftover of an earlier process that had the same number; create_directory would
    // return false for an existing folder.
    fs::remove_all(work_, error);
    if (!fs::create_directory(work_, error)) {
        errorBox("cannot write '%s': %s", target.c_str(), reason(error).c_str());
        // Keeps the destructor from removing a path this object did not create.
        work_.clear();
        return -1;
    }
    return 0;
}

Expected<void> AtomicFolder::write(const std::string& relative,
                                   const std::vector<unsigned char>& bytes) const {
    const fs::path path = fs::path(work_) / relative;
    std::error_code error;
    // The error is not looked at here: if the folder is missing, fopen fails next and that is
    // reported.
    fs::create_directories(path.parent_path(), error);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    // Messages name the final path, as the working folder means nothing to the user.
    if (!file) return failure("cannot write '" + (fs::path(target_) / relative).string() + "'");
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // too, because buffered data may meet a full disk only then.
    if (std::fclose(file) != 0 || !written)
        return failure("cannot write '" + (fs::path(target_) / relative).string() +
                       "': the disk may be full");
    return {};
}

Expected<void> AtomicFolder::write(const std::string& relative, const std::string& text) const {
    return write(relative, std::vector<unsigned char>(text.begin(), text.end()));
}

Expected<void> AtomicFolder::copy(const std::string& from, const std::string& relative,
                                  bool folder) const {
    const fs::path to = fs::path(work_) / relative;
    std::error_code error;
    // For a folder, the contents of from land directly in to, so to itself is created; for a file
    // only its parent is.
    fs::create_directories(folder ? to : to.parent_path(), error);
    if (folder)
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing,
                 error);
    else
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (error) return failure("cannot copy '" + from + "': " + reason(error));
    return {};
}

int AtomicFolder::commit() {
    std::error_code error;
    // fs::remove does not delete a folder with contents, so if files arrived since open they stay,
    // and the rename fails and is reported.
    if (fs::exists(target_, error)) fs::remove(target_, error);  // empty, as open checked
    fs::rename(work_, target_, error);
    if (error) {
        errorBox("cannot write '%s': %s", target_.c_str(), reason(error).c_str());
        return -1;
    }
    // Set only after the rename; after a failed one the destructor still cleans up the working
    // folder.
    committed_ = true;
    return 0;
}

// An explicit option is the only place searched. Otherwise the order is the environment variable,
// the user's data folder, then the system folders, with HOME used only when XDG_DATA_HOME is unset
// or empty. Returns the place without "node_modules", or an empty string after reporting.
std::string findViewerScripts(const char* option, tiles::Viewer viewer) {
    std::vector<std::string> places;
    if (option) {
        places.push_back(option);
    } else {
        if (const char* env = std::getenv("KVFILTERS_WEB_VIEWERS"); env && *env)
            places.push_back(env);
        const char* data = std::getenv("XDG_DATA_HOME");
        const char* home = std::getenv("HOME");
        if (data && *data)
            places.push_back(std::string(data) + "/kvfilters/web-viewers");
        else if (home && *home)
            places.push_back(std::string(home) + "/.local/share/kvfilters/web-viewers");
        places.push_back("/usr/local/share/kvfilters/web-viewers");
        places.push_back("/usr/share/kvfilters/web-viewers");
    }
    std::error_code error;
    for (const std::string& place : places) {
        // A place counts only if it holds every script of the viewer, so files from two
        // installations are not mixed; the first complete one wins.
        bool all = true;
        for (const tiles::ScriptFile& file : tiles::viewerScripts(viewer))
            all = all && fs::exists(fs::path(place) / "node_modules" / file.from, error);
        if (all) return place;
    }
    std::string where;
    for (const std::string& place : places) where += (where.empty() ? "" : ", ") + place;
    errorBox(
        "the %s viewer's scripts are not installed (looked in %s): run "
        "scripts/web-viewers.sh, or give --viewers DIR",
        tiles::viewerInfo(viewer).name, where.c_str());
    return {};
}

}  // namespace kv::cli
