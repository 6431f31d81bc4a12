// The blender (src/kvfilters/blend/blend.h) behind the commands that stitch
// (stitch, pano): each image is inserted by the insert tool without buffers,
// its panorama-sized result handed to a BlendedPanorama, which keeps only the
// pixels it covers; blend() then evens out exposure and vignetting, places
// the seams, blends in bands and gives the panorama as a record, with a
// picture of the seams written when asked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"
#include "kvfilters/blend/blend.h"
#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/io/image_io.h"

namespace kv::cli {

// How a stitching command merges its images: the blender, or the buffer
// chain's feathered seams midway or pasting each image on top.
enum class StitchMerge { multiband, feather, paste };

// What the blender evens out: gains per image and channel and a vignetting
// fall-off per lens (on), the gains alone, or nothing.
enum class ExposureMode { on, gains, off };

struct StitchBlend {
    StitchMerge merge = StitchMerge::multiband;
    ExposureMode exposure = ExposureMode::on;
    std::string seamsPath;  // --save-seams FILE; empty: no picture
};

// --blend multiband|feather|paste (or --paste), --exposure on|gains|off and
// --save-seams FILE into *out. The last two belong to multiband, --feather
// and --colour to feather and paste: each given with the other merge is
// refused. False after reporting.
bool parseStitchBlend(const Arguments& args, StitchBlend* out);

class BlendedPanorama {
  public:
    // What the insert tool made of one image: produced is the panorama-sized
    // result with alpha (its block stays the caller's), options the run's
    // options after the tool ran. The pixels it covers are kept; images
    // with the same projection, size, field of view and lens correction
    // share a lens. -1 after reporting when memory runs out.
    int add(const ImageRecord& produced, const AdjustPrefs& options);

    int images() const { return int(inputs_.size()); }

    // Blends the images added into *panorama (a record of the last result's
    // fields and pixel size) and, when seams is not null, the seam picture
    // into *seams (24-bit RGB; see blendImages). gamma: the images' gamma.
    // Progress goes to the progress window as "Blending images". 0, or -1
    // after reporting (or when cancelled, without a message).
    int blend(const StitchBlend& settings, double gamma, LoadedImage* panorama, LoadedImage* seams);

  private:
    std::vector<BlendInput> inputs_;
    std::vector<ImageRecord> lenses_;  // the first image of each lens, without pixels
    ImageRecord last_{};
    bool wraps_ = false;
    std::vector<unsigned char> icc_;
};

// Whether a panorama of this projection and field of view runs on across
// its left and right edges: 360 degrees whose columns are longitudes at
// every row (cylindrical, equirectangular, Mercator and their kin).
bool panoramaWraps(const ImageRecord& pano);

}  // namespace kv::cli
