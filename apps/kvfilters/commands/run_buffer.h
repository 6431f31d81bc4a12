// A buffer file private to one run of a command: named after the command and
// the process, so that runs side by side never share one, and removed with
// its spare however the run ends (also by a second Ctrl-C, interrupt.h; a
// killed run's by the next use of the buffer folder).
#pragma once

#include <string>

namespace kv::cli {

class RunBuffer {
  public:
    // The buffer "<prefix>-<process id>".
    explicit RunBuffer(const char* prefix);
    ~RunBuffer();
    RunBuffer(const RunBuffer&) = delete;
    RunBuffer& operator=(const RunBuffer&) = delete;

    // The buffer's name, as the insert and extract tool takes it.
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    std::string path_;
    int slot_ = -1;
    int spareSlot_ = -1;
};

}  // namespace kv::cli
