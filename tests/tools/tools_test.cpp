// The tools on kv::Image against the command line on the same files, their
// refusals and failures as values with the tools' messages, and image files.
#include "kvfilters/lens/lens_tools.h"
#include "kvfilters/tools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "apps/cli_test_support.h"
#include "kvfilters/image_file.h"

namespace kv {
namespace {

using cli::test::runProgram;
using test::MessageRecorder;
using test::TempFolder;

// A smooth picture with detail: every sample distinct from its neighbours.
Image picture(int width, int height, int channels, SampleType type) {
    // The result of make is dereferenced without a check, so callers must ask for a size, channel
    // count and type it accepts.
    Image image = *Image::make(width, height, channels, type);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                // Colours stay within 0.1 to 0.9 and alpha within 0 to 1, so the scaled values
                // below fit their integer types without clamping. Alpha varies along x alone.
                const double v = c == 3
                                     ? 0.5 + 0.5 * std::sin(x * 0.05)
                                     : 0.5 + 0.4 * std::sin(x * 0.11 + c) * std::cos(y * 0.07 - c);
                // This counts samples, not bytes, so the same index serves all three types. At x
                // 0, y 0, channel 0, v is 0.5: the 8-bit sample is 127.5 rounded away from zero to
                // 128, the 16-bit one 32768.
                const int i = x * channels + c;
                if (type == SampleType::u8)
                    image.row(y)[i] = uint8_t(std::lround(v * 255));
                else if (type == SampleType::u16)
                    image.rowAs<uint16_t>(y)[i] = uint16_t(std::lround(v * 65535));
                else
                    image.rowAs<float>(y)[i] = float(v);
            }
    return image;
}

// Shape and sample type are compared first, since memcmp below reads as many bytes from b as a row
// of a holds.
bool sameBytes(const Image& a, const Image& b) {
    if (a.width() != b.width() || a.height() != b.height() || a.channels() != b.channels() ||
        a.sampleType() != b.sampleType())
        return false;
    // Going row by row leaves out any padding between rows, so images with different strides can
    // match. Floats are compared by their bits, with no tolerance.
    for (int y = 0; y < a.height(); ++y)
        if (std::memcmp(a.row(y), b.row(y), a.rowBytes()) != 0) return false;
    return true;
}

using ToolRun = std::function<Expected<Image>(const Image&)>;

// One setting written twice: as command line words and as a direct call. The two must ask for the
// same thing, or the byte comparison fails for a reason that lies in the test.
struct CommandCase {
    const char* name;
    int channels;
    SampleType type;
    std::vector<std::string> command;  // the tool and its options
    ToolRun run;
};

std::vector<CommandCase> commandCases() {
    std::vector<CommandCase> cases;
    cases.push_back({"remap 8-bit",
                     3,
                     SampleType::u8,
                     {"remap", "--from", "normal", "--to", "equirect", "--hfov", "75"},
                     [](const Image& image) {
                         RemapOptions o;
                         // The numbers are the projections the command names in words: 0 is normal
                         // and 4 is equirect.
                         o.prefs.from = 0;
                         o.prefs.to = 4;
                         o.prefs.hfov = 75;
                         return remap(image, o);
                     }});
    cases.push_back({"perspective 16-bit alpha",
                     4,
                     SampleType::u16,
                     {"perspective", "--hfov", "50", "--turn", "6,-4", "-i", "bilinear"},
                     [](const Image& image) {
                         PerspectiveOptions o;
                         o.prefs.hfov = 50;
                         o.prefs.turnX = 6;
                         o.prefs.turnY = -4;
                         // 5 is the number of the interpolator the command calls bilinear.
                         o.resampling.interpolator = 5;
                         return perspective(image, o);
                     }});
    cases.push_back({"correct float",
                     3,
                     SampleType::f32,
                     {"correct", "--radial", "0.01,-0.02,0.03", "--resize", "90x0", "-g", "2.2"},
                     [](const Image& image) {
                         CorrectOptions o;
                         o.prefs.radial = 1;
                         for (auto& k : o.prefs.radial_params) {
                             // The option lists its coefficients from k[3] down to k[1]. k[0] is
                             // what brings the sum to 1: 0.01 - 0.02 + 0.03 is 0.02, which leaves
                             // 0.98. The same values go to every colour's row.
                             k[3] = 0.01, k[2] = -0.02, k[1] = 0.03, k[0] = 1 - 0.02;
                             k[4] = 0;  // the tool's limit follows below
                         }
                         o.prefs.resize = 1;
                         o.prefs.resize_width = 90;
                         // Zero is passed on as the command's 90x0 gives it, next to the fixed
                         // width of 90.
                         o.prefs.resize_height = 0;
                         o.resampling.gamma = 2.2;
                         return correct(image, o);
                     }});
    cases.push_back({"extract 8-bit alpha",
                     4,
                     SampleType::u8,
                     {"extract", "--hfov", "80", "--yaw", "40", "--pitch", "-15", "--size",
                      "120x90", "-i", "aa-triangle"},
                     [](const Image& image) {
                         ExtractOptions o;
                         o.prefs.image.hfov = 80;
                         o.prefs.image.yaw = 40;
                         o.prefs.image.pitch = -15;
                         o.prefs.image.width = 120;
                         o.prefs.image.height = 90;
                         // 9 is the number of the interpolator the command calls aa-triangle.
                         o.resampling.interpolator = 9;
                         return extract(image, o);
                     }});
    cases.push_back(
        {"insert 16-bit",
         3,
         SampleType::u16,
         {"insert", "--hfov", "60", "--yaw", "-30", "--roll", "3", "--pano-size", "400x200"},
         [](const Image& image) {
             InsertOptions o;
             o.prefs.image.hfov = 60;
             o.prefs.image.yaw = -30;
             o.prefs.image.roll = 3;
             o.prefs.pano.width = 400;
             o.prefs.pano.height = 200;
             return insert(image, o);
         }});
    return cases;
}

// Each case writes a picture to a file, runs the command on it, then makes the direct call on the
// picture in memory. Both results must agree to the byte, so the TIFF files have to carry the
// pixels without loss.
TEST(Tools, GiveTheCommandLinesBytes) {
    const TempFolder folder;
    for (const CommandCase& c : commandCases()) {
        SCOPED_TRACE(c.name);
        // extract takes its view out of a panorama, so its source is twice as wide as high. The
        // other tools get a 160 x 120 photo.
        const bool pano = c.command[0] == "extract";
        const Image source = picture(pano ? 360 : 160, pano ? 180 : 120, c.channels, c.type);
        const std::string in = folder.path("in.tif"), out = folder.path("out.tif");
        ASSERT_TRUE(writeImageFile(in, source));
        // The tool's name goes first, then the two files and -q, then the case's options. That is
        // why the insert below starts at the second word of the command.
        std::vector<std::string> args = {c.command[0], in, out, "-q"};
        args.insert(args.end(), c.command.begin() + 1, c.command.end());
        const cli::test::RunResult ran = runProgram(args);
        ASSERT_EQ(ran.exitCode, 0) << ran.err;
        const Expected<ImageFile> expected = readImageFile(out);
        ASSERT_TRUE(expected) << expected.error().message;
        // Set up after the command has run, so it records what the direct call alone sends to the
        // process's handler. That must be nothing.
        MessageRecorder process;
        Expected<Image> result = c.run(source);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_TRUE(sameBytes(*result, expected->image));
        EXPECT_TRUE(process.messages.empty());
    }
}

// The same pixels go in once with rows end to end and once with a gap after each row. A tool that
// stepped by the row's bytes instead of the stride would read the gap as picture.
TEST(Tools, ReadStridedAndPackedSourcesAlike) {
    for (const int channels : {1, 3, 4}) {
        const Image packed = picture(100, 80, channels, SampleType::u16);
        // The same pixels in rows 64 bytes longer.
        const std::ptrdiff_t stride = std::ptrdiff_t(packed.rowBytes()) + 64;
        // With 3 channels of 16 bits, a row holds 600 bytes and starts 664 bytes after the one
        // before. The gaps stay zero, as the vector made them.
        std::vector<unsigned char> block(std::size_t(stride) * packed.height());
        for (int y = 0; y < packed.height(); ++y)
            std::memcpy(block.data() + stride * y, packed.row(y), packed.rowBytes());
        const Image strided =
            *Image::wrap(block.data(), 100, 80, channels, SampleType::u16, stride, nullptr);
        RemapOptions o;
        o.prefs.hfov = 70;
        const Expected<Image> a = remap(packed, o), b = remap(strided, o);
        ASSERT_TRUE(a && b);
        EXPECT_TRUE(sameBytes(*a, *b));
        // A grey source comes back with three channels, while 3 and 4 channels keep their count.
        EXPECT_EQ(a->channels(), channels == 4 ? 4 : 3);
    }
}

// The message is the start of what the tool must say, not necessarily all of it.
struct Refusal {
    const char* name;
    std::function<Expected<Image>(const Image&)> run;
    ErrorCode code;
    std::string message;
};

TEST(Tools, RefuseAndFailWithTheToolsMessages) {
    const std::vector<Refusal> refusals = {
        {"remap pair",
         [](const Image& i) {
             RemapOptions o;
             o.prefs.from = 4;
             o.prefs.to = 7;
             o.prefs.hfov = 360;
             return remap(i, o);
         },
         ErrorCode::invalid, "remap cannot convert equirect to mirror (Sorry, not yet available)"},
        {"remap hfov",
         [](const Image& i) {
             RemapOptions o;
             // The limit itself is refused, since the range excludes 180.
             o.prefs.hfov = 180;
             return remap(i, o);
         },
         ErrorCode::invalid,
         "hfov: expected a number above 0 and below 180 where a side is normal, got 180"},
        {"max pixels",
         [](const Image& i) {
             PerspectiveOptions o;
             o.prefs.hfov = 40;
             o.prefs.width = 1000;
             o.prefs.height = 1000;
             // One less than the 1000 x 1000 = 1000000 pixels asked for, so the limit is missed by
             // a single pixel.
             o.resampling.maxPixels = 999999;
             return perspective(i, o);
         },
         ErrorCode::invalid,
         "cannot make the result: 1000 x 1000 pixels are more than --max-pixels allows (999999)"},
        {"no correction", [](const Image& i) { return correct(i, CorrectOptions()); },
         ErrorCode::invalid, "no correction given"},
        {"interpolator",
         [](const Image& i) {
             CorrectOptions o;
             // The shear gives the tool something to correct, so the refusal is about the
             // interpolator and not a missing correction.
             o.prefs.shear = 1;
             // The first number past the accepted range of 0 to 23.
             o.resampling.interpolator = 24;
             return correct(i, o);
         },
         ErrorCode::invalid, "interpolator: expected 0 to 23, got 24"},
        {"fourier without psf",
         [](const Image& i) {
             CorrectOptions o;
             o.prefs.fourier = 1;
             o.prefs.fourier_mode = 0;
             return correct(i, o);
         },
         ErrorCode::invalid, "fourier: the point spread image (psf) is missing"},
        {"view hfov",
         [](const Image& i) {
             ExtractOptions o;
             o.prefs.image.hfov = 0;
             return extract(i, o);
         },
         ErrorCode::invalid,
         "hfov: expected a number above 0 and below 180 for format rectilinear, got 0"},
        {"lost buffer",
         [](const Image& i) {
             InsertOptions o;
             o.prefs.image.hfov = 50;
             o.prefs.pano.width = 200;
             o.prefs.pano.height = 100;
             std::strcpy(o.prefs.stitch.loadBuffer, "no-such-buffer");
             return insert(i, o);
         },
         ErrorCode::failed, "cannot load buffer 'no-such-buffer'"},
        {"cancelled",
         [](const Image& i) {
             RemapOptions o;
             RunControl stop;
             // Returning false asks for a stop, so the first report of 0 percent or more cancels
             // the run. Negative values are let through.
             stop.progress = [](const std::string&, double percent) { return percent < 0; };
             return remap(i, o, stop);
         },
         ErrorCode::cancelled, "cancelled"},
    };
    const TempFolder buffers;
    // TMPDIR points into the test's own folder while the cases run. Being declared after the
    // folder, this object is destroyed before it.
    const test::ScopedEnv tmp("TMPDIR", buffers.path("").c_str());
    const Image image = picture(120, 90, 3, SampleType::u8);
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        MessageRecorder process;
        const Expected<Image> result = r.run(image);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, r.code);
        // Compares just the first characters, as many as the expected text has. A longer message
        // passes; a shorter one fails, because substr stops at its end.
        EXPECT_EQ(result.error().message.substr(0, r.message.size()), r.message)
            << result.error().message;
        EXPECT_TRUE(process.messages.empty());  // nothing reached the process's handler
    }
}

// The reference results are made one after the other before any thread starts. Both threads then
// read the same source and repeat their own tool four times.
TEST(Tools, EmptySourceAndSourcesOnOtherThreads) {
    EXPECT_EQ(remap(Image(), RemapOptions()).error().message, "the source has no pixels");
    // Two threads at once: each gets its single-run bytes.
    const Image image = picture(200, 150, 3, SampleType::u8);
    CorrectOptions c;
    c.prefs.shear = 1;
    c.prefs.shear_x = 3;
    RemapOptions r;
    r.resampling.gamma = 2.0;
    const Image expectedC = *correct(image, c), expectedR = *remap(image, r);
    // Each flag is written by one thread and read here after the joins, so neither needs a lock or
    // an atomic.
    bool sameC = true, sameR = true;
    std::thread a([&] {
        // Once a run differs, the flag stays false and the remaining runs are skipped, because &&
        // does not evaluate its right side.
        for (int i = 0; i < 4; ++i) sameC = sameC && sameBytes(*correct(image, c), expectedC);
    });
    std::thread b([&] {
        for (int i = 0; i < 4; ++i) sameR = sameR && sameBytes(*remap(image, r), expectedR);
    });
    a.join();
    b.join();
    EXPECT_TRUE(sameC);
    EXPECT_TRUE(sameR);
}

// The command finds the correction from its lens options, the direct call from setLens, and both
// must give the same bytes. The PNG files keep 8-bit samples exactly, so the comparison is fair.
TEST(Tools, CorrectWithALensOfTheDatabaseAsTheCommandLine) {
    Expected<LensDatabase> database = LensDatabase::load("");
    // Without a lens database there is nothing to compare, so the test is skipped and not failed.
    if (!database) GTEST_SKIP() << database.error().message;
    const TempFolder folder;
    const Image photo = picture(300, 200, 3, SampleType::u8);
    const std::string in = folder.path("in.png"), out = folder.path("out.png");
    ASSERT_TRUE(writeImageFile(in, photo));
    const cli::test::RunResult ran =
        runProgram({"correct", "-q", in, out, "--lens", "Canon EF 24-105mm f/4L IS USM", "--camera",
                    "Canon EOS 5D Mark III", "--focal", "24", "--aperture", "4"});
    ASSERT_EQ(ran.exitCode, 0) << ran.err;
    LensRequest request;
    request.lens = "Canon EF 24-105mm f/4L IS USM";
    request.camera = "Canon EOS 5D Mark III";
    request.focal = 24;
    request.aperture = 4;
    CorrectOptions options;
    // setLens fills the options for a 300 x 200 image. They belong to that size from here on, as
    // the refusal further down shows.
    ASSERT_TRUE(setLens(&options, *database, PhotoExif{}, request, 300, 200, 300, 200));
    // Makes sure the comparison below covers the vignetting part too, and not the geometry alone.
    EXPECT_TRUE(options.vignetting.has_value());
    const Expected<Image> result = correct(photo, options);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(sameBytes(*result, readImageFile(out)->image));
    // Made for another size: refused.
    const Expected<Image> other = correct(picture(200, 300, 3, SampleType::u8), options);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message,
              "the lens correction was made for 300 x 200, the image is 200 x 300");
    request.lens = "no such lens at all";
    const auto missing = setLens(&options, *database, PhotoExif{}, request, 300, 200, 300, 200);
    ASSERT_FALSE(missing);
    // rfind with position 0 can match at the very start only, so a result of 0 means the message
    // begins with this text.
    EXPECT_EQ(missing.error().message.rfind("lens no such lens at all: ", 0), 0u);
}

// In the script, v=0 ties image 1's field of view to image 0's, and the line v y1 leaves image 1's
// yaw as the one value to solve. Each control point has equal coordinates in both images, which
// fits a yaw of 0 and not the 5 it starts from.
TEST(Tools, OptimizeAsTheCommandLine) {
    // Image 1 is 5 degrees off; the points say it looks where image 0 does.
    const std::string script =
        "p f2 w3600 h1800 v360\ni w1000 h800 f0 v50\ni w1000 h800 f0 v=0 y5\nv y1\n"
        "c n0 N1 x100 y100 X100 Y100\nc n0 N1 x900 y100 X900 Y100\nc n0 N1 x500 y700 X500 Y700\n";
    const TempFolder folder;
    const std::string ours = folder.path("ours.txt"), theirs = folder.path("theirs.txt");
    test::writeFile(ours, script);
    test::writeFile(theirs, script);
    // The dry run prints the solved script to its output. That text is the reference for the
    // report and for the file written later.
    const cli::test::RunResult dry = runProgram({"optimize", "--dry-run", "-q", theirs});
    ASSERT_EQ(dry.exitCode, 0) << dry.err;
    OptimizeOptions options;
    options.dryRun = true;
    const Expected<OptimizeOutput> text = optimize(ours, options);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(text->report, dry.out);
    // A dry run must leave its script as it was. The next call also depends on this, since it has
    // to start from the same unsolved input.
    EXPECT_EQ(test::readFile(ours), script);
    // With default options the result replaces the script in place, and must be the text the dry
    // run printed.
    const Expected<OptimizeOutput> written = optimize(ours);
    ASSERT_TRUE(written);
    EXPECT_EQ(test::readFile(ours), dry.out);
    EXPECT_NE(written->summary.find("# final rms error "), std::string::npos);

    // The points name images 0 and 5, but the script now has no image lines, so it must be refused
    // as invalid.
    test::writeFile(ours, "c n0 N5 x1 y1 X1 Y1\n");
    const Expected<OptimizeOutput> bad = optimize(ours);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, ErrorCode::invalid);
    EXPECT_FALSE(bad.error().message.empty());
}

// The written files are reused: the pixel limit near the end is tried on the PNG that the loop
// leaves in the folder.
TEST(ImageFiles, KeepPixelsAndMetadataAndRefuseWhatAFormatCannotHold) {
    const TempFolder folder;
    // 16 bits with alpha is a layout that TIFF, PNG and PSD can all hold, so one picture serves
    // the three formats.
    const Image rgba = picture(40, 30, 4, SampleType::u16);
    ImageFileMetadata meta;
    meta.icc = cli::test::makeIccProfile();
    meta.xmp =
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'/></x:xmpmeta>";
    for (const char* name : {"a.tif", "a.png", "a.psd"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(writeImageFile(folder.path(name), rgba, meta));
        const Expected<ImageFile> back = readImageFile(folder.path(name));
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_TRUE(sameBytes(back->image, rgba));
        EXPECT_EQ(back->metadata.icc, meta.icc);
    }
    // Float samples are what the PSD writer turns down here. The error has to name the file, and
    // no file may be left at that path.
    const Image floats = picture(40, 30, 3, SampleType::f32);
    const Expected<void> psd = writeImageFile(folder.path("f.psd"), floats);
    ASSERT_FALSE(psd);
    EXPECT_EQ(psd.error().code, ErrorCode::invalid);
    EXPECT_NE(psd.error().message.find("cannot write '" + folder.path("f.psd") + "'"),
              std::string::npos);
    EXPECT_FALSE(test::fileExists(folder.path("f.psd")));
    const Expected<ImageFile> missing = readImageFile(folder.path("missing.png"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message.rfind("cannot read '" + folder.path("missing.png") + "'", 0),
              0u);
    ReadOptions small;
    // The stored picture has 40 x 30 = 1200 pixels, well over this limit, so reading it must fail
    // with a message that gives the limit.
    small.maxPixels = 100;
    const Expected<ImageFile> refused = readImageFile(folder.path("a.png"), small);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("more than --max-pixels allows (100)"),
              std::string::npos);
}

}  // namespace
}  // namespace kv
