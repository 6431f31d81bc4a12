// The stitch command's buffer chain for the commands that stitch images by a
// script (stitch, pano): each image inserted by its image line in turn and
// merged into one panorama in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvfilters/io/image_io.h"
#include "console/job_progress.h"
#include "cli/options.h"

namespace kv::cli {

// The share of a job's progress that stitching count images takes.
double stitchWeight(int32_t images);

// Inserts images[k] by the k-th image line of the script text ("o" lines,
// else "i" lines; text is changed: earlier runs' marks come off), through a
// private copy of it and a buffer chain of its own, merged as args'
// --blend/--paste, --feather and --colour say (-i, -g, --fast given there
// take the place of the script's); the panorama, with the first image's
// metadata less its geometry tags and the tags of an equirectangular
// panorama, goes to *panorama. With crop the panorama is that cut-out
// (--pano-crop). scriptName names the script in messages.
// Returns kExitOk, kExitBadInput (the script or an image cannot be read, more
// images than lines) or kExitToolFailed, after reporting.
int stitchImages(const Arguments& args, const ResamplingOptions& resampling,
                 const std::string& scriptName, char* text, const std::vector<std::string>& images,
                 const PanoramaArea* crop, JobProgress* progress, LoadedImage* panorama);

}  // namespace kv::cli
