// The built program, run as a child process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cli_test_support.h"
#include "kvfilters/sample.h"

namespace kv::cli {
namespace {

using test::runProgram;
using test::TempFolder;

// Help that was asked for is a success: it goes to stdout with exit code 0 and leaves stderr
// empty. Running with no command at all is an error: the usage goes to stderr instead, stdout
// stays empty and the exit code is 2.
TEST(Cli, VersionHelpAndUsage) {
    const test::RunResult version = runProgram({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "kvfilters 2.9.15\n");

    const test::RunResult help = runProgram({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // rfind with start position 0 can match only at index 0, so comparing the result with 0 is a
    // prefix test. The text after the prefix stays free to change.
    EXPECT_EQ(help.out.rfind("usage: kvfilters COMMAND", 0), 0u);
    // The newline, the two-space indent and the trailing space tie the match to a row of the
    // command list, so the word "info" elsewhere in the text does not count.
    EXPECT_NE(help.out.find("\n  info "), std::string::npos);
    EXPECT_NE(help.out.find("\n  sample "), std::string::npos);
    EXPECT_TRUE(help.err.empty());

    // Both spellings must lead to the same command help. The vectors are spelled out because a
    // braced list in a range-for needs one common element type.
    for (const auto& args : {std::vector<std::string>{"sample", "--help"},
                             std::vector<std::string>{"help", "sample"}}) {
        const test::RunResult command = runProgram(args);
        EXPECT_EQ(command.exitCode, 0);
        EXPECT_EQ(command.out.rfind("usage: kvfilters sample [options] OUT\n", 0), 0u);
        EXPECT_NE(command.out.find("-q, --quiet"), std::string::npos);
    }

    const test::RunResult none = runProgram({});
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_TRUE(none.out.empty());
    EXPECT_EQ(none.err.rfind("usage: kvfilters", 0), 0u);
}

// Every command's usage as a user reads it: the common options only where
// they do something, lists referred to where they stand, and the signs of the
// angles stated.
TEST(Cli, EveryCommandsHelpOffersWhatItUses) {
    // One row per command, with flags saying whether its help must offer the option. A command
    // that gains or loses progress output or image writing needs its row changed here.
    const struct {
        const char* name;
        bool quiet;       // shows progress
        bool psdLayered;  // writes image files
    } commands[] = {
        {"info", true, false},      {"sample", true, true},  {"convert", true, true},
        {"settings", false, false}, {"remap", true, true},   {"perspective", true, true},
        {"correct", true, true},    {"extract", true, true}, {"insert", true, true},
        {"demo", true, false},
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c.name);
        const test::RunResult help = runProgram({c.name, "--help"});
        // Fatal, because the text checks below mean nothing if the help did not print.
        ASSERT_EQ(help.exitCode, 0);
        const std::string& text = help.out;
        // Comparing presence with the flag works both ways: a missing option fails where the flag
        // is true, and a needless one fails where it is false.
        EXPECT_EQ(text.find("-q, --quiet") != std::string::npos, c.quiet);
        EXPECT_EQ(text.find("--psd-layered") != std::string::npos, c.psdLayered);
        EXPECT_EQ(text.find("names below"), std::string::npos);
        // "names above": a listing stands above the options.
        const std::size_t above = text.find("names above");
        if (above != std::string::npos) {
            // If the heading is missing, options becomes npos, the largest size_t, and the
            // EXPECT_LT below fails.
            const std::size_t options = text.find("\nOptions:\n");
            EXPECT_LT(options, above);
            // A heading that is not found yields npos, which is not less than a real options
            // position, so it drops out. One listing placed before the options is enough,
            // whichever of the three it is.
            const bool listed = text.find("Projections (--from", 0) < options ||
                                text.find("View projections (--format)") < options ||
                                text.find("Formats (--format)") < options;
            EXPECT_TRUE(listed);
        }
    }
    for (const char* name : {"extract", "insert"}) {
        SCOPED_TRACE(name);
        const std::string text = runProgram({name, "--help"}).out;
        // Fragments are matched literally, line breaks and padding included. Rewrapping the help
        // so that "turns it" and "clockwise" share a line would fail here even with the same
        // words.
        for (const char* words :
             {"--yaw turns the view to the right", "--pitch up (down when negative)",
              "positive --roll turns it\nclockwise", "degrees to the right, negative to the left",
              "degrees up, negative down", "clockwise (default 0)", "   0 rectilinear", "below 180",
              "up to 360"})
            EXPECT_NE(text.find(words), std::string::npos) << words;
    }
    const std::string perspective = runProgram({"perspective", "--help"}).out;
    for (const char* words : {"X degrees to the right and Y degrees up",
                              "positive --rotate turns it clockwise", "right and up"})
        EXPECT_NE(perspective.find(words), std::string::npos) << words;
    const std::string remap = runProgram({"remap", "--help"}).out;
    // The conversion table is matched as one block, so the order of rows, the column padding and
    // the targets of each row are all fixed. A new conversion in an existing row must be added
    // here too.
    EXPECT_NE(remap.find("Conversions (--from to --to):\n"
                         "  normal       to cylindrical, equirect or fisheye-h\n"
                         "  cylindrical  to normal, equirect or fisheye-h\n"
                         "  equirect     to normal, cylindrical, fisheye-h or fisheye-v\n"
                         "  fisheye-h    to normal, cylindrical or equirect\n"
                         "  fisheye-v    to cylindrical, equirect or mirror\n"
                         "  mirror       to cylindrical, equirect or fisheye-v\n"),
              std::string::npos);
    // An option a command does not offer is unknown to it.
    const test::RunResult layered = runProgram({"info", "--psd-layered", "x.png"});
    // The table above has info without --psd-layered, and here the parser must agree with the
    // help. The error names the option, not x.png, although that file is never created.
    EXPECT_EQ(layered.exitCode, 2);
    EXPECT_EQ(layered.err, "kvfilters: unknown option '--psd-layered'\n");
}

TEST(Cli, BadCommandsAndOptionsGiveOneLineAndExitTwo) {
    TempFolder folder;
    const std::string out = folder.path("s.png");
    // The three widths each get one step further: 7 is below the minimum of 360; 361 is in range
    // but odd; 1000000 is in range and even, but with a height of half the width it makes an image
    // of 1000000 x 500000, which is refused as too large.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"bogus"}, "kvfilters: unknown command 'bogus' (see 'kvfilters --help')\n"},
        {{"--bogus"}, "kvfilters: unknown option '--bogus' (see 'kvfilters --help')\n"},
        {{"info"}, "kvfilters: usage: kvfilters info [options] FILE...\n"},
        {{"sample", out, "extra.png"}, "kvfilters: usage: kvfilters sample [options] OUT\n"},
        {{"sample", out, "--frobnicate"}, "kvfilters: unknown option '--frobnicate'\n"},
        {{"sample", out, "--width", "7"},
         "kvfilters: --width: expected a whole number from 360 to 1000000, got '7'\n"},
        {{"sample", out, "--width", "361"},
         "kvfilters: --width: expected an even number, got '361'\n"},
        {{"sample", out, "--width", "1000000"},
         "kvfilters: --width: image of 1000000 x 500000 pixels is too large\n"},
        {{"sample", folder.path("s.bmp")},
         "kvfilters: cannot write '" + folder.path("s.bmp") +
             "': unknown image format (use .tif, .tiff, .png, .jpg, .jpeg or .psd)\n"},
    };
    for (const auto& c : cases) {
        const test::RunResult run = runProgram(c.args);
        EXPECT_EQ(run.exitCode, 2) << c.message;
        EXPECT_EQ(run.err, c.message);
        EXPECT_TRUE(run.out.empty());
    }
    // Several cases name an output in this folder, so an empty folder shows that a refused command
    // leaves neither an output nor a temporary file behind.
    EXPECT_TRUE(folder.entries().empty());
}

// The three files differ in format, sample depth, alpha and profile, so each reported field except
// EXIF and XMP is seen with more than one value.
TEST(Cli, InfoPrintsSizePixelsAlphaAndProfile) {
    TempFolder folder;
    const std::string path = folder.path("fixture.tif");
    // The argument is the bits per pixel: 64 is four 16-bit channels, alpha included, while 24
    // below is three 8-bit channels without alpha.
    LoadedImage fixture = test::makeFixture(64);
    const std::vector<unsigned char> icc = test::makeIccProfile();
    fixture.setIccProfile(icc.data(), icc.size());
    ASSERT_EQ(writeImage(path.c_str(), &fixture.record), 0);
    const std::string plain = folder.path("plain.jpg");
    LoadedImage rgb = test::makeFixture(24);
    ASSERT_EQ(writeImage(plain.c_str(), &rgb.record), 0);
    const std::string psd = folder.path("profile.psd");
    // The profile is attached only after plain.jpg is written. The JPEG therefore reports none and
    // the PSD, made from the same record, reports 300 bytes; moving this line up would break the
    // expected text.
    rgb.setIccProfile(icc.data(), icc.size());
    ASSERT_EQ(writeImage(psd.c_str(), &rgb.record), 0);

    const test::RunResult run = runProgram({"info", path, plain, psd});
    EXPECT_EQ(run.exitCode, 0);
    // The whole of stdout is compared: the reports follow the order of the arguments, with no
    // blank line between them.
    EXPECT_EQ(run.out, path +
                           ": TIFF\n"
                           "  size: 3 x 2\n"
                           "  bits per pixel: 64 (16-bit samples)\n"
                           "  alpha: yes\n"
                           "  ICC profile: yes, 300 bytes\n"
                           "  EXIF: none\n"
                           "  XMP: none\n" +
                           plain +
                           ": JPEG\n"
                           "  size: 3 x 2\n"
                           "  bits per pixel: 24 (8-bit samples)\n"
                           "  alpha: no\n"
                           "  ICC profile: none\n"
                           "  EXIF: none\n"
                           "  XMP: none\n" +
                           psd +
                           ": PSD\n"
                           "  size: 3 x 2\n"
                           "  bits per pixel: 24 (8-bit samples)\n"
                           "  alpha: no\n"
                           "  ICC profile: yes, 300 bytes\n"
                           "  EXIF: none\n"
                           "  XMP: none\n");
    EXPECT_TRUE(run.err.empty());
}

TEST(Cli, CorruptOrMissingInputExitsTwoAndWritesNothing) {
    TempFolder folder;
    LoadedImage fixture = test::makeFixture(32);
    const std::string good = folder.path("good.png");
    ASSERT_EQ(writeImage(good.c_str(), &fixture.record), 0);
    const std::string bytes = test::readFile(good);
    const std::string cut = folder.path("cut.png");
    // The last 30 bytes are the 12-byte IEND chunk and 18 bytes before it. The PNG header
    // survives, so the damage shows only when the pixel data is read.
    test::writeFile(cut, bytes.substr(0, bytes.size() - 30));
    const std::string out = folder.path("out.tif");

    for (const std::string& input : {cut, folder.path("missing.tif")}) {
        const test::RunResult run = runProgram({"convert", input, out});
        EXPECT_EQ(run.exitCode, 2);
        // Only the start is compared, since the reason after the colon differs between a cut file
        // and a missing one.
        EXPECT_EQ(run.err.rfind("kvfilters: cannot read '" + input + "': ", 0), 0u) << run.err;
        // The first newline is also the last character, so the error is a single line. On empty
        // stderr both sides would be npos; the prefix check above covers that case.
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1);
        EXPECT_FALSE(test::fileExists(out));
    }
    // info reads headers only: a file cut in its header is refused.
    const std::string header = folder.path("header.png");
    // Twenty bytes hold the 8-byte signature, the length and type of the first chunk (8 bytes) and
    // the 4-byte width, so the header ends before the height.
    test::writeFile(header, bytes.substr(0, 20));
    const test::RunResult info = runProgram({"info", header});
    EXPECT_EQ(info.exitCode, 2);
    EXPECT_EQ(info.err.rfind("kvfilters: cannot read '" + header + "': corrupt PNG data (", 0), 0u)
        << info.err;

    // Alpha into JPEG is composited over the background, with a note.
    const test::RunResult jpeg =
        runProgram({"convert", "--background", "#ff8000", good, folder.path("out.jpg")});
    // Losing alpha is a note, not an error, so the exit code stays 0 although stderr has text. The
    // hex colour is reported in decimal: ff is 255, 80 is 128 and 00 is 0.
    EXPECT_EQ(jpeg.exitCode, 0);
    EXPECT_EQ(jpeg.err, "kvfilters: note: JPEG has no alpha: '" + folder.path("out.jpg") +
                            "' is composited over 255,128,0 (--background)\n");
    // The four are good.png, cut.png, header.png and out.jpg; the failed conversions added
    // nothing.
    EXPECT_EQ(folder.entries().size(), 4u);
}

// Inputs that are not regular files are refused at once: a FIFO without a
// writer would otherwise hang the command, a folder would read as nonsense.
TEST(Cli, FifosAndFoldersGivenAsInputsAreRefusedWithoutWaiting) {
    TempFolder folder;
    const std::string fifo = folder.path("fifo"), out = folder.path("out.png");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    LoadedImage fixture = test::makeFixture(24);
    // A valid image, so that in the "correct" case the settings FIFO is the only input that can be
    // refused.
    const std::string good = folder.path("good.png");
    ASSERT_EQ(writeImage(good.c_str(), &fixture.record), 0);
    const struct {
        std::vector<std::string> args;
        std::string message;
        int exitCode;
    } cases[] = {
        {{"info", fifo}, "kvfilters: cannot read '" + fifo + "': not a regular file\n", 2},
        {{"info", folder.root()},
         "kvfilters: cannot read '" + folder.root() + "': it is a folder\n",
         2},
        {{"convert", fifo, out}, "kvfilters: cannot read '" + fifo + "': not a regular file\n", 2},
        {{"correct", "--settings", fifo, good, out},
         "kvfilters: cannot read settings '" + fifo + "': not a regular file\n",
         2},
        {{"optimize", fifo}, "kvfilters: Error Opening Scriptfile: " + fifo + "\n", 2},
    };
    for (const auto& c : cases) {
        const test::RunResult run = runProgram(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.message;
        EXPECT_EQ(run.err, c.message);
    }
    // Both convert and correct were given this path, and neither may create it once an input is
    // refused.
    EXPECT_FALSE(test::fileExists(out));
}

// A replaced output keeps its mode, and a link in its place stays a link.
TEST(Cli, ReplacedOutputKeepsItsModeAndItsLink) {
    TempFolder folder;
    LoadedImage fixture = test::makeFixture(24);
    const std::string in = folder.path("in.png"), real = folder.path("real.tif");
    ASSERT_EQ(writeImage(in.c_str(), &fixture.record), 0);
    // The old content is not an image, so the conversion has to replace it without needing to read
    // it.
    test::writeFile(real, "old");
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    const std::string link = folder.path("link.tif");
    // The target is relative and resolves from the link's own folder, so it points at the real.tif
    // beside it.
    ASSERT_EQ(::symlink("real.tif", link.c_str()), 0);
    const test::RunResult run = runProgram({"convert", in, link});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    struct stat info {};
    // lstat describes the link itself, where stat would follow it and hide a link that had been
    // replaced by a regular file.
    ASSERT_EQ(::lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(::stat(real.c_str(), &info), 0);
    // The mask drops the file type bits and leaves only the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    LoadedImage back;
    // Reading through the real name proves that the new image went to the link's target, and that
    // "old" is gone.
    EXPECT_EQ(readImage(real.c_str(), &back), 0);
    EXPECT_EQ(back.record.width, fixture.record.width);
}

TEST(Cli, ConvertKeepsPixels) {
    TempFolder folder;
    LoadedImage fixture = test::makeFixture(64);
    const std::string in = folder.path("in.png"), out = folder.path("out.tiff");
    ASSERT_EQ(writeImage(in.c_str(), &fixture.record), 0);
    const test::RunResult run = runProgram({"convert", in, out});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.err.empty());
    LoadedImage back;
    ASSERT_EQ(readImage(out.c_str(), &back), 0);
    ASSERT_EQ(back.record.bitsPerPixel, 64);
    // 3 x 2 pixels of 8 bytes make 48. The depth is asserted first because this length holds only
    // for 64 bits per pixel.
    EXPECT_EQ(std::memcmp(back.pixels(), fixture.pixels(), 48), 0);
}

TEST(Cli, LayeredPsdConvertsBackToTheImage) {
    TempFolder folder;
    LoadedImage fixture = test::makeFixture(32);
    const std::string in = folder.path("in.png"), layered = folder.path("l.psd"),
                      back = folder.path("back.png");
    ASSERT_EQ(writeImage(in.c_str(), &fixture.record), 0);
    // The option stands after both paths here, so options are accepted behind positional
    // arguments.
    ASSERT_EQ(runProgram({"convert", in, layered, "--psd-layered"}).exitCode, 0);
    const test::RunResult run = runProgram({"convert", layered, back});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    LoadedImage image;
    ASSERT_EQ(readImage(back.c_str(), &image), 0);
    ASSERT_EQ(image.record.bitsPerPixel, 32);
    // 3 x 2 pixels of 4 bytes make 24, so alpha must survive the trip through the layered file as
    // well as the colours.
    EXPECT_EQ(std::memcmp(image.pixels(), fixture.pixels(), 24), 0);
}

TEST(Cli, SampleWritesTheBuiltInPanorama) {
    TempFolder folder;
    const std::string out = folder.path("sample.tif");
    const test::RunResult run = runProgram({"sample", out});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.err.empty());  // stderr is no terminal: no progress bar
    LoadedImage image;
    ASSERT_EQ(readImage(out.c_str(), &image), 0);
    // Without --width the panorama is 4000 wide, and its height is half of that.
    EXPECT_EQ(image.record.width, 4000);
    EXPECT_EQ(image.record.height, 2000);
    EXPECT_EQ(image.record.bitsPerPixel, 24);
    LoadedImage expected;
    ASSERT_EQ(makeSample(&expected), 0);
    // The expected pixels come from calling makeSample in the test process, so the program must
    // write that image unchanged: 4000 x 2000 pixels of 3 bytes, 24000000 bytes in all.
    EXPECT_EQ(std::memcmp(image.pixels(), expected.pixels(), 4000 * 2000 * 3), 0);
    EXPECT_EQ(folder.entries().size(), 1u);
}

}  // namespace
}  // namespace kv::cli
