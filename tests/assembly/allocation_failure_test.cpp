// Every tool run with its n-th memory handle refused, for n = 1, 2, ... until
// a run asks for fewer than n: each refusal must end in the tool's message,
// success 0 (or, where the tool goes on without what it could not have, its
// own message of that), no handle left behind and nothing written. The
// sanitizer build also sees every other leak and stray access on these paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kvfilters/assembly/adjust.h"
#include "kvfilters/io/psd.h"
#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/turn_view_prefs.h"
#include "kvfilters/filters/correct.h"
#include "kvfilters/filters/remap.h"
#include "kvfilters/filters/turn_view.h"
#include "kvfilters/platform/temp_file.h"
#include "support/adjust_options.h"
#include "support/service_capture.h"
#include "support/test_env.h"
#include "support/test_image.h"

namespace kv {
namespace {

using test::TestImage;

// These are the interpolator numbers handed to runTool; the perspective runs compare against
// kAntiAliased to leave out that value and those above it.
constexpr int32_t kNearest = 6;
constexpr int32_t kSpline36 = 2;
constexpr int32_t kAntiAliased = 8;  // the first anti-aliasing filter

// Smooth content with some structure, opaque where the image has alpha.
void paint(TestImage* image) {
    const int32_t samples = image->layout()->samplesPerPixel;
    // With four samples per pixel, sample 0 is taken as alpha and held at 255; with three, sample
    // 0 is colour and gets the pattern like the others.
    const bool alpha = samples == 4;
    // The remainder keeps colour samples between 20 and 219, off both ends of an 8-bit range. At x
    // = 20, y = 10, s = 2 the sum is 140 + 130 + 80 = 350, which leaves 150 and gives 170.
    for (int32_t y = 0; y < image->record.height; ++y)
        for (int32_t x = 0; x < image->record.width; ++x)
            for (int32_t s = 0; s < samples; ++s)
                image->setSample(
                    x, y, s,
                    alpha && s == 0 ? 255.0 : double((7 * x + 13 * y + 40 * s) % 200 + 20));
}

// What a run left: its outcome, its messages, whether the destination holds
// a block, and which of the watched files exist.
struct RunOutcome {
    // Starts at a value that matches neither outcome exhaust expects, so an outcome that was never
    // filled in cannot pass as 0 or 1.
    int32_t success = -1;
    std::vector<std::string> messages;
    bool destinationHeld = false;
};

// exhaust calls run once undisturbed and then once for each n, so run has to ask for the same
// number of handles whenever nothing is refused. Leaving out the two lists makes them empty: no
// file is watched and every refusal must end the tool with success 0.
struct Scenario {
    const char* name;
    std::function<RunOutcome()> run;      // one run on fresh options and a fresh destination
    // Paths are removed before each refused run, so a file the tool also needs as input must not
    // be listed here.
    std::vector<std::string> written;     // files a failed run must not leave
    // Compared as whole messages; finding any one of them in a run's log switches the expectation
    // from success 0 to success 1 with a destination held.
    std::vector<std::string> goesOnWith;  // messages of failures the tool goes on without
};

// Runs a tool request on its own destination, which goes with the run.
template <typename Tool>
RunOutcome runTool(ImageRecord* source, int32_t interpolator, Tool tool, uint32_t mode = 0) {
    // Being local, the destination and the recorder end with this call, so the handle count
    // exhaust takes afterwards does not include a successful run's result.
    TestImage destination;
    TransformRequest request = test::toolRequest(source, &destination.record, interpolator, mode);
    test::MessageRecorder log;
    tool(&request);
    // Whether a block is held is noted as a plain bool here, because the destination is gone by
    // the time the caller looks at the outcome.
    return RunOutcome{request.success, log.messages, destination.record.data != nullptr};
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// The fixture silences the diagnostic stream for the length of a test and hands the earlier stream
// back at the end.
class AllocationFailures : public ::testing::Test {
  protected:
    AllocationFailures() : diagnostics_(setDiagnosticStream(nullptr)) {}
    ~AllocationFailures() override {
        // exhaust switches the refusal off itself after each run, but an exception out of a run
        // would skip that; this keeps an armed refusal from reaching the next test.
        failAllocHandleAt(0);
        setDiagnosticStream(diagnostics_);
    }

    // Runs scenario with n = 1, 2, ... refused until it asks for fewer than n
    // handles, which must then be a clean success.
    void exhaust(const Scenario& scenario) {
        SCOPED_TRACE(scenario.name);
        // The baseline includes handles held by the test's own source images, so runs are compared
        // with this number and not with zero.
        const long handles = liveHandles();
        // The count read below is taken as the calls of this one run, so arming or disarming a
        // refusal must come before the run and the reading before the next such call.
        failAllocHandleAt(0);
        const RunOutcome clean = scenario.run();
        const long needed = allocHandleCalls();
        // A failed ASSERT leaves only exhaust, so the calling test still goes on to its next
        // scenario.
        ASSERT_EQ(clean.success, 1) << testing::PrintToString(clean.messages);
        ASSERT_TRUE(clean.messages.empty()) << testing::PrintToString(clean.messages);
        // A run asking for no handles would end the loop at n = 1 without a single refusal having
        // been tried.
        ASSERT_GT(needed, 0);
        // With needed = 3, the runs for n = 1, 2 and 3 each lose a handle; the run for n = 4 makes
        // 3 calls, 3 < 4, and ends the loop.
        for (long n = 1;; ++n) {
            SCOPED_TRACE("handle " + std::to_string(n) + " of " + std::to_string(needed));
            // The undisturbed run has already written these files, and one left over would be
            // mistaken for output of the refused run. The result is ignored since the file may
            // well be absent.
            for (const std::string& file : scenario.written) std::remove(file.c_str());
            failAllocHandleAt(n);
            const RunOutcome run = scenario.run();
            const long calls = allocHandleCalls();
            failAllocHandleAt(0);
            // Checked on the last, undisturbed run too, so a handle kept on the successful path
            // also shows.
            EXPECT_EQ(liveHandles(), handles) << "a handle was left behind";
            // Fewer calls than n means the n-th was never reached, so nothing was refused and the
            // run must have succeeded.
            if (calls < n) {
                EXPECT_EQ(n, needed + 1) << "the run asks for as many handles each time";
                EXPECT_EQ(run.success, 1);
                break;
            }
            // The allocator's line comes first; the tool adds its own where
            // it has one (a search that only lacks a work buffer has none).
            ASSERT_FALSE(run.messages.empty());
            // Searching backwards from position 0 can match only at the start, so a result of 0
            // means the message begins with this text.
            EXPECT_EQ(run.messages[0].rfind("Error allocating ", 0), 0u) << run.messages[0];
            for (const std::string& file : scenario.written)
                EXPECT_FALSE(test::fileExists(file)) << file;
            // For an empty goesOnWith this is false, which demands a plain failure.
            const bool wentOn =
                std::any_of(scenario.goesOnWith.begin(), scenario.goesOnWith.end(),
                            [&](const std::string& m) { return contains(run.messages, m); });
            if (wentOn) {
                EXPECT_EQ(run.success, 1) << testing::PrintToString(run.messages);
                EXPECT_TRUE(run.destinationHeld);
            } else {
                EXPECT_EQ(run.success, 0) << testing::PrintToString(run.messages);
                EXPECT_FALSE(run.destinationHeld);
            }
            // Stops a run whose demand for handles never falls below n. A scenario may need at
            // most 200: with 200 the run for n = 201 ends normally above, with 201 it ends here as
            // a failure.
            if (n > 200) {
                ADD_FAILURE() << "no end";
                break;
            }
        }
    }

    // Must stay declared before tmpdir_, which reads the folder's root while being constructed;
    // destruction in reverse order also ends the TMPDIR setting before the folder goes.
    test::TempFolder folder_;
    test::ScopedEnv tmpdir_{"TMPDIR", folder_.root()};

  private:
    std::FILE* diagnostics_;
};

TEST_F(AllocationFailures, RemapAndPerspectiveWithEveryEngine) {
    TestImage source(40, 30, 24);
    paint(&source);
    for (const int32_t interpolator : {kNearest, kSpline36, kAntiAliased, 15}) {
        SCOPED_TRACE(interpolator);
        // The options are built inside the lambda, so nothing a refused run did to them can carry
        // over into the next n.
        exhaust({"remap", [&] {
                     RemapPrefs options;
                     setRemapDefaults(&options);
                     options.from = 0;
                     options.to = 4;
                     options.hfov = 60;
                     return runTool(&source.record, interpolator,
                                    [&](TransformRequest* r) { remap(r, &options); });
                 }});
        if (interpolator >= kAntiAliased) continue;  // perspective resamples plainly only
        exhaust({"perspective", [&] {
                     PerspectivePrefs options;
                     setPerspectiveDefaults(&options);
                     options.hfov = 60;
                     options.turnX = 10;
                     options.width = 36;
                     options.height = 28;
                     return runTool(&source.record, interpolator,
                                    [&](TransformRequest* r) { perspective(r, &options); });
                 }});
    }
}

TEST_F(AllocationFailures, CorrectWithEveryStage) {
    TestImage source(32, 24, 32);
    paint(&source);
    TestImage psf(5, 5, 24);
    // The point spread image is black but for a full centre and one dimmer neighbour, which makes
    // it lopsided rather than a single dot.
    psf.fill(0);
    std::memset(psf.pixel(2, 2), 255, 3);
    std::memset(psf.pixel(1, 2), 60, 3);
    const std::string psfPath = folder_.path("psf.psd");
    // Written before any refusal is armed and in no written list, so the file stays available to
    // every run that names it.
    ASSERT_EQ(writeFlatPSD(&psf.record, psfPath.c_str()), 0);

    const auto base = [] {
        CorrectPrefs c;
        // Clearing first gives a fixed value to any field setCorrectDefaults does not set, so each
        // run starts from identical options.
        std::memset(&c, 0, sizeof c);
        setCorrectDefaults(&c);
        return c;
    };
    // Each set function changes only the fields of its own stages on top of what base returns.
    struct Stages {
        const char* name;
        std::function<void(CorrectPrefs*)> set;
    };
    const Stages stages[] = {
        {"luminance, blur, radial",
         [&](CorrectPrefs* c) {
             c->luminance = 1;
             c->lum_params[0] = c->lum_params[1] = c->lum_params[2] = 20;
             c->fourier = 1;
             c->fourier_mode = 0;
             std::strcpy(c->psf_name, psfPath.c_str());
             c->radial = 1;
             c->radial_params[0][3] = c->radial_params[1][3] = c->radial_params[2][3] = 0.02;
         }},
        {"deblur with the internal noise filter, per-channel radial",
         [&](CorrectPrefs* c) {
             c->fourier = 1;
             c->fourier_mode = 1;
             c->fourier_noise = 2;
             c->fourier_frame = 0.5;
             std::strcpy(c->psf_name, psfPath.c_str());
             c->radial = 1;
             // Only the first row is changed here, so it differs from the other two, whereas the
             // first case gives all three rows the same value.
             c->radial_params[0][3] = 0.03;
         }},
        {"spectral resize, then resize",
         [&](CorrectPrefs* c) {
             c->fourier = 1;
             c->fourier_mode = 4;
             c->resize_width = 24;
             c->resize = 1;
         }},
        {"cut frame alone",
         [&](CorrectPrefs* c) {
             c->cut_frame = 1;
             // The frame is smaller than the 32 by 24 source in both directions, so the cut really
             // removes something.
             c->frame_width = 20;
             c->frame_height = 16;
         }},
        {"cut frame and shear",
         [&](CorrectPrefs* c) {
             c->cut_frame = 1;
             c->frame_width = 20;
             c->frame_height = 16;
             c->shear = 1;
             c->shear_x = 2;
         }},
    };
    // Five stage sets with two interpolators make ten scenarios, each with its own undisturbed run
    // to count the handles.
    for (const Stages& stage : stages)
        for (const int32_t interpolator : {kSpline36, kAntiAliased}) {
            exhaust({stage.name, [&] {
                         CorrectPrefs c = base();
                         stage.set(&c);
                         return runTool(&source.record, interpolator,
                                        [&](TransformRequest* r) { correct(r, &c); });
                     }});
        }
}

TEST_F(AllocationFailures, InsertWithBufferMergeAndExtract) {
    TestImage view(40, 30, 32);
    paint(&view);
    TestImage pano(120, 60, 32);
    paint(&pano);
    // This buffer is input to every insert run and is deliberately not among the watched files, or
    // the first removal would take it away.
    ASSERT_EQ(writeBufferFile(&pano.record, "kept"), 0);
    // The watched path is built from the same name the options below give as saveBuffer.
    const std::string saved = tempFileName("saved");
    for (const int32_t interpolator : {kSpline36, kAntiAliased}) {
        // Two refusals are survivable here: without the loaded buffer the insert goes on with its
        // source alone, and without the save it still delivers the result. Even then the saved
        // file must not exist.
        exhaust({"insert, merged with a buffer and saved",
                 [&] {
                     AdjustPrefs options = test::panoramaViewOptions(kAdjustInsert);
                     options.image.yaw = 30;
                     std::strcpy(options.stitch.loadBuffer, "kept");
                     std::strcpy(options.stitch.saveBuffer, "saved");
                     options.stitch.colourCorrect = 3;
                     return runTool(&view.record, interpolator,
                                    [&](TransformRequest* r) { adjust(r, &options); });
                 },
                 {saved},
                 {"Could not load buffer kept; Keeping Source",
                  "Could not save to Buffer. Most likely your disk is full"}});
        // The last insert run leaves its saved file behind; exhaust removes it before the first
        // refused run here, so it cannot be taken for this scenario's output.
        exhaust({"extract, the panorama saved",
                 [&] {
                     AdjustPrefs options = test::panoramaViewOptions(kAdjustExtract);
                     options.image.width = 48;
                     options.image.height = 36;
                     std::strcpy(options.stitch.saveBuffer, "saved");
                     return runTool(&pano.record, interpolator,
                                    [&](TransformRequest* r) { adjust(r, &options); });
                 },
                 {saved},
                 {"Could not save Buffer Image. Most likely your disk is full"}});
    }
    // A circular fisheye cut to its brightest rectangle first.
    TestImage fisheye(40, 40, 32);
    paint(&fisheye);
    // Nothing is loaded or saved in this scenario, so it names no files and no survivable
    // messages, and each refusal has to end in success 0 with an empty destination.
    exhaust({"insert of a cut fisheye", [&] {
                 AdjustPrefs options = test::panoramaViewOptions(kAdjustInsert);
                 options.image.format = 2;
                 options.image.hfov = 150;
                 options.image.correction.cut_frame = 1;
                 options.image.correction.frame_width = 30;
                 options.image.correction.frame_height = 30;
                 options.pano.width = 200;
                 options.pano.height = 100;
                 return runTool(&fisheye.record, kSpline36,
                                [&](TransformRequest* r) { adjust(r, &options); });
             }});
}

}  // namespace
}  // namespace kv
