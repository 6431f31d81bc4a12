// kvfilters correct: the correct tool on an image file, with the corrections
// from a correction settings file and/or options.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kvfilters/atomic_file.h"
#include "kvfilters/commands.h"
#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/services.h"
#include "kvfilters/filters/correct.h"
#include "kvfilters/geometry/corrections.h"
#include "kvfilters/image_io.h"
#include "kvfilters/tool_run.h"

namespace kv::cli {
namespace {

// The radial modes of correction_mode bits 0-1, by number.
constexpr const char* kRadialModeNames[] = {"radial", "vertical", "horizontal"};

// Per-channel radial options, channel by channel.
constexpr const char* kRadialChannelOptions[3] = {"radial-red", "radial-green", "radial-blue"};

int loadSettings(const char* path, CorrectPrefs* correction) {
    std::FILE* file = std::fopen(path, "rb");
    if (!file) {
        errorBox("cannot read settings '%s': %s", path, std::strerror(errno));
        return -1;
    }
    unsigned char bytes[sizeof(CorrectPrefs) + 1];
    const std::size_t count = std::fread(bytes, 1, sizeof bytes, file);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    int32_t magic = 0;
    std::memcpy(&magic, bytes, sizeof magic);
    if (failed || count != sizeof(CorrectPrefs) || magic != kCorrectPrefsMagic) {
        errorBox(
            "cannot read settings '%s': not a correction settings file (%zu bytes with "
            "check value %d)",
            path, sizeof(CorrectPrefs), kCorrectPrefsMagic);
        return -1;
    }
    std::memcpy(correction, bytes, sizeof *correction);
    // Paths read back end within their fields.
    correction->psf_name[sizeof correction->psf_name - 1] = 0;
    correction->noise_name[sizeof correction->noise_name - 1] = 0;
    return 0;
}

int saveSettings(const char* path, const CorrectPrefs& correction) {
    AtomicFile file;
    if (file.open(path) != 0) return -1;
    if (std::fwrite(&correction, 1, sizeof correction, file.stream()) != sizeof correction) {
        errorBox("cannot write '%s': %s", path, std::strerror(errno));
        return -1;
    }
    return file.commit();
}

// Sets a channel's coefficients from a, b, c[, d] (d = 1 - (a + b + c) when
// left out) and its radius limit from them.
void setRadialChannel(CorrectPrefs* c, int channel, const std::vector<double>& v) {
    const double d = v.size() == 4 ? v[3] : 1.0 - (v[0] + v[1] + v[2]);
    double* k = c->radial_params[channel];
    k[0] = d;
    k[1] = v[2];
    k[2] = v[1];
    k[3] = v[0];
    k[4] = radiusLimitOfCoefficients(k);
    c->radial = 1;
}

// One value for every channel, or one per channel.
bool getChannels(const Arguments& args, const char* name, double values[3], int32_t* on) {
    std::vector<double> v;
    if (!args.getList(name, 1, 3, &v)) return false;
    if (v.empty()) return true;
    if (v.size() == 2) {
        errorBox("--%s: expected one value or three (red,green,blue), got '%s'", name,
                 args.value(name));
        return false;
    }
    for (int ch = 0; ch < 3; ++ch) values[ch] = v.size() == 3 ? v[ch] : v[0];
    *on = 1;
    return true;
}

// "WxH" where one side (not both) may be 0.
bool getResize(const Arguments& args, CorrectPrefs* c) {
    const char* text = args.value("resize");
    if (!text) return true;
    const std::string_view all = text;
    const std::size_t x = all.find_first_of("xX");
    int32_t w = 0, h = 0;
    const bool ok = x != std::string_view::npos &&
                    parseInt("--resize", all.substr(0, x), 0, kMaxImageDimension, &w) &&
                    parseInt("--resize", all.substr(x + 1), 0, kMaxImageDimension, &h);
    if (!ok && x != std::string_view::npos) return false;
    if (!ok || (w == 0 && h == 0)) {
        errorBox("--resize: expected WxH with at most one side 0, got '%s'", text);
        return false;
    }
    c->resize = 1;
    c->resize_width = w;
    c->resize_height = h;
    return true;
}

bool applyOptions(const Arguments& args, CorrectPrefs* c) {
    std::vector<double> v;
    if (!args.getList("radial", 3, 4, &v)) return false;
    if (!v.empty())
        for (int ch = 0; ch < 3; ++ch) setRadialChannel(c, ch, v);
    for (int ch = 0; ch < 3; ++ch) {
        v.clear();
        if (!args.getList(kRadialChannelOptions[ch], 3, 4, &v)) return false;
        if (!v.empty()) setRadialChannel(c, ch, v);
    }
    if (const char* mode = args.value("radial-mode")) {
        int32_t number = -1;
        for (int32_t m = 0; m < 3; ++m)
            if (std::string_view(mode) == kRadialModeNames[m]) number = m;
        if (number < 0) {
            errorBox("--radial-mode: expected radial, vertical or horizontal, got '%s'", mode);
            return false;
        }
        c->correction_mode = (c->correction_mode & ~3) | number;
    }
    if (!getChannels(args, "shift-v", c->vertical_params, &c->vertical)) return false;
    if (!getChannels(args, "shift-h", c->horizontal_params, &c->horizontal)) return false;
    v.clear();
    if (!args.getList("shear", 2, 2, &v)) return false;
    if (!v.empty()) {
        c->shear = 1;
        c->shear_x = v[0];
        c->shear_y = v[1];
    }
    if (!getResize(args, c)) return false;
    if (!getChannels(args, "luminance", c->lum_params, &c->luminance)) return false;
    if (args.given("cut-frame")) {
        if (!args.getSize("cut-frame", &c->frame_width, &c->frame_height)) return false;
        c->cut_frame = 1;
    }
    return true;
}

bool anythingOn(const CorrectPrefs& c) {
    return c.luminance || c.fourier || c.resize || c.shear || c.horizontal || c.vertical ||
           c.radial || c.cut_frame;
}

}  // namespace

int runCorrect(const Invocation& call) {
    const std::vector<std::string>& files = call.args.positionals();
    const char* save = call.args.value("save-settings");
    if (files.size() != 2 && !(files.empty() && save)) {
        errorBox("usage: kvfilters correct [options] IN OUT");
        return kExitBadInput;
    }
    CorrectPrefs correction;
    std::memset(&correction, 0, sizeof correction);
    setCorrectDefaults(&correction);
    if (const char* settings = call.args.value("settings"))
        if (loadSettings(settings, &correction) != 0) return kExitBadInput;
    if (!applyOptions(call.args, &correction)) return kExitBadInput;
    ResamplingOptions resampling;
    if (!parseResamplingOptions(call.args, &resampling)) return kExitBadInput;

    if (!files.empty()) {
        if (!anythingOn(correction)) {
            errorBox("no correction given (see 'kvfilters correct --help')");
            return kExitBadInput;
        }
        if (checkOutputPath(files[1].c_str()) != 0) return kExitBadInput;
    }
    if (save && saveSettings(save, correction) != 0) return kExitBadInput;
    if (files.empty()) return kExitOk;
    const ResultSize planned = [&](const ImageRecord& source, int64_t* width, int64_t* height) {
        int32_t w = 0, h = 0;
        correctedSize(&correction, source.width, source.height, &w, &h);
        *width = w;
        *height = h;
    };
    return runTool(call, resampling, planned, [&](TransformRequest* request) {
        request->tool = 1;
        correct(request, &correction);
        std::fflush(stderr);
    });
}

}  // namespace kv::cli
