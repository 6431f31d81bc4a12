// stitch as the built program with its merges: the blender (the default),
// and feather and paste, which are the buffer chain of insert.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "commands/sample.h"
#include "kvfilters/io/image_io.h"
#include "kvfilters/platform/temp_file.h"

namespace kv::cli {
namespace {

using test::fileExists;
using test::runProgram;
using test::ScopedEnv;
using test::TempFolder;
using test::writeFile;

// Runs the built program on views the fixture makes itself. makeViews has to come first: it fills
// views_ and writes the script, which stitch and insertChain then use. TMPDIR points at a folder
// of the test's own, so that the buffer "chain" does not meet one from another test.
class StitchBlend : public ::testing::Test {
  protected:
    StitchBlend() : tmpdir_("TMPDIR", buffers_.root()) {}

    // Three views of the sample, 60 degrees wide, 40 degrees apart; the
    // middle one darkened in linear light by `darker` (1: as it is).
    void makeViews(double darker = 1.0, int32_t bits = 32) {
        LoadedImage sample;
        ASSERT_EQ(makeSample(&sample, 720), 0);
        sample_ = folder_.path("sample.png");
        ASSERT_EQ(writeImage(sample_.c_str(), &sample.record), 0);
        // A second call starts the list afresh and writes over the same file names, so whatever
        // needs the earlier views must be stitched before it.
        views_.clear();
        for (int i = 0; i < 3; ++i) {
            const std::string view =
                folder_.path("view" + std::to_string(i) + (bits == 64 ? ".tif" : ".png"));
            const test::RunResult run =
                runProgram({"extract", "-q", "--hfov", "60", "--yaw", std::to_string(40 * i - 40),
                            "--size", "240x180", sample_, view});
            ASSERT_EQ(run.exitCode, 0) << run.err;
            LoadedImage image;
            ASSERT_EQ(readImage(view.c_str(), &image), 0);
            // Side views at 8 bits stay as extract wrote them; the others are rewritten in place.
            if (i == 1 || bits == 64) {
                LoadedImage out;
                ASSERT_EQ(allocatePixels(&out, image.record.width, image.record.height, bits), 0);
                const int in = image.record.bitsPerPixel / 8, to = bits / 8;
                for (int32_t y = 0; y < image.record.height; ++y)
                    for (int32_t x = 0; x < image.record.width; ++x)
                        for (int c = 0; c < 4; ++c) {
                            const unsigned char* s =
                                image.pixels() + y * image.record.bytesPerLine + x * in;
                            // A 4-byte pixel has alpha at 0 and the colours at 1 to 3; a 3-byte
                            // one has colours only, so alpha becomes 255 and colour c comes from
                            // byte c - 1.
                            double v = (in == 4 ? s[c] : c == 0 ? 255 : s[c - 1]) / 255.0;
                            // Decoded with 2.2, scaled and encoded again, alpha left alone: at 0.6
                            // a level of 255 becomes 255 * 0.6^(1/2.2), about 202.
                            if (c > 0 && i == 1) v = std::pow(std::pow(v, 2.2) * darker, 1 / 2.2);
                            unsigned char* d = out.pixels() + y * out.record.bytesPerLine + x * to;
                            // As 65535 = 257 * 255, an undarkened 8-bit level is multiplied by
                            // 257: 128 becomes 32896.
                            if (bits == 64)
                                reinterpret_cast<uint16_t*>(d)[c] =
                                    uint16_t(std::lround(v * 65535));
                            else
                                d[c] = uint8_t(std::lround(v * 255));
                        }
                ASSERT_EQ(writeImage(view.c_str(), &out.record), 0);
            }
            views_.push_back(view);
        }
        script_ = folder_.path("script.txt");
        // One o line for each view, in the order of views_ and at the yaw it was extracted with.
        // The p line gives 360 columns to 360 degrees, so a column is a degree and yaw 0 lies at
        // column 180.
        writeFile(script_,
                  "p f2 w360 h180 v360\no f0 v60 y-40\no f0 v60 y0\no f0 v60 y40\nm g2.2\n");
    }

    test::RunResult stitch(std::vector<std::string> options, const std::string& out) {
        std::vector<std::string> args = {"stitch", "-q", script_, out};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), views_.begin(), views_.end());
        return runProgram(args);
    }

    // The chain of inserts, each merged into the last one's buffer.
    std::string insertChain(const std::vector<std::string>& merge) {
        std::string out;
        // The first insert only saves, the middle one loads and saves, the last only loads, so the
        // picture returned, chain2.png, holds all three views. Gamma, view width, yaws and
        // panorama size repeat the script's, or the result could not be compared with stitch's.
        for (int i = 0; i < 3; ++i) {
            out = folder_.path("chain" + std::to_string(i) + ".png");
            std::vector<std::string> args = {
                "insert",      "-q",     "-g",    "2.2",
                "--hfov",      "60",     "--yaw", std::to_string(40 * i - 40),
                "--pano-size", "360x180"};
            if (i > 0) args.insert(args.end(), {"--load-buffer", "chain"});
            if (i < 2) args.insert(args.end(), {"--save-buffer", "chain"});
            args.insert(args.end(), merge.begin(), merge.end());
            args.insert(args.end(), {views_[std::size_t(i)], out});
            const test::RunResult run = runProgram(args);
            EXPECT_EQ(run.exitCode, 0) << run.err;
        }
        return out;
    }

    // FNV-1a of bytes.
    static uint64_t hashOf(const std::vector<unsigned char>& bytes) {
        uint64_t h = 0xcbf29ce484222325u;
        for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3u;
        return h;
    }

    // A failed read marks the test as failed and gives an empty vector, so two unreadable files
    // that compare equal still do not pass.
    static std::vector<unsigned char> pixels(const std::string& path) {
        LoadedImage image;
        EXPECT_EQ(readImage(path.c_str(), &image), 0);
        if (!image.pixels()) return {};
        return {image.pixels(), image.pixels() + image.record.dataSize};
    }

    TempFolder folder_;
    TempFolder buffers_;
    ScopedEnv tmpdir_;
    std::string sample_, script_;
    std::vector<std::string> views_;
};

TEST_F(StitchBlend, FeatherAndPasteAreTheBufferChainOfInsert) {
    makeViews();
    const std::string feather = folder_.path("feather.png"), paste = folder_.path("paste.png"),
                      alias = folder_.path("alias.png");
    ASSERT_EQ(stitch({"--blend", "feather"}, feather).exitCode, 0);
    ASSERT_EQ(stitch({"--blend", "paste", "--feather", "4"}, paste).exitCode, 0);
    ASSERT_EQ(stitch({"--paste", "--feather", "4"}, alias).exitCode, 0);
    // The pixels stitch gave before it blended: "stitch --blend" and
    // "stitch --paste --feather 4" on these views.
    EXPECT_EQ(hashOf(pixels(feather)), 0x5ff886cf967e46e2u);
    // The hashes cover the whole way from the sample through extract to the merge, so a wanted
    // change of pixels in any of these steps needs new values here.
    EXPECT_EQ(hashOf(pixels(paste)), 0x325c9a698ef006b6u);
    EXPECT_EQ(pixels(paste), pixels(alias));
    // The inserts' own chain: the same but for the merge's random factor,
    // whose sequence runs on from merge to merge in one process and starts
    // afresh in each insert (a level at most where the seams are feathered).
    const std::vector<unsigned char> a = pixels(feather), b = pixels(insertChain({"--blend"}));
    ASSERT_EQ(a.size(), b.size());
    std::size_t differ = 0;
    int largest = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        largest = std::max(largest, std::abs(int(a[k]) - int(b[k])));
        differ += a[k] != b[k];
    }
    EXPECT_LE(largest, 1);
    // Under half a percent of the bytes: at 4 bytes a pixel, fewer than 360 * 180 * 4 / 200 =
    // 1296.
    EXPECT_LT(differ, a.size() / 200);
}

// The middle view is darker by 40 %: the blender evens it out, so that the
// panorama shows across both seams what the views as they were show.
TEST_F(StitchBlend, BlendsWithoutStepsAndDrawsItsSeams) {
    makeViews(1.0);
    const std::string reference = folder_.path("reference.png");
    // The reference must be stitched before makeViews(0.6) writes over the view files.
    ASSERT_EQ(stitch({"--exposure", "off"}, reference).exitCode, 0);
    makeViews(0.6);
    const std::string out = folder_.path("pano.png"), seams = folder_.path("seams.png"),
                      off = folder_.path("off.png");
    test::RunResult run = stitch({"--save-seams", seams}, out);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(stitch({"--exposure", "off"}, off).exitCode, 0);
    LoadedImage pano, picture, plain, sample;
    ASSERT_EQ(readImage(out.c_str(), &pano), 0);
    ASSERT_EQ(readImage(seams.c_str(), &picture), 0);
    ASSERT_EQ(readImage(off.c_str(), &plain), 0);
    ASSERT_EQ(readImage(reference.c_str(), &sample), 0);
    ASSERT_EQ(pano.record.width, 360);
    ASSERT_EQ(picture.record.width, 360);
    ASSERT_EQ(picture.record.bitsPerPixel, 24);
    // The panorama against the views as they were, in the columns each view
    // alone covers, in linear light: the same ratio in all three when the
    // exposure is evened out.
    auto linear = [](double v) { return std::pow(v / 255.0, 2.2); };
    // Light of the image over light of the reference, in columns x0 up to but not including x1 and
    // the 30 rows around the horizon at row 90. Whole sums are divided, so single dark pixels
    // cannot blow up the quotient. At least one opaque pixel must lie in the range, or the result
    // is 0 / 0.
    auto ratio = [&](const LoadedImage& image, int x0, int x1) {
        double ours = 0, truth = 0;
        for (int y = 75; y < 105; ++y)
            for (int x = x0; x < x1; ++x) {
                const unsigned char* p = image.pixels() + y * image.record.bytesPerLine + x * 4;
                if (p[0] != 255) continue;
                for (int c = 0; c < 3; ++c) {
                    ours += linear(p[c + 1]);
                    truth +=
                        linear(sample.pixels()[y * sample.record.bytesPerLine + x * 4 + c + 1]);
                }
            }
        return ours / truth;
    };
    // The views span yaws -70 to -10, -30 to 30 and 10 to 70, which are columns 110 to 170, 150 to
    // 210 and 190 to 250. Each is alone in 110 to 150, 170 to 190 and 210 to 250; the ranges here
    // keep clear of those edges.
    const int alone[3][2] = {{120, 145}, {172, 188}, {215, 240}};
    double blended[3], unevened[3];
    for (int v = 0; v < 3; ++v) {
        blended[v] = ratio(pano, alone[v][0], alone[v][1]);
        unevened[v] = ratio(plain, alone[v][0], alone[v][1]);
    }
    std::printf(
        "to the views as they were, left, middle, right: %.3f %.3f %.3f; without exposure %.3f "
        "%.3f %.3f\n",
        blended[0], blended[1], blended[2], unevened[0], unevened[1], unevened[2]);
    // Dividing by a side view's ratio cancels a gain common to the whole panorama: 0.8 in all
    // three would pass, a step between the views would not.
    EXPECT_NEAR(blended[1] / blended[0], 1.0, 0.01);
    EXPECT_NEAR(blended[1] / blended[2], 1.0, 0.01);
    // Shows that there was a step to even out: with exposure off the factor 0.6 stays.
    EXPECT_NEAR(unevened[1] / unevened[0], 0.6, 0.02);
    // The seams are white, the images' parts coloured, the rest black.
    int white = 0, black = 0;
    for (int32_t y = 0; y < 180; ++y)
        for (int32_t x = 0; x < 360; ++x) {
            const unsigned char* p = picture.pixels() + y * picture.record.bytesPerLine + x * 3;
            const bool covered = pano.pixels()[y * pano.record.bytesPerLine + x * 4] != 0;
            white += p[0] == 255 && p[1] == 255 && p[2] == 255;
            if (!covered) {
                EXPECT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 0) << x << "," << y;
                ++black;
            }
        }
    EXPECT_GT(white, 2 * 60);  // two seams down the views' height at least
    // The views reach from column 110 to 250, so the other 220 columns alone give 220 * 180 =
    // 39600 black pixels, well over the 27000 asked for.
    EXPECT_GT(black, 180 * 150);
}

// --pano-crop: the full panorama is blended and cut, its seams picture too.
TEST_F(StitchBlend, ACroppedPanoramaAndItsSeamsAreRowsOfTheFullOnes) {
    makeViews(0.6);
    const std::string full = folder_.path("full.png"), fullSeams = folder_.path("full_seams.png");
    ASSERT_EQ(stitch({"--save-seams", fullSeams}, full).exitCode, 0);
    // stitch passes the same script path each time, so the full panorama had to be made before
    // this. The p line now asks for 60 rows, and the crop puts them at row 60 of a 360 x 180
    // panorama: the strip's first row is the full one's row 60, its last is row 119.
    writeFile(script_, "p f2 w360 h60 v360\no f0 v60 y-40\no f0 v60 y0\no f0 v60 y40\nm g2.2\n");
    const std::string strip = folder_.path("strip.png"),
                      stripSeams = folder_.path("strip_seams.png");
    const test::RunResult run =
        stitch({"--pano-crop", "0,60,360,180", "--save-seams", stripSeams}, strip);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    LoadedImage a, b, c, d;
    ASSERT_EQ(readImage(full.c_str(), &a), 0);
    ASSERT_EQ(readImage(strip.c_str(), &b), 0);
    ASSERT_EQ(readImage(fullSeams.c_str(), &c), 0);
    ASSERT_EQ(readImage(stripSeams.c_str(), &d), 0);
    ASSERT_EQ(b.record.height, 60);
    ASSERT_EQ(d.record.height, 60);
    EXPECT_EQ(test::rowsDiffering(b, a, 60), 0);
    EXPECT_EQ(test::rowsDiffering(d, c, 60), 0);
}

TEST_F(StitchBlend, SixteenBitImagesGiveASixteenBitPanorama) {
    makeViews(1.0, 64);
    const std::string out = folder_.path("pano.tif");
    const test::RunResult run = stitch({}, out);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    LoadedImage pano;
    ASSERT_EQ(readImage(out.c_str(), &pano), 0);
    EXPECT_EQ(pano.record.bitsPerPixel, 64);
}

TEST_F(StitchBlend, RefusesOptionsOfTheOtherMerge) {
    makeViews();
    const std::string out = folder_.path("pano.png");
    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    // Two unknown values, then options given with the wrong merge, then two ways of naming the
    // merge at once. --feather and --colour are refused on their own because the merge is
    // multiband when none is named.
    const Case cases[] = {
        {{"--blend", "soft"}, "--blend: expected multiband, feather or paste, got 'soft'"},
        {{"--exposure", "auto"}, "--exposure: expected on, gains or off, got 'auto'"},
        {{"--feather", "4"}, "--feather belongs to --blend feather and paste"},
        {{"--colour", "both"}, "--colour belongs to --blend feather and paste"},
        {{"--blend", "paste", "--exposure", "off"}, "--exposure belongs to --blend multiband"},
        {{"--blend", "feather", "--save-seams", folder_.path("s.png")},
         "--save-seams belongs to --blend multiband"},
        {{"--blend", "multiband", "--paste"}, "--blend and --paste exclude each other"},
    };
    for (const Case& c : cases) {
        const test::RunResult run = stitch(c.options, out);
        EXPECT_EQ(run.exitCode, 2) << c.message;
        // The whole of stderr is compared, so the refusal has to be its only line.
        EXPECT_EQ(run.err, "kvfilters: " + c.message + "\n");
        EXPECT_FALSE(fileExists(out));
    }
}

}  // namespace
}  // namespace kv::cli
