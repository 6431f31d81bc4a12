// libFuzzer target: the command line's PSD reader (layers merged, or the flat
// composite) through readImageHeader and readImage. Built with
// -DKVFILTERS_FUZZ=ON and clang; seed corpus in corpus/read_image_psd/.
#include "image_reader_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return kv::fuzz::readImageOnce(data, size, kv::cli::FileFormat::psd);
}
