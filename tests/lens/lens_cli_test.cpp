// The command line's lenses from the photograph: correct --lens on a real
// photograph that the database library's own modifier gave a lens's
// distortion, colour fringes and vignetting, `lens show` and `lens find`,
// info's lines, --hfov from EXIF, and bad input with and without the
// database asked for.
#include <gtest/gtest.h>
#include <lensfun/lensfun.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <map>
#include <string>
#include <vector>

#include "apps/cli_test_support.h"
#include "kvfilters/image_io.h"
#include "kvfilters/lens/lens_database.h"
#include "kvfilters/lens_commands.h"
#include "kvfilters/metadata.h"
#include "lens_fixture.h"

namespace kv::cli {
namespace {

using test::runProgram;
using test::RunResult;
using test::ScopedEnv;
using test::TempFolder;
using Tags = std::map<std::string, std::string>;

// Drives the correct, lens, info, insert and stitch commands through runProgram and judges them by
// exit code, message text and the images they write. The first test lets simulateLens spoil a real
// photograph with lensfun and has differenceOf measure how far correct brings it back; the other
// tests that need an image write a small patterned one whose EXIF comes from a table of tags.
// Where a result is hard to state in advance, two routes to it are run and their output compared
// byte for byte. Tests that rest on the installed lens database skip without it.
constexpr const char* kPhotograph =
    "/usr/share/wallpapers/FallenLeaf/contents/images/2560x1600.jpg";

// Exiv2 parses each text into the type its tag is defined with, so "24/1" under FocalLength
// becomes a rational and "Canon" under Make an ASCII string. A malformed key makes exiv2 throw
// rather than drop the tag.
std::vector<unsigned char> exifBlock(const Tags& tags) {
    Exiv2::ExifData data;
    for (const auto& [key, value] : tags) data[key] = value;
    Exiv2::Blob blob;
    // The null pointer and 0 say there is no earlier block to update, so exiv2 lays out a new one.
    // The byte order is fixed, so the bytes do not depend on the machine.
    Exiv2::ExifParser::encode(blob, nullptr, 0, Exiv2::littleEndian, data);
    return {blob.begin(), blob.end()};
}

// LensModel is spelt as EXIF has it, while the messages expected below carry the database's "Canon
// EF 24-105mm f/4L IS USM". With no FocalLengthIn35mmFilm here, the crop factor has to come from
// the database's camera; tests that must work without a database add that tag to a copy.
const Tags kCanon24 = {{"Exif.Image.Make", "Canon"},
                       {"Exif.Image.Model", "Canon EOS 5D Mark III"},
                       {"Exif.Photo.LensModel", "EF24-105mm f/4L IS USM"},
                       {"Exif.Photo.FocalLength", "24/1"},
                       {"Exif.Photo.FNumber", "4/1"}};

// A small 8-bit image with EXIF.
void writeTagged(const std::string& path, const Tags& tags, int32_t width = 60,
                 int32_t height = 40) {
    LoadedImage image;
    // A failing ASSERT returns from this function alone, and needs it to be void. The calling test
    // runs on and meets the missing file in its own checks.
    ASSERT_EQ(allocatePixels(&image, width, height, 24), 0);
    // Values stay within 40 to 189, clear of black and white. As 7 and 150 share no factor, the
    // pattern repeats only after 150 samples, or 50 pixels, so the rows of a 60 or 90 pixel wide
    // image do not line up: at width 60 the second row starts at 40 + 1260 % 150 = 100.
    for (int32_t i = 0; i < width * height * 3; ++i)
        image.pixels()[i] = uint8_t(40 + (i * 7) % 150);
    FileMetadata meta;
    meta.exif = exifBlock(tags);
    ASSERT_EQ(writeImage(path.c_str(), &image.record, &meta), 0);
}

double srgbDecode(double v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
// The clamp comes first because the modifier may push light outside 0..1; after it the result
// times 255 fits a byte, so the caller's cast cannot wrap.
double srgbEncode(double l) {
    l = std::clamp(l, 0.0, 1.0);
    return l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
}

// Bilinear sample of channel c at (x, y) in a packed 8-bit RGB image, as light.
double lightAt(const LoadedImage& image, double x, double y, int c) {
    const int32_t w = image.record.width, h = image.record.height;
    // A lens mapping can ask for points outside the frame; they take the nearest edge pixel
    // instead of reading out of bounds.
    x = std::clamp(x, 0.0, w - 1.0);
    y = std::clamp(y, 0.0, h - 1.0);
    // The base pixel stops one short of the edge so that x0 + 1 and y0 + 1 exist. With w = 60 and
    // x = 59, x0 is 58 and fx is 1, which puts the whole weight on column 59. The image must be at
    // least 2 pixels each way.
    const int32_t x0 = std::min(int32_t(x), w - 2), y0 = std::min(int32_t(y), h - 2);
    const double fx = x - x0, fy = y - y0;
    const auto at = [&](int32_t xx, int32_t yy) {
        // Decoding happens before the blend, so the mix is one of light: halfway between 0 and 255
        // is 0.5, which encodes to 188 and not 128.
        return srgbDecode(image.pixels()[(std::ptrdiff_t(yy) * w + xx) * 3 + c] / 255.0);
    };
    // The four weights add up to 1. With fx = 0.25 and fy = 0.5 they are 0.375, 0.125, 0.375 and
    // 0.125, so a flat area keeps its brightness.
    return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
           fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
}

// The photograph as the Canon EF 24-105mm f/4L at 24 mm f/4 on a Canon EOS 5D
// Mark III would have taken it, by the database library's modifier run the
// other way: its distortion and colour fringes, and its vignetting in linear
// light.
bool simulateLens(const LoadedImage& ideal, LoadedImage* photo) {
    std::string why;
    const LensDatabase* db = kv::test::systemLensDatabase(&why);
    if (!db) return false;
    Expected<CameraInfo> camera = db->cameraByName("Canon EOS 5D Mark III");
    // A failed camera lookup is passed on as null here; the check that follows covers both results
    // before either is dereferenced.
    Expected<LensMatch> lens =
        db->lensByName(camera ? &*camera : nullptr, "Canon EF 24-105mm f/4L IS USM");
    if (!camera || !lens) return false;
    // The match carries the library's own record as an untyped pointer, cast back here to drive
    // lensfun directly. It borrows from the database, which systemLensDatabase keeps in a static,
    // so it outlives this call.
    const lfLens* entry = static_cast<const lfLens*>(lens->lens().entry);
    const int32_t w = ideal.record.width, h = ideal.record.height;
    lfModifier geometry(entry, float(camera->cropFactor), w, h);
    // The arguments are 24 mm, f/4, a distance of 1000 and scale 1. Passing the lens's own type as
    // the target geometry avoids a change of projection, and the final true asks for the reverse
    // transform, from a clean picture to one the lens would have taken.
    geometry.Initialize(entry, LF_PF_F32, 24, 4, 1000, 1.0f, entry->Type,
                        LF_MODIFY_DISTORTION | LF_MODIFY_TCA, true);
    lfModifier light(entry, float(camera->cropFactor), w, h);
    // Vignetting gets a modifier of its own because it works on colour values, after the geometry
    // has said where to fetch them.
    light.Initialize(entry, LF_PF_F32, 24, 4, 1000, 1.0f, entry->Type, LF_MODIFY_VIGNETTING, true);
    if (allocatePixels(photo, w, h, 24) != 0) return false;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // Three (x, y) pairs, for red, green and blue in that order. Lateral colour gives each
            // channel its own point, so each is sampled separately.
            float coords[6];
            // The mapping runs from a pixel of the new picture back to the point of the ideal one
            // it shows, so each output pixel gets a value and no holes appear.
            geometry.ApplySubpixelGeometryDistortion(float(x), float(y), 1, 1, coords);
            float rgb[3];
            for (int c = 0; c < 3; ++c)
                rgb[c] = float(lightAt(ideal, coords[2 * c], coords[2 * c + 1], c));
            // The falloff is taken at (x, y) of the new picture, not at the sampled points,
            // because it depends on where light lands in the frame. It must work on linear light,
            // so it comes before the encoding below. The row stride can be 0 as there is just one
            // row of one pixel.
            light.ApplyColorModification(rgb, float(x), float(y), 1, 1, LF_CR_3(RED, GREEN, BLUE),
                                         0);
            for (int c = 0; c < 3; ++c)
                photo->pixels()[(std::ptrdiff_t(y) * w + x) * 3 + c] =
                    uint8_t(std::lround(255 * srgbEncode(rgb[c])));
        }
    // These tags must agree with the 24 mm, f/4, lens and camera used above: correct --lens auto
    // picks its calibration from them, and another focal length would undo the wrong distortion.
    photo->meta.exif = exifBlock(kCanon24);
    return true;
}

// Mean absolute difference in 8-bit levels over the pixels at least `margin`
// of the shorter side inside, and that of the darkest corner region's mean.
struct Difference {
    double mean = 0.0;
    // The gap between the two images' averages in the top left region. Errors of opposite sign
    // cancel, so it follows overall brightness, as vignetting changes it, and not misplaced
    // detail.
    double cornerMean = 0.0;
};
// Both images must have the same size, since b is indexed with a's width and height. The margin
// must leave pixels to compare, and the sides must be at least 10, or a count stays 0 and its
// quotient is not a number.
Difference differenceOf(const LoadedImage& a, const LoadedImage& b, double margin) {
    const int32_t w = a.record.width, h = a.record.height;
    // For 2560 x 1600 and a margin of 0.04 this is 64 pixels, so columns 64 to 2495 and rows 64 to
    // 1535 are compared.
    const int32_t m = int32_t(margin * std::min(w, h));
    double sum = 0.0, cornerA = 0.0, cornerB = 0.0;
    int64_t count = 0, corner = 0;
    for (int32_t y = m; y < h - m; ++y)
        for (int32_t x = m; x < w - m; ++x)
            for (int c = 0; c < 3; ++c) {
                const std::ptrdiff_t i = (std::ptrdiff_t(y) * w + x) * 3 + c;
                sum += std::abs(int(a.pixels()[i]) - int(b.pixels()[i]));
                ++count;
                // The region is a tenth of each side, starting at the margin: in the same example
                // columns 64 to 319 and rows 64 to 223.
                if (x < m + w / 10 && y < m + h / 10) {
                    cornerA += a.pixels()[i];
                    cornerB += b.pixels()[i];
                    ++corner;
                }
            }
    return {sum / double(count), std::abs(cornerA - cornerB) / double(corner)};
}

TEST(LensCommand, CorrectsWhatTheDatabasesModifierDid) {
    if (!kv::test::fileExists(kPhotograph)) GTEST_SKIP() << "no photograph at " << kPhotograph;
    LoadedImage ideal;
    ASSERT_EQ(readImage(kPhotograph, &ideal), 0);
    LoadedImage photo;
    if (!simulateLens(ideal, &photo)) GTEST_SKIP() << "no lens database (liblensfun-data-v1)";
    TempFolder folder;
    const std::string in = folder.path("photo.png"), out = folder.path("corrected.png");
    // PNG is lossless, so what differs later comes from resampling and rounding to 8 bits, not
    // from compression.
    ASSERT_EQ(writeImage(in.c_str(), &photo.record, &photo.meta), 0);

    const RunResult run = runProgram({"correct", "-q", "--lens", "auto", in, out});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The note has to get through in spite of -q, and to name all three corrections; one left out
    // would otherwise show only as a worse average.
    EXPECT_NE(run.err.find("note: lens Canon EF 24-105mm f/4L IS USM (EXIF LensModel "
                           "'EF24-105mm f/4L IS USM') on Canon EOS 5D Mark III at 24 mm f/4: "
                           "distortion, lateral colour, vignetting"),
              std::string::npos)
        << run.err;
    LoadedImage corrected;
    ASSERT_EQ(readImage(out.c_str(), &corrected), 0);
    // Inside the part that both images show (the barrel lens pulls the
    // corners in): much nearer the photograph than the lens's picture, and
    // the corners as bright as they were.
    const Difference before = differenceOf(photo, ideal, 0.04);
    const Difference after = differenceOf(corrected, ideal, 0.04);
    // (Measured: 13.3 -> 0.58 levels, the corners' mean 27 -> 0.01.)
    EXPECT_LT(after.mean, 0.1 * before.mean) << before.mean << " -> " << after.mean;
    // Tighter than the relative limit for the measured figures: a tenth of 13.3 would still allow
    // 1.33 levels.
    EXPECT_LT(after.mean, 1.0);
    // Proves that the simulated lens darkened the corners to begin with. Without it the next check
    // would also pass on a picture that was never changed.
    EXPECT_GT(before.cornerMean, 10.0);
    EXPECT_LT(after.cornerMean, 0.5);
    // The corrected file keeps the photograph's EXIF.
    EXPECT_FALSE(corrected.meta.exif.empty());
}

TEST(LensCommand, ShowGivesWhatCorrectUses) {
    KV_NEED_LENS_DATABASE(db);
    TempFolder folder;
    const std::string in = folder.path("in.png");
    writeTagged(in, kCanon24, 90, 60);
    const RunResult show = runProgram({"lens", "show", in});
    ASSERT_EQ(show.exitCode, 0) << show.err;
    // Each text is searched for anywhere in the output, so their order is not checked. The
    // distortion coefficient is tied to the calibration data installed on the system.
    for (const char* line :
         {"  EXIF: Make 'Canon', Model 'Canon EOS 5D Mark III', LensModel 'EF24-105mm f/4L IS USM'",
          "  camera: Canon EOS 5D Mark III (crop factor 1, Canon EF)",
          "  lens: Canon EF 24-105mm f/4L IS USM (24-105 mm, rectilinear, Canon EF), by EXIF "
          "LensModel 'EF24-105mm f/4L IS USM'",
          "  at: 24 mm (EXIF FocalLength), f/4 (EXIF FNumber)", "  distortion: ptlens a 0.017263",
          "  vignetting stage:"})
        EXPECT_NE(show.out.find(line), std::string::npos) << line << "\n" << show.out;
    // The coefficients shown are those correct --lens uses.
    std::vector<std::string> args = {"correct", "-q"};
    // Turns each printed option into two arguments. A line "    --radial-red A,B  text" loses its
    // 4 spaces of indent, gives "--radial-red" up to the first space, then skips the padding and
    // takes "A,B" up to the next one.
    for (const char* channel : {"red", "green", "blue"}) {
        const std::string key = std::string("    --radial-") + channel;
        const std::size_t at = show.out.find(key);
        ASSERT_NE(at, std::string::npos) << show.out;
        std::string rest = show.out.substr(at + 4, show.out.find('\n', at) - at - 4);
        args.push_back(rest.substr(0, rest.find(' ')));
        rest = rest.substr(rest.find(' '));
        rest = rest.substr(rest.find_first_not_of(' '));
        args.push_back(rest.substr(0, rest.find(' ')));
    }
    const std::string byShow = folder.path("show.png"), byLens = folder.path("lens.png");
    args.insert(args.end(), {in, byShow});
    ASSERT_EQ(runProgram(args).exitCode, 0);
    // The radial options copied from lens show carry no vignetting, so it is switched off here
    // too; otherwise the two files would differ for that reason.
    const RunResult lens =
        runProgram({"correct", "-q", "--lens", "auto", "--no-vignetting", in, byLens});
    ASSERT_EQ(lens.exitCode, 0) << lens.err;
    // Equal bytes also mean that lens show prints enough digits for its coefficients to be typed
    // back in without moving a pixel.
    EXPECT_EQ(test::readFile(byShow), test::readFile(byLens));
}

TEST(LensCommand, FindListsCamerasAndLenses) {
    KV_NEED_LENS_DATABASE(db);
    const RunResult found = runProgram({"lens", "find", "EF", "24-105mm"});
    ASSERT_EQ(found.exitCode, 0) << found.err;
    EXPECT_NE(found.out.find("Lenses ("), std::string::npos);
    EXPECT_NE(found.out.find("Canon EF 24-105mm f/4L IS USM"), std::string::npos) << found.out;
    EXPECT_NE(found.out.find("24-105 mm"), std::string::npos);
    EXPECT_NE(found.out.find("distortion ptlens (7 focal lengths)"), std::string::npos)
        << found.out;
    // The count is part of the expected text, so the three words together have to narrow the
    // search to a single camera.
    const RunResult cameras = runProgram({"lens", "find", "5D", "Mark", "III"});
    EXPECT_NE(cameras.out.find("Cameras (1):\n  Canon EOS 5D Mark III"), std::string::npos)
        << cameras.out;
    const RunResult none = runProgram({"lens", "find", "no-such-lens-xyz"});
    // A search without a hit ends with 1, while the unknown subcommand below ends with 2, so a
    // script can tell the two apart.
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_NE(none.err.find("nothing in the lens database matches 'no-such-lens-xyz'"),
              std::string::npos);
    EXPECT_EQ(runProgram({"lens", "sideways", "x"}).exitCode, 2);
}

TEST(LensCommand, InfoAndInsertTakeTheFieldOfViewFromExif) {
    KV_NEED_LENS_DATABASE(db);
    TempFolder folder;
    const std::string in = folder.path("in.png");
    writeTagged(in, kCanon24, 90, 60);
    const RunResult info = runProgram({"info", in});
    ASSERT_EQ(info.exitCode, 0);
    EXPECT_NE(info.out.find("  lens database: Canon EF 24-105mm f/4L IS USM (rectilinear), "
                            "distortion, lateral colour, vignetting\n"),
              std::string::npos)
        << info.out;
    // 90 x 60 pixels of a 36 x 24 mm frame at 24 mm: 2 atan(18 / 24).
    const double hfov = 2 * std::atan(18.0 / 24.0) * 180 / 3.14159265358979323846;
    // Four significant digits match what the program prints: 73.74 for this frame.
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", hfov);
    EXPECT_NE(info.out.find(std::string("horizontal field of view: ") + text + " degrees"),
              std::string::npos);

    const std::string byExif = folder.path("exif.tif"), given = folder.path("given.tif");
    const RunResult insert = runProgram({"insert", "-q", in, byExif});
    ASSERT_EQ(insert.exitCode, 0) << insert.err;
    EXPECT_NE(insert.err.find(std::string("note: --hfov ") + text +
                              " from EXIF: FocalLength 24 mm, crop factor 1 by the lens database's "
                              "camera, rectilinear (Canon EF 24-105mm f/4L IS USM)"),
              std::string::npos)
        << insert.err;
    // Seventeen significant digits carry a double through text unchanged. With the rounded 73.74
    // the second run would use a slightly different angle and the pixels might not match.
    std::snprintf(text, sizeof text, "%.17g", hfov);
    ASSERT_EQ(runProgram({"insert", "-q", "--hfov", text, in, given}).exitCode, 0);
    LoadedImage a, b;
    ASSERT_EQ(readImage(byExif.c_str(), &a), 0);
    ASSERT_EQ(readImage(given.c_str(), &b), 0);
    // Checked before the comparison below, which reads the first image's byte count from both
    // buffers.
    ASSERT_EQ(a.record.width, b.record.width);
    EXPECT_EQ(std::memcmp(a.pixels(), b.pixels(), std::size_t(a.record.dataSize)), 0);

    // Without EXIF it is still required, and says why.
    const std::string bare = folder.path("bare.png");
    writeTagged(bare, {});
    const RunResult refused = runProgram({"insert", "-q", bare, folder.path("x.tif")});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("option '--hfov' is required: EXIF of '" + bare +
                               "' gives none: EXIF has no focal length"),
              std::string::npos)
        << refused.err;
}

TEST(LensCommand, StitchTakesAMissingFieldOfViewFromExif) {
    TempFolder folder;
    const std::string a = folder.path("a.png"), b = folder.path("b.png"),
                      bare = folder.path("bare.png");
    Tags tags = kCanon24;
    // Gives a crop factor of 24 / 24 = 1 from EXIF alone, so this test needs no lens database.
    tags["Exif.Photo.FocalLengthIn35mmFilm"] = "24";
    writeTagged(a, tags, 90, 60);
    writeTagged(b, tags, 90, 60);
    writeTagged(bare, {}, 90, 60);
    const std::string script = folder.path("s.txt");
    // The i lines leave out v, the field of view, which is what EXIF has to fill in. The second
    // image is turned by 40 degrees; as each is 73.74 degrees wide, they overlap by 33.74 degrees.
    test::writeFile(script, "p f2 w720 h360 v360\ni w90 h60 f0 y0 r0 p0\ni w90 h60 f0 y40 r0 p0\n");
    const RunResult run = runProgram({"stitch", "-q", script, folder.path("p.tif"), a, b});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("'" + a + "': field of view 73.74 degrees from EXIF: FocalLength 24 mm"),
              std::string::npos)
        << run.err;
    // The same script with one untagged image: a single missing field of view stops the whole
    // panorama.
    const RunResult refused = runProgram({"stitch", "-q", script, folder.path("q.tif"), a, bare});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("'" + bare + "' has no field of view: EXIF of '" + bare +
                               "' gives none: EXIF has no focal length"),
              std::string::npos)
        << refused.err;
}

TEST(LensCommand, BadInputSaysSoAndStopsOnlyWhereTheDatabaseWasAskedFor) {
    TempFolder folder;
    const std::string in = folder.path("in.png"), out = folder.path("out.png");
    Tags tags = kCanon24;
    // Lets insert find a crop factor while the database is out of reach.
    tags["Exif.Photo.FocalLengthIn35mmFilm"] = "24";
    writeTagged(in, tags);
    {
        // The database asked for and missing: a stop, with the reason.
        ScopedEnv missing(kLensDatabaseVariable, folder.path("no-database").c_str());
        // The surrounding block bounds the life of the ScopedEnv, so the changed variable is meant
        // for these three runs and not for the rows further down.
        const RunResult correct = runProgram({"correct", "-q", "--lens", "auto", in, out});
        EXPECT_EQ(correct.exitCode, 2);
        EXPECT_NE(correct.err.find("lens database: cannot read '" + folder.path("no-database") +
                                   "': No such file or directory"),
                  std::string::npos)
            << correct.err;
        EXPECT_FALSE(test::fileExists(out));
        // Not asked for: the run goes on without it, and says what it left out.
        const RunResult info = runProgram({"info", in});
        EXPECT_EQ(info.exitCode, 0);
        EXPECT_NE(info.out.find("\n  lens database: cannot read"), std::string::npos) << info.out;
        const RunResult insert = runProgram({"insert", "-q", in, folder.path("p.tif")});
        EXPECT_EQ(insert.exitCode, 0) << insert.err;
        // Without a database the lens's projection is unknown too, hence "taken as rectilinear"
        // beside the crop factor from 24 / 24.
        EXPECT_NE(insert.err.find("crop factor 1 by FocalLengthIn35mmFilm 24 mm over FocalLength "
                                  "24 mm, taken as rectilinear; lens database: cannot read"),
                  std::string::npos)
            << insert.err;
    }
    struct Row {
        std::vector<std::string> args;
        const char* message;
    };
    const std::string longName(4000, 'L');
    const std::string longIn = folder.path("long.png");
    writeTagged(longIn, {{"Exif.Image.Make", "Canon"},
                         {"Exif.Image.Model", "Canon EOS 5D Mark III"},
                         {"Exif.Photo.LensModel", longName},
                         {"Exif.Photo.FocalLength", "24/1"}});
    const std::string zeroIn = folder.path("zero.png");
    Tags zero = kCanon24;
    zero["Exif.Photo.FocalLength"] = "0/1";
    writeTagged(zeroIn, zero);
    const std::string bare = folder.path("bare.png");
    writeTagged(bare, {});
    // clang-format off
    const Row rows[] = {
        {{"--lens", "auto", "--focal", "0"}, "--focal: expected a number above 0, got '0'"},
        {{"--lens", "auto", "--focal", "-24"}, "--focal: expected a number above 0, got '-24'"},
        {{"--camera", "Canon EOS 5D Mark III"}, "--camera needs --lens"},
        {{"--lens", "auto", "--radial", "0.01,0,0"}, "--lens sets the radial distortion: leave out --radial"},
        {{"--lens", "Canon EF 24-105mm f/4L IS USM", "--camera", "Nikon D800"},
         "does not fit the camera 'Nikon D800': it is made for Canon EF, the camera takes Nikon F AF"},
        {{"--lens", "Canon EF 24-105mm f/4L IS USM", "--focal", "200"},
         "--focal 200 mm is outside the range of Canon EF 24-105mm f/4L IS USM (24-105 mm)"},
        {{"--lens", std::string(300, 'x')}, "--lens: expected auto or a name of 1 to 255 characters"},
    };
    // clang-format on
    KV_NEED_LENS_DATABASE(db);
    // The skip just above stands after the missing-database block, so those checks still run on a
    // system with no lens data. Each row's options go to an image with complete EXIF, which leaves
    // the options as the one thing wrong.
    for (const Row& row : rows) {
        std::vector<std::string> args = {"correct", "-q"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.insert(args.end(), {in, out});
        const RunResult run = runProgram(args);
        EXPECT_EQ(run.exitCode, 2) << row.message;
        EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
        // The output path is shared by these runs, so one that succeeds has to come after the last
        // of these checks, as the run named by hand does.
        EXPECT_FALSE(test::fileExists(out));
    }
    const RunResult longRun = runProgram({"correct", "-q", "--lens", "auto", longIn, out});
    EXPECT_EQ(longRun.exitCode, 2);
    EXPECT_NE(longRun.err.find("EXIF LensModel is 4000 characters long"), std::string::npos)
        << longRun.err;
    const RunResult zeroRun = runProgram({"correct", "-q", "--lens", "auto", zeroIn, out});
    EXPECT_EQ(zeroRun.exitCode, 2);
    EXPECT_NE(zeroRun.err.find("EXIF FocalLength is 0 mm: give --focal MM"), std::string::npos)
        << zeroRun.err;
    const RunResult bareRun = runProgram({"correct", "-q", "--lens", "auto", bare, out});
    EXPECT_EQ(bareRun.exitCode, 2);
    EXPECT_NE(bareRun.err.find("EXIF names no camera and EXIF gives no crop factor"),
              std::string::npos)
        << bareRun.err;
    // Named by hand, it needs no EXIF at all.
    const RunResult named =
        runProgram({"correct", "-q", "--lens", "Canon EF 24-105mm f/4L IS USM", "--camera",
                    "Canon EOS 5D Mark III", "--focal", "50", "--aperture", "5.6", bare, out});
    // Lens, camera, focal length and aperture stand in for the tags the bare image lacks; the
    // aperture is there for the vignetting.
    EXPECT_EQ(named.exitCode, 0) << named.err;
}

}  // namespace
}  // namespace kv::cli
