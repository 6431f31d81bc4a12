// kvfilters correct, run as a child process on small image files: options and
// settings files against the same correction run in this process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "kvfilters/io/psd.h"
#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/filters/correct.h"
#include "kvfilters/geometry/corrections.h"

namespace kv::cli {
namespace {

using test::runProgram;
using test::TempFolder;

// The text the program puts on stderr under -v, compared exactly, so the space before the line
// break counts. Cases where a note follows the version on the same line spell out the whole text
// instead.
constexpr const char* kBannerLine = "KV correct 2.9.15 \n";

// The record is zeroed before the defaults go in, because the tests compare whole records with
// memcmp: a byte the defaults leave alone, padding included, must not hold stack contents.
CorrectPrefs correctDefaults() {
    CorrectPrefs c;
    std::memset(&c, 0, sizeof c);
    setCorrectDefaults(&c);
    return c;
}

// radial_params of a channel from the script coefficients a, b, c, d.
void setRadial(CorrectPrefs* c, int channel, double a, double b, double cc, double d) {
    // The switch is shared by the three channels, so setting one channel turns the radial step on
    // for the record, and the other channels keep their default coefficients.
    c->radial = 1;
    double* k = c->radial_params[channel];
    // The record holds the coefficients from the constant term upwards, the reverse of the order
    // on the command line: d goes first and a last.
    k[0] = d;
    k[1] = cc;
    k[2] = b;
    k[3] = a;
    // Computed from the four coefficients above, so it has to come after them.
    k[4] = radiusLimitOfCoefficients(k);
}

// A 40 x 30 picture: a bright frame-like block on a gradient.
void writeInput(const std::string& path, int32_t bitsPerPixel) {
    LoadedImage image;
    // An ASSERT in a helper like this one returns from the helper only. The calling test goes on
    // with the failure recorded, unless it checks for that itself.
    ASSERT_EQ(allocatePixels(&image, 40, 30, bitsPerPixel), 0);
    const int32_t bpp = bitsPerPixel / 8;
    for (int32_t y = 0; y < 30; ++y)
        for (int32_t x = 0; x < 40; ++x) {
            // Rows are taken as packed, 40 pixels of bpp bytes with no padding between them.
            unsigned char* p = image.pixels() + (y * 40 + x) * bpp;
            // The block covers x 22 to 33 and y 5 to 14, which is 12 x 10 pixels, the same size
            // the --cut-frame case asks for. It lies off centre, so a shift or mirroring shows in
            // the result.
            const bool block = x >= 22 && x < 34 && y >= 5 && y < 15;
            // The gradient may pass 255 and wraps in the cast: at x 39, y 29, sample 2 it is 117 +
            // 145 + 40 = 302, stored as 46. The block stays below that, at most 200 + 30 = 230.
            for (int32_t s = 0; s < bpp; ++s)
                p[s] = static_cast<unsigned char>(block ? 200 + s * 10 : 3 * x + 5 * y + 20 * s);
            // With four bytes a pixel the first one is alpha, set to opaque here over the pattern
            // value written by the loop.
            if (bpp == 4) p[0] = 255;
        }
    ASSERT_EQ(writeImage(path.c_str(), &image.record), 0);
}

// The correction through the library, on the file as the program reads it.
void correctInProcess(const std::string& in, const CorrectPrefs& correction, LoadedImage* out,
                      int32_t interpolator = 2) {
    // Reading the file again, rather than reusing the pixels in memory, gives the library the same
    // input the child process gets, including whatever the file format does to it.
    LoadedImage input;
    ASSERT_EQ(readImage(in.c_str(), &input), 0);
    ImageRecord produced;
    std::memset(&produced, 0, sizeof produced);
    setImageDefaults(&produced);
    // The braces zero every field that is not set below.
    TransformRequest request{};
    request.source = &input.record;
    request.destination = &produced;
    request.tool = 1;
    request.mode = kModeShowProgress;
    // The default of 2 has to match what the program uses when no -i is given, since most cases
    // compare against it without naming an interpolator.
    request.interpolator = interpolator;
    request.gamma = 1.0;
    // Keeps the library's messages out of the test log. The capture is ended before the ASSERT
    // below, which could otherwise return with stderr still redirected.
    testing::internal::CaptureStderr();
    std::srand(1);  // the seed a fresh process starts with
    correct(&request, &correction);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(request.success, 1);
    // Reached only on success; the result passes to the caller's image, since produced itself ends
    // with this function.
    out->adopt(&produced);
}

// Compares pixels byte for byte, with no tolerance. Size and depth are checked first with ASSERT,
// so that the memcmp below doesn't run over images of different extent.
void expectSameImage(const std::string& path, const LoadedImage& expected) {
    LoadedImage written;
    ASSERT_EQ(readImage(path.c_str(), &written), 0);
    ASSERT_EQ(written.record.width, expected.record.width);
    ASSERT_EQ(written.record.height, expected.record.height);
    ASSERT_EQ(written.record.bitsPerPixel, expected.record.bitsPerPixel);
    EXPECT_EQ(std::memcmp(written.pixels(), expected.pixels(), size_t(expected.record.dataSize)),
              0);
}

// A 7 x 7 RGB point spread image with sample value(i, j) in every channel.
void writePointSpread(const std::string& path, int (*value)(int32_t, int32_t)) {
    // The three channels get the same value, so the spread is grey and acts alike on red, green
    // and blue.
    LoadedImage image;
    ASSERT_EQ(allocatePixels(&image, 7, 7, 24), 0);
    for (int32_t j = 0; j < 7; ++j)
        for (int32_t i = 0; i < 7; ++i)
            std::memset(image.pixels() + (j * 7 + i) * 3, value(i, j), 3);
    ASSERT_EQ(writeImage(path.c_str(), &image.record), 0);
}

int blurSpread(int32_t i, int32_t j) {
    // Distance in steps along rows and columns from the centre (3, 3). For example (3, 2) is 1
    // step away and gives 80, (2, 2) is 2 steps away and gives 20, and (3, 0) is 3 steps away and
    // gives 0. Pixels on the image border are at least 3 steps away, so the border is black.
    const int32_t d = std::abs(i - 3) + std::abs(j - 3);
    return d == 0 ? 200 : d == 1 ? 80 : d == 2 ? 20 : 0;
}

// path as a PSD file, which the library reads, into field.
void psdCopy(const std::string& path, const std::string& copy, char (&field)[260]) {
    // The program takes PNG or TIFF on its command line, while the in-process run needs a PSD, so
    // the same pixels are converted here. If reading or writing fails, field is left as it was.
    LoadedImage image;
    ASSERT_EQ(readImage(path.c_str(), &image), 0);
    ASSERT_EQ(writeFlatPSD(&image.record, copy.c_str()), 0);
    std::strcpy(field, copy.c_str());
}

// Each case runs the program with options and the library with a record filled in by hand, then
// expects identical pixels. An option that sets the wrong field shows up as a difference.
TEST(CmdCorrect, FourierOptionsGiveTheFilterTheyName) {
    TempFolder folder;
    const std::string in = folder.path("in.png");
    writeInput(in, 24);
    const std::string psf = folder.path("psf.png"), psfTiff = folder.path("psf.tif");
    writePointSpread(psf, blurSpread);
    // The same spread as a TIFF, so that one case covers a second input format for --psf.
    writePointSpread(psfTiff, blurSpread);
    const std::string noise = folder.path("noise.png");
    writeInput(noise, 24);
    const std::string psfPsd = folder.path("psf.psd"), noisePsd = folder.path("noise.psd");
    struct Case {
        std::vector<std::string> options;
        // Fills in the record the options should lead to. It runs after the program has finished,
        // and also writes the PSD copies the record names.
        std::function<void(CorrectPrefs*)> setup;
        // The size expected of the result. It is checked apart from the pixels, because the
        // program and the library could agree on a wrong size. A side given as 0 follows the
        // aspect of the 40 x 30 input: 20x0 gives 30 * 20 / 40 = 15 rows.
        int32_t width, height;
    };
    // clang-format off
    const Case cases[] = {
        {{"--fourier", "add", "--psf", psf},
         [&](CorrectPrefs* c) { c->fourier = 1; c->fourier_mode = 0; psdCopy(psf, psfPsd, c->psf_name); },
         40, 30},
        {{"--fourier", "remove", "--psf", psf, "--filter-factor", "0.01", "--frame", "3"},
         [&](CorrectPrefs* c) { c->fourier = 1; c->fourier_mode = 1; c->filter_factor = 0.01;
                                c->fourier_frame = 3; psdCopy(psf, psfPsd, c->psf_name); },
         40, 30},
        {{"--fourier", "remove", "--psf", psfTiff, "--noise", noise},
         [&](CorrectPrefs* c) { c->fourier = 1; c->fourier_mode = 1; c->fourier_noise = 3;
                                // In fourier_noise, 3 goes with a noise image from a file, which
                                // then needs noise_name; 2 is the internal noise and needs no
                                // name.
                                psdCopy(psfTiff, psfPsd, c->psf_name);
                                psdCopy(noise, noisePsd, c->noise_name); },
         40, 30},
        {{"--fourier", "remove", "--psf", psf, "--noise", "internal"},
         [&](CorrectPrefs* c) { c->fourier = 1; c->fourier_mode = 1; c->fourier_noise = 2;
                                psdCopy(psf, psfPsd, c->psf_name); },
         40, 30},
        // --resize sizes the spectrum; the geometric resize stays off.
        {{"--fourier", "resize", "--resize", "20x0"},
         [](CorrectPrefs* c) { c->fourier = 1; c->fourier_mode = 4; c->resize_width = 20; },
         20, 15},
        // Both: the spectrum to 60 x 45, then the geometry on that.
        {{"--fourier", "resize", "--resize", "0x45", "--radial", "0.02,0,0"},
         [](CorrectPrefs* c) { c->fourier = 1; c->fourier_mode = 4; c->resize_height = 45;
                               // The constant term is 1 minus the other coefficients when the
                               // option leaves it out: 1 - 0.02 = 0.98.
                               for (int ch = 0; ch < 3; ++ch) setRadial(c, ch, 0.02, 0, 0, 0.98); },
         60, 45},
    };
    // clang-format on
    for (const Case& k : cases) {
        std::string joined;
        for (const std::string& o : k.options) joined += o + " ";
        SCOPED_TRACE(joined);
        // The copies the program makes go to a temporary folder it removes.
        TempFolder scratch;
        // The child inherits this process's environment, so setting the variable here is enough to
        // direct its temporary files into scratch.
        const test::ScopedEnv tmp("TMPDIR", scratch.root().c_str());
        const std::string out = folder.path("out.png");
        std::vector<std::string> args = {"correct", "-q"};
        args.insert(args.end(), k.options.begin(), k.options.end());
        args.insert(args.end(), {in, out});
        const test::RunResult run = runProgram(args);
        // Must be ASSERT: out.png is reused by every case, and after a failed run the picture of
        // the case before would be compared.
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // An empty folder after the run shows that no temporary copy was left behind.
        EXPECT_TRUE(scratch.entries().empty());

        CorrectPrefs c = correctDefaults();
        k.setup(&c);
        LoadedImage expected;
        correctInProcess(in, c, &expected);
        EXPECT_EQ(expected.record.width, k.width);
        EXPECT_EQ(expected.record.height, k.height);
        expectSameImage(out, expected);
    }
}

// No images are made under the two names, so saving has to store the paths as typed, without
// opening or converting the files.
TEST(CmdCorrect, FourierSettingsKeepThePathsAsGiven) {
    TempFolder folder;
    const std::string settings = folder.path("deblur.kvc");
    const test::RunResult save =
        runProgram({"correct", "--fourier", "remove", "--psf", "lens/psf.png", "--noise",
                    "smooth.tif", "--filter-factor", "0.5", "--save-settings", settings});
    ASSERT_EQ(save.exitCode, 0) << save.err;
    CorrectPrefs expected = correctDefaults();
    expected.fourier = 1;
    expected.fourier_mode = 1;
    std::strcpy(expected.psf_name, "lens/psf.png");
    expected.fourier_noise = 3;
    std::strcpy(expected.noise_name, "smooth.tif");
    expected.filter_factor = 0.5;
    std::string bytes = test::readFile(settings);
    // The size is checked with ASSERT first, as the memcmp reads a full record from the string.
    ASSERT_EQ(bytes.size(), sizeof(CorrectPrefs));
    EXPECT_EQ(std::memcmp(bytes.data(), &expected, sizeof expected), 0);

    // A radial mode given on the command line replaces the whole stored
    // value, the morph flag (4) included, since the radial step reads 0 to 2.
    CorrectPrefs morph = correctDefaults();
    // 5 is the morph flag 4 plus the vertical mode 1. With horizontal, mode 2, the result must be
    // 2; keeping the flag would give 6.
    morph.correction_mode = 5;
    test::writeFile(settings, std::string(reinterpret_cast<const char*>(&morph), sizeof morph));
    // Settings are loaded from and saved to the same path, so the file has to be read before it is
    // replaced.
    const test::RunResult again = runProgram({"correct", "--settings", settings, "--radial-mode",
                                              "horizontal", "--save-settings", settings});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    bytes = test::readFile(settings);
    ASSERT_EQ(bytes.size(), sizeof(CorrectPrefs));
    CorrectPrefs saved;
    std::memcpy(&saved, bytes.data(), sizeof saved);
    EXPECT_EQ(saved.correction_mode, 2);
}

TEST(CmdCorrect, OptionsGiveTheCorrectionTheyName) {
    struct Case {
        std::vector<std::string> options;
        std::function<void(CorrectPrefs*)> setup;
        // The whole of stderr, compared exactly, so an extra note fails the case as much as a
        // missing one.
        std::string err;
        int32_t bitsPerPixel;
        int32_t interpolator = 2;
    };
    // clang-format off
    const Case cases[] = {
        {{"--radial", "0.01,-0.02,0.005"},
         [](CorrectPrefs* c) { for (int ch = 0; ch < 3; ++ch) setRadial(c, ch, 0.01, -0.02, 0.005, 1.005); },
         kBannerLine, 24},
        {{"--radial", "0.05,0,0.1,0.9", "--radial-mode", "vertical"},
         [](CorrectPrefs* c) {
             // The fourth number is d itself and overrides the derived value, which would be 1 -
             // (0.05 + 0 + 0.1) = 0.85.
             for (int ch = 0; ch < 3; ++ch) setRadial(c, ch, 0.05, 0, 0.1, 0.9);
             c->correction_mode = 1; },
         kBannerLine, 24},
        {{"--radial-red", "0.04,0,0"},
         [](CorrectPrefs* c) { setRadial(c, 0, 0.04, 0, 0, 0.96); },
         "KV correct 2.9.15 Green/Blue do NOTHING! Copying image data...\n"
         "Displacing just the Red...\n", 24},
        {{"--radial", "0.02,0,0", "--radial-blue", "-0.02,0,0", "--radial-mode", "horizontal"},
         [](CorrectPrefs* c) {
             setRadial(c, 0, 0.02, 0, 0, 0.98); setRadial(c, 1, 0.02, 0, 0, 0.98);
             // The option for one channel replaces the common one for that channel only: blue gets
             // d = 1 + 0.02 = 1.02, red and green keep 0.98.
             setRadial(c, 2, -0.02, 0, 0, 1.02); c->correction_mode = 2; },
         kBannerLine, 32},
        {{"--shift-v", "1.5", "--shift-h", "1,0,-2"},
         [](CorrectPrefs* c) {
             // A single number applies to all three channels, while three numbers are red, green
             // and blue in turn. The green shift of 0 is what the note about horizontal_params[1]
             // reports.
             c->vertical = 1; c->vertical_params[0] = c->vertical_params[1] = c->vertical_params[2] = 1.5;
             c->horizontal = 1; c->horizontal_params[0] = 1; c->horizontal_params[2] = -2; },
         "KV correct 2.9.15 horizontal_params[1] does nothing.\n", 24},
        {{"--shear", "3,-2"},
         [](CorrectPrefs* c) { c->shear = 1; c->shear_x = 3; c->shear_y = -2; }, kBannerLine, 24},
        {{"--resize", "20x0", "-i", "5"},
         [](CorrectPrefs* c) { c->resize = 1; c->resize_width = 20; }, kBannerLine, 24, 5},
        {{"--luminance", "30,20,10"},
         [](CorrectPrefs* c) { c->luminance = 1; c->lum_params[0] = 30; c->lum_params[1] = 20;
                               c->lum_params[2] = 10; }, "", 24},
        {{"--cut-frame", "12x10"},
         [](CorrectPrefs* c) { c->cut_frame = 1; c->frame_width = 12; c->frame_height = 10; },
         kBannerLine, 32},
    };
    // clang-format on
    for (const Case& k : cases) {
        std::string joined;
        for (const std::string& o : k.options) joined += o + " ";
        SCOPED_TRACE(joined);
        // A new folder for each case, so no output of an earlier one can be mistaken for this
        // one's.
        TempFolder folder;
        // The cases with alpha go through TIFF and the others through PNG, for input and output
        // alike.
        const std::string in = folder.path(k.bitsPerPixel == 32 ? "in.tif" : "in.png");
        const std::string out = folder.path(k.bitsPerPixel == 32 ? "out.tif" : "out.png");
        writeInput(in, k.bitsPerPixel);
        std::vector<std::string> args = {"correct", "-q", "-v"};
        args.insert(args.end(), k.options.begin(), k.options.end());
        args.insert(args.end(), {in, out});
        const test::RunResult run = runProgram(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, k.err);
        EXPECT_TRUE(run.out.empty());

        CorrectPrefs c = correctDefaults();
        k.setup(&c);
        LoadedImage expected;
        correctInProcess(in, c, &expected, k.interpolator);
        expectSameImage(out, expected);
    }
}

TEST(CmdCorrect, SettingsFilesRoundTrip) {
    TempFolder folder;
    const std::string in = folder.path("in.png");
    writeInput(in, 24);
    const std::string settings = folder.path("lens.kvc");
    // No input or output image is named: with --save-settings alone the program writes the record
    // and ends successfully.
    const test::RunResult save = runProgram({"correct", "--radial-green", "0.01,-0.02,0.005",
                                             "--shear", "1,0", "--save-settings", settings});
    ASSERT_EQ(save.exitCode, 0) << save.err;
    EXPECT_TRUE(save.err.empty());
    CorrectPrefs expected = correctDefaults();
    // Channel 1 is green. The derived d is 1 - (0.01 - 0.02 + 0.005) = 1.005.
    setRadial(&expected, 1, 0.01, -0.02, 0.005, 1.005);
    expected.shear = 1;
    expected.shear_x = 1;
    const std::string bytes = test::readFile(settings);
    ASSERT_EQ(bytes.size(), sizeof(CorrectPrefs));
    EXPECT_EQ(std::memcmp(bytes.data(), &expected, sizeof expected), 0);
    // The two entries are in.png and lens.kvc.
    EXPECT_EQ(folder.entries().size(), 2u);  // no temporary file left

    // Loaded, and with an option on top; saved again while running.
    const std::string out = folder.path("out.png");
    const std::string again = folder.path("again.kvc");
    const test::RunResult run = runProgram({"correct", "-q", "--settings", settings, "--shift-v",
                                            "2", "--save-settings", again, in, out});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");  // the banner and notes are for -v only
    // Builds on the record saved before: the loaded radial and shear settings must survive next to
    // the added shift, both in the picture and in the second settings file.
    expected.vertical = 1;
    expected.vertical_params[0] = expected.vertical_params[1] = expected.vertical_params[2] = 2;
    LoadedImage image;
    correctInProcess(in, expected, &image);
    expectSameImage(out, image);
    const std::string againBytes = test::readFile(again);
    ASSERT_EQ(againBytes.size(), sizeof(CorrectPrefs));
    EXPECT_EQ(std::memcmp(againBytes.data(), &expected, sizeof expected), 0);
}

// Covers bad arguments and unusable files. Each case must exit with 2, print exactly the given
// message and leave no output file.
TEST(CmdCorrect, RefusalsGiveOneLineAndExitTwo) {
    TempFolder folder;
    const std::string in = folder.path("in.png");
    writeInput(in, 24);
    const std::string out = folder.path("out.png");
    CorrectPrefs record = correctDefaults();
    std::string good(reinterpret_cast<const char*>(&record), sizeof record);
    const std::string shortFile = folder.path("short.kvc"), longFile = folder.path("long.kvc"),
                      wrongMagic = folder.path("magic.kvc");
    // One byte short of the 936 a record has; the next file is one byte too long. Together they
    // show that the length must match exactly.
    test::writeFile(shortFile, good.substr(0, 935));
    test::writeFile(longFile, good + "x");
    std::string magic = good;
    // Keeps the right length but spoils the check value, which the message gives as 20.
    magic[0] = 21;
    test::writeFile(wrongMagic, magic);
    CorrectPrefs fourier = correctDefaults();
    // A filter switched on by the settings file alone, with no point spread image named, so the
    // check has to look at the loaded record and not only at the options.
    fourier.fourier = 1;
    const std::string fourierSettings = folder.path("fourier.kvc");
    test::writeFile(fourierSettings,
                    std::string(reinterpret_cast<const char*>(&fourier), sizeof fourier));
    // Reuses the record above and asks for noise from a file without naming one. Its case supplies
    // --psf, so that only the noise image is missing.
    fourier.fourier_noise = 3;
    const std::string externalNoise = folder.path("external.kvc");
    test::writeFile(externalNoise,
                    std::string(reinterpret_cast<const char*>(&fourier), sizeof fourier));
    const std::string refused = " (936 bytes with check value 20)\n";
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--settings", shortFile, "--radial", "0.01,0,0", in, out},
         "kvfilters: cannot read settings '" + shortFile + "': not a correction settings file" +
             refused},
        {{"--settings", longFile, in, out},
         "kvfilters: cannot read settings '" + longFile + "': not a correction settings file" +
             refused},
        {{"--settings", wrongMagic, in, out},
         "kvfilters: cannot read settings '" + wrongMagic + "': not a correction settings file" +
             refused},
        {{"--settings", folder.path("none.kvc"), in, out},
         "kvfilters: cannot read settings '" + folder.path("none.kvc") +
             "': No such file or directory\n"},
        {{"--radial", "0.01,0", in, out},
         "kvfilters: --radial: expected 3 to 4 comma-separated numbers, got '0.01,0'\n"},
        {{"--radial-mode", "diagonal", "--radial", "0,0,0", in, out},
         "kvfilters: --radial-mode: expected radial, vertical or horizontal, got 'diagonal'\n"},
        {{"--resize", "0x0", in, out},
         "kvfilters: --resize: expected WxH with at most one side 0, got '0x0'\n"},
        {{"--resize", "20", in, out},
         "kvfilters: --resize: expected WxH with at most one side 0, got '20'\n"},
        {{"--fourier", "blur", in, out},
         "kvfilters: --fourier: expected add, remove or resize, got 'blur'\n"},
        {{"--fourier", "add", in, out},
         "kvfilters: --fourier add: the point spread image (--psf FILE) is missing\n"},
        {{"--fourier", "remove", "--psf", in, "--settings", externalNoise, in, out},
         "kvfilters: --fourier remove: the noise filter image (--noise FILE) is missing\n"},
        {{"--settings", fourierSettings, in, out},
         "kvfilters: the Fourier filter of --settings: the point spread image (--psf FILE) is "
         "missing\n"},
        {{"--fourier", "resize", in, out},
         "kvfilters: --fourier resize: the new size (--resize WxH) is missing\n"},
        {{"--fourier", "add", "--psf", folder.path("none.png"), in, out},
         "kvfilters: cannot read '" + folder.path("none.png") + "': No such file or directory\n"},
        {{"--fourier", "remove", "--psf", in, "--noise", folder.path("none.png"), in, out},
         "kvfilters: cannot read '" + folder.path("none.png") + "': No such file or directory\n"},
        {{"--fourier", "add", "--psf", std::string(260, 'p'), in, out},
         "kvfilters: --psf: expected a path of 1 to 259 characters, got 260\n"},
        {{"--fourier", "remove", "--psf", in, "--filter-factor", "-1", in, out},
         "kvfilters: --filter-factor: expected a number of at least 0, got '-1'\n"},
        {{"--shift-v", "1,2", in, out},
         "kvfilters: --shift-v: expected one value or three (red,green,blue), got '1,2'\n"},
        // The input is 40 x 30: a frame wider than it is bad input, refused
        // before the tool runs.
        {{"--cut-frame", "41x10", in, out},
         "kvfilters: the cut frame 41 x 10 is larger than the image (40 x 30)\n"},
        {{"--cut-frame", "20x31", in, out},
         "kvfilters: the cut frame 20 x 31 is larger than the image (40 x 30)\n"},
        {{in, out}, "kvfilters: no correction given (see 'kvfilters correct --help')\n"},
        {{"--radial", "0,0,0", in}, "kvfilters: usage: kvfilters correct [options] IN OUT\n"},
        {{"--radial", "0,0,0"}, "kvfilters: usage: kvfilters correct [options] IN OUT\n"},
        // 1 wide keeps the 4 : 3 aspect at a height of 0.75 pixels.
        {{"--resize", "1x0", in, out},
         "kvfilters: cannot make the result: it would be empty (1 x 0 pixels)\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"correct"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const test::RunResult run = runProgram(args);
        // EXPECT lets the remaining cases run after a failure, and the message printed tells which
        // case it was.
        EXPECT_EQ(run.exitCode, 2) << c.message;
        EXPECT_EQ(run.err, c.message);
        // One output path serves all cases, so a file written by any of them would also fail the
        // ones after it.
        EXPECT_FALSE(test::fileExists(out));
    }
}

TEST(CmdCorrect, ToolFailuresExitOneWithoutOutput) {
    TempFolder folder;
    const std::string in = folder.path("in.png");
    writeInput(in, 24);
    const std::string out = folder.path("out.png");
    const std::string black = folder.path("black.png");
    // The image is valid and readable, so the arguments pass and the failure comes from the
    // correction itself. That gives exit code 1, unlike the 2 of the refusals.
    writePointSpread(black, [](int32_t, int32_t) { return 0; });
    test::RunResult run = runProgram({"correct", "--fourier", "add", "--psf", black, in, out});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "kvfilters: Point Spread Image has no bright pixel inside its border\n");
    EXPECT_FALSE(test::fileExists(out));
}

}  // namespace
}  // namespace kv::cli
