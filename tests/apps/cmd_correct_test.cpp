// kvfilters correct, run as a child process on small image files: options and
// settings files against the same correction run in this process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/filters/correct.h"
#include "kvfilters/geometry/corrections.h"

namespace kv::cli {
namespace {

using test::runProgram;
using test::TempFolder;

constexpr const char* kBannerLine = "KV correct 2.9.15 \n";

CorrectPrefs correctDefaults() {
    CorrectPrefs c;
    std::memset(&c, 0, sizeof c);
    setCorrectDefaults(&c);
    return c;
}

// radial_params of a channel from the script coefficients a, b, c, d.
void setRadial(CorrectPrefs* c, int channel, double a, double b, double cc, double d) {
    c->radial = 1;
    double* k = c->radial_params[channel];
    k[0] = d;
    k[1] = cc;
    k[2] = b;
    k[3] = a;
    k[4] = radiusLimitOfCoefficients(k);
}

// A 40 x 30 picture: a bright frame-like block on a gradient.
void writeInput(const std::string& path, int32_t bitsPerPixel) {
    LoadedImage image;
    ASSERT_EQ(allocatePixels(&image, 40, 30, bitsPerPixel), 0);
    const int32_t bpp = bitsPerPixel / 8;
    for (int32_t y = 0; y < 30; ++y)
        for (int32_t x = 0; x < 40; ++x) {
            unsigned char* p = image.pixels() + (y * 40 + x) * bpp;
            const bool block = x >= 22 && x < 34 && y >= 5 && y < 15;
            for (int32_t s = 0; s < bpp; ++s)
                p[s] = static_cast<unsigned char>(block ? 200 + s * 10 : 3 * x + 5 * y + 20 * s);
            if (bpp == 4) p[0] = 255;
        }
    ASSERT_EQ(writeImage(path.c_str(), &image.record), 0);
}

// The correction through the library, on the file as the program reads it.
void correctInProcess(const std::string& in, const CorrectPrefs& correction, LoadedImage* out,
                      int32_t interpolator = 2) {
    LoadedImage input;
    ASSERT_EQ(readImage(in.c_str(), &input), 0);
    ImageRecord produced;
    std::memset(&produced, 0, sizeof produced);
    setImageDefaults(&produced);
    TransformRequest request{};
    request.source = &input.record;
    request.destination = &produced;
    request.tool = 1;
    request.mode = kModeShowProgress;
    request.interpolator = interpolator;
    request.gamma = 1.0;
    testing::internal::CaptureStderr();
    std::srand(1);  // the seed a fresh process starts with
    correct(&request, &correction);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(request.success, 1);
    out->adopt(&produced);
}

void expectSameImage(const std::string& path, const LoadedImage& expected) {
    LoadedImage written;
    ASSERT_EQ(readImage(path.c_str(), &written), 0);
    ASSERT_EQ(written.record.width, expected.record.width);
    ASSERT_EQ(written.record.height, expected.record.height);
    ASSERT_EQ(written.record.bitsPerPixel, expected.record.bitsPerPixel);
    EXPECT_EQ(std::memcmp(written.pixels(), expected.pixels(), size_t(expected.record.dataSize)),
              0);
}

TEST(CmdCorrect, OptionsGiveTheCorrectionTheyName) {
    struct Case {
        std::vector<std::string> options;
        std::function<void(CorrectPrefs*)> setup;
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
             setRadial(c, 2, -0.02, 0, 0, 1.02); c->correction_mode = 2; },
         kBannerLine, 32},
        {{"--shift-v", "1.5", "--shift-h", "1,0,-2"},
         [](CorrectPrefs* c) {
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
        TempFolder folder;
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
    const test::RunResult save = runProgram({"correct", "--radial-green", "0.01,-0.02,0.005",
                                             "--shear", "1,0", "--save-settings", settings});
    ASSERT_EQ(save.exitCode, 0) << save.err;
    EXPECT_TRUE(save.err.empty());
    CorrectPrefs expected = correctDefaults();
    setRadial(&expected, 1, 0.01, -0.02, 0.005, 1.005);
    expected.shear = 1;
    expected.shear_x = 1;
    const std::string bytes = test::readFile(settings);
    ASSERT_EQ(bytes.size(), sizeof(CorrectPrefs));
    EXPECT_EQ(std::memcmp(bytes.data(), &expected, sizeof expected), 0);
    EXPECT_EQ(folder.entries().size(), 2u);  // no temporary file left

    // Loaded, and with an option on top; saved again while running.
    const std::string out = folder.path("out.png");
    const std::string again = folder.path("again.kvc");
    const test::RunResult run = runProgram({"correct", "-q", "--settings", settings, "--shift-v",
                                            "2", "--save-settings", again, in, out});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");  // the banner and notes are for -v only
    expected.vertical = 1;
    expected.vertical_params[0] = expected.vertical_params[1] = expected.vertical_params[2] = 2;
    LoadedImage image;
    correctInProcess(in, expected, &image);
    expectSameImage(out, image);
    const std::string againBytes = test::readFile(again);
    ASSERT_EQ(againBytes.size(), sizeof(CorrectPrefs));
    EXPECT_EQ(std::memcmp(againBytes.data(), &expected, sizeof expected), 0);
}

TEST(CmdCorrect, RefusalsGiveOneLineAndExitTwo) {
    TempFolder folder;
    const std::string in = folder.path("in.png");
    writeInput(in, 24);
    const std::string out = folder.path("out.png");
    CorrectPrefs record = correctDefaults();
    std::string good(reinterpret_cast<const char*>(&record), sizeof record);
    const std::string shortFile = folder.path("short.kvc"), longFile = folder.path("long.kvc"),
                      wrongMagic = folder.path("magic.kvc");
    test::writeFile(shortFile, good.substr(0, 935));
    test::writeFile(longFile, good + "x");
    std::string magic = good;
    magic[0] = 21;
    test::writeFile(wrongMagic, magic);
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
        {{"--shift-v", "1,2", in, out},
         "kvfilters: --shift-v: expected one value or three (red,green,blue), got '1,2'\n"},
        {{in, out}, "kvfilters: no correction given (see 'kvfilters correct --help')\n"},
        {{"--radial", "0,0,0", in}, "kvfilters: usage: kvfilters correct [options] IN OUT\n"},
        {{"--radial", "0,0,0"}, "kvfilters: usage: kvfilters correct [options] IN OUT\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"correct"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const test::RunResult run = runProgram(args);
        EXPECT_EQ(run.exitCode, 2) << c.message;
        EXPECT_EQ(run.err, c.message);
        EXPECT_FALSE(test::fileExists(out));
    }
}

TEST(CmdCorrect, ToolFailuresExitOneWithoutOutput) {
    TempFolder folder;
    const std::string in = folder.path("in.png");
    writeInput(in, 24);
    const std::string out = folder.path("out.png");
    CorrectPrefs fourier = correctDefaults();
    fourier.fourier = 1;
    const std::string settings = folder.path("fourier.kvc");
    test::writeFile(settings, std::string(reinterpret_cast<const char*>(&fourier), sizeof fourier));
    test::RunResult run = runProgram({"correct", "--settings", settings, in, out});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "kvfilters: Fourier filter not available\n");
    run = runProgram({"correct", "--cut-frame", "41x10", in, out});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "kvfilters: Cut Frame: Wrong Parameters\n");
    EXPECT_FALSE(test::fileExists(out));
}

}  // namespace
}  // namespace kv::cli
