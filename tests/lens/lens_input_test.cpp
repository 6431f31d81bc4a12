// Bad input to the lens library: database folders that are missing or hold
// nothing, EXIF strings of thousands of characters, focal lengths of 0 or
// below, lenses for another mount or a smaller frame, missing apertures. A
// small database of the test's own keeps the cases independent of the
// system's data.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <optional>
#include <string>

#include "kvfilters/lens/lens_database.h"
#include "kvfilters/lens/lens_profile.h"
#include "lens_fixture.h"
#include "support/test_env.h"

namespace kv {
namespace {

// Tests LensDatabase and findLensProfile directly, without the command line, against a small XML
// database whose numbers the expectations are worked from. The TestDatabase fixture writes that
// text to a temporary folder and loads it afresh for each of its tests; testarExif supplies
// matching EXIF, and a test then changes a field or a LensRequest option and checks the error text
// or the profile. The first 50 mm lens has all three kinds of calibration, its II version a
// confusingly similar name, and the zoom distortion alone. The folder tests do without the
// fixture, since their folders must fail to load.
constexpr const char* kTestDatabase = R"(<lensdatabase version="1">
  <mount><name>Testar T</name></mount>
  <mount><name>Other O</name></mount>
  <camera><maker>Testar Optical Works</maker><model>Testar Cam One</model>
    <mount>Testar T</mount><cropfactor>1.5</cropfactor></camera>
  <camera><maker>Testar Optical Works</maker><model>Testar Full</model>
    <mount>Testar T</mount><cropfactor>1.0</cropfactor></camera>
  <camera><maker>Other</maker><model>Other Body</model>
    <mount>Other O</mount><cropfactor>1.5</cropfactor></camera>
  <lens><maker>Testar</maker><model>Testar 50mm f/2</model><mount>Testar T</mount>
    <cropfactor>1.5</cropfactor>
    <calibration>
      <distortion model="ptlens" focal="50" a="0.01" b="-0.02" c="0.005"/>
      <tca model="poly3" focal="50" vr="1.0002" vb="0.9998" br="0.0001" bb="-0.0001"/>
      <vignetting model="pa" focal="50" aperture="2" distance="1000" k1="-0.4" k2="0.1" k3="-0.05"/>
      <vignetting model="pa" focal="50" aperture="4" distance="1000" k1="-0.2" k2="0.05" k3="0"/>
    </calibration></lens>
  <lens><maker>Testar</maker><model>Testar 50mm f/2 II</model><mount>Testar T</mount>
    <cropfactor>1.5</cropfactor>
    <calibration><distortion model="ptlens" focal="50" a="0" b="0" c="0.02"/></calibration></lens>
  <lens><maker>Testar</maker><model>Testar 18-55mm f/3.5-5.6</model><mount>Testar T</mount>
    <cropfactor>1.5</cropfactor>
    <calibration>
      <distortion model="poly3" focal="18" k1="-0.04"/>
      <distortion model="poly3" focal="55" k1="0.01"/>
    </calibration></lens>
</lensdatabase>
)";

class TestDatabase : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, which is why db() can dereference
    // the optional without a check.
    void SetUp() override {
        ASSERT_EQ(::mkdir(folder_.path("db").c_str(), 0755), 0);
        test::writeFile(folder_.path("db/testar.xml"), kTestDatabase);
        Expected<LensDatabase> loaded = LensDatabase::load(folder_.path("db"));
        ASSERT_TRUE(loaded) << loaded.error().message;
        // The optional is filled here because gtest builds the fixture before there is a folder to
        // load from.
        db_.emplace(std::move(*loaded));
    }
    const LensDatabase& db() const { return *db_; }

    // Declared before the database, so it is destroyed after it.
    test::TempFolder folder_;
    std::optional<LensDatabase> db_;
};

// Describes a photograph that works as it stands: the camera is in the database with crop factor
// 1.5 and the mount of the Testar lenses. The default f/2 is there because a lens with vignetting
// data is refused without an aperture, which would hide what the other tests look for.
PhotoExif testarExif(const char* lens, const char* focal, const char* fNumber = "2/1") {
    return test::exifOf({{"Exif.Image.Make", "Testar Optical Works"},
                         {"Exif.Image.Model", "Testar Cam One"},
                         {"Exif.Photo.LensModel", lens},
                         {"Exif.Photo.FocalLength", focal},
                         {"Exif.Photo.FNumber", fNumber}});
}

TEST(LensDatabaseFolder, ProblemsAreNamed) {
    test::TempFolder folder;
    ASSERT_EQ(::mkdir(folder.path("empty").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(folder.path("garbage").c_str(), 0755), 0);
    // XML cut off in the middle of a lens. It ends in the same message as the empty folder, since
    // neither yields any data.
    test::writeFile(folder.path("garbage/a.xml"), "<lensdatabase><lens><maker>X");
    test::writeFile(folder.path("file"), "not a folder");
    struct Row {
        std::string folder;
        const char* message;
    };
    const Row rows[] = {
        {folder.path("missing"), "cannot read '"},
        {folder.path("file"), "not a folder"},
        {folder.path("empty"), "no lens data in"},
        {folder.path("garbage"), "no lens data in"},
    };
    for (const Row& row : rows) {
        Expected<LensDatabase> db = LensDatabase::load(row.folder);
        ASSERT_FALSE(db) << row.folder;
        EXPECT_EQ(db.error().code, ErrorCode::invalid);
        EXPECT_NE(db.error().message.find(row.message), std::string::npos) << db.error().message;
        // Searching backwards from position 0 can match at the start alone, so this checks that
        // the message begins with the prefix.
        EXPECT_EQ(db.error().message.rfind("lens database: ", 0), 0u) << db.error().message;
    }
    Expected<LensDatabase> missing = LensDatabase::load(folder.path("missing"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos);
}

TEST(LensDatabaseFolder, AnUnreadableFolderIsNamed) {
    // Permission bits do not stop root, so the load below would succeed and the test fail for no
    // good reason.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    test::TempFolder folder;
    const std::string locked = folder.path("locked");
    ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
    // The file holds good data, which leaves the folder's permissions as the one cause of failure.
    test::writeFile(locked + "/a.xml", kTestDatabase);
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    Expected<LensDatabase> db = LensDatabase::load(locked);
    ::chmod(locked.c_str(), 0755);
    // The permissions are put back before this first check after the load, because a failing
    // ASSERT leaves the test at once and the folder could then not be emptied.
    ASSERT_FALSE(db);
    EXPECT_NE(db.error().message.find("Permission denied"), std::string::npos)
        << db.error().message;
}

TEST_F(TestDatabase, ReadsTheFolder) {
    EXPECT_EQ(db().cameraCount(), 3);
    EXPECT_EQ(db().lensCount(), 3);
    // The null camera leaves mount and frame size out of the choice, and both 50 mm lenses have
    // the same focal length, so the name has to decide.
    Expected<LensMatch> lens = db().lensOfPhoto(nullptr, testarExif("Testar 50mm f/2", "50/1"));
    ASSERT_TRUE(lens) << lens.error().message;
    // The II version holds every word of the EXIF name, and is not that lens.
    EXPECT_EQ(lens->lens().model, "Testar 50mm f/2");
}

TEST_F(TestDatabase, ThousandsOfCharactersAreRefusedWithAReason) {
    const std::string longText(5000, 'A');
    const PhotoExif exif = test::exifOf({{"Exif.Image.Make", longText},
                                         {"Exif.Image.Model", longText},
                                         {"Exif.Photo.LensModel", longText + " 50mm"},
                                         {"Exif.Photo.FocalLength", "50/1"}});
    // An overlong text is dropped and leaves a sentence in problems. The lookups further down
    // repeat that sentence, so the user learns why the name is missing.
    EXPECT_TRUE(exif.make.empty());
    EXPECT_TRUE(exif.lensModel.empty());
    // One entry each for Make, Model and LensModel. It is an ASSERT because the next line reads
    // the first entry.
    ASSERT_GE(exif.problems.size(), 3u);
    EXPECT_NE(exif.problems[0].find("EXIF Make is 5000 characters long"), std::string::npos)
        << exif.problems[0];
    Expected<CameraInfo> camera = db().cameraOfPhoto(exif);
    ASSERT_FALSE(camera);
    EXPECT_NE(camera.error().message.find("5000 characters"), std::string::npos);
    Expected<LensMatch> lens = db().lensOfPhoto(nullptr, exif);
    ASSERT_FALSE(lens);
    // 5005 is the 5000 letters plus the five characters of " 50mm".
    EXPECT_NE(lens.error().message.find("LensModel is 5005 characters"), std::string::npos)
        << lens.error().message;
    // A name on the command line that long is no name of the database.
    EXPECT_FALSE(db().lensByName(nullptr, longText));
    EXPECT_FALSE(db().cameraByName(longText));
}

TEST_F(TestDatabase, FocalLengthsOfZeroOrBelowAreNone) {
    // Zero, a negative value, a fraction without a value and a text that is no number: each has to
    // end as 0 with a problem noted, so later code has a single case to handle.
    for (const char* focal : {"0/1", "-50/1", "0/0", "fifty"}) {
        SCOPED_TRACE(focal);
        const PhotoExif exif = testarExif("Testar 18-55mm f/3.5-5.6", focal);
        EXPECT_EQ(exif.focalLength, 0.0);
        ASSERT_FALSE(exif.problems.empty());
        EXPECT_NE(exif.problems[0].find("EXIF FocalLength"), std::string::npos);
        Expected<LensProfile> profile = findLensProfile(db(), exif, LensRequest{}, 3000, 2000);
        ASSERT_FALSE(profile);
        EXPECT_NE(profile.error().message.find("give --focal MM"), std::string::npos)
            << profile.error().message;
    }
    LensRequest request;
    // NaN is worth its own case because it compares false with everything, so a plain test for "0
    // or below" would let it through. The EXIF holds a good 50 mm, which shows that a bad request
    // is refused and not replaced by it.
    for (double focal : {-35.0, std::nan("")}) {
        request.focal = focal;
        Expected<LensProfile> profile =
            findLensProfile(db(), testarExif("Testar 50mm f/2", "50/1"), request, 3000, 2000);
        ASSERT_FALSE(profile);
        EXPECT_EQ(profile.error().message, "--focal must be above 0 mm");
    }
}

TEST_F(TestDatabase, TheFocalLengthMustBeTheLenss) {
    LensRequest request;
    // The EXIF's 35 mm would fit the zoom, so the refusal shows that the request takes precedence
    // and is held to the 18 to 55 mm range as well.
    request.focal = 100;
    Expected<LensProfile> profile =
        findLensProfile(db(), testarExif("Testar 18-55mm f/3.5-5.6", "35/1"), request, 3000, 2000);
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error().message,
              "--focal 100 mm is outside the range of Testar 18-55mm f/3.5-5.6 (18-55 mm)");
}

TEST_F(TestDatabase, ALensOfAnotherMountIsNotTheCamerasLens) {
    PhotoExif exif = testarExif("Testar 50mm f/2", "50/1");
    // This body has the same crop factor, 1.5, as the lens's calibration, so the mount is the only
    // thing that does not fit.
    exif.make = "Other";
    exif.model = "Other Body";
    Expected<LensProfile> profile = findLensProfile(db(), exif, LensRequest{}, 3000, 2000);
    ASSERT_FALSE(profile);
    EXPECT_NE(profile.error().message.find("only for other cameras"), std::string::npos);
    EXPECT_NE(profile.error().message.find("it is made for Testar T, the camera takes Other O"),
              std::string::npos)
        << profile.error().message;
    // Named on a full-frame body it was not calibrated for.
    LensRequest request;
    request.lens = "Testar 50mm f/2";
    // Takes the place of the EXIF's body and has the right mount. Its crop factor of 1.0 means a
    // frame 1.5 times as large as the one calibrated, so the corners lie where there is no data.
    request.camera = "Testar Full";
    profile = findLensProfile(db(), exif, request, 3000, 2000);
    ASSERT_FALSE(profile);
    EXPECT_NE(profile.error().message.find("smaller frames (crop factor 1.5)"), std::string::npos)
        << profile.error().message;
}

TEST_F(TestDatabase, VignettingNeedsAnAperture) {
    // Built by hand instead of with testarExif, which would add an FNumber.
    const PhotoExif exif = test::exifOf({{"Exif.Image.Make", "Testar Optical Works"},
                                         {"Exif.Image.Model", "Testar Cam One"},
                                         {"Exif.Photo.LensModel", "Testar 50mm f/2"},
                                         {"Exif.Photo.FocalLength", "50/1"}});
    Expected<LensProfile> profile = findLensProfile(db(), exif, LensRequest{}, 3000, 2000);
    ASSERT_FALSE(profile);
    EXPECT_NE(profile.error().message.find("give --aperture F, or --no-vignetting"),
              std::string::npos);
    LensRequest request;
    request.vignetting = false;
    profile = findLensProfile(db(), exif, request, 3000, 2000);
    ASSERT_TRUE(profile) << profile.error().message;
    // An entry of -1 means that no calibration of that kind is used.
    EXPECT_EQ(profile->vignettingEntry, -1);
    request.vignetting = true;
    // Lies between the calibrated f/2 and f/4, so it is an exact hit on neither.
    request.aperture = 2.8;
    profile = findLensProfile(db(), exif, request, 3000, 2000);
    ASSERT_TRUE(profile) << profile.error().message;
    EXPECT_TRUE(profile->vignetting.present);
    EXPECT_EQ(profile->apertureFrom, "--aperture");
    // Neither the EXIF nor the request names a subject distance, and the profile says so with this
    // constant.
    EXPECT_EQ(profile->distance, kUnknownDistance);
}

TEST_F(TestDatabase, WhatTheLensLacksIsNoted) {
    // 24 mm lies between the two calibrated focal lengths, 18 and 55. The default request wants
    // every kind of correction; a missing one becomes a note as long as another is left to apply.
    Expected<LensProfile> profile = findLensProfile(
        db(), testarExif("Testar 18-55mm f/3.5-5.6", "24/1"), LensRequest{}, 3000, 2000);
    ASSERT_TRUE(profile) << profile.error().message;
    EXPECT_EQ(profile->distortion.model, DistortionModel::poly3);
    EXPECT_EQ(profile->tcaEntry, -1);
    EXPECT_EQ(profile->vignettingEntry, -1);
    ASSERT_EQ(profile->notes.size(), 2u);
    EXPECT_NE(profile->notes[0].find("no lateral colour calibration"), std::string::npos);
    EXPECT_NE(profile->notes[1].find("no vignetting calibration"), std::string::npos);
    // Nothing asked that the lens has.
    LensRequest request;
    // With distortion switched off, only lateral colour and vignetting are still wanted. The zoom
    // has neither, so this is an error and not an empty profile.
    request.distortion = false;
    profile =
        findLensProfile(db(), testarExif("Testar 18-55mm f/3.5-5.6", "24/1"), request, 3000, 2000);
    ASSERT_FALSE(profile);
    EXPECT_NE(profile.error().message.find("has no calibration"), std::string::npos);
}

TEST_F(TestDatabase, ACropModeWinsOverTheCamerasFrame) {
    // FocalLengthIn35mmFilm rounded to whole mm agrees with the camera: its crop.
    PhotoExif exif = testarExif("Testar 50mm f/2", "50/1");
    // 76 / 50 is 1.52, while the camera's 1.5 would give 75 mm. Being 1 mm out counts as rounding,
    // and the camera's exact 1.5 is kept.
    exif.focalLength35 = 76;
    Expected<LensProfile> profile = findLensProfile(db(), exif, LensRequest{}, 3000, 2000);
    ASSERT_TRUE(profile) << profile.error().message;
    EXPECT_EQ(profile->crop.source, CropSource::camera);
    EXPECT_DOUBLE_EQ(profile->crop.value, 1.5);
    // Twice the camera's: the photograph is a crop of its frame.
    exif.focalLength35 = 150;
    // 150 / 50 gives 3, too far from 1.5 for rounding, so the EXIF value replaces the camera's.
    profile = findLensProfile(db(), exif, LensRequest{}, 3000, 2000);
    ASSERT_TRUE(profile) << profile.error().message;
    EXPECT_EQ(profile->crop.source, CropSource::focalLength35);
    EXPECT_DOUBLE_EQ(profile->crop.value, 3.0);
}

TEST_F(TestDatabase, AnUnknownCameraTakesTheCropFromExif) {
    PhotoExif exif = testarExif("Testar 50mm f/2", "50/1");
    // No camera of this name is in the test database, and without a 35 mm equivalent nothing else
    // gives the crop factor, so the first attempt must fail.
    exif.model = "Testar Cam Nine";
    Expected<LensProfile> profile = findLensProfile(db(), exif, LensRequest{}, 3000, 2000);
    ASSERT_FALSE(profile);
    EXPECT_NE(profile.error().message.find("name the camera with --camera"), std::string::npos);
    // 75 / 50 gives 1.5, the frame the lens was calibrated on, so the profile is found with the
    // camera still unknown.
    exif.focalLength35 = 75;
    profile = findLensProfile(db(), exif, LensRequest{}, 3000, 2000);
    ASSERT_TRUE(profile) << profile.error().message;
    EXPECT_DOUBLE_EQ(profile->crop.value, 1.5);
    EXPECT_EQ(profile->crop.source, CropSource::focalLength35);
    // Success with an unknown camera is not silent: the first note has to tell the user.
    ASSERT_FALSE(profile->notes.empty());
    EXPECT_NE(profile->notes[0].find("not in the lens database"), std::string::npos);
}

}  // namespace
}  // namespace kv
