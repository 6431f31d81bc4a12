/*
 * Turns the stitching options into a choice of merge and joins panorama-sized results into one
 * picture. BlendedPanorama::add() crops each result to the pixels it covers and stores the crop
 * with its position, a lens index and a function giving the radius in the source image. blend()
 * passes these inputs to blendImages, whose rows reach the output records through RecordSink.
 * Size, depth and colour profile come from the last added image that covered a pixel, so add()
 * must run before blend(), which refuses an empty list.
 */
#include "commands/panorama_blend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/transform_stack.h"
#include "kvfilters/geometry/projection_table.h"
#include "kvfilters/geometry/stack_builders.h"

namespace kv::cli {

namespace {

constexpr double kPi = 3.14159265358979323846;

SampleType sampleTypeOf(int32_t bitsPerPixel) {
    return bitsPerPixel == 64    ? SampleType::u16
           : bitsPerPixel == 128 ? SampleType::f32
                                 : SampleType::u8;
}

// One image's geometry for its radius: the forward stack (panorama ->
// image) over copies of its records.
struct RadiusMap {
    ImageRecord image{};
    ImageRecord pano{};
    TransformParams params{};
    TransformStep stack[kStackEntries]{};
};

// The map is shared on the heap because SetMakeParams receives pointers to its members: they must
// keep their addresses while any copy of the returned function lives.
std::function<bool(double, double, double*)> radiusOf(const AdjustPrefs& options) {
    auto map = std::make_shared<RadiusMap>();
    map->image = options.image;
    map->pano = options.pano;
    map->image.data = map->pano.data = nullptr;
    SetMakeParams(map->stack, &map->params, &map->image, &map->pano, 0);
    return [map](double x, double y, double* radius) {
        // Coordinates are taken from the centre of the pixel grid: with a width of 4 the centre is
        // 1.5, so column 0 becomes -1.5.
        const double cx = x - (map->pano.width / 2.0 - 0.5),
                     cy = y - (map->pano.height / 2.0 - 0.5);
        double ix = 0, iy = 0;
        if (!execStack(cx, cy, &ix, &iy, map->stack)) return false;
        // The radius is measured in half diagonals of the image: at 4000 x 3000 half is 2500, so a
        // point 1500 from the centre gives 0.6 and a corner 1. Where no finite position exists the
        // function returns false and leaves *radius alone.
        const double half = std::hypot(map->image.width, map->image.height) / 2.0;
        if (!(half > 0) || !std::isfinite(ix) || !std::isfinite(iy)) return false;
        *radius = std::hypot(ix, iy) / half;
        return true;
    };
}

// The comparison is exact, so a slightly different hfov makes another lens. The pose is not
// compared, which lets shots in different directions share one.
bool sameLens(const ImageRecord& a, const ImageRecord& b) {
    return a.format == b.format && a.width == b.width && a.height == b.height && a.hfov == b.hfov &&
           a.correction.radial == b.correction.radial &&
           std::memcmp(a.correction.radial_params, b.correction.radial_params,
                       sizeof a.correction.radial_params) == 0;
}

// A sink into a record of alpha-first samples (the tools' layout).
class RecordSink : public PanoramaSink {
  public:
    RecordSink(LoadedImage* target, int32_t bitsPerPixel) : target_(target), bits_(bitsPerPixel) {}
    Expected<void> begin(int width, int height, int, SampleType) override {
        // The empty message tells blend() to print nothing more. The depth comes from the
        // constructor, not from the sample type passed here, so it must match the rows that
        // write() receives.
        if (allocatePixels(target_, width, height, bits_) != 0) return failure("");
        return {};
    }
    Expected<void> write(int y, const Image& rows) override {
        const int channels = rows.channels();
        const std::size_t sample = std::size_t(bytesPerSample(rows.sampleType()));
        for (int r = 0; r < rows.height(); ++r) {
            const unsigned char* s = rows.row(r);
            unsigned char* d =
                target_->pixels() + std::size_t(target_->record.bytesPerLine) * (y + r);
            for (int x = 0; x < rows.width(); ++x, s += channels * sample, d += channels * sample) {
                // With 16-bit samples a pixel has 8 bytes: bytes 6 and 7 go first, then bytes 0 to
                // 5. Rows without four channels, such as the seam picture's, keep their order.
                if (channels == 4) {
                    // R G B A -> A R G B
                    std::memcpy(d, s + 3 * sample, sample);
                    std::memcpy(d + sample, s, 3 * sample);
                } else {
                    std::memcpy(d, s, std::size_t(channels) * sample);
                }
            }
        }
        return {};
    }

  private:
    LoadedImage* target_;
    int32_t bits_;
};

}  // namespace

// Options that are not given leave their fields in *out as they were. The merge is settled first,
// because the checks at the end depend on it; after a false return *out may be partly changed.
bool parseStitchBlend(const Arguments& args, StitchBlend* out) {
    if (const char* text = args.value("blend")) {
        static const struct {
            const char* name;
            StitchMerge merge;
        } kMerges[] = {{"multiband", StitchMerge::multiband},
                       {"feather", StitchMerge::feather},
                       {"paste", StitchMerge::paste}};
        const auto* found =
            std::find_if(std::begin(kMerges), std::end(kMerges),
                         [&](const auto& m) { return std::strcmp(m.name, text) == 0; });
        if (found == std::end(kMerges)) {
            reportBadValue("--blend", "multiband, feather or paste", text);
            return false;
        }
        out->merge = found->merge;
    }
    if (args.given("paste")) {
        if (args.given("blend")) {
            errorBox("--blend and --paste exclude each other");
            return false;
        }
        out->merge = StitchMerge::paste;
    }
    if (const char* text = args.value("exposure")) {
        static const struct {
            const char* name;
            ExposureMode mode;
        } kModes[] = {
            {"on", ExposureMode::on}, {"gains", ExposureMode::gains}, {"off", ExposureMode::off}};
        const auto* found = std::find_if(std::begin(kModes), std::end(kModes), [&](const auto& m) {
            return std::strcmp(m.name, text) == 0;
        });
        if (found == std::end(kModes)) {
            reportBadValue("--exposure", "on, gains or off", text);
            return false;
        }
        out->exposure = found->mode;
    }
    if (const char* path = args.value("save-seams")) out->seamsPath = path;
    const bool multiband = out->merge == StitchMerge::multiband;
    // Presence is tested, not the value: --exposure on is refused with feather even though it
    // names the default.
    for (const char* name : {"exposure", "save-seams"})
        if (!multiband && args.given(name)) {
            errorBox("--%s belongs to --blend multiband", name);
            return false;
        }
    for (const char* name : {"feather", "colour"})
        if (multiband && args.given(name)) {
            errorBox("--%s belongs to --blend feather and paste", name);
            return false;
        }
    return true;
}

// Tests the projection by calculation: points on both edges at five heights go through its forward
// steps, and each must land on longitude -pi or pi. distance is pixels per radian, so a width of
// 3600 gives about 573, and 1800 / 573 is about pi.
bool panoramaWraps(const ImageRecord& pano) {
    if (pano.hfov != 360.0 || pano.width < 2 || pano.height < 1) return false;
    const ProjectionInfo* info = projectionInfo(pano.format);
    if (!info || info->radiusRule != RadiusRule::Linear) return false;
    // The left and right edges of every row lie at longitudes -180 and 180.
    double distance = pano.width / (2.0 * kPi);
    for (const double share : {-0.45, -0.2, 0.0, 0.2, 0.45})
        for (const double side : {-1.0, 1.0}) {
            double x = side * pano.width / 2.0, y = share * pano.height;
            for (const ProjectionStep& step : info->panoramaForward) {
                if (!step.function) break;
                // Distance is the one parameter supplied here, so a projection with a step that
                // needs others counts as not wrapping.
                if (step.params != StepParams::Distance) return false;
                double nx = 0, ny = 0;
                if (!step.function(x, y, &nx, &ny, &distance)) return false;
                x = nx;
                y = ny;
            }
            if (std::fabs(x / distance - side * kPi) > 1e-6) return false;
        }
    return true;
}

// An image that covers nothing returns 0 without being stored, so images() does not count it and
// the size and profile kept for blend() do not change.
int BlendedPanorama::add(const ImageRecord& produced, const AdjustPrefs& options) {
    const PixelLayout* layout = findPixelLayout(produced.bitsPerPixel);
    if (!layout || !hasAlpha(*layout) || !produced.data || !*produced.data) {
        errorBox("cannot blend a result of %d bits per pixel", produced.bitsPerPixel);
        return -1;
    }
    const int w = produced.width, h = produced.height;
    const std::size_t sample = std::size_t(layout->bytesPerSample);
    const std::size_t pixel = std::size_t(layout->bytesPerPixel);
    // Alpha is the first sample of a pixel, and any value above zero counts as covered, however
    // faint.
    auto hasPixel = [&](const unsigned char* p) {
        if (sample == 1) return p[0] != 0;
        if (sample == 2) return *reinterpret_cast<const uint16_t*>(p) != 0;
        return *reinterpret_cast<const float*>(p) > 0.0f;
    };
    const bool wraps = panoramaWraps(options.pano);
    // The rows and columns the image covers.
    std::vector<uint8_t> used(std::size_t(w), 0);
    int top = h, bottom = -1;
    for (int y = 0; y < h; ++y) {
        const unsigned char* row = *produced.data + std::size_t(produced.bytesPerLine) * y;
        bool any = false;
        for (int x = 0; x < w; ++x)
            if (hasPixel(row + pixel * x)) {
                used[std::size_t(x)] = 1;
                any = true;
            }
        if (any) {
            top = std::min(top, y);
            bottom = y;
        }
    }
    if (bottom < 0) return 0;  // the image reaches no pixel of the panorama
    int first = 0, count = 0;
    {
        // The shortest run of columns holding every used one; around the
        // 360-degree seam when the panorama wraps.
        int left = 0, right = w - 1;
        while (!used[std::size_t(left)]) ++left;
        while (!used[std::size_t(right)]) --right;
        first = left;
        count = right - left + 1;
        if (wraps) {
            // Finds the longest run of empty columns. With w = 10 and columns 0, 1, 8 and 9 used,
            // the plain span is all 10 columns, but the gap is 6 and ends at 8, so first becomes 8
            // and count 4.
            int gap = 0, gapEnd = 0, run = 0;
            for (int x = 0; x < w; ++x) {
                run = used[std::size_t(x)] ? 0 : run + 1;
                if (run > gap) {
                    gap = run;
                    gapEnd = x + 1;
                }
            }
            // The gap round the seam: the empty columns at both ends.
            const int around = (w - 1 - right) + left;
            // A run touching either end cannot be longer than around, so a larger gap lies between
            // used columns, and starting after it gives the shorter span.
            if (gap > around) {
                first = gapEnd % w;
                count = w - gap;
            }
        }
    }
    const SampleType type = sampleTypeOf(produced.bitsPerPixel);
    Expected<Image> crop = Image::make(count, bottom - top + 1, 4, type);
    if (!crop) {
        errorBox("%s", crop.error().message.c_str());
        return -1;
    }
    for (int y = top; y <= bottom; ++y) {
        const unsigned char* row = *produced.data + std::size_t(produced.bytesPerLine) * y;
        unsigned char* d = crop->row(y - top);
        for (int c = 0; c < count; ++c, d += pixel) {
            // The modulo carries the crop across the seam: with first = 8 and w = 10, c = 2 reads
            // column 0.
            const unsigned char* s = row + pixel * std::size_t((first + c) % w);
            // A R G B -> R G B A
            std::memcpy(d, s + sample, 3 * sample);
            std::memcpy(d + 3 * sample, s, sample);
        }
    }
    BlendInput input;
    input.source = imageSource(std::move(*crop));
    // For a crop across the seam x + count exceeds the panorama's width; blend() passes wraps_
    // along as options.wrap.
    input.x = first;
    input.y = top;
    // input.lens is an index into lenses_, so entries are appended and never reordered.
    std::size_t lens = 0;
    while (lens < lenses_.size() && !sameLens(lenses_[lens], options.image)) ++lens;
    if (lens == lenses_.size()) {
        lenses_.push_back(options.image);
        lenses_.back().data = nullptr;
    }
    input.lens = int(lens);
    input.radius = radiusOf(options);
    try {
        inputs_.push_back(std::move(input));
    } catch (const std::bad_alloc&) {
        errorBox("out of memory");
        return -1;
    }
    last_ = produced;
    last_.data = nullptr;
    // The profile's bytes are copied because the record merely points at them. last_ still holds
    // that pointer, which blend() clears in its own copy. An image without a profile drops the one
    // kept before.
    if (produced.metadata.iccProfile && produced.metadata.iccSize > 0)
        icc_.assign(produced.metadata.iccProfile,
                    produced.metadata.iccProfile + produced.metadata.iccSize);
    else
        icc_.clear();
    wraps_ = wraps;
    return 0;
}

int BlendedPanorama::blend(const StitchBlend& settings, double gamma, LoadedImage* panorama,
                           LoadedImage* seams) {
    if (inputs_.empty()) {
        errorBox("nothing to blend: no image reaches the panorama");
        return -1;
    }
    BlendOptions options;
    options.width = last_.width;
    options.height = last_.height;
    options.wrap = wraps_;
    options.gamma = gamma;
    // on sets both flags, gains sets exposure without vignetting, and off clears both.
    options.exposure = settings.exposure != ExposureMode::off;
    options.vignetting = settings.exposure == ExposureMode::on;
    options.progress = [](double fraction) {
        char text[16];
        std::snprintf(text, sizeof text, "%d", int(fraction * 100.0));
        // A zero from the progress window becomes false, which asks the blender to cancel.
        return progressWindow(1, text) != 0;
    };
    panorama->reset();
    // The fields are copied before blendImages starts, since the sink's begin() allocates pixels
    // in this same record. The data and profile pointers are cleared so that it refers to no
    // memory of the added images.
    panorama->record = last_;
    panorama->record.data = nullptr;
    panorama->record.metadata.iccProfile = nullptr;
    panorama->record.metadata.iccSize = 0;
    RecordSink sink(panorama, last_.bitsPerPixel);
    std::unique_ptr<RecordSink> seamSink;
    if (seams) seamSink = std::make_unique<RecordSink>(seams, 24);
    progressWindow(0, "Blending images");
    Expected<BlendReport> done = blendImages(inputs_, options, sink, seamSink.get());
    // Ends the progress display on success and failure alike, before any error is shown.
    progressWindow(2, "");
    if (!done) {
        // The sinks' refusals have been reported; a cancel is not a message.
        if (done.error().code != ErrorCode::cancelled && !done.error().message.empty())
            errorBox("%s", done.error().message.c_str());
        return -1;
    }
    panorama->setIccProfile(icc_.empty() ? nullptr : icc_.data(), icc_.size());
    return 0;
}

}  // namespace kv::cli
