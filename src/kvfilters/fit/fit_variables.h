// The fitter's variables: which image fields a fitted value writes, after the
// project's links and the caller's lens groups are joined, and how a value
// goes into an image (fitter.h describes the rules).
#pragma once

#include <cstdint>
#include <vector>

#include "kvfilters/core/image_record.h"
#include "kvfilters/core/project_data.h"
#include "kvfilters/expected.h"
#include "kvfilters/script/image_variables.h"

namespace kv::fit {

struct Variable {
    int32_t image;  // the image it is named after (the lowest where it is fitted)
    const ImageVariable* row;
    double step;         // half the step of its central differences
    int32_t hfovImages;  // images whose hfov it is (0 for other variables)
};

// A fitted variable that writes one field of one image.
struct ImageTerm {
    int32_t variable;
    const ImageVariable* row;
};

struct Layout {
    std::vector<Variable> variables;
    std::vector<std::vector<ImageTerm>> terms;  // per image, in imageVariables() order
};

// True for hfov, a, b, c, d, e, shear_x and shear_y: what lens groups share.
bool isLensVariable(const ImageVariable& row);

// The layout of project with lensGroups (empty or one per image); images
// (a copy of the project's) gets the values of linked variables that are not
// fitted. Fails with "Lens groups: %d numbers for %d images".
Expected<Layout> makeLayout(const ProjectData& project, const std::vector<int32_t>& lensGroups,
                            std::vector<ImageRecord>* images);

// The variables' values as images hold them.
std::vector<double> currentValues(const Layout& layout, const std::vector<ImageRecord>& images);

// One value into one field, cleaned, and the coefficient of r kept at
// 1 - (a + b + c).
void setField(ImageRecord* image, const ImageVariable& row, double value);

// Every variable of x into the images.
void applyValues(const Layout& layout, const std::vector<double>& x,
                 std::vector<ImageRecord>* images);

}  // namespace kv::fit
