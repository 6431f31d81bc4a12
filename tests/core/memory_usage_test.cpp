#include "kvfilters/core/memory_usage.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "kvfilters/core/services.h"
#include "support/service_capture.h"
#include "support/test_env.h"

namespace kv {
namespace {

TEST(MemoryUsage, SumsPrivatePagesOfMappingsWithoutFile) {
    // A file mapping (inode 247498), an anonymous one, the heap and the stack:
    // only the last three count, 3 + 20 + 100 + 7 + 8 = 138 KB.
    const char* smaps =
        "55b9e3876000-55b9e3878000 r--p 00000000 fe:00 247498     /usr/bin/head\n"
        "Size:                  8 kB\n"
        "Private_Clean:         8 kB\n"
        "Private_Dirty:         4 kB\n"
        "7f0000000000-7f0000100000 rw-p 00000000 00:00 0 \n"
        "Shared_Dirty:         50 kB\n"
        "Private_Clean:         3 kB\n"
        "Private_Dirty:        20 kB\n"
        "VmFlags: rd wr mr mw me ac\n"
        "55b9e4000000-55b9e4100000 rw-p 00000000 00:00 0          [heap]\n"
        "Private_Dirty:       100 kB\n"
        "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0          [stack]\n"
        "Private_Clean:         7 kB\n"
        "Private_Dirty:         8 kB\n"
        "7f1000000000-7f1000001000 r--s 00000000 00:05 1234       /memfd:x (deleted)\n"
        "Private_Dirty:       900 kB\n";
    EXPECT_EQ(memoryInUseFromSmaps(smaps), 138);
    EXPECT_EQ(memoryInUseFromSmaps(""), 0);
}

TEST(MemoryUsage, GrowsWithTouchedAnonymousMemory) {
    const long before = memoryInUse();
    EXPECT_GT(before, 0);
    const std::size_t size = 16u << 20;
    void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    std::memset(block, 1, size);
    const long after = memoryInUse();
    ::munmap(block, size);
    EXPECT_GE(after - before, 15 * 1024);
}

// Control groups as the machine sets them: v2 through the process's own path
// and every group above it, v1 through its memory hierarchy; "max" and v1's
// value for none limit nothing.
TEST(MemoryUsage, ControlGroupLimitsOnTheProcesssPath) {
    test::TempFolder root;
    auto put = [&root](const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(root.path(path)).parent_path());
        test::writeFile(root.path(path), text);
    };
    // v2: the parent allows 3000 and uses 1000, the process's group allows
    // 5000 and uses 900: 2000 left.
    put("a/memory.max", "3000\n");
    put("a/memory.current", "1000\n");
    put("a/b/memory.max", "5000\n");
    put("a/b/memory.current", "900\n");
    put("memory.max", "max\n");
    EXPECT_EQ(cgroupMemoryLeft("0::/a/b\n", root.root()), 2000);
    EXPECT_EQ(cgroupMemoryLeft("0::/\n", root.root()), -1) << "the root says max";
    // v1: memory among the controllers of a line; the root's "no limit".
    put("memory/memory.limit_in_bytes", "9223372036854771712\n");
    put("memory/memory.usage_in_bytes", "123456\n");
    put("memory/c/memory.limit_in_bytes", "67108864\n");
    put("memory/c/memory.usage_in_bytes", "1048576\n");
    EXPECT_EQ(cgroupMemoryLeft("5:cpu,cpuacct:/c\n4:memory:/c\n0::/\n", root.root()),
              67108864 - 1048576);
    EXPECT_EQ(cgroupMemoryLeft("4:memory:/\n", root.root()), -1);
    EXPECT_EQ(cgroupMemoryLeft("", root.root()), -1);
    // Both, and a group whose folder is not there (another namespace's path).
    EXPECT_EQ(cgroupMemoryLeft("4:memory:/c\n0::/a/b\n", root.root()), 2000);
    EXPECT_EQ(cgroupMemoryLeft("4:memory:/gone/deeper\n", root.root()), -1);
}

TEST(MemoryUsage, MachineMemoryIsKnownAndBounded) {
    const int64_t available = machineMemoryAvailable();
    EXPECT_GT(available, 0);
    // More than the machine can give is refused by allocHandle at once.
    test::MessageRecorder log;
    EXPECT_EQ(allocHandle(static_cast<std::size_t>(available) + (std::size_t(1) << 30)), nullptr);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].rfind("Error allocating ", 0), 0u);
}

}  // namespace
}  // namespace kv
