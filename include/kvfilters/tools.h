// The five tools on kv::Image: remap, perspective, correct, extract and insert.
//
// Each takes its source as an Image (any stride, alpha last; grey is taken as
// RGB with three equal samples) and its options as the tool's own record, plus
// the resampling settings, and returns the result as a new packed Image of
// the source's sample type, or an Error (expected.h) carrying the tool's
// message. The source is only read. Nothing is reported through the process's
// message or progress handlers: every message of the call goes into its Error
// or to RunControl, on the calling thread.
//
// Each call gives the bytes of the command line's run of the tool on the same
// pixels: the radial luminance stage's dither starts the C library's rand()
// sequence afresh (srand(1)) for every call.
//
// The radial coefficients' radius limits (radial_params[c][4]) are worked out
// from the coefficients, as the command line and the dialogs do; what the
// record holds there is not read.
//
// Defaults are those of the command line: a default-constructed options
// struct is what `kvfilters COMMAND` runs with no options, except for the
// options the command requires (remap: from, to, hfov; perspective, extract,
// insert: hfov; correct: at least one correction).
//
// Error codes: invalid for options or a source the tool cannot take (nothing
// was run), failed when the tool ran and gave no result, cancelled when
// RunControl::progress asked to stop, noMemory when a block could not be had.
// Messages are the tool's own lines, several joined with "\n":
//   any tool   "cannot make the result: it would be empty (W x H pixels)",
//              "cannot make the result: W x H pixels are more than --max-pixels
//              allows (N)", "interpolator: expected 0 to 23, got N",
//              "threads: expected 1 to 256, got N", "gamma: expected a number
//              above 0, got G", "the source has no pixels";
//   remap      "hfov: expected ... where a side is normal, got V" and
//              "remap cannot convert A to B (REASON)", then what the tool plans
//              and refuses for this source (its RemapPlan message);
//   perspective "interpolator: expected a plain interpolator (0 to 7) for
//              perspective, got N", "hfov: expected ... for a normal source|
//              for a fisheye, got V";
//   correct    "no correction given", "the cut frame W x H is larger than the
//              image (W x H)", "fourier: the point spread image (psf) is
//              missing", "fourier: the noise filter image (noise) is missing",
//              "fourier: the new size (resize WxH) is missing", "psf: ... has
//              float samples; 8 or 16 bits per sample are needed";
//   extract, insert "hfov: expected ... for format NAME, got V", "pano-hfov:
//              expected ... for pano-format NAME, got V", "format: ..."/
//              "pano-format: ..." (a projection a view or panorama cannot have),
//              "cut-frame: only a circular fisheye (format fisheye-circular) is
//              cut", the geometry checks of the tool, and "cannot load|merge|save
//              buffer 'NAME' (PATH): REASON" when a buffer the options name
//              was not kept (the command line fails then too);
//   and every message the tool itself shows (filters/*.h, assembly/adjust.h).
//
// One tool runs at a time in a process until the engine's run state is the
// run's own: a call made while another runs waits for it (toolRunsOverlap()
// says when that is no longer so).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/engine_files.h"
#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/core/turn_view_prefs.h"
#include "kvfilters/expected.h"
#include "kvfilters/filters/vignetting.h"
#include "kvfilters/image.h"

namespace kv {

// -i/--interpolator, -g/--gamma, --fast, --max-pixels and --threads.
struct Resampling {
    int32_t interpolator = 2;        // 0-7 plain, 8-23 anti-aliased (engine/interpolators.h)
    double gamma = 1.0;              // above 0
    int32_t fastTransform = 0;       // grid step: 0 off, 6 some, 40 fast
    int64_t maxPixels = 1000000000;  // the largest result, in pixels
    int32_t threads = 0;             // 1 to 256 for this call; 0 the process's count
    // The front end's transform options files (core/engine_files.h) that the
    // plain engine reads and writes through; null: none (a library call
    // reads and writes no file). Not owned.
    const EngineFiles* engineFiles = nullptr;
};

// How a call talks to its caller while it runs; both may be empty. They are
// called on the calling thread.
struct RunControl {
    // A caption when the tool opens or retitles its progress (percent < 0),
    // then percentages 0 to 100. Returning false stops the tool: the call
    // returns cancelled.
    std::function<bool(const std::string& caption, double percent)> progress;
    // Messages of a run that succeeded all the same (a buffer left aside,
    // notes of the engine's options file).
    std::function<void(const std::string& text)> note;
};

struct RemapOptions {
    RemapPrefs prefs;  // from, to, hfov, vfov
    Resampling resampling;
    RemapOptions();  // setRemapDefaults
};

struct PerspectiveOptions {
    PerspectivePrefs prefs;  // format, hfov, turn, by-point, rotate, size
    Resampling resampling;
    // width and height 0 (the default): the source's size.
    PerspectiveOptions();  // setPerspectiveDefaults, then width = height = 0
};

struct CorrectOptions {
    CorrectPrefs prefs;  // setCorrectDefaults: every correction off
    Resampling resampling;
    // The Fourier filter's point-spread and noise images (fourier_mode 0 and
    // 1; noise only with fourier_noise 3); prefs.psf_name and noise_name are
    // ignored. 8 or 16 bits per sample.
    const Image* psf = nullptr;
    const Image* noise = nullptr;
    // The lens's vignetting stage before the other corrections, and the size
    // setLens made the lens's corrections for (0: none).
    std::optional<VignettingCorrection> vignetting;
    int32_t lensWidth = 0, lensHeight = 0;
    CorrectOptions();
};

// extract: prefs.image is the view (format, hfov, yaw, pitch, roll, size,
// correction; size 0: 500 x 400), prefs.pano the panorama (format, default 4
// equirectangular; hfov, default 360; formatParam). stitch.saveBuffer keeps
// the panorama as a buffer.
struct ExtractOptions {
    AdjustPrefs prefs;
    Resampling resampling;
    ExtractOptions();
};

// insert: prefs.image is the source's view, prefs.pano the panorama (size 0:
// the source keeps its resolution, or a buffer's size), prefs.stitch the
// buffers and their merge. The result always has alpha.
struct InsertOptions {
    AdjustPrefs prefs;
    Resampling resampling;
    InsertOptions();
};

Expected<Image> remap(const Image& source, const RemapOptions& options,
                      const RunControl& control = {});
Expected<Image> perspective(const Image& source, const PerspectiveOptions& options,
                            const RunControl& control = {});
Expected<Image> correct(const Image& source, const CorrectOptions& options,
                        const RunControl& control = {});
Expected<Image> extract(const Image& pano, const ExtractOptions& options,
                        const RunControl& control = {});
Expected<Image> insert(const Image& image, const InsertOptions& options,
                       const RunControl& control = {});

// kvfilters optimize SCRIPT: fits the variables a script's "v" lines name to
// its control points and rewrites the script with the report behind an end
// line "*" (assembly/optimize_script.h); with dryRun (--dry-run) the script
// is left as it is and the new text comes back in report. summary holds the
// optimizer's summary lines. Errors: invalid for a script that cannot be
// read, parsed or optimized (nothing is written), failed when the optimizer
// could not run or the script could not be written, cancelled when
// RunControl::progress stopped the solver (the values reached are written,
// as the command line does on Ctrl-C); messages as the optimizer reports them.
struct OptimizeOptions {
    bool dryRun = false;
};

struct OptimizeOutput {
    std::string summary;
    std::string report;  // the new text of the script, with dryRun
};

Expected<OptimizeOutput> optimize(const std::string& script, const OptimizeOptions& options = {},
                                  const RunControl& control = {});

// Whether two tool calls may run at the same time in this process (false
// while the engine keeps process-wide run state: calls then wait in turn).
bool toolRunsOverlap();

}  // namespace kv
