// The optimizer against the camera model of support/camera_model.h, written
// from the geometry alone (not through the library's stacks): control points
// are made by projecting known directions into known cameras, the script is
// perturbed, and the optimizer must give the cameras back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kvfilters/assembly/optimize_script.h"
#include "kvfilters/core/optimizer_setup.h"
#include "kvfilters/script/error_function.h"
#include "kvfilters/script/optimizer.h"
#include "script_fixture.h"
#include "support/camera_model.h"
#include "support/test_env.h"

namespace kv {
namespace {

using test::Camera;
using test::Direction;
using test::kDeg;
using test::kPi;
using test::pointLine;
using test::project;
using test::Random;

// The arguments are doubles, so the format may use only floating-point conversions; whole numbers
// such as image indices go through %.0f. Arguments that the format does not use are ignored, and
// the text is cut at 255 characters.
std::string format(const char* fmt, double a, double b = 0, double c = 0, double d = 0) {
    char text[256];
    std::snprintf(text, sizeof text, fmt, a, b, c, d);
    return text;
}

// Brings the difference into -180 to 180, so that equal directions written a full turn apart
// compare as equal: 315 and -45 give 0.
double angleDifference(double a, double b) {
    return std::remainder(a - b, 360.0);
}

// The values of an "o" line of the report.
struct FittedView {
    double roll = 0, pitch = 0, yaw = 0, hfov = 0, a = 0, b = 0, c = 0;
};

// The search includes the line break, so it finds "o f" only at the start of a line, and the + 1
// steps over that break before scanning. Views come out in the order of the lines. Eight
// conversions are the projection code and the seven values.
std::vector<FittedView> fittedViews(const std::string& report) {
    std::vector<FittedView> views;
    for (std::size_t at = report.find("\no f"); at != std::string::npos;
         at = report.find("\no f", at + 1)) {
        FittedView v;
        int code = 0;
        const int n =
            std::sscanf(report.c_str() + at + 1, "o f%d r%lf p%lf y%lf v%lf a%lf b%lf c%lf", &code,
                        &v.roll, &v.pitch, &v.yaw, &v.hfov, &v.a, &v.b, &v.c);
        EXPECT_EQ(n, 8) << report.substr(at, 80);
        views.push_back(v);
    }
    return views;
}

// Returns -1 if the line is missing or its number cannot be read. An upper bound alone would
// accept that, so the rig test first requires a value of at least 0.
double finalRms(const std::string& summary) {
    const std::size_t at = summary.find("# final rms error ");
    double rms = -1;
    if (at != std::string::npos) std::sscanf(summary.c_str() + at, "# final rms error %lf", &rms);
    return rms;
}

TEST(SyntheticRig, EightCamerasAroundTheHorizonComeBack) {
    // Image 0 has zero pitch and roll, and its yaw is 45 * 0 = 0. The script holds it at exactly
    // these values, so the fitted angles of the other cameras can be compared directly with the
    // true ones.
    const double pitches[8] = {0, 2, -3, 1.5, -1, 2.5, -2, 0.5};
    const double rolls[8] = {0, 1, -2, 0.5, -1.5, 2, -0.5, 1};
    std::vector<Camera> cameras;
    for (int i = 0; i < 8; ++i)
        cameras.push_back({45.0 * i, pitches[i], rolls[i], 65.0, 0.002, -0.012, 0.006, 1200, 900});

    // Control points: random directions seen by two or more cameras.
    std::string points;
    int count = 0;
    Random random(12345);
    for (int k = 0; k < 900; ++k) {
        const Direction d{random.uniform(-kPi, kPi), random.uniform(-28.0, 28.0) * kDeg};
        std::vector<std::pair<int, std::pair<double, double>>> seen;
        for (int i = 0; i < 8; ++i) {
            double x, y;
            if (project(cameras[std::size_t(i)], d, &x, &y)) seen.push_back({i, {x, y}});
        }
        // A direction seen by n cameras gives n - 1 points. The ring closes because a direction
        // seen by images 0 and 7 has them next to each other in the list. Writing the test as s +
        // 1 < size also keeps it right for an empty list, where size - 1 would wrap around.
        for (std::size_t s = 0; s + 1 < seen.size(); ++s) {
            points +=
                pointLine(seen[s].first, seen[s].second.first, seen[s].second.second,
                          seen[s + 1].first, seen[s + 1].second.first, seen[s + 1].second.second);
            ++count;
        }
    }
    ASSERT_GT(count, 200);

    // The script: image 0 fixes the panorama's frame; the others start off by
    // degrees, the lens (shared through links) starts without distortion.
    std::string script = "# synthetic rig\np f2 w4000 h2000 v360 n\"rig\"\n";
    script += "i w1200 h900 f0 v62 y0 p0 r0 a0 b0 c0\n";
    // Each offset moves yaw by its full amount, pitch by minus a half and roll by a third: image 2
    // starts with yaw 90 - 2 = 88 and pitch -3 + 1 = -2.
    const double offsets[8] = {0, 1.5, -2, 1, -1.2, 2, -1.8, 0.7};
    for (int i = 1; i < 8; ++i) {
        const Camera& c = cameras[std::size_t(i)];
        script += format("i w1200 h900 f0 v=0 a=0 b=0 c=0 y%.3f p%.3f r%.3f\n", c.yaw + offsets[i],
                         c.pitch - offsets[i] / 2, c.roll + offsets[i] / 3);
    }
    // The lens is fitted once, on image 0, and the links carry it to the others. With three angles
    // for each of the seven remaining images that makes 4 + 21 = 25 unknowns. The v lines must
    // follow the i lines, because a variable may name only an image already read.
    script += "v v0 a0 b0 c0\n";
    for (int i = 1; i < 8; ++i) script += format("v y%.0f p%.0f r%.0f\n", i, i, i);
    script += points;

    test::TempFolder folder;
    const std::string path = folder.path("rig.txt");
    test::writeFile(path, script);
    OptimizeResult result;
    test::MessageRecorder messages;
    ASSERT_EQ(optimizeScriptFile(path.c_str(), 0, true, &result), kOptimizeDone)
        << (messages.messages.empty() ? "" : messages.messages[0]);
    EXPECT_TRUE(messages.messages.empty());

    const std::string written = test::readFile(path);
    // The script must stay byte for byte. The * line after it ends the text that the parser reads,
    // so the report below it is not taken as input.
    ASSERT_EQ(written.substr(0, script.size()), script) << "the user's script comes first";
    EXPECT_EQ(written.substr(script.size(), 3), "*\n\n");
    const double rms = finalRms(result.summary);
    EXPECT_GE(rms, 0.0) << result.summary;
    EXPECT_LT(rms, 0.05) << result.summary;

    const std::vector<FittedView> views = fittedViews(written);
    ASSERT_EQ(views.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        const Camera& c = cameras[std::size_t(i)];
        const FittedView& v = views[std::size_t(i)];
        EXPECT_NEAR(angleDifference(v.yaw, c.yaw), 0.0, 0.01) << "image " << i;
        EXPECT_NEAR(v.pitch, c.pitch, 0.01) << "image " << i;
        EXPECT_NEAR(v.roll, c.roll, 0.01) << "image " << i;
        EXPECT_NEAR(v.hfov, c.hfov, 0.01) << "image " << i;
        EXPECT_NEAR(v.a, c.a, 2e-4) << "image " << i;
        EXPECT_NEAR(v.b, c.b, 2e-4) << "image " << i;
        EXPECT_NEAR(v.c, c.c, 2e-4) << "image " << i;
    }

    // Optimizing the rewritten script reads only the user's part and gives the
    // same result, with one report.
    OptimizeResult again;
    ASSERT_EQ(optimizeScriptFile(path.c_str(), 0, true, &again), kOptimizeDone);
    // Equality holds only if the first report is replaced rather than kept, and if the second run
    // starts from the user's original values rather than the fitted ones.
    EXPECT_TRUE(test::readFile(path) == written);
}

// Optimizes a script in memory; the project stays for inspection.
struct InMemoryRun : test::ReadScript {
    // Parsing is done by the base class, so its result is checked before anything else. The
    // project must be made active before the run, since the setup carries the callbacks and counts
    // but no pointer to the project. The whole fit happens in the constructor, and messages of
    // this phase are kept apart from those of the parser.
    explicit InMemoryRun(const std::string& script) : ReadScript(script) {
        EXPECT_EQ(result, 0) << (messages.empty() ? "" : messages[0]);
        test::MessageRecorder recorder;
        EXPECT_EQ(checkProject(&project), 0);
        setActiveProject(&project);
        OptimizerSetup setup{};
        setup.variableCount = project.variableCount;
        setup.pointCount = project.pointCount;
        setup.packVariables = packVariables;
        setup.unpackVariables = unpackVariables;
        setup.fcn = fcnPano;
        EXPECT_EQ(runOptimizer(&setup), 0);
        summary = setup.summary;
        optimizerMessages = recorder.messages;
    }
    double rms() const { return finalRms(summary); }
    // Takes the text of the first line that starts with "# " after a line break. The + 3 skips the
    // break, the # and the blank, and the same 3 is taken off the length, which ends at the next
    // line break.
    std::string outcome() const {
        const std::size_t at = summary.find("\n# ");
        return summary.substr(at + 3, summary.find('\n', at + 1) - at - 3);
    }
    std::string summary;
    std::vector<std::string> optimizerMessages;
};

// Points within one image on world lines: each line is sampled at directions
// along it, and consecutive samples pair into control points of the line's type.
std::string linePoints(const Camera& cam, const std::vector<Direction>& samples, int type) {
    std::string lines;
    // The step of two keeps the pairs apart, so four samples give two control points, and a single
    // sample left at the end is dropped.
    for (std::size_t k = 0; k + 1 < samples.size(); k += 2) {
        double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        EXPECT_TRUE(project(cam, samples[k], &x0, &y0));
        EXPECT_TRUE(project(cam, samples[k + 1], &x1, &y1));
        lines += pointLine(0, x0, y0, 0, x1, y1, type);
    }
    return lines;
}

// Type 1 asks for equal longitude and type 2 for equal latitude, which are straight vertical and
// horizontal lines in this panorama. Five and three lines give eight conditions for two unknowns.
// Yaw is not fitted because turning the camera sideways leaves such lines as they are. The field
// of view and b are given their true values, so pitch and roll alone must explain the points.
TEST(LinePoints, VerticalAndHorizontalLinesLevelTheCamera) {
    const Camera cam{0, 4.0, -3.0, 65.0, 0.0, -0.01, 0.0, 1200, 900};
    std::string points;
    for (double lon : {-22.0, -11.0, 4.0, 13.0, 24.0})
        points += linePoints(cam, {{lon * kDeg, -14 * kDeg}, {lon * kDeg, 16 * kDeg}}, 1);
    for (double lat : {-10.0, 0.0, 12.0})
        points += linePoints(cam, {{-25 * kDeg, lat * kDeg}, {26 * kDeg, lat * kDeg}}, 2);
    InMemoryRun run("p f2 w4000 v360\ni w1200 h900 f0 v65 y0 p0 r0 b-0.01\nv p0 r0\n" + points);
    EXPECT_NEAR(run->images[0].pitch, cam.pitch, 0.01) << run.summary;
    EXPECT_NEAR(run->images[0].roll, cam.roll, 0.01) << run.summary;
    EXPECT_LT(run.rms(), 0.05) << run.summary;
}

// Samples of the great circle through a and b: a straight line of the world,
// which a rectilinear panorama shows straight.
std::vector<Direction> greatCircle(Direction a, Direction b, int samples) {
    // A unit vector with y up and z forward: longitude 0 and latitude 0 give (0, 0, 1).
    auto vec = [](Direction d) {
        return std::vector<double>{std::sin(d.lon) * std::cos(d.lat), std::sin(d.lat),
                                   std::cos(d.lon) * std::cos(d.lat)};
    };
    const std::vector<double> u = vec(a), v = vec(b);
    // The angle between the ends. It must be neither 0 nor 180 degrees, because the weights below
    // divide by its sine.
    const double omega = std::acos(u[0] * v[0] + u[1] * v[1] + u[2] * v[2]);
    // Interleaved, so that each control point spans half the line.
    const int order[] = {0, 2, 1, 3};
    std::vector<Direction> out;
    for (int s = 0; s < samples; ++s) {
        // The order table has four entries, so samples may be at most 4, and at least 2 for the
        // division. With 4, t runs through 0, 2/3, 1/3 and 1, and the pairs formed by linePoints
        // run from 0 to 2/3 and from 1/3 to 1.
        const double t = double(order[s]) / (samples - 1);
        // Spherical interpolation: weighting by sines keeps the result on the circle and the steps
        // equal in angle. At t = 0 the weights are 1 and 0, at t = 1 they are 0 and 1.
        const double wa = std::sin((1 - t) * omega) / std::sin(omega);
        const double wb = std::sin(t * omega) / std::sin(omega);
        const double p[3] = {wa * u[0] + wb * v[0], wa * u[1] + wb * v[1], wa * u[2] + wb * v[2]};
        // Undoes vec. Dividing by the length keeps the argument of asin within range when rounding
        // makes the vector slightly longer than 1.
        out.push_back({std::atan2(p[0], p[2]), std::asin(p[1] / std::hypot(p[0], p[1], p[2]))});
    }
    return out;
}

TEST(LinePoints, StraightLinesGiveTheLensDistortion) {
    const Camera cam{0, 0, 0, 65.0, 0.0, -0.015, 0.0, 1200, 900};
    std::string points;
    // Each world line gets its own type, here 3 to 6, and its two control points share it. Points
    // of one type are fitted to a common line, so reusing a number would force two different lines
    // together.
    int type = 3;
    const Direction ends[][2] = {
        {{-27 * kDeg, -19 * kDeg}, {27 * kDeg, -18 * kDeg}},
        {{-26 * kDeg, 17 * kDeg}, {28 * kDeg, 19 * kDeg}},
        {{-26 * kDeg, -18 * kDeg}, {-24 * kDeg, 19 * kDeg}},
        {{25 * kDeg, -19 * kDeg}, {28 * kDeg, 18 * kDeg}},
    };
    for (const auto& line : ends)
        points += linePoints(cam, greatCircle(line[0], line[1], 4), type++);
    // The camera angles and field of view are already true and only b starts wrong, at 0 instead
    // of -0.015. The panorama is rectilinear, because only there do great circles appear straight
    // and a remaining bend can be blamed on the lens.
    InMemoryRun run("p f0 w2000 h1500 v100\ni w1200 h900 f0 v65 y0 p0 r0 b0\nv b0\n" + points);
    EXPECT_NEAR(run->images[0].correction.radial_params[0][2], cam.b, 2e-4) << run.summary;
    EXPECT_LT(run.rms(), 0.05) << run.summary;
}

TEST(UnfittableProject, OutliersAndTheRobustWidth) {
    // Two cameras 40 degrees apart; image 1's yaw is fitted. Thirty good points
    // and three that pair unrelated directions.
    const Camera left{0, 0, 0, 60.0, 0, 0, 0, 1000, 750};
    const Camera right{40, 0, 0, 60.0, 0, 0, 0, 1000, 750};
    std::string points;
    Random random(99);
    int good = 0;
    while (good < 30) {
        // The left camera sees longitudes -30 to 30 and the right one 10 to 70, so the draw stays
        // inside their overlap. A direction missed by either camera is drawn again, which is why
        // the loop counts good points rather than attempts.
        const Direction d{random.uniform(12, 28) * kDeg, random.uniform(-18, 18) * kDeg};
        double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        if (!project(left, d, &x0, &y0) || !project(right, d, &x1, &y1)) continue;
        points += pointLine(0, x0, y0, 1, x1, y1);
        ++good;
    }
    points +=
        "c n0 N1 x900 y100 X100 Y600\nc n0 N1 x950 y650 X80 Y90\nc n0 N1 x800 y375 X300 Y700\n";
    const std::string base =
        "p f2 w3000 v360\ni w1000 h750 f0 v60 y0\ni w1000 h750 f0 v60 y45\nv y1\n";

    // The two runs differ only by the m line. The robust width is global, but the plain run is
    // complete before the second script sets it to 2.
    InMemoryRun plain(base + points);
    InMemoryRun robust(base + "m m2\n" + points);
    const double plainError = std::fabs(plain->images[1].yaw - 40.0);
    const double robustError = std::fabs(robust->images[1].yaw - 40.0);
    EXPECT_GT(plain.rms(), 10.0) << plain.summary;
    // The true yaw is 40 and the start is 45. The outliers may still pull the robust fit a little,
    // so it is held to half the plain error instead of a fixed tolerance.
    EXPECT_LT(robustError, plainError / 2) << plain.summary << robust.summary;
    for (const InMemoryRun* run : {&plain, &robust}) {
        bool known = false;
        // With outliers the way in which the optimizer stops is not prescribed; it must only be
        // one of its known outcomes.
        for (int32_t i = 0; i <= 8; ++i) known = known || run->outcome() == optimizerOutcome(i);
        EXPECT_TRUE(known) << run->summary;
        EXPECT_TRUE(run->optimizerMessages.empty());
    }
}

TEST(UnfittableProject, PointsThatNoOrientationFits) {
    // Every point pairs a position with one half as far from the image centre:
    // no turn of the second camera scales its view.
    std::string points;
    for (int k = 0; k < 12; ++k) {
        const double x = 100 + 60 * k, y = 80 + 45 * (k % 7);
        // The image centre is (1000 - 1) / 2 = 499.5 and (750 - 1) / 2 = 374.5. The first point
        // pairs (100, 80) with (299.75, 227.25), half as far from it. The remainder by 7 keeps y
        // between 80 and 350, and x ends at 760, so the positions stay inside the image.
        points += pointLine(0, x, y, 1, 499.5 + (x - 499.5) / 2, 374.5 + (y - 374.5) / 2);
    }
    InMemoryRun run(
        "p f2 w3000 v360\ni w1000 h750 f0 v60 y0\ni w1000 h750 f0 v60 y10\nv y1 p1 r1\n" + points);
    // The field of view is not among the variables, so the error must stay large. The run still
    // has to return 0, which InMemoryRun checks, and give its usual three-line summary.
    EXPECT_GT(run.rms(), 50.0) << run.summary;
    const std::size_t lines = std::count(run.summary.begin(), run.summary.end(), '\n');
    EXPECT_EQ(lines, 3u) << run.summary;
}

}  // namespace
}  // namespace kv
