// CorrectPrefs: the lens correction of one image and the correct tool's options.
// Stored byte for byte (settings file, correction settings files, image records),
// so the layout below is a file format: little-endian, natural alignment, 936 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// Check value of a stored CorrectPrefs record.
inline constexpr int32_t kCorrectPrefsMagic = 20;

struct CorrectPrefs {
    int32_t magic;                 // kCorrectPrefsMagic
    int32_t radial;                // radial correction switch
    double radial_params[3][5];    // per channel: coefficients of r, r^2, r^3, r^4, radius limit
    int32_t vertical;              // vertical shift switch
    int32_t pad0;
    double vertical_params[3];     // vertical shift per channel, pixels
    int32_t horizontal;            // horizontal shift switch
    int32_t pad1;
    double horizontal_params[3];   // horizontal shift per channel, pixels
    int32_t shear;                 // shear switch
    int32_t pad2;
    double shear_x;                // shear g
    double shear_y;                // shear t
    int32_t tilt;                  // tilt switch
    int32_t pad3;
    double tilt_x;                 // degrees
    double tilt_y;                 // degrees
    double tilt_z;                 // degrees
    double tilt_scale;
    int32_t trans;                 // translation switch
    int32_t pad4;
    double trans_x;
    double trans_y;
    double trans_z;
    int32_t test;                  // test-parameter switch
    int32_t pad5;
    double test_params[4];
    int32_t resize;                // scale step switch (correct tool)
    int32_t resize_width;          // 0 = from the height and the aspect ratio
    int32_t resize_height;         // 0 = from the width and the aspect ratio
    int32_t luminance;             // radial luminance switch
    double lum_params[3];          // radial luminance value per channel
    int32_t correction_mode;       // bits 0-1: 0 radial, 1 vertical, 2 horizontal; bit 2: morph
    int32_t cut_frame;             // cut flag
    int32_t frame_width;
    int32_t frame_height;
    int32_t frame_border;          // frame cut from every side
    int32_t fourier;               // Fourier filter switch
    int32_t fourier_mode;          // 0 add noise, 1 remove noise, 4 resize
    char psf_name[260];            // path of the point spread image
    int32_t fourier_noise;         // 2 internal, 3 external
    char noise_name[260];          // path of the external noise filter image
    double filter_factor;
    double fourier_frame;
};

// clang-format off
static_assert(sizeof(CorrectPrefs) == 936);
static_assert(offsetof(CorrectPrefs, magic) == 0);
static_assert(offsetof(CorrectPrefs, radial) == 4);
static_assert(offsetof(CorrectPrefs, radial_params) == 8);
static_assert(offsetof(CorrectPrefs, vertical) == 128);
static_assert(offsetof(CorrectPrefs, vertical_params) == 136);
static_assert(offsetof(CorrectPrefs, horizontal) == 160);
static_assert(offsetof(CorrectPrefs, horizontal_params) == 168);
static_assert(offsetof(CorrectPrefs, shear) == 192);
static_assert(offsetof(CorrectPrefs, shear_x) == 200);
static_assert(offsetof(CorrectPrefs, shear_y) == 208);
static_assert(offsetof(CorrectPrefs, tilt) == 216);
static_assert(offsetof(CorrectPrefs, tilt_x) == 224);
static_assert(offsetof(CorrectPrefs, tilt_y) == 232);
static_assert(offsetof(CorrectPrefs, tilt_z) == 240);
static_assert(offsetof(CorrectPrefs, tilt_scale) == 248);
static_assert(offsetof(CorrectPrefs, trans) == 256);
static_assert(offsetof(CorrectPrefs, trans_x) == 264);
static_assert(offsetof(CorrectPrefs, trans_y) == 272);
static_assert(offsetof(CorrectPrefs, trans_z) == 280);
static_assert(offsetof(CorrectPrefs, test) == 288);
static_assert(offsetof(CorrectPrefs, test_params) == 296);
static_assert(offsetof(CorrectPrefs, resize) == 328);
static_assert(offsetof(CorrectPrefs, resize_width) == 332);
static_assert(offsetof(CorrectPrefs, resize_height) == 336);
static_assert(offsetof(CorrectPrefs, luminance) == 340);
static_assert(offsetof(CorrectPrefs, lum_params) == 344);
static_assert(offsetof(CorrectPrefs, correction_mode) == 368);
static_assert(offsetof(CorrectPrefs, cut_frame) == 372);
static_assert(offsetof(CorrectPrefs, frame_width) == 376);
static_assert(offsetof(CorrectPrefs, frame_height) == 380);
static_assert(offsetof(CorrectPrefs, frame_border) == 384);
static_assert(offsetof(CorrectPrefs, fourier) == 388);
static_assert(offsetof(CorrectPrefs, fourier_mode) == 392);
static_assert(offsetof(CorrectPrefs, psf_name) == 396);
static_assert(offsetof(CorrectPrefs, fourier_noise) == 656);
static_assert(offsetof(CorrectPrefs, noise_name) == 660);
static_assert(offsetof(CorrectPrefs, filter_factor) == 920);
static_assert(offsetof(CorrectPrefs, fourier_frame) == 928);
// clang-format on

// Fills a CorrectPrefs with its defaults; padding is left as it was.
void setCorrectDefaults(CorrectPrefs* correction);

}  // namespace kv
