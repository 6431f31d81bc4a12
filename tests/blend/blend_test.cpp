// The blender on small fixtures: what it refuses, what it must leave exactly
// as it is, holes and edges, float samples, the sinks and sources it talks
// to; and its graph cuts and label runs on their own.
#include "kvfilters/blend/blend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "kvfilters/blend/max_flow.h"
#include "kvfilters/blend/seams.h"

namespace kv {
namespace {

// An RGBA image whose colour is a smooth function of the panorama pixel it
// lands on (the same scene for every image), alpha from `alpha(x, y)`.
template <class Alpha>
Image scene(int w, int h, int ox, int oy, SampleType type, Alpha alpha, double gain = 1.0) {
    Image im = *Image::make(w, h, 4, type);
    const double full = type == SampleType::u8 ? 255.0 : type == SampleType::u16 ? 65535.0 : 1.0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double px = ox + x, py = oy + y;
            double v[4] = {0.5 + 0.3 * std::sin(px / 9.0), 0.5 + 0.3 * std::cos(py / 7.0),
                           0.5 + 0.25 * std::sin((px + py) / 13.0), alpha(x, y)};
            // Float samples may pass full scale.
            for (int c = 0; c < 3; ++c)
                v[c] = type == SampleType::f32 ? v[c] * gain : std::min(v[c] * gain, 1.0);
            for (int c = 0; c < 4; ++c) {
                const double s = v[c] * full;
                if (type == SampleType::u8)
                    im.row(y)[x * 4 + c] = uint8_t(std::lround(s));
                else if (type == SampleType::u16)
                    im.rowAs<uint16_t>(y)[x * 4 + c] = uint16_t(std::lround(s));
                else
                    im.rowAs<float>(y)[x * 4 + c] = float(s);
            }
        }
    return im;
}

Image opaque(int w, int h, int ox, int oy, SampleType type = SampleType::u8, double gain = 1.0) {
    return scene(
        w, h, ox, oy, type, [](int, int) { return 1.0; }, gain);
}

BlendInput input(Image image, int x, int y) {
    BlendInput in;
    in.source = imageSource(std::move(image));
    in.x = x;
    in.y = y;
    return in;
}

BlendOptions panorama(int w, int h) {
    BlendOptions o;
    o.width = w;
    o.height = h;
    return o;
}

TEST(Blend, RefusesWhatItCannotBlend) {
    const BlendInput good = input(opaque(40, 30, 0, 0), 0, 0);
    struct Case {
        std::vector<BlendInput> inputs;
        BlendOptions options;
        std::string message;
    };
    BlendOptions levels = panorama(100, 50), gamma = panorama(100, 50), rows = panorama(100, 50),
                 wrap = panorama(30, 50);
    levels.levels = 13;
    gamma.gamma = 0.0;
    rows.bandRows = -1;
    wrap.wrap = true;
    const Case cases[] = {
        {{}, panorama(100, 50), "no images to blend"},
        {{good}, panorama(0, 50), "the panorama of 0 x 50 pixels is empty"},
        {{good, input(*Image::make(10, 10, 3, SampleType::u8), 0, 0)},
         panorama(100, 50),
         "image 1 has 3 channels: the blender takes RGBA"},
        {{good, input(opaque(10, 10, 0, 0, SampleType::u16), 0, 0)},
         panorama(100, 50),
         "image 1 has other samples than image 0"},
        {{good, input(opaque(10, 10, 0, 0), 100, 0)},
         panorama(100, 50),
         "image 1 lies outside the panorama"},
        {{good, input(opaque(10, 10, 0, 0), -10, 0)},
         panorama(100, 50),
         "image 1 lies outside the panorama"},
        {{good, input(opaque(10, 10, 0, 0), 0, 50)},
         panorama(100, 50),
         "image 1 lies outside the panorama"},
        {{good}, wrap, "image 0 is 40 pixels wide, more than the 360 degrees of the panorama"},
        {{good}, levels, "levels must lie from 0 to 12, not 13"},
        {{good}, gamma, "the gamma must be above 0, not 0.000000"},
        {{good}, rows, "band rows must lie from 0 to 65536, not -1"},
        {{BlendInput{}}, panorama(100, 50), "image 0 has no pixels"},
    };
    for (const Case& c : cases) {
        ImageSink sink;
        Expected<BlendReport> report = blendImages(c.inputs, c.options, sink);
        ASSERT_FALSE(report) << c.message;
        EXPECT_EQ(report.error().code, ErrorCode::invalid);
        EXPECT_EQ(report.error().message, c.message);
    }
}

// Where one image is the only one, every band gives it all the weight: its
// samples come out as they went in, in every sample type, and its alpha.
TEST(Blend, AnImageAloneComesOutAsItWent) {
    for (SampleType type : {SampleType::u8, SampleType::u16, SampleType::f32}) {
        // Soft edges and a hole.
        const Image image = scene(60, 40, 7, 5, type, [](int x, int y) {
            if (x > 20 && x < 30 && y > 10 && y < 20) return 0.0;
            return x < 3 ? 0.5 : 1.0;
        });
        const Image copy = *image.clone();
        ImageSink sink;
        BlendOptions o = panorama(80, 50);
        Expected<BlendReport> report =
            blendImages(std::vector{input(*image.clone(), 7, 5)}, o, sink);
        ASSERT_TRUE(report) << report.error().message;
        EXPECT_EQ(report->gains[0][0], 1.0);
        const Image& out = sink.image();
        ASSERT_EQ(out.sampleType(), type);
        const int bytes = 4 * bytesPerSample(type);
        for (int y = 0; y < 50; ++y)
            for (int x = 0; x < 80; ++x) {
                const unsigned char* o8 = out.row(y) + std::size_t(x) * bytes;
                const bool inside = x >= 7 && x < 67 && y >= 5 && y < 45;
                std::vector<unsigned char> expected(std::size_t(bytes), 0);
                if (inside) {
                    const unsigned char* in = copy.row(y - 5) + std::size_t(x - 7) * bytes;
                    // Where alpha is 0 the colour is 0 too.
                    const bool has = type == SampleType::u8 ? in[3] > 0
                                     : type == SampleType::u16
                                         ? reinterpret_cast<const uint16_t*>(in)[3] > 0
                                         : reinterpret_cast<const float*>(in)[3] > 0;
                    if (has) std::memcpy(expected.data(), in, std::size_t(bytes));
                }
                if (type == SampleType::f32) {
                    const float* a = reinterpret_cast<const float*>(o8);
                    const float* b = reinterpret_cast<const float*>(expected.data());
                    for (int c = 0; c < 4; ++c) ASSERT_NEAR(a[c], b[c], 2e-6) << x << "," << y;
                } else {
                    ASSERT_EQ(std::memcmp(o8, expected.data(), std::size_t(bytes)), 0)
                        << x << "," << y;
                }
            }
    }
}

// Two images of one scene, the second twice as bright and with a hole: the
// panorama is the union, the hole filled from the first, the exposure
// evened out, and float samples above full scale stay above it.
TEST(Blend, TwoImagesMeetWithoutAStep) {
    const Image left = opaque(70, 40, 0, 0, SampleType::f32, 1.0);
    // The hole lies where the first image covers.
    auto hole = [](int x, int y) { return x >= 55 && x < 65 && y > 15 && y < 25; };
    const Image right = scene(
        70, 40, 50, 0, SampleType::f32, [&](int x, int y) { return hole(x + 50, y) ? 0.0 : 1.0; },
        2.0);
    ImageSink sink;
    BlendOptions o = panorama(120, 40);
    o.gamma = 1.0;
    Expected<BlendReport> report =
        blendImages(std::vector{input(*left.clone(), 0, 0), input(*right.clone(), 50, 0)}, o, sink);
    ASSERT_TRUE(report) << report.error().message;
    // Gains with a geometric mean of 1: 1/sqrt(2) and sqrt(2).
    EXPECT_NEAR(report->gains[1][0] / report->gains[0][0], 2.0, 0.02);
    EXPECT_NEAR(report->gains[0][0] * report->gains[1][0], 1.0, 1e-9);
    const Image& out = sink.image();
    double worst = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 120; ++x) {
            const float* p = out.rowAs<float>(y) + std::size_t(x) * 4;
            ASSERT_EQ(p[3], 1.0f) << x << "," << y;
            // The scene at the images' mean exposure: sqrt(2) times the first.
            const bool first = x < 60 || hole(x, y);
            const Image& ref = first ? left : right;
            const float* r = ref.rowAs<float>(y) + std::size_t(first ? x : x - 50) * 4;
            const double scale = first ? std::sqrt(2.0) : std::sqrt(2.0) / 2.0;
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(p[c] - r[c] * scale));
        }
    EXPECT_LT(worst, 0.01);
    // The right image's brightest samples pass full scale and are kept.
    float brightest = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 120; ++x) brightest = std::max(brightest, out.rowAs<float>(y)[x * 4]);
    EXPECT_GT(brightest, 1.05f);
}

// A sink and a source that fail, and a progress that cancels: the run stops
// with their outcome.
class FailingSink : public PanoramaSink {
  public:
    explicit FailingSink(int failAt) : failAt_(failAt) {}
    Expected<void> begin(int, int, int, SampleType) override { return {}; }
    Expected<void> write(int y, const Image& rows) override {
        bands.push_back({y, rows.height()});
        if (int(bands.size()) == failAt_) return failure("disk full");
        return {};
    }
    std::vector<std::pair<int, int>> bands;

  private:
    int failAt_;
};

class FailingSource : public BlendSource {
  public:
    int width() const override { return 30; }
    int height() const override { return 30; }
    int channels() const override { return 4; }
    SampleType sampleType() const override { return SampleType::u8; }
    Expected<void> read(int, int, int, int, unsigned char*, std::ptrdiff_t) const override {
        return failure("the file went away");
    }
};

TEST(Blend, StopsWithWhatItsPartnersSay) {
    const std::vector<BlendInput> one{input(opaque(100, 100, 0, 0), 0, 0)};
    BlendOptions o = panorama(100, 100);
    o.bandRows = 30;
    FailingSink never(0);
    ASSERT_TRUE(blendImages(one, o, never));
    // Bands in order, covering the panorama once.
    const std::vector<std::pair<int, int>> bands{{0, 30}, {30, 30}, {60, 30}, {90, 10}};
    EXPECT_EQ(never.bands, bands);
    FailingSink second(2);
    Expected<BlendReport> failed = blendImages(one, o, second);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "disk full");
    EXPECT_EQ(second.bands.size(), 2u);

    BlendInput broken;
    broken.source = std::make_shared<FailingSource>();
    ImageSink sink;
    failed = blendImages(std::vector{one[0], broken}, o, sink);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "the file went away");

    for (double stopAt : {0.0, 0.15, 0.5, 0.9}) {
        BlendOptions cancelled = o;
        double last = -1;
        bool ordered = true;
        cancelled.progress = [&](double f) {
            ordered = ordered && f >= last;
            last = f;
            return f < stopAt;
        };
        FailingSink none(0);
        failed = blendImages(one, cancelled, none);
        ASSERT_FALSE(failed) << stopAt;
        EXPECT_EQ(failed.error().code, ErrorCode::cancelled);
        EXPECT_TRUE(ordered);
    }
}

// Minimum cuts worked out by hand.
TEST(BlendMaxFlow, FindsTheMinimumCut) {
    using blend_detail::MaxFlow;
    MaxFlow flow;
    // A chain a - b - c: the source pulls a, the sink c; the cheap edge is cut.
    flow.reset(3);
    flow.addTerminals(0, 5, 0);
    flow.addTerminals(2, 0, 5);
    flow.addEdge(0, 1, 3, 3);
    flow.addEdge(1, 2, 1, 1);
    EXPECT_DOUBLE_EQ(flow.solve(), 1.0);
    EXPECT_TRUE(flow.sourceSide(0));
    EXPECT_TRUE(flow.sourceSide(1));
    EXPECT_FALSE(flow.sourceSide(2));
    // Both terminals on one node: the smaller is paid whatever happens.
    flow.reset(1);
    flow.addTerminals(0, 2, 7);
    EXPECT_DOUBLE_EQ(flow.solve(), 2.0);
    EXPECT_FALSE(flow.sourceSide(0));
    // A 4 x 4 grid, source on the left column, sink on the right; a column
    // of cheap edges between columns 2 and 3 is where it is cut.
    flow.reset(16);
    for (int y = 0; y < 4; ++y) {
        flow.addTerminals(y * 4, 100, 0);
        flow.addTerminals(y * 4 + 3, 0, 100);
        for (int x = 0; x < 3; ++x) {
            const float c = x == 1 ? 0.5f : 4.0f;
            flow.addEdge(y * 4 + x, y * 4 + x + 1, c, c);
        }
        if (y < 3)
            for (int x = 0; x < 4; ++x) flow.addEdge(y * 4 + x, y * 4 + x + 4, 1, 1);
    }
    EXPECT_DOUBLE_EQ(flow.solve(), 2.0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(flow.sourceSide(y * 4 + x), x < 2) << x << "," << y;
}

TEST(BlendLabels, RunsGiveBackTheirRows) {
    blend_detail::LabelMap map(7, 2);
    const int32_t rows[2][7] = {{3, 3, -1, -1, 0, 0, 0}, {5, 5, 5, 5, 5, 5, 5}};
    map.appendRow(rows[0]);
    map.appendRow(rows[1]);
    int32_t back[7];
    for (int y = 0; y < 2; ++y) {
        map.row(y, back);
        EXPECT_TRUE(std::equal(back, back + 7, rows[y]));
    }
    map.row(0, 1, 5, back);
    EXPECT_TRUE(std::equal(back, back + 4, rows[0] + 1));
    float marks[7];
    map.mark(0, 2, 7, 0, marks);
    const float expected[5] = {0, 0, 1, 1, 1};
    EXPECT_TRUE(std::equal(marks, marks + 5, expected));
}

}  // namespace
}  // namespace kv
