// The process's own memory use, for the memory line of the progress display.
#pragma once

#include <cstdint>
#include <string>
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

// Bytes the memory control groups of the process still allow it: for each
// group on the process's path (cgroupFile, the text of /proc/self/cgroup) and
// every group above it, up to the root mounted at root (/sys/fs/cgroup), its
// limit less its use, the least of them. cgroup v2 ("0::/path": memory.max,
// memory.current) and v1 (a line whose controllers name memory:
// memory/path/memory.limit_in_bytes, memory.usage_in_bytes); "max" and the
// v1 value for none (about 2^63) limit nothing. -1 when no group limits it.
int64_t cgroupMemoryLeft(std::string_view cgroupFile, const std::string& root);

// Bytes a run can still have on this machine: the system's available memory
// (/proc/meminfo MemAvailable, else sysconf), less where the address-space or
// data limit (getrlimit) or the control groups (cgroupMemoryLeft) leave less.
// -1 when nothing is known.
int64_t machineMemoryAvailable();

}  // namespace kv
