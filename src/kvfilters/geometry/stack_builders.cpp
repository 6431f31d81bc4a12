/*
 * Each build runs in two phases. fillParams first computes the numbers the steps read, then
 * writeForwardSteps or writeInverseSteps appends the step functions with pointers into that same
 * record. The order is fixed, because the writers read params->image and the finished shifts to
 * decide which steps to append. Direction is mostly settled in the first phase, which negates
 * shifts and yaw and inverts the scale, so several step functions serve both stacks unchanged.
 * frameInvMakeParams wraps the inverse build with a temporary, already cropped record.
 */
#include "kvfilters/geometry/stack_builders.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "kvfilters/core/services.h"
#include "kvfilters/geometry/corrections.h"
#include "kvfilters/geometry/projection_table.h"
#include "kvfilters/geometry/projections.h"
#include "kvfilters/geometry/row_table.h"

namespace kv {

namespace {

using std::numbers::pi;

constexpr double kRadiansPerDegree = 2.0 * pi / 360.0;
// Keeps the low two bits of correction_mode, so a value of 6 selects radial mode 2.
constexpr int32_t kRadialModeBits = 0x03;

enum class Direction { Forward, Inverse };

struct BuilderTexts {
    const char* unsupportedPanorama;
    const char* unsupportedImage;
};

constexpr BuilderTexts kForwardTexts{"SetMakeParams: Unsupported panorama projection",
                                     "SetMakeParams: Unsupported input image projection"};
constexpr BuilderTexts kInverseTexts{"SetInvMakeParams: Unsupported panorama projection",
                                     "SetInvMakeParams: Unsupported input image projection"};

// Keeps the index inside the three-channel arrays: -1 and 3 both become 0.
int32_t channelIndex(int32_t channel) {
    return channel >= 0 && channel <= 2 ? channel : 0;
}

// One nonzero edge is enough to count as a selection; the cut_frame switch must be on as well, or
// the whole image is used.
bool isFramed(const ImageRecord* image) {
    const PixelRect& s = image->selection;
    const bool selected = s.top != 0 || s.bottom != 0 || s.left != 0 || s.right != 0;
    return selected && image->correction.cut_frame != 0;
}

// Width and height of the image proper.
struct ImageSize {
    double w, h;
};

ImageSize imageSize(const ImageRecord* image) {
    if (isFramed(image)) {
        // The edges are widened before the subtraction, whose result might not fit in 32 bits.
        // Left 100 and right 500 give a width of 400.
        const PixelRect& s = image->selection;
        return {static_cast<double>(int64_t{s.right} - s.left),
                static_cast<double>(int64_t{s.bottom} - s.top)};
    }
    return {static_cast<double>(image->width), static_cast<double>(image->height)};
}

// Pixel shifts before fillParams applies the sign of the direction.
struct ShiftTotals {
    double horizontal, vertical;
};

// The sums are taken in 64 bits so that selections read from files cannot
// overflow them.
ShiftTotals shiftTotals(const ImageRecord* image, int32_t c) {
    const CorrectPrefs& k = image->correction;
    // A shift that is switched off counts as 0 even if its parameters still hold values.
    ShiftTotals t{k.horizontal ? k.horizontal_params[c] : 0.0,
                  k.vertical ? k.vertical_params[c] : 0.0};
    if (isFramed(image)) {
        const PixelRect& s = image->selection;
        // The term is the selection's centre minus the image's centre. With width 1000, left 100
        // and right 500 it is (600 - 1000) / 2 = -200, that is 300 - 500. Dividing as a double
        // keeps half pixels.
        t.horizontal += static_cast<double>(int64_t{s.left} + s.right - image->width) / 2.0;
        t.vertical += static_cast<double>(int64_t{s.top} + s.bottom - image->height) / 2.0;
    }
    return t;
}

bool panoramaSupported(const ProjectionInfo* info) {
    return info != nullptr && info->asPanorama != PanoramaUse::No;
}

// Sphere radius of the panorama in pixels. The Albers and plane set-ups write
// into params->distance and the panorama record; the caller overwrites the
// distance with the value returned.
double sphereRadius(TransformParams* params, const ImageRecord* pano, const ProjectionInfo* info,
                    const BuilderTexts& texts) {
    const double width = pano->width;
    const double fov = pano->hfov * kRadiansPerDegree;
    // Numbers the table does not know: negative ones take W / P, those above
    // the table are unsupported.
    const RadiusRule rule = info            ? info->radiusRule
                            : pano->format < 0 ? RadiusRule::Linear
                                               : RadiusRule::Unsupported;
    switch (rule) {
        // Pixels per radian: a width of 3600 over 360 degrees gives 3600 / (2 pi), about 573.
        case RadiusRule::Linear:
            return width / fov;
        case RadiusRule::TwoTanHalf:
            return width / (2.0 * std::tan(fov / 2.0));
        case RadiusRule::TwoSinHalf:
            return width / (2.0 * std::sin(fov / 2.0));
        case RadiusRule::FourSinQuarter:
            return width / (4.0 * std::sin(fov / 4.0));
        // Maps the right edge of the field of view, at latitude 0, through the panorama's own step
        // with a radius of 1. The x that comes back is the half width per unit of radius, so x =
        // 1.5 and a width of 3000 give a radius of 1000.
        case RadiusRule::ProjectedWidth: {
            RadiusBlock unit{1.0};
            double x = 0.0, y = 0.0;
            info->panoramaInverse[0].function(fov / 2.0, 0.0, &x, &y, &unit);
            return width / (2.0 * x);
        }
        // The set-up receives only params and reaches the panorama through it, so params->pano
        // must be set before this call.
        case RadiusRule::Albers: {
            double halfWidth = 0.0;
            albersHalfWidth(&halfWidth, params);
            return width / (2.0 * halfWidth);
        }
        // The plane set-ups leave the radius in params->distance, which is read back here.
        case RadiusRule::TwoPlane:
            prepareTwoPlane(width, fov, params);
            return params->distance;
        case RadiusRule::ThreePlane:
            prepareThreePlane(width, fov, params);
            return params->distance;
        case RadiusRule::Unsupported:
            break;
    }
    errorBox("%s", texts.unsupportedPanorama);
    // A nonzero radius keeps the later division f / d defined.
    return 1.0;
}

// Focal length of the image in pixels; false when its projection has no rule.
bool focalLength(double w, const ImageRecord* image, const ProjectionInfo* info, double* f) {
    const double fov = image->hfov * kRadiansPerDegree;
    // A projection missing from the table is handled like one without a rule, and *f is then left
    // untouched.
    switch (info ? info->focalRule : FocalRule::Unsupported) {
        // For example, w = 1000 at 90 degrees gives 1000 / (2 tan 45) = 500.
        case FocalRule::TwoTanHalf:
            *f = w / (2.0 * std::tan(fov / 2.0));
            return true;
        case FocalRule::Linear:
            *f = w / fov;
            return true;
        case FocalRule::FourSinQuarter:
            *f = w / (4.0 * std::sin(fov / 4.0));
            return true;
        case FocalRule::TwoSinHalf:
            *f = w / (2.0 * std::sin(fov / 2.0));
            return true;
        case FocalRule::FourTanQuarter:
            *f = w / (4.0 * std::tan(fov / 4.0));
            return true;
        case FocalRule::Unsupported:
            break;
    }
    return false;
}

// Fills params in the order the set-ups need: pointers, shifts, matrix, d
// (which may prepare the panorama), s, then the rest.
void fillParams(TransformParams* params, ImageRecord* image, ImageRecord* pano, int32_t c,
                Direction direction, const BuilderTexts& texts) {
    const bool forward = direction == Direction::Forward;
    const double sign = forward ? 1.0 : -1.0;
    const CorrectPrefs& k = image->correction;
    const ImageSize size = imageSize(image);

    params->image = image;
    params->pano = pano;

    const ShiftTotals shifts = shiftTotals(image, c);
    params->horizontalShift = sign * shifts.horizontal;
    params->verticalShift = sign * shifts.vertical;

    const double pitch = image->pitch * kRadiansPerDegree;
    const double roll = image->roll * kRadiansPerDegree;
    // Yaw is passed as 0 because yawShift carries it separately, as a distance in pixels. The
    // inverse build negates both angles and passes 1 as the last argument, so that its matrix
    // undoes the forward one.
    if (forward) {
        rotationMatrix(-pitch, 0.0, -roll, params->matrix, 0);
    } else {
        rotationMatrix(pitch, 0.0, roll, params->matrix, 1);
    }

    const double d = sphereRadius(params, pano, projectionInfo(pano->format), texts);

    double s = 1.0;
    double f = 0.0;
    if (focalLength(size.w, image, projectionInfo(image->format), &f)) {
        s = f / d;
    } else {
        errorBox("%s", texts.unsupportedImage);
    }

    // With f = 500 and d = 250, s is 2: the forward stack doubles coordinates and the inverse
    // stack halves them.
    params->scaleX = params->scaleY = forward ? s : 1.0 / s;
    // Turns a shear over the full side into an amount per pixel: shear_x = 10 on a height of 2000
    // gives 0.005.
    params->shearX = k.shear_x / size.h;
    params->shearY = k.shear_y / size.w;
    // Half a turn measured along the sphere in pixels: d = 573 gives about 1800.
    params->halfTurn = d * pi;
    // Yaw in pixels at the same scale: for d = 573, a yaw of 90 degrees becomes about -900 forward
    // and +900 inverse.
    params->yawShift = -sign * d * image->yaw * pi / 180.0;
    // These two pointers lead back into the same record, so a plain copy of a filled
    // TransformParams would still refer to the original.
    params->rotation = params->matrix;
    params->distancePtr = &params->distance;
    for (int j = 0; j < 4; ++j) params->radial[j] = k.radial_params[c][j];
    const int32_t radialMode = k.correction_mode & kRadialModeBits;
    // Mode 0 normalises by the shorter side, so a 3000 x 2000 image gets a radius of 1000.
    if (radialMode == 0) {
        params->radialRadius = std::min(size.w, size.h) / 2.0;
    } else if (forward || radialMode != 3) {
        params->radialRadius = size.h / 2.0;
    }
    // Entry 4 of a channel's row is the radius limit, not a coefficient.
    params->radialLimit = k.radial_params[c][4];
    // Must come after sphereRadius, whose set-ups use this field as scratch space. Many steps are
    // handed its address and need the final d.
    params->distance = d;
    params->tiltX = k.tilt_x * kRadiansPerDegree;
    params->tiltY = k.tilt_y * kRadiansPerDegree;
    params->tiltZ = k.tilt_z * kRadiansPerDegree;
    params->tiltScale = k.tilt_scale;
    params->transX = k.trans_x;
    params->transY = k.trans_y;
    params->transZ = k.trans_z;
    for (int j = 0; j < 4; ++j) params->test[j] = k.test_params[j];
}

// Appends steps to a stack of kStackEntries entries and terminates it.
class StackWriter {
  public:
    explicit StackWriter(TransformStep* stack) : stack_(stack) {}
    // The terminator is written only when the writer goes out of scope; until then the stack must
    // not be walked.
    ~StackWriter() { stack_[count_] = {nullptr, nullptr}; }
    StackWriter(const StackWriter&) = delete;
    StackWriter& operator=(const StackWriter&) = delete;

    // Null functions are skipped, so tables may leave step slots empty. The last entry is kept for
    // the terminator, and a step that would need it is dropped.
    void add(CoordFunc function, void* params) {
        if (function != nullptr && count_ < kStackEntries - 1)
            stack_[count_++] = {function, params};
    }

  private:
    TransformStep* stack_;
    int count_ = 0;
};

// Some steps take the whole record, others only a pointer to its distance field.
void* stepParams(TransformParams* params, StepParams kind) {
    return kind == StepParams::Record ? static_cast<void*>(params) : &params->distance;
}

// Without a panorama step the rest of the stack works directly on equirectangular coordinates.
// That is the fallback the message announces, and it also applies to negative formats, which
// sphereRadius gives a linear radius.
void addPanoramaSteps(StackWriter& out, TransformParams* params, const ImageRecord* pano,
                      Direction direction) {
    const ProjectionInfo* info = projectionInfo(pano->format);
    if (!panoramaSupported(info)) {
        errorBox("Projection type %d not supported, using equirectangular", pano->format);
        return;
    }
    const ProjectionStep* steps =
        direction == Direction::Forward ? info->panoramaForward : info->panoramaInverse;
    for (int i = 0; i < 2; ++i) out.add(steps[i].function, stepParams(params, steps[i].params));
}

// Null both when radial correction is off and when the table has no entry for the mode.
const RadialMode* radialModeOf(const CorrectPrefs& k) {
    return k.radial ? findRadialMode(k.correction_mode & kRadialModeBits) : nullptr;
}

void writeForwardSteps(TransformStep* stack, TransformParams* p) {
    const CorrectPrefs& k = p->image->correction;
    const ProjectionInfo* image = projectionInfo(p->image->format);
    StackWriter out(stack);
    addPanoramaSteps(out, p, p->pano, Direction::Forward);
    if (k.trans) out.add(translationStep, p);
    out.add(yawEquirect, &p->halfTurn);
    out.add(equirectToEquidistant, &p->distance);
    out.add(rotateSphere, &p->rotation);
    if (image)
        for (CoordFunc step : image->imageForward) out.add(step, &p->distance);
    out.add(scaleStep, p);
    if (const RadialMode* mode = radialModeOf(k)) out.add(mode->forward, p->radial);
    if (k.tilt) out.add(tiltStep, p);
    // The computed total decides here, not the switch: a framed image whose vertical shift is off
    // still needs the step for its centring term.
    if (p->verticalShift != 0.0) out.add(verticalShiftStep, &p->verticalShift);
    if (p->horizontalShift != 0.0) out.add(horizontalShiftStep, &p->horizontalShift);
    if (k.shear) out.add(shearStep, &p->shearX);
}

// The shift, scale, yaw and rotation functions are the ones the forward stack uses; they invert
// because fillParams has already stored inverted values for them.
void writeInverseSteps(TransformStep* stack, TransformParams* p) {
    const CorrectPrefs& k = p->image->correction;
    const ProjectionInfo* image = projectionInfo(p->image->format);
    StackWriter out(stack);
    if (k.shear) out.add(shearInverse, &p->shearX);
    if (p->horizontalShift != 0.0) out.add(horizontalShiftStep, &p->horizontalShift);
    if (p->verticalShift != 0.0) out.add(verticalShiftStep, &p->verticalShift);
    if (k.tilt) out.add(tiltInverse, p);
    // A mode without an inverse has a null function here, which add drops.
    if (const RadialMode* mode = radialModeOf(k)) out.add(mode->inverse, p->radial);
    out.add(scaleStep, p);
    if (image)
        for (CoordFunc step : image->imageInverse) out.add(step, &p->distance);
    out.add(rotateSphere, &p->rotation);
    out.add(equidistantToEquirect, &p->distance);
    out.add(yawEquirect, &p->halfTurn);
    if (k.trans) out.add(translationInverse, p);
    addPanoramaSteps(out, p, p->pano, Direction::Inverse);
}

}  // namespace

void SetMakeParams(TransformStep* stack, TransformParams* params, ImageRecord* image,
                   ImageRecord* pano, int32_t channel) {
    fillParams(params, image, pano, channelIndex(channel), Direction::Forward, kForwardTexts);
    writeForwardSteps(stack, params);
    installGeometryRowForms();
}

void SetInvMakeParams(TransformStep* stack, TransformParams* params, ImageRecord* image,
                      ImageRecord* pano, int32_t channel) {
    fillParams(params, image, pano, channelIndex(channel), Direction::Inverse, kInverseTexts);
    writeInverseSteps(stack, params);
    installGeometryRowForms();
}

void frameInvMakeParams(TransformStep* stack, TransformParams* params, ImageRecord* image,
                        ImageRecord* pano, int32_t channel) {
    const int32_t c = channelIndex(channel);
    ImageRecord copy;
    // Working on a copy keeps the caller's size, shifts and selection unchanged.
    std::memcpy(&copy, image, sizeof copy);
    if (isFramed(image)) {
        const ShiftTotals totals = shiftTotals(image, c);
        const PixelRect& s = image->selection;
        // With width 1000, left 100, right 500 and a horizontal shift of 5, the copy gets a width
        // of 400 and a shift of 5 - 200 = -195, which the inverse build then negates.
        copy.width = static_cast<int32_t>(int64_t{s.right} - s.left);
        copy.height = static_cast<int32_t>(int64_t{s.bottom} - s.top);
        copy.correction.horizontal_params[c] = totals.horizontal;
        copy.correction.vertical_params[c] = totals.vertical;
        // The totals already hold the centring term and only count when the
        // switches are on; a copy still framed would add the term again.
        copy.correction.horizontal = 1;
        copy.correction.vertical = 1;
        // An empty selection makes isFramed false for the copy.
        copy.selection = PixelRect{};
    }
    SetInvMakeParams(stack, params, &copy, pano, c);
    // The copy dies here; the tilt steps read width and hfov through
    // params->image, and the forward stack reads them from the caller's record.
    params->image = image;
}

// Values are compared exactly, and those of a switched-off correction are ignored.
bool channelsDiffer(const CorrectPrefs* k) {
    if (k->radial) {
        for (int j = 0; j < 4; ++j) {
            const double red = k->radial_params[0][j];
            if (red != k->radial_params[1][j] || red != k->radial_params[2][j]) return true;
        }
    }
    if (k->vertical && (k->vertical_params[0] != k->vertical_params[1] ||
                        k->vertical_params[0] != k->vertical_params[2])) {
        return true;
    }
    return k->horizontal && (k->horizontal_params[0] != k->horizontal_params[1] ||
                             k->horizontal_params[0] != k->horizontal_params[2]);
}

// Relies on the null function that StackWriter's destructor leaves; an empty stack gives 0.
int32_t stackLength(const TransformStep* stack) {
    int32_t n = 0;
    while (stack[n].function != nullptr) ++n;
    return n;
}

}  // namespace kv
