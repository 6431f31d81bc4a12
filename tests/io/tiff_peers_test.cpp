// Our files in other projects' readers (libtiff's tools, libvips,
// ImageMagick) and their files in ours. Each peer that is not installed is
// skipped with a message.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "io/io_test_support.h"
#include "kvfilters/io/tiff_reader.h"
#include "kvfilters/io/tiff_writer.h"

namespace kv::io::test {
namespace {

using kv::test::readFile;

// The form one test file takes. Rows are also picked by position further down: kWritten[1] and [2]
// supply the RGBA sources for tiffcp and [4] the RGB one for JPEG, so inserting or reordering rows
// changes what those copies start from.
struct Written {
    const char* name;
    int channels;
    SampleType type;
    bool tiled;
    TiffCompression compression;
    bool big;
};

// clang-format off
const Written kWritten[] = {
    {"RGB 8 tiled deflate",      3, SampleType::u8,  true,  TiffCompression::deflate, false},
    {"RGBA 8 tiled zstd BigTIFF", 4, SampleType::u8,  true,  TiffCompression::zstd,    true},
    {"RGBA 16 strips lzw",       4, SampleType::u16, false, TiffCompression::lzw,     false},
    {"RGB 16 tiled none BigTIFF", 3, SampleType::u16, true,  TiffCompression::none,    true},
    {"RGB 8 strips deflate",     3, SampleType::u8,  false, TiffCompression::deflate, false},
};
// clang-format on

std::string writeCase(const TempFolder& folder, const Written& w, const Image& image,
                      const char* name = "ours.tif") {
    TiffWriteOptions options;
    options.compression = w.compression;
    options.tiled = w.tiled;
    // Both block shapes are filled in and w.tiled decides which one counts. None divides 601 x 407
    // evenly: 5 columns of 128 reach 640, 7 rows of 64 reach 448, and 32 strips of 13 reach 416.
    // The tiffinfo test searches for these numbers as text, so change them together.
    options.tileWidth = 128;
    options.tileHeight = 64;
    options.rowsPerStrip = 13;
    options.bigTiff = w.big;
    const std::string path = folder.path(name);
    Expected<TiffWriter> writer = TiffWriter::create(
        path, {image.width(), image.height(), image.channels(), image.sampleType()}, options);
    EXPECT_TRUE(writer) << writer.error().message;
    if (writer) {
        EXPECT_TRUE(writer->writeRows(0, image));
        EXPECT_TRUE(writer->finish());
    }
    return path;
}

// The test photograph, cut to an odd size so that blocks stick out, or the
// pattern when the photograph is not installed.
Image content(int channels, SampleType type) {
    const Image photo = photograph();
    if (photo.empty()) return patternImage(601, 407, channels, type);
    // The pattern goes in first because the loop below overwrites three channels at most; in RGBA
    // the alpha stays the pattern's.
    Image image = patternImage(601, 407, channels, type);
    for (int y = 0; y < 407; ++y)
        for (int x = 0; x < 601; ++x)
            for (int c = 0; c < std::min(channels, 3); ++c) {
                // Takes every fourth column and third row, as 3 interleaved bytes a pixel. The
                // last sample comes from column 600 * 4 = 2400 of row 406 * 3 = 1218, so the
                // photograph must be at least 2401 x 1219.
                const unsigned char v = photo.row(y * 3)[(std::size_t(x) * 4) * 3 + std::size_t(c)];
                // A 16-bit sample repeats v in both bytes and adds 0 to 6, which gives the low
                // byte content of its own: v = 200 at x = 3 becomes 51403, high byte 200 and low
                // byte 203. Swapped or dropped bytes then show as other pixels.
                if (type == SampleType::u8)
                    image.row(y)[std::size_t(x) * channels + c] = v;
                else
                    image.rowAs<uint16_t>(y)[std::size_t(x) * channels + c] =
                        uint16_t(v * 257 + x % 7);
            }
    return image;
}

TEST(TiffPeers, OurFilesPassLibtiffsTools) {
    const std::string tiffinfo = findProgram("tiffinfo"), tiffcp = findProgram("tiffcp");
    if (tiffinfo.empty() || tiffcp.empty()) GTEST_SKIP() << "tiffinfo or tiffcp is not installed";
    const TempFolder folder;
    for (const Written& w : kWritten) {
        SCOPED_TRACE(w.name);
        const Image image = content(w.channels, w.type);
        const std::string path = writeCase(folder, w, image);
        // With -D tiffinfo also decodes the image data, so a bad block is noticed here and not
        // only a bad tag.
        const ProgramRun info = runProgram({tiffinfo, "-D", path});
        EXPECT_EQ(info.exitCode, 0) << info.out;
        // The first letter is left off so that both "Error" and "error" match; the same goes for
        // warnings below.
        EXPECT_EQ(info.out.find("rror"), std::string::npos) << info.out;
        EXPECT_EQ(info.out.find("arning"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find(w.tiled ? "Tile Width: 128 Tile Length: 64" : "Rows/Strip: 13"),
                  std::string::npos)
            << info.out;
        const std::string copy = folder.path("copy.tif");
        const ProgramRun cp = runProgram({tiffcp, path, copy});
        ASSERT_EQ(cp.exitCode, 0) << cp.out;
        EXPECT_EQ(cp.out, "");
        // tiffcp has decoded our file and encoded it again, so equal pixels in the copy mean that
        // libtiff saw what we wrote.
        EXPECT_TRUE(samePixels(readWhole(copy), image));
    }
}

// libvips and ImageMagick give the pixels we wrote (vips as raw samples in
// the machine's order; ImageMagick as 8-bit RGBA or 16-bit samples).
TEST(TiffPeers, OurFilesReadInVipsAndImageMagick) {
    const std::string vips = findProgram("vips"), convert = findProgram("convert");
    // One peer is enough to run; each is tested for again inside the loop.
    if (vips.empty() && convert.empty()) GTEST_SKIP() << "neither vips nor convert is installed";
    const TempFolder folder;
    for (const Written& w : kWritten) {
        SCOPED_TRACE(w.name);
        const Image image = content(w.channels, w.type);
        const std::string path = writeCase(folder, w, image);
        // Rows packed end to end with no header, the form both peers write below: RGB 8 gives 601
        // * 3 * 407 = 733821 bytes.
        std::string expected(image.rowBytes() * std::size_t(image.height()), '\0');
        for (int y = 0; y < image.height(); ++y)
            std::memcpy(expected.data() + image.rowBytes() * std::size_t(y), image.row(y),
                        image.rowBytes());
        if (!vips.empty()) {
            const std::string raw = folder.path("vips.raw");
            const ProgramRun run = runProgram({vips, "rawsave", path, raw});
            ASSERT_EQ(run.exitCode, 0) << run.out;
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print both buffers when they
            // differ.
            EXPECT_TRUE(readFile(raw) == expected) << "vips reads other pixels";
        }
        // Only 8-bit rows go through convert; the 16-bit ones are checked by vips alone.
        if (!convert.empty() && w.type == SampleType::u8) {
            const std::string raw = folder.path("magick.raw");
            const std::string map = w.channels == 4 ? "rgba:" : "rgb:";
            const ProgramRun run = runProgram({convert, path, "-depth", "8", map + raw});
            ASSERT_EQ(run.exitCode, 0) << run.out;
            EXPECT_TRUE(readFile(raw) == expected) << "ImageMagick reads other pixels";
        }
    }
}

// Files libtiff's tiffcp and vips write, in layouts and codecs our writer
// does not make (planes, big-endian samples, PackBits, JPEG in YCbCr, a
// pyramid's first page), read here as what they hold.
TEST(TiffPeers, PeersFilesReadHere) {
    const std::string tiffcp = findProgram("tiffcp"), vips = findProgram("vips");
    if (tiffcp.empty()) GTEST_SKIP() << "tiffcp is not installed";
    const TempFolder folder;
    // tiffcp changes the planes of 8-bit files only.
    const Image rgba8 = content(4, SampleType::u8);
    // The two sources need names of their own, since both must still exist while the copies are
    // made.
    const std::string source8 = writeCase(folder, kWritten[1], rgba8, "rgba8.tif");
    const Image rgba16 = content(4, SampleType::u16);
    const std::string source16 = writeCase(folder, kWritten[2], rgba16, "rgba16.tif");
    struct Copy {
        // Points at the locals above, which outlive the array. The options need at least two
        // entries, because the trace message reads the first two.
        const std::string* source;
        const Image* image;
        std::vector<std::string> options;
    };
    // Among these, -r 407 puts all rows in one strip, -B asks for big-endian output, lzw:2 adds
    // horizontal differencing and -8 makes a BigTIFF.
    const Copy copies[] = {
        {&source8, &rgba8, {"-p", "separate"}},
        {&source8, &rgba8, {"-p", "separate", "-t", "-w", "32", "-l", "48"}},
        {&source8, &rgba8, {"-p", "separate", "-c", "zip", "-r", "407"}},
        {&source16, &rgba16, {"-B", "-c", "lzw:2"}},
        {&source16, &rgba16, {"-8", "-c", "packbits", "-r", "407"}},
    };
    for (const Copy& c : copies) {
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        const std::string copy = folder.path("copy.tif");
        std::vector<std::string> args = {tiffcp};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(*c.source);
        args.push_back(copy);
        const ProgramRun run = runProgram(args);
        ASSERT_EQ(run.exitCode, 0) << run.out;
        EXPECT_TRUE(samePixels(readWhole(copy), *c.image));
    }

    // JPEG keeps colours within a few levels; alpha-less, 8 bits, YCbCr.
    const Image rgb = content(3, SampleType::u8);
    const std::string strips = writeCase(folder, kWritten[4], rgb);
    std::vector<std::string> jpegs = {folder.path("ycbcr.tif")};
    ASSERT_EQ(runProgram({tiffcp, "-c", "jpeg:90", "-t", strips, jpegs[0]}).exitCode, 0);
    if (!vips.empty()) {
        jpegs.push_back(folder.path("vips.tif"));
        const ProgramRun run =
            runProgram({vips, "copy", strips,
                        jpegs[1] + "[tile,tile-width=64,tile-height=64,compression=jpeg,Q=90,"
                                   "pyramid]"});
        ASSERT_EQ(run.exitCode, 0) << run.out;
    }
    for (const std::string& jpeg : jpegs) {
        SCOPED_TRACE(jpeg);
        // For the pyramid this must be the full-size first page; the width check below would fail
        // on a reduced one.
        const Image back = readWhole(jpeg);
        ASSERT_EQ(back.channels(), 3);
        ASSERT_EQ(back.width(), rgb.width());
        double total = 0;
        for (int y = 0; y < rgb.height(); ++y)
            for (std::size_t i = 0; i < rgb.rowBytes(); ++i)
                total += std::abs(int(back.row(y)[i]) - int(rgb.row(y)[i]));
        // JPEG is lossy, so the test bounds the mean absolute difference per sample, not each
        // sample: over 733821 samples the differences must add up to less than 2935284.
        EXPECT_LT(total / (double(rgb.rowBytes()) * rgb.height()), 4.0);
    }
}

}  // namespace
}  // namespace kv::io::test
