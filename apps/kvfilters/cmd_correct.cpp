// kvfilters correct: the correct tool on an image file, with the corrections
// from a correction settings file and/or options.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kvfilters/assembly/psd.h"
#include "kvfilters/atomic_file.h"
#include "kvfilters/commands.h"
#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/core/services.h"
#include "kvfilters/filters/correct.h"
#include "kvfilters/image_io.h"
#include "kvfilters/lens_commands.h"
#include "kvfilters/lens_options.h"
#include "kvfilters/platform/regular_file.h"
#include "kvfilters/platform/temp_file.h"
#include "kvfilters/tool_run.h"

namespace kv::cli {
namespace {

// Fills correction from a raw image of the record. The record is written only after the size and
// check value pass, so on -1 it is unchanged.
int loadSettings(const char* path, CorrectPrefs* correction) {
    std::string reason;
    std::FILE* file = openRegularStream(path, &reason);
    if (!file) {
        errorBox("cannot read settings '%s': %s", path, reason.c_str());
        return -1;
    }
    // One byte more than the record: a longer file then yields a count above sizeof(CorrectPrefs)
    // and is refused, with no need to ask for its size.
    unsigned char bytes[sizeof(CorrectPrefs) + 1];
    const std::size_t count = std::fread(bytes, 1, sizeof bytes, file);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    int32_t magic = 0;
    // The check value is taken from the first four bytes; memcpy avoids reading an int32_t through
    // a possibly misaligned pointer.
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

// Writes the record byte for byte as it lies in memory, the form loadSettings expects. commit is
// reached only after a complete write.
int saveSettings(const char* path, const CorrectPrefs& correction) {
    AtomicFile file;
    if (file.open(path) != 0) return -1;
    if (std::fwrite(&correction, 1, sizeof correction, file.stream()) != sizeof correction) {
        errorBox("cannot write '%s': %s", path, std::strerror(errno));
        return -1;
    }
    return file.commit();
}

// The Fourier filter's modes by their option names.
struct FourierMode {
    const char* name;
    int32_t number;  // fourier_mode
};
constexpr FourierMode kFourierModes[] = {{"add", 0}, {"remove", 1}, {"resize", 4}};

// Both tests are needed, since a record can carry mode 4 while the filter is off.
bool resizesSpectrum(const CorrectPrefs& c) {
    return c.fourier && c.fourier_mode == 4;
}

// A path into a 260-byte field of the record.
bool getPath(const Arguments& args, const char* name, char (&field)[260]) {
    const char* text = args.value(name);
    if (!text) return true;
    // 259 characters plus the terminating zero fill the field. An empty path is refused because
    // checkFourier reads an empty field as a missing image.
    if (!*text || std::strlen(text) >= sizeof field) {
        errorBox("--%s: expected a path of 1 to 259 characters, got %zu", name, std::strlen(text));
        return false;
    }
    // Clears the whole field first, so no tail of a longer earlier path ends up in saved settings.
    std::memset(field, 0, sizeof field);
    std::strcpy(field, text);
    return true;
}

// --fourier MODE, --psf FILE, --noise internal|FILE, --filter-factor K, --frame A.
bool parseFourier(const Arguments& args, CorrectPrefs* c) {
    if (const char* text = args.value("fourier")) {
        const FourierMode* mode = nullptr;
        for (const FourierMode& m : kFourierModes)
            if (std::string_view(text) == m.name) mode = &m;
        if (!mode) {
            reportBadValue("--fourier", "add, remove or resize", text);
            return false;
        }
        c->fourier = 1;
        c->fourier_mode = mode->number;
    }
    if (!getPath(args, "psf", c->psf_name)) return false;
    if (const char* noise = args.value("noise")) {
        // The word internal selects mode 2 and needs no image; any other text is a path and
        // selects 3. A file of that very name can still be given as ./internal.
        if (std::string_view(noise) == "internal") {
            c->fourier_noise = 2;
        } else {
            if (!getPath(args, "noise", c->noise_name)) return false;
            c->fourier_noise = 3;
        }
    }
    // Omitted options are expected to leave the record's values standing; the first bad number
    // stops the chain.
    return args.getDouble("filter-factor", NumberRange::atLeast(0), &c->filter_factor) &&
           args.getDouble("frame", NumberRange::atLeast(0), &c->fourier_frame);
}

// What the Fourier filter needs besides the options: its images, and for the
// resize mode a size.
bool checkFourier(const Arguments& args, const CorrectPrefs& c) {
    if (!c.fourier) return true;
    // The filter may have been switched on by the settings file alone, so the message names
    // whichever source applies.
    const std::string what = args.value("fourier")
                                 ? std::string("--fourier ") + args.value("fourier")
                                 : std::string("the Fourier filter of --settings");
    const char* missing = nullptr;
    if (resizesSpectrum(c)) {
        // One positive side is enough: 800x0 passes, while a record with neither side set is
        // reported.
        if (c.resize_width <= 0 && c.resize_height <= 0) missing = "the new size (--resize WxH)";
    } else if (c.fourier_mode == 0 || c.fourier_mode == 1) {  // other modes: the tool reports
        // Both modes need the point spread image. Mode 1 also needs a noise image, unless
        // fourier_noise is 2, the internal one.
        if (!c.psf_name[0])
            missing = "the point spread image (--psf FILE)";
        else if (c.fourier_mode == 1 && c.fourier_noise != 2 && !c.noise_name[0])
            missing = "the noise filter image (--noise FILE)";
    }
    if (!missing) return true;
    errorBox("%s: %s is missing", what.c_str(), missing);
    return false;
}

// The Fourier filter reads its images as PSD files: copies of the given ones
// (any format the command reads) in a private temporary folder, removed with
// the object.
class FilterImages {
  public:
    FilterImages() = default;
    // A copy would own the same files and folder, and the first destructor to run would remove
    // them under the other object.
    FilterImages(const FilterImages&) = delete;
    FilterImages& operator=(const FilterImages&) = delete;
    ~FilterImages() {
        // Files go first, because rmdir removes only an empty folder. Failures are ignored, as a
        // destructor has no one to report to.
        for (const std::string& file : files_) ::unlink(file.c_str());
        if (!folder_.empty()) ::rmdir(folder_.c_str());
    }

    // Points field (holding the path of an image file) at a PSD copy of it.
    // 0, or -1 after reporting.
    int convert(const char* option, char (&field)[260]) {
        // strnlen keeps the read inside the field even if it has no terminator.
        const std::string given(field, strnlen(field, sizeof field));
        LoadedImage image;
        if (readImage(given.c_str(), &image) != 0) return -1;
        const PixelLayout* layout = findPixelLayout(image.record.bitsPerPixel);
        // Refuses unknown layouts as well as samples wider than two bytes, before any folder or
        // file is created.
        if (!layout || layout->bytesPerSample > 2) {
            errorBox("%s: '%s' has float samples; 8 or 16 bits per sample are needed", option,
                     given.c_str());
            return -1;
        }
        // The folder is made for the first image and shared by later ones, so a run without filter
        // images creates none.
        if (folder_.empty()) {
            std::string pattern = temporaryFolder() + "/kvfilters-XXXXXX";
            // mkdtemp replaces the X characters in place, hence the writable string. folder_ is
            // set only on success, so the destructor never tries to remove a folder that was not
            // made.
            if (!::mkdtemp(pattern.data())) {
                errorBox("cannot make a temporary folder in '%s': %s", temporaryFolder().c_str(),
                         std::strerror(errno));
                return -1;
            }
            folder_ = pattern;
        }
        // Numbering by files_.size() gives 0.psd, then 1.psd, so the copies stay apart even when
        // both options name the same image.
        const std::string copy = folder_ + "/" + std::to_string(files_.size()) + ".psd";
        if (copy.size() >= sizeof field) {
            errorBox("temporary folder '%s' has too long a path", folder_.c_str());
            return -1;
        }
        // Recorded before writing, so a partly written copy is removed too.
        files_.push_back(copy);
        if (writeFlatPSD(&image.record, copy.c_str()) != 0) return -1;
        // The field changes only once the copy exists; after a failure it still holds the given
        // path.
        std::memset(field, 0, sizeof field);
        std::strcpy(field, copy.c_str());
        return 0;
    }

  private:
    std::string folder_;
    std::vector<std::string> files_;
};

// "WxH" where one side (not both) may be 0. With the Fourier filter's resize
// mode it is the size the spectrum is cropped or extended to, and the
// geometric resize stays as it was.
bool getResize(const Arguments& args, CorrectPrefs* c) {
    const char* text = args.value("resize");
    if (!text) return true;
    const std::string_view all = text;
    const std::size_t x = all.find_first_of("xX");
    int32_t w = 0, h = 0;
    // The && chain calls parseInt only when an x was found, and for the height only when the width
    // was good.
    const bool ok = x != std::string_view::npos &&
                    parseInt("--resize", all.substr(0, x), 0, kMaxImageDimension, &w) &&
                    parseInt("--resize", all.substr(x + 1), 0, kMaxImageDimension, &h);
    // With an x present, the failure came from parseInt, which was given the option name for its
    // message; a second report is avoided. Text such as 800, with no x, gets the message below, as
    // does 0x0.
    if (!ok && x != std::string_view::npos) return false;
    if (!ok || (w == 0 && h == 0)) {
        errorBox("--resize: expected WxH with at most one side 0, got '%s'", text);
        return false;
    }
    // Depends on the Fourier mode already being in the record, so parseFourier has to run before
    // this function.
    if (!resizesSpectrum(*c)) c->resize = 1;
    c->resize_width = w;
    c->resize_height = h;
    return true;
}

// Stops at the first option that fails. The order is part of the contract: getResize looks at the
// mode parseFourier has set.
bool applyOptions(const Arguments& args, CorrectPrefs* c) {
    return parseLensOptions(args, c) && parseFourier(args, c) && getResize(args, c) &&
           getChannelValues(args, "luminance", c->lum_params, &c->luminance) &&
           parseCutFrame(args, c);
}

// Vignetting is not part of the record, so callers test it beside this.
bool anythingOn(const CorrectPrefs& c) {
    return c.luminance || c.fourier || c.resize || c.shear || c.horizontal || c.vertical ||
           c.radial || c.cut_frame;
}

}  // namespace

// Builds the correction in layers (defaults, settings file, options, lens data), checks it, saves
// it if asked, then runs the tool on a separate copy. Every check before the run ends with
// kExitBadInput.
int runCorrect(const Invocation& call) {
    const std::vector<std::string>& files = call.args.positionals();
    const char* save = call.args.value("save-settings");
    // Two files are required, except that --save-settings may stand with none to write settings
    // only.
    if (files.size() != 2 && !(files.empty() && save)) {
        errorBox("usage: kvfilters correct [options] IN OUT");
        return kExitBadInput;
    }
    CorrectPrefs correction;
    // The record is later written out raw, so bytes that no default or option sets must hold zero
    // rather than stack contents.
    std::memset(&correction, 0, sizeof correction);
    setCorrectDefaults(&correction);
    // Loaded before the options, because it replaces the whole record; in the other order it would
    // wipe them out.
    if (const char* settings = call.args.value("settings"))
        if (loadSettings(settings, &correction) != 0) return kExitBadInput;
    if (!applyOptions(call.args, &correction)) return kExitBadInput;
    LensRun lens;
    if (!prepareLensRun(call.args, files.empty() ? nullptr : files[0].c_str(), &correction, &lens))
        return kExitBadInput;
    ResamplingOptions resampling;
    if (!parseResamplingOptions(call.args, &resampling)) return kExitBadInput;

    if (!files.empty()) {
        // With --gui an empty correction may pass here, since the dialog can still switch
        // something on; planned repeats the test afterwards.
        if (!anythingOn(correction) && !lens.vignetting && !call.args.given("gui")) {
            errorBox("no correction given (see 'kvfilters correct --help')");
            return kExitBadInput;
        }
        if (!checkFourier(call.args, correction)) return kExitBadInput;
        if (checkOutputPath(files[1].c_str()) != 0) return kExitBadInput;
    }
    // Saved after the checks but before the run: the file exists even if the run fails, and edits
    // made in a dialog do not reach it.
    if (save && saveSettings(save, correction) != 0) return kExitBadInput;
    if (files.empty()) return kExitOk;
    // The run reads copies of the filter's images; saved settings keep the
    // paths as given.
    CorrectPrefs run = correction;
    // Lives until runCorrect returns, so the copies are still there while runTool works.
    FilterImages images;
    // The resize mode uses no images, so nothing is converted for it. A failure in the second
    // conversion still removes the first copy through the destructor.
    if (run.fourier && (run.fourier_mode == 0 || run.fourier_mode == 1)) {
        if (images.convert("--psf", run.psf_name) != 0) return kExitBadInput;
        if (run.fourier_mode == 1 && run.fourier_noise != 2 &&
            images.convert("--noise", run.noise_name) != 0)
            return kExitBadInput;
    }
    const ResultSize planned = [&](const ImageRecord& source, int64_t* width, int64_t* height) {
        // The lens data was prepared for the size found then; a file replaced in between could
        // have another.
        if (lens.on && (source.width != lens.width || source.height != lens.height)) {
            errorBox("'%s' changed while it was read", files[0].c_str());
            return false;
        }
        // The options confirmed in a --gui dialog may switch nothing on.
        if (!anythingOn(run) && !lens.vignetting) {
            errorBox("no correction given (see 'kvfilters correct --help')");
            return false;
        }
        // Each side is tested by itself: a 4000 x 100 frame does not fit a 3000 x 2000 image,
        // although its area is smaller.
        if (run.cut_frame && (run.frame_width > source.width || run.frame_height > source.height)) {
            errorBox("the cut frame %d x %d is larger than the image (%d x %d)", run.frame_width,
                     run.frame_height, source.width, source.height);
            return false;
        }
        int32_t w = 0, h = 0;
        correctedSize(&run, source.width, source.height, &w, &h);
        *width = w;
        *height = h;
        return w > 0 && h > 0 ? true : checkResultSize(w, h, 0, resampling);
    };
    // The tool's banner and notes are for -v only (runCli drops them otherwise).
    const bool verbose = call.args.given("verbose");
    // The dialog edits run itself, and both lambdas hold it by reference, so what the user
    // confirms reaches the size calculation and the correction.
    return runTool(
        call, resampling, planned,
        [&](TransformRequest* request) {
            request->tool = 1;
            // Without --verbose this just fetches the current stream, so the restoring call below
            // changes nothing.
            std::FILE* const previous = verbose ? setDiagnosticStream(stderr) : diagnosticStream();
            correct(request, &run, LensStages{lens.vignetting ? &lens.stage : nullptr});
            setDiagnosticStream(previous);
            std::fflush(stderr);
        },
        optionsDialog(call.args, 1, &run, &resampling));
}

}  // namespace kv::cli
