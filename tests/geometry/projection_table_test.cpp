// The projection table: names, short names, lookups, the user-interface
// lists, and properties of every entry's steps.
#include "kvfilters/geometry/projection_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "geometry/projection_fixture.h"
#include "kvfilters/geometry/projections.h"

namespace kv {
namespace {

using test::kDeg;
using test::PanoFixture;

// Pins the table row by row. An entry's position is its number, so the unassigned numbers 9 and 13
// keep placeholder entries; removing one would shift the projections after it.
TEST(ProjectionTable, NamesAndShortNames) {
    struct Row {
        int32_t number;
        const char* name;
        const char* shortName;
    };
    // clang-format off
    const Row rows[] = {
        {0, "Rectilinear", "rectilinear"},
        {1, "Cylindrical", "cylindrical"},
        {2, "Fisheye Equidistance Circular", "fisheye-circular"},
        {3, "Fisheye Equidistance Full Frame", "fisheye"},
        {4, "Equirectangular", "equirect"},
        {5, "Fisheye Vertical", "fisheye-vertical"},
        {6, "Fisheye Horizontal", "fisheye-horizontal"},
        {7, "Mirror", "mirror"},
        {8, "Fisheye Orthographic", "orthographic"},
        {9, nullptr, nullptr},
        {10, "Fisheye Stereographic", "stereographic"},
        {11, "Mercator", "mercator"},
        {12, "Transverse Mercator", "transverse-mercator"},
        {13, nullptr, nullptr},
        {14, "Sinusoidal", "sinusoidal"},
        {15, "Lambert Cylindrical Equal Area", "lambert-cylindrical"},
        {16, "Lambert Azimuthal Equal Area", "lambert-azimuthal"},
        {17, "Albers Conical Equal Area", "albers"},
        {18, "Miller Cylindrical", "miller"},
        {19, "Panini", "panini"},
        {20, "Architectural", "architectural"},
        {21, "Fisheye Equisolid", "equisolid"},
        {22, "Equirectangular Panini", "equirect-panini"},
        {23, "Two-Plane", "two-plane"},
        {24, "Three-Plane", "three-plane"},
    };
    // clang-format on
    ASSERT_EQ(std::size(rows), static_cast<size_t>(kProjectionCount));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.number);
        const ProjectionInfo* info = projectionInfo(r.number);
        ASSERT_NE(info, nullptr);
        // Compares addresses, not contents: the lookup must hand out the table's own entry, and
        // the short name lookup below must lead to the same one.
        EXPECT_EQ(info, &projectionTable()[r.number]);
        EXPECT_EQ(info->number, r.number);
        if (r.name) {
            EXPECT_STREQ(info->name, r.name);
            EXPECT_STREQ(info->shortName, r.shortName);
            EXPECT_EQ(projectionByShortName(r.shortName), info);
        } else {
            // A placeholder has no names and is refused both as an image and as a panorama, so
            // code that walks the table has to check for null names.
            EXPECT_EQ(info->name, nullptr);
            EXPECT_EQ(info->shortName, nullptr);
            EXPECT_EQ(info->asImage, ImageUse::No);
            EXPECT_EQ(info->asPanorama, PanoramaUse::No);
        }
    }
    EXPECT_EQ(projectionInfo(-1), nullptr);
    // 25 is the projection count and so the first number past the end.
    EXPECT_EQ(projectionInfo(25), nullptr);
    // The lookup takes whole short names and minds the case. "Rectilinear" is a display name, and
    // "equirect-" lies between "equirect" and "equirect-panini" without being either.
    EXPECT_EQ(projectionByShortName("Rectilinear"), nullptr);
    EXPECT_EQ(projectionByShortName(""), nullptr);
    EXPECT_EQ(projectionByShortName("equirect-"), nullptr);
}

// Pins the lists entry by entry, since their order and labels are what a user sees.
TEST(ProjectionTable, UserInterfaceLists) {
    struct Expected {
        const char* name;
        int32_t number;
    };
    // clang-format off
    const Expected image[] = {
        {"Rectilinear", 0}, {"Cylindrical", 1}, {"Fisheye Equidistance Circular", 2},
        {"Fisheye Equidistance Full Frame", 3}, {"Equirectangular", 4}, {"Mirror", 7},
        {"Fisheye Orthographic", 8}, {"Fisheye Stereographic", 10}, {"Fisheye Equisolid", 21},
    };
    // The order is not numeric, and labels may differ from the table: number 3 is plain "Fisheye
    // Equidistance" here but "Fisheye Equidistance Full Frame" in the table and the image list.
    const Expected panorama[] = {
        {"Equirectangular", 4}, {"Cylindrical", 1}, {"Rectilinear", 0},
        {"Fisheye Equidistance", 3}, {"Fisheye Stereographic", 10}, {"Fisheye Orthographic", 8},
        {"Fisheye Equisolid", 21}, {"Mercator", 11}, {"Transverse Mercator", 12},
        {"Sinusoidal", 14}, {"Lambert Cylindrical Equal Area", 15},
        {"Lambert Azimuthal Equal Area", 16}, {"Albers Conical Equal Area", 17},
        {"Miller Cylindrical", 18}, {"Panini", 19}, {"Architectural", 20},
        {"Equirectangular Panini", 22},
    };
    // clang-format on
    auto check = [](const ProjectionListEntry* list, const auto& expected) {
        // Declared outside the loop because the count is needed afterwards, to find a list that is
        // too short and to look at its end entry.
        size_t i = 0;
        for (; list[i].name; ++i) {
            // Stops before expected is read past its end. A failed ASSERT leaves just this lambda,
            // so the checks after the call still run.
            ASSERT_LT(i, std::size(expected));
            EXPECT_STREQ(list[i].name, expected[i].name) << i;
            EXPECT_EQ(list[i].number, expected[i].number) << i;
        }
        EXPECT_EQ(i, std::size(expected));
        // The end entry has a null name and the number -1, which is no valid projection number.
        EXPECT_EQ(list[i].number, -1);
    };
    check(kImageProjectionList, image);
    check(kPanoramaProjectionList, panorama);
    // The one extra element is the end entry. Comparing array sizes also finds entries placed
    // behind it, which the walk above would never reach.
    EXPECT_EQ(std::size(kImageProjectionList), std::size(image) + 1);
    EXPECT_EQ(std::size(kPanoramaProjectionList), std::size(panorama) + 1);
    // Whatever a list offers, the builders accept, and an image in its own
    // projection: only the equidistant fisheyes go without an image step.
    for (const ProjectionListEntry* e = kImageProjectionList; e->name; ++e) {
        const ProjectionInfo* info = projectionInfo(e->number);
        EXPECT_EQ(info->asImage, ImageUse::Yes) << e->number;
        EXPECT_EQ(info->imageForward[0] == nullptr, e->number == 2 || e->number == 3) << e->number;
    }
    for (const ProjectionListEntry* e = kPanoramaProjectionList; e->name; ++e) {
        EXPECT_EQ(projectionInfo(e->number)->asPanorama, PanoramaUse::Yes) << e->number;
    }
}

TEST(ProjectionTable, ShortNamesAreUniqueAndPlain) {
    std::set<std::string> seen;
    for (const ProjectionInfo& info : projectionTable()) {
        if (!info.shortName) continue;
        // insert reports false in second when the name is already there, so a duplicate fails
        // here. Two equal names would leave one projection out of reach of the lookup.
        EXPECT_TRUE(seen.insert(info.shortName).second) << info.shortName;
        for (const char* c = info.shortName; *c; ++c) {
            // Digits, capitals, spaces and underscores are refused as well.
            EXPECT_TRUE((*c >= 'a' && *c <= 'z') || *c == '-') << info.shortName;
        }
    }
}

// Runs the non-null steps of a list; returns 0 at the first failing step.
int32_t runSteps(const ProjectionStep* steps, double x, double y, double* outX, double* outY,
                 TransformParams* params) {
    // A list has room for two steps, and a null function ends it early. The index is tested first
    // so that no third step is read. An empty list hands the input back unchanged and counts as
    // success.
    for (int i = 0; i < 2 && steps[i].function; ++i) {
        // A step marked Record gets the whole parameter record. Other steps get the address of
        // distance and may read the fields behind it as a plain block of doubles, so the order of
        // those fields in TransformParams matters.
        void* block =
            steps[i].params == StepParams::Record ? static_cast<void*>(params) : &params->distance;
        if (!steps[i].function(x, y, outX, outY, block)) return 0;
        x = *outX;
        y = *outY;
    }
    *outX = x;
    *outY = y;
    return 1;
}

TEST(ProjectionTable, EveryPanoramaProjectionsStepsUndoEachOther) {
    // A direction 20 degrees right and 10 below the horizon, taken into each
    // panorama projection and back.
    for (const ProjectionInfo& info : projectionTable()) {
        if (info.asPanorama == PanoramaUse::No) continue;
        SCOPED_TRACE(info.number);
        // No format parameters are given, so the prepare calls below work with what
        // setImageDefaults has put into the record.
        PanoFixture f(info.number, {});
        double d = 800.0;
        f.params.distance = d;
        // The mirror block is (d, R, row offset): horizontalShift, verticalShift.
        f.params.horizontalShift = 2.0 * d;
        if (info.radiusRule == RadiusRule::TwoPlane) {
            // Projections with this radius rule need values worked out from the record before
            // their steps can run, so each prepare call has to come before runSteps.
            ASSERT_EQ(prepareTwoPlane(4000.0, 150 * kDeg, &f.params), 1);
        } else if (info.radiusRule == RadiusRule::ThreePlane) {
            ASSERT_EQ(prepareThreePlane(4000.0, 150 * kDeg, &f.params), 1);
        } else if (info.radiusRule == RadiusRule::Albers) {
            ASSERT_EQ(prepareAlbers(&f.pano), 1);
        }
        // Read back because a prepare call is handed the record and may set a distance of its own.
        // The test direction and the tolerance both scale with it.
        d = f.params.distance;
        if (info.asPanorama == PanoramaUse::BuildersOnly) {
            // The mirror's inverse lies in the remap tool's conventions, not
            // this sphere's; only the presence of its steps is pinned.
            EXPECT_NE(info.panoramaForward[0].function, nullptr);
            EXPECT_NE(info.panoramaInverse[0].function, nullptr);
            continue;
        }
        // Angles times distance, with y growing downwards. At d = 800 this is about (279.3,
        // 139.6).
        const double x = 20 * kDeg * d, y = 10 * kDeg * d;
        double px, py, bx, by;
        // The inverse steps lead from the sphere into the panorama and the forward steps lead
        // back, so the inverse comes first here.
        ASSERT_EQ(runSteps(info.panoramaInverse, x, y, &px, &py, &f.params), 1);
        ASSERT_EQ(runSteps(info.panoramaForward, px, py, &bx, &by, &f.params), 1);
        EXPECT_NEAR(bx, x, 1e-9 * d);
        EXPECT_NEAR(by, y, 1e-9 * d);
        // Sizing by the projected width reads a single inverse step.
        if (info.radiusRule == RadiusRule::ProjectedWidth) {
            EXPECT_NE(info.panoramaInverse[0].function, nullptr);
            // A second step would be missing from the computed width.
            EXPECT_EQ(info.panoramaInverse[1].function, nullptr);
        }
    }
}

// Runs the non-null image steps of a list with the radius block.
int32_t runImageSteps(const CoordFunc* steps, double x, double y, double* outX, double* outY,
                      RadiusBlock* block) {
    // Works like runSteps, but image steps are bare functions that all take the same block, so
    // there is no choice of parameters.
    for (int i = 0; i < 2 && steps[i]; ++i) {
        if (!steps[i](x, y, outX, outY, block)) return 0;
        x = *outX;
        y = *outY;
    }
    *outX = x;
    *outY = y;
    return 1;
}

TEST(ProjectionTable, EveryImageProjectionsStepsUndoEachOther) {
    RadiusBlock block{700.0};
    for (const ProjectionInfo& info : projectionTable()) {
        SCOPED_TRACE(info.number);
        // Both directions must be present or both absent; a projection with just one could be
        // entered but not left again.
        ASSERT_EQ(info.imageForward[0] == nullptr, info.imageInverse[0] == nullptr);
        // Every number the builders accept as an image has its own steps,
        // but for the equidistant fisheyes, which need none.
        const bool accepted =
            info.asImage == ImageUse::Yes || info.asImage == ImageUse::BuildersOnly;
        // These two already are in the equidistant coordinates that the image steps start from, so
        // there is nothing to convert.
        const bool equidistant = info.number == 2 || info.number == 3;
        // Holds in both directions: an accepted projection must have steps, and one that is not
        // accepted must have none.
        EXPECT_EQ(info.imageForward[0] != nullptr, accepted && !equidistant);
        if (!info.imageForward[0]) continue;
        // The radius is sqrt(150 * 150 + 220 * 220), about 266.3; divided by 700 that is 0.38
        // radians. Unequal sizes and opposite signs make a swapped axis or a lost sign visible.
        const double x = 150.0, y = -220.0;  // equidistant, about 22 degrees off the axis
        double px, py, bx, by;
        // The forward steps go first here, the reverse of the panorama test, because the starting
        // point is equidistant and forward leads from there into the image's projection.
        ASSERT_EQ(runImageSteps(info.imageForward, x, y, &px, &py, &block), 1);
        ASSERT_EQ(runImageSteps(info.imageInverse, px, py, &bx, &by, &block), 1);
        EXPECT_NEAR(bx, x, 1e-9 * block.distance);
        EXPECT_NEAR(by, y, 1e-9 * block.distance);
    }
}

}  // namespace
}  // namespace kv
