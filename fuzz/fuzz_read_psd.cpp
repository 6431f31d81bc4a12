// libFuzzer target: readPSD (header only and whole) on arbitrary file bytes.
// Built with -DKVFILTERS_FUZZ=ON and clang; seed corpus in corpus/read_psd/.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kvfilters/io/psd.h"
#include "kvfilters/core/services.h"

namespace {

// The input lives in an anonymous in-memory file reached by its /proc path.
struct InputFile {
    InputFile() {
        fd = ::memfd_create("fuzz_read_psd", 0);
        if (fd < 0) std::abort();
        path = "/proc/self/fd/" + std::to_string(fd);
        kv::setMessageHandler([](const char*) {});
    }
    int fd;
    std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static InputFile input;
    if (::ftruncate(input.fd, 0) != 0) std::abort();
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::pwrite(input.fd, data + written, size - written, off_t(written));
        if (n <= 0) std::abort();
        written += std::size_t(n);
    }
    for (int32_t whole : {0, 1}) {
        kv::ImageRecord record;
        kv::setImageDefaults(&record);
        if (kv::readPSD(&record, input.path.c_str(), whole) == 0 && whole) {
            // Touch the last byte: the block must be as large as the record says.
            if (record.dataSize > 0) {
                volatile unsigned char last = (*record.data)[record.dataSize - 1];
                (void)last;
            }
            kv::freeHandle(record.data);
        }
    }
    return 0;
}
