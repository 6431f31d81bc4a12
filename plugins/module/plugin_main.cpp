// The plug-in module: the entry points of its five filters. Each takes its
// tool from the module's filter table and hands the call to the glue.
#include <cstdint>
#include <string_view>

#include "kvfilters/host/filter_dispatch.h"
#include "kvfilters/host/plugin_glue.h"
#include "kvfilters/host/plugin_table.h"
#include "kvfilters/platform/plugin_interface.h"

namespace {

consteval int32_t toolOf(std::string_view entryPoint) {
    for (const kv::PluginFilter& filter : kv::kPluginFilters)
        if (entryPoint == filter.entryPoint) return filter.tool;
    throw "not an entry point of the filter table";
}

// The module shows its option dialogs in the host's windows when the host
// offers a dialog service (the glue routes them there for each call);
// otherwise a filter's dialog confirms the options stored in the settings file
// as they are, which is what the host's repeat of the filter runs with too.
void useStoredOptions() {
    static const bool installed = [] {
        kv::setDialogHandler([](int32_t, void*) { return int32_t{1}; });
        return true;
    }();
    (void)installed;
}

void run(int32_t tool, int16_t selector, kv::FilterHostRecord* record, intptr_t* data,
         int16_t* result) {
    useStoredOptions();
    kv::pluginMain(tool, selector, record, data, result);
}

}  // namespace

#define KV_ENTRY_POINT(name)                                                               \
    extern "C" __attribute__((visibility("default"))) void name(                           \
        int16_t selector, kv::FilterHostRecord* record, intptr_t* data, int16_t* result) { \
        run(toolOf(#name), selector, record, data, result);                                \
    }

KV_ENTRY_POINT(PluginMainExtract)
KV_ENTRY_POINT(PluginMainInsert)
KV_ENTRY_POINT(PluginMainCorrect)
KV_ENTRY_POINT(PluginMainRemap)
KV_ENTRY_POINT(PluginMainPerspect)
