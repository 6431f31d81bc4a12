// kvfilters host, run as the built program with the built module, against the
// same tools run directly by their own commands.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "kvfilters/version.h"
#include "kvfilters/assembly/adjust.h"
#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/core/turn_view_prefs.h"
#include "kvfilters/filters/correct.h"
#include "kvfilters/host/prefs_store.h"
#include "kvfilters/io/image_io.h"

// The host runs the built module: without one (-DKVFILTERS_BUILD_MODULE=OFF)
// there is nothing to test.
#ifdef KV_MODULE_PATH
namespace kv::cli {
namespace {

using test::runProgram;
using test::RunResult;

// A smooth pattern of 8 or 16 bits, with alpha when asked. 16-bit samples are
// values of the host's scale 0..32768 brought to 0..65535, (h * 65535 +
// 16384) >> 15, so that the host holds them without loss.
LoadedImage pattern(int32_t w, int32_t h, int32_t bitsPerPixel) {
    LoadedImage image;
    // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that returns
    // void. The same holds for the other helpers here that return an image or a path.
    EXPECT_EQ(allocatePixels(&image, w, h, bitsPerPixel), 0);
    const PixelLayout& layout = *findPixelLayout(bitsPerPixel);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int32_t k = 0; k < layout.samplesPerPixel; ++k) {
                // Column, row and sample each move the value by their own amount, so a shifted,
                // flipped or channel-swapped result does not match. The sum can pass 1 near the
                // lower right corner: at 40 x 30, x = 39, y = 29, k = 2 gives 0.1 + 0.6825 + 0.145
                // + 0.1 = 1.0275, which the next line folds back to 0.0275.
                const double t = 0.1 + 0.7 * x / w + 0.15 * y / h + 0.05 * k;
                const double v = t - std::floor(t);
                // The coordinates are widened to 64 bits before they are multiplied, so the offset
                // does not overflow for large images.
                unsigned char* p = image.pixels() + int64_t{y} * image.record.bytesPerLine +
                                   int64_t{x} * layout.bytesPerPixel + k * layout.bytesPerSample;
                if (layout.bytesPerSample == 1) {
                    *p = static_cast<unsigned char>(255 * v);
                } else {
                    // v = 0.5 gives host = 16384 and s = (16384 * 65535 + 16384) >> 15 = 32768. As
                    // v stays below 1, host is at most 32767 and the product fits in 32 unsigned
                    // bits.
                    const uint32_t host = static_cast<uint32_t>(32768 * v);
                    const uint16_t s = static_cast<uint16_t>((host * 65535 + 16384) >> 15);
                    // Copied as bytes, since p is only a byte position in the block and is not
                    // used as a pointer to uint16_t.
                    std::memcpy(p, &s, 2);
                }
            }
    return image;
}

// The settings file of the built program, given the stored options of one
// tool: written by this process under its own name, then copied to the
// program's name.
class HostCommand : public ::testing::Test {
  protected:
    // INDEX says which tool's options are stored, and OPTIONS must point to the record type that
    // belongs to it. Call this before runProgram, because the program reads the copied file when
    // it runs.
    void store(int32_t index, const void* options) {
        GeneralPrefs general;
        resetPrefs(&general);
        writePrefs(options, index);
        std::string own;
        prefsPath(&own);
        // Both files lie in the same folder and differ only in their base name, which for the
        // program comes from KV_CLI_PATH.
        const std::filesystem::path programs =
            std::filesystem::path(own).parent_path() / (programBaseName(KV_CLI_PATH) + ".prf");
        // Without overwrite_existing the second store() of a test would throw, as the loop over
        // the filters calls it once for each case in one folder.
        std::filesystem::copy_file(own, programs,
                                   std::filesystem::copy_options::overwrite_existing);
    }

    // Returns the path so that a call can stand directly where the path is needed. A second call
    // with the same name replaces the input of the case before.
    std::string write(const char* name, const LoadedImage& image) {
        const std::string path = folder.path(name);
        EXPECT_EQ(writeImage(path.c_str(), &image.record), 0);
        return path;
    }

    // The direct command's result, centred into IN's size and pixel size, as
    // the host's image shows a result of another size.
    LoadedImage centred(const std::string& direct, const ImageRecord& in) {
        // FULL has the size that the direct command chose, SHOWN the size of the host's input. A
        // 30 x 20 result in a 40 x 30 image, for example, sits 5 pixels in from each side.
        LoadedImage full, shown;
        EXPECT_EQ(readImage(direct.c_str(), &full), 0);
        EXPECT_EQ(allocatePixels(&shown, in.width, in.height, in.bitsPerPixel), 0);
        EXPECT_EQ(copyCentred(&shown.record, &full.record), 0);
        return shown;
    }

    // Passes when no sample differs by more than TOLERANCE, which is counted in steps of the
    // sample's own size. The ASSERT lines leave only this helper, and the calling test goes on
    // after them.
    void expectSame(const std::string& path, const LoadedImage& expected, int tolerance = 0) {
        LoadedImage written;
        ASSERT_EQ(readImage(path.c_str(), &written), 0) << path;
        // Size and depth must agree before the loop, which uses the expected image's dataSize to
        // index both blocks.
        ASSERT_EQ(written.record.width, expected.record.width);
        ASSERT_EQ(written.record.height, expected.record.height);
        ASSERT_EQ(written.record.bitsPerPixel, expected.record.bitsPerPixel);
        const PixelLayout& layout = *findPixelLayout(expected.record.bitsPerPixel);
        // Only the largest difference is kept, so a wrong image gives one failure and not one for
        // each sample.
        int worst = 0;
        for (int64_t i = 0; i < expected.record.dataSize; i += layout.bytesPerSample) {
            int a, b;
            if (layout.bytesPerSample == 1) {
                a = written.pixels()[i];
                b = expected.pixels()[i];
            } else {
                // Samples that are not one byte wide are read as two bytes, so this comparison
                // suits 8-bit and 16-bit images but not float ones.
                uint16_t s, t;
                std::memcpy(&s, written.pixels() + i, 2);
                std::memcpy(&t, expected.pixels() + i, 2);
                a = s;
                b = t;
            }
            worst = std::max(worst, std::abs(a - b));
        }
        EXPECT_LE(worst, tolerance) << path;
    }

    // Must be declared before appdata, whose initializer asks for its root. Members are destroyed
    // in reverse order, so the environment objects go first and the folder last.
    test::TempFolder folder;
    test::ScopedEnv appdata{"APPDATA", folder.root()};
    test::ScopedEnv module{"KVFILTERS_MODULE", nullptr};
};

// One tool's options said twice: as the stored record that the host reads and as words for the
// tool's own command. The two must be changed together, or the images compared come from different
// settings. The words leave out -q and the paths, which the test appends.
struct FilterCase {
    const char* filter;
    int32_t index;                       // settings index of the options
    std::function<void(void*)> options;  // the stored options
    std::vector<std::string> direct;     // the same options for the tool's own command
    int32_t inWidth, inHeight;
};

// A first run of extract shows the panorama; one whose stored view looks past
// the panorama fails with the tool's message and leaves no OUT.
TEST_F(HostCommand, ExtractShowsSomethingOnFirstRunAndFailsOnNothing) {
    const std::string in = write("in.tif", pattern(80, 40, 24));
    const std::string out = folder.path("out.tif");
    // Nothing has called store() yet in this test, which is what makes this a first run.
    RunResult run = runProgram({"host", "extract", "-q", in, out});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    LoadedImage view;
    ASSERT_EQ(readImage(out.c_str(), &view), 0);
    // Counts the bytes that are not zero. For an 80 x 40 view of 24 bits, more than 4800 of the
    // 9600 must be lit, so a black or mostly black view fails.
    int64_t lit = 0;
    for (int64_t i = 0; i < view.record.dataSize; ++i) lit += view.pixels()[i] != 0;
    EXPECT_GT(lit, view.record.dataSize / 2);

    // The file of the first run has to go, or the last check would find it and say nothing about
    // the second run.
    std::filesystem::remove(out);
    alignas(8) static unsigned char record[sizeof(AdjustPrefs)];
    auto* a = reinterpret_cast<AdjustPrefs*>(record);
    // The defaults come first, as they would overwrite the fields set below.
    setFirstRunAdjustDefaults(a);
    a->mode = kAdjustExtract;
    // The view covers 30 degrees around yaw 120, that is 105 to 135, while a panorama of 180
    // degrees reaches only from -90 to 90. No part of the view falls on it.
    a->image.hfov = 30;
    a->image.yaw = 120;
    a->pano.hfov = 180;
    store(kPrefsExtract, record);
    run = runProgram({"host", "extract", "-q", in, out});
    EXPECT_EQ(run.exitCode, 1);
    // rfind with position 0 can match only at the start, so a result of 0 means that the output
    // begins with this line. More text may follow it.
    EXPECT_EQ(run.err.rfind(std::string("kvfilters: ") + kExtractShowsNothing + "\n", 0), 0u)
        << run.err;
    EXPECT_FALSE(test::fileExists(out));
}

TEST_F(HostCommand, EachFilterMakesWhatItsToolsCommandMakes) {
    // One buffer serves all the option types below, so AdjustPrefs must be at least as large as
    // each of the others. The alignment allows the casts to those types.
    alignas(8) static unsigned char record[sizeof(AdjustPrefs)];
    const FilterCase cases[] = {
        {"remap",
         kPrefsRemap,
         [](void* o) {
             // The value 1 in the record is what the command line calls cylindrical. The source
             // projection is left at its default here but spelled out as normal in the words.
             auto* r = static_cast<RemapPrefs*>(o);
             setRemapDefaults(r);
             r->to = 1;
             r->hfov = 120;
         },
         {"remap", "--from", "normal", "--to", "cylindrical", "--hfov", "120"},
         40,
         30},
        {"perspect",
         kPrefsPerspective,
         [](void* o) {
             // The result is smaller than the 40 x 30 input on purpose, so that the case also
             // covers how the host centres it.
             auto* p = static_cast<PerspectivePrefs*>(o);
             setPerspectiveDefaults(p);
             p->hfov = 70;
             p->turnX = 12;
             p->turnY = -7;
             p->rotate = 5;
             p->width = 30;
             p->height = 20;
         },
         {"perspective", "--hfov", "70", "--turn", "12,-7", "--rotate", "5", "--size", "30x20"},
         40,
         30},
        {"correct",
         kPrefsCorrect,
         [](void* o) {
             auto* c = static_cast<CorrectPrefs*>(o);
             std::memset(c, 0, sizeof *c);
             setCorrectDefaults(c);
             c->radial = 1;
             for (auto& channel : c->radial_params) {
                 channel[0] = 0.9;
                 channel[2] = 0.1;
             }
             // The third channel differs from the other two, so a host that handed one channel's
             // values to all three would not match the direct result.
             c->radial_params[2][0] = 0.95;
         },
         {"correct", "--settings", "SETTINGS"},
         40,
         30},
        {"extract",
         kPrefsExtract,
         [](void* o) {
             // The direct words say nothing about the panorama, so format 4 and 360 degrees must
             // agree with what the extract command assumes by itself.
             auto* a = static_cast<AdjustPrefs*>(o);
             setAdjustDefaults(a);
             a->mode = kAdjustExtract;
             a->image.format = 0;
             a->image.hfov = 60;
             a->image.yaw = 20;
             a->image.width = 30;
             a->image.height = 20;
             a->pano.format = 4;
             a->pano.hfov = 360;
         },
         {"extract", "--hfov", "60", "--yaw", "20", "--size", "30x20"},
         80,
         40},
        {"insert",
         kPrefsInsert,
         [](void* o) {
             // The 36 x 18 panorama is centred in the 40 x 30 input with 2 columns free at each
             // side and 6 rows free above and below.
             auto* a = static_cast<AdjustPrefs*>(o);
             setAdjustDefaults(a);
             a->mode = kAdjustInsert;
             a->image.format = 0;
             a->image.hfov = 50;
             a->image.yaw = 15;
             a->pano.format = 4;
             a->pano.hfov = 120;
             a->pano.width = 36;
             a->pano.height = 18;
         },
         {"insert", "--hfov", "50", "--yaw", "15", "--pano-hfov", "120", "--pano-size", "36x18"},
         40,
         30},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.filter);
        // The record types differ in size, so bytes of the previous case could otherwise stay
        // behind a shorter one.
        std::memset(record, 0, sizeof record);
        c.options(record);
        store(c.index, record);
        const LoadedImage input = pattern(c.inWidth, c.inHeight, 24);
        const std::string in = write("in.tif", input);
        // A copy, because the cases are const and the placeholder word is replaced below.
        std::vector<std::string> direct = c.direct;
        for (std::string& word : direct)
            if (word == "SETTINGS") {
                // The correct command takes its options from a file, which here holds the raw
                // bytes of the same record that the host gets from its settings.
                word = folder.path("correct.settings");
                test::writeFile(
                    word, std::string(reinterpret_cast<const char*>(record), sizeof(CorrectPrefs)));
            }
        const std::string expected = folder.path("direct.tif");
        direct.insert(direct.end(), {"-q", in, expected});
        const RunResult own = runProgram(direct);
        ASSERT_EQ(own.exitCode, 0) << own.err;

        const std::string out = folder.path("out.tif");
        const RunResult hosted = runProgram({"host", c.filter, "-q", in, out});
        ASSERT_EQ(hosted.exitCode, 0) << hosted.err;
        EXPECT_EQ(hosted.out, "");
        // No tolerance is given: at 8 bits a sample the host's image must equal the centred direct
        // one exactly.
        expectSame(out, centred(expected, input.record));
    }
}

// Perspective at the image's own size, for the runs below.
class HostPerspective : public HostCommand {
  protected:
    // The base class is complete before this body runs, so store() already has its folder and
    // environment. googletest builds a new fixture for each test, so each starts from these
    // options. The record and the words in DIRECT must keep saying the same. At 40 x 30 the result
    // has the size of the patterns used below, and no centring is needed.
    HostPerspective() {
        setPerspectiveDefaults(&options);
        options.hfov = 70;
        options.turnX = 12;
        options.turnY = -7;
        options.width = 40;
        options.height = 30;
        store(kPrefsPerspective, &options);
        direct = {"perspective", "--hfov", "70", "--turn", "12,-7", "--size", "40x30", "-q"};
    }
    // Works on a copy of DIRECT, so it can be called repeatedly, and returns the output path, so
    // the result of one call can be the input of the next.
    std::string runDirect(const std::string& in, const char* name) {
        const std::string out = folder.path(name);
        std::vector<std::string> args = direct;
        args.insert(args.end(), {in, out});
        const RunResult run = runProgram(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return out;
    }

    PerspectivePrefs options{};
    std::vector<std::string> direct;
};

TEST_F(HostPerspective, RepeatRunsTheFilterAgainOnItsResult) {
    LoadedImage input = pattern(40, 30, 24);
    const std::vector<unsigned char> profile = test::makeIccProfile();
    input.setIccProfile(profile.data(), profile.size());
    const std::string in = write("in.tif", input);
    // The expected image comes from two separate direct runs, the second reading what the first
    // wrote.
    const std::string twice = runDirect(runDirect(in, "once.tif"), "twice.tif");
    const std::string out = folder.path("out.tif");
    // The filter is called perspective here and perspect in the other tests; the host has to
    // accept both names.
    const RunResult run = runProgram({"host", "perspective", "--repeat", "-q", in, out});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    LoadedImage expected;
    ASSERT_EQ(readImage(twice.c_str(), &expected), 0);
    expectSame(out, expected);
    LoadedImage written;
    ASSERT_EQ(readImage(out.c_str(), &written), 0);
    EXPECT_EQ(written.icc, profile);  // the image keeps its profile
}

TEST_F(HostPerspective, SixteenBitsAndLayersAndOddTiles) {
    struct Case {
        int32_t bitsPerPixel;
        std::vector<std::string> options;
        int tolerance;  // the host's 16-bit scale holds every other value
    };
    // The tolerance of 1 follows from the scale used in pattern(): host value 0 becomes 0 and 1
    // becomes (65535 + 16384) >> 15 = 2, so a direct result of 1 can only come back as 0 or 2. The
    // tile sizes are chosen to leave remainders: 7 leaves 5 of the 40 columns, and 11 x 13 leaves
    // 7 columns and 4 rows.
    const Case cases[] = {
        {24, {"--tile", "7x3"}, 0},
        {48, {}, 1},
        {48, {"--depth", "16", "--tile", "1x5"}, 1},
        {64, {"--layer", "--tile", "11x13"}, 1},
        {32, {"--layer"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bitsPerPixel);
        const LoadedImage input = pattern(40, 30, c.bitsPerPixel);
        const std::string in = write("in.tif", input);
        LoadedImage expected;
        ASSERT_EQ(readImage(runDirect(in, "direct.tif").c_str(), &expected), 0);
        const bool layer = findPixelLayout(c.bitsPerPixel)->alphaOffset != 0;
        if (layer) {
            // The host's transparency stays as it was.
            const PixelLayout& layout = *findPixelLayout(c.bitsPerPixel);
            // Alpha is the first sample of a pixel, so each step replaces just that one: at 64
            // bits, 2 of every 8 bytes. The colours stay those of the direct run.
            for (int64_t p = 0; p < expected.record.dataSize; p += layout.bytesPerPixel)
                std::memcpy(expected.pixels() + p, input.pixels() + p,
                            size_t(layout.bytesPerSample));
        }
        const std::string out = folder.path("out.tif");
        std::vector<std::string> args = {"host", "perspect", "-q", in, out};
        // The options follow the two paths, so the host must also take options that come after its
        // operands.
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult run = runProgram(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        expectSame(out, expected, c.tolerance);
    }
}

TEST_F(HostPerspective, ResultCodesAndRefusalsAreReportedInWords) {
    const std::string in = write("in.png", pattern(40, 30, 24));
    const std::string out = folder.path("out.png");
    // An empty ERR stands for a message whose end is the system loader's own text, of which only
    // the start is compared.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    };
    // Exit code 1 belongs to a filter that ran and failed, 2 to a request refused before that: a
    // module, filter name or option that cannot be used.
    const Case cases[] = {
        {{"host", "perspect", "--tile", "0x0", "-q", in, out},
         1,
         "kvfilters: cpyPsToBuf: filterBadParameters\n"
         "kvfilters: Perspect...: the filter refused the host's parameters (result -30100, "
         "filterBadParameters)\n"},
        {{"host", "remap", "--module", KV_PARTIAL_MODULE_PATH, "-q", in, out},
         2,
         std::string("kvfilters: plug-in module '") + KV_PARTIAL_MODULE_PATH +
             "' lacks the entry point PluginMainRemap\n"},
        {{"host", "blur", "-q", in, out},
         2,
         "kvfilters: FILTER: expected extract, insert, correct, remap or perspect, got 'blur'\n"},
        {{"host", "remap", "--module", folder.path("none.so"), "-q", in, out}, 2, ""},
        {{"host", "perspect", "--depth", "12", "-q", in, out},
         2,
         "kvfilters: --depth: expected 8 or 16, got '12'\n"},
    };
    for (const Case& c : cases) {
        const RunResult run = runProgram(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.args[1] << " " << run.err;
        if (!c.err.empty()) {
            EXPECT_EQ(run.err, c.err);
        } else {
            EXPECT_EQ(run.err.rfind("kvfilters: cannot load plug-in module '", 0), 0u) << run.err;
        }
        // OUT is not removed between the cases, so it must be missing after each one for the next
        // check to mean anything.
        EXPECT_FALSE(test::fileExists(out));
    }

    // The module's entry point that exists runs, and changes nothing.
    const RunResult partial =
        runProgram({"host", "correct", "--module", KV_PARTIAL_MODULE_PATH, "-q", in, out});
    EXPECT_EQ(partial.exitCode, 0) << partial.err;
    // The input is read back from its file, so both sides of the comparison have gone through the
    // same reader.
    LoadedImage same;
    ASSERT_EQ(readImage(in.c_str(), &same), 0);
    expectSame(out, same);
}

TEST_F(HostPerspective, TellsWhichOptionsRunAndWhatCameOfIt) {
    const std::string in = write("in.png", pattern(40, 30, 24));
    const std::string out = folder.path("out.png");
    std::string settings;
    prefsPath(&settings);
    // Only the file name is replaced, since the note must name the program's settings and not
    // those of this test process.
    settings = std::filesystem::path(settings).parent_path() / "kvfilters.prf";
    // Run without -q, which would silence the note that is looked for in the error output below.
    const RunResult run = runProgram({"host", "perspect", "--about", in, out});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out,
              "Kestrova Plugins, " KV_VERSION "\nA 16-bit version of the Kestrova plug-in\n"
              "Home page: https://kvfilters.example.org\n"
              "Sources and issues: https://kvfilters.example.org/source\n"
              "Perspect...: no error (result 0)\n");
    EXPECT_NE(run.err.find("kvfilters: note: without --gui Perspect... runs with the options "
                           "stored in " +
                           settings + "\n"),
              std::string::npos)
        << run.err;
}

// A module is never taken from the current folder by accident: a bare name in
// --module or $KVFILTERS_MODULE is refused, and without /proc the program
// finds its own folder from what the loader was given, not ".".
TEST_F(HostPerspective, ModulesAreNeverTakenFromTheCurrentFolder) {
    const std::string in = write("in.png", pattern(40, 30, 24));
    const std::string out = folder.path("out.png");
    // A module in the current folder whose filters all lack: loaded, it would fail.
    const std::string planted = folder.path("KVFilters.so");
    test::writeFile(planted, test::readFile(KV_PARTIAL_MODULE_PATH));
    for (bool option : {true, false}) {
        SCOPED_TRACE(option ? "--module" : "$KVFILTERS_MODULE");
        // Lives for one pass of the loop. In the --module pass it is null, so that only the option
        // names the module.
        test::ScopedEnv variable("KVFILTERS_MODULE", option ? nullptr : "KVFilters.so");
        std::vector<std::string> args = {"host", "perspect", "-q", in, out};
        // Position 2 lies behind host and the filter name, giving host perspect --module
        // KVFilters.so -q IN OUT.
        if (option) args.insert(args.begin() + 2, {"--module", "KVFilters.so"});
        // The program is started in the folder that holds the planted module, where a bare name
        // would find it.
        const RunResult run = runProgram(args, folder.root());
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, std::string("kvfilters: cannot load the plug-in module 'KVFilters.so' "
                                       "given by ") +
                               (option ? "--module" : "$KVFILTERS_MODULE") +
                               ": a module is named with its folder (such as ./KVFilters.so), "
                               "never looked for in the current folder\n");
        EXPECT_FALSE(test::fileExists(out));
    }

    // /proc hidden in a mount namespace of the child's own (needs root; the
    // sanitizers' runtime itself needs /proc).
    if (::geteuid() != 0) GTEST_SKIP() << "hiding /proc needs root";
    // The loop above has already run at this point, so a skip leaves out only the part without
    // /proc.
    if (test::kAddressSanitizer) GTEST_SKIP() << "the sanitizers' runtime reads /proc";
    const pid_t child = ::fork();
    if (child == 0) {
        // The order matters: the child first gets its own mount namespace, then makes its mounts
        // private, and only then covers /proc with an empty tmpfs. Without the private step the
        // new mount could spread to the rest of the machine.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
            _exit(125);
        // Each failing step has its own exit code, which the parent reports. _exit skips the exit
        // handlers and the buffered output that the child inherited from the test process.
        if (::chdir(folder.root().c_str()) != 0) _exit(120);
        // The redirected stream stays open across execv, so the parent can show what the program
        // said.
        if (!std::freopen(folder.path("stderr").c_str(), "w", stderr)) _exit(121);
        test::ProgramArgs argv({"host", "perspect", "-q", in, out});
        ::execv(KV_CLI_PATH, argv.argv());
        // Reached only when execv fails, since on success it does not return.
        _exit(122);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // 125 means that the system does not allow the namespace or the mounts, which says nothing
    // about the program.
    if (test::exitCodeOf(status) == 125) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(test::exitCodeOf(status), 0) << test::readFile(folder.path("stderr"));
    EXPECT_TRUE(test::fileExists(out)) << "the module beside the program ran";
}

// The host keeps to the memory the machine gives it as the command line
// does: in a container (a control group of 256 MB) a stored perspective whose
// result would need more (12000 x 9000 pixels, 324 MB) is refused by the
// module with a message, not killed when its pages are used.
TEST_F(HostCommand, ModuleResultsKeepToTheMemoryOfTheControlGroup) {
    // 256 << 20 is 268435456 bytes, while the result needs 12000 * 9000 * 3 = 324000000 for its
    // pixels alone.
    const test::MemoryGroup group(256 << 20);
    if (!group.made()) GTEST_SKIP() << "no memory control group can be made here";
    PerspectivePrefs options;
    setPerspectiveDefaults(&options);
    options.hfov = 70;
    options.width = 12000;
    options.height = 9000;
    store(kPrefsPerspective, &options);
    // The input takes only 90000 bytes, so it is the size of the result that meets the limit.
    const std::string in = write("in.png", pattern(200, 150, 24));
    const std::string out = folder.path("out.png"), err = folder.path("stderr");
    const int code = group.run({"host", "perspect", "-q", in, out}, err);
    // Code 1 shows that the program ended by itself with an error, as opposed to being killed.
    EXPECT_EQ(code, 1) << test::readFile(err);
    EXPECT_NE(test::readFile(err).find("Error allocating"), std::string::npos)
        << test::readFile(err);
    EXPECT_FALSE(test::fileExists(out));
}

}  // namespace
}  // namespace kv::cli
#endif  // KV_MODULE_PATH
