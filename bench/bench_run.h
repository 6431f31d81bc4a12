// What the benchmarks keep around a run: a temporary folder for their files,
// removed with everything in it when the folder object goes, and this
// process's resident memory with its high-water mark.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace kv::bench {

// A fresh folder under $TMPDIR (else /tmp) named prefix-XXXXXX.
class Folder {
  public:
    explicit Folder(const char* prefix = "kvbench") {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    std::string file(const std::string& name) const { return path_ + "/" + name; }
    bool ok() const { return !path_.empty(); }

  private:
    std::string path_;
};

// A field of /proc/self/status in megabytes ("VmRSS:", "VmHWM:"); -1 when it
// cannot be read.
inline double statusMB(const char* field) {
    std::FILE* file = std::fopen("/proc/self/status", "r");
    if (!file) return -1.0;
    char line[256];
    double kb = -1.0;
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, file))
        if (std::strncmp(line, field, n) == 0) kb = std::atof(line + n);
    std::fclose(file);
    return kb / 1024.0;
}

// Lets the high-water mark start again from the current resident size.
inline bool resetPeak() {
    std::FILE* file = std::fopen("/proc/self/clear_refs", "w");
    if (!file) return false;
    const bool ok = std::fputs("5", file) >= 0;
    return std::fclose(file) == 0 && ok;
}

}  // namespace kv::bench
