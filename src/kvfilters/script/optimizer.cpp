/*
 * Fits a project's variables with cminpack's lmdif in two strategies: first a coarse fit on one
 * distance per control point, then a fine one on two components per point. Each strategy packs the
 * variables from the images, lets lmdif call the setup's error function through solverFunction,
 * and unpacks the solution, so the second starts where the first ended. The number of residuals
 * per point is shared state that the error function reads on each call, so it is set before a
 * strategy and put back to 1 at the end.
 */
#include "kvfilters/script/optimizer.h"

#include <cminpack.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <exception>
#include <vector>

#include "kvfilters/core/project_data.h"
#include "kvfilters/core/services.h"
#include "kvfilters/script/error_function.h"

namespace kv {
namespace {

int32_t gNperCP = 1;

constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52
// Indexed by strategy - 1: the first fit may stop at a rough result, as the second refines it.
constexpr double kFtol[2] = {0.05, 1e-6};
// Also the last index of kOutcomes, which optimizerOutcome uses as its upper bound.
constexpr int32_t kInterrupted = 8;

// clang-format off
constexpr const char* kOutcomes[] = {
    "improper input parameters",
    "the relative error in the sum of squares is at most tol",
    "the relative error between x and the solution is at most tol",
    "conditions for info = 1 and info = 2 both hold",
    "fvec is orthogonal to the columns of the jacobian to machine precision",
    "number of calls to fcn has reached or exceeded 200*(n+1)",
    "tol is too small. no further reduction in the sum of squares is possible",
    "tol too small. no further improvement in approximate solution x possible",
    "Interrupted",
};
// clang-format on

constexpr const char* kTooFewPrefix =
    "Warning: Number of Data Points is smaller than Number of Variables to fit.\n";

// The work arrays of one strategy, zero-filled.
struct WorkArrays {
    std::vector<double> x, diag, qtf, wa1, wa2, wa3, fvec, wa4, fjac;
    std::vector<int> ipvt;

    // lmdif needs at least one variable and at least as many residuals as variables, so other
    // sizes are turned down before anything is allocated. fjac holds m rows by n columns.
    bool allocate(int32_t m, int32_t n) {
        if (n <= 0 || m < n) return false;
        try {
            const std::size_t columns = std::size_t(n), rows = std::size_t(m);
            for (auto* v : {&x, &diag, &qtf, &wa1, &wa2, &wa3}) v->assign(columns, 0.0);
            fvec.assign(rows, 0.0);
            wa4.assign(rows, 0.0);
            fjac.assign(rows * columns, 0.0);
            ipvt.assign(columns, 0);
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }
};

// lmdif's function: the setup's error function, with a negative iflag handed
// back as the request to stop.
int solverFunction(void* p, int m, int n, const double* x, double* fvec, int iflag) {
    const auto* setup = static_cast<const OptimizerSetup*>(p);
    // lmdif passes iflag by value, while the error function asks for a stop by changing it, hence
    // the local copy.
    int32_t flag = iflag;
    setup->fcn(m, n, x, fvec, &flag);
    return flag < 0 ? flag : 0;
}

// Calls the error function outside lmdif, for the start, the end and the final evaluation, on the
// same x and fvec that lmdif works with.
int32_t callFunction(const OptimizerSetup* setup, int32_t m, WorkArrays& w, int32_t flag) {
    setup->fcn(m, setup->variableCount, w.x.data(), w.fvec.data(), &flag);
    return flag;
}

// Data points of the project under optimization: 2 per normal control point,
// 1 per other.
int32_t dataPoints() {
    const ProjectData* project = activeProject();
    if (!project) return 0;
    int32_t count = 0;
    // Three normal points and two line points give 3 * 2 + 2 = 8.
    for (int32_t j = 0; j < project->pointCount; ++j)
        count += project->points[j].type == kPointNormal ? 2 : 1;
    return count;
}

int32_t mappedOutcome(int info) {
    if (info < 0) return kInterrupted;
    // lmdif's own 8 also means orthogonality to machine precision, as 4 does, and must not be used
    // as an index because slot 8 holds the interrupted text.
    return info >= 8 ? 4 : info;
}

}  // namespace

int32_t getNperCP() {
    return gNperCP;
}

void setNperCP(int32_t perPoint) {
    gNperCP = perPoint;
}

const char* optimizerOutcome(int32_t index) {
    if (index < 0 || index > kInterrupted) return nullptr;
    return kOutcomes[index];
}

int32_t runOptimizer(OptimizerSetup* setup) {
    const int32_t n = setup->variableCount;
    const char* prefix = "";
    // A warning only: the fit still runs, and the prefix repeats the warning in the summary.
    if (dataPoints() < n) {
        errorBox(
            "You have too few control points (%d) or too many parameters (%d).  Strange values may "
            "result!",
            setup->pointCount, n);
        prefix = kTooFewPrefix;
    }
    // Guards 10000 * (n + 1) against overflow: the product is last used at n = 214746, where it is
    // 2147470000 and still fits in an int.
    const int maxfev = n >= INT_MAX / 10000 - 1 ? INT_MAX : 10000 * (n + 1);

    int32_t result = 0;
    long evaluations = 0;
    for (int32_t strategy = 1; strategy <= 2; ++strategy) {
        setNperCP(strategy);
        const long wanted = long(strategy) * setup->pointCount;
        // lmdif needs m >= n, so a short count is raised to n. With 3 points and 4 variables, m is
        // 4 in the first strategy and 6 in the second; the error function fills entries that
        // belong to no point.
        const int32_t m = wanted < n ? n : wanted > INT_MAX ? INT_MAX : int32_t(wanted);

        WorkArrays w;
        if (!w.allocate(m, n)) {
            errorBox("Not enough Memory");
            result = -1;
            break;
        }
        if (setup->packVariables(w.x.data()) != 0) {
            errorBox("Internal Error");
            result = -1;
            break;
        }
        callFunction(setup, m, w, -100);
        // Must follow the -100 call, which raises the switch. Lowering it makes the second
        // strategy measure against the field of view that the first one started from.
        if (strategy == 2) setFirstEvaluation(false);

        int nfev = 0;
        // The 1 before nfev is nprint: lmdif then calls the function with iflag 0 at each
        // iteration, which drives the progress window and the chance to stop.
        const int info = lmdif(
            solverFunction, setup, m, n, w.x.data(), w.fvec.data(), kFtol[strategy - 1], kEpsilon,
            kEpsilon, maxfev, 10.0 * kEpsilon, w.diag.data(), 1, 100.0, 1, &nfev, w.fjac.data(), m,
            w.ipvt.data(), w.qtf.data(), w.wa1.data(), w.wa2.data(), w.wa3.data(), w.wa4.data());
        if (strategy == 2) {
            // Raising the switch makes this evaluation its own reference, so the final residuals
            // carry no field-of-view factor.
            setFirstEvaluation(true);
            callFunction(setup, m, w, 1);
        }
        // lmdif's last call may have been for a rejected step or a Jacobian column, so the images
        // need the solution written back.
        setup->unpackVariables(w.x.data());
        callFunction(setup, m, w, -99);

        evaluations += nfev;
        double sum = 0.0;
        for (double f : w.fvec) sum += f * f;
        const double error = std::sqrt(sum / m) * std::sqrt(double(strategy));
        std::snprintf(setup->summary, sizeof setup->summary,
                      "# %s%ld function evaluations\n# %s\n# final rms error %g units\n", prefix,
                      evaluations, kOutcomes[mappedOutcome(info)], error);
        // An interrupted first strategy skips the second. The result stays 0, since the images
        // already hold the values reached so far.
        if (info < 0) break;
    }
    // Reached from each break as well, so later measurements do not inherit the two-component
    // setting.
    setNperCP(1);
    return result;
}

}  // namespace kv
