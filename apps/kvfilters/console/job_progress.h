// One progress bar over a job of several operations (the stitch command's
// reads, inserts, merges and its final write): while a JobProgress lives, the
// progress reports of every operation are folded into the job's, so that the
// bar opens once, fills from 0 to 100 % without going back and closes once.
#pragma once

#include <cstdint>
#include <string>

#include "kvfilters/core/services.h"

namespace kv::cli {

class JobProgress {
  public:
    // Installs itself as the progress handler over the current one, which
    // draws the job's bar with caption; totalWeight is the sum of the weights
    // the job's steps will have.
    JobProgress(std::string caption, double totalWeight);
    // Closes the bar when it was opened and puts the previous handler back.
    ~JobProgress();
    JobProgress(const JobProgress&) = delete;
    JobProgress& operator=(const JobProgress&) = delete;

    // Starts the next step of the job, which takes weight of its total. The
    // operations of a step share it: each one that opens takes half of what
    // the step has left, so that any number of them fit in order.
    void beginStep(double weight);

    // The job is done: the bar shows 100 %.
    void finish() { forward(1.0); }

    // The job's progress so far, 0 to 100.
    int percent() const { return shown_; }

  private:
    int32_t report(int32_t command, const char* text);
    int32_t forward(double fraction);

    std::string caption_;
    double total_;
    ProgressHandler previous_;
    bool open_ = false;
    double stepEnd_ = 0.0;  // fractions of the job
    double cursor_ = 0.0;   // where the step's next operation begins
    double operationBegin_ = 0.0;
    double operationEnd_ = 0.0;
    int shown_ = 0;
};

}  // namespace kv::cli
