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
#include "commands/panorama_blend.h"

namespace kv::cli {

// The share of a job's progress that stitching count images takes.
double stitchWeight(int32_t images, const StitchBlend& merge);

// Inserts images[k] by the k-th image line of the script text ("o" lines,
// else "i" lines; text is changed: earlier runs' marks come off), through a
// private copy of it, and merges them as merge says: the blender (multiband),
// or a buffer chain of its own with args' --feather and --colour (feather,
// paste). -i, -g and --fast given in args take the place of the script's. The
// panorama, with the first image's metadata less its geometry tags and the
// tags of an equirectangular panorama, goes to *panorama; with crop it is that
// cut-out of the full panorama (--pano-crop). With the blender and seams not
// null, the picture of the seams goes to *seams. scriptName names the script
// in messages. Returns kExitOk, kExitBadInput (the script or an image cannot
// be read, more images than lines) or kExitToolFailed, after reporting.
int stitchImages(const Arguments& args, const ResamplingOptions& resampling,
                 const std::string& scriptName, char* text, const std::vector<std::string>& images,
                 const PanoramaArea* crop, const StitchBlend& merge, JobProgress* progress,
                 LoadedImage* panorama, LoadedImage* seams);

}  // namespace kv::cli
