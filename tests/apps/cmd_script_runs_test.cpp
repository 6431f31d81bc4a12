// The script-driven commands run as the built program: collect-points,
// insert and extract with --script, and stitch with its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "kvfilters/image_io.h"
#include "kvfilters/platform/temp_file.h"
#include "kvfilters/sample.h"

namespace kv::cli {
namespace {

using test::fileExists;
using test::readFile;
using test::runProgram;
using test::ScopedEnv;
using test::TempFolder;
using test::writeFile;

constexpr double kDegree = 3.14159265358979323846 / 180.0;

class ScriptCommands : public ::testing::Test {
  protected:
    ScriptCommands() : tmpdir_("TMPDIR", buffers_.root()) {}

    std::string script(const std::string& text) {
        const std::string path = folder_.path("script.txt");
        writeFile(path, text);
        return path;
    }
    // An 8-bit image of one grey, without or with alpha.
    std::string image(const char* name, int32_t width, int32_t height, int32_t bits = 24,
                      unsigned char grey = 100) {
        LoadedImage im;
        EXPECT_EQ(allocatePixels(&im, width, height, bits), 0);
        std::memset(im.pixels(), grey, std::size_t(im.record.dataSize));
        const std::string path = folder_.path(name);
        EXPECT_EQ(writeImage(path.c_str(), &im.record), 0);
        return path;
    }
    std::string sampleViews(int count) {
        LoadedImage sample;
        EXPECT_EQ(makeSample(&sample, 720), 0);
        const std::string path = folder_.path("sample.png");
        EXPECT_EQ(writeImage(path.c_str(), &sample.record), 0);
        for (int i = 0; i < count; ++i) {
            const std::string view = folder_.path("view" + std::to_string(i) + ".png");
            const test::RunResult run =
                runProgram({"extract", "-q", "--hfov", "60", "--yaw", std::to_string(40 * i - 40),
                            "--size", "120x90", path, view});
            EXPECT_EQ(run.exitCode, 0) << run.err;
        }
        return path;
    }
    // What is left in the buffer folder (private, inside buffers_).
    std::vector<std::string> bufferFiles() const { return kv::test::entriesOf(bufferFolder()); }

    TempFolder folder_;
    TempFolder buffers_;

  private:
    ScopedEnv tmpdir_;
};

// A marker with its green pixel at (x, y) and k red pixels after its kind,
// drawn into an 8-bit RGB image.
void drawMarker(LoadedImage* image, int32_t x, int32_t y, bool point, int32_t k) {
    auto put = [&](int32_t at, unsigned char r, unsigned char g, unsigned char b) {
        unsigned char* p = image->pixels() + y * image->record.bytesPerLine + 3 * at;
        p[0] = r;
        p[1] = g;
        p[2] = b;
    };
    put(x - 1, 0, 0, 0);
    put(x, 0, 255, 0);
    put(x + 1, 255, 0, 0);
    put(x + 2, 0, 0, 255);
    if (point)
        put(x + 3, 0, 255, 255);
    else
        put(x + 3, 255, 255, 0);
    for (int32_t i = 0; i < k; ++i) put(x + 4 + i, 255, 0, 0);
}

TEST_F(ScriptCommands, CollectPointsPairsTheMarksOfTwoImages) {
    const std::string text = "p f2 w400\ni w80 h60 f0 v50\ni w80 h60 f0 v50 y30\n";
    const std::string path = script(text);
    LoadedImage first;
    ASSERT_EQ(allocatePixels(&first, 80, 60, 24), 0);
    std::memset(first.pixels(), 90, std::size_t(first.record.dataSize));
    drawMarker(&first, 10, 3, true, 0);
    drawMarker(&first, 40, 20, true, 1);
    const std::string a = folder_.path("a.png");
    ASSERT_EQ(writeImage(a.c_str(), &first.record), 0);
    test::RunResult run = runProgram({"collect-points", path, a});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "2 control points of image 0 added; they wait for their second image\n");
    EXPECT_EQ(readFile(path), text +
                                  "c n0 N-1 x13.000000 y17.000000 X0.000000 Y0.000000\n"
                                  "c n0 N-1 x43.000000 y34.000000 X0.000000 Y0.000000\n");

    LoadedImage rgb;
    ASSERT_EQ(allocatePixels(&rgb, 80, 60, 24), 0);
    std::memset(rgb.pixels(), 90, std::size_t(rgb.record.dataSize));
    drawMarker(&rgb, 5, 1, false, 1);
    drawMarker(&rgb, 20, 10, true, 1);
    drawMarker(&rgb, 50, 30, true, 0);
    const std::string b = folder_.path("b.png");
    ASSERT_EQ(writeImage(b.c_str(), &rgb.record), 0);
    run = runProgram({"collect-points", path, b});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "2 of 2 waiting control points completed with image 1\n");
    EXPECT_EQ(readFile(path), text +
                                  "c n0 N1 x13.000000 y17.000000 X53.000000 Y44.000000\n"
                                  "c n0 N1 x43.000000 y34.000000 X23.000000 Y24.000000\n");
}

TEST_F(ScriptCommands, CollectPointsRefusals) {
    const std::string text = "i w8 h8 f0 v50\nc n0 N-1 x1 y1 X0 Y0\n";
    const std::string path = script(text);
    const std::string deep = image("deep.tif", 8, 8, 48);
    test::RunResult run = runProgram({"collect-points", path, deep});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("markers are read from 8-bit RGB images only"), std::string::npos)
        << run.err;
    EXPECT_EQ(readFile(path), text);

    const std::string plain = image("plain.png", 8, 8);
    run = runProgram({"collect-points", folder_.path("none.txt"), plain});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("Error Opening Scriptfile"), std::string::npos) << run.err;
    run = runProgram({"collect-points", path, folder_.path("none.png")});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(readFile(path), text);

    run = runProgram({"collect-points", path, plain});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "no control-point markers in '" + plain + "'\n");
    EXPECT_EQ(readFile(path), "i w8 h8 f0 v50\nc n0 N-1 x1.000000 y1.000000 X0.000000 Y0.000000\n");
}

TEST_F(ScriptCommands, InsertWithAScriptTakesItsLinesInTurn) {
    const std::string views = sampleViews(2);
    const std::string text =
        "p f2 w360 h180 v360\nm i6\no f0 v60 y-40 -chain\no f0 v60 y0 +chain\n";
    const std::string path = script(text);
    const std::string one = folder_.path("one.png"), two = folder_.path("two.png");
    test::RunResult run = runProgram({"insert", "--script", path, folder_.path("view0.png"), one});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(readFile(path),
              "p f2 w360 h180 v360\nm i6\n! f0 v60 y-40 -chain\no f0 v60 y0 +chain\n");
    run = runProgram({"insert", "--script", path, "-q", folder_.path("view1.png"), two});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(readFile(path), text);
    LoadedImage merged;
    ASSERT_EQ(readImage(two.c_str(), &merged), 0);
    EXPECT_EQ(merged.record.width, 360);
    EXPECT_EQ(merged.record.bitsPerPixel, 32);
    // Both views are in: yaw -40 at column 140, yaw 0 at 180 (one pixel per degree).
    EXPECT_EQ(merged.pixels()[90 * merged.record.bytesPerLine + 4 * 140], 255);
    EXPECT_EQ(merged.pixels()[90 * merged.record.bytesPerLine + 4 * 180], 255);
    EXPECT_EQ(merged.pixels()[90 * merged.record.bytesPerLine + 4 * 260], 0);
}

TEST_F(ScriptCommands, ExtractWithAScriptAndWhatItRefuses) {
    const std::string sample = sampleViews(0);
    const std::string text = "p f2 v360\no f0 v60 y20 w100 h64\n";
    const std::string path = script(text);
    const std::string out = folder_.path("view.png");
    test::RunResult run = runProgram({"extract", "--script", path, sample, out});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    LoadedImage view;
    ASSERT_EQ(readImage(out.c_str(), &view), 0);
    EXPECT_EQ(view.record.width, 100);
    EXPECT_EQ(view.record.height, 64);
    EXPECT_EQ(readFile(path), text) << "one image line: the mark goes at once";

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string other = folder_.path("other.png");
    const Case cases[] = {
        {{"extract", "--script", path, "--hfov", "50", sample, other},
         "kvfilters: --hfov cannot be given with --script: the script sets it\n"},
        {{"extract", "--script", path, "-i", "3", sample, other},
         "kvfilters: --interpolator cannot be given with --script: the script sets it\n"},
        {{"insert", "--script", path, "--radial", "0,0,0.1", sample, other},
         "kvfilters: --radial cannot be given with --script: the script sets it\n"},
        {{"extract", "--script", path, "--max-pixels", "1000", sample, other},
         "kvfilters: cannot make the result: 100 x 64 pixels are more than --max-pixels allows "
         "(1000)\n"},
    };
    for (const Case& c : cases) {
        run = runProgram(c.args);
        EXPECT_EQ(run.exitCode, 2) << c.args[3];
        EXPECT_EQ(run.err, c.message);
        EXPECT_FALSE(fileExists(other));
    }
    const std::string bad = script("p f2 v360\no f0 vq\n");
    run = runProgram({"insert", "--script", bad, sample, other});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err,
              "kvfilters: Syntax error in script: Could read value for variable\n"
              "kvfilters: Syntax error parsing o-line 2 (o f0 vq)\n");
    EXPECT_EQ(readFile(bad), "p f2 v360\no f0 vq\n");
    EXPECT_FALSE(fileExists(other));
}

TEST_F(ScriptCommands, StitchRefusesBeforeItWritesAnything) {
    sampleViews(3);
    const std::string text = "p f2 w360 h180 v360\no f0 v60 y-40\no f0 v60 y0\no f0 v60 y40\n";
    const std::string path = script(text);
    const std::string out = folder_.path("pano.png");
    const std::string v0 = folder_.path("view0.png"), v1 = folder_.path("view1.png"),
                      v2 = folder_.path("view2.png");
    // A view cut short: its header passes, its pixels do not.
    const std::string bytes = readFile(v2);
    const std::string cut = folder_.path("cut.png");
    writeFile(cut, bytes.substr(0, bytes.size() / 2));
    const std::string deep = image("deep.tif", 120, 90, 48);
    const std::string missing = folder_.path("missing.png");

    struct Case {
        std::vector<std::string> images;
        std::string message;
    };
    const Case cases[] = {
        {{v0, missing, v2}, "cannot read '" + missing + "': No such file or directory"},
        {{v0, v1, cut}, "cannot read '" + cut + "'"},
        {{v0, deep, v2},
         "cannot stitch '" + deep + "': its samples are 16-bit, those of '" + v0 + "' 8-bit"},
        {{v0, v1, v2, v0}, "'" + path + "' has 3 image lines for 4 images"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"stitch", path, out};
        args.insert(args.end(), c.images.begin(), c.images.end());
        const test::RunResult run = runProgram(args);
        EXPECT_EQ(run.exitCode, 2) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_FALSE(fileExists(out));
        EXPECT_EQ(readFile(path), text);
        EXPECT_TRUE(bufferFiles().empty()) << bufferFiles()[0];
    }
    const test::RunResult run = runProgram({"stitch", script("p f2 w360\n"), out, v0});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("It contains no 'o' line"), std::string::npos) << run.err;
}

// A script whose panorama an image does not reach stitches nothing: the
// image and its line are named, exit 2, no output; so for insert --script.
TEST_F(ScriptCommands, ImageThatLandsOutsideThePanoramaIsRefused) {
    sampleViews(2);
    const std::string v0 = folder_.path("view0.png"), v1 = folder_.path("view1.png");
    const std::string out = folder_.path("pano.png");
    const std::string path = script("p f2 w360 h180 v90\no f0 v60 y0\no f0 v60 y180\n");
    test::RunResult run = runProgram({"stitch", "-q", path, out, v0, v1});
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_EQ(run.err,
              "kvfilters: cannot make the result: nothing of the image lands in the "
              "panorama (see the image line for '" +
                  v1 + "' and the panorama line)\n");
    EXPECT_FALSE(fileExists(out));
    EXPECT_TRUE(bufferFiles().empty());

    const std::string behind = script("p f2 w360 h180 v90\no f0 v60 y180\n");
    run = runProgram({"insert", "-q", "--script", behind, v0, out});
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_EQ(run.err,
              "kvfilters: cannot make the result: nothing of the image lands in the "
              "panorama (see the script's image and panorama lines)\n");
    run = runProgram({"extract", "-q", "--script", behind, folder_.path("sample.png"), out});
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_EQ(run.err,
              "kvfilters: cannot make the result: the view shows nothing of the "
              "panorama (see the script's image and panorama lines)\n");
    EXPECT_FALSE(fileExists(out));
}

// Every script command checks the image and panorama lines it will read
// against what the command line allows, before any work: the line and what is
// wrong, exit 2, the script as it was. What the readers pass over is noted.
TEST_F(ScriptCommands, ScriptLinesGetTheCommandLinesChecks) {
    const std::string sample = sampleViews(1);
    const std::string view = folder_.path("view0.png"), out = folder_.path("out.png");
    const std::string text = "p f2 w360 h180 v400\no f0 v60 w120 h90 qq5\n";
    const std::string path = script(text);
    const std::string refusal =
        "kvfilters: " + path +
        ": line 1: v400: expected above 0, up to 360 degrees for a panorama of projection 4 "
        "(Equirectangular)\n";
    const std::string note = "kvfilters: note: " + path +
                             ": line 2: 'qq5' is not a token of an image line and is passed over\n";
    const std::vector<std::string> runs[] = {
        {"stitch", "-q", path, out, view},
        {"insert", "-q", "--script", path, view, out},
        {"extract", "-q", "--script", path, sample, out},
    };
    for (const auto& args : runs) {
        const test::RunResult run = runProgram(args);
        EXPECT_EQ(run.exitCode, 2) << args[0];
        EXPECT_EQ(run.err, refusal + note) << args[0];
        EXPECT_FALSE(fileExists(out));
        EXPECT_EQ(readFile(path), text);
    }
    const std::string optimized = script(
        "p f2 w360 h180 v360\ni f0 v250 w120 h90\nv y0\n"
        "c n0 N0 x1O y2 X3 Y4\n");
    const test::RunResult run = runProgram({"optimize", optimized});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "kvfilters: " + optimized +
                           ": line 2: v250: expected above 0 and below 180 degrees for an image "
                           "of projection 0 (Rectilinear)\n"
                           "kvfilters: note: " +
                           optimized + ": line 4: 'x1O' is read as 'x1': 'O' is not read\n");
}

TEST_F(ScriptCommands, StitchMergesEveryImageAndWritesFlatOrLayered) {
    sampleViews(3);
    // The script's own buffer names and marks play no part.
    const std::string text =
        "p f2 w360 h180 v360\n! f0 v60 y-40 -mine\no f0 v60 y0 +mine -mine\no f0 v60 y40 +mine\n";
    const std::string path = script(text);
    const std::string flat = folder_.path("pano.psd"), layered = folder_.path("layered.psd");
    const std::vector<std::string> views = {folder_.path("view0.png"), folder_.path("view1.png"),
                                            folder_.path("view2.png")};
    std::vector<std::string> args = {"stitch", path, flat, "--paste", "--feather", "4"};
    args.insert(args.end(), views.begin(), views.end());
    test::RunResult run = runProgram(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(readFile(path), text);
    EXPECT_TRUE(bufferFiles().empty());
    LoadedImage pano;
    ASSERT_EQ(readImage(flat.c_str(), &pano), 0);
    ASSERT_EQ(pano.record.width, 360);
    for (int column : {140, 180, 220})
        EXPECT_EQ(pano.pixels()[90 * pano.record.bytesPerLine + 4 * column], 255) << column;
    EXPECT_EQ(pano.pixels()[90 * pano.record.bytesPerLine + 4 * 300], 0);
    // The panorama's tags, and none of the views' poses.
    const std::string info = runProgram({"info", flat}).out;
    EXPECT_NE(info.find("  panorama: equirectangular, 360 x 180 at 0,0 of 360 x 180\n"),
              std::string::npos)
        << info;
    EXPECT_EQ(info.find("  view:"), std::string::npos) << info;

    args[2] = layered;
    args.push_back("--psd-layered");
    run = runProgram(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string bytes = readFile(layered);
    EXPECT_NE(bytes.find("L01"), std::string::npos);
    EXPECT_EQ(readFile(flat).find("L01"), std::string::npos);

    args = {"stitch", path, flat, "--blend", "--paste", views[0]};
    run = runProgram(args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "kvfilters: --blend and --paste exclude each other\n");
}

// The script format page's worked example, on views of the sample with known
// directions: control points worked out from the views' geometry, optimize
// fits the orientations back, and stitch takes the images from the lines'
// names.
TEST_F(ScriptCommands, WorkedExampleFromViewsToPanorama) {
    const std::string sample = sampleViews(3);  // 120 x 90, 60 degrees, yaw -40, 0, 40
    const double f = 60.0 / std::tan(30.0 * kDegree);
    // The pixel of view k that shows longitude lon, latitude lat (degrees).
    auto pixel = [&](int k, double lon, double lat, double* x, double* y) {
        const double a = (lon - (40.0 * k - 40.0)) * kDegree, b = lat * kDegree;
        const double X = std::cos(b) * std::sin(a), Y = std::sin(b), Z = std::cos(b) * std::cos(a);
        *x = f * X / Z + 59.5;
        *y = -f * Y / Z + 44.5;
    };
    std::string text =
        "p f2 w720 h360 v360\n"
        "i f0 w120 h90 v60 y-40 n\"view0.png\"\n"
        "i f0 w120 h90 v=0 y5 n\"view1.png\"\n"
        "i f0 w120 h90 v=0 y34 p2 n\"view2.png\"\n"
        "v y1 p1 r1 y2 p2 r2\n";
    for (int pair = 0; pair < 2; ++pair)
        for (const double lon : {-25.0, -20.0, -15.0})
            for (const double lat : {-15.0, 0.0, 15.0}) {
                double x0, y0, x1, y1;
                pixel(pair, lon + 40.0 * pair, lat, &x0, &y0);
                pixel(pair + 1, lon + 40.0 * pair, lat, &x1, &y1);
                char line[128];
                std::snprintf(line, sizeof line, "c n%d N%d x%.3f y%.3f X%.3f Y%.3f\n", pair,
                              pair + 1, x0, y0, x1, y1);
                text += line;
            }
    const std::string path = script(text);
    test::RunResult run = runProgram({"optimize", "-q", path});
    ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
    const std::string report = readFile(path);
    // The fitted directions, from the report's "o" lines.
    std::vector<double> yaws, pitches;
    for (std::size_t at = report.find("\no f"); at != std::string::npos;
         at = report.find("\no f", at + 1)) {
        const std::string line = report.substr(at + 1, report.find('\n', at + 1) - at - 1);
        yaws.push_back(std::stod(line.substr(line.find(" y") + 2)));
        pitches.push_back(std::stod(line.substr(line.find(" p") + 2)));
    }
    ASSERT_EQ(yaws.size(), 3u) << report;
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(yaws[k], 40.0 * k - 40.0, 0.05) << k;
        EXPECT_NEAR(pitches[k], 0.0, 0.05) << k;
    }

    const std::string out = folder_.path("pano.png");
    run = runProgram({"stitch", "-q", path, out});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    LoadedImage pano, truth;
    ASSERT_EQ(readImage(out.c_str(), &pano), 0);
    ASSERT_EQ(readImage(sample.c_str(), &truth), 0);
    ASSERT_EQ(pano.record.width, 720);
    // Longitudes -55 to 55, latitudes -20 to 20: inside the views, away from
    // their rims, the panorama shows the sample again, up to what two
    // resamplings do to its one-pixel lines and letters.
    int close = 0, count = 0;
    for (int32_t r = 140; r < 220; ++r)
        for (int32_t c = 250; c < 470; ++c, ++count) {
            int worst = 0;
            for (int k = 0; k < 3; ++k)
                worst = std::max(
                    worst, std::abs(pano.pixels()[r * pano.record.bytesPerLine + 4 * c + 1 + k] -
                                    truth.pixels()[r * truth.record.bytesPerLine + 3 * c + k]));
            close += worst <= 40;
        }
    EXPECT_GT(close, count * 85 / 100);
    // And it is the panorama of the true directions, to a fraction of a level.
    const std::string truePath = folder_.path("true.txt"), trueOut = folder_.path("true.png");
    writeFile(truePath,
              "p f2 w720 h360 v360\no f0 v60 y-40 n\"view0.png\"\n"
              "o f0 v60 y0 n\"view1.png\"\no f0 v60 y40 n\"view2.png\"\n");
    run = runProgram({"stitch", "-q", truePath, trueOut});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    LoadedImage expected;
    ASSERT_EQ(readImage(trueOut.c_str(), &expected), 0);
    ASSERT_EQ(expected.record.dataSize, pano.record.dataSize);
    double sum = 0.0;
    for (int64_t i = 0; i < pano.record.dataSize; ++i)
        sum += std::abs(pano.pixels()[i] - expected.pixels()[i]);
    EXPECT_LT(sum / double(pano.record.dataSize), 0.5);
    // Without names, the images are to be given.
    const std::string unnamed = script("p f2 w720 h360 v360\no f0 w120 h90 v60 y0\n");
    run = runProgram({"stitch", "-q", unnamed, out});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "kvfilters: '" + unnamed +
                           "': image line 1 has no n\"...\" name; give the images after OUT\n");
}

// stitch --pano-crop: the p line's panorama is a strip of a full one, the
// full panorama's rows, tagged as the strip.
TEST_F(ScriptCommands, StitchIntoACroppedPanorama) {
    sampleViews(3);
    const std::string views[] = {folder_.path("view0.png"), folder_.path("view1.png"),
                                 folder_.path("view2.png")};
    const std::string lines = "o f0 v60 y-40\no f0 v60 y0\no f0 v60 y40\n";
    const std::string fullScript = folder_.path("full.txt"),
                      stripScript = folder_.path("strip.txt");
    writeFile(fullScript, "p f2 w720 h360 v360\n" + lines);
    writeFile(stripScript, "p f2 w720 h120 v360\n" + lines);
    const std::string full = folder_.path("full.png"), strip = folder_.path("strip.png");
    test::RunResult run =
        runProgram({"stitch", "-q", fullScript, full, views[0], views[1], views[2]});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    run = runProgram({"stitch", "-q", "--pano-crop", "0,120,720,360", stripScript, strip, views[0],
                      views[1], views[2]});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    LoadedImage a, b;
    ASSERT_EQ(readImage(full.c_str(), &a), 0);
    ASSERT_EQ(readImage(strip.c_str(), &b), 0);
    ASSERT_EQ(b.record.height, 120);
    EXPECT_EQ(test::rowsDiffering(b, a, 120), 0);
    EXPECT_NE(runProgram({"info", strip})
                  .out.find("  panorama: equirectangular, 720 x 120 at 0,120 of 720 x 360\n"),
              std::string::npos);
}

}  // namespace
}  // namespace kv::cli
