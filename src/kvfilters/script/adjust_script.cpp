/*
 * Turns one image line of a script, together with the script's panorama and mode lines, into an
 * AdjustPrefs record. loadAdjustScript allocates the record and calls readAdjust, which sends each
 * line to its parser through readLines, then marks the image line it used and writes the text
 * back. Image tokens are parsed into copies, so a refused line leaves the caller's values alone.
 * When the image line asks for morphing, the file is read a second time and its points are
 * collected, framed, triangulated and listed at both positions. That second reading depends on the
 * mark being in the file already, because the number of marks tells which image line is in use.
 */
#include "kvfilters/script/adjust_script.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "kvfilters/core/services.h"
#include "kvfilters/geometry/morph.h"
#include "kvfilters/platform/text_file.h"
#include "kvfilters/script/c_locale.h"
#include "kvfilters/script/image_variables.h"
#include "kvfilters/script/script_codes.h"
#include "kvfilters/script/script_parser.h"
#include "kvfilters/script/script_words.h"

namespace kv {
namespace {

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

constexpr const char* kValueMessage = "Syntax error in script: Could read value for variable";
constexpr const char* kNoImageLine =
    "Syntax error in scriptfile (readAdjust). It contains no 'o' line";
// Set by a bare "o" token within an image line and tested by loadAdjustScript once the script has
// been read.
constexpr int32_t kMorphBit = 4;
// Replaces the kind letter in place, so marking never changes the length of the text. readLines
// has no case for it and so passes over a marked line.
constexpr char kUsedMark = '!';

// The text comes from std::malloc, so it has to go back through std::free and not delete.
struct TextDeleter {
    void operator()(char* text) const { std::free(text); }
};
using Text = std::unique_ptr<char, TextDeleter>;

// ---------------------------------------------------------------------------
// Image lines

enum class CropKind { None, Selection, Crop, Frame };

// A word as long as the array is refused too, because the terminator needs a byte: 255 characters
// fit, 256 do not. A refused word leaves the field untouched.
bool copyWord(const Word& word, char (&field)[256]) {
    if (word.size() >= sizeof field) return false;
    std::memcpy(field, word.begin, word.size());
    field[word.size()] = '\0';
    return true;
}

// The three-letter tokens "Te?", "Ti?", "Tr?" at p (p[0] is 'T'); null after
// reporting.
const ImageVariable* findLongToken(const char* p) {
    const char second = p[1];
    if (second != 'e' && second != 'i' && second != 'r') {
        errorBox("Unkonwn parameter T%c in script", shown(second));
        return nullptr;
    }
    // Readable because p[1] was e, i or r and so not the terminator. A line end here is kept out
    // of the lookup, so a name cut short is reported as unknown.
    const char third = p[2];
    const ImageVariable* variable =
        isLineEnd(third) ? nullptr : findImageVariable(std::string_view(p, 3));
    if (!variable) {
        if (second == 'e')
            errorBox("Unknown variable name Te%c in script", shown(third));
        else
            errorBox("Unknown variable name Ti%c in script", shown(third));
    }
    return variable;
}

// A token method moves *p past what it consumed and returns true, or returns false after a report,
// which ends read. One object serves one line, since crop_ remembers the first crop kind and is
// never reset.
class ImageLineReader {
  public:
    ImageLineReader(ImageRecord* image, StitchOptions* stitch) : image_(image), stitch_(stitch) {}

    int32_t read(const char* p) {
        while (!isLineEnd(*p)) {
            if (!token(&p)) return -1;
        }
        return 0;
    }

  private:
    bool failValue() {
        errorBox("%s", kValueMessage);
        return false;
    }

    // letters is the length of the token's name, so the value starts right behind it: 1 for "v90",
    // 3 for "TiX5". A variable whose correction has a switch turns it on whatever the value, so
    // "a0" still switches its correction on.
    bool variable(const ImageVariable& v, const char** p, std::size_t letters) {
        const Word word = readWord(*p + letters);
        double value = 0.0;
        if (!parseDouble(word, &value)) return failValue();
        *v.field(image_) = value;
        if (int32_t* on = correctionSwitch(&image_->correction, v.onSwitch)) *on = 1;
        *p = word.next;
        return true;
    }

    bool integer(const char** p, std::size_t letters, int32_t* out) {
        const Word word = readWord(*p + letters);
        if (!parseLong(word, out)) return failValue();
        *p = word.next;
        return true;
    }

    // A crop token of kind: taken when the line has no kind yet or this one.
    bool cropAllowed(CropKind kind, const char* name) {
        if (crop_ == CropKind::None || crop_ == kind) {
            crop_ = kind;
            return true;
        }
        // Only a notice: rectangle and frame return true after it, so the rest of the line is
        // still read.
        errorBox("Contradictory cropping specified. %s cropping ignored\n", name);
        return false;
    }

    bool rectangle(const char** p, bool cut) {
        const Word word = readWord(*p + 1);
        *p = word.next;
        // The position has already moved past the word, so a contradictory token is skipped whole
        // and its numbers are not even parsed.
        if (!cropAllowed(cut ? CropKind::Crop : CropKind::Selection, cut ? "C" : "S")) return true;
        int32_t v[4];
        if (!script::parseFourLongs(word, v)) return failValue();
        // The order is left, right, top, bottom, not corner by corner: "S10,200,20,100" selects
        // columns from 10 to 200 and rows from 20 to 100.
        image_->selection.left = v[0];
        image_->selection.right = v[1];
        image_->selection.top = v[2];
        image_->selection.bottom = v[3];
        if (cut) image_->correction.cut_frame = 1;
        return true;
    }

    bool frame(const char** p) {
        const char which = (*p)[1];
        // "mx5" has two letters before its value, "m5" only one; in the second case which is the
        // digit 5 and selects the border below.
        const std::size_t letters = which == 'x' || which == 'y' ? 2 : 1;
        const Word word = readWord(*p + letters);
        int32_t value = 0;
        if (!parseInt(word, &value)) return failValue();
        *p = word.next;
        // Zero is tested first, so "m0" does not fix the crop kind and an "S" or "C" later on the
        // line is still taken.
        if (value == 0 || !cropAllowed(CropKind::Frame, "M")) return true;
        CorrectPrefs& correction = image_->correction;
        correction.cut_frame = 1;
        if (which == 'x')
            correction.frame_width = value;
        else if (which == 'y')
            correction.frame_height = value;
        else
            correction.frame_border = value;
        return true;
    }

    bool wordInto(const char** p, char (&field)[256]) {
        const Word word = readWord(*p + 1);
        if (!copyWord(word, field)) return failValue();
        *p = word.next;
        return true;
    }

    bool token(const char** p) {
        const char c = **p;
        switch (c) {
            case ' ':
            case '\t':
            case '\r':
                ++*p;
                return true;
            case 'T': {
                const ImageVariable* v = findLongToken(*p);
                return v && variable(*v, p, 3);
            }
            case 'w':
                return integer(p, 1, &image_->width);
            case 'h':
                return integer(p, 1, &image_->height);
            case 'f':
                if (!integer(p, 1, &image_->format)) return false;
                // The results writer's "o" lines carry script image codes. The
                // one code that is not its own projection number (19, the
                // equisolid fisheye) stands for that projection: projection 19
                // is no image format, so nothing else can be meant.
                if (const ScriptImageCode* code = findScriptImageCode(image_->format))
                    image_->format = code->projection;
                // Tests the format after the table lookup, so it is the projection number that
                // decides and not the code as written.
                if (image_->format == 1 || image_->format == 4)
                    image_->correction.correction_mode |= 1;
                return true;
            case 'n':
                return wordInto(p, image_->name);
            case 'S':
            case 'C':
                return rectangle(p, c == 'C');
            case 'm':
                return frame(p);
            // Takes no value, so only the letter is consumed. The kind letter of an "o" line never
            // gets here, because the tokens start behind it.
            case 'o':
                image_->correction.correction_mode |= kMorphBit;
                ++*p;
                return true;
            case '+':
                return wordInto(p, stitch_->loadBuffer);
            case '-':
                return wordInto(p, stitch_->saveBuffer);
            case 's':
                return integer(p, 1, &stitch_->blendMode);
            // The number is thrown away but must still parse; a malformed one fails the line.
            case 'u': {
                int32_t ignored = 0;
                return integer(p, 1, &ignored);
            }
            case 'K':
            case 'V':
                *p = readWord(*p + 1).next;
                return true;
            default:
                break;
        }
        // The table is asked last, so a letter with a case above never reaches it. A new
        // one-letter variable must not reuse one of those letters.
        if (const ImageVariable* v = findImageVariable(std::string_view(*p, 1)))
            return variable(*v, p, 1);
        std::fputs("REturning...........\n", stdout);
        errorBox("Illegal token in adjust line [%c]  rest of line [%s]", c, restOfLine(*p).c_str());
        return false;
    }

    ImageRecord* image_;
    StitchOptions* stitch_;
    CropKind crop_ = CropKind::None;
};

// Makes the four coefficients add up to 1, so that a radius of 1 maps to itself. With a = 0.1, b =
// 0 and c = -0.05 the result is 1 - 0.05 = 0.95; with all three zero it is 1.
void setRadialConstant(CorrectPrefs* correction) {
    const double* k = correction->radial_params[0];
    correction->radial_params[0][0] = 1.0 - (k[3] + k[2] + k[1]);
}

// ---------------------------------------------------------------------------
// The whole script

void setResamplingDefaults(GeneralPrefs* general) {
    // Set before the script is read, so that the values of an "m" line replace them.
    general->interpolator = 2;
    general->gamma = 1.0;
    general->fastTransform = 0;
}

// A line of exactly kMaxScriptLine characters still passes. The callers test this before parsing,
// so an overlong line never reaches a token reader.
bool tooLong(const Line& line) {
    return line.length() > std::size_t(kMaxScriptLine);
}

int32_t readPanorama(const Line& line, AdjustPrefs* prefs) {
    ImageRecord& pano = prefs->pano;
    // Set again for each "p" line, so neither value carries over from an earlier one.
    pano.format = 2;
    pano.hfov = 360.0;
    if (tooLong(line) || readPanoLine(&pano, &prefs->stitch, line.start + 1) != 0) {
        errorBox("Syntax error in line %d", line.number);
        return -1;
    }
    // A failure here is passed on as it is, without the "Syntax error in line" message added
    // above.
    return settlePanoramaProjection(&pano);
}

// The image line in use (o or i) of the script's text, by the rules of
// readAdjust; 0 or -1 after reporting.
int32_t readLines(char* text, AdjustPrefs* prefs, GeneralPrefs* general, bool* usedO, bool* usedI) {
    LineCursor lines(text);
    Line line;
    while (lines.next(&line)) {
        const char kind = *line.start;
        const char* tokens = line.start + 1;
        switch (kind) {
            case 'o':
            case 'i': {
                // Lines passed over here are not parsed, so errors in them do not matter. With the
                // lines i, o, o the first "o" is read over the values of the "i" line and the
                // second is skipped; usedO then makes readAdjust mark an "o" line.
                if (*usedO || (kind == 'i' && *usedI)) break;
                if (tooLong(line) || readImageLine(&prefs->image, &prefs->stitch, tokens) != 0) {
                    errorBox(kind == 'o' ? "Syntax error parsing o-line %d (%s)"
                                         : "Syntax error in i-line %d (%s)",
                             line.number, line.text().c_str());
                    return -1;
                }
                (kind == 'o' ? *usedO : *usedI) = true;
                break;
            }
            case 'p':
                if (readPanorama(line, prefs) != 0) return -1;
                break;
            case 'm':
                if (tooLong(line) || readModeLine(general, tokens) != 0) {
                    errorBox("Syntax error in m-line %d (%s)", line.number, line.text().c_str());
                    return -1;
                }
                break;
            // Marked image lines and "C" lines end up here; readMorphPoints reads the latter on
            // its own pass.
            default:
                break;
        }
    }
    return 0;
}

// Calls f with the first character of every line of text.
template <typename Text, typename F>
void forEachLineStart(Text* text, F f) {
    // Empty lines are visited as well, with their newline as first character. f may overwrite that
    // character, as the scan for the line's end starts only afterwards. Empty text gives no call,
    // and a final newline does not start another line.
    for (Text* p = text; *p;) {
        f(p);
        while (*p && *p != '\n') ++p;
        if (*p) ++p;
    }
}

// Marks the first line that begins with used; when none is left, the cycle
// starts over and every mark becomes used again.
void markUsedLine(char* text, char used) {
    // With two "o" lines the first run leaves "!", "o" and stops, since one is left. The second
    // run marks the other, finds none left and turns both back into "o". A script with a single
    // line is marked and unmarked in the same call, so its text comes out unchanged.
    bool marked = false, more = false;
    forEachLineStart(text, [&](char* p) {
        if (*p != used) return;
        if (marked) {
            more = true;
            return;
        }
        *p = kUsedMark;
        marked = true;
    });
    if (more) return;
    forEachLineStart(text, [&](char* p) {
        if (*p == kUsedMark) *p = used;
    });
}

int32_t countLinesBeginningWith(const char* text, char kind) {
    int32_t count = 0;
    forEachLineStart(text, [&](const char* p) { count += *p == kind; });
    return count;
}

// ---------------------------------------------------------------------------
// Morph triangles

// The project that the morph triangles are built in: two images and the
// panorama, all the panorama's description; points and triangles are freed
// when it goes.
struct MorphProject {
    ImageRecord images[2];
    ProjectData project{};

    explicit MorphProject(const ImageRecord& pano) {
        images[0] = pano;
        images[1] = pano;
        project.images = images;
        project.imageCount = 2;
        project.pano = pano;
    }
    ~MorphProject() {
        // Both pointers start out null, so leaving early, before points or triangles exist, is
        // fine.
        std::free(project.points);
        std::free(project.triangles);
    }
    // A copy would free the same arrays twice, and its project.images would still point into the
    // first object.
    MorphProject(const MorphProject&) = delete;
    MorphProject& operator=(const MorphProject&) = delete;
};

// Each early return leaves the lists in prefs unset, so the caller gets a usable record without
// triangles. prefs->pano must have been read before, as it gives the size of the project.
void buildMorphTriangles(AdjustPrefs* prefs, const char* scriptFile) {
    const Text text(readTextFile(scriptFile));
    if (!text) return;
    // The line just used is the last one marked, so its number is the count of marks less one:
    // "!", "!", "o" gives 1. After the last line of a cycle the marks are gone, and the number
    // falls back to the last "o" line: three of them give 2.
    int32_t lineNumber = countLinesBeginningWith(text.get(), kUsedMark) - 1;
    if (lineNumber < 0) lineNumber = countLinesBeginningWith(text.get(), 'o') - 1;

    MorphProject morph(prefs->pano);
    ProjectData* project = &morph.project;
    if (readMorphPoints(text.get(), project, lineNumber) <= 0) return;
    // The frame points have to be added before triangulating, or the triangles would cover only
    // the area between the script's own points.
    if (addFramePoints(project) != 0 || triangulate(project, 1) != 0) return;
    if (project->triangleCount <= 0) return;
    orientPoints(project, 1);
    double* start = nullptr;
    double* end = nullptr;
    const int32_t count = morphTriangles(project, 1, 0, &start);
    // The two lists are paired by index, so they are kept only when both passes wrote the same
    // number of triangles. A list that was not made is null, which std::free accepts.
    if (count <= 0 || morphTriangles(project, 1, 1, &end) != count) {
        std::free(start);
        std::free(end);
        return;
    }
    // Ownership of both lists passes to prefs here; releaseAdjustScript frees them.
    prefs->morphCount = count;
    prefs->morphStart = start;
    prefs->morphEnd = end;
}

}  // namespace

AdjustPrefs* loadAdjustScript(const char* scriptFile) {
    AdjustPrefs* prefs = static_cast<AdjustPrefs*>(std::calloc(1, sizeof(AdjustPrefs)));
    if (!prefs) {
        errorBox("Error processing script file");
        return nullptr;
    }
    setAdjustDefaults(prefs);
    GeneralPrefs general{};
    general.magic = kGeneralPrefsMagic;
    setResamplingDefaults(&general);
    if (readAdjust(prefs, scriptFile, 1, &general) != 0) {
        errorBox("Error processing script file");
        // Freeing the record alone is enough, because the morph lists are built only after
        // readAdjust succeeds.
        std::free(prefs);
        return nullptr;
    }
    // readLines puts "m" values into general and not into the record, so they have to be carried
    // over here.
    prefs->interpolator = general.interpolator;
    prefs->gamma = general.gamma;
    prefs->fastTransform = general.fastTransform;
    // Has to follow readAdjust, which has written the mark that the line number is worked out
    // from. A failure in it does not fail the load.
    if (prefs->image.correction.correction_mode & kMorphBit) buildMorphTriangles(prefs, scriptFile);
    return prefs;
}

void releaseAdjustScript(AdjustPrefs* prefs) {
    if (!prefs) return;
    std::free(prefs->morphStart);
    std::free(prefs->morphEnd);
    std::free(prefs);
}

int32_t readAdjust(AdjustPrefs* prefs, const char* scriptFile, int32_t rotate,
                   GeneralPrefs* general) {
    // Keeps "1.5" readable where the user's locale has a decimal comma. readImageLine and
    // readMorphPoints set it themselves too, as they can be called on their own.
    ScopedCLocale locale;
    setAdjustDefaults(prefs);
    const Text text(readTextFile(scriptFile));
    if (!text) return -1;
    if (text.get()[0] == '\0') {
        errorBox("%s", kNoImageLine);
        return -1;
    }
    bool usedO = false, usedI = false;
    if (readLines(text.get(), prefs, general, &usedO, &usedI) != 0) return -1;
    if (!usedO && !usedI) {
        errorBox("%s", kNoImageLine);
        return -1;
    }
    // Reached only when the whole text has parsed, so an error in a later line leaves the script
    // unmarked and the next run meets the same image line. With rotate 0 the file is not written.
    if (rotate != 0) {
        markUsedLine(text.get(), usedO ? 'o' : 'i');
        if (writeTextFile(text.get(), scriptFile, 0) != 0) {
            errorBox("Could not write scriptfile");
            return -1;
        }
    }
    return 0;
}

int32_t readImageLine(ImageRecord* image, StitchOptions* stitch, const char* tokens) {
    ScopedCLocale locale;
    ImageRecord i = *image;
    StitchOptions s = *stitch;
    ImageLineReader reader(&i, &s);
    if (reader.read(tokens) != 0) return -1;
    // Waits for the end of the line, because a, b and c may come in any order.
    setRadialConstant(&i.correction);
    copyChannelZero(&i.correction);
    computeRadiusLimits(&i.correction);
    *image = i;
    *stitch = s;
    return 0;
}

int32_t readMorphPoints(const char* text, ProjectData* morph, int32_t lineNumber) {
    ScopedCLocale locale;
    // Cleared first, so each return before the final assignment leaves morph without points.
    morph->points = nullptr;
    morph->pointCount = 0;
    // Lines are only read here; the cursor walks a text it does not change.
    char* walk = const_cast<char*>(text);
    // Counts the "C" lines of all image lines as an upper limit, so the second pass can fill the
    // array without growing it.
    int32_t lines = 0;
    {
        LineCursor cursor(walk);
        Line line;
        while (cursor.next(&line)) lines += *line.start == 'C';
    }
    if (lines == 0) return 0;
    ControlPoint* points =
        static_cast<ControlPoint*>(std::calloc(std::size_t(lines), sizeof(ControlPoint)));
    if (!points) {
        errorBox("Not enough memory");
        return -1;
    }
    int32_t count = 0;
    // Lives across the lines and only its type is reset, so a field that readControlPoint does not
    // write keeps its value from the line before.
    ControlPoint point{};
    LineCursor cursor(walk);
    Line line;
    while (cursor.next(&line)) {
        if (*line.start != 'C') continue;
        point.type = kPointNormal;
        // Parsed before the image number is compared, so a bad "C" line fails the call even when
        // it belongs to another image line.
        if (readControlPoint(&point, line.start + 1) != 0) {
            errorBox("Syntax error in line %d", line.number);
            std::free(points);
            return -1;
        }
        if (point.image[0] != lineNumber) continue;
        points[count] = point;
        // The script's line number has done its work; from here on 0 and 1 stand for the two
        // images of the morph project.
        points[count].image[0] = 0;
        points[count].image[1] = 1;
        ++count;
    }
    if (count == 0) {
        std::free(points);
        return 0;
    }
    // Gives back the room of points that belong to other lines. If shrinking fails, the old block
    // is still valid and is kept. count is at least 1 here, so the new size is never zero.
    if (count < lines) {
        if (void* fitted = std::realloc(points, std::size_t(count) * sizeof(ControlPoint)))
            points = static_cast<ControlPoint*>(fitted);
    }
    morph->points = points;
    morph->pointCount = count;
    return count;
}

int32_t addFramePoints(ProjectData* morph) {
    // Taken as double so that the multiples below cannot overflow an integer. A panorama of 1000 x
    // 500 gets corners from (-9000, -4500) to (10000, 5000).
    const double w = morph->pano.width, h = morph->pano.height;
    const double corners[4][2] = {
        {-9 * w, -9 * h}, {10 * w, -9 * h}, {-9 * w, 10 * h}, {10 * w, 10 * h}};
    const std::size_t count = std::size_t(morph->pointCount) + 4;
    // Held apart from morph->points until it is known to be good, so a failure loses nothing. With
    // no points yet, std::realloc simply allocates.
    void* grown = std::realloc(morph->points, count * sizeof(ControlPoint));
    if (!grown) {
        errorBox("Not enough memory");
        return -1;
    }
    morph->points = static_cast<ControlPoint*>(grown);
    for (const auto& corner : corners) {
        ControlPoint& p = morph->points[morph->pointCount++];
        p.image[0] = 0;
        p.image[1] = 1;
        // Both positions are the same, so the outer corners do not move between the start and end
        // lists.
        p.x[0] = p.x[1] = corner[0];
        p.y[0] = p.y[1] = corner[1];
        p.type = kPointNormal;
    }
    return 0;
}

int32_t morphTriangles(const ProjectData* morph, int32_t k, int32_t s, double** list) {
    *list = nullptr;
    // Returns -1 without a message, unlike the failed allocation below.
    if (k < 0 || k >= morph->imageCount) return -1;
    if (morph->triangleCount <= 0) return 0;
    // Sized for the triangles of all images, since the number that belong to image k is known only
    // after the loop.
    double* corners =
        static_cast<double*>(std::malloc(std::size_t(morph->triangleCount) * 6 * sizeof(double)));
    if (!corners) {
        errorBox("Not enough memory");
        return -1;
    }
    // Puts the origin midway between the first and last pixel: a width of 1000 gives 499.5, so
    // pixel 0 lies at -499.5 and pixel 999 at 499.5.
    const double cx = morph->images[k].width * 0.5 - 0.5;
    const double cy = morph->images[k].height * 0.5 - 0.5;
    const double w1 = s, w0 = 1.0 - s;
    int32_t written = 0;
    for (int32_t t = 0; t < morph->triangleCount; ++t) {
        const Triangle& triangle = morph->triangles[t];
        if (triangle.image != k) continue;
        bool valid = true;
        // Checks all three indices before a point is read through them; a triangle that fails is
        // left out and not reported.
        for (int32_t v : triangle.vertex) valid = valid && v >= 0 && v < morph->pointCount;
        if (!valid) continue;
        // Indexed by written and not by t, so skipped triangles leave no gaps in the list.
        double* out = corners + 6 * written;
        for (int v = 0; v < 3; ++v) {
            const ControlPoint& p = morph->points[triangle.vertex[v]];
            // For x positions 100 and 120 and a width of 1000, s = 0 gives 100 - 499.5 = -399.5
            // and s = 1 gives 120 - 499.5 = -379.5.
            out[2 * v] = w0 * p.x[0] + w1 * p.x[1] - cx;
            out[2 * v + 1] = w0 * p.y[0] + w1 * p.y[1] - cy;
        }
        ++written;
    }
    // Frees the unused block, so a result of 0 goes with a null list and leaves the caller nothing
    // to release.
    if (written == 0) {
        std::free(corners);
        return 0;
    }
    *list = corners;
    return written;
}

}  // namespace kv
