/*
 * Turns a command line into one call of a command handler and its result into an exit code. A
 * constant table holds one row per command, and the row's flags decide which shared option groups
 * join its own options; the parser and the help text both take that merged list, so they agree.
 * Control runs from runCli, which sets up interrupts, console and diagnostics, through dispatch,
 * which finds the row, parses and checks, to runGuarded, which calls the handler. Quiet mode,
 * layered PSD output and auto orientation are shared state set from the options, so they must be
 * set before the handler runs.
 */
#include "cli/commands.h"

#include "kvfilters/version.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "kvfilters/core/services.h"
#include "cli/lens_options.h"
#include "cli/window_mode.h"
#include "commands/lens_commands.h"
#include "console/progress_bar.h"
#include "kvfilters/io/image_io.h"
#include "kvfilters/platform/host_paths.h"
#include "kvfilters/platform/interrupt.h"

// Where the script format is described: the page in the sources and where
// cmake --install puts it.
#define KV_SCRIPT_FORMAT_PAGE                                                            \
    "The script format: docs/script-format.md in the sources, installed as\n"          \
    "share/doc/KVFilters/script-format.md."

namespace kv::cli {
namespace {

// clang-format off
constexpr OptionDef kSampleOptions[] = {
    {"width", 'w', "W", "width in pixels, even, from 360 (default 4000; height is half)"},
};

// The defaults named in these help texts are prose for the reader: a row has no field for a
// default, so changing one here changes the help and nothing else. The row of correct leaves
// condensedInfo false, so --verbose makes no difference to the console setting in dispatch and is
// left to the handler to read.
constexpr OptionDef kCorrectOptions[] = {
    {"settings",      0, "FILE",      "start from a correction settings file (936 bytes)"},
    {"save-settings", 0, "FILE",      "write the resulting correction settings to FILE"},
    {"resize",        0, "WxH",       "scale to W x H; 0 for one side keeps the aspect ratio"},
    {"luminance",     0, "L[,L,L]",   "radial luminance correction in 8-bit sample units"},
    {"cut-frame",     0, "WxH",       "cut out the brightest W x H rectangle"},
    {"fourier",       0, "MODE",      "frequency filter: add (blur with --psf), remove (deblur) or resize"},
    {"psf",           0, "FILE",      "point spread image of --fourier add and remove"},
    {"noise",         0, "internal|FILE", "noise filter image of --fourier remove (default internal)"},
    {"filter-factor", 0, "K",         "weight of the noise in --fourier remove (default 1)"},
    {"frame",         0, "A",         "fade the edges before --fourier remove, strength A (default 0)"},
    {"verbose",     'v', nullptr,     "print the tool's banner and notes on its passes to stderr"},
    kGuiOption,
};

// The word "required" is likewise only text. A row cannot mark an option as required, and dispatch
// itself counts nothing but the positionals. "Names above" points at the command's details, which
// printCommandUsage prints before the option list; that order has to stay for the wording to be
// right.
constexpr OptionDef kRemapOptions[] = {
    {"from", 0, "P",   "projection of the source (required; names above)"},
    {"to",   0, "P",   "projection of the result (required)"},
    {"hfov", 0, "DEG", "horizontal field of view of the source, degrees (required)"},
    {"vfov", 0, "DEG", "vertical field of view of a cylindrical result (default 60)"},
    kGuiOption,
};

// --by-point changes what the pair of --turn means. By the help texts, --turn 10,5 alone is 10
// degrees right and 5 degrees up, while with --by-point it is the pixel 10 to the right of and 5
// below the top left corner, so the second number changes direction as well as unit.
constexpr OptionDef kPerspectiveOptions[] = {
    {"format",   0, "F",     "projection of the source (default normal; names above)"},
    {"hfov",     0, "DEG",   "horizontal field of view of the source, degrees (required)"},
    {"turn",     0, "X,Y",   "turn in degrees, right and up (default 0,0), or a point (--by-point)"},
    {"by-point", 0, nullptr, "--turn is a point of the source, pixels from its top left"},
    {"rotate",   0, "DEG",   "rotation about the view axis, degrees, clockwise (default 0)"},
    {"size",     0, "WxH",   "size of the result (default the source's)"},
    kGuiOption,
};

// The pano- options describe the input here, while the unprefixed ones describe the view that is
// written. As an example of --pano-crop, 0,500,4000,2000 says that PANO's top left corner lies at
// column 0, row 500 of a full panorama of 4000 x 2000 pixels.
constexpr OptionDef kExtractOptions[] = {
    {"format",      0, "NAME", "projection of the view (default rectilinear; names above)"},
    {"hfov",        0, "DEG",  "horizontal field of view of the view, degrees (required)"},
    {"yaw",         0, "DEG",  "direction: degrees to the right, negative to the left (default 0)"},
    {"pitch",       0, "DEG",  "degrees up, negative down (default 0)"},
    {"roll",        0, "DEG",  "degrees of turn about the view axis, clockwise (default 0)"},
    {"size",        0, "WxH",  "size of the view (default 500x400)"},
    {"pano-format", 0, "NAME", "projection of PANO (default equirect)"},
    {"pano-hfov",   0, "DEG",  "horizontal field of view of PANO, degrees (default 360)"},
    {"pano-param",  0, "V[,V]", "projection parameters of PANO: Albers parallels, plane angle"},
    {"pano-crop",   0, "L,T,W,H", "PANO lies at L,T of a full W x H panorama (default its GPano tags)"},
    {"save-buffer", 0, "NAME", "also keep PANO as the buffer NAME"},
    {"script",      0, "FILE", "take all of these from the next image line of FILE (see above)"},
    kGuiOption,
};

// The roles are the reverse of kExtractOptions: the unprefixed options describe the input IMAGE
// and the pano- options the result. --blend and --paste are bare flags in this list, with a null
// value name, although the stitching commands have a --blend that takes a value.
constexpr OptionDef kInsertOptions[] = {
    {"format",      0, "NAME", "projection of IMAGE (default rectilinear, or its lens's by EXIF)"},
    {"hfov",        0, "DEG",  "horizontal field of view of IMAGE, degrees (default: by EXIF)"},
    {"yaw",         0, "DEG",  "direction: degrees to the right, negative to the left (default 0)"},
    {"pitch",       0, "DEG",  "degrees up, negative down (default 0)"},
    {"roll",        0, "DEG",  "degrees of turn about the view axis, clockwise (default 0)"},
    {"pano-format", 0, "NAME", "projection of the panorama (default equirect)"},
    {"pano-hfov",   0, "DEG",  "horizontal field of view of the panorama, degrees (default 360)"},
    {"pano-size",   0, "WxH",  "size of the panorama (default: IMAGE keeps its resolution)"},
    {"pano-param",  0, "V[,V]", "projection parameters: Albers parallels, plane angle"},
    {"pano-crop",   0, "L,T,W,H", "the panorama of --pano-size lies at L,T of a full W x H one"},
    {"load-buffer", 0, "NAME", "merge with the panorama kept as buffer NAME"},
    {"save-buffer", 0, "NAME", "keep the result as buffer NAME"},
    {"blend",       0, nullptr, "merge with a feathered seam midway (default)"},
    {"paste",       0, nullptr, "merge with IMAGE on top, feathered along its border"},
    {"feather",     0, "N",    "width of the seam in pixels, 0 to 1000 (default 10)"},
    {"colour",      0, "WHICH", "match colours of none, image, buffer or both (default none)"},
    {"cut-frame",   0, "WxH",  "circular fisheye: first cut out its brightest W x H rectangle"},
    {"script",      0, "FILE", "take all of these from the next image line of FILE (see above)"},
    kGuiOption,
};

// The row of host has resampling false, so its help ends without the list of interpolators, and
// optionsOf adds the image limit options as a group of their own.
constexpr OptionDef kHostOptions[] = {
    {"repeat", 0, nullptr, "then run the filter again on its result, as a host's repeat does"},
    {"tile",   0, "WxH",   "tiles the host serves, sides from 0 (default 256x256)"},
    {"layer",  0, nullptr, "hold a layer with transparency: IN's alpha, else opaque"},
    {"depth",  0, "8|16",  "bits per sample of the host's image (default IN's; float gives 16)"},
    {"module", 0, "FILE",  "the plug-in module to load (default: see above)"},
    {"about",  0, nullptr, "print the module's About box, which every run opens first"},
    kGuiOption,
};

// dispatch looks up "verbose" by this very string to decide whether information lines are
// condensed, and optimize is the one row that sets condensedInfo. Renaming the option here needs
// the same change there.
constexpr OptionDef kOptimizeOptions[] = {
    {"dry-run", 0, nullptr, "print the rewritten script to stdout and leave SCRIPT as it is"},
    {"verbose", 'v', nullptr, "print every step of the solver, not one line of progress"},
};

// --blend takes a value here but is a flag in kInsertOptions. That causes no clash, because
// optionsOf builds a separate list for each command and the parser sees just that one.
constexpr OptionDef kStitchOptions[] = {
    {"blend",      0, "HOW",   "multiband (default), feather (seams midway) or paste (each on top)"},
    {"paste",      0, nullptr, "the same as --blend paste"},
    {"exposure",   0, "WHAT",  "multiband: even out gains and vignetting (on, the default), gains or off"},
    {"save-seams", 0, "FILE",  "multiband: also write a picture of the seams to FILE"},
    {"feather",    0, "N",     "feather, paste: width of the seams in pixels, 0 to 1000 (default 10)"},
    {"colour",     0, "WHICH", "feather, paste: match colours of none, image, buffer or both (default none)"},
    {"pano-crop",  0, "L,T,W,H", "the panorama of the p line lies at L,T of a full W x H one"},
};

// The factor pi keeps the resolution at the middle of a face. An equirectangular image of width W
// has W / (2 pi) pixels per radian, a 90 degree face of side N has N / 2 at its centre, and
// equating them gives N = W / pi. A panorama 4000 pixels wide thus gives faces of about 1273
// pixels, and the way back multiplies by pi. Both directions take two positionals, so the row's
// argument limits hold for either.
constexpr OptionDef kCubeOptions[] = {
    {"face-size",   0, "N",   "side of each face in pixels (default the panorama's width / pi)"},
    {"layout",      0, "faces|strip|sheet", "six files (default), one strip or one 3 x 2 sheet"},
    {"letters",     0, nullptr, "name the faces f r b l u d instead of front right back ..."},
    {"type",        0, "EXT", "file type of the faces: jpg, png, tif or psd (default jpg, png with alpha)"},
    {"to-equirect", 0, nullptr, "the other way: DIR OUT, the faces in DIR into a panorama"},
    {"width",       0, "W",   "width of the panorama of --to-equirect (default pi x face size)"},
};

// Deleting the quality row would not take --quality away from the command: tiles writes images, so
// optionsOf would then add the common option of that name, with that option's help text in place
// of this one.
constexpr OptionDef kTilesOptions[] = {
    {"viewer",    0, "NAME", "pannellum, marzipano, photo-sphere-viewer or deepzoom (required)"},
    {"quality",   0, "N",    "JPEG or WebP quality of the tiles, 1 to 100 (default 85)"},
    {"webp",      0, nullptr, "WebP tiles instead of JPEG"},
    {"face-size", 0, "N",    "side of the largest level's faces (default the panorama's width / pi)"},
    {"tile-size", 0, "N",    "side of the tiles, 16 to 8192 (default the viewer's)"},
    {"viewers",   0, "DIR",  "where the viewers' npm packages are installed (see above)"},
};

// Some names differ in meaning from other lists: --script names a file to write here, but one to
// read in kExtractOptions and kInsertOptions, and --colour defaults to image here but to none in
// kStitchOptions. By the help of --fit, d and e are fitted only when they are asked for.
constexpr OptionDef kPanoOptions[] = {
    {"script",     0, "FILE",  "also write the fitted script (with its \"o\" lines) to FILE"},
    {"projection", 0, "NAME",  "projection of the panorama (default: chosen from what is covered)"},
    {"size",       0, "WxH",   "size of the panorama (default: the finest image's resolution)"},
    {"scale",      0, "S",     "times the finest image's pixels per degree, 0.01 to 100 (default 1)"},
    {"hfov",       0, "DEG",   "horizontal field of view of images whose EXIF gives none"},
    {"lens-type",  0, "NAME",  "projection of the lens: rectilinear (default), fisheye, equisolid, ..."},
    {"fit",        0, "LIST",  "variables fitted: y,p,r per image, v,a,b,c,d,e per lens (default y,p,r,v,a,b,c)"},
    {"crop",       0, nullptr, "cut the panorama to what the images cover"},
    {"blend",      0, "HOW",   "multiband (default), feather (seams midway) or paste (each on top)"},
    {"paste",      0, nullptr, "the same as --blend paste"},
    {"exposure",   0, "WHAT",  "multiband: even out gains and vignetting (on, the default), gains or off"},
    {"save-seams", 0, "FILE",  "multiband: also write a picture of the seams to FILE"},
    {"feather",    0, "N",     "feather, paste: width of the seams in pixels, 0 to 1000 (default 10)"},
    {"colour",     0, "WHICH", "feather, paste: match colours of none, image, buffer or both (default image)"},
    {"detector",   0, "NAME",  "features: sift (default), orb or akaze"},
    {"points",     0, "N",     "features kept per image, 100 to 100000 (default 1000)"},
};

// These two rows repeat the last two of kPanoOptions word for word. Neither list is made from the
// other, so a new detector or another range has to be entered in both.
constexpr OptionDef kFindPointsOptions[] = {
    {"detector",   0, "NAME",  "features: sift (default), orb or akaze"},
    {"points",     0, "N",     "features kept per image, 100 to 100000 (default 1000)"},
};

// By its help text, widths of 400, 420 and 440 are accepted and 410 is not. The row of demo has
// writesImages false although the command writes files, so the image writing options,
// --psd-layered, --background and --quality are not offered.
constexpr OptionDef kDemoOptions[] = {
    {"sample-width", 0, "W", "width of the sample, a multiple of 20 from 400 (default 4000)"},
};

// Built from the tools' name tables before main runs.
const Command kCommands[] = {
    {.name = "info",
     .summary = "print the size, pixels, ICC profile and metadata of image files",
     .usage = "FILE...",
     .details = nullptr,
     .options = {},
     .resampling = false, .minArguments = 1, .maxArguments = -1,
     .run = runInfo, .writesImages = false, .readsImages = true},
    {.name = "sample",
     .summary = "write the built-in 4000 x 2000 equirectangular sample panorama",
     .usage = "OUT",
     .details = "A labelled longitude/latitude grid over sky and ground, compass letters on\n"
                "the horizon, marked poles and coloured landmarks: every view of it shows\n"
                "where it looks.",
     .options = kSampleOptions,
     .resampling = false, .minArguments = 1, .maxArguments = 1,
     .run = runSample},
    {.name = "convert",
     .summary = "read an image and write it in the format of the output's extension",
     .usage = "IN OUT",
     .details = nullptr,
     .options = {},
     .resampling = false, .minArguments = 2, .maxArguments = 2,
     .run = runConvert,
     .readsImages = true},
    {.name = "settings",
     .summary = "print the settings file's path, show its records, or reset it",
     .usage = "[path|show|dump|reset]",
     .details = "path   the full name of the settings file (the default)\n"
                "show   each filter's stored options and the general preferences, by the\n"
                "       names the host's scripts give them, with their values and meaning\n"
                "dump   every stored record, one \"Record.field = value\" line each\n"
                "reset  rewrite the file with the defaults, as a version mismatch does",
     .options = {},
     .resampling = false, .minArguments = 0, .maxArguments = 1,
     .run = runSettings, .progress = false, .writesImages = false},
    {.name = "remap",
     .summary = "convert an image from one projection to another",
     .usage = "IN OUT",
     .details = remapDetails(),
     .options = kRemapOptions,
     .resampling = true, .minArguments = 2, .maxArguments = 2,
     .run = runRemap,
     .readsImages = true},
    {.name = "perspective",
     .summary = "turn the view of a normal or fisheye image",
     .usage = "IN OUT",
     .details = perspectiveDetails(),
     .options = kPerspectiveOptions,
     .resampling = true, .minArguments = 2, .maxArguments = 2,
     .run = runPerspective,
     .readsImages = true},
    {.name = "correct",
     .summary = "correct lens distortion, centre shifts, shear, size, fall-off and frame",
     .usage = "IN OUT",
     .details = "Radial coefficients follow r_src = A r^4 + B r^3 + C r^2 + D r, r normalised\n"
                "to half the shorter side (half the height in the vertical and horizontal\n"
                "modes). Options switch their corrections on, over --settings when given.\n"
                "--fourier resize crops or extends the spectrum to the size of --resize; the\n"
                "point spread and noise filter images may be in any format read here, the\n"
                "noise image of the source's size and pixel format.\n"
                "With --save-settings, IN and OUT may be left out. The choice of passes per\n"
                "colour channel is noted on stderr.\n"
                "--lens takes the lens's distortion, lateral colour and vignetting from the\n"
                "lens database (see 'kvfilters lens'), the vignetting corrected in linear\n"
                "light (sRGB for 8 and 16 bits) before the geometry.",
     .options = kCorrectOptions,
     .resampling = true, .lens = true, .minArguments = 0, .maxArguments = 2,
     .run = runCorrect,
     .readsImages = true, .lensDatabase = true},
    {.name = "extract",
     .summary = "render a view out of a panorama",
     .usage = "PANO OUT",
     .details = extractDetails(),
     .options = kExtractOptions,
     .resampling = true, .lens = true, .minArguments = 2, .maxArguments = 2,
     .run = runExtract,
     .readsImages = true},
    {.name = "insert",
     .summary = "render an image into a panorama and merge it with a buffer",
     .usage = "IMAGE OUT",
     .details = insertDetails(),
     .options = kInsertOptions,
     .resampling = true, .lens = true, .minArguments = 2, .maxArguments = 2,
     .run = runInsert,
     .readsImages = true},
    {.name = "host",
     .summary = "run a filter of the plug-in module on an image, as a host editor does",
     .usage = "FILTER IN OUT",
     .details = hostDetails(),
     .options = kHostOptions,
     .resampling = false, .minArguments = 3, .maxArguments = 3,
     .run = runHost,
     .readsImages = true},
    {.name = "optimize",
     .summary = "fit a script's image orientations and lens parameters to its control points",
     .usage = "SCRIPT",
     .details = "Reads the script, fits the variables its \"v\" lines name, and rewrites it:\n"
                "the script up to an end line \"*\", then a report with the fitted values, an\n"
                "\"o\" line per image for insert and the distance of every control point.\n"
                "The script can be optimized again (its readers stop at the \"*\"). Prints\n"
                "the summary with the final rms error; one line of progress goes to stderr\n"
                "(every step of the solver with -v). Ctrl-C\n"
                "stops the solver and writes the values reached (exit code 130). A fit that\n"
                "cannot be used (a field of view its projection cannot span, control points\n"
                "more than a twentieth of the narrowest image apart) is written, said so in\n"
                "the report and on stderr, and exits with 1. Exit codes: 1 also when the\n"
                "optimizer could not run or the script could not be written, 2 when the\n"
                "script cannot be read or optimized, or a line asks for what its projection\n"
                "cannot do.\n" KV_SCRIPT_FORMAT_PAGE,
     .options = kOptimizeOptions,
     .resampling = false, .minArguments = 1, .maxArguments = 1,
     .run = runOptimize, .writesImages = false, .condensedInfo = true},
    {.name = "collect-points",
     .summary = "add the control points marked in an image to a script",
     .usage = "SCRIPT IMAGE",
     .details = "Finds the control-point markers drawn into IMAGE (8-bit RGB or RGBA) and\n"
                "writes them into SCRIPT as \"c\" lines. A marker is a run of pixels in one\n"
                "row: black, green, red, blue, then cyan for a point or yellow for the image\n"
                "number, then k red pixels (the point's or the image's number); a point\n"
                "marker with its green pixel at (x, y) stands for (x + 3, y + 14). The first\n"
                "pass adds the points of one image with their second image still open\n"
                "(N-1); a pass over the second image completes them. Up to 21 points at a\n"
                "time; the text from an end line \"*\" on is left out, as optimizing\n"
                "writes it again. Prints what was found. Exit code 2 when SCRIPT or IMAGE\n"
                "cannot be read, 1 when SCRIPT cannot be written.\n" KV_SCRIPT_FORMAT_PAGE,
     .options = {},
     .resampling = false, .minArguments = 2, .maxArguments = 2,
     .run = runCollectPoints, .writesImages = false, .readsImages = true},
    {.name = "stitch",
     .summary = "insert images by their lines of a script and merge them into one panorama",
     .usage = "SCRIPT OUT [IMAGE...]",
     .details = stitchDetails(),
     .options = kStitchOptions,
     .resampling = true, .minArguments = 2, .maxArguments = -1,
     .run = runStitch,
     .readsImages = true},
    {.name = "lens",
     .summary = "find cameras and lenses in the lens database, or show what it finds for photographs",
     .usage = "find TEXT... | show IMAGE...",
     .details = "find   the cameras and lenses whose names hold every word of TEXT (case\n"
                "       ignored), with their focal ranges, mounts, the crop factors they were\n"
                "       calibrated at and their models; the names they are shown by are the\n"
                "       \"MAKER MODEL\" that --lens and --camera take\n"
                "show   for each IMAGE: its EXIF about the camera and lens, the camera and\n"
                "       lens found, the field of view, the calibrations at its focal length\n"
                "       and aperture, and the coefficients correct --lens would use\n"
                "The database is the folder of $KVFILTERS_LENS_DATABASE, else the system's\n"
                "(liblensfun-data-v1). Exit codes: 1 when nothing is found, 2 when the\n"
                "database or an image cannot be read.",
     .options = {},
     .resampling = false, .minArguments = 2, .maxArguments = -1,
     .run = runLens, .progress = false, .writesImages = false, .readsImages = true,
     .lensDatabase = true},
    {.name = "cube",
     .summary = "the six cube faces of an equirectangular panorama, or the way back",
     .usage = "PANO DIR | --to-equirect DIR OUT",
     .details = cubeDetails(),
     .options = kCubeOptions,
     .resampling = true, .minArguments = 2, .maxArguments = 2,
     .run = runCube,
     .readsImages = true},
    {.name = "tiles",
     .summary = "the multi-resolution tiles and page of a web panorama viewer",
     .usage = "PANO DIR",
     .details = tilesDetails(),
     .options = kTilesOptions,
     .resampling = true, .minArguments = 2, .maxArguments = 2,
     .run = runTiles,
     .readsImages = true},
    {.name = "pano",
     .summary = "find control points, fit poses and lenses, and stitch photographs into a panorama",
     .usage = "OUT IMAGE...",
     .details = panoDetails(),
     .options = kPanoOptions,
     .resampling = true, .minArguments = 2, .maxArguments = -1,
     .run = runPano,
     .readsImages = true},
    {.name = "find-points",
     .summary = "add control points found in a script's images to the script",
     .usage = "SCRIPT IMAGE...",
     .details = findPointsDetails(),
     .options = kFindPointsOptions,
     .resampling = false, .minArguments = 2, .maxArguments = -1,
     .run = runFindPoints, .writesImages = false, .readsImages = true},
    {.name = "demo",
     .summary = "the main job: views of the sample, a panorama of them, a corrected and a remapped view",
     .usage = "[DIR]",
     .details = "Writes its files into DIR (default demo-out) and prints one line per file.",
     .options = kDemoOptions,
     .resampling = true, .minArguments = 0, .maxArguments = 1,
     .run = runDemo, .writesImages = false},
};
// clang-format on

void printOptions(std::span<const OptionDef> defs, std::FILE* stream) {
    // Prints one line per option in the order of defs, which for a command is the order in which
    // optionsOf put them together.
    for (const OptionDef& def : defs) {
        // A short name takes four characters, as in "-w, ", and an option without one gets four
        // spaces instead, so the long names line up. A shortName of 0 means there is none.
        std::string left = def.shortName ? std::string("-") + def.shortName + ", " : "    ";
        left += "--";
        left += def.longName;
        // A null valueName marks a flag, which is shown without a placeholder.
        if (def.valueName) {
            left += ' ';
            left += def.valueName;
        }
        // The width of 28 pads but does not cut. "-w, --width W" has 13 characters and is filled
        // up with 15 spaces, while "    --layout faces|strip|sheet" has 30 and pushes its own help
        // text two columns to the right.
        std::fprintf(stream, "  %-28s %s\n", left.c_str(), def.help);
    }
}

// Builds the list from the row's flags: own options first, then the shared groups, the common ones
// last, which is also the order in the help. dispatch parses with the result and printCommandUsage
// prints it, so a group added here becomes accepted and documented together.
std::vector<OptionDef> optionsOf(const Command& command) {
    std::vector<OptionDef> all(command.options.begin(), command.options.end());
    // lens and lensDatabase are independent flags: correct sets both, extract and insert only the
    // first, and the lens command only the second. Rows that do not mention lens get false, since
    // omitted members are value-initialised.
    if (command.lens) all.insert(all.end(), lensOptionDefs().begin(), lensOptionDefs().end());
    if (command.lensDatabase)
        all.insert(all.end(), lensDatabaseOptionDefs().begin(), lensDatabaseOptionDefs().end());
    if (command.readsImages)
        all.insert(all.end(), imageReadOptionDefs().begin(), imageReadOptionDefs().end());
    if (command.resampling)
        all.insert(all.end(), resamplingOptionDefs().begin(), resamplingOptionDefs().end());
    if (command.writesImages)
        all.insert(all.end(), imageWriteOptionDefs().begin(), imageWriteOptionDefs().end());
    // Only commands that handle images without resampling get the limit options as a group here.
    // convert does, remap does not because it resamples, and settings does not because it neither
    // reads nor writes images.
    if ((command.readsImages || command.writesImages) && !command.resampling)
        all.insert(all.end(), imageLimitOptionDefs().begin(), imageLimitOptionDefs().end());
    for (const OptionDef& def : commonOptionDefs()) {
        // Comparing through string_view compares the characters; == between two const char
        // pointers would compare addresses.
        const std::string_view name = def.longName;
        // These names make sense only for a command that writes image files, so they are dropped
        // when writesImages is false.
        const bool output = name == "psd-layered" || name == "background" || name == "quality";
        // The two tests are separate. settings and lens have progress false and lose --quiet;
        // optimize shows progress but writes no images, so it keeps --quiet and loses the three
        // output options.
        if ((name == "quiet" && !command.progress) || (output && !command.writesImages)) continue;
        // A command's own option of the name (tiles' --quality) is the one it takes.
        const bool own = std::any_of(command.options.begin(), command.options.end(),
                                     [&](const OptionDef& o) { return name == o.longName; });
        // The comparison covers the command's own options, not the shared groups appended before
        // this loop. A name added to one of those groups must therefore differ from the common
        // names, or it would be in the list twice.
        if (!own) all.push_back(def);
    }
    return all;
}

// Handles help and version first, as they need no command, then finds the row, parses, applies the
// shared settings and runs the handler. Each failure before the handler returns kExitBadInput, so
// kExitToolFailed can only come out of runGuarded.
int dispatch(int argc, const char* const* argv, ConsoleSession* console) {
    // Also covers an argc of 0, where reading argv[1] would go past the end. A missing command is
    // an error, so the usage goes to stderr with a failing code, while a request for help goes to
    // stdout and succeeds.
    if (argc < 2) {
        printUsage(stderr);
        return kExitBadInput;
    }
    const std::string_view first = argv[1];
    if (first == "--help" || first == "-h" || first == "help") {
        // Only the word help takes a topic: "kvfilters help remap" prints the usage of remap,
        // while "kvfilters --help remap" prints the general text. Arguments after the topic are
        // not looked at.
        if (argc > 2 && first == "help") {
            const Command* command = findCommand(argv[2]);
            if (!command) {
                errorBox("unknown command '%s' (see 'kvfilters --help')", argv[2]);
                return kExitBadInput;
            }
            printCommandUsage(*command, stdout);
        } else {
            printUsage(stdout);
        }
        return kExitOk;
    }
    // Recognised only as the first argument; after a command name it goes to that command's parser
    // like any other option.
    if (first == "--version") {
        std::printf("kvfilters %s\n", kVersion);
        return kExitOk;
    }
    const Command* command = findCommand(first);
    if (!command) {
        // The leading dash decides only the wording of the message; the exit code is the same for
        // both.
        if (first.starts_with("-"))
            errorBox("unknown option '%s' (see 'kvfilters --help')", argv[1]);
        else
            errorBox("unknown command '%s' (see 'kvfilters --help')", argv[1]);
        return kExitBadInput;
    }
    // Declared before call and so destroyed after it, which keeps the definitions alive for as
    // long as the parsed arguments exist, the handler's run included.
    const std::vector<OptionDef> defs = optionsOf(*command);
    Invocation call{command, {}};
    // Skips the program name and the command name, so the parser sees only what follows them.
    if (!parseArguments(argc - 2, argv + 2, defs, &call.args)) return kExitBadInput;
    // Must come before the count of positionals: "kvfilters remap --help" has none, and the count
    // would turn it away because remap needs two. The arguments have to parse first, though, so a
    // parse failure on the same line wins over the help.
    if (call.args.given("help")) {
        printCommandUsage(*command, stdout);
        return kExitOk;
    }
    console->setQuiet(call.args.given("quiet"));
    // Both parts are needed: correct has a --verbose too, but its row does not ask for condensed
    // lines.
    console->setCondensedInfo(command->condensedInfo && !call.args.given("verbose"));
    // This and the next call run whether or not the option was given, so a second run in the same
    // process does not inherit the choice of the first.
    setLayeredPsd(call.args.given("psd-layered"));
    setAutoOrient(!call.args.given("no-auto-orient"));
    // The parsers run from left to right and the first failure ends the chain, so the later ones
    // are then not called.
    if (!parseImageLimits(call.args) || !parseOutputOptions(call.args) ||
        !parseImageWriteOptions(call.args))
        return kExitBadInput;
    // The cast keeps the comparisons with the row's int limits signed. remap has 2 and 2 and so
    // rejects one or three arguments; info has 1 and -1 and takes one or more, because a negative
    // maximum skips the upper test.
    const int count = static_cast<int>(call.args.positionals().size());
    if (count < command->minArguments ||
        (command->maxArguments >= 0 && count > command->maxArguments)) {
        errorBox("usage: kvfilters %s [options] %s", command->name, command->usage);
        return kExitBadInput;
    }
    // Owns what openWindows hands back, under a type this function does not need to know. It has
    // to be declared out here so that it lasts until the handler has returned.
    std::shared_ptr<void> windows;
    if (!openWindows(call.args, &windows)) return kExitBadInput;
    // The handler's own code passes through unchanged, and call stays in this frame, so a handler
    // may use its reference until it returns but must not keep it.
    return runGuarded(command->run, call);
}

}  // namespace

// Catches just the two exception types that stand for a lack of memory; an exception of another
// type passes through to the caller.
int runGuarded(CommandHandler handler, const Invocation& call) {
    try {
        return handler(call);
    } catch (const std::bad_alloc&) {
        // Also reached for std::bad_array_new_length, which derives from std::bad_alloc.
        errorBox("out of memory");
    } catch (const std::length_error&) {
        // std::length_error derives from std::logic_error and not from std::bad_alloc, so it needs
        // a clause of its own. A vector throws it when asked to grow beyond its max_size.
        errorBox("out of memory");
    }
    // Reached only after one of the catch clauses, since the try block returns the handler's code
    // itself.
    return kExitToolFailed;
}

// The span refers to the table itself, which lasts for the whole program. Do not call this from
// static initialisers in other source files: the table is filled before main, but the order
// between source files is not fixed.
std::span<const Command> commands() {
    return kCommands;
}

// Looks for the exact name, case included, and knows no abbreviations. Returns null when there is
// no match, which callers have to test. dispatch handles help, --help, -h and --version before it
// looks here, so a row with such a name could not be run.
const Command* findCommand(std::string_view name) {
    for (const Command& command : kCommands)
        if (name == command.name) return &command;
    return nullptr;
}

void printUsage(std::FILE* stream) {
    std::fprintf(stream, "usage: kvfilters COMMAND [options] ARGUMENTS\n\nCommands:\n");
    int width = 0;
    // The first pass finds the longest name, so that the second can line up the summaries. With
    // "collect-points" that is 14, so "info" is padded by ten spaces; a longer name in a new row
    // widens the column by itself.
    for (const Command& command : kCommands)
        width = std::max(width, static_cast<int>(std::strlen(command.name)));
    for (const Command& command : kCommands)
        std::fprintf(stream, "  %-*s %s\n", width, command.name, command.summary);
    std::fprintf(stream,
                 "\nRun 'kvfilters COMMAND --help' for a command's arguments and options.\n"
                 "\nOptions:\n"
                 "  -h, --help     show this text\n"
                 "      --version  print the version\n"
                 "\nImages are TIFF (.tif, .tiff), PNG (.png), JPEG (.jpg, .jpeg) or PSD (.psd),\n"
                 "RGB or RGBA.\n"
                 "Outputs are written whole or not at all.\n"
                 "Exit codes: 0 done, 1 the tool failed, 2 bad input, options or output path,\n"
                 "130 interrupted (Ctrl-C).\n");
}

void printCommandUsage(const Command& command, std::FILE* stream) {
    // Works on a copy, because the row's text is constant and printUsage shows it as it stands.
    std::string summary = command.summary;
    // Makes a sentence of the summary: "render a view out of a panorama" gets a capital R here and
    // a full stop from the format below. Summaries in the table should therefore end without a
    // full stop. The test for an empty text guards the access to the first character.
    if (!summary.empty() && summary[0] >= 'a' && summary[0] <= 'z')
        summary[0] = static_cast<char>(summary[0] - 'a' + 'A');
    std::fprintf(stream, "usage: kvfilters %s [options] %s\n\n%s.\n", command.name, command.usage,
                 summary.c_str());
    // Rows such as info and convert have null details, which must not reach %s.
    if (command.details) std::fprintf(stream, "\n%s\n", command.details);
    std::fprintf(stream, "\nOptions:\n");
    printOptions(optionsOf(command), stream);
    if (command.resampling)
        std::fprintf(stream, "\nInterpolators (-i, number or name):\n%s",
                     interpolatorListing().c_str());
}

// Sets up what lasts for the whole run, lets dispatch do the work, then puts the diagnostic stream
// back and chooses the exit code.
int runCli(int argc, const char* const* argv) {
    // argc may be 0, and argv[0] is then a null pointer instead of a name.
    if (argc > 0) setProgramArgument(argv[0]);
    // Created before the console and so destroyed after it. Both still exist when the return
    // expression is evaluated, so the question whether a signal arrived is asked before the guard
    // is taken down.
    InterruptGuard interrupts;
    ConsoleSession console;
    // The library's diagnostics are shown only where a command asks for them.
    std::FILE* const diagnostics = setDiagnosticStream(nullptr);
    const int result = dispatch(argc, argv, &console);
    // Puts back the stream that was set before the call, so a caller in the same process, such as
    // a test, finds its own setting again.
    setDiagnosticStream(diagnostics);
    // Output to a pipe or a file is usually buffered in full; this hands it on while the interrupt
    // guard is still in place.
    std::fflush(stdout);
    // A signal takes precedence over the command's own result: a handler that still finished with
    // 0 after Ctrl-C, signal 2, gives 128 + 2 = 130.
    return interruptRequested() ? 128 + interruptSignal() : result;
}

}  // namespace kv::cli
