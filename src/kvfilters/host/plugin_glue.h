// The glue between a host's plug-in interface (platform/plugin_interface.h)
// and the filter dispatcher: one selector handler for the five filters of
// plugin_table.h. It keeps its state between calls in a host buffer (the
// plug-in data block), copies the host's image tile by tile and plane by
// plane into one interleaved pixel block, runs the dispatcher, and copies the
// result back; a result of another size is centred into the host's image and,
// as the general preferences say, saved whole and opened with an application.
//
// Selectors (pluginMain):
//   about       shows the About box (kAboutLines) and touches nothing else.
//   every other: lockData, lockParameters, re-lock the buffers of both lists;
//               a failure there ends the call with its code. Then
//   parameters  clears dialogDone (the next start shows the dialog);
//   prepare     sets bufferSpace and maxSpace to 0;
//   start       clears dialogDone when a script plays the filter with its
//               dialog shown (descriptorParameters with a descriptor, reading
//               procedures and playInfo kPlayDialogShown); then filterRun;
//   continue    empties inRect, outRect and maskRect;
//   finish      nothing.
//   Last: the buffers of list 1 are unlocked and freed (last first), those of
//   list 0 unlocked, the parameters and data buffers unlocked.
//
// filterRun (start):
//   1. The owner window of dialogs becomes the record's platformData.
//   2. Geometry from wholeSize, depth (8 below 16) and planes (at most 4 count).
//   3. Unless dialogDone: the dispatcher in run mode 2 (the tool's dialog,
//      its options saved); a cancel gives kResultUserCancelled. Then
//      dialogDone is set: the host's repeat runs without the dialog.
//   4. The host's image into a block of list 1 (cpyPsToBuf); insert and
//      extract on three planes get a four-channel copy with opaque alpha.
//   5. The dispatcher in run mode 1 with progress (flags 0x11), with the
//      interpolator, gamma and fast transformation of the general preferences.
//   6. Write-back: a result of the host's size goes back whole (cpyBufToPs).
//      Another size is centred into the host's image (cut, or framed with
//      zero pixels), which goes back when displayCropped is set; with
//      saveToFile the whole result is saved (result_file.h) with the tool
//      kind of the filter, flat for insert/extract with noMask, else layered,
//      and opened with appName when openWithApp is set. Insert and extract
//      always go back through the centred copy; with noMask the saved file
//      has no alpha. Alpha is written back to a fifth plane when the host has
//      one; a host's transparency plane (exactly 4 planes) keeps what it held.
//
// Result codes: kResultOutOfMemory with "lockData: allocateProc", "lockData:
// lockProc", "lockParameters: allocateProc", "lockParameters: lockProc",
// "memAlloc(1): out of memory" (a 21st buffer in a list), "memAlloc(2): out of
// memory" (allocation, also a block too large to describe), "memAlloc(3): out
// of memory" (lock); filterBadParameters with "cpyPsToBuf: filterBadParameters"
// (a tile size not above 0, from either copy; also a whole size or plane count
// not above 0, a depth above 16, and a rectangle or answer of the host outside
// the image); advanceState's own code with "cpyPsToBuf: advanceState" /
// "cpyBufToPs: advanceState"; kResultUserCancelled when the dialog was
// cancelled or the user stopped the run at a progress report (no message);
// kResultFilterFailed when the tool failed or the dispatcher refused the pixel
// size (either has said why). A result file that cannot be saved or opened
// is reported and leaves the code at 0: the host's image is complete.
// After any failure the host's image holds what had been written back (nothing
// when the tool failed), and every buffer of the call is released.
//
// Messages of the glue and the About box go to the host's displayMessage
// (captions "Info" and kAboutCaption, at most 400 characters) when the host
// offers one, else through errorBox. While a call runs, errorBox messages and
// progress reports of the library go to the host's services when it offers
// them (caption kDialogCaption); the previous handlers come back afterwards.
// Host thread only, one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/general_prefs.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/transform_request.h"
#include "kvfilters/platform/plugin_interface.h"

namespace kv {

// Bytes the glue asks the host for to keep its data block.
inline constexpr int32_t kPluginDataSize = 8448;
// Buffers a list holds at most.
inline constexpr int32_t kBufferListLength = 20;
// The two buffer lists: 0 outlives calls, 1 is freed at the end of every call.
inline constexpr int32_t kLongLivedBuffers = 0;
inline constexpr int32_t kCallBuffers = 1;

// Caption of the glue's own messages, and their longest text.
inline constexpr const char* kGlueCaption = "Info";
inline constexpr std::size_t kGlueMessageLength = 400;

struct BufferEntry {
    HostBufferId id;  // null: free entry
    void* address;    // where the buffer is locked
};

struct BufferList {
    BufferEntry entries[kBufferListLength];
    int32_t last;  // index of the last entry in use; -1 = empty
    int32_t pad;
};

// The plug-in data block, kept by the host between calls. In memory only.
struct PluginData {
    BufferList lists[2];
    int32_t width;  // of the whole image
    int32_t height;
    int32_t bitsPerSample;  // 8 or 16
    int32_t planeCount;     // channels of the block: the host's planes, at most 4
    int64_t planeBytes;     // bytes of one plane
    int64_t allBytes;       // bytes of all planes
    ImageRecord source;
    ImageRecord destination;
    unsigned char* sourcePixels;                            // source.data points here
    alignas(8) unsigned char options[sizeof(AdjustPrefs)];  // the request's options area
    GeneralPrefs prefs;                                     // spref of the dispatcher
    TransformRequest request;
    int32_t dialogDone;  // 1 once the dialog was confirmed and not asked for since
};
static_assert(sizeof(AdjustPrefs) == 3944);
static_assert(sizeof(PluginData) <= kPluginDataSize);

// What the module hands a host's dialog service (HostServices::dialog): the
// dispatcher's tool number, its options record (edited in place), and the
// run's request and general preferences, which the dialogs read and edit. A
// host built on this library shows it with toolDialog (tool_dialogs.h) after
// making request and prefs its dispatcher's currentRequest and spref.
struct PluginDialogRequest {
    int32_t tool;
    void* options;
    TransformRequest* request;
    GeneralPrefs* prefs;
};

// Handles one call of the host for the filter of tool number `tool` (0, 1, 2,
// 16 or 17): selector, the host's record, the address of the module's data
// word and of the result code.
void pluginMain(int32_t tool, int16_t selector, FilterHostRecord* record, intptr_t* data,
                int16_t* result);

}  // namespace kv
