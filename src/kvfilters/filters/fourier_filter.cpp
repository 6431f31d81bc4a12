/*
 * Convolves, deconvolves or resamples an image in the frequency domain, one colour sample at a
 * time. fourierFilter picks the mode from the preferences, reads the PSD images it needs and hands
 * the request to the mode's function. There loadChannel turns samples into numbers through gamma
 * tables, the spectrum is changed between a forward and a backward transform, and storeChannel
 * writes the result through the tables. Each channel needs its own loadChannel before
 * storeChannel, which empties the tables. request->success becomes 1 after three channels and the
 * alpha are stored; a failure or cancel leaves it 0, with the channels finished so far already in
 * the destination.
 */
#include "kvfilters/filters/fourier_filter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "kvfilters/io/psd.h"
#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/core/services.h"
#include "kvfilters/engine/gamma.h"
#include "kvfilters/filters/fft.h"

namespace kv {
namespace {

constexpr const char* kNoKernel = "Point Spread Image has no bright pixel inside its border";

// ---------------------------------------------------------------------------
// Samples.

// The layouts the filter reads and writes: three or four samples of 8 or 16 bits.
const PixelLayout* filterLayout(const ImageRecord* image) {
    const PixelLayout* layout = findPixelLayout(image->bitsPerPixel);
    if (!layout || layout->samplesPerPixel < 3 || layout->bytesPerSample > 2) return nullptr;
    return layout;
}

// The last row needs its pixels but not its padding: 10 pixels of 3 bytes with 32 bytes per line
// and 2 rows need 32 + 30 = 62 bytes, not 64. The arithmetic is 64-bit so that large sizes do not
// wrap before the comparison.
bool holdsPixels(const ImageRecord* image, const PixelLayout& layout) {
    if (!image->data || !*image->data || image->width < 1 || image->height < 1) return false;
    const int64_t row = int64_t(image->width) * layout.bytesPerPixel;
    return image->bytesPerLine >= row &&
           int64_t(image->height - 1) * image->bytesPerLine + row <= image->dataSize;
}

// Sample c of an image's pixels, row by row: at(x, y) gives its bytes.
struct Samples {
    unsigned char* first;  // sample c of pixel (0, 0)
    int64_t line;
    int32_t pixel;  // bytes per pixel
    bool wide;      // 16-bit samples

    // Colour samples start alphaOffset bytes into the pixel, so c = 0 is the first colour sample
    // and never the alpha that copyAlpha takes from the pixel's start. The record must have passed
    // holdsPixels, since nothing here checks the data or the bounds.
    Samples(const ImageRecord* image, const PixelLayout& layout, int32_t c)
        : first(*image->data + layout.alphaOffset + int64_t(c) * layout.bytesPerSample),
          line(image->bytesPerLine),
          pixel(layout.bytesPerPixel),
          wide(layout.bytesPerSample == 2) {}

    unsigned char* at(int32_t x, int32_t y) const { return first + y * line + int64_t(x) * pixel; }
    uint32_t get(int32_t x, int32_t y) const {
        const unsigned char* p = at(x, y);
        if (!wide) return *p;
        uint16_t v;
        // Copying the bytes avoids reading a uint16_t through a pointer that may not be aligned
        // for it; the value is taken in the machine's byte order.
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    // The value is narrowed without clamping, so 256 would be stored as 0 in an 8-bit sample;
    // callers must bring it into range first.
    void put(int32_t x, int32_t y, uint32_t value) const {
        unsigned char* p = at(x, y);
        if (!wide) {
            *p = static_cast<unsigned char>(value);
            return;
        }
        const uint16_t v = static_cast<uint16_t>(value);
        std::memcpy(p, &v, sizeof v);
    }
};

double fullScaleOf(const PixelLayout& layout) {
    return layout.bytesPerSample == 1 ? 255.0 : 65535.0;
}

// width, height, bytesPerLine, bitsPerPixel and dataSize agree.
bool sameLayout(const ImageRecord* a, const ImageRecord* b) {
    return a->width == b->width && a->height == b->height && a->bytesPerLine == b->bytesPerLine &&
           a->bitsPerPixel == b->bitsPerPixel && a->dataSize == b->dataSize;
}

// Destination alpha from the source pixel at the same relative place (the
// same pixel when the sizes agree): the colour filters leave it untouched.
void copyAlpha(ImageRecord* destination, const ImageRecord* source, const PixelLayout& layout) {
    if (!hasAlpha(layout)) return;
    const int32_t bytes = layout.bytesPerSample;
    for (int32_t y = 0; y < destination->height; ++y) {
        // Nearest-below mapping in 64 bits: with 100 source rows and 50 destination rows, row 10
        // reads row 20. As y is at most height - 1, the quotient stays below the source height.
        const int32_t sy = int32_t(int64_t(y) * source->height / destination->height);
        const unsigned char* in = *source->data + int64_t(sy) * source->bytesPerLine;
        unsigned char* out = *destination->data + int64_t(y) * destination->bytesPerLine;
        for (int32_t x = 0; x < destination->width; ++x) {
            const int32_t sx = int32_t(int64_t(x) * source->width / destination->width);
            std::memcpy(out + int64_t(x) * layout.bytesPerPixel,
                        in + int64_t(sx) * layout.bytesPerPixel, size_t(bytes));
        }
    }
}

// ---------------------------------------------------------------------------
// A run of one mode.

// Arrays of doubles in pixel blocks, released with the object.
class Arrays {
  public:
    Arrays(int count, std::size_t entries) : count_(count) {
        // Guards the byte count against wrapping, which would otherwise yield blocks far smaller
        // than the loops expect.
        const bool fits = entries <= std::numeric_limits<std::size_t>::max() / sizeof(double);
        for (int k = 0; k < count_ && fits; ++k) {
            blocks_[k] = allocHandle(entries * sizeof(double));
            // Stopping here leaves ok_ false while the blocks already obtained stay in blocks_, so
            // the destructor still releases them. Count must not exceed the four slots.
            if (!blocks_[k]) return;
        }
        ok_ = fits;
    }
    ~Arrays() {
        for (Handle block : blocks_) freeHandle(block);
    }
    Arrays(const Arrays&) = delete;
    Arrays& operator=(const Arrays&) = delete;

    explicit operator bool() const { return ok_; }
    // Valid only after the object has tested true, because a slot without a block is null and
    // would be dereferenced here.
    double* operator[](int k) const { return reinterpret_cast<double*>(*blocks_[k]); }

  private:
    int count_;
    bool ok_ = false;
    Handle blocks_[4] = {nullptr, nullptr, nullptr, nullptr};
};

// Shows the caption for the length of a mode and, on every way out, closes
// the display and releases the FFT's work storage; the mode's gamma tables
// are its own and go with it.
class ModeRun {
  public:
    explicit ModeRun(const char* caption) { progressWindow(0, caption); }
    ~ModeRun() {
        progressWindow(2, "");
        fftFree();
    }
    ModeRun(const ModeRun&) = delete;
    ModeRun& operator=(const ModeRun&) = delete;
};

// A percentage report; false when the user cancelled.
bool report(int32_t percent) {
    // The percentage goes to progressWindow as text; a zero answer to it is what the modes treat
    // as a cancel.
    char text[16];
    std::snprintf(text, sizeof text, "%d", percent);
    return progressWindow(1, text) != 0;
}

bool transform(double* re, double* im, int32_t width, int32_t height, int32_t sign,
               double scaling) {
    // The width comes first because dimension 0 varies fastest in fftn, which matches the k = y *
    // width + x order used by the load and store loops.
    const int32_t dims[2] = {width, height};
    if (fftn(2, dims, re, im, sign, scaling) == 0) return true;
    errorBox("Fourier transform failed");
    return false;
}

// a *= b at every frequency.
void multiply(double* ar, double* ai, const double* br, const double* bi, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        // The new real part waits in r because the imaginary part on the next line still needs the
        // old ar[k].
        const double r = ar[k] * br[k] - ai[k] * bi[k];
        ai[k] = ar[k] * bi[k] + ai[k] * br[k];
        ar[k] = r;
    }
}

// The request's images when a mode can run on them, else null after the
// message. sameSize: the destination must have the source's size.
const PixelLayout* checkRequest(const TransformRequest* request, bool sameSize) {
    const ImageRecord* source = request->source;
    const ImageRecord* destination = request->destination;
    // The pointers are tested before anything is read through them, and an image may not be its
    // own destination.
    if (!source || !destination || source == destination) {
        errorBox("Parameter Error");
        return nullptr;
    }
    const PixelLayout* layout = filterLayout(source);
    if (!layout) {
        errorBox("Unsupported Pixel Size: %d", source->bitsPerPixel);
        return nullptr;
    }
    // Requiring equal bitsPerPixel lets the one returned layout describe both images. Without
    // sameSize the two sizes are free to differ, which the resize mode relies on.
    if (destination->bitsPerPixel != source->bitsPerPixel || !holdsPixels(source, *layout) ||
        !holdsPixels(destination, *layout) ||
        (sameSize &&
         (destination->width != source->width || destination->height != source->height))) {
        errorBox("Parameter Error");
        return nullptr;
    }
    return layout;
}

bool checkAuxiliary(const ImageRecord* image) {
    const PixelLayout* layout = image ? filterLayout(image) : nullptr;
    // A null image and one with too little data share a message, while an unsupported depth falls
    // through to the test below so that its number can be reported.
    if (!image || (layout && !holdsPixels(image, *layout))) {
        errorBox("Parameter Error");
        return false;
    }
    if (!layout) {
        errorBox("Unsupported Pixel Size: %d", image->bitsPerPixel);
        return false;
    }
    return true;
}

// Rows of a spectrum with `width` entries each, in place, from `from` rows to
// `to`: row r takes row r below half of the smaller count and row
// r + from - to above it, or 0 where that lies between the kept halves.
// Moving in the direction of the change never overwrites a row still to be read.
void resizeRows(double* a, std::size_t width, int32_t from, int32_t to) {
    // Low frequencies sit at both ends of a spectrum, so half of the smaller count is kept at the
    // start and the rest comes from the end. From 8 rows to 4, keep is 2: rows 0 and 1 stay, rows
    // 2 and 3 take rows 6 and 7.
    const int32_t keep = std::min(from / 2, to / 2);
    const auto move = [&](int32_t r) {
        const int32_t s = r < keep ? r : r + from - to;
        double* row = a + std::size_t(r) * width;
        // When growing, s can be negative: from 4 rows to 8, row 2 gives s = -2. This test catches
        // such rows and fills them with zeros before s is used as an index; rows 6 and 7 take rows
        // 2 and 3.
        if (s < keep && r >= keep)
            std::fill(row, row + width, 0.0);
        else if (s != r)
            std::memmove(row, a + std::size_t(s) * width, width * sizeof(double));
    };
    // When shrinking, a row's source lies at or after it, so going upwards reads it in time; when
    // growing it lies at or before it, so the loop runs downwards.
    if (to <= from)
        for (int32_t r = 0; r < to; ++r) move(r);
    else
        for (int32_t r = to - 1; r >= 0; --r) move(r);
}

// Columns of every one of `rows` rows likewise, from `from` to `to` entries a row.
void resizeColumns(double* a, int32_t rows, int32_t from, int32_t to) {
    const int32_t keep = std::min(from / 2, to / 2);
    const auto move = [&](int32_t row, int32_t k) {
        const int32_t s = k < keep ? k : k + from - to;
        // The row stride changes from `from` to `to` as well, so even entries whose k stays the
        // same move in memory. The conditional reads the array only for a kept entry, so a
        // negative s is never used as an index.
        a[std::size_t(row) * to + k] = s < keep && k >= keep ? 0.0 : a[std::size_t(row) * from + s];
    };
    if (to <= from) {
        for (int32_t row = 0; row < rows; ++row)
            for (int32_t k = 0; k < to; ++k) move(row, k);
    } else {
        // Growing must run from the very last entry backwards over rows and columns, because
        // widened rows spread over the space where later rows were stored.
        for (int32_t row = rows - 1; row >= 0; --row)
            for (int32_t k = to - 1; k >= 0; --k) move(row, k);
    }
}

// The source spectrum (ws x hs) as the destination's (wd x hd), in place in
// an array that holds the larger of the two: the shrinking direction first,
// so that the intermediate fits as well.
void resizeSpectrum(double* a, int32_t ws, int32_t hs, int32_t wd, int32_t hd) {
    // Going from 100 x 50 to 50 x 100, the columns shrink first, giving 50 x 50, and then the rows
    // grow to 100. The other order would pass through 100 x 100, twice what the array holds.
    if (hd <= hs) {
        resizeRows(a, std::size_t(ws), hs, hd);
        resizeColumns(a, hd, ws, wd);
    } else {
        resizeColumns(a, hs, ws, wd);
        resizeRows(a, std::size_t(wd), hs, hd);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Channels in and out.

int32_t loadChannel(const ImageRecord* image, double* re, double* im, int32_t c, double gamma,
                    GammaTables* tables) {
    const PixelLayout* layout = filterLayout(image);
    if (!layout) {
        errorBox("Unsupported Pixel Size: %d", image->bitsPerPixel);
        return -1;
    }
    // The tables are built anew for each channel and handed back through `tables`, so that
    // storeChannel can apply the inverse belonging to the same gamma and sample size.
    auto built = setupGamma(gamma, layout->bytesPerSample);
    if (!built) {
        // An empty message means nothing is shown here; the caller still adds its own. The tables
        // are left empty, which storeChannel takes as a sign to write nothing.
        if (!built.error().message.empty()) errorBox("%s", built.error().message.c_str());
        *tables = GammaTables();
        return -1;
    }
    *tables = std::move(*built);
    const double* const gammaTable = tables->gammaTable();
    const Samples samples(image, *layout, c);
    const int32_t w = image->width;
    for (int32_t y = 0; y < image->height; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const std::size_t k = std::size_t(y) * w + x;
            // The sample value itself is the table index. The imaginary part is cleared because
            // the array still holds the previous contents, and the picture is purely real.
            re[k] = gammaTable[samples.get(x, y)];
            im[k] = 0.0;
        }
    return 0;
}

void loadDifference(const ImageRecord* S, const ImageRecord* N, double* re, double* im, int32_t c) {
    const PixelLayout* layout = filterLayout(S);
    if (!layout || N->bitsPerPixel != S->bitsPerPixel) return;
    const Samples source(S, *layout, c), noise(N, *layout, c);
    const int32_t w = S->width;
    for (int32_t y = 0; y < S->height; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const std::size_t k = std::size_t(y) * w + x;
            // Raw sample values are subtracted, without the gamma table, so an 8-bit difference
            // runs from -255 to 255. N is read at S's coordinates and must be at least as large;
            // wienerFilter ensures this with sameLayout.
            re[k] = double(source.get(x, y)) - double(noise.get(x, y));
            im[k] = 0.0;
        }
}

void storeChannel(ImageRecord* D, const double* re, int32_t c, GammaTables* tables) {
    const PixelLayout* found = filterLayout(D);
    if (!found || tables->empty()) {
        *tables = GammaTables();
        return;
    }
    const PixelLayout& layout = *found;
    const std::size_t n = std::size_t(D->width) * std::size_t(D->height);
    // Starting at 0 means a channel with no positive value keeps scale 1 below, and no division by
    // zero or by a negative peak can happen.
    double largest = 0.0;
    for (std::size_t k = 0; k < n; ++k)
        if (re[k] > largest) largest = re[k];
    const double levels = fullScaleOf(layout) + 1.0;
    // For 8 bits, levels is 256: a peak of 512 is scaled by 0.5, a peak of 64, being below 85.3,
    // is stretched by 4, and a peak of 200 stays as it is. Each channel is judged by its own peak,
    // so the three may get different factors.
    const double scale =
        largest > levels || (largest > 0.0 && largest < levels / 3) ? levels / largest : 1.0;
    const Samples samples(D, layout, c);
    const int32_t w = D->width;
    for (int32_t y = 0; y < D->height; ++y)
        for (int32_t x = 0; x < w; ++x)
            samples.put(x, y, tables->invGamma(scale * re[std::size_t(y) * w + x]));
    *tables = GammaTables();
}

int32_t psfArray(int32_t W, int32_t H, const ImageRecord* P, double* re, double* im, int32_t c,
                 int32_t direction) {
    const std::size_t n = std::size_t(W) * std::size_t(H);
    std::fill(re, re + n, 0.0);
    std::fill(im, im + n, 0.0);
    // The kernel is cut to the image's size, and the loops run from -h + 1 to h - 1. A kernel 5
    // wide in a larger image gives h = 2 and uses columns 1 to 3, leaving out its border; one 1 or
    // 2 pixels high or wide leaves at most its centre line.
    const int32_t h = std::min(W, P->width) / 2, v = std::min(H, P->height) / 2;
    const int32_t cx = P->width / 2, cy = P->height / 2;
    const int32_t d = direction < 0 ? -1 : 1;
    const PixelLayout* layout = filterLayout(P);
    if (!layout) return -1;
    const Samples samples(P, *layout, c);
    double sum = 0.0;
    for (int32_t y = -v + 1; y < v; ++y) {
        // The kernel's centre goes to entry (0, 0) and negative offsets wrap to the far end, so x
        // = -1 lands in column W - 1. Centred in the array instead, the kernel would shift the
        // filtered picture.
        const std::size_t row = std::size_t(y < 0 ? y + H : y) * std::size_t(W);
        for (int32_t x = -h + 1; x < h; ++x) {
            // With d = -1 the kernel is read point-mirrored about its centre. For real values this
            // turns its spectrum into the complex conjugate, which wienerFilter needs.
            const double value = samples.get(cx + d * x, cy + d * y);
            re[row + std::size_t(x < 0 ? x + W : x)] = value;
            sum += value;
        }
    }
    // A kernel that is black in the used area, or too small to have one, cannot be normalised.
    if (!(sum > 0.0)) return -1;
    // With entries that add up to 1, the spectrum is 1 at frequency 0, so a convolution keeps the
    // picture's mean.
    for (std::size_t k = 0; k < n; ++k) re[k] /= sum;
    return 0;
}

void windowFunction(double* re, int32_t W, int32_t H, double a, double fullScale) {
    // Entries are indexed by the distance to the nearest edge. The extra one serves odd sizes: for
    // W = 5 the middle column 2 has distance 2, while W / 2 is also 2.
    const int32_t count = std::min(W, H) / 2 + 1;
    std::unique_ptr<double[]> factor(new (std::nothrow) double[std::size_t(count)]);
    if (!factor) {
        // The picture is left as it was and wienerFilter carries on with it, so this failure does
        // not end the run.
        errorBox("Not enough memory to apply windowfunction. Trying without...");
        return;
    }
    // The outermost pixels become plain grey; the formula below would divide by 0 for them. With a
    // = 2 the factor is about 0.14 at distance 1 and 0.82 at distance 10, so a larger a makes a
    // wider frame.
    factor[0] = 0.0;
    for (int32_t i = 1; i < count; ++i) factor[i] = std::exp(-a / i);
    // Fading towards mid grey, 127 for 8 bits, makes opposite edges meet at the same value. The
    // transform treats the picture as periodic, so a jump there would spread as ripples.
    const double grey = std::floor(fullScale / 2);
    for (int32_t y = 0; y < H; ++y) {
        const int32_t dy = y < H / 2 ? y : H - y - 1;
        for (int32_t x = 0; x < W; ++x) {
            const int32_t dx = x < W / 2 ? x : W - x - 1;
            double& value = re[std::size_t(y) * W + x];
            const double v = (value - grey) * factor[std::min(dx, dy)] + grey;
            value = v > fullScale ? fullScale : v < 0.0 ? 0.0 : std::floor(v + 0.5);
        }
    }
}

void smoothImage(ImageRecord* out, const ImageRecord* S) {
    const PixelLayout* found = filterLayout(S);
    if (!found || out->bitsPerPixel != S->bitsPerPixel || out->dataSize < S->dataSize) return;
    // Copying everything first gives the outermost pixels and the alpha their values, as the loops
    // below write neither. It also needs both records to share the same line length.
    std::memcpy(*out->data, *S->data, size_t(S->dataSize));
    const PixelLayout& layout = *found;
    const double full = fullScaleOf(layout);
    // clang-format off
    static constexpr double kWeights[3][3] = {{0.1, 0.3, 0.1},
                                              {0.3, 1.0, 0.3},
                                              {0.1, 0.3, 0.1}};
    // clang-format on
    for (int32_t c = 0; c < 3; ++c) {
        const Samples in(S, layout, c), result(out, layout, c);
        for (int32_t y = 1; y < S->height - 1; ++y)
            for (int32_t x = 1; x < S->width - 1; ++x) {
                double sum = 0.0;
                for (int32_t j = -1; j <= 1; ++j)
                    for (int32_t i = -1; i <= 1; ++i)
                        sum += kWeights[j + 1][i + 1] * in.get(x + i, y + j);
                // 2.6 is the sum of the weights: 1.0 + 4 * 0.3 + 4 * 0.1. A flat area is thus
                // unchanged, and a lone pixel of 130 on black becomes 50. Sums are read from S,
                // not from `out`, so smoothed neighbours do not feed into later ones.
                const double v = sum / 2.6;
                result.put(x, y, v > full ? uint32_t(full) : v < 0.0 ? 0u : uint32_t(v + 0.5));
            }
    }
}

// ---------------------------------------------------------------------------
// The modes.

void convolutionFilter(TransformRequest* request, const ImageRecord* psf) {
    request->success = 0;
    const PixelLayout* layout = checkRequest(request, true);
    if (!layout || !checkAuxiliary(psf)) return;
    const ImageRecord* S = request->source;
    ImageRecord* D = request->destination;
    const int32_t W = S->width, H = S->height;
    const std::size_t n = std::size_t(W) * std::size_t(H);
    const ModeRun run("Convolution Filter");
    GammaTables tables;
    const Arrays a(4, n);
    if (!a) {
        errorBox("Not enough memory");
        return;
    }
    double *Pre = a[0], *Pim = a[1], *Ire = a[2], *Iim = a[3];
    for (int32_t c = 0; c < 3; ++c) {
        const int32_t g = 30 * c;
        if (!report(g + 6)) return;
        // The kernel is rebuilt for each channel because its own sample c filters channel c of the
        // picture.
        if (psfArray(W, H, psf, Pre, Pim, c, 1) != 0) {
            errorBox("%s", kNoKernel);
            return;
        }
        if (!transform(Pre, Pim, W, H, 1, 0)) return;
        if (!report(g + 12)) return;
        if (loadChannel(S, Ire, Iim, c, request->gamma, &tables) != 0) {
            errorBox("Could not make Real-version of image");
            return;
        }
        if (!transform(Ire, Iim, W, H, 1, 0)) return;
        if (!report(g + 18)) return;
        multiply(Ire, Iim, Pre, Pim, n);
        if (!report(g + 24)) return;
        // The factor N that a forward and a backward transform add together is divided out here,
        // once; the forward calls above use scaling 0.
        if (!transform(Ire, Iim, W, H, -1, -1)) return;
        if (!report(g + 30)) return;
        storeChannel(D, Ire, c, &tables);
    }
    // Runs after the last channel, so a cancelled run leaves the destination's alpha untouched.
    copyAlpha(D, S, *layout);
    request->success = 1;
}

void wienerFilter(TransformRequest* request, const ImageRecord* noise, const ImageRecord* psf,
                  double K, double a) {
    request->success = 0;
    const PixelLayout* layout = checkRequest(request, true);
    if (!layout || !checkAuxiliary(psf) || !checkAuxiliary(noise)) return;
    const ImageRecord* S = request->source;
    ImageRecord* D = request->destination;
    // The noise image is read at the source's coordinates, so a smaller one would be read past its
    // end.
    if (!sameLayout(noise, S)) {
        errorBox("Filtered Image and Source must have equal Size and Pixel Size");
        return;
    }
    const int32_t W = S->width, H = S->height;
    const std::size_t n = std::size_t(W) * std::size_t(H);
    const ModeRun run("Wiener Filter");
    GammaTables tables;
    const Arrays arrays(4, n);
    if (!arrays) {
        errorBox("Not enough memory");
        return;
    }
    double *Are = arrays[0], *Aim = arrays[1], *Bre = arrays[2], *Bim = arrays[3];
    for (int32_t c = 0; c < 3; ++c) {
        const int32_t g = 27 * c;
        if (!report(g + 3)) return;
        // The `noise` image serves as the estimate of the undisturbed picture: its spectrum gives
        // the signal power, and the source minus this image gives the noise power.
        if (loadChannel(noise, Are, Aim, c, request->gamma, &tables) != 0) {
            errorBox("Could not make Real-Version of image");
            return;
        }
        if (!transform(Are, Aim, W, H, 1, 0)) return;
        if (!report(g + 6)) return;
        loadDifference(S, noise, Bre, Bim, c);
        if (!transform(Bre, Bim, W, H, 1, 0)) return;
        if (!report(g + 9)) return;
        for (std::size_t k = 0; k < n; ++k) {
            // Both parts of A are needed for the signal power, so it is computed before Aim is
            // reused for the noise power. From here on the A arrays hold two real power spectra,
            // which frees B for the kernel.
            const double signal = Are[k] * Are[k] + Aim[k] * Aim[k];
            Aim[k] = Bre[k] * Bre[k] + Bim[k] * Bim[k];
            Are[k] = signal;
        }
        if (!report(g + 12)) return;
        // Direction -1 makes B the conjugate of the kernel's spectrum, the numerator of the Wiener
        // quotient below.
        if (psfArray(W, H, psf, Bre, Bim, c, -1) != 0) {
            errorBox("%s", kNoKernel);
            return;
        }
        if (!transform(Bre, Bim, W, H, 1, 0)) return;
        if (!report(g + 15)) return;
        for (std::size_t k = 0; k < n; ++k) {
            const double signal = Are[k], noisePower = Aim[k];
            // The quotient is conj(H) / (|H|^2 + K * noise / signal). With H = 0.5, signal 100,
            // noise 4 and K = 0.5 it is 0.5 / (0.25 + 0.02), about 1.85 instead of the plain
            // inverse 2. Where the signal is 0 the frequency is dropped, which also avoids
            // dividing by 0.
            const double d =
                signal != 0.0 ? Bre[k] * Bre[k] + Bim[k] * Bim[k] + noisePower * K / signal : 0.0;
            Are[k] = d != 0.0 ? Bre[k] / d : 0.0;
            Aim[k] = d != 0.0 ? Bim[k] / d : 0.0;
        }
        if (!report(g + 18)) return;
        // This load replaces the tables made for the noise image, so storeChannel gets those built
        // with the source.
        if (loadChannel(S, Bre, Bim, c, request->gamma, &tables) != 0) {
            errorBox("Could not make Real-Version of image");
            return;
        }
        if (a > 0.0) windowFunction(Bre, W, H, a, fullScaleOf(*layout));
        if (!transform(Bre, Bim, W, H, 1, 0)) return;
        if (!report(g + 21)) return;
        multiply(Are, Aim, Bre, Bim, n);
        if (!report(g + 24)) return;
        if (!transform(Are, Aim, W, H, -1, -1)) return;
        if (!report(g + 27)) return;
        storeChannel(D, Are, c, &tables);
    }
    copyAlpha(D, S, *layout);
    request->success = 1;
}

void resizeFilter(TransformRequest* request) {
    request->success = 0;
    const PixelLayout* layout = checkRequest(request, false);
    if (!layout) return;
    const ImageRecord* S = request->source;
    ImageRecord* D = request->destination;
    const int32_t ws = S->width, hs = S->height, wd = D->width, hd = D->height;
    // One pair of arrays serves the source and the resized spectrum, so it must hold the larger of
    // the two.
    const std::size_t n =
        std::max(std::size_t(ws) * std::size_t(hs), std::size_t(wd) * std::size_t(hd));
    const ModeRun run("Resize Filter");
    GammaTables tables;
    const Arrays arrays(2, n);
    if (!arrays) {
        errorBox("Not enough memory");
        return;
    }
    double *re = arrays[0], *im = arrays[1];
    for (int32_t c = 0; c < 3; ++c) {
        const int32_t b = 32 * c;
        if (!report(b + 8)) return;
        if (loadChannel(S, re, im, c, request->gamma, &tables) != 0) {
            errorBox("Could not make Real-version of image");
            return;
        }
        // Scaling belongs to the forward transform here, by the source's own N: a flat picture of
        // 50 gives 50 at frequency 0 and comes back as 50 at any new size. Dividing by the new N
        // afterwards would change the brightness by the ratio of the areas.
        if (!transform(re, im, ws, hs, 1, -1)) return;
        if (!report(b + 16)) return;
        // Real and imaginary parts are separate arrays and must be rearranged in the same way, or
        // the entries would no longer belong together.
        resizeSpectrum(re, ws, hs, wd, hd);
        resizeSpectrum(im, ws, hs, wd, hd);
        if (!report(b + 24)) return;
        if (!transform(re, im, wd, hd, -1, 0)) return;
        if (!report(b + 32)) return;
        storeChannel(D, re, c, &tables);
    }
    copyAlpha(D, S, *layout);
    request->success = 1;
}

// ---------------------------------------------------------------------------

namespace {

// An image read from a PSD file, released with the object.
struct ReadImage {
    ReadImage() { setImageDefaults(&record); }
    ~ReadImage() { freeHandle(record.data); }
    ReadImage(const ReadImage&) = delete;
    ReadImage& operator=(const ReadImage&) = delete;

    // 0, or -1 after readPSD's message and then `failure`.
    int32_t read(const char (&path)[260], const char* failure) {
        // The path array may fill all 260 characters without a terminator, so it is copied to a
        // buffer one longer that gets its own.
        char name[261];
        std::memcpy(name, path, sizeof path);
        name[sizeof path] = 0;
        if (readPSD(&record, name, 1) == 0) return 0;
        errorBox("%s", failure);
        return -1;
    }

    ImageRecord record;
};

}  // namespace

void fourierFilter(TransformRequest* request, const CorrectPrefs* correction) {
    if (!request) return;
    request->success = 0;
    if (!correction) {
        errorBox("Parameter Error");
        return;
    }
    const int32_t mode = correction->fourier_mode;
    if (mode == 4) {
        // One positive dimension is enough to go on. The values are not used beyond this test:
        // resizeFilter takes the new size from the destination image.
        if (correction->resize_width > 0 || correction->resize_height > 0)
            resizeFilter(request);
        else
            errorBox("Parameter error: New image dimensions");
        return;
    }
    if (mode != 0 && mode != 1) {
        errorBox("Unknown Error");
        return;
    }
    ReadImage psf;
    if (psf.read(correction->psf_name, "Error reading Point Spread Image") != 0) return;
    if (mode == 0) {
        convolutionFilter(request, &psf.record);
        return;
    }
    const ImageRecord* source = request->source;
    if (correction->fourier_noise == 2) {
        // Checked here because the source is dereferenced next; wienerFilter repeats the check for
        // the path through a noise file.
        if (!checkRequest(request, true)) return;
        // The copied record still points to the source's pixels until the next line gives it a
        // block of its own, which smoothImage then fills.
        ImageRecord smoothed = *source;
        smoothed.data = allocHandle(size_t(source->dataSize));
        if (!smoothed.data) {
            errorBox("Not enough memory");
            return;
        }
        smoothImage(&smoothed, source);
        wienerFilter(request, &smoothed, &psf.record, correction->filter_factor,
                     correction->fourier_frame);
        // The record is a plain copy with no owner to release it, so the block is freed here once
        // wienerFilter has returned, whether it succeeded or not.
        freeHandle(smoothed.data);
        return;
    }
    ReadImage noise;
    if (noise.read(correction->noise_name, "Error reading Filtered Image") != 0) return;
    // A null source skips this comparison and is reported by checkRequest inside wienerFilter.
    if (source && !sameLayout(&noise.record, source)) {
        errorBox("Filtered Image and Source must have equal Size and Pixel Size");
        return;
    }
    wienerFilter(request, &noise.record, &psf.record, correction->filter_factor,
                 correction->fourier_frame);
}

}  // namespace kv
