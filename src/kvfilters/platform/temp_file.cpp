/*
 * Builds names for scratch files by checking the plain name, picking the folder from the
 * environment and joining the two with a prefix.
 */
#include "kvfilters/platform/temp_file.h"

#include <cstdlib>
#include <cstring>

namespace kv {

std::string temporaryFolder() {
    for (const char* variable : {"TMPDIR", "TEMP", "TMP"}) {
        const char* value = std::getenv(variable);
        if (value && *value) return value;
    }
    return "/tmp";
}

bool isPlainFileName(const char* name) {
    if (!name || !*name) return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    return std::strchr(name, '/') == nullptr;
}

std::string tempFileName(const char* name) {
    if (!isPlainFileName(name)) return {};
    std::string path = temporaryFolder();
    // The folder is never empty, so back() is valid. Both "/tmp" and "/tmp/" turn "a" into
    // "/tmp/kest13.a".
    if (path.back() != '/') path += '/';
    path += "kest13.";
    path += name;
    return path;
}

}  // namespace kv
