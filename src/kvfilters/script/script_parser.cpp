/*
 * Reads a script into a ProjectData. readScript goes over the lines twice: once to count images,
 * points and triangles so the arrays can be allocated, then in readLines to fill them, after which
 * finishProject resolves links and derives the remaining values. The public line readers for
 * panorama, mode and control point lines work on a copy and store it only when the whole line was
 * good. Failures come back as -1, and the robust error width is kept in one file-level variable
 * instead of the project.
 */
#include "kvfilters/script/script_parser.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "kvfilters/core/services.h"
#include "kvfilters/geometry/corrections.h"
#include "kvfilters/script/c_locale.h"
#include "kvfilters/script/image_variables.h"
#include "kvfilters/script/script_codes.h"
#include "kvfilters/script/script_words.h"

namespace kv {
namespace {

using script::isBlank;
using script::isLineEnd;
using script::Line;
using script::LineCursor;
using script::parseDouble;
using script::parseInt;
using script::parseLong;
using script::readWord;
using script::restOfLine;
using script::shown;
using script::Word;

// Shared by the whole program, not by project: reading another script or mode line replaces it.
double gRobustErrorWidth = 0.0;

// One byte is held back for the terminator, so the longest name is 255 characters.
constexpr std::size_t kNameLength = sizeof(ImageRecord::name) - 1;
constexpr int32_t kMaxProjectionParams = 3;
constexpr const char* kValueMessage = "Syntax error in script: Could read value for variable";

// The length is tested before anything is written, so a name that is too long leaves the old one
// in place instead of being cut.
bool copyName(const Word& word, char (&name)[256]) {
    if (word.size() > kNameLength) return false;
    std::memcpy(name, word.begin, word.size());
    name[word.size()] = '\0';
    return true;
}

// Messages of the image, variable, triangle and z lines.
void reportWord(int32_t line, const Word& word) {
    errorBox("Syntax error in script: Line %d\nCould not assign variable [%s]", line,
             word.text().c_str());
}

// The tilt, translation and test tokens name the text from the word's last
// character to the end of the line.
void reportLongWord(int32_t line, const Word& word) {
    // An empty word has no last character, so its start is used. For "TiXabc" the word is "abc"
    // and the message shows the line from "c" on.
    const char* last = word.end > word.begin ? word.end - 1 : word.begin;
    errorBox("Syntax error in script: Line %d\nCould not assign variable %s", line,
             restOfLine(last).c_str());
}

// ---------------------------------------------------------------------------
// Image lines

struct ImageLine {
    int32_t number;      // line number for messages
    int32_t imageCount;  // images of the script: links must name one of them
    // The image and its flags have the same index in the project's two arrays, so a token can
    // write its value to one and its link to the other.
    ImageRecord* image;
    OptimizeFlags* flags;
};

// The three-letter tokens "Te?", "Ti?", "Tr?" at p (p[0] is 'T'); null after
// reporting. messages[0..2] are the texts for an unknown third character after
// "Te", "Ti" and "Tr".
const ImageVariable* findLongToken(const char* p, int32_t line, const char* const messages[3]) {
    const char second = p[1];
    // The second letter selects the message and also guards the next read: p[2] is looked at only
    // after p[1] proved to be one of the three letters, so a line that ends right after "T" is not
    // read past its end.
    const int which = second == 'e' ? 0 : second == 'i' ? 1 : second == 'r' ? 2 : -1;
    if (which < 0) {
        errorBox("Unkonwn parameter T%c in script: Line %d", shown(second), line);
        return nullptr;
    }
    const char third = p[2];
    // The test for the line's end comes first, so the three-character view never reaches beyond
    // the line.
    const ImageVariable* variable =
        isLineEnd(third) ? nullptr : findImageVariable(std::string_view(p, 3));
    if (!variable) errorBox(messages[which], shown(third), line);
    return variable;
}

// A variable token's value, or a link "=n", in the word at p.
bool readImageVariable(const ImageLine& ctx, const ImageVariable& variable, const char** p,
                       bool longToken) {
    // A link is only recorded here as a flag; the value itself is copied by finishProject once the
    // images have been read. *p moves on success alone.
    const Word word = readWord(*p);
    auto fail = [&] {
        if (longToken)
            reportLongWord(ctx.number, word);
        else
            reportWord(ctx.number, word);
        return false;
    };
    // The number must name an image of the whole script, not just one read so far, so image 0 may
    // link to image 2. With three images "v=2" stores 2 + kVariableLinkBase, and "v=3" fails.
    if (!word.empty() && *word.begin == '=') {
        int32_t n = 0;
        const Word number{word.begin + 1, word.end, word.next};
        if (!parseInt(number, &n) || n < 0 || n >= ctx.imageCount) return fail();
        ctx.flags->*variable.flag = n + kVariableLinkBase;
    } else {
        double value = 0.0;
        if (!parseDouble(word, &value)) return fail();
        // Caught here because only a value written out can be tested at this point; a linked one
        // is not known yet.
        if (variable.kind == VariableKind::TiltScale && value == 0.0) {
            errorBox("TiS parameter can't be zero. Error in script: Line %d", ctx.number);
            return false;
        }
        *variable.field(ctx.image) = value;
    }
    // Variables without a switch give null and are skipped. A link turns the switch on just as a
    // value does, since the linked value will need the correction too.
    if (int32_t* on = correctionSwitch(&ctx.image->correction, variable.onSwitch)) *on = 1;
    *p = word.next;
    return true;
}

// Reads one image line from just after its letter, storing straight into the image, so a line that
// fails halfway leaves the earlier tokens' values behind; readScript then fails as a whole.
int32_t readImageTokens(const ImageLine& ctx, const char* p) {
    static const char* const kLongMessages[3] = {
        "Unknown Test parameter Te%c in script: Line %d",
        "Unkonwn parameter Ti%c in script: Line %d",
        "Unknown translation parameter Tr%c in script: Line %d",
    };
    ImageRecord* image = ctx.image;
    CorrectPrefs& correction = image->correction;
    while (!isLineEnd(*p)) {
        const char c = *p;
        // Names starting with "T" have three letters and must be dealt with before the lookup by a
        // single letter.
        if (c == 'T') {
            const ImageVariable* variable = findLongToken(p, ctx.number, kLongMessages);
            if (!variable) return -1;
            p += 3;
            if (!readImageVariable(ctx, *variable, &p, true)) return -1;
            continue;
        }
        // Variables are looked up before the switch, so the switch sees only letters that are not
        // image variables.
        if (const ImageVariable* variable = findImageVariable(std::string_view(p, 1))) {
            ++p;
            if (!readImageVariable(ctx, *variable, &p, false)) return -1;
            continue;
        }
        // Cases that set intTarget break out to the shared read after the switch; the others
        // finish their own token and continue. A new case has to do one or the other, because the
        // shared read writes through this pointer.
        int32_t* intTarget = nullptr;  // tokens of one "%d" or "%ld" value
        std::size_t letters = 1;
        switch (c) {
            case 'w':
                intTarget = &image->width;
                break;
            case 'h':
                intTarget = &image->height;
                break;
            case 'm':
                correction.cut_frame = 1;
                // For "mx100" two letters are skipped and 100 goes to frame_width; for "m20" one
                // letter is skipped and 20 goes to frame_border. All three forms turn cut_frame
                // on.
                letters = p[1] == 'x' || p[1] == 'y' ? 2 : 1;
                intTarget = p[1] == 'x'   ? &correction.frame_width
                            : p[1] == 'y' ? &correction.frame_height
                                          : &correction.frame_border;
                break;
            case 'f': {
                const Word word = readWord(p + 1);
                int32_t code = 0;
                if (!parseInt(word, &code)) {
                    reportWord(ctx.number, word);
                    return -1;
                }
                // The script's number is a code, not a projection: 19 has a row and is stored as
                // 21, while 5 has none and fails the line.
                const ScriptImageCode* row = findScriptImageCode(code);
                if (!row) {
                    errorBox("Syntax error in script: Line %d", ctx.number);
                    return -1;
                }
                image->format = row->projection;
                // Codes 1 and 4 set this bit. It is added with OR, so it does not matter whether
                // "o" came before or after.
                if (row->verticalRadial) correction.correction_mode |= 1;
                p = word.next;
                continue;
            }
            case 'n': {
                const Word word = readWord(p + 1);
                if (!copyName(word, image->name)) {
                    reportWord(ctx.number, word);
                    return -1;
                }
                p = word.next;
                continue;
            }
            case 'S':
            case 'C': {
                const Word word = readWord(p + 1);
                // The four numbers come as left, right, top, bottom, and are stored only after all
                // of them were read. "S" and "C" differ only in that "C" also turns cut_frame on.
                int32_t v[4];
                if (!script::parseFourLongs(word, v)) {
                    reportWord(ctx.number, word);
                    return -1;
                }
                image->selection.left = v[0];
                image->selection.right = v[1];
                image->selection.top = v[2];
                image->selection.bottom = v[3];
                if (c == 'C') correction.cut_frame = 1;
                p = word.next;
                continue;
            }
            case 'o':
                // "o" has no value, so just the letter is skipped; reading a word here would
                // swallow the next token.
                correction.correction_mode |= 4;
                ++p;
                continue;
            case 'K':
            case 'V':
                // The word is skipped as a whole. Stepping over the letter alone would let letters
                // inside the value be taken for tokens.
                p = readWord(p + 1).next;
                continue;
            case 'X':
            case 'Y':
            case 'Z': {
                const Word word = readWord(p + 1);
                // The value is thrown away, but it must still be a number, or the script is
                // refused.
                double ignored = 0.0;
                if (!parseDouble(word, &ignored)) {
                    reportWord(ctx.number, word);
                    return -1;
                }
                p = word.next;
                continue;
            }
            default:
                // Blanks and unknown characters are passed over one at a time and without a
                // message, so a known letter right after an unknown one still starts a token.
                ++p;
                continue;
        }
        // The shared end of the whole number tokens; letters is 2 for "mx" and "my" and 1 for the
        // rest.
        const Word word = readWord(p + letters);
        if (!parseLong(word, intTarget)) {
            reportWord(ctx.number, word);
            return -1;
        }
        p = word.next;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Variable, triangle and z lines

int32_t readVariableTokens(const char* p, int32_t line, int32_t imagesRead, ProjectData* project) {
    static const char* const kLongMessages[3] = {
        "Unknown variable name to optimize Te%c in script: Line %d",
        "Unknown variable name variable to optimize Ti%c in script: Line %d",
        "Unknown variable name to optimize Ti%c in script: Line %d",
    };
    // A "v" line holds pairs of a variable name and an image number; each pair marks that variable
    // of that image to be fitted.
    while (!isLineEnd(*p)) {
        const ImageVariable* variable = nullptr;
        if (*p == 'T') {
            variable = findLongToken(p, line, kLongMessages);
            if (!variable) return -1;
            p += 3;
        } else if ((variable = findImageVariable(std::string_view(p, 1)))) {
            ++p;
        } else if (*p == 'X' || *p == 'Y' || *p == 'Z') {
            // These names are not image variables here: the number after them must be whole, but
            // nothing is marked or counted.
            const Word word = readWord(p + 1);
            int32_t ignored = 0;
            if (!parseInt(word, &ignored)) {
                reportWord(line, word);
                return -1;
            }
            p = word.next;
            continue;
        } else {
            ++p;
            continue;
        }
        const Word word = readWord(p);
        int32_t k = 0;
        if (!parseInt(word, &k)) {
            reportWord(line, word);
            return -1;
        }
        // imagesRead counts the "i" lines above this one, so a "v" line can name only images
        // already read: after two of them, 0 and 1 are accepted and 2 is not.
        if (k < 0 || k >= imagesRead) {
            errorBox("Syntax error in script: Line %d\n\nIllegal image number: %ld", line, long(k));
            return -1;
        }
        int32_t& entry = project->optimize[k].*variable->flag;
        // An entry that is no longer at kVariableKept is already fitted or holds a link. Refusing
        // both keeps a link from being overwritten and a variable from being counted twice.
        if (entry != kVariableKept) {
            errorBox(
                "Conflict in script: Line %d. Multiple Instances of Variable %s Image number: %d "
                "(%d)",
                line, variable->name, k, entry);
            return -1;
        }
        entry = kVariableFitted;
        // Stays equal to the number of flags set to kVariableFitted, because it changes only
        // together with one.
        ++project->variableCount;
        p = word.next;
    }
    return 0;
}

// Words without a leading "i" fill the three vertices in order, and "i" with a number sets the
// image wherever it stands: " i0 4 5 6" gives image 0 and vertices 4, 5 and 6.
int32_t readTriangleTokens(const char* p, int32_t line, Triangle* triangle) {
    int32_t vertices = 0;
    while (!isLineEnd(*p)) {
        // Every whitespace character is skipped, so that a carriage return
        // before the line feed does not start a word.
        if (isBlank(*p)) {
            ++p;
            continue;
        }
        const bool isImage = *p == 'i';
        const Word word = readWord(isImage ? p + 1 : p);
        int32_t value = 0;
        // The vertex count is tested before the write, so the array of three is not overrun. Words
        // after the third are skipped without being read as numbers.
        if (isImage || vertices < 3) {
            if (!parseInt(word, &value)) {
                reportWord(line, word);
                return -1;
            }
            if (isImage)
                triangle->image = value;
            else
                triangle->vertex[vertices++] = value;
        }
        p = word.next;
    }
    return 0;
}

// Nothing from a "z" line is kept. It is read so that an "f", "m" or "s" without a whole number
// still fails the script.
int32_t readSettingsTokens(const char* p, int32_t line) {
    while (!isLineEnd(*p)) {
        if (*p != 'f' && *p != 'm' && *p != 's') {
            ++p;
            continue;
        }
        const Word word = readWord(p + 1);
        int32_t ignored = 0;
        if (!parseInt(word, &ignored)) {
            reportWord(line, word);
            return -1;
        }
        p = word.next;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The whole script

bool isReadKind(char kind) {
    // The kinds that are read, and so have a length limit. Lines of other kinds may be of any
    // length, since they are passed over.
    return std::strchr("ivctpmz", kind) != nullptr;
}

// Sets the constant term so that the four coefficients add up to 1: with 0.01, 0.02 and -0.05 it
// becomes 1.02. Only channel 0 is changed, so copyChannelZero has to run afterwards.
void setRadialConstant(CorrectPrefs* correction) {
    const double* k = correction->radial_params[0];
    correction->radial_params[0][0] = 1.0 - (k[3] + k[2] + k[1]);
}

// Drops the fraction and then the last digit: 5142.86 becomes 5142 and then 5140. NaN and values
// beyond int32_t are handled before the cast, because converting those to an integer is undefined
// in C++.
int32_t truncatedWidth(double width) {
    constexpr double kLargest = std::numeric_limits<int32_t>::max();
    if (std::isnan(width)) return 0;
    const int32_t whole = width >= kLargest    ? std::numeric_limits<int32_t>::max()
                          : width <= -kLargest ? -std::numeric_limits<int32_t>::max()
                                               : int32_t(width);
    return whole / 10 * 10;
}

// The memset has to come first, as it would wipe the values that are not zero.
void setGeneralScriptDefaults(GeneralPrefs* general) {
    std::memset(static_cast<void*>(general), 0, sizeof *general);
    general->magic = kGeneralPrefsMagic;
    general->interpolator = 2;
    general->gamma = 1.0;
}

template <typename T>
bool allocateArray(T** array, int32_t count) {
    *array = nullptr;
    // calloc may return null for a size of zero, which would look like a lack of memory; a script
    // without triangles is valid and simply gets a null array.
    if (count == 0) return true;
    *array = static_cast<T*>(std::calloc(std::size_t(count), sizeof(T)));
    return *array != nullptr;
}

// Until settlePanoramaProjection has run, pano.format holds the script's code, not a projection;
// the default 2 ends up as projection 4. These two fields are reset for each "p" line, while the
// others keep what the defaults or an earlier line gave them.
int32_t readPanoramaLine(const Line& line, ProjectData* project) {
    ImageRecord& pano = project->pano;
    pano.format = 2;
    pano.hfov = 360.0;
    // The length test comes first, so a line that is too long is never handed to readPanoLine;
    // both failures end in the same message.
    if (line.length() > std::size_t(kMaxScriptLine) ||
        readPanoLine(&pano, &project->stitch, line.start + 1) != 0) {
        errorBox("Syntax error in panorama description p line: %d (%s)", line.number,
                 line.text().c_str());
        return -1;
    }
    return settlePanoramaProjection(&pano);
}

// Everything that follows the last line: the panorama's size, the links and
// the derived lens values.
void finishProject(ProjectData* project) {
    ImageRecord& pano = project->pano;
    // A width of 0 means none is known yet. It is worked out so that the panorama keeps image 0's
    // pixels per degree: 360 / 70 * 1000 is 5142.86, stored as 5140. The test for a zero hfov
    // keeps the division valid.
    if (pano.width == 0 && project->imageCount > 0 && project->images[0].hfov != 0.0)
        pano.width = truncatedWidth(pano.hfov / project->images[0].hfov * project->images[0].width);
    // Must follow the width, since it uses the derived one as well: a width of 5140 gives a height
    // of 2570.
    if (pano.height == 0) pano.height = pano.width / 2;

    // Images are taken in rising order, so a link to an earlier image finds that one already
    // resolved: with "v=0" on image 1 and "v=1" on image 2, both end up with image 0's value.
    for (int32_t i = 0; i < project->imageCount; ++i) {
        for (const ImageVariable& variable : imageVariables()) {
            const int32_t entry = project->optimize[i].*variable.flag;
            // Smaller entries mean kept or fitted, not a link. For the rest, taking off the base
            // gives the image number, which readImageVariable has already tested against
            // imageCount.
            if (entry < kVariableLinkBase) continue;
            *variable.field(&project->images[i]) =
                *variable.field(&project->images[entry - kVariableLinkBase]);
        }
    }
    // A loop of its own after the links, so that linked coefficients are in place before the
    // constant is worked out and copied to the other channels.
    for (int32_t i = 0; i < project->imageCount; ++i) {
        setRadialConstant(&project->images[i].correction);
        copyChannelZero(&project->images[i].correction);
    }
}

// The second pass. The three counters are the next free places in arrays that readScript sized,
// and image also tells a "v" line how many images came before it. The first failing line ends the
// reading.
int32_t readLines(char* text, ProjectData* project) {
    int32_t image = 0, point = 0, triangle = 0;
    LineCursor lines(text);
    Line line;
    while (lines.next(&line)) {
        const char kind = *line.start;
        const char* tokens = line.start + 1;
        // Writes a terminator over the "*", so the caller's text ends there afterwards. This is
        // why the text has to be writable.
        if (kind == '*') {
            *line.start = '\0';
            return 0;
        }
        // Tested before the token readers run, so they never see a line of these kinds above the
        // limit.
        if (isReadKind(kind) && line.length() > std::size_t(kMaxScriptLine)) {
            switch (kind) {
                case 'c':
                    errorBox("Syntax error in script in control point 'c': Line %d", line.number);
                    break;
                case 'm':
                    errorBox("Syntax error in script in mode description 'm': line %d",
                             line.number);
                    break;
                case 'p':
                    // Fails as well: readPanoramaLine makes the same length test and reports it in
                    // the words of a "p" line.
                    return readPanoramaLine(line, project);
                default:
                    errorBox("Syntax error in script: Line %d", line.number);
                    break;
            }
            return -1;
        }
        switch (kind) {
            case 'i': {
                // Both passes use the same cursor and stop at "*", so the counts agree; this and
                // the similar tests below guard the arrays should the two ever drift apart.
                if (image >= project->imageCount) return -1;
                const ImageLine ctx{line.number, project->imageCount, &project->images[image],
                                    &project->optimize[image]};
                if (readImageTokens(ctx, tokens) != 0) return -1;
                ++image;
                break;
            }
            case 'v':
                if (readVariableTokens(tokens, line.number, image, project) != 0) return -1;
                break;
            case 'c': {
                if (point >= project->pointCount) return -1;
                // The default must be set before the call, because readControlPoint starts from
                // the point's present contents and changes the type only if the line has a "t".
                project->points[point].type = kPointNormal;
                if (readControlPoint(&project->points[point], tokens) != 0) {
                    // readControlPoint does not know the line number, so this second message adds
                    // it to the one already shown.
                    errorBox("Syntax error in script in control point 'c': Line %d", line.number);
                    return -1;
                }
                ++point;
                break;
            }
            case 't':
                if (triangle >= project->triangleCount) return -1;
                if (readTriangleTokens(tokens, line.number, &project->triangles[triangle]) != 0)
                    return -1;
                ++triangle;
                break;
            case 'p':
                if (readPanoramaLine(line, project) != 0) return -1;
                break;
            case 'm':
                if (readModeLine(&project->general, tokens) != 0) {
                    errorBox("Syntax error in script in mode description 'm': line %d",
                             line.number);
                    return -1;
                }
                break;
            case 'z':
                if (readSettingsTokens(tokens, line.number) != 0) return -1;
                break;
            // Other kinds, such as "o" lines and comments, are passed over without a message.
            default:
                break;
        }
    }
    return 0;
}

}  // namespace

// Fills *project from scratch and returns 0, or -1 on failure. Nothing is freed here: the arrays
// belong to *project after a failure as after success, and because the struct is zeroed first,
// arrays it held before the call would be lost.
int32_t readScript(char* text, ProjectData* project) {
    ScopedCLocale locale;
    std::memset(static_cast<void*>(project), 0, sizeof *project);

    int32_t images = 0, points = 0, triangles = 0;
    {
        LineCursor lines(text);
        Line line;
        // Has to stop at the same place as readLines and count the same letters, since the sizes
        // of the arrays come from here.
        while (lines.next(&line) && *line.start != '*') {
            images += *line.start == 'i';
            points += *line.start == 'c';
            triangles += *line.start == 't';
        }
    }
    // The arrays come zeroed. If one cannot be had, the counts below are still 0 from the memset,
    // so they do not promise elements that are missing.
    if (!allocateArray(&project->images, images) || !allocateArray(&project->optimize, images) ||
        !allocateArray(&project->points, points) ||
        !allocateArray(&project->triangles, triangles)) {
        errorBox("Not enough memory");
        return -1;
    }
    project->imageCount = images;
    project->pointCount = points;
    project->triangleCount = triangles;

    // Without this a script that has no "m" line would keep the width of the script read before
    // it.
    setRobustErrorWidth(0.0);
    // Defaults go in before any line is read, because the tokens overwrite only the fields they
    // name.
    setImageDefaults(&project->pano);
    setStitchDefaults(&project->stitch);
    std::strcpy(project->stitch.loadBuffer, "buf");
    setGeneralScriptDefaults(&project->general);
    std::printf("Number of images %d\n", images);
    for (int32_t i = 0; i < images; ++i) setImageDefaults(&project->images[i]);
    project->summary = nullptr;

    if (readLines(text, project) != 0) return -1;
    finishProject(project);
    return 0;
}

// Reads the tokens of one "p" line. Fields the line does not name keep what the caller put there,
// and on failure *pano is untouched because the work is done on a copy. The format stored is the
// script's code; turning it into a projection is left to settlePanoramaProjection.
int32_t readPanoLine(ImageRecord* pano, StitchOptions* stitch, const char* tokens) {
    ScopedCLocale locale;
    ImageRecord p = *pano;
    const StitchOptions s = *stitch;
    const char* q = tokens;
    auto failValue = [] {
        errorBox("%s", kValueMessage);
        return -1;
    };
    while (!isLineEnd(*q)) {
        const char c = *q;
        switch (c) {
            case 'w':
            case 'h':
            case 'f': {
                const Word word = readWord(q + 1);
                int32_t value = 0;
                if (!parseLong(word, &value)) return failValue();
                if (c == 'w') p.width = value;
                if (c == 'h') p.height = value;
                if (c == 'f') {
                    p.format = value;
                    if (value == 1 || value == 4) p.correction.correction_mode |= 1;
                }
                q = word.next;
                break;
            }
            case 'v': {
                const Word word = readWord(q + 1);
                // Can write straight into p.hfov, since p is the local copy that is dropped on
                // failure.
                if (!parseDouble(word, &p.hfov)) return failValue();
                q = word.next;
                break;
            }
            case 'n': {
                const Word word = readWord(q + 1);
                if (!copyName(word, p.name)) return failValue();
                q = word.next;
                break;
            }
            case 'P': {
                const Word word = readWord(q + 1);
                int32_t count = 0;
                // Splits the word at blanks and double quotes: "35 0 10" in quotes gives three
                // pieces and a count of 3.
                const char* piece = word.begin;
                while (piece < word.end) {
                    if (isBlank(*piece) || *piece == '"') {
                        ++piece;
                        continue;
                    }
                    const char* pieceEnd = piece;
                    while (pieceEnd < word.end && !isBlank(*pieceEnd) && *pieceEnd != '"')
                        ++pieceEnd;
                    const std::string text(piece, pieceEnd);
                    // Tested before the write, so a fourth number is refused with a message
                    // instead of landing behind the array.
                    if (count == kMaxProjectionParams) {
                        errorBox("Illegal number of projection parameters. Maximum is %d",
                                 kMaxProjectionParams);
                        return -1;
                    }
                    if (!script::parseDoubleText(text.c_str(), &p.formatParam[count])) {
                        errorBox("Illegal value in P parameter %s", text.c_str());
                        return -1;
                    }
                    ++count;
                    piece = pieceEnd;
                }
                // Replaces the count instead of adding to it, so a second "P" on the line starts
                // over at the first parameter.
                p.formatParamCount = count;
                p.precomputedCount = 0;
                q = word.next;
                break;
            }
            case 'b':
            case 'd':
            case 'k':
            case 'u': {
                const Word word = readWord(q + 1);
                // The number is dropped, but a value that is not whole still fails the line.
                int32_t ignored = 0;
                if (!parseInt(word, &ignored)) return failValue();
                q = word.next;
                break;
            }
            case ' ':
            case '\t':
            case '\r':
                ++q;
                break;
            default:
                // Shows a message but does not fail: one character is skipped and the rest of the
                // line is read. Image lines pass unknown letters over without a word.
                errorBox("Illegal token in 'p'-line [%d] [%c] [%s]",
                         int(static_cast<unsigned char>(c)), c, restOfLine(q).c_str());
                ++q;
                break;
        }
    }
    // The order matters: the constant is set in channel 0, then the coefficients are copied to the
    // other channels, and only then can the limit of each channel be worked out from them.
    setRadialConstant(&p.correction);
    copyChannelZero(&p.correction);
    computeRadiusLimits(&p.correction);
    *pano = p;
    *stitch = s;
    return 0;
}

int32_t readModeLine(GeneralPrefs* general, const char* tokens) {
    ScopedCLocale locale;
    // Done before reading, so an "m" line that fails leaves the width at 0 and not at an older
    // value.
    setRobustErrorWidth(0.0);
    GeneralPrefs g = *general;
    double width = 0.0;
    const char* q = tokens;
    while (!isLineEnd(*q)) {
        const char c = *q;
        // Unknown letters and blanks are skipped one at a time, without a message.
        if (c != 'f' && c != 'g' && c != 'i' && c != 'm' && c != 'p') {
            ++q;
            continue;
        }
        const Word word = readWord(q + 1);
        int32_t number = 0;
        double value = 0.0;
        // "g" and "m" take a decimal number, the other three a whole one. Only the matching
        // variable is filled, and the switch below must use the same one.
        const bool parsed =
            c == 'g' || c == 'm' ? parseDouble(word, &value) : parseInt(word, &number);
        if (!parsed) {
            errorBox("%s", kValueMessage);
            return -1;
        }
        switch (c) {
            case 'f':
                // The script's number is a choice, not the stored value: 0 stores 40, 1 stores 6
                // and anything else stores 0.
                g.fastTransform = number == 0 ? 40 : number == 1 ? 6 : 0;
                break;
            // A gamma that is not a positive finite number would make the gamma
            // tables meaningless; it fails like one of 0 or below.
            case 'g':
                // Written as a negated comparison so that NaN, which compares false with
                // everything, is caught too.
                if (!(value > 0.0) || !std::isfinite(value)) return -1;
                g.gamma = value;
                break;
            case 'i':
                // Numbers outside 0 to 23 fall back to 0 without a message, so 24 and -1 both
                // store 0.
                g.interpolator = number < 0 || number > 23 ? 0 : number;
                break;
            case 'm':
                // Held back until the whole line has been read, so that a later bad token cannot
                // leave a width from a failed line in force.
                width = value;
                break;
            case 'p':
                // Any number other than 0 is stored as 1.
                g.reserved = number != 0 ? 1 : 0;
                break;
        }
        q = word.next;
    }
    *general = g;
    // Without an "m" token width is still 0.0, so such a line sets the width back to 0.
    setRobustErrorWidth(width);
    return 0;
}

int32_t readControlPoint(ControlPoint* point, const char* tokens) {
    ScopedCLocale locale;
    ControlPoint c = *point;
    // One flag for each required value. They are needed because the copy already holds numbers
    // from the caller, and a missing token could not be told from them.
    bool image0 = false, image1 = false, x0 = false, x1 = false, y0 = false, y1 = false;
    const char* q = tokens;
    while (!isLineEnd(*q)) {
        const char key = *q;
        if (key == 'D') {
            // The distances "D", "Dx" and "Dy" of the results writer's "C"
            // lines: their values are passed over, so that the x of "Dx" and
            // the y of "Dy" do not overwrite the first position.
            q = readWord(q + 1 + (q[1] == 'x' || q[1] == 'y')).next;
            continue;
        }
        // Letters outside the list, and blanks, are stepped over one at a time.
        if (!std::strchr("nNixXyYt", key)) {
            ++q;
            continue;
        }
        const Word word = readWord(q + 1);
        bool parsed = false;
        switch (key) {
            case 'n':
                parsed = image0 = parseInt(word, &c.image[0]);
                break;
            case 'N':
                parsed = image1 = parseInt(word, &c.image[1]);
                break;
            case 'i':
                parsed = parseInt(word, &c.image[0]);
                // "i" is short for both images being the same: "i2" stands for "n2 N2" and sets
                // both flags.
                c.image[1] = c.image[0];
                if (parsed) image0 = image1 = true;
                break;
            case 'x':
                // The result goes into the flag and into parsed at once, so the shared test below
                // covers all keys.
                parsed = x0 = parseDouble(word, &c.x[0]);
                break;
            case 'X':
                parsed = x1 = parseDouble(word, &c.x[1]);
                break;
            case 'y':
                parsed = y0 = parseDouble(word, &c.y[0]);
                break;
            case 'Y':
                parsed = y1 = parseDouble(word, &c.y[1]);
                break;
            case 't':
                parsed = parseInt(word, &c.type);
                break;
        }
        if (!parsed) {
            errorBox("%s", kValueMessage);
            return -1;
        }
        q = word.next;
    }
    // A line such as "n0 N1 x10 y20 X30 Y40" has all six values. "t" is not among them, so without
    // it the type stays as the caller set it.
    if (!(image0 && image1 && x0 && x1 && y0 && y1)) {
        errorBox("Missing Control Point Parameter");
        return -1;
    }
    // Zero passes; only negative types are refused.
    if (c.type < 0) {
        errorBox("Control Point Type must be positive");
        return -1;
    }
    *point = c;
    return 0;
}

// Slot 4 of a channel is derived from its coefficients, so this must be called again whenever they
// change, and after copyChannelZero, which does not copy that slot.
void computeRadiusLimits(CorrectPrefs* correction) {
    for (auto& channel : correction->radial_params) channel[4] = radiusLimitOfCoefficients(channel);
}

// Gives channels 1 and 2 the lens values of channel 0: the four coefficients and the vertical and
// horizontal shifts. It overwrites what they held, so channel 0 must be final before the call.
void copyChannelZero(CorrectPrefs* correction) {
    for (int k = 1; k < 3; ++k) {
        for (int j = 0; j < 4; ++j)
            correction->radial_params[k][j] = correction->radial_params[0][j];
        correction->vertical_params[k] = correction->vertical_params[0];
        correction->horizontal_params[k] = correction->horizontal_params[0];
    }
}

double robustErrorWidth() {
    return gRobustErrorWidth;
}

// Stores the width as given, without a range test; readScript and readModeLine both reset it to 0
// through here before they read.
void setRobustErrorWidth(double width) {
    gRobustErrorWidth = width;
}

}  // namespace kv
