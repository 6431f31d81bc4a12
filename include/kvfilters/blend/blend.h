// The blender: warped images, each with its mask (alpha) and its place in the
// panorama, made into one seamless panorama.
//
//   1. Exposure and colour. A gain per image and colour channel (exposure and
//      white balance) and, optionally, a radial fall-off per lens
//      (vignetting: 1 + a r^2 + b r^4 + c r^6, the same for every image of a
//      lens) are fitted together from every overlap, in linear light
//      (linear = encoded ^ gamma), robust to moving objects (a Cauchy weight
//      on the log ratios) and leaving out clipped pixels (samples at 98 % of
//      full scale or more, or 2 % or less). They are divided out of every
//      image; their geometric mean over the images is 1 per channel, so the
//      panorama keeps the images' average exposure and white balance.
//   2. Seams. Every panorama pixel is given to one image: first on a reduced
//      scale (a power of two, the panorama at about half a megapixel), by graph
//      cuts (swap moves between every two overlapping images, started from
//      the middle of the overlaps) over the difference of colour and
//      gradient, widened around differences so that seams keep away from
//      moving objects; then refined at full scale by the same cuts in a
//      corridor around the seams. Seams wrap across the 360-degree seam.
//   3. Multi-band blending. Laplacian pyramids of every image (holes and
//      edges filled from the image itself, so that they leave no trace) are
//      blended per band with the Gaussian pyramids of their seam masks, and
//      collapsed. The number of bands follows the overlaps' width unless
//      given. A pixel where one image has all the weight at every band comes
//      out as that image's (corrected) sample. In 32-bit float throughout,
//      whatever the samples.
//   4. Bounded memory. The fine bands are blended in bands of panorama rows,
//      the coarse ones (1/8 scale and coarser) over the whole panorama; the
//      sources are read row by row, several times, and never held whole. The
//      panorama leaves through a sink, band after band in row order.
//
// Work runs on the library's thread pool (core/threads.h); the bytes of the
// panorama and of the seam picture are the same at every thread count and
// for every band height.
//
// Messages: every failure is returned as a kv::Error; nothing is reported.
//   invalid  "no images to blend"; "the panorama of W x H pixels is empty" (or
//            "too large": more than 2^31 - 1 pixels a side); "image N has C
//            channels: the blender takes RGBA"; "image N has other samples
//            than image 0"; "image N is W pixels wide, more than the 360
//            degrees of the panorama"; "image N lies outside the panorama";
//            "levels must lie from 0 to 12, not N"; "the gamma must be above
//            0, not G"; "band rows must lie from 0 to 65536, not N"
//   noMemory the message of the allocation that failed
//   cancelled when options.progress returns false
//   anything a source's read or a sink returns, as it returned it
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "kvfilters/expected.h"
#include "kvfilters/image.h"

namespace kv {

// Rows of one warped image. RGBA (4 channels, alpha last, unassociated), with
// samples of 8 or 16 bits or float; alpha 0 is no pixel.
class BlendSource {
  public:
    virtual ~BlendSource() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual int channels() const = 0;
    virtual SampleType sampleType() const = 0;
    // Copies the pixels x .. x + columns - 1 of the rows y .. y + rows - 1
    // (within the image) to out, row r at out + r * stride. Called from
    // several threads at once.
    virtual Expected<void> read(int x, int y, int columns, int rows, unsigned char* out,
                                std::ptrdiff_t stride) const = 0;
};

// A source over an image in memory, which it keeps.
std::shared_ptr<const BlendSource> imageSource(Image image);

// One image of the panorama.
struct BlendInput {
    std::shared_ptr<const BlendSource> source;
    // The panorama pixel of the source's top left pixel. In a panorama that
    // wraps, x is taken modulo its width; otherwise the image may reach past
    // the panorama's edges, which cut it.
    int x = 0;
    int y = 0;
    // Images of one lens share their vignetting.
    int lens = 0;
    // For vignetting: the distance of panorama pixel (x, y) (its centre) from
    // the image's optical centre in the image, over half the image's
    // diagonal (0 at the centre, 1 in the corners); false where that is not
    // known. Called from several threads at once. Without it the image
    // takes no part in fitting the fall-off, and none is divided out of it.
    std::function<bool(double x, double y, double* radius)> radius;
};

struct BlendOptions {
    int width = 0;  // the panorama, pixels
    int height = 0;
    bool wrap = false;        // 360 degrees across: column width - 1 lies next to column 0
    double gamma = 1.0;       // of the samples: linear light = (sample / full scale) ^ gamma
    bool exposure = true;     // fit and divide out the gains
    bool vignetting = false;  // also fit and divide out a fall-off per lens
    int levels = 0;           // bands of the blend, 1 to 12; 0: from the overlaps' width
    int bandRows = 0;         // panorama rows per band of the output; 0: 256
    // Called on the calling thread with the fraction done (0 to 1); false
    // cancels the run.
    std::function<bool(double fraction)> progress;
};

// Where the panorama goes: RGBA samples of the images' type, alpha the
// largest alpha of the images at the pixel (0 where none reaches; the colour
// is 0 there too).
class PanoramaSink {
  public:
    virtual ~PanoramaSink() = default;
    // Once, before the first band.
    virtual Expected<void> begin(int width, int height, int channels, SampleType type) = 0;
    // Rows y .. y + rows.height() - 1, width pixels each; bands come in row
    // order and cover the panorama once. rows lives only for the call.
    virtual Expected<void> write(int y, const Image& rows) = 0;
};

// A sink that collects the panorama in memory.
class ImageSink : public PanoramaSink {
  public:
    Expected<void> begin(int width, int height, int channels, SampleType type) override;
    Expected<void> write(int y, const Image& rows) override;
    Image& image() { return image_; }

  private:
    Image image_;
};

struct LensFallOff {
    int lens = 0;
    std::array<double, 3> coefficients{};  // a, b, c of 1 + a r^2 + b r^4 + c r^6
};

struct BlendReport {
    // Per input: the linear-light gain per channel divided out of it.
    std::vector<std::array<double, 3>> gains;
    // Per lens that took part in fitting the vignetting, by lens number.
    std::vector<LensFallOff> vignetting;
    int levels = 0;     // bands blended
    int seamScale = 1;  // the reduced scale of the seams: 1/seamScale
};

// Blends inputs into a panorama of options.width x options.height that goes
// to panorama. With seams, a picture of the seams goes there too, band by
// band with the panorama: 8-bit RGB, each image's part in a colour of its
// own over the panorama's brightness, the seams white, black where no image
// reaches.
Expected<BlendReport> blendImages(std::span<const BlendInput> inputs, const BlendOptions& options,
                                  PanoramaSink& panorama, PanoramaSink* seams = nullptr);

}  // namespace kv
