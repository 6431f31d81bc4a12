// The field of view from EXIF: the crop factor by each of its sources, the
// projections' formulas worked by hand, and where the value came from.
#include "kvfilters/lens/field_of_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kvfilters/lens/lens_profile.h"
#include "lens_fixture.h"

namespace kv {
namespace {

constexpr double kDeg = 180.0 / 3.14159265358979323846;

TEST(FieldOfView, ProjectionsByHand) {
    struct Row {
        double focal, crop;
        int32_t width, height;
        LensType type;
        double degrees;
    };
    // A 6000 x 4000 frame of crop 1 is 36 mm wide, of crop 1.5 24 mm; a
    // 4000 x 6000 one of crop 1 is 24 mm wide.
    // clang-format off
    const Row rows[] = {
        {50,  1.0, 6000, 4000, LensType::rectilinear,   2 * std::atan(18.0 / 50) * kDeg},
        {50,  1.0, 4000, 6000, LensType::rectilinear,   2 * std::atan(12.0 / 50) * kDeg},
        {24,  1.5, 6000, 4000, LensType::unknown,       2 * std::atan(12.0 / 24) * kDeg},
        {8,   1.5, 6000, 4000, LensType::fisheye,       24.0 / 8 * kDeg},
        {15,  1.0, 6000, 4000, LensType::equisolid,     4 * std::asin(36.0 / 60) * kDeg},
        {8,   1.5, 6000, 4000, LensType::stereographic, 4 * std::atan(24.0 / 32) * kDeg},
        {20,  1.0, 6000, 4000, LensType::orthographic,  2 * std::asin(36.0 / 40) * kDeg},
        {10.5, 1.5, 6000, 4000, LensType::thoby,        2 * std::asin(24.0 / (2.94 * 10.5)) / 0.713 * kDeg},
    };
    // clang-format on
    for (const Row& row : rows) {
        Expected<double> hfov =
            horizontalFieldOfView(row.focal, row.crop, row.width, row.height, row.type);
        ASSERT_TRUE(hfov) << hfov.error().message;
        EXPECT_NEAR(*hfov, row.degrees, 1e-9) << lensTypeName(row.type) << " " << row.focal;
    }
}

TEST(FieldOfView, FramesTooWideForTheProjectionAreRefused) {
    // An 8 mm equisolid fisheye draws a circle 32 mm across: a 36 mm frame is wider.
    Expected<double> circle = horizontalFieldOfView(8, 1.0, 6000, 4000, LensType::equisolid);
    ASSERT_FALSE(circle);
    EXPECT_NE(circle.error().message.find("cannot draw a frame 36 mm wide"), std::string::npos)
        << circle.error().message;
    EXPECT_FALSE(horizontalFieldOfView(10, 1.0, 6000, 4000, LensType::orthographic));
    EXPECT_FALSE(horizontalFieldOfView(0, 1.0, 6000, 4000, LensType::rectilinear));
    EXPECT_FALSE(horizontalFieldOfView(-5, 1.0, 6000, 4000, LensType::rectilinear));
    EXPECT_FALSE(horizontalFieldOfView(50, 0, 6000, 4000, LensType::rectilinear));
    EXPECT_FALSE(horizontalFieldOfView(50, 1.0, 0, 4000, LensType::rectilinear));
}

TEST(FieldOfView, CropFactorByEachSource) {
    PhotoExif exif;
    exif.focalLength = 24;
    exif.focalLength35 = 36;
    CropFactor crop = cropFactorOf(exif, 1.6, 6000, 4000);
    EXPECT_DOUBLE_EQ(crop.value, 1.5);
    EXPECT_EQ(crop.source, CropSource::focalLength35);
    // Without it, the database's camera.
    exif.focalLength35 = 0;
    crop = cropFactorOf(exif, 1.6, 6000, 4000);
    EXPECT_DOUBLE_EQ(crop.value, 1.6);
    EXPECT_EQ(crop.source, CropSource::camera);
    // Without that, the sensor: a Canon EOS 70D writes 2452.12 pixels per cm
    // of its 5472 x 3648 frame (22.3 x 14.9 mm).
    exif.focalPlaneXResolution = exif.focalPlaneYResolution = 245.212;
    crop = cropFactorOf(exif, 0.0, 5472, 3648);
    EXPECT_NEAR(crop.value, kFullFrameDiagonal / std::hypot(5472 / 245.212, 3648 / 245.212), 1e-12);
    EXPECT_EQ(crop.source, CropSource::focalPlane);
    // The camera's own size wins over the pixels kept (a resized copy).
    exif.pixelWidth = 5472;
    exif.pixelHeight = 3648;
    EXPECT_NEAR(cropFactorOf(exif, 0.0, 2560, 1707).value, crop.value, 1e-12);
    // A 35 mm equivalent that is no crop factor is passed over.
    exif.focalLength35 = 1;
    EXPECT_EQ(cropFactorOf(exif, 1.6, 5472, 3648).source, CropSource::camera);
    EXPECT_EQ(cropFactorOf(PhotoExif{}, 0.0, 100, 100).source, CropSource::none);
}

TEST(FieldOfView, FromExifWithoutTheDatabase) {
    const PhotoExif exif = test::exifOf(
        {{"Exif.Photo.FocalLength", "24/1"}, {"Exif.Photo.FocalLengthIn35mmFilm", "36"}});
    Expected<FieldOfView> view = fieldOfViewOf(exif, nullptr, 6000, 4000, 6000, 4000, std::nullopt);
    ASSERT_TRUE(view) << view.error().message;
    EXPECT_NEAR(view->hfov, 2 * std::atan(12.0 / 24) * kDeg, 1e-9);
    EXPECT_EQ(view->from,
              "FocalLength 24 mm, crop factor 1.5 by FocalLengthIn35mmFilm 36 mm over "
              "FocalLength 24 mm, taken as rectilinear");
    // The projection a command was told decides the formula.
    view = fieldOfViewOf(exif, nullptr, 6000, 4000, 6000, 4000, LensType::fisheye);
    ASSERT_TRUE(view);
    EXPECT_NEAR(view->hfov, 24.0 / 24.0 * kDeg, 1e-9);
    // A phone that writes the 35 mm equivalent alone.
    view = fieldOfViewOf(test::exifOf({{"Exif.Photo.FocalLengthIn35mmFilm", "28"}}), nullptr, 4000,
                         3000, 4000, 3000, std::nullopt);
    ASSERT_TRUE(view);
    EXPECT_NEAR(view->hfov, 2 * std::atan(kFullFrameDiagonal * 0.8 / 2 / 28) * kDeg, 1e-9);
    // Nothing to go by.
    Expected<FieldOfView> none =
        fieldOfViewOf(PhotoExif{}, nullptr, 6000, 4000, 6000, 4000, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "EXIF has no focal length");
    none = fieldOfViewOf(test::exifOf({{"Exif.Photo.FocalLength", "0/1"}}), nullptr, 6000, 4000,
                         6000, 4000, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "EXIF FocalLength is 0 mm");
    none = fieldOfViewOf(test::exifOf({{"Exif.Photo.FocalLength", "50/1"}}), nullptr, 6000, 4000,
                         6000, 4000, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().message.find("EXIF gives no crop factor"), std::string::npos);
}

TEST(FieldOfView, FromTheDatabasesCameraAndLens) {
    KV_NEED_LENS_DATABASE(db);
    // The KDE wallpaper's Canon EOS 70D at 50 mm, without FocalLengthIn35mmFilm:
    // the database's crop 1.6 makes the 5472 pixels 22.5 mm wide.
    PhotoExif exif = test::exifOf({{"Exif.Image.Make", "Canon"},
                                   {"Exif.Image.Model", "Canon EOS 70D"},
                                   {"Exif.Photo.LensModel", "EF50mm f/1.8 II"},
                                   {"Exif.Photo.FocalLength", "50/1"}});
    Expected<FieldOfView> view = fieldOfViewOf(exif, db, 5472, 3648, 5472, 3648, std::nullopt);
    ASSERT_TRUE(view) << view.error().message;
    EXPECT_NEAR(view->hfov, 2 * std::atan(kFullFrameDiagonal / 1.6 * 0.83205029433784 / 100) * kDeg,
                1e-6);
    EXPECT_EQ(view->type, LensType::rectilinear);
    EXPECT_NE(view->from.find("the lens database's camera"), std::string::npos) << view->from;
    EXPECT_NE(view->from.find("(Canon EF 50mm f/1.8 II)"), std::string::npos) << view->from;
    // A fisheye's type comes from the database.
    exif = test::exifOf({{"Exif.Image.Make", "SONY"},
                         {"Exif.Image.Model", "NEX-7"},
                         {"Exif.Photo.LensModel", "Samyang 8mm f/2.8 UMC Fish-eye"},
                         {"Exif.Photo.FocalLength", "8/1"}});
    view = fieldOfViewOf(exif, db, 6000, 4000, 6000, 4000, std::nullopt);
    ASSERT_TRUE(view) << view.error().message;
    EXPECT_EQ(view->type, LensType::stereographic);
    // Drawn by its real focal length, which the database knows for fisheyes.
    Expected<LensMatch> lens = db->lensOfPhoto(nullptr, exif);
    ASSERT_TRUE(lens);
    const double real = db->realFocalLength(lens->lens(), 8.0);
    const double width = kFullFrameDiagonal / 1.534 * 0.83205029433784;
    EXPECT_NEAR(view->hfov, 4 * std::atan(width / (4 * real)) * kDeg, 1e-3);
    if (real != 8.0) {
        EXPECT_NE(view->from.find("(real "), std::string::npos) << view->from;
    }
}

}  // namespace
}  // namespace kv
