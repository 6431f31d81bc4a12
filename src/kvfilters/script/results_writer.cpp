/*
 * Builds the text report of a finished optimization and writes it to the script file. The report
 * is the script itself, an end line "*", the optimizer's summary, the panorama, a block for each
 * image and then the control point distances. The text is assembled completely in memory before
 * the file is touched, so a failure while building leaves the file as it was. Distances come from
 * the caller's function and from pointDistance; both take only a point number, so they must
 * already refer to the same project as the one passed in.
 */
#include "kvfilters/script/results_writer.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <vector>

#include "kvfilters/core/services.h"
#include "kvfilters/core/transform_stack.h"
#include "kvfilters/geometry/stack_builders.h"
#include "kvfilters/platform/text_file.h"
#include "kvfilters/script/c_locale.h"
#include "kvfilters/script/error_function.h"
#include "kvfilters/script/image_variables.h"
#include "kvfilters/script/script_codes.h"

namespace kv {
namespace {

void appendf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Formats into a stack buffer first and goes to the heap only when the result, with its NUL,
// exceeds 512 characters. A formatting error appends nothing.
void appendf(std::string* out, const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so a second pass for long text needs its own copy, and
    // each way out has to end that copy.
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return;
    }
    if (std::size_t(length) < sizeof small) {
        out->append(small, std::size_t(length));
    } else {
        std::vector<char> big(std::size_t(length) + 1);
        std::vsnprintf(big.data(), big.size(), format, again);
        out->append(big.data(), std::size_t(length));
    }
    va_end(again);
}

// For these variables an entry of kVariableLinkBase or more names another image whose value is
// shared; mark treats the rest without that case.
bool isLensVariable(const ImageVariable& v) {
    return v.kind == VariableKind::FieldOfView || v.kind == VariableKind::Radial;
}

// '*' for an optimized value, 'p' for a preset one.
char mark(const ProjectData* project, int32_t image, const char* name) {
    const ImageVariable* v = nullptr;
    for (const ImageVariable& row : imageVariables())
        if (std::string_view(row.name) == name) v = &row;
    // name has to match a row of imageVariables(), because v is dereferenced from here on. Its
    // flag is a pointer to member that picks the variable's entry in the image's optimize record.
    const int32_t entry = project->optimize[image].*v->flag;
    bool optimized = entry != kVariableKept;
    if (isLensVariable(*v) && entry >= kVariableLinkBase) {
        const int32_t n = entry - kVariableLinkBase;
        // A linked value counts as optimized only if the image it points to is itself fitted:
        // kVariableLinkBase + 2 looks at image 2. The range test comes first so that optimize is
        // not read past imageCount, and a link to another link is not followed but gives 'p'.
        optimized = n < project->imageCount && project->optimize[n].*v->flag == kVariableFitted;
    }
    return optimized ? '*' : 'p';
}

void appendImage(std::string* out, const ProjectData* project, int32_t i) {
    const ImageRecord& image = project->images[i];
    const CorrectPrefs& c = image.correction;
    // The polynomial is stored by rising power, so a, b and c come from indices 3, 2 and 1.
    const double a = c.radial_params[0][3], b = c.radial_params[0][2], cc = c.radial_params[0][1];
    const double d = c.horizontal_params[0], e = c.vertical_params[0];
    auto m = [&](const char* name) { return mark(project, i, name); };

    appendf(out, "# Image No %d:\n", i);
    appendf(out,
            "# Yaw:  %g deg (%c) Pitch:  %g deg (%c) \n"
            "# Roll:   %g deg (%c) HFov:   %g deg (%c)\n"
            "# Polynomial Coefficients: a   %f (%c); b   %f (%c); c   %f (%c)\n"
            "# Horizontal Shift: %f (%c)   Vertical Shift:  %f (%c)\n"
            "# TiltX: %f (%c)   TiltY:  %f (%c)\n"
            "# TiltZ: %f (%c)   TiltScale:  %f (%c)\n"
            "# TransX: %f (%c)   TransY:  %f (%c)\n"
            "# TransZ: %f (%c)   \n"
            "# Test P0: %f (%c)   Test P1:  %f (%c)\n"
            "# Test P2: %f (%c)   Test P3:  %f (%c)\n",
            image.yaw, m("yaw"), image.pitch, m("pitch"), image.roll, m("roll"), image.hfov,
            m("hfov"), a, m("a"), b, m("b"), cc, m("c"), d, m("d"), e, m("e"), c.tilt_x,
            m("tiltXopt"), c.tilt_y, m("tiltYopt"), c.tilt_z, m("tiltZopt"), c.tilt_scale,
            m("tiltScaleOpt"), c.trans_x, m("transXopt"), c.trans_y, m("transYopt"), c.trans_z,
            m("transZopt"), c.test_params[0], m("testP0opt"), c.test_params[1], m("testP1opt"),
            c.test_params[2], m("testP2opt"), c.test_params[3], m("testP3opt"));
    // The remaining coefficient is derived so that all four add up to 1: a = 0.01, b = -0.02, c =
    // 0.005 give 1.005.
    if (m("a") == '*' || m("b") == '*' || m("c") == '*')
        appendf(out, "# 4th polynomial coefficient: %g\n", 1.0 - (a + b + cc));

    out->append("# Command for Panorama Creation: \n");
    // Unlike the lines above, this one has no "#". The groups after the field of view appear only
    // when their correction is switched on, and each ends in a space so that the next can follow
    // directly.
    appendf(out, "o f%d r%g p%g y%g v%g ", imageCodeOfProjection(image.format), image.roll,
            image.pitch, image.yaw, image.hfov);
    if (c.radial) appendf(out, "a%f b%f c%f ", a, b, cc);
    if (c.shear) appendf(out, "g%f t%f ", c.shear_x, c.shear_y);
    if (c.tilt)
        appendf(out, "TiX%f TiY%f TiZ%f TiS%f ", c.tilt_x, c.tilt_y, c.tilt_z, c.tilt_scale);
    if (c.trans) appendf(out, "TrX%f TrY%f TrZ%f ", c.trans_x, c.trans_y, c.trans_z);
    if (c.test)
        appendf(out, "Te0%f Te1%f Te2%f Te3%f ", c.test_params[0], c.test_params[1],
                c.test_params[2], c.test_params[3]);
    const PixelRect& s = image.selection;
    // A rectangle with right and bottom both 0 counts as no selection, whatever left and top hold.
    const bool selected = s.bottom != 0 || s.right != 0;
    // The frame options are written only without a selection; with one, cut_frame instead decides
    // between the C and S forms further down.
    if (c.cut_frame && !selected) {
        if (c.frame_border != 0)
            appendf(out, "m%d ", c.frame_border);
        else
            appendf(out, "mx%d my%d ", c.frame_width, c.frame_height);
    }
    if (c.horizontal) appendf(out, "d%f ", d);
    if (c.vertical) appendf(out, "e%f ", e);
    if (c.correction_mode & 4) out->append("o ");
    if (selected)
        appendf(out, c.cut_frame ? " C%ld,%ld,%ld,%ld " : " S%ld,%ld,%ld,%ld ", long(s.left),
                long(s.right), long(s.top), long(s.bottom));
    appendf(out, "u%d ", project->stitch.feather);
    // With three images and a loadBuffer named b the lines get "-b", "+b -b" and "+b". A single
    // image takes the first branch and gets "-b" alone. When saveBuffer has a name, no buffer
    // option is written.
    if (project->stitch.saveBuffer[0] == '\0') {
        const char* buffer = project->stitch.loadBuffer;
        if (i == 0)
            appendf(out, "-%s ", buffer);
        else if (i == project->imageCount - 1)
            appendf(out, "+%s ", buffer);
        else
            appendf(out, "+%s -%s ", buffer, buffer);
    }
    out->append("\n\n");
}

void appendControlPoints(std::string* out, ProjectData* project, DistanceFunction distanceSquared) {
    out->append("\n");
    out->append("# ==========================================================================\n");
    out->append(
        "# Control Points: Distance between desired and fitted Position (in \"Pixels\")\n\n");
    // The function returns squares, so the root is taken here. This list covers points of every
    // type, the "C" lines below only normal ones.
    for (int32_t j = 0; j < project->pointCount; ++j)
        appendf(out, "# Control Point No %d:  %g\n", j, std::sqrt(distanceSquared(j)));
    const ImageRecord& pano = project->pano;
    for (int32_t j = 0; j < project->pointCount; ++j) {
        const ControlPoint& point = project->points[j];
        if (point.type != kPointNormal) continue;
        double D = 0.0, components[2] = {0.0, 0.0}, X[2], Y[2];
        pointDistance(j, &D, components);
        if (panoPixelPositions(j, X, Y, project) != 0) continue;
        bool inside = true;
        // Both positions must lie in the panorama, or neither line is written. A NaN coordinate
        // fails the comparisons and counts as outside.
        for (int k = 0; k < 2; ++k)
            inside =
                inside && X[k] >= 0.0 && X[k] < pano.width && Y[k] >= 0.0 && Y[k] < pano.height;
        if (!inside) continue;
        // The midpoint serves as the common target of both lines: X of 100 and 104 give 102 in
        // each, and D, Dx and Dy are repeated unchanged.
        const double meanX = (X[0] + X[1]) / 2.0, meanY = (Y[0] + Y[1]) / 2.0;
        for (int k = 0; k < 2; ++k)
            appendf(out, "C i%d c%d  x%g y%g X%g Y%g  D%g Dx%g Dy%g\n", point.image[k], j, X[k],
                    Y[k], meanX, meanY, D, components[0], components[1]);
    }
}

}  // namespace

int32_t buildOptimizerReport(const char* script, ProjectData* project,
                             DistanceFunction distanceSquared, std::string* text) {
    // Keeps the decimal point a "." in all numbers, whatever locale the program runs in, so that
    // the commands in the report stay readable as a script.
    ScopedCLocale locale;
    try {
        std::string out;
        // Only an estimate to avoid repeated growth; a longer report still fits because the string
        // grows as needed.
        out.reserve(std::char_traits<char>::length(script) + 2000 +
                    1000 * std::size_t(project->imageCount) +
                    200 * std::size_t(project->pointCount));
        // The end line follows the script's last line; a script that already
        // ends with a line feed gets no empty line before it, so that each
        // optimization of the same script writes the same file.
        out.append(script);
        // The test for an empty script has to come first, since back() on an empty string is
        // undefined. "v" and "v\n" both lead to "v\n*\n\n".
        if (*script != '\0' && out.back() != '\n') out.append("\n");
        out.append("*\n\n");
        out.append("# ====================================================================\n");
        out.append("# Output  generated by Kestrova\n\n");
        if (project->summary) out.append(project->summary);
        const ImageRecord& pano = project->pano;
        out.append("\n# Panorama description\n");
        appendf(&out, "# p f%d w%ld h%ld v%g n\"%s\"\n\n", panoramaCodeOfProjection(pano.format),
                long(pano.width), long(pano.height), pano.hfov, pano.name);
        out.append("# Parameters for Each Input Image:\n");
        out.append("# (*) - optimized         (p) - preset \n\n");
        for (int32_t i = 0; i < project->imageCount; ++i) appendImage(&out, project, i);
        // Without control points distanceSquared is not called at all.
        if (project->pointCount > 0) appendControlPoints(&out, project, distanceSquared);
        *text = std::move(out);
    } catch (const std::exception&) {
        // *text is assigned only after the last append, so the caller's string is untouched when
        // this branch is reached by a failed append.
        errorBox("Not enough memory to create resultfile");
        return -1;
    }
    return 0;
}

int32_t writeOptimizerReport(const char* script, const char* scriptFile, ProjectData* project,
                             DistanceFunction distanceSquared, int32_t showFile) {
    std::string text;
    // A failed build has already shown its message, so nothing more is reported here.
    if (buildOptimizerReport(script, project, distanceSquared, &text) != 0) return -1;
    if (writeTextFile(text.c_str(), scriptFile, showFile == 1 ? 1 : 0) != 0) {
        errorBox("Could not write results to scriptfile");
        return -1;
    }
    return 0;
}

// Gives pixel coordinates counted from the panorama's first column and row, whereas mapPixel gives
// centred ones. It also uses the stack as SetInvMakeParams builds it, without the exact inverses
// of measureStack. X and Y are not written when -1 is returned.
int32_t panoPixelPositions(int32_t j, double X[2], double Y[2], ProjectData* project) {
    if (j < 0 || j >= project->pointCount) return -1;
    const ControlPoint& point = project->points[j];
    for (int k = 0; k < 2; ++k)
        if (point.image[k] < 0 || point.image[k] >= project->imageCount) return -1;
    ImageRecord& pano = project->pano;
    for (int k = 0; k < 2; ++k) {
        ImageRecord* image = &project->images[point.image[k]];
        TransformStep stack[kStackEntries];
        TransformParams params{};
        // The stack refers to params, image and pano, so it is built anew for each of the two
        // images and used while all of them are alive.
        SetInvMakeParams(stack, &params, image, &pano, 0);
        double x = 0.0, y = 0.0;
        execStack(point.x[k] - (image->width * 0.5 - 0.5), point.y[k] - (image->height * 0.5 - 0.5),
                  &x, &y, stack);
        // Undoes the centring: in a panorama 1000 pixels wide a centred 0 becomes 499.5.
        X[k] = x + pano.width * 0.5 - 0.5;
        Y[k] = y + pano.height * 0.5 - 0.5;
    }
    return 0;
}

}  // namespace kv
