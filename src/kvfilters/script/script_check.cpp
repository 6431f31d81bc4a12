/*
 * Looks through a script's text for things the readers would refuse or silently pass over, without
 * building a project. walkScript splits the text into lines, picks a token table by the line's
 * first letter and has Checker::walk note odd tokens while it gathers the few values the range
 * checks need. The visitor it then calls either tests those values against the projection table,
 * for checkScript, or collects names, for imageLineNames. Findings go through Checker into a
 * vector owned by the caller. The token tables have to stay in step with the readers, or the notes
 * will describe a reading that does not happen.
 */
#include "kvfilters/script/script_check.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "kvfilters/geometry/projection_table.h"
#include "kvfilters/script/c_locale.h"
#include "kvfilters/script/script_codes.h"
#include "kvfilters/script/script_words.h"

namespace kv {
namespace {

using script::isBlank;
using script::isLineEnd;

// What follows a token's letters.
enum class Value {
    Integer,  // a whole number ("%d", "%ld")
    Number,   // a number ("%lf")
    Link,     // a number, or "=n": the value of image n
    Word,     // a word or a quoted string
    Crop,     // "%ld,%ld,%ld,%ld"
    None,     // nothing: the letters alone
};

// One row of a token table: the letters to match and how the text after them is to be taken. The
// value kind decides in Checker::walk whether a word is consumed and whether it is tested as a
// number.
struct Token {
    const char* name;
    Value value;
};

// The tokens of each line kind, the longer names of a letter first, as the
// readers take them (script_parser.h, adjust_script.h).
// clang-format off
constexpr Token kImageTokens[] = {
    {"TiX", Value::Link}, {"TiY", Value::Link}, {"TiZ", Value::Link}, {"TiS", Value::Link},
    {"TrX", Value::Link}, {"TrY", Value::Link}, {"TrZ", Value::Link},
    {"Te0", Value::Link}, {"Te1", Value::Link}, {"Te2", Value::Link}, {"Te3", Value::Link},
    {"mx", Value::Integer}, {"my", Value::Integer}, {"m", Value::Integer},
    {"w", Value::Integer}, {"h", Value::Integer}, {"f", Value::Integer},
    {"v", Value::Link}, {"y", Value::Link}, {"p", Value::Link}, {"r", Value::Link},
    {"a", Value::Link}, {"b", Value::Link}, {"c", Value::Link}, {"d", Value::Link},
    {"e", Value::Link}, {"g", Value::Link}, {"t", Value::Link},
    {"n", Value::Word}, {"S", Value::Crop}, {"C", Value::Crop}, {"o", Value::None},
    {"+", Value::Word}, {"-", Value::Word}, {"s", Value::Integer}, {"u", Value::Number},
    {"K", Value::Word}, {"V", Value::Word},
    {"X", Value::Number}, {"Y", Value::Number}, {"Z", Value::Number},
};
// Here "v" is a plain Number, not a Link: a panorama has no other image to take its value from, so
// "v=0" is not excused as it is on an image line.
constexpr Token kPanoramaTokens[] = {
    {"w", Value::Integer}, {"h", Value::Integer}, {"f", Value::Integer}, {"v", Value::Number},
    {"n", Value::Word}, {"P", Value::Word},
    {"b", Value::Number}, {"d", Value::Number}, {"k", Value::Number}, {"u", Value::Number},
};
constexpr Token kPointTokens[] = {
    {"n", Value::Integer}, {"N", Value::Integer}, {"i", Value::Integer}, {"t", Value::Integer},
    {"x", Value::Number}, {"X", Value::Number}, {"y", Value::Number}, {"Y", Value::Number},
};
constexpr Token kModeTokens[] = {
    {"f", Value::Integer}, {"g", Value::Number}, {"i", Value::Integer}, {"m", Value::Number},
    {"p", Value::Integer},
};
// The same variable names as on image lines, but the number after them is an image number, hence
// Integer throughout: "v1" means the v of image 1, not a value of 1.
constexpr Token kVariableTokens[] = {
    {"TiX", Value::Integer}, {"TiY", Value::Integer}, {"TiZ", Value::Integer}, {"TiS", Value::Integer},
    {"TrX", Value::Integer}, {"TrY", Value::Integer}, {"TrZ", Value::Integer},
    {"Te0", Value::Integer}, {"Te1", Value::Integer}, {"Te2", Value::Integer}, {"Te3", Value::Integer},
    {"v", Value::Integer}, {"y", Value::Integer}, {"p", Value::Integer}, {"r", Value::Integer},
    {"a", Value::Integer}, {"b", Value::Integer}, {"c", Value::Integer}, {"d", Value::Integer},
    {"e", Value::Integer}, {"g", Value::Integer}, {"t", Value::Integer},
    {"X", Value::Integer}, {"Y", Value::Integer}, {"Z", Value::Integer},
};
// clang-format on

struct LineTokens {
    char kind;
    std::span<const Token> tokens;
    const char* what;  // for the notes: "an image line"
};

// Several kinds share a table, so a token added to kImageTokens is accepted on "i", "o" and "!"
// lines alike. Kinds without a row are skipped by walkScript and get no notes.
const LineTokens kLineKinds[] = {
    {'i', kImageTokens, "an image line"},   {'o', kImageTokens, "an image line"},
    {'!', kImageTokens, "an image line"},   {'p', kPanoramaTokens, "a panorama line"},
    {'c', kPointTokens, "a control point"}, {'C', kPointTokens, "a morph point"},
    {'m', kModeTokens, "an m line"},        {'v', kVariableTokens, "a v line"},
};

const LineTokens* kindOf(char c) {
    for (const LineTokens& kind : kLineKinds)
        if (kind.kind == c) return &kind;
    return nullptr;
}

// The first row whose name is a prefix of the text wins, so row order matters: with "m" ahead of
// "mx", the text "mx100" would be taken as "m" with the value "x100". strncmp stops at the end of
// the string, so a short rest of the text is not read past.
const Token* tokenAt(std::span<const Token> tokens, const char* p) {
    for (const Token& token : tokens)
        if (std::strncmp(p, token.name, std::strlen(token.name)) == 0) return &token;
    return nullptr;
}

// How much of word is a number as "%lf" (or, whole, "%ld") reads it: 0 for none.
std::size_t numberLength(const std::string& word, bool whole) {
    const char* begin = word.c_str();
    char* end = nullptr;
    if (whole) {
        // Base 10 stops at the first character that is no digit, so "12.5" gives 2 here, while the
        // "%lf" branch would give 4.
        std::strtol(begin, &end, 10);
    } else if (!std::isfinite(std::strtod(begin, &end))) {
        // Infinities, NaN and values too large for a double, such as "1e999", count as no number
        // at all, although strtod itself accepts their text.
        return 0;
    }
    return std::size_t(end - begin);
}

// The values of one line that the checks read.
struct LineValues {
    // Unset means the token was absent, had no readable number or was a link; checkImageLine then
    // leaves that value alone. When a token is repeated on a line, the last number stays.
    std::optional<double> f, v;
    std::string name;                // of "n"
    std::vector<double> parameters;  // of a panorama's "P"
};

class Checker {
  public:
    // The vector is borrowed and must outlive the Checker. add also searches it, so findings
    // already there take part in the test for duplicates.
    explicit Checker(std::vector<ScriptFinding>* out) : out_(out) {}

    void note(int32_t line, std::string text) { add(line, false, std::move(text)); }
    void refuse(int32_t line, std::string text) { add(line, true, std::move(text)); }

    // Walks the tokens of a line after its kind letter; the numbers of "f",
    // "v" and "P" into *values.
    void walk(const script::Line& line, const LineTokens& kind, LineValues* values) {
        const char* p = line.start + 1;
        while (p < line.end) {
            // Blanks are stepped over one at a time; tokens need not be separated by them, since
            // after a value the walk goes on wherever readWord says the next text starts.
            if (isBlank(*p)) {
                ++p;
                continue;
            }
            const Token* token = tokenAt(kind.tokens, p);
            if (!token) {
                // The whole run up to the next blank becomes one note, rather than one note for
                // each unknown letter.
                const char* end = p;
                while (end < line.end && !isBlank(*end)) ++end;
                note(line.number, std::string("'") + std::string(p, end) + "' is not a token of " +
                                      kind.what + " and is passed over");
                p = end;
                continue;
            }
            // Keeps the start of the letters, so that the note further down can quote the token
            // together with its value.
            const char* at = p;
            p += std::strlen(token->name);
            // A token without a value must not call readWord, which would swallow the token that
            // follows it.
            if (token->value == Value::None) continue;
            const script::Word word = script::readWord(p);
            p = word.next;
            const std::string text = word.text();
            // Words are dealt with before the number test, because a name such as "img1.jpg" would
            // otherwise be reported as a number with something after it.
            if (token->value == Value::Word) {
                if (std::strcmp(token->name, "P") == 0) readParameters(text, values);
                if (std::strcmp(token->name, "n") == 0) values->name = text;
                continue;
            }
            // These have no single number to measure: a crop holds four, an empty word none, and a
            // link names an image. A link therefore leaves values->v unset, and no range is
            // applied to it.
            if (token->value == Value::Crop || text.empty() ||
                (token->value == Value::Link && text[0] == '='))
                continue;
            const std::size_t length = numberLength(text, token->value == Value::Integer);
            if (length == 0) continue;  // the reader refuses it
            // For "w800px" the text is "800px" and length is 3, so the note says that 'w800px' is
            // read as 'w800' and that 'px' is not read.
            if (length < text.size())
                note(line.number, std::string("'") + std::string(at, word.end) + "' is read as '" +
                                      std::string(at, word.begin) + text.substr(0, length) +
                                      "': '" + text.substr(length) + "' is not read");
            const double value = std::strtod(text.c_str(), nullptr);
            if (std::strcmp(token->name, "f") == 0) values->f = value;
            if (std::strcmp(token->name, "v") == 0) values->v = value;
        }
    }

  private:
    // A line that repeats the same odd token gets one finding, because line and text together
    // identify it. The refused flag is not compared, so the first finding of a given text decides
    // it.
    void add(int32_t line, bool refused, std::string text) {
        for (const ScriptFinding& f : *out_)
            if (f.line == line && f.text == text) return;
        out_->push_back({line, refused, std::move(text)});
    }

    // Picks up to three numbers out of the text, the most readPanoLine accepts, stepping over
    // whatever does not start a number: "35 0 10" gives 35, 0 and 10.
    static void readParameters(const std::string& text, LineValues* values) {
        const char* p = text.c_str();
        while (*p && values->parameters.size() < 3) {
            char* end = nullptr;
            const double value = std::strtod(p, &end);
            // strtod leaves end at p when it finds no number there; without this step forward the
            // loop would never end.
            if (end == p) {
                ++p;
                continue;
            }
            values->parameters.push_back(value);
            p = end;
        }
    }

    std::vector<ScriptFinding>* out_;
};

std::string number(double value) {
    // "%g" keeps at most six significant digits and drops trailing zeros, so 180.0 prints as "180"
    // and the result stays well within 32 characters.
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// "above 0 and below 180", "above 0, up to 360".
std::string rangeWords(const FovRange& range) {
    return "above " + number(range.above) + (range.upToIncluded ? ", up to " : " and below ") +
           number(range.upTo);
}

// "projection 0 (Rectilinear)"
std::string projectionWords(int32_t projection) {
    // A number the projection table does not know still gets usable words, "projection 99" without
    // a name in brackets.
    const ProjectionInfo* info = projectionInfo(projection);
    return "projection " + std::to_string(projection) +
           (info && info->name ? std::string(" (") + info->name + ")" : std::string());
}

bool imageMayHave(int32_t projection) {
    // The list has no count; it ends at the entry whose name is null, and the loop in
    // checkImageLine relies on the same end mark.
    for (const ProjectionListEntry* e = kImageProjectionList; e->name; ++e)
        if (e->number == projection) return true;
    return false;
}

// Turns the line's "f" into a projection, tests whether an image may have it, and only then tests
// "v", since the allowed range depends on the projection. A line without "f" is left alone, its
// "v" included.
void checkImageLine(Checker& check, int32_t line, const LineValues& values, ScriptReader reader) {
    if (!values.f) return;
    const int32_t code = int32_t(*values.f);
    const ScriptImageCode* entry = findScriptImageCode(code);
    if (!entry && reader == ScriptReader::Optimizer) return;  // the reader refuses it
    // For the adjust reader a number with no row stands for itself: 19 has a row and becomes
    // projection 21, while 21 has none and is taken as projection 21 directly.
    const int32_t projection = entry ? entry->projection : code;
    if (!imageMayHave(projection)) {
        std::string numbers;
        // Looks one entry ahead to choose the separator: nothing before the first number, " or "
        // before the last, a comma otherwise, as in "0, 1 or 2". The look ahead stays inside the
        // list because the end mark follows the last real entry.
        for (const ProjectionListEntry* e = kImageProjectionList; e->name; ++e)
            numbers += (numbers.empty() ? ""
                        : e[1].name     ? ", "
                                        : " or ") +
                       std::to_string(e->number);
        check.refuse(line, std::string("f") + number(*values.f) +
                               ": expected an image projection (" + numbers + "), got " +
                               projectionWords(projection));
        // With an impossible projection there is no meaningful range, so a second finding about
        // "v" is not made.
        return;
    }
    const FovRange range = imageFovRange(projection);
    if (values.v && !range.contains(*values.v))
        check.refuse(line, std::string("v") + number(*values.v) + ": expected " +
                               rangeWords(range) + " degrees for an image of " +
                               projectionWords(projection));
}

void checkPanoramaLine(Checker& check, int32_t line, const LineValues& values) {
    // Code 2 is the default readPanoramaLine sets, and it stands for projection 4. The number is a
    // script code, so it has to go through the code table before projectionInfo can be asked.
    const int32_t code = values.f ? int32_t(*values.f) : 2;
    const int32_t projection = panoramaProjectionOfCode(code);
    if (projection < 0) return;  // the reader refuses it
    const ProjectionInfo* info = projectionInfo(projection);
    // Having a script code is not enough; the projection table must also mark the projection as
    // usable for a panorama.
    if (!info || info->asPanorama != PanoramaUse::Yes) {
        check.refuse(line, std::string("f") + std::to_string(code) +
                               ": expected a panorama projection, got " +
                               projectionWords(projection));
        return;
    }
    // The parameter count and pointer go together: without "P" the count is 0 and the pointer must
    // not be read.
    const FovRange range =
        panoramaFovRange(projection, int32_t(values.parameters.size()), values.parameters.data());
    // A missing "v" is tested as 360, the width readPanoramaLine starts from, so a panorama line
    // can be refused for a width it does not spell out.
    const double hfov = values.v.value_or(360.0);
    if (!range.contains(hfov))
        check.refuse(line, std::string("v") + number(hfov) + ": expected " + rangeWords(range) +
                               " degrees for a panorama of " + projectionWords(projection));
}

// Walks the lines of text as the reader does: visit(line number, kind,
// values, whether the reader takes it as an image line). The optimizer stops
// at the "*" line; readAdjust reads on through an optimizer's report for its
// "o" and "p" lines, whose other lines are the report's own.
template <class Visit>
void walkScript(const char* text, ScriptReader reader, Checker& check, Visit visit) {
    // Held for the whole walk, so that strtod here and "%g" in the visitor's messages both use a
    // point as the decimal sign.
    ScopedCLocale locale;
    // LineCursor takes writable text and the caller's is const, so the walk runs on a copy. The
    // lines point into that copy; what has to last, such as a name, is copied into strings.
    std::string copy(text);
    const bool optimizer = reader == ScriptReader::Optimizer;
    // Which image lines the reader reads: readAdjust takes the "o" lines
    // (used ones marked "!") when there are any.
    bool hasO = false;
    {
        // A first pass is needed because an "o" line may come after the "i" lines it replaces. For
        // the adjust reader this pass also looks beyond "*", so an "o" line in a report makes the
        // "i" lines above it not count.
        script::LineCursor lines(copy.data());
        script::Line line;
        while (lines.next(&line) && !(optimizer && *line.start == '*'))
            hasO = hasO || *line.start == 'o' || *line.start == '!';
    }
    script::LineCursor lines(copy.data());
    script::Line line;
    bool report = false;
    while (lines.next(&line)) {
        const char kind = *line.start;
        if (kind == '*') {
            if (optimizer) break;
            report = true;
        }
        const LineTokens* tokens = kindOf(kind);
        if (!tokens || (report && kind != 'o' && kind != '!' && kind != 'p')) continue;
        LineValues values;
        // Runs before visit, so the notes of a line come ahead of its refusals, and it covers
        // image lines the reader will not use as well.
        check.walk(line, *tokens, &values);
        const bool image = kind == 'i' || kind == 'o' || kind == '!';
        // The optimizer takes "i" lines; the adjust reader takes "o" and "!" lines if the first
        // pass found one, else "i" lines. The visitor gets this as one flag and need not know the
        // rule.
        const bool read = optimizer ? kind == 'i' : (hasO ? kind != 'i' : kind == 'i');
        visit(line.number, kind, values, image && read);
    }
}

}  // namespace

std::vector<ScriptFinding> checkScript(const char* text, ScriptReader reader) {
    std::vector<ScriptFinding> findings;
    // A null text yields no findings, just as an empty one does.
    if (!text) return findings;
    Checker check(&findings);
    walkScript(text, reader, check,
               [&](int32_t line, char kind, const LineValues& values, bool imageLine) {
                   if (imageLine) checkImageLine(check, line, values, reader);
                   if (kind == 'p') checkPanoramaLine(check, line, values);
               });
    return findings;
}

std::vector<std::string> imageLineNames(const char* text, ScriptReader reader) {
    std::vector<std::string> names;
    if (!text) return names;
    std::vector<ScriptFinding> ignored;
    // walkScript needs a Checker to gather the values, but its findings are dropped here. The
    // position of a name in the result is the image's number in reading order.
    Checker check(&ignored);
    walkScript(text, reader, check, [&](int32_t, char, const LineValues& values, bool imageLine) {
        if (imageLine) names.push_back(values.name);
    });
    return names;
}

}  // namespace kv
