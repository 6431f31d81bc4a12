/*
 * Checks how script text becomes a project, by reading small scripts and comparing the resulting
 * fields, return codes and exact error messages. Whole scripts go through the ReadScript fixture,
 * which keeps the text, the result, the messages and the project together, while the line readers
 * for panorama, control point and mode lines are also called directly with the text after the kind
 * letter. Tables pair an input with the messages it must give, and a failing read returns -1. The
 * robust error width is shared state outside the project, so the tests that look at it set it
 * beforehand or read another script to see it reset.
 */
#include "kvfilters/script/script_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kvfilters/script/image_variables.h"
#include "script_fixture.h"

namespace kv {
namespace {

using test::ReadScript;

constexpr const char* kTwoImages = "i w1000 h800 f0 v50\ni w1000 h800 f0 v50\n";

// Wraps a message so that a table row can state it as the complete list. Comparing whole lists
// also catches a second, unexpected message.
std::vector<std::string> one(const std::string& message) {
    return {message};
}

// A flag of 0 means fixed, 1 means optimized, and n + 2 means linked to image n. So v=0 on image 1
// stores 0 + 2 = 2 and copies 50 degrees from image 0. A link is not a free variable, which is why
// variableCount stays 0.
TEST(ReadScript, LinkedFieldOfViewTakesTheImagesValue) {
    ReadScript s("i w1000 h800 f0 v50\ni w1000 h800 f0 v=0 y30\n");
    ASSERT_EQ(s.result, 0) << s.messages[0];
    EXPECT_TRUE(s.messages.empty());
    ASSERT_EQ(s->imageCount, 2);
    EXPECT_EQ(s->images[1].hfov, 50.0);
    EXPECT_EQ(s->images[1].yaw, 30.0);
    EXPECT_EQ(s->optimize[1].hfov, 2);
    EXPECT_EQ(s->optimize[1].yaw, 0);
    EXPECT_EQ(s->variableCount, 0);
}

TEST(ReadScript, LinksResolveInOnePassInImageOrder) {
    // Image 0 links to image 2, which links to image 1: image 2 still holds its
    // own value when image 0 copies it.
    ReadScript s("i f0 w10 h10 v10 y=2\ni f0 w10 h10 v10 y20\ni f0 w10 h10 v10 y30 p=1 r5\n");
    // Image 1 has no p token, so the pitch that image 2 copies from it is the default 0. The two
    // links are on different fields, and resolving the pitch of image 2 leaves its yaw at 30.
    ASSERT_EQ(s.result, 0);
    EXPECT_EQ(s->images[0].yaw, 30.0);
    EXPECT_EQ(s->images[2].yaw, 30.0);
    EXPECT_EQ(s->images[2].pitch, 0.0);
}

// A v line may name only images whose lines come before it: the first row refuses image 1 although
// its i line follows. The number in brackets in a conflict message is the flag already stored, 1
// for a variable set twice and 0 + 2 = 2 for a field linked to image 0. In the long row, X0, Y1,
// Z1 and q add nothing to the count, and the other six tokens give 6. X still needs a number after
// it, as the last row shows.
TEST(ReadScript, VariableLines) {
    struct Case {
        const char* script;
        std::vector<std::string> messages;
        int32_t yawOfImage1;
        int32_t variables;
    };
    const Case cases[] = {
        {"i f0 w10 h10 v10\nv y1\ni f0 w10 h10 v10\n",
         one("Syntax error in script: Line 2\n\nIllegal image number: 1"), 0, 0},
        {"i f0 w10 h10 v10\ni f0 w10 h10 v10\nv y1\n", {}, 1, 1},
        {"i f0 w10 h10 v10\ni f0 w10 h10 v10\nv y1 y1\n",
         one("Conflict in script: Line 3. Multiple Instances of Variable yaw Image number: 1 (1)"),
         1, 1},
        {"i f0 w10 h10 v10\ni f0 w10 h10 v=0\nv v1\n",
         one("Conflict in script: Line 3. Multiple Instances of Variable hfov Image number: 1 (2)"),
         0, 0},
        {"i f0 w10 h10 v10\nv y-1\n",
         one("Syntax error in script: Line 2\n\nIllegal image number: -1"), 0, 0},
        {"i f0 w10 h10 v10\nv yx\n",
         one("Syntax error in script: Line 2\nCould not assign variable [x]"), 0, 0},
        {"i f0 w10 h10 v10\ni f0 w10 h10 v10\nv X0 Y1 Z1 q y1 TiX1 TrZ0 Te31 g1 t1\n", {}, 1, 6},
        {"i f0 w10 h10 v10\nv Ta0\n", one("Unkonwn parameter Ta in script: Line 2"), 0, 0},
        {"i f0 w10 h10 v10\nv Tex0\n",
         one("Unknown variable name to optimize Tex in script: Line 2"), 0, 0},
        {"i f0 w10 h10 v10\nv Tiq0\n",
         one("Unknown variable name variable to optimize Tiq in script: Line 2"), 0, 0},
        {"i f0 w10 h10 v10\nv Trq0\n",
         one("Unknown variable name to optimize Tiq in script: Line 2"), 0, 0},
        {"i f0 w10 h10 v10\nv X\n",
         one("Syntax error in script: Line 2\nCould not assign variable []"), 0, 0},
    };
    for (const Case& c : cases) {
        ReadScript s(c.script);
        EXPECT_EQ(s.messages, c.messages) << c.script;
        // A conflict fails the read but does not undo what came before it: after "v y1 y1" the
        // flag and the count are both still 1.
        EXPECT_EQ(s.result, c.messages.empty() ? 0 : -1) << c.script;
        // Rows with a single image have no second entry to look at.
        if (s->imageCount > 1) {
            EXPECT_EQ(s->optimize[1].yaw, c.yawOfImage1) << c.script;
        }
        EXPECT_EQ(s->variableCount, c.variables) << c.script;
    }
}

// Goes through the table of variables itself, so a token added there is tested without a change
// here. The appended 0 is the image number. For a token that ends in a digit, the last digit is
// therefore the image and the one before it belongs to the name, as in Te31 of VariableLines.
TEST(ReadScript, EveryVariableTokenFitsItsEntry) {
    for (const ImageVariable& v : imageVariables()) {
        ReadScript s(std::string("i f0 w10 h10 v10\nv ") + v.token + "0\n");
        ASSERT_EQ(s.result, 0) << v.token;
        OptimizeFlags expected{};
        expected.*v.flag = 1;
        // Comparing the whole record also catches a token that sets the flag of another field in
        // addition to its own.
        EXPECT_EQ(std::memcmp(&s->optimize[0], &expected, sizeof expected), 0) << v.token;
    }
}

// Puts the image tokens on one long line, so it also shows that reading one token leaves the next
// in place. The tokens o, Kword, V7, X1, Y2 and Z3 have no check below; they only must not make
// the line fail.
TEST(ReadScript, ImageLineTokens) {
    ReadScript s(
        "i w1000 h800 f4 v50 y10 p-20 r30 a0.01 b-0.02 c0.005 d3 e-4 g0.1 t0.2 TiX1 TiY2 TiZ3 "
        "TiS0.5 TrX4 TrY5 TrZ6 Te07 Te18 Te29 Te310 n\"a name\" S1,2,3,4 mx400 my300 o Kword "
        "V7 X1 Y2 Z3\n");
    ASSERT_EQ(s.result, 0) << s.messages[0];
    const ImageRecord& im = s->images[0];
    const CorrectPrefs& c = im.correction;
    EXPECT_EQ(im.width, 1000);
    EXPECT_EQ(im.height, 800);
    EXPECT_EQ(im.format, 4);
    EXPECT_EQ(c.correction_mode, 1 | 4);  // equirectangular acts vertically; morph
    EXPECT_EQ(im.hfov, 50.0);
    EXPECT_EQ(im.yaw, 10.0);
    EXPECT_EQ(im.pitch, -20.0);
    EXPECT_EQ(im.roll, 30.0);
    EXPECT_EQ(c.radial, 1);
    // The coefficients are stored by rising power, so a, the highest, goes to index 3, b to 2 and
    // c to 1. Index 0 is the linear term, which has a test of its own below.
    EXPECT_EQ(c.radial_params[0][3], 0.01);
    EXPECT_EQ(c.radial_params[0][2], -0.02);
    EXPECT_EQ(c.radial_params[0][1], 0.005);
    EXPECT_EQ(c.horizontal, 1);
    EXPECT_EQ(c.vertical, 1);
    EXPECT_EQ(c.shear, 1);
    EXPECT_EQ(c.tilt, 1);
    EXPECT_EQ(c.trans, 1);
    EXPECT_EQ(c.test, 1);
    // A single d or e value is spread over the three colour channels.
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(c.horizontal_params[k], 3.0);
        EXPECT_EQ(c.vertical_params[k], -4.0);
    }
    EXPECT_EQ(c.shear_x, 0.1);
    EXPECT_EQ(c.shear_y, 0.2);
    EXPECT_EQ(c.tilt_x, 1.0);
    EXPECT_EQ(c.tilt_y, 2.0);
    EXPECT_EQ(c.tilt_z, 3.0);
    EXPECT_EQ(c.tilt_scale, 0.5);
    EXPECT_EQ(c.trans_x, 4.0);
    EXPECT_EQ(c.trans_y, 5.0);
    EXPECT_EQ(c.trans_z, 6.0);
    // The first digit after Te selects the parameter and the rest is its value: Te07 puts 7 into
    // parameter 0, and Te310 puts 10 into parameter 3.
    EXPECT_EQ(c.test_params[0], 7.0);
    EXPECT_EQ(c.test_params[3], 10.0);
    EXPECT_STREQ(im.name, "a name");
    // The four numbers of S come in the order left, right, top, bottom, not as two corner points.
    EXPECT_EQ(im.selection.left, 1);
    EXPECT_EQ(im.selection.right, 2);
    EXPECT_EQ(im.selection.top, 3);
    EXPECT_EQ(im.selection.bottom, 4);
    EXPECT_EQ(c.cut_frame, 1);
    EXPECT_EQ(c.frame_width, 400);
    EXPECT_EQ(c.frame_height, 300);
    EXPECT_EQ(c.frame_border, 0);
}

// The linear term is 1 - (a + b + c), which keeps the radius 1 in place: 1 - (0.01 - 0.02 + 0.005)
// = 1.005. It is the result of a sum, so it is compared with a tolerance for rounding, while the
// copied coefficients must match exactly.
TEST(ReadScript, RadialCoefficientsGiveTheLinearTermOnEveryChannel) {
    ReadScript s("i w10 h10 f0 v50 a0.01 b-0.02 c0.005\n");
    ASSERT_EQ(s.result, 0);
    const CorrectPrefs& c = s->images[0].correction;
    EXPECT_EQ(c.radial, 1);
    for (int k = 0; k < 3; ++k) {
        EXPECT_DOUBLE_EQ(c.radial_params[k][0], 1.005) << k;
        EXPECT_EQ(c.radial_params[k][3], 0.01) << k;
        EXPECT_EQ(c.radial_params[k][4], 1000.0) << k;  // limits stay for script images
    }
}

// The code in a script and the stored projection are separate numberings. Most low codes map to
// themselves, but 19 becomes 21, and 21 itself is refused as a code. Codes 1 and 4 also set bit 1
// of the correction mode.
TEST(ReadScript, ImageCodes) {
    struct Case {
        int32_t code;
        int32_t projection;  // -1: refused
        int32_t mode;
    };
    const Case cases[] = {{0, 0, 0},   {1, 1, 1},  {2, 2, 0},   {3, 3, 0},
                          {4, 4, 1},   {7, 7, 0},  {8, 8, 0},   {10, 10, 0},
                          {19, 21, 0}, {5, -1, 0}, {21, -1, 0}, {-1, -1, 0}};
    for (const Case& c : cases) {
        ReadScript s("\ni w10 h10 v50 f" + std::to_string(c.code) + "\n");
        if (c.projection < 0) {
            EXPECT_EQ(s.messages, one("Syntax error in script: Line 1")) << c.code;
            continue;
        }
        ASSERT_EQ(s.result, 0) << c.code;
        EXPECT_EQ(s->images[0].format, c.projection) << c.code;
        EXPECT_EQ(s->images[0].correction.correction_mode, c.mode) << c.code;
    }
}

TEST(ReadScript, ImageLineFailures) {
    // One character more than the longest name that is kept; NameOfExactly255CharactersIsKept
    // covers the other side of the limit.
    const std::string longName(256, 'n');
    struct Case {
        std::string line;
        std::string message;
    };
    const Case cases[] = {
        {"i w", "Syntax error in script: Line 2\nCould not assign variable []"},
        {"i h x", "Syntax error in script: Line 2\nCould not assign variable []"},
        {"i vfast", "Syntax error in script: Line 2\nCould not assign variable [fast]"},
        {"i v=", "Syntax error in script: Line 2\nCould not assign variable [=]"},
        {"i y=2", "Syntax error in script: Line 2\nCould not assign variable [=2]"},
        {"i y=-1", "Syntax error in script: Line 2\nCould not assign variable [=-1]"},
        {"i S1,2,3", "Syntax error in script: Line 2\nCould not assign variable [1,2,3]"},
        {"i n" + longName,
         "Syntax error in script: Line 2\nCould not assign variable [" + longName + "]"},
        {"i X", "Syntax error in script: Line 2\nCould not assign variable []"},
        {"i ynan", "Syntax error in script: Line 2\nCould not assign variable [nan]"},
        {"i v-inf", "Syntax error in script: Line 2\nCould not assign variable [-inf]"},
        {"i p1e999", "Syntax error in script: Line 2\nCould not assign variable [1e999]"},
        {"i TiXabc rest", "Syntax error in script: Line 2\nCould not assign variable c rest"},
        {"i TrY", "Syntax error in script: Line 2\nCould not assign variable "},
        {"i TiS0", "TiS parameter can't be zero. Error in script: Line 2"},
        {"i Tq1", "Unkonwn parameter Tq in script: Line 2"},
        {"i T", "Unkonwn parameter T  in script: Line 2"},
        {"i Teq1", "Unknown Test parameter Teq in script: Line 2"},
        {"i Tiq1", "Unkonwn parameter Tiq in script: Line 2"},
        {"i Trq1", "Unknown translation parameter Trq in script: Line 2"},
        {"i Te", "Unknown Test parameter Te  in script: Line 2"},
    };
    for (const Case& c : cases) {
        ReadScript s("i w10 h10 f0 v10\n" + c.line + "\n");
        EXPECT_EQ(s.result, -1) << c.line;
        ASSERT_EQ(s.messages.size(), 1u) << c.line;
        // A message is cut to kMessageLength, which matters for the row that quotes the
        // 256-character name.
        EXPECT_EQ(s.messages[0], c.message.substr(0, kMessageLength)) << c.line;
    }
}

// A link may point forward to an image that is read later, and two images may link to each other.
// The flags are 1 + 2 = 3 for image 0 and 0 + 2 = 2 for image 1.
TEST(ReadScript, LinkToTheImageItselfOrAnotherKeepsWithinTheProject) {
    ReadScript s("i w10 h10 f0 v10 y=1\ni w10 h10 f0 v10 y=0\n");
    ASSERT_EQ(s.result, 0);
    EXPECT_EQ(s->optimize[0].yaw, 3);
    EXPECT_EQ(s->optimize[1].yaw, 2);
}

TEST(ReadScript, NameOfExactly255CharactersIsKept) {
    const std::string name(255, 'q');
    ReadScript s("i w10 h10 f0 v10 n" + name + "\n");
    ASSERT_EQ(s.result, 0);
    EXPECT_EQ(std::string(s->images[0].name), name);
}

// A line may have kMaxScriptLine characters, its kind letter included. The limit is checked before
// the line is parsed: the overlong c line gives one message, without the "Missing Control Point
// Parameter" that parsing its blanks would add.
TEST(ReadScript, LinesOverTheLimitAreRefused) {
    const std::string filler(kMaxScriptLine, ' ');
    struct Case {
        char kind;
        std::string message;
    };
    const Case cases[] = {
        {'i', "Syntax error in script: Line 1"},
        {'v', "Syntax error in script: Line 1"},
        {'t', "Syntax error in script: Line 1"},
        {'z', "Syntax error in script: Line 1"},
        {'c', "Syntax error in script in control point 'c': Line 1"},
        {'m', "Syntax error in script in mode description 'm': line 1"},
        {'p',
         ("Syntax error in panorama description p line: 1 (p" + filler).substr(0, kMessageLength)},
    };
    for (const Case& c : cases) {
        std::string line = filler;  // the kind and kMaxScriptLine - 1 blanks
        line[0] = c.kind;
        ReadScript atLimit(line + "\n");
        // The c line is exempt because a control point without parameters is an error at any
        // length; the other kinds accept a line of blanks.
        EXPECT_TRUE(atLimit.messages.empty() || c.kind == 'c') << c.kind;
        line.push_back(' ');
        ReadScript over(line + "\n");
        EXPECT_EQ(over.result, -1) << c.kind;
        EXPECT_EQ(over.messages, one(c.message)) << c.kind;
    }
    // Lines that readScript ignores are never parsed, whatever their length.
    ReadScript comment("#" + filler + "x\ni w10 h10 f0 v10\n");
    EXPECT_EQ(comment.result, 0);
}

// Without f and v, a panorama line gives projection 4 over 360 degrees. Projections 0 and 6 need a
// field of view strictly below 180, so 180 itself fails. The codes are not those of image lines:
// 19 is unknown here but valid there. An unreadable number gives two messages, one from the number
// reader and one naming the line.
TEST(ReadScript, PanoramaLines) {
    struct Case {
        const char* line;
        int32_t projection;  // -1: fails
        double hfov;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"p f2 w3000 h1500 v360", 4, 360, {}},
        {"p w3000 h1500", 4, 360, {}},
        {"p f0 v100", 0, 100, {}},
        {"p f0 v180", -1, 0, one("Destination image must have HFOV < 180")},
        {"p f6 v200", -1, 0, one("Destination image must have HFOV < 180")},
        {"p f19", -1, 0, one("Unknown panorama projection: 19")},
        {"p f14 v170", 8, 170, {}},
        {"p f18 v200", 24, 200, {}},
        {"p vx",
         -1,
         0,
         {"Syntax error in script: Could read value for variable",
          "Syntax error in panorama description p line: 2 (p vx)"}},
        {"p E0 R0 f1",
         1,
         360,
         {"Illegal token in 'p'-line [69] [E] [E0 R0 f1]",
          "Illegal token in 'p'-line [48] [0] [0 R0 f1]",
          "Illegal token in 'p'-line [82] [R] [R0 f1]",
          "Illegal token in 'p'-line [48] [0] [0 f1]"}},
        {"p b1 d2 k3 u4", 4, 360, {}},
        {"p u",
         -1,
         0,
         {"Syntax error in script: Could read value for variable",
          "Syntax error in panorama description p line: 2 (p u)"}},
    };
    for (const Case& c : cases) {
        ReadScript s(std::string("i w1000 h800 f0 v50\n") + c.line + "\n");
        EXPECT_EQ(s.messages, c.messages) << c.line;
        // The result follows the projection column, not the messages: illegal tokens are reported
        // one character at a time, with the character code first, yet the line still succeeds and
        // its later f1 is applied.
        EXPECT_EQ(s.result, c.projection < 0 ? -1 : 0) << c.line;
        if (c.projection < 0) continue;
        EXPECT_EQ(s->pano.format, c.projection) << c.line;
        EXPECT_EQ(s->pano.hfov, c.hfov) << c.line;
    }
}

TEST(ReadScript, PanoramaLineFieldsAndDerivedValues) {
    ReadScript s("i w1000 h800 f0 v50\np f1 w3000 h1500 v120 n\"my pano\"\n");
    ASSERT_EQ(s.result, 0);
    const ImageRecord& pano = s->pano;
    EXPECT_EQ(pano.width, 3000);
    EXPECT_EQ(pano.height, 1500);
    EXPECT_EQ(pano.format, 1);
    EXPECT_EQ(pano.correction.correction_mode, 1);
    EXPECT_STREQ(pano.name, "my pano");
    // No token of the line sets the buffers or the feather, so these are the defaults of the
    // stitch options.
    EXPECT_STREQ(s->stitch.loadBuffer, "buf");
    EXPECT_EQ(s->stitch.saveBuffer[0], '\0');
    EXPECT_EQ(s->stitch.feather, 10);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(pano.correction.radial_params[k][0], 1.0);
        EXPECT_EQ(pano.correction.radial_params[k][4], 1000.0);
    }
}

// Leaving out the p line differs from giving one without tokens: here projection and field of view
// both stay 0, whereas PanoramaLines gets 4 and 360.
TEST(ReadScript, ScriptWithoutPanoramaLineKeepsTheImageDefaults) {
    ReadScript s("i w1000 h800 f0 v50\n");
    ASSERT_EQ(s.result, 0);
    EXPECT_EQ(s->pano.format, 0);
    EXPECT_EQ(s->pano.hfov, 0.0);
    EXPECT_EQ(s->pano.width, 0);
    EXPECT_EQ(s->general.magic, kGeneralPrefsMagic);
    EXPECT_EQ(s->general.interpolator, 2);
    EXPECT_EQ(s->general.gamma, 1.0);
    EXPECT_EQ(s->summary, nullptr);
}

// A missing width is scaled from the first image to keep its pixels per degree: 1000 / 50 * 360 =
// 7200. For 1001 pixels the product is 7207.2 and the width still comes out as 7200. A missing
// height is half the width, and a given value is kept. The tiny field of view would overflow, so
// the width is held just below the 32-bit limit, and its half is 1073741820. The p line comes
// first in these scripts, so the size can be settled only after the image line is read.
TEST(ReadScript, PanoramaSizeFromTheFirstImage) {
    struct Case {
        const char* script;
        int32_t width;
        int32_t height;
    };
    const Case cases[] = {
        {"p f2 v360\ni w1000 h800 f0 v50\n", 7200, 3600},
        {"p f2 v360\ni w1001 h800 f0 v50\n", 7200, 3600},
        {"p f2 v360 w5000\ni w1001 h800 f0 v50\n", 5000, 2500},
        {"p f2 v360 h100\ni w1000 h800 f0 v50\n", 7200, 100},
        {"p f2 v360\ni w1000 h800 f0 v1e-300\n", 2147483640, 1073741820},
    };
    for (const Case& c : cases) {
        ReadScript s(c.script);
        ASSERT_EQ(s.result, 0) << c.script;
        EXPECT_EQ(s->pano.width, c.width) << c.script;
        EXPECT_EQ(s->pano.height, c.height) << c.script;
    }
}

// A quote mark ends a number just as a blank does, so P1"2 gives 1 and 2, and the w5 after the
// blank is not taken as a parameter.
TEST(ReadPanoLine, ProjectionParameters) {
    struct Case {
        const char* tokens;
        std::vector<double> params;
        std::vector<std::string> messages;  // non-empty: fails
    };
    const Case cases[] = {
        {" P\"1 2 3\"", {1, 2, 3}, {}},
        {" P1\"2 w5", {1, 2}, {}},
        {" P7.5", {7.5}, {}},
        {" P\"1 2 3 4\"", {}, one("Illegal number of projection parameters. Maximum is 3")},
        {" P\"1 x\"", {}, one("Illegal value in P parameter x")},
    };
    for (const Case& c : cases) {
        test::MessageRecorder recorder;
        ImageRecord pano;
        setImageDefaults(&pano);
        // A count other than zero makes it visible whether the reader reset the cache.
        pano.precomputedCount = 10;
        StitchOptions stitch;
        setStitchDefaults(&stitch);
        const int32_t result = readPanoLine(&pano, &stitch, c.tokens);
        EXPECT_EQ(recorder.messages, c.messages) << c.tokens;
        if (!c.messages.empty()) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(pano.formatParamCount, 0) << "the record is not touched";
            EXPECT_EQ(pano.precomputedCount, 10);
            continue;
        }
        ASSERT_EQ(result, 0) << c.tokens;
        ASSERT_EQ(pano.formatParamCount, int32_t(c.params.size())) << c.tokens;
        for (std::size_t k = 0; k < c.params.size(); ++k)
            EXPECT_EQ(pano.formatParam[k], c.params[k]);
        EXPECT_EQ(pano.precomputedCount, 0) << "a new parameter set invalidates the cache";
    }
}

// The reader may be handed a pointer into a longer text, so it must not run on into the next line.
// Here h55 and v10 belong to that line. The zeros also show that this function leaves the missing
// height and field of view unfilled; readScript is where they get their values.
TEST(ReadPanoLine, StopsAtTheLineFeed) {
    ImageRecord pano;
    setImageDefaults(&pano);
    StitchOptions stitch;
    setStitchDefaults(&stitch);
    ASSERT_EQ(readPanoLine(&pano, &stitch, " w100\nh55 v10"), 0);
    EXPECT_EQ(pano.width, 100);
    EXPECT_EQ(pano.height, 0);
    EXPECT_EQ(pano.hfov, 0.0);
}

// All six of the two images and four coordinates must be given, in any order, with i standing for
// n and N together. Unknown tokens such as q are passed over. Where a token is repeated the later
// one wins: in the last row a lone D takes no value, and x5 then replaces x10.
TEST(ReadControlPoint, Lines) {
    struct Case {
        const char* tokens;
        std::vector<std::string> messages;
        ControlPoint expected;
    };
    const Case cases[] = {
        {" n0 N1 x10 y20 X30 Y40", {}, {{0, 1}, {10, 30}, {20, 40}, 0}},
        {" i2 x1 y2 X3 Y4", {}, {{2, 2}, {1, 3}, {2, 4}, 0}},
        {" n3 N4 x1.5 y2.5 X3.5 Y4.5 t7 q", {}, {{3, 4}, {1.5, 3.5}, {2.5, 4.5}, 7}},
        {" n0 N1 x10 y20 X30", one("Missing Control Point Parameter"), {}},
        {" ", one("Missing Control Point Parameter"), {}},
        {" n0 N1 x10 y20 X30 Y40 t-1", one("Control Point Type must be positive"), {}},
        {" n0 N1 xabc", one("Syntax error in script: Could read value for variable"), {}},
        // A "C" line of the results writer: its distances are not positions.
        {" i1 c3  x10 y20 X15 Y25  D1.5 Dx-0.5 Dy2", {}, {{1, 1}, {10, 15}, {20, 25}, 0}},
        {" n0 N1 x10 y20 X30 Y40 D x5", {}, {{0, 1}, {5, 30}, {20, 40}, 0}},
    };
    for (const Case& c : cases) {
        test::MessageRecorder recorder;
        // The nines are marks: after a failing line they must all still be there, which shows that
        // the point is written only once the whole line is good.
        ControlPoint point{{9, 9}, {9, 9}, {9, 9}, 0};
        const int32_t result = readControlPoint(&point, c.tokens);
        EXPECT_EQ(recorder.messages, c.messages) << c.tokens;
        const ControlPoint expected =
            c.messages.empty() ? c.expected : ControlPoint{{9, 9}, {9, 9}, {9, 9}, 0};
        EXPECT_EQ(result, c.messages.empty() ? 0 : -1) << c.tokens;
        EXPECT_EQ(point.image[0], expected.image[0]) << c.tokens;
        EXPECT_EQ(point.image[1], expected.image[1]) << c.tokens;
        EXPECT_EQ(point.x[0], expected.x[0]) << c.tokens;
        EXPECT_EQ(point.x[1], expected.x[1]) << c.tokens;
        EXPECT_EQ(point.y[0], expected.y[0]) << c.tokens;
        EXPECT_EQ(point.y[1], expected.y[1]) << c.tokens;
        EXPECT_EQ(point.type, expected.type) << c.tokens;
    }
}

TEST(ReadScript, ControlPointLineFailureNamesTheLine) {
    ReadScript s(std::string(kTwoImages) + "c n0 N1 x10 y20 X30\n");
    EXPECT_EQ(s.result, -1);
    EXPECT_EQ(s.messages,
              (std::vector<std::string>{"Missing Control Point Parameter",
                                        "Syntax error in script in control point 'c': Line 3"}));
}

// Numbers without a letter fill the vertices in order and i gives the image, wherever it stands on
// the line. A fourth number does not displace the first three, a carriage return before the line
// feed does no harm, and a bare t still counts as a triangle.
TEST(ReadScript, ControlPointsAndTriangles) {
    ReadScript s(std::string(kTwoImages) +
                 "c n0 N1 x1 y2 X3 Y4 t2\nc n1 N0 x5 y6 X7 Y8\nt 0 1 2 i1 7\nt i0 4 5\r\nt\n");
    ASSERT_EQ(s.result, 0) << s.messages[0];
    ASSERT_EQ(s->pointCount, 2);
    EXPECT_EQ(s->points[0].type, 2);
    EXPECT_EQ(s->points[1].image[0], 1);
    EXPECT_EQ(s->points[1].y[1], 8.0);
    ASSERT_EQ(s->triangleCount, 3);
    EXPECT_EQ(s->triangles[0].vertex[0], 0);
    EXPECT_EQ(s->triangles[0].vertex[2], 2);
    EXPECT_EQ(s->triangles[0].image, 1);
    EXPECT_EQ(s->triangles[1].vertex[0], 4);
    EXPECT_EQ(s->triangles[1].vertex[1], 5);
    EXPECT_EQ(s->triangles[1].image, 0);

    ReadScript bad(std::string(kTwoImages) + "t 0 x 2\n");
    EXPECT_EQ(bad.messages, one("Syntax error in script: Line 3\nCould not assign variable [x]"));
}

// Interpolators outside the accepted range fall back to 0 without an error, but a gamma of zero or
// less fails the line. The f values are translated: 0 gives 40, 1 gives 6 and 2 gives 0.
TEST(ReadModeLine, Tokens) {
    struct Case {
        const char* tokens;
        int32_t result;
        int32_t interpolator;
        int32_t fastTransform;
        double gamma;
        double width;
        int32_t reserved;
    };
    // Starting values: interpolator 5, fast 6, gamma 2.2, reserved 0.
    const Case cases[] = {
        {" i30", 0, 0, 6, 2.2, 0, 0},         {" i-1", 0, 0, 6, 2.2, 0, 0},
        {" i23", 0, 23, 6, 2.2, 0, 0},        {" f0", 0, 5, 40, 2.2, 0, 0},
        {" f1", 0, 5, 6, 2.2, 0, 0},          {" f2", 0, 5, 0, 2.2, 0, 0},
        {" g1.8 m2.5", 0, 5, 6, 1.8, 2.5, 0}, {" p7", 0, 5, 6, 2.2, 0, 1},
        {" g0", -1, 5, 6, 2.2, 0, 0},         {" g-1", -1, 5, 6, 2.2, 0, 0},
        {" m3 g0", -1, 5, 6, 2.2, 0, 0},
    };
    for (const Case& c : cases) {
        test::MessageRecorder recorder;
        GeneralPrefs g{};
        g.interpolator = 5;
        g.fastTransform = 6;
        g.gamma = 2.2;
        // Starting from 9 shows that each call clears the width, even one that fails. In the row
        // with m3 and g0 the 3 is not applied either, because the line fails.
        setRobustErrorWidth(9.0);
        EXPECT_EQ(readModeLine(&g, c.tokens), c.result) << c.tokens;
        EXPECT_TRUE(recorder.messages.empty()) << c.tokens;
        EXPECT_EQ(g.interpolator, c.interpolator) << c.tokens;
        EXPECT_EQ(g.fastTransform, c.fastTransform) << c.tokens;
        EXPECT_EQ(g.gamma, c.gamma) << c.tokens;
        EXPECT_EQ(g.reserved, c.reserved) << c.tokens;
        EXPECT_EQ(robustErrorWidth(), c.width) << c.tokens;
    }
    // Text that is not a finite number fails with a message, unlike the silent failure of g0
    // above.
    test::MessageRecorder recorder;
    GeneralPrefs g{};
    EXPECT_EQ(readModeLine(&g, " ix"), -1);
    EXPECT_EQ(readModeLine(&g, " gnan"), -1);
    EXPECT_EQ(recorder.messages,
              std::vector<std::string>(2, "Syntax error in script: Could read value for variable"));
}

TEST(ReadScript, ModeLineFailureAndRobustWidth) {
    ReadScript bad(std::string(kTwoImages) + "m g0\n");
    EXPECT_EQ(bad.messages, one("Syntax error in script in mode description 'm': line 3"));

    ReadScript s(std::string(kTwoImages) + "m i4 m2 g2.2\n");
    ASSERT_EQ(s.result, 0);
    EXPECT_EQ(s->general.interpolator, 4);
    EXPECT_EQ(s->general.gamma, 2.2);
    EXPECT_EQ(robustErrorWidth(), 2.0);
    // The width is global, so the 2 from the script before would carry over if reading a new
    // script did not clear it.
    ReadScript again(kTwoImages);
    EXPECT_EQ(robustErrorWidth(), 0.0) << "every script starts without damping";
}

// The value of s is required, since a bare s is an error, while the unknown q is skipped.
TEST(ReadScript, SettingsLine) {
    ReadScript s(std::string(kTwoImages) + "z f1 m2 s3 q\n");
    EXPECT_EQ(s.result, 0);
    ReadScript bad(std::string(kTwoImages) + "z s\n");
    EXPECT_EQ(bad.messages, one("Syntax error in script: Line 3\nCould not assign variable []"));
}

// The * is overwritten with a zero byte in the caller's own text. What follows is neither counted
// nor parsed: "c broken" would otherwise fail the read, and with no triangle left before the cut,
// the array stays null.
TEST(ReadScript, EndLineCutsTheTextAndTheArrays) {
    ReadScript s("i w10 h10 f0 v10\nc n0 N0 x1 y1 X2 Y2\n*\ni w10 h10 f0 v10\nc broken\nt 1 2 3\n");
    ASSERT_EQ(s.result, 0);
    EXPECT_EQ(s->imageCount, 1);
    EXPECT_EQ(s->pointCount, 1);
    EXPECT_EQ(s->triangleCount, 0);
    EXPECT_EQ(s->triangles, nullptr);
    EXPECT_EQ(std::string(s.text.c_str()), "i w10 h10 f0 v10\nc n0 N0 x1 y1 X2 Y2\n");
    // Nothing else of the text changed.
    EXPECT_EQ(s.text.substr(s.text.find('\0') + 1), "\ni w10 h10 f0 v10\nc broken\nt 1 2 3\n");
}

// Comments count as lines, and so does one that starts with a carriage return. That line has the
// carriage return as its kind and is ignored, so its "vx" is not read as a variable.
TEST(ReadScript, LineNumbersSkipEmptyLines) {
    ReadScript s("\n\ni w10 h10 f0 v10\n\n# comment\n\rvx\nv yx\n");
    // "v yx" is the seventh physical line and the fourth non-empty one.
    EXPECT_EQ(s.messages, one("Syntax error in script: Line 4\nCould not assign variable [x]"));
}

// The kinds are case sensitive: a C line looks like a control point but adds none, and an o line
// adds no image.
TEST(ReadScript, OtherKindsAreIgnored) {
    ReadScript s("# comment\no f0 v50 y0\nC n0 N0 x1 y1 X1 Y1\n! used\ni w10 h10 f0 v10\nQ junk\n");
    ASSERT_EQ(s.result, 0);
    EXPECT_EQ(s->imageCount, 1);
    EXPECT_EQ(s->pointCount, 0);
}

// There is no first image to derive a panorama size from, so the height must stay 0.
TEST(ReadScript, EmptyScript) {
    ReadScript s("");
    ASSERT_EQ(s.result, 0);
    EXPECT_EQ(s->imageCount, 0);
    EXPECT_EQ(s->images, nullptr);
    EXPECT_EQ(s->pano.height, 0);
}

// The corrected radius is k0 r + k1 r^2 + k2 r^3 + k3 r^4, and the limit is where its slope k0 + 2
// k1 r + 3 k2 r^2 + 4 k3 r^3 first reaches zero, since beyond it larger radii would map back
// inwards. With no such root the limit is 1000. The rows lower the degree in turn, as vanishing
// leading coefficients need separate treatment from the full cubic.
TEST(ComputeRadiusLimits, SmallestPositiveRootOfTheDerivative) {
    struct Case {
        double k[4];  // coefficients of r, r^2, r^3, r^4
        double limit;
    };
    const Case cases[] = {
        // 1 - 0.4 r^3 = 0 at r = 2.5^(1/3)
        {{1.0, 0.0, 0.0, -0.1}, std::cbrt(2.5)},
        // 1 - 0.6 r = 0 at r = 5/3 (quadratic term only)
        {{1.0, -0.3, 0.0, 0.0}, 5.0 / 3.0},
        {{1.0, 0.0, 0.0, 0.0}, 1000.0},
        {{0.0, 0.0, 0.0, 0.0}, 1000.0},  // zero throughout: root 0 is not above 0
        {{1.0, 0.0, 0.1, 0.0}, 1000.0},  // 1 + 0.3 r^2 has no real root
    };
    for (const Case& c : cases) {
        CorrectPrefs correction;
        setCorrectDefaults(&correction);
        for (auto& channel : correction.radial_params)
            for (int j = 0; j < 4; ++j) channel[j] = c.k[j];
        computeRadiusLimits(&correction);
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(correction.radial_params[ch][4], c.limit, 1e-12) << c.k[3];
    }
}

// Channel 0 has the limit 5 here, so a copied limit would show as 5 instead of the 7 and the
// default 1000 expected below.
TEST(CopyChannelZero, CopiesCoefficientsAndShiftsButNotTheLimit) {
    CorrectPrefs c;
    setCorrectDefaults(&c);
    for (int j = 0; j < 5; ++j) c.radial_params[0][j] = j + 1.0;
    c.radial_params[1][4] = 7.0;
    c.vertical_params[0] = 3.0;
    c.horizontal_params[0] = -2.0;
    copyChannelZero(&c);
    for (int k = 1; k < 3; ++k) {
        for (int j = 0; j < 4; ++j) EXPECT_EQ(c.radial_params[k][j], j + 1.0);
        EXPECT_EQ(c.vertical_params[k], 3.0);
        EXPECT_EQ(c.horizontal_params[k], -2.0);
    }
    EXPECT_EQ(c.radial_params[1][4], 7.0);
    EXPECT_EQ(c.radial_params[2][4], 1000.0);
}

}  // namespace
}  // namespace kv
