// Runs of different tools overlapping in one process, on two threads: each
// keeps its own gamma tables, grid and morph search state, so every result is
// the bytes of the same run made alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kvfilters/assembly/adjust.h"
#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/threads.h"
#include "kvfilters/engine/gamma.h"
#include "kvfilters/filters/remap.h"
#include "support/adjust_options.h"
#include "support/test_image.h"

namespace kv {
namespace {

using test::TestImage;

// A picture with every sample value in use and edges in all directions.
void paint(TestImage& image, int32_t seed) {
    const int32_t spp = image.record.bitsPerPixel / (image.record.bitsPerPixel >= 48 ? 16 : 8);
    const double top = image.record.bitsPerPixel >= 48 ? 65535.0 : 255.0;
    for (int32_t r = 0; r < image.record.height; ++r)
        for (int32_t c = 0; c < image.record.width; ++c)
            for (int32_t s = 0; s < spp; ++s) {
                const bool alpha = spp == 4 && s == 0;
                const double v =
                    alpha ? ((c / 7 + r / 5) % 9 == 0 ? 0.0 : top)
                          : top * (0.5 + 0.45 * std::sin(0.071 * c * (s + 1) + 0.053 * r + seed) *
                                             std::cos(0.037 * r * (s + 2) - 0.029 * c));
                image.setSample(c, r, s, std::round(v));
            }
}

// One tool run on its own images; the result's bytes, empty when it failed.
using ToolRun = std::function<std::vector<unsigned char>()>;

// Remap of a normal lens view to a cylinder: 8 bits, gamma 2.2, spline36.
ToolRun remapRun() {
    return [] {
        TestImage source(160, 120, 24), result;
        paint(source, 1);
        RemapPrefs options;
        setRemapDefaults(&options);
        options.from = 0;
        options.to = 1;
        options.hfov = 80;
        TransformRequest request = test::toolRequest(&source.record, &result.record, 2, 3, 2);
        request.gamma = 2.2;
        remap(&request, &options);
        return request.success == 1 ? result.copy() : std::vector<unsigned char>{};
    };
}

// A morphed insert of a 16-bit view with alpha on the grid of step 6, whose
// intervals must not cross the morph triangles' edges: gamma 1.8, bilinear.
ToolRun morphedInsertRun() {
    return [] {
        TestImage view(120, 90, 64), pano;
        paint(view, 2);
        AdjustPrefs options = test::panoramaViewOptions(kAdjustInsert);
        options.pano.width = 360;
        options.pano.height = 180;
        options.image.yaw = 20;
        options.image.pitch = 10;
        // Two triangles over the whole panorama; the first one's second corner
        // moves. The tool releases the lists (std::free), as the script
        // reader's.
        const double start[12] = {-250, -150, 250, -150, 250, 150, -250, -150, 250, 150, -250, 150};
        const double end[12] = {-250, -150, 236, -139, 250, 150, -250, -150, 250, 150, -250, 150};
        options.morphStart = static_cast<double*>(std::malloc(sizeof start));
        options.morphEnd = static_cast<double*>(std::malloc(sizeof end));
        std::memcpy(options.morphStart, start, sizeof start);
        std::memcpy(options.morphEnd, end, sizeof end);
        options.morphCount = 2;
        TransformRequest request = test::toolRequest(&view.record, &pano.record, 5, 3, 16);
        request.gamma = 1.8;
        request.fastTransform = 6;
        adjust(&request, &options);
        return request.success == 1 ? pano.copy() : std::vector<unsigned char>{};
    };
}

// An anti-aliased extract out of an 8-bit panorama: gamma 2.2, Lanczos 2.
ToolRun antialiasedExtractRun() {
    return [] {
        TestImage pano(480, 240, 32), view;
        paint(pano, 3);
        AdjustPrefs options = test::panoramaViewOptions(kAdjustExtract);
        options.image.width = 100;
        options.image.height = 80;
        options.image.hfov = 70;
        options.image.yaw = -30;
        TransformRequest request = test::toolRequest(&pano.record, &view.record, 20, 3, 17);
        request.gamma = 2.2;
        adjust(&request, &options);
        return request.success == 1 ? view.copy() : std::vector<unsigned char>{};
    };
}

TEST(OverlappingRuns, TwoToolsOnTwoThreadsGiveTheirSingleRunBytes) {
    setThreadCount(4);
    const ToolRun runs[] = {remapRun(), morphedInsertRun(), antialiasedExtractRun()};
    std::vector<std::vector<unsigned char>> alone;
    for (const ToolRun& run : runs) {
        alone.push_back(run());
        ASSERT_FALSE(alone.back().empty());
    }
    EXPECT_EQ(liveGammaTables(), 0);

    // Thread one alternates the remap and the extract, thread two inserts:
    // the runs overlap all the time, one of them on the pool, the other on
    // its own thread.
    constexpr int kRounds = 12;
    std::atomic<int> mismatches[3] = {0, 0, 0};
    std::thread first([&] {
        for (int k = 0; k < kRounds; ++k) {
            const int which = k % 2 == 0 ? 0 : 2;
            if (runs[which]() != alone[which]) ++mismatches[which];
        }
    });
    std::thread second([&] {
        for (int k = 0; k < kRounds; ++k)
            if (runs[1]() != alone[1]) ++mismatches[1];
    });
    first.join();
    second.join();
    setThreadCount(0);
    EXPECT_EQ(mismatches[0], 0) << "remap";
    EXPECT_EQ(mismatches[1], 0) << "morphed insert";
    EXPECT_EQ(mismatches[2], 0) << "anti-aliased extract";
    EXPECT_EQ(liveGammaTables(), 0);
}

}  // namespace
}  // namespace kv
