/*
 * Turns image points into unit directions and finds the rotation that carries one set of
 * directions onto another. LensRays builds a transform stack for a lens once, and its ray method
 * runs each pixel through that stack to a longitude and latitude, then to a direction. fitRotation
 * draws pairs of matched directions, keeps the rotation with the most inliers and refits it by
 * least squares through bestRotation. That fit reduces to a 4 x 4 symmetric eigenproblem solved by
 * symmetricEigen. Matrices are row-major, and the random draws depend only on the seed, so equal
 * input gives equal results.
 */
#include "kvfilters/features/sphere_rotation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "kvfilters/geometry/projection_table.h"
#include "kvfilters/geometry/stack_builders.h"
#include "kvfilters/script/script_parser.h"

namespace kv::features {
namespace {

constexpr double kDeg = std::numbers::pi / 180.0;

// A direction of the world frame from degrees of longitude and latitude
// (downwards): what an equirectangular panorama's centred pixels give.
Vec3 directionOfDegrees(double lon, double lat) {
    // x points right, y down and z forward: (0, 0) gives (0, 0, 1), longitude 90 gives (1, 0, 0)
    // and latitude 90 gives (0, 1, 0).
    const double l = lon * kDeg, p = lat * kDeg;
    return {std::sin(l) * std::cos(p), std::sin(p), std::cos(l) * std::cos(p)};
}

// The largest eigenvalue's eigenvector of a symmetric 4 x 4 matrix.
std::array<double, 4> largestEigenvector(std::array<double, 16> a) {
    double vectors[16], values[4];
    symmetricEigen(4, a.data(), vectors, values);
    // symmetricEigen leaves its values unsorted, so the largest is searched for. Eigenvectors are
    // the columns of vectors, hence the stride of 4 in the result.
    int best = 0;
    for (int i = 1; i < 4; ++i)
        if (values[i] > values[best]) best = i;
    return {vectors[0 * 4 + best], vectors[1 * 4 + best], vectors[2 * 4 + best],
            vectors[3 * 4 + best]};
}

// The rotation R maximising trace(R^T m) (Horn's quaternion method, with
// m = sum of second * first^T).
Mat3 rotationOfCorrelation(const Mat3& m) {
    // s[i][j] = sum first_i second_j
    const double sxx = m[0], sxy = m[1], sxz = m[2];
    const double syx = m[3], syy = m[4], syz = m[5];
    const double szx = m[6], szy = m[7], szz = m[8];
    // For a unit quaternion q, q^T n q is the sum of second . (R first), so the eigenvector of the
    // largest eigenvalue gives the best R. A quaternion cannot express a reflection, so the result
    // is a proper rotation even for flat or mirrored data. An all-zero m leaves the eigenvectors
    // at the unit matrix, q = (1, 0, 0, 0), and yields the identity.
    const std::array<double, 16> n = {sxx + syy + szz,  syz - szy, szx - sxz, sxy - syx, syz - szy,
                                      sxx - syy - szz,  sxy + syx, szx + sxz, szx - sxz, sxy + syx,
                                      -sxx + syy - szz, syz + szy, sxy - syx, szx + sxz, syz + szy,
                                      -sxx - syy + szz};
    const std::array<double, 4> q = largestEigenvector(n);
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    const double len = w * w + x * x + y * y + z * z;
    if (!(len > 0.0)) return identity();
    // Dividing by the squared length here normalises q without a square root. Its sign does not
    // matter, since each entry below uses products of two components.
    const double s = 2.0 / len;
    return {1 - s * (y * y + z * z), s * (x * y - w * z),     s * (x * z + w * y),
            s * (x * y + w * z),     1 - s * (x * x + z * z), s * (y * z - w * x),
            s * (x * z - w * y),     s * (y * z + w * x),     1 - s * (x * x + y * y)};
}

// The rotation that carries the pair (a1, a2) onto (b1, b2): a1 onto b1
// exactly, the plane of the pair onto the other's.
bool rotationOfTwo(Vec3 a1, Vec3 a2, Vec3 b1, Vec3 b2, Mat3* out) {
    // For unit vectors these norms are the sines of the angles between them. Near zero the two
    // directions are parallel or opposite and define no plane, so the pair is refused and out is
    // left untouched.
    const Vec3 an = cross(a1, a2), bn = cross(b1, b2);
    const double al = norm(an), bl = norm(bn);
    if (al < 1e-9 || bl < 1e-9) return false;
    const Vec3 a3 = (1.0 / al) * an, b3 = (1.0 / bl) * bn;
    // With a1 and b1 of unit length, each triple is an orthonormal frame. If the two pairs span
    // different angles, the whole difference ends up in a2, none of it in a1.
    const Vec3 a4 = cross(a3, a1), b4 = cross(b3, b1);
    // R = [b1 b3 b4] [a1 a3 a4]^T
    Mat3 r{};
    const Vec3 as[3] = {a1, a3, a4}, bs[3] = {b1, b3, b4};
    for (int k = 0; k < 3; ++k) {
        const double bk[3] = {bs[k].x, bs[k].y, bs[k].z}, ak[3] = {as[k].x, as[k].y, as[k].z};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) r[i * 3 + j] += bk[i] * ak[j];
    }
    *out = r;
    return true;
}

// A small generator of our own, so that draws are the same on every system.
class Draws {
  public:
    // Seed 0 starts at state 1. The added 1 matters because the shifts and xors below would keep a
    // zero state at zero for good.
    explicit Draws(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    // n must not be zero; fitRotation returns before drawing when it has fewer than two matches.
    uint32_t below(uint32_t n) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<uint32_t>((state_ >> 11) % n);
    }

  private:
    uint64_t state_;
};

// Indexes come out in ascending order, which lets fitRotation compare two inlier sets with a plain
// ==. second must be at least as long as first.
void collectInliers(const Mat3& r, std::span<const Vec3> first, std::span<const Vec3> second,
                    double threshold, std::vector<int32_t>* inliers, double* sumSquares) {
    inliers->clear();
    double sum = 0.0;
    for (std::size_t k = 0; k < first.size(); ++k) {
        const double angle = angleBetween(times(r, first[k]), second[k]);
        if (angle <= threshold) {
            inliers->push_back(int32_t(k));
            sum += angle * angle;
        }
    }
    if (sumSquares) *sumSquares = sum;
}

}  // namespace

// Cyclic Jacobi method: each rotation zeroes one off-diagonal pair, and sweeps repeat until the
// rest is negligible. a is overwritten. For {2, 1, 1, 2}, theta is 0 and t is 1, which gives
// values 1 and 3, with column 1 of vectors (0.707, 0.707) belonging to 3.
void symmetricEigen(int n, double* a, double* vectors, double* values) {
    for (int i = 0; i < n * n; ++i) vectors[i] = 0.0;
    for (int i = 0; i < n; ++i) vectors[i * n + i] = 1.0;
    for (int sweep = 0; sweep < 50; ++sweep) {
        double off = 0.0, diagonal = 0.0;
        for (int p = 0; p < n; ++p) {
            diagonal += a[p * n + p] * a[p * n + p];
            for (int q = p + 1; q < n; ++q) off += a[p * n + q] * a[p * n + q];
        }
        // Both sums are of squares, so 1e-30 means about 1e-15 relative to the diagonal. The limit
        // of 50 sweeps ends the loop even if this test never passes.
        if (off <= 1e-30 * diagonal || off < 1e-300) break;
        for (int p = 0; p < n; ++p)
            for (int q = p + 1; q < n; ++q) {
                const double apq = a[p * n + q];
                if (std::abs(apq) < 1e-300) continue;
                // t is the smaller root of t^2 + 2 theta t - 1 = 0, so the turn is at most 45
                // degrees, which keeps the sweeps converging.
                const double theta = (a[q * n + q] - a[p * n + p]) / (2.0 * apq);
                const double t =
                    (theta >= 0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                // Columns first, then rows: together they form J^T a J, which keeps a symmetric
                // and its eigenvalues unchanged. vectors takes only the column step, as it
                // accumulates the product of the turns.
                for (int k = 0; k < n; ++k) {
                    const double akp = a[k * n + p], akq = a[k * n + q];
                    a[k * n + p] = c * akp - s * akq;
                    a[k * n + q] = s * akp + c * akq;
                }
                for (int k = 0; k < n; ++k) {
                    const double apk = a[p * n + k], aqk = a[q * n + k];
                    a[p * n + k] = c * apk - s * aqk;
                    a[q * n + k] = s * apk + c * aqk;
                }
                for (int k = 0; k < n; ++k) {
                    const double vkp = vectors[k * n + p], vkq = vectors[k * n + q];
                    vectors[k * n + p] = c * vkp - s * vkq;
                    vectors[k * n + q] = s * vkp + c * vkq;
                }
            }
    }
    for (int i = 0; i < n; ++i) values[i] = a[i * n + i];
}

double norm(Vec3 a) {
    return std::sqrt(dot(a, a));
}

Vec3 normalised(Vec3 a) {
    const double n = norm(a);
    // A zero vector has no direction; the forward axis stands in for it, so the result has unit
    // length.
    return n > 0.0 ? (1.0 / n) * a : Vec3{0.0, 0.0, 1.0};
}

double angleBetween(Vec3 a, Vec3 b) {
    // atan2 keeps its precision for tiny angles, where acos of a dot product near 1 would lose it.
    // The lengths cancel, so the inputs need not be unit vectors. The result runs from 0 to pi.
    return std::atan2(norm(cross(a, b)), dot(a, b));
}

Mat3 identity() {
    return {1, 0, 0, 0, 1, 0, 0, 0, 1};
}

// The product a b applies b first, then a.
Mat3 multiply(const Mat3& a, const Mat3& b) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[i * 3 + j] = a[i * 3] * b[j] + a[i * 3 + 1] * b[3 + j] + a[i * 3 + 2] * b[6 + j];
    return r;
}

Mat3 transpose(const Mat3& m) {
    return {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]};
}

Vec3 times(const Mat3& m, Vec3 v) {
    return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
            m[6] * v.x + m[7] * v.y + m[8] * v.z};
}

// A quarter turn about y has trace 1 and a skew part giving s = 1, c = 0, hence pi / 2.
double rotationAngle(const Mat3& m) {
    // sin from the skew part, cos from the trace: accurate at both ends.
    const double s = 0.5 * std::sqrt((m[7] - m[5]) * (m[7] - m[5]) + (m[2] - m[6]) * (m[2] - m[6]) +
                                     (m[3] - m[1]) * (m[3] - m[1]));
    const double c = 0.5 * (m[0] + m[4] + m[8] - 1.0);
    return std::atan2(s, c);
}

Mat3 nearestRotation(const Mat3& m) {
    return rotationOfCorrelation(transpose(m));
}

// Reports the first problem found. The order matters: the field of view branch reads
// info->shortName, which is non-null only because the projection test came before it.
Expected<void> checkLens(const Lens& lens) {
    char text[200];
    const ProjectionInfo* info = projectionInfo(lens.format);
    const bool usable =
        info && (info->asImage == ImageUse::Yes || info->asImage == ImageUse::BuildersOnly);
    const char* problem = nullptr;
    char detail[96] = "";
    if (lens.width < 1 || lens.height < 1)
        problem = "its size is empty";
    else if (!usable)
        std::snprintf(detail, sizeof detail, "projection %d is no image projection", lens.format),
            problem = detail;
    else if (!(std::isfinite(lens.hfov) && imageFovRange(lens.format).contains(lens.hfov)))
        std::snprintf(detail, sizeof detail, "a %s image cannot span %g degrees", info->shortName,
                      lens.hfov),
            problem = detail;
    else if (!(std::isfinite(lens.a) && std::isfinite(lens.b) && std::isfinite(lens.c)))
        problem = "its radial coefficients are not numbers";
    if (!problem) return {};
    std::snprintf(text, sizeof text, "the lens of a %d x %d image cannot be used: %s", lens.width,
                  lens.height, problem);
    return invalidInput(text);
}

LensRays::LensRays(const Lens& lens) {
    // The members are cleared before the defaults go in, and image_ is completed before
    // SetInvMakeParams builds the stack from it.
    std::memset(static_cast<void*>(&image_), 0, sizeof image_);
    std::memset(static_cast<void*>(&pano_), 0, sizeof pano_);
    std::memset(static_cast<void*>(&params_), 0, sizeof params_);
    std::memset(static_cast<void*>(stack_), 0, sizeof stack_);
    setImageDefaults(&image_);
    image_.width = lens.width;
    image_.height = lens.height;
    image_.format = lens.format;
    image_.hfov = lens.hfov;
    // Cylindrical and equirectangular images take their radial correction
    // vertically, as their script codes set it.
    if (lens.format == 1 || lens.format == 4) image_.correction.correction_mode |= 1;
    if (lens.a != 0.0 || lens.b != 0.0 || lens.c != 0.0) {
        CorrectPrefs& c = image_.correction;
        c.radial = 1;
        c.radial_params[0][3] = lens.a;
        c.radial_params[0][2] = lens.b;
        c.radial_params[0][1] = lens.c;
        // The constant term makes the four coefficients sum to 1, so the polynomial is 1 at radius
        // 1. With only b = 0.05 it is 0.95.
        c.radial_params[0][0] = 1.0 - (lens.a + lens.b + lens.c);
        copyChannelZero(&c);
        computeRadiusLimits(&c);
    }
    setImageDefaults(&pano_);
    // 360 x 180 pixels over 360 degrees is one pixel per degree, so the stack's output can be read
    // directly as longitude and latitude in degrees.
    pano_.width = 360;
    pano_.height = 180;
    pano_.format = 4;
    pano_.hfov = 360.0;
    SetInvMakeParams(stack_, &params_, &image_, &pano_, 0);
    Vec3 left, right;
    // Two rays half a pixel either side of the centre span one pixel there. Without them the
    // average is used: 60 degrees over 6000 pixels gives 0.01 degrees, stored in radians.
    const double cx = (lens.width - 1) / 2.0, cy = (lens.height - 1) / 2.0;
    if (ray(cx - 0.5, cy, &left) && ray(cx + 0.5, cy, &right))
        pixelAngle_ = angleBetween(left, right);
    else
        pixelAngle_ = lens.hfov * kDeg / std::max(1, lens.width);
}

bool LensRays::ray(double x, double y, Vec3* direction) const {
    // Whole coordinates are pixel centres: a width of 4000 puts the optical centre at x = 1999.5.
    // On failure direction is left unwritten, so callers must test the result.
    const double cx = x - (image_.width / 2.0 - 0.5), cy = y - (image_.height / 2.0 - 0.5);
    double lon = 0.0, lat = 0.0;
    if (!execStack(cx, cy, &lon, &lat, const_cast<TransformStep*>(stack_))) return false;
    if (!std::isfinite(lon) || !std::isfinite(lat)) return false;
    *direction = directionOfDegrees(lon, lat);
    return true;
}

// Angles are in degrees and the result maps camera to world. Yaw 90 turns the forward axis to (1,
// 0, 0), to the right; a positive pitch raises it, as y points down.
Mat3 poseOf(double yaw, double pitch, double roll) {
    const double cy = std::cos(yaw * kDeg), sy = std::sin(yaw * kDeg);
    const double cp = std::cos(pitch * kDeg), sp = std::sin(pitch * kDeg);
    const double cr = std::cos(roll * kDeg), sr = std::sin(roll * kDeg);
    // world -> camera: roll . pitch . yaw
    const Mat3 yawM = {cy, 0, -sy, 0, 1, 0, sy, 0, cy};
    const Mat3 pitchM = {1, 0, 0, 0, cp, sp, 0, -sp, cp};
    const Mat3 rollM = {cr, sr, 0, -sr, cr, 0, 0, 0, 1};
    return transpose(multiply(rollM, multiply(pitchM, yawM)));
}

void anglesOf(const Mat3& pose, double* yaw, double* pitch, double* roll) {
    // Undoes poseOf. Roll leaves the third row of w alone, so that row yields pitch and yaw, and
    // the second column yields roll. Rounding can push w[7] just past 1, where asin would return
    // NaN without the clamp.
    const Mat3 w = transpose(pose);
    *pitch = std::asin(std::clamp(-w[7], -1.0, 1.0)) / kDeg;
    *yaw = std::atan2(w[6], w[8]) / kDeg;
    *roll = std::atan2(w[1], w[4]) / kDeg;
    // Here the cosine of the pitch is almost 0, so the entries used for yaw and roll above are
    // little more than rounding noise.
    if (std::abs(w[7]) > 1.0 - 1e-12) {
        // Looking straight up or down: yaw and roll turn about one axis; all
        // of it goes into yaw.
        *roll = 0.0;
        *yaw = std::atan2(-w[2], w[0]) / kDeg;
    }
    // Keeps both angles in (-180, 180], so a half turn has one value.
    for (double* a : {yaw, roll})
        if (*a <= -180.0) *a += 360.0;
}

// Least-squares rotation from first to second. An empty indexes means all points, not none, so a
// caller holding an empty inlier set must not pass it on. With no points at all the result is the
// identity.
Mat3 bestRotation(std::span<const Vec3> first, std::span<const Vec3> second,
                  std::span<const int32_t> indexes) {
    Mat3 m{};
    auto add = [&](std::size_t k) {
        const Vec3 a = first[k], b = second[k];
        const double av[3] = {a.x, a.y, a.z}, bv[3] = {b.x, b.y, b.z};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) m[i * 3 + j] += bv[i] * av[j];
    };
    if (indexes.empty())
        for (std::size_t k = 0; k < first.size(); ++k) add(k);
    else
        for (int32_t k : indexes) add(std::size_t(k));
    // m_ij = sum b_i a_j; Horn's correlation s_xy = sum a_x b_y is its transpose.
    return rotationOfCorrelation(transpose(m));
}

RotationFit fitRotation(std::span<const Vec3> first, std::span<const Vec3> second, double threshold,
                        uint64_t seed) {
    RotationFit fit;
    const uint32_t n = static_cast<uint32_t>(std::min(first.size(), second.size()));
    // One pair of directions leaves the turn about it open; two are the minimum.
    if (n < 2) return fit;
    Draws draws(seed);
    std::vector<int32_t> inliers, best;
    double bestSum = 0.0;
    uint32_t needed = 2000;
    for (uint32_t round = 0; round < needed && round < 2000; ++round) {
        const uint32_t i = draws.below(n), j = draws.below(n);
        if (i == j) continue;
        // A rotation preserves angles, so a draw whose two angles differ by more than the
        // threshold contains a wrong match. Points too close together fix the rotation poorly: a
        // threshold of 1 degree demands 10 degrees between them. Rejected draws still count as
        // rounds.
        const double angleA = angleBetween(first[i], first[j]);
        if (std::abs(angleA - angleBetween(second[i], second[j])) > threshold ||
            angleA < 10 * threshold)
            continue;
        Mat3 r;
        if (!rotationOfTwo(first[i], first[j], second[i], second[j], &r)) continue;
        double sum = 0.0;
        collectInliers(r, first.subspan(0, n), second.subspan(0, n), threshold, &inliers, &sum);
        if (inliers.size() > best.size() || (inliers.size() == best.size() && sum < bestSum)) {
            best.swap(inliers);
            bestSum = sum;
            fit.rotation = r;
            // Rounds that find a set of only inliers with 99.9 % confidence.
            const double w = double(best.size()) / n;
            // Both drawn matches must be inliers, hence w squared. With half the matches as
            // inliers, miss is 0.75 and 25 more rounds suffice. A miss of practically 0 ends the
            // search, since its logarithm is unusable.
            const double miss = 1.0 - w * w;
            if (miss <= 1e-12)
                needed = round + 1;
            else
                needed = std::min<uint32_t>(
                    needed, uint32_t(std::ceil(std::log(1e-3) / std::log(miss))) + round + 1);
        }
    }
    // Two matches can agree by construction, so a third is required. Callers should test inliers,
    // which stays empty here although rotation may already hold that of a draw.
    if (best.size() < 3) return fit;
    // Refitting shifts the inlier set, so both are repeated until the set settles, at most six
    // times. rotation, best and bestSum change together; a refit that keeps fewer than 3 is
    // dropped and the previous state stands.
    for (int pass = 0; pass < 6; ++pass) {
        const Mat3 refined = bestRotation(first.subspan(0, n), second.subspan(0, n), best);
        double sum = 0.0;
        collectInliers(refined, first.subspan(0, n), second.subspan(0, n), threshold, &inliers,
                       &sum);
        if (inliers.size() < 3) break;
        fit.rotation = refined;
        const bool same = inliers == best;
        best.swap(inliers);
        bestSum = sum;
        if (same) break;
    }
    fit.inliers = std::move(best);
    // In radians, over the final inliers; there are at least 3, so the division is defined.
    fit.rmsAngle = std::sqrt(bestSum / double(fit.inliers.size()));
    return fit;
}

}  // namespace kv::features
