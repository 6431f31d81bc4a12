/*
 * Reduces the text of /proc and cgroup files to two figures: the private memory in KB of mappings
 * without a file, and the bytes the process can still obtain. The smaps and cgroup list parsers
 * take their text as an argument, and thin callers read the real files for them. In the second
 * half a negative number means that no limit is known; lowerOf passes over such values, so a
 * source that is missing leaves the others in force. machineMemoryAvailable joins system memory,
 * process limits and control groups this way, reading everything anew on each call.
 */
#include "kvfilters/core/memory_usage.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kv {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// A mapping line begins with "start-end" in hex; key lines begin with a
// capitalised key and a colon.
bool isMappingLine(std::string_view line) {
    const std::size_t space = line.find(' ');
    const std::size_t dash = line.find('-');
    // The dash must come before the first space, since permissions such as "r-xp" hold one too,
    // and the colon is looked for only before that space because the dev field ("08:02") has one.
    return dash != std::string_view::npos && space != std::string_view::npos && dash < space &&
           line.substr(0, space).find(':') == std::string_view::npos;
}

// Fields: range, perms, offset, dev, inode, [name].
bool mappingHasNoFile(std::string_view line) {
    // Each round steps over one field and the spaces after it, so four rounds leave position at
    // the inode; a line with fewer fields counts as backed by a file.
    std::size_t position = 0;
    for (int field = 0; field < 4; ++field) {
        position = line.find(' ', position);
        if (position == std::string_view::npos) return false;
        while (position < line.size() && line[position] == ' ') ++position;
    }
    const std::size_t end = line.find(' ', position);
    // If the line ends with the inode, end is npos and the count is huge; substr cuts it to what
    // is left.
    const std::string_view inode = line.substr(position, end - position);
    return inode == "0";
}

long valueKB(std::string_view line) {
    const std::size_t colon = line.find(':');
    // The copy gives strtol the terminating NUL that a view into the middle of the text lacks; it
    // skips the blanks and stops before " kB".
    const std::string value(line.substr(colon + 1));
    return std::strtol(value.c_str(), nullptr, 10);
}

}  // namespace

long memoryInUseFromSmaps(std::string_view smaps) {
    long total = 0;
    // Carries the verdict on a mapping line over to the key lines below it: after one with inode
    // 0, "Private_Clean: 4 kB" and "Private_Dirty: 8 kB" add 12.
    bool counting = false;
    while (!smaps.empty()) {
        const std::size_t end = smaps.find('\n');
        const std::string_view line = smaps.substr(0, end);
        smaps.remove_prefix(end == std::string_view::npos ? smaps.size() : end + 1);
        if (isMappingLine(line)) {
            counting = mappingHasNoFile(line);
        } else if (counting &&
                   (startsWith(line, "Private_Clean:") || startsWith(line, "Private_Dirty:"))) {
            total += valueKB(line);
        }
    }
    return total;
}

long memoryInUse() {
    std::FILE* file = std::fopen("/proc/self/smaps", "r");
    if (!file) return 0;
    // Files in /proc report no useful size, so the text is read in chunks until nothing more
    // comes.
    std::string text;
    char chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
    std::fclose(file);
    return memoryInUseFromSmaps(text);
}

namespace {

// The first number of a one-line file, or of the line of a /proc file that
// begins with key; -2 for "max", -1 when absent.
int64_t numberIn(const std::string& path, const char* key = "") {
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (!file) return -1;
    char line[256];
    const std::size_t keyLength = std::strlen(key);
    int64_t value = -1;
    while (std::fgets(line, sizeof line, file)) {
        // An empty key matches the first line, which is how the one-line cgroup files are read.
        if (std::strncmp(line, key, keyLength) != 0) continue;
        if (std::strncmp(line + keyLength, "max", 3) == 0) {
            value = -2;
            break;
        }
        char* end = nullptr;
        const long long number = std::strtoll(line + keyLength, &end, 10);
        // An unmoved end pointer means no digits were found, which keeps a missing number (-1)
        // apart from a real 0.
        if (end != line + keyLength && number >= 0) value = number;
        break;
    }
    std::fclose(file);
    return value;
}

int64_t lowerOf(int64_t a, int64_t b) {
    // A negative side yields to the other: (-1, 5) gives 5, (7, 5) gives 5, and two negatives stay
    // negative.
    return a < 0 ? b : b < 0 ? a : std::min(a, b);
}

// The least of limit less use over folder and the folders above it, up to
// top; limits from 2^62 on are no limits.
int64_t leftOnPath(const std::string& top, std::string path, const char* limitFile,
                   const char* useFile) {
    constexpr int64_t kNoLimit = int64_t(1) << 62;
    int64_t left = -1;
    while (true) {
        const std::string folder = top + path;
        const int64_t limit = numberIn(folder + "/" + limitFile);
        const int64_t used = numberIn(folder + "/" + useFile);
        // Skips "max" (-2) and absent files (-1) alike. An unreadable use counts as 0, and use
        // above the limit leaves 0 rather than a negative number, which would read as no limit.
        if (limit >= 0 && limit < kNoLimit)
            left = lowerOf(left, std::max<int64_t>(0, limit - std::max<int64_t>(used, 0)));
        // The path is shortened after its folder has been read, so "/a/b" visits "/a/b", "/a" and
        // then top itself before the loop ends.
        if (path.empty() || path == "/") break;
        const std::size_t slash = path.rfind('/');
        path = slash == std::string::npos ? std::string() : path.substr(0, slash);
    }
    return left;
}

// What an address-space or data limit still leaves, given what is in use.
int64_t underLimit(int resource, int64_t used) {
    struct rlimit limit {};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
    // rlim_t is unsigned, so the value is capped before the cast to keep it from turning negative.
    const int64_t cap = static_cast<int64_t>(std::min<rlim_t>(limit.rlim_cur, INT64_MAX));
    return std::max<int64_t>(0, cap - used);
}

}  // namespace

int64_t cgroupMemoryLeft(std::string_view cgroupFile, const std::string& root) {
    int64_t left = -1;
    while (!cgroupFile.empty()) {
        const std::size_t end = cgroupFile.find('\n');
        const std::string_view line = cgroupFile.substr(0, end);
        cgroupFile.remove_prefix(end == std::string_view::npos ? cgroupFile.size() : end + 1);
        // Only the first two colons split the line, so a path may contain colons of its own.
        const std::size_t first = line.find(':');
        const std::size_t second =
            first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        std::string path(line.substr(second + 1));
        // The root group "/" becomes an empty path, which makes leftOnPath read the files directly
        // in the root folder.
        if (!path.empty() && path.back() == '/') path.pop_back();
        if (line.substr(0, first) == "0" && controllers.empty()) {
            left = lowerOf(left, leftOnPath(root, path, "memory.max", "memory.current"));
            continue;
        }
        bool memory = false;
        // Compares whole names between commas, as in "cpu,memory". The last name sets comma to the
        // size and at to one past it, which ends the loop.
        for (std::size_t at = 0; at <= controllers.size();) {
            const std::size_t comma = std::min(controllers.find(',', at), controllers.size());
            memory = memory || controllers.substr(at, comma - at) == "memory";
            at = comma + 1;
        }
        if (memory)
            left = lowerOf(left, leftOnPath(root + "/memory", path, "memory.limit_in_bytes",
                                            "memory.usage_in_bytes"));
    }
    return left;
}

int64_t machineMemoryAvailable() {
    int64_t bytes = -1;
    const int64_t kb = numberIn("/proc/meminfo", "MemAvailable:");
    if (kb >= 0) {
        bytes = kb * 1024;
    } else {
        const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
        if (pages > 0 && page > 0) bytes = int64_t{pages} * page;
    }
    // In use by this process: its address space and its data (pages of statm).
    int64_t space = 0, data = 0;
    // Should statm be unreadable or short, both figures stay 0 and the limits below count in full.
    if (std::FILE* statm = std::fopen("/proc/self/statm", "re")) {
        long long size = 0, resident = 0, shared = 0, text = 0, lib = 0, dataPages = 0;
        if (std::fscanf(statm, "%lld %lld %lld %lld %lld %lld", &size, &resident, &shared, &text,
                        &lib, &dataPages) == 6) {
            const long page = sysconf(_SC_PAGESIZE);
            space = size * page;
            data = dataPages * page;
        }
        std::fclose(statm);
    }
    bytes = lowerOf(bytes, underLimit(RLIMIT_AS, space));
    bytes = lowerOf(bytes, underLimit(RLIMIT_DATA, data));
    // If the list cannot be read, groups stays empty, cgroupMemoryLeft returns -1 and the bound
    // found so far stands.
    std::string groups;
    if (std::FILE* file = std::fopen("/proc/self/cgroup", "re")) {
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) groups.append(chunk, n);
        std::fclose(file);
    }
    return lowerOf(bytes, cgroupMemoryLeft(groups, "/sys/fs/cgroup"));
}

}  // namespace kv
