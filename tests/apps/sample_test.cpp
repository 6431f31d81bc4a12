#include "commands/sample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "cli_test_support.h"

namespace kv::cli {
namespace {

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

Rgb at(const LoadedImage& image, double longitude, double latitude) {
    const int32_t w = image.record.width, h = image.record.height;
    // Column c covers longitudes [c, c + 1) * 360 / w - 180.
    int64_t c = static_cast<int64_t>(std::floor((longitude + 180.0) * w / 360.0));
    c = ((c % w) + w) % w;
    const int64_t r =
        std::min<int64_t>(h - 1, static_cast<int64_t>(std::floor((90.0 - latitude) * h / 180.0)));
    const unsigned char* p = image.pixels() + r * image.record.bytesPerLine + c * 3;
    return {p[0], p[1], p[2]};
}

Rgb rgb(SampleColour c) {
    return {c.r, c.g, c.b};
}

class Sample : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        image_ = new LoadedImage;
        ASSERT_EQ(makeSample(image_), 0);
    }
    static void TearDownTestSuite() { delete image_; }
    static LoadedImage* image_;
};
LoadedImage* Sample::image_ = nullptr;

TEST_F(Sample, IsAnEquirectangularPanoramaOf4000By2000) {
    const ImageRecord& r = image_->record;
    EXPECT_EQ(r.width, 4000);
    EXPECT_EQ(r.height, 2000);
    EXPECT_EQ(r.bitsPerPixel, 24);
    EXPECT_EQ(r.bytesPerLine, 12000);
    EXPECT_EQ(r.format, 4);
    EXPECT_EQ(r.hfov, 360.0);
    EXPECT_EQ(r.metadata.iccSize, 0);
}

TEST_F(Sample, LandmarksSitWhereTheTableSays) {
    ASSERT_EQ(sampleLandmarks().size(), 8u);
    for (std::size_t i = 0; i < sampleLandmarks().size(); ++i) {
        const SampleLandmark& mark = sampleLandmarks()[i];
        // Centre and a point halfway to the outline carry the colour ...
        EXPECT_EQ(at(*image_, mark.longitude + 0.01, mark.latitude - 0.01), rgb(mark.colour)) << i;
        EXPECT_EQ(at(*image_, mark.longitude - mark.radius / 3, mark.latitude + 0.01),
                  rgb(mark.colour))
            << i;
        // ... and no landmark shares it.
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_NE(rgb(sampleLandmarks()[j].colour), rgb(mark.colour));
    }
}

TEST_F(Sample, GridEquatorCapsAndGradients) {
    // Equator between labels (longitude 7.5, between 0 and 15).
    EXPECT_EQ(at(*image_, 7.5, 0.05), rgb(kSampleEquator));
    EXPECT_EQ(at(*image_, -172.5, -0.05), rgb(kSampleEquator));
    // 45-degree meridian and a 15-degree parallel away from labels and landmarks.
    EXPECT_EQ(at(*image_, 45.05, 52.5), rgb(kSampleGridLine));
    EXPECT_EQ(at(*image_, 52.5, 15.02), rgb(kSampleGridLine));
    // Caps turn with the longitude in 45-degree sectors.
    EXPECT_EQ(at(*image_, -170, 89.9), rgb(kSampleZenithCap[0]));
    EXPECT_EQ(at(*image_, -130, 89.9), rgb(kSampleZenithCap[1]));
    EXPECT_EQ(at(*image_, -170, -89.9), rgb(kSampleNadirCap[0]));
    EXPECT_EQ(at(*image_, -130, -85), rgb(kSampleNadirCap[1]));
    // Sky blue and darker towards the zenith, ground brown and darker towards the nadir.
    const Rgb sky = at(*image_, 52.5, 7.5), zenith = at(*image_, 52.5, 80);
    const Rgb ground = at(*image_, 52.5, -7.5), nadir = at(*image_, 52.5, -80);
    EXPECT_GT(sky.b, sky.r);
    EXPECT_LT(zenith.r + zenith.g + zenith.b, sky.r + sky.g + sky.b);
    EXPECT_GT(ground.r, ground.b);
    EXPECT_LT(nadir.r + nadir.g + nadir.b, ground.r + ground.g + ground.b);
}

TEST_F(Sample, LabelsAndCompassLettersAreDrawn) {
    // Every crossing has a dark label box above right of it with white glyph pixels in it.
    auto whiteIn = [](double lon0, double lat0, double lon1, double lat1) {
        int white = 0;
        for (double lon = lon0; lon < lon1; lon += 0.05)
            for (double lat = lat0; lat < lat1; lat += 0.05)
                if (at(*image_, lon, lat) == Rgb{255, 255, 255}) ++white;
        return white;
    };
    EXPECT_GT(whiteIn(30.3, 15.3, 32.5, 16.8), 10);  // "30" above right of (30, 15)
    EXPECT_GT(whiteIn(30.3, 13.2, 32.5, 14.7), 10);  // "15N" below right
    EXPECT_EQ(whiteIn(37.0, 5.0, 40.0, 10.0), 0);    // open sky
    EXPECT_GT(whiteIn(-2.5, 4.5, 2.5, 10.5), 100);   // the compass N
}

TEST(SampleGenerator, IsDeterministicAndChecksItsWidth) {
    LoadedImage a, b;
    ASSERT_EQ(makeSample(&a, 720), 0);
    ASSERT_EQ(makeSample(&b, 720), 0);
    EXPECT_EQ(a.record.height, 360);
    EXPECT_EQ(std::memcmp(a.pixels(), b.pixels(), static_cast<std::size_t>(a.record.dataSize)), 0);
    test::MessageRecorder log;
    EXPECT_EQ(makeSample(&a, 721), -1);
    EXPECT_EQ(makeSample(&a, 100), -1);
    ASSERT_EQ(log.messages.size(), 2u);
    EXPECT_EQ(log.messages[0], "sample width must be even and from 360 to 1000000, not 721");
}

}  // namespace
}  // namespace kv::cli
