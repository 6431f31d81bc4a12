// libFuzzer target: the command line's TIFF reader (readImageHeader, readImage).
// Built with -DKVFILTERS_FUZZ=ON and clang; seed corpus in corpus/read_tiff/.
#include "image_reader_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return kv::fuzz::readImageOnce(data, size, kv::cli::FileFormat::tiff);
}
