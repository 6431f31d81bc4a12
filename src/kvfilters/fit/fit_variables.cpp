/*
 * Turns the project's optimize flags, links and lens groups into numbered fitted variables, and
 * moves their values between a vector and the image records. makeLayout gives each image and
 * variable pair a slot, joins the slots that must share a value with a union-find, and makes one
 * variable of each joined set that has a fitted member. The layout's terms tell applyValues which
 * fields a variable writes, while currentValues reads it back from the image it is named after.
 * Layouts keep pointers into the rows of imageVariables(), so those rows have to outlive them.
 */
#include "kvfilters/fit/fit_variables.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

namespace kv::fit {
namespace {

// Central-difference steps: a ten-thousandth of a degree for angles, a
// thousandth of a pixel for shifts, a millionth for the dimensionless rest.
double differenceStep(const ImageVariable& row) {
    switch (row.kind) {
        case VariableKind::Angle:
        case VariableKind::FieldOfView:
            return 1e-4;
        case VariableKind::Radial:
        case VariableKind::TiltScale:
            return 1e-6;
        case VariableKind::Plain:
            break;
    }
    // Plain rows are told apart by their switch: the two shifts are in pixels and need the larger
    // step, while shear and the other plain rows fall through to the small one.
    if (row.onSwitch == VariableSwitch::Horizontal || row.onSwitch == VariableSwitch::Vertical)
        return 1e-3;
    return 1e-6;
}

// Halves the path while climbing, so a lookup also writes to parent: with links 3 to 2 to 1 to 0,
// looking up 3 points it at 1 and returns 0.
int32_t findRoot(std::vector<int32_t>& parent, int32_t s) {
    while (parent[std::size_t(s)] != s) {
        parent[std::size_t(s)] = parent[std::size_t(parent[std::size_t(s)])];
        s = parent[std::size_t(s)];
    }
    return s;
}

// The smaller root wins, so the root of a set is its lowest slot whatever the order of the joins.
// Links that form a ring do no harm, because equal roots are left alone.
void join(std::vector<int32_t>& parent, int32_t a, int32_t b) {
    a = findRoot(parent, a);
    b = findRoot(parent, b);
    if (a != b) parent[std::size_t(std::max(a, b))] = std::min(a, b);
}

}  // namespace

bool isLensVariable(const ImageVariable& row) {
    return row.kind == VariableKind::FieldOfView || row.kind == VariableKind::Radial ||
           row.onSwitch == VariableSwitch::Horizontal || row.onSwitch == VariableSwitch::Vertical ||
           row.onSwitch == VariableSwitch::Shear;
}

void setField(ImageRecord* image, const ImageVariable& row, double value) {
    *row.field(image) = cleanVariable(row.kind, value);
    // Indices 3, 2 and 1 hold a, b and c. With a = 0.01, b = -0.02 and c = 0 the coefficient of r
    // becomes 1.01, which keeps the four summing to 1.
    if (row.kind == VariableKind::Radial) {
        double* radial = image->correction.radial_params[0];
        radial[0] = 1.0 - (radial[3] + radial[2] + radial[1]);
    }
}

Expected<Layout> makeLayout(const ProjectData& project, const std::vector<int32_t>& lensGroups,
                            std::vector<ImageRecord>* images) {
    const int32_t count = project.imageCount;
    if (!lensGroups.empty() && int32_t(lensGroups.size()) != count)
        return invalidInput("Lens groups: " + std::to_string(lensGroups.size()) + " numbers for " +
                            std::to_string(count) + " images");
    const auto rows = imageVariables();
    const int32_t perImage = int32_t(rows.size());
    auto slot = [&](int32_t image, int32_t v) { return image * perImage + v; };
    auto entry = [&](int32_t image, int32_t v) {
        return project.optimize[image].*rows[std::size_t(v)].flag;
    };
    // An entry that is no link, points outside the project or names its own image gives -1, so
    // callers may index with a result of 0 or more.
    auto linkTarget = [&](int32_t image, int32_t v) {
        const int32_t n = entry(image, v) - kVariableLinkBase;
        return n >= 0 && n < count && n != image ? n : -1;
    };

    std::vector<int32_t> parent(std::size_t(count) * std::size_t(perImage));
    std::iota(parent.begin(), parent.end(), 0);
    for (int32_t i = 0; i < count; ++i)
        for (int32_t v = 0; v < perImage; ++v)
            if (const int32_t n = linkTarget(i, v); n >= 0) join(parent, slot(i, v), slot(n, v));
    if (!lensGroups.empty()) {
        std::vector<int32_t> first(std::size_t(count), -1);  // first image of each group number
        for (int32_t i = 0; i < count; ++i) {
            const int32_t g = lensGroups[std::size_t(i)];
            if (g < 0) continue;
            // The lowest image with the same number leads its group, so numbers may be sparse:
            // with groups 4, -1, 4 image 2 joins its lens slots to those of image 0.
            int32_t leader = i;
            for (int32_t k = 0; k < i; ++k)
                if (lensGroups[std::size_t(k)] == g) {
                    leader = k;
                    break;
                }
            for (int32_t v = 0; v < perImage; ++v)
                if (isLensVariable(rows[std::size_t(v)])) join(parent, slot(i, v), slot(leader, v));
        }
    }

    // A set of joined slots is one variable when any of them is fitted; the
    // lowest fitted slot names it and gives its start value.
    std::vector<int32_t> variableOfRoot(parent.size(), -1);
    Layout layout;
    layout.terms.assign(std::size_t(count), {});
    for (int32_t i = 0; i < count; ++i)
        for (int32_t v = 0; v < perImage; ++v) {
            if (entry(i, v) != kVariableFitted) continue;
            const int32_t root = findRoot(parent, slot(i, v));
            // A set fitted in several images still makes one variable; slots are visited in
            // ascending order, so the first hit is the lowest.
            if (variableOfRoot[std::size_t(root)] >= 0) continue;
            variableOfRoot[std::size_t(root)] = int32_t(layout.variables.size());
            layout.variables.push_back(
                {i, &rows[std::size_t(v)], differenceStep(rows[std::size_t(v)]), 0});
        }

    // Start and link values are read from this untouched copy, because the loop overwrites images
    // as it goes and a later image must not pick up a value already replaced.
    std::vector<ImageRecord> given(project.images, project.images + count);
    for (int32_t i = 0; i < count; ++i)
        for (int32_t v = 0; v < perImage; ++v) {
            const ImageVariable& row = rows[std::size_t(v)];
            const int32_t k = variableOfRoot[std::size_t(findRoot(parent, slot(i, v)))];
            if (k >= 0) {
                const Variable& variable = layout.variables[std::size_t(k)];
                layout.terms[std::size_t(i)].push_back({k, &row});
                if (row.kind == VariableKind::FieldOfView)
                    ++layout.variables[std::size_t(k)].hfovImages;
                // Every member of the set starts from the naming image: hfov 50 in image 0 and 52
                // in image 3, joined and both fitted, start at 50 in both.
                setField(&(*images)[std::size_t(i)], row,
                         *row.field(&given[std::size_t(variable.image)]));
                continue;
            }
            // Not fitted: a link takes the value at the end of its chain.
            int32_t source = i;
            // The step bound ends the walk when links form a ring, which has no last image.
            for (int32_t steps = 0; steps < count && linkTarget(source, v) >= 0; ++steps)
                source = linkTarget(source, v);
            if (source != i)
                setField(&(*images)[std::size_t(i)], row, *row.field(&given[std::size_t(source)]));
        }
    // setField restores the sum only where a radial row was written; this pass covers the images
    // whose a, b and c were left as given.
    for (ImageRecord& image : *images) {
        double* radial = image.correction.radial_params[0];
        radial[0] = 1.0 - (radial[3] + radial[2] + radial[1]);
    }
    return layout;
}

std::vector<double> currentValues(const Layout& layout, const std::vector<ImageRecord>& images) {
    std::vector<double> x;
    x.reserve(layout.variables.size());
    for (const Variable& v : layout.variables) {
        // field() hands out a writable pointer, so the value is read from a copy of the const
        // record.
        ImageRecord image = images[std::size_t(v.image)];
        x.push_back(*v.row->field(&image));
    }
    return x;
}

void applyValues(const Layout& layout, const std::vector<double>& x,
                 std::vector<ImageRecord>* images) {
    // x needs one entry per layout variable. Cleaning happens on the way into the image, so a
    // field may hold another number than x does, such as an angle brought back into range.
    for (std::size_t i = 0; i < layout.terms.size(); ++i)
        for (const ImageTerm& t : layout.terms[i])
            setField(&(*images)[i], *t.row, x[std::size_t(t.variable)]);
}

}  // namespace kv::fit
