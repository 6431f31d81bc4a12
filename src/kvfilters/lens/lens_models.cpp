/*
 * Turns the database's calibrations into coefficients for one photograph's pixel size and crop
 * factor. convertGeometry samples the database's factor from near the centre out to the corner for
 * red, green and blue, takes the coefficients over by algebra where the model is itself a cubic,
 * and otherwise lets fitCubic find one; applyGeometry then writes the result into the correct
 * tool's preferences. convertVignetting needs no fit, since just the radius changes. Both
 * conversions run checkFrames first, because the divisions by crop factors and radii rely on it.
 */
#include "kvfilters/lens/lens_models.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "kvfilters/geometry/corrections.h"

namespace kv {
namespace {

// Radii tested between centre and corner. The reported deviation is the largest at these points;
// on a 6000 x 4000 photograph they lie about 6 pixels apart.
constexpr int kSamples = 600;
constexpr int kFitRounds = 40;

using Cubic = std::array<double, 4>;  // k0 .. k3

double cubicAt(const Cubic& k, double rho) {
    return ((k[3] * rho + k[2]) * rho + k[1]) * rho + k[0];
}

// The database's distortion factor P(t).
double distortionFactor(const DistortionCalibration& d, double t) {
    const double* x = d.terms;
    switch (d.model) {
        case DistortionModel::none:
            return 1.0;
        case DistortionModel::poly3:
            return 1.0 - x[0] + x[0] * t * t;
        case DistortionModel::poly5:
            return 1.0 + t * t * (x[0] + x[1] * t * t);
        case DistortionModel::ptlens:
            return ((x[0] * t + x[1]) * t + x[2]) * t + 1.0 - x[0] - x[1] - x[2];
    }
    return 1.0;
}

// The lateral-colour factor T(t_d) of channel 0 (red) or 2 (blue).
double tcaFactor(const TcaCalibration& tca, int channel, double t) {
    // The terms come in pairs, red then blue: for blue, v is x[1], c is x[3] and b is x[5]. Green
    // must not be passed, as it would take blue's terms.
    const int c = channel == 0 ? 0 : 1;
    const double* x = tca.terms;
    switch (tca.model) {
        case TcaModel::none:
            return 1.0;
        case TcaModel::linear:
            return x[c];
        case TcaModel::poly3:
            return (x[4 + c] * t + x[2 + c]) * t + x[c];
    }
    return 1.0;
}

// The distortion as our cubic, when it is one.
bool exactDistortion(const DistortionCalibration& d, double q, Cubic* k) {
    // Putting t = q rho into P gives each power of rho the same power of q. poly3 with k1 = -0.02
    // and q = 2 gives k0 = 1.02 and k2 = -0.02 * 4 = -0.08.
    const double* x = d.terms;
    switch (d.model) {
        case DistortionModel::none:
            *k = {1.0, 0.0, 0.0, 0.0};
            return true;
        case DistortionModel::poly3:
            *k = {1.0 - x[0], 0.0, x[0] * q * q, 0.0};
            return true;
        case DistortionModel::ptlens:
            *k = {1.0 - x[0] - x[1] - x[2], x[2] * q, x[1] * q * q, x[0] * q * q * q};
            return true;
        case DistortionModel::poly5:
            *k = {1.0, 0.0, x[0] * q * q, 0.0};
            // A t^4 term has no place in a cubic. On false, k lacks that term and the caller must
            // replace it by a fit.
            return x[1] == 0.0;
    }
    return false;
}

// The scale a lateral-colour model applies regardless of radius, when that is
// all it does.
bool constantTca(const TcaCalibration& tca, int channel, double* scale) {
    const int c = channel == 0 ? 0 : 1;
    switch (tca.model) {
        case TcaModel::none:
            *scale = 1.0;
            return true;
        case TcaModel::linear:
            *scale = tca.terms[c];
            return true;
        case TcaModel::poly3:
            *scale = tca.terms[c];
            // With c or b not zero the scale changes with the radius, and the value just stored
            // must not be used.
            return tca.terms[2 + c] == 0.0 && tca.terms[4 + c] == 0.0;
    }
    return false;
}

// Solves the 4 x 4 system a x = b by elimination with partial pivoting; false
// when it is singular.
bool solve4(double a[4][4], double b[4], Cubic* x) {
    // Works in place: a and b are overwritten, so the caller builds both anew for each solve.
    for (int col = 0; col < 4; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 4; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
        // The negated comparison also refuses a NaN pivot, which a plain test for smallness would
        // let through.
        if (!(std::fabs(a[pivot][col]) > 1e-300)) return false;
        std::swap(a[pivot], a[col]);
        std::swap(b[pivot], b[col]);
        for (int r = col + 1; r < 4; ++r) {
            const double f = a[r][col] / a[col][col];
            for (int c = col; c < 4; ++c) a[r][c] -= f * a[col][c];
            b[r] -= f * b[col];
        }
    }
    for (int r = 3; r >= 0; --r) {
        double sum = b[r];
        for (int c = r + 1; c < 4; ++c) sum -= a[r][c] * (*x)[std::size_t(c)];
        (*x)[std::size_t(r)] = sum / a[r][r];
    }
    return true;
}

struct Samples {
    std::vector<double> rho, target;  // target: the database's factor at rho
};

// The largest distance in pixels between the points our cubic and the
// database sample: R rho |f(rho) - g(rho)|.
double deviationOf(const Cubic& k, const Samples& s, double radius) {
    double largest = 0.0;
    for (std::size_t i = 0; i < s.rho.size(); ++i)
        largest =
            std::max(largest, radius * s.rho[i] * std::fabs(cubicAt(k, s.rho[i]) - s.target[i]));
    return largest;
}

// The cubic whose largest pixel distance from the targets is smallest, by
// least squares with weights that grow where the distance is largest
// (Lawson's iteration).
Cubic fitCubic(const Samples& s, double radius) {
    const std::size_t n = s.rho.size();
    std::vector<double> weight(n, 1.0);
    // The identity is the first result to beat, and what comes back when the first system is
    // singular, as for a 1 x 1 photograph, where every rho and so every weight is 0.
    Cubic best = {1.0, 0.0, 0.0, 0.0};
    double bestDeviation = deviationOf(best, s, radius);
    for (int round = 0; round < kFitRounds; ++round) {
        double a[4][4] = {}, b[4] = {};
        for (std::size_t i = 0; i < n; ++i) {
            // A point's distance is R rho times the factor's error.
            const double w = weight[i] * s.rho[i] * s.rho[i];
            // Adds this sample to the normal equations: a gathers products of the powers of rho, b
            // their products with the target.
            double p[4] = {1.0, s.rho[i], s.rho[i] * s.rho[i], s.rho[i] * s.rho[i] * s.rho[i]};
            for (int r = 0; r < 4; ++r) {
                for (int c = 0; c < 4; ++c) a[r][c] += w * p[r] * p[c];
                b[r] += w * p[r] * s.target[i];
            }
        }
        Cubic k;
        if (!solve4(a, b, &k)) break;
        const double deviation = deviationOf(k, s, radius);
        // A round can come out worse than an earlier one, so the best cubic is kept apart from the
        // current one.
        if (deviation < bestDeviation) {
            best = k;
            bestDeviation = deviation;
        }
        // A perfect fit ends the search, which also keeps the division by deviation below from
        // being one by zero.
        if (!(deviation > 0.0)) break;
        double total = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double d = radius * s.rho[i] * std::fabs(cubicAt(k, s.rho[i]) - s.target[i]);
            // The worst point's weight is multiplied by 1.001, that of a point with half its error
            // by 0.501. The 1e-3 keeps a point that fits exactly from losing its weight for good.
            weight[i] *= d / deviation + 1e-3;
            total += weight[i];
        }
        // Brings the mean weight back to 1; repeated products would otherwise shrink the weights
        // round by round.
        for (double& w : weight) w *= double(n) / total;
    }
    return best;
}

bool finite(const double* values, int count) {
    for (int i = 0; i < count; ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

// The range tests are negated so that NaN fails them too, and isfinite catches infinity.
Expected<void> checkFrames(const PhotoFrame& photo, const CalibrationFrame* frames, int count) {
    if (photo.width < 1 || photo.height < 1)
        return invalidInput("lens conversion: the photograph has no pixels");
    if (!(photo.cropFactor > 0.0) || !std::isfinite(photo.cropFactor))
        return invalidInput("lens conversion: the camera's crop factor must be above 0");
    for (int i = 0; i < count; ++i)
        if (!(frames[i].cropFactor > 0.0) || !std::isfinite(frames[i].cropFactor) ||
            !(frames[i].aspectRatio >= 1.0) || !std::isfinite(frames[i].aspectRatio))
            return invalidInput(
                "lens conversion: a calibration's crop factor must be above 0 and its aspect "
                "ratio at least 1");
    return {};
}

// Reaches to the centre of a corner pixel, hence the minus 1. It is 0 for a 1 x 1 photograph, so a
// caller that divides by it needs a floor.
double halfDiagonal(const PhotoFrame& photo) {
    return 0.5 * std::hypot(double(photo.width - 1), double(photo.height - 1));
}

}  // namespace

double databaseRadiusScale(const CalibrationFrame& calibration, const PhotoFrame& photo) {
    // With 6000 x 4000 pixels, both crop factors 1 and aspect 1.5, half is about 3604.9 and s =
    // 1.8028 / 3604.9, about 0.0005 per pixel: t is 1 some 2000 pixels from the centre.
    const double half = std::max(halfDiagonal(photo), 0.5);
    return calibration.cropFactor / photo.cropFactor *
           std::sqrt(1.0 + calibration.aspectRatio * calibration.aspectRatio) / half;
}

double LensGeometry::largestDeviation() const {
    return std::max({deviation[0], deviation[1], deviation[2]});
}

Expected<LensGeometry> convertGeometry(const DistortionCalibration& distortion,
                                       const CalibrationFrame& distortionFrame,
                                       const TcaCalibration& tca, const CalibrationFrame& tcaFrame,
                                       const PhotoFrame& photo) {
    // Both frames are checked even where a model is none, so a caller without that calibration
    // still has to pass a usable frame, such as a default one.
    const CalibrationFrame frames[2] = {distortionFrame, tcaFrame};
    if (Expected<void> checked = checkFrames(photo, frames, 2); !checked) return checked.error();
    if (!finite(distortion.terms, 3) || !finite(tca.terms, 6))
        return invalidInput("lens conversion: a calibration holds a value that is not a number");

    const double radius = std::min(photo.width, photo.height) / 2.0;
    // Each calibration keeps its own q, as the two may have been measured on different frames.
    const double qd = radius * databaseRadiusScale(distortionFrame, photo);
    const double qt = radius * databaseRadiusScale(tcaFrame, photo);
    const double corner = halfDiagonal(photo) / radius;

    Samples samples;
    samples.rho.resize(kSamples);
    // Starts one step out from the centre: at rho 0 a wrong factor moves no point, so a sample
    // there would weigh nothing.
    for (int i = 0; i < kSamples; ++i) samples.rho[std::size_t(i)] = corner * (i + 1) / kSamples;
    samples.target.resize(kSamples);

    LensGeometry geometry;
    for (int channel = 0; channel < 3; ++channel) {
        for (std::size_t i = 0; i < samples.rho.size(); ++i) {
            const double rho = samples.rho[i];
            const double f = distortionFactor(distortion, qd * rho);
            // Green follows the distortion alone. For red and blue the lateral colour is taken at
            // the distorted radius, hence the extra f in its argument.
            samples.target[i] = channel == 1 ? f : f * tcaFactor(tca, channel, qt * rho * f);
        }
        Cubic k;
        double scale = 1.0;
        const bool exact = exactDistortion(distortion, qd, &k) &&
                           (channel == 1 || constantTca(tca, channel, &scale));
        if (exact) {
            // A constant scale multiplies the whole factor, so all four coefficients take it: kr =
            // 1.001 turns k0 = 1.02 into 1.02102.
            for (double& v : k) v *= scale;
        } else {
            k = fitCubic(samples, radius);
        }
        for (int j = 0; j < 4; ++j) geometry.radial[channel][j] = k[std::size_t(j)];
        geometry.fitted[channel] = !exact;
        // Measured for exact conversions as well, where it shows no more than rounding.
        geometry.deviation[channel] = deviationOf(k, samples, radius);
    }
    return geometry;
}

void applyGeometry(const LensGeometry& geometry, CorrectPrefs* correction) {
    for (int channel = 0; channel < 3; ++channel) {
        double* k = correction->radial_params[channel];
        std::copy_n(geometry.radial[channel], 4, k);
        // Comes after the copy, because the limit is worked out from the coefficients just
        // written.
        k[4] = radiusLimitOfCoefficients(k);
    }
    correction->radial = 1;
    correction->correction_mode = 0;
}

Expected<VignettingCorrection> convertVignetting(const VignettingCalibration& vignetting,
                                                 const CalibrationFrame& frame,
                                                 const PhotoFrame& photo) {
    if (Expected<void> checked = checkFrames(photo, &frame, 1); !checked) return checked.error();
    if (!vignetting.present) return invalidInput("lens conversion: no vignetting calibration");
    if (!finite(vignetting.k, 3))
        return invalidInput("lens conversion: a calibration holds a value that is not a number");
    VignettingCorrection correction;
    correction.k1 = vignetting.k[0];
    correction.k2 = vignetting.k[1];
    correction.k3 = vignetting.k[2];
    // A photograph of crop 1.5 with a calibration of crop 1 gets a radius 1.5 times its half
    // diagonal, so its corner falls at r = 0.667: it covers just the middle of the calibrated
    // frame.
    correction.radius = std::max(halfDiagonal(photo), 0.5) * photo.cropFactor / frame.cropFactor;
    return correction;
}

}  // namespace kv
