// The remap and perspective commands, run as the built program on small files
// and compared with the library's tools run in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "kvfilters/core/turn_view_prefs.h"
#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/filters/turn_view.h"
#include "kvfilters/filters/remap.h"
#include "kvfilters/image_io.h"

namespace kv::cli {
namespace {

using test::runProgram;
using test::TempFolder;

// A 48 x 24 16-bit image with a smooth pattern in every channel.
LoadedImage makeInput() {
    // A row of 48 pixels with three 16-bit samples takes 288 bytes. One pointer runs through all
    // 24 rows without a jump, so the fill relies on rows that follow each other without padding.
    LoadedImage image;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns an image. A failed allocation is therefore reported, but does not
    // stop the fill below.
    EXPECT_EQ(allocatePixels(&image, 48, 24, 48), 0);
    auto* p = reinterpret_cast<uint16_t*>(image.pixels());
    for (int r = 0; r < 24; ++r)
        for (int c = 0; c < 48; ++c)
            for (int k = 0; k < 3; ++k)
                *p++ = static_cast<uint16_t>(1000 + 1100 * c + 900 * r + 5000 * k);
    return image;
}

// What the library makes of input with the tool run in process.
LoadedImage libraryResult(LoadedImage& input, int32_t interpolator,
                          void (*tool)(TransformRequest*, const void*), const void* options) {
    // The record is a local of this function, so what the tool puts into it has to pass to result
    // through adopt before the function returns. It gets its defaults first, because the request
    // hands the tool a pointer to it.
    ImageRecord produced;
    std::memset(&produced, 0, sizeof produced);
    setImageDefaults(&produced);
    TransformRequest request{};
    request.source = &input.record;
    request.destination = &produced;
    request.interpolator = interpolator;
    // The commands these results are held against pass no gamma option, so one fixed value serves
    // every comparison.
    request.gamma = 1.0;
    tool(&request, options);
    // Not fatal, for the same reason as in makeInput: the function returns a value. A tool that
    // fails is reported here, and the comparison that follows is then likely to fail as well.
    EXPECT_EQ(request.success, 1);
    LoadedImage result;
    result.adopt(&produced);
    return result;
}

// Gives remap the signature libraryResult takes, so that one function pointer type serves both
// tools. The cast is unchecked: the caller has to pair this function with a RemapPrefs.
void runRemap(TransformRequest* r, const void* o) {
    remap(r, static_cast<const RemapPrefs*>(o));
}
// The counterpart for perspective; it must be passed together with a PerspectivePrefs.
void runPerspective(TransformRequest* r, const void* o) {
    perspective(r, static_cast<const PerspectivePrefs*>(o));
}

// The assertions return from this helper only, so the calling test goes on after a mismatch. Sizes
// and depth are compared before the pixels, because memcmp reads the expected number of bytes from
// both images and would run past the end of a smaller one.
void expectSamePixels(const std::string& path, const LoadedImage& expected) {
    LoadedImage written;
    ASSERT_EQ(readImage(path.c_str(), &written), 0);
    ASSERT_EQ(written.record.width, expected.record.width);
    ASSERT_EQ(written.record.height, expected.record.height);
    ASSERT_EQ(written.record.bitsPerPixel, expected.record.bitsPerPixel);
    EXPECT_EQ(std::memcmp(written.pixels(), expected.pixels(),
                          static_cast<std::size_t>(expected.record.dataSize)),
              0);
}

TEST(ToolCommands, RemapWritesWhatTheToolMakes) {
    TempFolder folder;
    const std::string in = folder.path("in.tif"), out = folder.path("out.tif");
    LoadedImage input = makeInput();
    ASSERT_EQ(writeImage(in.c_str(), &input.record), 0);

    // The values given here have to match the options filled in below one by one, or the
    // comparison is between two different conversions.
    const test::RunResult run = runProgram({"remap", "--from", "psphere", "--to", "fisheye-h",
                                            "--hfov", "120", "-i", "bilinear", "-q", in, out});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(run.err.empty()) << run.err;

    // The numeric side of the same conversion: from 4 answers to psphere, to 6 to fisheye-h, and
    // the interpolator 5 passed below to bilinear. Fields the command line does not name stay at
    // their defaults on both sides.
    RemapPrefs options;
    setRemapDefaults(&options);
    options.from = 4;
    options.to = 6;
    options.hfov = 120;
    const LoadedImage expected = libraryResult(input, 5, runRemap, &options);
    // Pins the size by itself, since expectSamePixels would accept any size the two sides agree
    // on. The height follows the source's width of 48 and not its 24 rows.
    EXPECT_EQ(expected.record.width, 48);  // W x W
    EXPECT_EQ(expected.record.height, 48);
    expectSamePixels(out, expected);
}

TEST(ToolCommands, PerspectiveWritesWhatTheToolMakes) {
    TempFolder folder;
    const std::string in = folder.path("in.tif");
    LoadedImage input = makeInput();
    ASSERT_EQ(writeImage(in.c_str(), &input.record), 0);

    // Mirrors the first command: format 6 answers to fisheye, --turn 20,-5 fills turnX and turnY
    // in that order, and --size 30x20 gives width and height.
    PerspectivePrefs options;
    setPerspectiveDefaults(&options);
    options.format = 6;
    options.hfov = 150;
    options.turnX = 20;
    options.turnY = -5;
    options.rotate = 10;
    options.width = 30;
    options.height = 20;
    const std::string sized = folder.path("sized.tif");
    test::RunResult run =
        runProgram({"perspective", "--format", "fisheye", "--hfov", "150", "--turn", "20,-5",
                    "--rotate", "10", "--size", "30x20", "-i", "6", in, sized});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The library's image is a temporary that lives until the end of this statement, long enough
    // for the comparison.
    expectSamePixels(sized, libraryResult(input, 6, runPerspective, &options));

    // By a point, and with the source's size when none is given.
    options.format = 0;
    // The options object is used again, so each value the second command leaves out must be put
    // back by hand: rotate returns to 0 because there is no --rotate.
    options.hfov = 70;
    options.turnX = 30;
    options.turnY = 8;
    options.rotate = 0;
    options.turnByPoint = 1;
    // The library is told 48 x 24 outright, while the command below has no --size; equal pixels
    // show that the program took the source's size.
    options.width = 48;
    options.height = 24;
    const std::string pointed = folder.path("pointed.tif");
    run = runProgram({"perspective", "--hfov", "70", "--turn", "30,8", "--by-point", in, pointed});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Interpolator 2 stands for what the program uses when -i is absent.
    expectSamePixels(pointed, libraryResult(input, 2, runPerspective, &options));
}

// Runs one and the same remap with different options files in the folder the program runs in, and
// compares the whole error output. The exact comparison is what proves that a note appears once: a
// repeated line would fail it.
TEST(ToolCommands, TransformOptionsFileThatSwitchesTheRunIsNotedOnce) {
    TempFolder folder;
    const std::string in = folder.path("in.tif"), out = folder.path("out.tif");
    LoadedImage input = makeInput();
    ASSERT_EQ(writeImage(in.c_str(), &input.record), 0);
    // The notes are expected although -q is among the arguments, so being quiet does not silence
    // them.
    const std::vector<std::string> remap = {"remap",  "--from", "psphere", "--to", "fisheye-h",
                                            "--hfov", "120",    "-q",      in,     out};
    const std::string options = folder.path("kest12_opt.txt");
    // The step after "instead of" is what the command line asked for: 0 without --fast, 40 with
    // --fast fast. A file that leads to the same 40 changes nothing and gives no note, while
    // MORPH_TRANSFORM turns 40 into 6 and does.
    const struct {
        const char* file;  // null: no options file
        std::vector<std::string> extra;
        std::string err;
    } cases[] = {
        {nullptr, {}, ""},
        {"FAST_TRANSFORM\n",
         {},
         "kvfilters: note: kest12_opt.txt in the current folder switches the transformation: "
         "grid step 40 instead of 0\n"},
        {"MORPH_TRANSFORM\nEVALUATE_ERROR\n",
         {"--fast", "fast"},
         "kvfilters: note: kest12_opt.txt in the current folder switches the transformation: "
         "grid step 6 instead of 40, grid deviations appended to Errors.txt\n"},
        {"FAST_TRANSFORM\n", {"--fast", "fast"}, ""},  // what was asked for anyway
        {"EVALUATE_ERROR\n", {}, ""},                  // evaluates nothing without a grid
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "no file");
        // The cases share one folder, so the file of the case before has to go first; otherwise
        // the case without a file would still find one. On the first turn there is nothing to
        // remove, and the result is ignored.
        std::remove(options.c_str());
        if (c.file) test::writeFile(options, c.file);
        std::vector<std::string> args = remap;
        // The extra options go right behind the command name, giving "remap --fast fast --from
        // ...", so that the input and output paths stay last.
        args.insert(args.begin() + 1, c.extra.begin(), c.extra.end());
        // The folder is passed along because the options file is looked for in the program's
        // current folder.
        const test::RunResult run = runProgram(args, folder.root());
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, c.err);
    }
}

// A KV_THREADS the library cannot read is taken as unset; the command line
// says so once, and --threads, which overrides it, needs no note.
TEST(ToolCommands, UnreadableThreadCountIsNotedOnce) {
    TempFolder folder;
    const std::string in = folder.path("in.tif"), out = folder.path("out.tif");
    LoadedImage input = makeInput();
    ASSERT_EQ(writeImage(in.c_str(), &input.record), 0);
    // Covers text, zero, a negative number and a number with a letter behind it. The last two
    // cases give no note: 3 is a valid count, and --threads 2 makes the unreadable abc irrelevant.
    const struct {
        const char* value;
        std::vector<std::string> extra;
        bool noted;
    } cases[] = {
        {"abc", {}, true}, {"0", {}, true}, {"-3", {}, true}, {"4x", {}, true},
        {"3", {}, false},  {"abc", {"--threads", "2"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Declared inside the loop, so that each case has its own value in place before the
        // program starts and gives it up at the end of the turn.
        test::ScopedEnv threads("KV_THREADS", c.value);
        std::vector<std::string> args = {"remap", "--from", "psphere", "--to", "fisheye-h",
                                         "--hfov", "120", "-q"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.insert(args.end(), {in, out});
        const test::RunResult run = runProgram(args, folder.root());
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // Searching backwards from position 0 can match at the start only, which makes this a test
        // for a prefix. The text after "running on" is left open.
        if (c.noted)
            EXPECT_EQ(run.err.rfind(std::string("kvfilters: note: KV_THREADS: expected a whole "
                                                "number from 1 to 256, got '") +
                                        c.value + "'; running on ",
                                    0),
                      0u)
                << run.err;
        else
            EXPECT_EQ(run.err, "");
    }
}

// What the tools refuse about the options is refused before they run, with
// exit 2 and no output: pairs remap never converts (with the pairs it does),
// fields of view the projections do not allow, results of no pixels.
TEST(ToolCommands, ToolRefusalsExitTwoBeforeTheToolRuns) {
    TempFolder folder;
    const std::string in = folder.path("in.png");
    LoadedImage input = makeInput();  // 48 x 24
    ASSERT_EQ(writeImage(in.c_str(), &input.record), 0);
    // Each refused conversion ends with this same table, so a pair that remap gains or loses has
    // to be changed here once for all of those cases.
    const std::string pairs =
        "kvfilters:   normal       to cylindrical, equirect or fisheye-h\n"
        "kvfilters:   cylindrical  to normal, equirect or fisheye-h\n"
        "kvfilters:   equirect     to normal, cylindrical, fisheye-h or fisheye-v\n"
        "kvfilters:   fisheye-h    to normal, cylindrical or equirect\n"
        "kvfilters:   fisheye-v    to cylindrical, equirect or mirror\n"
        "kvfilters:   mirror       to cylindrical, equirect or fisheye-v\n";
    // The arguments leave out -q and the files, which the loop adds. In the --max-pixels case, 48
    // pixels over 100 degrees are 27.5 pixels per radian: 2 x 27.5 x tan 50 gives 65 columns and 2
    // x 27.5 x tan 25 gives 25 rows. These 1625 pixels exceed the limit of 1200, while the
    // source's 1152 pass it.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"remap", "--from", "fisheye-h", "--to", "fisheye-v", "--hfov", "90"},
         "kvfilters: remap cannot convert fisheye-h to fisheye-v (Use tool perspective.); it "
         "converts\n" +
             pairs},
        {{"remap", "--from", "normal", "--to", "normal", "--hfov", "180"},
         "kvfilters: remap cannot convert normal to normal (Same Mapping!); it converts\n" + pairs},
        {{"remap", "--from", "equirect", "--to", "mirror", "--hfov", "90"},
         "kvfilters: remap cannot convert equirect to mirror (Sorry, not yet available); it "
         "converts\n" +
             pairs},
        {{"remap", "--from", "normal", "--to", "fisheye-v", "--hfov", "90"},
         "kvfilters: remap cannot convert normal to fisheye-v (Use Fisheye Horizontal and "
         "Perspective); it converts\n" +
             pairs},
        {{"remap", "--from", "qtvr", "--to", "equirect", "--hfov", "0"},
         "kvfilters: --hfov: expected a number above 0 and at most 360, got '0'\n"},
        {{"remap", "--from", "equirect", "--to", "normal", "--hfov", "180"},
         "kvfilters: --hfov: expected a number above 0 and below 180 where a side is normal, got "
         "'180'\n"},
        {{"remap", "--from", "mirror", "--to", "cylindrical", "--hfov", "360", "--vfov", "180"},
         "kvfilters: --vfov: expected a number above 0 and below 180, got '180'\n"},
        // The source's height decides: 24 rows of a 48-pixel equirectangular
        // image of 360 degrees span 180, which no cylinder holds.
        {{"remap", "--from", "equirect", "--to", "cylindrical", "--hfov", "360"},
         "kvfilters: Wrong VFOV: Must be smaller than 180 degrees\n"},
        // A normal image of 179.99 degrees has a focal length of 48 / (2 tan
        // 89.995) = 0.0021 pixels: the cylinder would be 0 pixels wide.
        {{"remap", "--from", "normal", "--to", "cylindrical", "--hfov", "179.99"},
         "kvfilters: cannot make the result: it would be empty (0 x 24 pixels): a normal image 48 "
         "pixels wide of 179.99 degrees has a focal length of 0.00209 pixels\n"},
        // --max-pixels holds for the source too: 1200 takes the 48 x 24
        // source, not the 65 x 25 view.
        {{"remap", "--from", "equirect", "--to", "normal", "--hfov", "100", "--max-pixels", "1200"},
         "kvfilters: cannot make the result: 65 x 25 pixels are more than --max-pixels allows "
         "(1200)\n"},
        // A vertical fisheye of 1e-6 degrees unrolls to 48 / (1e-6 pi / 180)
        // pi^2 pixels, more than a size holds.
        {{"remap", "--from", "fisheye-v", "--to", "cylindrical", "--hfov", "0.000001"},
         "kvfilters: cannot make the result: a side would exceed 1000000 pixels\n"},
        {{"perspective", "--hfov", "200"},
         "kvfilters: --hfov: expected a number above 0 and below 180 for a normal source, got "
         "'200'\n"},
        {{"perspective", "--format", "fisheye", "--hfov", "361"},
         "kvfilters: --hfov: expected a number above 0 and at most 360 for a fisheye, got "
         "'361'\n"},
        {{"perspective", "--hfov", "60", "-i", "aa-lanczos3"},
         "kvfilters: --interpolator: expected a plain interpolator (0 to 7) for perspective, got "
         "'aa-lanczos3'\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-q", in, folder.path("out.png")});
        const test::RunResult run = runProgram(args);
        // The expected message doubles as the label of the case, since a failing exit code alone
        // would not tell which arguments were used.
        EXPECT_EQ(run.exitCode, 2) << c.message;
        EXPECT_EQ(run.err, c.message);
        EXPECT_TRUE(run.out.empty());
        // The input must be the one file left in the folder: a refused run leaves neither an
        // output nor a temporary file beside it.
        EXPECT_EQ(folder.entries(), std::vector<std::string>{"in.png"});
    }
}

// Covers what is wrong with the options as written: unknown names, missing required options,
// malformed values and sizes beyond the limits.
TEST(ToolCommands, BadOptionsExitTwo) {
    TempFolder folder;
    const std::string in = folder.path("in.png"), out = folder.path("out.png");
    LoadedImage input = makeInput();
    ASSERT_EQ(writeImage(in.c_str(), &input.record), 0);
    // Three size limits take effect one after another. A side of 2000000 fails the range of --size
    // itself. Sides of 1000000 pass it, but their 10^12 pixels exceed the 10^9 that --max-pixels
    // allows by default. Raised to 1099511627776 (2^40), that limit lets them through, and the
    // image is refused as too large.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"remap", "--from", "sphere", "--to", "normal", "--hfov", "90", in, out},
         "kvfilters: --from: expected normal, cylindrical (qtvr), equirect (psphere), fisheye-h, "
         "fisheye-v or mirror, got 'sphere' (did you mean 'psphere'?)\n"},
        {{"remap", "--to", "normal", "--hfov", "90", in, out},
         "kvfilters: option '--from' is required\n"},
        {{"remap", "--from", "normal", "--to", "qtvr", in, out},
         "kvfilters: option '--hfov' is required\n"},
        {{"perspective", "--format", "mirror", "--hfov", "90", in, out},
         "kvfilters: --format: expected normal (also rectilinear, perspective) or fisheye (also "
         "fisheye-horizontal, fisheye-h), got 'mirror'\n"},
        {{"perspective", "--hfov", "90", "--turn", "5", in, out},
         "kvfilters: --turn: expected 2 comma-separated numbers, got '5'\n"},
        {{"perspective", "--hfov", "90", "--size", "2000000x10", in, out},
         "kvfilters: --size: expected WIDTHxHEIGHT with each from 1 to 1000000, such as 800x600, "
         "got '2000000x10'\n"},
        {{"perspective", "--hfov", "90", "--size", "1000000x1000000", in, out},
         "kvfilters: cannot make the result: 1000000 x 1000000 pixels are more than --max-pixels "
         "allows (1000000000)\n"},
        {{"perspective", "--hfov", "90", "--size", "1000000x1000000", "--max-pixels",
          "1099511627776", in, out},
         "kvfilters: cannot make the result: image of 1000000 x 1000000 pixels is too large\n"},
        {{"perspective", "--hfov", "90", "--max-pixels", "0", in, out},
         "kvfilters: --max-pixels: expected a whole number from 1 to 1099511627776, got '0'\n"},
    };
    for (const auto& c : cases) {
        // Unlike the cases of the test above, these carry their files themselves, so the arguments
        // go to the program unchanged.
        const test::RunResult run = runProgram(c.args);
        EXPECT_EQ(run.exitCode, 2) << c.message;
        EXPECT_EQ(run.err, c.message);
        EXPECT_EQ(folder.entries(), std::vector<std::string>{"in.png"});
    }
}

}  // namespace
}  // namespace kv::cli
