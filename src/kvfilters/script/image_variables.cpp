/*
 * Holds the table that ties a script token to its optimize flag, its image field and the way its
 * values are treated. Row order is the order of the solver's vector, as packing and unpacking both
 * walk imageVariables, so moving a row moves its entries in both. The static_assert compares the
 * number of rows with the number of int32_t entries in OptimizeFlags, so a flag added without a
 * row does not compile; it does not check the order. Script tokens are looked up with
 * findImageVariable, new values pass through cleanVariable, and correctionSwitch turns a row's
 * switch into the field to set.
 */
#include "kvfilters/script/image_variables.h"

#include <cmath>

namespace kv {
namespace {

using K = VariableKind;
using S = VariableSwitch;

// clang-format off
constexpr ImageVariable kVariables[] = {
    {"yaw",          "y",   &OptimizeFlags::yaw,          [](ImageRecord* i) { return &i->yaw; },   K::Angle,       S::None},
    {"pitch",        "p",   &OptimizeFlags::pitch,        [](ImageRecord* i) { return &i->pitch; }, K::Angle,       S::None},
    {"roll",         "r",   &OptimizeFlags::roll,         [](ImageRecord* i) { return &i->roll; },  K::Angle,       S::None},
    {"hfov",         "v",   &OptimizeFlags::hfov,         [](ImageRecord* i) { return &i->hfov; },  K::FieldOfView, S::None},
    {"a",            "a",   &OptimizeFlags::a,            [](ImageRecord* i) { return &i->correction.radial_params[0][3]; }, K::Radial, S::Radial},
    {"b",            "b",   &OptimizeFlags::b,            [](ImageRecord* i) { return &i->correction.radial_params[0][2]; }, K::Radial, S::Radial},
    {"c",            "c",   &OptimizeFlags::c,            [](ImageRecord* i) { return &i->correction.radial_params[0][1]; }, K::Radial, S::Radial},
    {"d",            "d",   &OptimizeFlags::d,            [](ImageRecord* i) { return &i->correction.horizontal_params[0]; }, K::Plain, S::Horizontal},
    {"e",            "e",   &OptimizeFlags::e,            [](ImageRecord* i) { return &i->correction.vertical_params[0]; },   K::Plain, S::Vertical},
    {"tiltXopt",     "TiX", &OptimizeFlags::tiltXopt,     [](ImageRecord* i) { return &i->correction.tilt_x; },     K::Plain,     S::Tilt},
    {"tiltYopt",     "TiY", &OptimizeFlags::tiltYopt,     [](ImageRecord* i) { return &i->correction.tilt_y; },     K::Plain,     S::Tilt},
    {"tiltZopt",     "TiZ", &OptimizeFlags::tiltZopt,     [](ImageRecord* i) { return &i->correction.tilt_z; },     K::Plain,     S::Tilt},
    {"tiltScaleOpt", "TiS", &OptimizeFlags::tiltScaleOpt, [](ImageRecord* i) { return &i->correction.tilt_scale; }, K::TiltScale, S::Tilt},
    {"transXopt",    "TrX", &OptimizeFlags::transXopt,    [](ImageRecord* i) { return &i->correction.trans_x; },    K::Plain,     S::Trans},
    {"transYopt",    "TrY", &OptimizeFlags::transYopt,    [](ImageRecord* i) { return &i->correction.trans_y; },    K::Plain,     S::Trans},
    {"transZopt",    "TrZ", &OptimizeFlags::transZopt,    [](ImageRecord* i) { return &i->correction.trans_z; },    K::Plain,     S::Trans},
    {"testP0opt",    "Te0", &OptimizeFlags::testP0opt,    [](ImageRecord* i) { return &i->correction.test_params[0]; }, K::Plain, S::Test},
    {"testP1opt",    "Te1", &OptimizeFlags::testP1opt,    [](ImageRecord* i) { return &i->correction.test_params[1]; }, K::Plain, S::Test},
    {"testP2opt",    "Te2", &OptimizeFlags::testP2opt,    [](ImageRecord* i) { return &i->correction.test_params[2]; }, K::Plain, S::Test},
    {"testP3opt",    "Te3", &OptimizeFlags::testP3opt,    [](ImageRecord* i) { return &i->correction.test_params[3]; }, K::Plain, S::Test},
    {"shear_x",      "g",   &OptimizeFlags::shear_x,      [](ImageRecord* i) { return &i->correction.shear_x; },    K::Plain,     S::Shear},
    {"shear_y",      "t",   &OptimizeFlags::shear_y,      [](ImageRecord* i) { return &i->correction.shear_y; },    K::Plain,     S::Shear},
};
// clang-format on

static_assert(sizeof kVariables / sizeof kVariables[0] == sizeof(OptimizeFlags) / sizeof(int32_t));

}  // namespace

std::span<const ImageVariable> imageVariables() {
    // The table has static storage, so the span and pointers to its rows stay valid for the whole
    // run.
    return kVariables;
}

const ImageVariable* findImageVariable(std::string_view token) {
    // Whole tokens are compared, with case: "t" finds shear_y, while "T" or "Ti" finds nothing.
    for (const ImageVariable& v : kVariables)
        if (token == v.token) return &v;
    return nullptr;
}

double cleanVariable(VariableKind kind, double value) {
    switch (kind) {
        case K::Angle:
            // Whole turns at once, as repeated subtraction (or addition) of
            // 360 would, without looping over a huge value.
            if (!std::isfinite(value)) return value;
            // 540 takes ceil(360 / 360) = 1 turn and becomes 180; 541 takes ceil(361 / 360) = 2
            // turns and becomes -179. Exactly 180 is left alone, so both ends of the range can
            // occur.
            if (value > 180.0) value -= 360.0 * std::ceil((value - 180.0) / 360.0);
            // The mirror case: -190 takes one turn and becomes 170, while -900 takes two and
            // becomes -180.
            if (value < -180.0) value += 360.0 * std::ceil((-180.0 - value) / 360.0);
            return value;
        case K::FieldOfView:
            // A solver step may cross zero; the sign is dropped so the width stays usable. A zero
            // stays zero.
            return std::fabs(value);
        case K::TiltScale:
            // checkProject refuses a zero tilt_scale, so unpacking must not leave one behind. The
            // result is at least above zero for any number: -2 becomes 2, and 0 becomes 0.001.
            return std::fabs(value == 0.0 ? 0.001 : value);
        // No scaling here: the factor 100 belongs to the solver's vector and is removed by the
        // code that unpacks it.
        case K::Radial:
        case K::Plain:
            break;
    }
    return value;
}

// Returns a pointer into c so that the caller can set the switch; it is good only as long as c
// lives.
int32_t* correctionSwitch(CorrectPrefs* c, VariableSwitch s) {
    switch (s) {
        case S::Radial:
            return &c->radial;
        case S::Horizontal:
            return &c->horizontal;
        case S::Vertical:
            return &c->vertical;
        case S::Shear:
            return &c->shear;
        case S::Tilt:
            return &c->tilt;
        case S::Trans:
            return &c->trans;
        case S::Test:
            return &c->test;
        case S::None:
            break;
    }
    // Reached for None, which the variables without a correction use (yaw, pitch, roll and hfov),
    // so callers must test for null before writing.
    return nullptr;
}

}  // namespace kv
