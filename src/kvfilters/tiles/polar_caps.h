// The polar caps of a panorama for the up and down cube faces, reduced where
// the equirectangular image holds more columns than a face shows.
//
// Towards a pole, the rows of an equirectangular image run round ever
// smaller circles: a face looking at the pole sees tan(latitude) of them per
// face pixel along the circle, where it sees one row per face pixel or less
// across. A cap is therefore kept as bands of rows, each reduced
// horizontally by its own factor, the powers 2^(b/4) nearest tan(latitude)
// (1 below 47.6 degrees, down to the 35.3 degrees of the faces' corners),
// through the anti-aliased engine from the full panorama: scales and shifts,
// which the engine sums separably. A face then samples the band its
// direction's latitude falls in with a plain interpolator, at no more than
// one band pixel per face pixel in any direction (within the 19 percent of
// a band's step), so that nothing aliases; each band carries rows and
// columns beyond its own (the far side of the seam included) for the
// interpolator's window.
#pragma once

#include <cstdint>
#include <vector>

#include "kvfilters/expected.h"
#include "kvfilters/image.h"
#include "kvfilters/tiles/block_render.h"
#include "kvfilters/tiles/cube_faces.h"
#include "kvfilters/tiles/panorama_source.h"

namespace kv::tiles {

// One band: sphere rows first .. end - 1 of the cap's sphere (round x round
// / 2 pixels), reduced to `columns` columns (factor round / columns), kept
// in image rows top .. top + end - first + 2 pad - 1 (its pad rows first),
// columns 0 .. columns + 2 pad - 1 (pad columns from the far side of the
// seam at each end).
struct CapBand {
    int32_t first = 0;
    int32_t end = 0;
    int32_t columns = 0;
    int32_t top = 0;
};

// A cap of one pole for faces of one size: its bands in one image and the
// map from sphere rows to bands. Not movable once its source is prepared.
struct PolarCap {
    Face face = Face::up;  // up: the north cap; down: the south one
    int64_t round = 0;     // the cap's sphere: round x round / 2 pixels
    int32_t pad = 0;       // rows and columns beyond each band
    std::vector<CapBand> bands;
    std::vector<int32_t> bandOfRow;  // sphere row -> band index, -1 outside the cap
    Image image;
    detail::EngineSource source;  // image, prepared for the engine
};

// Whether the up and down faces of `size` can take caps of the panorama:
// an anti-aliased resampling and an image that spans the sphere's width.
bool capsServe(const SpherePlacement& placement, int32_t imageWidth, const Resampling& resampling);

// The cap of face (up or down) for faces of `size` pixels of the panorama
// (as capsServe says), on the sphere of `round` pixels that the level's
// faces see (the panorama's own, or the reduced one of
// reduceSphereForFaces); bands made through the engine with the
// resampling's filter and gamma, padded for the plain interpolator
// plainInterpolatorFor gives. Rows the image does not hold stay out of the
// cap (their pixels are cleared).
Expected<void> makePolarCap(const PanoramaSource& source, const SpherePlacement& placement,
                            Face face, int32_t size, int64_t round, const Resampling& resampling,
                            PolarCap* cap);

// The same planned: *cap gets its bands and (zero) image, and the bands' pieces
// go to *tasks, each filling its rows of the image; finishPolarCap readies
// the cap once they have run. The cap, the source and the placement must
// stay where they are until then.
Expected<void> planPolarCap(const PanoramaSource& source, const SpherePlacement& placement,
                            Face face, int32_t size, int64_t round, const Resampling& resampling,
                            PolarCap* cap, std::vector<detail::Task>* tasks);
Expected<void> finishPolarCap(PolarCap* cap);

// The block of the cap's face (size pixels), sampled from the cap with the
// plain interpolator for the resampling's filter.
Expected<Image> renderCapBlock(const PolarCap& cap, int32_t size, const PixelBox& block,
                               const Resampling& resampling);

}  // namespace kv::tiles
