// The glue driven by the platform's plug-in host, in this process: the host's
// image against what the tools make of the block the glue should build.
#include "kvfilters/version.h"
#include "kvfilters/host/plugin_glue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kvfilters/io/psd.h"
#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/core/turn_view_prefs.h"
#include "kvfilters/filters/correct.h"
#include "kvfilters/filters/remap.h"
#include "kvfilters/host/filter_dispatch.h"
#include "kvfilters/host/plugin_table.h"
#include "kvfilters/host/prefs_store.h"
#include "kvfilters/platform/plugin_host.h"
#include "support/service_capture.h"
#include "support/test_env.h"
#include "support/test_image.h"

namespace kv {
namespace {

using test::TestImage;

// The host calls an entry point with these four arguments, none of which names a tool, so the
// tool's number is fixed as a template argument and each tool gets a function of its own.
template <int32_t Tool>
void entry(int16_t selector, FilterHostRecord* record, intptr_t* data, int16_t* result) {
    pluginMain(Tool, selector, record, data, result);
}

// Turns a run-time tool number into the matching instance of entry. Extract has no case of its
// own: any number not listed ends up there.
FilterEntryPoint entryOf(int32_t tool) {
    switch (tool) {
        case kToolPerspective:
            return entry<kToolPerspective>;
        case kToolCorrect:
            return entry<kToolCorrect>;
        case kToolRemap:
            return entry<kToolRemap>;
        case kToolInsert:
            return entry<kToolInsert>;
        default:
            return entry<kToolExtract>;
    }
}

// A smooth pattern, different in every plane; transparency planes vary too.
HostImage patternImage(int32_t w, int32_t h, int32_t planes, int32_t depth) {
    HostImage image(w, h, planes, depth);
    // 16-bit host samples run to 32768, not 65535, so the pattern stays within the range the glue
    // expects from the host.
    const double full = depth == 8 ? 255.0 : 32768.0;
    for (int32_t p = 0; p < planes; ++p)
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                // The fraction of t is used, so the ramp wraps to dark where t passes 1. At x = y
                // = 0 with 8 bits, plane 0 gives 255 * 0.13 + 0.5 = 33 and plane 1, 0.07 further
                // on, 51.
                const double t = (0.13 + 0.6 * x / w + 0.25 * y / h + 0.07 * p);
                image.at(p, x, y) = static_cast<uint16_t>(full * (t - int(t)) + 0.5);
            }
    return image;
}

// The block the glue builds, from the rules: red, green, blue; with four or
// more planes alpha first, the transparency or, from a fifth plane on, the
// smallest of them; 16-bit host samples v become (v * 65535 + 16384) >> 15.
std::unique_ptr<TestImage> modelBlock(const HostImage& image) {
    const int32_t planes = int32_t(image.planes.size());
    // Planes beyond the fourth add no channel; they only take part in the alpha minimum below.
    const int32_t channels = planes < 4 ? planes : 4;
    // The third argument is bits per pixel: five planes of 16 bits give 4 * 16 = 64, three planes
    // of 8 bits give 24.
    auto made = std::make_unique<TestImage>(image.width, image.height, channels * image.depth);
    TestImage& block = *made;
    const auto full = [&](uint32_t v) {
        // The formula is written out instead of calling the glue's own conversion, so a mistake
        // there cannot cancel out in the expectation. The largest product, 32768 * 65535 + 16384,
        // still fits 32 bits.
        return image.depth == 8 ? double(v) : double((v * 65535u + 16384u) >> 15);
    };
    for (int32_t y = 0; y < image.height; ++y)
        for (int32_t x = 0; x < image.width; ++x) {
            for (int32_t c = 0; c < 3; ++c)
                block.setSample(x, y, channels == 4 ? c + 1 : c, full(image.at(c, x, y)));
            if (channels == 4) {
                uint16_t alpha = image.at(3, x, y);
                // With exactly four planes this loop does not run and plane 3 is the alpha. The
                // minimum is taken on host values; scaling keeps their order, so the result is the
                // same as scaling first.
                for (int32_t p = 4; p < planes; ++p) alpha = std::min(alpha, image.at(p, x, y));
                block.setSample(x, y, 0, full(alpha));
            }
        }
    return made;
}

// A block of the host's size back into its planes: colours into 0-2, alpha
// into a fifth plane when there is one; v' becomes (v' + 1) >> 1.
void modelWriteBack(const TestImage& block, HostImage* image) {
    const int32_t planes = int32_t(image->planes.size());
    const int32_t channels = block.layout()->samplesPerPixel;
    const auto host = [&](double v) {
        // Undoes the scaling of modelBlock: 65535 gives 32768, 2 gives 1. 8-bit samples pass
        // unchanged.
        return image->depth == 8 ? uint16_t(v) : uint16_t((uint32_t(v) + 1) >> 1);
    };
    for (int32_t y = 0; y < image->height; ++y)
        for (int32_t x = 0; x < image->width; ++x) {
            for (int32_t c = 0; c < 3; ++c)
                image->at(c, x, y) = host(block.sample(x, y, channels == 4 ? c + 1 : c));
            // Plane 3 is never written, and with four planes the block's alpha is dropped. Callers
            // therefore pass a copy of the original image, whose untouched planes carry over into
            // the expectation.
            if (channels == 4 && planes > 4) image->at(4, x, y) = host(block.sample(x, y, 0));
        }
}

// What the tool makes of source with options, run directly.
void directRun(int32_t tool, ImageRecord* source, const void* options, const GeneralPrefs& prefs,
               TestImage* result) {
    // One AdjustPrefs serves as the buffer for the options of any tool. The length is the smaller
    // of the two sizes, so a shorter record is not read past its end and a longer one cannot
    // overrun the buffer. The run works on this copy and leaves the caller's options as they were.
    AdjustPrefs copy;
    std::memcpy(static_cast<void*>(&copy), options, std::min(sizeof copy, prefsRecordSize(tool)));
    TransformRequest request =
        test::toolRequest(source, &result->record, prefs.interpolator, kRunCallerOptions, tool);
    request.gamma = prefs.gamma;
    request.options = &copy;
    runTool(&request, &copy);
    // A fatal assertion needs a function returning void, which is why the result comes back
    // through a parameter.
    ASSERT_EQ(request.success, 1);
}

// Every test has its own settings file, a dialog handler that counts and
// answers, and a host whose services record what the module says.
class Glue : public ::testing::Test {
  public:
    Glue() {
        // The handler captures this fixture, so the destructor has to put the previous one back
        // before the object is gone. An answer of 1 confirms the dialog, 0 cancels it.
        previousDialog_ = setDialogHandler([this](int32_t, void*) {
            ++dialogs;
            return dialogAnswer;
        });
        resetPrefs(&prefs);
        // Appending to an emptied string copies at most 255 characters and always ends with a
        // zero, which strncpy would not guarantee. The path is a stem: the glue adds the tool's
        // number, a counter and the extension, as in result2.0.psd.
        prefs.resultFile[0] = 0;
        std::strncat(prefs.resultFile, folder.path("result").c_str(), 255);
        setPerspectiveDefaults(&perspective);
        // A view that is really turned, so the tool's output differs from its input and an image
        // that was never written back cannot pass for a result.
        perspective.hfov = 70;
        perspective.turnX = 12;
        perspective.turnY = -7;
        perspective.rotate = 5;
    }
    ~Glue() override { setDialogHandler(std::move(previousDialog_)); }

    // Stores the general preferences and the tool's options.
    void store(int32_t tool, const void* options) {
        // The glue takes its preferences from the settings file, so a change to prefs or to a
        // tool's options has no effect on a run until it is stored again.
        writePrefs(&prefs, kPrefsGeneral);
        writePrefs(options, tool);
    }

    // The default tile is larger than any image in these tests, so the whole image arrives as one
    // tile unless a test asks for less.
    HostSettings settings(int32_t tile = 4096) {
        HostSettings s;
        s.tileWidth = s.tileHeight = tile;
        // Caption and text are joined with a bar, so one string comparison covers both.
        s.displayMessage = [this](const char* caption, const char* text) {
            messages.push_back(std::string(caption) + "|" + text);
        };
        // onProgress, when set, replaces the default answer entirely, and progressOpened is then
        // not updated. Command 0 opens the progress display; an answer of 0 cancels the run and 1
        // lets it go on.
        s.progress = [this](int32_t command, const char* text) {
            if (onProgress) return onProgress(command, text);
            if (command == 0) progressOpened = true;
            return int32_t{1};
        };
        return s;
    }

    // The perspective options with the image's size as the result's.
    void sizePerspective(const HostImage& image) {
        perspective.width = image.width;
        perspective.height = image.height;
    }

    test::TempFolder folder;
    // Must stay below folder: members are initialised in the order of declaration, and this one
    // needs the folder's path. It points the settings file into the temporary folder.
    test::ScopedEnv appdata{"APPDATA", folder.root()};
    GeneralPrefs prefs{};
    PerspectivePrefs perspective{};
    int dialogs = 0;
    int32_t dialogAnswer = 1;
    std::vector<std::string> messages;
    bool progressOpened = false;
    std::function<int32_t(int32_t, const char*)> onProgress;

  private:
    DialogHandler previousDialog_;
};

TEST_F(Glue, TileSizeZeroIsRefusedBeforeAnyToolRuns) {
    HostImage image = patternImage(9, 7, 3, 8);
    sizePerspective(image);
    store(kToolPerspective, &perspective);
    // Both sides zero, then each side alone, so a check of only one of them would not be enough.
    for (const auto& [w, h] : {std::pair{0, 0}, std::pair{0, 5}, std::pair{5, 0}}) {
        HostImage copy = image;
        HostSettings s = settings();
        s.tileWidth = w;
        s.tileHeight = h;
        PluginHost host(&copy, s);
        messages.clear();
        EXPECT_EQ(host.run(entryOf(kToolPerspective), false), filterBadParameters);
        EXPECT_EQ(messages, std::vector<std::string>{"Info|cpyPsToBuf: filterBadParameters"});
        // The progress display was never opened, so the tool was not started.
        EXPECT_FALSE(progressOpened);
        EXPECT_EQ(copy.planes, image.planes);
        EXPECT_EQ(host.advanceCalls(), 0);
        EXPECT_EQ(host.lockedBuffers(), 0);
        EXPECT_EQ(host.liveBuffers(), 2);  // data block and parameters, kept for the next call
        // The third call returns the error, and the host makes no further call after it.
        EXPECT_EQ(host.selectors(), (std::vector<int16_t>{1, 2, 3}));
    }
}

// Every tile size and both coordinate forms give the result of one whole
// tile, and that is what the tool makes of the block built by the rules.
TEST_F(Glue, TilesOfAnySizeGiveTheToolsResult) {
    for (const int32_t depth : {8, 16})
        for (const int32_t planes : {3, 4, 5}) {
            SCOPED_TRACE(testing::Message() << depth << " bits, " << planes << " planes");
            // An odd size on purpose of the tiles below: 5 x 3 leaves a rest of 2 columns and 2
            // rows, and 36 x 22 leaves a last tile one pixel wide or high.
            const HostImage original = patternImage(37, 23, planes, depth);
            sizePerspective(original);
            store(kToolPerspective, &perspective);

            const auto built = modelBlock(original);
            TestImage& block = *built;
            TestImage result;
            directRun(kToolPerspective, &block.record, &perspective, prefs, &result);
            // Starts from the original so that planes the glue must not touch are compared too.
            HostImage expected = original;
            modelWriteBack(result, &expected);
            if (planes >= 4) {
                // Guards the comparison below: were the tool's result equal to its input, a glue
                // that wrote nothing back would pass.
                ASSERT_NE(expected.planes[0], original.planes[0]);
            }

            struct Variant {
                int32_t tileWidth, tileHeight;
                HostCoordinates coordinates;
            };
            // One tile for everything in both coordinate forms, single pixels, tiles cut off at
            // the edges, and full-width strips of one row.
            for (const Variant& v :
                 {Variant{4096, 4096, HostCoordinates::Only16},
                  Variant{4096, 4096, HostCoordinates::Always32},
                  Variant{1, 1, HostCoordinates::Automatic}, Variant{5, 3, HostCoordinates::Only16},
                  Variant{36, 22, HostCoordinates::Always32},
                  Variant{37, 1, HostCoordinates::Automatic}}) {
                // The host changes the image in place, so every variant starts from a fresh copy.
                HostImage image = original;
                HostSettings s = settings();
                s.tileWidth = v.tileWidth;
                s.tileHeight = v.tileHeight;
                s.coordinates = v.coordinates;
                PluginHost host(&image, s);
                ASSERT_EQ(host.run(entryOf(kToolPerspective), false), kResultNoError)
                    << v.tileWidth << "x" << v.tileHeight;
                EXPECT_EQ(image.planes, expected.planes) << v.tileWidth << "x" << v.tileHeight;
                // The transparency plane stays as the host held it.
                if (planes >= 4) {
                    // This holds with five planes as well, where the alpha goes back into plane 4
                    // instead.
                    EXPECT_EQ(image.planes[3], original.planes[3]);
                }
                EXPECT_EQ(host.lockedBuffers(), 0);
                EXPECT_EQ(host.liveBuffers(), 2);
                EXPECT_TRUE(messages.empty());
            }
        }
}

TEST_F(Glue, SixteenBitSamplesReachTheToolOnTheFullScaleAndComeBack) {
    HostImage image(3, 1, 3, 16);
    const uint16_t values[3] = {32768, 1, 0};
    // All three planes get the same value, so each pixel shows up in the block as a run of three
    // equal samples.
    for (int32_t x = 0; x < 3; ++x)
        for (int32_t p = 0; p < 3; ++p) image.at(p, x, 0) = values[x];
    const HostImage original = image;
    // Turned by nothing, the view maps every pixel onto itself.
    perspective.turnX = perspective.turnY = perspective.rotate = 0;
    sizePerspective(image);
    store(kToolPerspective, &perspective);
    std::vector<uint16_t> seen;
    // The block exists only while the tool runs, so it is read from the current request when the
    // progress opens. The check for an empty vector keeps the first look if the display is opened
    // again.
    onProgress = [&](int32_t command, const char*) {
        if (command == 0 && seen.empty()) {
            const ImageRecord* source = currentRequest->source;
            const auto* samples = reinterpret_cast<const uint16_t*>(*source->data);
            // Three pixels of three channels; with a single row, any padding at the row's end
            // plays no part.
            seen.assign(samples, samples + 9);
        }
        return int32_t{1};
    };
    PluginHost host(&image, settings());
    ASSERT_EQ(host.run(entryOf(kToolPerspective), false), kResultNoError);
    EXPECT_EQ(seen, (std::vector<uint16_t>{65535, 65535, 65535, 2, 2, 2, 0, 0, 0}));
    // The way back gives 65535 -> 32768, 2 -> 1 and 0 -> 0, so nothing is lost in a run that
    // changes nothing.
    EXPECT_EQ(image.planes, original.planes);
}

TEST_F(Glue, InsertOnAFlatImageWorksOnOpaqueAlphaAndFitsTheResultBack) {
    const HostImage original = patternImage(30, 20, 3, 8);
    AdjustPrefs insert;
    setAdjustDefaults(&insert);
    insert.image.format = 0;
    insert.image.hfov = 50;
    insert.image.yaw = 10;
    insert.pano.format = 4;
    insert.pano.hfov = 120;
    insert.pano.width = 40;
    insert.pano.height = 16;
    prefs.displayCropped = 1;
    store(kToolInsert, &insert);
    // Zero bits mean that nothing was seen yet, and -1 is a value no alpha byte can have.
    int32_t seenBits = 0, seenAlpha = -1;
    onProgress = [&](int32_t command, const char*) {
        if (command == 0 && !seenBits) {
            seenBits = currentRequest->source->bitsPerPixel;
            seenAlpha = (*currentRequest->source->data)[0];
        }
        return int32_t{1};
    };
    HostImage image = original;
    PluginHost host(&image, settings());
    ASSERT_EQ(host.run(entryOf(kToolInsert), false), kResultNoError);
    // Three planes of 8 bits would make 24 bits per pixel; insert gets a fourth channel, whose
    // byte comes first in the pixel.
    EXPECT_EQ(seenBits, 32);
    EXPECT_EQ(seenAlpha, 255);

    // The model: the block with opaque alpha, insert forced, the result centred.
    TestImage block(30, 20, 32);
    const auto built = modelBlock(original);
    TestImage& flat = *built;
    // Source and target have the same size, so centring moves nothing here; the copy just turns 24
    // bits into 32.
    ASSERT_EQ(copyCentred(&block.record, &flat.record), 0);
    // Mode and image size were left out of the stored options, because the glue has to fill them
    // in from the tool and the host's image. The direct run needs them set by hand.
    insert.mode = kAdjustInsert;
    insert.image.width = 30;
    insert.image.height = 20;
    TestImage result;
    directRun(kToolInsert, &block.record, &insert, prefs, &result);
    ASSERT_EQ(result.record.width, 40);
    // A 40 x 16 result in a 30 x 20 image loses 5 columns on either side and leaves 2 rows free
    // above and below. The target has 24 bits because the host's image has no plane for the alpha.
    TestImage centred(30, 20, 24);
    ASSERT_EQ(copyCentred(&centred.record, &result.record), 0);
    HostImage expected = original;
    modelWriteBack(centred, &expected);
    EXPECT_EQ(image.planes, expected.planes);
}

// Remap equirectangular -> normal at 120 degrees makes a larger image.
class OtherSize : public Glue {
  protected:
    OtherSize() {
        setRemapDefaults(&remap);
        remap.from = 4;
        remap.to = 0;
        remap.hfov = 120;
        // The tests below rely on a result larger than the image in both directions, so the plan
        // is checked here first. EXPECT is used because a fatal assertion cannot stand in a
        // constructor.
        RemapPlan plan;
        planRemap(&remap, original.width, original.height, &plan);
        EXPECT_GT(plan.width, original.width);
        EXPECT_GT(plan.height, original.height);
    }

    // Stores the options first, so a test sets prefs before calling this. Tiles of 7 split the 24
    // x 18 image into 4 x 3 pieces, the last ones cut off at the edges.
    int16_t run(HostImage* image) {
        store(kToolRemap, &remap);
        PluginHost host(image, settings(7));
        return host.run(entryOf(kToolRemap), false);
    }

    const HostImage original = patternImage(24, 18, 4, 16);
    RemapPrefs remap{};
};

TEST_F(OtherSize, IsCentredIntoTheHostsImage) {
    // These two settings choose what happens to a result of another size: cropped into the host's
    // image, with no file written.
    prefs.displayCropped = 1;
    prefs.saveToFile = 0;
    HostImage image = original;
    ASSERT_EQ(run(&image), kResultNoError);

    const auto built = modelBlock(original);
    TestImage& block = *built;
    TestImage result;
    directRun(kToolRemap, &block.record, &remap, prefs, &result);
    // Four planes of 16 bits make a block of 64 bits per pixel, alpha included, so the centred
    // copy has the same layout.
    TestImage centred(original.width, original.height, 64);
    ASSERT_EQ(copyCentred(&centred.record, &result.record), 0);
    HostImage expected = original;
    modelWriteBack(centred, &expected);
    EXPECT_EQ(image.planes, expected.planes);
    EXPECT_TRUE(folder.entries().size() == 1) << "only the settings folder";
}

TEST_F(OtherSize, IsSavedWholeToTheFirstFreeFileName) {
    prefs.displayCropped = 0;
    prefs.saveToFile = 1;
    // Occupies the first number, so the search for a free name has to move on to 1.
    test::writeFile(folder.path("result2.0.psd"), "taken");
    const auto built = modelBlock(original);
    TestImage& block = *built;
    TestImage result;
    directRun(kToolRemap, &block.record, &remap, prefs, &result);
    const std::string expected = folder.path("expected.psd");
    ASSERT_EQ(writeLayeredPSD(&result.record, expected.c_str()), 0);

    // The second run finds the first one's file in place and takes the next number; both files
    // must equal the PSD written straight from the tool's result, byte for byte.
    for (const char* name : {"result2.1.psd", "result2.2.psd"}) {
        HostImage image = original;
        ASSERT_EQ(run(&image), kResultNoError);
        EXPECT_EQ(image.planes, original.planes);  // not displayed
        EXPECT_EQ(test::readFile(folder.path(name)), test::readFile(expected)) << name;
    }
    EXPECT_EQ(test::readFile(folder.path("result2.0.psd")), "taken");
}

TEST_F(OtherSize, InsertAndExtractWithoutMaskAreSavedFlat) {
    AdjustPrefs extract;
    setAdjustDefaults(&extract);
    extract.image.format = 0;
    extract.image.hfov = 60;
    extract.image.width = 10;
    extract.image.height = 8;
    extract.pano.format = 4;
    extract.pano.hfov = 360;
    // Has the result saved without its alpha channel, as three colours.
    prefs.noMask = 1;
    prefs.saveToFile = 1;
    store(kToolExtract, &extract);
    HostImage image = original;
    // The fixture's run() stores and starts remap, so extract is stored and driven here directly.
    PluginHost host(&image, settings());
    ASSERT_EQ(host.run(entryOf(kToolExtract), false), kResultNoError);

    const auto built = modelBlock(original);
    TestImage& block = *built;
    // As with insert, the glue supplies the mode and, for extract, the panorama's size from the
    // host's image; the stored options had neither.
    extract.mode = kAdjustExtract;
    extract.pano.width = original.width;
    extract.pano.height = original.height;
    TestImage result;
    directRun(kToolExtract, &block.record, &extract, prefs, &result);
    ImageRecord saved;
    // The record must be cleared and given its defaults before readPSD fills it. The pixel data
    // read belongs to this test and is released at the end.
    std::memset(static_cast<void*>(&saved), 0, sizeof saved);
    setImageDefaults(&saved);
    ASSERT_EQ(readPSD(&saved, folder.path("result3.0.psd").c_str(), 1), 0);
    // Three channels of 16 bits; a saved mask would have made it 64.
    EXPECT_EQ(saved.bitsPerPixel, 48);
    TestImage colours(10, 8, 48);
    ASSERT_EQ(copyCentred(&colours.record, &result.record), 0);
    // The sizes must agree before the bytes are compared, or memcmp could read past the shorter
    // block.
    ASSERT_EQ(saved.dataSize, colours.record.dataSize);
    EXPECT_EQ(std::memcmp(*saved.data, colours.bytes(), size_t(saved.dataSize)), 0);
    freeHandle(saved.data);
}

TEST_F(OtherSize, SavedResultOpensWithTheApplication) {
    prefs.saveToFile = 1;
    prefs.openWithApp = 1;
    // The script stands in for the application and records its first argument. It writes to a
    // temporary name and then renames, so the file the test waits for is complete as soon as it
    // exists.
    const std::string app = folder.path("app.sh"), seen = folder.path("seen");
    test::writeFile(app, "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen + ".tmp' && mv '" + seen +
                             ".tmp' '" + seen + "'\n");
    std::filesystem::permissions(app, std::filesystem::perms::owner_all);
    std::strcpy(prefs.appName, app.c_str());
    HostImage image = original;
    ASSERT_EQ(run(&image), kResultNoError);
    // The application runs in a process of its own and may finish after the filter has returned,
    // so the test waits up to 500 * 10 ms = 5 seconds.
    for (int i = 0; i < 500 && !test::fileExists(seen); ++i) usleep(10000);
    EXPECT_EQ(test::readFile(seen), folder.path("result2.0.psd"));
}

TEST_F(Glue, RepeatRunsWithTheConfirmedOptionsAndNoDialog) {
    const HostImage original = patternImage(21, 15, 3, 8);
    sizePerspective(original);
    store(kToolPerspective, &perspective);
    HostImage image = original;
    // One host for all the runs below: the confirmed options live in the buffers it keeps between
    // calls, and a new host would have none to repeat.
    PluginHost host(&image, settings());
    const FilterEntryPoint filter = entryOf(kToolPerspective);
    ASSERT_EQ(host.run(filter, false), kResultNoError);
    EXPECT_EQ(dialogs, 1);
    // The second argument asks for a repeat of the last filter instead of a new choice from the
    // menu.
    ASSERT_EQ(host.run(filter, true), kResultNoError);
    EXPECT_EQ(dialogs, 1);

    const auto built = modelBlock(original);
    TestImage& block = *built;
    TestImage once, twice;
    directRun(kToolPerspective, &block.record, &perspective, prefs, &once);
    // The repeat works on the image the first run left. With 8-bit samples and three planes the
    // way through the host changes no value, so the first block can be fed straight into the
    // second run.
    directRun(kToolPerspective, &once.record, &perspective, prefs, &twice);
    HostImage expected = original;
    modelWriteBack(twice, &expected);
    EXPECT_EQ(image.planes, expected.planes);

    // Choosing the filter again asks again; so does a script that plays it
    // with its dialog shown, and one that plays it hidden does not.
    ASSERT_EQ(host.run(filter, false), kResultNoError);
    EXPECT_EQ(dialogs, 2);
    int descriptor = 0;
    HostDescriptorParameters script{kPlayDialogShown, 0, &descriptor, &descriptor};
    // The host is given a pointer, so the change to playInfo further down takes effect without
    // setting it again, and script has to outlive the runs.
    host.settings().descriptor = &script;
    ASSERT_EQ(host.run(filter, true), kResultNoError);
    EXPECT_EQ(dialogs, 3);
    script.playInfo = kPlayDialogHidden;
    ASSERT_EQ(host.run(filter, true), kResultNoError);
    EXPECT_EQ(dialogs, 3);
    EXPECT_EQ(host.liveBuffers(), 2);
}

TEST_F(Glue, FailuresEndTheRunWithTheirCodeAndReleaseEverything) {
    const HostImage original = patternImage(16, 12, 3, 8);
    sizePerspective(original);
    store(kToolPerspective, &perspective);
    // The size in bytes of the source block, 576, by which its allocation is recognised below.
    const int64_t block = 16 * 12 * 3;
    struct Case {
        const char* name;
        std::function<void(Glue&, HostSettings&)> arrange;
        int16_t code;
        std::vector<std::string> messages;
    };
    // Makes the host refuse requests of exactly this size and grant the others, so that one chosen
    // allocation fails.
    const auto refuse = [](int64_t size) {
        return [size](Glue&, HostSettings& s) {
            s.allocationAllowed = [size](int64_t asked) { return asked != size; };
        };
    };
    const Case cases[] = {
        {"dialog cancelled",
         [](Glue& g, HostSettings&) { g.dialogAnswer = 0; },
         kResultUserCancelled,
         {}},
        {"data block",
         refuse(kPluginDataSize),
         kResultOutOfMemory,
         {"Info|lockData: allocateProc"}},
        {"parameters", refuse(4), kResultOutOfMemory, {"Info|lockParameters: allocateProc"}},
        {"source block", refuse(block), kResultOutOfMemory, {"Info|memAlloc(2): out of memory"}},
        {"advanceState",
         [](Glue&, HostSettings& s) { s.cancelled = [] { return true; }; },
         kResultUserCancelled,
         {"Info|cpyPsToBuf: advanceState"}},
        {"progress cancelled",
         [](Glue& g, HostSettings&) {
             // Command 0 is still answered with 1, so the cancel comes after the tool has started.
             g.onProgress = [](int32_t command, const char*) { return command == 1 ? 0 : 1; };
         },
         kResultUserCancelled,
         {}},
        {"tool failed",
         [](Glue& g, HostSettings&) {
             // The valid options are already stored when a case is arranged, so the changed ones
             // must be stored again.
             g.perspective.hfov = 0;
             g.store(kToolPerspective, &g.perspective);
         },
         kResultFilterFailed,
         {"Kestrova|Parameter Error"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left in the fixture, since all cases share it.
        messages.clear();
        dialogAnswer = 1;
        onProgress = nullptr;
        store(kToolPerspective, &perspective);
        HostImage image = original;
        HostSettings s = settings();
        // Has to come after store and before the host is made, so that it can replace stored
        // options and still change the settings the host receives.
        c.arrange(*this, s);
        PluginHost host(&image, s);
        EXPECT_EQ(host.run(entryOf(kToolPerspective), false), c.code);
        EXPECT_EQ(messages, c.messages);
        EXPECT_EQ(image.planes, original.planes);
        EXPECT_EQ(host.lockedBuffers(), 0);
        // An upper limit, not an exact count: a run that fails on its first allocations holds
        // fewer than the two buffers normally kept.
        EXPECT_LE(host.liveBuffers(), 2);
        // Undoes the change made by the failing tool's case, so the next round stores valid
        // options.
        perspective.hfov = 70;
    }
}

TEST_F(Glue, AboutShowsItsBoxAndTouchesNothing) {
    HostImage image = patternImage(4, 4, 3, 8);
    PluginHost host(&image, settings());
    // A single call with the about selector, not a whole run: no parameters are asked for and no
    // buffer is allocated.
    EXPECT_EQ(host.call(entryOf(kToolRemap), kSelectorAbout), kResultNoError);
    EXPECT_EQ(messages, std::vector<std::string>{std::string(kAboutCaption) +
                                                 "|Kestrova Plugins, " KV_VERSION "\n"
                                                 "A 16-bit version of the Kestrova plug-in\n" +
                                                 kAboutLines[2] + "\n" + kAboutLines[3]});
    EXPECT_EQ(host.liveBuffers(), 0);
    EXPECT_EQ(host.advanceCalls(), 0);
}

}  // namespace
}  // namespace kv
