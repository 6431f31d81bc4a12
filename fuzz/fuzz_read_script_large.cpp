// libFuzzer target: the script readers on large scripts. The input's first
// bytes say how often each of its lines is repeated (up to 4 MB of text in
// all), so that a few lines become projects of thousands of images, variables
// and control points. The text goes through readScript, checkProject and the
// optimizer's bounds (a project within them is measured and its report
// built), and as a file through the insert and extract reader (readAdjust,
// without marking) and readTextFile. Built with -DKVFILTERS_FUZZ=ON and clang;
// seed corpus in corpus/read_script_large/.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "kvfilters/assembly/optimize_script.h"
#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/general_prefs.h"
#include "kvfilters/core/project_data.h"
#include "kvfilters/platform/text_file.h"
#include "kvfilters/script/adjust_script.h"
#include "kvfilters/script/error_function.h"
#include "kvfilters/script/results_writer.h"
#include "kvfilters/script/script_parser.h"
#include "project_report.h"

namespace {

constexpr std::size_t kMostText = std::size_t(4) << 20;

// The input's lines after its first two bytes, line k repeated by byte k of
// them (a count of 0 to 255, times the second byte as a power of two).
std::string expanded(const uint8_t* data, std::size_t size) {
    if (size < 2) return {};
    const std::size_t scale = std::size_t(1) << (data[1] % 8);
    const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at <= body.size();) {
        const std::size_t end = std::min(body.find('\n', at), body.size());
        lines.push_back(body.substr(at, end - at) + "\n");
        at = end + 1;
    }
    std::string text;
    for (std::size_t k = 0; k < lines.size() && text.size() < kMostText; ++k) {
        const std::size_t count =
            (k < size ? (data[k % size] % 16) : 1) * scale + 1;  // every line at least once
        for (std::size_t r = 0; r < count && text.size() + lines[k].size() <= kMostText; ++r)
            text += lines[k];
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const kv::fuzz::InputFile input = [] {
        kv::fuzz::dropMessages();
        // The reader's image count goes to standard output.
        if (!std::freopen("/dev/null", "w", stdout)) std::abort();
        return kv::fuzz::InputFile("fuzz_read_script_large");
    }();
    std::string text = expanded(data, size);
    input.write(reinterpret_cast<const uint8_t*>(text.data()), text.size());

    kv::ProjectData project;
    if (kv::readScript(text.data(), &project) == 0 && kv::checkProject(&project) == 0 &&
        int64_t{project.variableCount} * project.pointCount <= kv::kMostOptimizedWork &&
        project.imageCount <= kv::kMostOptimizedImages)
        kv::fuzz::measureAndReport(text.data(), &project);
    kv::releaseProject(&project);

    kv::AdjustPrefs prefs;
    kv::GeneralPrefs general{};
    kv::readAdjust(&prefs, input.path(), 0, &general);
    if (char* read = kv::readTextFile(input.path())) std::free(read);
    return 0;
}
