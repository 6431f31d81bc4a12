/*
 * Runs PluginHost against an entry point whose behaviour each test makes up, and checks the
 * selectors it sends, the image data it serves and takes back, and the result it returns. A test
 * stores a lambda in the file-wide script, then calls run() with scriptedEntry, which hands every
 * call on to that script. The lambdas hold references to the test's locals, so each one must be
 * set anew before run() and used only while those locals live.
 */
#include "kvfilters/platform/plugin_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace kv {
namespace {

// The module under test: what the entry point does, per selector.
std::function<void(int16_t, FilterHostRecord*, int16_t*)> script;

// A plain function, since a lambda with captures does not convert to a function pointer. It writes
// nothing to *result itself, so a script that ignores the result leaves whatever the host put
// there.
void scriptedEntry(int16_t selector, FilterHostRecord* record, intptr_t*, int16_t* result) {
    if (script) script(selector, record, result);
}

// Each sample tells its own position: 112 is plane 2, row 1, column 2 (100 + 10 + 2). This stays
// unambiguous up to 5 rows and 10 columns, and the largest value used here, 195, still fits in 8
// bits.
HostImage numberedImage(int32_t w, int32_t h, int32_t planes, int32_t depth) {
    HostImage image(w, h, planes, depth);
    for (int32_t p = 0; p < planes; ++p)
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) image.at(p, x, y) = uint16_t(50 * p + 10 * y + x);
    return image;
}

TEST(PluginHost, ServesRequestedPlanesInterleavedAndTakesBackWhatIsWritten) {
    for (const int32_t depth : {8, 16}) {
        SCOPED_TRACE(depth);
        HostImage image = numberedImage(6, 5, 4, depth);
        const int32_t bytes = depth / 8;
        std::vector<uint16_t> served;
        int32_t rowBytes = 0;
        script = [&](int16_t selector, FilterHostRecord* record, int16_t* result) {
            if (selector != kSelectorStart) return;
            // The order is top, left, bottom, right, with bottom and right exclusive.
            setInRect(record, {1, 2, 3, 5});  // rows 1-2, columns 2-4
            record->inLoPlane = 1;
            record->inHiPlane = 2;
            setOutRect(record, {0, 0, 1, 2});
            record->outLoPlane = record->outHiPlane = 3;
            *result = record->advanceState(record);
            // Read only after advanceState, which fills in inData and inRowBytes for the rectangle
            // just requested.
            rowBytes = record->inRowBytes;
            const auto* in = static_cast<const unsigned char*>(record->inData);
            for (int32_t r = 0; r < 2; ++r)
                for (int32_t i = 0; i < 3 * 2; ++i) {
                    // Starts at zero because at depth 8 only one byte is copied into it, the low
                    // one on a little-endian machine.
                    uint16_t v = 0;
                    std::memcpy(&v, in + r * rowBytes + i * bytes, size_t(bytes));
                    served.push_back(v);
                }
            auto* out = static_cast<unsigned char*>(record->outData);
            // At depth 16 the high byte of 150 is already 0, so writing one byte gives 7 at both
            // depths.
            out[0] = 7;  // the low byte of the first sample (150)
            // Taken back at the next advanceState, which serves nothing more.
            setInRect(record, {});
            setOutRect(record, {});
            *result = record->advanceState(record);
        };
        PluginHost host(&image, {});
        EXPECT_EQ(host.run(scriptedEntry, true), kResultNoError);
        // Three columns of two planes without padding: 6 bytes a row at depth 8, 12 at depth 16.
        EXPECT_EQ(rowBytes, 3 * 2 * bytes);
        EXPECT_EQ(served, (std::vector<uint16_t>{62, 112, 63, 113, 64, 114,  //
                                                 72, 122, 73, 123, 74, 124}));
        EXPECT_EQ(image.at(3, 0, 0), 7);
        // Inside the requested rectangle but not written by the script, so it must come back
        // unchanged.
        EXPECT_EQ(image.at(3, 1, 0), 151);
        EXPECT_EQ(image.at(2, 0, 0), 100);
        // Passing true to run() starts at selector 2; the tests that pass false see selector 1
        // first.
        EXPECT_EQ(host.selectors(), (std::vector<int16_t>{2, 3, 5}));
    }
}

TEST(PluginHost, RefusesRequestsOutsideTheImage) {
    HostImage image = numberedImage(6, 5, 3, 8);
    struct Case {
        HostRect32 rect;
        int16_t lo, hi;
    };
    // In turn: bottom 6 in an image of 5 rows, a negative top, plane 3 where the last is 2, and a
    // first plane above the last.
    for (const Case& c : {Case{{0, 0, 6, 6}, 0, 0}, Case{{-1, 0, 2, 2}, 0, 0},
                          Case{{0, 0, 2, 2}, 2, 3}, Case{{0, 0, 2, 2}, 1, 0}}) {
        script = [&](int16_t selector, FilterHostRecord* record, int16_t* result) {
            if (selector != kSelectorStart) return;
            setInRect(record, c.rect);
            record->inLoPlane = c.lo;
            record->inHiPlane = c.hi;
            *result = record->advanceState(record);
        };
        PluginHost host(&image, {});
        EXPECT_EQ(host.run(scriptedEntry, false), filterBadParameters);
        // The error passed on through *result ends the run at the start call, so no later selector
        // follows.
        EXPECT_EQ(host.selectors(), (std::vector<int16_t>{1, 2, 3}));
    }
}

TEST(PluginHost, ContinuesWhileARectangleStaysRequested) {
    HostImage image = numberedImage(4, 4, 3, 8);
    int continues = 0;
    script = [&](int16_t selector, FilterHostRecord* record, int16_t*) {
        if (selector == kSelectorStart) setMaskRect(record, {0, 0, 1, 1});
        // The count rises only on continue calls, because && stops at the first false part. The
        // third one empties the rectangle, which gives three 4s and then the closing 5.
        if (selector == kSelectorContinue && ++continues == 3) setMaskRect(record, {});
    };
    PluginHost host(&image, {});
    EXPECT_EQ(host.run(scriptedEntry, false), kResultNoError);
    EXPECT_EQ(host.selectors(), (std::vector<int16_t>{1, 2, 3, 4, 4, 4, 5}));
}

TEST(PluginHost, ThirtyTwoBitFormsAreInForceForLargeImages) {
    struct Case {
        int32_t width;
        HostCoordinates coordinates;
        bool big;
        int16_t result;
    };
    // 40000 is beyond the 16-bit limit of 32767 and 300 is within it, so the automatic choice
    // differs between them, while the last case has no form that can hold its width.
    for (const Case& c : {Case{40000, HostCoordinates::Automatic, true, kResultNoError},
                          Case{300, HostCoordinates::Automatic, false, kResultNoError},
                          Case{300, HostCoordinates::Always32, true, kResultNoError},
                          Case{40000, HostCoordinates::Only16, false, filterBadParameters}}) {
        HostImage image(c.width, 1, 3, 8);
        bool big = false;
        HostPoint32 size{};
        script = [&](int16_t selector, FilterHostRecord* record, int16_t*) {
            if (selector != kSelectorStart) return;
            big = uses32BitCoordinates(record);
            size = wholeSizeOf(record);
        };
        HostSettings settings;
        settings.coordinates = c.coordinates;
        PluginHost host(&image, settings);
        EXPECT_EQ(host.run(scriptedEntry, false), c.result) << c.width;
        // A refused run has no size or form to compare.
        if (c.result != kResultNoError) continue;
        EXPECT_EQ(big, c.big) << c.width;
        EXPECT_EQ(size.h, c.width);
    }
}

}  // namespace
}  // namespace kv
