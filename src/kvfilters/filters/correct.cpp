#include "kvfilters/filters/correct.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>

#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/engine/resample.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/transform_stack.h"
#include "kvfilters/filters/cut_frame.h"
#include "kvfilters/core/destination.h"
#include "kvfilters/filters/fourier_filter.h"
#include "kvfilters/filters/radial_luminance.h"
#include "kvfilters/filters/vignetting.h"
#include "kvfilters/geometry/corrections.h"
#include "kvfilters/geometry/row_table.h"
#include "kvfilters/geometry/stack_builders.h"

namespace kv {
namespace {

// The banner and notes go to the diagnostic stream (stderr unless the front
// end chose another or none).
void note(const char* text) {
    if (std::FILE* stream = diagnosticStream()) std::fputs(text, stream);
}

void noteShift(const char* which, int32_t c) {
    char text[64];
    std::snprintf(text, sizeof text, "%s_params[%d] does nothing.\n", which, static_cast<int>(c));
    note(text);
}

// ---------------------------------------------------------------------------
// Choice of passes.

// How the three channels' corrections relate; tested in this order.
enum class Likeness : uint8_t { allEqual, redGreen, greenBlue, blueRed, allDiffer };

struct ActivityTest {
    int8_t channel;  // 0 red, 1 green, 2 blue
    bool active;     // what channelActive must answer
};

struct PassChoice {
    Likeness likeness;
    int8_t testCount;
    ActivityTest tests[3];  // in the order they are made
    const char* note;       // written after the banner, or null
    bool copy;              // copyCentred(D, source) after the note
    const char* afterCopy;  // written after the copy, or null
    int8_t passCount;
    int8_t modes[3];  // channel modes of the passes, in order
};

constexpr ActivityTest kRedOn{0, true}, kRedOff{0, false};
constexpr ActivityTest kGreenOn{1, true}, kGreenOff{1, false};
constexpr ActivityTest kBlueOn{2, true}, kBlueOff{2, false};

// The first row of the likeness whose tests all hold applies; the last row of
// every likeness holds whenever the rows before it do not.
// clang-format off
constexpr PassChoice kPassChoices[] = {
    {Likeness::allEqual,  1, {kRedOff},
     "Red,Green,Blue do NOTHING! But you asked for it...\n", false, nullptr, 1, {0}},
    {Likeness::allEqual,  1, {kRedOn}, nullptr, false, nullptr, 1, {0}},

    {Likeness::redGreen,  2, {kRedOn, kBlueOn}, nullptr, false, nullptr, 2, {4, 3}},
    {Likeness::redGreen,  2, {kRedOn, kBlueOff},
     "Blue does NOTHING! Copying image data...\n", true,
     "Displacing the Red/Green simultaneously...\n", 1, {4}},
    {Likeness::redGreen,  1, {kRedOff},
     "Red/Green do NOTHING! Copying image data...\n", true,
     "Displacing just the Blue...\n", 1, {3}},

    {Likeness::greenBlue, 2, {kGreenOn, kRedOn}, nullptr, false, nullptr, 2, {6, 1}},
    {Likeness::greenBlue, 2, {kGreenOn, kRedOff},
     "Red does NOTHING! Copying image data...\n", true,
     "Displacing the Green/Blue simultaneously...\n", 1, {6}},
    {Likeness::greenBlue, 1, {kGreenOff},
     "Green/Blue do NOTHING! Copying image data...\n", true,
     "Displacing just the Red...\n", 1, {1}},

    {Likeness::blueRed,   2, {kRedOn, kGreenOn}, nullptr, false, nullptr, 2, {5, 2}},
    {Likeness::blueRed,   2, {kRedOn, kGreenOff},
     "Green does NOTHING! Copying image data...\n", true,
     "Displacing the Red/Blue simultaneously...\n", 1, {5}},
    {Likeness::blueRed,   1, {kRedOff},
     "Red/Blue do NOTHING! Copying image data...\n", true,
     "Displacing just the Green...\n", 1, {2}},

    {Likeness::allDiffer, 3, {kRedOn, kGreenOn, kBlueOn}, nullptr, false, nullptr, 3, {1, 2, 3}},
    {Likeness::allDiffer, 3, {kRedOn, kGreenOn, kBlueOff},
     "Blue does NOTHING! Copying image data...\n", true,
     "Displacing the Red then Green separately...\n", 2, {1, 2}},
    {Likeness::allDiffer, 2, {kRedOn, kGreenOff},
     "Green does NOTHING! Copying image data...\n", true,
     "Displacing the Blue then Red separately...\n", 2, {3, 1}},
    {Likeness::allDiffer, 1, {kRedOff},
     "Red does NOTHING! Copying image data...\n", true,
     "Displacing the Green then Blue separately...\n", 2, {2, 3}},
};
// clang-format on

// Parameter channel of a pass, whose coefficients and shifts it uses, by
// channel mode 0 to 6.
constexpr int32_t kParameterChannel[7] = {0, 0, 1, 2, 0, 0, 1};

Likeness likenessOf(const CorrectPrefs* correction) {
    if (!channelsDiffer(correction)) return Likeness::allEqual;
    if (channelsEqual(correction, 0, 1)) return Likeness::redGreen;
    if (channelsEqual(correction, 1, 2)) return Likeness::greenBlue;
    if (channelsEqual(correction, 2, 0)) return Likeness::blueRed;
    return Likeness::allDiffer;
}

// channelActive; *noted becomes true when a note was written.
bool activity(const CorrectPrefs* correction, int32_t c, bool* noted) {
    if (correction->resize || correction->shear || correction->cut_frame) return true;
    bool active = false;
    if (correction->radial) {
        const double* k = correction->radial_params[c];
        active = k[0] != 1.0 || k[1] != 0.0 || k[2] != 0.0 || k[3] != 0.0;
    }
    if (correction->vertical) {
        if (correction->vertical_params[c] != 0.0) {
            active = true;
        } else {
            noteShift("vertical", c);
            *noted = true;
        }
    }
    if (correction->horizontal) {
        if (correction->horizontal_params[c] != 0.0) return true;
        noteShift("horizontal", c);
        *noted = true;
    }
    return active;
}

// channelActive asked at most once per channel, so that its notes
// appear once, in the order the rows first need them.
class ActivityCache {
  public:
    explicit ActivityCache(const CorrectPrefs* correction) : correction_(correction) {}
    bool operator()(int32_t channel) {
        if (!known_[channel]) {
            active_[channel] = activity(correction_, channel, &noted);
            known_[channel] = true;
        }
        return active_[channel];
    }

    bool noted = false;  // a note was written

  private:
    const CorrectPrefs* correction_;
    bool known_[3] = {false, false, false};
    bool active_[3] = {false, false, false};
};

// The row that applies; *noted becomes true when channelActive wrote a note.
const PassChoice& choosePasses(const CorrectPrefs* correction, bool* noted) {
    const Likeness likeness = likenessOf(correction);
    ActivityCache active(correction);
    const PassChoice* last = nullptr;
    for (const PassChoice& row : kPassChoices) {
        if (row.likeness != likeness) continue;
        last = &row;
        bool holds = true;
        for (int k = 0; k < row.testCount && holds; ++k)
            holds = active(row.tests[k].channel) == row.tests[k].active;
        if (holds) break;
    }
    *noted = active.noted;
    return *last;
}

// ---------------------------------------------------------------------------
// The stack of a pass and its inverse.

// Where the geometric stage samples: the source's size and, with a cut
// frame, the rectangle found in it.
struct StageGeometry {
    int32_t sourceWidth;   // Ws
    int32_t sourceHeight;  // Hs
    int32_t frameX;        // rectangle's top left corner (cut frame only)
    int32_t frameY;
};

// Longest stack: scale, radial, two shifts, shear and two frame offsets.
constexpr int kPassSteps = 7;

// Forward steps map destination to source; inverse steps hold, in reverse
// order, the inverse of every forward step that has one. Steps point into the
// blocks of this record, so it stays where it was built.
struct PassStack {
    PassStack() = default;
    PassStack(const PassStack&) = delete;
    PassStack& operator=(const PassStack&) = delete;

    void add(CoordFunc function, void* params, CoordFunc inverseFunction, void* inverseParams) {
        forward[count] = {function, params};
        inverseOf[count] = {inverseFunction, inverseParams};
        ++count;
    }
    void finish() {
        forward[count] = {nullptr, nullptr};
        int n = 0;
        for (int k = count - 1; k >= 0; --k)
            if (inverseOf[k].function) inverse[n++] = inverseOf[k];
        inverse[n] = {nullptr, nullptr};
    }

    ScaleParams scale{}, unscale{};
    RadialParams radial{};
    ShearParams shear{};
    ShiftParams shift[4]{}, unshift[4]{};  // vertical, horizontal, frame x, frame y
    TransformStep forward[kPassSteps + 1]{};
    TransformStep inverseOf[kPassSteps]{};
    TransformStep inverse[kPassSteps + 1]{};
    int count = 0;
};

void addShift(PassStack* stack, int slot, CoordFunc function, double value) {
    stack->shift[slot].shift = value;
    stack->unshift[slot].shift = -value;
    stack->add(function, &stack->shift[slot], function, &stack->unshift[slot]);
}

void buildPassStack(PassStack* stack, const CorrectPrefs* correction, const StageGeometry& g,
                    int32_t channel) {
    const double ws = g.sourceWidth, hs = g.sourceHeight;
    if (correction->resize) {
        // With a cut frame the rectangle is what gets resized.
        const double baseW = correction->cut_frame ? correction->frame_width : ws;
        const double baseH = correction->cut_frame ? correction->frame_height : hs;
        const double sx = correction->resize_width != 0 ? baseW / correction->resize_width
                                                        : baseH / correction->resize_height;
        const double sy = correction->resize_height != 0 ? baseH / correction->resize_height : sx;
        stack->scale = {sx, sy};
        stack->unscale = {1.0 / sx, 1.0 / sy};
        stack->add(scaleStep, &stack->scale, scaleStep, &stack->unscale);
    }
    if (correction->radial) {
        // Modes 0 to 2 only: a value with the morph bit (4) or any other adds no step.
        const int32_t mode = correction->correction_mode;
        if (const RadialMode* radial = findRadialMode(mode)) {
            std::copy_n(correction->radial_params[channel], 4, stack->radial.radial);
            stack->radial.radialRadius = mode == 0 ? std::min(ws, hs) / 2.0 : hs / 2.0;
            stack->radial.radialLimit = correction->radial_params[channel][4];
            stack->add(radial->forward, &stack->radial, radial->inverse, &stack->radial);
        }
    }
    if (correction->vertical)
        addShift(stack, 0, verticalShiftStep, correction->vertical_params[channel]);
    if (correction->horizontal)
        addShift(stack, 1, horizontalShiftStep, correction->horizontal_params[channel]);
    if (correction->shear) {
        stack->shear = {correction->shear_x / hs, correction->shear_y / ws};
        stack->add(shearStep, &stack->shear, shearInverse, &stack->shear);
    }
    if (correction->cut_frame) {
        // Puts the destination's centre on the rectangle's centre.
        const double dx = (correction->frame_width - ws) / 2.0 + g.frameX;
        const double dy = (correction->frame_height - hs) / 2.0 + g.frameY;
        if (dx != 0) addShift(stack, 2, horizontalShiftStep, dx);
        if (dy != 0) addShift(stack, 3, verticalShiftStep, dy);
    }
    stack->finish();
    // The engine maps rows of these steps through their row forms.
    installGeometryRowForms();
}

// ---------------------------------------------------------------------------
// Images.

bool geometricOptionOn(const CorrectPrefs* c) {
    return c->resize || c->shear || c->horizontal || c->vertical || c->radial || c->cut_frame;
}

bool onlyCutFrame(const CorrectPrefs* c) {
    return c->cut_frame && !c->resize && !c->shear && !c->horizontal && !c->vertical && !c->radial;
}

// (int) of a size computed in doubles, kept inside int32 (not-a-number gives 0).
int32_t truncatedSize(double value) {
    if (std::isnan(value)) return 0;
    if (value >= double(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (value <= double(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// A copy of a source record with a pixel block of its own that holds the whole
// image (no selection); released with the object.
class WorkingImage {
  public:
    WorkingImage() = default;
    WorkingImage(const WorkingImage&) = delete;
    WorkingImage& operator=(const WorkingImage&) = delete;
    ~WorkingImage() { release(); }

    // 0, or -1 when the size does not fit the record or no block can be had.
    int32_t make(const ImageRecord* source, int32_t width, int32_t height) {
        release();
        const int64_t bytesPerLine = int64_t(width) * source->bitsPerPixel / 8;
        if (width < 1 || height < 1 || source->bitsPerPixel <= 0 ||
            bytesPerLine > std::numeric_limits<int32_t>::max() ||
            bytesPerLine > std::numeric_limits<int64_t>::max() / height)
            return -1;
        std::memcpy(&record, source, sizeof record);
        record.width = width;
        record.height = height;
        record.bytesPerLine = static_cast<int32_t>(bytesPerLine);
        record.dataSize = bytesPerLine * height;
        record.selection = {0, 0, 0, 0};
        record.data = allocHandle(static_cast<std::size_t>(record.dataSize));
        return record.data ? 0 : -1;
    }
    void release() {
        freeHandle(record.data);
        record.data = nullptr;
    }
    bool made() const { return record.data != nullptr; }

    ImageRecord record{};
};

void fail(TransformRequest* request, const char* message) {
    if (message) errorBox("%s", message);
    request->success = 0;
}

// ---------------------------------------------------------------------------
// Stages.

void vignettingStage(TransformRequest* request, const CorrectPrefs* correction,
                     const VignettingCorrection& vignetting, WorkingImage* work) {
    const ImageRecord* source = request->source;
    if (geometricOptionOn(correction) || correction->fourier || correction->luminance) {
        if (work->make(source, source->width, source->height) != 0)
            return fail(request, "Not enough Memory.");
        request->destination = &work->record;
    } else if (!prepareDestination(request, source->width, source->height)) {
        return fail(request, "Not enough Memory.");
    }
    vignettingPass(request, vignetting);
}

void luminanceStage(TransformRequest* request, const CorrectPrefs* correction, WorkingImage* work) {
    const ImageRecord* source = request->source;
    if (geometricOptionOn(correction) || correction->fourier) {
        if (work->make(source, source->width, source->height) != 0)
            return fail(request, "Not enough Memory.");
        request->destination = &work->record;
    } else if (!prepareDestination(request, source->width, source->height)) {
        return fail(request, "Not enough Memory.");
    }
    radialLuminance(request, correction);
}

// Sizes the Fourier stage's result, gives it a destination (the intermediate
// image when the geometric stage follows, else D) and runs the filter on the
// request's source.
void fourierStage(TransformRequest* request, const CorrectPrefs* correction, WorkingImage* work,
                  ImageRecord* destination) {
    const ImageRecord* source = request->source;
    int32_t w = source->width, h = source->height;
    if (correction->fourier_mode == 4) {
        fourierSize(correction, source->width, source->height, &w, &h);
        if (w < 1 || h < 1) return fail(request, "Zero Destination Image Size");
    }
    if (geometricOptionOn(correction)) {
        if (work->make(source, w, h) != 0) return fail(request, "Not enough Memory.");
        request->destination = &work->record;
    } else {
        request->destination = destination;
        if (!prepareDestination(request, w, h)) return fail(request, "Not enough Memory.");
    }
    fourierFilter(request, correction);
}

// Returns whether the last pass had a step.
bool geometricStage(TransformRequest* request, const CorrectPrefs* correction,
                    ImageRecord* destination) {
    const ImageRecord* source = request->source;
    StageGeometry g{source->width, source->height, 0, 0};
    if (correction->cut_frame &&
        findBrightestRectangle(source, &g.frameX, &g.frameY, correction->frame_width,
                               correction->frame_height,
                               (request->mode & kModeShowProgress) ? 1 : 0) != 0) {
        fail(request, nullptr);
        return false;
    }
    int32_t w = 0, h = 0;
    correctedSize(correction, g.sourceWidth, g.sourceHeight, &w, &h);
    if (w < 1 || h < 1) {
        fail(request, "Zero Destination Image Size");
        return false;
    }
    request->destination = destination;
    if (!prepareDestination(request, w, h)) {
        fail(request, "Not enough Memory.");
        return false;
    }

    note(kCorrectBanner);
    bool noted = false;
    const PassChoice& choice = choosePasses(correction, &noted);
    if (choice.note) note(choice.note);
    // Notes end their lines; without one the banner's line is ended here, so
    // that whatever comes next on the stream starts a line of its own.
    if (!choice.note && !noted) note("\n");
    if (choice.copy && copyCentred(destination, source) != 0) {
        fail(request, nullptr);
        return false;
    }
    if (choice.afterCopy) note(choice.afterCopy);

    bool hadStep = false;
    for (int p = 0; p < choice.passCount && request->success; ++p) {
        const int32_t mode = choice.modes[p];
        if (onlyCutFrame(correction)) {
            copyRectangle(request, g.frameX, g.frameY);
            hadStep = true;
            continue;
        }
        PassStack stack;
        buildPassStack(&stack, correction, g, kParameterChannel[mode]);
        hadStep = stack.count > 0;
        if (!hadStep) {
            // Every pass is then empty alike: the mapping is the identity.
            if (copyCentred(destination, source) != 0) fail(request, nullptr);
            break;
        }
        const TransformStep step{execStack, stack.forward};
        const TransformStep inverse{execStack, stack.inverse};
        transformImage(request, &step, &inverse, mode, 1);
    }
    return hadStep;
}

}  // namespace

void correct(TransformRequest* request, const CorrectPrefs* correction) {
    correct(request, correction, LensStages{});
}

void correct(TransformRequest* request, const CorrectPrefs* correction, const LensStages& stages) {
    if (!request) return;
    ImageRecord* const source = request->source;
    ImageRecord* const destination = request->destination;
    if (!correction || !source || !destination || source == destination || !source->data) {
        fail(request, "Parameter Error");
        return;
    }
    request->success = 1;
    // Each stage hands its result to the next through an intermediate image;
    // the caller's source is only read.
    WorkingImage vignettingResult, luminanceResult, fourierResult;
    const auto latest = [&]() -> ImageRecord* {
        for (WorkingImage* work : {&fourierResult, &luminanceResult, &vignettingResult})
            if (work->made()) return &work->record;
        return source;
    };
    bool lastPassHadStep = false;

    if (request->success && stages.vignetting)
        vignettingStage(request, correction, *stages.vignetting, &vignettingResult);
    if (request->success && correction->luminance) {
        request->source = latest();
        request->destination = destination;
        luminanceStage(request, correction, &luminanceResult);
        if (luminanceResult.made()) vignettingResult.release();
    }
    if (request->success && correction->fourier) {
        request->source = latest();
        fourierStage(request, correction, &fourierResult, destination);
        if (fourierResult.made()) {
            luminanceResult.release();
            vignettingResult.release();
        }
    }
    if (request->success && geometricOptionOn(correction)) {
        request->source = latest();
        lastPassHadStep = geometricStage(request, correction, destination);
    }

    if (!stages.vignetting && !correction->luminance && !correction->fourier &&
        !correction->cut_frame && !lastPassHadStep)
        request->success = 0;
    request->source = source;
    request->destination = destination;
    // A destination still sharing the source's block holds no block of its own.
    if (!request->success && destination->data != source->data) releaseDestination(request);
}

// ---------------------------------------------------------------------------

void fourierSize(const CorrectPrefs* correction, int32_t sourceWidth, int32_t sourceHeight,
                 int32_t* width, int32_t* height) {
    const double ws = sourceWidth, hs = sourceHeight;
    *width = correction->resize_width != 0 ? correction->resize_width
                                           : truncatedSize(correction->resize_height * ws / hs);
    *height = correction->resize_height != 0 ? correction->resize_height
                                             : truncatedSize(correction->resize_width * hs / ws);
}

void correctedSize(const CorrectPrefs* correction, int32_t sourceWidth, int32_t sourceHeight,
                   int32_t* width, int32_t* height) {
    int32_t w = sourceWidth, h = sourceHeight;
    if (correction->fourier && correction->fourier_mode == 4) {
        fourierSize(correction, sourceWidth, sourceHeight, &w, &h);
        if (w < 1 || h < 1) {
            *width = *height = 0;
            return;
        }
    }
    if (correction->cut_frame) {
        w = correction->frame_width;
        h = correction->frame_height;
    }
    if (correction->resize) {
        // With a cut frame the rectangle is what gets resized.
        const double baseW = w, baseH = h;
        w = correction->resize_width != 0
                ? correction->resize_width
                : truncatedSize(correction->resize_height * baseW / baseH);
        h = correction->resize_height != 0
                ? correction->resize_height
                : truncatedSize(correction->resize_width * baseH / baseW);
    }
    *width = w;
    *height = h;
}

int32_t copyCentred(ImageRecord* destination, const ImageRecord* source) {
    const PixelLayout* to = destination ? findPixelLayout(destination->bitsPerPixel) : nullptr;
    const PixelLayout* from = source ? findPixelLayout(source->bitsPerPixel) : nullptr;
    const bool convertible =
        to && from &&
        (from == to || (to->bytesPerSample == from->bytesPerSample && to->samplesPerPixel >= 3 &&
                        from->samplesPerPixel >= 3));
    if (!convertible || !destination->data || !source->data) {
        errorBox("Parameter Error");
        return -1;
    }
    const int32_t sampleBytes = to->bytesPerSample;
    const int32_t colourBytes = 3 * sampleBytes;
    const int32_t fromColour = from->alphaOffset, toColour = to->alphaOffset;
    unsigned char alpha[4] = {0, 0, 0, 0};
    if (hasAlpha(*to)) {
        if (sampleBytes == 1) {
            alpha[0] = 255;
        } else if (sampleBytes == 2) {
            const uint16_t full = 65535;
            std::memcpy(alpha, &full, sizeof full);
        } else {
            const float full = 1.0f;
            std::memcpy(alpha, &full, sizeof full);
        }
    }
    const int32_t x0 = (source->width - destination->width) / 2;
    const int32_t y0 = (source->height - destination->height) / 2;
    for (int32_t j = 0; j < destination->height; ++j) {
        unsigned char* out = *destination->data + int64_t(j) * destination->bytesPerLine;
        const int32_t sy = y0 + j;
        for (int32_t i = 0; i < destination->width; ++i, out += to->bytesPerPixel) {
            const int32_t sx = x0 + i;
            if (sy < 0 || sy >= source->height || sx < 0 || sx >= source->width) {
                std::memset(out, 0, size_t(to->bytesPerPixel));
                continue;
            }
            const unsigned char* in = *source->data + int64_t(sy) * source->bytesPerLine +
                                      int64_t(sx) * from->bytesPerPixel;
            if (from == to) {
                std::memcpy(out, in, size_t(to->bytesPerPixel));
                continue;
            }
            if (hasAlpha(*to)) std::memcpy(out, alpha, size_t(sampleBytes));
            std::memcpy(out + toColour, in + fromColour, size_t(colourBytes));
        }
    }
    return 0;
}

bool channelsEqual(const CorrectPrefs* correction, int32_t a, int32_t b) {
    if (correction->radial)
        for (int k = 0; k < 4; ++k)
            if (correction->radial_params[a][k] != correction->radial_params[b][k]) return false;
    if (correction->vertical && correction->vertical_params[a] != correction->vertical_params[b])
        return false;
    if (correction->horizontal &&
        correction->horizontal_params[a] != correction->horizontal_params[b])
        return false;
    return true;
}

bool channelActive(const CorrectPrefs* correction, int32_t c) {
    bool noted = false;
    return activity(correction, c, &noted);
}

}  // namespace kv
