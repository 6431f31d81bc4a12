// The extract, insert and demo commands, run as the built program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "kvfilters/image_io.h"
#include "kvfilters/metadata.h"
#include "kvfilters/sample.h"

namespace kv::cli {
namespace {

using test::fileExists;
using test::runProgram;
using test::ScopedEnv;
using test::TempFolder;

// Checks exit codes, exact messages and output pixels by driving the program over images generated
// for the occasion. The usual path is sample panorama to extracted view to inserted panorama,
// which is then compared with the sample byte by byte, alpha deciding which pixels count.
// GoogleTest builds a new fixture object for each test, so images and buffers start out empty and
// a buffer must be saved by an earlier run of the same test before it can be loaded. The runs tell
// three outcomes apart: 0 for success, 1 for a buffer that cannot be used, 2 for options or
// geometry refused beforehand.
class InsertExtractCommands : public ::testing::Test {
  protected:
    // Reads buffers_ while initialising tmpdir_. Members are initialised in the order they are
    // declared, so buffers_ has to stay above tmpdir_ in the class.
    InsertExtractCommands() : tmpdir_("TMPDIR", buffers_.root()) {}

    // The sample at 720 x 360 (2 pixels per degree), written once per test.
    std::string writeSample() {
        // The checks in this helper are EXPECT and not ASSERT because GoogleTest's fatal
        // assertions return without a value and so do not compile in a function that returns one.
        // After a failure the test goes on and later checks fail too.
        LoadedImage sample;
        EXPECT_EQ(makeSample(&sample, 720), 0);
        const std::string path = folder_.path("sample.png");
        EXPECT_EQ(writeImage(path.c_str(), &sample.record), 0);
        return path;
    }
    LoadedImage read(const std::string& path) {
        LoadedImage image;
        EXPECT_EQ(readImage(path.c_str(), &image), 0) << path;
        return image;
    }
    // The user's buffer folder inside buffers_, a buffer's file, and the names
    // in the folder.
    std::string bufferFolder() const {
        // Rebuilds the folder name the program is expected to use: the effective user id is
        // appended, so for user id 1000 it ends in kvfilters-1000. A child process started by the
        // test runs under the same id.
        return buffers_.path("kvfilters-" + std::to_string(::geteuid()));
    }
    // The prefix "kest13." takes 7 characters of the file name. The test of overlong names
    // subtracts the same 7 from the file system's limit, so the two must change together.
    std::string bufferFile(const std::string& name) const {
        return bufferFolder() + "/kest13." + name;
    }
    // The directory iterator throws when the folder does not exist, so call this only after a run
    // that has created it. An empty result therefore means a folder that is there and holds
    // nothing.
    std::vector<std::string> bufferFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(bufferFolder()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    TempFolder folder_;
    // Kept apart from folder_ so that a test can look at what the program left in the temporary
    // folder without seeing its own images there.
    TempFolder buffers_;

  private:
    ScopedEnv tmpdir_;  // buffer files go to $TMPDIR, which the child processes inherit
};

TEST_F(InsertExtractCommands, ExtractThenInsertGivesTheSampleBackWhereTheViewReaches) {
    const std::string sample = writeSample();
    const std::string view = folder_.path("view.png"), pano = folder_.path("pano.tif");
    // The insert further down repeats this field of view, yaw and pitch exactly. Only then does
    // each view pixel return to the place in the panorama it was taken from.
    test::RunResult run = runProgram({"extract", "--hfov", "60", "--yaw", "30", "--pitch", "-10",
                                      "--size", "240x180", "-q", sample, view});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(run.out.empty());
    LoadedImage v = read(view);
    EXPECT_EQ(v.record.width, 240);
    EXPECT_EQ(v.record.height, 180);
    EXPECT_EQ(v.record.bitsPerPixel, 24);  // as the panorama

    run = runProgram({"insert", "--hfov", "60", "--yaw", "30", "--pitch", "-10", "--pano-size",
                      "720x360", "-q", view, pano});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    LoadedImage p = read(pano);
    LoadedImage s = read(sample);
    // These are ASSERTs because the loops below index 720 x 360 pixels of 4 bytes; with a smaller
    // image or a lower depth they would read past its data.
    ASSERT_EQ(p.record.width, 720);
    ASSERT_EQ(p.record.height, 360);
    ASSERT_EQ(p.record.bitsPerPixel, 32);  // the insert gave the view alpha

    // Mean absolute difference on covered pixels; the sample's lines and
    // letters make it larger than for smooth content, a misplaced view by far.
    double difference = 0;
    int64_t covered = 0, transparent = 0;
    for (int32_t y = 0; y < 360; ++y)
        for (int32_t x = 0; x < 720; ++x) {
            // The panorama has 4 bytes per pixel with alpha first, the sample 3 bytes without
            // alpha. Colour channel c is therefore q[c + 1] here and o[c] there. Rows are stepped
            // by each image's own bytesPerLine, which may differ.
            const unsigned char* q = p.pixels() + y * p.record.bytesPerLine + 4 * x;
            const unsigned char* o = s.pixels() + y * s.record.bytesPerLine + 3 * x;
            if (q[0] == 0) ++transparent;
            // Pixels with partial alpha, as at the edge of the view, count neither as covered nor
            // as transparent, so blended edge values do not enter the colour difference.
            if (q[0] != 255) continue;
            ++covered;
            // Both bytes are promoted to int before the subtraction, so 10 - 200 gives -190 and an
            // absolute difference of 190 rather than a wrapped value.
            for (int c = 0; c < 3; ++c) difference += std::abs(q[c + 1] - o[c]);
        }
    // At 2 pixels per degree the 60 degree view is about 120 columns wide and, with its 4:3 shape,
    // some 47 degrees or 94 rows high, about 11000 pixels. The bounds lie on both sides of that:
    // more than 9000 fully covered, fewer than 13000 touched at all.
    EXPECT_GT(covered, 9000);
    EXPECT_GT(transparent, 720 * 360 - 13000);
    // The mean is taken over three channels per covered pixel. With no covered pixel it would be 0
    // / 0, a NaN, which is not less than 3 and so fails as well.
    EXPECT_LT(difference / (3.0 * double(covered)), 3.0);
}

// A view rendered through a lens (the correct command's options) and inserted
// through the same lens lands where an undistorted one does.
TEST_F(InsertExtractCommands, LensOptionsActTheSameWayBothWays) {
    const std::string sample = writeSample();
    const std::string plain = folder_.path("plain.png"), lens = folder_.path("lens.png");
    // One list feeds both commands, so extract and insert cannot drift apart in the lens they
    // describe.
    const std::vector<std::string> distortion = {"--radial", "0,0,-0.08", "--shift-h", "3"};
    std::vector<std::string> args = {"extract", "--hfov", "60", "--size", "240x180", "-q"};
    test::RunResult run =
        runProgram({"extract", "--hfov", "60", "--size", "240x180", "-q", sample, plain});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The options are appended before the two file names, which are added last as the input and
    // the output.
    args.insert(args.end(), distortion.begin(), distortion.end());
    args.insert(args.end(), {sample, lens});
    run = runProgram(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Without this check the test would also pass if both commands ignored the lens options, since
    // an undistorted round trip returns the sample too.
    EXPECT_NE(test::readFile(plain), test::readFile(lens));

    const std::string back = folder_.path("back.png");
    args = {"insert", "--hfov", "60", "--pano-size", "720x360", "-q"};
    args.insert(args.end(), distortion.begin(), distortion.end());
    args.insert(args.end(), {lens, back});
    run = runProgram(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    LoadedImage p = read(back), s = read(sample);
    double difference = 0;
    int64_t covered = 0;
    for (int32_t y = 0; y < 360; ++y)
        for (int32_t x = 0; x < 720; ++x) {
            const unsigned char* q = p.pixels() + y * p.record.bytesPerLine + 4 * x;
            const unsigned char* o = s.pixels() + y * s.record.bytesPerLine + 3 * x;
            // Only fully opaque pixels are compared; what the lens view does not reach stays
            // transparent and must not count as a difference.
            if (q[0] != 255) continue;
            ++covered;
            for (int c = 0; c < 3; ++c) difference += std::abs(q[c + 1] - o[c]);
        }
    EXPECT_GT(covered, 8000);
    EXPECT_LT(difference / (3.0 * double(covered)), 3.0);

    // An unknown mode is a usage error, hence exit code 2 and not 1, and the message repeats the
    // rejected word.
    run = runProgram({"extract", "--hfov", "60", "--radial-mode", "sideways", sample, plain});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(
        run.err,
        "kvfilters: --radial-mode: expected radial, vertical or horizontal, got 'sideways'\n");
}

TEST_F(InsertExtractCommands, DefaultsAndBuffers) {
    const std::string sample = writeSample();
    const std::string view = folder_.path("view.png");
    test::RunResult run =
        runProgram({"extract", "--hfov", "50", "--save-buffer", "whole", "-q", sample, view});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    LoadedImage v = read(view);
    // No --size was given, so these are the default dimensions. They do not follow from the
    // sample, whose 2 pixels per degree would give about 100 columns for 50 degrees.
    EXPECT_EQ(v.record.width, 500);
    EXPECT_EQ(v.record.height, 400);
    // For extract the buffer holds the source panorama, not the view it writes.
    EXPECT_TRUE(fileExists(bufferFile("whole")));

    // 100 pixels over 50 degrees: a panorama of 720 x 360 around them.
    const std::string small = folder_.path("small.png");
    run = runProgram({"extract", "--hfov", "50", "--size", "100x80", "-q", sample, small});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string a = folder_.path("a.png"), b = folder_.path("b.png");
    // Saves the panorama as "chain", which the next insert loads. The second run has no
    // --pano-size either and the same input and field of view, so it arrives at the same 720 x 360
    // and the buffer fits.
    run = runProgram({"insert", "--hfov", "50", "--save-buffer", "chain", "-q", small, a});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(read(a).record.width, 720);
    EXPECT_EQ(read(a).record.height, 360);
    // Yaw 40 moves the second view 80 columns to the right at 2 pixels per degree, so it still
    // overlaps the first by about 10 degrees.
    run = runProgram({"insert", "--hfov", "50", "--yaw", "40", "--load-buffer", "chain",
                      "--feather", "20", "--colour", "both", "-q", small, b});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(run.err.empty());
    LoadedImage first = read(a), merged = read(b);
    // The merged panorama covers the first one and reaches further right.
    int64_t lost = 0, gained = 0;
    for (int32_t y = 0; y < 360; ++y)
        for (int32_t x = 0; x < 720; ++x) {
            // Byte offset of the pixel's alpha. One offset serves both images because each row is
            // 720 pixels of 4 bytes, 2880 bytes.
            const int64_t at = int64_t(y) * 720 * 4 + 4 * x;
            // Coverage is judged by alpha alone, and any value above zero counts, so feathering
            // may thin a pixel of the first view but must not remove it.
            if (first.pixels()[at] != 0 && merged.pixels()[at] == 0) ++lost;
            if (first.pixels()[at] == 0 && merged.pixels()[at] != 0) ++gained;
        }
    EXPECT_EQ(lost, 0);
    EXPECT_GT(gained, 5000);  // 40 of the second view's 50 degrees, 80 x 60 pixels

    // A missing buffer: the tool's messages, then the command's with the
    // buffer's file and the reason; nothing is written.
    const std::string c = folder_.path("c.png");
    run = runProgram({"insert", "--hfov", "50", "--load-buffer", "nothing", "-q", small, c});
    EXPECT_EQ(run.exitCode, 1);
    // The whole of standard error is compared, so the order of the lines matters and no further
    // output is tolerated.
    EXPECT_EQ(run.err,
              "kvfilters: Error Opening Image File\n"
              "kvfilters: Error loading Buffer; trying without\n"
              "kvfilters: Error Opening Image File\n"
              "kvfilters: Could not load buffer nothing; Keeping Source\n"
              "kvfilters: cannot load buffer 'nothing' (" +
                  bufferFile("nothing") + "): No such file or directory\n");
    EXPECT_FALSE(fileExists(c));
}

// Buffers live in a folder of the user's own: what another user leaves in a
// shared temporary folder is never merged, and what lies in the user's folder
// is read only when it is a regular file of the user's. A buffer asked for
// that cannot be loaded, merged or saved fails the command (exit code 1) with
// the buffer's file and the reason, and nothing is written.
TEST_F(InsertExtractCommands, BuffersThatCannotBeUsedFailTheCommandWithTheReason) {
    const std::string sample = writeSample();
    const std::string small = folder_.path("small.png"), out = folder_.path("out.png");
    test::RunResult run =
        runProgram({"extract", "--hfov", "50", "--size", "100x80", "-q", sample, small});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    run = runProgram({"insert", "--hfov", "50", "--save-buffer", "mine", "-q", small, out});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_TRUE(fileExists(bufferFile("mine")));
    // Deletes the output of the successful run, so that the check at the end of the test can tell
    // whether a failing run wrote the file.
    std::filesystem::remove(out);
    const std::string tail = "; Keeping Source\n";

    // Another user's buffer where buffers used to lie, in the shared folder.
    ASSERT_EQ(::rename(bufferFile("mine").c_str(), buffers_.path("kest13.theirs").c_str()), 0);
    // Ends with --load-buffer on purpose: insertWith puts the buffer's name directly behind it as
    // the option's value, followed by the input and the output.
    const std::vector<std::string> merge = {"insert", "--hfov", "50", "-q", "--load-buffer"};
    auto insertWith = [&](const std::string& name) {
        std::vector<std::string> args = merge;
        args.insert(args.end(), {name, small, out});
        return runProgram(args);
    };
    // The file now lies one level up, directly in the temporary folder. This has to run before the
    // file is moved back under the same name further down, where a different reason is expected.
    run = insertWith("theirs");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("kvfilters: cannot load buffer 'theirs' (" + bufferFile("theirs") +
                           "): No such file or directory\n"),
              std::string::npos)
        << run.err;

    // Under a buffer's name in the user's folder: a FIFO (which must not hang
    // the run), a link, a file of another user.
    ASSERT_EQ(::mkfifo(bufferFile("fifo").c_str(), 0600), 0);
    // The link points at a buffer the program itself wrote, so its contents give no cause for
    // refusal; being a link is the cause. When the test runs as root the target is moved away
    // below and the link dangles, yet the expected reason stays the same.
    ASSERT_EQ(::symlink(buffers_.path("kest13.theirs").c_str(), bufferFile("link").c_str()), 0);
    std::vector<std::pair<std::string, std::string>> refused = {{"fifo", "not a regular file"},
                                                                {"link", "it is a symbolic link"}};
    // Giving a file to another user takes root's rights, so the ownership case is added only then;
    // under an ordinary account the loop covers the FIFO and the link.
    if (::geteuid() == 0) {
        ASSERT_EQ(::rename(buffers_.path("kest13.theirs").c_str(), bufferFile("theirs").c_str()),
                  0);
        ASSERT_EQ(::chown(bufferFile("theirs").c_str(), 65534, 65534), 0);
        refused.emplace_back("theirs", "it belongs to another user");
    }
    // Each case shares the tool's four general lines and differs in the buffer's name and the
    // reason at the end, which is the part that tells the user what to mend.
    for (const auto& [name, reason] : refused) {
        run = insertWith(name);
        EXPECT_EQ(run.exitCode, 1) << name;
        EXPECT_EQ(run.err,
                  "kvfilters: Error Opening Image File\n"
                  "kvfilters: Error loading Buffer; trying without\n"
                  "kvfilters: Error Opening Image File\n"
                  "kvfilters: Could not load buffer " +
                      name + tail + "kvfilters: cannot load buffer '" + name + "' (" +
                      bufferFile(name) + "): " + reason + "\n");
    }

    // A buffer of another layout, which the tool leaves aside in silence: a
    // 16-bit image over the 8-bit panorama.
    run = runProgram({"insert", "--hfov", "50", "--save-buffer", "eight", "-q", small, out});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The insert that saved "eight" had to succeed and wrote the output again, so it is removed a
    // second time for the final check.
    std::filesystem::remove(out);
    LoadedImage deep = read(small);
    LoadedImage wide;
    // 48 bits are three channels of 16. Width and height are those of the small view, so the
    // panorama comes out at 720 x 360 again and only the depth differs from the buffer: 4 x 8 = 32
    // bits against 4 x 16 = 64.
    ASSERT_EQ(allocatePixels(&wide, deep.record.width, deep.record.height, 48), 0);
    const std::string sixteen = folder_.path("sixteen.tif");
    ASSERT_EQ(writeImage(sixteen.c_str(), &wide.record), 0);
    run = runProgram({"insert", "--hfov", "50", "--load-buffer", "eight", "-q", sixteen, out});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "kvfilters: cannot merge buffer 'eight' (" + bufferFile("eight") +
                           "): the buffer holds 720 x 360 pixels of 32 bits, the panorama 720 x "
                           "360 pixels of 64 bits\n");

    // Saving: a name too long for the file system, and a buffer folder that
    // cannot be made; for insert and for extract (which saves its source).
    const std::string longName(250, 'n');
    // 250 characters pass the option's own check, which allows 255, so the failure comes later,
    // when the file name is put together. That is why the exit code is 1 and not 2.
    run = runProgram({"insert", "--hfov", "50", "--save-buffer", longName, "-q", small, out});
    EXPECT_EQ(run.exitCode, 1);
    // The limit is asked of the file system that holds the buffer folder, which exists by now from
    // the earlier saves. pathconf would return -1 for a missing folder.
    const long longest = ::pathconf(bufferFolder().c_str(), _PC_NAME_MAX);
    // With a limit of 255, the 7 characters of the prefix leave 248 for the name, fewer than the
    // 250 given. The message shows just the first 64 characters of the name, followed by dots.
    EXPECT_NE(run.err.find("kvfilters: cannot save buffer '" + longName.substr(0, 64) +
                           "...': the name is too long for the file system (at most " +
                           std::to_string(longest - 7) + " characters)\n"),
              std::string::npos)
        << run.err;
    {
        // The parent of the buffer folder does not exist, so creating the folder itself fails with
        // "No such file or directory". The block limits the changed TMPDIR to these two runs.
        ScopedEnv missing("TMPDIR", buffers_.path("no/such"));
        for (const std::string command : {"insert", "extract"}) {
            run = runProgram({command, "--hfov", "50", "--save-buffer", "x", "-q", small, out});
            EXPECT_EQ(run.exitCode, 1) << command;
            EXPECT_NE(run.err.find("kvfilters: cannot save buffer 'x': cannot create '" +
                                   buffers_.path("no/such/kvfilters-") +
                                   std::to_string(::geteuid()) + "': No such file or directory\n"),
                      std::string::npos)
                << run.err;
        }
    }
    // Holds for the insert and extract runs since the last removal; one of them writing its result
    // despite the failed buffer would leave the file here.
    EXPECT_FALSE(fileExists(out));
}

// A result with nothing in it is no success: refused before the tool runs,
// exit 2, no output.
TEST_F(InsertExtractCommands, ResultsThatCoverNothingExitTwo) {
    const std::string sample = writeSample();  // 720 x 360
    const std::string out = folder_.path("out.png");
    const std::string view =
        "kvfilters: cannot make the result: the view shows nothing of the panorama (see --hfov, "
        "--yaw, --pitch, --pano-format and --pano-hfov)\n";
    const std::string image =
        "kvfilters: cannot make the result: nothing of the image lands in the panorama (see "
        "--hfov, --yaw, --pitch, --pano-format and --pano-hfov)\n";
    // Each case puts the view and the panorama apart in angle. In the first, a view of 30 degrees
    // at yaw 120 spans 105 to 135 while the panorama of 180 degrees ends at 90; in the last, 60
    // degrees at yaw 150 start at 120, again beyond 90.
    const std::vector<std::string> cases[] = {
        {"extract", "--hfov", "30", "--yaw", "120", "--pano-hfov", "180", sample, out},
        {"extract", "--hfov", "30", "--pitch", "90", "--pano-format", "cylindrical", sample, out},
        {"extract", "--hfov", "60", "--yaw", "180", "--pano-format", "rectilinear", "--pano-hfov",
         "60", sample, out},
        {"insert", "--hfov", "60", "--pitch", "120", "--pano-format", "rectilinear", "--pano-hfov",
         "30", "--pano-size", "400x300", sample, out},
        {"insert", "--hfov", "60", "--yaw", "150", "--pano-hfov", "180", "--pano-size", "400x200",
         sample, out},
    };
    for (std::vector<std::string> args : cases) {
        args.push_back("-q");
        const test::RunResult run = runProgram(args);
        // In every case args[4] is the value of the second option, the yaw or pitch, which is
        // enough to name the case in a failure.
        EXPECT_EQ(run.exitCode, 2) << args[0] << " " << args[4];
        EXPECT_EQ(run.err, args[0] == "extract" ? view : image);
        EXPECT_FALSE(fileExists(out));
    }
    // Seeing a little is enough.
    const test::RunResult run = runProgram(
        {"extract", "-q", "--hfov", "30", "--yaw", "100", "--pano-hfov", "180", sample, out});
    // This view spans 85 to 115 degrees and the panorama ends at 90, so about 5 degrees of overlap
    // are left and the run succeeds.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(fileExists(out));
}

// A cropped panorama: a strip 1024 x 256 at top 224 of a full 1024 x 512,
// told by its GPano tags or by --pano-crop, shows its horizon where it is.
TEST_F(InsertExtractCommands, CroppedPanoramasKeepTheirHorizon) {
    LoadedImage full;
    ASSERT_EQ(makeSample(&full, 1024), 0);
    const std::string fullPath = folder_.path("full.png");
    ASSERT_EQ(writeImage(fullPath.c_str(), &full.record), 0);
    // Fields in order: full width and height, left, top, then the strip's own width and height.
    // The strip holds rows 224 to 479. The full panorama's horizon is at row 256, which is row 32
    // of the strip and not its middle, row 128.
    const PanoramaArea strip{1024, 512, 0, 224, 1024, 256};
    LoadedImage cut;
    ASSERT_EQ(allocatePixels(&cut, 1024, 256, full.record.bitsPerPixel), 0);
    // Copies whole rows. Width and depth are the same in both images, so one row of the strip has
    // as many bytes as one of the full panorama.
    for (int32_t y = 0; y < 256; ++y)
        std::memcpy(cut.pixels() + std::size_t(y) * cut.record.bytesPerLine,
                    full.pixels() + std::size_t(224 + y) * full.record.bytesPerLine,
                    std::size_t(cut.record.bytesPerLine));
    const std::string plain = folder_.path("plain.png"), tagged = folder_.path("tagged.png");
    // Written before the tags are set and without metadata, so plain.png has the same pixels as
    // tagged.png but says nothing of its place in the full panorama.
    ASSERT_EQ(writeImage(plain.c_str(), &cut.record), 0);
    tagEquirectangular(&cut.meta, strip);
    ASSERT_EQ(writeImage(tagged.c_str(), &cut.record, &cut.meta), 0);
    EXPECT_NE(runProgram({"info", tagged})
                  .out.find("  panorama: equirectangular, 1024 x 256 at 0,224 of 1024 x 512\n"),
              std::string::npos);

    // A view into the strip, looking down and to the left, as from the full panorama.
    const std::vector<std::string> view = {"-q",      "--hfov",  "50",      "--yaw",
                                           "-30",     "--pitch", "-35",     "--size",
                                           "160x120", "-i",      "bilinear"};
    // Renders the same view from whichever panorama is named; more carries the options that
    // differ. Each call overwrites the one output file, which is harmless because the image is
    // read into memory before returning.
    auto extract = [&](const std::string& pano, std::vector<std::string> more) {
        const std::string out = folder_.path("view.png");
        std::vector<std::string> args = {"extract"};
        args.insert(args.end(), view.begin(), view.end());
        args.insert(args.end(), more.begin(), more.end());
        args.insert(args.end(), {pano, out});
        const test::RunResult run = runProgram(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return read(out);
    };
    const LoadedImage truth = extract(fullPath, {});
    // Mean absolute difference over all data bytes of truth. It relies on both images having the
    // same size and depth, which the fixed --size and the common source depth provide.
    auto difference = [&](const LoadedImage& image) {
        double sum = 0.0;
        for (int64_t i = 0; i < truth.record.dataSize; ++i)
            sum += std::abs(image.pixels()[i] - truth.pixels()[i]);
        return sum / double(truth.record.dataSize);
    };
    EXPECT_LT(difference(extract(tagged, {})), 0.5);
    // The option gives left, top, full width and full height; the strip's own 1024 x 256 comes
    // from the image.
    EXPECT_LT(difference(extract(plain, {"--pano-crop", "0,224,1024,512"})), 0.5);
    // The control case: taken as centred, the strip has its horizon at row 128 instead of 32.
    // These 96 rows are almost 34 degrees, so the difference must be large, which shows that the
    // two checks above can fail.
    EXPECT_GT(difference(extract(plain, {})), 10.0) << "an untold strip lies on the horizon";

    // Inserted into the strip: the rows of the full panorama, tagged as the strip.
    const std::string piece = folder_.path("piece.png");
    ASSERT_EQ(runProgram({"extract", "-q", "--hfov", "60", "--pitch", "-30", "--size", "200x150",
                          fullPath, piece})
                  .exitCode,
              0);
    const std::string intoFull = folder_.path("into-full.png"),
                      intoStrip = folder_.path("into-strip.png");
    ASSERT_EQ(runProgram({"insert", "-q", "--hfov", "60", "--pitch", "-30", "--pano-size",
                          "1024x512", piece, intoFull})
                  .exitCode,
              0);
    test::RunResult run =
        runProgram({"insert", "-q", "--hfov", "60", "--pitch", "-30", "--pano-size", "1024x256",
                    "--pano-crop", "0,224,1024,512", piece, intoStrip});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const LoadedImage a = read(intoFull), b = read(intoStrip);
    ASSERT_EQ(b.record.height, 256);
    // Row y of the strip is compared with row 224 + y of the full panorama. Both are 1024 columns
    // for 360 degrees, so their pixels fall on the same directions and must agree exactly, not
    // just closely.
    EXPECT_EQ(test::rowsDiffering(b, a, 224), 0);
    // The piece was given no crop of its own; the position reported here comes from the
    // --pano-crop of the insert.
    EXPECT_NE(runProgram({"info", intoStrip})
                  .out.find("  panorama: equirectangular, 1024 x 256 at 0,224 of 1024 x 512\n"),
              std::string::npos);
    // A crop that does not fit is refused.
    run = runProgram({"extract", "-q", "--hfov", "50", "--pano-crop", "0,300,1024,512", plain,
                      folder_.path("x.png")});
    // 300 + 256 = 556 rows would be needed, but the full panorama has 512.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err,
              "kvfilters: --pano-crop: a panorama of 1024 x 256 at 0,300 does not fit a "
              "full one of 1024 x 512\n");
}

// What the tool would refuse about the geometry is refused before it runs:
// the fields of view each projection allows, and (once the image's size is
// known) the fisheye limit, the frame to cut and the panorama's size.
TEST_F(InsertExtractCommands, GeometryRefusalsExitTwoWithTheMessageAndNoOutput) {
    const std::string sample = writeSample();  // 720 x 360
    const std::string out = folder_.path("out.png");
    // Many values sit on the edge of what is allowed: 360 is refused for stereographic, whose
    // range ends below it, while fisheye includes 360 and is tried with 360.5. A cut frame of 721
    // is one column more than the image has, and 1000 x 1000 is one pixel more than 999999.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"insert", "--hfov", "200", sample, out},
         "kvfilters: --hfov: expected a number above 0 and below 180 for --format rectilinear, "
         "got '200'\n"},
        {{"extract", "--hfov", "60", "--pano-format", "rectilinear", "--pano-hfov", "190", sample,
          out},
         "kvfilters: --pano-hfov: expected a number above 0 and below 180 for --pano-format "
         "rectilinear, got '190'\n"},
        {{"extract", "--format", "orthographic", "--hfov", "181", sample, out},
         "kvfilters: --hfov: expected a number above 0 and at most 180 for --format orthographic, "
         "got '181'\n"},
        {{"extract", "--format", "stereographic", "--hfov", "360", sample, out},
         "kvfilters: --hfov: expected a number above 0 and below 360 for --format stereographic, "
         "got '360'\n"},
        {{"extract", "--format", "fisheye", "--hfov", "360.5", sample, out},
         "kvfilters: --hfov: expected a number above 0 and at most 360 for --format fisheye, "
         "got '360.5'\n"},
        {{"extract", "--hfov", "60", "--pano-hfov", "400", sample, out},
         "kvfilters: --pano-hfov: expected a number above 0 and at most 360 for --pano-format "
         "equirect, got '400'\n"},
        {{"extract", "--hfov", "60", "--pano-format", "transverse-mercator", "--pano-hfov", "180",
          sample, out},
         "kvfilters: --pano-hfov: expected a number above 0 and below 180 for --pano-format "
         "transverse-mercator, got '180'\n"},
        // Two planes at 40 degrees reach 88 degrees beyond axes 20 degrees
        // off the centre; the side edges of three at 60 lie beyond the
        // middle plane's seams at 30 degrees.
        {{"extract", "--hfov", "60", "--pano-format", "two-plane", "--pano-param", "40",
          "--pano-hfov", "216", sample, out},
         "kvfilters: --pano-hfov: expected a number above 0 and below 216 for --pano-format "
         "two-plane, got '216'\n"},
        {{"extract", "--hfov", "60", "--pano-format", "three-plane", "--pano-param", "60",
          "--pano-hfov", "60", sample, out},
         "kvfilters: --pano-hfov: expected a number above 60 and below 296 for "
         "--pano-format three-plane, got '60'\n"},
        {{"extract", "--hfov", "60", "--pano-param", "30", sample, out},
         "kvfilters: --pano-param: expected no parameters for --pano-format equirect, got '30'\n"},
        {{"extract", "--hfov", "60", "--pano-format", "albers", "--pano-param", "20,95", sample,
          out},
         "kvfilters: --pano-param: expected one or two standard parallels, each a number from "
         "-90 to 90, for --pano-format albers, got '20,95'\n"},
        {{"extract", "--hfov", "60", "--pano-format", "two-plane", "--pano-param", "0.5", sample,
          out},
         "kvfilters: --pano-param: expected a plane angle, a number from 1 to 179, for "
         "--pano-format two-plane, got '0.5'\n"},
        {{"insert", "--hfov", "60", "--cut-frame", "100x100", sample, out},
         "kvfilters: --cut-frame: only a circular fisheye (--format fisheye-circular) is cut\n"},
        {{"insert", "--format", "fisheye-circular", "--hfov", "150", "--cut-frame", "721x100",
          sample, out},
         "kvfilters: the cut frame 721 x 100 is larger than the image (720 x 360)\n"},
        {{"extract", "--hfov", "60", "--size", "1000x1000", "--max-pixels", "999999", sample, out},
         "kvfilters: cannot make the result: 1000 x 1000 pixels are more than --max-pixels "
         "allows (999999)\n"},
        {{"insert", "--hfov", "60", "--pano-size", "3000x1500", "--max-pixels", "4000000", sample,
          out},
         "kvfilters: cannot make the result: 3000 x 1500 pixels are more than --max-pixels "
         "allows (4000000)\n"},
        // Without --pano-size the image keeps its resolution: 720 pixels of
        // 5 degrees make a panorama 51840 x 25920.
        {{"insert", "--hfov", "5", sample, out},
         "kvfilters: cannot make the result: 51840 x 25920 pixels are more than --max-pixels "
         "allows (1000000000)\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("-q");
        const test::RunResult run = runProgram(args);
        EXPECT_EQ(run.exitCode, 2) << c.message;
        EXPECT_EQ(run.err, c.message);
        EXPECT_TRUE(run.out.empty());
        // Checked within the loop, as all cases name the same output, so that a file written by
        // mistake is reported with the case that made it first.
        EXPECT_FALSE(fileExists(out));
    }
}

TEST_F(InsertExtractCommands, BadOptionsExitTwoBeforeAnyWork) {
    // The sample is a valid image, so the refusals below are due to the options and not to an
    // unreadable input.
    const std::string sample = writeSample();
    const std::string out = folder_.path("out.png");
    // The smallest field of view, 1e-300, would ask for an immense panorama. The expected message
    // shows dimensions that still fit a signed 32-bit integer and keep the 2:1 shape, while their
    // product needs 64 bits to be compared with the limit.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"extract", sample, out}, "kvfilters: option '--hfov' is required\n"},
        {{"insert", "--hfov", "0", sample, out},
         "kvfilters: --hfov: expected a number above 0 and below 180 for --format rectilinear, "
         "got '0'\n"},
        {{"extract", "--hfov", "60", "--format", "albers", sample, out},
         "kvfilters: --format: expected a view projection (see --help), got 'albers'\n"},
        {{"extract", "--hfov", "60", "--pano-format", "mirror", sample, out},
         "kvfilters: --pano-format: expected a panorama projection (see --help), got 'mirror'\n"},
        {{"extract", "--hfov", "60", "--pano-format", "9", sample, out},
         "kvfilters: --pano-format: expected a panorama projection (see --help), got '9'\n"},
        {{"insert", "--hfov", "60", "--save-buffer", "../up", sample, out},
         "kvfilters: --save-buffer: expected a plain file name of at most 255 characters, got "
         "'../up'\n"},
        // A field of view so small that the panorama would be too large to make.
        {{"insert", "--hfov", "1e-300", sample, out},
         "kvfilters: cannot make the result: 2147483640 x 1073741820 pixels are more than "
         "--max-pixels allows (1000000000)\n"},
        {{"insert", "--hfov", "60", "--blend", "--paste", sample, out},
         "kvfilters: --blend and --paste exclude each other\n"},
        {{"insert", "--hfov", "60", "--colour", "all", sample, out},
         "kvfilters: --colour: expected none, image, buffer or both, got 'all'\n"},
        {{"insert", "--hfov", "60", "--background", "0,0,256", sample, out},
         "kvfilters: --background: expected a colour (black, white, grey, gray, red, green, "
         "blue, yellow, cyan, magenta, #RRGGBB or R,G,B from 0 to 255), got '0,0,256'\n"},
        {{"extract", "--hfov", "60", "--quality", "101", sample, out},
         "kvfilters: --quality: expected a whole number from 1 to 100, got '101'\n"},
    };
    for (const auto& c : cases) {
        const test::RunResult run = runProgram(c.args);
        EXPECT_EQ(run.exitCode, 2) << c.message;
        EXPECT_EQ(run.err, c.message);
        EXPECT_TRUE(run.out.empty());
    }
    EXPECT_FALSE(fileExists(out));
    // Not even the user's buffer folder may exist after these runs. The check works because
    // nothing earlier in this test saves a buffer.
    EXPECT_TRUE(buffers_.entries().empty());

    // The demo's largest image, its sample, must fit --max-pixels before it
    // makes its folder.
    const std::string demo = folder_.path("demo");
    // A sample 400 wide is 200 high, 80000 pixels, one more than the limit of 79999.
    const test::RunResult run =
        runProgram({"demo", "--sample-width", "400", "--max-pixels", "79999", "-q", demo});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err,
              "kvfilters: cannot make the result: 400 x 200 pixels are more than --max-pixels "
              "allows (79999)\n");
    EXPECT_FALSE(fileExists(demo));
}

TEST_F(InsertExtractCommands, NumbersAndNamesOfProjectionsAgree) {
    const std::string sample = writeSample();
    const std::string byName = folder_.path("name.png"), byNumber = folder_.path("number.png");
    // Renders the same small view twice, differing only in how the projection is given. The first
    // pair spells out its type because the type of the list is deduced from it; the second can
    // then be plain braces.
    for (const auto& [format, out] :
         {std::pair<std::string, std::string>{"stereographic", byName}, {"10", byNumber}}) {
        const test::RunResult run = runProgram(
            {"extract", "--format", format, "--hfov", "120", "--size", "24x24", "-q", sample, out});
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }
    // Compares the files byte for byte, not just the pixels, so whatever is written into them must
    // not depend on the output's name or the time.
    EXPECT_EQ(test::readFile(byName), test::readFile(byNumber));
}

TEST_F(InsertExtractCommands, DemoWritesItsFilesAndRemovesItsBuffer) {
    const std::string demo = folder_.path("demo");
    const test::RunResult run = runProgram({"demo", "--sample-width", "1000", "-q", demo});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> lines;
    // Splits the output at newlines. For "a\nb\n" it yields "a" and "b", and the position then
    // equals the size, which ends the loop without an empty last entry.
    for (std::size_t at = 0; at < run.out.size();) {
        const std::size_t end = run.out.find('\n', at);
        lines.push_back(run.out.substr(at, end - at));
        at = end + 1;
    }
    // Fatal, since with no lines at all the loop below would pass without having checked anything.
    ASSERT_GE(lines.size(), 5u);
    for (const std::string& line : lines) {
        // A line is a path, two spaces and a description. Without the two spaces find returns npos
        // and the whole line is taken as the path.
        const std::string path = line.substr(0, line.find("  "));
        // A search backwards that starts at position 0 can only match there, so a result of 0
        // means the path begins with the demo's folder.
        EXPECT_EQ(path.rfind(demo + "/", 0), 0u) << line;
        EXPECT_TRUE(fileExists(path)) << line;
    }
    // The demo was asked for a sample 1000 wide; its panorama is half that, with alpha.
    LoadedImage pano = read(demo + "/panorama.png");
    EXPECT_EQ(pano.record.width, 500);
    EXPECT_EQ(pano.record.height, 250);
    EXPECT_EQ(pano.record.bitsPerPixel, 32);

    // The corrected view is the view again, the distorted one is not.
    LoadedImage view = read(demo + "/view-1.png");
    const auto difference = [&view](const LoadedImage& other) {
        double sum = 0;
        const ImageRecord& r = view.record;
        EXPECT_EQ(other.record.width, r.width);
        EXPECT_EQ(other.record.height, r.height);
        // An eighth is left out on every side. A width of 500, for example, gives columns 62 to
        // 436, that is 375, and the divisor's 500 * 3 / 4 is 375 too.
        for (int32_t y = r.height / 8; y < r.height * 7 / 8; ++y)
            for (int32_t x = r.width / 8; x < r.width * 7 / 8; ++x)
                for (int c = 0; c < 3; ++c) {
                    // The view's row length is used for both images, which holds as long as the
                    // other has the same width and also 3 bytes per pixel.
                    const int64_t at = int64_t(y) * r.bytesPerLine + 3 * x + c;
                    sum += std::abs(view.pixels()[at] - other.pixels()[at]);
                }
        return sum / (3.0 * (r.width * 3 / 4) * (r.height * 3 / 4));
    };
    const double distorted = difference(read(demo + "/view-1-barrel.png"));
    const double corrected = difference(read(demo + "/view-1-corrected.png"));
    // Compares the two differences with each other, so a lens effect too weak to notice would fail
    // here even if the correction were perfect.
    EXPECT_GT(distorted, 5 * corrected);
    EXPECT_LT(corrected, 5.0);  // two resamplings of thin lines and letters
    // The demo joins its views through a buffer, so the folder must exist, and it must be empty
    // again once the demo has ended.
    EXPECT_TRUE(bufferFiles().empty());

    // Without its buffer the panorama would hold the last view alone: the
    // demo stops there.
    ScopedEnv missing("TMPDIR", buffers_.path("no/such"));
    const test::RunResult stopped =
        runProgram({"demo", "--sample-width", "400", "-q", folder_.path("demo-2")});
    EXPECT_EQ(stopped.exitCode, 1);
    // The search starts after the buffer's name, so the name the demo chooses is left open and
    // only the reason and the folder are fixed.
    EXPECT_NE(stopped.err.find("': cannot create '" + buffers_.path("no/such/kvfilters-")),
              std::string::npos)
        << stopped.err;
}

}  // namespace
}  // namespace kv::cli
