// The insert and extract tool: one tool, driven by an AdjustPrefs record.
//
// Extract (mode 3) takes the request's source as a panorama and renders a view
// out of it: a new image of the options' image size, projection, field of view
// and orientation. Insert (mode 2) takes the source as a view and renders it
// into a new panorama of the options' panorama size and projection; it can then
// load the panorama built so far from a buffer file, match colours, blend or
// paste the new image into it, and save the outcome as a buffer file for the
// next insert. A buffer name is a plain file name, not a path: the buffer file
// is tempFileName(name) in the user's own buffer folder (temp_file.h), a flat
// PSD file, read only when it is a regular file of the user's own.
//
// The image records inside the options are descriptions; their pixel blocks
// play no part, except that a loaded buffer is attached to options.pano for the
// time of the merge and released again.
#pragma once

#include <cstdint>
#include <string>

#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/transform_request.h"

namespace kv {

// Width an extracted view gets when its options give none; its height then
// is 4 x width / 5.
inline constexpr int32_t kDefaultViewWidth = 500;

// Width an inserted image's panorama gets when its options give none: the
// image, options->image.width pixels spanning image.hfov, keeps its
// resolution across pano.hfov; rounded down to a multiple of 10, at most the
// largest int32, 0 when not a number. The height then is half of it.
int32_t panoramaWidthFromView(const AdjustPrefs* options);

// What an insert or extract whose geometry puts nothing into its result
// says (geometryCovers, insert_extract_geometry.h): the image lands outside
// the panorama, or the view looks past it.
inline constexpr const char* kInsertCoversNothing =
    "Nothing of the image lands in the panorama: check its direction and fields of view";
inline constexpr const char* kExtractShowsNothing =
    "The view shows nothing of the panorama: check its direction and fields of view";

// Runs the tool; the outcome is request->success: 1 when request->destination
// holds a result for the caller, 0 otherwise. The mode comes from
// options->mode (bits 0-2):
//
//   2 insert. A circular fisheye (image format 2) with correction.cut_frame on
//     is first cut to its brightest rectangle (frame_border f: width - f, less
//     f again when f is smaller than that, and height - f when f is smaller
//     than the height; f = 0: frame_width x frame_height, the source's size
//     where those are not above 0). options->image takes the size of the
//     (cut) source. With stitch.loadBuffer set, the buffer file's header fixes
//     options->pano's size. A panorama width of 0 becomes image width x
//     pano.hfov / image.hfov (truncated, then down to a multiple of 10) when
//     the image's hfov is not 0, a height of 0 becomes width / 2. The
//     destination is then a panorama-sized copy of the source record (alpha
//     where the source has it) with a new zero-filled block. After the
//     geometry the buffer is loaded whole; when its layout equals the
//     destination's it is colour-matched (stitch.colourCorrect) and merged
//     (stitch.feather, stitch.blendMode); a buffer of another layout is left
//     aside without a message. With stitch.saveBuffer set, the (merged)
//     destination is written to that buffer. With both set the buffers'
//     locks (BufferLock, psd.h) are held exclusively from the header read to
//     the end of the save, so that two runs at once merge one after the other.
//   3 extract. An image width of 0 becomes kDefaultViewWidth and a height of 0 becomes
//     4 x width / 5. options->pano takes the source's size. The destination
//     is an image-sized copy of the source record with a new block; once it is
//     had, and with stitch.saveBuffer set, the source is written to that
//     buffer (a run that cannot have the destination leaves the buffer alone).
//     Request flag 0x80 (source wraps) is set when pano.hfov is exactly 360.0.
//   1 optimize: optimizeScript (optimize_script.h) on options->scriptFile;
//     the host's image is not changed, success 0.
//   0 collect control points: collectPoints (script_runs.h) adds the points
//     marked in the source to options->scriptFile; the host's image is not
//     changed, success 0.
//   2 or 3 with bit 3 (kAdjustFromScript): the run's options come from the
//     next image line of options->scriptFile (scriptOptions, script_runs.h),
//     with its morph triangles; the mode stays options->mode. With request run
//     mode 3 the script's pano and stitch go into *options. A script that
//     gives nothing ends the run with success 0 ("Error processing script
//     file" after the reader's message).
//   4 to 7: success 0.
//
// Both insert and extract set request flag 0x08 (alpha mask), copy the
// geometry of options->image and options->pano into source and destination
// (copyGeometry) and render with the request's interpolator, gamma and
// fastTransform; progress is shown when request flag 0x10 is set. The
// destination's block belongs to the caller after a successful run; a failed
// run releases it. With request flag 0x40 the caller supplies the destination
// (record and block, of the size it wants): nothing is allocated or released.
// options->morphEnd and morphStart, when set, are released with std::free
// after the insert geometry and set to null (morphCount 0); so are those the
// script gives, however the run ends.
//
// Messages (errorBox):
//   "Error Cropping Image"                       the rectangle cannot be cut; success 0
//   "Error loading Buffer; trying without"       buffer header unreadable; the run goes on
//   "Please set Panorama width/height"           panorama size not above 0; success 0
//   kInsertCoversNothing, kExtractShowsNothing   nothing to render (after the geometry
//                                                checks); success 0, no buffer merged
//                                                or saved by an insert
//   "Could not allocate %ld bytes"               destination block; success 0
//   "Could not load buffer %s; Keeping Source"   unmerged result, no buffer saved; success 1
//   "Error merging images. Keeping Source"       unmerged result; success 1
//   "Could not save to Buffer. Most likely your disk is full"       success 1
//   "Could not save Buffer Image. Most likely your disk is full"    extract goes on
void adjust(TransformRequest* request, AdjustPrefs* options);

// What became of the buffers the last adjust run asked for, for callers that
// must tell their user more than the tool's own messages do (the tool keeps
// its success rules: an unmerged result is still a result). Each problem
// names the buffer file (empty when its name gave none) and why, in the
// system's words where the system refused ("No such file or directory",
// "No space left on device") or the reader's and writer's otherwise; an
// empty reason means no problem.
struct BufferProblem {
    std::string path;
    std::string reason;
    bool happened() const { return !reason.empty(); }
};

struct BufferOutcome {
    BufferProblem load;   // stitch.loadBuffer could not be loaded after the insert
    BufferProblem merge;  // it was loaded but not merged: another layout, or the merge failed
    BufferProblem save;   // stitch.saveBuffer could not be written (insert or extract)
};

// The outcome of the last adjust run; all empty before the first and after a
// run without buffer problems (or without buffers).
const BufferOutcome& lastBufferOutcome();

// Copies format, hfov, yaw, pitch, roll and the whole correction record of from
// into to. Size, pixel layout, pixel block and everything else of to stay.
void copyGeometry(ImageRecord* to, const ImageRecord* from);

// 1 when a and b agree in width, height, bytesPerLine, bitsPerPixel and
// dataSize, else 0.
int32_t sameLayout(const ImageRecord* a, const ImageRecord* b);

}  // namespace kv
