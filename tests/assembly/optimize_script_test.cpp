/*
 * Runs the optimizer on small scripts and checks what becomes of the script file, the messages and
 * the outcome. The tests enter at different depths: through adjust() with the optimize mode,
 * through optimizeScript(), through optimizeScriptFile(), and through fitProblems() on a project
 * built by hand. A ScriptFile puts the text in a temporary folder before the run and reads it back
 * after. A run that writes keeps the script and adds its results behind it; a refused one must
 * leave the file as it was.
 */
#include "kvfilters/assembly/optimize_script.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kvfilters/assembly/adjust.h"
#include "kvfilters/script/error_function.h"
#include "support/service_capture.h"
#include "support/test_env.h"
#include "support/test_image.h"

namespace kv {
namespace {

using test::ServiceRecorder;
using test::TestImage;

// Image 1 is 5 degrees off; the points say it looks where image 0 does.
constexpr const char* kScript =
    "p f2 w3600 h1800 v360\ni w1000 h800 f0 v50\ni w1000 h800 f0 v=0 y5\nv y1\n"
    "c n0 N1 x100 y100 X100 Y100\nc n0 N1 x900 y100 X900 Y100\nc n0 N1 x500 y700 X500 Y700\n";

struct ScriptFile {
    ScriptFile(const std::string& text = kScript) : path(folder.path("script.txt")) {
        test::writeFile(path, text);
    }
    std::string text() const { return test::readFile(path); }
    // Must stay declared before path, which is initialised from it.
    test::TempFolder folder;
    std::string path;
};

TEST(OptimizeScript, AdjustModeOneRewritesTheScriptAndLeavesTheImage) {
    ScriptFile script;
    TestImage source(8, 4, 32);
    TestImage destination;
    TransformRequest request = test::toolRequest(&source.record, &destination.record, 6, 3, 3);
    // Set to 1 so that the 0 checked below must come from the run.
    request.success = 1;
    AdjustPrefs options;
    setAdjustDefaults(&options);
    options.mode = kAdjustOptimize;
    std::strcpy(options.scriptFile, script.path.c_str());
    ServiceRecorder services;
    adjust(&request, &options);
    EXPECT_EQ(request.success, 0);
    EXPECT_EQ(destination.record.data, nullptr);
    EXPECT_TRUE(services.messages.empty());
    const std::string text = script.text();
    // An ASSERT, because substr in the next check throws when the text is shorter than kScript.
    ASSERT_EQ(text.substr(0, std::strlen(kScript)), kScript);
    EXPECT_EQ(text.substr(std::strlen(kScript), 3), "*\n\n");
    EXPECT_NE(text.find("\no f0 r0 p0 y"), std::string::npos);
    EXPECT_EQ(activeProject(), nullptr) << "the released project is not left active";
}

TEST(OptimizeScript, RunModesOtherThanTheCallersShowTheFile) {
    ScriptFile script;
    const std::string opened = script.folder.path("opened");
    // The editor command is a mkdir, so starting it leaves the folder opened behind as proof.
    test::ScopedEnv visual("VISUAL", ("mkdir " + opened).c_str());
    TestImage source(8, 4, 32);
    TransformRequest request = test::toolRequest(&source.record, nullptr, 6, 1, 3);
    AdjustPrefs options;
    setAdjustDefaults(&options);
    options.mode = kAdjustOptimize;
    std::strcpy(options.scriptFile, script.path.c_str());
    optimizeScript(&request, &options);
    EXPECT_EQ(request.success, 0);
    // The editor may still be starting when optimizeScript returns, so the test polls every 10 ms
    // and gives up after 10 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(opened) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(std::filesystem::exists(opened)) << "the editor was started on the script";
}

// A field of view outside the image's projection makes the fit unusable,
// whatever the points say; one inside it does not.
TEST(FitProblems, FieldsOfViewOutsideTheProjectionAreNamed) {
    ImageRecord images[3];
    for (ImageRecord& image : images) {
        setImageDefaults(&image);
        image.width = 400;
        image.height = 300;
    }
    images[0].format = 0;
    images[0].hfov = 60;
    images[1].format = 0;
    images[1].hfov = 360;  // rectilinear
    images[2].format = 3;
    images[2].hfov = 200;  // a full-frame fisheye may
    ProjectData project{};
    // The images stay on the test's stack and the project just points at them, so changing
    // images[1] further down changes the project as well.
    project.images = images;
    project.imageCount = 3;
    setImageDefaults(&project.pano);
    project.pano.width = 3600;
    project.pano.hfov = 360;
    // Comparing the whole list also proves that images 0 and 2 raise no complaint: 60 degrees is
    // below 180 for a rectilinear image, and format 3 may have 200.
    EXPECT_EQ(fitProblems(&project),
              std::vector<std::string>{"image 1: hfov 360 is outside what projection 0 "
                                       "(Rectilinear) spans (above 0 and below 180 degrees)"});
    images[1].hfov = 90;
    EXPECT_TRUE(fitProblems(&project).empty());
}

TEST(OptimizeScriptFile, OutcomesAndMessages) {
    struct Case {
        const char* text;  // null: no file
        int32_t outcome;
        std::vector<std::string> messages;
    };
    // The second script has one image, number 0, so "v y5" on its third line names an image that
    // doesn't exist.
    const Case cases[] = {
        {kScript, kOptimizeDone, {}},
        {"i w1000 h800 f0 v50\nv q\nv y5\n",
         kOptimizeBadScript,
         {"Syntax error in script: Line 3\n\nIllegal image number: 5"}},
        {"i w1000 h800 f0 v50\np f2 v360\n", kOptimizeBadScript, {"No Feature Points"}},
        {nullptr, kOptimizeBadScript, {}},
    };
    for (const Case& c : cases) {
        ScriptFile script(c.text ? c.text : "");
        // The constructor always writes a file, so the case without one removes it again.
        if (!c.text) std::filesystem::remove(script.path);
        const std::string before = c.text ? script.text() : "";
        ServiceRecorder services;
        OptimizeResult result;
        EXPECT_EQ(optimizeScriptFile(script.path.c_str(), 0, true, &result), c.outcome);
        if (c.text) {
            EXPECT_EQ(services.messages, c.messages) << c.text;
            if (c.outcome != kOptimizeDone) {
                EXPECT_EQ(script.text(), before);
            }
        } else {
            ASSERT_EQ(services.messages.size(), 1u);
            // rfind with position 0 is a test for a prefix; the rest of the message is not pinned
            // down.
            EXPECT_EQ(services.messages[0].rfind("Error Opening Scriptfile", 0), 0u);
        }
    }
}

TEST(OptimizeScriptFile, WithoutWritingTheReportComesBack) {
    ScriptFile script;
    OptimizeResult result;
    ASSERT_EQ(optimizeScriptFile(script.path.c_str(), 0, false, &result), kOptimizeDone);
    EXPECT_EQ(script.text(), kScript);
    EXPECT_EQ(result.report.substr(0, std::strlen(kScript)), kScript);
    EXPECT_NE(result.report.find(result.summary), std::string::npos);
    EXPECT_EQ(result.summary.rfind("# ", 0), 0u);

    // A second copy in its own folder. Both runs must give the same text, so the report can't
    // depend on the path, and what is written is exactly what the other run returned.
    ScriptFile written;
    OptimizeResult same;
    ASSERT_EQ(optimizeScriptFile(written.path.c_str(), 0, true, &same), kOptimizeDone);
    EXPECT_TRUE(written.text() == result.report);
}

// A project of images images, each but the first with its yaw, pitch and roll
// to fit, and points control points between the first two.
std::string largeProject(int images, int points) {
    std::string text = "p f2 w3600 h1800 v360\n";
    for (int i = 0; i < images; ++i) text += "i w1000 h800 f0 v50\n";
    // Image 0 is left out as the fixed reference, so n images give 3 * (n - 1) variables: 400 give
    // 1197.
    for (int i = 1; i < images; ++i)
        text +=
            "v y" + std::to_string(i) + " p" + std::to_string(i) + " r" + std::to_string(i) + "\n";
    // x stays within 100 to 899 and Y within 100 to 699, inside the 1000 by 800 images, however
    // many points are asked for.
    for (int k = 0; k < points; ++k)
        text += "c n0 N1 x" + std::to_string(100 + k % 800) + " y100 X100 Y" +
                std::to_string(100 + k % 600) + "\n";
    return text;
}

// Projects the solver would take minutes or hours on are refused at once,
// with their counts, and the script is left as it was.
TEST(OptimizeScriptFile, ProjectsBeyondTheOptimizersReachAreRefused) {
    // Each case breaks one limit alone. 1197 variables exceed 1000, though 1197 * 10 is small; 897
    // variables are allowed, but 897 * 12000 = 10764000 exceeds 10000000.
    const struct {
        int images, points;
        const char* counts;
    } cases[] = {
        {400, 10, "400 images, 1197 variables and 10 control points"},
        {300, 12000, "300 images, 897 variables and 12000 control points"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counts);
        ScriptFile script(largeProject(c.images, c.points));
        const std::string before = script.text();
        ServiceRecorder services;
        EXPECT_EQ(optimizeScriptFile(script.path.c_str(), 0, true, nullptr), kOptimizeBadScript);
        EXPECT_EQ(services.messages,
                  std::vector<std::string>{std::string("Project too large for the optimizer: ") +
                                           c.counts +
                                           " (at most 5000 images, 1000 variables, and 10000000 "
                                           "for variables times control points)"});
        EXPECT_EQ(script.text(), before);
    }
}

}  // namespace
}  // namespace kv
