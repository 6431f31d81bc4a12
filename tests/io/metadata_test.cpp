// EXIF, XMP and ICC profiles from input to output files, EXIF orientation, and
// the panorama and view tags; files are tagged and inspected here with the
// metadata library directly, apart from the code under test.
#include "kvfilters/io/metadata.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <string>
#include <vector>

#include "apps/cli_test_support.h"
#include "kvfilters/io/image_formats.h"
#include "kvfilters/io/image_io.h"

namespace kv::cli {
namespace {

using test::makeFixture;
using test::MessageRecorder;
using test::runProgram;
using test::TempFolder;

// EXIF as a camera writes it: camera, time, GPS, a size, a thumbnail's tags.
std::vector<unsigned char> cameraExif(uint16_t orientation = 1) {
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "KV Test Cam";
    exif["Exif.Image.Orientation"] = orientation;
    exif["Exif.Photo.DateTimeOriginal"] = "2024:05:06 07:08:09";
    // Deliberately not the width of the images this is attached to, so that a stale size in an
    // output would be noticed.
    exif["Exif.Photo.PixelXDimension"] = uint32_t(6000);
    exif["Exif.Photo.FocalLength"] = Exiv2::URational(35, 1);
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    exif["Exif.GPSInfo.GPSLatitude"] = "48/1 8/1 0/1";
    // Describes a thumbnail that is not there; writers are expected to drop such tags.
    exif["Exif.Thumbnail.ImageWidth"] = uint32_t(160);
    Exiv2::Blob blob;
    // The encoded block begins directly with its byte order mark. The six byte "Exif" prefix that
    // some containers put in front is not part of it, and the raw profile test below adds it by
    // hand.
    Exiv2::ExifParser::encode(blob, Exiv2::bigEndian, exif);
    return {blob.begin(), blob.end()};
}

std::string xmpPacket(const std::string& title, const char* orientation = nullptr) {
    // The XMP toolkit has to be started before packets are encoded; starting it again does
    // nothing.
    Exiv2::XmpParser::initialize();
    Exiv2::XmpData xmp;
    xmp["Xmp.dc.title"] = title;
    // Null leaves the tag out altogether, which is different from saying that the image is
    // upright.
    if (orientation) xmp["Xmp.tiff.Orientation"] = orientation;
    std::string packet;
    Exiv2::XmpParser::encode(packet, xmp);
    return packet;
}

// What a file holds, read with the library from the file itself.
struct FileTags {
    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
    // A missing tag reads as an empty string, so tests that expect "" are tests for absence.
    std::string exifValue(const char* key) const {
        auto it = exif.findKey(Exiv2::ExifKey(key));
        return it == exif.end() ? "" : it->toString();
    }
    std::string xmpValue(const char* key) const {
        auto it = xmp.findKey(Exiv2::XmpKey(key));
        return it == xmp.end() ? "" : it->toString();
    }
};

FileTags tagsOfFile(const std::string& path) {
    auto image = Exiv2::ImageFactory::open(path);
    // Opening alone loads no tags: without this call both sets would come back empty.
    image->readMetadata();
    return FileTags{image->exifData(), image->xmpData()};
}

// The counterpart of tagsOfFile for metadata held in memory. It decodes the blocks a read
// delivered, so a test can tell what the reader carried from what a file contains. An empty block
// is skipped and leaves its set empty.
FileTags tagsOf(const FileMetadata& meta) {
    FileTags tags;
    if (!meta.exif.empty())
        Exiv2::ExifParser::decode(tags.exif, meta.exif.data(),
                                  static_cast<uint32_t>(meta.exif.size()));
    if (!meta.xmp.empty()) Exiv2::XmpParser::decode(tags.xmp, meta.xmp);
    return tags;
}

void setFileTag(const std::string& path, const char* key, uint16_t value) {
    auto image = Exiv2::ImageFactory::open(path);
    // The existing tags are read first because writing replaces the whole set; without this the
    // file would be left with the new tag alone.
    image->readMetadata();
    // The key's prefix chooses the set. XMP values are text, while the EXIF value keeps its 16-bit
    // type, the one the orientation tag has.
    if (std::strncmp(key, "Xmp.", 4) == 0)
        image->xmpData()[key] = std::to_string(value);
    else
        image->exifData()[key] = value;
    image->writeMetadata();
}

TEST(Metadata, ExifXmpAndProfileGoFromEveryFormatToEveryFormat) {
    const char* const formats[] = {"tif", "png", "jpg", "psd"};
    const std::vector<unsigned char> icc = test::makeIccProfile();
    // Sixteen pairs. The first file tests the writer of one format, reading it back tests that
    // format's reader, and the second file tests the other writer with metadata that has already
    // been through a file.
    for (const char* from : formats)
        for (const char* to : formats) {
            SCOPED_TRACE(std::string(from) + " -> " + to);
            TempFolder folder;
            LoadedImage source = makeFixture(24);
            source.setIccProfile(icc.data(), icc.size());
            source.meta.exif = cameraExif();
            source.meta.xmp = xmpPacket("Harbour at dawn");
            const std::string first = folder.path(std::string("first.") + from);
            const std::string second = folder.path(std::string("second.") + to);
            ASSERT_EQ(writeImage(first.c_str(), &source.record, &source.meta), 0);
            // Only what the reader delivers in this image can reach the second file; the source is
            // not used again.
            LoadedImage middle;
            ASSERT_EQ(readImage(first.c_str(), &middle), 0);
            ASSERT_EQ(writeImage(second.c_str(), &middle.record, &middle.meta), 0);

            const FileTags file = tagsOfFile(second);
            EXPECT_EQ(file.exifValue("Exif.Image.Make"), "KV Test Cam");
            EXPECT_EQ(file.exifValue("Exif.Photo.DateTimeOriginal"), "2024:05:06 07:08:09");
            EXPECT_EQ(file.exifValue("Exif.GPSInfo.GPSLatitude"), "48/1 8/1 0/1");
            EXPECT_EQ(file.exifValue("Exif.Photo.PixelXDimension"), "3");  // the output's width
            EXPECT_EQ(file.exifValue("Exif.Thumbnail.ImageWidth"), "");    // no stale thumbnail
            // The title is a text with language alternatives, so the library shows a plain string
            // with the default language in front.
            EXPECT_EQ(file.xmpValue("Xmp.dc.title"), "lang=\"x-default\" Harbour at dawn");

            LoadedImage back;
            ASSERT_EQ(readImage(second.c_str(), &back), 0);
            // The profile must come through both files byte for byte, unlike the EXIF, in which
            // the size and the thumbnail tags are changed.
            EXPECT_EQ(back.icc, icc);
            const FileTags carried = tagsOf(back.meta);
            EXPECT_EQ(carried.exifValue("Exif.Image.Make"), "KV Test Cam");
            // A TIFF's own layout is not EXIF that travels.
            EXPECT_EQ(carried.exifValue("Exif.Image.StripOffsets"), "");
            EXPECT_EQ(carried.exifValue("Exif.Image.ImageWidth"), "");
        }
}

TEST(Metadata, ConvertCarriesMetadataAndSaysSoInInfo) {
    TempFolder folder;
    LoadedImage source = makeFixture(24);
    source.meta.exif = cameraExif();
    source.meta.xmp = xmpPacket("Pier");
    const std::string in = folder.path("in.jpg"), out = folder.path("out.png");
    ASSERT_EQ(writeImage(in.c_str(), &source.record, &source.meta), 0);
    const test::RunResult run = runProgram({"convert", in, out});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Nothing was left out, so there is no note either.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(tagsOfFile(out).exifValue("Exif.Image.Make"), "KV Test Cam");
    // The line break and the two blanks tie the match to the start of a line within the file's
    // entry.
    const test::RunResult info = runProgram({"info", out});
    EXPECT_NE(info.out.find("\n  EXIF: yes, "), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\n  XMP: yes, "), std::string::npos) << info.out;
}

// The upright pixel (x, y) of orientation o is stored pixel (sx, sy) of a
// w x h image: each orientation as a transposition followed by flips.
void storedPixelOf(int o, int x, int y, int w, int h, int* sx, int* sy) {
    // Orientations 5 to 8 exchange width and height. The flips are applied in upright coordinates,
    // before the exchange. Example: orientation 6 of a 3 x 2 image is 2 x 3 upright. For its pixel
    // (0, 0), flipX gives fx = 2 - 1 - 0 = 1 and fy = 0; exchanged, that is stored pixel (0, 1),
    // the bottom left, which a clockwise turn does bring to the top left.
    const bool transpose = o >= 5;
    const bool flipX = o == 2 || o == 3 || o == 6 || o == 7;
    const bool flipY = o == 3 || o == 4 || o == 7 || o == 8;
    const int tw = transpose ? h : w, th = transpose ? w : h;  // the upright size
    const int fx = flipX ? tw - 1 - x : x, fy = flipY ? th - 1 - y : y;
    *sx = transpose ? fy : fx;
    *sy = transpose ? fx : fy;
}

TEST(Metadata, EveryExifOrientationIsTurnedUprightOnReading) {
    TempFolder folder;
    // Distinct pixels are what makes the eight orientations distinguishable: with repeated values
    // a wrong flip could pass.
    const LoadedImage stored = makeFixture(24);  // 3 x 2, every pixel distinct
    for (int o = 1; o <= 8; ++o)
        for (const char* format : {"png", "tif"}) {
            SCOPED_TRACE(testing::Message() << "orientation " << o << ", " << format);
            char name[32];
            std::snprintf(name, sizeof name, "o%d.%s", o, format);
            const std::string path = folder.path(name);
            ASSERT_EQ(writeImage(path.c_str(), &stored.record), 0);
            // The tag is put into the finished file by the library, so the pixels stay as stored
            // and it is the reader that has to turn them.
            setFileTag(path, "Exif.Image.Orientation", static_cast<uint16_t>(o));

            LoadedImage upright;
            ASSERT_EQ(readImage(path.c_str(), &upright), 0);
            // The image remembers the orientation the file stated, although its pixels are upright
            // by now.
            EXPECT_EQ(upright.orientation, o);
            const int w = o >= 5 ? 2 : 3, h = o >= 5 ? 3 : 2;
            ASSERT_EQ(upright.record.width, w);
            ASSERT_EQ(upright.record.height, h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    int sx, sy;
                    storedPixelOf(o, x, y, 3, 2, &sx, &sy);
                    // Three bytes per pixel and no padding between rows, in the turned image as
                    // well as in the stored one.
                    EXPECT_EQ(std::memcmp(upright.pixels() + (y * w + x) * 3,
                                          stored.pixels() + (sy * 3 + sx) * 3, 3),
                              0)
                        << x << "," << y;
                }

            // Written out, the pixels are upright and the tag says so.
            std::snprintf(name, sizeof name, "out%d.png", o);
            const std::string out = folder.path(name);
            ASSERT_EQ(writeImage(out.c_str(), &upright.record, &upright.meta), 0);
            const std::string written = tagsOfFile(out).exifValue("Exif.Image.Orientation");
            // A missing tag means upright too, so both are accepted. A tag still saying o would
            // make the next reader turn the pixels a second time.
            EXPECT_TRUE(written == "1" || written.empty()) << written;

            setAutoOrient(false);
            LoadedImage kept;
            const int result = readImage(path.c_str(), &kept);
            // The setting is global, so it is switched back before the ASSERT: a failed one would
            // leave it off for the tests that follow.
            setAutoOrient(true);
            ASSERT_EQ(result, 0);
            EXPECT_EQ(kept.record.width, 3);
            // All 3 x 2 x 3 = 18 bytes, untouched.
            EXPECT_EQ(std::memcmp(kept.pixels(), stored.pixels(), 18), 0);
        }
}

TEST(Metadata, XmpOrientationCountsWithoutExif) {
    TempFolder folder;
    LoadedImage stored = makeFixture(24);
    // The packet starts out upright, and the file is retagged afterwards. There is no EXIF at all,
    // so nothing else can state an orientation.
    stored.meta.xmp = xmpPacket("turned", "1");
    const std::string path = folder.path("xmp.png");
    ASSERT_EQ(writeImage(path.c_str(), &stored.record, &stored.meta), 0);
    setFileTag(path, "Xmp.tiff.Orientation", 8);
    LoadedImage upright;
    ASSERT_EQ(readImage(path.c_str(), &upright), 0);
    EXPECT_EQ(upright.orientation, 8);
    EXPECT_EQ(upright.record.width, 2);
    const std::string out = folder.path("out.png");
    ASSERT_EQ(writeImage(out.c_str(), &upright.record, &upright.meta), 0);
    // Once the pixels are turned, the XMP has to say so as well; left at 8, it would have the
    // output turned again.
    EXPECT_EQ(tagsOfFile(out).xmpValue("Xmp.tiff.Orientation"), "1");
}

TEST(Metadata, PortraitJpegComesOutUpright) {
    // 40 x 20 stored, a bright block at the stored top left; shown turned
    // clockwise that block is at the top right of a 20 x 40 picture.
    TempFolder folder;
    LoadedImage stored;
    ASSERT_EQ(allocatePixels(&stored, 40, 20, 24), 0);
    // A block of 8 x 8 pixels matches the JPEG's own blocks, which keeps its edges sharp enough
    // for the limits below.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) std::memset(stored.pixels() + (y * 40 + x) * 3, 250, 3);
    const std::string in = folder.path("portrait.jpg"), out = folder.path("upright.png"),
                      kept = folder.path("kept.png");
    ASSERT_EQ(writeImage(in.c_str(), &stored.record), 0);
    setFileTag(in, "Exif.Image.Orientation", 6);

    test::RunResult run = runProgram({"convert", in, out});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    LoadedImage upright;
    ASSERT_EQ(readImage(out.c_str(), &upright), 0);
    ASSERT_EQ(upright.record.width, 20);
    ASSERT_EQ(upright.record.height, 40);
    // Turned clockwise, stored row sy lands in column 19 - sy, so the block fills columns 12 to
    // 19. Column 17 of row 2 comes from stored (2, 2), inside it, and column 2 from stored (2,
    // 17), well outside. The limits 200 and 50 leave room for the JPEG's losses.
    EXPECT_GT(upright.pixels()[(2 * 20 + 17) * 3], 200);  // top right: bright
    EXPECT_LT(upright.pixels()[(2 * 20 + 2) * 3], 50);    // top left: dark

    run = runProgram({"convert", "--no-auto-orient", in, kept});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    LoadedImage asStored;
    ASSERT_EQ(readImage(kept.c_str(), &asStored), 0);
    // The pixels lie as they were stored, 40 wide, and the tag is reset to 1 all the same, so that
    // later programs do not turn what was asked to be left alone.
    EXPECT_EQ(asStored.record.width, 40);
    EXPECT_EQ(tagsOfFile(kept).exifValue("Exif.Image.Orientation"), "1");

    run = runProgram({"info", in});
    // The size is the one after turning, although the file itself stores 40 x 20.
    EXPECT_NE(run.out.find("  size: 20 x 40\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  orientation: 6 (turn 90 degrees clockwise to view): turned upright "
                           "on reading\n"),
              std::string::npos)
        << run.out;
}

TEST(Metadata, EquirectangularAreas) {
    const struct {
        int32_t width, height;
        double hfov;
        PanoramaArea expected;
    } cases[] = {
        {4000, 2000, 360.0, {4000, 2000, 0, 0, 4000, 2000}},
        // 90 degrees of a 4000 pixel turn, 27 degrees of its 180 high.
        {1000, 300, 90.0, {4000, 2000, 1500, 850, 1000, 300}},
        {400, 100, 180.0, {800, 400, 200, 150, 400, 100}},
        // Wider than a turn: the full panorama is the image.
        {500, 100, 400.0, {500, 250, 0, 75, 500, 100}},
    };
    for (const auto& c : cases) {
        // The full width is the image's width times 360 / hfov, and the full height half of that;
        // the image sits in the middle. For 1000 x 300 at 90 degrees: 4000 x 2000, left (4000 -
        // 1000) / 2 = 1500, top (2000 - 300) / 2 = 850. At 400 degrees the rule would give 450,
        // less than the image's own 500, so 500 is used.
        const PanoramaArea a = equirectangularArea(c.width, c.height, c.hfov);
        EXPECT_EQ(a.fullWidth, c.expected.fullWidth) << c.hfov;
        EXPECT_EQ(a.fullHeight, c.expected.fullHeight) << c.hfov;
        EXPECT_EQ(a.left, c.expected.left) << c.hfov;
        EXPECT_EQ(a.top, c.expected.top) << c.hfov;
        // The area covered is the image itself, whatever the angle.
        EXPECT_EQ(a.width, c.width);
        EXPECT_EQ(a.height, c.height);
    }
}

struct Pano {
    // panoTags fills these by position: the cropped size comes before the left and top offsets.
    int64_t fullWidth, fullHeight, width, height, left, top;
};

Pano panoTags(const FileTags& t) {
    auto n = [&t](const char* name) {
        const std::string v = t.xmpValue((std::string("Xmp.GPano.") + name).c_str());
        // A missing tag becomes -1, because 0 is a proper value for the offsets.
        return v.empty() ? int64_t{-1} : std::stoll(v);
    };
    return {n("FullPanoWidthPixels"),         n("FullPanoHeightPixels"),
            n("CroppedAreaImageWidthPixels"), n("CroppedAreaImageHeightPixels"),
            n("CroppedAreaLeftPixels"),       n("CroppedAreaTopPixels")};
}

TEST(Metadata, EquirectangularOutputsCarryPanoramaTagsAndViewsTheirPose) {
    TempFolder folder;
    const std::string sample = folder.path("sample.png");
    ASSERT_EQ(runProgram({"sample", "--width", "720", sample}).exitCode, 0);
    FileTags t = tagsOfFile(sample);
    EXPECT_EQ(t.xmpValue("Xmp.GPano.ProjectionType"), "equirectangular");
    EXPECT_EQ(t.xmpValue("Xmp.GPano.UsePanoramaViewer"), "True");
    // A sample 720 wide is a full turn: half as high, and starting at 0,0 of itself.
    Pano p = panoTags(t);
    EXPECT_EQ(p.fullWidth, 720);
    EXPECT_EQ(p.fullHeight, 360);
    EXPECT_EQ(p.width, 720);
    EXPECT_EQ(p.left, 0);
    EXPECT_EQ(p.top, 0);

    // A view of it: its direction, folded into the tags' ranges, and no
    // panorama tags of the source.
    const std::string view = folder.path("view.jpg");
    // A pitch of 100 goes past the zenith, which the pitch tag cannot express. The same direction
    // is 180 - 100 = 80 seen from the other side, so heading and roll each turn by 180: -30
    // becomes 150, and 15 becomes 195, which is written as -165.
    test::RunResult run = runProgram({"extract", "-q", "--hfov", "90", "--yaw", "-30", "--pitch",
                                      "100", "--roll", "15", "--size", "200x100", sample, view});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    t = tagsOfFile(view);
    EXPECT_EQ(t.xmpValue("Xmp.GPano.ProjectionType"), "");
    EXPECT_EQ(t.xmpValue("Xmp.GPano.PoseHeadingDegrees"), "150");  // -30 + 180
    EXPECT_EQ(t.xmpValue("Xmp.GPano.PosePitchDegrees"), "80");
    EXPECT_EQ(t.xmpValue("Xmp.GPano.PoseRollDegrees"), "-165");  // 15 + 180
    EXPECT_EQ(t.xmpValue("Xmp.GPano.InitialHorizontalFOVDegrees"), "90");
    EXPECT_EQ(t.exifValue("Exif.Photo.FocalLengthIn35mmFilm"), "18");  // 18 mm / tan 45
    EXPECT_NE(runProgram({"info", view, sample})
                  .out.find("  view: yaw 150, pitch 80, roll -165, horizontal field of view 90 "
                            "degrees\n"),
              std::string::npos);
    EXPECT_NE(runProgram({"info", sample})
                  .out.find("  panorama: equirectangular, 720 x 360 at 0,0 of 720 x 360\n"),
              std::string::npos);

    // The view put back as 180 degrees of a panorama of 400 x 100 pixels.
    const std::string inserted = folder.path("inserted.tif");
    // 400 pixels for 180 degrees make 800 for the full turn and 400 for its height. Centred, the
    // area starts at (800 - 400) / 2 = 200 and (400 - 100) / 2 = 150.
    run = runProgram({"insert", "-q", "--hfov", "90", "--pano-hfov", "180", "--pano-size",
                      "400x100", view, inserted});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    t = tagsOfFile(inserted);
    EXPECT_EQ(t.xmpValue("Xmp.GPano.ProjectionType"), "equirectangular");
    // The pose belonged to the view that was read in; the panorama made from it must not inherit
    // it.
    EXPECT_EQ(t.xmpValue("Xmp.GPano.PoseHeadingDegrees"), "");
    p = panoTags(t);
    EXPECT_EQ(p.fullWidth, 800);
    EXPECT_EQ(p.fullHeight, 400);
    EXPECT_EQ(p.left, 200);
    EXPECT_EQ(p.top, 150);

    // Remapped from a 90 degree rectilinear view of 200 x 100: its radius is
    // the focal length 100 pixels, so a full turn is 2 pi 100 pixels; the
    // result is centred on the horizon.
    const std::string remapped = folder.path("remapped.png");
    run = runProgram(
        {"remap", "-q", "--from", "normal", "--to", "equirect", "--hfov", "90", view, remapped});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    p = panoTags(tagsOfFile(remapped));
    EXPECT_EQ(p.fullWidth, 628);
    EXPECT_EQ(p.fullHeight, 314);
    EXPECT_EQ(p.width, 157);  // 100 pi / 2, rounded
    EXPECT_EQ(p.left, (628 - 157) / 2);
    // The height of the result is not fixed here. When the rest above and below it is odd it
    // cannot be halved evenly, hence the tolerance of one pixel.
    EXPECT_NEAR(static_cast<double>(p.top), (314 - p.height) / 2.0, 1.0);

    // Out of equirectangular, the panorama tags go; convert keeps them.
    const std::string flat = folder.path("flat.png"), copy = folder.path("copy.psd");
    // The source here does carry panorama tags, so their absence from the result shows that they
    // were removed.
    run = runProgram(
        {"remap", "-q", "--from", "equirect", "--to", "normal", "--hfov", "90", remapped, flat});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(tagsOfFile(flat).xmpValue("Xmp.GPano.ProjectionType"), "");
    ASSERT_EQ(runProgram({"convert", remapped, copy}).exitCode, 0);
    EXPECT_EQ(panoTags(tagsOfFile(copy)).fullWidth, 628);
}

TEST(Metadata, WhatAFormatCannotHoldIsLeftOutWithANote) {
    TempFolder folder;
    LoadedImage image = makeFixture(24);
    // A JPEG segment states its length in 16 bits and so ends below 65536 bytes; 70000 characters
    // of title alone are more than that.
    image.meta.xmp = xmpPacket(std::string(70000, 'x'));
    const std::string jpeg = folder.path("big.jpg"), png = folder.path("big.png");
    MessageRecorder log;
    // Leaving the XMP out is not a failure: the image is written, the result is 0, and a single
    // note tells the user.
    ASSERT_EQ(writeImage(jpeg.c_str(), &image.record, &image.meta), 0);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0], "note: XMP of '" + jpeg + "' left out (larger than a JPEG segment)");
    ASSERT_EQ(writeImage(png.c_str(), &image.record, &image.meta), 0);
    // Still the one note from the JPEG: a PNG has room for the packet, so nothing is added for it.
    EXPECT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(tagsOfFile(png).xmpValue("Xmp.dc.title"),
              "lang=\"x-default\" " + std::string(70000, 'x'));

    // EXIF that does not decode is not written at all.
    LoadedImage broken = makeFixture(24);
    broken.meta.exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0xff, 0xff, 1, 2};
    const std::string out = folder.path("broken.png");
    log.messages.clear();
    // The pixels are worth saving without the EXIF, so the write succeeds.
    ASSERT_EQ(writeImage(out.c_str(), &broken.record, &broken.meta), 0);
    EXPECT_TRUE(tagsOfFile(out).exif.empty());
}

// A PNG with EXIF in a "Raw profile type exif" text, as some tools write it.
TEST(Metadata, RawProfileTextInPngIsRead) {
    TempFolder folder;
    const std::string path = folder.path("raw.png");
    const std::vector<unsigned char> exif = cameraExif();
    // The text holds a name, the number of bytes in decimal and then the bytes in hexadecimal,
    // each part on lines of its own. The count includes the six bytes of prefix added below.
    std::string hex = "\nexif\n" + std::to_string(exif.size() + 6) + "\n";
    const char* digits = "0123456789abcdef";
    // The prefix is built with an explicit length because it ends in two zero bytes, at which a
    // plain string literal would be cut off.
    std::string payload = std::string("Exif\0\0", 6) + std::string(exif.begin(), exif.end());
    for (std::size_t i = 0; i < payload.size(); ++i) {
        hex += digits[static_cast<unsigned char>(payload[i]) >> 4];
        hex += digits[static_cast<unsigned char>(payload[i]) & 15];
        // A line break after every 36 bytes, that is after 72 digits; a reader has to skip these
        // between digits.
        if (i % 36 == 35) hex += '\n';
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_set_IHDR(png, info, 1, 1, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_text text{};
    // The text is stored compressed, so the reader has to inflate it before it can parse the
    // digits.
    text.compression = PNG_TEXT_COMPRESSION_zTXt;
    text.key = const_cast<char*>("Raw profile type exif");
    text.text = hex.data();
    text.text_length = hex.size();
    png_set_text(png, info, &text, 1);
    png_write_info(png, info);
    unsigned char row[3] = {1, 2, 3};
    png_write_row(png, row);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);

    LoadedImage image;
    ASSERT_EQ(readImage(path.c_str(), &image), 0);
    EXPECT_EQ(tagsOf(image.meta).exifValue("Exif.Image.Make"), "KV Test Cam");
}

// A chunk of the PNG format: length, type, data, CRC over type and data.
std::string pngChunk(const char* type, const std::vector<unsigned char>& data) {
    std::string out;
    const uint32_t length = static_cast<uint32_t>(data.size());
    // Most significant byte first, as PNG wants it: a length of 8 is written as 0, 0, 0, 8. It
    // counts the data alone, not the type or the CRC.
    for (int k = 3; k >= 0; --k) out += static_cast<char>(length >> (8 * k) & 0xFF);
    std::string body = std::string(type, 4) + std::string(data.begin(), data.end());
    // The checksum leaves the length out, which is why type and data are put together first.
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    out += body;
    for (int k = 3; k >= 0; --k) out += static_cast<char>(crc >> (8 * k) & 0xFF);
    return out;
}

// Several eXIf chunks, before and after the image data, the first after it
// not EXIF at all and the next saying orientation 6 (which would turn the
// 3 x 2 image on its side): a header and a whole read take the same one and
// agree on the size and the orientation.
TEST(Metadata, PngWithSeveralExifChunksReadsAsItsHeaderSays) {
    TempFolder folder;
    const std::string path = folder.path("two.png");
    const std::vector<unsigned char> garbage = {'Q', 'Q', 0, 42, 1, 2, 3, 4};
    for (bool before : {false, true}) {
        SCOPED_TRACE(before ? "EXIF before the image data too" : "EXIF after the image data");
        LoadedImage stored = makeFixture(24);
        // In this round the file has an EXIF block of its own ahead of the pixels, saying upright;
        // in the other the two added chunks are all there is.
        if (before) stored.meta.exif = cameraExif(1);
        ASSERT_EQ(writeImage(path.c_str(), &stored.record, &stored.meta), 0);
        std::string bytes = test::readFile(path);
        const std::size_t end = bytes.rfind("IEND");
        ASSERT_NE(end, std::string::npos);
        // The search finds the chunk's type, and its length field lies in the four bytes before
        // that. Inserting there places the new chunks between two whole chunks.
        bytes.insert(end - 4, pngChunk("eXIf", garbage) + pngChunk("eXIf", cameraExif(6)));
        test::writeFile(path, bytes);

        LoadedImage header, image;
        // A header read can stop early while a whole read meets the late chunks, so both are
        // compared: a caller that sizes its buffers from the header relies on their agreement.
        ASSERT_EQ(readImageHeader(path.c_str(), &header), 0);
        ASSERT_EQ(readImage(path.c_str(), &image), 0);
        EXPECT_EQ(image.orientation, header.orientation);
        EXPECT_EQ(image.record.width, header.record.width);
        EXPECT_EQ(image.record.height, header.record.height);
        // The width stays 3 in both rounds, so the chunk with orientation 6 was not followed.
        EXPECT_EQ(image.record.width, 3);
    }
}

// The EXIF of a TIFF comes from the file the reader has open, not from
// whatever its path names by the time the tags are read (another file, a
// FIFO that would never answer).
TEST(Metadata, TiffExifComesFromTheOpenFile) {
    TempFolder folder;
    const std::string opened = folder.path("opened.tif"), other = folder.path("other.tif");
    LoadedImage stored = makeFixture(24);
    stored.meta.exif = cameraExif(1);
    ASSERT_EQ(writeImage(opened.c_str(), &stored.record, &stored.meta), 0);
    ASSERT_EQ(writeImage(other.c_str(), &stored.record, &stored.meta), 0);
    setFileTag(other, "Exif.Image.Orientation", 6);  // and its own maker below
    {
        // A different maker in the second file makes it plain which of the two the tags were read
        // from.
        auto image = Exiv2::ImageFactory::open(other);
        image->readMetadata();
        image->exifData()["Exif.Image.Make"] = "Planted";
        image->writeMetadata();
    }
    std::FILE* file = std::fopen(opened.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    LoadedImage image;
    // The open file and the path disagree on purpose: the stream is opened.tif, the name that of
    // the other file.
    ASSERT_EQ(readTiff(file, other.c_str(), &image, false), 0);
    // The stream still belongs to the caller after the read.
    std::fclose(file);
    EXPECT_EQ(tagsOf(image.meta).exifValue("Exif.Image.Make"), "KV Test Cam");
}

// What a strict reader finds wrong with a PNG file: libpng with benign errors
// as errors and every warning counted, then the chunk order walked by hand
// (one eXIf, before the image data). Empty when the file is valid.
std::string strictPngProblems(const std::string& path) {
    const std::string bytes = test::readFile(path);
    std::string problems;
    std::size_t exifChunks = 0, exifAfterData = 0;
    bool seenData = false;
    // The walk starts behind the 8 byte signature. A chunk without data takes 12 bytes, for
    // length, type and CRC, so a shorter remainder ends the loop before anything is read past the
    // end.
    for (std::size_t at = 8; at + 12 <= bytes.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        // Widened before shifting, so that a length with its top bit set does not overflow an int.
        const std::size_t length =
            std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3];
        const std::string type = bytes.substr(at + 4, 4);
        if (type == "IDAT") seenData = true;
        if (type == "eXIf") {
            ++exifChunks;
            if (seenData) ++exifAfterData;
        }
        at += 12 + length;
    }
    if (exifChunks > 1) problems += std::to_string(exifChunks) + " eXIf chunks; ";
    if (exifAfterData > 0) problems += "eXIf after IDAT; ";

    // libpng hands this to both callbacks as its error pointer. The messages gather here, outside
    // the libpng structures, and can still be read after those are destroyed.
    struct Strict {
        std::string messages;
    } strict;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return "cannot open";
    png_structp png = png_create_read_struct(
        PNG_LIBPNG_VER_STRING, &strict,
        [](png_structp p, png_const_charp text) {
            // An error callback must not return to libpng, so it notes the text and jumps back to
            // the setjmp below. The warning callback after it does return, and reading goes on.
            static_cast<Strict*>(png_get_error_ptr(p))->messages += std::string(text) + "; ";
            png_longjmp(p, 1);
        },
        [](png_structp p, png_const_charp text) {
            static_cast<Strict*>(png_get_error_ptr(p))->messages += std::string(text) + "; ";
        });
    png_infop info = png_create_info_struct(png);
    png_infop end = png_create_info_struct(png);
    // The first pass gives 0 and reads the file. After an error control arrives here again with
    // another value, skips the reading and still reaches the clean-up.
    if (setjmp(png_jmpbuf(png)) == 0) {
        // Turns what libpng would forgive with a warning into errors that end the read.
        png_set_benign_errors(png, 0);
        png_init_io(png, file);
        png_read_info(png, info);
        std::vector<unsigned char> row(png_get_rowbytes(png, info));
        for (png_uint_32 y = 0; y < png_get_image_height(png, info); ++y)
            png_read_row(png, row.data(), nullptr);
        // Reading to the end also checks the chunks behind the image data, which the loop over the
        // rows does not reach.
        png_read_end(png, end);
    }
    png_destroy_read_struct(&png, &info, &end);
    std::fclose(file);
    return problems + strict.messages;
}

// Every command that writes a PNG, from a source with EXIF, XMP and a
// profile: each file passes a strict reader.
TEST(Metadata, EveryPngTheToolsWriteIsStrictlyValid) {
    TempFolder folder;
    LoadedImage source;
    ASSERT_EQ(allocatePixels(&source, 64, 48, 24), 0);
    for (int32_t y = 0; y < 48; ++y)
        for (int32_t x = 0; x < 64 * 3; ++x)
            source.pixels()[y * source.record.bytesPerLine + x] =
                static_cast<unsigned char>(x * 3 + y * 5);
    const std::vector<unsigned char> icc = test::makeIccProfile();
    source.setIccProfile(icc.data(), icc.size());
    source.meta.exif = cameraExif();
    source.meta.xmp = xmpPacket("Harbour at dawn");
    // The source is a JPEG, so whatever is wrong in an output comes from the command that wrote it
    // and not from a PNG passed along. The panorama is there for extract, which needs one to cut
    // from.
    const std::string in = folder.path("in.jpg"), pano = folder.path("pano.png");
    ASSERT_EQ(writeImage(in.c_str(), &source.record, &source.meta), 0);
    ASSERT_EQ(runProgram({"sample", "--width", "360", pano}).exitCode, 0);
    const std::string out = folder.path("out.png");
    const std::vector<std::vector<std::string>> runs = {
        {"sample", "--width", "360", out},
        {"convert", in, out},
        {"remap", "-q", "--from", "normal", "--to", "equirect", "--hfov", "60", in, out},
        {"perspective", "-q", "--hfov", "60", "--turn", "10,5", in, out},
        {"correct", "-q", "--resize", "32x24", in, out},
        {"extract", "-q", "--hfov", "70", "--size", "80x60", pano, out},
        {"insert", "-q", "--hfov", "60", "--pano-size", "360x180", in, out},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args[0]);
        // The commands share one output name. Removing the former file means that a command which
        // writes nothing is reported as "cannot open" instead of passing on its predecessor's
        // file.
        std::remove(out.c_str());
        const test::RunResult run = runProgram(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(strictPngProblems(out), "");
    }
    // stitch, and every file of the demo.
    const std::string script = folder.path("script.txt");
    test::writeFile(script, "p f2 w360 h180 v360\no f0 v60 y0\n");
    std::remove(out.c_str());
    ASSERT_EQ(runProgram({"stitch", "-q", script, out, in}).exitCode, 0);
    EXPECT_EQ(strictPngProblems(out), "");
    const std::string demo = folder.path("demo");
    ASSERT_EQ(runProgram({"demo", "-q", "--sample-width", "400", demo}).exitCode, 0);
    int demoFiles = 0;
    for (const std::string& name : kv::test::entriesOf(demo)) {
        // The length is checked first because a name shorter than four characters would make the
        // start of the substring wrap round.
        if (name.size() < 4 || name.substr(name.size() - 4) != ".png") continue;
        ++demoFiles;
        EXPECT_EQ(strictPngProblems(demo + "/" + name), "") << name;
    }
    // Guards the loop above: without files to look at, it would pass having checked nothing.
    EXPECT_GT(demoFiles, 3);
    // A PNG large enough to be deflated in bands takes the other writer.
    LoadedImage large;
    ASSERT_EQ(allocatePixels(&large, 2048, 1400, 24), 0);
    large.meta.exif = cameraExif();
    // The EXIF is what could be misplaced or doubled here, so this image is given some before it
    // goes to the banded writer.
    const std::string big = folder.path("big.png");
    ASSERT_EQ(writeImage(big.c_str(), &large.record, &large.meta), 0);
    EXPECT_EQ(strictPngProblems(big), "");
}

// A panorama made straight into JPEG: composited over --background where no
// view reaches, its GPano tags and the view's EXIF kept.
TEST(Metadata, PanoramaIntoJpegIsCompositedAndKeepsItsTags) {
    TempFolder folder;
    LoadedImage view;
    ASSERT_EQ(allocatePixels(&view, 120, 90, 24), 0);
    std::memset(view.pixels(), 90, std::size_t(view.record.dataSize));
    view.meta.exif = cameraExif();
    const std::string in = folder.path("view.png"), out = folder.path("pano.jpg");
    ASSERT_EQ(writeImage(in.c_str(), &view.record, &view.meta), 0);
    const test::RunResult run = runProgram({"insert", "-q", "--hfov", "60", "--pano-size",
                                            "360x180", "--background", "white", in, out});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The whole of stderr is compared: -q does not silence this note, and there is no other. The
    // colour given by name is reported as its three values.
    EXPECT_EQ(run.err, "kvfilters: note: JPEG has no alpha: '" + out +
                           "' is composited over 255,255,255 (--background)\n");
    const FileTags t = tagsOfFile(out);
    EXPECT_EQ(t.xmpValue("Xmp.GPano.ProjectionType"), "equirectangular");
    EXPECT_EQ(t.exifValue("Exif.Image.Make"), "KV Test Cam");
    LoadedImage pano;
    ASSERT_EQ(readImage(out.c_str(), &pano), 0);
    // The first pixel is a corner of the panorama, far from a view of 60 degrees around the
    // centre.
    EXPECT_GE(pano.pixels()[0], 250);                         // behind: white
    // Row 90 and column 180 are the centre of 360 x 180, where the view's even 90 must show; the 4
    // allows for the JPEG's rounding.
    EXPECT_NEAR(pano.pixels()[(90 * 360 + 180) * 3], 90, 4);  // the view
}

// --quality sets the JPEG quality: fewer bytes at a lower one.
TEST(Metadata, QualityOfJpegOutputs) {
    TempFolder folder;
    const std::string sample = folder.path("sample.png");
    ASSERT_EQ(runProgram({"sample", "--width", "720", sample}).exitCode, 0);
    std::vector<std::size_t> sizes;
    for (const char* quality : {"30", "95"}) {
        const std::string out = folder.path(std::string("q") + quality + ".jpg");
        ASSERT_EQ(runProgram({"convert", "--quality", quality, sample, out}).exitCode, 0);
        sizes.push_back(test::readFile(out).size());
    }
    ASSERT_EQ(runProgram({"convert", sample, folder.path("default.jpg")}).exitCode, 0);
    // The lower quality has to save more than half of the bytes, so a setting that was ignored
    // would fail.
    EXPECT_LT(sizes[0] * 2, sizes[1]);
    // Without the option the file is as large as at 95, which pins the default; changing the
    // default means changing this line.
    EXPECT_EQ(test::readFile(folder.path("default.jpg")).size(), sizes[1]);
}

// The resolution an input states goes to every output format, through the
// commands that change the geometry too; ImageMagick reads it back where it
// is installed.
TEST(Metadata, ResolutionIsKeptInEveryFormat) {
    TempFolder folder;
    LoadedImage source = makeFixture(24);
    // Two different values, so that exchanged axes, or one value used for both, would be seen.
    source.meta.xDpi = 300.0;
    source.meta.yDpi = 150.0;
    const char* const formats[] = {"tif", "png", "jpg", "psd"};
    for (const char* from : formats) {
        const std::string in = folder.path(std::string("in.") + from);
        ASSERT_EQ(writeImage(in.c_str(), &source.record, &source.meta), 0);
        for (const char* to : formats) {
            SCOPED_TRACE(std::string(from) + " -> " + to);
            const std::string out = folder.path(std::string("out.") + to);
            const std::vector<std::string> runs[] = {
                {"convert", in, out},
                {"perspective", "-q", "--hfov", "50", "--turn", "5,0", in, out},
            };
            // Both commands write the same file in turn, and each result is read before the next
            // run replaces it.
            for (const auto& args : runs) {
                const test::RunResult run = runProgram(args);
                ASSERT_EQ(run.exitCode, 0) << run.err;
                LoadedImage back;
                ASSERT_EQ(readImage(out.c_str(), &back), 0);
                // Formats keep the resolution in units of their own. PNG counts whole pixels per
                // metre, so 300 per inch is stored as 11811 and comes back as about 299.9994; an
                // exact comparison would be too strict.
                EXPECT_NEAR(back.meta.xDpi, 300.0, 0.01) << args[0];
                EXPECT_NEAR(back.meta.yDpi, 150.0, 0.01) << args[0];
            }
            // An independent reader confirms the horizontal value, except for PSD, and is passed
            // over where it is not installed.
            if (std::string(to) != "psd" && test::fileExists("/usr/bin/identify")) {
                const test::RunResult run = test::runExternal(
                    "/usr/bin/identify", {"-units", "PixelsPerInch", "-format", "%x %y", out});
                EXPECT_NE(run.out.find("300"), std::string::npos) << run.out;
            }
        }
    }
}

// info says what the camera was, how the file stores its pixels, and that an
// EXIF block held only a thumbnail.
TEST(Metadata, InfoNamesCameraLensFocalLengthAndStorage) {
    TempFolder folder;
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "KV";
    exif["Exif.Image.Model"] = "KV Test Cam II";
    exif["Exif.Photo.LensModel"] = "Wide 12-24";
    exif["Exif.Photo.FocalLength"] = Exiv2::URational(14, 1);
    exif["Exif.Photo.FocalLengthIn35mmFilm"] = uint16_t(21);
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::bigEndian, exif);
    LoadedImage camera = makeFixture(24);
    camera.meta.exif.assign(blob.begin(), blob.end());
    const std::string photo = folder.path("photo.jpg");
    ASSERT_EQ(writeImage(photo.c_str(), &camera.record, &camera.meta), 0);

    // A second block with nothing but the thumbnail's tags, which info has to tell apart from EXIF
    // about the picture.
    Exiv2::ExifData thumbnail;
    thumbnail["Exif.Thumbnail.ImageWidth"] = uint32_t(160);
    thumbnail["Exif.Thumbnail.ImageLength"] = uint32_t(120);
    Exiv2::Blob thumbBlob;
    Exiv2::ExifParser::encode(thumbBlob, Exiv2::bigEndian, thumbnail);
    const std::string thumb = folder.path("thumb.png");
    {
        // Written by hand: the writer leaves thumbnails out.
        std::FILE* file = std::fopen(thumb.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_init_io(png, file);
        // Two pixels of grey with alpha, the layout that the "stored as" line names. The expected
        // 32 bits per pixel describe the image after reading, when grey has been widened to
        // colour.
        png_set_IHDR(png, info, 2, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
        // Set before the header is written, so the chunk comes ahead of the image data.
        png_set_eXIf_1(png, info, static_cast<png_uint_32>(thumbBlob.size()), thumbBlob.data());
        png_write_info(png, info);
        unsigned char row[4] = {10, 255, 20, 128};
        png_write_row(png, row);
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
    }
    const test::RunResult run = runProgram({"info", photo, thumb});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Each text includes its line breaks, so whole lines are matched, and the last one fixes the
    // order of a complete entry. The camera is named by its model, with the maker's name not
    // repeated in front.
    for (const char* line :
         {"\n  camera: KV Test Cam II\n", "\n  lens: Wide 12-24\n",
          "\n  focal length: 14 mm (21 mm on 35 mm film)\n",
          "thumb.png: PNG\n  size: 2 x 1\n  bits per pixel: 32 (8-bit samples)\n  alpha: yes\n"
          "  stored as: grey and alpha, 8-bit\n  ICC profile: none\n  EXIF: thumbnail only\n"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
}

// A panorama has no lens: insert and stitch leave out the view's focal lengths.
TEST(Metadata, PanoramasDoNotInheritTheViewsFocalLength) {
    TempFolder folder;
    LoadedImage view;
    ASSERT_EQ(allocatePixels(&view, 120, 90, 24), 0);
    std::memset(view.pixels(), 90, std::size_t(view.record.dataSize));
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "KV";
    // Both focal lengths are given, since a command could remove one and forget the other.
    exif["Exif.Photo.FocalLength"] = Exiv2::URational(35, 1);
    exif["Exif.Photo.FocalLengthIn35mmFilm"] = uint16_t(52);
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::bigEndian, exif);
    view.meta.exif.assign(blob.begin(), blob.end());
    const std::string in = folder.path("view.png");
    ASSERT_EQ(writeImage(in.c_str(), &view.record, &view.meta), 0);
    const std::string script = folder.path("script.txt");
    test::writeFile(script, "p f1 w360 h180 v360\no f0 v60 y0\n");
    const std::string out = folder.path("pano.tif");
    // Insert in two projections, the default and cylindrical, and stitch, so the rule is tested
    // beyond equirectangular results.
    const std::vector<std::string> runs[] = {
        {"insert", "-q", "--hfov", "60", "--pano-size", "360x180", in, out},
        {"insert", "-q", "--hfov", "60", "--pano-format", "cylindrical", "--pano-size", "360x180",
         in, out},
        {"stitch", "-q", script, out, in},
    };
    for (const auto& args : runs) {
        const test::RunResult run = runProgram(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const FileTags t = tagsOfFile(out);
        // The maker must arrive, which shows that the EXIF was carried over. Otherwise the two
        // empty values below would also be met by a file without any EXIF.
        EXPECT_EQ(t.exifValue("Exif.Image.Make"), "KV") << args[0];
        EXPECT_EQ(t.exifValue("Exif.Photo.FocalLength"), "") << args[0];
        EXPECT_EQ(t.exifValue("Exif.Photo.FocalLengthIn35mmFilm"), "") << args[0];
    }
}

}  // namespace
}  // namespace kv::cli
