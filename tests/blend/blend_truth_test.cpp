// The blender on sets made from real photographs (support/photo_sphere.h):
// views with known exposure gains (0.7 to 1.3 per image and channel) and
// vignetting, warped into an equirectangular panorama by the independent
// camera model, blended, and held against the truth and against OpenCV's
// stitching classes on the same warped images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>

#include "blend_measures.h"
#include "kvfilters/blend/blend.h"
#include "kvfilters/core/image_records.h"
#include "kvfilters/core/threads.h"
#include "kvfilters/io/image_io.h"
#include "warped_set.h"
#ifdef KV_HAVE_OPENCV_STITCHING
#include "opencv_pipeline.h"
#endif

namespace kv {
namespace {

using test::Camera;
using test::Equirect;
using test::Mask;
using test::WarpedSet;

// Handed to the blender by options(), so the tests here all blend under the same gamma.
constexpr double kGamma = 2.2;
// A full turn on 1440 columns gives 4 pixels per degree, so views 45 degrees apart lie 180 columns
// apart. The tests rely on the even width when they take half of it as half a turn.
const Equirect kPano{1440, 720};

// Pictures for people to look at, when KV_BLEND_PICTURES names a folder.
void save(const Image& image, const std::string& name) {
    // Without the variable nothing is written and the tests run the same. With it, a picture that
    // can't be converted or written counts as a test failure, though the ASSERTs leave only this
    // helper and the calling test goes on.
    const char* folder = std::getenv("KV_BLEND_PICTURES");
    if (!folder) return;
    Expected<OwnedRecord> record = recordFromImage(image);
    ASSERT_TRUE(record);
    const std::string path = std::string(folder) + "/" + name;
    ASSERT_EQ(cli::writeImage(path.c_str(), &record->record), 0);
}

// Seven views from yaw -135 to 135 degrees, up and down by turns (no image
// crosses the 360-degree seam), or eight all round.
std::vector<Camera> cameras(bool allRound) {
    std::vector<Camera> out;
    // Seven steps from -135 end at -135 + 6 * 45 = 135. Eight from 0 end at 315, which is 45
    // degrees short of the first view again, so the ring closes with even spacing. The exposures
    // passed along with the cameras have to match this count.
    const int count = allRound ? 8 : 7;
    for (int i = 0; i < count; ++i)
        out.push_back({(allRound ? 0.0 : -135.0) + 45.0 * i, i % 2 ? 5.0 : -5.0, 0.0, 62.0, 0, 0, 0,
                       400, 300});
    return out;
}

BlendOptions options(bool wrap) {
    BlendOptions o;
    o.width = kPano.width;
    o.height = kPano.height;
    // Has to agree with the camera set: the tests pass false with cameras(false) and true with
    // cameras(true), whose ring passes over the panorama's edge.
    o.wrap = wrap;
    o.gamma = kGamma;
    return o;
}

// What one run of the blender leaves behind. The tests read gains, levels, seam scale and fitted
// vignetting from the report to judge the panorama or to set up the comparison.
struct Blended {
    Image pano;
    Image seams;
    BlendReport report;
};

// Runs the blender into two in-memory sinks and moves their images out. The check is an EXPECT
// because gtest's ASSERT macros need a function returning void; a failed run is therefore recorded
// and then yields an empty Blended.
Blended blend(const std::vector<BlendInput>& inputs, const BlendOptions& o) {
    ImageSink pano, seams;
    Expected<BlendReport> report = blendImages(inputs, o, pano, &seams);
    EXPECT_TRUE(report) << report.error().message;
    if (!report) return {};
    return {std::move(pano.image()), std::move(seams.image()), *report};
}

class BlendTruth : public ::testing::Test {
  protected:
    // A skip in SetUp keeps the test body from running, so the tests need no check of their own
    // for the photographs.
    void SetUp() override {
        if (!test::havePhotos())
            GTEST_SKIP() << "the photographs of plasma-workspace-wallpapers are missing";
    }
    static const Image& sphere() { return test::photoSphere(2048); }
};

TEST_F(BlendTruth, GainsComeBackUpToOneGainPerChannel) {
    const WarpedSet set =
        test::makeWarpedSet(sphere(), kPano, cameras(false), test::randomExposures(7, 11));
    const Blended out = blend(set.inputs(), options(false));
    for (int c = 0; c < 3; ++c) {
        // The truth's gain over the found one is the same for every image.
        std::vector<double> ratios;
        // The images alone can't tell a common brightness factor from a brighter scene, so only
        // the ratio between images is tested. True gains 0.8 and 1.2 found as 1.0 and 1.5 give 0.8
        // both times and pass; found as 1.0 and 1.4 they would give 0.8 and 0.857 and fail.
        for (std::size_t i = 0; i < set.views.size(); ++i)
            ratios.push_back(set.views[i].exposure.gain[std::size_t(c)] /
                             out.report.gains[i][std::size_t(c)]);
        const double mean =
            std::accumulate(ratios.begin(), ratios.end(), 0.0) / double(ratios.size());
        // Dividing by the mean takes out the common factor, which leaves 1.0 for a perfect result.
        // Channels are handled one at a time, so each may have its own factor.
        for (std::size_t i = 0; i < ratios.size(); ++i)
            EXPECT_NEAR(ratios[i] / mean, 1.0, 0.01) << "image " << i << " channel " << c;
    }
    // Without exposure, nothing is taken out.
    BlendOptions off = options(false);
    off.exposure = false;
    const Blended plain = blend(set.inputs(), off);
    // An exact comparison on purpose: with exposure switched off the report must hold 1.0 itself,
    // not a fitted value close to it.
    for (const auto& gains : plain.report.gains)
        for (double g : gains) EXPECT_EQ(g, 1.0);
}

TEST_F(BlendTruth, NoStepAcrossSeamsAndBelowOpenCvsDifference) {
    const WarpedSet set =
        test::makeWarpedSet(sphere(), kPano, cameras(false), test::randomExposures(7, 23));
    const Blended out = blend(set.inputs(), options(false));
    save(out.pano, "truth_blended.png");
    save(out.seams, "truth_seams.png");
    const Mask cover = test::coverage(out.pano);
    // The truth is derived anew for each panorama it is held against, because a blend is right
    // only up to one gain per channel. Comparing with the bare sphere would count that free factor
    // as an error.
    const auto truth = test::gainedTruth(out.pano, set.sphereTruth, cover);
    const double mean = test::meanDifference(out.pano, truth, cover);

    // Across a seam against away from every seam: the difference of the
    // gradients of panorama and truth stays that of the sources' noise.
    const Mask seams = test::seamsOf(out.seams);
    // Widened by 6 pixels so that the pairs counted as away keep clear of the seams' surroundings.
    // Pairs that are neither wholly on a seam nor wholly outside this band go into neither figure.
    const Mask nearSeams = test::dilate(seams, kPano.width, kPano.height, 6);
    const int w = kPano.width;
    // The predicate gets both pixels of a pair and admits it only if both are marked in the seam
    // mask. Taking the truth's gradient off keeps real edges in the picture from passing for
    // seams.
    const double atSeams =
        test::stepDifference(out.pano, truth, cover, [&](int x, int y, int qx, int qy) {
            return seams[std::size_t(y) * w + x] && seams[std::size_t(qy) * w + qx];
        });
    const double away =
        test::stepDifference(out.pano, truth, cover, [&](int x, int y, int qx, int qy) {
            return !nearSeams[std::size_t(y) * w + x] && !nearSeams[std::size_t(qy) * w + qx];
        });
    // The same with the images as they came, pasted by the same seams.
    BlendOptions none = options(false);
    none.exposure = false;
    // A single level leaves no bands to mix over different widths, so this run shows what plain
    // pasting costs and serves as the yardstick for the mean difference.
    none.levels = 1;
    const Blended pasted = blend(set.inputs(), none);
    const auto pastedTruth = test::gainedTruth(pasted.pano, set.sphereTruth, cover);
    const double pastedMean = test::meanDifference(pasted.pano, pastedTruth, cover);
    std::printf(
        "mean difference %.3f levels (without exposure and bands %.3f); gradient difference at "
        "seams %.3f, away %.3f\n",
        mean, pastedMean, atSeams, away);
    // The factor allows for noise, and the constant keeps the limit usable when the difference
    // away from seams is tiny: 1.0 away allows 1.6 at the seams, and 0.1 allows 0.43.
    EXPECT_LT(atSeams, 1.3 * away + 0.3);
    EXPECT_LT(mean, 0.5 * pastedMean);

#ifdef KV_HAVE_OPENCV_STITCHING
    std::vector<test::OpenCvView> views;
    // The loop variable must stay a reference, since the address of its image is kept. It then
    // points into set, which outlives the calls below; a copy would be gone after each round.
    for (const test::WarpedView& v : set.views) views.push_back({&v.warped, v.x, v.y});
    // The report gives the reduction as a divisor, while cv::resize in openCvRun takes a factor,
    // so a reported 4 becomes 0.25. Both pipelines then look for seams at the same scale.
    const double seamScale = 1.0 / out.report.seamScale;
    const Image theirs = test::openCvBlend(views, kPano.width, kPano.height, seamScale);
    const Image perChannel = test::openCvBlend(views, kPano.width, kPano.height, seamScale,
                                               cv::detail::ExposureCompensator::CHANNELS_BLOCKS);
    save(theirs, "truth_opencv.png");
    Mask both = cover;
    const Mask theirCover = test::coverage(theirs);
    // Pixels that only one of the two panoramas covers are dropped, so that neither result is
    // judged on places the other left out.
    for (std::size_t k = 0; k < both.size(); ++k) both[k] = both[k] && theirCover[k];
    // Fits the truth to the panorama at hand before measuring, which gives OpenCV's results the
    // same free gain per channel as ours.
    auto difference = [&](const Image& pano) {
        return test::meanDifference(pano, test::gainedTruth(pano, set.sphereTruth, both), both);
    };
    const double ours = difference(out.pano), opencv = difference(theirs),
                 opencvChannels = difference(perChannel);
    std::printf(
        "mean difference to the truth: ours %.3f, OpenCV's %.3f (per channel %.3f) levels\n", ours,
        opencv, opencvChannels);
    EXPECT_LT(ours, opencv);
    EXPECT_LT(ours, opencvChannels);
#endif
}

TEST_F(BlendTruth, DetailAwayFromSeamsStays) {
    const WarpedSet set =
        test::makeWarpedSet(sphere(), kPano, cameras(false), test::randomExposures(7, 5));
    const Blended out = blend(set.inputs(), options(false));
    // Where one image alone covers, away from the others by the blend's
    // reach, the truth is that image's view without its exposure.
    const int w = kPano.width, h = kPano.height;
    // The owner is the last image that covers a pixel, so it means something only where the count
    // is 1. Uncovered pixels keep -1.
    std::vector<int> count(std::size_t(w) * h, 0), owner(std::size_t(w) * h, -1);
    for (std::size_t i = 0; i < set.views.size(); ++i) {
        const Image& img = set.views[i].truth;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                if (img.row(y)[std::size_t(x) * 4 + 3] == 0) continue;
                // Columns wrap round the panorama but rows don't. A view at x 1400 puts its column
                // 50 at 1450 % 1440 = 10.
                const std::size_t k =
                    std::size_t(set.views[i].y + y) * w + (set.views[i].x + x) % w;
                ++count[k];
                owner[k] = int(i);
            }
    }
    Mask several(count.size());
    for (std::size_t k = 0; k < count.size(); ++k) several[k] = count[k] > 1;
    // The blend's reach doubles with each level, as each coarser band has half the resolution.
    // Five levels would give 4 << 5 = 128 pixels; anything nearer to an overlap may rightly differ
    // from the single view.
    const Mask reach = test::dilate(several, w, h, 4 << out.report.levels);
    Mask alone(count.size());
    for (std::size_t k = 0; k < count.size(); ++k) alone[k] = count[k] == 1 && !reach[k];
    auto truthAt = [&](int x, int y, int c) {
        const int i = owner[std::size_t(y) * w + x];
        const test::WarpedView& v = set.views[std::size_t(i)];
        // Undoes the wrapping above. For x 10 and a view at 1400, -1390 % 1440 stays negative in
        // C++, so the width is added to reach column 50; the second remainder brings differences
        // that were already positive back into range. Use this only where an owner is set, as -1
        // would index outside the views.
        const int lx = ((x - v.x) % w + w) % w, ly = y - v.y;
        return double(v.truth.row(ly)[std::size_t(lx) * 4 + std::size_t(c)]);
    };
    // One gain per channel between panorama and truth over those pixels.
    double gain[3];
    for (int c = 0; c < 3; ++c) {
        double a = 0, b = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (alone[std::size_t(y) * w + x]) {
                    a += test::sampleAt(out.pano, x, y, c);
                    b += truthAt(x, y, c);
                }
        // A ratio of sums rather than a mean of ratios, so dark pixels with their coarse rounding
        // weigh little and zeros do no harm. Sums of 1200 and 1000 give 1.2.
        gain[c] = a / b;
    }
    const double ours = test::detailEnergy(w, h, alone, [&](int x, int y, int c) {
        // The energy grows with brightness, so the gain has to be taken out first, or a merely
        // brighter panorama would seem to hold more detail.
        return test::sampleAt(out.pano, x, y, c) / gain[c];
    });
    const double truth = test::detailEnergy(w, h, alone, truthAt);
    std::printf("finest band's energy away from seams: %.3f, the truth's %.3f\n", ours, truth);
    // Tested on both sides: a ratio below 1 means detail was blurred away, one above 1 means some
    // was added.
    EXPECT_NEAR(ours / truth, 1.0, 0.01);
}

TEST_F(BlendTruth, VignettingIsFittedPerLens) {
    // Factors of r^2, r^4 and r^6. At r = 1 the brightness falls to 1 - 0.35 + 0.1 - 0.05 = 0.70.
    const std::array<double, 3> fall{-0.35, 0.1, -0.05};
    const WarpedSet set =
        test::makeWarpedSet(sphere(), kPano, cameras(false), test::randomExposures(7, 31, fall));
    BlendOptions o = options(false);
    o.vignetting = true;
    const Blended fitted = blend(set.inputs(true), o);
    // Seven views taken with one fall-off must give one shared fit, not seven. This is an ASSERT
    // because the next line reads the first entry.
    ASSERT_EQ(fitted.report.vignetting.size(), 1u);
    const auto& v = fitted.report.vignetting[0].coefficients;
    std::printf("fall-off found %.3f %.3f %.3f, made %.3f %.3f %.3f\n", v[0], v[1], v[2], fall[0],
                fall[1], fall[2]);
    // The curves are compared, not the coefficients, because quite different triples can describe
    // nearly the same fall-off. Adding 0.1 ten times gives slightly less than 1.0 in double, so
    // the rim is still tested.
    for (double r = 0; r <= 1.0; r += 0.1) {
        const double r2 = r * r;
        const double made = 1 + fall[0] * r2 + fall[1] * r2 * r2 + fall[2] * r2 * r2 * r2;
        const double found = 1 + v[0] * r2 + v[1] * r2 * r2 + v[2] * r2 * r2 * r2;
        EXPECT_NEAR(found / made, 1.0, 0.02) << "r " << r;
    }
    // The same inputs with only the vignetting switch left off, so the difference between the two
    // means comes from the fit alone.
    const Blended plain = blend(set.inputs(true), options(false));
    const Mask cover = test::coverage(fitted.pano);
    const double with = test::meanDifference(
        fitted.pano, test::gainedTruth(fitted.pano, set.sphereTruth, cover), cover);
    const double without = test::meanDifference(
        plain.pano, test::gainedTruth(plain.pano, set.sphereTruth, cover), cover);
    std::printf("mean difference with the fall-off taken out %.3f, without %.3f\n", with, without);
    EXPECT_LT(with, 0.75 * without);
    save(fitted.pano, "vignetting_fitted.png");
    save(plain.pano, "vignetting_left.png");
}

TEST_F(BlendTruth, AMovingObjectLandsWholeOrNotAtAll) {
    // A flat magenta square in view 3 only, where view 4 sees the same place.
    const int viewWithObject = 3;
    // In the view's own pixels: columns 320 to 353 of 400 and rows 120 to 153 of 300. That is near
    // the right edge, on the side of the next view 45 degrees further on.
    const int px0 = 320, py0 = 120, side = 34;
    const WarpedSet set =
        test::makeWarpedSet(sphere(), kPano, cameras(false), test::randomExposures(7, 3),
                            SampleType::u8, {}, [&](int i, Image* view) {
                                if (i != viewWithObject) return;
                                for (int y = py0; y < py0 + side; ++y)
                                    for (int x = px0; x < px0 + side; ++x) {
                                        // The view handed in here has three samples per pixel,
                                        // unlike the warped images, which carry alpha as a fourth.
                                        unsigned char* p = view->row(y) + std::size_t(x) * 3;
                                        p[0] = 250;
                                        p[1] = 20;
                                        p[2] = 240;
                                    }
                            });
    const Blended out = blend(set.inputs(), options(false));
    save(out.pano, "moving_object.png");
    save(out.seams, "moving_object_seams.png");
    // The square's place in the panorama, and a ring around it.
    const Camera& cam = set.views[viewWithObject].camera;
    const int w = kPano.width, h = kPano.height;
    Mask inside(std::size_t(w) * h, 0), square(std::size_t(w) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double px, py;
            // The panorama pixel is traced back into the view that holds the square. Directions
            // the camera doesn't see keep 0 in both masks.
            if (!test::project(cam, kPano.directionOf(x, y), &px, &py, 0.0)) continue;
            // Two versions of the square: this one is a pixel larger, and the one below is about
            // two pixels smaller on each side. Pixels between them lie on the resampled edge,
            // where mixed colours are normal, and are counted neither as object nor as halo.
            square[std::size_t(y) * w + x] =
                px >= px0 - 1 && px <= px0 + side && py >= py0 - 1 && py <= py0 + side;
            inside[std::size_t(y) * w + x] =
                px >= px0 + 2 && px <= px0 + side - 3 && py >= py0 + 2 && py <= py0 + side - 3;
        }
    const Mask around = test::dilate(square, w, h, 10);
    auto magenta = [&](int x, int y) {
        // Mean of red and blue less green: the painted colour gives (250 + 240) / 2 - 20 = 225,
        // and any grey gives 0.
        return 0.5 * (test::sampleAt(out.pano, x, y, 0) + test::sampleAt(out.pano, x, y, 2)) -
               test::sampleAt(out.pano, x, y, 1);
    };
    int whole = 0, none = 0, between = 0, halo = 0, ring = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::size_t k = std::size_t(y) * w + x;
            const double m = magenta(x, y);
            if (inside[k]) {
                // The wide gap between 40 and 150 leaves room for the gain applied to the
                // panorama. What falls into it is a half-transparent object, the ghost this test
                // is after.
                if (m > 150)
                    ++whole;
                else if (m < 40)
                    ++none;
                else
                    ++between;
            } else if (around[k] && !square[k]) {
                ++ring;
                if (m > 40) ++halo;
            }
        }
    std::printf("object: %d pixels whole, %d not there, %d between; %d of %d around it tinted\n",
                whole, none, between, halo, ring);
    // Without this an empty mask would pass, as 0 >= 0 holds for both counts below.
    ASSERT_GT(whole + none + between, 200);
    const int inAll = whole + none + between;
    // Either outcome is right, as the seam may go round the square on either side; only a cut or a
    // mixture fails. Of 300 pixels at least 294 must agree.
    EXPECT_TRUE(whole >= inAll * 98 / 100 || none >= inAll * 98 / 100);
    // One in a hundred may be tinted, since the photograph can have such colours itself. The
    // division rounds down, so a ring of 950 pixels allows 9.
    EXPECT_LE(halo, ring / 100);
}

TEST_F(BlendTruth, SixteenBitWithinOneLevelWhereOneImageCovers) {
    const std::vector<test::Exposure> plain(7);
    const WarpedSet set =
        test::makeWarpedSet(sphere(), kPano, cameras(false), plain, SampleType::u16);
    BlendOptions o = options(false);
    // Exposure is left out so that samples can be compared directly, with no gain to fit first.
    o.exposure = false;
    const Blended out = blend(set.inputs(), o);
    // Must stop the test on failure, because the rows are read as uint16_t below.
    ASSERT_EQ(out.pano.sampleType(), SampleType::u16);
    const int w = kPano.width, h = kPano.height;
    std::vector<int> count(std::size_t(w) * h, 0);
    for (const test::WarpedView& v : set.views)
        for (int y = 0; y < v.warped.height(); ++y)
            for (int x = 0; x < v.warped.width(); ++x)
                if (v.warped.rowAs<uint16_t>(y)[std::size_t(x) * 4 + 3] > 0)
                    ++count[std::size_t(v.y + y) * w + (v.x + x) % w];
    Mask several(count.size());
    for (std::size_t k = 0; k < count.size(); ++k) several[k] = count[k] > 1;
    const Mask reach = test::dilate(several, w, h, 4 << out.report.levels);
    int largest = 0;
    int64_t checked = 0;
    for (const test::WarpedView& v : set.views)
        for (int y = 0; y < v.warped.height(); ++y)
            for (int x = 0; x < v.warped.width(); ++x) {
                const int px = (v.x + x) % w, py = v.y + y;
                const std::size_t k = std::size_t(py) * w + px;
                const uint16_t* in = v.truth.rowAs<uint16_t>(y) + std::size_t(x) * 4;
                // Skips what the view doesn't cover, what several views share, and what lies
                // within the blend's reach of an overlap. On the rest the blender should hand the
                // samples through, alpha included.
                if (in[3] == 0 || count[k] != 1 || reach[k]) continue;
                const uint16_t* o16 = out.pano.rowAs<uint16_t>(py) + std::size_t(px) * 4;
                for (int c = 0; c < 4; ++c)
                    largest = std::max(largest, std::abs(int(o16[c]) - int(in[c])));
                ++checked;
            }
    std::printf("16-bit: %lld pixels where one image covers, largest difference %d levels\n",
                static_cast<long long>(checked), largest);
    // The largest difference starts at 0, so with no pixels checked the limit below would hold
    // without having tested anything.
    EXPECT_GT(checked, 20000);
    EXPECT_LE(largest, 1);
}

TEST_F(BlendTruth, SameBytesAtEveryThreadCountAndBandHeight) {
    const WarpedSet set =
        test::makeWarpedSet(sphere(), kPano, cameras(true), test::randomExposures(8, 41));
    const auto inputs = set.inputs();
    setThreadCount(1);
    const Blended one = blend(inputs, options(true));
    setThreadCount(7);
    const Blended seven = blend(inputs, options(true));
    BlendOptions bands = options(true);
    bands.bandRows = 80;
    // Still runs on seven threads, so it differs from the first run in both thread count and band
    // height. If only this comparison fails, look at the bands first.
    const Blended narrow = blend(inputs, bands);
    setThreadCount(0);
    const Blended all = blend(inputs, options(true));
    // Sizes come first because the loop reads b by a's height. Going row by row avoids relying on
    // the rows lying back to back in memory.
    auto same = [](const Image& a, const Image& b) {
        if (a.width() != b.width() || a.height() != b.height()) return false;
        for (int y = 0; y < a.height(); ++y)
            if (std::memcmp(a.row(y), b.row(y), a.rowBytes()) != 0) return false;
        return true;
    };
    EXPECT_TRUE(same(one.pano, seven.pano));
    EXPECT_TRUE(same(one.pano, all.pano));
    EXPECT_TRUE(same(one.pano, narrow.pano));
    EXPECT_TRUE(same(one.seams, seven.seams));
    EXPECT_TRUE(same(one.seams, all.seams));
    EXPECT_TRUE(same(one.seams, narrow.seams));
}

TEST_F(BlendTruth, SeamlessAcrossThe360DegreeSeam) {
    const WarpedSet set =
        test::makeWarpedSet(sphere(), kPano, cameras(true), test::randomExposures(8, 17));
    const Blended out = blend(set.inputs(), options(true));
    save(out.pano, "all_round.png");
    // The same set turned by half a turn comes out turned.
    std::vector<BlendInput> turned = set.inputs();
    // The shifted x may pass the width: 1000 + 720 = 1720 stands for column 280. The blender has
    // to take it round, which is why wrap is on. The panorama's edge now falls in what was the
    // middle of the picture, so any special treatment of the edge shows up as a difference.
    for (BlendInput& in : turned) in.x += kPano.width / 2;
    const Blended half = blend(turned, options(true));
    const int w = kPano.width, h = kPano.height;
    double sum = 0;
    int largest = 0;
    int64_t n = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const unsigned char* a = out.pano.row(y) + std::size_t(x) * 4;
            // The matching pixel half a turn on: column 0 is held against 720, and column 1000
            // against 280.
            const unsigned char* b = half.pano.row(y) + std::size_t((x + w / 2) % w) * 4;
            for (int c = 0; c < 4; ++c) {
                const int d = std::abs(int(a[c]) - int(b[c]));
                sum += d;
                largest = std::max(largest, d);
                ++n;
            }
        }
    std::printf("turned by half a turn: mean difference %.4f, largest %d levels\n", sum / double(n),
                largest);
    // Small differences are allowed, as the turned set isn't required to match byte for byte. The
    // mean catches a broad shift, the largest value a single bad spot.
    EXPECT_LT(sum / double(n), 0.05);
    EXPECT_LE(largest, 3);
    // Across the seam of the panorama the steps are those elsewhere.
    const Mask cover = test::coverage(out.pano);
    const auto truth = test::gainedTruth(out.pano, set.sphereTruth, cover);
    double across = 0, inside = 0;
    int64_t na = 0, ni = 0;
    for (int y = 0; y < h; ++y) {
        // The step needs a pixel on both sides of the edge, so rows where the first or last column
        // is uncovered are left out.
        if (!cover[std::size_t(y) * w] || !cover[std::size_t(y) * w + w - 1]) continue;
        for (int c = 0; c < 3; ++c) {
            // The last column's step to the first, less the truth's own step there. A panorama
            // step of 30 over an edge of 28 in the picture counts as 2, so real detail isn't taken
            // for a seam.
            across += std::fabs(
                (test::sampleAt(out.pano, w - 1, y, c) - test::sampleAt(out.pano, 0, y, c)) -
                (truth[std::size_t(y) * w + w - 1][std::size_t(c)] -
                 truth[std::size_t(y) * w][std::size_t(c)]));
            ++na;
            // The same measure on the same rows between columns 719 and 720, as the yardstick for
            // an ordinary place.
            inside += std::fabs((test::sampleAt(out.pano, w / 2 - 1, y, c) -
                                 test::sampleAt(out.pano, w / 2, y, c)) -
                                (truth[std::size_t(y) * w + w / 2 - 1][std::size_t(c)] -
                                 truth[std::size_t(y) * w + w / 2][std::size_t(c)]));
            ++ni;
        }
    }
    std::printf("step across the 360-degree seam %.3f, across the middle %.3f levels\n",
                across / double(na), inside / double(ni));
    // If no row were covered at both edges, the means would be 0 / 0, and a comparison with NaN is
    // false, so the test would fail rather than pass on nothing.
    EXPECT_LT(across / double(na), 1.5 * inside / double(ni) + 0.5);
}

}  // namespace
}  // namespace kv
