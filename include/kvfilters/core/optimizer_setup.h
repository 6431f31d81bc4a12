// OptimizerSetup: what the optimizer driver (script/optimizer.h) is given, the
// size of the problem and the three functions through which it reaches the
// variables and the residuals, and where it leaves its result summary. In
// memory only.
#pragma once

#include <cstdint>

namespace kv {

// Copies the variables' current values into x (variableCount entries); 0 on success.
using PackFunction = int32_t (*)(double* x);
// Writes x (variableCount entries) back into the images; 0 on success.
using UnpackFunction = int32_t (*)(const double* x);
// The error function: m residuals into fvec for the n variables x, with the
// iflag protocol of the driver (optimizer.h). A negative *iflag set in a
// progress call (*iflag 0) stops the solver.
using ErrorFunction = int32_t (*)(int32_t m, int32_t n, const double* x, double* fvec,
                                  int32_t* iflag);

inline constexpr int32_t kSummaryLength = 256;

struct OptimizerSetup {
    int32_t variableCount;  // n, the number of variables
    int32_t pointCount;     // control points of the project
    PackFunction packVariables;
    UnpackFunction unpackVariables;
    ErrorFunction fcn;
    char summary[kSummaryLength];  // filled by runOptimizer
};

}  // namespace kv
