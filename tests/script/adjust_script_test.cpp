/*
 * Checks how adjust scripts are read, from the tokens of one image line through whole script files
 * to the loaded record and its morph triangles. ImageLine parses one token string into fresh
 * defaults, while the ScriptFile fixture writes a script to a temporary folder, reads it and
 * compares the file afterwards. A rotating read rewrites the script on disk, so within a test the
 * file is shared state and the order of the reads matters. Messages are caught by a recorder that
 * has to be constructed before the call it watches. The last two tests build their project data by
 * hand and call the triangle and frame functions directly.
 */
#include "kvfilters/script/adjust_script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kvfilters/core/general_prefs.h"
#include "kvfilters/script/script_parser.h"
#include "support/service_capture.h"
#include "support/test_env.h"

namespace kv {
namespace {

using test::MessageRecorder;

// Wraps one expected message so that it can be compared with a recorder's whole list, which makes
// an additional message fail the test as well.
std::vector<std::string> one(const std::string& message) {
    return {message};
}

// readImageLine on a line's tokens, with what it reported and printed.
struct ImageLine {
    // The defaults go in first because tokens change only the fields they name; everything else a
    // test reads comes from these two calls. The recorder is made last, so it holds the messages
    // of this one parse.
    explicit ImageLine(const std::string& tokens) {
        setImageDefaults(&image);
        setStitchDefaults(&stitch);
        MessageRecorder recorder;
        result = readImageLine(&image, &stitch, tokens.c_str());
        // Pushes out what the call left in the C output buffer, so that a capture of standard
        // output placed around this constructor sees the text.
        std::fflush(stdout);
        // The recorder ends with the constructor, so its messages are copied out for the tests.
        messages = recorder.messages;
    }
    ImageRecord image;
    StitchOptions stitch;
    int32_t result = 0;
    std::vector<std::string> messages;
};

// Gives each test its own folder with a single script path. The read helper refreshes general and
// messages on each call, so a test that reads several times sees only the results of the latest
// read.
class ScriptFile : public ::testing::Test {
  protected:
    std::string write(const std::string& text) {
        test::writeFile(path_, text);
        return path_;
    }
    std::string text() const { return test::readFile(path_); }

    // readAdjust with rotate, its messages and the general record it filled.
    int32_t read(AdjustPrefs* prefs, int32_t rotate = 1) {
        // Interpolator 2 and gamma 1.0 are put in before each read, so other values afterwards can
        // only come from the script's "m" line.
        general = GeneralPrefs{};
        general.interpolator = 2;
        general.gamma = 1.0;
        MessageRecorder recorder;
        const int32_t result = readAdjust(prefs, path_.c_str(), rotate, &general);
        messages = recorder.messages;
        return result;
    }

    // Must stay declared before path_: members are initialised in declaration order, and path_ is
    // built from this folder.
    test::TempFolder folder_;
    std::string path_ = folder_.path("script.txt");
    GeneralPrefs general{};
    std::vector<std::string> messages;
};

// Puts many token kinds on one line to show that they do not disturb each other. The quoted name
// contains a blank, K and V tokens carry text, and the line ends in a carriage return; none of
// these may cause a message or an error.
TEST(ReadImageLine, Tokens) {
    const ImageLine s(
        "w1000 h800 f19 v50 y10 p-20 r30 a0.01 b-0.02 c0.005 d3 e-4 g0.1 t0.2 TiX1 TiY2 TiZ3 "
        "TiS0.5 TrX4 TrY5 TrZ6 Te07 Te18 Te29 Te310 n\"a name\" +in -out s1 u10 Kword Vx o\r");
    ASSERT_EQ(s.result, 0) << s.messages[0];
    EXPECT_TRUE(s.messages.empty());
    const ImageRecord& im = s.image;
    const CorrectPrefs& c = im.correction;
    EXPECT_EQ(im.width, 1000);
    EXPECT_EQ(im.height, 800);
    EXPECT_EQ(im.format, 21);  // the equisolid fisheye's script code
    EXPECT_EQ(c.correction_mode, 4);
    EXPECT_EQ(im.hfov, 50.0);
    EXPECT_EQ(im.yaw, 10.0);
    EXPECT_EQ(im.pitch, -20.0);
    EXPECT_EQ(im.roll, 30.0);
    EXPECT_EQ(c.radial, 1);
    // The last index counts the power: a is stored at 3, b at 2 and c at 1, with index 0 left for
    // the value derived from them below.
    EXPECT_EQ(c.radial_params[0][3], 0.01);
    EXPECT_EQ(c.radial_params[0][2], -0.02);
    EXPECT_EQ(c.radial_params[0][1], 0.005);
    EXPECT_EQ(c.horizontal, 1);
    EXPECT_EQ(c.vertical, 1);
    EXPECT_EQ(c.shear, 1);
    EXPECT_EQ(c.tilt, 1);
    EXPECT_EQ(c.trans, 1);
    EXPECT_EQ(c.test, 1);
    EXPECT_EQ(c.shear_x, 0.1);
    EXPECT_EQ(c.shear_y, 0.2);
    EXPECT_EQ(c.tilt_x, 1.0);
    EXPECT_EQ(c.tilt_z, 3.0);
    EXPECT_EQ(c.tilt_scale, 0.5);
    EXPECT_EQ(c.trans_y, 5.0);
    // The digit after "Te" is the index and the rest is the value: "Te07" puts 7 in entry 0, and
    // "Te310" puts 10 in entry 3, not 310 anywhere.
    EXPECT_EQ(c.test_params[0], 7.0);
    EXPECT_EQ(c.test_params[3], 10.0);
    EXPECT_STREQ(im.name, "a name");
    EXPECT_STREQ(s.stitch.loadBuffer, "in");
    EXPECT_STREQ(s.stitch.saveBuffer, "out");
    EXPECT_EQ(s.stitch.blendMode, 1);
    EXPECT_EQ(s.stitch.feather, 10);  // "u" reads a number and keeps nothing
    // A token given once fills all three parameter sets, so each set is checked and not just the
    // first.
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(c.horizontal_params[k], 3.0);
        EXPECT_EQ(c.vertical_params[k], -4.0);
        // Index 0 is derived so that the four coefficients add up to 1: 1 - (0.01 - 0.02 + 0.005)
        // = 1.005. A radius of 1 is therefore mapped to itself.
        EXPECT_DOUBLE_EQ(c.radial_params[k][0], 1.005) << k;
        EXPECT_EQ(c.radial_params[k][1], 0.005) << k;
    }
    // The derivative of 0.01 r^4 - 0.02 r^3 + 0.005 r^2 + 1.005 r is 1 or more
    // at its minima: no radius limit below 1000.
    EXPECT_EQ(c.radial_params[0][4], 1000.0);
    // 2 r - r^2 turns at r = 1.
    EXPECT_EQ(ImageLine("c-1").image.correction.radial_params[1][4], 1.0);
}

// The "o" lines of the results writer carry script image codes: an equisolid
// fisheye (projection 21, code 19) comes back as itself, not as projection 19,
// which is no image format. Every other number is taken as written.
TEST(ReadImageLine, FormatsAreProjectionsAndTheEquisolidCodeStandsForItsProjection) {
    for (const auto& [word, format] : std::vector<std::pair<const char*, int32_t>>{
             {"f0", 0}, {"f3", 3}, {"f10", 10}, {"f11", 11}, {"f19", 21}, {"f21", 21}}) {
        const ImageLine s(word);
        ASSERT_EQ(s.result, 0) << word;
        EXPECT_EQ(s.image.format, format) << word;
    }
}

// The projection token alone decides the mode here: 1 and 4 give mode 1, while 2 leaves it at 0.
TEST(ReadImageLine, ProjectionOneAndFourActVertically) {
    for (const char* f : {"f1", "f4"}) {
        const ImageLine s(f);
        ASSERT_EQ(s.result, 0);
        EXPECT_EQ(s.image.correction.correction_mode, 1) << f;
    }
    EXPECT_EQ(ImageLine("f2").image.correction.correction_mode, 0);
}

// The first kind of crop on a line claims it. A later token of another kind is reported and
// dropped, while a repeat of the same kind replaces the earlier numbers, as "C1,2,3,4" does after
// "C10,90,20,80". "m0" asks for no crop, so it neither claims the line nor counts as a
// contradiction.
TEST(ReadImageLine, CropKinds) {
    struct Case {
        const char* tokens;
        std::vector<std::string> messages;
        // Tokens give left, right, top, bottom, but the record starts with top and bottom:
        // "C10,90,20,80" is expected as {20, 80, 10, 90}.
        PixelRect selection;                      // top, bottom, left, right
        // C and m crops set cutFrame, an S crop leaves it 0. Only a plain m number gives a border;
        // "mx" and "my" set the frame's width and height instead.
        int32_t cutFrame, border, width, height;  // frame sizes default to 100
    };
    const std::string s = "Contradictory cropping specified. S cropping ignored\n";
    const std::string c = "Contradictory cropping specified. C cropping ignored\n";
    const std::string m = "Contradictory cropping specified. M cropping ignored\n";
    // clang-format off
    const Case cases[] = {
        {"S0,100,0,100 C10,90,10,90", {c}, {0, 100, 0, 100}, 0, 0, 100, 100},
        {"C10,90,20,80 S0,100,0,100", {s}, {20, 80, 10, 90}, 1, 0, 100, 100},
        {"C10,90,20,80 C1,2,3,4",     {},  {3, 4, 1, 2},     1, 0, 100, 100},
        {"mx400 my300",               {},  {0, 0, 0, 0},     1, 0, 400, 300},
        {"m0",                        {},  {0, 0, 0, 0},     0, 0, 100, 100},
        {"m0 S1,2,3,4",               {},  {3, 4, 1, 2},     0, 0, 100, 100},
        {"S1,2,3,4 m20 mx5 m0",       {m, m}, {3, 4, 1, 2},  0, 0, 100, 100},
        {"m20 u10 S1,2,3,4",          {s}, {0, 0, 0, 0},     1, 20, 100, 100},
        {"m20 Cbad",                  {c}, {0, 0, 0, 0},     1, 20, 100, 100},
    };
    // clang-format on
    for (const Case& k : cases) {
        const ImageLine line(k.tokens);
        ASSERT_EQ(line.result, 0) << k.tokens;
        // The whole list is compared, so "Cbad" after "m20" may yield the contradiction message
        // only: a token that is ignored gets no syntax error for its numbers.
        EXPECT_EQ(line.messages, k.messages) << k.tokens;
        const PixelRect& r = line.image.selection;
        EXPECT_EQ(r.top, k.selection.top) << k.tokens;
        EXPECT_EQ(r.bottom, k.selection.bottom) << k.tokens;
        EXPECT_EQ(r.left, k.selection.left) << k.tokens;
        EXPECT_EQ(r.right, k.selection.right) << k.tokens;
        const CorrectPrefs& cp = line.image.correction;
        EXPECT_EQ(cp.cut_frame, k.cutFrame) << k.tokens;
        EXPECT_EQ(cp.frame_border, k.border) << k.tokens;
        EXPECT_EQ(cp.frame_width, k.width) << k.tokens;
        EXPECT_EQ(cp.frame_height, k.height) << k.tokens;
    }
}

// Each bad line has to return -1, report exactly one message and leave the caller's record and
// buffers as they were.
TEST(ReadImageLine, Failures) {
    const std::string value = "Syntax error in script: Could read value for variable";
    // One character more than the longest name that is kept, so the token must be refused and not
    // cut short.
    const std::string longName(256, 'n');
    struct Case {
        std::string tokens;
        std::string message;
    };
    const Case cases[] = {
        {"w", value},
        {"v=0", value},  // no links on image lines
        {"ynan", value},
        {"S1,2,3", value},
        {"n" + longName, value},
        {"+" + longName, value},
        {"u", value},
        {"s x", value},
        {"mxy", value},
        {"Tq1", "Unkonwn parameter Tq in script"},
        {"T", "Unkonwn parameter T  in script"},
        {"Teq1", "Unknown variable name Teq in script"},
        {"Tiq1", "Unknown variable name Tiq in script"},
        {"Trq1", "Unknown variable name Tiq in script"},
        {"Tr", "Unknown variable name Ti  in script"},
        {"v50 E0 rest", "Illegal token in adjust line [E]  rest of line [E0 rest]"},
        {"X1", "Illegal token in adjust line [X]  rest of line [X1]"},
    };
    for (const Case& c : cases) {
        ImageRecord before;
        setImageDefaults(&before);
        // Differs from the default yaw, which tells an untouched record apart from one that was
        // reset to its defaults.
        before.yaw = 12.0;
        ImageRecord image = before;
        StitchOptions stitch;
        setStitchDefaults(&stitch);
        MessageRecorder recorder;
        // The line after the newline must not be reached: the message for "E0" quotes the rest of
        // the line as "E0 rest" without "y5", and the yaw stays 12 instead of becoming 5.
        EXPECT_EQ(readImageLine(&image, &stitch, (c.tokens + "\ny5").c_str()), -1) << c.tokens;
        // Messages are passed on at no more than kMessageLength characters, so the expected text
        // is cut in the same way.
        EXPECT_EQ(recorder.messages, one(c.message.substr(0, kMessageLength))) << c.tokens;
        EXPECT_EQ(image.yaw, 12.0) << "nothing is written back: " << c.tokens;
        EXPECT_EQ(stitch.loadBuffer[0], '\0');
    }
}

TEST(ReadImageLine, IllegalTokenSaysSoOnStandardOutput) {
    testing::internal::CaptureStdout();
    const ImageLine line("E0");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "REturning...........\n");
    EXPECT_EQ(line.result, -1);
}

// The upper limit from the accepting side: 255 characters fit, while the 256 used in Failures do
// not. The buffer name behind "-" is held to the same limit as the image name.
TEST(ReadImageLine, NameOfExactly255CharactersIsKept) {
    const std::string name(255, 'q');
    const ImageLine line("n" + name + " -" + name);
    ASSERT_EQ(line.result, 0);
    EXPECT_EQ(std::string(line.image.name), name);
    EXPECT_EQ(std::string(line.stitch.saveBuffer), name);
}

// A run reads the first unmarked "o" line and marks it by turning its "o" into "!", which sends
// the next run to the line after it. When the last line has been used, the marks are turned back
// into "o". With yaws 0, 40 and 80 the fourth run therefore reads 0 again.
TEST_F(ScriptFile, SuccessiveRunsTakeTheImageLinesInTurnAndComeBackToTheStart) {
    // The blank line and the "#" line are there to show that marking changes single characters and
    // copies all other text through unchanged.
    const std::string script =
        "p f2 w4000 v360\n\no f0 v50 y0 r0 p0 -buf\n# note\no f0 v50 y40 r0 p0 +buf -buf\n"
        "o f0 v50 y80 r0 p0 +buf\n";
    write(script);
    struct Step {
        double yaw;
        const char* load;
        const char* save;
        std::string file;
    };
    const Step steps[] = {
        {0, "", "buf",
         "p f2 w4000 v360\n\n! f0 v50 y0 r0 p0 -buf\n# note\no f0 v50 y40 r0 p0 +buf -buf\n"
         "o f0 v50 y80 r0 p0 +buf\n"},
        {40, "buf", "buf",
         "p f2 w4000 v360\n\n! f0 v50 y0 r0 p0 -buf\n# note\n! f0 v50 y40 r0 p0 +buf -buf\n"
         "o f0 v50 y80 r0 p0 +buf\n"},
        {80, "buf", "", script},
        {0, "", "buf", ""},
    };
    for (const Step& step : steps) {
        AdjustPrefs prefs;
        ASSERT_EQ(read(&prefs), 0) << (messages.empty() ? "" : messages[0]);
        EXPECT_TRUE(messages.empty());
        EXPECT_EQ(prefs.image.yaw, step.yaw);
        EXPECT_EQ(prefs.image.hfov, 50.0);
        EXPECT_STREQ(prefs.stitch.loadBuffer, step.load);
        EXPECT_STREQ(prefs.stitch.saveBuffer, step.save);
        EXPECT_EQ(prefs.pano.width, 4000);
        // The "p" line numbers its projections in its own way: its code 2 is translated into image
        // format 4.
        EXPECT_EQ(prefs.pano.format, 4);
        EXPECT_EQ(prefs.pano.hfov, 360.0);
        if (!step.file.empty()) {
            EXPECT_EQ(text(), step.file);
        }
    }
}

// Two reads are needed to see the effect: without a mark the second read finds the line with yaw 7
// again instead of moving on to the one with yaw 8.
TEST_F(ScriptFile, WithoutRotateTheFileStays) {
    const std::string script = "o f0 v50 y7\no f0 v50 y8\n";
    write(script);
    AdjustPrefs prefs;
    ASSERT_EQ(read(&prefs, 0), 0);
    ASSERT_EQ(read(&prefs, 0), 0);
    EXPECT_EQ(prefs.image.yaw, 7.0);
    EXPECT_EQ(text(), script);
}

TEST_F(ScriptFile, ImageLinesOfOneKindOrTheOther) {
    struct Case {
        std::string script;
        double yaw, hfov, shift;
        // The file text after the read. Marking the last remaining line closes the cycle and
        // clears the marks at once, so in the second case the file looks untouched although its
        // "o" line was used.
        std::string marked;
    };
    const Case cases[] = {
        // "i" lines cycle when there is no "o" line.
        {"i f0 v40 y1\ni f0 v40 y2\n", 1, 40, 0, "! f0 v40 y1\ni f0 v40 y2\n"},
        // An "o" line is read over the values an "i" line left, and is the one marked.
        {"i f0 v40 y1 d5\ni f0 v40 y2\no f0 y3\n", 3, 40, 5,
         "i f0 v40 y1 d5\ni f0 v40 y2\no f0 y3\n"},
        // After an "o" line no "i" line is read; after the last mark the cycle starts over.
        {"! f0 v10 y1\no f0 v20 y2\ni f0 v40 d5\n", 2, 20, 0,
         "o f0 v10 y1\no f0 v20 y2\ni f0 v40 d5\n"},
    };
    for (const Case& c : cases) {
        write(c.script);
        AdjustPrefs prefs;
        ASSERT_EQ(read(&prefs), 0) << c.script;
        EXPECT_EQ(prefs.image.yaw, c.yaw) << c.script;
        EXPECT_EQ(prefs.image.hfov, c.hfov) << c.script;
        EXPECT_EQ(prefs.image.correction.horizontal_params[0], c.shift) << c.script;
        EXPECT_EQ(text(), c.marked) << c.script;
    }
}

// The "*" line does not end the reading: the "p" line behind it is still read, and its values
// replace those of the first one.
TEST_F(ScriptFile, EveryPanoramaLineIsReadAndTranslated) {
    write("p w100 f0 v90\no f0 v50\n*\np w800 h300 f1 v120 n\"last\"\n");
    AdjustPrefs prefs;
    ASSERT_EQ(read(&prefs), 0);
    EXPECT_EQ(prefs.pano.width, 800);
    EXPECT_EQ(prefs.pano.height, 300);
    EXPECT_EQ(prefs.pano.format, 1);
    EXPECT_EQ(prefs.pano.hfov, 120.0);
    EXPECT_STREQ(prefs.pano.name, "last");
    // A "p" line without f or v describes an equirectangular panorama of 360 degrees.
    write("p w900\no f0 v50\n");
    // Uses the same record again on purpose: format 1 and 120 degrees from the first script must
    // give way to the defaults and not survive into this read.
    ASSERT_EQ(read(&prefs), 0);
    EXPECT_EQ(prefs.pano.format, 4);
    EXPECT_EQ(prefs.pano.hfov, 360.0);
}

TEST_F(ScriptFile, ModeLineGivesTheResamplingSettings) {
    write("m i4 g2.2 f0\no f0 v50\n");
    AdjustPrefs prefs;
    ASSERT_EQ(read(&prefs), 0);
    EXPECT_EQ(general.interpolator, 4);
    EXPECT_EQ(general.gamma, 2.2);
    // The number after f is a code and not the stored value: 0 is stored as 40 here, and 1 is
    // stored as 6 in the loading test below.
    EXPECT_EQ(general.fastTransform, 40);
}

TEST_F(ScriptFile, Failures) {
    const std::string noImage = "Syntax error in scriptfile (readAdjust). It contains no 'o' line";
    // One valid token followed by 70000 blanks. The message quotes the line, so its expected text
    // below is cut to kMessageLength.
    const std::string longLine = "o v50 " + std::string(70000, ' ');
    struct Case {
        std::string script;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"", {noImage}},
        {"p w100\n# o f0\n*\n", {noImage}},
        {"o f0 v50\np w100 q\n",
         {"Illegal token in 'p'-line [113] [q] [q]"}},  // reported, and reading goes on
        {"o f0 v50\np wx\n",
         {"Syntax error in script: Could read value for variable", "Syntax error in line 2"}},
        {"o f0 v50\np f99\n", {"Unknown panorama projection: 99"}},
        {"o f0 v50\np f0 v180\n", {"Destination image must have HFOV < 180"}},
        {"o f0 v50\np f6 v200\n", {"Destination image must have HFOV < 180"}},
        {"\n\no f0 vx\n",
         {"Syntax error in script: Could read value for variable",
          "Syntax error parsing o-line 1 (o f0 vx)"}},
        {"i f0 v50 Z1\n",
         {"Illegal token in adjust line [Z]  rest of line [Z1]",
          "Syntax error in i-line 1 (i f0 v50 Z1)"}},
        {"o f0 v50\nm g0\n", {"Syntax error in m-line 2 (m g0)"}},
        {"o f0 v50\nm ix\n",
         {"Syntax error in script: Could read value for variable",
          "Syntax error in m-line 2 (m ix)"}},
        {longLine + "\n",
         {("Syntax error parsing o-line 1 (" + longLine + ")").substr(0, kMessageLength)}},
    };
    for (const Case& c : cases) {
        write(c.script);
        AdjustPrefs prefs;
        // The unknown "q" on a "p" line is the one case that is reported without failing the read,
        // and it is recognised by its text. A new failing case must therefore not contain "q"
        // before a newline.
        const int32_t expected = c.script.find("q\n") != std::string::npos ? 0 : -1;
        // Cutting the script to 40 characters keeps the 70000 blanks out of the failure output.
        EXPECT_EQ(read(&prefs), expected) << c.script.substr(0, 40);
        EXPECT_EQ(messages, c.messages) << c.script.substr(0, 40);
        if (expected < 0) {
            EXPECT_EQ(text(), c.script) << "a refused script is not marked";
        }
    }
    test::MessageRecorder recorder;
    AdjustPrefs prefs;
    GeneralPrefs g{};
    // This file is never written, so opening it fails. The call goes straight to readAdjust
    // because the fixture's helper reads path_ only.
    const std::string missing = folder_.path("none.txt");
    EXPECT_EQ(readAdjust(&prefs, missing.c_str(), 1, &g), -1);
    EXPECT_EQ(recorder.messages, one("Error Opening Scriptfile: " + missing));
}

TEST_F(ScriptFile, LoadAdjustScriptTakesTheResamplingSettings) {
    write("o f0 v50 y3\n");
    {
        // The block ends this recorder after the first load, and the check at its end covers the
        // release too.
        MessageRecorder recorder;
        // The caller owns the returned record and hands it back through releaseAdjustScript.
        AdjustPrefs* prefs = loadAdjustScript(path_.c_str());
        ASSERT_NE(prefs, nullptr);
        EXPECT_EQ(prefs->image.yaw, 3.0);
        // With no "m" line in the script these are the loader's own starting values: interpolator
        // 2, gamma 1.0 and fastTransform 0.
        EXPECT_EQ(prefs->interpolator, 2);
        EXPECT_EQ(prefs->gamma, 1.0);
        EXPECT_EQ(prefs->fastTransform, 0);
        EXPECT_EQ(prefs->morphCount, 0);
        EXPECT_EQ(prefs->morphStart, nullptr);
        EXPECT_EQ(prefs->magic, kAdjustPrefsMagic);
        releaseAdjustScript(prefs);
        EXPECT_TRUE(recorder.messages.empty());
    }
    write("m i7 g1.8 f1\no f0 v50 y3\n");
    AdjustPrefs* prefs = loadAdjustScript(path_.c_str());
    ASSERT_NE(prefs, nullptr);
    EXPECT_EQ(prefs->interpolator, 7);
    EXPECT_EQ(prefs->gamma, 1.8);
    EXPECT_EQ(prefs->fastTransform, 6);
    releaseAdjustScript(prefs);

    write("p w100\n");
    MessageRecorder recorder;
    // A failed load returns null, so there is nothing to release. Its own message follows the one
    // from readAdjust.
    EXPECT_EQ(loadAdjustScript(path_.c_str()), nullptr);
    EXPECT_EQ(recorder.messages,
              (std::vector<std::string>{
                  "Syntax error in scriptfile (readAdjust). It contains no 'o' line",
                  "Error processing script file"}));
}

// The corners of a triangle list in panorama pixels.
std::vector<std::pair<double, double>> cornersOf(const double* list, int32_t count, double w,
                                                 double h) {
    std::vector<std::pair<double, double>> corners;
    // A triangle is three x, y pairs, so count triangles give 3 * count corners out of 6 * count
    // numbers. The addition undoes the centring: in a panorama 400 wide, a stored x of -89.5
    // becomes -89.5 + 200 - 0.5 = 110.
    for (int32_t i = 0; i < 3 * count; ++i)
        corners.emplace_back(list[2 * i] + w / 2 - 0.5, list[2 * i + 1] + h / 2 - 0.5);
    return corners;
}

TEST_F(ScriptFile, MorphPointsOfTheUsedLineAndTheFrameGiveTheTriangles) {
    // The number after n in a "C" line picks the "o" line it belongs to, counted from 0. The first
    // run therefore uses the point from (100, 100) to (110, 100), the second the one from (5, 5)
    // to (6, 6).
    write(
        "p f2 w400 h200 v360\no f0 v50 o\no f0 v50 y40 o\n"
        "C n0 N0 x100 y100 X110 Y100\nC n1 N0 x5 y5 X6 Y6\n");
    AdjustPrefs* prefs = loadAdjustScript(path_.c_str());
    ASSERT_NE(prefs, nullptr);
    // One point and the four frame points: four triangles around the point.
    ASSERT_EQ(prefs->morphCount, 4);
    ASSERT_NE(prefs->morphStart, nullptr);
    ASSERT_NE(prefs->morphEnd, nullptr);
    const auto start = cornersOf(prefs->morphStart, 4, 400, 200);
    const auto end = cornersOf(prefs->morphEnd, 4, 400, 200);
    int atPoint = 0;
    for (std::size_t i = 0; i < start.size(); ++i) {
        // The triangles are made at the points' second positions, which the
        // morph step maps to their first.
        if (start[i] == std::pair{110.0, 100.0}) {
            ++atPoint;
            EXPECT_EQ(end[i], (std::pair{100.0, 100.0}));
        } else {
            EXPECT_EQ(start[i], end[i]) << "frame points stay";
            // In a 400 by 200 panorama the frame points have x at -3600 or 4000 and y at -1800 or
            // 2000, so these bounds hold for each of them.
            EXPECT_TRUE(std::fabs(start[i].first) >= 3600 && std::fabs(start[i].second) >= 1800);
        }
    }
    // Four of the twelve corners: the point is a corner of each triangle once.
    EXPECT_EQ(atPoint, 4);
    releaseAdjustScript(prefs);

    // The second run uses the second line and its point.
    prefs = loadAdjustScript(path_.c_str());
    ASSERT_NE(prefs, nullptr);
    ASSERT_EQ(prefs->morphCount, 4);
    const auto second = cornersOf(prefs->morphEnd, 4, 400, 200);
    EXPECT_NE(std::find(second.begin(), second.end(), std::pair{5.0, 5.0}), second.end());
    releaseAdjustScript(prefs);

    // After the last line the marks are gone: a third run is the first line's
    // again, found by counting the "o" lines.
    prefs = loadAdjustScript(path_.c_str());
    ASSERT_NE(prefs, nullptr);
    EXPECT_EQ(prefs->image.yaw, 0.0);
    const auto third = cornersOf(prefs->morphEnd, prefs->morphCount, 400, 200);
    EXPECT_NE(std::find(third.begin(), third.end(), std::pair{100.0, 100.0}), third.end());
    releaseAdjustScript(prefs);
}

// Trouble with the morph data does not fail the load: the record still comes back, with a count of
// 0 and a null list. Only the incomplete "C" line is reported; having no matching point or no
// request for morphing is silent.
TEST_F(ScriptFile, MorphDataThatCannotBeBuiltLeavesTheRecordWithoutTriangles) {
    struct Case {
        std::string script;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"o f0 v50 o\nC n0 x1 y1\n", {"Missing Control Point Parameter", "Syntax error in line 2"}},
        {"o f0 v50 o\nC n1 N0 x1 y1 X2 Y2\n", {}},  // no point of this line
        {"o f0 v50\nC n0 N0 x1 y1 X2 Y2\n", {}},    // no "o" token: no morphing
    };
    for (const Case& c : cases) {
        write(c.script);
        MessageRecorder recorder;
        AdjustPrefs* prefs = loadAdjustScript(path_.c_str());
        ASSERT_NE(prefs, nullptr) << c.script;
        EXPECT_EQ(prefs->morphCount, 0) << c.script;
        EXPECT_EQ(prefs->morphStart, nullptr);
        EXPECT_EQ(recorder.messages, c.messages) << c.script;
        releaseAdjustScript(prefs);
    }
}

TEST(MorphTriangles, CornersBetweenThePositionsCentredOnTheImage) {
    ControlPoint points[3] = {{{0, 1}, {10, 20}, {30, 40}, 0},
                              {{0, 1}, {11, 21}, {31, 41}, 0},
                              {{0, 1}, {12, 22}, {32, 42}, 0}};
    // The number after the corner indices is the image a triangle belongs to. Only the first
    // belongs to image 1, hence the count of 1 from the calls below.
    Triangle triangles[2] = {{{0, 1, 2}, 1}, {{2, 1, 0}, 0}};
    ImageRecord images[2];
    setImageDefaults(&images[0]);
    images[1] = images[0];
    images[1].width = 100;
    images[1].height = 50;
    ProjectData morph{};
    morph.images = images;
    morph.imageCount = 2;
    morph.points = points;
    morph.pointCount = 3;
    morph.triangles = triangles;
    morph.triangleCount = 2;
    double* list = nullptr;
    // The third argument selects the position: 0 gives the points' first positions and 1 their
    // second. Each successful call allocates a new list, which the caller has to free.
    ASSERT_EQ(morphTriangles(&morph, 1, 0, &list), 1);
    // The centre of a 100 by 50 image is at (49.5, 24.5), half the size less half a pixel, and
    // each corner is stored relative to it.
    const double first[6] = {10 - 49.5, 30 - 24.5, 11 - 49.5, 31 - 24.5, 12 - 49.5, 32 - 24.5};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(list[i], first[i]) << i;
    std::free(list);
    ASSERT_EQ(morphTriangles(&morph, 1, 1, &list), 1);
    EXPECT_EQ(list[0], 20 - 49.5);
    EXPECT_EQ(list[5], 42 - 24.5);
    std::free(list);
    // With two images the valid numbers are 0 and 1, so image 2 is refused.
    EXPECT_EQ(morphTriangles(&morph, 2, 0, &list), -1);
}

TEST(AddFramePoints, FourCornersFarOutside) {
    ProjectData morph{};
    setImageDefaults(&morph.pano);
    morph.pano.width = 40;
    morph.pano.height = 20;
    ASSERT_EQ(addFramePoints(&morph), 0);
    ASSERT_EQ(morph.pointCount, 4);
    // The frame lies at -9 and 10 times the panorama size: 40 wide gives x -360 and 400, 20 high
    // gives y -180 and 200.
    const double expected[4][2] = {{-360, -180}, {400, -180}, {-360, 200}, {400, 200}};
    for (int i = 0; i < 4; ++i) {
        const ControlPoint& p = morph.points[i];
        EXPECT_EQ(p.image[0], 0);
        EXPECT_EQ(p.image[1], 1);
        // Both positions of a frame point are the same, which keeps the outer frame fixed while
        // the points inside it move.
        EXPECT_EQ(p.x[0], expected[i][0]);
        EXPECT_EQ(p.x[1], expected[i][0]);
        EXPECT_EQ(p.y[0], expected[i][1]);
        EXPECT_EQ(p.y[1], expected[i][1]);
    }
    std::free(morph.points);
}

}  // namespace
}  // namespace kv
