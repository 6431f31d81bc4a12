// A plug-in module with only one of the five entry points: its correct filter
// accepts every call and changes nothing.
#include <cstdint>

namespace kv {
struct FilterHostRecord;  // only passed on, never looked into
}

// The entry point's own type (FilterEntryPoint), so that a host's call
// through its pointer type is well defined.
extern "C" void PluginMainCorrect(int16_t, kv::FilterHostRecord*, intptr_t*, int16_t* result) {
    *result = 0;
}
