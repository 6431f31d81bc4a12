/*
 * Tests memoryInUseFromSmaps on a fixed smaps text, then memoryInUse on the running process. The
 * first pins down the exact sum in KB. The second can only check a lower bound on growth, since
 * the rest of the process allocates too.
 */
#include "kvfilters/platform/memory_usage.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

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
    // The /memfd:x mapping has inode 1234, so its 900 KB stay out, as does the Shared_Dirty line
    // of the anonymous mapping.
    EXPECT_EQ(memoryInUseFromSmaps(smaps), 138);
    EXPECT_EQ(memoryInUseFromSmaps(""), 0);
}

TEST(MemoryUsage, GrowsWithTouchedAnonymousMemory) {
    const long before = memoryInUse();
    EXPECT_GT(before, 0);
    const std::size_t size = 16u << 20;
    void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    // Untouched anonymous pages have no memory behind them, so without this write the growth would
    // not show.
    std::memset(block, 1, size);
    const long after = memoryInUse();
    ::munmap(block, size);
    // 16 MB is 16384 KB; asking for 15360 leaves 1024 KB for pages released elsewhere between the
    // two readings.
    EXPECT_GE(after - before, 15 * 1024);
}

}  // namespace
}  // namespace kv
