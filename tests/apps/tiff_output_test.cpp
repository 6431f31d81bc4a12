// The command line's TIFF outputs (--compression, --bigtiff, the bytes of
// libtiff's own sequential writer) and the formats' size limits, checked
// before any work.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <string>
#include <vector>

#include "apps/cli_test_support.h"
#include "io/io_test_support.h"
#include "kvfilters/core/image_records.h"
#include "kvfilters/core/threads.h"
#include "kvfilters/io/image_io.h"

namespace kv::cli::test {
namespace {

// A record of photograph-like pixels (the io tests' pattern), alpha first.
LoadedImage patternRecord(int width, int height, int channels, SampleType type) {
    // The pixels pass from the image through a record into `loaded`, which callers go on using
    // after both locals are gone.
    const Image image = kv::io::test::patternImage(width, height, channels, type);
    Expected<OwnedRecord> record = recordFromImage(image);
    LoadedImage loaded;
    loaded.adopt(&record->record);
    return loaded;
}

// Returns the compression tag of the file's first directory, or 0 if the file does not open. No
// expected value is 0 (even COMPRESSION_NONE is 1), so a missing file fails the comparison.
uint16_t compressionOf(const std::string& path) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return 0;
    uint16_t compression = 0;
    TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
    TIFFClose(t);
    return compression;
}

// The dimensions and depth come first, and && stops at the first difference, so the bytes are
// compared only between images of the same shape.
bool samePixels(const LoadedImage& a, const LoadedImage& b) {
    return a.record.width == b.record.width && a.record.height == b.record.height &&
           a.record.bitsPerPixel == b.record.bitsPerPixel &&
           std::memcmp(a.pixels(), b.pixels(), std::size_t(a.record.dataSize)) == 0;
}

// Every compression and BigTIFF, as the options ask, with the pixels kept.
TEST(TiffOutput, CompressionAndBigTiffAsAsked) {
    TempFolder folder;
    const std::string in = folder.path("in.png");
    // 16-bit samples with alpha make 64 bits per pixel, so a conversion that dropped to 8 bits or
    // lost a channel would fail samePixels().
    const LoadedImage source = patternRecord(300, 200, 4, SampleType::u16);
    ASSERT_EQ(writeImage(in.c_str(), &source.record), 0);
    struct Case {
        std::vector<std::string> options;
        uint16_t compression;
        bool big;
    };
    // The first row fixes the default, Deflate in a classic TIFF. The others also cover the two
    // spellings of an option, with a space and with "=", a value in capitals, and --bigtiff
    // without a compression, which must leave the default in force.
    const Case cases[] = {
        {{}, COMPRESSION_ADOBE_DEFLATE, false},
        {{"--compression", "none"}, COMPRESSION_NONE, false},
        {{"--compression", "LZW"}, COMPRESSION_LZW, false},
        {{"--compression=zstd", "--bigtiff"}, COMPRESSION_ZSTD, true},
        {{"--bigtiff"}, COMPRESSION_ADOBE_DEFLATE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "default" : c.options[0]);
        // The name is the same in each round, so from the second case on the run replaces the file
        // of the one before.
        const std::string out = folder.path("out.tif");
        std::vector<std::string> args = {"convert", in, out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult run = runProgram(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(compressionOf(out), c.compression);
        // Both headers start with "II" for little-endian, then the version: 42 ('*') for classic
        // TIFF, 43 ('+') for BigTIFF, each followed by a zero byte. The length 4 is given because
        // a string built from the literal alone would stop before that zero.
        EXPECT_EQ(readFile(out).substr(0, 4), std::string(c.big ? "II+\0" : "II*\0", 4));
        LoadedImage back;
        ASSERT_EQ(readImage(out.c_str(), &back), 0);
        EXPECT_TRUE(samePixels(back, source));
    }
    // A value outside the list is an error of usage: exit code 2, a message that names the
    // choices, and no output file.
    const RunResult bad =
        runProgram({"convert", in, folder.path("x.tif"), "--compression", "jpeg"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("--compression: expected none, lzw, deflate or zstd, got 'jpeg'"),
              std::string::npos)
        << bad.err;
    EXPECT_FALSE(fileExists(folder.path("x.tif")));

    // Every command that writes images takes them, the others do not.
    for (const char* command : {"convert", "remap", "extract", "insert", "stitch", "sample"}) {
        const RunResult help = runProgram({command, "--help"});
        EXPECT_NE(help.out.find("--compression none|lzw|deflate|zstd"), std::string::npos)
            << command;
        EXPECT_NE(help.out.find("--bigtiff"), std::string::npos) << command;
    }
    EXPECT_EQ(runProgram({"info", "--help"}).out.find("--compression"), std::string::npos);
}

// The default output is what libtiff's own sequential writer makes of the
// same pixels, byte for byte, at every thread count.
TEST(TiffOutput, DefaultFilesAreLibtiffsSequentialWritersBytes) {
    TempFolder folder;
    struct Case {
        int width, height, channels;
        SampleType type;
    };
    // The rows take 9000, 2000, 5120 and 3600 bytes in turn (the third is 640 pixels x 4 channels
    // x 2 bytes), so the files differ in how many rows fit a strip of a given size as well as in
    // sample type.
    const Case cases[] = {{3000, 30, 3, SampleType::u8},
                          {500, 80, 4, SampleType::u8},
                          {640, 33, 4, SampleType::u16},
                          {300, 41, 3, SampleType::f32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.channels));
        const Image image = kv::io::test::patternImage(c.width, c.height, c.channels, c.type);
        // Written once for each case, before the loop over the thread counts, so both results are
        // held against the same file.
        const std::string reference = folder.path("reference.tif");
        ASSERT_TRUE(kv::io::test::writeWithScanlines(reference, image, COMPRESSION_ADOBE_DEFLATE));
        Expected<OwnedRecord> record = recordFromImage(image);
        ASSERT_TRUE(record);
        // With six threads, parts of the file may be finished out of order; the bytes must not
        // show it.
        for (int32_t threads : {1, 6}) {
            setThreadCount(threads);
            const std::string out = folder.path("ours.tif");
            ASSERT_EQ(writeImage(out.c_str(), &record->record), 0);
            // Compares whole files, so the header, the tags and the place of each strip must agree
            // and not just the decoded pixels.
            EXPECT_EQ(readFile(out), readFile(reference)) << threads << " threads";
        }
        // The count is not tied to a scope: without this call the 6 of the last round would carry
        // over into the next case and into later tests.
        setThreadCount(0);
    }
}

// A result that the output's format cannot hold is refused at once, with
// exit code 2, before the input's pixels are read or anything is rendered.
TEST(OutputSizeLimits, RefusedBeforeAnyWork) {
    TempFolder folder;
    const std::string wide = folder.path("wide.tif");
    // A TIFF holds 70000 columns but a JPEG does not, so this input exceeds the limit without any
    // size option. Four rows keep it small.
    const LoadedImage strip = patternRecord(70000, 4, 3, SampleType::u8);
    ASSERT_EQ(writeImage(wide.c_str(), &strip.record), 0);
    const std::string pano = folder.path("pano.tif");
    const LoadedImage small = patternRecord(400, 200, 3, SampleType::u8);
    ASSERT_EQ(writeImage(pano.c_str(), &small.record), 0);
    // The message is looked up as a part of the error output, so it may stop early. The remap case
    // ends after "not " because its output size is computed by the command and not given in the
    // arguments.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string jpeg = "JPEG files hold at most 65500 x 65500 pixels, not ";
    const std::string psd = "PSD files hold at most 300000 x 300000 pixels, not ";
    // The sizes reach the check by different ways: --size, --pano-size, the input's own size, the
    // remap's computed size and the sample's width. 300001 is one pixel over the PSD limit, and
    // there the height is at fault. The sample of 66000 x 33000 has 2178000000 pixels, so
    // --max-pixels is raised to 3000000000 to let the JPEG limit be the one that refuses it.
    const Case cases[] = {
        {{"extract", pano, folder.path("out.jpg"), "--hfov", "90", "--size", "66000x10"},
         jpeg + "66000 x 10"},
        {{"extract", pano, folder.path("out.psd"), "--hfov", "90", "--size", "10x300001"},
         psd + "10 x 300001"},
        {{"insert", pano, folder.path("out.psd"), "--hfov", "90", "--pano-size", "310000x20"},
         psd + "310000 x 20"},
        {{"convert", wide, folder.path("out.jpg")}, jpeg + "70000 x 4"},
        {{"remap", wide, folder.path("out.jpg"), "--from", "normal", "--to", "cylindrical",
          "--hfov", "10"},
         jpeg},
        {{"sample", folder.path("out.jpg"), "--width", "66000", "--max-pixels", "3000000000"},
         jpeg + "66000 x 33000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const RunResult run = runProgram(c.args);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        // "sample" has no input, so its output path is argument 1; the other commands name the
        // input first and have the output at 2.
        EXPECT_NE(run.err.find("cannot write '" + c.args[c.args[0] == "sample" ? 1 : 2] +
                               "': " + c.message),
                  std::string::npos)
            << run.err;
        // The two entries are the inputs wide.tif and pano.tif. A temporary file left by a refused
        // run would be counted here as well.
        EXPECT_EQ(folder.entries().size(), 2u) << "nothing written";
    }
}

}  // namespace
}  // namespace kv::cli::test
