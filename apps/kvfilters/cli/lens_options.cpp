/*
 * Copies the lens options found on a command line into a CorrectPrefs record, touching just the
 * fields of options that were given, so defaults or settings loaded earlier stay for the rest.
 * parseLensOptions drives the work: it passes radial coefficients to setRadialChannel and the
 * shifts to getChannelValues, and handles mode and shear itself. Order matters, because an overall
 * radial setting is written first and single channels then overwrite it. Values are stored as they
 * are read, so after a false return the record may be half changed.
 */
#include "cli/lens_options.h"

#include <string_view>
#include <vector>

#include "kvfilters/core/services.h"
#include "kvfilters/geometry/corrections.h"

namespace kv::cli {
namespace {

// clang-format off
constexpr OptionDef kLensOptions[] = {
    {"radial",       0, "A,B,C[,D]", "radial distortion of all channels (D = 1-(A+B+C))"},
    {"radial-red",   0, "A,B,C[,D]", "radial distortion of the red channel"},
    {"radial-green", 0, "A,B,C[,D]", "radial distortion of the green channel"},
    {"radial-blue",  0, "A,B,C[,D]", "radial distortion of the blue channel"},
    {"radial-mode",  0, "MODE",      "radial (default), vertical or horizontal"},
    {"shift-v",      0, "V[,V,V]",   "vertical shift in pixels: all channels or red,green,blue"},
    {"shift-h",      0, "H[,H,H]",   "horizontal shift in pixels: all channels or red,green,blue"},
    {"shear",        0, "G,T",       "shear g (x by y) and t (y by x)"},
};
// clang-format on

// The radial modes of correction_mode, by number.
constexpr const char* kRadialModeNames[] = {"radial", "vertical", "horizontal"};

// Per-channel radial options, channel by channel.
constexpr const char* kRadialChannelOptions[3] = {"radial-red", "radial-green", "radial-blue"};

}  // namespace

std::span<const OptionDef> lensOptionDefs() {
    // The span refers to a constant array with static storage, so callers may keep it.
    return kLensOptions;
}

// Needs three or four values in v, which the getList limits in parseLensOptions ensure. They are
// stored in reverse: 0.01,-0.02,0 gives d = 1.01 and k = 1.01, 0, -0.02, 0.01.
void setRadialChannel(CorrectPrefs* c, int channel, const std::vector<double>& v) {
    const double d = v.size() == 4 ? v[3] : 1.0 - (v[0] + v[1] + v[2]);
    double* k = c->radial_params[channel];
    k[0] = d;
    k[1] = v[2];
    k[2] = v[1];
    k[3] = v[0];
    // Comes last because it is computed from the coefficients just stored in k.
    k[4] = radiusLimitOfCoefficients(k);
    c->radial = 1;
}

bool getChannelValues(const Arguments& args, const char* name, double values[3], int32_t* on) {
    std::vector<double> v;
    if (!args.getList(name, 1, 3, &v)) return false;
    // An empty list means the option was not given; values and *on keep what they held.
    if (v.empty()) return true;
    // The limits of one to three let a pair through, which fits neither one shared value nor one
    // per channel.
    if (v.size() == 2) {
        errorBox("--%s: expected one value or three (red,green,blue), got '%s'", name,
                 args.value(name));
        return false;
    }
    // A single 5 becomes 5, 5, 5, while 5,0,-5 is taken channel by channel.
    for (int ch = 0; ch < 3; ++ch) values[ch] = v.size() == 3 ? v[ch] : v[0];
    *on = 1;
    return true;
}

bool parseLensOptions(const Arguments& args, CorrectPrefs* c) {
    std::vector<double> v;
    if (!args.getList("radial", 3, 4, &v)) return false;
    if (!v.empty())
        for (int ch = 0; ch < 3; ++ch) setRadialChannel(c, ch, v);
    for (int ch = 0; ch < 3; ++ch) {
        // Emptiness is the sign of an option not given, so values of the previous channel must not
        // linger here.
        v.clear();
        if (!args.getList(kRadialChannelOptions[ch], 3, 4, &v)) return false;
        if (!v.empty()) setRadialChannel(c, ch, v);
    }
    if (const char* mode = args.value("radial-mode")) {
        // Stays -1 when no name matches, which the check after the loop takes as a bad value.
        int32_t number = -1;
        for (int32_t m = 0; m < 3; ++m)
            if (std::string_view(mode) == kRadialModeNames[m]) number = m;
        if (number < 0) {
            errorBox("--radial-mode: expected radial, vertical or horizontal, got '%s'", mode);
            return false;
        }
        // The whole value: the radial step reads only 0, 1 and 2.
        c->correction_mode = number;
    }
    if (!getChannelValues(args, "shift-v", c->vertical_params, &c->vertical)) return false;
    if (!getChannelValues(args, "shift-h", c->horizontal_params, &c->horizontal)) return false;
    v.clear();
    if (!args.getList("shear", 2, 2, &v)) return false;
    if (!v.empty()) {
        c->shear = 1;
        c->shear_x = v[0];
        c->shear_y = v[1];
    }
    return true;
}

bool parseCutFrame(const Arguments& args, CorrectPrefs* c) {
    if (!args.given("cut-frame")) return true;
    if (!args.getSize("cut-frame", &c->frame_width, &c->frame_height)) return false;
    // Switched on after both sides were read, so a bad size never leaves the cut enabled.
    c->cut_frame = 1;
    return true;
}

}  // namespace kv::cli
