#include "kvfilters/assembly/adjust.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "kvfilters/assembly/buffer_merge.h"
#include "kvfilters/assembly/colour_correct.h"
#include "kvfilters/assembly/insert_extract_geometry.h"
#include "kvfilters/assembly/optimize_script.h"
#include "kvfilters/io/psd.h"
#include "kvfilters/assembly/script_runs.h"
#include "kvfilters/core/destination.h"
#include "kvfilters/core/services.h"
#include "kvfilters/filters/cut_frame.h"
#include "kvfilters/platform/temp_file.h"

namespace kv {
namespace {

BufferOutcome gOutcome;

// Keeps why a buffer of that name could not be read or written, as the PSD
// routines saw it.
void noteBufferProblem(BufferProblem* problem, const char* name) {
    problem->path = tempFileName(name);
    problem->reason = lastPSDFileError();
    if (problem->reason.empty()) problem->reason = "the buffer file cannot be used";
}

std::string layoutText(const ImageRecord& image) {
    char text[96];
    std::snprintf(text, sizeof text, "%d x %d pixels of %d bits", image.width, image.height,
                  image.bitsPerPixel);
    return text;
}

bool callerSuppliesDestination(const TransformRequest* request) {
    return (request->mode & kModeCallerDestination) != 0;
}

int32_t progressFlag(const TransformRequest* request) {
    return (request->mode & kModeShowProgress) ? 1 : 0;
}

// The destination becomes a copy of the source record of the given size with a
// new zero-filled block; a caller that supplies the destination keeps its own.
bool allocateDestination(TransformRequest* request, int32_t width, int32_t height) {
    if (prepareDestination(request, width, height)) return true;
    // The size in the message is the one asked for, however absurd: computed in
    // double so that it cannot overflow, and kept within the range of long.
    const double bytes = double(request->source->bitsPerPixel / 8) * width * height;
    const double largest = double(std::numeric_limits<long>::max());
    errorBox("Could not allocate %ld bytes", bytes >= largest    ? std::numeric_limits<long>::max()
                                             : bytes <= -largest ? std::numeric_limits<long>::min()
                                                                 : long(bytes));
    return false;
}

void releaseFailedDestination(TransformRequest* request) {
    if (request->success != 0 || callerSuppliesDestination(request)) return;
    freeHandle(request->destination->data);
    request->destination->data = nullptr;
}

// The rectangle cut out of a circular fisheye: a border cut from the sides
// (twice from the width, once from the height), or a fixed size.
void cutFrameSize(const ImageRecord* source, const CorrectPrefs& correction, int32_t* width,
                  int32_t* height) {
    const int32_t border = correction.frame_border;
    if (border != 0) {
        *width = source->width - border;
        if (border < *width) *width -= border;
        *height = source->height;
        if (border < *height) *height -= border;
        return;
    }
    *width = correction.frame_width > 0 ? correction.frame_width : source->width;
    *height = correction.frame_height > 0 ? correction.frame_height : source->height;
}

void releaseMorphTriangles(AdjustPrefs* p) {
    std::free(p->morphEnd);
    std::free(p->morphStart);
    p->morphEnd = nullptr;
    p->morphStart = nullptr;
    p->morphCount = 0;
}

// After the insert geometry: load the buffer whole and merge it into the
// destination. False when the buffer cannot be loaded (the result then stays
// unmerged and is not saved).
bool mergeWithBuffer(TransformRequest* request, AdjustPrefs* p, const BufferLock* held) {
    if (readBufferFile(&p->pano, p->stitch.loadBuffer, 1, held) != 0) {
        noteBufferProblem(&gOutcome.load, p->stitch.loadBuffer);
        errorBox("Could not load buffer %s; Keeping Source", p->stitch.loadBuffer);
        return false;
    }
    ImageRecord* destination = request->destination;
    if (sameLayout(&p->pano, destination)) {
        colourCorrect(destination, &p->pano, p->stitch.colourCorrect);
        if (mergeBuffer(destination, &p->pano, p->stitch.feather, progressFlag(request),
                        p->stitch.blendMode) != 0) {
            errorBox("Error merging images. Keeping Source");
            gOutcome.merge = {tempFileName(p->stitch.loadBuffer),
                              "the merge failed (" + layoutText(p->pano) + ")"};
        }
    } else {
        gOutcome.merge = {tempFileName(p->stitch.loadBuffer),
                          "the buffer holds " + layoutText(p->pano) + ", the panorama " +
                              layoutText(*destination)};
    }
    freeHandle(p->pano.data);
    p->pano.data = nullptr;
    return true;
}

void insertImage(TransformRequest* request, AdjustPrefs* p, int32_t mode) {
    ImageRecord* const hostSource = request->source;
    ImageRecord cut;
    bool isCut = false;

    if (p->image.format == 2 && p->image.correction.cut_frame) {
        int32_t width = 0, height = 0;
        cutFrameSize(hostSource, p->image.correction, &width, &height);
        if (width < 1 || height < 1 ||
            cutBrightestRectangle(&cut, hostSource, width, height, progressFlag(request)) != 0) {
            errorBox("Error Cropping Image");
            request->success = 0;
            return;
        }
        isCut = true;
        request->source = &cut;
    }

    p->image.width = request->source->width;
    p->image.height = request->source->height;

    const bool loadBuffer = p->stitch.loadBuffer[0] != '\0';
    const bool saveBuffer = p->stitch.saveBuffer[0] != '\0';
    // The buffers' locks from the header read to the save: a run that loads
    // and saves a buffer while another does the same merges into what the
    // other saved, rather than both starting from one buffer and one image
    // being lost. Two names are locked in the order of their names.
    std::optional<BufferLock> firstLock, secondLock;
    if (loadBuffer && saveBuffer) {
        const int order = std::strcmp(p->stitch.loadBuffer, p->stitch.saveBuffer);
        firstLock.emplace(order <= 0 ? p->stitch.loadBuffer : p->stitch.saveBuffer, true);
        if (order != 0)
            secondLock.emplace(order < 0 ? p->stitch.saveBuffer : p->stitch.loadBuffer, true);
    }
    auto lockOf = [&](const char* name) -> const BufferLock* {
        if (firstLock && firstLock->covers(name)) return &*firstLock;
        if (secondLock && secondLock->covers(name)) return &*secondLock;
        return nullptr;
    };
    const BufferLock* const loadLock = lockOf(p->stitch.loadBuffer);
    const BufferLock* const saveLock = lockOf(p->stitch.saveBuffer);
    if (loadBuffer) {
        // Read aside so that a failed read leaves the panorama size of the options.
        ImageRecord header = p->pano;
        if (readBufferFile(&header, p->stitch.loadBuffer, 0, loadLock) == 0) {
            p->pano.width = header.width;
            p->pano.height = header.height;
            p->pano.bytesPerLine = header.bytesPerLine;
            p->pano.bitsPerPixel = header.bitsPerPixel;
            p->pano.dataSize = header.dataSize;
            p->pano.dataFormat = header.dataFormat;
        } else {
            errorBox("Error loading Buffer; trying without");
        }
    }

    if (p->pano.width == 0 && p->image.hfov != 0) p->pano.width = panoramaWidthFromView(p);
    if (p->pano.height == 0) p->pano.height = p->pano.width / 2;

    if (p->pano.width <= 0 || p->pano.height <= 0) {
        errorBox("Please set Panorama width/height");
        request->success = 0;
    } else if (!allocateDestination(request, p->pano.width, p->pano.height)) {
        request->success = 0;
    } else {
        request->mode |= kModeAlphaMask;
        copyGeometry(request->source, &p->image);
        copyGeometry(request->destination, &p->pano);
        p->mode = mode;

        insertGeometry(request, p, 1);
        releaseMorphTriangles(p);

        bool keep = true;
        if (request->success == 1 && loadBuffer) keep = mergeWithBuffer(request, p, loadLock);
        if (keep && request->success == 1 && saveBuffer &&
            writeBufferFile(request->destination, p->stitch.saveBuffer, saveLock) != 0) {
            noteBufferProblem(&gOutcome.save, p->stitch.saveBuffer);
            errorBox("Could not save to Buffer. Most likely your disk is full");
        }
        releaseFailedDestination(request);
    }

    if (isCut) {
        freeHandle(cut.data);
        request->source = hostSource;
    }
}

void extractView(TransformRequest* request, AdjustPrefs* p, int32_t mode) {
    if (p->image.width == 0) p->image.width = kDefaultViewWidth;
    if (p->image.height == 0) p->image.height = 4 * p->image.width / 5;

    ImageRecord* source = request->source;
    p->pano.width = source->width;
    p->pano.height = source->height;
    copyGeometry(source, &p->pano);

    // The destination first: a run that cannot have it leaves the buffer as
    // it was rather than replaced.
    if (!allocateDestination(request, p->image.width, p->image.height)) {
        request->success = 0;
        return;
    }
    if (p->stitch.saveBuffer[0] != '\0' && writeBufferFile(source, p->stitch.saveBuffer) != 0) {
        noteBufferProblem(&gOutcome.save, p->stitch.saveBuffer);
        errorBox("Could not save Buffer Image. Most likely your disk is full");
    }
    copyGeometry(request->destination, &p->image);
    request->mode |= kModeAlphaMask;
    if (p->pano.hfov == 360.0) request->mode |= kModeWrapSource;
    p->mode = mode;

    extractGeometry(request, p);
    releaseFailedDestination(request);
}

}  // namespace

// A width too large for the record becomes the largest one, which then fails
// at the allocation.
int32_t panoramaWidthFromView(const AdjustPrefs* p) {
    const double width = double(p->image.width) * p->pano.hfov / p->image.hfov;
    constexpr double kLargest = std::numeric_limits<int32_t>::max();
    if (std::isnan(width)) return 0;
    const int32_t whole = width >= kLargest    ? std::numeric_limits<int32_t>::max()
                          : width <= -kLargest ? -std::numeric_limits<int32_t>::max()
                                               : int32_t(width);
    return whole / 10 * 10;
}

void copyGeometry(ImageRecord* to, const ImageRecord* from) {
    to->format = from->format;
    to->hfov = from->hfov;
    to->yaw = from->yaw;
    to->pitch = from->pitch;
    to->roll = from->roll;
    to->correction = from->correction;
}

int32_t sameLayout(const ImageRecord* a, const ImageRecord* b) {
    return a->width == b->width && a->height == b->height && a->bytesPerLine == b->bytesPerLine &&
                   a->bitsPerPixel == b->bitsPerPixel && a->dataSize == b->dataSize
               ? 1
               : 0;
}

const BufferOutcome& lastBufferOutcome() {
    return gOutcome;
}

void adjust(TransformRequest* request, AdjustPrefs* options) {
    gOutcome = BufferOutcome{};
    const int32_t mode = options->mode;
    const int32_t run = mode & kAdjustModeMask;
    if (run == kAdjustOptimize) {
        optimizeScript(request, options);
        return;
    }
    if (run == kAdjustCollectPoints) {
        collectPoints(request, options);
        return;
    }
    if ((run == kAdjustInsert || run == kAdjustExtract) && (mode & kAdjustFromScript)) {
        AdjustPrefs working;
        if (scriptOptions(request, options, &working) != 0) {
            request->success = 0;
            return;
        }
        if (run == kAdjustInsert)
            insertImage(request, &working, mode);
        else
            extractView(request, &working, mode);
        // An extract, or an insert that stopped early, leaves them.
        releaseMorphTriangles(&working);
        return;
    }
    switch (run) {
        case kAdjustInsert:
            insertImage(request, options, mode);
            return;
        case kAdjustExtract:
            extractView(request, options, mode);
            return;
        default:
            request->success = 0;
            return;
    }
}

}  // namespace kv
