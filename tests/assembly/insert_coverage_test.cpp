// Where an insert renders: every panorama pixel that the forward step maps
// inside the image lies in the coverage, over every image projection the
// builders take and every panorama projection, for many orientations (poles
// and the seam among them), fields of view and corrections; and an insert
// through the coverage writes the bytes of the full walk, also with the grid,
// an anti-aliased filter, passes per channel and a destination the caller
// brings.
#include "kvfilters/assembly/insert_coverage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iomanip>
#include <vector>

#include "kvfilters/assembly/insert_extract_geometry.h"
#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/threads.h"
#include "kvfilters/core/transform_request.h"
#include "kvfilters/engine/resample.h"
#include "kvfilters/geometry/projection_table.h"
#include "kvfilters/geometry/stack_builders.h"
#include "support/service_capture.h"
#include "support/test_image.h"

namespace kv {
namespace {

using test::TestImage;

// Deterministic numbers in [0, 1).
struct Lcg {
    // The whole state is one word, so two generators with the same seed give the same sequence.
    // The product in unit() wraps modulo 2^64, which unsigned arithmetic defines.
    uint64_t s;
    double unit() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // Dropping 11 bits leaves 53, as many as a double holds exactly. Dividing by 2^53 then
        // keeps the largest result just below 1.
        return static_cast<double>(s >> 11) / 9007199254740992.0;
    }
};

// The spans of row r are those from rowStart[r] up to, not including, rowStart[r + 1], so rowStart
// needs one entry more than there are rows. Spans are half open: left 3 and right 5 hold columns 3
// and 4. A row with two equal starts has no spans and covers nothing.
bool covered(const InsertCoverage& coverage, int32_t c, int32_t r) {
    for (int32_t k = coverage.rowStart[r]; k < coverage.rowStart[r + 1]; ++k)
        if (c >= coverage.spans[k].left && c < coverage.spans[k].right) return true;
    return false;
}

// One insert setup: the caller fills in image and pano, then build() turns them into the forward
// stack. Changes made to options after build() do not reach a stack already built.
struct Geometry {
    AdjustPrefs options;
    TransformStep forward[kStackEntries]{};
    TransformParams params{};

    Geometry() {
        // The clearing has to come before the defaults, which it would otherwise wipe out.
        std::memset(&options, 0, sizeof options);
        setAdjustDefaults(&options);
        options.mode = kAdjustInsert;
    }
    // The last argument is the colour channel. With 0, only the first entry of each per-channel
    // correction counts here, which is why the tests that go through check() set no other.
    void build() { SetMakeParams(forward, &params, &options.image, &options.pano, 0); }
};

// A field of view inside the range, away from its ends by `t` of it.
double fovIn(const FovRange& range, double t) {
    // The cap keeps a range that reaches past 360 from giving more than a full turn. With a range
    // from 0 to 360, t = 0.8 gives 288.
    const double upTo = std::min(range.upTo, 360.0);
    return range.above + (upTo - range.above) * t;
}

// Totals that add up over several calls of check(), so a test can also judge the sum of its cases.
struct Tally {
    int64_t inside = 0, coveredPixels = 0, missed = 0, pixels = 0;
};

// The inside pixels of the step that the coverage misses.
void check(Geometry& g, Tally* tally) {
    // Builds the stack itself, so callers only set the options. The step below points into
    // g.forward and is valid only while g lives.
    g.build();
    const ImageRecord& image = g.options.image;
    const ImageRecord& pano = g.options.pano;
    const TransformStep step{execStack, g.forward};
    InsertCoverage coverage;
    // A failed assertion leaves check() only: the calling test goes on with its next case, and
    // this one adds nothing to the tally.
    ASSERT_TRUE(insertCoverage(step, image, pano, &coverage));
    // The step works in coordinates measured from the image centre. A panorama 1080 wide has its
    // centre at 539.5, between columns 539 and 540, so column 0 enters as -539.5.
    const double cxd = pano.width / 2.0 - 0.5, cyd = pano.height / 2.0 - 0.5;
    const double cxs = image.width / 2.0 - 0.5, cys = image.height / 2.0 - 0.5;
    // Every pixel through the step, rows on the pool.
    std::vector<int64_t> coveredInRow(pano.height), insideInRow(pano.height),
        missedInRow(pano.height);
    RowJob job;
    job.first = 0;
    job.last = pano.height;
    job.slots = rowSlots(pano.height, 1);
    // Each row writes only its own element of the three vectors, so rows running at the same time
    // need no lock. The totals are summed after runRows.
    job.row = [&](int32_t r, int32_t) {
        for (int32_t c = 0; c < pano.width; ++c) {
            const bool in = covered(coverage, c, r);
            // Counted before the step is tried, so covered pixels that map nowhere are included.
            // This is the cost figure that StaysCloseToTheImage limits.
            coveredInRow[r] += in;
            double x = 0.0, y = 0.0;
            // A pixel the step cannot map has no place in the image, so the coverage owes it
            // nothing.
            if (!execStack(c - cxd, r - cyd, &x, &y, g.forward)) continue;
            x += cxs;
            y += cys;
            // Pixel centres lie at 0 ... width - 1, so this accepts positions up to one pixel
            // beyond the outer centres: for width 60, from -1 to just under 60. The negated form
            // also drops a NaN, for which each comparison is false.
            if (!(x >= -1.0 && x < image.width && y >= -1.0 && y < image.height)) continue;
            ++insideInRow[r];
            if (!in) ++missedInRow[r];
        }
        return true;
    };
    runRows(job);
    int64_t missed = 0;
    for (int32_t r = 0; r < pano.height; ++r) {
        tally->coveredPixels += coveredInRow[r];
        tally->inside += insideInRow[r];
        missed += missedInRow[r];
    }
    tally->pixels += int64_t{pano.width} * pano.height;
    tally->missed += missed;
    // Seventeen digits are enough to read a double back unchanged, so a failing random case can be
    // set up again exactly from its message.
    EXPECT_EQ(missed, 0) << std::setprecision(17) << "image " << image.format << " " << image.width
                         << "x" << image.height << " hfov " << image.hfov << " yaw " << image.yaw
                         << " pitch " << image.pitch << " roll " << image.roll << ", pano "
                         << pano.format << " " << pano.width << "x" << pano.height << " hfov "
                         << pano.hfov;
}

TEST(InsertCoverage, HoldsEveryPixelThatMapsInsideTheImage) {
    test::MessageRecorder quiet;
    // The fixed seed makes the cases repeatable, but they depend on the order of the draws: one
    // more or one fewer call of unit() changes all the cases after it.
    Lcg rng{12345};
    Tally tally;
    for (const ProjectionInfo& imageInfo : projectionTable()) {
        if (imageInfo.asImage != ImageUse::Yes && imageInfo.asImage != ImageUse::BuildersOnly)
            continue;
        for (const ProjectionInfo& panoInfo : projectionTable()) {
            if (panoInfo.asPanorama == PanoramaUse::No) continue;
            for (int trial = 0; trial < 3; ++trial) {
                Geometry g;
                ImageRecord& image = g.options.image;
                ImageRecord& pano = g.options.pano;
                image.format = imageInfo.number;
                image.width = 40 + static_cast<int32_t>(rng.unit() * 60);
                image.height = 30 + static_cast<int32_t>(rng.unit() * 50);
                // The position runs from 0.05 to 0.95 of the range, which keeps clear of both
                // ends.
                image.hfov = fovIn(imageFovRange(image.format), 0.05 + 0.9 * rng.unit());
                // Format 0 is rectilinear, whose radius grows with the tangent of the half angle
                // and has no limit at 180 degrees.
                if (image.format == 0) image.hfov = std::min(image.hfov, 170.0);
                // Poles, the seam and the directions between.
                const double pitches[] = {90.0, -90.0, 60.0 * (2.0 * rng.unit() - 1.0)};
                // Trial 0 looks at one pole and trial 1 at the other, with yaw 180 besides. Trial
                // 2 takes a pitch between -60 and 60 and is the one with corrections.
                image.pitch = pitches[trial];
                image.yaw = trial == 1 ? 180.0 : 360.0 * rng.unit() - 180.0;
                image.roll = 360.0 * rng.unit() - 180.0;
                pano.format = panoInfo.number;
                // The width is even, from 120 to 198. The height is half of it plus 0 to 19 rows,
                // so the panorama is often taller than 2:1.
                pano.width = 120 + 2 * static_cast<int32_t>(rng.unit() * 40);
                pano.height = pano.width / 2 + static_cast<int32_t>(rng.unit() * 20);
                const FovRange panoRange =
                    panoramaFovRange(pano.format, pano.formatParamCount, pano.formatParam);
                // A full turn is preferred where the projection allows it, because only then do
                // the left and right edges meet at the seam.
                pano.hfov = panoRange.contains(360.0) ? 360.0 : fovIn(panoRange, 0.8);
                if (pano.format == 0) pano.hfov = std::min(pano.hfov, 150.0);
                if (trial == 2) {
                    CorrectPrefs& k = image.correction;
                    k.radial = 1;
                    k.radial_params[0][0] = 0.95;
                    k.radial_params[0][3] = 0.05;
                    k.radial_params[0][4] = 1000.0;
                    k.vertical = 1;
                    k.vertical_params[0] = 3.0;
                    k.shear = 1;
                    k.shear_x = 0.05;
                }
                check(g, &tally);
            }
        }
    }
    EXPECT_EQ(tally.missed, 0);
    // Without pixels inside, a count of zero missed would prove nothing.
    EXPECT_GT(tally.inside, 0);
}

// Big panoramas, small views: the seam straight behind, a pole in the middle
// of the view, full-sphere fisheyes whose antipode lies in the panorama.
TEST(InsertCoverage, SeamPolesAndAntipodes) {
    test::MessageRecorder quiet;
    struct Case {
        int32_t imageFormat;
        double hfov, yaw, pitch, roll;
    };
    // At 1080 columns for 360 degrees there are 3 per degree. The first case, 30 degrees wide at
    // yaw 180, therefore falls along the horizon into two pieces of about 45 columns, one at each
    // end of the row.
    const Case cases[] = {
        {0, 30.0, 180.0, 0.0, 0.0},     {0, 30.0, -179.9, 10.0, 45.0}, {0, 60.0, 0.0, 90.0, 0.0},
        {0, 60.0, 33.0, -90.0, 17.0},   {0, 20.0, 90.0, 89.0, 0.0},    {2, 360.0, 10.0, 0.0, 0.0},
        {3, 360.0, 180.0, 45.0, 30.0},  {21, 360.0, 0.0, -30.0, 0.0},  {2, 200.0, 180.0, 90.0, 0.0},
        {8, 180.0, 90.0, 0.0, 90.0},    {10, 300.0, 0.0, 60.0, 0.0},   {4, 90.0, 180.0, 80.0, 0.0},
        {1, 120.0, -180.0, -85.0, 5.0}, {7, 200.0, 45.0, 10.0, 0.0},
    };
    Tally tally;
    for (const Case& c : cases) {
        Geometry g;
        g.options.image.format = c.imageFormat;
        g.options.image.width = 60;
        g.options.image.height = 40;
        g.options.image.hfov = c.hfov;
        g.options.image.yaw = c.yaw;
        g.options.image.pitch = c.pitch;
        g.options.image.roll = c.roll;
        g.options.pano.format = 4;
        g.options.pano.width = 1080;
        g.options.pano.height = 540;
        g.options.pano.hfov = 360.0;
        check(g, &tally);
    }
    EXPECT_EQ(tally.missed, 0);
}

// A view of 60 degrees covers a small part of the panorama, and so does the
// coverage: an insert walks little more than its image.
TEST(InsertCoverage, StaysCloseToTheImage) {
    Geometry g;
    g.options.image.format = 0;
    g.options.image.width = 160;
    g.options.image.height = 120;
    g.options.image.hfov = 60.0;
    // The view reaches from 140 to 200 degrees along the horizon, so it crosses the seam. A
    // coverage that joined both pieces into one span would take nearly the full row and break the
    // limits below.
    g.options.image.yaw = 170.0;
    g.options.pano.format = 4;
    g.options.pano.width = 1440;
    g.options.pano.height = 720;
    g.options.pano.hfov = 360.0;
    Tally tally;
    check(g, &tally);
    ASSERT_GT(tally.inside, 0);
    EXPECT_LT(tally.coveredPixels, tally.inside * 2);
    // The panorama has 1440 * 720 = 1036800 pixels, so the coverage must stay below 103680.
    EXPECT_LT(tally.coveredPixels, tally.pixels / 10);
}

// ---------------------------------------------------------------------------
// The bytes of an insert through the coverage against the full walk.

struct Insert {
    int32_t bits, interpolator, fastTransform;
    uint32_t mode;
    int32_t imageFormat;
    double hfov, yaw, pitch, roll;
    bool perChannel;
};

// Renders the same insert in one of two ways: through insertGeometry, or, with whole set, by
// passes without a coverage. Everything before that branch is shared, so a difference in the
// returned bytes comes from the walk.
std::vector<unsigned char> render(const Insert& c, bool whole) {
    TestImage source(64, 48, c.bits);
    // The pattern varies with column, row and sample, so a shifted pixel or swapped channel shows.
    // In 32-bit images sample 0 is alpha, and one pixel in five is transparent, such as column 0,
    // row 0.
    for (int32_t r = 0; r < 48; ++r)
        for (int32_t col = 0; col < 64; ++col)
            for (int32_t s = 0; s < source.layout()->samplesPerPixel; ++s)
                source.setSample(col, r, s,
                                 s == 0 && c.bits == 32 ? ((col * 7 + r) % 5 ? 255 : 0)
                                                        : (col * 13 + r * 29 + s * 71) % 256);
    TestImage pano(720, 360, c.bits);
    // A filled background makes pixels that are wrongly cleared or written visible in the
    // comparison.
    if (c.mode & kModeCallerDestination) pano.fill(0xA5);
    Geometry g;
    g.options.image = source.record;
    // The options describe geometry only; the samples reach the engine through the records given
    // to the request.
    g.options.image.data = nullptr;
    g.options.image.format = c.imageFormat;
    g.options.image.hfov = c.hfov;
    g.options.image.yaw = c.yaw;
    g.options.image.pitch = c.pitch;
    g.options.image.roll = c.roll;
    // The coefficients differ by channel, (1.0, 0), (0.99, 0.01) and (0.98, 0.02), which forces
    // three passes.
    if (c.perChannel) {
        g.options.image.correction.radial = 1;
        for (int ch = 0; ch < 3; ++ch) {
            g.options.image.correction.radial_params[ch][0] = 1.0 - 0.01 * ch;
            g.options.image.correction.radial_params[ch][3] = 0.01 * ch;
            g.options.image.correction.radial_params[ch][4] = 100.0;
        }
    }
    g.options.pano = pano.record;
    g.options.pano.data = nullptr;
    g.options.pano.format = 4;
    g.options.pano.hfov = 360.0;
    source.record.format = c.imageFormat;
    pano.record.format = 4;
    TransformRequest request = test::toolRequest(&source.record, &pano.record, c.interpolator,
                                                 c.mode | kModeAlphaMask, 16);
    request.fastTransform = c.fastTransform;
    if (!whole) {
        insertGeometry(&request, &g.options, 1);
    } else {
        // The passes of insertGeometry, each over the whole panorama.
        const bool differ = channelsDiffer(&g.options.image.correction);
        // Pass 0 ... 2 selects the channel's geometry, while transformImage takes 1 ... 3 for a
        // single channel and 0 for all together. The passes write into the same panorama, which is
        // complete only after the last.
        for (int32_t pass = 0; pass < (differ ? 3 : 1); ++pass) {
            TransformStep forward[kStackEntries]{}, inverse[kStackEntries]{};
            TransformParams fp{}, ip{};
            SetMakeParams(forward, &fp, &g.options.image, &g.options.pano, differ ? pass : 0);
            frameInvMakeParams(inverse, &ip, &g.options.image, &g.options.pano, differ ? pass : 0);
            const TransformStep f{execStack, forward}, i{execStack, inverse};
            transformImage(&request, &f, &i, differ ? 1 + pass : 0, 1);
        }
    }
    // Two runs that both failed could leave equal bytes, so success is checked apart from the
    // comparison.
    EXPECT_EQ(request.success, 1);
    return pano.copy();
}

TEST(InsertCoverage, InsertWritesTheBytesOfTheFullWalk) {
    test::MessageRecorder quiet;
    const Insert cases[] = {
        {24, 2, 0, 0, 0, 50.0, 180.0, 0.0, 0.0, false},
        {32, 2, 0, 0, 0, 70.0, 30.0, 88.0, 20.0, false},
        {32, 5, 40, 0, 0, 70.0, -170.0, -60.0, 0.0, false},
        {24, 1, 6, 0, 3, 170.0, 10.0, 20.0, 0.0, false},
        {48, 3, 0, kModeCallerDestination, 2, 180.0, 179.0, 90.0, 0.0, false},
        {32, 2, 0, kModeCallerDestination, 0, 40.0, -90.0, 0.0, 0.0, true},
        {24, 17, 0, 0, 0, 60.0, 170.0, 30.0, 10.0, false},  // anti-aliased
        {32, 9, 0, kModeCallerDestination, 21, 250.0, 0.0, -90.0, 0.0, true},
    };
    for (const Insert& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "bits " << c.bits << " interpolator " << c.interpolator << " grid "
                     << c.fastTransform << " format " << c.imageFormat);
        // A mismatch reports only that the bytes differ; the trace above tells which case it was.
        EXPECT_TRUE(render(c, false) == render(c, true));
    }
}

}  // namespace
}  // namespace kv
