/*
 * Checks each tool's parameter list against the records it writes to. An entry carries a name,
 * type, area and byte offset; getParameter and setParameter move a ParameterValue between such an
 * entry and either the tool's options or the general preferences. The tests compare offsets and
 * types with the separately written record layouts, look for bytes changed outside the addressed
 * field, and pin the texts of refusals and help. Radius limits are derived from the coefficients
 * by completeFilterOptions, which therefore has to follow the last change to them.
 */
#include "kvfilters/host/filter_parameters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/record_layout.h"
#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/core/turn_view_prefs.h"
#include "kvfilters/geometry/corrections.h"
#include "kvfilters/host/filter_dispatch.h"
#include "kvfilters/host/prefs_store.h"

namespace kv {
namespace {

constexpr int32_t kFilterTools[] = {kToolRemap, kToolPerspective, kToolCorrect, kToolInsert,
                                    kToolExtract};

const RecordLayout& layoutOf(int32_t tool, ParameterArea area) {
    // The area is tested first because the general preferences are one record whatever the tool.
    // Of the tools used here only insert and extract reach the default case, and they share the
    // adjust record.
    if (area == ParameterArea::General) return generalPrefsLayout();
    switch (tool) {
        case kToolRemap:
            return remapPrefsLayout();
        case kToolPerspective:
            return perspectivePrefsLayout();
        case kToolCorrect:
            return correctPrefsLayout();
        default:
            return adjustPrefsLayout();
    }
}

// The element of a stored record that starts at offset, from the record's
// field table (which is written from the structs independently of the
// parameter lists): its kind and, for texts, its width. false when no
// element starts there.
bool elementAt(const RecordLayout& layout, uint32_t offset, FieldKind* kind, uint32_t* width) {
    // Walks the table until one field claims the offset. For a nested record the offset is made
    // relative to its start and the search repeats inside; if nothing there matches, the outer
    // loop goes on.
    for (std::size_t f = 0; f < layout.fieldCount; ++f) {
        const RecordField& field = layout.fields[f];
        if (field.kind == FieldKind::Record) {
            if (offset >= field.offset && offset < field.offset + field.record->size &&
                elementAt(*field.record, offset - field.offset, kind, width))
                return true;
            continue;
        }
        if (field.kind == FieldKind::Text) {
            // A text counts as one element: only its first byte matches, and width becomes the
            // full buffer size instead of one character's.
            if (offset != field.offset) continue;
            *kind = field.kind;
            *width = field.count;
            return true;
        }
        // An array matches at the start of any of its elements. Five doubles at offset 16 cover
        // bytes 16 to 55: offset 32 is the third element, as (32 - 16) % 8 is 0, while 36 leaves 4
        // and is rejected.
        const uint32_t step = uint32_t(fieldElementSize(field.kind));
        if (offset >= field.offset && offset < field.offset + step * field.count &&
            (offset - field.offset) % step == 0) {
            *kind = field.kind;
            *width = step;
            return true;
        }
    }
    return false;
}

// One set of records holding a tool's defaults. options serves as raw storage: the tool's own
// record starts at its first byte, which is why some tests cast it to PerspectivePrefs or
// CorrectPrefs.
struct Records {
    AdjustPrefs options;  // room for every tool's record
    GeneralPrefs prefs;
    explicit Records(int32_t tool) {
        // Clearing everything first gives padding and the bytes beyond a smaller record a fixed
        // value. Two Records of the same tool are then identical byte for byte, which the memory
        // comparisons below rely on.
        std::memset(static_cast<void*>(&options), 0, sizeof options);
        std::memset(static_cast<void*>(&prefs), 0, sizeof prefs);
        setToolDefaults(&options, tool);
        setGeneralDefaults(&prefs);
    }
};

TEST(FilterParameters, EveryParameterIsAFieldOfItsRecordOfTheRightType) {
    for (int32_t tool : kFilterTools) {
        std::set<std::string> names;
        // Keyed by area and offset together, because the same offset in the options and in the
        // general preferences means two different fields.
        std::set<std::pair<int32_t, uint32_t>> fields;
        ASSERT_FALSE(filterParameters(tool).empty()) << tool;
        for (const FilterParameter& p : filterParameters(tool)) {
            SCOPED_TRACE(std::to_string(tool) + " " + p.name);
            EXPECT_TRUE(names.insert(p.name).second) << "name twice";
            EXPECT_TRUE(fields.insert({int32_t(p.area), p.offset}).second) << "field twice";
            EXPECT_EQ(findFilterParameter(tool, p.name), &p);
            FieldKind kind{};
            uint32_t width = 0;
            ASSERT_TRUE(elementAt(layoutOf(tool, p.area), p.offset, &kind, &width));
            switch (p.type) {
                case ParameterType::Int32:
                    EXPECT_EQ(kind, FieldKind::Int32);
                    break;
                case ParameterType::Double:
                    EXPECT_EQ(kind, FieldKind::Double);
                    break;
                case ParameterType::Text:
                    EXPECT_EQ(kind, FieldKind::Text);
                    EXPECT_EQ(width, p.size);
                    break;
            }
            EXPECT_FALSE(parameterHelp(tool, p).empty());
            // The documented default is a value the parameter takes.
            Records records(tool);
            // Reads the default out of the record and sets it again, so a default outside its own
            // limits or choices fails.
            const ParameterValue fallback = getParameter(p, &records.options, records.prefs);
            std::string error;
            EXPECT_TRUE(setParameter(p, fallback, &records.options, &records.prefs, &error))
                << error;
        }
        // Every list ends with the general preferences.
        EXPECT_STREQ(filterParameters(tool).back().name, "no-mask");
    }
    EXPECT_TRUE(filterParameters(kToolAdjust).empty());
    EXPECT_EQ(findFilterParameter(kToolRemap, "yaw"), nullptr);
}

// A value every parameter accepts, other than its default where it can be.
ParameterValue acceptedValue(const FilterParameter& p, const ParameterValue& now) {
    ParameterValue v;
    switch (p.type) {
        case ParameterType::Int32: {
            // With choices the last one is taken, or the first when the last is already set: an
            // off/on pair at 0 gives 1, and at 1 gives 0. Without choices the maximum is used even
            // if it equals the default.
            const std::vector<ParameterChoice> choices = choicesOf(p.choices);
            v.integer = choices.empty() ? int32_t(p.maximum) : choices.back().number;
            if (v.integer == now.integer && !choices.empty()) v.integer = choices.front().number;
            break;
        }
        case ParameterType::Double:
            // A maximum above 1e9 is taken to mean no practical limit. 12.25 is exact in binary,
            // so it reads back equal; hfov, limited to 360, gets 360.
            v.number = p.maximum > 1e9 ? 12.25 : p.maximum;
            break;
        case ParameterType::Text:
            v.text = "buf";
            break;
    }
    return v;
}

TEST(FilterParameters, SettingAParameterChangesItsFieldAndNothingElse) {
    for (int32_t tool : kFilterTools)
        for (const FilterParameter& p : filterParameters(tool)) {
            SCOPED_TRACE(std::to_string(tool) + " " + p.name);
            Records records(tool);
            const Records before(tool);
            const ParameterValue v =
                acceptedValue(p, getParameter(p, &records.options, records.prefs));
            std::string error;
            ASSERT_TRUE(setParameter(p, v, &records.options, &records.prefs, &error)) << error;
            const ParameterValue back = getParameter(p, &records.options, records.prefs);
            EXPECT_EQ(back.integer, v.integer);
            EXPECT_EQ(back.number, v.number);
            EXPECT_EQ(back.text, v.text);

            const auto* now = reinterpret_cast<const unsigned char*>(
                p.area == ParameterArea::General ? static_cast<const void*>(&records.prefs)
                                                 : static_cast<const void*>(&records.options));
            const auto* was = reinterpret_cast<const unsigned char*>(
                p.area == ParameterArea::General ? static_cast<const void*>(&before.prefs)
                                                 : static_cast<const void*>(&before.options));
            // For options the whole buffer is examined, not just the tool's own record, so a write
            // past the end of a smaller record is noticed too.
            const std::size_t size =
                p.area == ParameterArea::General ? sizeof(GeneralPrefs) : sizeof(AdjustPrefs);
            // Number of bytes the set may change: a double at offset 24 frees bytes 24 to 31, and
            // the loop demands equality everywhere else. A text frees its whole buffer, including
            // what follows the terminator.
            const std::size_t width = p.type == ParameterType::Text     ? p.size
                                      : p.type == ParameterType::Double ? 8
                                                                        : 4;
            for (std::size_t i = 0; i < size; ++i)
                if (i < p.offset || i >= p.offset + width) {
                    ASSERT_EQ(now[i], was[i]) << "byte " << i;
                }
            const auto* other = p.area == ParameterArea::General
                                    ? reinterpret_cast<const unsigned char*>(&records.options)
                                    : reinterpret_cast<const unsigned char*>(&records.prefs);
            const auto* otherWas = p.area == ParameterArea::General
                                       ? reinterpret_cast<const unsigned char*>(&before.options)
                                       : reinterpret_cast<const unsigned char*>(&before.prefs);
            EXPECT_EQ(std::memcmp(other, otherWas,
                                  p.area == ParameterArea::General ? sizeof(AdjustPrefs)
                                                                   : sizeof(GeneralPrefs)),
                      0);
        }
}

TEST(FilterParameters, NamesLandInTheFieldsTheDialogsEdit) {
    Records insert(kToolInsert);
    std::string error;
    // ASSERT_ macros return from the enclosing function, here the lambda, so a failed set is
    // reported and the test goes on to the next one. The braced values below are given in the
    // order integer, number, text.
    auto set = [&](int32_t tool, Records* r, const char* name, ParameterValue v) {
        const FilterParameter* p = findFilterParameter(tool, name);
        ASSERT_NE(p, nullptr) << name;
        ASSERT_TRUE(setParameter(*p, v, &r->options, &r->prefs, &error)) << error;
    };
    set(kToolInsert, &insert, "radial-red-a", {0, 0.25, {}});
    set(kToolInsert, &insert, "radial-blue-d", {0, 0.75, {}});
    set(kToolInsert, &insert, "pano-width", {7200, 0, {}});
    set(kToolInsert, &insert, "load-buffer", {0, 0, "chain"});
    set(kToolInsert, &insert, "gamma", {0, 2.2, {}});
    // The letters run against the index: a is element 3 and d is element 0. The first index is the
    // colour, red 0 and blue 2.
    EXPECT_EQ(insert.options.image.correction.radial_params[0][3], 0.25);
    EXPECT_EQ(insert.options.image.correction.radial_params[2][0], 0.75);
    EXPECT_EQ(insert.options.pano.width, 7200);
    EXPECT_STREQ(insert.options.stitch.loadBuffer, "chain");
    EXPECT_EQ(insert.prefs.gamma, 2.2);
    EXPECT_EQ(insert.options.mode, kAdjustInsert);

    Records turn(kToolPerspective);
    set(kToolPerspective, &turn, "turn-by-point", {1, 0, {}});
    set(kToolPerspective, &turn, "height", {0, 0, {}});
    const auto& prefs = reinterpret_cast<const PerspectivePrefs&>(turn.options);
    EXPECT_EQ(prefs.turnByPoint, 1);
    EXPECT_EQ(prefs.height, 0);
}

TEST(FilterParameters, RefusalsNameTheParameterWhatItTakesAndWhatItGot) {
    // error is null where only the start of the message is checked; the other cases pin the full
    // text.
    struct Case {
        int32_t tool;
        const char* name;
        ParameterValue value;
        const char* error;
    };
    const std::string longName(256, 'x');
    // Several values sit just outside what is accepted: 1001 against 1000, -1 against 0, 4 against
    // the choices 0 to 3. NaN has its own case because it compares false with both ends of a
    // range, so a test for too small or too large does not catch it.
    const Case cases[] = {
        {kToolRemap, "hfov", {0, 400.0, {}}, "hfov: expected 0 to 360, got 400"},
        {kToolRemap, "vfov", {0, -1.0, {}}, "vfov: expected 0 to 360, got -1"},
        {kToolRemap,
         "from",
         {2, 0, {}},
         "from: expected 0 Normal, 1 QTVR-Panoramic, 4 PSphere, 6 Fisheye Hor., 5 Fisheye Vert., "
         "7 Convex Mirror, got 2"},
        {kToolPerspective, "format", {1, 0, {}}, "format: expected 0 Normal, 6 Fisheye, got 1"},
        {kToolPerspective,
         "width",
         {-1, 0, {}},
         "width: expected a whole number from 0 to 1000000, got -1"},
        {kToolCorrect, "radial", {2, 0, {}}, "radial: expected 0 off, 1 on, got 2"},
        {kToolCorrect, "shear-x", {0, std::nan(""), {}}, "shear-x: expected any number, got nan"},
        {kToolCorrect,
         "radial-mode",
         {3, 0, {}},
         "radial-mode: expected 0 radial, 1 vertical, 2 horizontal, got 3"},
        {kToolInsert,
         "save-buffer",
         {0, 0, "a/b"},
         "save-buffer: expected empty or a plain file name of at most 255 characters, got "
         "\"a/b\""},
        {kToolInsert,
         "load-buffer",
         {0, 0, ".."},
         "load-buffer: expected empty or a plain file name of at most 255 characters, got "
         "\"..\""},
        {kToolInsert,
         "feather",
         {1001, 0, {}},
         "feather: expected a whole number from 0 to 1000, got 1001"},
        {kToolInsert,
         "colour-correct",
         {4, 0, {}},
         "colour-correct: expected 0 none, 1 image, 2 buffer, 3 both, got 4"},
        {kToolExtract, "pano-format", {5, 0, {}}, nullptr},  // 5 is no panorama projection
        {kToolExtract,
         "fast-transform",
         {7, 0, {}},
         "fast-transform: expected 0 off, 6 some, 40 fast, got 7"},
        {kToolExtract, "gamma", {0, 0.0, {}}, "gamma: expected 0.01 to 100, got 0"},
        {kToolExtract, "result-file", {0, 0, std::string(260, 'r')}, nullptr},
        {kToolExtract, "save-buffer", {0, 0, longName}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        const FilterParameter* p = findFilterParameter(c.tool, c.name);
        ASSERT_NE(p, nullptr);
        Records records(c.tool);
        const Records before(c.tool);
        std::string error;
        EXPECT_FALSE(setParameter(*p, c.value, &records.options, &records.prefs, &error));
        if (c.error) {
            EXPECT_EQ(error, c.error);
        }
        // rfind from position 0 can match only at the start, so this is a prefix test; it also
        // covers the cases without a pinned text.
        EXPECT_EQ(error.rfind(std::string(c.name) + ": expected ", 0), 0u) << error;
        // A refusal must leave both records untouched, including the field it was meant for.
        EXPECT_EQ(std::memcmp(&records.options, &before.options, sizeof records.options), 0);
        EXPECT_EQ(std::memcmp(&records.prefs, &before.prefs, sizeof records.prefs), 0);
    }
}

TEST(FilterParameters, HelpSaysWhatIsAcceptedAndTheDefault) {
    struct Case {
        int32_t tool;
        const char* name;
        const char* help;
    };
    // Each text joins three parts with semicolons: the description, what is accepted, and the
    // default. The description may hold a semicolon itself, as for width, and an empty default is
    // written as the word empty.
    const Case cases[] = {
        {kToolRemap, "hfov",
         "Horizontal field of view of the source, degrees; 0 to 360; default 60"},
        {kToolPerspective, "width",
         "Width of the result, pixels; 0 for the source's; a whole number from 0 to 1000000; "
         "default 500"},
        {kToolInsert, "blend-mode", "How the buffer is merged; 0 blend, 1 paste; default 0"},
        {kToolInsert, "save-buffer",
         "Buffer to keep the result in (extract: the panorama), empty for none; empty or a "
         "plain file name of at most 255 characters; default empty"},
        {kToolExtract, "pano-hfov",
         "Horizontal field of view of the panorama, degrees; 0 to 360; default 360"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parameterHelp(c.tool, *findFilterParameter(c.tool, c.name)), c.help);
    const std::string interpolators =
        parameterHelp(kToolRemap, *findFilterParameter(kToolRemap, "interpolator"));
    EXPECT_EQ(interpolators.find('\t'), std::string::npos);
    EXPECT_NE(interpolators.find("2 Spline 36 pixels"), std::string::npos) << interpolators;
}

TEST(FilterParameters, RadiusLimitsFollowTheCoefficients) {
    for (int32_t tool : {kToolCorrect, kToolInsert, kToolExtract}) {
        Records r(tool);
        // The correct tool's record starts at the buffer's first byte, while insert and extract
        // hold the same structure inside their image.
        CorrectPrefs* c = tool == kToolCorrect ? reinterpret_cast<CorrectPrefs*>(&r.options)
                                               : &r.options.image.correction;
        const double coefficients[3][4] = {
            {0.9, 0.0, 0.1, 0.0}, {1.0, 0.0, 0.0, 0.0}, {0.8, 0.3, -0.2, 0.1}};
        for (int ch = 0; ch < 3; ++ch) {
            std::memcpy(c->radial_params[ch], coefficients[ch], sizeof coefficients[ch]);
            // Element 4 is the radius limit behind the four coefficients. The -1 is a stale value,
            // there to show whether completeFilterOptions really recomputes the limit of each
            // channel.
            c->radial_params[ch][4] = -1.0;
        }
        completeFilterOptions(tool, &r.options);
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_EQ(c->radial_params[ch][4], radiusLimitOfCoefficients(coefficients[ch]))
                << tool << " " << ch;
    }
}

}  // namespace
}  // namespace kv
