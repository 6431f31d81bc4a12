#include "kvfilters/engine/resample_aa.h"

#include <span>

#include "kvfilters/engine/resample_common.h"
#include "kvfilters/core/services.h"

namespace kv {

namespace {

// The anti-aliasing filters by interpolator number. None is available yet:
// every number is refused until the filters and their search are added here.
constexpr std::span<const AAFilter> kFilters{};

}  // namespace

const AAFilter* findAAFilter(int32_t number) {
    for (const AAFilter& filter : kFilters)
        if (filter.number == number) return &filter;
    return nullptr;
}

void resampleImageAA(TransformRequest* request, const TransformStep* step,
                     const TransformStep* inverseStep, int32_t channelMode, int32_t imageNumber) {
    if (!request) return;
    request->success = 0;
    if (!request->source || !request->destination) return;
    const ImageRecord& src = *request->source;

    const PixelLayout* layout = detail::resamplingLayout(src.bitsPerPixel);
    if (!layout) {
        errorBox("Unsupported Pixel Size: %d", src.bitsPerPixel);
        return;
    }
    const AAFilter* filter = findAAFilter(request->interpolator);
    if (!filter) {
        errorBox("Invalid Antialiased Interpolator selected");
        return;
    }

    // The filtering run (caption, gamma, position cache, search per
    // destination pixel) comes with the filter table.
    (void)step;
    (void)inverseStep;
    (void)channelMode;
    (void)imageNumber;
}

}  // namespace kv
