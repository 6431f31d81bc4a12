// Insert and extract geometry: the field-of-view checks of the insert/extract
// options, and the resampling runs that render an image into a panorama
// (insert) or a view out of one (extract) through the stacks of
// stack_builders.h.
//
// Both runs read options->image (the image or view: size, projection, field
// of view, orientation, correction, selection) and options->pano (the
// panorama: width, projection, field of view, projection parameters); the
// pixels are request->source and request->destination, with the resampling
// settings of the request (transformImage in engine/resample.h).
//
// Both runs first check the geometry (checkGeometry), then that it puts
// something into the result (geometryCovers; else kInsertCoversNothing or
// kExtractShowsNothing of adjust.h, success 0).
//
// Passes: when channelsDiffer(&options->image.correction), three engine runs
// with channel modes 1, 2, 3 (red, green, blue) and the stacks of channel 0, 1,
// 2; otherwise one run with channel mode 0 and the stacks of channel 0. A
// failed or cancelled run sets request->success to 0 and the later passes
// still build their stacks but skip the engine.
#pragma once

#include <cstdint>

#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/transform_request.h"

namespace kv {

// Field-of-view checks, in this order, each failure reported through errorBox:
//   panorama format 0 with hfov >= 180: "Rectilinear Panorama can not have 180
//     or more degrees field of view."
//   image format 0 with hfov >= 180: "Rectilinear Image can not have 180 or
//     more degrees field of view."
//   insert mode (mode bits 0-2 = 2), image format 2 or 3, hfov > 179 and the
//     vertical field of view hfov / width * height > 179: "Fisheye lens
//     processing limited to fov <= 179"
// Returns 0 when all pass, -1 at the first failure. With wideFisheye the
// fisheye limit is 360 degrees instead (the command line's insert and
// stitch: request flag kModeWideFisheye); the plug-in entry points keep 179.
int32_t checkGeometry(const AdjustPrefs* options, bool wideFisheye = false);

// Whether the run options describe can put anything into its result, from
// the sizes in options->image (the image, or the view) and options->pano (the
// panorama) and their geometry, before any pixel is rendered. An insert
// covers something when some panorama pixel may map inside the image (the
// coverage of insert_coverage.h, which is never smaller than the truth); an
// extract when some view pixel maps inside the panorama (within its height
// only, when wraps says the panorama's sides meet). True as well when the
// search cannot be had (memory): the run then decides.
bool geometryCovers(const AdjustPrefs* options, bool wraps);

// Renders request->source, the image options->image describes, into
// request->destination, the panorama: the forward stack (panorama -> image)
// maps, the framed inverse stack (image -> panorama) is the engine's inverse.
// imageNumber appears in the progress caption of channel mode 0. Outcome in
// request->success. options must stay alive and unchanged during the call.
// With morph triangles (options->morphCount > 0, morphStart and morphEnd set)
// the morph step (geometry/morph.h) goes in front of the forward stack of
// every pass, unless that has 14 steps already; the inverse stack stays
// unmorphed.
// Only the panorama pixels the image may cover are computed
// (insert_coverage.h); the others are cleared as the full walk clears them,
// or left alone in a block the tool allocated, which holds zeros. The bytes
// are those of the full walk; a morphed insert walks every pixel.
void insertGeometry(TransformRequest* request, AdjustPrefs* options, int32_t imageNumber);

// Renders the view options->image describes out of request->source, the
// panorama, into request->destination: the framed inverse stack (view ->
// panorama) maps, the forward stack is the engine's inverse; image number 1.
void extractGeometry(TransformRequest* request, AdjustPrefs* options);

}  // namespace kv
