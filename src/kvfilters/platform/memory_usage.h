// The process's own memory use, for the memory line of the progress display.
#pragma once

#include <string_view>

namespace kv {

// Committed private memory of the process in KB: Private_Clean + Private_Dirty
// of every mapping that no file backs (anonymous mappings, heap, stack), as
// /proc/self/smaps lists them. 0 when the list cannot be read.
long memoryInUse();

// The same sum over a text in the layout of /proc/<pid>/smaps: a mapping line
// "start-end perms offset dev inode [name]" followed by "Key: value kB" lines.
// A mapping counts when its inode is 0.
long memoryInUseFromSmaps(std::string_view smaps);

}  // namespace kv
