// The point finder's images read from files on the pool's threads. The
// library's message and progress routines are process-wide and drawn by this
// thread's front end; while a WorkerReports lives, what other threads report
// through them does not reach the front end: a file source's read keeps its
// message as the error it returns, and progress on another thread only asks
// whether Ctrl-C was pressed.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "kvfilters/core/services.h"
#include "kvfilters/features/point_finder.h"

namespace kv::cli {

class WorkerReports {
  public:
    WorkerReports();
    ~WorkerReports();
    WorkerReports(const WorkerReports&) = delete;
    WorkerReports& operator=(const WorkerReports&) = delete;

  private:
    std::thread::id owner_;
    MessageHandler previousMessages_;
    ProgressHandler previousProgress_;
};

// Reads paths[k] (readImage, turned upright by EXIF unless --no-auto-orient)
// as a kv::Image with alpha last. Safe on several threads at once while a
// WorkerReports lives; its errors carry readImage's message.
features::ImageSource fileSource(const std::vector<std::string>& paths);

}  // namespace kv::cli
