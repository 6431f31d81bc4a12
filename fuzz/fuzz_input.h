// What the fuzz targets share: the input as a file, messages dropped.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kvfilters/core/services.h"

namespace kv::fuzz {

// The input lives in an anonymous in-memory file reached by its /proc path;
// every run rewrites it.
class InputFile {
  public:
    explicit InputFile(const char* name) {
        fd_ = ::memfd_create(name, 0);
        if (fd_ < 0) std::abort();
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    void write(const uint8_t* data, std::size_t size) const {
        if (::ftruncate(fd_, 0) != 0) std::abort();
        std::size_t written = 0;
        while (written < size) {
            const ssize_t n = ::pwrite(fd_, data + written, size - written, off_t(written));
            if (n <= 0) std::abort();
            written += std::size_t(n);
        }
    }
    const char* path() const { return path_.c_str(); }

  private:
    int fd_;
    std::string path_;
};

inline void dropMessages() {
    setMessageHandler([](const char*) {});
    setDiagnosticStream(nullptr);
}

}  // namespace kv::fuzz
