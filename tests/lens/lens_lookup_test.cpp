// Cameras and lenses found from EXIF strings as real cameras write them:
// makers' spellings, lens names with and without the maker, zoom ranges,
// lens ids named by the maker's tags, and the database's own traps.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kvfilters/lens/lens_database.h"
#include "kvfilters/lens/photo_exif.h"
#include "lens_fixture.h"

namespace kv {
namespace {

using Tags = std::map<std::string, std::string>;

// One photograph as its EXIF tags, with what the lookup must make of it. Camera and lens are
// judged apart, so a row can expect a camera and still no lens, as the 70D at 200 mm does.
struct LookupCase {
    const char* what;
    // Holds just the tags the row is about; a key left out stands for a tag the camera did not
    // write, which is how the E-M1 row comes to have no lens.
    Tags tags;
    const char* camera;   // the database's name, or null: not found
    const char* lens;     // the database's name, or null: not found
    // Must be set wherever lens is null, because the test hands it to std::string::find; rows that
    // expect a lens leave it null and it is not read.
    const char* message;  // part of the message when the lens is not found
};

// clang-format off
const LookupCase kLookups[] = {
    {"Canon writes the lens without its maker and without spaces",
     {{"Exif.Image.Make", "Canon"}, {"Exif.Image.Model", "Canon EOS 5D Mark III"},
      {"Exif.Photo.LensModel", "EF24-105mm f/4L IS USM"}, {"Exif.Photo.FocalLength", "24/1"}},
     "EOS 5D Mark III", "Canon EF 24-105mm f/4L IS USM", nullptr},
    {"the database's search puts the II version first on this body",
     {{"Exif.Image.Make", "Canon"}, {"Exif.Image.Model", "Canon EOS 7D Mark II"},
      {"Exif.Photo.LensModel", "EF35mm f/1.4L USM"}, {"Exif.Photo.FocalLength", "35/1"}},
     "EOS 7D Mark II", "Canon EF 35mm f/1.4L USM", nullptr},
    {"the II version, written as such",
     {{"Exif.Image.Make", "Canon"}, {"Exif.Image.Model", "Canon EOS 7D Mark II"},
      {"Exif.Photo.LensModel", "EF35mm f/1.4L II USM"}, {"Exif.Photo.FocalLength", "35/1"}},
     "EOS 7D Mark II", "Canon EF 35mm f/1.4L II USM", nullptr},
    {"the II version is calibrated on APS-C only: not for a full-frame body",
     {{"Exif.Image.Make", "Canon"}, {"Exif.Image.Model", "Canon EOS 5D Mark III"},
      {"Exif.Photo.LensModel", "EF35mm f/1.4L II USM"}, {"Exif.Photo.FocalLength", "35/1"}},
     "EOS 5D Mark III", nullptr, "only for other cameras"},
    {"a photograph of the KDE wallpapers: Canon EOS 70D",
     {{"Exif.Image.Make", "Canon"}, {"Exif.Image.Model", "Canon EOS 70D"},
      {"Exif.Photo.LensModel", "EF50mm f/1.8 II"}, {"Exif.Photo.FocalLength", "50/1"},
      {"Exif.Photo.LensSpecification", "50/1 50/1 0/0 0/0"}},
     "EOS 70D", "Canon EF 50mm f/1.8 II", nullptr},
    {"a zoom that does not reach the focal length is not the lens",
     {{"Exif.Image.Make", "Canon"}, {"Exif.Image.Model", "Canon EOS 70D"},
      {"Exif.Photo.LensModel", "EF-S18-135mm f/3.5-5.6 IS STM"}, {"Exif.Photo.FocalLength", "200/1"}},
     "EOS 70D", nullptr, "not in the lens database"},
    {"the same zoom within its range",
     {{"Exif.Image.Make", "Canon"}, {"Exif.Image.Model", "Canon EOS 70D"},
      {"Exif.Photo.LensModel", "EF-S18-135mm f/3.5-5.6 IS STM"}, {"Exif.Photo.FocalLength", "85/1"}},
     "EOS 70D", "Canon EF-S 18-135mm f/3.5-5.6 IS STM", nullptr},
    {"Nikon's LensModel is a range that many lenses share",
     {{"Exif.Image.Make", "NIKON CORPORATION"}, {"Exif.Image.Model", "NIKON D800"},
      {"Exif.Photo.LensModel", "24.0-70.0 mm f/2.8"}, {"Exif.Photo.FocalLength", "40/1"}},
     "D800", nullptr, "lenses of the database"},
    {"... and its lens id names one",
     {{"Exif.Image.Make", "NIKON CORPORATION"}, {"Exif.Image.Model", "NIKON D800"},
      {"Exif.Photo.LensModel", "24.0-70.0 mm f/2.8"}, {"Exif.Photo.FocalLength", "40/1"},
      {"Exif.NikonLd3.LensIDNumber", "Nikon AF-S Zoom-Nikkor 24-70mm f/2.8G ED"}},
     "D800", "Nikkor AF-S 24-70mm f/2.8G ED", nullptr},
    {"Nikon Z writes the lens's own name",
     {{"Exif.Image.Make", "NIKON CORPORATION"}, {"Exif.Image.Model", "NIKON Z 6"},
      {"Exif.Photo.LensModel", "NIKKOR Z 24-70mm f/4 S"}, {"Exif.Photo.FocalLength", "35/1"}},
     "Z 6", "NIKKOR Z 24-70mm f/4 S", nullptr},
    {"Sony in capitals, the lens without its maker",
     {{"Exif.Image.Make", "SONY"}, {"Exif.Image.Model", "ILCE-7M3"},
      {"Exif.Photo.LensModel", "FE 24-70mm F2.8 GM"}, {"Exif.Photo.FocalLength", "24/1"}},
     "Alpha 7 III", "FE 24-70mm f/2.8 GM", nullptr},
    {"Fujifilm writes the lens with no spaces at all",
     {{"Exif.Image.Make", "FUJIFILM"}, {"Exif.Image.Model", "X-T2"},
      {"Exif.Photo.LensMake", "FUJIFILM"}, {"Exif.Photo.LensModel", "XF18-55mmF2.8-4 R LM OIS"},
      {"Exif.Photo.FocalLength", "18/1"}},
     "X-T2", "XF 18-55mm f/2.8-4 R LM OIS", nullptr},
    {"Olympus pads its maker with spaces and writes no lens: no lens",
     {{"Exif.Image.Make", "OLYMPUS IMAGING CORP.  "}, {"Exif.Image.Model", "E-M1            "},
      {"Exif.Photo.FocalLength", "7/1"}},
     "E-M1", nullptr, "EXIF names no lens"},
    {"the Olympus lens by the maker's tag",
     {{"Exif.Image.Make", "OLYMPUS IMAGING CORP."}, {"Exif.Image.Model", "E-M1"},
      {"Exif.OlympusEq.LensType", "Olympus M.Zuiko Digital ED 12-40mm F2.8 Pro"},
      {"Exif.Photo.FocalLength", "12/1"}},
     "E-M1", "Olympus M.Zuiko Digital ED 12-40mm f/2.8 Pro", nullptr},
    {"a Sony body with a manual lens: the maker's tag names none",
     {{"Exif.Image.Make", "SONY"}, {"Exif.Image.Model", "NEX-3N"},
      {"Exif.Sony1.LensID", "Manual lens"}, {"Exif.Photo.FocalLength", "280/10"}},
     "NEX-3N", nullptr, "EXIF names no lens"},
    {"a lens the database does not have",
     {{"Exif.Image.Make", "Canon"}, {"Exif.Image.Model", "Canon EOS 5D Mark III"},
      {"Exif.Photo.LensModel", "EF1200mm f/5.6L USM"}, {"Exif.Photo.FocalLength", "1200/1"}},
     "EOS 5D Mark III", nullptr, "is not in the lens database"},
    {"a camera the database does not have",
     {{"Exif.Image.Make", "Nokia"}, {"Exif.Image.Model", "N9"}, {"Exif.Photo.FocalLength", "28/1"}},
     nullptr, nullptr, "EXIF names no lens"},
};
// clang-format on

TEST(LensLookup, FindsWhatRealCamerasWrite) {
    // The macro brings db into scope, and each lookup below goes through it.
    KV_NEED_LENS_DATABASE(db);
    for (const LookupCase& c : kLookups) {
        // Names the row in a failure. That matters because an ASSERT leaves the whole test at
        // once, so the rows after the failing one do not run.
        SCOPED_TRACE(c.what);
        const PhotoExif exif = test::exifOf(c.tags);
        Expected<CameraInfo> camera = db->cameraOfPhoto(exif);
        if (c.camera) {
            // ASSERT rather than EXPECT: the next line dereferences camera, which holds a value
            // only when the lookup succeeded.
            ASSERT_TRUE(camera) << camera.error().message;
            // The database's model can differ from the EXIF one: "ILCE-7M3" has to come back as
            // "Alpha 7 III", and "Canon EOS 70D" as "EOS 70D" without its maker.
            EXPECT_EQ(camera->model, c.camera);
        } else {
            EXPECT_FALSE(camera);
            // EXPECT_FALSE lets the test run on, so error() is read only after making sure there
            // is one.
            if (!camera) {
                EXPECT_NE(camera.error().message.find("is not in the lens database"),
                          std::string::npos);
            }
        }
        // A camera that was not found goes in as null and the lens is still looked up. The Nokia
        // row relies on this: it expects "EXIF names no lens", not a complaint about the camera.
        Expected<LensMatch> lens = db->lensOfPhoto(camera ? &*camera : nullptr, exif);
        if (c.lens) {
            ASSERT_TRUE(lens) << lens.error().message;
            EXPECT_EQ(lens->lens().model, c.lens);
            // A match can hold several database entries, and they must agree on the model. An
            // entry for "EF 35mm f/1.4L II USM" mixed into a match for "EF 35mm f/1.4L USM" would
            // fail here.
            for (const LensInfo& entry : lens->entries) EXPECT_EQ(entry.model, c.lens);
        } else {
            // The streamed text is evaluated only when the assertion fails, that is when a lens
            // was found, so reading its model is valid there.
            ASSERT_FALSE(lens) << lens->lens().model;
            // Looks for a part of the message, so the wording around it can change without
            // touching the table.
            EXPECT_NE(lens.error().message.find(c.message), std::string::npos)
                << lens.error().message;
        }
    }
}

// Takes the tags of the table's shared-range D800 row and looks closer at the message: it must
// repeat the lens as EXIF spells it, name candidates, and tell the user how to choose.
TEST(LensLookup, AmbiguousNamesAreListed) {
    KV_NEED_LENS_DATABASE(db);
    const PhotoExif exif = test::exifOf({{"Exif.Image.Make", "NIKON CORPORATION"},
                                         {"Exif.Image.Model", "NIKON D800"},
                                         {"Exif.Photo.LensModel", "24.0-70.0 mm f/2.8"},
                                         {"Exif.Photo.FocalLength", "40/1"}});
    Expected<CameraInfo> camera = db->cameraOfPhoto(exif);
    ASSERT_TRUE(camera);
    Expected<LensMatch> lens = db->lensOfPhoto(&*camera, exif);
    // Has to stop the test on failure, since the message below exists only when no lens was
    // returned.
    ASSERT_FALSE(lens);
    const std::string& message = lens.error().message;
    EXPECT_NE(message.find("24.0-70.0 mm f/2.8"), std::string::npos) << message;
    // None of the tags contains this word, so finding it shows that the message lists lenses of
    // the database, other makers' included, and does not just count them.
    EXPECT_NE(message.find("Sigma"), std::string::npos) << message;
    EXPECT_NE(message.find("name one with --lens"), std::string::npos) << message;
}

// ---------------------------------------------------------------------------
// Names on the command line.

TEST(LensNames, TheMakersFirstWordThenTheModel) {
    KV_NEED_LENS_DATABASE(db);
    // What the user types, and the model the database must answer with.
    struct Row {
        const char* text;
        const char* model;
    };
    // Letter case and runs of spaces must not matter, and the Sony body must be found both by the
    // code it writes in EXIF and by the database's own name for it.
    const Row cameras[] = {
        {"Nikon D800", "D800"},
        {"nikon   d800", "D800"},
        {"Canon EOS 5D Mark III", "EOS 5D Mark III"},
        {"Sony ILCE-7M3", "Alpha 7 III"},
        {"Sony Alpha 7 III", "Alpha 7 III"},
        {"Olympus E-M1", "E-M1"},
    };
    for (const Row& row : cameras) {
        Expected<CameraInfo> camera = db->cameraByName(row.text);
        ASSERT_TRUE(camera) << row.text << ": " << camera.error().message;
        EXPECT_EQ(camera->model, row.model) << row.text;
        // The name it is shown by names it again.
        Expected<CameraInfo> again = db->cameraByName(camera->name());
        ASSERT_TRUE(again) << camera->name();
        // Compares the entries, not the model strings, so the shown name must lead back to the
        // very same database record.
        EXPECT_EQ(again->entry, camera->entry);
    }
    // A model may already begin with its maker, so "Canon" is accepted once or twice in front of
    // "EF 50mm f/1.8 II". "MkII" must equal "II", and the missing spaces in "XF18-55mmF2.8-4" must
    // not matter.
    const Row lenses[] = {
        {"Canon EF 50mm f/1.8 II", "Canon EF 50mm f/1.8 II"},
        {"Canon Canon EF 50mm f/1.8 II", "Canon EF 50mm f/1.8 II"},
        {"Canon EF 50mm f/1.8 MkII", "Canon EF 50mm f/1.8 II"},
        {"Sony FE 24-70mm f/2.8 GM", "FE 24-70mm f/2.8 GM"},
        {"Fujifilm XF18-55mmF2.8-4 R LM OIS", "XF 18-55mm f/2.8-4 R LM OIS"},
    };
    for (const Row& row : lenses) {
        // No camera is given, so the name alone has to lead to one lens.
        Expected<LensMatch> lens = db->lensByName(nullptr, row.text);
        ASSERT_TRUE(lens) << row.text << ": " << lens.error().message;
        EXPECT_EQ(lens->lens().model, row.model) << row.text;
        // The round trip again, this time through the lens's shown name; the result is held
        // against the expected model instead of an entry, as a match can have more than one.
        Expected<LensMatch> again = db->lensByName(nullptr, lens->lens().name());
        ASSERT_TRUE(again) << lens->lens().name();
        EXPECT_EQ(again->lens().model, row.model);
    }
}

TEST(LensNames, ALensForAnotherMountOrASmallerFrameIsRefused) {
    KV_NEED_LENS_DATABASE(db);
    Expected<CameraInfo> nikon = db->cameraByName("Nikon D800");
    Expected<CameraInfo> canonFull = db->cameraByName("Canon EOS 5D Mark III");
    // Both cameras are dereferenced below, so neither may be missing.
    ASSERT_TRUE(nikon && canonFull);
    // The name itself is good, as the table above finds this lens on a Canon body; what must be
    // refused is the pairing with a Nikon mount.
    Expected<LensMatch> mount = db->lensByName(&*nikon, "Canon EF 24-105mm f/4L IS USM");
    ASSERT_FALSE(mount);
    // The error code sets an unfit lens apart for callers that do not read the text.
    EXPECT_EQ(mount.error().code, ErrorCode::invalid);
    EXPECT_NE(mount.error().message.find("does not fit the camera"), std::string::npos)
        << mount.error().message;
    EXPECT_NE(mount.error().message.find("Canon EF"), std::string::npos);
    // Calibrated on APS-C bodies only: its corrections stop short of a full frame's corners.
    Expected<LensMatch> crop = db->lensByName(&*canonFull, "Canon EF 28mm f/1.8");
    ASSERT_FALSE(crop);
    // A larger crop factor means a smaller frame: data measured at 1.611 covers about 1 / 1.611 =
    // 0.62 of a full frame's radius. The message must give that factor so that the user sees why
    // the lens was refused.
    EXPECT_NE(crop.error().message.find("smaller frames (crop factor 1.611)"), std::string::npos)
        << crop.error().message;
    // The same lens on a body of that frame.
    Expected<CameraInfo> canonCrop = db->cameraByName("Canon EOS 7D Mark II");
    ASSERT_TRUE(canonCrop);
    // The same name now succeeds, which shows that the refusal above came from the frame size and
    // not from the spelling.
    EXPECT_TRUE(db->lensByName(&*canonCrop, "Canon EF 28mm f/1.8"));
}

// A name that matches nothing must give an error with this wording for cameras and lenses alike,
// not the nearest entry.
TEST(LensNames, UnknownNamesSaySo) {
    KV_NEED_LENS_DATABASE(db);
    Expected<CameraInfo> camera = db->cameraByName("Kodak Brownie 127");
    ASSERT_FALSE(camera);
    EXPECT_NE(camera.error().message.find("is not in the lens database"), std::string::npos);
    Expected<LensMatch> lens = db->lensByName(nullptr, "Zeiss Hologon 8mm f/1.0");
    ASSERT_FALSE(lens);
    EXPECT_NE(lens.error().message.find("is not in the lens database"), std::string::npos);
}

TEST(LensNames, FindListsEveryLensOnce) {
    KV_NEED_LENS_DATABASE(db);
    // The text is a fragment in lower case, so the search must ignore case and match inside longer
    // names.
    const std::vector<LensInfo> found = db->findLenses("ef 24-105");
    // With fewer than two results the loop over neighbours below would compare nothing and pass
    // without testing anything.
    ASSERT_GE(found.size(), 2u);
    for (const LensInfo& lens : found) {
        EXPECT_NE(lens.model.find("24-105"), std::string::npos) << lens.model;
        // Exact comparison is fine here: 24 and 105 are whole numbers that floating point holds
        // without rounding.
        EXPECT_EQ(lens.minFocal, 24);
        EXPECT_EQ(lens.maxFocal, 105);
    }
    // Each lens is compared with the one before it, hence the start at 1; repeats show up as equal
    // neighbours.
    for (std::size_t i = 1; i < found.size(); ++i) EXPECT_NE(found[i].model, found[i - 1].model);
    // Cameras are searched the same way, by part of a name in any case.
    EXPECT_FALSE(db->findCameras("5d mark").empty());
}

}  // namespace
}  // namespace kv
