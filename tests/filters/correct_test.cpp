// The correct tool: choice of passes and their notes, sizes, cut frame,
// stage hand-over, the anti-aliased inverse, copyCentred, channel tests and
// the failure paths.
#include "kvfilters/filters/correct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kvfilters/io/psd.h"
#include "kvfilters/core/services.h"
#include "kvfilters/filters/fourier_filter.h"
#include "kvfilters/filters/radial_luminance.h"
#include "support/service_capture.h"
#include "support/test_env.h"
#include "support/test_image.h"

namespace kv {
namespace {

using test::ServiceRecorder;
using test::TestImage;

// The record is zeroed before setCorrectDefaults runs, so a field that the setter does not touch
// has the same value in every test and not whatever the stack held.
CorrectPrefs correctDefaults() {
    CorrectPrefs c;
    std::memset(&c, 0, sizeof c);
    setCorrectDefaults(&c);
    return c;
}

// Progress is switched on by default because the tests recognise stages and engine passes by their
// progress captions. Runs that do not look at captions pass mode 0.
TransformRequest requestFor(ImageRecord* source, ImageRecord* destination, int32_t interpolator,
                            uint32_t mode = kModeShowProgress) {
    return test::toolRequest(source, destination, interpolator, mode, 1);
}

// Every 8-bit sample distinct enough that a displaced pixel shows.
void fillPattern(TestImage* image) {
    // The loop counts bytes, not samples, so 48 to 128 bit images get raw byte patterns too; their
    // samples can be any bit pattern, which is why the tests compare such pixels with memcmp.
    // Neighbours differ by 17 across and 29 down, modulo 256: byte 0 is 5 at (0,0), 22 at (1,0)
    // and 34 at (0,1).
    const int32_t samples = image->bytesPerPixel();
    for (int32_t y = 0; y < image->record.height; ++y)
        for (int32_t x = 0; x < image->record.width; ++x)
            for (int32_t s = 0; s < samples; ++s)
                *(image->pixel(x, y) + s) =
                    static_cast<unsigned char>(17 * x + 29 * y + 83 * s + 5);
}

// A snapshot of one run, taken while the recorder still exists, so tests can look at it after the
// services are gone.
struct Outcome {
    // Copied from the request, since this is where correct reports its result; the tests expect 1
    // for a finished run and 0 for a failed or cancelled one.
    int32_t success;
    std::string err;                    // what went to stderr
    std::vector<std::string> captions;  // progress command 0
    std::vector<std::string> messages;
};

// Runs correct with recorded services and captured stderr. The default cancelAt of -1 lets the run
// go to its end; the failure table passes 1 to have it cancelled. The request stays with the
// caller, who can check afterwards that its source and destination pointers are still its own.
Outcome runCorrect(TransformRequest* request, const CorrectPrefs& correction, int cancelAt = -1) {
    ServiceRecorder services;
    services.cancelAt = cancelAt;
    // GoogleTest allows one stderr capture at a time, so a caller must not hold one of its own
    // across this call. Nothing between here and the matching get may return early, or the capture
    // would stay open for the next test.
    testing::internal::CaptureStderr();
    correct(request, &correction);
    Outcome o;
    o.err = testing::internal::GetCapturedStderr();
    o.success = request->success;
    o.captions = services.texts(0);
    o.messages = services.messages;
    return o;
}

// Switches the radial correction on as a side effect, so a case that wants coefficients with the
// correction off has to clear radial afterwards. Coefficients 1 and 2 are reset, but entry 4 of
// the channel keeps its default.
void setRadial(CorrectPrefs* c, int32_t channel, double k0, double k3) {
    c->radial = 1;
    c->radial_params[channel][0] = k0;
    c->radial_params[channel][1] = 0;
    c->radial_params[channel][2] = 0;
    c->radial_params[channel][3] = k3;
}

// ---------------------------------------------------------------------------
// Choice of passes: stderr text and the channel modes of the engine runs,
// read from their progress captions.

// Engine captions by channel mode (RGB sources).
const char* const kPassCaption[7] = {"Converting Image #1",      "Red Channel 2.9.15 ",
                                     "Green Channel 2.9.15 ",    "Blue Channel 2.9.15 ",
                                     "Red/Grn Channels 2.9.15 ", "Red/Blue Channels 2.9.15 ",
                                     "Grn/Blue Channels 2.9.15 "};
// Indexed by channel mode like kPassCaption: 0 writes all three channels, 1 to 3 a single one, 4
// to 6 a pair. The two tables must stay in the same order, because the pass test looks up both
// with the same mode.
const std::set<int32_t> kWrittenChannels[7] = {{0, 1, 2}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}};

// Radial settings: the identity, a magnification and a reduction.
enum Radial { same, grow, shrink };
// The three k0 values 1.0, 0.8 and 1.25 differ from each other, so two channels compare equal
// exactly when they were given the same setting, and only the setting "same" leaves a channel
// idle.
void applyRadial(CorrectPrefs* c, int32_t channel, Radial r) {
    setRadial(c, channel, r == same ? 1.0 : r == grow ? 0.8 : 1.25, 0.0);
}

// One row of the pass table. modes and paramsOf run in parallel: pass p writes the channels of
// modes[p] with the parameters of channel paramsOf[p]. For {4, 3} with {0, 2}, red and green are
// written with red's parameters, then blue with its own.
struct PassCase {
    const char* name;
    std::function<void(CorrectPrefs*)> setup;
    // An empty string stands for a run without notes, where the banner is followed by a bare
    // newline.
    std::string notes;              // after the banner
    std::vector<int32_t> modes;     // channel modes of the passes
    std::vector<int32_t> paramsOf;  // parameter channel of each pass
};

// Builds a setup step for the three channels. The settings are captured by value because the
// returned function is called long after these parameters are gone. Radial is switched on even
// when all three are the identity, which is how the "all identity" row gets its idle channels.
std::function<void(CorrectPrefs*)> radials(Radial r, Radial g, Radial b) {
    return [=](CorrectPrefs* c) {
        applyRadial(c, 0, r);
        applyRadial(c, 1, g);
        applyRadial(c, 2, b);
    };
}

// Each row is checked in three ways: the text on stderr, the captions and their order, and the
// pixels. A channel written by a pass must equal a run in which all channels share that pass's
// parameters; a channel that no pass wrote must still hold the source's values.
TEST(CorrectPasses, NotesAndChannelModesByRow) {
    const std::string blue = "Blue does NOTHING! Copying image data...\n";
    const std::string green = "Green does NOTHING! Copying image data...\n";
    const std::string red = "Red does NOTHING! Copying image data...\n";
    // clang-format off
    const PassCase cases[] = {
        {"all identity", radials(same, same, same),
         "Red,Green,Blue do NOTHING! But you asked for it...\n", {0}, {0}},
        {"all equal",    radials(grow, grow, grow), "", {0}, {0}},
        {"zero vertical shifts",
         [](CorrectPrefs* c) { c->vertical = 1; },
         "vertical_params[0] does nothing.\n"
         "Red,Green,Blue do NOTHING! But you asked for it...\n", {0}, {0}},
        {"R=G, both active",      radials(grow, grow, shrink), "", {4, 3}, {0, 2}},
        {"R=G, blue inactive",    radials(grow, grow, same),
         (blue + "Displacing the Red/Green simultaneously...\n"), {4}, {0}},
        {"R=G inactive",          radials(same, same, grow),
         "Red/Green do NOTHING! Copying image data...\nDisplacing just the Blue...\n", {3}, {2}},
        {"G=B, both active",      radials(shrink, grow, grow), "", {6, 1}, {1, 0}},
        {"G=B, red inactive",     radials(same, grow, grow),
         (red + "Displacing the Green/Blue simultaneously...\n"), {6}, {1}},
        {"G=B inactive",          radials(grow, same, same),
         "Green/Blue do NOTHING! Copying image data...\nDisplacing just the Red...\n", {1}, {0}},
        {"B=R, both active",      radials(grow, shrink, grow), "", {5, 2}, {0, 1}},
        {"B=R, green inactive",   radials(grow, same, grow),
         (green + "Displacing the Red/Blue simultaneously...\n"), {5}, {0}},
        {"B=R inactive",          radials(same, grow, same),
         "Red/Blue do NOTHING! Copying image data...\nDisplacing just the Green...\n", {2}, {1}},
        {"all differ, all active", [](CorrectPrefs* c) {
             // radials(grow, shrink, same) would leave blue idle at k0 = 1, so its k3 is raised to
             // 0.1. That makes blue active and different from the other two, and each channel
             // needs a pass of its own.
             radials(grow, shrink, same)(c);
             c->radial_params[2][3] = 0.1;
         }, "", {1, 2, 3}, {0, 1, 2}},
        {"all differ, blue inactive", radials(grow, shrink, same),
         (blue + "Displacing the Red then Green separately...\n"), {1, 2}, {0, 1}},
        {"all differ, green inactive", radials(grow, same, shrink),
         (green + "Displacing the Blue then Red separately...\n"), {3, 1}, {2, 0}},
        {"all differ, red inactive", radials(same, grow, shrink),
         (red + "Displacing the Green then Blue separately...\n"), {2, 3}, {1, 2}},
        // Activity notes appear once per channel tested, where the rows test it.
        {"zero horizontal shift of red",
         [](CorrectPrefs* c) { c->horizontal = 1; c->horizontal_params[1] = 2; },
         "horizontal_params[0] does nothing.\n"
         "Red/Blue do NOTHING! Copying image data...\nDisplacing just the Green...\n", {2}, {1}},
        {"zero vertical shifts beside red radial",
         [](CorrectPrefs* c) { c->vertical = 1; applyRadial(c, 0, grow); },
         "vertical_params[1] does nothing.\n"
         "Green/Blue do NOTHING! Copying image data...\nDisplacing just the Red...\n", {1}, {0}},
    };
    // clang-format on
    for (const PassCase& pc : cases) {
        SCOPED_TRACE(pc.name);
        TestImage source(16, 12, 24);
        fillPattern(&source);
        // A second copy of the pattern serves as the yardstick and as the source of the reference
        // runs, so a run that wrote into its own source would show up as a difference.
        TestImage original(16, 12, 24);
        std::memcpy(*original.record.data, *source.record.data, size_t(source.record.dataSize));

        CorrectPrefs c = correctDefaults();
        pc.setup(&c);
        TestImage d;
        // The reference runs below use the same interpolator; with another one the samples could
        // differ for reasons that have nothing to do with the choice of passes.
        TransformRequest r = requestFor(&source.record, &d.record, 6);
        const Outcome o = runCorrect(&r, c);
        ASSERT_EQ(o.success, 1);
        EXPECT_EQ(o.err, std::string(kCorrectBanner) + (pc.notes.empty() ? "\n" : pc.notes));
        std::vector<std::string> expected;
        // The whole list is compared, so an extra pass, a missing one or a changed order fails as
        // well as a wrong channel mode.
        for (int32_t m : pc.modes) expected.push_back(kPassCaption[m]);
        EXPECT_EQ(o.captions, expected);
        ASSERT_EQ(d.record.width, 16);
        ASSERT_EQ(d.record.height, 12);

        // Channels no pass writes keep the source's values (the copy); the
        // others equal a one-pass run with the pass's parameter channel
        // given to all three channels.
        std::set<int32_t> written;
        // Example, "G=B, both active": pass 0 has mode 6 and parameter channel 1, so green and
        // blue are held against a run with green's parameters everywhere; pass 1 has mode 1 and
        // parameter channel 0 and checks red. After both, written holds 0, 1 and 2.
        for (size_t p = 0; p < pc.modes.size(); ++p) {
            // Giving all three channels the same values makes them compare equal, so the reference
            // needs just one pass over the whole image and does not depend on the splitting under
            // test.
            CorrectPrefs single = c;
            for (int32_t ch = 0; ch < 3; ++ch)
                std::memcpy(single.radial_params[ch], c.radial_params[pc.paramsOf[p]],
                            sizeof single.radial_params[ch]);
            // The shifts have to be levelled along with the radial coefficients, because
            // channelsEqual looks at them too. In the row with the horizontal shift, leaving them
            // alone would split the reference run into passes again.
            single.vertical_params[0] = single.vertical_params[1] = single.vertical_params[2] =
                c.vertical_params[pc.paramsOf[p]];
            single.horizontal_params[0] = single.horizontal_params[1] =
                single.horizontal_params[2] = c.horizontal_params[pc.paramsOf[p]];
            TestImage reference;
            TransformRequest rr = requestFor(&original.record, &reference.record, 6);
            ASSERT_EQ(runCorrect(&rr, single).success, 1);
            for (int32_t ch : kWrittenChannels[pc.modes[p]]) {
                written.insert(ch);
                for (int32_t y = 0; y < 12; ++y)
                    for (int32_t x = 0; x < 16; ++x)
                        ASSERT_EQ(d.pixel(x, y)[ch], reference.pixel(x, y)[ch])
                            << "pass " << p << " channel " << ch << " at " << x << "," << y;
            }
        }
        // Covers the copied channels. In "B=R inactive" the only pass has mode 2, so red and blue
        // are compared here; rows whose passes reach all three channels have nothing left to
        // compare.
        for (int32_t ch = 0; ch < 3; ++ch) {
            if (written.count(ch)) continue;
            for (int32_t y = 0; y < 12; ++y)
                for (int32_t x = 0; x < 16; ++x)
                    ASSERT_EQ(d.pixel(x, y)[ch], original.pixel(x, y)[ch]) << "channel " << ch;
        }
    }
}

// ---------------------------------------------------------------------------
// channelsEqual and channelActive.

TEST(CorrectChannels, EqualityActivityAndNotes) {
    // The equal fields are the expected answers for the pairs 0-1, 1-2 and 2-0, and active is
    // indexed by channel. The notes depend on the order in which the channels are asked, since
    // channelActive writes them while it tests.
    struct Case {
        const char* name;
        std::function<void(CorrectPrefs*)> setup;
        bool equal01, equal12, equal20;
        bool active[3];
        const char* notes;  // of channelActive(0), (1), (2) in this order
    };
    // clang-format off
    const Case cases[] = {
        {"nothing on", [](CorrectPrefs*) {}, true, true, true, {false, false, false}, ""},
        {"radial identity", [](CorrectPrefs* c) { c->radial = 1; },
         true, true, true, {false, false, false}, ""},
        {"red k0 differs", [](CorrectPrefs* c) { setRadial(c, 0, 0.99, 0); },
         false, true, false, {true, false, false}, ""},
        {"green k1 differs", [](CorrectPrefs* c) { c->radial = 1; c->radial_params[1][1] = 0.1; },
         false, false, true, {false, true, false}, ""},
        {"blue k2 differs", [](CorrectPrefs* c) { c->radial = 1; c->radial_params[2][2] = -0.1; },
         true, false, false, {false, false, true}, ""},
        {"only the limits differ", [](CorrectPrefs* c) {
             // Entry 4 is 0.5 for red and 2 for blue, yet the channels still count as equal and
             // idle: neither test takes this entry into account.
             c->radial = 1; c->radial_params[0][4] = 0.5; c->radial_params[2][4] = 2; },
         true, true, true, {false, false, false}, ""},
        {"radial off, coefficients differ", [](CorrectPrefs* c) {
             // The order matters: setRadial switches the correction on, so it is cleared last.
             // Green's coefficients then have no say, although they are far from the identity.
             setRadial(c, 1, 0.9, 0.1); c->radial = 0; },
         true, true, true, {false, false, false}, ""},
        {"radial in a mode without a step", [](CorrectPrefs* c) {
             // Activity is judged by the coefficients alone: red counts as active although mode 3
             // adds no step to the pass. CorrectFailures and PassesWithoutStepsKeepWhatTheyGet
             // show what such a run gives.
             setRadial(c, 0, 1, 0.1); c->correction_mode = 3; },
         false, true, false, {true, false, false}, ""},
        {"vertical shift of green", [](CorrectPrefs* c) {
             // Green's shift of 1.5 makes it active without a note; red and blue each report their
             // zero shift when they are asked.
             c->vertical = 1; c->vertical_params[1] = 1.5; },
         false, false, true, {false, true, false},
         "vertical_params[0] does nothing.\nvertical_params[2] does nothing.\n"},
        {"horizontal shift of red", [](CorrectPrefs* c) {
             // A negative shift counts as active just like a positive one; the test is for zero,
             // not for sign.
             c->horizontal = 1; c->horizontal_params[0] = -2; },
         false, true, false, {true, false, false},
         "horizontal_params[1] does nothing.\nhorizontal_params[2] does nothing.\n"},
        {"vertical active, horizontal zero", [](CorrectPrefs* c) {
             // The vertical shift of 1 already makes each channel active, but the horizontal shift
             // is still tested and noted. A shortcut that returned at the first active correction
             // would lose these three lines.
             c->vertical = 1; c->horizontal = 1;
             c->vertical_params[0] = c->vertical_params[1] = c->vertical_params[2] = 1; },
         true, true, true, {true, true, true},
         "horizontal_params[0] does nothing.\nhorizontal_params[1] does nothing.\n"
         "horizontal_params[2] does nothing.\n"},
        {"radial active, vertical zero", [](CorrectPrefs* c) {
             // An active radial correction does not end the test either, so each zero vertical
             // shift still gets its note.
             for (int ch = 0; ch < 3; ++ch) setRadial(c, ch, 1, 0.01);
             c->vertical = 1; },
         true, true, true, {true, true, true},
         "vertical_params[0] does nothing.\nvertical_params[1] does nothing.\n"
         "vertical_params[2] does nothing.\n"},
        {"resize makes every channel active at once", [](CorrectPrefs* c) {
             // The vertical shifts are zero here, yet no note is expected: resize settles the
             // answer before the shifts are looked at.
             c->resize = 1; c->vertical = 1; },
         true, true, true, {true, true, true}, ""},
        {"shear", [](CorrectPrefs* c) { c->shear = 1; }, true, true, true, {true, true, true}, ""},
        {"cut frame", [](CorrectPrefs* c) { c->cut_frame = 1; },
         true, true, true, {true, true, true}, ""},
    };
    // clang-format on
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CorrectPrefs c = correctDefaults();
        k.setup(&c);
        EXPECT_EQ(channelsEqual(&c, 0, 1), k.equal01);
        EXPECT_EQ(channelsEqual(&c, 1, 2), k.equal12);
        EXPECT_EQ(channelsEqual(&c, 2, 0), k.equal20);
        // Asked with the channels swapped, the first pair must give the same answer, as the passes
        // may compare a pair either way round.
        EXPECT_EQ(channelsEqual(&c, 1, 0), k.equal01);
        testing::internal::CaptureStderr();
        // The elements of a braced list are evaluated from left to right, so the notes come out in
        // the order 0, 1, 2 that the table expects. Separate function arguments would not
        // guarantee that.
        const bool active[3] = {channelActive(&c, 0), channelActive(&c, 1), channelActive(&c, 2)};
        EXPECT_EQ(testing::internal::GetCapturedStderr(), k.notes);
        for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(active[ch], k.active[ch]) << "channel " << ch;
    }
}

// ---------------------------------------------------------------------------
// Sizes.

TEST(CorrectSize, ResizeRuleAndZeroSizes) {
    // One source size, the size asked for and the size expected. A side given as 0 is to be worked
    // out from the other one and the source's aspect.
    struct Case {
        int32_t ws, hs, resizeWidth, resizeHeight;
        int32_t w, h;  // 0 x 0: "Zero Destination Image Size"
    };
    // The derived side drops its fraction: 10x3 at height 7 gives 10 * 7 / 3 = 23.3, so 23, and
    // 3x10 at width 1 gives height 3. With both sides given, as in 5x9, the aspect is not kept.
    // 10x30 at height 1 would be 0.33 pixels wide, which becomes 0 and is refused, as are two
    // zeros and the negative width.
    const Case cases[] = {
        {16, 12, 8, 0, 8, 6}, {16, 12, 0, 3, 4, 3}, {10, 3, 0, 7, 23, 7}, {3, 10, 1, 0, 1, 3},
        {16, 12, 5, 9, 5, 9}, {16, 12, 0, 0, 0, 0}, {10, 30, 0, 1, 0, 0}, {16, 12, -4, 3, 0, 0},
    };
    // The geometric resize and the Fourier filter's resize mode size alike.
    for (const bool fourier : {false, true}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(testing::Message() << (fourier ? "Fourier " : "") << k.ws << "x" << k.hs
                                            << " -> " << k.resizeWidth << "x" << k.resizeHeight);
            TestImage source(k.ws, k.hs, 24);
            fillPattern(&source);
            CorrectPrefs c = correctDefaults();
            // The same two size fields drive both routes; only the switch decides whether the
            // geometric stage or the Fourier filter's mode 4 does the work.
            c.resize = fourier ? 0 : 1;
            c.fourier = fourier ? 1 : 0;
            c.fourier_mode = 4;
            c.resize_width = k.resizeWidth;
            c.resize_height = k.resizeHeight;
            // The starting value of -1 matches no expected size, so a row with a valid size fails
            // if correctedSize leaves an output unset.
            int32_t planW = -1, planH = -1;
            correctedSize(&c, k.ws, k.hs, &planW, &planH);
            // It is enough for one side to fall below 1. In the 10x30 row the height asked for is
            // 1 and just the derived width vanishes.
            if (k.w == 0) {
                EXPECT_TRUE(planW < 1 || planH < 1) << planW << "x" << planH;
            } else {
                EXPECT_EQ(planW, k.w);
                EXPECT_EQ(planH, k.h);
            }
            TestImage d;
            TransformRequest r = requestFor(&source.record, &d.record, 6);
            const Outcome o = runCorrect(&r, c);
            if (k.w == 0) {
                EXPECT_EQ(o.success, 0);
                EXPECT_EQ(o.messages, std::vector<std::string>{"Zero Destination Image Size"});
                // The size is refused before the banner is written, so stderr stays empty, and the
                // next check makes sure that no pixel block is left in the destination.
                EXPECT_EQ(o.err, "");
                EXPECT_EQ(d.record.data, nullptr);
            } else {
                EXPECT_EQ(o.success, 1);
                EXPECT_EQ(d.record.width, k.w);
                EXPECT_EQ(d.record.height, k.h);
                // Rows are packed without padding: the 23 pixel wide result has 69 bytes per line,
                // not the 72 that rounding up to four bytes would give.
                EXPECT_EQ(d.record.bytesPerLine, k.w * 3);
            }
        }
    }
}

// A large image makes small errors in scale or centre add up to whole pixels towards the edges.
// Only the width is given; the height follows as 1200 * 800 / 1600 = 600.
TEST(CorrectSize, HalvesA1600x1200ImageWithScaleTwo) {
    TestImage source(1600, 1200, 24);
    for (int32_t y = 0; y < 1200; ++y)
        for (int32_t x = 0; x < 1600; ++x) {
            // The three bytes together encode the position, so each pixel of the image is unique.
            // The last byte reaches 1599 / 256 + 16 * (1199 / 256) = 6 + 64 = 70, and pixel (1599,
            // 1199) becomes 63, 175, 70.
            unsigned char* p = source.pixel(x, y);
            p[0] = static_cast<unsigned char>(x % 256);
            p[1] = static_cast<unsigned char>(y % 256);
            p[2] = static_cast<unsigned char>(x / 256 + 16 * (y / 256));
        }
    CorrectPrefs c = correctDefaults();
    c.resize = 1;
    c.resize_width = 800;
    TestImage d;
    TransformRequest r = requestFor(&source.record, &d.record, 6, 0);
    ASSERT_EQ(runCorrect(&r, c).success, 1);
    ASSERT_EQ(d.record.width, 800);
    ASSERT_EQ(d.record.height, 600);
    // Destination column c lies at x = c - 399.5, source x = 2c - 799 = column
    // 2c + 0.5, whose nearest pixel is 2c + 1.
    for (int32_t y = 0; y < 600; y += 37)
        for (int32_t x = 0; x < 800; x += 41) {
            // The samples reach column 779 and row 592, close to the far edges, where a wrong
            // scale shows most. There the pixel must come from source (1559, 1185).
            const unsigned char* p = d.pixel(x, y);
            const unsigned char* q = source.pixel(2 * x + 1, 2 * y + 1);
            ASSERT_EQ(std::memcmp(p, q, 3), 0) << x << "," << y;
        }
}

// ---------------------------------------------------------------------------
// Cut frame.

// Black image with a bright w x h rectangle at (x, y) whose pixels are distinct.
void paintFrame(TestImage* image, int32_t x0, int32_t y0, int32_t w, int32_t h) {
    // The surroundings have to be black, since the search for the frame looks for the brightest
    // rectangle. In a 12 x 8 frame with four bytes per pixel the values run from 150 to 150 + 33 +
    // 49 + 3 = 235, well above the border, and neighbours differ by 3 and 7 levels.
    image->fill(0);
    const int32_t bpp = image->bytesPerPixel();
    for (int32_t y = y0; y < y0 + h; ++y)
        for (int32_t x = x0; x < x0 + w; ++x)
            for (int32_t s = 0; s < bpp; ++s)
                image->pixel(x, y)[s] =
                    static_cast<unsigned char>(150 + 3 * (x - x0) + 7 * (y - y0) + s);
}

// With the frame as the only correction, the rectangle is expected as a plain copy: the search
// caption appears, but no engine caption follows it. The 32 bit case makes sure the fourth byte of
// each pixel travels along.
TEST(CorrectCutFrame, AloneCopiesTheRectanglePixelForPixel) {
    for (int32_t bits : {24, 32}) {
        SCOPED_TRACE(bits);
        TestImage source(40, 30, bits);
        paintFrame(&source, 13, 9, 12, 8);
        CorrectPrefs c = correctDefaults();
        c.cut_frame = 1;
        c.frame_width = 12;
        c.frame_height = 8;
        TestImage d;
        TransformRequest r = requestFor(&source.record, &d.record, 2);
        const Outcome o = runCorrect(&r, c);
        ASSERT_EQ(o.success, 1);
        EXPECT_EQ(o.err, std::string(kCorrectBanner) + "\n");
        // The search, no resampling.
        EXPECT_EQ(o.captions, std::vector<std::string>{"Finding brightest rectangle"});
        ASSERT_EQ(d.record.width, 12);
        ASSERT_EQ(d.record.height, 8);
        // Whole rows are compared, 36 bytes at 24 bits and 48 at 32 bits, so a corner that is off
        // by one column or row fails.
        for (int32_t y = 0; y < 8; ++y)
            ASSERT_EQ(std::memcmp(d.pixel(0, y), source.pixel(13, 9 + y), size_t(12 * bits / 8)),
                      0);
    }
}

TEST(CorrectCutFrame, OffsetStepsPutTheRectangleOnTheDestination) {
    // Identity radial correction beside the frame, so the pass resamples: the
    // offsets (frame - source)/2 + corner must land every pixel exactly,
    // including half-pixel offsets from odd differences.
    struct Case {
        int32_t ws, hs, x, y;
    };
    // Offsets for the 8 x 6 frame: 20x10 at (0,2) gives (8 - 20) / 2 + 0 = -6 and (6 - 10) / 2 + 2
    // = 0. 21x11 at (0,0) gives -6.5 and -2.5. 21x12 at (13,3) gives 6.5 and 0, with the frame
    // touching the right edge. Rounding the halves away would move the picture by a pixel.
    for (const Case& k : {Case{20, 10, 0, 2}, Case{21, 11, 0, 0}, Case{21, 12, 13, 3}}) {
        SCOPED_TRACE(testing::Message() << k.ws << "x" << k.hs << " at " << k.x << "," << k.y);
        TestImage source(k.ws, k.hs, 24);
        paintFrame(&source, k.x, k.y, 8, 6);
        CorrectPrefs c = correctDefaults();
        c.cut_frame = 1;
        c.frame_width = 8;
        c.frame_height = 6;
        // The default coefficients are the identity, so this adds an engine pass without moving
        // anything; the second caption expected below proves that the pass took place.
        c.radial = 1;
        TestImage d;
        TransformRequest r = requestFor(&source.record, &d.record, 6);
        const Outcome o = runCorrect(&r, c);
        ASSERT_EQ(o.success, 1);
        EXPECT_EQ(o.captions,
                  (std::vector<std::string>{"Finding brightest rectangle", kPassCaption[0]}));
        for (int32_t y = 0; y < 6; ++y)
            ASSERT_EQ(std::memcmp(d.pixel(0, y), source.pixel(k.x, k.y + y), 8 * 3), 0) << y;
    }
}

// The height comes from the frame's 16 x 12, giving 8 * 12 / 16 = 6. Taken from the 40 x 20 source
// it would be 4, so the size checks tell the two apart.
TEST(CorrectCutFrame, ResizedFrameKeepsTheFramesAspect) {
    TestImage source(40, 20, 24);
    paintFrame(&source, 4, 2, 16, 12);
    CorrectPrefs c = correctDefaults();
    c.cut_frame = 1;
    c.frame_width = 16;
    c.frame_height = 12;
    c.resize = 1;
    c.resize_width = 8;
    TestImage d;
    TransformRequest r = requestFor(&source.record, &d.record, 6);
    ASSERT_EQ(runCorrect(&r, c).success, 1);
    ASSERT_EQ(d.record.width, 8);
    // The scale and the frame's offset work together here: destination (0,0) has to come from
    // source (5,3), and (7,5) from (19,13).
    ASSERT_EQ(d.record.height, 6);
    // Scale 2 about the frame's centre: destination (c, r) <- frame (2c+1, 2r+1).
    for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 8; ++x)
            ASSERT_EQ(std::memcmp(d.pixel(x, y), source.pixel(4 + 2 * x + 1, 2 + 2 * y + 1), 3), 0);
}

// ---------------------------------------------------------------------------
// Stages and the anti-aliased inverse.

TEST(CorrectStages, LuminanceAloneAndBeforeTheGeometry) {
    // The luminance stage is first run by itself through radialLuminance, and that result is then
    // expected from correct, both when it is the only stage and when an identity resize follows.
    TestImage source(16, 12, 24);
    fillPattern(&source);
    TestImage original(16, 12, 24);
    std::memcpy(*original.record.data, *source.record.data, size_t(source.record.dataSize));
    CorrectPrefs c = correctDefaults();
    c.luminance = 1;
    c.lum_params[0] = c.lum_params[1] = c.lum_params[2] = 40;

    // What the luminance correction alone makes of the source.
    TestImage expected(16, 12, 24);
    {
        TransformRequest direct = requestFor(&source.record, &expected.record, 6, 0);
        // Each run that is compared starts from the same seed, so anything the stage draws from
        // std::rand comes out alike and the results can be compared byte for byte.
        std::srand(7);
        // The recorder lives only inside this block, so it is gone before runCorrect sets up one
        // of its own.
        ServiceRecorder quiet;
        radialLuminance(&direct, &c);
        ASSERT_EQ(direct.success, 1);
    }

    TestImage alone;
    TransformRequest r = requestFor(&source.record, &alone.record, 6);
    std::srand(7);
    Outcome o = runCorrect(&r, c);
    ASSERT_EQ(o.success, 1);
    // The banner belongs to the geometric passes, so a run that ends after the luminance stage
    // leaves stderr empty.
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.captions, std::vector<std::string>{"Image Conversion"});
    ASSERT_EQ(alone.record.width, 16);
    EXPECT_EQ(std::memcmp(*alone.record.data, *expected.record.data, 16 * 12 * 3), 0);

    // With an identity resize after it, the luminance result travels through
    // the working image into the caller's destination; the source stays.
    c.resize = 1;
    c.resize_width = 16;
    c.resize_height = 12;
    TestImage both;
    r = requestFor(&source.record, &both.record, 6);
    std::srand(7);
    o = runCorrect(&r, c);
    ASSERT_EQ(o.success, 1);
    // Whatever the stages use as source and destination in between, the request has to point at
    // the caller's two records again when correct returns.
    EXPECT_EQ(r.source, &source.record);
    EXPECT_EQ(r.destination, &both.record);
    EXPECT_EQ(o.err, std::string(kCorrectBanner) + "\n");
    EXPECT_EQ(o.captions, (std::vector<std::string>{"Image Conversion", kPassCaption[0]}));
    EXPECT_EQ(std::memcmp(*both.record.data, *expected.record.data, 16 * 12 * 3), 0);
    EXPECT_EQ(std::memcmp(*source.record.data, *original.record.data, 16 * 12 * 3), 0);
}

TEST(CorrectStages, FourierStageBetweenLuminanceAndGeometry) {
    // A point spread image of one bright pixel: the convolution keeps what it
    // gets (gamma 1), so every result below is known from the other stages.
    test::TempFolder folder;
    TestImage psf(5, 5, 24);
    psf.fill(0);
    // All the light sits in the centre pixel of the 5 x 5 image, so convolving with it spreads
    // nothing to neighbouring pixels.
    std::memset(psf.pixel(2, 2), 255, 3);
    const std::string psfPath = folder.path("psf.psd");
    // The filter takes its point spread image by file name from the preferences, so the image has
    // to be written to disk before the first run.
    ASSERT_EQ(writeFlatPSD(&psf.record, psfPath.c_str()), 0);
    TestImage source(16, 12, 24);
    fillPattern(&source);
    TestImage original(16, 12, 24);
    std::memcpy(*original.record.data, *source.record.data, size_t(source.record.dataSize));

    CorrectPrefs c = correctDefaults();
    c.fourier = 1;
    c.fourier_mode = 0;
    std::strcpy(c.psf_name, psfPath.c_str());
    TestImage alone;
    TransformRequest r = requestFor(&source.record, &alone.record, 6);
    Outcome o = runCorrect(&r, c);
    // On failure the recorded messages are printed, as the success flag alone would not tell a
    // missing point spread file from another error.
    ASSERT_EQ(o.success, 1) << testing::PrintToString(o.messages);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.captions, std::vector<std::string>{"Convolution Filter"});
    EXPECT_EQ(std::memcmp(*alone.record.data, *source.record.data, 16 * 12 * 3), 0);

    // After the luminance stage the filter works on its result, which lands
    // in the caller's destination; the source is only read.
    c.luminance = 1;
    c.lum_params[0] = c.lum_params[1] = c.lum_params[2] = 30;
    TestImage luminance(16, 12, 24);
    {
        TransformRequest direct = requestFor(&source.record, &luminance.record, 6, 0);
        // Same seed as before the full run below, for the same reason as in the luminance test.
        std::srand(5);
        ServiceRecorder quiet;
        radialLuminance(&direct, &c);
        ASSERT_EQ(direct.success, 1);
    }
    TestImage both;
    r = requestFor(&source.record, &both.record, 6);
    std::srand(5);
    o = runCorrect(&r, c);
    ASSERT_EQ(o.success, 1);
    // The order of the captions shows the order of the stages, and the comparison with the
    // luminance result shows that the filter worked on it and not on the original source.
    EXPECT_EQ(o.captions, (std::vector<std::string>{"Image Conversion", "Convolution Filter"}));
    EXPECT_EQ(r.source, &source.record);
    EXPECT_EQ(r.destination, &both.record);
    EXPECT_EQ(std::memcmp(*both.record.data, *luminance.record.data, 16 * 12 * 3), 0);
    EXPECT_EQ(std::memcmp(*source.record.data, *original.record.data, 16 * 12 * 3), 0);

    // The resize mode hands an image of the new size to the geometric stage
    // (an identity radial pass here), which keeps that size.
    CorrectPrefs resize = correctDefaults();
    // A fresh set of preferences with no point spread name: the resize mode has to work without
    // such an image. Only the width is given, so 16x12 becomes 8x6.
    resize.fourier = 1;
    resize.fourier_mode = 4;
    resize.resize_width = 8;
    // resizeFilter receives nothing but the request, so the new size has to be there beforehand,
    // in the destination record.
    TestImage spectral(8, 6, 24);
    {
        TransformRequest direct = requestFor(&source.record, &spectral.record, 6, 0);
        ServiceRecorder quiet;
        resizeFilter(&direct);
        ASSERT_EQ(direct.success, 1);
    }
    for (const bool geometry : {false, true}) {
        SCOPED_TRACE(geometry ? "then geometry" : "alone");
        // The radial coefficients stay at the identity, so the geometric stage adds a second
        // caption but must not change a byte of the 8 x 6 image or return it to the source's size.
        resize.radial = geometry ? 1 : 0;
        TestImage d;
        r = requestFor(&source.record, &d.record, 6);
        o = runCorrect(&r, resize);
        ASSERT_EQ(o.success, 1);
        ASSERT_EQ(d.record.width, 8);
        ASSERT_EQ(d.record.height, 6);
        EXPECT_EQ(std::memcmp(*d.record.data, *spectral.record.data, 8 * 6 * 3), 0);
        EXPECT_EQ(o.captions.front(), "Resize Filter");
        EXPECT_EQ(o.captions.size(), geometry ? 2u : 1u);
    }
}

TEST(CorrectStages, PassesWithoutStepsKeepWhatTheyGet) {
    // Radial mode 3 adds no step: beside the luminance stage, or beside a
    // frame as large as the source, the result is what entered the stage.
    TestImage source(16, 12, 24);
    fillPattern(&source);
    CorrectPrefs c = correctDefaults();
    // Red differs from the identity, so the passes are entered, but in mode 3 none of them has a
    // step to carry out. Alone this counts as a failed run; here an earlier stage has already
    // produced an image, which has to come through.
    setRadial(&c, 0, 0.9, 0.0);
    c.correction_mode = 3;
    c.luminance = 1;
    c.lum_params[0] = c.lum_params[1] = c.lum_params[2] = 25;
    TestImage expected(16, 12, 24);
    {
        TransformRequest direct = requestFor(&source.record, &expected.record, 6, 0);
        std::srand(3);
        ServiceRecorder quiet;
        radialLuminance(&direct, &c);
    }
    TestImage d;
    TransformRequest r = requestFor(&source.record, &d.record, 6);
    std::srand(3);
    ASSERT_EQ(runCorrect(&r, c).success, 1);
    EXPECT_EQ(std::memcmp(*d.record.data, *expected.record.data, 16 * 12 * 3), 0);

    // The luminance stage is switched off again so that the frame alone decides. A 16 x 12 frame
    // in a 16 x 12 source has offset 0, which leaves nothing to resample, and the result must
    // equal the source.
    c.luminance = 0;
    c.cut_frame = 1;
    c.frame_width = 16;
    c.frame_height = 12;
    TestImage framed;
    r = requestFor(&source.record, &framed.record, 6);
    ASSERT_EQ(runCorrect(&r, c).success, 1);
    EXPECT_EQ(std::memcmp(*framed.record.data, *source.record.data, 16 * 12 * 3), 0);
}

TEST(CorrectStages, AntiAliasedRunsGetTheTrueInverse) {
    // Box filter: a destination pixel takes the source pixels whose image
    // under the inverse lies within half a pixel, so a wrong inverse leaves
    // pixels black. A shift by 3 must copy exactly; halving a uniform image
    // must keep its value.
    TestImage source(16, 12, 24);
    fillPattern(&source);
    CorrectPrefs shift = correctDefaults();
    shift.vertical = 1;
    // All channels get the same shift, so one pass does the work. Destination row y then shows
    // source row y + 3.
    shift.vertical_params[0] = shift.vertical_params[1] = shift.vertical_params[2] = 3;
    TestImage shifted;
    TransformRequest r = requestFor(&source.record, &shifted.record, 8);
    ASSERT_EQ(runCorrect(&r, shift).success, 1);
    // Rows 9 to 11 would need source rows 12 to 14, which do not exist, so the comparison stops at
    // row 8.
    for (int32_t y = 0; y + 3 < 12; ++y)
        ASSERT_EQ(std::memcmp(shifted.pixel(0, y), source.pixel(0, y + 3), 16 * 3), 0) << y;

    TestImage grey(16, 12, 24);
    // In a uniform image any weighted mean of neighbours is 200 again, so a lower value means that
    // source pixels were missed or weighted wrongly.
    grey.fill(200);
    CorrectPrefs half = correctDefaults();
    half.resize = 1;
    half.resize_width = 8;
    half.shear = 1;  // zero shear: its inverse must be in the stack too
    TestImage halved;
    r = requestFor(&grey.record, &halved.record, 9);
    ASSERT_EQ(runCorrect(&r, half).success, 1);
    ASSERT_EQ(halved.record.width, 8);
    for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 8; ++x)
            for (int32_t s = 0; s < 3; ++s) ASSERT_EQ(halved.pixel(x, y)[s], 200) << x << "," << y;
}

// ---------------------------------------------------------------------------
// Failures: messages, no banner where the run stops before the passes, and
// the destination's block released unless the caller supplied it.

TEST(CorrectFailures, MessagesAndReleaseOfTheDestination) {
    // One way for a run to fail. messages and err are compared in full, so a row with empty
    // messages demands that the failure stays silent, as it does for cancelled runs and for passes
    // without a step.
    struct Case {
        const char* name;
        std::function<void(CorrectPrefs*)> setup;
        std::vector<std::string> messages;
        const char* err;
        int cancelAt;
    };
    // clang-format off
    const Case cases[] = {
        {"nothing switched on", [](CorrectPrefs*) {}, {}, "", -1},
        {"radial in a mode without a step",
         [](CorrectPrefs* c) { setRadial(c, 0, 1, 0.1); c->correction_mode = 3; }, {},
         "KV correct 2.9.15 Green/Blue do NOTHING! Copying image data...\n"
         "Displacing just the Red...\n", -1},
        {"radial with the morph bit alone (4): no step either",
         [](CorrectPrefs* c) { setRadial(c, 0, 1, 0.1); c->correction_mode = 4; }, {},
         "KV correct 2.9.15 Green/Blue do NOTHING! Copying image data...\n"
         "Displacing just the Red...\n", -1},
        {"radial with the morph bit with vertical (5): no step either",
         [](CorrectPrefs* c) { setRadial(c, 0, 1, 0.1); c->correction_mode = 5; }, {},
         "KV correct 2.9.15 Green/Blue do NOTHING! Copying image data...\n"
         "Displacing just the Red...\n", -1},
        {"radial with the morph bit with horizontal (6): no step either",
         [](CorrectPrefs* c) { setRadial(c, 0, 1, 0.1); c->correction_mode = 6; }, {},
         "KV correct 2.9.15 Green/Blue do NOTHING! Copying image data...\n"
         "Displacing just the Red...\n", -1},
        {"resize without sizes", [](CorrectPrefs* c) { c->resize = 1; },
         {"Zero Destination Image Size"}, "", -1},
        {"cut frame larger than the image",
         [](CorrectPrefs* c) { c->cut_frame = 1; c->frame_width = 17; c->frame_height = 4; },
         {"Cut Frame: Wrong Parameters"}, "", -1},
        {"Fourier filter without a point spread image", [](CorrectPrefs* c) { c->fourier = 1; },
         {"Error Opening Image File", "Error reading Point Spread Image"}, "", -1},
        {"Fourier filter after luminance and radial",
         [](CorrectPrefs* c) { c->fourier = 1; c->luminance = 1; setRadial(c, 0, 0.9, 0); },
         {"Error Opening Image File", "Error reading Point Spread Image"}, "", -1},
        {"Fourier resize without sizes", [](CorrectPrefs* c) { c->fourier = 1; c->fourier_mode = 4; },
         {"Zero Destination Image Size"}, "", -1},
        {"cancelled Fourier resize", [](CorrectPrefs* c) {
             // Red's radial setting gives the geometric stage something to do, so the caption
             // check further down can tell whether it was wrongly started after the cancelled
             // filter.
             c->fourier = 1; c->fourier_mode = 4; c->resize_width = 8; setRadial(c, 0, 0.9, 0); },
         {}, "", 1},
        {"cancelled resampling", [](CorrectPrefs* c) { setRadial(c, 0, 0.9, 0);
             // Equal settings in all three channels keep this to a single pass. The banner is
             // already out when the run is cancelled, unlike in the rows where an earlier stage
             // stops it.
             setRadial(c, 1, 0.9, 0); setRadial(c, 2, 0.9, 0); },
         {}, "KV correct 2.9.15 \n", 1},
        {"cancelled luminance", [](CorrectPrefs* c) { c->luminance = 1; c->resize = 1;
             // The resize would start the geometric passes next; the empty stderr shows that the
             // cancelled run did not reach them.
             c->resize_width = 4; }, {}, "", 1},
    };
    // clang-format on
    for (const Case& k : cases) {
        // Each failure is played through twice, because the clean-up depends on who owns the
        // destination's pixels: correct releases a block that it allocated, but must leave one
        // supplied by the caller in place.
        for (bool callerDestination : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << k.name << (callerDestination ? ", caller's block" : ""));
            TestImage source(16, 12, 24);
            fillPattern(&source);
            TestImage original(16, 12, 24);
            std::memcpy(*original.record.data, *source.record.data, 16 * 12 * 3);
            CorrectPrefs c = correctDefaults();
            k.setup(&c);
            TestImage supplied(16, 12, 24);
            TestImage d;
            const uint32_t mode =
                kModeShowProgress | (callerDestination ? kModeCallerDestination : 0);
            ImageRecord* destination = callerDestination ? &supplied.record : &d.record;
            TransformRequest r = requestFor(&source.record, destination, 6, mode);
            // Remembered before the run, so that a caller's block that was freed or exchanged for
            // another shows up as a different handle.
            Handle before = destination->data;
            const Outcome o = runCorrect(&r, c, k.cancelAt);
            EXPECT_EQ(o.success, 0);
            EXPECT_EQ(o.messages, k.messages);
            EXPECT_EQ(o.err, k.err);
            EXPECT_EQ(r.source, &source.record);
            EXPECT_EQ(r.destination, destination);
            if (callerDestination)
                EXPECT_EQ(destination->data, before);
            else
                EXPECT_EQ(destination->data, nullptr);
            // The geometric stage never starts after a failed Fourier stage.
            if (c.fourier) {
                // Checked for every row with the Fourier stage on, whichever other corrections it
                // sets: the recorded captions may contain none of the engine's.
                for (const char* caption : kPassCaption)
                    EXPECT_EQ(std::count(o.captions.begin(), o.captions.end(), caption), 0);
            }
            // A failed run must not leave half-finished work in the source, whichever stage it
            // stopped in.
            EXPECT_EQ(std::memcmp(*source.record.data, *original.record.data, 16 * 12 * 3), 0);
        }
    }
}

TEST(CorrectFailures, MissingPixelsAreAParameterError) {
    TestImage source(4, 4, 24);
    // The record is copied and only the copy loses its handle, so the image still holds its own
    // pixels and can be used again for the second half of the test.
    ImageRecord empty = source.record;
    empty.data = nullptr;
    CorrectPrefs c = correctDefaults();
    // A correction that would really run, so the parameter error can only come from the missing
    // pixels and not from a lack of work.
    setRadial(&c, 0, 0.9, 0);
    TestImage d;
    TransformRequest r = requestFor(&empty, &d.record, 6);
    const Outcome o = runCorrect(&r, c);
    EXPECT_EQ(o.success, 0);
    EXPECT_EQ(o.messages, std::vector<std::string>{"Parameter Error"});
    EXPECT_EQ(o.err, "");
    // Using one record as both source and destination is refused with the same message.
    r = requestFor(&source.record, &source.record, 6);
    EXPECT_EQ(runCorrect(&r, c).messages, std::vector<std::string>{"Parameter Error"});
}

// ---------------------------------------------------------------------------
// copyCentred.

TEST(CopyCentred, PlacesAndConvertsPixels) {
    // States where one destination pixel comes from. A source of -1 means that the pixel lies
    // outside the source and must be zero in all its bytes, alpha included.
    struct Probe {
        int32_t i, j;    // destination pixel
        int32_t si, sj;  // source pixel, or -1: all-zero bytes
    };
    // Sizes and probes for one copy. From 3x2 to 5x4 both offsets are (3 - 5) / 2 = (2 - 4) / 2 =
    // -1, so destination (1,1) shows source (0,0) and (4,1) falls outside. Integer division cuts
    // towards zero: from 3 to 6 columns the offset is -3 / 2 = -1, not -2, which puts source
    // column 0 at destination column 1.
    struct Case {
        int32_t fromBits, ws, hs, toBits, wd, hd;
        std::vector<Probe> probes;
    };
    // clang-format off
    const Case cases[] = {
        // Offsets (Ws - Wd) / 2 and (Hs - Hd) / 2, remainders dropped.
        {24, 3, 2, 24, 5, 4, {{0, 0, -1, -1}, {1, 1, 0, 0}, {3, 2, 2, 1}, {4, 1, -1, -1}, {1, 3, -1, -1}}},
        {24, 4, 4, 24, 2, 2, {{0, 0, 1, 1}, {1, 1, 2, 2}}},
        {24, 3, 1, 24, 6, 1, {{0, 0, -1, -1}, {1, 0, 0, 0}, {3, 0, 2, 0}, {4, 0, -1, -1}}},
        {24, 5, 3, 24, 2, 2, {{0, 0, 1, 0}, {1, 1, 2, 1}}},
        {32, 3, 3, 32, 3, 3, {{0, 0, 0, 0}, {2, 1, 2, 1}}},
        {24, 2, 2, 32, 2, 2, {{0, 0, 0, 0}, {1, 1, 1, 1}}},
        {32, 2, 2, 24, 2, 2, {{0, 1, 0, 1}, {1, 0, 1, 0}}},
        {48, 2, 2, 64, 4, 2, {{0, 0, -1, -1}, {1, 0, 0, 0}, {2, 1, 1, 1}}},
        {64, 4, 2, 48, 2, 2, {{0, 0, 1, 0}, {1, 1, 2, 1}}},
        {48, 2, 1, 48, 2, 1, {{0, 0, 0, 0}, {1, 0, 1, 0}}},
        {64, 2, 1, 64, 2, 1, {{0, 0, 0, 0}, {1, 0, 1, 0}}},
        {96, 2, 1, 128, 2, 1, {{0, 0, 0, 0}}},
        {128, 2, 1, 96, 2, 1, {{1, 0, 1, 0}}},
        {128, 2, 2, 128, 1, 1, {{0, 0, 0, 0}}},
    };
    // clang-format on
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.fromBits << " " << k.ws << "x" << k.hs << " -> "
                                        << k.toBits << " " << k.wd << "x" << k.hd);
        TestImage from(k.ws, k.hs, k.fromBits);
        fillPattern(&from);
        TestImage to(k.wd, k.hd, k.toBits);
        // A value that is neither 0 nor opaque alpha, so bytes that copyCentred fails to write or
        // clear are noticed.
        to.fill(0xEE);
        ASSERT_EQ(copyCentred(&to.record, &from.record), 0);
        // 24 and 32 bit pixels have one byte per sample, 48 and 64 two, and the remaining sizes 96
        // and 128 four.
        const int32_t sampleBytes = k.fromBits == 24 || k.fromBits == 32   ? 1
                                    : k.fromBits == 48 || k.fromBits == 64 ? 2
                                                                           : 4;
        // With four samples per pixel the alpha comes first, so the colours start one sample in:
        // at byte 1 for 32 bits, 2 for 64 and 4 for 128. With three samples there is no alpha and
        // they start at 0.
        const int32_t fromAlpha = from.bytesPerPixel() / sampleBytes == 4 ? sampleBytes : 0;
        const int32_t toAlpha = to.bytesPerPixel() / sampleBytes == 4 ? sampleBytes : 0;
        for (const Probe& p : k.probes) {
            SCOPED_TRACE(testing::Message() << "pixel " << p.i << "," << p.j);
            const unsigned char* out = to.pixel(p.i, p.j);
            if (p.si < 0) {
                for (int32_t b = 0; b < to.bytesPerPixel(); ++b) ASSERT_EQ(out[b], 0);
                continue;
            }
            const unsigned char* in = from.pixel(p.si, p.sj);
            // Only the three colour samples are compared here. Comparing bytes also holds for
            // float samples, whose pattern may form a NaN that would not equal itself.
            EXPECT_EQ(std::memcmp(out + toAlpha, in + fromAlpha, size_t(3 * sampleBytes)), 0);
            // Alpha present on both sides is copied as it is. If only the destination has one it
            // becomes fully opaque: 255, 65535 or 1.0, depending on the sample type. If only the
            // source has one it is dropped.
            if (toAlpha && fromAlpha) {
                EXPECT_EQ(std::memcmp(out, in, size_t(sampleBytes)), 0);
            } else if (toAlpha && sampleBytes == 1) {
                EXPECT_EQ(to.get<uint8_t>(p.i, p.j, 0), 255);
            } else if (toAlpha && sampleBytes == 2) {
                EXPECT_EQ(to.get<uint16_t>(p.i, p.j, 0), 65535);
            } else if (toAlpha) {
                EXPECT_EQ(to.get<float>(p.i, p.j, 0), 1.0f);
            }
        }
    }
}

// Adding or removing alpha is supported, but changing the bytes per sample is not, nor are 8 bit
// images. The sizes agree in each pair, so the pixel format is the sole reason for the refusal.
TEST(CopyCentred, RefusesOtherPixelSizePairs) {
    struct Case {
        int32_t fromBits, toBits;
    };
    for (const Case& k :
         {Case{24, 48}, Case{32, 64}, Case{48, 32}, Case{96, 24}, Case{8, 24}, Case{24, 8}}) {
        SCOPED_TRACE(testing::Message() << k.fromBits << " -> " << k.toBits);
        TestImage from(2, 2, k.fromBits);
        TestImage to(2, 2, k.toBits);
        to.fill(0xEE);
        ServiceRecorder services;
        EXPECT_EQ(copyCentred(&to.record, &from.record), -1);
        EXPECT_EQ(services.messages, std::vector<std::string>{"Parameter Error"});
        // The fill value is still there, so the refusal came before the destination was cleared.
        EXPECT_EQ(*to.pixel(0, 0), 0xEE);
    }
}

}  // namespace
}  // namespace kv
