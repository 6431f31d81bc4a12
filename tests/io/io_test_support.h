// Pieces of the io tests: images of every layout with content that neither
// compresses to nothing nor repeats, a photograph as kv::Image, programs of
// other projects run as child processes, and libtiff's own sequential writer
// as the reference for the bytes of strip files.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kvfilters/core/image_records.h"
#include "kvfilters/image.h"
#include "kvfilters/io/tiff_reader.h"
#ifdef KV_CLI_PATH
#include "kvfilters/io/image_io.h"
#endif
#include "support/test_env.h"

extern char** environ;

namespace kv::io::test {

using kv::test::TempFolder;

// Smooth gradients with a little noise, and a sharp-edged square: what a
// photograph gives a codec. Alpha (the last channel of 2 and 4) varies too,
// transparent in a corner. Depends on (x, y) only, so that any rectangle of
// a larger image is the same rectangle of this one.
inline Image patternImage(int width, int height, int channels, SampleType type) {
    Expected<Image> made = Image::make(width, height, channels, type);
    Image image = std::move(*made);
    const bool alpha = channels == 2 || channels == 4;
    for (int y = 0; y < height; ++y) {
        unsigned char* row = image.row(y);
        for (int x = 0; x < width; ++x) {
            uint32_t noise = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u;
            noise ^= noise >> 13;
            for (int c = 0; c < channels; ++c) {
                double v = 0.5 + 0.4 * ((x * (c + 1) + y * (3 - c)) % 977) / 977.0 +
                           0.05 * double((noise >> (c * 5)) & 31) / 31.0 - 0.025;
                if ((x / 37 + y / 29) % 7 == 0) v = 1.0 - v;
                if (alpha && c == channels - 1) v = (x < 5 && y < 5) ? 0.0 : 0.3 + 0.7 * v;
                v = v < 0 ? 0 : v > 1 ? 1 : v;
                unsigned char* p = row + (std::size_t(x) * channels + c) * bytesPerSample(type);
                if (type == SampleType::u8) {
                    p[0] = static_cast<unsigned char>(v * 255.0 + 0.5);
                } else if (type == SampleType::u16) {
                    const uint16_t s = static_cast<uint16_t>(v * 65535.0 + 0.5);
                    std::memcpy(p, &s, 2);
                } else {
                    const float s = static_cast<float>(v);
                    std::memcpy(p, &s, 4);
                }
            }
        }
    }
    return image;
}

// Whether a and b hold the same pixels (sizes, layout and every sample).
inline ::testing::AssertionResult samePixels(const Image& a, const Image& b) {
    if (a.width() != b.width() || a.height() != b.height() || a.channels() != b.channels() ||
        a.sampleType() != b.sampleType())
        return ::testing::AssertionFailure()
               << a.width() << "x" << a.height() << "x" << a.channels() << " against " << b.width()
               << "x" << b.height() << "x" << b.channels();
    for (int y = 0; y < a.height(); ++y)
        if (std::memcmp(a.row(y), b.row(y), a.rowBytes()) != 0) {
            for (std::size_t i = 0; i < a.rowBytes(); ++i)
                if (a.row(y)[i] != b.row(y)[i])
                    return ::testing::AssertionFailure()
                           << "first difference in row " << y << ", byte " << i << ": "
                           << int(a.row(y)[i]) << " against " << int(b.row(y)[i]);
        }
    return ::testing::AssertionSuccess();
}

// The whole image of a TIFF file through our reader (empty after a failure,
// which the test is told of).
inline Image readWhole(const std::string& path) {
    Expected<TiffReader> reader = TiffReader::open(path);
    EXPECT_TRUE(reader) << reader.error().message;
    if (!reader) return Image();
    Expected<Image> image = reader->read(0, 0, reader->info().width, reader->info().height);
    EXPECT_TRUE(image) << image.error().message;
    return image ? std::move(*image) : Image();
}

// The rectangle of image at (x, y), copied.
inline Image cropOf(const Image& image, int x, int y, int width, int height) {
    Expected<Image> made = Image::make(width, height, image.channels(), image.sampleType());
    Image crop = std::move(*made);
    const std::size_t pixel = std::size_t(image.bytesPerPixel());
    for (int r = 0; r < height; ++r)
        std::memcpy(crop.row(r), image.row(y + r) + std::size_t(x) * pixel,
                    std::size_t(width) * pixel);
    return crop;
}

// A real photograph (Debian's plasma wallpapers) as 8-bit RGB, or an empty
// image when it is not installed.
inline Image photograph(const char* name = "Path") {
#ifndef KV_CLI_PATH
    (void)name;
    return Image();  // read with the command line's JPEG reader, which is not built
#else
    const std::string path =
        std::string("/usr/share/wallpapers/") + name + "/contents/images/2560x1600.jpg";
    if (access(path.c_str(), R_OK) != 0) return Image();
    kv::cli::LoadedImage loaded;
    if (kv::cli::readImage(path.c_str(), &loaded) != 0) return Image();
    Expected<Image> image = imageFromRecord(loaded.record);
    return image ? std::move(*image) : Image();
#endif
}

// The program's full path, or empty when it is not on PATH.
inline std::string findProgram(const char* name) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string dir = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

struct ProgramRun {
    int exitCode = -1;
    std::string out;  // stdout and stderr together
};

// Runs args (args[0] a full path), its output captured.
inline ProgramRun runProgram(const std::vector<std::string>& args) {
    const TempFolder io;
    const std::string outPath = io.path("output");
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ProgramRun run;
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = kv::test::readFile(outPath);
    return run;
}

// libtiff's sequential writer: image as strips of libtiff's default size,
// every row through TIFFWriteScanline, with the tags the command line's TIFF
// files have always had (compression code, horizontal or floating-point
// prediction unless none). False when libtiff fails.
inline bool writeWithScanlines(const std::string& path, const Image& image, uint16_t compression) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    const uint16_t samples = uint16_t(image.channels());
    const bool floating = image.sampleType() == SampleType::f32;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(image.width()));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(image.height()));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(bytesPerSample(image.sampleType()) * 8));
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, floating ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    if (compression != COMPRESSION_NONE)
        TIFFSetField(t, TIFFTAG_PREDICTOR,
                     floating ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL);
    if (image.hasAlpha()) {
        const uint16_t kind = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    std::vector<unsigned char> row(image.rowBytes());
    bool ok = true;
    for (int y = 0; y < image.height() && ok; ++y) {
        std::memcpy(row.data(), image.row(y), row.size());
        ok = TIFFWriteScanline(t, row.data(), uint32_t(y), 0) >= 0;
    }
    TIFFClose(t);
    return ok;
}

}  // namespace kv::io::test
