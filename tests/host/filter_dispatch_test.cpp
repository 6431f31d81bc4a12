/*
 * Sends whole requests through runFilter and checks the success field, the settings file, the
 * dialog calls and the progress calls. The fixture supplies request, images and general
 * preferences; run() adds tool and mode, and a test steers the dialog by setting answer and
 * onDialog beforehand. Tests that need stored options call checkPrefsVersion before writing them,
 * since the run's own version check would otherwise reset them. The last test looks at the tool
 * table alone.
 */
#include "kvfilters/host/filter_dispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/core/services.h"
#include "kvfilters/host/prefs_store.h"
#include "support/adjust_options.h"
#include "support/service_capture.h"
#include "support/test_env.h"
#include "support/test_image.h"

namespace kv {
namespace {

using test::MessageRecorder;
using test::ScopedEnv;
namespace fs = std::filesystem;

// Every test runs with its own settings file (under a private APPDATA), a
// small 24-bit source, recorded progress calls and a recording dialog handler.
class Dispatch : public ::testing::Test {
  protected:
    // success starts at 42, a value no outcome uses, so a test can tell a field set to 0 or 1 from
    // one left alone.
    Dispatch() {
        request_.source = &source_;
        request_.destination = &destination_;
        request_.success = 42;
        request_.interpolator = 6;
        request_.gamma = 1.0;
        // onDialog runs before answer is read, so a callback edits the options in place as a user
        // would, and the confirmation or cancel follows.
        previousDialog_ = setDialogHandler([this](int32_t tool, void* options) {
            dialogTools.push_back(tool);
            if (onDialog) onDialog(tool, options);
            return answer;
        });
        setGeneralDefaults(&prefs_);
    }
    // The installed handler captures this, so it must not outlive the fixture.
    ~Dispatch() override { setDialogHandler(std::move(previousDialog_)); }

    void run(int32_t tool, uint32_t mode, GeneralPrefs* prefs) {
        request_.tool = tool;
        request_.mode = mode;
        runFilter(&request_, prefs);
    }
    std::string settingsFile() const {
        std::string path;
        prefsPath(&path);
        return path;
    }
    // The progress calls so far as "command:text".
    std::vector<std::string> progress() const {
        std::vector<std::string> calls;
        for (const auto& [command, text] : services_.progress)
            calls.push_back(std::to_string(command) + ":" + text);
        return calls;
    }

    // Order matters: folder_ must exist before appdata_ takes its root, and the two images before
    // the references bound to their records. Destruction goes the other way, so the APPDATA guard
    // ends before the folder.
    test::TempFolder folder_;
    ScopedEnv appdata_{"APPDATA", folder_.root()};
    test::TestImage sourceImage_{8, 6, 24};
    test::TestImage destinationImage_;
    ImageRecord& source_ = sourceImage_.record;
    ImageRecord& destination_ = destinationImage_.record;
    TransformRequest request_{};
    GeneralPrefs prefs_;
    test::ServiceRecorder services_;
    DialogHandler previousDialog_;

    int32_t answer = 1;
    std::function<void(int32_t, void*)> onDialog;
    std::vector<int32_t> dialogTools;
};

TEST_F(Dispatch, RefusesUnhandledPixelSizeBeforeTouchingSettings) {
    source_.bitsPerPixel = 16;
    MessageRecorder capture;
    run(kToolRemap, kRunInteractive, &prefs_);
    EXPECT_EQ(request_.success, 0);
    EXPECT_EQ(capture.messages,
              (std::vector<std::string>{"Please convert image to 24/32/48/64/96/128 bit pixelsize.",
                                        "Pixelsize is now  16"}));
    EXPECT_FALSE(fs::exists(settingsFile()));
    EXPECT_TRUE(dialogTools.empty());
}

// The inner block ends the first recorder before the second is made, so the second list holds only
// the caller-mode run's messages. That run brings its own options in request_.options and needs
// neither preferences nor a settings file.
TEST_F(Dispatch, NullPrefsRefusedExceptInCallerMode) {
    {
        MessageRecorder capture;
        run(kToolRemap, kRunStoredOptions, nullptr);
        EXPECT_EQ(request_.success, 0);
        EXPECT_EQ(capture.messages, std::vector<std::string>{"spref cannot be NULL"});
    }
    RemapPrefs options;
    setRemapDefaults(&options);
    request_.options = &options;
    MessageRecorder capture;
    run(kToolRemap, kRunCallerOptions, nullptr);
    EXPECT_EQ(request_.success, 1);
    EXPECT_TRUE(capture.messages.empty());
    EXPECT_FALSE(fs::exists(settingsFile()));
    EXPECT_EQ(destination_.bitsPerPixel, 24);
    EXPECT_EQ(progress().back(), "2:");
}

TEST_F(Dispatch, InteractiveRunSavesConfirmedOptionsAndRuns) {
    // Three different interpolators are in play, 6 in the request, 5 in prefs_ and 2 in the
    // defaults, so the value found after the run tells which one was taken.
    prefs_.interpolator = 5;
    onDialog = [](int32_t, void* options) { static_cast<RemapPrefs*>(options)->hfov = 90.0; };
    run(kToolRemap, kRunInteractive, &prefs_);
    EXPECT_EQ(dialogTools, std::vector<int32_t>{kToolRemap});
    EXPECT_EQ(request_.success, 1);
    // After the version check reset, the run takes the general defaults.
    EXPECT_EQ(request_.interpolator, 2);
    RemapPrefs stored;
    ASSERT_EQ(readPrefs(&stored, kPrefsRemap), 0);
    EXPECT_EQ(stored.hfov, 90.0);
    // Normal 8 x 6 at 90 degrees to cylindrical: d = 4, width (int)(2 pi + 0.5) = 6.
    EXPECT_EQ(destination_.width, 6);
    EXPECT_EQ(progress().back(), "2:");
}

TEST_F(Dispatch, StoredOptionsRunKeepsTheCallersResamplingSettings) {
    // Brings the settings file up to date first, so the run's own check finds nothing to reset and
    // the 90 degrees written below survive.
    checkPrefsVersion(&prefs_);
    RemapPrefs stored;
    setRemapDefaults(&stored);
    stored.hfov = 90.0;
    writePrefs(&stored, kPrefsRemap);
    const std::string before = test::readFile(settingsFile());
    request_.interpolator = 5;
    run(kToolRemap, kRunStoredOptions, &prefs_);
    EXPECT_TRUE(dialogTools.empty());
    EXPECT_EQ(request_.success, 1);
    EXPECT_EQ(request_.interpolator, 5);
    // Width 6 needs the stored angle: at the default 60 degrees d = 4 / tan 30 = 6.93, and 6.93 *
    // 1.047 + 0.5 = 7.76 would give 7.
    EXPECT_EQ(destination_.width, 6);  // the stored 90 degrees were used
    EXPECT_EQ(test::readFile(settingsFile()), before);
}

TEST_F(Dispatch, CorrectRunsWithTheConfirmedCorrection) {
    onDialog = [](int32_t, void* options) {
        auto* correction = static_cast<CorrectPrefs*>(options);
        correction->resize = 1;
        correction->resize_width = 4;
        correction->resize_height = 3;
    };
    run(kToolCorrect, kRunInteractive, &prefs_);
    EXPECT_EQ(dialogTools, std::vector<int32_t>{kToolCorrect});
    EXPECT_EQ(request_.success, 1);
    EXPECT_EQ(destination_.width, 4);
    EXPECT_EQ(destination_.height, 3);
    CorrectPrefs stored;
    ASSERT_EQ(readPrefs(&stored, kPrefsCorrect), 0);
    EXPECT_EQ(stored.resize_width, 4);
}

TEST_F(Dispatch, CancelledDialogLeavesSettingsAsAfterVersionCheck) {
    checkPrefsVersion(&prefs_);
    const std::string before = test::readFile(settingsFile());
    answer = 0;
    // The edit reaches the options before the cancel is returned, so an unchanged file proves that
    // the edited record is dropped rather than saved.
    onDialog = [](int32_t, void* options) { static_cast<RemapPrefs*>(options)->hfov = 10.0; };
    run(kToolRemap, kRunInteractive, &prefs_);
    EXPECT_EQ(request_.success, 0);
    EXPECT_EQ(test::readFile(settingsFile()), before);
    EXPECT_TRUE(progress().empty());
}

TEST_F(Dispatch, NoDialogHandlerCountsAsCancelled) {
    setDialogHandler(nullptr);
    run(kToolPerspective, kRunInteractive, &prefs_);
    EXPECT_EQ(request_.success, 0);
}

TEST_F(Dispatch, SetOptionsSavesWithoutRunning) {
    run(kToolAdjust, kRunSetOptions, &prefs_);
    EXPECT_TRUE(dialogTools.empty());  // tool 3 counts as confirmed
    EXPECT_EQ(request_.success, 1);
    EXPECT_TRUE(progress().empty());
    AdjustPrefs stored;
    EXPECT_EQ(readPrefs(&stored, kPrefsAdjust), 0);
    GeneralPrefs general;
    EXPECT_EQ(readPrefs(&general, kPrefsGeneral), 0);
    EXPECT_EQ(destination_.data, nullptr);
}

TEST_F(Dispatch, ExtractForcesModeAndPanoramaSizeBeforeDialog) {
    int32_t mode = -1, width = -1, height = -1;
    onDialog = [&](int32_t, void* options) {
        auto* adjust = static_cast<AdjustPrefs*>(options);
        mode = adjust->mode;
        width = adjust->pano.width;
        height = adjust->pano.height;
    };
    answer = 0;
    run(kToolExtract, kRunInteractive, &prefs_);
    EXPECT_EQ(dialogTools, std::vector<int32_t>{kToolExtract});
    EXPECT_EQ(mode, kAdjustExtract);
    EXPECT_EQ(width, 8);
    EXPECT_EQ(height, 6);
}

// Stored adjust options: an equirectangular panorama of 360 degrees and a
// rectilinear view of 60 degrees.
AdjustPrefs storedAdjust(int32_t mode) {
    AdjustPrefs options = test::panoramaViewOptions(mode);
    // Source, view and panorama all differ in size (8 x 6, 4 x 3, 80 x 40), so a result's
    // dimensions tell where they came from.
    options.image.width = 4;
    options.image.height = 3;
    options.pano.width = 80;
    options.pano.height = 40;
    return options;
}

// An insert entry run with stored options does not force its mode: the extract mode in the record
// decides, unlike in the interactive runs of the next test.
TEST_F(Dispatch, StoredOptionsRunOfInsertKeepsTheStoredExtractMode) {
    checkPrefsVersion(&prefs_);
    const AdjustPrefs stored = storedAdjust(kAdjustExtract);
    writePrefs(&stored, kPrefsAdjust);
    MessageRecorder capture;
    run(kToolInsert, kRunStoredOptions, &prefs_);
    EXPECT_TRUE(capture.messages.empty());
    EXPECT_TRUE(dialogTools.empty());
    EXPECT_EQ(request_.success, 1);
    // An extract ran: a view of the stored size, the source taken as panorama.
    EXPECT_EQ(destination_.width, 4);
    EXPECT_EQ(destination_.height, 3);
    EXPECT_EQ(optionsBuffer.mode, kAdjustExtract);
    EXPECT_EQ(optionsBuffer.pano.width, 8);
    EXPECT_NE(request_.mode & kModeWrapSource, 0u);
    EXPECT_EQ(progress().back(), "2:");
}

TEST_F(Dispatch, InsertAndExtractEntriesForceTheirModeAndRun) {
    checkPrefsVersion(&prefs_);
    const AdjustPrefs stored = storedAdjust(kAdjustExtract);
    writePrefs(&stored, kPrefsAdjust);
    // Three runs share one settings file. The insert replaces the stored extract mode and saves
    // image size 8 x 6 over 4 x 3; the plain adjust run inserts again from that record; the
    // extract switches the mode back and takes its 8 x 6 view from it.
    run(kToolInsert, kRunInteractive, &prefs_);
    EXPECT_EQ(request_.success, 1);
    EXPECT_EQ(destination_.width, 80);  // a panorama of the stored size
    EXPECT_EQ(destination_.height, 40);
    EXPECT_EQ(destination_.bitsPerPixel, 24);
    AdjustPrefs saved;
    ASSERT_EQ(readPrefs(&saved, kPrefsAdjust), 0);
    EXPECT_EQ(saved.mode, kAdjustInsert);
    EXPECT_EQ(saved.image.width, 8);  // the host image's size, saved before the run

    // Each run leaves a newly allocated image here, so the earlier one is freed and the pointer
    // cleared before the next.
    freeHandle(destination_.data);
    destination_.data = nullptr;
    run(kToolAdjust, kRunStoredOptions, &prefs_);  // the stored options as they are
    EXPECT_EQ(request_.success, 1);
    EXPECT_EQ(destination_.width, 80);
    freeHandle(destination_.data);
    destination_.data = nullptr;
    run(kToolExtract, kRunInteractive, &prefs_);
    EXPECT_EQ(request_.success, 1);
    EXPECT_EQ(destination_.width, 8);  // the view keeps the insert's image size
    EXPECT_EQ(destination_.height, 6);
    EXPECT_EQ(dialogTools, (std::vector<int32_t>{kToolInsert, kToolExtract}));
}

TEST_F(Dispatch, SharedDoubleToolsCountAsConfirmedAndRunNothing) {
    for (int32_t tool = 7; tool <= 15; ++tool) {
        request_.success = 42;
        double seen[2] = {0, 0};
        run(tool, kRunInteractive, &prefs_);
        // The buffer is declared as the adjust record, so the two doubles these tools keep at its
        // start are copied out as raw bytes.
        std::memcpy(seen, &optionsBuffer, sizeof seen);
        EXPECT_EQ(seen[0], 15.0) << tool;
        EXPECT_EQ(seen[1], 30.0) << tool;
        // Still 42: no result was written, although the progress calls end with command 2 as after
        // a real run.
        EXPECT_EQ(request_.success, 42) << tool;
    }
    EXPECT_TRUE(dialogTools.empty());
    EXPECT_EQ(progress().back(), "2:");
}

TEST_F(Dispatch, RefusedToolsAndRunModesFail) {
    // 4, 5 and 6 have rows in the tool table and are refused all the same; 18, 40 and -1 lie
    // outside its range of 0 to 17.
    for (int32_t tool : {4, 5, 6, 18, 40, -1}) {
        // Reset on each pass, or the 0 from the previous refusal would satisfy the check.
        request_.success = 42;
        run(tool, kRunInteractive, &prefs_);
        EXPECT_EQ(request_.success, 0) << tool;
    }
    for (uint32_t mode = 4; mode <= 7; ++mode) {
        request_.success = 42;
        run(kToolRemap, mode, &prefs_);
        EXPECT_EQ(request_.success, 0) << mode;
    }
    EXPECT_TRUE(dialogTools.empty());
    EXPECT_EQ(destination_.data, nullptr);
}

TEST_F(Dispatch, RunStateAndFlagsPassThrough) {
    RemapPrefs options;
    setRemapDefaults(&options);
    request_.options = &options;
    run(kToolRemap, kRunCallerOptions | kModeShowProgress, nullptr);
    EXPECT_EQ(currentRequest, &request_);
    EXPECT_EQ(spref, nullptr);
    EXPECT_EQ(request_.mode, kRunCallerOptions | kModeShowProgress);
    ASSERT_FALSE(progress().empty());
    EXPECT_EQ(progress().front().substr(0, 2), "0:");  // the engine's caption
}

TEST(DispatchTable, EveryToolNumberHasARow) {
    for (int32_t tool = 0; tool <= 17; ++tool) {
        const ToolEntry* entry = findTool(tool);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->tool, tool);
        // Checks both directions: a dialog without a name fails, and so does a name on a row that
        // shows no dialog.
        EXPECT_EQ(entry->dialog == ToolDialog::Shown, entry->dialogName != nullptr);
    }
    EXPECT_EQ(findTool(18), nullptr);
    EXPECT_STREQ(findTool(kToolInsert)->dialogName, "INSERT_EXTRACT");
}

}  // namespace
}  // namespace kv
