// The interface between a host image editor and a filter plug-in module: the
// record the host fills for every call, the selectors, the buffer procedures
// and the result codes. Both sides are built from this header; the layout is
// a plain C layout so that it crosses a dlopen boundary.
//
// A module exports one entry point per filter (FilterEntryPoint). The host
// calls it with a selector, the record, the address of the module's data
// word (zero before the first call; the module stores what it likes there and
// the host keeps it between calls) and the address of the result code, which
// the host sets to 0 before every call.
//
// Image data passes through the record: the module sets inRect and the plane
// range inLoPlane..inHiPlane (and outRect with outLoPlane..outHiPlane) and
// calls advanceState; the host then points inData at the requested samples
// and outData at a buffer it fills with the current samples of the out
// rectangle. What the module writes to outData reaches the image at the next
// advanceState and when the selector returns. Samples of the planes in a
// range are interleaved (lo first); rows are inRowBytes / outRowBytes apart.
// 16-bit samples are native-order uint16_t on the host's scale 0..32768.
//
// Rectangles come in two forms: 16-bit fields in the record, and 32-bit
// fields in bigDocumentData, which are the ones in force when the host sets
// PluginUsing32BitCoordinates there (images of more than 32767 pixels a side
// need them). A module reads and writes the form in force.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// Selectors, in the order a host calls them for one run of a filter:
// parameters (the user chose the filter from the menu), prepare, start,
// continue (while the module leaves a rectangle requested), finish. The host's
// repeat of the last filter leaves out parameters. About comes alone.
// clang-format off
inline constexpr int16_t kSelectorAbout      = 0;
inline constexpr int16_t kSelectorParameters = 1;
inline constexpr int16_t kSelectorPrepare    = 2;
inline constexpr int16_t kSelectorStart      = 3;
inline constexpr int16_t kSelectorContinue   = 4;
inline constexpr int16_t kSelectorFinish     = 5;

// Result codes. Every non-zero code ends the run; the host's image keeps what
// was written to it before.
inline constexpr int16_t kResultNoError       = 0;
inline constexpr int16_t kResultOutOfMemory   = -108;
inline constexpr int16_t kResultUserCancelled = -128;
inline constexpr int16_t filterBadParameters  = -30100;
// The filter failed and has told the user why; the host adds no message.
inline constexpr int16_t kResultFilterFailed  = 1;
// clang-format on

// The result code in words ("no error", "out of memory", ...); codes of a host
// of its own come out as "error".
const char* resultCodeText(int16_t code);
// The name of a result code's constant ("kResultNoError", "filterBadParameters");
// null for a code this interface does not define.
const char* resultCodeName(int16_t code);

// 16.16 fixed point: 0x10000 is 1.0.
using HostFixed = int32_t;
inline constexpr HostFixed kHostFixedOne = 0x10000;

// v is the row (vertical), h the column (horizontal). Rectangles are half
// open: bottom and right are excluded. All zero is the empty rectangle.
struct HostPoint16 {
    int16_t v;
    int16_t h;
};
struct HostRect16 {
    int16_t top;
    int16_t left;
    int16_t bottom;
    int16_t right;
};
struct HostPoint32 {
    int32_t v;
    int32_t h;
};
struct HostRect32 {
    int32_t top;
    int32_t left;
    int32_t bottom;
    int32_t right;
};

inline bool isEmpty(const HostRect32& r) {
    return r.bottom <= r.top || r.right <= r.left;
}

struct FilterHostRecord;

// A buffer of the host's memory, opaque to the module.
struct HostBuffer;
using HostBufferId = HostBuffer*;

// The host's memory for the module. allocateProc returns 0 and sets *id, or a
// non-zero code; lockProc returns the buffer's address (null on failure) and
// counts locks; unlockProc undoes one lock; freeProc releases the buffer.
struct HostBufferProcs {
    int16_t (*allocateProc)(FilterHostRecord* record, int64_t size, HostBufferId* id);
    void* (*lockProc)(FilterHostRecord* record, HostBufferId id, uint8_t moveHigh);
    void (*unlockProc)(FilterHostRecord* record, HostBufferId id);
    void (*freeProc)(FilterHostRecord* record, HostBufferId id);
};

// How a recorded script plays the filter back.
inline constexpr int16_t kPlayDialogHidden = 0;  // run with the recorded options
inline constexpr int16_t kPlayDialogShown = 1;   // show the dialog with them first
inline constexpr int16_t kPlayDialogSilent = 2;  // run without any user interface

// Scripting: present while a recorded script plays the filter.
struct HostDescriptorParameters {
    int16_t playInfo;           // kPlayDialog...
    int16_t recordInfo;         // how the host records the run (not read by modules here)
    void* descriptor;           // the recorded parameters; null = none
    void* readDescriptorProcs;  // the host's reading procedures; null = none
};

// The 32-bit forms of the coordinates.
struct HostBigDocument {
    int32_t PluginUsing32BitCoordinates;  // non-zero: the fields below are in force
    HostPoint32 imageSize32;
    HostRect32 filterRect32;
    HostRect32 inRect32;
    HostRect32 outRect32;
    HostRect32 maskRect32;
    HostPoint32 floatCoord32;
    HostPoint32 wholeSize32;
};

// What a module's messages, progress reports and option dialogs reach, when
// the host offers it. displayMessage shows text under caption (the module's
// own message box captions); progress takes the library's progress commands
// (0 open with a caption, 1 a decimal percentage, 2 close) and returns 0 when
// the user asked to stop; dialog shows the module's option dialog that
// request describes (the module's own description of it) in the host's
// windows and returns 1 when the user confirmed it, 0 when cancelled. Any may
// be null.
struct HostServices {
    void (*displayMessage)(FilterHostRecord* record, const char* caption, const char* text);
    int32_t (*progress)(FilterHostRecord* record, int32_t command, const char* text);
    int32_t (*dialog)(FilterHostRecord* record, void* request);
};

struct FilterHostRecord {
    // Set by the host.
    HostRect16 filterRect;   // the area to filter, in whole-image coordinates
    HostPoint16 floatCoord;  // top left of the image (layer or floating part) in the whole image
    HostPoint16 imageSize;   // size of the image the planes belong to
    HostPoint16 wholeSize;   // size of the whole image
    int16_t planes;          // planes of the image: 3 RGB, 4 with transparency, more for masks
    int16_t depth;           // bits per sample: 8 or 16

    // Requests of the module, then the host's answers.
    HostRect16 inRect;
    HostRect16 outRect;
    HostRect16 maskRect;
    int16_t inLoPlane;
    int16_t inHiPlane;
    int16_t outLoPlane;
    int16_t outHiPlane;
    const void* inData;
    void* outData;
    const void* maskData;  // null: no selection mask
    int32_t inRowBytes;
    int32_t outRowBytes;
    int32_t maskRowBytes;

    // Tiles the host prefers (set by the host; 0 is invalid).
    int32_t inTileHeight;
    int32_t inTileWidth;
    int32_t outTileHeight;
    int32_t outTileWidth;

    HostFixed inputRate;  // set by the module
    HostFixed maskRate;   // set by the module
    int32_t bufferSpace;  // memory the module needs outside the host's buffers
    int32_t maxSpace;     // memory the module lets the host use for image data

    HostBufferId parameters;  // the module's parameter buffer; the host keeps it for a repeat
    void* platformData;       // the host's window, owner of the module's dialogs; null = none
    HostDescriptorParameters* descriptorParameters;  // null: no script plays

    int16_t (*advanceState)(FilterHostRecord* record);
    const HostBufferProcs* bufferProcs;
    HostBigDocument* bigDocumentData;  // null: 16-bit forms only
    const HostServices* hostServices;  // null: the host offers none

    void* hostData;  // the host's own; modules leave it alone
};

// The entry point of one filter: selector, record, the module's data word,
// the result code.
using FilterEntryPoint = void (*)(int16_t selector, FilterHostRecord* record, intptr_t* data,
                                  int16_t* result);

// The rectangles of the form in force, as 32-bit values, and setting them.
HostRect32 filterRectOf(const FilterHostRecord* record);
HostPoint32 floatCoordOf(const FilterHostRecord* record);
HostPoint32 imageSizeOf(const FilterHostRecord* record);
HostPoint32 wholeSizeOf(const FilterHostRecord* record);
HostRect32 inRectOf(const FilterHostRecord* record);
HostRect32 outRectOf(const FilterHostRecord* record);
HostRect32 maskRectOf(const FilterHostRecord* record);
void setInRect(FilterHostRecord* record, const HostRect32& rect);
void setOutRect(FilterHostRecord* record, const HostRect32& rect);
void setMaskRect(FilterHostRecord* record, const HostRect32& rect);

// True when the record's 32-bit forms are in force.
bool uses32BitCoordinates(const FilterHostRecord* record);

}  // namespace kv
