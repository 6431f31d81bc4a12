/*
 * Turns a command's argument strings into checked settings. parseArguments sorts them by a table
 * of OptionDef into an Arguments object, which keeps raw text under each option's long name; the
 * typed getters later look that text up, convert it and check its range, reporting through
 * errorBox. Resampling settings take two steps: parseResamplingOptions fills a ResamplingOptions,
 * then applyResamplingOptions copies part of it into a TransformRequest and settles the thread
 * count. parseOutputOptions and parseImageLimits write straight to process-wide settings, so they
 * must run before the images they are to govern are read or written.
 */
#include "kvfilters/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "kvfilters/core/services.h"
#include "kvfilters/core/threads.h"
#include "kvfilters/engine/interpolators.h"
#include "kvfilters/geometry/projection_table.h"
#include "kvfilters/image_io.h"

namespace kv::cli {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// std::from_chars refuses a leading '+', which people type.
std::string_view withoutPlus(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return text;
}

// The whole text has to be a number: "1.5x" stops early and is refused. *out is written on success
// only.
bool toDouble(std::string_view text, double* out) {
    text = withoutPlus(text);
    if (text.empty()) return false;
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars accepts "inf" and "nan", so isfinite is what keeps them out; the ranges with an
    // infinite end rely on that.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return false;
    *out = value;
    return true;
}

// Base 10 only. Text beyond 64 bits comes back as an error from from_chars, so callers compare a
// true value with their own limits.
bool toInt(std::string_view text, int64_t* out) {
    text = withoutPlus(text);
    if (text.empty()) return false;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    *out = value;
    return true;
}

void reportBad(const char* what, const std::string& expected, std::string_view text) {
    // The precision in %.*s is needed because a string_view need not end in a null character.
    errorBox("%s: expected %s, got '%.*s'", what, expected.c_str(), static_cast<int>(text.size()),
             text.data());
}

// %g drops trailing zeros, so messages say "above 0" and not "above 0.000000"; it also rounds to
// six significant digits.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// --max-pixels N into *out (untouched when absent); false after reporting.
bool getMaxPixels(const Arguments& args, int64_t* out) {
    // Shared by parseImageLimits and parseResamplingOptions, so both accept the same range and
    // give the same message.
    const char* text = args.value("max-pixels");
    if (!text) return true;
    int64_t value = 0;
    if (!toInt(text, &value) || value < 1 || value > kLargestMaxPixels) {
        reportBad("--max-pixels", "a whole number from 1 to " + std::to_string(kLargestMaxPixels),
                  text);
        return false;
    }
    *out = value;
    return true;
}

std::string dashed(std::string_view longName) {
    return "--" + std::string(longName);
}

const OptionDef* findLong(std::span<const OptionDef> defs, std::string_view name) {
    for (const OptionDef& def : defs)
        if (name == def.longName) return &def;
    return nullptr;
}

// A shortName of 0 means the option has no short form, so such entries are passed over before the
// letters are compared.
const OptionDef* findShort(std::span<const OptionDef> defs, char name) {
    for (const OptionDef& def : defs)
        if (def.shortName != 0 && def.shortName == name) return &def;
    return nullptr;
}

// clang-format off
constexpr OptionDef kCommonOptions[] = {
    {"help",  'h', nullptr, "show this command's usage"},
    {"quiet", 'q', nullptr, "no progress bar"},
    {"psd-layered", 0, nullptr, "write PSD outputs as a layer with its mask (default flat)"},
    {"background",  0, "COLOUR", "what JPEG outputs show under alpha: a name, #RRGGBB or R,G,B (default black)"},
    {"quality",     0, "N",     "quality of JPEG outputs, 1 to 100 (default 95)"},
};

struct NamedColour { const char* name; Colour colour; };
// parseColour compares these names exactly, so "Red" does not match; it also lists them in this
// order in the message for a bad --background.
constexpr NamedColour kColours[] = {
    {"black", {0, 0, 0}},     {"white", {255, 255, 255}}, {"grey", {128, 128, 128}},
    {"gray", {128, 128, 128}}, {"red", {255, 0, 0}},      {"green", {0, 255, 0}},
    {"blue", {0, 0, 255}},    {"yellow", {255, 255, 0}},  {"cyan", {0, 255, 255}},
    {"magenta", {255, 0, 255}},
};

// The order matters: kImageLimitOptions copies entry 3 by its index, so max-pixels has to stay the
// fourth entry.
constexpr OptionDef kResamplingOptions[] = {
    {"interpolator", 'i', "N|NAME", "interpolator: 0-7 plain, 8-23 anti-aliased (default 2, spline36)"},
    {"gamma",        'g', "G",   "gamma of the resampling, above 0 (default 1.0)"},
    {"fast",         0,   "off|some|fast", "fast transformation grid (default off)"},
    {"max-pixels",   0,   "N",   "refuse an image or result of more than N pixels (default 1000000000)"},
    {"threads",      0,   "N",   "threads to run on, 1 to 256 (default KV_THREADS, else every core)"},
};

// The same --max-pixels for the commands without the resampling options.
constexpr OptionDef kImageLimitOptions[] = {kResamplingOptions[3]};

constexpr OptionDef kImageReadOptions[] = {
    {"no-auto-orient", 0, nullptr, "keep the stored pixels; do not turn them upright by EXIF"},
};

// Maps the words of --fast to the number stored in ResamplingOptions::fastTransform; "off" gives
// 0, the same as leaving the option out.
struct FastStep { const char* name; int32_t step; };
constexpr FastStep kFastSteps[] = {{"off", 0}, {"some", 6}, {"fast", 40}};
// clang-format on

}  // namespace

NumberRange NumberRange::above(double lo) {
    return {lo, kInfinity, true, false};
}
NumberRange NumberRange::atLeast(double lo) {
    return {lo, kInfinity, false, false};
}
NumberRange NumberRange::any() {
    return {-kInfinity, kInfinity, false, false};
}

// The comparisons are written negated so that NaN, for which each of them is false, is refused at
// the first test.
bool NumberRange::contains(double value) const {
    if (loOpen ? !(value > lo) : !(value >= lo)) return false;
    if (hiOpen ? !(value < hi) : !(value <= hi)) return false;
    return true;
}

// An infinite end is treated as no limit and left out of the text. The half-open cases need their
// own wording: lo 0 open with hi 1 closed gives "a number above 0 and at most 1".
std::string NumberRange::describe() const {
    const bool hasLo = lo > -kInfinity, hasHi = hi < kInfinity;
    if (!hasLo && !hasHi) return "a number";
    if (!hasHi) return std::string("a number ") + (loOpen ? "above " : "of at least ") + number(lo);
    if (!hasLo) return std::string("a number ") + (hiOpen ? "below " : "of at most ") + number(hi);
    if (!loOpen && !hiOpen) return "a number from " + number(lo) + " to " + number(hi);
    if (loOpen && !hiOpen) return "a number above " + number(lo) + " and at most " + number(hi);
    // What is left here has an open upper end: (0, 1) reads "a number above 0 and below 1".
    return std::string("a number ") + (loOpen ? "above " : "from ") + number(lo) +
           (hiOpen ? " and below " : " to ") + number(hi);
}

// Converts in 64 bits and narrows only after the range check, so 3000000000 is refused instead of
// wrapping to a negative int32_t.
bool parseInt(const char* what, std::string_view text, int32_t lo, int32_t hi, int32_t* out) {
    int64_t value = 0;
    if (!toInt(text, &value) || value < lo || value > hi) {
        reportBad(what, "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi),
                  text);
        return false;
    }
    *out = static_cast<int32_t>(value);
    return true;
}

bool parseDouble(const char* what, std::string_view text, const NumberRange& range, double* out) {
    double value = 0.0;
    if (!toDouble(text, &value) || !range.contains(value)) {
        reportBad(what, range.describe(), text);
        return false;
    }
    *out = value;
    return true;
}

// Splits at the first x or X, so "800x600" gives 800 and 600, while in "8x6x4" the height text is
// "6x4", which toInt refuses. Both results are stored together, after both have passed.
bool parseSize(const char* what, std::string_view text, int32_t* width, int32_t* height) {
    const std::size_t x = text.find_first_of("xX");
    int64_t w = 0, h = 0;
    // toInt would let a leading '+' through, so each half is tested for it separately; negative
    // numbers fall to the w < 1 and h < 1 tests.
    if (x == std::string_view::npos || !toInt(text.substr(0, x), &w) ||
        !toInt(text.substr(x + 1), &h) || text.substr(0, x).starts_with('+') ||
        text.substr(x + 1).starts_with('+') || w < 1 || h < 1 || w > kMaxImageDimension ||
        h > kMaxImageDimension) {
        reportBad(what,
                  "WIDTHxHEIGHT with each from 1 to " + std::to_string(kMaxImageDimension) +
                      ", such as 800x600",
                  text);
        return false;
    }
    *width = static_cast<int32_t>(w);
    *height = static_cast<int32_t>(h);
    return true;
}

// Empty items count as errors: "1,,2" fails at its second item and "1,2," at the empty text after
// the last comma. Empty text is refused even when minCount is 0. *out is replaced only when the
// whole list is good.
bool parseList(const char* what, std::string_view text, std::size_t minCount, std::size_t maxCount,
               std::vector<double>* out) {
    std::vector<double> values;
    bool good = !text.empty();
    std::size_t start = 0;
    while (good) {
        const std::size_t comma = text.find(',', start);
        double value = 0.0;
        good = toDouble(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                           : comma - start),
                        &value);
        if (good) values.push_back(value);
        // Leaves after the last item; a bad item instead ends the loop through its condition, with
        // good already false.
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (!good || values.size() < minCount || values.size() > maxCount) {
        std::string expected = minCount == maxCount
                                   ? std::to_string(minCount)
                                   : std::to_string(minCount) + " to " + std::to_string(maxCount);
        expected += maxCount == 1 ? " number" : " comma-separated numbers";
        reportBad(what, expected, text);
        return false;
    }
    *out = std::move(values);
    return true;
}

// The way to test a switch, since parseArguments stores switches with an empty value.
bool Arguments::given(std::string_view longName) const {
    for (const auto& option : options_)
        if (option.first == longName) return true;
    return false;
}

// The pointer refers to text held in options_, so a later addOption may leave it dangling. A
// switch that was given yields "" and not null.
const char* Arguments::value(std::string_view longName) const {
    const char* last = nullptr;
    for (const auto& option : options_)
        if (option.first == longName) last = option.second.c_str();
    return last;
}

std::vector<std::string> Arguments::values(std::string_view longName) const {
    std::vector<std::string> all;
    for (const auto& option : options_)
        if (option.first == longName) all.push_back(option.second);
    return all;
}

// The string made by dashed lives until the end of the full expression, so its c_str() stays valid
// throughout the parse call. The getters below depend on the same rule.
bool Arguments::getInt(std::string_view longName, int32_t lo, int32_t hi, int32_t* out) const {
    const char* text = value(longName);
    return !text || parseInt(dashed(longName).c_str(), text, lo, hi, out);
}

bool Arguments::getDouble(std::string_view longName, const NumberRange& range, double* out) const {
    const char* text = value(longName);
    return !text || parseDouble(dashed(longName).c_str(), text, range, out);
}

bool Arguments::getSize(std::string_view longName, int32_t* width, int32_t* height) const {
    const char* text = value(longName);
    return !text || parseSize(dashed(longName).c_str(), text, width, height);
}

bool Arguments::getList(std::string_view longName, std::size_t minCount, std::size_t maxCount,
                        std::vector<double>* out) const {
    const char* text = value(longName);
    return !text || parseList(dashed(longName).c_str(), text, minCount, maxCount, out);
}

void Arguments::addOption(std::string longName, std::string value) {
    options_.emplace_back(std::move(longName), std::move(value));
}

// Goes through args once, left to right, and stores options under their long names whichever form
// was typed, so later lookups need only one spelling. On failure out keeps what was added before
// the bad argument.
bool parseArguments(int argc, const char* const* args, std::span<const OptionDef> defs,
                    Arguments* out) {
    bool optionsEnded = false;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = args[i];
        // A lone "-" is shorter than two characters and so counts as a positional. Something like
        // "-45" standing by itself is looked up as an option, so as a positional it has to follow
        // "--".
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            out->addPositional(std::string(arg));
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const OptionDef* def = nullptr;
        std::string_view attached;
        bool hasAttached = false;
        if (arg.starts_with("--")) {
            std::string_view name = arg.substr(2);
            const std::size_t equals = name.find('=');
            // Only the first '=' separates, so a value may contain more of them. "--gamma="
            // supplies an empty value, which hasAttached tells apart from no value at all.
            if (equals != std::string_view::npos) {
                attached = name.substr(equals + 1);
                hasAttached = true;
                name = name.substr(0, equals);
            }
            def = findLong(defs, name);
        } else {
            // arg[1] exists because shorter arguments were already taken as positionals. The rest
            // of the argument is the value, so "-g2.2" gives "2.2".
            def = findShort(defs, arg[1]);
            if (arg.size() > 2) {
                attached = arg.substr(2);
                hasAttached = true;
            }
        }
        // Short switches cannot be bundled: "-qh" finds -q, but the text attached to a switch
        // makes it an unknown option. The long form "--quiet=1" passes this test to get the more
        // exact message below.
        if (!def || (hasAttached && !def->valueName && !arg.starts_with("--"))) {
            errorBox("unknown option '%s'", args[i]);
            return false;
        }
        if (!def->valueName) {
            if (hasAttached) {
                errorBox("option '--%s' takes no value", def->longName);
                return false;
            }
            out->addOption(def->longName, "");
            continue;
        }
        if (hasAttached) {
            out->addOption(def->longName, std::string(attached));
        } else if (i + 1 < argc) {
            // Takes the next argument whatever it looks like, even "--" or another option's name;
            // the increment keeps the loop from scanning it again.
            out->addOption(def->longName, args[++i]);
        } else {
            errorBox("option '--%s' needs a value", def->longName);
            return false;
        }
    }
    return true;
}

std::span<const OptionDef> commonOptionDefs() {
    return kCommonOptions;
}
std::span<const OptionDef> resamplingOptionDefs() {
    return kResamplingOptions;
}
std::span<const OptionDef> imageReadOptionDefs() {
    return kImageReadOptions;
}
std::span<const OptionDef> imageLimitOptionDefs() {
    return kImageLimitOptions;
}

// Tries the names first, then #RRGGBB for text of exactly seven characters starting with '#', then
// R,G,B. A short form such as "#F80" lands in the last branch and fails there for want of a comma.
// *out changes only on success.
bool parseColour(std::string_view text, Colour* out) {
    for (const NamedColour& named : kColours)
        if (text == named.name) {
            *out = named.colour;
            return true;
        }
    int64_t parts[3] = {};
    if (text.size() == 7 && text[0] == '#') {
        // Reads two characters at a time: "#FF8000" gives FF, 80 and 00, so 255, 128 and 0.
        // Comparing end with the pair's end refuses a pair of which only the first character is a
        // digit.
        for (int k = 0; k < 3; ++k) {
            const auto [end, error] =
                std::from_chars(text.data() + 1 + 2 * k, text.data() + 3 + 2 * k, parts[k], 16);
            if (error != std::errc() || end != text.data() + 3 + 2 * k) return false;
        }
    } else {
        std::size_t start = 0;
        for (int k = 0; k < 3; ++k) {
            // The third part runs to the end of the text, so with "1,2,3,4" it is "3,4", which
            // toInt refuses.
            const std::size_t comma = k < 2 ? text.find(',', start) : text.size();
            if (comma == std::string_view::npos ||
                !toInt(text.substr(start, comma - start), &parts[k]) || parts[k] < 0 ||
                parts[k] > 255)
                return false;
            start = comma + 1;
        }
    }
    *out = {uint8_t(parts[0]), uint8_t(parts[1]), uint8_t(parts[2])};
    return true;
}

// Both options are checked before either setter is called, so a bad --quality does not leave a new
// background behind.
bool parseOutputOptions(const Arguments& args) {
    Colour colour;
    if (const char* text = args.value("background"); text && !parseColour(text, &colour)) {
        std::string names;
        for (const NamedColour& named : kColours) names += std::string(named.name) + ", ";
        reportBad("--background", "a colour (" + names + "#RRGGBB or R,G,B from 0 to 255)", text);
        return false;
    }
    int32_t quality = kDefaultJpegQuality;
    if (!args.getInt("quality", 1, 100, &quality)) return false;
    setBackground(colour);
    setJpegQuality(quality);
    return true;
}

// Starts from the current limits to keep their other fields, but resets maxPixels first, so that
// an absent option means the default and not whatever an earlier call had set.
bool parseImageLimits(const Arguments& args) {
    ImageLimits limits = imageLimits();
    limits.maxPixels = kDefaultMaxPixels;
    if (!getMaxPixels(args, &limits.maxPixels)) return false;
    setImageLimits(limits);
    return true;
}

// Text that reads as a number is settled as one: "24" is refused outright and not tried as a name.
// The copy into a std::string gives lookupInterpolator the terminated text that a string_view may
// lack.
bool resolveInterpolator(std::string_view text, int32_t* number) {
    int64_t value = 0;
    if (toInt(text, &value)) {
        if (value < 0 || value >= kInterpolatorCount) return false;
        *number = static_cast<int32_t>(value);
        return true;
    }
    const Interpolator* entry = lookupInterpolator(std::string(text).c_str());
    if (!entry) return false;
    *number = entry->number;
    return true;
}

// The table ends at the entry whose name is null. %2d keeps one-digit and two-digit numbers
// aligned.
std::string interpolatorListing() {
    std::string lines;
    for (const Interpolator* entry = interpolators; entry->name; ++entry) {
        char line[64];
        std::snprintf(line, sizeof line, "  %2d %s\n", entry->number, entry->shortName);
        lines += line;
    }
    return lines;
}

// The hint follows the closing quote directly, so it has to bring its own leading space, as the
// result of didYouMean does.
void reportBadValue(const char* what, const std::string& expected, std::string_view text,
                    const std::string& hint) {
    if (hint.empty()) return reportBad(what, expected, text);
    errorBox("%s: expected %s, got '%.*s'%s", what, expected.c_str(), static_cast<int>(text.size()),
             text.data(), hint.c_str());
}

namespace {

// The cast to unsigned char is required: std::tolower is undefined for the negative values a plain
// char can hold.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Levenshtein distance kept in a single row: after round i, row[j] is the number of edits that
// turn the first i characters of a into the first j of b. For "ab" and "b" the row goes from 0 1
// to 1 1 to 2 1, so the result is 1.
std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saves the previous round's value before it is overwritten, because the next column
            // needs it as its diagonal.
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

// For "splin36" the edit limit is max(1, 7 / 3) = 2, so "spline36", one edit away, qualifies with
// score 1001. Names that are further off and do not hold the text are dropped.
std::string didYouMean(std::string_view text, const std::vector<std::string>& names) {
    const std::string wanted = lowered(text);
    if (wanted.empty()) return {};
    const std::string* best = nullptr;
    std::size_t bestScore = 0;
    for (const std::string& name : names) {
        const std::string candidate = lowered(name);
        // A name equal to the text apart from case would be no help as a suggestion, so it is
        // passed over.
        if (candidate == wanted) continue;
        // Holding the text beats any spelling: "lanczos" is in "aa-lanczos3".
        const bool holds = wanted.size() >= 3 && candidate.find(wanted) != std::string::npos;
        const std::size_t distance = editDistance(wanted, candidate);
        if (!holds && distance > std::max<std::size_t>(1, wanted.size() / 3)) continue;
        // The lowest score wins. The 1000 added to spelling matches ranks them behind names that
        // hold the text, which score their own length. Between equal spelling scores the earlier
        // name stays.
        const std::size_t score = holds ? candidate.size() : 1000 + distance;
        // Of names that hold the text equally, the later one: "aa-lanczos3"
        // over "aa-lanczos2", as tables list the usual choice last.
        if (!best || score < bestScore || (holds && score == bestScore)) {
            best = &name;
            bestScore = score;
        }
    }
    return best ? " (did you mean '" + *best + "'?)" : std::string();
}

// Reads the result of projectionByName directly, so it relies on the lookup knowing each name that
// projectionNames lists. The names keep the order of that list.
std::string projectionNamesOf(int32_t number, const std::vector<std::string>& except) {
    std::string list;
    for (const std::string& name : projectionNames()) {
        if (projectionByName(name)->number != number ||
            std::find(except.begin(), except.end(), name) != except.end())
            continue;
        list += (list.empty() ? "" : ", ") + name;
    }
    return list;
}

// Short names come before aliases, and projectionNamesOf shows them in that order. Table entries
// without a short name add nothing here.
std::vector<std::string> projectionNames() {
    std::vector<std::string> names;
    for (const ProjectionInfo& info : projectionTable())
        if (info.shortName) names.emplace_back(info.shortName);
    for (const ProjectionAlias& alias : projectionAliases()) names.emplace_back(alias.name);
    return names;
}

// Tests only that the option is there; its value is checked later by whichever parser reads it.
bool requireOption(const Arguments& args, std::string_view longName) {
    if (args.given(longName) || args.given("gui")) return true;
    errorBox("option '--%.*s' is required", static_cast<int>(longName.size()), longName.data());
    return false;
}

// Fields are written as each option passes, so after a failure options may be partly updated and
// should not be used. Absent options leave their fields alone, except quiet, which is set either
// way.
bool parseResamplingOptions(const Arguments& args, ResamplingOptions* options) {
    if (const char* text = args.value("interpolator")) {
        if (!resolveInterpolator(text, &options->interpolator)) {
            // The list of names is built only on failure, to feed didYouMean.
            std::vector<std::string> names;
            for (const Interpolator* entry = interpolators; entry->name; ++entry)
                names.emplace_back(entry->shortName);
            reportBadValue("--interpolator",
                           "an interpolator number from 0 to " +
                               std::to_string(kInterpolatorCount - 1) + " or an interpolator name",
                           text, didYouMean(text, names));
            return false;
        }
    }
    if (!args.getDouble("gamma", NumberRange::above(0.0), &options->gamma)) return false;
    if (const char* text = args.value("fast")) {
        const FastStep* found = nullptr;
        for (const FastStep& step : kFastSteps)
            if (std::strcmp(text, step.name) == 0) found = &step;
        if (!found) {
            reportBad("--fast", "off, some or fast", text);
            return false;
        }
        options->fastTransform = found->step;
    }
    if (!getMaxPixels(args, &options->maxPixels)) return false;
    // An absent option leaves threads at 0, which applyResamplingOptions takes as "not chosen
    // here".
    if (!args.getInt("threads", 1, kMaxThreads, &options->threads)) return false;
    options->quiet = args.given("quiet");
    return true;
}

namespace {

// The library takes a KV_THREADS it cannot read as unset; the command line
// says so once.
void noteUnreadableThreadCount() {
    // Kept across calls so that a command which applies its options to several requests prints the
    // note once.
    static bool noted = false;
    const char* text = std::getenv("KV_THREADS");
    int64_t value = 0;
    // Stays silent for whole numbers from 1 up, including those above kMaxThreads.
    if (noted || !text || (toInt(text, &value) && value >= 1)) return;
    noted = true;
    errorBox(
        "note: KV_THREADS: expected a whole number from 1 to %d, got '%s'; running on %d "
        "threads",
        kMaxThreads, text, threadCount());
}

}  // namespace

// Copies only the settings a request carries; maxPixels and quiet stay in options for the caller
// to use. The thread count is set outside the request, so it outlasts this one. KV_THREADS is
// looked at only when --threads was not given.
void applyResamplingOptions(const ResamplingOptions& options, TransformRequest* request) {
    request->interpolator = options.interpolator;
    request->gamma = options.gamma;
    request->fastTransform = options.fastTransform;
    if (options.threads > 0)
        setThreadCount(options.threads);
    else
        noteUnreadableThreadCount();
    // Progress reports are also where a run sees Ctrl-C, so they stay on;
    // --quiet only hides the bar.
    request->mode |= kModeShowProgress;
}

}  // namespace kv::cli
