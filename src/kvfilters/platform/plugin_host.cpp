/*
 * Plays the host's side of the filter interface over an image held in planes. Each call refreshes
 * the record, enters the module and then writes back the output it left. While the module runs,
 * its advanceState requests come back here and copy rectangles between the planes and two
 * interleaved buffers, in_ and out_. One output rectangle at a time can be outstanding:
 * pendingOut_ remembers it, and it must be committed before out_ is filled again. The static
 * procedures find their host through record->hostData.
 */
#include "kvfilters/platform/plugin_host.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace kv {

// The object's address is the HostBufferId the module gets. The list holds pointers, so that
// address stays the same when buffers_ grows.
struct PluginHost::Buffer {
    std::unique_ptr<unsigned char[]> bytes;
    int64_t size = 0;
    int32_t locks = 0;
};

// A rectangle of planes handed to the module in outData, written back later.
struct PluginHost::Served {
    // Copies taken when the rectangle was served: the module may already have put its next request
    // in the record by the time this one is written back.
    HostRect32 rect;
    int32_t lo;
    int32_t hi;
    int32_t rowBytes;
};

namespace {

PluginHost* hostOf(FilterHostRecord* record) {
    return static_cast<PluginHost*>(record->hostData);
}

// Caps at 32767 instead of wrapping: a bare cast would turn 40000 into -25536.
int16_t clamp16(int32_t v) {
    return static_cast<int16_t>(std::min<int32_t>(v, std::numeric_limits<int16_t>::max()));
}

// Bytes the module may fill with anything: a module that reads memory it did
// not write sees this pattern rather than zeros.
constexpr unsigned char kFreshMemory = 0xCD;

}  // namespace

PluginHost::PluginHost(HostImage* image, HostSettings settings)
    : image_(image), settings_(std::move(settings)) {
    describeImage();
}

// Defined here because Buffer and Served are incomplete in the header, and the unique_ptr members
// need them complete to delete them.
PluginHost::~PluginHost() = default;

// Repeated before each call, so changed settings take effect and host fields the module overwrote
// are restored. Request rectangles, plane ranges and the parameter buffer are left alone: run
// reads the rectangles to decide whether to continue.
void PluginHost::describeImage() {
    const int32_t w = image_->width, h = image_->height;
    record_.filterRect = {0, 0, clamp16(h), clamp16(w)};
    record_.floatCoord = {0, 0};
    record_.imageSize = record_.wholeSize = {clamp16(h), clamp16(w)};
    record_.planes = static_cast<int16_t>(image_->planes.size());
    record_.depth = static_cast<int16_t>(image_->depth);
    record_.inTileWidth = record_.outTileWidth = settings_.tileWidth;
    record_.inTileHeight = record_.outTileHeight = settings_.tileHeight;
    record_.maxSpace = std::numeric_limits<int32_t>::max();
    record_.platformData = settings_.window;
    record_.descriptorParameters = settings_.descriptor;
    record_.advanceState = advanceStateProc;
    procs_ = {allocateProc, lockProc, unlockProc, freeProc};
    record_.bufferProcs = &procs_;

    big_.imageSize32 = big_.wholeSize32 = {h, w};
    big_.filterRect32 = {0, 0, h, w};
    big_.floatCoord32 = {0, 0};
    const bool large =
        w > std::numeric_limits<int16_t>::max() || h > std::numeric_limits<int16_t>::max();
    // Automatic turns the flag on from 32768 a side; 32767 still fits the 16-bit fields. Below
    // that the structure is offered with the flag at 0.
    big_.PluginUsing32BitCoordinates =
        settings_.coordinates == HostCoordinates::Always32 ||
        (settings_.coordinates == HostCoordinates::Automatic && large);
    record_.bigDocumentData = settings_.coordinates == HostCoordinates::Only16 ? nullptr : &big_;

    // A null pointer tells the module that this one service is not offered; hostServices is null
    // only when all three are missing.
    services_.displayMessage = settings_.displayMessage ? displayMessageProc : nullptr;
    services_.progress = settings_.progress ? progressProc : nullptr;
    services_.dialog = settings_.dialog ? dialogProc : nullptr;
    const bool offered = settings_.displayMessage || settings_.progress || settings_.dialog;
    record_.hostServices = offered ? &services_ : nullptr;
    record_.hostData = this;
}

int16_t PluginHost::call(FilterEntryPoint entry, int16_t selector) {
    selectors_.push_back(selector);
    describeImage();
    int16_t result = kResultNoError;
    entry(selector, &record_, &data_, &result);
    // Done whatever the result code is, so output written before an error or a cancel still
    // reaches the image.
    commitOut();
    return result;
}

int16_t PluginHost::run(FilterEntryPoint entry, bool repeat) {
    const bool large = image_->width > std::numeric_limits<int16_t>::max() ||
                       image_->height > std::numeric_limits<int16_t>::max();
    if (image_->planes.empty() || image_->width <= 0 || image_->height <= 0 ||
        (large && settings_.coordinates == HostCoordinates::Only16))
        return filterBadParameters;
    int16_t code = kResultNoError;
    // A repeat relies on record_.parameters and data_, which stay in this object from one run to
    // the next.
    if (!repeat && (code = call(entry, kSelectorParameters)) != 0) return code;
    if ((code = call(entry, kSelectorPrepare)) != 0) return code;
    if ((code = call(entry, kSelectorStart)) != 0) return code;
    for (int32_t calls = 0; rectanglesRequested(); ++calls) {
        // calls counts the continue calls already made, so 1048576 of them go through before the
        // run gives up. Leaving here, or on a non-zero code, sends no finish selector.
        if (calls == kMaxContinueCalls) return filterBadParameters;
        if ((code = call(entry, kSelectorContinue)) != 0) return code;
    }
    return call(entry, kSelectorFinish);
}

bool PluginHost::rectanglesRequested() const {
    return !isEmpty(inRectOf(&record_)) || !isEmpty(outRectOf(&record_)) ||
           !isEmpty(maskRectOf(&record_));
}

int32_t PluginHost::liveBuffers() const {
    return static_cast<int32_t>(buffers_.size());
}

// Counts buffers, not locks: one buffer locked three times adds 1.
int32_t PluginHost::lockedBuffers() const {
    int32_t locked = 0;
    for (const auto& buffer : buffers_)
        if (buffer->locks > 0) ++locked;
    return locked;
}

namespace {

// Samples of planes lo..hi of rect, interleaved, to or from host memory rows
// rowBytes apart: Sample is the memory's type (uint8_t for depth 8).
template <typename Sample, bool ToMemory>
void transfer(HostImage* image, const HostRect32& rect, int32_t lo, int32_t hi,
              unsigned char* memory, int32_t rowBytes) {
    // hi is included: planes 0..2 make three samples a pixel, a step of 3 bytes at depth 8 and 6
    // at depth 16. At depth 8, plane 1 of pixel 5 is then at byte 5 * 3 + 1 = 16 of its row.
    const int32_t planes = hi - lo + 1;
    const int32_t width = rect.right - rect.left;
    const std::size_t step = planes * sizeof(Sample);
    for (int32_t y = rect.top; y < rect.bottom; ++y) {
        unsigned char* row = memory + std::size_t(y - rect.top) * rowBytes;
        for (int32_t p = 0; p < planes; ++p) {
            uint16_t* samples = &image->at(lo + p, rect.left, y);
            unsigned char* m = row + p * sizeof(Sample);
            for (int32_t x = 0; x < width; ++x, m += step) {
                Sample v;
                if constexpr (ToMemory) {
                    v = static_cast<Sample>(samples[x]);
                    // Copied bytewise, so the row memory needs no particular alignment for 16-bit
                    // samples.
                    std::memcpy(m, &v, sizeof v);
                } else {
                    std::memcpy(&v, m, sizeof v);
                    samples[x] = v;
                }
            }
        }
    }
}

}  // namespace

// Copies the rectangle into bytes, rows packed without padding. A rectangle or plane range that
// leaves the image gives false before anything is changed. The caller has already ruled out empty
// rectangles, so width and height are positive here. For 256 x 256 pixels of planes 0..2 at depth
// 16, rowBytes is 1536 and the buffer 393216 bytes.
bool PluginHost::serve(const HostRect32& rect, int32_t lo, int32_t hi,
                       std::vector<unsigned char>* bytes, int32_t* rowBytes) {
    const int32_t planeCount = static_cast<int32_t>(image_->planes.size());
    if (rect.top < 0 || rect.left < 0 || rect.bottom > image_->height ||
        rect.right > image_->width || lo < 0 || hi < lo || hi >= planeCount)
        return false;
    const int32_t sampleBytes = image_->depth == 16 ? 2 : 1;
    const int32_t width = rect.right - rect.left, height = rect.bottom - rect.top;
    *rowBytes = width * (hi - lo + 1) * sampleBytes;
    // This may move the storage, so an inData or outData address is good only until the next
    // advanceState.
    bytes->resize(std::size_t(*rowBytes) * std::size_t(height));
    if (sampleBytes == 1)
        transfer<uint8_t, true>(image_, rect, lo, hi, bytes->data(), *rowBytes);
    else
        transfer<uint16_t, true>(image_, rect, lo, hi, bytes->data(), *rowBytes);
    return true;
}

// Writes the outstanding output once. Both advance and call come here; with nothing pending it
// does nothing.
void PluginHost::commitOut() {
    if (!pendingOut_) return;
    // Copied first, because reset destroys the object.
    const Served served = *pendingOut_;
    pendingOut_.reset();
    if (image_->depth == 16)
        transfer<uint16_t, false>(image_, served.rect, served.lo, served.hi, out_.data(),
                                  served.rowBytes);
    else
        transfer<uint8_t, false>(image_, served.rect, served.lo, served.hi, out_.data(),
                                 served.rowBytes);
}

// The order matters: finished output goes into the image first, so an input rectangle that
// overlaps it shows the new samples, and a cancel or a refused request does not lose it.
int16_t PluginHost::advance() {
    ++advanceCalls_;
    commitOut();
    if (settings_.cancelled && settings_.cancelled()) return kResultUserCancelled;
    const HostRect32 in = inRectOf(&record_);
    if (isEmpty(in)) {
        record_.inData = nullptr;
        record_.inRowBytes = 0;
    } else {
        if (!serve(in, record_.inLoPlane, record_.inHiPlane, &in_, &record_.inRowBytes))
            return filterBadParameters;
        record_.inData = in_.data();
    }
    const HostRect32 out = outRectOf(&record_);
    if (isEmpty(out)) {
        record_.outData = nullptr;
        record_.outRowBytes = 0;
    } else {
        // out_ starts with the image's current samples, so those the module leaves alone go back
        // as they were.
        if (!serve(out, record_.outLoPlane, record_.outHiPlane, &out_, &record_.outRowBytes))
            return filterBadParameters;
        record_.outData = out_.data();
        pendingOut_ = std::make_unique<Served>(
            Served{out, record_.outLoPlane, record_.outHiPlane, record_.outRowBytes});
    }
    return kResultNoError;
}

// The procedures run inside the module's code: nothing may unwind through it.
int16_t PluginHost::advanceStateProc(FilterHostRecord* record) {
    try {
        return hostOf(record)->advance();
    } catch (...) {
        // Whatever was thrown, be it a failed resize or an exception from the cancelled callback,
        // the module sees out of memory.
        return kResultOutOfMemory;
    }
}

int16_t PluginHost::allocateProc(FilterHostRecord* record, int64_t size, HostBufferId* id) {
    PluginHost* host = hostOf(record);
    *id = nullptr;
    if (size < 0 || (host->settings_.allocationAllowed && !host->settings_.allocationAllowed(size)))
        return kResultOutOfMemory;
    try {
        auto buffer = std::make_unique<Buffer>();
        // A request for 0 bytes still gets one, so its lock returns an address that differs from
        // the null of a failure. The recorded size stays 0.
        const std::size_t bytes = std::size_t(std::max<int64_t>(size, 1));
        buffer->bytes.reset(new (std::nothrow) unsigned char[bytes]);
        if (!buffer->bytes) return kResultOutOfMemory;
        std::memset(buffer->bytes.get(), kFreshMemory, bytes);
        buffer->size = size;
        host->buffers_.push_back(std::move(buffer));
    } catch (...) {
        return kResultOutOfMemory;
    }
    host->largestBuffer_ = std::max(host->largestBuffer_, size);
    *id = reinterpret_cast<HostBufferId>(host->buffers_.back().get());
    return kResultNoError;
}

// Looks id up in the list and never dereferences it, so an unknown or freed id gives null. Locks
// nest, and each returns the same address.
void* PluginHost::lockProc(FilterHostRecord* record, HostBufferId id, uint8_t) {
    for (auto& buffer : hostOf(record)->buffers_)
        if (reinterpret_cast<HostBufferId>(buffer.get()) == id) {
            ++buffer->locks;
            return buffer->bytes.get();
        }
    return nullptr;
}

// An unlock too many is ignored, which keeps the count from going below 0.
void PluginHost::unlockProc(FilterHostRecord* record, HostBufferId id) {
    for (auto& buffer : hostOf(record)->buffers_)
        if (reinterpret_cast<HostBufferId>(buffer.get()) == id && buffer->locks > 0)
            --buffer->locks;
}

// Releases the buffer whatever its lock count; an id not in the list removes nothing.
void PluginHost::freeProc(FilterHostRecord* record, HostBufferId id) {
    auto& buffers = hostOf(record)->buffers_;
    std::erase_if(buffers, [id](const std::unique_ptr<Buffer>& buffer) {
        return reinterpret_cast<HostBufferId>(buffer.get()) == id;
    });
}

void PluginHost::displayMessageProc(FilterHostRecord* record, const char* caption,
                                    const char* text) {
    try {
        hostOf(record)->settings_.displayMessage(caption, text);
    } catch (...) {
    }
}

int32_t PluginHost::progressProc(FilterHostRecord* record, int32_t command, const char* text) {
    try {
        return hostOf(record)->settings_.progress(command, text);
    } catch (...) {
        // 0 would mean that the user asked to stop, so a callback that throws lets the run go on.
        return 1;
    }
}

int32_t PluginHost::dialogProc(FilterHostRecord* record, void* request) {
    try {
        return hostOf(record)->settings_.dialog(request);
    } catch (...) {
        // 0 reads as cancelled: a dialog that failed has confirmed nothing.
        return 0;
    }
}

}  // namespace kv
