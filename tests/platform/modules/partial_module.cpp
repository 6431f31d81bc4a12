// A plug-in module with only one of the five entry points: its correct filter
// accepts every call and changes nothing.
#include <cstdint>

extern "C" void PluginMainCorrect(int16_t, void*, intptr_t*, int16_t* result) {
    *result = 0;
}
