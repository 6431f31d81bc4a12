// The images of the pano and find-points commands and their control points:
// each image's size, depth and lens (from EXIF, the options or a script), the
// lens groups, the point finder run over the files, and what it found turned
// into the script's numbering.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvfilters/core/image_record.h"
#include "kvfilters/core/project_data.h"
#include "kvfilters/expected.h"
#include "kvfilters/features/point_finder.h"
#include "cli/options.h"

namespace kv::cli {

struct PanoInput {
    std::string path;
    int32_t width = 0;
    int32_t height = 0;
    int32_t bits = 8;      // per sample: 8 or 16
    features::Lens lens;   // as given or estimated, before the fit
    int32_t group = 0;     // lens group: images of one size, camera, lens and focal length
    std::string lensNote;  // where the field of view came from
};

struct PanoInputOptions {
    double hfov = 0.0;       // --hfov: for images whose EXIF has no usable focal length
    int32_t lensFormat = 0;  // --lens-type: image projection of every lens
    bool lensTypeGiven = false;
    features::FinderOptions finder;  // --detector, --points
};

// --hfov, --lens-type, --detector and --points into *options; false after
// reporting a bad value.
bool parsePanoInputOptions(const Arguments& args, PanoInputOptions* options);

// The images of paths, each read without its pixels: its size (upright),
// depth, and lens from EXIF (else --hfov); images given twice (the same file)
// are named and used once. kExitOk, else kExitBadInput after reporting one
// line: an unreadable file, float samples, 8- and 16-bit images mixed, or a
// lens that EXIF does not give ("'X' has no focal length in its EXIF: give
// its horizontal field of view with --hfov DEG").
int describeInputs(const std::vector<std::string>& paths, const PanoInputOptions& options,
                   std::vector<PanoInput>* inputs);

// Runs the point finder over the files of inputs (their lenses), one progress
// operation "Finding control points". kExitOk with *found; kExitBadInput for
// an image that cannot be read or detected (reported); kExitInterrupted on
// Ctrl-C.
int findPanoPoints(const std::vector<PanoInput>& inputs, const PanoInputOptions& options,
                   features::FoundPoints* found);

// Names, one line each, the images that join no panorama: duplicates, images
// that joined no other (with their points found), and, when groups is true,
// groups that joined each other but not the largest group; each line ends
// with consequence ("left out").
void reportLeftOut(const std::vector<PanoInput>& inputs, const features::FoundPoints& found,
                   const char* consequence, bool groups);

// A control point in the script's numbering of images.
struct ScriptPoint {
    int32_t first = 0;
    int32_t second = 0;
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
};

// The points of the joined pairs whose images both have a script number
// (scriptNumber[input] >= 0).
std::vector<ScriptPoint> scriptPoints(const features::FoundPoints& found,
                                      const std::vector<int32_t>& scriptNumber);

// The script images of order (input indexes): each image's lens, and its pose
// from the finder (its yaw, pitch and roll).
std::vector<ImageRecord> startingImages(const std::vector<PanoInput>& inputs,
                                        const std::vector<int32_t>& order,
                                        const features::FoundPoints& found);

// Per script image, the script number of the first image of its lens group.
std::vector<int32_t> lensHeads(const std::vector<PanoInput>& inputs,
                               const std::vector<int32_t>& order);

// The lens of an image record (size, projection, field of view, radial
// coefficients).
features::Lens lensOf(const ImageRecord& image);

// Whether a fitted project is a panorama worth stitching: its fields of view
// within their projections' ranges and its control points close. invalid
// naming the image and the value, or the distances.
Expected<void> checkFit(const ProjectData& project, double rms,
                        const std::vector<PanoInput>& inputs, const std::vector<int32_t>& order);

}  // namespace kv::cli
