// Builds against the installed package only: the records, kv::Image and the
// tools on it, as a user of the library would.
#include <kvfilters/kvfilters.h>

#include <cstdio>
#include <string>

int main() {
    kv::ImageRecord image;
    kv::setImageDefaults(&image);
    kv::Expected<kv::Image> source = kv::Image::make(64, 32, 3, kv::SampleType::u8);
    if (!source) return 1;
    kv::RemapOptions options;
    options.prefs.from = 0;
    options.prefs.to = 4;
    options.prefs.hfov = 90;
    kv::Expected<kv::Image> result = kv::remap(*source, options);
    if (!result) std::fprintf(stderr, "%s\n", result.error().message.c_str());
    return image.correction.magic == 20 && result && std::string(kv::kVersion) == KV_VERSION ? 0
                                                                                             : 1;
}
