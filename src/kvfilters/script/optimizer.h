// The optimizer's driver: a non-linear least-squares fit of a project's
// variables to its control points, solved by MINPACK's lmdif
// (Levenberg-Marquardt with a forward-difference Jacobian) from the cminpack
// library, in two strategies.
//
// Strategy s (1, then 2) has NperCP = s residuals per control point and
// m = s x pointCount residuals, raised to n (variableCount) when smaller. Solver
// settings: ftol 0.05 in strategy 1 and 1e-6 in strategy 2, xtol = gtol =
// 2^-52, maxfev 10000 x (n + 1), epsfcn 10 x 2^-52, mode 1 (scaled by the
// Jacobian's column norms), factor 100, nprint 1, ldfjac m.
//
// Error function protocol (OptimizerSetup::fcn, *iflag): -100 once before each
// strategy, 1 residuals at x (first of all, and at each trial step), 2
// residuals at a displaced x, once per variable for the Jacobian, 0 progress
// at the start of each iteration (after its Jacobian) and once when the solver
// ends (the function may set a negative *iflag to stop the solver), -99 once
// after each strategy. The function never changes *iflag in the other calls.
//
// Each strategy: pack the variables, fcn(-100), in strategy 2 keep strategy
// 1's reference field of view (setFirstEvaluation(false)), lmdif, in strategy
// 2 take a new reference and evaluate once more at the solution so that fvec
// holds unscaled residuals, unpack the solution, fcn(-99). The final error is
// sqrt(sum of fvec^2 / m) x sqrt(NperCP). Summary, rewritten by each strategy:
//   "# %s%d function evaluations\n# %s\n# final rms error %g units\n"
// with the warning prefix (below), the evaluations of both strategies so far,
// and the outcome (optimizerOutcome of lmdif's info: 8 or more counts as 4, a
// negative info, the user's stop, as 8). A stop ends the run after strategy 1.
//
// Messages (errorBox):
//   "You have too few control points (%d) or too many parameters (%d).  Strange values may result!"
//        fewer data points (2 per normal control point of the active project, 1
//        per other) than variables (pointCount, n); the summary then starts
//        with "Warning: Number of Data Points is smaller than Number of
//        Variables to fit.\n" and the run goes on
//   "Not enough Memory"    the work arrays cannot be had, or n <= 0; the run ends
//   "Internal Error"       packVariables fails; the run ends
// A run that ends in strategy 2 keeps strategy 1's images and summary.
#pragma once

#include <cstdint>

#include "kvfilters/core/optimizer_setup.h"

namespace kv {

// Runs both strategies. Returns 0 when the solver ran (to its end or to the
// user's stop), -1 after "Not enough Memory" or "Internal Error".
int32_t runOptimizer(OptimizerSetup* setup);

// Residuals per control point: the strategy number during a run, else 1.
int32_t getNperCP();
void setNperCP(int32_t perPoint);

// The text of a solver outcome 0 to 8 (mapped as above); null outside.
//   0 "improper input parameters"
//   1 "the relative error in the sum of squares is at most tol"
//   2 "the relative error between x and the solution is at most tol"
//   3 "conditions for info = 1 and info = 2 both hold"
//   4 "fvec is orthogonal to the columns of the jacobian to machine precision"
//   5 "number of calls to fcn has reached or exceeded 200*(n+1)"
//   6 "tol is too small. no further reduction in the sum of squares is possible"
//   7 "tol too small. no further improvement in approximate solution x possible"
//   8 "Interrupted"
const char* optimizerOutcome(int32_t index);

}  // namespace kv
