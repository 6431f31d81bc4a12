#include "commands/run_buffer.h"

#include <unistd.h>

#include <cstdio>

#include "kvfilters/platform/interrupt.h"
#include "kvfilters/platform/temp_file.h"

namespace kv::cli {

RunBuffer::RunBuffer(const char* prefix)
    : name_(std::string(prefix) + "-" + std::to_string(::getpid())),
      path_(tempFileName(name_.c_str())) {
    if (!path_.empty()) slot_ = registerTemporaryFile(path_.c_str());
}

RunBuffer::~RunBuffer() {
    if (path_.empty()) return;
    std::remove(path_.c_str());
    if (slot_ >= 0) unregisterTemporaryFile(slot_);
}

}  // namespace kv::cli
