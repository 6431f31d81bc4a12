// Our conversion of the database's models against the database library's own
// modifier: for lenses of many makers (rectilinear primes and zooms at
// several focal lengths, fisheyes of every kind the database has), the point
// where our correction samples the photograph, per colour channel, and the
// gain of our vignetting stage, over the whole image.
#include "kvfilters/lens/lens_models.h"

#include <gtest/gtest.h>
#include <lensfun/lensfun.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/filters/vignetting.h"
#include "kvfilters/geometry/corrections.h"
#include "kvfilters/lens/lens_profile.h"
#include "lens_fixture.h"

namespace kv {
namespace {

// One photograph to correct: lens and camera by name, the settings, and the image size. Both
// parameterized tests below run on each row, and the last table test checks that the rows together
// cover enough lenses.
struct Case {
    const char* lens;
    const char* camera;
    // Focal length in millimetres, f-number, and distance in metres, as the library's Initialize
    // takes them. 1000 stands for a far subject; one row uses 3 for a near one.
    double focal, aperture, distance;
    // Size in pixels as the image is stored. A few rows are upright, such as 3840 x 5760, so that
    // mistaking height for the shorter side shows up.
    int32_t width, height;
};

// clang-format off
constexpr Case kCases[] = {
    // Rectilinear zooms, at both ends and between.
    {"Canon EF 24-105mm f/4L IS USM",           "Canon EOS 5D Mark III", 24,    4.0, 1000, 5760, 3840},
    {"Canon EF 24-105mm f/4L IS USM",           "Canon EOS 5D Mark III", 50,    8.0, 3,    5760, 3840},
    {"Canon EF 24-105mm f/4L IS USM",           "Canon EOS 5D Mark III", 105,   5.6, 1000, 3840, 5760},
    {"Nikon AF-S Nikkor 24-70mm f/2.8G ED",     "Nikon D800",            24,    2.8, 1000, 7360, 4912},
    {"Nikon AF-S Nikkor 24-70mm f/2.8G ED",     "Nikon D800",            70,    8.0, 1000, 7360, 4912},
    {"Olympus M.Zuiko Digital ED 14-150mm f/4.0-5.6", "Olympus E-M1",    14,    4.0, 1000, 4608, 3456},
    {"Olympus M.Zuiko Digital ED 14-150mm f/4.0-5.6", "Olympus E-M1",    150,   5.6, 1000, 4608, 3456},
    {"smc Pentax-DA 16-45mm f/4 ED AL",         "Pentax K-5",            16,    4.0, 1000, 4928, 3264},
    {"smc Pentax-DA 12-24mm f/4 ED AL IF",      "Pentax K-5",            18,    4.0, 1000, 4928, 3264},
    {"Tamron E 17-70mm F2.8 B070",              "Sony ILCE-6000",        35,    2.8, 1000, 6000, 4000},
    {"Fujifilm XF 18-55mm f/2.8-4 R LM OIS",    "Fujifilm X-T2",         18,    2.8, 1000, 6000, 4000},
    {"Nikon NIKKOR Z 24-70mm f/4 S",            "Nikon Z 6",             50,    4.0, 1000, 6048, 4024},
    {"Minolta AF 35-105mm f/3.5-4.5",           "Sony SLT-A77V",         35,    3.5, 1000, 6000, 4000},
    {"Sony DSC-RX100 & compatibles (Standard)", "Sony DSC-RX100",        10.4,  1.8, 1000, 5472, 3648},
    // Rectilinear primes.
    {"Canon EF 50mm f/1.8 II",                  "Canon EOS 70D",         50,    1.8, 1000, 5472, 3648},
    {"Sigma 35mm f/1.4 DG HSM",                 "Nikon D800",            35,    1.4, 1000, 7360, 4912},
    {"Carl Zeiss Distagon T* 2/35 ZF.2",        "Nikon D800",            35,    2.0, 1000, 7360, 4912},
    {"Venus Laowa 12mm f/2.8 Zero-D",           "Canon EOS 5D Mark III", 12,    2.8, 1000, 5760, 3840},
    {"Voigtländer Super Wide-Heliar 15mm f/4.5 III", "Sony ILCE-7M2",    15,    4.5, 1000, 6000, 4000},
    {"Tokina 17mm f/3.5 AT-X 17 AF Pro",        "Canon EOS 5D Mark III", 17,    3.5, 1000, 5760, 3840},
    {"Panasonic Lumix G 20mm f/1.7 Asph.",      "Panasonic DMC-GH4",     20,    1.7, 1000, 4608, 3456},
    {"Tamron E 28-75mm F2.8-2.8",               "Sony ILCE-7M3",         28,    2.8, 1000, 6000, 4000},
    {"Tamron E 28-75mm F2.8-2.8",               "Sony ILCE-7M3",         60,    4.0, 1000, 4000, 6000},
    {"Sigma 60mm f/2.8 DN",                     "Sony NEX-7",            60,    2.8, 1000, 6000, 4000},
    {"Samyang 12mm f/2.0 NCS CS",               "Fujifilm X-T2",         12,    2.0, 1000, 6000, 4000},
    {"Olympus M.Zuiko Digital ED 12mm f/2.0",   "Olympus E-M1",          12,    2.0, 1000, 4608, 3456},
    {"Leica DG Summilux 25mm f/1.4 Asph.",      "Panasonic DMC-GH4",     25,    1.4, 1000, 4608, 3456},
    // Fisheyes: equisolid, stereographic, equidistant.
    {"Canon EF 8-15mm f/4L Fisheye USM",        "Canon EOS 5D Mark III", 15,    4.0, 1000, 5760, 3840},
    {"Nikon AF DX Fisheye-Nikkor 10.5mm f/2.8G ED", "Nikon D7000",       10.5,  2.8, 1000, 4928, 3264},
    {"smc Pentax-DA Fish-Eye 10-17mm f/3.5-4.5 ED IF", "Pentax K-5",     10,    3.5, 1000, 4928, 3264},
    {"smc Pentax-DA Fish-Eye 10-17mm f/3.5-4.5 ED IF", "Pentax K-5",     17,    4.5, 1000, 4928, 3264},
    {"Samyang 8mm f/2.8 UMC Fish-eye",          "Sony NEX-7",            8,     2.8, 1000, 6000, 4000},
    {"Samyang 7.5mm f/3.5 UMC Fish-eye MFT",    "Olympus E-M1",          7.5,   3.5, 1000, 4608, 3456},
    {"Olympus M.Zuiko Digital ED 8mm f/1.8 Fisheye Pro", "Olympus E-M1", 8,     1.8, 1000, 4608, 3456},
    // The database's two-coefficient polynomial, fitted.
    {"Canon PowerShot G12 & compatibles (Standard)", "Canon PowerShot G12", 18.098, 4.0, 1000, 3648, 2736},
};
// clang-format on

constexpr double kTolerance = 0.05;  // pixels
// Every third column and row, and the last ones.
std::vector<int32_t> gridOf(int32_t size) {
    std::vector<int32_t> grid;
    for (int32_t i = 0; i < size; i += 3) grid.push_back(i);
    // Adds the last index unless the steps already hit it: size 5760 steps to 5757 and gains 5759,
    // while size 4000 ends on 3999 by itself. size must be at least 1, because back() on an empty
    // vector is undefined.
    if (grid.back() != size - 1) grid.push_back(size - 1);
    return grid;
}

// The profile keeps the library's lens as an untyped pointer, so the cast back must name the exact
// type. Pass only an index that was checked first: a profile uses a negative one for "no such
// calibration", which would turn into a huge subscript here.
const lfLens& lensfunEntry(const LensProfile& profile, int index) {
    return *static_cast<const lfLens*>(profile.lens.entries[std::size_t(index)].entry);
}

// The tests pass an empty PhotoExif, so what the profile knows about the shot has to come from
// this request.
LensRequest requestOf(const Case& c) {
    LensRequest request;
    request.lens = c.lens;
    request.camera = c.camera;
    request.focal = c.focal;
    request.aperture = c.aperture;
    request.distance = c.distance;
    return request;
}

// Column and row of a centred point, and back (the correct tool's convention).
double centreX(int32_t width) {
    // Pixel centres lie on whole numbers, so the middle of columns 0 to 5759 is 2879.5 and not
    // 2880. Leaving out the half would shift our points against the library's by half a pixel, ten
    // times kTolerance.
    return width / 2.0 - 0.5;
}
double centreY(int32_t height) {
    return height / 2.0 - 0.5;
}

// Has no state of its own; it only hands each test its Case through GetParam().
class LensAgainstModifier : public ::testing::TestWithParam<Case> {};

// For each grid pixel, asks the library and our radialStep where in the photograph each colour is
// sampled, and keeps the largest distance between the two answers per channel.
TEST_P(LensAgainstModifier, DistortionAndLateralColourSampleWhereTheModifierDoes) {
    KV_NEED_LENS_DATABASE(db);
    const Case& c = GetParam();
    Expected<LensProfile> profile =
        findLensProfile(*db, PhotoExif{}, requestOf(c), c.width, c.height);
    ASSERT_TRUE(profile) << profile.error().message;
    // A negative index means the profile found no calibration of that kind. Each row must have
    // distortion, whereas lateral colour is optional.
    ASSERT_GE(profile->distortionEntry, 0) << "no distortion calibration";
    // One entry of the database describes both, as one modifier does.
    if (profile->tcaEntry >= 0) {
        ASSERT_EQ(profile->tcaEntry, profile->distortionEntry);
    }
    Expected<LensCorrection> correction = lensCorrection(*profile, c.width, c.height);
    ASSERT_TRUE(correction) << correction.error().message;
    ASSERT_TRUE(correction->geometry);

    const lfLens& lens = lensfunEntry(*profile, profile->distortionEntry);
    lfModifier modifier(&lens, float(profile->crop.value), c.width, c.height);
    // Scale 1 and the lens's own type as target leave out resizing and any change of projection,
    // and the final false asks for correction rather than simulation. What remains is distortion
    // and lateral colour, the two things our radial step models.
    const int flags =
        modifier.Initialize(&lens, LF_PF_F32, float(c.focal), float(c.aperture), float(c.distance),
                            1.0f, lens.Type, LF_MODIFY_DISTORTION | LF_MODIFY_TCA, false);
    // Initialize returns the modifications it really enabled. Without this check a modifier that
    // does nothing could be taken as the reference. The colour flag is not asserted because a lens
    // may lack that calibration.
    ASSERT_TRUE(flags & LF_MODIFY_DISTORTION);

    CorrectPrefs prefs{};
    // Defaults first, then the geometry on top; in the other order the defaults could overwrite
    // the coefficients under test.
    setCorrectDefaults(&prefs);
    applyGeometry(correction->radial, &prefs);
    RadialParams params[3];
    for (int ch = 0; ch < 3; ++ch) {
        // Each channel's prefs hold four polynomial coefficients followed by the radius limit at
        // index 4, which is why four are copied and the limit is taken separately.
        std::copy_n(prefs.radial_params[ch], 4, params[ch].radial);
        // Radii are measured in units of half the shorter side: 1920 pixels for both 5760 x 3840
        // and 3840 x 5760. The limit uses the same unit, so the test further down divides by this
        // value before comparing.
        params[ch].radialRadius = std::min(c.width, c.height) / 2.0;
        params[ch].radialLimit = prefs.radial_params[ch][4];
    }

    const double cx = centreX(c.width), cy = centreY(c.height);
    double largest[3] = {0, 0, 0};
    int64_t compared = 0;
    // Pixel by pixel: along a row the modifier adds up its steps in floats,
    // which drifts by a tenth of a pixel across a wide image.
    for (int32_t row : gridOf(c.height)) {
        for (int32_t col : gridOf(c.width)) {
            float coords[6];
            // Fills coords with an x, y pair for red, then green, then blue, in pixel coordinates
            // counted from the top left corner.
            ASSERT_TRUE(
                modifier.ApplySubpixelGeometryDistortion(float(col), float(row), 1, 1, coords));
            for (int ch = 0; ch < 3; ++ch) {
                // The bounds reach half a pixel past the outer centres, to the image's edge. The
                // check below is written as a negated "inside", so a coordinate that is not a
                // number is skipped as well.
                const double lx = coords[ch * 2], ly = coords[ch * 2 + 1];
                // Only points that land in the photograph sample anything.
                if (!(lx >= -0.5 && lx <= c.width - 0.5 && ly >= -0.5 && ly <= c.height - 0.5))
                    continue;
                const double x = col - cx, y = row - cy;
                // Beyond the radius limit our step throws points out on purpose:
                // the polynomial folds back there.
                if (std::hypot(x, y) / params[ch].radialRadius >= params[ch].radialLimit) continue;
                double ox = 0, oy = 0;
                // Works on centred points in and out, so the centre is added again before the
                // result is compared with the library's coordinates.
                radialStep(x, y, &ox, &oy, &params[ch]);
                largest[ch] = std::max(largest[ch], std::hypot(ox + cx - lx, oy + cy - ly));
                ++compared;
            }
        }
    }
    // Points are counted per channel, so the most possible is three times the grid. At 5760 x 3840
    // the grid has 1921 x 1281 = 2,460,801 points, and more than that many of the 7,382,403
    // comparisons must have taken place. This keeps the skips above from emptying the test.
    EXPECT_GT(compared, int64_t(gridOf(c.width).size()) * int64_t(gridOf(c.height).size()));
    for (int ch = 0; ch < 3; ++ch) {
        SCOPED_TRACE(testing::Message() << c.lens << " at " << c.focal << " mm, channel " << ch);
        EXPECT_LE(largest[ch], kTolerance);
        // What the conversion reports is what it does (the modifier works in floats).
        EXPECT_LE(largest[ch], correction->radial.deviation[ch] + 0.003);
    }
}

// Compares gains as a ratio over the same grid, with the library asked for vignetting alone so
// that no other stage affects the pixel.
TEST_P(LensAgainstModifier, VignettingGainIsTheModifiers) {
    KV_NEED_LENS_DATABASE(db);
    const Case& c = GetParam();
    Expected<LensProfile> profile =
        findLensProfile(*db, PhotoExif{}, requestOf(c), c.width, c.height);
    ASSERT_TRUE(profile) << profile.error().message;
    // A lens without this calibration is skipped, not failed; the table test at the end makes sure
    // that enough lenses remain.
    if (profile->vignettingEntry < 0) GTEST_SKIP() << c.lens << " has no vignetting calibration";
    Expected<LensCorrection> correction = lensCorrection(*profile, c.width, c.height);
    ASSERT_TRUE(correction) << correction.error().message;
    ASSERT_TRUE(correction->vignetting);

    // Uses the vignetting entry, which the profile keeps apart from the distortion entry, so the
    // two need not be the same.
    const lfLens& lens = lensfunEntry(*profile, profile->vignettingEntry);
    lfModifier modifier(&lens, float(profile->crop.value), c.width, c.height);
    const int flags =
        modifier.Initialize(&lens, LF_PF_F32, float(c.focal), float(c.aperture), float(c.distance),
                            1.0f, lens.Type, LF_MODIFY_VIGNETTING, false);
    ASSERT_TRUE(flags & LF_MODIFY_VIGNETTING);

    const double cx = centreX(c.width), cy = centreY(c.height);
    double largest = 0.0;
    for (int32_t y : gridOf(c.height)) {
        for (int32_t x : gridOf(c.width)) {
            // A pixel of 1.0 comes back as the gain itself. It has to be reset for each point
            // because the library changes it in place.
            float rgb[3] = {1.0f, 1.0f, 1.0f};
            ASSERT_TRUE(modifier.ApplyColorModification(rgb, float(x), float(y), 1, 1,
                                                        LF_CR_3(RED, GREEN, BLUE), 0));
            const double theirs = rgb[0];
            // Points where the library's gain reaches this limit are left out, so agreement is
            // required only below it.
            if (theirs >= kLargestVignettingGain) continue;
            const double ours = vignettingGain(correction->vignettingStage, x - cx, y - cy);
            // A relative error: a gain of 2 may be off by twice as much as a gain of 1. The
            // library takes plain pixel positions, while our function wants them measured from the
            // centre.
            largest = std::max(largest, std::fabs(ours / theirs - 1.0));
        }
    }
    SCOPED_TRACE(testing::Message() << c.lens << " at " << c.focal << " mm f/" << c.aperture);
    // The modifier computes in floats.
    EXPECT_LE(largest, 2e-6);
}

// How a case shows in messages and test lists.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.lens << " at " << c.focal << " mm f/" << c.aperture << " on " << c.camera << ", "
        << c.width << " x " << c.height;
}

// "Canon_EF_24_105mm_f_4L_IS_USM_at_24mm": the lens and focal length.
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    // The index keeps test names unique, which GoogleTest requires, even if two rows share lens
    // and focal length. The first row becomes 0_Canon_EF_24_105mm_f_4L_IS_USM_at_24mm.
    std::string name = std::to_string(info.index) + "_";
    // GoogleTest names may hold only letters, digits and underscores. The cast matters for names
    // like "Voigtländer": a byte above 127 can be a negative char, and passing that to isalnum is
    // undefined.
    for (const char* p = info.param.lens; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    char focal[32];
    // %g drops needless zeros, so 24.0 prints as 24. The point that stays in 10.4 is replaced
    // below, giving _at_10_4mm.
    std::snprintf(focal, sizeof focal, "_at_%gmm", info.param.focal);
    for (char* p = focal; *p; ++p)
        if (*p == '.') *p = '_';
    return name + focal;
}

INSTANTIATE_TEST_SUITE_P(Lenses, LensAgainstModifier, ::testing::ValuesIn(kCases), caseName);

// The table holds at least 20 lenses with each kind of calibration, and every
// kind of lens the database draws with.
TEST(LensAgainstModifierTable, CoversTwentyLensesOfEachKind) {
    KV_NEED_LENS_DATABASE(db);
    // Sets of names, so a lens listed at several focal lengths counts once: the three rows of the
    // Canon 24-105mm add one model.
    std::set<std::string> distortion, tca, vignetting, makers;
    std::set<LensType> types;
    for (const Case& c : kCases) {
        Expected<LensProfile> profile =
            findLensProfile(*db, PhotoExif{}, requestOf(c), c.width, c.height);
        ASSERT_TRUE(profile) << c.lens << ": " << profile.error().message;
        const LensInfo& lens = profile->lens.lens();
        if (profile->distortionEntry >= 0) distortion.insert(lens.model);
        if (profile->tcaEntry >= 0) tca.insert(lens.model);
        if (profile->vignettingEntry >= 0) vignetting.insert(lens.model);
        makers.insert(lens.maker);
        types.insert(lens.type);
    }
    // These floors guard the table itself: removing rows, or a database that has lost
    // calibrations, fails here instead of quietly thinning out the comparisons above.
    EXPECT_GE(distortion.size(), 20u);
    EXPECT_GE(tca.size(), 20u);
    EXPECT_GE(vignetting.size(), 20u);
    EXPECT_GE(makers.size(), 10u);
    for (LensType type :
         {LensType::rectilinear, LensType::fisheye, LensType::stereographic, LensType::equisolid})
        EXPECT_TRUE(types.count(type)) << lensTypeName(type);
}

// ---------------------------------------------------------------------------
// The conversions by hand.

TEST(LensModels, ExactConversionsFollowTheFormulas) {
    // 6000 x 4000 on the calibration's own 3:2 frame: q = R s with R = 2000.
    const PhotoFrame photo{6000, 4000, 1.0};
    // Crop factor, then aspect as the longer side over the shorter.
    const CalibrationFrame frame{1.0, 1.5};
    // Turns our radius unit, half the shorter side, into the database's. The half diagonal runs
    // between pixel centres, 5999 by 3999, so q comes to about 1.00019 and not exactly 1.
    const double q = 2000.0 * std::sqrt(1.0 + 1.5 * 1.5) / (0.5 * std::hypot(5999.0, 3999.0));
    // k holds the expected coefficients from the constant term up to the cube, each power of the
    // radius bringing one more factor q.
    struct Row {
        DistortionCalibration distortion;
        double k[4];
    };
    // ptlens a, b, c multiply the cube, square and first power, and the constant is 1 - a - b - c,
    // here 1 - 0.01 + 0.03 - 0.02 = 1. poly3 with -0.05 gives the constant 1.05 and a square term
    // only. All of these fit a cubic, so nothing has to be approximated.
    const Row rows[] = {
        {{DistortionModel::ptlens, {0.01, -0.03, 0.02}},
         {1.0 - 0.01 + 0.03 - 0.02, 0.02 * q, -0.03 * q * q, 0.01 * q * q * q}},
        {{DistortionModel::poly3, {-0.05, 0, 0}}, {1.05, 0.0, -0.05 * q * q, 0.0}},
        {{DistortionModel::none, {0, 0, 0}}, {1.0, 0.0, 0.0, 0.0}},
    };
    for (const Row& row : rows) {
        Expected<LensGeometry> g =
            convertGeometry(row.distortion, frame, TcaCalibration{}, frame, photo);
        ASSERT_TRUE(g);
        // With no lateral colour given, the three channels must come out alike.
        for (int ch = 0; ch < 3; ++ch) {
            for (int j = 0; j < 4; ++j) EXPECT_NEAR(g->radial[ch][j], row.k[j], 1e-12);
            EXPECT_FALSE(g->fitted[ch]);
            EXPECT_LT(g->deviation[ch], 1e-9);
        }
    }
    // Linear lateral colour scales the channel's factor.
    TcaCalibration linear{TcaModel::linear, {1.0004, 0.9995, 0, 0, 0, 0}};
    Expected<LensGeometry> g = convertGeometry(
        DistortionCalibration{DistortionModel::poly3, {-0.05, 0, 0}}, frame, linear, frame, photo);
    ASSERT_TRUE(g);
    // Red's factor comes first in the calibration and blue's second: 1.05 * 1.0004 = 1.05042. The
    // next check takes blue's square term, to show that the factor reaches the higher coefficients
    // and not just the constant.
    EXPECT_NEAR(g->radial[0][0], 1.05 * 1.0004, 1e-12);
    EXPECT_NEAR(g->radial[2][2], -0.05 * q * q * 0.9995, 1e-12);
    // Green is the reference the other two are scaled against, so it keeps the plain distortion.
    EXPECT_NEAR(g->radial[1][0], 1.05, 1e-12);
}

TEST(LensModels, CropAndAspectScaleTheRadius) {
    // A calibration on a 4:3 frame of crop 2, used on a 3:2 photograph of crop 1.5.
    const PhotoFrame photo{3000, 2000, 1.5};
    const CalibrationFrame frame{2.0, 4.0 / 3.0};
    // sqrt(1 + 16/9) is 5/3, so the corner of the photograph lies at 2 / 1.5 * 5/3 = 2.22 in
    // database units, beyond the calibration's own corner at 1.67, because crop 1.5 is the larger
    // frame. Dividing by the half diagonal gives about 0.001233 per pixel.
    const double s = 2.0 / 1.5 * std::sqrt(1.0 + 16.0 / 9.0) / (0.5 * std::hypot(2999.0, 1999.0));
    EXPECT_NEAR(databaseRadiusScale(frame, photo), s, 1e-15);
    Expected<VignettingCorrection> v =
        convertVignetting(VignettingCalibration{true, {-0.3, 0.1, 0.0}}, frame, photo);
    ASSERT_TRUE(v);
    // The vignetting radius is the half diagonal of the calibration's frame in the photograph's
    // pixels: 1802.08 * 1.5 / 2 = 1351.56. The aspect plays no part here.
    EXPECT_NEAR(v->radius, 0.5 * std::hypot(2999.0, 1999.0) * 1.5 / 2.0, 1e-9);
    // The coefficients pass through untouched, as the radius already carries the whole change of
    // scale.
    EXPECT_EQ(v->k1, -0.3);
}

TEST(LensModels, FitsReportTheirLargestDeviation) {
    // A strong fifth-order term that no cubic follows: the report says how far.
    const PhotoFrame photo{4000, 3000, 1.0};
    const CalibrationFrame frame{1.0, 1.5};
    // poly5 makes the factor 1 + k1 r^2 + k2 r^4. The fourth power is out of a cubic's reach, so
    // this model has to be fitted.
    Expected<LensGeometry> g =
        convertGeometry(DistortionCalibration{DistortionModel::poly5, {-0.03, 0.01, 0}}, frame,
                        TcaCalibration{}, frame, photo);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->fitted[1]);
    // Measured by hand over the radius from the centre to a corner.
    const double R = 1500.0, corner = 0.5 * std::hypot(3999.0, 2999.0) / R;
    // Converts rho, in half shorter sides, to the database's radius. At the corner t is sqrt(3.25)
    // = 1.803, where the model gives 1 + 3.25 * (-0.03 + 0.0325) = 1.008125.
    const double q = R * databaseRadiusScale(frame, photo);
    double measured = 0.0;
    for (int i = 0; i <= 4000; ++i) {
        const double rho = corner * i / 4000.0, t = q * rho;
        const double theirs = 1.0 + t * t * (-0.03 + 0.01 * t * t);
        const double* k = g->radial[1];
        const double ours = ((k[3] * rho + k[2]) * rho + k[1]) * rho + k[0];
        // The difference of the two factors times the radius in pixels is how far the sampled
        // point moves, the unit in which the deviation is reported.
        measured = std::max(measured, R * rho * std::fabs(ours - theirs));
    }
    EXPECT_GT(measured, 0.0);
    // One percent leaves room for a peak that falls between two samples; the small constant keeps
    // the bound usable if the deviation itself is tiny.
    EXPECT_NEAR(g->deviation[1], measured, 0.01 * measured + 1e-6);
    // Exact equality is right, because the maximum is one of the three values and no arithmetic is
    // done on it.
    EXPECT_EQ(g->largestDeviation(), std::max({g->deviation[0], g->deviation[1], g->deviation[2]}));
}

TEST(LensModels, RefusesWhatIsNotANumberOrAFrame) {
    const CalibrationFrame frame{1.0, 1.5};
    // Comparisons with a NaN are false, so it can slip through a plain range check and spoil each
    // coefficient; it has to be refused outright.
    const DistortionCalibration nan{DistortionModel::ptlens, {std::nan(""), 0, 0}};
    EXPECT_FALSE(convertGeometry(nan, frame, TcaCalibration{}, frame, PhotoFrame{100, 100, 1.0}));
    EXPECT_FALSE(convertGeometry(DistortionCalibration{}, frame, TcaCalibration{}, frame,
                                 PhotoFrame{0, 100, 1.0}));
    // The radius scale divides by the photograph's crop, so zero must be stopped before it is
    // used.
    EXPECT_FALSE(convertGeometry(DistortionCalibration{}, frame, TcaCalibration{}, frame,
                                 PhotoFrame{100, 100, 0.0}));
    // The aspect is longer side over shorter, 1.5 for 3:2, and a value below 1 such as this 0.5
    // must be refused.
    EXPECT_FALSE(convertGeometry(DistortionCalibration{}, CalibrationFrame{1.0, 0.5},
                                 TcaCalibration{}, frame, PhotoFrame{100, 100, 1.0}));
    // A default-built TcaCalibration is accepted in the tests above as "no lateral colour", but a
    // default-built vignetting calibration must give an error. Callers therefore have to check for
    // one before converting.
    EXPECT_FALSE(convertVignetting(VignettingCalibration{}, frame, PhotoFrame{100, 100, 1.0}));
}

}  // namespace
}  // namespace kv
