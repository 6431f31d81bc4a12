// Renderings through the builders' stacks as the insert and extract runs make
// them (plain and anti-aliased, with and without a lens correction): with the
// row forms they stay within one level of the rendering point by point, and
// their bytes are pinned. The hashes were taken with the row forms, which give
// the same bits on every x86-64 processor; without row forms (another kind of
// processor) the renderings are those point by point and the pins are not
// checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kvfilters/core/transform_request.h"
#include "kvfilters/core/transform_stack.h"
#include "kvfilters/engine/resample.h"
#include "kvfilters/engine/resample_common.h"
#include "kvfilters/geometry/row_table.h"
#include "kvfilters/geometry/stack_builders.h"
#include "support/test_env.h"
#include "support/test_image.h"

namespace kv {
namespace {

using test::TestImage;

struct Fnv {
    uint64_t h = 1469598103934665603ull;
    void add(const unsigned char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    }
};

struct RenderCase {
    const char* name;
    bool extract;  // a view out of the panorama; else the image into it
    int32_t imageFormat;
    double imageFov;
    int32_t panoFormat;
    double panoFov;
    bool corrected;  // radial polynomial, centre shifts and shear
    int32_t interpolator;
    int32_t bitsPerPixel;
    uint64_t pin;
};

// clang-format off
constexpr RenderCase kCases[] = {
    {"extract_rectilinear",  true,   0,  90.0, 4, 360.0, false,  2, 24, 0x83c4857b4b3b5711ull},
    {"insert_rectilinear",   false,  0,  90.0, 4, 360.0, false,  5, 24, 0x9ab19c0640178f25ull},
    {"extract_fisheye",      true,   3, 180.0, 4, 360.0, true,   2, 48, 0x1cbd36ce9345e7caull},
    {"insert_equisolid",     false, 21, 150.0, 4, 360.0, true,   1, 32, 0x41d1b95fca8fa9ebull},
    {"extract_cylindrical",  true,   1, 120.0, 1, 200.0, false,  0, 24, 0x8c6f34c04fc67669ull},
    {"extract_equisolid_aa", true,  21, 150.0, 4, 360.0, false, 21, 32, 0x866f556dd29cfcf4ull},
    {"insert_rectilinear_aa",false,  0,  90.0, 4, 360.0, true,  14, 24, 0xbd5a4c8f13ad3db7ull},
};
// clang-format on

// A smooth pattern with some texture, so that every kernel has work; opaque
// alpha first where the pixel size has it.
void fillPattern(TestImage& image) {
    const int32_t w = image.record.width, h = image.record.height;
    const int32_t spp = image.layout()->samplesPerPixel;
    const double full = test::fullScale(image.layout()->bytesPerSample);
    for (int32_t r = 0; r < h; ++r) {
        for (int32_t c = 0; c < w; ++c) {
            const double v = 0.5 + 0.25 * std::sin(c * 0.13) * std::cos(r * 0.21) +
                             0.2 * std::sin((c + 2 * r) * 0.71);
            const int32_t first = spp == 4 ? 1 : 0;
            if (first) image.setSample(c, r, 0, full);
            image.setSample(c, r, first, std::floor(full * v));
            image.setSample(c, r, first + 1, std::floor(full * (1.0 - v)));
            image.setSample(c, r, first + 2, std::floor(full * ((c ^ r) & 0xff) / 255.0));
        }
    }
}

struct Rendering {
    std::vector<unsigned char> bytes;
    int32_t success = -1;
};

Rendering render(const RenderCase& c, bool rows) {
    ImageRecord image = test::emptyRecord(160, 120, 0);
    image.format = c.imageFormat;
    image.hfov = c.imageFov;
    image.yaw = 30.0;
    image.pitch = 10.0;
    image.roll = 5.0;
    if (c.corrected) {
        CorrectPrefs& k = image.correction;
        k.radial = 1;
        for (auto& channel : k.radial_params) {
            const double radial[5] = {0.95, 0.02, -0.03, 0.06, 1000.0};
            std::copy(radial, radial + 5, channel);
        }
        k.horizontal = k.vertical = 1;
        for (int ch = 0; ch < 3; ++ch) {
            k.horizontal_params[ch] = 1.5;
            k.vertical_params[ch] = -0.75;
        }
        k.shear = 1;
        k.shear_x = 2.0;
        k.shear_y = -1.0;
    }
    ImageRecord pano = test::emptyRecord(400, 200, 0);
    pano.format = c.panoFormat;
    pano.hfov = c.panoFov;

    TransformParams fp{}, ip{};
    TransformStep forward[kStackEntries]{}, inverse[kStackEntries]{};
    SetMakeParams(forward, &fp, &image, &pano, 0);
    frameInvMakeParams(inverse, &ip, &image, &pano, 0);
    if (!rows) setRowFormLookup(nullptr);

    const ImageRecord& from = c.extract ? pano : image;
    const ImageRecord& to = c.extract ? image : pano;
    TestImage source(from.width, from.height, c.bitsPerPixel);
    TestImage destination(to.width, to.height, c.bitsPerPixel);
    fillPattern(source);
    destination.fill(0x5A);
    TransformRequest request = test::toolRequest(&source.record, &destination.record,
                                                 c.interpolator, 0, c.extract ? 17 : 16);
    const TransformStep forwardStep{execStack, forward};
    const TransformStep inverseStep{execStack, inverse};
    // The run maps its rows through row forms, or none at all.
    EXPECT_EQ(detail::pointMap(c.extract ? inverseStep : forwardStep).rowSteps > 0,
              rows && rowTargetAvailable(RowTarget::Sse2));
    if (c.extract)
        transformImage(&request, &inverseStep, &forwardStep, 0, 1);
    else
        transformImage(&request, &forwardStep, &inverseStep, 0, 1);
    installGeometryRowForms();
    return {destination.copy(), request.success};
}

class RowFormRenderings : public test::InTempFolder,
                          public testing::WithParamInterface<RenderCase> {};

TEST_P(RowFormRenderings, StayWithinALevelOfThePointByPointRenderingAndArePinned) {
    const RenderCase& c = GetParam();
    const Rendering fast = render(c, true);
    const Rendering exact = render(c, false);
    ASSERT_EQ(fast.success, 1);
    ASSERT_EQ(exact.success, 1);
    ASSERT_EQ(fast.bytes.size(), exact.bytes.size());

    const int32_t bytesPerSample = c.bitsPerPixel == 48 ? 2 : 1;
    std::size_t differing = 0;
    int32_t largest = 0;
    for (std::size_t i = 0; i < fast.bytes.size(); i += bytesPerSample) {
        int32_t a = fast.bytes[i], b = exact.bytes[i];
        if (bytesPerSample == 2) {
            a |= fast.bytes[i + 1] << 8;
            b |= exact.bytes[i + 1] << 8;
        }
        differing += a != b;
        largest = std::max(largest, std::abs(a - b));
    }
    const std::size_t samples = fast.bytes.size() / bytesPerSample;
    EXPECT_LE(largest, 1);
    EXPECT_LE(differing, samples / 1000);
    std::printf("%s: %zu of %zu samples differ, by %d at most\n", c.name, differing, samples,
                largest);

    Fnv fnv;
    fnv.add(fast.bytes.data(), fast.bytes.size());
    if (rowTargetAvailable(RowTarget::Sse2)) {
        EXPECT_EQ(fnv.h, c.pin) << std::hex << "0x" << fnv.h << "ull";
    }
}

INSTANTIATE_TEST_SUITE_P(BuilderStacks, RowFormRenderings, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RenderCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace kv
