/*
 * Ties a buffer file's life to an object: the constructor derives the paths and registers them,
 * and the destructor undoes it.
 */
#include "commands/run_buffer.h"

#include <unistd.h>

#include <cstdio>

#include "kvfilters/io/psd.h"
#include "kvfilters/platform/interrupt.h"
#include "kvfilters/platform/replace_file.h"
#include "kvfilters/platform/temp_file.h"

namespace kv::cli {

RunBuffer::RunBuffer(const char* prefix)
    : name_(std::string(prefix) + "-" + std::to_string(::getpid())),
      path_(tempFileName(name_.c_str())) {
    // Without a path both slots stay -1 and the destructor does nothing.
    if (path_.empty()) return;
    slot_ = registerTemporaryFile(path_.c_str());
    std::string folder, file;
    splitPath(path_, &folder, &file);
    spareSlot_ = registerTemporaryFile((folder + "/.kvspare-" + name_).c_str());
}

RunBuffer::~RunBuffer() {
    if (path_.empty()) return;
    // Removed before the slots are given up, so an interrupt in between still finds the file
    // registered.
    removeBufferFile(name_.c_str());
    if (slot_ >= 0) unregisterTemporaryFile(slot_);
    if (spareSlot_ >= 0) unregisterTemporaryFile(spareSlot_);
}

}  // namespace kv::cli
