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
#include "kvfilters/image_io.h"
#include "kvfilters/lens_options.h"
#include "kvfilters/tool_run.h"

namespace kv::cli {
namespace {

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
    return parseLensOptions(args, c) && getResize(args, c) &&
           getChannelValues(args, "luminance", c->lum_params, &c->luminance) &&
           parseCutFrame(args, c);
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
    // The tool's banner and notes are for -v only (runCli drops them otherwise).
    const bool verbose = call.args.given("verbose");
    return runTool(call, resampling, planned, [&](TransformRequest* request) {
        request->tool = 1;
        std::FILE* const previous = verbose ? setDiagnosticStream(stderr) : diagnosticStream();
        correct(request, &correction);
        setDiagnosticStream(previous);
        std::fflush(stderr);
    });
}

}  // namespace kv::cli
