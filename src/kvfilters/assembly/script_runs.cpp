/*
 * Reads a script, takes something out of it and writes it back while holding that script's lock,
 * so that the steps count as one. One path hands the next image's options to the caller as a
 * bitwise copy, which moves the ownership of the lists. The other path moves control points
 * through a fixed list: pending ones come in from the text, markers from the image join them, and
 * the list goes back as lines at the end of the text.
 */
#include "kvfilters/assembly/script_runs.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "kvfilters/core/project_data.h"
#include "kvfilters/core/services.h"
#include "kvfilters/platform/text_file.h"
#include "kvfilters/script/adjust_script.h"
#include "kvfilters/script/point_collector.h"

namespace kv {
namespace {

struct TextDeleter {
    void operator()(char* text) const { std::free(text); }
};

}  // namespace

int32_t scriptOptions(TransformRequest* request, AdjustPrefs* options, AdjustPrefs* working) {
    // Reading the next line, marking it and rewriting the script is one step:
    // two runs at once take two lines.
    const TextFileLock lock(options->scriptFile);
    // A failed load returns before working, options or request has been touched.
    AdjustPrefs* script = loadAdjustScript(options->scriptFile);
    if (!script) return -1;
    // A bitwise copy takes the list pointers along, so the struct alone is freed afterwards.
    // Releasing its lists too would leave working with dangling pointers.
    std::memcpy(static_cast<void*>(working), script, sizeof *working);
    // The lists now belong to working.
    std::free(script);
    if ((request->mode & kRunModeMask) == 3) {
        options->pano = working->pano;
        options->stitch = working->stitch;
    }
    request->interpolator = working->interpolator;
    request->gamma = working->gamma;
    request->fastTransform = working->fastTransform;
    return 0;
}

int32_t collectPointsInto(const char* scriptFile, const ImageRecord* image, CollectResult* result) {
    // These zeros are what a caller sees for points and imageNumber when image is null.
    CollectResult found{0, 0, 0, 0};
    const TextFileLock lock(scriptFile);
    const std::unique_ptr<char, TextDeleter> text(readTextFile(scriptFile));
    if (!text) return kCollectBadScript;

    ControlPoint list[kPendingPoints];
    // Changes the text in place, and the shortened text is what gets written back below. The first
    // entry with image number -1 ends the list.
    readPendingPoints(text.get(), list);
    while (found.pending < kPendingPoints && list[found.pending].image[0] != -1) ++found.pending;
    if (image) found.points = findMarkedPoints(image, list, &found.imageNumber);

    std::string lines;
    found.lines = formatPointLines(list, &lines);
    // Handed over before the error checks, so the counts are there even if writing fails. An
    // unreadable script leaves result alone.
    if (result) *result = found;
    // A negative count means the lines could not be made. Leaving now keeps the pending points in
    // the file, which has not been touched yet.
    if (found.lines < 0) return kCollectNotWritten;
    try {
        std::string written = text.get();
        // Without the line feed, the first new line would be joined to an unfinished last one.
        if (!written.empty() && written.back() != '\n') written += '\n';
        written += lines;
        if (writeTextFile(written.c_str(), scriptFile, 0) != 0) {
            errorBox("Could not write Scriptfile");
            return kCollectNotWritten;
        }
    } catch (const std::bad_alloc&) {
        errorBox("Not enough memory");
        return kCollectNotWritten;
    }
    return kCollectDone;
}

void collectPoints(TransformRequest* request, AdjustPrefs* options) {
    collectPointsInto(options->scriptFile, request->source, nullptr);
    request->success = 0;
}

}  // namespace kv
