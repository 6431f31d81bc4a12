/*
 * Adds up the private memory of the process from the text of /proc/self/smaps. The file is read
 * whole and then walked line by line: a mapping line decides whether the key lines after it count,
 * and the private ones among them are summed.
 */
#include "kvfilters/platform/memory_usage.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kv {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// A mapping line begins with "start-end" in hex; key lines begin with a
// capitalised key and a colon.
bool isMappingLine(std::string_view line) {
    // "7f00-7f10 rw-p ..." has its dash at 4 and its first space at 9, so it is a mapping.
    // "Private_Dirty:  12 kB" has no dash and is not; the colon test also rejects a key that
    // contains a dash.
    const std::size_t space = line.find(' ');
    const std::size_t dash = line.find('-');
    return dash != std::string_view::npos && space != std::string_view::npos && dash < space &&
           line.substr(0, space).find(':') == std::string_view::npos;
}

// Fields: range, perms, offset, dev, inode, [name].
bool mappingHasNoFile(std::string_view line) {
    std::size_t position = 0;
    // Skips range, perms, offset and dev with the blanks after them, which leaves position at the
    // inode. A line with fewer fields counts as backed by a file.
    for (int field = 0; field < 4; ++field) {
        position = line.find(' ', position);
        if (position == std::string_view::npos) return false;
        while (position < line.size() && line[position] == ' ') ++position;
    }
    // When nothing follows the inode, end is npos and substr stops at the end of the line.
    const std::size_t end = line.find(' ', position);
    const std::string_view inode = line.substr(position, end - position);
    return inode == "0";
}

// Needs a line with a colon, which the caller's prefix test ensures. The copy supplies the
// terminator strtol needs; it skips the blanks and stops before the unit, so "Private_Dirty:  12
// kB" gives 12.
long valueKB(std::string_view line) {
    const std::size_t colon = line.find(':');
    const std::string value(line.substr(colon + 1));
    return std::strtol(value.c_str(), nullptr, 10);
}

}  // namespace

long memoryInUseFromSmaps(std::string_view smaps) {
    long total = 0;
    // Holds from one mapping line to the next. Anonymous memory with 4 kB clean and 8 kB dirty
    // adds 12, while the same lines under a file's mapping add nothing.
    bool counting = false;
    while (!smaps.empty()) {
        const std::size_t end = smaps.find('\n');
        const std::string_view line = smaps.substr(0, end);
        // The last line may lack its newline; removing everything then ends the loop.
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
    std::string text;
    char chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
    std::fclose(file);
    return memoryInUseFromSmaps(text);
}

}  // namespace kv
