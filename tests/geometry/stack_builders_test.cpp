// The stack builders: sphere radius and image scale per projection, the
// parameter record as filled, the step orders of both stacks, framed images,
// messages, forward and inverse stacks as mutual inverses, and the per-channel
// test.
#include "kvfilters/geometry/stack_builders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "kvfilters/core/services.h"
#include "kvfilters/geometry/corrections.h"
#include "kvfilters/geometry/projections.h"
#include "support/service_capture.h"
#include "support/test_image.h"

namespace kv {
namespace {

using std::numbers::pi;
constexpr double kDeg = pi / 180.0;

// The geometry of an image: no pixel size, no pixels.
ImageRecord makeImage(int32_t format, int32_t width, int32_t height, double hfov) {
    ImageRecord r = test::emptyRecord(width, height, 0);
    r.format = format;
    r.hfov = hfov;
    return r;
}

// An image and a panorama with both stacks and their records. Not copyable:
// the stacks point into the records, the records at the images.
struct Scene {
    // The defaults are a rectilinear image of 90 degrees and a full equirectangular panorama with
    // 10 pixels to the degree, so d is 3600 / (2 pi), about 572.96. Tests that change nothing in
    // the panorama rely on this d in their expected numbers.
    ImageRecord image = makeImage(0, 1000, 800, 90.0);
    ImageRecord pano = makeImage(4, 3600, 1800, 360.0);
    TransformParams fp{};
    TransformParams ip{};
    TransformStep forward[kStackEntries]{};
    TransformStep inverse[kStackEntries]{};

    Scene() = default;
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // Reads both images as they stand, so a test must finish changing them first and build again
    // after any later change. The forward stack takes panorama coordinates to image coordinates
    // and the inverse stack goes the other way; each has its own parameter record, since the two
    // hold opposite signs and reciprocal scales.
    void build(int32_t channel = 0) {
        SetMakeParams(forward, &fp, &image, &pano, channel);
        frameInvMakeParams(inverse, &ip, &image, &pano, channel);
    }
};

// ---------------------------------------------------------------------------
// Sphere radius d, worked out from the radius formulas for a panorama 1000
// pixels wide spanning 120 degrees (Albers with its default parallels 0 and
// -60, the planes with their default 45 degrees).

// Messages of both builders: none, the builder's own and the panorama step's,
// or the panorama step's alone.
enum class Reported { Nothing, Unsupported, StepOnly };

struct RadiusCase {
    int32_t format;
    // Expected radius in pixels. A projection the builder does not support gives exactly 1.0,
    // whatever the width and the angle.
    double d;
    Reported reported;
};

// clang-format off
const RadiusCase kRadiusCases[] = {
    {0,  288.67513459481296, Reported::Nothing},  // 1000 / (2 tan 60)
    {1,  477.46482927568604, Reported::Nothing},  // 1000 / (2 pi / 3)
    {2,  477.46482927568604, Reported::Nothing},
    {3,  477.46482927568604, Reported::Nothing},
    {4,  477.46482927568604, Reported::Nothing},
    {5,  1.0, Reported::Unsupported},
    {6,  1.0, Reported::Unsupported},
    {7,  477.46482927568604, Reported::Nothing},
    {8,  577.35026918962580, Reported::Nothing},  // 1000 / (2 sin 60)
    {9,  1.0, Reported::Unsupported},
    {10, 433.01270189221935, Reported::Nothing},  // 1000 / (4 tan 30)
    {11, 477.46482927568604, Reported::Nothing},
    {12, 379.66285875010350, Reported::Nothing},  // 1000 / (2 atanh(sin 60))
    {13, 1.0, Reported::Unsupported},
    {14, 477.46482927568604, Reported::Nothing},
    {15, 477.46482927568604, Reported::Nothing},
    {16, 500.0, Reported::Nothing},               // 1000 / (2 * 2 sin 30)
    {17, 162.06927380760638, Reported::Nothing},  // half width 3.0851005144476287 at (pi, -pi/2)
    {18, 477.46482927568604, Reported::Nothing},
    {19, 433.01270189221935, Reported::Nothing},  // 1000 / (2 * 2 tan 30)
    {20, 477.46482927568604, Reported::Nothing},
    {21, 500.0, Reported::Nothing},               // 1000 / (4 sin 30)
    {22, 433.01270189221935, Reported::Nothing},
    {23, 423.17633521000920, Reported::Nothing},  // 1000 / (2 (tan 37.5 + tan 22.5))
    {24, 456.04779323150680, Reported::Nothing},  // 1000 / (2 tan 15 + 4 tan 22.5)
    {25, 1.0, Reported::Unsupported},
    {-1, 477.46482927568604, Reported::StepOnly},  // W / P
    {-7, 477.46482927568604, Reported::StepOnly},
};
// clang-format on

TEST(StackBuilders, SphereRadiusOfEveryPanoramaProjection) {
    for (const RadiusCase& c : kRadiusCases) {
        SCOPED_TRACE("panorama format " + std::to_string(c.format));
        test::MessageRecorder log;
        Scene scene;
        // An equirectangular image is supported by both builders, so the messages recorded below
        // can come only from the panorama format. Assigning into the scene keeps the record at its
        // address, and the stacks are not built until afterwards.
        scene.image = makeImage(4, 1000, 500, 90.0);
        scene.pano = makeImage(c.format, 1000, 500, 120.0);
        scene.build();
        // The tolerance is relative, since the radii in the table run from 1 to about 577. At d =
        // 500 it allows an error of 5e-7 pixels.
        EXPECT_NEAR(scene.fp.distance, c.d, 1e-9 * c.d);
        EXPECT_NEAR(scene.ip.distance, c.d, 1e-9 * c.d);
        // halfTurn is the length of 180 degrees along the equator in pixels. For d = 477.4648 it
        // comes to 1500, which is 1000 pixels * 180 / 120.
        EXPECT_NEAR(scene.fp.halfTurn, c.d * pi, 1e-9 * c.d);
        // This is the message of the panorama step. It appears once for each of the two builders,
        // after the builder's own message where there is one, so an unsupported format gives four
        // messages in build order.
        const std::string type = "Projection type " + std::to_string(c.format) +
                                 " not supported, using equirectangular";
        switch (c.reported) {
            case Reported::Nothing:
                EXPECT_TRUE(log.messages.empty());
                break;
            case Reported::Unsupported:
                EXPECT_EQ(log.messages,
                          (std::vector<std::string>{
                              "SetMakeParams: Unsupported panorama projection", type,
                              "SetInvMakeParams: Unsupported panorama projection", type}));
                break;
            case Reported::StepOnly:
                // Negative formats get a regular radius of W / P, so the builders themselves stay
                // silent and only the step complains, once per stack.
                EXPECT_EQ(log.messages, (std::vector<std::string>{type, type}));
                break;
        }
    }
}

TEST(StackBuilders, SphereRadiusOfTheNamedPanoramas) {
    Scene scene;
    scene.image = makeImage(4, 1000, 500, 90.0);
    scene.build();
    EXPECT_NEAR(scene.fp.distance, 3600.0 / (2.0 * pi), 1e-9);
    EXPECT_NEAR(scene.fp.distance, 572.96, 0.005);
    // A rectilinear panorama of 90 degrees gives 1000 / (2 tan 45) = 500. The scene has to be
    // built again, because the radius from the first build stays in the records until then.
    scene.pano = makeImage(0, 1000, 1000, 90.0);
    scene.build();
    EXPECT_NEAR(scene.fp.distance, 500.0, 1e-9);
}

// ---------------------------------------------------------------------------
// Image scale s = f / d for an image 1000 pixels wide spanning 90 degrees in
// the equirectangular panorama 3600 pixels wide (d = 572.9577951308232).

struct ScaleCase {
    int32_t format;
    // Expected forward scale. Where the builder has no formula for the image projection it is
    // exactly 1.0, and the inverse scale is then 1.0 as well.
    double s;
    // True where both builders report the image projection. The flag is separate from the scale,
    // so that a supported projection with a scale of 1 could still be told apart.
    bool unsupported;
};

// clang-format off
const ScaleCase kScaleCases[] = {
    {0,  0.8726646259971649, false},  // 500 / d
    {1,  1.1111111111111112, false},  // (1000 / (pi/2)) / d
    {2,  1.1111111111111112, false},
    {3,  1.1111111111111112, false},
    {4,  1.1111111111111112, false},
    {5,  1.0, true},
    {6,  1.0, true},
    {7,  1.1401912810855899, false},  // (1000 / (4 sin 22.5)) / d
    {8,  1.2341341494884350, false},  // (1000 / (2 sin 45)) / d
    {9,  1.0, true},
    {10, 1.0533993877427998, false},  // (1000 / (4 tan 22.5)) / d
    {11, 1.1111111111111112, false},
    {12, 1.0, true},
    {13, 1.0, true},
    {14, 1.1111111111111112, false},
    {15, 1.0, true}, {16, 1.0, true}, {17, 1.0, true}, {18, 1.0, true}, {19, 1.0, true},
    {20, 1.0, true},
    {21, 1.1401912810855899, false},
    {22, 1.0, true}, {23, 1.0, true}, {24, 1.0, true}, {25, 1.0, true}, {-3, 1.0, true},
};
// clang-format on

TEST(StackBuilders, ImageScaleOfEveryImageProjection) {
    for (const ScaleCase& c : kScaleCases) {
        SCOPED_TRACE("image format " + std::to_string(c.format));
        test::MessageRecorder log;
        // The panorama keeps its default, which fixes d at 572.96 for the whole table; the scale
        // therefore changes only with the image format.
        Scene scene;
        scene.image = makeImage(c.format, 1000, 800, 90.0);
        scene.build();
        EXPECT_NEAR(scene.fp.scaleX, c.s, 1e-12);
        EXPECT_EQ(scene.fp.scaleY, scene.fp.scaleX);
        // The inverse record holds the reciprocal, so one scale step can serve both stacks. For a
        // rectilinear image the forward scale is 500 / 572.96 = 0.8727 and the inverse scale
        // 1.1459.
        EXPECT_NEAR(scene.ip.scaleX, 1.0 / c.s, 1e-12);
        EXPECT_EQ(scene.ip.scaleY, scene.ip.scaleX);
        if (c.unsupported) {
            // An unsupported image projection yields one message per builder, not two as for a
            // panorama: the image side adds no step for it, so nothing further down reports the
            // format again.
            EXPECT_EQ(log.messages, (std::vector<std::string>{
                                        "SetMakeParams: Unsupported input image projection",
                                        "SetInvMakeParams: Unsupported input image projection"}));
        } else {
            EXPECT_TRUE(log.messages.empty());
        }
    }
}

// ---------------------------------------------------------------------------
// The parameter record. A portrait rectilinear image 800 x 1000 of 90 degrees
// (f = 400) in the equirectangular panorama 3600 wide (d = 1800 / pi), every
// correction on, channel 1.

using Matrix = std::array<std::array<double, 3>, 3>;

Matrix product(const Matrix& a, const Matrix& b) {
    // The matrix has to start at zero, because the innermost loop adds to its entries.
    Matrix m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) m[i][j] += a[i][k] * b[k][j];
    return m;
}

// The positive sine stands above the diagonal, so this is the transpose of the common
// column-vector rotation. Negating the angle transposes the matrix, which is why the inverse can
// be checked by swapping indices.
Matrix rotX(double a) {
    return {{{1, 0, 0}, {0, std::cos(a), std::sin(a)}, {0, -std::sin(a), std::cos(a)}}};
}

// Same sign convention as rotX, with the positive sine above the diagonal. Mixing conventions
// would make the product wrong even with the right angles.
Matrix rotZ(double c) {
    return {{{std::cos(c), std::sin(c), 0}, {-std::sin(c), std::cos(c), 0}, {0, 0, 1}}};
}

// Switches on every correction and gives the channels different values, so reading the wrong
// channel shows up. The shifts are set for channel 1 only. On channel 0 they keep their default,
// so a test that builds channel 0 and expects shift steps must set entry 0 itself.
void fillAllCorrections(ImageRecord* image) {
    CorrectPrefs& k = image->correction;
    k.radial = 1;
    // Entries 0 to 3 are the coefficients, starting with the constant one, and entry 4 is the
    // radius limit. Red leaves the radius unscaled, while the green coefficients differ from it
    // and sum to 1 (0.9 + 0.05 + 0.03 + 0.02).
    const double red[5] = {1.0, 0.0, 0.0, 0.0, 1000.0};
    const double green[5] = {0.9, 0.05, 0.03, 0.02, 2.5};
    std::memcpy(k.radial_params[0], red, sizeof red);
    std::memcpy(k.radial_params[1], green, sizeof green);
    k.vertical = 1;
    k.vertical_params[1] = 3.0;
    k.horizontal = 1;
    k.horizontal_params[1] = -7.0;
    k.shear = 1;
    k.shear_x = 0.4;
    k.shear_y = 0.2;
    k.tilt = 1;
    k.tilt_x = 1.0;
    k.tilt_y = 2.0;
    k.tilt_z = 3.0;
    k.tilt_scale = 1.1;
    k.trans = 1;
    k.trans_x = 0.1;
    k.trans_y = 0.2;
    k.trans_z = 0.3;
    // These four values are only carried through into the test array of the record. No step in the
    // expected stacks refers to them.
    k.test_params[0] = 5.0;
    k.test_params[1] = 6.0;
    k.test_params[2] = 7.0;
    k.test_params[3] = 8.0;
}

TEST(StackBuilders, ParameterRecordAsFilled) {
    Scene scene;
    scene.image = makeImage(0, 800, 1000, 90.0);
    scene.image.yaw = 30.0;
    scene.image.pitch = 10.0;
    scene.image.roll = -5.0;
    fillAllCorrections(&scene.image);
    // Channel 1 selects the green radial coefficients and the shifts 3 and -7. Channel 0 would
    // give the red coefficients instead, and the checks of radial and radialLimit would fail.
    scene.build(1);

    const double d = 1800.0 / pi;
    struct Side {
        // A reference, not a copy: the checks below compare addresses inside the record with
        // addresses of its own members, and a copied record would still point into the one it was
        // copied from.
        const TransformParams& p;
        double scale, yawShift, horizontal, vertical;
    };
    // What differs between the two directions is listed here. At 10 pixels to the degree a yaw of
    // 30 gives 300, negative in the forward record and positive in the inverse one; both shifts
    // change sign too, and the scale is inverted. Everything else in the loop has to be equal in
    // both records.
    for (const Side& side : {Side{scene.fp, 400.0 / d, -300.0, -7.0, 3.0},
                             Side{scene.ip, d / 400.0, 300.0, 7.0, -3.0}}) {
        const TransformParams& p = side.p;
        EXPECT_NEAR(p.scaleX, side.scale, 1e-12);
        EXPECT_NEAR(p.scaleY, side.scale, 1e-12);
        // Each shear is divided by the side it runs along: the horizontal one by the height 1000,
        // the vertical one by the width 800. Swapped sides would give 0.0005 and 0.0002, in place
        // of 0.0004 and 0.00025.
        EXPECT_DOUBLE_EQ(p.shearX, 0.4 / 1000.0);
        EXPECT_DOUBLE_EQ(p.shearY, 0.2 / 800.0);
        EXPECT_NEAR(p.halfTurn, 1800.0, 1e-9);
        EXPECT_NEAR(p.yawShift, side.yawShift, 1e-9);  // -/+ d * pi / 6
        // This and the next check compare addresses, not numbers. The record points at its own
        // matrix and its own distance, so moving or copying it after a build leaves those pointers
        // aimed at the old place.
        EXPECT_EQ(p.rotation, p.matrix);
        EXPECT_EQ(p.distancePtr, &p.distance);
        EXPECT_EQ(p.radial[0], 0.9);
        EXPECT_EQ(p.radial[1], 0.05);
        EXPECT_EQ(p.radial[2], 0.03);
        EXPECT_EQ(p.radial[3], 0.02);
        // Half the smaller side of 800 x 1000, as correction_mode is left at its default. The
        // radial coefficients work on radii divided by this value.
        EXPECT_EQ(p.radialRadius, 400.0);
        EXPECT_EQ(p.radialLimit, 2.5);
        EXPECT_NEAR(p.distance, d, 1e-12);
        // The sign is stored in the record, so the same shift step function can stand in both
        // stacks.
        EXPECT_EQ(p.horizontalShift, side.horizontal);
        EXPECT_EQ(p.verticalShift, side.vertical);
        // The tilt angles are given in degrees and held in radians, whereas the tilt scale and the
        // translation are taken over unchanged. They have the same sign in both records, since
        // tilt and translation have separate inverse step functions that do the undoing.
        EXPECT_DOUBLE_EQ(p.tiltX, 1.0 * kDeg);
        EXPECT_DOUBLE_EQ(p.tiltY, 2.0 * kDeg);
        EXPECT_DOUBLE_EQ(p.tiltZ, 3.0 * kDeg);
        EXPECT_EQ(p.tiltScale, 1.1);
        EXPECT_EQ(p.transX, 0.1);
        EXPECT_EQ(p.transY, 0.2);
        EXPECT_EQ(p.transZ, 0.3);
        EXPECT_EQ(p.test[0], 5.0);
        EXPECT_EQ(p.test[3], 8.0);
        // The records hold the addresses of the caller's images, so the scene must outlive any use
        // of the stacks.
        EXPECT_EQ(p.image, &scene.image);
        EXPECT_EQ(p.pano, &scene.pano);
    }

    // Forward Mx(-pitch) Mz(-roll); inverse Mz(roll) Mx(pitch), its transpose.
    const Matrix expected = product(rotX(-10.0 * kDeg), rotZ(5.0 * kDeg));
    // The inverse is compared with its indices swapped, since the transpose of a rotation is its
    // inverse. The yaw of 30 appears in neither matrix; it acts through yawShift alone.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(scene.fp.matrix[i][j], expected[i][j], 1e-15);
            EXPECT_NEAR(scene.ip.matrix[i][j], expected[j][i], 1e-15);
        }
    }
}

TEST(StackBuilders, RadialRadiusByMode) {
    // Portrait 800 x 1000: half the smaller side 400, half the height 500.
    struct Case {
        int32_t mode;
        // Expected radialRadius in each record. They differ for mode 3 only, where the forward
        // record gets half the height and the inverse one is not written. Mode 4 gives the same as
        // mode 0, because its extra bit does not take part in choosing the radius.
        double forward, inverse;
    };
    for (const Case& c : {Case{0, 400, 400}, Case{1, 500, 500}, Case{2, 500, 500},
                          Case{3, 500, 123}, Case{4, 400, 400}}) {
        SCOPED_TRACE("correction_mode " + std::to_string(c.mode));
        Scene scene;
        scene.image = makeImage(0, 800, 1000, 90.0);
        // Switches the radial correction on. The radius is filled in even when this is off, as the
        // framed test shows, but the modes matter for a correction that is in use.
        scene.image.correction.radial = 1;
        scene.image.correction.correction_mode = c.mode;
        scene.ip.radialRadius = 123.0;  // mode 3 leaves the inverse's value alone
        scene.build();
        EXPECT_EQ(scene.fp.radialRadius, c.forward);
        EXPECT_EQ(scene.ip.radialRadius, c.inverse);
    }
}

// ---------------------------------------------------------------------------
// Step orders.

enum class At { Distance, Record, HalfTurn, Rotation, Radial, HShift, VShift, Shear };

// One expected stack entry. The parameter is stored as a place within a record, not as an address,
// so the same constant can describe a step of the forward stack and one of the inverse stack.
struct Step {
    CoordFunc function;
    At at;
};

// clang-format off
void* where(TransformParams* p, At at) {
    // Turns a place into an address within the given record. Rotation gives the address of the
    // pointer member itself, not of the matrix it points at, while Radial gives the start of the
    // coefficient array. The builders must hand out exactly these addresses for the steps to find
    // their parameters.
    switch (at) {
        case At::Distance: return &p->distance;
        case At::Record: return p;
        case At::HalfTurn: return &p->halfTurn;
        case At::Rotation: return &p->rotation;
        case At::Radial: return p->radial;
        case At::HShift: return &p->horizontalShift;
        case At::VShift: return &p->verticalShift;
        case At::Shear: return &p->shearX;
    }
    // Not reached for the listed enumerators, each of which returns above; it gives the function a
    // value on every path.
    return nullptr;
}
// clang-format on

void expectStack(const TransformStep* stack, TransformParams* params,
                 const std::vector<Step>& expected) {
    // A wrong length ends this helper at once, so the loop cannot compare entries beyond the
    // terminator. It ends only the helper: the calling test goes on to its next check.
    ASSERT_EQ(stackLength(stack), static_cast<int32_t>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(stack[i].function, expected[i].function);
        // Comparing the parameter address as well catches a step that has the right function but
        // points at the wrong member, or into the record of the other stack.
        EXPECT_EQ(stack[i].params, where(params, expected[i].at));
    }
}

// This step, the rotation and the scale occur in both directions with the same function and the
// same place. What makes them undo each other lies in the record: yawShift has the opposite sign,
// the matrix is transposed and the scale is the reciprocal. The projection steps instead come in
// pairs of separate functions.
const Step kYaw{yawEquirect, At::HalfTurn};
const Step kToSphere{equirectToEquidistant, At::Distance};
const Step kFromSphere{equidistantToEquirect, At::Distance};
const Step kRotate{rotateSphere, At::Rotation};
const Step kScale{scaleStep, At::Record};
const Step kToRect{equidistantToRectilinear, At::Distance};
const Step kFromRect{rectilinearToEquidistant, At::Distance};

struct OrderCase {
    const char* name;
    // Changes a default scene before it is built. The cases are built for channel 0, so a shift
    // has to be set in entry 0 of its array to have an effect.
    std::function<void(ImageRecord& image, ImageRecord& pano)> setup;
    // Steps in the order of execution, without the terminator. The forward list starts at the
    // panorama projection and ends with the image corrections; the inverse list normally runs
    // through the opposite steps backwards.
    std::vector<Step> forward;
    std::vector<Step> inverse;
    // All messages of both builders in order. An empty list demands silence, so a case with an
    // unsupported projection must list its messages in full.
    std::vector<std::string> messages;
};

// Rectilinear image 1000 x 800 of 90 degrees in the equirectangular panorama
// unless the case says otherwise.
// clang-format off
const std::vector<OrderCase>& orderCases() {
    // Built on the first call and shared from then on. The order matters at the end: the array
    // length test picks the last two cases by position, so new cases belong before them.
    static const std::vector<OrderCase> cases = {
        {"no corrections", [](ImageRecord&, ImageRecord&) {},
         {kYaw, kToSphere, kRotate, kToRect, kScale},
         {kScale, kFromRect, kRotate, kFromSphere, kYaw}, {}},
        {"yaw pitch roll add no step",
         [](ImageRecord& i, ImageRecord&) { i.yaw = 30; i.pitch = 20; i.roll = 10; },
         {kYaw, kToSphere, kRotate, kToRect, kScale},
         {kScale, kFromRect, kRotate, kFromSphere, kYaw}, {}},
        {"translation", [](ImageRecord& i, ImageRecord&) { i.correction.trans = 1; },
         {{translationStep, At::Record}, kYaw, kToSphere, kRotate, kToRect, kScale},
         {kScale, kFromRect, kRotate, kFromSphere, kYaw, {translationInverse, At::Record}}, {}},
        {"radial mode 0", [](ImageRecord& i, ImageRecord&) { i.correction.radial = 1; },
         {kYaw, kToSphere, kRotate, kToRect, kScale, {radialStep, At::Radial}},
         {{radialInverse, At::Radial}, kScale, kFromRect, kRotate, kFromSphere, kYaw}, {}},
        {"radial mode 1",
         [](ImageRecord& i, ImageRecord&) { i.correction.radial = 1; i.correction.correction_mode = 1; },
         {kYaw, kToSphere, kRotate, kToRect, kScale, {verticalRadialStep, At::Radial}},
         {{verticalRadialInverse, At::Radial}, kScale, kFromRect, kRotate, kFromSphere, kYaw}, {}},
        {"radial mode 2 has no inverse step",
         [](ImageRecord& i, ImageRecord&) { i.correction.radial = 1; i.correction.correction_mode = 2; },
         {kYaw, kToSphere, kRotate, kToRect, kScale, {horizontalRadialStep, At::Radial}},
         {kScale, kFromRect, kRotate, kFromSphere, kYaw}, {}},
        {"radial mode 3 has no step",
         [](ImageRecord& i, ImageRecord&) { i.correction.radial = 1; i.correction.correction_mode = 3; },
         {kYaw, kToSphere, kRotate, kToRect, kScale},
         {kScale, kFromRect, kRotate, kFromSphere, kYaw}, {}},
        {"morph bit leaves radial mode 0",
         [](ImageRecord& i, ImageRecord&) { i.correction.radial = 1; i.correction.correction_mode = 4; },
         {kYaw, kToSphere, kRotate, kToRect, kScale, {radialStep, At::Radial}},
         {{radialInverse, At::Radial}, kScale, kFromRect, kRotate, kFromSphere, kYaw}, {}},
        {"radial off", [](ImageRecord& i, ImageRecord&) { i.correction.radial_params[0][1] = 0.2; },
         {kYaw, kToSphere, kRotate, kToRect, kScale},
         {kScale, kFromRect, kRotate, kFromSphere, kYaw}, {}},
        {"tilt", [](ImageRecord& i, ImageRecord&) { i.correction.tilt = 1; },
         {kYaw, kToSphere, kRotate, kToRect, kScale, {tiltStep, At::Record}},
         {{tiltInverse, At::Record}, kScale, kFromRect, kRotate, kFromSphere, kYaw}, {}},
        {"vertical shift",
         [](ImageRecord& i, ImageRecord&) { i.correction.vertical = 1; i.correction.vertical_params[0] = 3; },
         {kYaw, kToSphere, kRotate, kToRect, kScale, {verticalShiftStep, At::VShift}},
         {{verticalShiftStep, At::VShift}, kScale, kFromRect, kRotate, kFromSphere, kYaw}, {}},
        {"vertical shift of 0", [](ImageRecord& i, ImageRecord&) { i.correction.vertical = 1; },
         {kYaw, kToSphere, kRotate, kToRect, kScale},
         {kScale, kFromRect, kRotate, kFromSphere, kYaw}, {}},
        {"vertical shift switched off",
         [](ImageRecord& i, ImageRecord&) { i.correction.vertical_params[0] = 3; },
         {kYaw, kToSphere, kRotate, kToRect, kScale},
         {kScale, kFromRect, kRotate, kFromSphere, kYaw}, {}},
        {"horizontal shift",
         [](ImageRecord& i, ImageRecord&) { i.correction.horizontal = 1; i.correction.horizontal_params[0] = -2; },
         {kYaw, kToSphere, kRotate, kToRect, kScale, {horizontalShiftStep, At::HShift}},
         {{horizontalShiftStep, At::HShift}, kScale, kFromRect, kRotate, kFromSphere, kYaw}, {}},
        {"shear", [](ImageRecord& i, ImageRecord&) { i.correction.shear = 1; },
         {kYaw, kToSphere, kRotate, kToRect, kScale, {shearStep, At::Shear}},
         {{shearInverse, At::Shear}, kScale, kFromRect, kRotate, kFromSphere, kYaw}, {}},
        {"cylindrical image", [](ImageRecord& i, ImageRecord&) { i.format = 1; },
         {kYaw, kToSphere, kRotate, {equidistantToCylindrical, At::Distance}, kScale},
         {kScale, {cylindricalToEquidistant, At::Distance}, kRotate, kFromSphere, kYaw}, {}},
        {"equirectangular image", [](ImageRecord& i, ImageRecord&) { i.format = 4; },
         {kYaw, kToSphere, kRotate, {equidistantToEquirect, At::Distance}, kScale},
         {kScale, {equirectToEquidistant, At::Distance}, kRotate, kFromSphere, kYaw}, {}},
        {"orthographic image", [](ImageRecord& i, ImageRecord&) { i.format = 8; },
         {kYaw, kToSphere, kRotate, {equidistantToOrthographic, At::Distance}, kScale},
         {kScale, {orthographicToEquidistant, At::Distance}, kRotate, kFromSphere, kYaw}, {}},
        {"equisolid image", [](ImageRecord& i, ImageRecord&) { i.format = 21; },
         {kYaw, kToSphere, kRotate, {equidistantToEquisolid, At::Distance}, kScale},
         {kScale, {equisolidToEquidistant, At::Distance}, kRotate, kFromSphere, kYaw}, {}},
        {"equidistant fisheye image", [](ImageRecord& i, ImageRecord&) { i.format = 3; },
         {kYaw, kToSphere, kRotate, kScale}, {kScale, kRotate, kFromSphere, kYaw}, {}},
        {"stereographic image", [](ImageRecord& i, ImageRecord&) { i.format = 10; },
         {kYaw, kToSphere, kRotate, {equidistantToStereographic, At::Distance}, kScale},
         {kScale, {stereographicToEquidistant, At::Distance}, kRotate, kFromSphere, kYaw}, {}},
        {"convex mirror image", [](ImageRecord& i, ImageRecord&) { i.format = 7; },
         {kYaw, kToSphere, kRotate, {equidistantToConvexMirror, At::Distance}, kScale},
         {kScale, {convexMirrorToEquidistant, At::Distance}, kRotate, kFromSphere, kYaw}, {}},
        {"Mercator image", [](ImageRecord& i, ImageRecord&) { i.format = 11; },
         {kYaw, kToSphere, kRotate, kFromSphere, {equirectToMercator, At::Distance}, kScale},
         {kScale, {mercatorToEquirect, At::Distance}, kToSphere, kRotate, kFromSphere, kYaw}, {}},
        {"sinusoidal image", [](ImageRecord& i, ImageRecord&) { i.format = 14; },
         {kYaw, kToSphere, kRotate, kFromSphere, {equirectToSinusoidal, At::Distance}, kScale},
         {kScale, {sinusoidalToEquirect, At::Distance}, kToSphere, kRotate, kFromSphere, kYaw}, {}},
        {"unsupported image", [](ImageRecord& i, ImageRecord&) { i.format = 15; },
         {kYaw, kToSphere, kRotate, kScale}, {kScale, kRotate, kFromSphere, kYaw},
         {"SetMakeParams: Unsupported input image projection",
          "SetInvMakeParams: Unsupported input image projection"}},
        {"rectilinear panorama", [](ImageRecord&, ImageRecord& p) { p.format = 0; p.hfov = 120; },
         {{rectilinearToEquirect, At::Distance}, kYaw, kToSphere, kRotate, kToRect, kScale},
         {kScale, kFromRect, kRotate, kFromSphere, kYaw, {equirectToRectilinear, At::Distance}}, {}},
        {"orthographic panorama", [](ImageRecord&, ImageRecord& p) { p.format = 8; p.hfov = 180; },
         {{orthographicToEquidistant, At::Distance}, {equidistantToEquirect, At::Distance},
          kYaw, kToSphere, kRotate, kToRect, kScale},
         {kScale, kFromRect, kRotate, kFromSphere, kYaw,
          {equirectToEquidistant, At::Distance}, {equidistantToOrthographic, At::Distance}}, {}},
        {"Albers panorama", [](ImageRecord&, ImageRecord& p) { p.format = 17; },
         {{albersToEquirect, At::Record}, kYaw, kToSphere, kRotate, kToRect, kScale},
         {kScale, kFromRect, kRotate, kFromSphere, kYaw, {equirectToAlbers, At::Record}}, {}},
        {"three-plane panorama", [](ImageRecord&, ImageRecord& p) { p.format = 24; p.hfov = 200; },
         {{threePlaneToEquirect, At::Record}, kYaw, kToSphere, kRotate, kToRect, kScale},
         {kScale, kFromRect, kRotate, kFromSphere, kYaw, {equirectToThreePlane, At::Record}}, {}},
        {"mirror panorama", [](ImageRecord&, ImageRecord& p) { p.format = 7; },
         {{mirrorToEquidistant, At::Distance}, {fisheyeVerticalToEquirect, At::Distance},
          kYaw, kToSphere, kRotate, kToRect, kScale},
         {kScale, kFromRect, kRotate, kFromSphere, kYaw, {equirectToMirror, At::Distance}}, {}},
        {"panorama projection 9", [](ImageRecord&, ImageRecord& p) { p.format = 9; },
         {kYaw, kToSphere, kRotate, kToRect, kScale},
         {kScale, kFromRect, kRotate, kFromSphere, kYaw},
         {"SetMakeParams: Unsupported panorama projection",
          "Projection type 9 not supported, using equirectangular",
          "SetInvMakeParams: Unsupported panorama projection",
          "Projection type 9 not supported, using equirectangular"}},
        {"every optional step and two panorama steps",
         [](ImageRecord& i, ImageRecord& p) {
             // The helper sets shifts for channel 1 only, while the step order test builds channel
             // 0. Without the two entries set next, the shifts would be 0, no shift steps would be
             // added and the stack would be two entries shorter.
             fillAllCorrections(&i);
             i.correction.vertical_params[0] = 1;
             i.correction.horizontal_params[0] = 1;
             // An equisolid panorama takes two steps to reach equirectangular coordinates, against
             // one for a rectilinear panorama and none for an equirectangular one. That brings the
             // stack to 13 steps: 2 for the panorama, 1 translation, 5 from yaw to scale, and 5
             // corrections.
             p.format = 21;
         },
         {{equisolidToEquidistant, At::Distance}, {equidistantToEquirect, At::Distance},
          {translationStep, At::Record}, kYaw, kToSphere, kRotate, kToRect, kScale,
          {radialStep, At::Radial}, {tiltStep, At::Record}, {verticalShiftStep, At::VShift},
          {horizontalShiftStep, At::HShift}, {shearStep, At::Shear}},
         {{shearInverse, At::Shear}, {horizontalShiftStep, At::HShift},
          {verticalShiftStep, At::VShift}, {tiltInverse, At::Record}, {radialInverse, At::Radial},
          kScale, kFromRect, kRotate, kFromSphere, kYaw, {translationInverse, At::Record},
          {equirectToEquidistant, At::Distance}, {equidistantToEquisolid, At::Distance}}, {}},
        {"every optional step, two panorama steps and two image steps",
         [](ImageRecord& i, ImageRecord& p) {
             fillAllCorrections(&i);
             i.correction.vertical_params[0] = 1;
             i.correction.horizontal_params[0] = 1;
             // A Mercator image is reached through equirectangular coordinates, so it takes two
             // steps where a rectilinear one takes one. Together with the two panorama steps this
             // makes 14, the longest stack in the table.
             i.format = 11;
             p.format = 21;
         },
         {{equisolidToEquidistant, At::Distance}, {equidistantToEquirect, At::Distance},
          {translationStep, At::Record}, kYaw, kToSphere, kRotate, kFromSphere,
          {equirectToMercator, At::Distance}, kScale, {radialStep, At::Radial},
          {tiltStep, At::Record}, {verticalShiftStep, At::VShift},
          {horizontalShiftStep, At::HShift}, {shearStep, At::Shear}},
         {{shearInverse, At::Shear}, {horizontalShiftStep, At::HShift},
          {verticalShiftStep, At::VShift}, {tiltInverse, At::Record}, {radialInverse, At::Radial},
          kScale, {mercatorToEquirect, At::Distance}, kToSphere, kRotate, kFromSphere, kYaw,
          {translationInverse, At::Record}, {equirectToEquidistant, At::Distance},
          {equidistantToEquisolid, At::Distance}}, {}},
    };
    return cases;
}
// clang-format on

TEST(StackBuilders, StepOrders) {
    for (const OrderCase& c : orderCases()) {
        SCOPED_TRACE(c.name);
        test::MessageRecorder log;
        Scene scene;
        // The setup has to run before the build, since the builders read the images once and
        // choose the steps from what they find there.
        c.setup(scene.image, scene.pano);
        scene.build();
        // Each stack is checked against its own record, which also proves that no step of one
        // stack points into the parameters of the other.
        expectStack(scene.forward, &scene.fp, c.forward);
        expectStack(scene.inverse, &scene.ip, c.inverse);
        EXPECT_EQ(log.messages, c.messages);
    }
}

TEST(StackBuilders, LongestStackFitsItsArray) {
    const std::vector<OrderCase>& cases = orderCases();
    // A single image step: entries past the terminator must stay untouched.
    const OrderCase& longest = cases[cases.size() - 2];
    Scene scene;
    longest.setup(scene.image, scene.pano);
    // A non-null function marks the entries the builder has not written. The scene's arrays start
    // zeroed, so without the marker a missing terminator would look like a correct one, and writes
    // past the end of the stack could not be told from untouched entries.
    const TransformStep marker{scaleStep, &scene};
    for (TransformStep& s : scene.forward) s = marker;
    for (TransformStep& s : scene.inverse) s = marker;
    scene.build();
    for (const TransformStep* stack : {scene.forward, scene.inverse}) {
        // The length counts the steps before the first null function. The builder must have
        // written that null itself, as the markers left none in the array.
        EXPECT_EQ(stackLength(stack), 13);
        EXPECT_EQ(stack[13].function, nullptr);
        // The entry after the terminator still holds the marker, so the builder stops at the
        // terminator and does not clear the remainder.
        EXPECT_EQ(stack[14].function, marker.function);
    }
    // Two image steps fill the array to its last entry, the terminator.
    Scene full;
    // The last case has 14 steps. With the terminator it needs 15 entries, exactly kStackEntries;
    // another optional step in the builders would call for a larger array.
    cases.back().setup(full.image, full.pano);
    for (TransformStep& s : full.forward) s = marker;
    for (TransformStep& s : full.inverse) s = marker;
    full.build();
    for (const TransformStep* stack : {full.forward, full.inverse}) {
        // Here the terminator sits in the last entry and nothing is left behind it to inspect. The
        // array size is thus tight, and this check fails if either the longest stack or the
        // constant changes alone.
        EXPECT_EQ(stackLength(stack), kStackEntries - 1);
        EXPECT_EQ(stack[kStackEntries - 1].function, nullptr);
    }
}

// ---------------------------------------------------------------------------
// Framed images.

TEST(StackBuilders, FramedImageUsesItsSelection) {
    Scene scene;
    scene.image = makeImage(0, 1000, 800, 90.0);
    scene.image.selection = PixelRect{50, 650, 100, 700};  // top, bottom, left, right
    // Without this flag the selection is ignored and the full 1000 x 800 image counts. With it,
    // width and height come from the selection: 700 - 100 and 650 - 50, both 600.
    scene.image.correction.cut_frame = 1;
    scene.image.correction.shear = 1;
    scene.image.correction.shear_x = 0.6;
    scene.image.correction.shear_y = 0.3;
    scene.build();

    // w = h = 600: f = 300, half the smaller side 300.
    const double d = 1800.0 / pi;
    // The focal length follows the selection, not the image: 300 / tan 45 = 300 where the full
    // width would give 500. The field of view is thus taken to span the selected width.
    EXPECT_NEAR(scene.fp.scaleX, 300.0 / d, 1e-12);
    EXPECT_NEAR(scene.ip.scaleX, d / 300.0, 1e-12);
    // Shear is divided by the sides of the selection as well: 0.6 / 600 = 0.001 and 0.3 / 600 =
    // 0.0005.
    EXPECT_DOUBLE_EQ(scene.fp.shearX, 0.001);
    EXPECT_DOUBLE_EQ(scene.fp.shearY, 0.0005);
    // The radius is filled in although the radial correction is off, and no radial step appears in
    // the stacks below.
    EXPECT_EQ(scene.fp.radialRadius, 300.0);
    EXPECT_EQ(scene.ip.radialRadius, 300.0);

    // (100 + 700 - 1000) / 2 and (50 + 650 - 800) / 2.
    EXPECT_EQ(scene.fp.horizontalShift, -100.0);
    EXPECT_EQ(scene.fp.verticalShift, -50.0);
    // The inverse record carries the same offsets with the opposite sign. They are the distance
    // between the centre of the selection at (400, 350) and that of the image at (500, 400).
    EXPECT_EQ(scene.ip.horizontalShift, 100.0);
    EXPECT_EQ(scene.ip.verticalShift, 50.0);
    // clang-format off
    expectStack(scene.forward, &scene.fp,
                {kYaw, kToSphere, kRotate, kToRect, kScale, {verticalShiftStep, At::VShift},
                 {horizontalShiftStep, At::HShift}, {shearStep, At::Shear}});
    // Both shift steps are present though the horizontal and vertical corrections are off: framing
    // alone produces a shift, and a shift other than 0 is what adds the step. The order is the
    // forward one reversed, so each correction is undone before those applied ahead of it.
    expectStack(scene.inverse, &scene.ip,
                {{shearInverse, At::Shear}, {horizontalShiftStep, At::HShift},
                 {verticalShiftStep, At::VShift}, kScale, kFromRect, kRotate, kFromSphere, kYaw});
    // clang-format on
    // The record keeps pointing at the caller's image, not at a copy.
    EXPECT_EQ(scene.ip.image, &scene.image);
    // The selection's size is used for the calculation only; the caller's record keeps its full
    // width after both builds.
    EXPECT_EQ(scene.image.width, 1000);
}

TEST(StackBuilders, FramedShiftTotals) {
    struct Case {
        const char* name;
        int32_t cutFrame, horizontal, vertical;
        // Expected shifts in the forward record. Framing and correction add up: -100 + 5 = -95 and
        // -50 - 3 = -53. Each part drops out when its own flag is off, so the last case ends at 0
        // although a selection and shift values are present.
        double forwardH, forwardV;
    };
    // Selection 100..700 x 50..650 of 1000 x 800; shifts h 5 and v -3 on channel 2.
    const Case cases[] = {
        {"framed, shifts on", 1, 1, 1, -95.0, -53.0},
        {"framed, shifts off", 1, 0, 0, -100.0, -50.0},
        {"not framed, shifts on", 0, 1, 1, 5.0, -3.0},
        {"not framed, shifts off", 0, 0, 0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.image.selection = PixelRect{50, 650, 100, 700};
        scene.image.correction.cut_frame = c.cutFrame;
        scene.image.correction.horizontal = c.horizontal;
        scene.image.correction.vertical = c.vertical;
        scene.image.correction.horizontal_params[2] = 5.0;
        scene.image.correction.vertical_params[2] = -3.0;
        // The shift values sit in entry 2 only, so another channel would yield the bare framing
        // offsets.
        scene.build(2);
        EXPECT_EQ(scene.fp.horizontalShift, c.forwardH);
        EXPECT_EQ(scene.fp.verticalShift, c.forwardV);
        EXPECT_EQ(scene.ip.horizontalShift, -c.forwardH);
        EXPECT_EQ(scene.ip.verticalShift, -c.forwardV);

        // The framing wrapper and the plain inverse builder agree.
        TransformParams plain{};
        TransformStep plainStack[kStackEntries]{};
        // The same image goes straight to the inverse builder, past the wrapper that the scene
        // uses. Framing has to be counted once on either path; if both layers applied it, the
        // shifts here would differ.
        SetInvMakeParams(plainStack, &plain, &scene.image, &scene.pano, 2);
        EXPECT_EQ(plain.horizontalShift, scene.ip.horizontalShift);
        EXPECT_EQ(plain.verticalShift, scene.ip.verticalShift);
        EXPECT_EQ(plain.scaleX, scene.ip.scaleX);
        EXPECT_EQ(plain.radialRadius, scene.ip.radialRadius);
        // Equal lengths are required first, because the loop reads both stacks up to the length of
        // one.
        ASSERT_EQ(stackLength(plainStack), stackLength(scene.inverse));
        for (int i = 0; i < stackLength(plainStack); ++i) {
            // Only the functions are compared. The parameter addresses must differ, since each
            // stack points into its own record.
            EXPECT_EQ(plainStack[i].function, scene.inverse[i].function);
        }
    }
}

TEST(StackBuilders, OutOfRangeChannelReadsChannelZero) {
    Scene scene;
    scene.image.correction.horizontal = 1;
    scene.image.correction.horizontal_params[0] = 4.0;
    // Entry 0 is the only one set here, so 4 and -4 show that channel 7 falls back to it and that
    // the array is not read out of bounds. Both builders have to apply the same fallback, or the
    // stacks would no longer undo each other.
    scene.build(7);
    EXPECT_EQ(scene.fp.horizontalShift, 4.0);
    EXPECT_EQ(scene.ip.horizontalShift, -4.0);
}

// ---------------------------------------------------------------------------
// Forward and inverse stacks are mutual inverses: image -> panorama -> image.

struct RoundTripCase {
    const char* name;
    int32_t imageFormat;
    double imageFov;
    int32_t panoFormat;
    double panoFov;
    // A plain function pointer, called for every case without a null check, so a case with nothing
    // to correct still has to name a function.
    void (*corrections)(ImageRecord& image);
};

// Stands in for the cases without corrections, where the pointer must still be callable.
void noCorrections(ImageRecord&) {}

// Shifts that differ by channel, shear, tilt and translation.
void planeCorrections(ImageRecord& i) {
    CorrectPrefs& k = i.correction;
    k.horizontal = 1;
    k.horizontal_params[1] = 6.5;
    k.horizontal_params[2] = -1.0;
    k.vertical = 1;
    k.vertical_params[1] = -4.25;
    k.shear = 1;
    k.shear_x = 4.0;
    k.shear_y = -3.0;
    k.tilt = 1;
    k.tilt_x = 2.0;
    k.tilt_y = -1.5;
    k.tilt_z = 1.0;
    k.tilt_scale = 1.05;
    k.trans = 1;
    k.trans_x = 0.03;
    k.trans_y = -0.02;
    k.trans_z = 0.05;
}

void radial(ImageRecord& i) {
    CorrectPrefs& k = i.correction;
    k.radial = 1;
    // The three sum to 0.005, which leaves 0.995 for the constant coefficient, so that all four
    // add up to 1 on channel 0. The constants of the other channels are 0.996 and 0.997, which
    // makes a mixed-up channel visible.
    const double a = 0.01, b = -0.02, c = 0.015;
    for (int ch = 0; ch < 3; ++ch) {
        k.radial_params[ch][0] = 1.0 - (a + b + c) + 0.001 * ch;
        k.radial_params[ch][1] = c;
        k.radial_params[ch][2] = b;
        k.radial_params[ch][3] = a;
        // This comes last because the limit is worked out from the array that the lines above
        // fill. Called earlier, it would see the default coefficients and give a limit that does
        // not belong to this channel.
        k.radial_params[ch][4] = radiusLimitOfCoefficients(k.radial_params[ch]);
    }
}

void everything(ImageRecord& i) {
    planeCorrections(i);
    radial(i);
}

void verticalRadial(ImageRecord& i) {
    CorrectPrefs& k = i.correction;
    k.radial = 1;
    // Mode 1 has a step in each direction. Mode 2 could not be used for a round trip, as its
    // inverse stack has no radial step to undo the forward one.
    k.correction_mode = 1;
    for (int ch = 0; ch < 3; ++ch) {
        // With 0.02 for the next coefficient these sum to 1. The remaining entries, the limit
        // among them, keep their defaults.
        k.radial_params[ch][0] = 0.98;
        k.radial_params[ch][1] = 0.02;
    }
}

void framed(ImageRecord& i) {
    planeCorrections(i);
    // In the order top, bottom, left, right this is 600 wide and 520 high. The round trip test
    // repeats both numbers, so they have to be changed together.
    i.selection = PixelRect{40, 560, 100, 700};
    i.correction.cut_frame = 1;
}

void framedWithRadial(ImageRecord& i) {
    // Framing changes the radial radius: half the smaller side is 260 for the selection, against
    // 300 for the full 800 x 600 image. Both stacks have to use the smaller value to undo each
    // other.
    framed(i);
    radial(i);
}

// clang-format off
const RoundTripCase kRoundTrips[] = {
    {"rectilinear in equirect",              0, 60,  4,  360, noCorrections},
    {"rectilinear in equirect, corrected",   0, 60,  4,  360, planeCorrections},
    {"rectilinear framed, with tilt",        0, 60,  4,  360, framed},
    {"rectilinear in rectilinear",           0, 50,  0,  120, planeCorrections},
    {"cylindrical in cylindrical",           1, 70,  1,  300, planeCorrections},
    {"fisheye in fisheye panorama",          3, 120, 3,  300, planeCorrections},
    {"equirect in Mercator",                 4, 80,  11, 360, planeCorrections},
    {"orthographic in orthographic",         8, 100, 8,  180, noCorrections},
    {"equisolid in equisolid",               21, 120, 21, 300, planeCorrections},
    {"stereographic in stereographic",       10, 90, 10, 200, planeCorrections},
    {"convex mirror in equirect",            7,  160, 4, 360, noCorrections},
    {"convex mirror of 300 in equirect",     7,  300, 4, 360, noCorrections},
    {"Mercator image in equirect",           11, 80, 4,  360, planeCorrections},
    {"sinusoidal image in cylindrical",      14, 80, 1,  300, planeCorrections},
    {"rectilinear in transverse Mercator",   0, 60,  12, 200, planeCorrections},
    {"rectilinear in sinusoidal",            0, 60,  14, 360, planeCorrections},
    {"rectilinear in Lambert cylindrical",   0, 60,  15, 360, planeCorrections},
    {"rectilinear in Lambert azimuthal",     0, 60,  16, 300, planeCorrections},
    {"rectilinear in Albers",                0, 60,  17, 360, planeCorrections},
    {"rectilinear in Miller",                0, 60,  18, 360, planeCorrections},
    {"rectilinear in Panini",                0, 40,  19, 160, planeCorrections},
    {"rectilinear in architectural",         0, 60,  20, 360, planeCorrections},
    {"rectilinear in equirect Panini",       0, 60,  22, 200, planeCorrections},
    {"rectilinear in two-plane",             0, 60,  23, 200, planeCorrections},
    {"rectilinear in three-plane",           0, 60,  24, 200, planeCorrections},
    {"radial in equirect",                   0, 60,  4,  360, radial},
    {"radial in equisolid, all",             21, 120, 21, 300, everything},
    {"vertical radial in cylindrical",       0, 60,  1,  360, verticalRadial},
    {"framed with radial",                   0, 60,  4,  360, framedWithRadial},
};
// clang-format on

TEST(StackBuilders, ForwardUndoesInverse) {
    for (const RoundTripCase& c : kRoundTrips) {
        // All three channels are run, because the shifts and the radial coefficients depend on the
        // channel and with them the steps that are built.
        for (int32_t channel = 0; channel < 3; ++channel) {
            SCOPED_TRACE(std::string(c.name) + ", channel " + std::to_string(channel));
            test::MessageRecorder log;
            Scene scene;
            scene.image = makeImage(c.imageFormat, 800, 600, c.imageFov);
            // All three angles differ from 0, so a wrong sign or a wrong order in the rotation
            // would show in the round trip.
            scene.image.yaw = 25.0;
            scene.image.pitch = 12.0;
            scene.image.roll = -7.0;
            // The corrections come after makeImage, which replaces the whole record, and before
            // the build, which reads it.
            c.corrections(scene.image);
            scene.pano = makeImage(c.panoFormat, 2000, 1000, c.panoFov);
            scene.build(channel);
            EXPECT_TRUE(log.messages.empty());

            // For a framed image the coordinates are relative to the selection, so the grid is
            // laid out over its 600 x 520 pixels, not over the full image.
            const int32_t w = scene.image.correction.cut_frame ? 600 : scene.image.width;
            const int32_t h = scene.image.correction.cut_frame ? 520 : scene.image.height;
            double worst = 0.0;
            for (int i = 0; i <= 8; ++i) {
                for (int j = 0; j <= 8; ++j) {
                    // Nine points along each axis cover the middle 80 percent, the origin
                    // included. For a width of 800 they run from -320 to 320 in steps of 80, which
                    // keeps them clear of the borders.
                    const double x = (i / 8.0 - 0.5) * 0.8 * w;
                    const double y = (j / 8.0 - 0.5) * 0.8 * h;
                    double px = 0, py = 0, ix = 0, iy = 0;
                    // A result of 1 means that the point could be mapped. Anything else ends the
                    // test, since coordinates from a failed call could not be fed into the second
                    // stack.
                    ASSERT_EQ(execStack(x, y, &px, &py, scene.inverse), 1) << x << ", " << y;
                    ASSERT_EQ(execStack(px, py, &ix, &iy, scene.forward), 1) << px << ", " << py;
                    // Keeps the largest error along either axis, in image pixels, so each case and
                    // channel reports one number in place of 81.
                    worst = std::max({worst, std::fabs(ix - x), std::fabs(iy - y)});
                }
            }
            // The radial inverse stops within 1e-6 of the normalised radius.
            const double tolerance =
                1e-6 * (1.0 + (scene.image.correction.radial ? scene.fp.radialRadius : 0.0));
            // Without radial correction the limit is 1e-6 pixels. With it the error of the inverse
            // is scaled up by the radius: for 800 x 600 that is 1e-6 * (1 + 300), about 0.0003
            // pixels.
            EXPECT_LT(worst, tolerance);
        }
    }
}

// ---------------------------------------------------------------------------
// Per-channel test.

TEST(StackBuilders, ChannelsDiffer) {
    // The cases show what counts as a difference: coefficients or shifts that vary between
    // channels while their own correction is on. Values of a correction that is off do not count,
    // nor do radius limits, shear or tilt.
    struct Case {
        const char* name;
        std::function<void(CorrectPrefs& k)> setup;
        bool differ;
    };
    // clang-format off
    const Case cases[] = {
        {"defaults", [](CorrectPrefs&) {}, false},
        {"radial on, equal channels", [](CorrectPrefs& k) { k.radial = 1; }, false},
        {"radial on, red a differs from green",
         [](CorrectPrefs& k) { k.radial = 1; k.radial_params[0][3] = 0.01; k.radial_params[2][3] = 0.01; },
         true},
        {"radial on, blue k0 differs",
         [](CorrectPrefs& k) { k.radial = 1; k.radial_params[2][0] = 0.99; }, true},
        {"radial off, coefficients differ",
         [](CorrectPrefs& k) { k.radial_params[1][1] = 0.2; }, false},
        {"radial on, only the limits differ",
         [](CorrectPrefs& k) { k.radial = 1; k.radial_params[1][4] = 2.0; }, false},
        {"vertical on, blue differs",
         [](CorrectPrefs& k) { k.vertical = 1; k.vertical_params[2] = 1.0; }, true},
        {"vertical off, blue differs", [](CorrectPrefs& k) { k.vertical_params[2] = 1.0; }, false},
        {"vertical on, all equal",
         [](CorrectPrefs& k) { k.vertical = 1; for (double& v : k.vertical_params) v = 2.0; }, false},
        {"horizontal on, green differs",
         [](CorrectPrefs& k) { k.horizontal = 1; k.horizontal_params[1] = -1.0; }, true},
        {"horizontal off, green differs",
         [](CorrectPrefs& k) { k.horizontal_params[1] = -1.0; }, false},
        {"shear and tilt are shared by the channels",
         [](CorrectPrefs& k) { k.shear = 1; k.shear_x = 3; k.tilt = 1; k.tilt_x = 2; }, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CorrectPrefs k;
        // Sets every case on the same starting point, in which the channels are equal, so the
        // result depends only on what the setup changes.
        setCorrectDefaults(&k);
        c.setup(k);
        EXPECT_EQ(channelsDiffer(&k), c.differ);
    }
}

}  // namespace
}  // namespace kv
