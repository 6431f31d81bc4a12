// The lens database's models, and their conversion into ours: the correct
// tool's radial distortion per colour channel and its vignetting stage.
//
// Radii. The database's distortion and lateral-colour models take a
// normalised radius t: a pixel's distance from the image centre (column
// (w - 1) / 2, row (h - 1) / 2) times
//     s = (calibration crop / photograph crop) * sqrt(1 + aspect^2) / (d / 2),
// d = sqrt((w - 1)^2 + (h - 1)^2), so that t = 1 on half the shorter side of
// the calibration's frame (aspect: its long side over its short side, 1.5
// for 3:2). Its vignetting model takes t / sqrt(1 + aspect^2), 1 in the
// corner of that frame. The correct tool's radial step takes rho = distance /
// R with R = min(w, h) / 2, so t = q rho with q = R s.
//
// Distortion: a corrected point at radius t is sampled in the photograph at
// radius t P(t):
//     ptlens  P = a t^3 + b t^2 + c t + 1 - a - b - c
//             -> k0 = 1 - a - b - c, k1 = c q, k2 = b q^2, k3 = a q^3 (exact)
//     poly3   P = 1 - k1 + k1 t^2   -> k0 = 1 - k1, k2 = k1 q^2 (exact)
//     poly5   P = 1 + k1 t^2 + k2 t^4                       (fitted)
// where the correct tool's factor is f(rho) = k0 + k1 rho + k2 rho^2 + k3 rho^3.
//
// Lateral colour: red and blue are sampled where their own radial scale moves
// the distorted point: at radius t_d T(t_d), t_d = t P(t), with
//     linear  T = k           (kr, kb)
//     poly3   T = b t_d^2 + c t_d + v   (br, cr, vr; bb, cb, vb)
// so that channel's factor is f(rho) T(q rho f(rho)): exact for the linear
// model (f scaled by k), fitted otherwise.
//
// Fits are cubics in rho that keep the largest distance between the
// database's sample point and ours, over every pixel of the photograph (rho
// from 0 to the corner), as small as a weighted least-squares iteration gets
// it; that distance, in pixels, is reported per channel.
#pragma once

#include <cstdint>

#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/expected.h"
#include "kvfilters/filters/vignetting.h"

namespace kv {

enum class DistortionModel : uint8_t { none, poly3, poly5, ptlens };
enum class TcaModel : uint8_t { none, linear, poly3 };

// A distortion calibration: poly3 terms {k1}, poly5 {k1, k2}, ptlens {a, b, c}.
struct DistortionCalibration {
    DistortionModel model = DistortionModel::none;
    double terms[3] = {0.0, 0.0, 0.0};
};

// A lateral-colour calibration in the database's order: linear {kr, kb},
// poly3 {vr, vb, cr, cb, br, bb}.
struct TcaCalibration {
    TcaModel model = TcaModel::none;
    double terms[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
};

// A vignetting calibration (the database's pa model): the light at the
// vignetting radius r is 1 + k1 r^2 + k2 r^4 + k3 r^6 of the centre's.
struct VignettingCalibration {
    bool present = false;
    double k[3] = {0.0, 0.0, 0.0};
};

// The frame a calibration was measured on.
struct CalibrationFrame {
    double cropFactor = 1.0;   // above 0
    double aspectRatio = 1.5;  // long side over short side, at least 1
};

// The photograph the conversion is for.
struct PhotoFrame {
    int32_t width = 0;  // pixels, at least 1
    int32_t height = 0;
    double cropFactor = 1.0;  // of the camera, above 0
};

// s above: the database's radius per pixel.
double databaseRadiusScale(const CalibrationFrame& calibration, const PhotoFrame& photo);

// Per colour channel (red, green, blue) the correct tool's radial
// coefficients k0 .. k3 (CorrectPrefs::radial_params[c][0..3], radius R =
// min(w, h) / 2), and the largest distance in pixels between the database's
// sample point and ours over the photograph (0 where the conversion is exact).
struct LensGeometry {
    double radial[3][4] = {{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}};
    double deviation[3] = {0.0, 0.0, 0.0};
    bool fitted[3] = {false, false, false};

    double largestDeviation() const;
};

// The geometry of a distortion and a lateral-colour calibration (either may
// have model none) for photo. invalid when the photograph's size or crop
// factor, or a frame, is not usable ("lens conversion: ..."), or when a
// calibration holds a value that is not finite.
Expected<LensGeometry> convertGeometry(const DistortionCalibration& distortion,
                                       const CalibrationFrame& distortionFrame,
                                       const TcaCalibration& tca, const CalibrationFrame& tcaFrame,
                                       const PhotoFrame& photo);

// Sets correction's radial coefficients of every channel from geometry, with
// their radius limits, radial on and correction_mode 0 (radial).
void applyGeometry(const LensGeometry& geometry, CorrectPrefs* correction);

// The vignetting stage for a calibration on photo: k1 .. k3 as they are and
// the radius (d / 2) (photograph crop / calibration crop), which is exact.
// invalid as convertGeometry, or when the calibration is not present.
Expected<VignettingCorrection> convertVignetting(const VignettingCalibration& vignetting,
                                                 const CalibrationFrame& frame,
                                                 const PhotoFrame& photo);

}  // namespace kv
