/*
 * Puts correction and image records into their starting state and maps a bit depth to its pixel
 * layout. The image defaults build on the correction defaults: the record is cleared first, then
 * the nested correction and the metadata get their nonzero values. The layout lookup is
 * independent of both and reads a constant table.
 */
#include <cstring>

#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/pixel_layout.h"

namespace kv {

void setCorrectDefaults(CorrectPrefs* c) {
    c->magic = kCorrectPrefsMagic;
    c->radial = 0;
    // A factor of 1 for r and 0 for the higher powers gives the radius back unchanged, so r = 250
    // stays 250 in each channel.
    for (auto& channel : c->radial_params) {
        channel[0] = 1.0;
        channel[1] = channel[2] = channel[3] = 0.0;
        channel[4] = 1000.0;
    }
    c->vertical = 0;
    c->horizontal = 0;
    for (int i = 0; i < 3; ++i) c->vertical_params[i] = c->horizontal_params[i] = 0.0;
    c->shear = 0;
    c->shear_x = c->shear_y = 0.0;
    c->tilt = 0;
    c->tilt_x = c->tilt_y = c->tilt_z = 0.0;
    c->tilt_scale = 1.0;
    c->trans = 0;
    c->trans_x = c->trans_y = c->trans_z = 0.0;
    c->test = 0;
    for (double& t : c->test_params) t = 0.0;
    c->resize = 0;
    c->resize_width = c->resize_height = 0;
    c->luminance = 0;
    for (double& l : c->lum_params) l = 0.0;
    c->correction_mode = 0;
    c->cut_frame = 0;
    c->frame_width = 100;
    c->frame_height = 100;
    c->frame_border = 0;
    c->fourier = 0;
    c->fourier_mode = 1;
    std::memset(c->psf_name, 0, sizeof c->psf_name);
    c->fourier_noise = 2;
    std::memset(c->noise_name, 0, sizeof c->noise_name);
    c->filter_factor = 1.0;
    c->fourier_frame = 0.0;
}

void setImageDefaults(ImageRecord* image) {
    // Everything up to the cached projection values, then the record after the
    // first six of them; the last four are left for the projection set-ups.
    double keep[4];
    std::memcpy(keep, &image->precomputedValue[6], sizeof keep);
    // This also nulls the pixel handle and the ICC pointer without freeing anything, so a block
    // the record still owns must be released beforehand.
    std::memset(static_cast<void*>(image), 0, sizeof *image);
    std::memcpy(&image->precomputedValue[6], keep, sizeof keep);
    // Has to follow the clearing, which would otherwise wipe the magic and the other nonzero
    // defaults.
    setCorrectDefaults(&image->correction);
    image->metadata.xResolution = 150.0f;
    image->metadata.yResolution = 150.0f;
    image->metadata.resolutionUnit = 2;
    image->metadata.reserved2 = 1;
    image->metadata.compression = 32946;
}

// The match is exact, so a depth without a row, such as 16, gives null. The result points into a
// static table: it stays valid and must not be freed. Where there is alpha, its offset equals the
// bytes per sample, since alpha comes first: at 64 bits, colour starts at byte 2 of 8.
const PixelLayout* findPixelLayout(int32_t bitsPerPixel) {
    // clang-format off
    static constexpr PixelLayout kLayouts[] = {
        //  bits samples bytes/sample bytes/pixel alpha offset
        {     8,     1,      1,           1,          0 },
        {    24,     3,      1,           3,          0 },
        {    32,     4,      1,           4,          1 },
        {    48,     3,      2,           6,          0 },
        {    64,     4,      2,           8,          2 },
        {    96,     3,      4,          12,          0 },
        {   128,     4,      4,          16,          4 },
    };
    // clang-format on
    for (const PixelLayout& layout : kLayouts)
        if (layout.bitsPerPixel == bitsPerPixel) return &layout;
    return nullptr;
}

}  // namespace kv
