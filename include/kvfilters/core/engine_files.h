// The two files of the plain resampling engine's transform options, which the
// front ends (command line, host dispatcher, GIMP, tiles) read and write on
// the engine's behalf: the engine itself touches no file. A front end hands
// its EngineFiles in with the request (TransformRequest::engineFiles); a
// request without them runs as if neither file existed.
#pragma once

#include <cstdint>
#include <functional>

namespace kv {

struct EngineFiles {
    // Called at the start of every plain run, on the calling thread, with the
    // run's grid step (the request's fastTransform) and evaluation mode (off):
    // changes them as the transform options file says. Empty: no change.
    std::function<void(int32_t* gridStep, bool* evaluate)> readOptions;
    // Called at the end of a plain run in the evaluation mode, on the calling
    // thread (also after a cancel): the largest deviations of the grid from
    // the exact points in x and y (source pixels) over the rows computed, and
    // the region's first row. Empty: dropped.
    std::function<void(double maxDx, double maxDy, int32_t firstRow)> gridDeviations;
};

}  // namespace kv
