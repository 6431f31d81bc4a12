/*
 * Serves one call of a plug-in host: pluginMain routes the library's messages, progress and
 * dialogs to the host's services, and a Glue built for that call acts on the selector. What must
 * outlive the call sits in a PluginData block whose buffer id is kept in the data word. Calls
 * other than about lock that block, the parameters and the listed buffers first, and release
 * undoes this at the end. The start selector runs filterRun: the dialog when due, tiles read into
 * a block from memAlloc, the filter, then writeBack. The host learns the outcome from the result
 * code.
 */
#include "kvfilters/host/plugin_glue.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/core/services.h"
#include "kvfilters/filters/correct.h"
#include "kvfilters/host/filter_dispatch.h"
#include "kvfilters/host/plane_copy.h"
#include "kvfilters/host/plugin_table.h"
#include "kvfilters/host/result_file.h"
#include "kvfilters/host/system_services.h"

namespace kv {
namespace {

// Insert and extract share one tool kind, so a single comparison covers both.
bool isAdjustTool(int32_t tool) {
    return toolKind(tool) == kInsertExtractKind;
}

// For the length of a call, the library's messages, progress reports and
// option dialogs go to the host's services when it offers them.
class HostServiceRoute {
  public:
    // Each handler is replaced only when the host offers that service, and a flag records it, so
    // that the destructor puts back exactly what was taken. The lambdas keep the record pointer
    // and look the service up again at each use, so the record must outlive this object.
    explicit HostServiceRoute(FilterHostRecord* record) {
        const HostServices* services = record->hostServices;
        if (services && services->displayMessage) {
            messages_ = true;
            previousMessages_ = setMessageHandler([record](const char* text) {
                record->hostServices->displayMessage(record, kDialogCaption, text);
            });
        }
        if (services && services->progress) {
            progress_ = true;
            previousProgress_ = setProgressHandler([record](int32_t command, const char* text) {
                return record->hostServices->progress(record, command, text);
            });
        }
        if (services && services->dialog) {
            dialog_ = true;
            previousDialog_ = setDialogHandler([record](int32_t tool, void* options) {
                // currentRequest and spref are read when the dialog opens, not when the route is
                // set up, so the host gets those of the run in progress.
                PluginDialogRequest request{tool, options, currentRequest, spref};
                return record->hostServices->dialog(record, &request);
            });
        }
    }
    ~HostServiceRoute() {
        if (messages_) setMessageHandler(std::move(previousMessages_));
        if (progress_) setProgressHandler(std::move(previousProgress_));
        if (dialog_) setDialogHandler(std::move(previousDialog_));
    }
    HostServiceRoute(const HostServiceRoute&) = delete;
    HostServiceRoute& operator=(const HostServiceRoute&) = delete;

  private:
    bool messages_ = false;
    bool progress_ = false;
    bool dialog_ = false;
    MessageHandler previousMessages_;
    ProgressHandler previousProgress_;
    DialogHandler previousDialog_;
};

// Notes whether a progress report (command 1) was answered with "cancel".
class CancelWatch {
  public:
    CancelWatch() {
        // The handler holds this object's address, which is why copying is disabled. It passes
        // reports on to the handler it displaced, here the host's when HostServiceRoute has set
        // one, and returns that answer unchanged; with no earlier handler the answer is 1, which
        // does not count as a cancel.
        previous_ = setProgressHandler([this](int32_t command, const char* text) {
            const int32_t answer = previous_ ? previous_(command, text) : 1;
            if (command == 1 && answer == 0) cancelled_ = true;
            return answer;
        });
    }
    ~CancelWatch() { setProgressHandler(std::move(previous_)); }
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

    bool cancelled() const { return cancelled_; }

  private:
    ProgressHandler previous_;
    bool cancelled_ = false;
};

// Lives for one call. Its fields are lost afterwards, so anything a later selector needs has to go
// into the PluginData block.
class Glue {
  public:
    Glue(int32_t tool, FilterHostRecord* record, intptr_t* dataWord, int16_t* result)
        : tool_(tool), record_(record), dataWord_(dataWord), result_(result) {}

    void run(int16_t selector);

  private:
    // The format indices are 2 and 3 because the hidden object pointer counts as argument 1.
    void message(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void fail(int16_t code, const char* text) {
        *result_ = code;
        // The text is passed as an argument and not as the format, so a percent sign in it is
        // printed as it stands.
        if (text) message("%s", text);
    }
    void showAbout();
    bool lockData();
    bool lockParameters();
    bool relockLists();
    void release();
    void* memAlloc(int32_t list, int64_t size);
    void releaseBuffer(int32_t list, void* address);
    int32_t copyTiles(bool toBlock, ImageRecord* block);
    int32_t cpyPsToBuf(ImageRecord* block) { return copyTiles(true, block); }
    int32_t cpyBufToPs(ImageRecord* block) { return copyTiles(false, block); }
    bool describeSource(int32_t channels);
    int32_t filterRun();
    int32_t writeBack();

    const HostBufferProcs* procs() const { return record_->bufferProcs; }

    int32_t tool_;
    FilterHostRecord* record_;
    intptr_t* dataWord_;
    int16_t* result_;
    // Set by lockData and cleared by release; the methods between them use it without a null test.
    PluginData* data_ = nullptr;
    // These two flags tell release how far the locking got, so that it does not unlock what this
    // call never locked.
    bool parametersLocked_ = false;
    bool listsLocked_ = false;
};

void Glue::message(const char* format, ...) {
    char text[kGlueMessageLength + 1];
    va_list args;
    va_start(args, format);
    // Longer text is cut to kGlueMessageLength characters and still ends in a null.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const HostServices* services = record_->hostServices;
    // The host's service is called directly to show the glue's own caption; through errorBox the
    // routed message would carry kDialogCaption.
    if (services && services->displayMessage)
        services->displayMessage(record_, kGlueCaption, text);
    else
        errorBox("%s", text);
}

void Glue::showAbout() {
    setOwnerWindow(record_->platformData);
    std::string text;
    for (const char* line : kAboutLines) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    const HostServices* services = record_->hostServices;
    if (services && services->displayMessage)
        services->displayMessage(record_, kAboutCaption, text.c_str());
    else
        errorBox("%s", text.c_str());
}

// Finds or creates the data block. A zero data word means that none exists yet: a buffer is
// allocated, its id stored in the word for later calls, and the block set up once locked. Success
// also proves that procs() is non-null, which the later methods rely on.
bool Glue::lockData() {
    auto id = reinterpret_cast<HostBufferId>(*dataWord_);
    bool fresh = false;
    if (!id) {
        if (!procs() || procs()->allocateProc(record_, kPluginDataSize, &id) != 0 || !id) {
            fail(kResultOutOfMemory, "lockData: allocateProc");
            return false;
        }
        *dataWord_ = reinterpret_cast<intptr_t>(id);
        fresh = true;
    }
    void* address = procs() ? procs()->lockProc(record_, id, 1) : nullptr;
    if (!address) {
        fail(kResultOutOfMemory, "lockData: lockProc");
        return false;
    }
    if (fresh) {
        std::memset(address, 0, kPluginDataSize);
        data_ = new (address) PluginData{};
        // Empty lists need -1, because the 0 left by the initialisation would count entry 0 as in
        // use.
        data_->lists[0].last = data_->lists[1].last = -1;
    } else {
        data_ = static_cast<PluginData*>(address);
    }
    return true;
}

// Allocates a 4-byte parameters buffer when the host's record has none, then locks it. The id is
// left in the record, and release only unlocks the buffer.
bool Glue::lockParameters() {
    if (!record_->parameters) {
        HostBufferId id = nullptr;
        if (procs()->allocateProc(record_, 4, &id) != 0 || !id) {
            fail(kResultOutOfMemory, "lockParameters: allocateProc");
            return false;
        }
        record_->parameters = id;
    }
    if (!procs()->lockProc(record_, record_->parameters, 1)) {
        fail(kResultOutOfMemory, "lockParameters: lockProc");
        return false;
    }
    parametersLocked_ = true;
    return true;
}

// Locks the buffers recorded by earlier calls and stores their addresses afresh, since an address
// is good only while its lock is held. Entries without an id were freed and are skipped. It works
// all or nothing: listsLocked_ is set only after the last lock succeeds.
bool Glue::relockLists() {
    for (int32_t list = 0; list < 2; ++list)
        for (int32_t i = 0; i <= data_->lists[list].last; ++i) {
            BufferEntry& entry = data_->lists[list].entries[i];
            if (!entry.id) continue;
            entry.address = procs()->lockProc(record_, entry.id, 1);
            if (entry.address) continue;
            // Undo the locks of this call, so that the call ends with none.
            for (int32_t l = 0; l <= list; ++l)
                for (int32_t j = 0; j <= data_->lists[l].last && (l < list || j < i); ++j)
                    if (data_->lists[l].entries[j].id)
                        procs()->unlockProc(record_, data_->lists[l].entries[j].id);
            fail(kResultOutOfMemory, "memAlloc(3): out of memory");
            return false;
        }
    listsLocked_ = true;
    return true;
}

// The end of every call that locked the data block.
void Glue::release() {
    // When relockLists failed or was not reached, listsLocked_ is false and both lists keep their
    // entries, as none of them is locked now.
    BufferList& call = data_->lists[kCallBuffers];
    for (int32_t i = call.last; i >= 0 && listsLocked_; --i) {
        BufferEntry& entry = call.entries[i];
        if (!entry.id) continue;
        procs()->unlockProc(record_, entry.id);
        procs()->freeProc(record_, entry.id);
        entry = {};
    }
    if (listsLocked_) call.last = -1;
    BufferList& kept = data_->lists[kLongLivedBuffers];
    for (int32_t i = 0; i <= kept.last && listsLocked_; ++i)
        if (kept.entries[i].id) procs()->unlockProc(record_, kept.entries[i].id);
    if (parametersLocked_) procs()->unlockProc(record_, record_->parameters);
    // The data block is unlocked last because the lists read above are stored inside it.
    procs()->unlockProc(record_, reinterpret_cast<HostBufferId>(*dataWord_));
    data_ = nullptr;
}

// Allocates and locks a host buffer and records it in the list. The entry is made only after the
// lock succeeds, so recorded entries are locked ones; a failed lock frees the buffer at once.
// Returns null with the result code set on failure.
void* Glue::memAlloc(int32_t list, int64_t size) {
    BufferList& entries = data_->lists[list];
    // The list is checked before the host is asked for memory. With 20 entries in use, last is 19
    // and 19 + 1 reaches the limit.
    if (entries.last + 1 >= kBufferListLength) {
        fail(kResultOutOfMemory, "memAlloc(1): out of memory");
        return nullptr;
    }
    HostBufferId id = nullptr;
    if (size < 0 || procs()->allocateProc(record_, size, &id) != 0 || !id) {
        fail(kResultOutOfMemory, "memAlloc(2): out of memory");
        return nullptr;
    }
    void* address = procs()->lockProc(record_, id, 1);
    if (!address) {
        procs()->freeProc(record_, id);
        fail(kResultOutOfMemory, "memAlloc(3): out of memory");
        return nullptr;
    }
    entries.entries[++entries.last] = {id, address};
    return address;
}

// Frees one buffer before the end of the call. The entry is emptied but last stays, so memAlloc
// does not reuse the slot until release resets the list. An address that is not in the list is
// ignored.
void Glue::releaseBuffer(int32_t list, void* address) {
    BufferList& entries = data_->lists[list];
    for (int32_t i = entries.last; i >= 0; --i) {
        BufferEntry& entry = entries.entries[i];
        if (entry.id && entry.address == address) {
            procs()->unlockProc(record_, entry.id);
            procs()->freeProc(record_, entry.id);
            entry = {};
            return;
        }
    }
}

// Tiles of the filter rectangle (in image coordinates), one plane at a time:
// toBlock copies the host's planes into block (cpyPsToBuf), else the block's
// channels into the host's planes (cpyBufToPs). 0, or 1 with the result code set.
int32_t Glue::copyTiles(bool toBlock, ImageRecord* block) {
    const int64_t tileHeight = toBlock ? record_->inTileHeight : record_->outTileHeight;
    const int64_t tileWidth = toBlock ? record_->inTileWidth : record_->outTileWidth;
    constexpr const char* kBadParameters = "cpyPsToBuf: filterBadParameters";
    if (tileHeight <= 0 || tileWidth <= 0) {
        fail(filterBadParameters, kBadParameters);
        return 1;
    }
    if (toBlock)
        record_->inputRate = record_->maskRate = kHostFixedOne;
    else
        setInRect(record_, {});  // nothing more to read: spare the host serving it again

    const HostRect32 filter = filterRectOf(record_);
    const HostPoint32 offset = floatCoordOf(record_);
    const HostPoint32 size = imageSizeOf(record_);
    // The offset is taken off to get the host's tile coordinates and added again for the block
    // region. A filter top of 300 with an offset of 100 starts the tiles at 200, which is row 300
    // of the block.
    const int64_t top = int64_t{filter.top} - offset.v, bottom = int64_t{filter.bottom} - offset.v;
    const int64_t left = int64_t{filter.left} - offset.h, right = int64_t{filter.right} - offset.h;
    // Rounded up so that a partial tile counts: 1000 rows in tiles of 256 give (1000 + 255) / 256
    // = 4. The fourth covers 768 to 1024 and is cut below to the image's height.
    const int64_t rows = bottom > top ? (bottom - top + tileHeight - 1) / tileHeight : 0;
    const int64_t columns = right > left ? (right - left + tileWidth - 1) / tileWidth : 0;
    const int32_t bytes = data_->bitsPerSample / 8;
    const int32_t hostPlanes = record_->planes;

    for (int64_t row = 0; row < rows; ++row)
        for (int64_t column = 0; column < columns; ++column) {
            const int64_t tileTop = top + row * tileHeight, tileLeft = left + column * tileWidth;
            const int64_t tileBottom = std::min<int64_t>(tileTop + tileHeight, size.v);
            const int64_t tileRight = std::min<int64_t>(tileLeft + tileWidth, size.h);
            // A tile that starts at or beyond the image's edge has nothing left after the cut.
            if (tileBottom <= tileTop || tileRight <= tileLeft) continue;
            const HostRect32 tile = {int32_t(tileTop), int32_t(tileLeft), int32_t(tileBottom),
                                     int32_t(tileRight)};
            const BlockRegion region = {int32_t(tileLeft + offset.h), int32_t(tileTop + offset.v),
                                        int32_t(tileRight - tileLeft),
                                        int32_t(tileBottom - tileTop)};
            if (toBlock)
                setInRect(record_, tile);
            else
                setOutRect(record_, tile);
            // Reading visits each host plane, writing each block channel: a host with 6 planes is
            // read 6 times per tile but written 4 times.
            const int32_t count = toBlock ? hostPlanes : data_->planeCount;
            for (int32_t k = 0; k < count; ++k) {
                const int32_t plane = toBlock ? k : hostPlaneOfChannel(hostPlanes, k);
                // Drops the channel that has no plane to go back to, which is alpha on a host with
                // exactly 4 planes.
                if (plane < 0 || plane >= hostPlanes) continue;
                if (toBlock)
                    record_->inLoPlane = record_->inHiPlane = int16_t(plane);
                else
                    record_->outLoPlane = record_->outHiPlane = int16_t(plane);
                // The rectangle and plane must be set before this call, and the data pointer and
                // row bytes are taken from the record after it, for each plane anew.
                const int16_t code =
                    record_->advanceState ? record_->advanceState(record_) : filterBadParameters;
                if (code != 0) {
                    fail(code, toBlock ? "cpyPsToBuf: advanceState" : "cpyBufToPs: advanceState");
                    return 1;
                }
                bool copied;
                if (toBlock) {
                    // scale16 keeps its default, Host, so 16-bit samples are converted from
                    // 0..32768 on the way in and back on the way out.
                    const PlaneSamples samples = {
                        static_cast<unsigned char*>(const_cast<void*>(record_->inData)),
                        record_->inRowBytes, bytes};
                    // Plane 3 overwrites channel 0 and later planes lower it, so the planes must
                    // come in rising order: 200 in plane 3 and 120 in plane 4 leave 120.
                    copied = copyPlaneToBlock(
                        samples, plane >= 4 ? PlaneMerge::Minimum : PlaneMerge::Overwrite, region,
                        block, blockChannelOfPlane(hostPlanes, plane));
                } else {
                    const PlaneSamples samples = {static_cast<unsigned char*>(record_->outData),
                                                  record_->outRowBytes, bytes};
                    copied = copyBlockToPlane(block, k, region, samples);
                }
                if (!copied) {
                    fail(filterBadParameters, kBadParameters);
                    return 1;
                }
            }
        }
    return 0;
}

// Describes the source block with that many channels of the run's sample size;
// false when its rows cannot be described.
bool Glue::describeSource(int32_t channels) {
    ImageRecord& source = data_->source;
    const int64_t bitsPerPixel = int64_t{channels} * data_->bitsPerSample;
    // Rows carry no padding: 1000 pixels of 3 channels at 8 bits take 3000 bytes. The 64-bit
    // product is tested before it is narrowed to the record's 32-bit field.
    const int64_t line = int64_t{data_->width} * (bitsPerPixel / 8);
    if (line > std::numeric_limits<int32_t>::max()) return false;
    source.bitsPerPixel = int32_t(bitsPerPixel);
    source.bytesPerLine = int32_t(line);
    source.dataSize = line * data_->height;
    return true;
}

// Does the work of the start selector. The return value is 1 for a failure met here, yet 0 also
// covers a cancelled dialog and a filter that did not succeed, so *result_ has to be read for the
// outcome.
int32_t Glue::filterRun() {
    PluginData& d = *data_;
    setOwnerWindow(record_->platformData);

    const HostPoint32 whole = wholeSizeOf(record_);
    d.width = whole.h;
    d.height = whole.v;
    d.bitsPerSample = record_->depth < 16 ? 8 : record_->depth;
    d.planeCount = blockChannels(record_->planes);
    // With depths below 16 already turned into 8, this leaves exactly 8 and 16 bits per sample.
    if (d.width <= 0 || d.height <= 0 || d.planeCount <= 0 || d.bitsPerSample > 16) {
        fail(filterBadParameters, "cpyPsToBuf: filterBadParameters");
        return 1;
    }
    d.planeBytes = int64_t{d.bitsPerSample / 8} * d.width * d.height;
    d.allBytes = d.planeBytes * d.planeCount;

    // The records persist in the data block, so they are cleared to keep pointers of an earlier
    // start from being used.
    for (ImageRecord* image : {&d.source, &d.destination}) {
        std::memset(static_cast<void*>(image), 0, sizeof *image);
        setImageDefaults(image);
    }
    d.source.width = d.width;
    d.source.height = d.height;
    if (!describeSource(d.planeCount)) {
        fail(kResultOutOfMemory, "memAlloc(2): out of memory");
        return 1;
    }
    d.source.dataFormat = 0;
    d.source.format = 0;
    d.sourcePixels = nullptr;

    TransformRequest& request = d.request;
    std::memset(static_cast<void*>(&request), 0, sizeof request);
    request.source = &d.source;
    request.destination = &d.destination;
    request.success = 1;
    request.tool = tool_;
    // The options area is part of the data block, so choices made in the dialog are still there
    // when a later start skips it.
    request.options = d.options;

    // The dialog runs before any pixels are read or allocated, so a cancel leaves nothing to undo
    // but the locks.
    if (!d.dialogDone) {
        request.mode = kRunSetOptions;
        runFilter(&request, &d.prefs);
        if (!request.success) {
            // A refused pixel size was reported by the dispatcher; else the
            // user cancelled the dialog.
            *result_ = isColourPixelSize(d.source.bitsPerPixel) ? kResultUserCancelled
                                                                : kResultFilterFailed;
            return 0;
        }
        d.dialogDone = 1;
    }
    request.interpolator = d.prefs.interpolator;
    request.gamma = d.prefs.gamma;
    request.fastTransform = d.prefs.fastTransform;

    d.sourcePixels = static_cast<unsigned char*>(memAlloc(kCallBuffers, d.allBytes));
    if (!d.sourcePixels) return 1;
    d.source.data = &d.sourcePixels;
    if (cpyPsToBuf(&d.source) != 0) return 1;

    // Insert and extract work on four channels: a flat image gets opaque alpha.
    unsigned char* withAlpha = nullptr;
    if (isAdjustTool(tool_) && d.planeCount == 3) {
        // The destination record is borrowed to describe the three-channel pixels while source is
        // redefined with four channels. Its data must be null again on each way out of this step,
        // because it points at d.sourcePixels and not at a result that may go to freeHandle.
        d.destination = d.source;
        if (!describeSource(4)) {
            fail(kResultOutOfMemory, "memAlloc(2): out of memory");
            d.destination.data = nullptr;
            return 1;
        }
        withAlpha = static_cast<unsigned char*>(memAlloc(kCallBuffers, d.source.dataSize));
        if (!withAlpha) {
            d.destination.data = nullptr;
            return 1;
        }
        d.source.data = &withAlpha;
        const int32_t copied = copyCentred(&d.source, &d.destination);
        // The three-channel block is freed now, so that the filter does not run with both copies
        // held.
        releaseBuffer(kCallBuffers, d.sourcePixels);
        d.sourcePixels = withAlpha;
        // source.data goes back to the member, since withAlpha is a local variable and the record
        // lives on in the data block.
        d.source.data = &d.sourcePixels;
        d.destination.data = nullptr;
        if (copied != 0) {
            *result_ = kResultFilterFailed;
            return 1;
        }
    }

    request.mode = kRunStoredOptions | kModeShowProgress;
    bool cancelled;
    {
        // Watches this run only: leaving the scope restores the earlier progress handler, also
        // when the filter throws.
        CancelWatch watch;
        runFilter(&request, &d.prefs);
        cancelled = watch.cancelled();
    }
    if (!request.success) {
        freeHandle(d.destination.data);  // the tool released it already; kept for safety
        d.destination.data = nullptr;
        *result_ = cancelled ? kResultUserCancelled : kResultFilterFailed;
        return 0;
    }
    // Brings source back to the host's channel count, the one cpyBufToPs walks through. After the
    // alpha step the block was allocated for four channels, so a three-channel description still
    // fits in it.
    describeSource(d.planeCount);
    const int32_t failed = writeBack();
    freeHandle(d.destination.data);
    d.destination.data = nullptr;
    return failed;
}

int32_t Glue::writeBack() {
    PluginData& d = *data_;
    WriteBack plan;
    if (planWriteBack(tool_, &d.source, &d.destination, d.prefs, &plan) != 0) {
        *result_ = kResultFilterFailed;
        return 1;
    }
    // The host's image is written first, and a failure there skips the saving. What saveResult
    // does afterwards leaves the result code alone.
    if (plan.image && cpyBufToPs(plan.image) != 0) return 1;
    if (plan.save) saveResult(tool_, &d.destination, d.prefs, plan.flat);
    return 0;
}

// Acts on one selector. About returns before any locking, so it works without buffer procedures.
void Glue::run(int16_t selector) {
    *result_ = kResultNoError;
    if (selector == kSelectorAbout) {
        showAbout();
        return;
    }
    // Nothing was locked and data_ is null here, so release must not run; after a later failure it
    // must.
    if (!lockData()) return;
    if (!lockParameters() || !relockLists()) {
        release();
        return;
    }
    switch (selector) {
        case kSelectorParameters:
            data_->dialogDone = 0;
            break;
        case kSelectorPrepare:
            record_->bufferSpace = 0;
            record_->maxSpace = 0;
            break;
        case kSelectorStart: {
            const HostDescriptorParameters* script = record_->descriptorParameters;
            if (data_->dialogDone && script && script->descriptor && script->readDescriptorProcs &&
                script->playInfo == kPlayDialogShown)
                data_->dialogDone = 0;
            // Nothing may unwind into the host, and the buffers go back whatever happens.
            try {
                filterRun();
            } catch (const std::bad_alloc&) {
                *result_ = kResultOutOfMemory;
            } catch (...) {
                *result_ = kResultFilterFailed;
            }
            break;
        }
        case kSelectorContinue:
            setInRect(record_, {});
            setOutRect(record_, {});
            setMaskRect(record_, {});
            break;
        default:
            break;
    }
    release();
}

}  // namespace

// Without all three pointers there is no state to use and nowhere to report, so the call does
// nothing. The route is declared before the Glue is made, so messages from release and from
// failures still reach the host.
void pluginMain(int32_t tool, int16_t selector, FilterHostRecord* record, intptr_t* data,
                int16_t* result) {
    if (!record || !data || !result) return;
    HostServiceRoute route(record);
    Glue(tool, record, data, result).run(selector);
}

}  // namespace kv
