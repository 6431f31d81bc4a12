/*
 * Fits image variables to control points by damped least squares in rounds, and hands back a
 * result only after checking it. fitOrFail builds the layout and start values, then repeats
 * checkTies, solve and a new choice of points until that choice settles or the rounds run out. The
 * vector x holds the unknowns and the image records follow from it through applyValues; both carry
 * over from one round to the next. solve must leave the residuals mapped for the accepted x,
 * because the distances used for choosing outliers and for the statistics are read straight
 * afterwards.
 */
#include "kvfilters/fit/fitter.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>

#include "kvfilters/fit/fit_residuals.h"
#include "kvfilters/fit/fit_variables.h"
#include "kvfilters/geometry/projection_table.h"
#include "kvfilters/script/point_measures.h"
#include "kvfilters/script/script_parser.h"

namespace kv {
namespace {

using fit::Layout;
using fit::NormalEquations;
using fit::Residuals;

constexpr double kPi = 3.14159265358979323846;
constexpr int64_t kDenseLimit = 8192;

template <class... Args>
std::string format(const char* text, Args... args) {
    // Text beyond 319 characters is cut off. The arguments pass through C varargs, so each must
    // match its conversion exactly, and names have to be C strings.
    char buffer[320];
    std::snprintf(buffer, sizeof buffer, text, args...);
    return buffer;
}

// Pixels of an image per radian across its width: the scale of its control
// points.
double imagePixelsPerRadian(const ImageRecord& image) {
    // hfov is in degrees and must not be 0: an image 3600 pixels wide with an hfov of 60 gives
    // about 3438 pixels per radian.
    return image.width / (image.hfov * kPi / 180.0);
}

// Solves (A + lambda D) delta = -g, densely or sparsely as A is kept; false
// when the matrix is not positive definite.
class DampedSolver {
  public:
    // One solver serves one run of solve: n must match the model, and the buffers and the sparse
    // analysis are reused from call to call.
    explicit DampedSolver(std::size_t n) : n_(n) {}

    bool solve(const NormalEquations& model, const Eigen::VectorXd& damping,
               Eigen::VectorXd* delta) {
        const Eigen::Index n = Eigen::Index(n_);
        const Eigen::Map<const Eigen::VectorXd> g(model.g.data(), n);
        if (!model.sparse) {
            // Damping goes into a copy, so the model stays as it is and can be tried again with a
            // larger lambda. Eigen's LLT reads the lower triangle only.
            dense_ = Eigen::Map<const Eigen::MatrixXd>(model.dense.data(), n, n);
            dense_.diagonal() += damping;
            Eigen::LLT<Eigen::MatrixXd> factor(dense_);
            if (factor.info() != Eigen::Success) return false;
            *delta = factor.solve(-g);
            return true;
        }
        triplets_.clear();
        triplets_.reserve(model.entries.size() + n_);
        for (const NormalEquations::Entry& e : model.entries)
            triplets_.emplace_back(e.row, e.column, e.value);
        // setFromTriplets sums duplicates, so these entries add to the diagonal of A: 5.0 and a
        // damping of 0.005 at the same place give 5.005. They also put every diagonal position
        // into the pattern.
        for (Eigen::Index k = 0; k < n; ++k) triplets_.emplace_back(k, k, damping[k]);
        matrix_.resize(n, n);
        matrix_.setFromTriplets(triplets_.begin(), triplets_.end());
        // The symbolic analysis depends only on where the entries are, not on their values. It is
        // done once, which requires that later models passed to this solver keep the same
        // positions.
        if (!analysed_) {
            factor_.analyzePattern(matrix_);
            analysed_ = true;
        }
        factor_.factorize(matrix_);
        if (factor_.info() != Eigen::Success) return false;
        *delta = factor_.solve(-g);
        return factor_.info() == Eigen::Success;
    }

  private:
    std::size_t n_;
    Eigen::MatrixXd dense_;
    std::vector<Eigen::Triplet<double>> triplets_;
    Eigen::SparseMatrix<double> matrix_;
    Eigen::SimplicialLLT<Eigen::SparseMatrix<double>, Eigen::Lower> factor_;
    bool analysed_ = false;
};

// Levenberg-Marquardt with Marquardt's scaling (the diagonal of J^T J) and
// Nielsen's update of the damping. Stops when a step no longer moves any
// variable by more than a millionth of its difference step, when an accepted
// step lowers the error by less than a part in 1e15, or after maxIterations.
// The iterations run; -1 when the progress callback asked to stop.
int32_t solve(const Layout& layout, Residuals& residuals, const std::vector<uint8_t>& active,
              const FitOptions& options, int32_t round, std::vector<double>* x,
              std::vector<ImageRecord>* images) {
    const std::size_t n = layout.variables.size();
    // A dense matrix of more than kDenseLimit^2 doubles (512 MB) is never made.
    const bool sparse = int64_t(n) >= std::min<int64_t>(options.sparseFrom, kDenseLimit);
    // At least 1, so that the rms given to the progress callback never divides by zero.
    const double points =
        double(std::max<std::ptrdiff_t>(1, std::count(active.begin(), active.end(), uint8_t{1})));
    NormalEquations model;
    fit::applyValues(layout, *x, images);
    // The flag is true where normal equations are built next, and false where only the cost or the
    // distances are needed.
    residuals.map(*images, true);
    residuals.normalEquations(*images, active, sparse, &model);
    DampedSolver solver(n);
    // nu is the factor for the next rejection and doubles each time, so failures in a row raise
    // lambda faster and faster: 0.001, 0.002, 0.008, 0.064.
    double lambda = 1e-3, nu = 2.0;
    std::vector<double> trial(n);
    // Starts as a full copy because applyValues writes fitted fields only; the rest of each record
    // must already be there.
    std::vector<ImageRecord> trialImages = *images;
    int32_t iterations = 0;
    Eigen::VectorXd D(n), delta(n);
    while (iterations < options.maxIterations && model.cost > 0.0) {
        if (options.progress &&
            !options.progress(round, iterations, std::sqrt(model.cost / points)))
            return -1;
        ++iterations;
        const double largest = *std::max_element(model.diagonal.begin(), model.diagonal.end());
        // With no positive diagonal the error depends on no variable and there is nothing to
        // solve. The negated test also stops on a NaN. Taking the maximum needs at least one
        // variable, which fitOrFail ensures.
        if (!(largest > 0.0)) break;
        for (std::size_t k = 0; k < n; ++k)
            D[Eigen::Index(k)] = std::max(model.diagonal[k], 1e-12 * largest);
        // A failed factorisation is retried on the same model with more damping. It counts as an
        // iteration, so maxIterations bounds the retries.
        if (!solver.solve(model, lambda * D, &delta)) {
            lambda *= nu;
            nu *= 2.0;
            continue;
        }
        bool moves = false;
        for (std::size_t k = 0; k < n; ++k) {
            // The threshold follows the variable's own unit: an angle with a step of 1e-4 degrees
            // has to move by more than 1e-10 degrees. One moving variable is enough to go on.
            if (std::fabs(delta[Eigen::Index(k)]) > 1e-6 * layout.variables[k].step) moves = true;
            trial[k] = (*x)[k] + delta[Eigen::Index(k)];
        }
        if (!moves) break;
        fit::applyValues(layout, trial, &trialImages);
        residuals.map(trialImages, false);
        const double cost = residuals.cost(trialImages, active);
        const Eigen::Map<const Eigen::VectorXd> g(model.g.data(), Eigen::Index(n));
        // The drop the quadratic model promises is -2 g.delta - delta.A delta. Because A delta
        // equals -g - lambda D delta, it reduces to this form without another product with A.
        const double predicted = -g.dot(delta) + lambda * delta.dot(D.cwiseProduct(delta));
        // A NaN cost compares false, so such a trial is rejected like one that raises the error.
        if (cost < model.cost && predicted > 0.0) {
            const double rho = (model.cost - cost) / predicted;
            const double decrease = (model.cost - cost) / model.cost;
            *x = trial;
            // trialImages now holds the previous records, which is fine because the next
            // applyValues overwrites every field that differs.
            std::swap(*images, trialImages);
            residuals.map(*images, true);
            residuals.normalEquations(*images, active, sparse, &model);
            // rho compares the real drop with the promised one. At rho = 1 lambda falls to a
            // third, at 0.5 it stays, and near 0 it almost doubles although the step was accepted.
            lambda *= std::max(1.0 / 3.0, 1.0 - std::pow(2.0 * rho - 1.0, 3));
            nu = 2.0;
            if (decrease < 1e-15) break;
        } else {
            lambda *= nu;
            nu *= 2.0;
            if (lambda > 1e30) break;
        }
    }
    // The images and the mapped positions are those of x.
    fit::applyValues(layout, *x, images);
    // The loop may end on a rejected trial, which leaves the residuals mapped for trialImages;
    // without this the distances would belong to the wrong values.
    residuals.map(*images, false);
    return iterations;
}

// Too few residuals for the variables, or the first fitted variable that no
// point in use reaches, as an error.
Expected<void> checkTies(const ProjectData& project, const Layout& layout,
                         const Residuals& residuals, const std::vector<uint8_t>& active) {
    // A normal point counts 2 and any other type 1: five normal points and two line points give
    // 12, enough for 12 variables but not for 13.
    int32_t data = 0;
    for (int32_t j = 0; j < project.pointCount; ++j)
        if (active[std::size_t(j)]) data += project.points[j].type == kPointNormal ? 2 : 1;
    if (data < int32_t(layout.variables.size()))
        return invalidInput(
            format("You have too few control points (%d) or too many parameters "
                   "(%d).  Strange values may result!",
                   int32_t(std::count(active.begin(), active.end(), 1)),
                   int32_t(layout.variables.size())));
    // Goes from points to images to variables, so a lens shared by three images is tied once one
    // of them has a point in use. Without this check an unreached variable would pass unnoticed:
    // the damping floor still lets the matrix factorise, and the variable just keeps its start
    // value.
    std::vector<uint8_t> reached(std::size_t(project.imageCount), 0);
    for (int32_t j = 0; j < project.pointCount; ++j) {
        if (!active[std::size_t(j)]) continue;
        int32_t images[4];
        const int32_t count = residuals.pointImages(j, images);
        for (int32_t k = 0; k < count; ++k) reached[std::size_t(images[k])] = 1;
    }
    std::vector<uint8_t> tied(layout.variables.size(), 0);
    for (std::size_t i = 0; i < layout.terms.size(); ++i)
        if (reached[i])
            for (const fit::ImageTerm& t : layout.terms[i]) tied[std::size_t(t.variable)] = 1;
    for (std::size_t k = 0; k < tied.size(); ++k)
        if (!tied[k])
            return invalidInput(format("Image %d: no control point ties its %s",
                                       layout.variables[k].image, layout.variables[k].row->name));
    return {};
}

// The fitted values against what their images can be.
Expected<void> checkValues(const Layout& layout, const std::vector<ImageRecord>& images) {
    for (std::size_t i = 0; i < layout.terms.size(); ++i) {
        ImageRecord image = images[i];
        bool lens = false;
        for (const fit::ImageTerm& t : layout.terms[i]) {
            const double value = *t.row->field(&image);
            // Runs over all of the image's terms first, so that the range and lens checks below
            // work on finite fitted values.
            if (!std::isfinite(value))
                return failure(format("Image %d: %s of %g is not a number after fitting",
                                      int32_t(i), t.row->name, value));
            if (t.row->kind == VariableKind::Radial) lens = true;
        }
        for (const fit::ImageTerm& t : layout.terms[i]) {
            if (t.row->kind != VariableKind::FieldOfView) continue;
            const FovRange range = imageFovRange(image.format);
            if (!range.contains(image.hfov))
                return failure(
                    format("Image %d: hfov of %g degrees is outside what its projection can show "
                           "(%g to %g)",
                           int32_t(i), image.hfov, range.above, range.upTo));
        }
        if (lens && image.correction.radial) {
            // The limits are computed in a copy, so the check leaves the result's images as
            // fitted.
            CorrectPrefs correction = image.correction;
            computeRadiusLimits(&correction);
            const bool vertical = (image.correction.correction_mode & 1) != 0;
            // Radii are in units of half the shorter side, so the corner of a 3000 x 2000 image
            // lies at about 1.80. With the mode bit set, the radius to reach is 1.
            const double corner = vertical ? 1.0
                                           : std::hypot(image.width, image.height) /
                                                 double(std::min(image.width, image.height));
            if (correction.radial_params[0][4] < corner)
                return failure(format("Image %d: lens a %g, b %g, c %g folds back inside the image",
                                      int32_t(i), image.correction.radial_params[0][3],
                                      image.correction.radial_params[0][2],
                                      image.correction.radial_params[0][1]));
        }
    }
    return {};
}

// Takes its values by copy because nth_element reorders them. For an even count it returns the
// upper of the two middle values: 1, 2, 3, 10 gives 3.
double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const std::size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(middle), values.end());
    return values[middle];
}

Expected<FitResult> fitOrFail(const ProjectData& project, const FitOptions& options) {
    if (const std::string problem = projectProblem(project); !problem.empty())
        return invalidInput(problem);
    FitResult result;
    result.images.assign(project.images, project.images + project.imageCount);
    Expected<Layout> layout = fit::makeLayout(project, options.lensGroups, &result.images);
    if (!layout) return layout.error();
    if (layout->variables.empty()) return invalidInput("No Parameters to optimize");

    // Taken after makeLayout, so the starting average already includes linked and shared values.
    double fovSum = 0.0;
    for (const ImageRecord& image : result.images) fovSum += image.hfov;
    Residuals residuals(project, *layout, options.robustWidth, fovSum / project.imageCount);
    std::vector<double> x = fit::currentValues(*layout, result.images);
    std::vector<uint8_t> active(std::size_t(project.pointCount), 0);
    for (int32_t j = 0; j < project.pointCount; ++j)
        active[std::size_t(j)] = residuals.measurable(j);

    const double scale = panoramaScale(project.pano);
    std::vector<double> distances;
    // Turns panorama pixels into an angle and then into pixels at the mean scale of the point's
    // two images. A distance of 5 at a scale of 1000 is 0.005 radians, or 17.5 pixels between
    // images of 3000 and 4000 pixels per radian. It uses the hfov of the latest fit.
    auto imageDistance = [&](int32_t j, double d) {
        const ControlPoint& p = project.points[j];
        return d / scale * 0.5 *
               (imagePixelsPerRadian(result.images[std::size_t(p.image[0])]) +
                imagePixelsPerRadian(result.images[std::size_t(p.image[1])]));
    };
    // Round 0 is the fit with all measurable points, so outlierRounds = 5 allows up to six fits.
    for (int32_t round = 0;; ++round) {
        if (Expected<void> tied = checkTies(project, *layout, residuals, active); !tied)
            return tied.error();
        const int32_t iterations =
            solve(*layout, residuals, active, options, round, &x, &result.images);
        if (iterations < 0) return cancellation();
        result.iterations += iterations;
        result.rounds = round + 1;
        distances = residuals.distances();
        if (round >= options.outlierRounds) break;
        std::vector<double> inUse;
        for (int32_t j = 0; j < project.pointCount; ++j)
            if (active[std::size_t(j)]) inUse.push_back(distances[std::size_t(j)]);
        // The median comes from the points in use, but the choice below runs over all measurable
        // points, so one left out earlier can return.
        const double limit = options.outlierFactor * median(inUse);
        std::vector<uint8_t> chosen(active.size(), 0);
        for (int32_t j = 0; j < project.pointCount; ++j) {
            const double d = distances[std::size_t(j)];
            // Both limits must be exceeded. With a factor of 5 and a median of 0.4, a point 3
            // panorama pixels apart is over the limit of 2, yet stays if that is only 0.8 image
            // pixels and the floor is 1.
            chosen[std::size_t(j)] = residuals.measurable(j) &&
                                     !(d > limit && imageDistance(j, d) > options.outlierFloor);
        }
        // Leaving here or at the round limit keeps active as the set the last fit used, which the
        // statistics below rely on.
        if (chosen == active) break;
        active = chosen;
    }

    if (Expected<void> values = checkValues(*layout, result.images); !values) return values.error();

    result.distances = distances;
    result.variables = int32_t(x.size());
    result.outliers.assign(active.size(), 0);
    std::vector<double> imageSum(std::size_t(project.imageCount), 0.0);
    std::vector<int32_t> imageCount(std::size_t(project.imageCount), 0);
    double sum = 0.0, sumImage = 0.0;
    for (int32_t j = 0; j < project.pointCount; ++j) {
        // A point that cannot be measured is neither in use nor an outlier, and enters no rms.
        if (!residuals.measurable(j)) continue;
        if (!active[std::size_t(j)]) {
            result.outliers[std::size_t(j)] = 1;
            continue;
        }
        const double d = distances[std::size_t(j)];
        ++result.pointsInUse;
        sum += d * d;
        const double e = imageDistance(j, d);
        sumImage += e * e;
        const ControlPoint& p = project.points[j];
        // A point with both ends in one image counts once for it; otherwise its distance goes to
        // both images, each at its own scale.
        for (int k = 0; k < (p.image[0] == p.image[1] ? 1 : 2); ++k) {
            const std::size_t i = std::size_t(p.image[k]);
            const double own = d / scale * imagePixelsPerRadian(result.images[i]);
            imageSum[i] += own * own;
            ++imageCount[i];
        }
    }
    if (result.pointsInUse > 0) {
        result.rms = std::sqrt(sum / result.pointsInUse);
        result.rmsImagePixels = std::sqrt(sumImage / result.pointsInUse);
    }
    result.imageRms.assign(std::size_t(project.imageCount), 0.0);
    int32_t worst = -1;
    for (std::size_t i = 0; i < imageSum.size(); ++i) {
        if (imageCount[i] > 0) result.imageRms[i] = std::sqrt(imageSum[i] / imageCount[i]);
        // The strict comparison names the lowest-numbered image when several tie.
        if (worst < 0 || result.imageRms[i] > result.imageRms[std::size_t(worst)])
            worst = int32_t(i);
    }
    if (worst >= 0 && result.imageRms[std::size_t(worst)] > options.unusableRms)
        return failure(
            format("Image %d: control points %g pixels apart after fitting (rms), more "
                   "than %g: the fit is unusable",
                   worst, result.imageRms[std::size_t(worst)], options.unusableRms));
    return result;
}

}  // namespace

Expected<FitResult> fitProject(const ProjectData& project, const FitOptions& options) {
    try {
        // Only bad_alloc is turned into an error value; another exception, for example one thrown
        // by the progress callback, passes through to the caller.
        return fitOrFail(project, options);
    } catch (const std::bad_alloc&) {
        return Error{ErrorCode::noMemory, "Not enough Memory"};
    }
}

}  // namespace kv
