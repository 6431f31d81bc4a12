// libFuzzer target: the settings file. The input becomes the settings file;
// every record is read back (readPrefs), the file is described
// (describePrefsFile), and each tool runs on a small image with the options
// the file stores (runFilter in run mode 1), as the plug-in's repeat does.
// Built with -DKVFILTERS_FUZZ=ON and clang; seed corpus in corpus/read_prefs/.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/general_prefs.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/core/threads.h"
#include "kvfilters/core/transform_request.h"
#include "kvfilters/core/turn_view_prefs.h"
#include "kvfilters/host/filter_dispatch.h"
#include "kvfilters/host/prefs_store.h"

namespace {

struct Setup {
    Setup() {
        kv::fuzz::dropMessages();
        char folder[] = "/tmp/fuzz_read_prefs.XXXXXX";
        if (!::mkdtemp(folder)) std::abort();
        ::setenv("XDG_CONFIG_HOME", folder, 1);
        ::setenv("TMPDIR", folder, 1);
        kv::prefsPath(&path);  // creates the folder
        if (path.empty()) std::abort();
        // One thread: the fuzzer is one process per core, and starting the
        // pool's threads for every small run would cost more than the run.
        kv::setThreadCount(1);
    }
    std::string path;
};

void writeSettings(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    if (size && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
}

// A 6 x 4 image of 24 bits with a little pattern.
struct SmallImage {
    SmallImage() {
        kv::setImageDefaults(&record);
        record.width = 6;
        record.height = 4;
        record.bitsPerPixel = 24;
        record.bytesPerLine = 18;
        record.dataSize = 72;
        record.data = kv::allocHandle(72);
        for (int i = 0; i < 72; ++i) (*record.data)[i] = static_cast<unsigned char>(i * 29);
    }
    ~SmallImage() { kv::freeHandle(record.data); }
    kv::ImageRecord record;
};

void runStored(int32_t tool) {
    SmallImage source;
    kv::ImageRecord destination;
    kv::setImageDefaults(&destination);
    kv::TransformRequest request{};
    request.source = &source.record;
    request.destination = &destination;
    request.tool = tool;
    request.mode = kv::kRunStoredOptions;
    request.interpolator = 2;
    request.gamma = 1.0;
    kv::GeneralPrefs general;
    kv::setGeneralDefaults(&general);
    kv::runFilter(&request, &general);
    kv::freeHandle(destination.data);
}

// Whether the stored options of a tool ask for a result small enough to make
// on every input (a settings file may ask for any size, and a large one is a
// long run, not a fault; what reads and checks the options runs whatever the
// size); sizes of 0 take the source's.
bool smallResult(int32_t tool) {
    constexpr int32_t kSide = 32;
    auto small = [](int64_t w, int64_t h) { return w <= kSide && h <= kSide; };
    if (tool == kv::kToolPerspective) {
        kv::PerspectivePrefs p;
        return kv::readPrefs(&p, tool) != 0 || small(p.width, p.height);
    }
    if (tool == kv::kToolCorrect) {
        kv::CorrectPrefs p;
        return kv::readPrefs(&p, tool) != 0 || !p.resize ||
               (p.resize_width > 0 && p.resize_height > 0 &&
                small(p.resize_width, p.resize_height));
    }
    if (tool == kv::kToolRemap) {
        kv::RemapPrefs p;
        return kv::readPrefs(&p, tool) != 0 || (p.hfov >= 10 && p.vfov >= 10);
    }
    kv::AdjustPrefs p;
    return kv::readPrefs(&p, tool) != 0 ||
           (small(p.image.width, p.image.height) && small(p.pano.width, p.pano.height) &&
            p.pano.width > 0 && p.image.hfov >= 10 && p.pano.hfov >= 10);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Setup setup;
    writeSettings(setup.path, data, size);
    kv::AdjustPrefs record;  // the largest record
    for (int32_t index = -1; index <= 18; ++index) {
        std::memset(static_cast<void*>(&record), 0, sizeof record);
        kv::readPrefs(&record, index);
    }
    std::string description;
    kv::describePrefsFile(setup.path.c_str(), &description);
    for (int32_t tool : {kv::kToolPerspective, kv::kToolCorrect, kv::kToolRemap, kv::kToolAdjust}) {
        writeSettings(setup.path, data, size);  // a version mismatch resets the file
        if (smallResult(tool)) runStored(tool);
    }
    return 0;
}
