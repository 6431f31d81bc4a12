// The resampling engine's transform options files in the process's current
// folder, as every front end hands them to the engine (core/engine_files.h):
// "kest12_opt.txt", read at the start of every plain run, and "Errors.txt",
// to which a plain run in the evaluation mode appends its grid deviations.
#pragma once

#include <cstdint>

#include "kvfilters/core/engine_files.h"

namespace kv {

inline constexpr const char* kTransformOptionsFile = "kest12_opt.txt";
inline constexpr const char* kGridErrorsFile = "Errors.txt";

// What the options file in the current folder says, line by line (97
// characters at a time, a longer line read in pieces, the last line counted
// without its line end): "FAST_TRANSFORM" sets *gridStep to 40,
// "MORPH_TRANSFORM" to 6, a later one overriding an earlier one, and
// "EVALUATE_ERROR" sets *evaluate. Both stay as they are without the file or
// when it is not a regular file (a FIFO there is never waited for).
void readTransformOptions(int32_t* gridStep, bool* evaluate);

// Appends "%f  %ld\n" with maxDx and firstRow, then "%f\n" with maxDy, to the
// errors file of the current folder: only to a regular file, never through a
// symbolic link and never waiting (a FIFO without a reader is not written);
// nothing when it cannot be opened.
void appendGridDeviations(double maxDx, double maxDy, int32_t firstRow);

// Both of the above, for TransformRequest::engineFiles. Lives as long as the
// process.
const EngineFiles& currentFolderEngineFiles();

}  // namespace kv
