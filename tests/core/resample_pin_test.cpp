// Output pins of the plain engine and its kernels: every kernel and sample size
// renders small images under a set of run configurations (gammas, channel
// modes, wrap, alpha mask, grid, selection, transparent pixels), and the bytes
// are reduced to one FNV-1a hash per kernel and pixel size. The hashes were
// taken from the straightforward kernel loop before it was tuned; any change
// of a single output byte shows here. The same is done for the kernels called
// directly through the interpolator table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/resample_fixtures.h"
#include "kvfilters/core/gamma.h"
#include "kvfilters/core/interpolators.h"
#include "kvfilters/core/resample.h"

namespace kv {
namespace {

using testing::putSample;
using testing::TestImage;

struct Fnv {
    uint64_t h = 1469598103934665603ull;
    void add(const unsigned char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    }
    void add(int32_t v) { add(reinterpret_cast<const unsigned char*>(&v), sizeof v); }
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
    const double full = testing::fullScale(bps);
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
    if (bps == 4) return rng.unit() * 1.5 - 0.25;
    return std::floor(rng.unit() * (testing::fullScale(bps) + 1));
}

void fillPixels(unsigned char* bytes, int pixels, int32_t bits, Lcg& rng) {
    const int bps = bytesPerSampleOf(bits), spp = samplesPerPixelOf(bits);
    for (int i = 0; i < pixels; ++i)
        for (int s = 0; s < spp; ++s) {
            const bool alpha = spp == 4 && s == 0;
            putSample(bytes + (i * spp + s) * bps, bps, alpha ? pinAlpha(rng, bps) : pinColour(rng, bps));
        }
}

// centred destination -> centred source: scale 1.37, a turn of 0.41 rad, a shift
int32_t affineStep(double x, double y, double* ox, double* oy, void*) {
    const double c = 1.37 * std::cos(0.41), s = 1.37 * std::sin(0.41);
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

// Fails on a diagonal band: those pixels are cleared.
int32_t bandStep(double x, double y, double* ox, double* oy, void* p) {
    affineStep(x, y, ox, oy, p);
    return std::fabs(x - y - 2.0) > 1.5;
}

struct RunConfig {
    int32_t (*step)(double, double, double*, double*, void*);
    bool equirect;  // 64 x 32 source, else 29 x 21
    double gamma;
    int32_t channelMode;
    uint32_t mode;
    int32_t fastTransform;
    bool selection;  // rows 2 .. 14, columns 3 .. 19 of the 24 x 18 destination
};

// clang-format off
const RunConfig kRuns[] = {
    {affineStep,   false, 1.0,  0, 0,                               0, false},
    {affineStep,   false, 2.2,  0, 0,                               0, false},
    {affineStep,   false, 1.0,  1, 0,                               0, false},
    {affineStep,   false, 1.0,  2, 0,                               0, false},
    {affineStep,   false, 1.0,  3, 0,                               0, false},
    {affineStep,   false, 1.0,  4, 0,                               0, false},
    {affineStep,   false, 1.0,  5, 0,                               0, false},
    {affineStep,   false, 1.0,  6, 0,                               0, false},
    {affineStep,   false, 1.0,  7, 0,                               0, false},
    {bandStep,     false, 1.0,  0, kModeAlphaMask,                  0, true},
    {affineStep,   false, 0.45, 0, kModeAlphaMask,                  6, false},
    {equirectStep, true,  1.0,  0, kModeWrapSource,                 0, false},
    {equirectStep, true,  1.8,  0, kModeWrapSource,                 0, true},
    {equirectStep, true,  1.0,  5, kModeWrapSource,                 0, false},
    {equirectStep, true,  1.0,  0, 0,                               0, false},
    {equirectStep, true,  1.0,  0, kModeWrapSource,                40, false},
};
// clang-format on

uint64_t engineHash(int32_t interpolator, int32_t bits) {
    Fnv fnv;
    for (const RunConfig& run : kRuns) {
        const int32_t ws = run.equirect ? 64 : 29, hs = run.equirect ? 32 : 21;
        TestImage src(ws, hs, bits), dst(24, 18, bits);
        Lcg rng{uint64_t(bits) * 7919u + (run.equirect ? 1u : 0u)};
        fillPixels(src.bytes(), ws * hs, bits, rng);
        dst.fill(0x5A);
        if (run.selection) dst.record.selection = PixelRect{2, 15, 3, 20};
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
        if (bps <= 2) {
            EXPECT_EQ(setupGamma(gamma, bps), 0);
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
                    kernelFor(entry, bps)(pixel, rows.data(), fx, fy, mode, spp);
                    fnv.add(pixel, sizeof pixel);
                }
            }
        }
    }
    freeGamma();
    return fnv.h;
}

class ResamplePins : public testing::InTempFolder {};

// Rows: interpolators 0 .. 7; columns: 24, 32, 48, 64, 96, 128 bits per pixel.
// clang-format off
const uint64_t kEnginePins[8][6] = {
    {4081999234765455998u, 2741953800885421089u, 6967011570403277632u, 4212217734880724286u, 8452454099313874742u, 7524195909338268629u},
    {996124012063760477u, 4438699854340843393u, 13086368844000550943u, 7702322760914369852u, 108124360601192148u, 698224851143706404u},
    {10230525661434379749u, 9258358368863451912u, 9051038477310397914u, 4560464713495340799u, 4725797729191467543u, 8063950714335089981u},
    {1152990753248134106u, 15527702846413496403u, 812928849374773193u, 5064178277023378808u, 12202080042396972035u, 8152272312708500133u},
    {15668350802460019676u, 15246353725322284374u, 13305811564616665107u, 5598360961084113087u, 10019842917238022950u, 9834485989122067568u},
    {881780808708148963u, 10928868407787227959u, 6323921689598335441u, 4739915967018868084u, 9741452192954726728u, 5525207392085650735u},
    {13832150349037510493u, 8273750463505564521u, 1266698810543061807u, 4674056601297086530u, 6760605773692292739u, 6223437393652252674u},
    {10142813217855395513u, 9435193024908744299u, 11192758597696653711u, 12606396539522119489u, 6719092744059527811u, 15899805386586883774u},
};
// Rows: interpolators 0 .. 7; columns: 1, 2, 4 bytes per sample.
const uint64_t kKernelPins[8][3] = {
    {10580548351755225318u, 1219761938527599858u, 15937068650078206571u},
    {7331542477456307540u, 11970621753735626324u, 8626928615460845699u},
    {5824011167929179201u, 5364367450472688314u, 15471495860538257955u},
    {2825349008292689773u, 3594404888852373463u, 17286487168785029559u},
    {15134711106676887664u, 7110054908045940910u, 1639098259644896999u},
    {3925147447320146985u, 2632502867107330444u, 6510001906596049927u},
    {2487394981010740191u, 17310602215076024735u, 7950863103675661715u},
    {15248813807114172013u, 5921960429352093503u, 9160472441130639447u},
};
// clang-format on

TEST_F(ResamplePins, EngineOutputsByKernelAndPixelSize) {
    const int32_t bitsList[6] = {24, 32, 48, 64, 96, 128};
    for (int32_t number = 0; number < kPlainInterpolatorCount; ++number)
        for (int b = 0; b < 6; ++b)
            EXPECT_EQ(engineHash(number, bitsList[b]), kEnginePins[number][b])
                << interpolators[number].shortName << " " << bitsList[b] << " bits";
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
