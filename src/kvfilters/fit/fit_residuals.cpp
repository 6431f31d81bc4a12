/*
 * Turns control points into residual pairs and sums them into a cost or into normal equations for
 * a least-squares fit. The constructor lays out positions, blocks and derivative offsets once;
 * map() then fills values_ and derivatives_ for a given set of images. The other calculations only
 * read those arrays, so map() has to run first, and with derivatives before normalEquations().
 * evaluate() is the shared core: it measures one block, damps the pair and, when asked, applies
 * the chain rule from panorama coordinates to fit variables.
 */
#include "kvfilters/fit/fit_residuals.h"

#include <algorithm>
#include <cmath>

#include "kvfilters/core/threads.h"
#include "kvfilters/core/transform_stack.h"
#include "kvfilters/script/point_measures.h"

namespace kv::fit {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180.0;
// A block reads at most four positions of images with at most 22 terms each.
constexpr int32_t kMaxBlockVariables = 88;
// Central-difference step of the straight-line measure (panorama pixels).
constexpr double kLineStep = 1e-4;

}  // namespace

// What one thread maps with: its own panoramas (the builders keep projection
// set-ups in the panorama record), the image under change and a stack.
struct Residuals::MapSlot {
    ImageRecord degrees = degreePanorama();
    ImageRecord pano;
    // A private copy, because the derivative steps change its fields.
    ImageRecord image;
    TransformStep stack[kStackEntries];
    TransformParams params;
};
// One block's damped residual pair and its derivatives. Only the first count entries of variable
// and d are filled, and a variable appears there once even when several positions depend on it.
struct Residuals::BlockValue {
    double r[2];
    int32_t count;
    int32_t variable[kMaxBlockVariables];
    double d[kMaxBlockVariables][2];  // dr / dvariable
};

// Positions are stored in point order, two per point, so position 2 * j + k is side k of point j;
// the blocks rely on that numbering.
Residuals::Residuals(const ProjectData& project, const Layout& layout, double robustWidth,
                     double referenceFov)
    : project_(project),
      layout_(layout),
      robustWidth_(robustWidth),
      referenceFov_(referenceFov),
      scale_(panoramaScale(project.pano)) {
    imagePositions_.assign(std::size_t(project.imageCount), {});
    // -1 marks a point without a block and stays for a straight-line point that finds no partner.
    blockOf_.assign(std::size_t(project.pointCount), -1);
    for (int32_t j = 0; j < project.pointCount; ++j) {
        const ControlPoint& point = project.points[j];
        for (int k = 0; k < 2; ++k) {
            imagePositions_[std::size_t(point.image[k])].push_back(int32_t(positions_.size()));
            positions_.push_back(
                {point.image[k], point.x[k], point.y[k], point.type == kPointNormal});
        }
    }
    for (int32_t j = 0; j < project.pointCount; ++j) {
        Block block{j, project.points[j].type, 2, {2 * j, 2 * j + 1, 0, 0}};
        if (block.type >= kPointFirstStraightLine) {
            const int32_t partner = linePartner(project, j);
            if (partner < 0) continue;
            block.count = 4;
            // Point 5 with partner 8 reads positions 10, 11, 16 and 17.
            block.positions[2] = 2 * partner;
            block.positions[3] = 2 * partner + 1;
        }
        blockOf_[std::size_t(j)] = int32_t(blocks_.size());
        blocks_.push_back(block);
    }
    // Each position owns two doubles, dX and dY, per term of its image, and offsets are the
    // running sum. If the first two positions lie in images with 3 and 5 terms, the offsets start
    // 0, 6, 16.
    std::size_t offset = 0;
    derivativeOffset_.resize(positions_.size());
    for (std::size_t p = 0; p < positions_.size(); ++p) {
        derivativeOffset_[p] = offset;
        offset += 2 * layout.terms[std::size_t(positions_[p].image)].size();
    }
    values_.assign(2 * positions_.size(), 0.0);
    derivatives_.assign(offset, 0.0);
}

// Fills only the first entries of images, as many as it returns, and may name an image twice. For
// a point without a block it returns 0 and leaves the array untouched.
int32_t Residuals::pointImages(int32_t point, int32_t images[4]) const {
    const int32_t b = blockOf_[std::size_t(point)];
    if (b < 0) return 0;
    const Block& block = blocks_[std::size_t(b)];
    for (int32_t k = 0; k < block.count; ++k)
        images[k] = positions_[std::size_t(block.positions[k])].image;
    return block.count;
}

// The positions of image (slot->image as it stands) into out, X and Y per
// position in the order of imagePositions_.
void Residuals::mapPositions(int32_t i, MapSlot* slot, double* out) {
    const std::vector<int32_t>& list = imagePositions_[std::size_t(i)];
    // A slot has a single stack, so positions are taken in two groups, degree panorama first and
    // project panorama second. Taking them in list order could force a rebuild at each change of
    // kind.
    for (int pass = 0; pass < 2; ++pass) {
        const bool degrees = pass == 0;
        bool built = false;
        for (std::size_t k = 0; k < list.size(); ++k) {
            const Position& p = positions_[std::size_t(list[k])];
            if (p.degrees != degrees) continue;
            // Built at the first position of its group, so a panorama that no position needs costs
            // nothing.
            if (!built) {
                measureStack(slot->stack, &slot->params, &slot->image,
                             degrees ? &slot->degrees : &slot->pano);
                built = true;
            }
            // Indexed by place in the image's list, so the result does not depend on the group
            // that mapped it.
            mapPixel(slot->stack, slot->image, p.x, p.y, &out[2 * k], &out[2 * k + 1]);
        }
    }
}

// Writes only the entries of image i's positions. Each position belongs to one image, so threads
// mapping different images never write the same element. An image with n terms is mapped once for
// the values and 2 * n times for the derivatives.
void Residuals::mapImage(int32_t i, MapSlot* slot, const std::vector<ImageRecord>& images,
                         bool derivatives) {
    const std::vector<int32_t>& list = imagePositions_[std::size_t(i)];
    if (list.empty()) return;
    slot->image = images[std::size_t(i)];
    std::vector<double> plus(2 * list.size()), minus(2 * list.size());
    mapPositions(i, slot, plus.data());
    for (std::size_t k = 0; k < list.size(); ++k) {
        values_[2 * std::size_t(list[k])] = plus[2 * k];
        values_[2 * std::size_t(list[k]) + 1] = plus[2 * k + 1];
    }
    // derivatives_ then keeps what an earlier call left, which no longer belongs to the new
    // values.
    if (!derivatives) return;
    const std::vector<ImageTerm>& terms = layout_.terms[std::size_t(i)];
    for (std::size_t t = 0; t < terms.size(); ++t) {
        const ImageVariable& row = *terms[t].row;
        const double h = layout_.variables[std::size_t(terms[t].variable)].step;
        const double value = *row.field(&slot->image);
        // Central difference: the field is moved up and down by the variable's step and all
        // positions are mapped again each time. With h = 0.01, an X of 105.2 above and 104.8 below
        // gives 0.4 / 0.02 = 20.
        setField(&slot->image, row, value + h);
        mapPositions(i, slot, plus.data());
        setField(&slot->image, row, value - h);
        mapPositions(i, slot, minus.data());
        // The saved value is put back, not computed by adding h again, so rounding cannot leak
        // into the next term.
        setField(&slot->image, row, value);
        for (std::size_t k = 0; k < list.size(); ++k) {
            double* d = &derivatives_[derivativeOffset_[std::size_t(list[k])] + 2 * t];
            d[0] = (plus[2 * k] - minus[2 * k]) / (2.0 * h);
            d[1] = (plus[2 * k + 1] - minus[2 * k + 1]) / (2.0 * h);
        }
    }
}

// images needs at least imageCount entries, in project order, because the job's row number is the
// image index.
void Residuals::map(const std::vector<ImageRecord>& images, bool derivatives) {
    RowJob job;
    job.first = 0;
    job.last = project_.imageCount;
    job.slots = rowSlots(job.last, 1);
    job.rowsMayFail = false;
    // One slot per possible worker; s selects it, so stacks and panorama records are never shared
    // between running rows.
    std::vector<MapSlot> slots(std::size_t(job.slots));
    for (MapSlot& slot : slots) slot.pano = project_.pano;
    job.row = [&](int32_t i, int32_t s) {
        mapImage(i, &slots[std::size_t(s)], images, derivatives);
        return true;
    };
    runRows(job);
}

// Works from the last map() and changes no member, in four steps: gather coordinates, measure with
// slopes, damp, then apply the chain rule. Without jacobian only r and a count of 0 are set.
void Residuals::evaluate(const Block& block, bool jacobian, BlockValue* out) const {
    double X[4], Y[4];
    for (int32_t k = 0; k < block.count; ++k) {
        X[k] = values_[2 * std::size_t(block.positions[k])];
        Y[k] = values_[2 * std::size_t(block.positions[k]) + 1];
    }
    // dr[c][k][0 or 1]: residual c by X or Y of position k.
    double dr[2][4][2] = {};
    const ImageRecord& pano = project_.pano;
    if (block.type == kPointNormal) {
        double distance;
        sphereMeasure(X, Y, scale_, &distance, out->r);
        if (jacobian) {
            // The slopes below are those of r[0] = dLambda * sin(thetaMean) * scale_ and r[1] =
            // the difference in Y as an angle times scale_; they must keep matching sphereMeasure.
            // thetaMean is the mean angle from the pole: Y = 30 twice gives 120 degrees.
            const double thetaMean = ((Y[0] + Y[1]) * kDegree + kPi) / 2.0;
            double dLambda = (X[0] - X[1]) * kDegree;
            // Brings the difference to the short way round: X of 179 and -179 differ by 358
            // degrees, which becomes -2.
            if (dLambda < -kPi) dLambda += 2.0 * kPi;
            if (dLambda > kPi) dLambda -= 2.0 * kPi;
            const double horizontal = std::sin(thetaMean) * scale_ * kDegree;
            // Each Y moves the mean by half its own change, hence the 0.5 and the same slope for
            // both positions.
            const double slope = 0.5 * std::cos(thetaMean) * dLambda * scale_ * kDegree;
            dr[0][0][0] = horizontal;
            dr[0][1][0] = -horizontal;
            dr[0][0][1] = dr[0][1][1] = slope;
            dr[1][0][1] = scale_ * kDegree;
            dr[1][1][1] = -scale_ * kDegree;
        }
    } else if (block.type < kPointFirstStraightLine) {
        out->r[0] = axisMeasure(X, Y, block.type, pano);
        // A line along an axis gives one measure; the zero keeps the pair form, and its slopes
        // stay 0 in dr.
        out->r[1] = 0.0;
        if (jacobian) {
            const int axis = block.type == kPointVerticalLine ? 0 : 1;
            // The measure's slope is the sign of the signed difference, 1 for the first position
            // and -1 for the second when it is positive. At exactly 0 the positive side is chosen.
            const double sign = axisDifference(X, Y, block.type, pano) >= 0.0 ? 1.0 : -1.0;
            dr[0][0][axis] = sign;
            dr[0][1][axis] = -sign;
        }
    } else {
        double distance;
        lineMeasure(X, Y, &distance, out->r);
        if (jacobian) {
            // This measure is differentiated numerically: each of the 8 coordinates is moved both
            // ways and restored before the next, which takes 16 calls.
            for (int32_t k = 0; k < 4; ++k)
                for (int axis = 0; axis < 2; ++axis) {
                    double* coordinate = axis == 0 ? &X[k] : &Y[k];
                    const double value = *coordinate;
                    double plus[2], minus[2];
                    *coordinate = value + kLineStep;
                    lineMeasure(X, Y, &distance, plus);
                    *coordinate = value - kLineStep;
                    lineMeasure(X, Y, &distance, minus);
                    *coordinate = value;
                    for (int c = 0; c < 2; ++c)
                        dr[c][k][axis] = (plus[c] - minus[c]) / (2.0 * kLineStep);
                }
        }
    }

    // Damping beyond the robust width, with its slope.
    double slope[2] = {1.0, 1.0};
    for (int c = 0; c < 2; ++c) {
        // The undamped value is kept because the test and the sign below need it after r is
        // overwritten.
        const double r = out->r[c];
        out->r[c] = dampedResidual(r, robustWidth_);
        // This is the slope of a damped value whose square grows by 2 * robustWidth_ per unit of
        // |r|, so it must change together with dampedResidual. A width of 2 and a damped value of
        // 4 give 0.5. A width of 0 or less leaves the slope at 1.
        if (robustWidth_ > 0.0 && std::fabs(r) >= robustWidth_)
            slope[c] = robustWidth_ * (r < 0.0 ? -1.0 : 1.0) / out->r[c];
    }
    out->count = 0;
    if (!jacobian) return;
    for (int32_t k = 0; k < block.count; ++k) {
        const int32_t p = block.positions[k];
        const std::vector<ImageTerm>& terms =
            layout_.terms[std::size_t(positions_[std::size_t(p)].image)];
        const double* dp = &derivatives_[derivativeOffset_[std::size_t(p)]];
        for (std::size_t t = 0; t < terms.size(); ++t) {
            // Positions may share a variable, for instance when both lie in the same image.
            // Looking it up first makes their contributions add up in one entry.
            int32_t e = 0;
            while (e < out->count && out->variable[e] != terms[t].variable) ++e;
            if (e == out->count) {
                out->variable[out->count] = terms[t].variable;
                out->d[out->count][0] = out->d[out->count][1] = 0.0;
                ++out->count;
            }
            for (int c = 0; c < 2; ++c)
                out->d[e][c] += slope[c] * (dr[c][k][0] * dp[2 * t] + dr[c][k][1] * dp[2 * t + 1]);
        }
    }
}

// Above 1 when the fields of view have shrunk on average: a reference of 50 and an average of 40
// give 1.25.
double Residuals::fovRatio(const std::vector<ImageRecord>& images) const {
    double sum = 0.0;
    for (const ImageRecord& image : images) sum += image.hfov;
    return images.empty() ? 1.0 : referenceFov_ / (sum / double(images.size()));
}

// Takes coordinates from the last map(); images serves only for the field-of-view ratio, so pass
// the ones that were mapped.
double Residuals::cost(const std::vector<ImageRecord>& images,
                       const std::vector<uint8_t>& active) const {
    double sum = 0.0;
    BlockValue value;
    for (const Block& block : blocks_) {
        if (!active[std::size_t(block.point)]) continue;
        evaluate(block, false, &value);
        sum += value.r[0] * value.r[0] + value.r[1] * value.r[1];
    }
    const double q = fovRatio(images);
    // Penalises shrinking only. A ratio of 1.25 multiplies the sum by 1.5625, while wider views
    // leave it alone. normalEquations() must scale its cost the same way.
    return q > 1.0 ? q * q * sum : sum;
}

void Residuals::normalEquations(const std::vector<ImageRecord>& images,
                                const std::vector<uint8_t>& active, bool sparse,
                                NormalEquations* out) const {
    const std::size_t n = layout_.variables.size();
    const double q = fovRatio(images);
    // Scaled by q = reference / average hfov while q > 1: the Jacobian
    // becomes q J + r grad(q)^T, a change of rank one whose columns are the
    // hfov variables'.
    const double blockScale = q > 1.0 ? q * q : 1.0;
    out->sparse = sparse;
    out->dense.assign(out->sparse ? 0 : n * n, 0.0);
    // The output is reset in full, so one object can be reused between iterations.
    out->entries.clear();
    out->diagonal.assign(n, 0.0);
    out->g.assign(n, 0.0);
    double sum = 0.0;
    BlockValue value;
    for (const Block& block : blocks_) {
        if (!active[std::size_t(block.point)]) continue;
        evaluate(block, true, &value);
        sum += value.r[0] * value.r[0] + value.r[1] * value.r[1];
        // blockScale goes into A at once, while g and sum stay unscaled because the rank-one terms
        // below need them that way.
        for (int32_t a = 0; a < value.count; ++a) {
            out->g[std::size_t(value.variable[a])] +=
                value.d[a][0] * value.r[0] + value.d[a][1] * value.r[1];
            // Both orders of each pair are offered; add() drops the upper triangle when sparse.
            for (int32_t b = 0; b < value.count; ++b)
                out->add(
                    n, value.variable[a], value.variable[b],
                    blockScale * (value.d[a][0] * value.d[b][0] + value.d[a][1] * value.d[b][1]));
        }
    }
    out->cost = sum;
    if (!(q > 1.0)) return;
    // Recovers the average hfov from the ratio.
    const double average = referenceFov_ / q;
    std::vector<int32_t> fovVariables;
    std::vector<double> gradQ(n, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
        if (layout_.variables[k].hfovImages == 0) continue;
        fovVariables.push_back(int32_t(k));
        // The derivative of reference / average by a variable that drives hfovImages of the
        // images. With reference 50, average 40 and 2 of 4 images it is -50 / 1600 * 0.5 =
        // -0.015625.
        gradQ[k] = -referenceFov_ / (average * average) * layout_.variables[k].hfovImages /
                   double(images.size());
    }
    const std::vector<double> g = out->g;
    // Expanding (q J + r grad(q)^T)^T (q J + r grad(q)^T) leaves two cross terms and one square
    // beyond q^2 J^T J. The square is added only at (a, k), since the loops reach a pair of hfov
    // variables in both orders; on the diagonal the cross term rightly counts twice.
    for (const int32_t k : fovVariables)
        for (std::size_t a = 0; a < n; ++a) {
            const double cross = q * g[a] * gradQ[std::size_t(k)];
            out->add(n, int32_t(a), k, cross + sum * gradQ[a] * gradQ[std::size_t(k)]);
            out->add(n, k, int32_t(a), cross);
        }
    // The scaled Jacobian applied to the scaled residual q r, which is why grad(q) brings in the
    // whole sum.
    for (std::size_t a = 0; a < n; ++a) out->g[a] = q * q * g[a] + q * sum * gradQ[a];
    out->cost = q * q * sum;
}

// Raw distances, without damping or field-of-view scaling, for points active or not. A point
// without a block keeps 0, so ask measurable() before reading 0 as a perfect fit.
std::vector<double> Residuals::distances() const {
    std::vector<double> result(std::size_t(project_.pointCount), 0.0);
    for (const Block& block : blocks_) {
        double X[4], Y[4], components[2];
        for (int32_t k = 0; k < block.count; ++k) {
            X[k] = values_[2 * std::size_t(block.positions[k])];
            Y[k] = values_[2 * std::size_t(block.positions[k]) + 1];
        }
        double& distance = result[std::size_t(block.point)];
        if (block.type == kPointNormal)
            sphereMeasure(X, Y, scale_, &distance, components);
        else if (block.type < kPointFirstStraightLine)
            distance = axisMeasure(X, Y, block.type, project_.pano);
        else
            lineMeasure(X, Y, &distance, components);
    }
    return result;
}

}  // namespace kv::fit
