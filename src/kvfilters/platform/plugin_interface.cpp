/*
 * Turns result codes into words and names, and hides from callers which of the two coordinate
 * forms is in force. Each accessor asks uses32BitCoordinates anew and touches that form alone,
 * widening 16-bit fields when reading and narrowing when writing. Host and module must therefore
 * see the same flag between a request and its answer.
 */
#include "kvfilters/platform/plugin_interface.h"

#include <iterator>

namespace kv {
namespace {

// One row serves both lookups, so a code added to the table gets its text and its name together.
struct ResultCode {
    int16_t code;
    const char* name;
    const char* text;
};

// clang-format off
constexpr ResultCode kResultCodes[] = {
    { kResultNoError,       "kResultNoError",       "no error" },
    { kResultOutOfMemory,   "kResultOutOfMemory",   "out of memory" },
    { kResultUserCancelled, "kResultUserCancelled", "cancelled by the user" },
    { filterBadParameters,  "filterBadParameters",  "the filter refused the host's parameters" },
    { kResultFilterFailed,  "kResultFilterFailed",  "the filter failed" },
};
// clang-format on

const ResultCode* findResultCode(int16_t code) {
    for (const ResultCode& entry : kResultCodes)
        if (entry.code == code) return &entry;
    return nullptr;
}

HostRect32 widen(const HostRect16& r) {
    // Filled by position: this relies on both structures keeping the order top, left, bottom,
    // right.
    return {r.top, r.left, r.bottom, r.right};
}
// The casts do not clamp: 40000 would become -25536. While the 16-bit form is in force, callers
// must keep coordinates within 32767.
HostRect16 narrow(const HostRect32& r) {
    return {static_cast<int16_t>(r.top), static_cast<int16_t>(r.left),
            static_cast<int16_t>(r.bottom), static_cast<int16_t>(r.right)};
}
HostPoint32 widen(const HostPoint16& p) {
    return {p.v, p.h};
}

}  // namespace

const char* resultCodeText(int16_t code) {
    const ResultCode* entry = findResultCode(code);
    return entry ? entry->text : "error";
}

const char* resultCodeName(int16_t code) {
    const ResultCode* entry = findResultCode(code);
    return entry ? entry->name : nullptr;
}

bool uses32BitCoordinates(const FilterHostRecord* record) {
    // The pointer is tested first, as it is null for a host with 16-bit forms only. A structure
    // that is present but has its flag at 0 also means 16-bit.
    return record->bigDocumentData && record->bigDocumentData->PluginUsing32BitCoordinates;
}

// The form matters for large images: for one 40000 wide, PluginHost caps filterRect.right at
// 32767, while filterRect32.right holds 40000.
HostRect32 filterRectOf(const FilterHostRecord* record) {
    return uses32BitCoordinates(record) ? record->bigDocumentData->filterRect32
                                        : widen(record->filterRect);
}
HostPoint32 floatCoordOf(const FilterHostRecord* record) {
    return uses32BitCoordinates(record) ? record->bigDocumentData->floatCoord32
                                        : widen(record->floatCoord);
}
HostPoint32 imageSizeOf(const FilterHostRecord* record) {
    return uses32BitCoordinates(record) ? record->bigDocumentData->imageSize32
                                        : widen(record->imageSize);
}
HostPoint32 wholeSizeOf(const FilterHostRecord* record) {
    return uses32BitCoordinates(record) ? record->bigDocumentData->wholeSize32
                                        : widen(record->wholeSize);
}
HostRect32 inRectOf(const FilterHostRecord* record) {
    return uses32BitCoordinates(record) ? record->bigDocumentData->inRect32 : widen(record->inRect);
}
HostRect32 outRectOf(const FilterHostRecord* record) {
    return uses32BitCoordinates(record) ? record->bigDocumentData->outRect32
                                        : widen(record->outRect);
}
HostRect32 maskRectOf(const FilterHostRecord* record) {
    return uses32BitCoordinates(record) ? record->bigDocumentData->maskRect32
                                        : widen(record->maskRect);
}

// The other form keeps its old value, which goes unseen as long as the flag does not change.
void setInRect(FilterHostRecord* record, const HostRect32& rect) {
    if (uses32BitCoordinates(record))
        record->bigDocumentData->inRect32 = rect;
    else
        record->inRect = narrow(rect);
}
void setOutRect(FilterHostRecord* record, const HostRect32& rect) {
    if (uses32BitCoordinates(record))
        record->bigDocumentData->outRect32 = rect;
    else
        record->outRect = narrow(rect);
}
// A non-empty mask rectangle keeps PluginHost::run sending continue, just as the in and out
// rectangles do; an all-zero one withdraws the request.
void setMaskRect(FilterHostRecord* record, const HostRect32& rect) {
    if (uses32BitCoordinates(record))
        record->bigDocumentData->maskRect32 = rect;
    else
        record->maskRect = narrow(rect);
}

}  // namespace kv
