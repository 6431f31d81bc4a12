/*
 * Renders one block of a destination through the resampling engine, in pieces the tilers put
 * together. A caller fills a RunStacks with viewStacks or scaleStacks and hands its map to
 * footprintOf to learn which source pixels the block reaches; for a box cut from the source,
 * shiftStacks then makes the stacks lead into it. runEngine presents source and output block as
 * engine records, runs the stacks over them and turns a failed run into an error with the engine's
 * first message. The steps hold pointers into their RunStacks, so it must stay in place until the
 * run is over.
 */
#include "kvfilters/tiles/block_render.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kvfilters/core/image_records.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/transform_request.h"
#include "kvfilters/engine/interpolators.h"
#include "kvfilters/engine/resample.h"
#include "kvfilters/geometry/corrections.h"
#include "kvfilters/geometry/stack_builders.h"

namespace kv::tiles::detail {
namespace {

constexpr int32_t kEquirectangular = 4;
constexpr int32_t kRectilinear = 0;

// The engine's messages of one run, kept instead of shown.
class MessageCapture {
  public:
    // first_ is declared before previous_, so it already exists when the initializer of previous_
    // installs the handler that writes to it.
    MessageCapture()
        : previous_(setMessageHandler([this](const char* text) {
              if (first_.empty()) first_ = text;
          })) {}
    ~MessageCapture() { setMessageHandler(std::move(previous_)); }
    // The installed handler holds this object's address, and the destructor restores the previous
    // handler; a copy would restore it twice.
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;
    const std::string& first() const { return first_; }

  private:
    std::string first_;
    MessageHandler previous_;
};

// Index of the terminator, which is also the number of steps. The stack must have one, as nothing
// else stops the loop.
int32_t terminatorOf(const TransformStep* stack) {
    int32_t n = 0;
    while (stack[n].function) ++n;
    return n;
}

// Records keep alpha first, images last: turns each pixel's samples round.
template <class T>
void alphaFirstToLast(Image* image) {
    // Samples 255, 10, 20, 30 become 10, 20, 30, 255. The pointer is taken anew for each row
    // because the stride may exceed the row's pixels.
    for (int32_t y = 0; y < image->height(); ++y) {
        T* p = image->rowAs<T>(y);
        for (int32_t x = 0; x < image->width(); ++x, p += 4) {
            const T alpha = p[0];
            p[0] = p[1];
            p[1] = p[2];
            p[2] = p[3];
            p[3] = alpha;
        }
    }
}

}  // namespace

void viewStacks(RunStacks* s, int32_t size, double yaw, double pitch, int64_t fullWidth) {
    // Clearing first lets one RunStacks be filled again for another view, as renderFaceBlock does.
    std::memset(&s->mapParams, 0, sizeof s->mapParams);
    std::memset(&s->inverseParams, 0, sizeof s->inverseParams);
    setImageDefaults(&s->view);
    s->view.format = kRectilinear;
    s->view.width = size;
    s->view.height = size;
    s->view.hfov = 90.0;
    s->view.yaw = yaw;
    s->view.pitch = pitch;
    setImageDefaults(&s->pano);
    s->pano.format = kEquirectangular;
    s->pano.width = int32_t(fullWidth);
    // The sphere spans 360 by 180 degrees, so 4096 columns give 2048 rows. fullWidth must fit
    // int32_t.
    s->pano.height = int32_t(fullWidth / 2);
    s->pano.hfov = 360.0;
    frameInvMakeParams(s->map, &s->mapParams, &s->view, &s->pano, 0);
    SetMakeParams(s->inverse, &s->inverseParams, &s->view, &s->pano, 0);
}

void scaleStacks(RunStacks* s, double sx, double sy) {
    s->scale[0] = sx;
    s->scale[1] = sy;
    // With sx = 2, destination x = 10 shows source x = 20, and the inverse takes it back by 0.5.
    // Neither factor may be zero.
    s->inverseScale[0] = 1.0 / sx;
    s->inverseScale[1] = 1.0 / sy;
    s->map[0] = {scaleStep, s->scale};
    s->map[1] = {nullptr, nullptr};
    s->inverse[0] = {scaleStep, s->inverseScale};
    s->inverse[1] = {nullptr, nullptr};
}

void shiftStacks(RunStacks* s, double dx, double dy) {
    s->shift[0] = dx;
    s->shift[1] = dy;
    s->unshift[0] = -dx;
    s->unshift[1] = -dy;
    // The shift applies to points already in source pixels, so it replaces the terminator and a
    // new one follows. The steps point at the single shift and unshift pairs, so call this once
    // per filling.
    const int32_t m = terminatorOf(s->map);
    s->map[m] = {horizontalShiftStep, &s->shift[0]};
    s->map[m + 1] = {verticalShiftStep, &s->shift[1]};
    s->map[m + 2] = {nullptr, nullptr};
    const int32_t n = terminatorOf(s->inverse);
    // Undoing goes in the opposite order, so the unshift comes first. Entries move up from the
    // last, terminator included, so that none is overwritten before it is copied.
    for (int32_t i = n; i >= 0; --i) s->inverse[i + 2] = s->inverse[i];
    s->inverse[0] = {horizontalShiftStep, &s->unshift[0]};
    s->inverse[1] = {verticalShiftStep, &s->unshift[1]};
}

// Only the edge is mapped, so the cost grows with the block's perimeter, not its area. A pole
// inside the block, which the edge does not touch, is found at the end from whether the unwrapped
// columns close.
Footprint footprintOf(const TransformStep* map, int32_t width, int32_t height,
                      const PixelBox& block, int32_t margin, int64_t sourceWidth,
                      int64_t sourceHeight, bool wrapWidth) {
    // The enlarged block's edge as a closed walk of pixel centres, about eight
    // pixels apart: top left to right, right side down, bottom back, left up.
    const double x0 = double(block.left - margin),
                 x1 = double(block.left + block.width - 1 + margin);
    const double y0 = double(block.top - margin),
                 y1 = double(block.top + block.height - 1 + margin);
    std::vector<std::pair<double, double>> walk;
    auto side = [&walk](double ax, double ay, double bx, double by) {
        const double length = std::max(std::abs(bx - ax), std::abs(by - ay));
        // Each side leaves out its end point, with which the next one starts. A length of 257
        // gives 33 steps of about 7.8 pixels; the minimum of 1 keeps a side of zero length.
        const int32_t steps = std::max<int32_t>(1, int32_t(std::ceil(length / 8.0)));
        for (int32_t i = 0; i < steps; ++i) {
            const double t = double(i) / steps;
            walk.emplace_back(ax + (bx - ax) * t, ay + (by - ay) * t);
        }
    };
    side(x0, y0, x1, y0);
    side(x1, y0, x1, y1);
    side(x1, y1, x0, y1);
    side(x0, y1, x0, y0);

    // The stacks count from the image's centre, which for a width of 4 lies at 1.5, between pixels
    // 1 and 2.
    const double cxd = width / 2.0 - 0.5, cyd = height / 2.0 - 0.5;
    const double cxs = sourceWidth / 2.0 - 0.5, cys = sourceHeight / 2.0 - 0.5;
    const double round = double(sourceWidth);
    Footprint f;
    double first = 0.0, previous = 0.0, rowSum = 0.0;
    int32_t count = 0;
    for (const auto& [px, py] : walk) {
        double sx = 0.0, sy = 0.0;
        if (!execStack(px - cxd, py - cyd, &sx, &sy, const_cast<TransformStep*>(map)) ||
            !std::isfinite(sx) || !std::isfinite(sy))
            continue;
        sx += cxs;
        sy += cys;
        // Moves the column by whole turns to within half a turn of the previous one. On 4096
        // columns, 5 after 4090 becomes 4101, so the box crosses the seam instead of spanning
        // nearly everything.
        if (wrapWidth && count > 0) {
            while (sx - previous > round / 2) sx -= round;
            while (sx - previous < -round / 2) sx += round;
        }
        if (count == 0) {
            first = sx;
            f.left = f.right = sx;
            f.top = f.bottom = sy;
        }
        f.left = std::min(f.left, sx);
        f.right = std::max(f.right, sx);
        f.top = std::min(f.top, sy);
        f.bottom = std::max(f.bottom, sy);
        rowSum += sy;
        previous = sx;
        ++count;
    }
    f.mapped = count > 0;
    if (!f.mapped || !wrapWidth) return f;
    // Back at the start: a walk that went round once has gained a full turn.
    double closing = first;
    while (closing - previous > round / 2) closing -= round;
    while (closing - previous < -round / 2) closing += round;
    // On 4096 columns, a walk from 100 to 4150 unwraps its start to 4196, a full turn from 100:
    // the edge went round a pole. The mean row tells which one, and the box is extended to it.
    if (std::abs(closing - first) > round / 2 || f.right - f.left >= round) {
        f.fullWidth = true;
        f.left = 0.0;
        f.right = round;
        if (rowSum / count < cys)
            f.top = 0.0;
        else
            f.bottom = double(sourceHeight);
    }
    return f;
}

int32_t sourceMargin(int32_t interpolator) {
    const Interpolator* entry = findInterpolator(interpolator);
    // A kernel of 4 gives 4 / 2 + 2 = 4.
    if (entry && entry->kernelSize > 0) return entry->kernelSize / 2 + 2;
    return 2;
}

int32_t destinationMargin(int32_t interpolator) {
    const AAFilter* filter = findAAFilter(interpolator);
    // A support of 1.5 gives 2 + 2 = 4.
    return filter ? int32_t(std::ceil(filter->support)) + 2 : 1;
}

Expected<Image> emptyBlock(const PixelBox& block, int32_t channels, SampleType type) {
    return Image::make(int32_t(block.width), int32_t(block.height), channels, type);
}

Expected<Image> runEngine(const Image& source, bool sourceWraps, int32_t width, int32_t height,
                          const PixelBox& block, const RunStacks& stacks,
                          const Resampling& resampling) {
    const int32_t channels = source.channels();
    const int32_t bits = recordBitsPerPixel(channels, source.sampleType());
    if (bits == 0 || channels < 3)
        return invalidInput("a panorama of " + std::to_string(channels) +
                            " channels cannot be resampled (RGB or RGBA only)");
    if (source.stride() > INT32_MAX) return invalidInput("the panorama's rows are too long");

    // Three samples: the image's rows are a record's as they stand; with alpha
    // the record wants it first, in a copy.
    ImageRecord src;
    // src may point at sourcePixels or into converted, so both are declared outside the branch and
    // last until the engine has run.
    OwnedRecord converted;
    unsigned char* sourcePixels = const_cast<unsigned char*>(source.data());
    if (channels == 4) {
        auto record = recordFromImage(source);
        if (!record) return record.error();
        converted = std::move(*record);
        src = converted.record;
    } else {
        setImageDefaults(&src);
        src.width = source.width();
        src.height = source.height();
        src.bitsPerPixel = bits;
        src.bytesPerLine = int32_t(source.stride());
        src.dataSize = int64_t(source.stride()) * source.height();
        src.data = &sourcePixels;
    }
    // A box that is only part of the sphere counts as flat, since its left and right edges are not
    // neighbours.
    src.format = sourceWraps ? kEquirectangular : kRectilinear;

    auto out =
        Image::make(int32_t(block.width), int32_t(block.height), channels, source.sampleType());
    if (!out) return out.error();
    ImageRecord dst;
    setImageDefaults(&dst);
    // The record has the whole destination's size, but its line length, data size and pixels are
    // the block's alone; selection places the block as top, bottom, left, right, the ends
    // exclusive.
    dst.width = width;
    dst.height = height;
    dst.bitsPerPixel = bits;
    dst.bytesPerLine = int32_t(out->stride());
    dst.dataSize = int64_t(out->stride()) * out->height();
    unsigned char* destinationPixels = out->data();
    dst.data = &destinationPixels;
    dst.selection = {int32_t(block.top), int32_t(block.top + block.height), int32_t(block.left),
                     int32_t(block.left + block.width)};

    TransformRequest request{};
    request.source = &src;
    request.destination = &dst;
    request.tool = 17;
    request.mode = (channels == 4 ? kModeAlphaMask : 0) | (sourceWraps ? kModeWrapSource : 0);
    request.interpolator = resampling.interpolator;
    request.gamma = resampling.gamma;
    request.fastTransform = 0;
    // A whole stack is handed over as a single step, with execStack as the function and the
    // entries as its parameter.
    const TransformStep map{execStack, const_cast<TransformStep*>(stacks.map)};
    const TransformStep inverse{execStack, const_cast<TransformStep*>(stacks.inverse)};
    {
        // The capture covers just the engine's run; the error takes its own copy of the message
        // before the capture goes.
        MessageCapture capture;
        transformImage(&request, &map, &inverse, 0, 1);
        if (!request.success)
            return failure(capture.first().empty() ? "the resampling failed" : capture.first());
    }
    if (channels == 4) {
        switch (source.sampleType()) {
            case SampleType::u8:
                alphaFirstToLast<uint8_t>(&*out);
                break;
            case SampleType::u16:
                alphaFirstToLast<uint16_t>(&*out);
                break;
            case SampleType::f32:
                alphaFirstToLast<float>(&*out);
                break;
        }
    }
    return out;
}

}  // namespace kv::tiles::detail
