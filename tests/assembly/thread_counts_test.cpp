// Every tool gives the same bytes at every thread count: remap (with and
// without the grid), perspective, correct with luminance dither and passes
// per channel, extract, insert merged with a buffer (blend and paste, with
// colour correction), and anti-aliased runs, at 1, 2, 7 and all cores'
// threads; the progress reports are the same too, and so is what a cancel
// leaves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kvfilters/assembly/adjust.h"
#include "kvfilters/assembly/buffer_merge.h"
#include "kvfilters/io/psd.h"
#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/core/threads.h"
#include "kvfilters/core/turn_view_prefs.h"
#include "kvfilters/filters/correct.h"
#include "kvfilters/filters/remap.h"
#include "kvfilters/filters/turn_view.h"
#include "kvfilters/platform/temp_file.h"
#include "support/adjust_options.h"
#include "support/service_capture.h"
#include "support/test_env.h"
#include "support/test_image.h"

namespace kv {
namespace {

using test::ServiceRecorder;
using test::TestImage;

// 1, 2, 7 and one per core (at least 3, so that a machine of few cores still
// runs many).
std::vector<int32_t> threadCounts() {
    // Count 0 and an unset KV_THREADS come before the query, so neither a count left by earlier
    // code nor the environment decides the last entry. The variable stays unset until the function
    // returns.
    setThreadCount(0);
    test::ScopedEnv unset("KV_THREADS", nullptr);
    // With 2 cores the list is {1, 2, 7, 3}, with 16 it is {1, 2, 7, 16}. The entry for 1 must
    // stay first, as the caller measures the others against it.
    const int32_t cores = std::max<int32_t>(threadCount(), 3);
    return {1, 2, 7, cores};
}

// A smooth field with texture and, with alpha, a few transparent pixels.
void paint(TestImage& image) {
    const int32_t spp = image.layout()->samplesPerPixel;
    const bool alpha = spp == 4;
    const double full = test::fullScale(image.layout()->bytesPerSample);
    for (int32_t r = 0; r < image.record.height; ++r)
        for (int32_t c = 0; c < image.record.width; ++c)
            for (int32_t s = 0; s < spp; ++s) {
                // The waves give 0.2 to 0.8 and the texture adds between -0.075 and about 0.066,
                // so v stays within 0.125 and 0.867 and needs no clamp before it is scaled.
                double v = 0.5 + 0.3 * std::sin(c * 0.05 * (s + 1) + r * 0.031) +
                           0.15 * (((c * 7 + r * 13 + s * 5) % 17) / 17.0 - 0.5);
                // Alpha is sample 0 here, ahead of the colours, and replaces the value just worked
                // out. As 97 is prime and does not divide 31, one pixel in each run of 97 along a
                // row is transparent: in row 0 these are columns 0, 97, 194 and so on.
                if (alpha && s == 0) v = (c * 31 + r * 17) % 97 == 0 ? 0.0 : 1.0;
                image.setSample(c, r, s, std::floor(v * full));
            }
}

// Copies all dataSize bytes, whatever they hold, so the result outlives the record. A record
// without pixels gives an empty vector, which the comparison refuses in its reference run.
std::vector<unsigned char> bytesOf(const ImageRecord& record) {
    if (!record.data || !*record.data) return {};
    return {*record.data, *record.data + record.dataSize};
}

// What a run gives: the destination's bytes, the progress calls and the
// messages.
struct Result {
    // Stays -1 when a tool gives up before its last step, so such a run cannot pass for a
    // successful one.
    int32_t success = -1;
    std::vector<unsigned char> bytes;
    std::vector<std::pair<int32_t, std::string>> progress;
    std::vector<std::string> messages;
    bool operator==(const Result&) const = default;
};

using Tool = std::function<Result(int cancelAt)>;

// Runs the tool once per count and holds each result against results[0], the run on one thread.
// The tool must build its images, options and random seed afresh in each call, or state carried
// over from one run would show up as a difference. A negative cancelAt means a run to the end.
void expectSameAtEveryCount(const char* name, const Tool& tool, int cancelAt = -1) {
    std::vector<Result> results;
    for (int32_t count : threadCounts()) {
        setThreadCount(count);
        results.push_back(tool(cancelAt));
    }
    setThreadCount(0);
    // Without this, runs that all gave nothing would compare equal and pass.
    ASSERT_FALSE(results[0].bytes.empty()) << name;
    // A cancelled run has no fixed outcome to meet here: its success value need only be the same
    // at every count.
    if (cancelAt < 0) {
        EXPECT_EQ(results[0].success, 1) << name;
    }
    for (std::size_t i = 1; i < results.size(); ++i) {
        EXPECT_EQ(results[i].success, results[0].success) << name << " at " << i;
        // Compared as a bool so that a failure does not print pixel bytes. The number after "at"
        // is the index in the list of counts, not the count: "at 2" means 7 threads.
        EXPECT_TRUE(results[i].bytes == results[0].bytes) << name << " at " << i;
        EXPECT_EQ(results[i].progress, results[0].progress) << name << " at " << i;
        EXPECT_EQ(results[i].messages, results[0].messages) << name << " at " << i;
    }
}

// Gathers copies only, since the images and the recorder are locals of the tool and are gone once
// it returns.
Result finish(const TransformRequest& request, const ImageRecord& destination,
              const ServiceRecorder& services) {
    Result r;
    r.success = request.success;
    r.bytes = bytesOf(destination);
    r.progress = services.progress;
    r.messages = services.messages;
    return r;
}

Tool remapTool(int32_t interpolator, int32_t fastTransform, int32_t bits) {
    // Captured by value: the closure runs after remapTool has returned, when its parameters no
    // longer exist.
    return [=](int cancelAt) {
        TestImage source(360, 180, bits);
        paint(source);
        source.record.format = 4;
        TestImage destination;
        ServiceRecorder services;
        services.cancelAt = cancelAt;
        TransformRequest request =
            test::toolRequest(&source.record, &destination.record, interpolator, 0x10, 2);
        request.gamma = 2.2;
        request.fastTransform = fastTransform;
        RemapPrefs options;
        // The defaults go in first, as they would overwrite fields set before them.
        setRemapDefaults(&options);
        options.from = 4;
        options.to = 0;
        options.hfov = 100.0;
        remap(&request, &options);
        Result r = finish(request, destination.record, services);
        return r;
    };
}

// The last argument is the bits of a whole pixel: 24 is three samples of 8, 64 four of 16, 96
// three floats. The middle one is the grid setting, 0 for the runs without it.
TEST(ThreadCounts, Remap) {
    expectSameAtEveryCount("spline36", remapTool(2, 0, 24));
    expectSameAtEveryCount("grid 6, rgba16", remapTool(2, 6, 64));
    expectSameAtEveryCount("grid 40, bilinear", remapTool(5, 40, 32));
    expectSameAtEveryCount("sinc256, float", remapTool(3, 0, 96));
    expectSameAtEveryCount("anti-aliased Mitchell", remapTool(19, 0, 24));
}

TEST(ThreadCounts, Perspective) {
    expectSameAtEveryCount("perspective", [](int cancelAt) {
        TestImage source(300, 220, 32);
        paint(source);
        TestImage destination;
        ServiceRecorder services;
        services.cancelAt = cancelAt;
        TransformRequest request =
            test::toolRequest(&source.record, &destination.record, 3, 0x10 | 0x08, 0);
        PerspectivePrefs options;
        setPerspectiveDefaults(&options);
        options.hfov = 70.0;
        options.turnX = 20.0;
        options.turnY = -10.0;
        options.rotate = 5.0;
        options.width = 280;
        options.height = 200;
        perspective(&request, &options);
        return finish(request, destination.record, services);
    });
}

Tool correctTool(int32_t bits, bool perChannelLuminance, int32_t interpolator) {
    return [=](int cancelAt) {
        TestImage source(320, 240, bits);
        paint(source);
        TestImage destination;
        ServiceRecorder services;
        services.cancelAt = cancelAt;
        TransformRequest request =
            test::toolRequest(&source.record, &destination.record, interpolator, 0x10, 1);
        CorrectPrefs c;
        // Cleared before the defaults are set, so that a field they might leave alone has the same
        // value in every run.
        std::memset(&c, 0, sizeof c);
        setCorrectDefaults(&c);
        c.luminance = 1;
        c.lum_params[0] = c.lum_params[1] = c.lum_params[2] = 30.0;
        // Channels 0 and 1 keep 30 while channel 2 gets 12, so one luminance setting no longer
        // serves all three.
        if (perChannelLuminance) c.lum_params[2] = 12.0;
        c.radial = 1;
        for (int ch = 0; ch < 3; ++ch) {
            // The coefficients differ per channel, yet the first four add up to 0.98 in each: 0.99
            // + 0 - 0.02 + 0.01 for channel 0, 0.97 + 0 - 0.02 + 0.03 for channel 2.
            c.radial_params[ch][0] = 1.0 - 0.01 * (ch + 1);
            c.radial_params[ch][1] = 0.0;
            c.radial_params[ch][2] = -0.02;
            c.radial_params[ch][3] = 0.01 * (ch + 1);
            c.radial_params[ch][4] = 100.0;
        }
        // The generator is shared by the whole process. Without the same seed before each run, the
        // second count would dither with later values than the first and its bytes would differ.
        std::srand(42);
        // The banner goes to stderr.
        correct(&request, &c);
        Result r = finish(request, destination.record, services);
        // The dither values come from the same place of the sequence.
        r.messages.push_back(std::to_string(std::rand()));
        return r;
    };
}

TEST(ThreadCounts, CorrectWithLuminance) {
    expectSameAtEveryCount("rgb8", correctTool(24, false, 2));
    expectSameAtEveryCount("rgba8, luminance per channel", correctTool(32, true, 2));
    expectSameAtEveryCount("rgb16, anti-aliased", correctTool(48, false, 17));
    expectSameAtEveryCount("float", correctTool(96, true, 1));
}

// The luminance pass alone, cancelled at its second report: the rows after
// it as they were (the dither values drawn ahead of a cancel are not put
// back, so the generator's place is not compared).
TEST(ThreadCounts, CancelledLuminancePass) {
    expectSameAtEveryCount(
        "luminance cancelled",
        [](int cancelAt) {
            TestImage source(300, 200, 24);
            paint(source);
            // Made here at the source's size and filled beforehand, so rows the cancelled pass
            // never reached still read 0x77 and can be compared.
            TestImage destination(300, 200, 24);
            destination.fill(0x77);
            ServiceRecorder services;
            services.cancelAt = cancelAt;
            TransformRequest request =
                test::toolRequest(&source.record, &destination.record, 2, 0x10 | 0x40, 1);
            CorrectPrefs c;
            std::memset(&c, 0, sizeof c);
            setCorrectDefaults(&c);
            c.luminance = 1;
            c.lum_params[0] = c.lum_params[1] = c.lum_params[2] = 30.0;
            // Still needed although the generator's place is not compared: the rows written before
            // the cancel hold dithered values.
            std::srand(7);
            correct(&request, &c);
            return finish(request, destination.record, services);
        },
        2);
}

AdjustPrefs adjustOptions(int32_t mode) {
    AdjustPrefs o = test::panoramaViewOptions(mode);
    o.image.hfov = 70.0;
    // A view 70 degrees wide at yaw 150 reaches about 150 + 35 = 185 degrees, past the 180 where a
    // full panorama centred on 0 wraps round.
    o.image.yaw = 150.0;
    o.image.pitch = 25.0;
    o.image.roll = 10.0;
    o.image.width = 240;
    o.image.height = 180;
    o.pano.width = 640;
    o.pano.height = 320;
    return o;
}

// A cancelled run keeps what it wrote in the caller's destination (flag
// 0x40), which starts filled with 0x77.
Tool extractTool(int32_t bits, int32_t interpolator, int32_t fastTransform) {
    return [=](int cancelAt) {
        TestImage pano(640, 320, bits);
        paint(pano);
        // The sizes of both images repeat those in adjustOptions, 240 x 180 and 640 x 320; change
        // them together.
        TestImage view(240, 180, bits);
        view.fill(0x77);
        ServiceRecorder services;
        services.cancelAt = cancelAt;
        TransformRequest request =
            test::toolRequest(&pano.record, &view.record, interpolator, 0x10 | 0x40, 17);
        request.fastTransform = fastTransform;
        AdjustPrefs o = adjustOptions(kAdjustExtract);
        adjust(&request, &o);
        return finish(request, view.record, services);
    };
}

TEST(ThreadCounts, Extract) {
    expectSameAtEveryCount("spline36, rgba8", extractTool(32, 2, 0));
    expectSameAtEveryCount("spline64, rgb16, grid 40", extractTool(48, 4, 40));
    expectSameAtEveryCount("anti-aliased Lanczos 3", extractTool(32, 21, 0));
    // A cancel at the fourth report: the rows after it as they were.
    expectSameAtEveryCount("cancelled", extractTool(24, 1, 0), 4);
    expectSameAtEveryCount("anti-aliased, cancelled", extractTool(32, 12, 0), 7);
}

// Sends TMPDIR to a folder of the test's own, so the buffers saved under fixed names do not meet
// those of other tests.
class ThreadCountsInsert : public ::testing::Test {
  private:
    // Must be declared before tmpdir_, which takes its path from it. Destruction runs the other
    // way, so the variable is put back before the folder object goes.
    test::TempFolder folder_;
    test::ScopedEnv tmpdir_{"TMPDIR", folder_.root()};
};

// A first insert saves the panorama to a buffer; the second, turned, merges
// with it and saves again. The result and the saved buffer count.
Tool insertTool(int32_t bits, int32_t interpolator, int32_t blendMode, int32_t colourCorrect) {
    return [=](int cancelAt) {
        TestImage view(240, 180, bits);
        paint(view);
        ServiceRecorder services;
        services.cancelAt = cancelAt;
        // One seed covers both inserts, and the draw at the end shows whether they used up equally
        // many values.
        std::srand(3);
        {
            TestImage first;
            TransformRequest request =
                test::toolRequest(&view.record, &first.record, interpolator, 0x10, 16);
            AdjustPrefs o = adjustOptions(kAdjustInsert);
            // At yaw 120 this view spans roughly 85 to 155 degrees and the second, at 150, roughly
            // 115 to 185. The 40 degrees they share give the merge something to blend and to match
            // colours on.
            o.image.yaw = 120.0;
            std::strcpy(o.stitch.saveBuffer, "pano");
            adjust(&request, &o);
            // The empty result fails the check on the reference run, or differs from it at a later
            // count.
            if (request.success != 1) return Result{};
        }
        TestImage merged;
        TransformRequest request =
            test::toolRequest(&view.record, &merged.record, interpolator, 0x10, 16);
        AdjustPrefs o = adjustOptions(kAdjustInsert);
        std::strcpy(o.stitch.loadBuffer, "pano");
        std::strcpy(o.stitch.saveBuffer, "merged");
        o.stitch.feather = 12;
        o.stitch.blendMode = blendMode;
        o.stitch.colourCorrect = colourCorrect;
        adjust(&request, &o);
        // The recorder served both inserts, so the progress and messages compared here are those
        // of the two together.
        Result r = finish(request, merged.record, services);
        ImageRecord saved;
        setImageDefaults(&saved);
        if (readBufferFile(&saved, "merged", 1) == 0) {
            const std::vector<unsigned char> b = bytesOf(saved);
            r.bytes.insert(r.bytes.end(), b.begin(), b.end());
            // bytesOf has already copied the pixels, and the handle that the read filled in
            // belongs to this code.
            freeHandle(saved.data);
        }
        r.messages.push_back(std::to_string(std::rand()));
        return r;
    };
}

TEST_F(ThreadCountsInsert, InsertMergedWithABuffer) {
    expectSameAtEveryCount("blend, rgba8", insertTool(32, 2, kMergeBlend, 0));
    expectSameAtEveryCount("paste, rgba16, colour corrected", insertTool(64, 1, kMergePaste, 3));
    expectSameAtEveryCount("blend, anti-aliased", insertTool(32, 9, kMergeBlend, 1));
}

}  // namespace
}  // namespace kv
