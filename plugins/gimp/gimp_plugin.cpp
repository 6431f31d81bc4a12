// The GIMP 2.10 plug-in: the module's five filters as procedures
// "plug-in-kestrova-<filter>" under <Image>/Filters/Kestrova, for RGB and RGBA
// drawables of 8-bit and 16-bit integer precision. Each takes the run mode,
// the image and the drawable, then every option of its filter
// (filter_parameters.h), and returns the image and drawable that hold the
// result (filter_run.h).
#include <algorithm>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "filter_run.h"
#include "kvfilters/host/filter_dispatch.h"
#include "kvfilters/host/filter_parameters.h"
#include "lens_choice.h"
#include "kvfilters/host/plugin_table.h"

extern "C" {
#include <libgimp/gimp.h>
}

namespace kv::gimp {
namespace {

constexpr const char* kMenuPath = "<Image>/Filters/Kestrova";
// procedureName joins this prefix to the filter's word, both when query installs a procedure and
// when run looks one up, so the two agree. Scripts call the procedures by the full name; a change
// here breaks those calls.
constexpr const char* kProcedurePrefix = "plug-in-kestrova-";

// What the procedure database says of each filter, by tool number.
struct ProcedureText {
    // The key textOf searches by. query reads the row found without testing for null, so a filter
    // in kPluginFilters needs its row in kTexts.
    int32_t tool;
    const char* blurb;
    const char* help;
};

// clang-format off
constexpr ProcedureText kTexts[] = {
    {17, "Render a view out of a panorama",
     "Takes the drawable (or the bounds of the selection in it) as a panorama of pano-format "
     "spanning pano-hfov degrees and renders a view of the given projection, size, field of view "
     "and direction (yaw, pitch, roll) into a new image. With save-buffer the panorama is also "
     "kept as that buffer, so that a view retouched in GIMP can be inserted back into it."},
    {16, "Render an image into a panorama, merged with the panorama so far",
     "Takes the drawable (or the bounds of the selection in it) as a view of the given projection "
     "and field of view, looking in the direction yaw, pitch, roll, and renders it into a "
     "panorama of pano-format, pano-hfov and size, transparent where the view does not reach. "
     "With load-buffer the panorama built so far is merged in (blend-mode, feather, "
     "colour-correct); with save-buffer the result is kept for the next insert. To stitch "
     "layers, insert the first with save-buffer \"buf\" and each further one with load-buffer "
     "and save-buffer \"buf\": an insert that merged a buffer puts its result into the panorama "
     "layer of this session's last insert (or of the panorama an extract kept), as one undo "
     "step; otherwise the panorama opens as a new image. A buffer that does not exist yet is "
     "not loaded (the chain starts), but one left from an earlier panorama of the same size is "
     "merged. Buffers are the files kest13.<name> in the temporary folder."},
    {1, "Correct lens distortion, centre shifts, shear, size, fall-off and frame",
     "Repairs the drawable (or the bounds of the selection in it): radial distortion per colour "
     "channel, shifts of the optical centre, shear, scaling to a new size, radial brightness "
     "fall-off and cutting out the brightest rectangle. With lens \"auto\" (by the image's "
     "EXIF) or \"MAKER MODEL\", the lens database's distortion and lateral colour of that lens "
     "take the place of the radial shift, and its vignetting is corrected first, in linear "
     "light; the lens correction works on a whole layer of the image's size."},
    {2, "Convert an image from one projection to another",
     "Converts the drawable (or the bounds of the selection in it) between the normal, "
     "cylindrical, equirectangular, fisheye and mirror projections; the result's size follows "
     "from the source's size and fields of view."},
    {0, "Turn the view of a normal or fisheye image",
     "Turns the view of the drawable (or of the bounds of the selection in it) by angles, or "
     "towards a point of it, and rotates it about the view axis."},
};
// clang-format on

constexpr const char* kCommonHelp =
    " A result of the drawable's size replaces it, inside the selection, as one undo step; a "
    "result of another size goes whole into a new layer above the drawable (insert and "
    "extract: a new image). 8-bit and 16-bit integer images stay in their precision. "
    "Interactive runs show the filter's options dialog; a run with the last values (Filters > "
    "Repeat) uses the options the settings file keeps; non-interactive runs take every option "
    "from the parameters and leave the settings file alone. Returns the image and drawable "
    "holding the result.";

const ProcedureText* textOf(int32_t tool) {
    for (const ProcedureText& t : kTexts)
        if (t.tool == tool) return &t;
    // No row for this tool number; the caller has to rule that out or test for it.
    return nullptr;
}

std::string procedureName(const PluginFilter& filter) {
    return kProcedurePrefix + filterWord(filter);
}

// Builds each filter's procedure name again and compares it with the one GIMP passes to run. A
// null or foreign name gives nullptr, which run turns into a calling error.
const PluginFilter* filterOfProcedure(const char* name) {
    for (const PluginFilter& filter : kPluginFilters)
        if (name && procedureName(filter) == name) return &filter;
    return nullptr;
}

GimpPDBArgType argType(ParameterType type) {
    switch (type) {
        case ParameterType::Int32:
            return GIMP_PDB_INT32;
        case ParameterType::Double:
            return GIMP_PDB_FLOAT;
        case ParameterType::Text:
            return GIMP_PDB_STRING;
    }
    // Reached only by a value outside the enumerators; it keeps the function returning something
    // on every path.
    return GIMP_PDB_INT32;
}

// GIMP calls this to learn the procedures, and run later reads its arguments by position. The
// order laid down here is therefore a contract: run mode, image, drawable, the filter's own
// parameters, then the lens parameters for the correct tool.
void query() {
    // Writable arrays instead of literals, because the fields of GimpParamDef are plain gchar
    // pointers.
    static char runMode[] = "run-mode";
    static char runModeHelp[] =
        "The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1), RUN-WITH-LAST-VALS (2) }";
    static char image[] = "image";
    static char imageHelp[] = "Input image (unused: the drawable's image counts)";
    static char drawable[] = "drawable";
    static char drawableHelp[] = "Input drawable";
    static char resultImage[] = "result-image";
    static char resultImageHelp[] = "The image that holds the result";
    static char resultDrawable[] = "result-drawable";
    static char resultDrawableHelp[] = "The drawable that holds the result";
    // The values after the status, which GIMP does not want declared. run fills them in this
    // order, as its second and third return values.
    static const GimpParamDef results[] = {
        {GIMP_PDB_IMAGE, resultImage, resultImageHelp},
        {GIMP_PDB_DRAWABLE, resultDrawable, resultDrawableHelp},
    };

    for (const PluginFilter& filter : kPluginFilters) {
        const ProcedureText* text = textOf(filter.tool);
        const auto parameters = filterParameters(filter.tool);
        std::vector<std::string> names, helps;
        // The reserve is needed for correctness, not just speed: args keeps data() pointers into
        // these strings. If a vector grew, its strings would move, and the pointers to short ones,
        // stored inside the string object, would dangle.
        names.reserve(parameters.size());
        helps.reserve(parameters.size());
        std::vector<GimpParamDef> args = {
            {GIMP_PDB_INT32, runMode, runModeHelp},
            {GIMP_PDB_IMAGE, image, imageHelp},
            {GIMP_PDB_DRAWABLE, drawable, drawableHelp},
        };
        for (const FilterParameter& p : parameters) {
            names.emplace_back(p.name);
            helps.push_back(parameterHelp(filter.tool, p));
            args.push_back({argType(p.type), names.back().data(), helps.back().data()});
        }
        // Appended after the filter's own parameters, since run splits the call's values at
        // parameters.size() and takes the rest for the lens. The names and help texts are used
        // where they lie, so nothing has to be reserved for them.
        if (filter.tool == kToolCorrect)
            for (const LensParameter& p : lensParameters())
                args.push_back({p.type, const_cast<gchar*>(p.name), const_cast<gchar*>(p.help)});
        const std::string name = procedureName(filter);
        const std::string help = std::string(text->help) + kCommonHelp;
        // The strings and args are locals of this pass of the loop and have to live until the call
        // returns. "RGB*" admits RGB drawables with and without alpha.
        gimp_install_procedure(name.c_str(), text->blurb, help.c_str(), "KVFilters", "KVFilters",
                               "2.9.15", filter.menuName, "RGB*", GIMP_PLUGIN, int(args.size()),
                               int(std::size(results)), args.data(), results);
        // Has to follow the installation, because the menu entry refers to the procedure by its
        // name.
        gimp_plugin_menu_register(name.c_str(), kMenuPath);
    }
}

void run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn_vals,
         GimpParam** return_vals) {
    // Static, because libgimp reads the returned array after run has returned.
    static GimpParam values[3];
    // Static for the same reason: values[1] may point into this string's buffer.
    static std::string error;
    *return_vals = values;
    *nreturn_vals = 1;
    // The status is a calling error until a run has produced a better one, so the early return
    // below already leaves a valid answer of one value.
    values[0].type = GIMP_PDB_STATUS;
    values[0].data.d_status = GIMP_PDB_CALLING_ERROR;

    const PluginFilter* filter = filterOfProcedure(name);
    // Below three arguments, the run mode and the drawable could not be read from param.
    if (!filter || nparams < 3) return;
    // GEGL has to be initialised before the run touches drawable buffers.
    gegl_init(nullptr, nullptr);

    const auto runMode = static_cast<GimpRunMode>(param[0].data.d_int32);
    const auto parameters = filterParameters(filter->tool);
    std::vector<ParameterValue> given;
    const std::size_t lensCount = filter->tool == kToolCorrect ? lensParameters().size() : 0;
    // In the other modes given stays empty, and runFilterProcedure gets two empty spans.
    if (runMode == GIMP_RUN_NONINTERACTIVE) {
        // Skips the three fixed arguments and ignores surplus ones. With 10 parameters of the
        // filter's own and 3 for the lens, it reads param[3] to param[15].
        for (gint i = 3; i < nparams && given.size() < parameters.size() + lensCount; ++i) {
            ParameterValue v;
            switch (param[i].type) {
                case GIMP_PDB_INT32:
                    v.integer = param[i].data.d_int32;
                    break;
                case GIMP_PDB_FLOAT:
                    v.number = param[i].data.d_float;
                    break;
                case GIMP_PDB_STRING:
                    // A std::string must not be assigned a null pointer, so a null argument
                    // becomes empty text.
                    v.text = param[i].data.d_string ? param[i].data.d_string : "";
                    break;
                default:
                    break;
            }
            // Pushed even for a type not handled above, so that the values after it keep their
            // positions.
            given.push_back(std::move(v));
        }
    }

    RunOutcome outcome;
    try {
        // Splits the values without running past a short call. With 10 own parameters, 12 values
        // give 10 and 2 for the lens; 7 values give 7 and an empty lens span.
        const std::size_t own = std::min(given.size(), parameters.size());
        // The image argument param[1] is not passed on; the drawable alone decides what is worked
        // on.
        outcome = runFilterProcedure(filter->tool, runMode, param[2].data.d_drawable,
                                     std::span(given).first(own),
                                     std::span(given).subspan(own));
    } catch (const std::exception& e) {
        // An exception must not travel into libgimp's C code, so it ends here as an execution
        // error with its text.
        outcome = {GIMP_PDB_EXECUTION_ERROR};
        outcome.error = e.what();
    }
    values[0].data.d_status = outcome.status;
    if (outcome.status == GIMP_PDB_SUCCESS) {
        *nreturn_vals = 3;
        values[1].type = GIMP_PDB_IMAGE;
        values[1].data.d_image = outcome.image;
        values[2].type = GIMP_PDB_DRAWABLE;
        values[2].data.d_drawable = outcome.drawable;
    } else if (!outcome.error.empty()) {
        // Two values, the status and a string, are how GIMP 2 takes an error message from a
        // plug-in. Without a message, the status goes back alone.
        error = outcome.error;
        *nreturn_vals = 2;
        values[1].type = GIMP_PDB_STRING;
        values[1].data.d_string = error.data();
    }
}

}  // namespace
}  // namespace kv::gimp

extern "C" {
// The order is init, quit, query, run; the first two are not needed. MAIN refers to this table by
// its name, so the name is fixed.
const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, kv::gimp::query, kv::gimp::run};
}

MAIN()
