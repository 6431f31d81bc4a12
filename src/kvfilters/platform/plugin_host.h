// A host for filter plug-ins (plugin_interface.h): it holds an image in planes
// as an image editor does, lends the module its memory, serves tiles through
// advanceState and calls an entry point with the selectors in a host's order.
// The command line's host and the tests run modules with it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kvfilters/platform/plugin_interface.h"

namespace kv {

// An image as a host holds it: one plane per channel (red, green, blue, then
// transparency and further planes), rows top to bottom. Samples are 0..255 for
// depth 8 and 0..32768 for depth 16.
struct HostImage {
    int32_t width = 0;
    int32_t height = 0;
    int32_t depth = 8;
    std::vector<std::vector<uint16_t>> planes;  // width * height samples each

    HostImage() = default;
    HostImage(int32_t w, int32_t h, int32_t planeCount, int32_t bits)
        : width(w),
          height(h),
          depth(bits),
          planes(std::size_t(planeCount), std::vector<uint16_t>(std::size_t(w) * std::size_t(h))) {}

    uint16_t& at(int32_t plane, int32_t x, int32_t y) {
        return planes[std::size_t(plane)][std::size_t(y) * std::size_t(width) + std::size_t(x)];
    }
    uint16_t at(int32_t plane, int32_t x, int32_t y) const {
        return planes[std::size_t(plane)][std::size_t(y) * std::size_t(width) + std::size_t(x)];
    }
};

enum class HostCoordinates {
    Automatic,  // 32-bit forms offered, in force when a side exceeds 32767
    Only16,     // no 32-bit forms (images up to 32767 a side)
    Always32,   // 32-bit forms always in force
};

struct HostSettings {
    int32_t tileWidth = 256;  // the host's tiles (in and out); 0 is what a faulty host sends
    int32_t tileHeight = 256;
    HostCoordinates coordinates = HostCoordinates::Automatic;
    void* window = nullptr;                          // platformData
    HostDescriptorParameters* descriptor = nullptr;  // a script that plays the filter
    // The host's services; an empty function is not offered to the module.
    std::function<void(const char* caption, const char* text)> displayMessage;
    std::function<int32_t(int32_t command, const char* text)> progress;
    std::function<int32_t(void* request)> dialog;
    // Asked at every advanceState: true makes it answer kResultUserCancelled.
    std::function<bool()> cancelled;
    // Asked at every allocation: false makes allocateProc fail (the host's
    // memory limits, tests).
    std::function<bool(int64_t size)> allocationAllowed;
};

// Largest number of continue calls a run makes before it gives up on a module
// that keeps asking for rectangles.
inline constexpr int32_t kMaxContinueCalls = 1 << 20;

class PluginHost {
  public:
    // image must outlive the host; the module's results are written into it.
    PluginHost(HostImage* image, HostSettings settings);
    // Frees every buffer still alive (the module's data block, its parameters).
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // One call of entry with selector (the result code starts at 0); what the
    // module left in outData reaches the image when the call returns.
    int16_t call(FilterEntryPoint entry, int16_t selector);

    // One run as a host makes it: parameters (left out for the host's repeat of
    // the last filter), prepare, start, continue while the module leaves a
    // rectangle requested, finish. Stops at the first code that is not 0 and
    // returns it. An image the record cannot describe (a side above 32767 with
    // HostCoordinates::Only16, or no planes) gives filterBadParameters without
    // a call.
    int16_t run(FilterEntryPoint entry, bool repeat);

    // What the host saw, for tests.
    const std::vector<int16_t>& selectors() const { return selectors_; }
    int32_t advanceCalls() const { return advanceCalls_; }
    int32_t liveBuffers() const;    // allocated and not freed
    int32_t lockedBuffers() const;  // locked more often than unlocked
    int64_t largestBuffer() const { return largestBuffer_; }
    const FilterHostRecord& record() const { return record_; }
    // Changes take effect with the next call.
    HostSettings& settings() { return settings_; }

  private:
    struct Buffer;
    struct Served;

    static int16_t advanceStateProc(FilterHostRecord* record);
    static int16_t allocateProc(FilterHostRecord* record, int64_t size, HostBufferId* id);
    static void* lockProc(FilterHostRecord* record, HostBufferId id, uint8_t moveHigh);
    static void unlockProc(FilterHostRecord* record, HostBufferId id);
    static void freeProc(FilterHostRecord* record, HostBufferId id);
    static void displayMessageProc(FilterHostRecord* record, const char* caption, const char* text);
    static int32_t progressProc(FilterHostRecord* record, int32_t command, const char* text);
    static int32_t dialogProc(FilterHostRecord* record, void* request);

    void describeImage();
    int16_t advance();
    bool serve(const HostRect32& rect, int32_t lo, int32_t hi, std::vector<unsigned char>* bytes,
               int32_t* rowBytes);
    void commitOut();
    bool rectanglesRequested() const;

    HostImage* image_;
    HostSettings settings_;
    FilterHostRecord record_{};
    HostBigDocument big_{};
    HostBufferProcs procs_{};
    HostServices services_{};
    intptr_t data_ = 0;
    std::vector<std::unique_ptr<Buffer>> buffers_;
    std::vector<unsigned char> in_, out_;
    std::unique_ptr<Served> pendingOut_;
    std::vector<int16_t> selectors_;
    int32_t advanceCalls_ = 0;
    int64_t largestBuffer_ = 0;
};

}  // namespace kv
