#include "kvfilters/engine/resample_aa.h"

#include <cstdio>

#include "kvfilters/core/channel_modes.h"
#include "kvfilters/core/services.h"
#include "kvfilters/engine/gamma.h"
#include "kvfilters/engine/interpolators.h"
#include "kvfilters/engine/resample_aa_search.h"
#include "kvfilters/engine/resample_common.h"

namespace kv {

namespace {

// clang-format off
constexpr const char* kCaptions[7][2] = {
    //  RGB                       Lab
    {"Converting Image #%d",   "Converting Image #%d"},
    {"Red Channel",            "Lightness"},
    {"Green Channel",          "Color A"},
    {"Blue Channel",           "Color B"},
    {"Red/Grn Channels ",      "Unsupported!!"},
    {"Red/Blue Channels ",     "Unsupported!!"},
    {"Grn/Blue Channels ",     "Unsupported!!"},
};
// clang-format on

void sendCaption(int32_t channelMode, int32_t dataFormat, int32_t imageNumber) {
    char caption[64];
    if (channelMode < 0 || channelMode > 6 || dataFormat < 0 || dataFormat > 1)
        std::snprintf(caption, sizeof caption, "%s", "Something is wrong here");
    else if (channelMode == 0)
        std::snprintf(caption, sizeof caption, kCaptions[0][0], imageNumber);
    else
        std::snprintf(caption, sizeof caption, "%s", kCaptions[channelMode][dataFormat]);
    progressWindow(0, caption);
}

constexpr int32_t kEquirectangular = 4;

}  // namespace

void resampleImageAA(TransformRequest* request, const TransformStep* step,
                     const TransformStep* inverseStep, int32_t channelMode, int32_t imageNumber) {
    if (!request) return;
    request->success = 0;
    if (!request->source || !request->destination || !step || !step->function || !inverseStep ||
        !inverseStep->function)
        return;
    const ImageRecord& src = *request->source;
    ImageRecord& dstImage = *request->destination;
    const detail::RunGeometry g = detail::runGeometry(src, dstImage);

    const PixelLayout* layout = detail::resamplingLayout(src.bitsPerPixel);
    if (!layout) {
        errorBox("Unsupported Pixel Size: %d", src.bitsPerPixel);
        return;
    }
    const AAFilter* filter = findAAFilter(request->interpolator);
    const AARowLoop rowLoop =
        filter ? filter->rowLoop(layout->bytesPerSample, src.format == kEquirectangular) : nullptr;
    if (!rowLoop) {
        errorBox("Invalid Antialiased Interpolator selected");
        return;
    }

    if (request->mode & kModeShowProgress) sendCaption(channelMode, src.dataFormat, imageNumber);

    detail::GammaRelease gammaRelease;
    const double gamma = src.dataFormat != 0 ? 1.0 : request->gamma;
    if (layout->bytesPerSample <= 2 && setupGamma(gamma, layout->bytesPerSample) != 0) {
        errorBox("Could not set up lookup table for Gamma Correction");
        return;
    }

    const unsigned char* sourcePixels = src.data ? *src.data : nullptr;
    if (g.ws <= 0 || g.hs <= 0) sourcePixels = nullptr;
    detail::AARun run{};
    run.layout = layout;
    run.channelMode = channelMode;
    run.alphaMask = (request->mode & kModeAlphaMask) && hasAlpha(*layout);
    run.source = sourcePixels;
    run.sourceLine = src.bytesPerLine;
    run.ws = g.ws;
    run.hs = g.hs;
    run.cxs = g.cxs;
    run.cys = g.cys;
    run.cxd = g.cxd;
    run.cyd = g.cyd;
    run.left = g.left;
    run.right = g.right;
    run.forward = detail::pointMap(*step);
    run.inverse = detail::pointMap(*inverseStep);
    run.gamma = gammaTable;
    run.inverseGamma = invGammaTable;
    run.gammaSize = layout->bytesPerSample == 1 ? 256 : 65536;
    run.oversampling = layout->bytesPerSample == 1 ? 16 : 4;
    if (!run.search.allocate(sourcePixels ? g.ws : 0, sourcePixels ? g.hs : 0) ||
        !run.allocateRows()) {
        errorBox("Not enough Memory");
        return;
    }

    unsigned char* const destination = dstImage.data ? *dstImage.data : nullptr;
    detail::RowProgress progress(g.hd, (request->mode & kModeShowProgress) != 0);
    const bool columns = g.regionWidth() > 0;
    for (int32_t r = g.top; r < g.bottom; ++r) {
        if (!progress.beforeRow(r)) return;
        if (!columns) continue;
        if (!rowLoop(run, r, destination + std::ptrdiff_t(r - g.top) * dstImage.bytesPerLine)) {
            errorBox("Not enough Memory");
            return;
        }
    }
    request->success = 1;
}

}  // namespace kv
