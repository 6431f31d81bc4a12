// Output pins of the plain engine and its kernels: every kernel and sample size
// renders small images under a set of run configurations (gammas, channel
// modes, wrap, alpha mask, grid, selection, sources smaller than a window,
// transparent pixels, float samples that are not numbers or infinite), and
// the bytes are reduced to one FNV-1a hash per kernel and pixel size. The
// hashes were taken from the straightforward engine and kernel loop before
// they were tuned; any change of a single output byte shows here. The engine
// is pinned with and without its lane row loops (eight lanes, four lanes), and
// the kernels of the interpolator table on their own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "kvfilters/core/transform_stack.h"
#include "kvfilters/engine/gamma.h"
#include "kvfilters/engine/interpolators.h"
#include "kvfilters/engine/resample.h"
#include "kvfilters/engine/resample_rows.h"
#include "support/service_capture.h"
#include "support/test_env.h"
#include "support/test_image.h"

namespace kv {
namespace {

using test::putSample;
using test::TestImage;

struct Fnv {
    uint64_t h = 1469598103934665603ull;
    void add(const unsigned char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    }
    void add(int32_t v) { add(reinterpret_cast<const unsigned char*>(&v), sizeof v); }
    // Float samples, every NaN as the same one: which NaN a sum of two NaNs
    // gives depends on the order in which the compiler put its operands.
    void addFloats(const unsigned char* p, std::size_t n) {
        for (std::size_t i = 0; i + 4 <= n; i += 4) {
            float f;
            std::memcpy(&f, p + i, 4);
            if (std::isnan(f)) f = std::numeric_limits<float>::quiet_NaN();
            add(reinterpret_cast<const unsigned char*>(&f), 4);
        }
    }
};

// Deterministic pseudo-random numbers (a 64-bit LCG), the same on every platform.
struct Lcg {
    uint64_t s;
    uint32_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(s >> 33);
    }
    double unit() { return next() / 2147483648.0; }  // [0, 1)
};

int bytesPerSampleOf(int32_t bits) {
    return bits <= 32 ? 1 : bits <= 64 ? 2 : 4;
}
int samplesPerPixelOf(int32_t bits) {
    return bits == 32 || bits == 64 || bits == 128 ? 4 : 3;
}

// Alpha values around the validity threshold, transparent, opaque and random.
double pinAlpha(Lcg& rng, int bps) {
    const double full = test::fullScale(bps);
    if (bps == 4 && rng.next() % 50 == 0) return std::numeric_limits<double>::quiet_NaN();
    const double threshold = bps == 1 ? 15 : bps == 2 ? 4095 : 0.0625;
    const double below = bps == 1 ? 14 : bps == 2 ? 4094 : 0.0624;
    const uint32_t pick = rng.next() % 10;
    if (pick < 5) return full;
    if (pick == 5) return 0;
    if (pick == 6) return threshold;
    if (pick == 7) return below;
    return bps == 4 ? rng.unit() : std::floor(rng.unit() * (full + 1));
}

double pinColour(Lcg& rng, int bps) {
    if (bps == 4 && rng.next() % 50 == 0)
        return rng.next() % 2 ? std::numeric_limits<double>::quiet_NaN()
                              : -std::numeric_limits<double>::infinity();
    if (bps == 4) return rng.unit() * 1.5 - 0.25;
    return std::floor(rng.unit() * (test::fullScale(bps) + 1));
}

void fillPixels(unsigned char* bytes, int pixels, int32_t bits, Lcg& rng) {
    const int bps = bytesPerSampleOf(bits), spp = samplesPerPixelOf(bits);
    for (int i = 0; i < pixels; ++i)
        for (int s = 0; s < spp; ++s) {
            const bool alpha = spp == 4 && s == 0;
            putSample(bytes + (i * spp + s) * bps, bps,
                      alpha ? pinAlpha(rng, bps) : pinColour(rng, bps));
        }
}

// centred destination -> centred source: scale 1.93, a turn of 0.41 rad, a shift
int32_t affineStep(double x, double y, double* ox, double* oy, void*) {
    const double c = 1.93 * std::cos(0.41), s = 1.93 * std::sin(0.41);
    *ox = c * x - s * y + 0.3;
    *oy = s * x + c * y - 0.7;
    return 1;
}

// rectilinear (centred pixels, focal 9) -> equirectangular (centred pixels,
// radius 64 / 2 pi), turned so that the view crosses the seam of a 64-wide source
int32_t equirectStep(double x, double y, double* ox, double* oy, void*) {
    const double focal = 9.0, radius = 64.0 / (2.0 * 3.14159265358979323846);
    *ox = radius * std::atan2(x, focal) + 30.0;
    *oy = radius * std::atan2(y, std::sqrt(x * x + focal * focal));
    return 1;
}

// centred destination (16 x 12) -> centred source (29 x 21), the whole source
// and a little beyond, corners included
int32_t fitStep(double x, double y, double* ox, double* oy, void*) {
    *ox = x * (29.6 / 16.0) + 0.21;
    *oy = y * (21.6 / 12.0) - 0.13;
    return 1;
}

// centred destination -> centred source of 3 x 2 pixels, smaller than most windows
int32_t shrinkStep(double x, double y, double* ox, double* oy, void*) {
    *ox = x * 0.15 + 0.05;
    *oy = y * 0.12;
    return 1;
}

// Fails on a diagonal band: those pixels are cleared.
int32_t bandStep(double x, double y, double* ox, double* oy, void* p) {
    affineStep(x, y, ox, oy, p);
    return std::fabs(x - y - 2.0) > 1.5;
}

struct RunConfig {
    int32_t (*step)(double, double, double*, double*, void*);
    int32_t sourceWidth, sourceHeight;
    double gamma;
    int32_t channelMode;
    uint32_t mode;
    int32_t fastTransform;
    bool selection;  // rows 2 .. 9, columns 3 .. 12 of the 16 x 12 destination
};

// clang-format off
const RunConfig kRuns[] = {
    {affineStep,   29, 21, 1.0,  0, 0,                               0, false},
    {affineStep,   29, 21, 2.2,  0, 0,                               0, false},
    {affineStep,   29, 21, 1.0,  1, 0,                               0, false},
    {affineStep,   29, 21, 1.0,  2, 0,                               0, false},
    {affineStep,   29, 21, 1.0,  3, 0,                               0, false},
    {affineStep,   29, 21, 1.0,  4, 0,                               0, false},
    {affineStep,   29, 21, 1.0,  5, 0,                               0, false},
    {affineStep,   29, 21, 1.0,  6, 0,                               0, false},
    {affineStep,   29, 21, 1.0,  7, 0,                               0, false},
    {bandStep,     29, 21, 1.0,  0, kModeAlphaMask,                  0, true},
    {affineStep,   29, 21, 1.0,  0, kModeAlphaMask,                  6, false},
    {fitStep,      29, 21, 1.0,  0, 0,                               0, false},
    {fitStep,      29, 21, 1.0,  0, kModeWrapSource,                 0, false},
    {shrinkStep,    3,  2, 1.0,  0, 0,                               0, false},
    {shrinkStep,    3,  2, 1.0,  0, kModeAlphaMask | kModeWrapSource, 0, false},
    {equirectStep, 64, 32, 1.0,  0, kModeWrapSource,                 0, false},
    {equirectStep, 64, 32, 1.8,  0, kModeWrapSource | kModeAlphaMask, 6, true},
    {equirectStep, 64, 32, 1.0,  5, kModeWrapSource,                 0, false},
    {equirectStep, 64, 32, 1.0,  0, 0,                               0, false},
    {equirectStep, 64, 32, 1.0,  0, kModeWrapSource,                40, true},
};
// clang-format on

// laneRunsOnly: only the runs that the lane row loops take part in
// (channel mode 0, gamma 1.0).
uint64_t engineHash(int32_t interpolator, int32_t bits, bool laneRunsOnly = false) {
    Fnv fnv;
    for (const RunConfig& run : kRuns) {
        if (laneRunsOnly && (run.channelMode != 0 || run.gamma != 1.0)) continue;
        const int32_t ws = run.sourceWidth, hs = run.sourceHeight;
        TestImage src(ws, hs, bits), dst(16, 12, bits);
        Lcg rng{uint64_t(bits) * 7919u + uint64_t(ws)};
        fillPixels(src.bytes(), ws * hs, bits, rng);
        dst.fill(0x5A);
        if (run.selection) dst.record.selection = PixelRect{2, 10, 3, 13};
        TransformRequest request{};
        request.source = &src.record;
        request.destination = &dst.record;
        request.interpolator = interpolator;
        request.gamma = run.gamma;
        request.mode = run.mode;
        request.fastTransform = run.fastTransform;
        TransformStep step{run.step, nullptr};
        resampleImage(&request, &step, run.channelMode, 1);
        fnv.add(request.success);
        if (bits >= 96)
            fnv.addFloats(dst.bytes(), static_cast<std::size_t>(dst.record.dataSize));
        else
            fnv.add(dst.bytes(), static_cast<std::size_t>(dst.record.dataSize));
    }
    return fnv.h;
}

// The kernel of an interpolator on random windows and fractions (0 and 0.5
// among them), every channel mode and samples per pixel, gammas 1 and 2.2.
uint64_t kernelHash(const Interpolator& entry, int bps) {
    const int32_t bitsFor[2][3] = {{24, 48, 96}, {32, 64, 128}};
    const int n = entry.kernelSize;
    Fnv fnv;
    for (double gamma : {1.0, 2.2}) {
        GammaTables tables;
        if (bps <= 2) {
            auto built = setupGamma(gamma, bps);
            EXPECT_TRUE(built.has_value());
            if (built) tables = std::move(*built);
        }
        for (int spp : {3, 4}) {
            const int32_t bits = bitsFor[spp - 3][bps == 1 ? 0 : bps == 2 ? 1 : 2];
            Lcg rng{uint64_t(n) * 131u + uint64_t(bits)};
            std::vector<unsigned char> window(static_cast<std::size_t>(n * n * spp * bps));
            std::vector<const unsigned char*> rows(static_cast<std::size_t>(n));
            for (int k = 0; k < n; ++k) rows[k] = window.data() + k * n * spp * bps;
            for (int trial = 0; trial < 12; ++trial) {
                fillPixels(window.data(), n * n, bits, rng);
                const double fx = trial == 0 ? 0.0 : trial == 1 ? 0.5 : rng.unit();
                const double fy = trial == 0 ? 0.0 : trial == 2 ? 0.5 : rng.unit();
                for (int32_t mode = 0; mode <= 7; ++mode) {
                    unsigned char pixel[16];
                    std::memset(pixel, 0x5A, sizeof pixel);
                    kernelFor(entry, bps)(pixel, rows.data(), fx, fy, mode, spp,
                                          bps <= 2 ? &tables : nullptr);
                    if (bps == 4)
                        fnv.addFloats(pixel, sizeof pixel);
                    else
                        fnv.add(pixel, sizeof pixel);
                }
            }
        }
    }
    return fnv.h;
}

class ResamplePins : public test::InTempFolder {};

// centred point -> the point shifted by (dx, dy) in a parameter block; fails
// where x + y exceeds a limit.
struct Shift {
    double dx, dy, limit;
};
int32_t shiftStep(double x, double y, double* ox, double* oy, void* p) {
    const auto* s = static_cast<const Shift*>(p);
    *ox = x + s->dx;
    *oy = y + s->dy;
    return x + y <= s->limit;
}

// Stacks as the step of a run (one step, several, nested, a step that fails
// for some points, none at all) render what the stack evaluator gives when
// the run calls it for every point through a wrapper the engine cannot see
// through.
TEST_F(ResamplePins, StacksRenderWhatTheStackEvaluatorGives) {
    Shift a{0.4, -0.3, 1e9}, b{-1.1, 0.7, 6.0}, c{0.25, 0.5, 1e9};
    const TransformStep none[] = {{nullptr, nullptr}};
    const TransformStep one[] = {{affineStep, nullptr}, {nullptr, nullptr}};
    const TransformStep inner[] = {{shiftStep, &b}, {affineStep, nullptr}, {nullptr, nullptr}};
    const TransformStep nested[] = {{shiftStep, &a},
                                    {execStack, const_cast<TransformStep*>(inner)},
                                    {shiftStep, &c},
                                    {nullptr, nullptr}};
    const TransformStep* stacks[] = {none, one, inner, nested};
    for (const TransformStep* stack : stacks)
        for (int32_t gridStep : {0, 6})
            for (int32_t bits : {24, 64}) {
                std::vector<unsigned char> outputs[2];
                for (int opaque = 0; opaque < 2; ++opaque) {
                    TestImage src(29, 21, bits), dst(16, 12, bits);
                    Lcg rng{uint64_t(bits)};
                    fillPixels(src.bytes(), 29 * 21, bits, rng);
                    dst.fill(0x5A);
                    TransformRequest request{};
                    request.source = &src.record;
                    request.destination = &dst.record;
                    request.interpolator = 1;
                    request.gamma = 1.0;
                    request.fastTransform = gridStep;
                    // A function that is not execStack, calling execStack.
                    const auto wrapper = [](double x, double y, double* ox, double* oy,
                                            void* p) -> int32_t {
                        return execStack(x, y, ox, oy, p);
                    };
                    const TransformStep step{opaque ? +wrapper : execStack,
                                             const_cast<TransformStep*>(stack)};
                    resampleImage(&request, &step, 0, 1);
                    EXPECT_EQ(request.success, 1);
                    outputs[opaque] = dst.copy();
                }
                EXPECT_EQ(outputs[0], outputs[1]) << "grid " << gridStep << ", " << bits << " bits";
            }
}

// Rows: interpolators 0 .. 7; columns: 24, 32, 48, 64, 96, 128 bits per pixel.
// clang-format off
const uint64_t kEnginePins[8][6] = {
    {15864580095894704403u, 17950223955830444107u, 18242553421919355237u, 7092696563531965020u, 863924508610106278u, 12109851615657009409u},
    {10148755647041573317u, 9734788716233280397u, 3385101575390012720u, 3244662610306109119u, 6744324202544598588u, 5528769571743143573u},
    {4102241375984562030u, 1740467559995643015u, 18390160366846336998u, 815924807259360154u, 1807546831064881149u, 17119999740353291039u},
    {2096886674734844153u, 2306869041395604268u, 7799944787862404247u, 10417854610906272189u, 13594874839113440400u, 10667118537635516504u},
    {17736453035010327641u, 2519062348250589378u, 5995946325292066695u, 15418339105335797312u, 5067913250466377986u, 8702828437125101273u},
    {16594798433756124247u, 13993517309348606190u, 5540713620045639701u, 16855135118043921040u, 15528907205349872490u, 14309682163445736072u},
    {8846189051394273915u, 16124639139490202511u, 4766725810653790669u, 13677057879740920672u, 3343399153133958667u, 10650922044691876859u},
    {10296082127690412710u, 2500543202038409962u, 2779293813348232652u, 2704085158642361304u, 11255797874931959084u, 692574917138896600u},
};
// Rows: interpolators 0 .. 7; columns: 1, 2, 4 bytes per sample.
const uint64_t kKernelPins[8][3] = {
    {10580548351755225318u, 1219761938527599858u, 17571084006659963459u},
    {7331542477456307540u, 11970621753735626324u, 3354984227921131299u},
    {5824011167929179201u, 5364367450472688314u, 8105237974479984087u},
    {2825349008292689773u, 3594404888852373463u, 16916957878150338083u},
    {15134711106676887664u, 7110054908045940910u, 1455428381770062551u},
    {3925147447320146985u, 2632502867107330444u, 16743797215859109247u},
    {2487394981010740191u, 17310602215076024735u, 17837274903372364927u},
    {15248813807114172013u, 5921960429352093503u, 13055502624247841635u},
};
// clang-format on

TEST_F(ResamplePins, EngineOutputsByKernelAndPixelSize) {
    const int32_t bitsList[6] = {24, 32, 48, 64, 96, 128};
    for (int32_t number = 0; number < kPlainInterpolatorCount; ++number)
        for (int b = 0; b < 6; ++b)
            EXPECT_EQ(engineHash(number, bitsList[b]), kEnginePins[number][b])
                << interpolators[number].shortName << " " << bitsList[b] << " bits";
}

// Where the processor has the lane row loops, the plain ones and the
// four-lane ones write the same bytes as the widest (which the pins above
// hold).
TEST_F(ResamplePins, PlainRowLoopsWriteWhatTheLaneLoopsWrite) {
    const bool previous = detail::laneLoopsEnabled;
    const bool previousWide = detail::wideLaneLoopsEnabled;
    for (int32_t number = 0; number < kPlainInterpolatorCount; ++number)
        for (int32_t bits : {24, 32, 48, 64}) {
            detail::laneLoopsEnabled = previous;
            detail::wideLaneLoopsEnabled = previousWide;
            const uint64_t lanes = engineHash(number, bits, true);
            detail::wideLaneLoopsEnabled = false;
            EXPECT_EQ(engineHash(number, bits, true), lanes)
                << interpolators[number].shortName << " " << bits << " bits, four lanes";
            detail::laneLoopsEnabled = false;
            EXPECT_EQ(engineHash(number, bits, true), lanes)
                << interpolators[number].shortName << " " << bits << " bits, plain";
        }
    detail::laneLoopsEnabled = previous;
    detail::wideLaneLoopsEnabled = previousWide;
}

// The bytes of one larger run (a 160 x 120 destination from a random 200 x
// 150 source, turned and scaled, with the alpha mask): every way a lane loop
// takes a pixel (two at a time, alone, over an edge, with transparent
// pixels, cleared) next to every other, in long rows.
std::vector<unsigned char> largerRun(int32_t interpolator, int32_t bits) {
    constexpr int32_t ws = 200, hs = 150;
    TestImage src(ws, hs, bits), dst(160, 120, bits);
    Lcg rng{uint64_t(bits) * 31u + uint64_t(interpolator)};
    fillPixels(src.bytes(), ws * hs, bits, rng);
    dst.fill(0x5A);
    TransformRequest request{};
    request.source = &src.record;
    request.destination = &dst.record;
    request.interpolator = interpolator;
    request.gamma = 1.0;
    request.mode = kModeAlphaMask;
    TransformStep step{affineStep, nullptr};
    resampleImage(&request, &step, 0, 1);
    const unsigned char* bytes = dst.bytes();
    return {bytes, bytes + dst.record.dataSize};
}

TEST_F(ResamplePins, LaneRowLoopsWriteThePlainBytesOnALargerImage) {
    const bool previous = detail::laneLoopsEnabled;
    const bool previousWide = detail::wideLaneLoopsEnabled;
    for (int32_t number = 0; number < kPlainInterpolatorCount; ++number)
        for (int32_t bits : {24, 32, 48, 64}) {
            detail::laneLoopsEnabled = false;
            const std::vector<unsigned char> plain = largerRun(number, bits);
            detail::laneLoopsEnabled = previous;
            detail::wideLaneLoopsEnabled = false;
            EXPECT_TRUE(largerRun(number, bits) == plain)
                << interpolators[number].shortName << " " << bits << " bits, four lanes";
            detail::wideLaneLoopsEnabled = previousWide;
            EXPECT_TRUE(largerRun(number, bits) == plain)
                << interpolators[number].shortName << " " << bits << " bits, widest";
        }
    detail::laneLoopsEnabled = previous;
    detail::wideLaneLoopsEnabled = previousWide;
}

TEST(ResamplePinsKernels, KernelOutputsBySampleSize) {
    const int bpsList[3] = {1, 2, 4};
    for (int32_t number = 0; number < kPlainInterpolatorCount; ++number)
        for (int b = 0; b < 3; ++b)
            EXPECT_EQ(kernelHash(interpolators[number], bpsList[b]), kKernelPins[number][b])
                << interpolators[number].shortName << " " << bpsList[b] << " bytes";
}

}  // namespace
}  // namespace kv
