/*
 * These tests pin the binary layout of the option records and the text dump made from their field
 * tables. The defaults tests fill raw memory with a junk byte, let a setter write through a cast
 * pointer, then compare chosen offsets with literal values, so a moved field or a changed default
 * fails. The layout tests instead walk the field tables, checking sizes and gaps, and compare the
 * text describeRecord produces from them. Offsets and sizes are written as plain numbers rather
 * than taken from the structs, so the expectations don't follow a change to the structs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/general_prefs.h"
#include "kvfilters/core/turn_view_prefs.h"
#include "kvfilters/core/record_layout.h"
#include "kvfilters/core/remap_prefs.h"

namespace kv {
namespace {

// One expected value at a byte offset of a stored record.
struct Expect {
    std::size_t offset;
    char kind;  // 'i' int32, 'd' double, 'b' uint8, 'p' pointer (8 bytes), 'f' float
    // Held as double for every kind: int32, float and byte values fit exactly, while a pointer
    // value would only be exact up to 2^53. The rows here use 0 for pointers.
    double value;
};

// Reads each value with memcpy, so an offset needs no alignment, and compares exactly, without
// tolerance. The trace adds the record name and offset to a failure, as the rows themselves carry
// no field name.
void checkBytes(const unsigned char* bytes, const std::vector<Expect>& rows, const char* what) {
    for (const Expect& row : rows) {
        SCOPED_TRACE(std::string(what) + " offset " + std::to_string(row.offset));
        switch (row.kind) {
            case 'i': {
                int32_t v;
                std::memcpy(&v, bytes + row.offset, 4);
                EXPECT_EQ(v, static_cast<int32_t>(row.value));
                break;
            }
            case 'd': {
                double v;
                std::memcpy(&v, bytes + row.offset, 8);
                EXPECT_EQ(v, row.value);
                break;
            }
            case 'f': {
                float v;
                std::memcpy(&v, bytes + row.offset, 4);
                EXPECT_EQ(v, static_cast<float>(row.value));
                break;
            }
            case 'b':
                EXPECT_EQ(bytes[row.offset], static_cast<unsigned>(row.value));
                break;
            case 'p': {
                uint64_t v;
                std::memcpy(&v, bytes + row.offset, 8);
                EXPECT_EQ(v, static_cast<uint64_t>(row.value));
                break;
            }
        }
    }
}

// Differs from every default expected below, so a byte that still holds it was not written by the
// setter.
constexpr unsigned char kJunk = 0xAB;

// Offsets and defaults from the record tables; padding must keep the junk.
TEST(OptionsRecords, RemapAndPerspectiveDefaultsAtTheirOffsets) {
    // The setter writes doubles through the cast pointer, hence the alignment of 8. The third
    // int32 ends at 12 and the first double starts at 16, which leaves 12 to 15 as padding; its
    // first and last bytes are checked.
    alignas(8) unsigned char remap[32];
    std::memset(remap, kJunk, sizeof remap);
    setRemapDefaults(reinterpret_cast<RemapPrefs*>(remap));
    checkBytes(remap,
               {{0, 'i', 30},
                {4, 'i', 0},
                {8, 'i', 1},
                {16, 'd', 60.0},
                {24, 'd', 60.0},
                {12, 'b', kJunk},
                {15, 'b', kJunk}},
               "RemapPrefs");

    // The last int32 ends at 52, and alignment to 8 rounds the size up to 56, so the padding here
    // is at the tail.
    alignas(8) unsigned char perspective[56];
    std::memset(perspective, kJunk, sizeof perspective);
    setPerspectiveDefaults(reinterpret_cast<PerspectivePrefs*>(perspective));
    checkBytes(perspective,
               {{0, 'i', 40},
                {4, 'i', 0},
                {8, 'd', 60.0},
                {16, 'd', 0.0},
                {24, 'd', 0.0},
                {32, 'd', 0.0},
                {40, 'i', 0},
                {44, 'i', 500},
                {48, 'i', 300},
                {52, 'b', kJunk},
                {55, 'b', kJunk}},
               "PerspectivePrefs");
}

TEST(OptionsRecords, StitchDefaultsAtTheirOffsets) {
    alignas(8) unsigned char stitch[528];
    std::memset(stitch, kJunk, sizeof stitch);
    setStitchDefaults(reinterpret_cast<StitchOptions*>(stitch));
    checkBytes(stitch,
               {{0, 'b', 0},
                {256, 'b', 0},
                {512, 'i', 10},
                {516, 'i', 0},
                {520, 'i', 0},
                {524, 'b', 255},
                {525, 'b', 0},
                {526, 'b', kJunk},
                {527, 'b', kJunk}},
               "StitchOptions");
}

TEST(OptionsRecords, AdjustDefaultsAtTheirOffsets) {
    std::vector<unsigned char> buffer(3944 + 8);
    // Moves the start up to the next multiple of 8, which the 8 spare bytes allow for. An address
    // with remainder 5 moves by 3; with remainder 0 the inner result is 8 and the outer modulo
    // makes it 0.
    unsigned char* adjust =
        buffer.data() + (8 - reinterpret_cast<uintptr_t>(buffer.data()) % 8) % 8;
    std::memset(adjust, kJunk, 3944);
    setAdjustDefaults(reinterpret_cast<AdjustPrefs*>(adjust));
    // Rows at 3112 plus an offset repeat the StitchOptions checks for the copy embedded there,
    // which ends at 3112 + 528 = 3640. The two image records fill the space before it: 8 + 1552 =
    // 1560 and 1560 + 1552 = 3112.
    std::vector<Expect> rows = {
        {0, 'i', 50},         {4, 'i', 2},          {3112 + 512, 'i', 10},
        {3112 + 516, 'i', 0}, {3112 + 520, 'i', 0}, {3112 + 524, 'b', 255},
        {3112 + 525, 'b', 0}, {3112, 'b', 0},       {3112 + 256, 'b', 0},
        {3640, 'b', 0},       {3899, 'b', 0},       {3900, 'i', 0},
        {3904, 'p', 0},       {3912, 'p', 0},       {3920, 'i', 2},
        {3928, 'd', 1.0},     {3936, 'i', 0},       {3924, 'b', kJunk},
        {3927, 'b', kJunk},   {3940, 'b', kJunk},   {3943, 'b', kJunk},
    };
    // Both image records (at 8 and 1560) with the image defaults.
    for (std::size_t image : {8u, 1560u}) {
        rows.push_back({image + 0, 'i', 0});
        rows.push_back({image + 24, 'p', 0});
        rows.push_back({image + 160, 'd', 0.0});
        // A correction record of 936 bytes starts at 192 within the image, so the image's own
        // fields resume at 192 + 936 = 1128.
        rows.push_back({image + 192, 'i', 20});
        rows.push_back({image + 192 + 8 + 32, 'd', 1000.0});
        rows.push_back({image + 192 + 248, 'd', 1.0});
        rows.push_back({image + 1128, 'b', 0});
        rows.push_back({image + 1424 + 12, 'f', 150.0});
        rows.push_back({image + 1424 + 32, 'i', 1});
    }
    checkBytes(adjust, rows, "AdjustPrefs");
}

// Property over every field table: fields in order, inside the record, not
// overlapping, and embedded records of the size their field takes.
TEST(RecordLayouts, FieldsTileTheirRecords) {
    const RecordLayout* layouts[] = {
        &pixelRectLayout(),     &imageMetadataLayout(), &correctPrefsLayout(),
        &imageRecordLayout(),   &remapPrefsLayout(),    &perspectivePrefsLayout(),
        &stitchOptionsLayout(), &adjustPrefsLayout(),   &generalPrefsLayout(),
    };
    // Parallel to layouts: entry l is the expected size of layout l, so both lists must change
    // together.
    const std::size_t sizes[] = {16, 128, 936, 1552, 32, 56, 528, 3944, 568};
    for (std::size_t l = 0; l < std::size(layouts); ++l) {
        const RecordLayout& layout = *layouts[l];
        SCOPED_TRACE(layout.name);
        EXPECT_EQ(layout.size, sizes[l]);
        std::size_t end = 0;
        for (std::size_t f = 0; f < layout.fieldCount; ++f) {
            const RecordField& field = layout.fields[f];
            SCOPED_TRACE(field.name);
            // Padding may leave a gap, but no field may start before the previous one ends. In
            // RemapPrefs a field ends at 12 and the next starts at 16, which passes.
            EXPECT_GE(field.offset, end);
            // An embedded record takes its size from its own layout; other kinds multiply the
            // element count by the element size.
            const std::size_t bytes = field.kind == FieldKind::Record
                                          ? field.record->size
                                          : field.count * fieldElementSize(field.kind);
            EXPECT_GT(bytes, 0u);
            end = field.offset + bytes;
            // Nonzero columns mark a table printed with two indices, whose count must make whole
            // rows.
            if (field.columns) {
                EXPECT_EQ(field.count % field.columns, 0u);
            }
        }
        EXPECT_LE(end, layout.size);
    }
}

TEST(RecordLayouts, DescribeNamesEveryElement) {
    RemapPrefs remap{};
    setRemapDefaults(&remap);
    std::string text;
    describeRecord(remapPrefsLayout(), reinterpret_cast<const unsigned char*>(&remap), "R", &text);
    EXPECT_EQ(text, "R.magic = 30\nR.from = 0\nR.to = 1\nR.hfov = 60.0\nR.vfov = 60.0\n");

    PixelRect rect{1, -2, 3, 4};
    text.clear();
    describeRecord(pixelRectLayout(), reinterpret_cast<const unsigned char*>(&rect), "P", &text);
    EXPECT_EQ(text, "P.top = 1\nP.bottom = -2\nP.left = 3\nP.right = 4\n");

    GeneralPrefs general{};
    // Seven bytes are the six characters and the terminating zero.
    std::memcpy(general.resultFile, "a\"b\\c\n", 7);
    // Leaves no terminator in the field, so the dump has to stop at the field's 260 bytes and say
    // so.
    std::memset(general.appName, 'x', sizeof general.appName);
    general.gamma = 2.2;
    text.clear();
    describeRecord(generalPrefsLayout(), reinterpret_cast<const unsigned char*>(&general), "G",
                   &text);
    EXPECT_NE(text.find("G.resultFile = \"a\\\"b\\\\c\\x0a\"\n"), std::string::npos);
    EXPECT_NE(text.find("G.appName = \"" + std::string(260, 'x') + "\" (not terminated)\n"),
              std::string::npos);
    EXPECT_NE(text.find("G.gamma = 2.2\n"), std::string::npos);

    CorrectPrefs correct{};
    setCorrectDefaults(&correct);
    text.clear();
    describeRecord(correctPrefsLayout(), reinterpret_cast<const unsigned char*>(&correct), "C",
                   &text);
    // Elements of a table with columns are named by row and column, those of a plain array by one
    // index.
    EXPECT_NE(text.find("C.radial_params[2][4] = 1000.0\n"), std::string::npos);
    EXPECT_NE(text.find("C.test_params[3] = 0.0\n"), std::string::npos);
}

}  // namespace
}  // namespace kv
