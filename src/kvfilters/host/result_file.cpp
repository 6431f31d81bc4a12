/*
 * Decides which image returns to the host after a run, saves results as PSD files and starts an
 * application on them. planWriteBack fills a WriteBack, whose flat flag has its counterpart in the
 * parameter of saveResult; that function chains the search for a free name, the writing and the
 * launch. planWriteBack can alter both images in place, so a destination saved after it may
 * already have lost its alpha.
 */
#include "kvfilters/host/result_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kvfilters/assembly/psd.h"
#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/core/services.h"
#include "kvfilters/filters/correct.h"
#include "kvfilters/host/plugin_table.h"
#include "kvfilters/platform/editor_launch.h"

namespace kv {
// For example, a remap result 1000 wide for a source 800 wide, with saveToFile set and
// displayCropped clear, gives a null image and save true. The source's pixels have been
// overwritten by the centred copy even then.
int32_t planWriteBack(int32_t tool, ImageRecord* source, ImageRecord* destination,
                      const GeneralPrefs& prefs, WriteBack* plan) {
    const bool sameSize =
        destination->width == source->width && destination->height == source->height;
    const bool adjust = toolKind(tool) == kInsertExtractKind;
    *plan = {nullptr, !sameSize && prefs.saveToFile != 0, adjust && prefs.noMask != 0};
    if (!adjust && sameSize) {
        plan->image = destination;
        return 0;
    }
    if (copyCentred(source, destination) != 0) return -1;
    // Comes after copyCentred, so the source is filled from the destination while that still has
    // its alpha.
    if (adjust && prefs.noMask) dropAlpha(destination);
    if (sameSize || prefs.displayCropped) plan->image = source;
    return 0;
}

int32_t saveResult(int32_t tool, const ImageRecord* destination, const GeneralPrefs& prefs,
                   bool flat) {
    std::string saved;
    // A failed launch also returns -1, but the saved file stays.
    if (saveResultFile(destination, prefs.resultFile, toolKind(tool), flat, &saved) != 0) return -1;
    if (prefs.openWithApp) return openWithApplication(prefs.appName, saved.c_str());
    return 0;
}

std::string resultFileName(const char* base, int32_t kind, int32_t number) {
    return std::string(base ? base : "") + std::to_string(kind) + "." + std::to_string(number) +
           ".psd";
}

int32_t saveResultFile(const ImageRecord* image, const char* base, int32_t kind, bool flat,
                       std::string* saved) {
    for (int32_t n = 0; n <= kMaxResultFileNumber; ++n) {
        const std::string path = resultFileName(base, kind, n);
        // O_EXCL makes the test for an existing file and the creation one step, so two processes
        // cannot claim the same name. The descriptor is closed at once because the writers take a
        // path; the empty file holds the name meanwhile.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            errorBox("Could not create a result file %s", path.c_str());
            return -1;
        }
        ::close(fd);
        const int32_t written =
            flat ? writeFlatPSD(image, path.c_str()) : writeLayeredPSD(image, path.c_str());
        if (written != 0) {
            ::unlink(path.c_str());
            return -1;
        }
        if (saved) *saved = path;
        return 0;
    }
    errorBox("No free result file name for %s", base ? base : "");
    return -1;
}

std::vector<std::string> applicationCommand(const char* application, const char* path) {
    std::vector<std::string> words;
    if (!application) return words;
    // Tested before splitting, so that an executable path with blanks stays one word.
    if (::access(application, X_OK) == 0) {
        words.push_back(application);
    } else {
        std::string word;
        for (const char* c = application;; ++c) {
            // The closing zero byte is handled like a blank, which stores the last word without
            // extra code after the loop. The cast is needed because isspace is undefined for
            // negative char values.
            if (*c == '\0' || std::isspace(static_cast<unsigned char>(*c))) {
                if (!word.empty()) words.push_back(std::move(word));
                word.clear();
                if (*c == '\0') break;
            } else {
                word += *c;
            }
        }
    }
    // A blank application text yields no words at all, not the path alone, which
    // openWithApplication reports as a failed start.
    if (!words.empty()) words.push_back(path ? path : "");
    return words;
}

int32_t openWithApplication(const char* application, const char* path) {
    const std::vector<std::string> words = applicationCommand(application, path);
    if (words.empty() || startProgram(words) != 0) {
        errorBox("Could not start %s", application ? application : "");
        return -1;
    }
    return 0;
}

void dropAlpha(ImageRecord* image) {
    const PixelLayout* from = findPixelLayout(image->bitsPerPixel);
    if (!from || !hasAlpha(*from)) return;
    const int32_t sampleBytes = from->bytesPerSample;
    const int32_t toPixel = 3 * sampleBytes;
    const int32_t toLine = image->width * toPixel;
    if (image->data && *image->data) {
        unsigned char* block = *image->data;
        for (int32_t y = 0; y < image->height; ++y) {
            const unsigned char* in = block + int64_t{y} * image->bytesPerLine;
            unsigned char* out = block + int64_t{y} * toLine;
            for (int32_t x = 0; x < image->width; ++x)
                std::memmove(out + int64_t{x} * toPixel,
                             in + int64_t{x} * from->bytesPerPixel + from->alphaOffset,
                             size_t(toPixel));
        }
    }
    // The description changes even when there is no pixel block. The block itself is not
    // reallocated; dataSize just counts the packed bytes.
    image->bitsPerPixel = 3 * 8 * sampleBytes;
    image->bytesPerLine = toLine;
    image->dataSize = int64_t{toLine} * image->height;
}

}  // namespace kv
