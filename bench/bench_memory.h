// The process's resident memory for the benchmarks that measure it: a field
// of /proc/self/status in MB, and the high-water mark started again.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kv::bench {

// A field such as "VmRSS:" or "VmHWM:" of /proc/self/status in MB; -1 when
// it cannot be read.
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
