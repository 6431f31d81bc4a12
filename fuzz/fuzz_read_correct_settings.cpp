// libFuzzer target: correction settings files. The input is loaded through
// the correct dialog's Load button (loadCorrectSettings) and through the
// command line's "correct --settings FILE", which then corrects a small image
// with what the file says (--max-pixels keeps the result small). Built with
// -DKVFILTERS_FUZZ=ON and clang; seed corpus in corpus/read_correct_settings/.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "cli/commands.h"
#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/host/correct_settings_file.h"
#include "kvfilters/host/system_services.h"
#include "kvfilters/io/image_io.h"

namespace {

struct Setup {
    Setup() : input("fuzz_read_correct_settings") {
        kv::fuzz::dropMessages();
        char made[] = "/tmp/fuzz_read_correct_settings.XXXXXX";
        if (!::mkdtemp(made)) std::abort();
        folder = made;
        image = folder + "/in.tif";
        kv::cli::LoadedImage small;
        if (kv::cli::allocatePixels(&small, 8, 6, 24) != 0) std::abort();
        for (int i = 0; i < 8 * 6 * 3; ++i) small.pixels()[i] = static_cast<unsigned char>(i * 23);
        if (kv::cli::writeImage(image.c_str(), &small.record) != 0) std::abort();
        kv::setFileChooserHandler([this](const kv::FileChooserRequest&, std::string* chosen) {
            *chosen = input.path();
            return true;
        });
    }
    kv::fuzz::InputFile input;
    std::string folder, image;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Setup setup;
    setup.input.write(data, size);
    kv::CorrectPrefs prefs{};
    kv::loadCorrectSettings(&prefs);
    const std::string out = setup.folder + "/out.tif";
    const char* argv[] = {
        "kvfilters",        "correct",           "-q",       "--max-pixels", "4096", "--settings",
        setup.input.path(), setup.image.c_str(), out.c_str()};
    kv::cli::runCli(static_cast<int>(sizeof argv / sizeof *argv), argv);
    ::unlink(out.c_str());
    return 0;
}
