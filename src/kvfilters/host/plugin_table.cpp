#include "kvfilters/host/plugin_table.h"

#include "kvfilters/core/text_compare.h"

namespace kv {

const PluginFilter* pluginFilterOfTool(int32_t tool) {
    for (const PluginFilter& filter : kPluginFilters)
        if (filter.tool == tool) return &filter;
    return nullptr;
}

int32_t toolKind(int32_t tool) {
    if (const PluginFilter* filter = pluginFilterOfTool(tool)) return filter->toolKind;
    return tool == 3 ? kInsertExtractKind : -1;
}

std::string filterWord(const PluginFilter& filter) {
    std::string word;
    for (const char* c = filter.menuName; *c && *c != '.'; ++c)
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    return word;
}

const PluginFilter* findPluginFilter(std::string_view name) {
    for (const PluginFilter& filter : kPluginFilters)
        if (sameIgnoringCase(name, filterWord(filter)) ||
            sameIgnoringCase(name, filter.commandName) || sameIgnoringCase(name, filter.entryPoint))
            return &filter;
    return nullptr;
}

bool filterEnabled(int32_t depth, int32_t targetChannels) {
    const uint32_t mode = depth == 8 ? kModeRGB : depth == 16 ? kModeRGB48 : 0;
    return (kPluginDescription.modes & mode) != 0 &&
           targetChannels == kPluginDescription.targetChannels;
}

}  // namespace kv
