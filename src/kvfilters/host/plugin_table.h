// The plug-in module's description of itself: its five filters with their
// entry points, tools, menu names and scripting terminology, the properties
// they share, and the texts of the About box. The glue, the hosts and the
// tests all read these tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kvfilters/version.h"

namespace kv {

// One filter of the module.
struct PluginFilter {
    const char* entryPoint;        // exported symbol: "PluginMainRemap"
    int32_t tool;                  // tool number of the dispatcher
    int32_t descriptionId;         // id of the filter's description and terminology data
    const char* menuName;          // "Remap..."
    int32_t priority;              // order in the menu, lowest first
    int32_t toolKind;              // the kind in result file names: 0, 1, 2 or 3 (insert/extract)
    const char* scope;             // scripting scope, a GUID in 8-4-4-4-12 form
    const char* suiteDescription;  // "Kestrova Remap"
    const char* eventName;         // "KV_Remap"
    const char* commandName;       // the kvfilters command that runs the same tool directly
};

// clang-format off
inline constexpr PluginFilter kPluginFilters[] = {
    { "PluginMainExtract",  17, 16000, "Extract...",  10, 3, "97ce555e-d32a-47e2-80ff-b8065817476c", "Kestrova Extract",  "KV_Extract",  "extract" },
    { "PluginMainInsert",   16, 16001, "Insert...",   20, 3, "126718d9-f823-44a3-a3ba-e6eb913db752", "Kestrova Insert",   "KV_Insert",   "insert" },
    { "PluginMainCorrect",   1, 16002, "Correct...",  30, 1, "c0e85078-af10-4cb7-98a0-d54ee0ec7246", "Kestrova Correct",  "KV_Correct",  "correct" },
    { "PluginMainRemap",     2, 16003, "Remap...",    40, 2, "fa7e322a-9e04-46f5-9449-37e44acf3db0", "Kestrova Remap",    "KV_Remap",    "remap" },
    { "PluginMainPerspect",  0, 16004, "Perspect...", 50, 0, "43ba38c4-bdbc-4aab-9780-e099cb91fffc", "Kestrova Perspect", "KV_Perspect", "perspective" },
};
// clang-format on

// The tool kind of a tool number, as result file names carry it: 0
// perspective, 1 correct, 2 remap, 3 the insert/extract tools (3, 16, 17);
// -1 for other numbers.
int32_t toolKind(int32_t tool);
inline constexpr int32_t kInsertExtractKind = 3;

// The row of a tool number (0, 1, 2, 16, 17), or null.
const PluginFilter* pluginFilterOfTool(int32_t tool);

// The row a user's name stands for: the menu name without its dots
// ("perspect"), the kvfilters command ("perspective") or the entry point, case
// ignored; null when none.
const PluginFilter* findPluginFilter(std::string_view name);

// The menu name without its dots, in lower case: "remap".
std::string filterWord(const PluginFilter& filter);

// Image modes a filter can be enabled in.
inline constexpr uint32_t kModeRGB = 1;    // 8 bits per sample
inline constexpr uint32_t kModeRGB48 = 2;  // 16 bits per sample

// Filter case flags: how a filter treats the host's image in one case.
inline constexpr uint32_t kCaseDoNotCopySource = 1;  // the host need not copy source to destination
inline constexpr uint32_t kCaseWorksWithBlankData = 2;
inline constexpr uint32_t kCaseFiltersLayerMask = 4;
inline constexpr uint32_t kCaseWritesOutsideSelection = 8;

// Data handling of a case: 1 is straight data (the samples as they stand).
inline constexpr int32_t kStraightData = 1;

struct FilterCase {
    const char* name;
    int32_t inHandling;
    int32_t outHandling;
    uint32_t flags;
};

// What every filter of the module shares.
struct PluginDescription {
    const char* kind;      // "filter"
    const char* category;  // the menu the filters appear in
    int32_t versionMajor;  // version of the description format
    int32_t versionMinor;
    uint32_t modes;                // kModeRGB | kModeRGB48
    int32_t targetChannels;        // enabled only with this many target channels
    const char* enableCondition;   // the condition above, as text
    const char* classId;           // scripting class and event id
    int32_t terminologyId;         // id of the terminology data
    const char* suiteName;         // scripting suite
    const char* eventDescription;  // description of each filter's event
    const char* eventParameters;   // what each event takes
    FilterCase cases[7];
};

// clang-format off
inline constexpr PluginDescription kPluginDescription = {
    "filter", "Kestrova", 4, 0, kModeRGB | kModeRGB48, 3,
    "mode in (RGB, RGB48) && targetChannels == 3",
    "sdk1", 16000, "Kestrova", "Kestrova Filter Plug-in", "an image reference, nothing else",
    {
        { "flat image",                              kStraightData, kStraightData, 7 },
        { "flat image with selection",               kStraightData, kStraightData, 15 },
        { "floating selection",                      kStraightData, kStraightData, 15 },
        { "editable transparency",                   kStraightData, kStraightData, 7 },
        { "editable transparency with selection",    kStraightData, kStraightData, 15 },
        { "protected transparency",                  kStraightData, kStraightData, 7 },
        { "protected transparency with selection",   kStraightData, kStraightData, 15 },
    },
};
// clang-format on

// The lines of the About box.
inline constexpr const char* kAboutLines[] = {
    "Kestrova Plugins, " KV_VERSION,
    "A 16-bit version of the Kestrova plug-in",
    "Home page: https://kvfilters.example.org",
    "Sources and issues: https://kvfilters.example.org/source",
};

// Caption under which the About box is shown.
inline constexpr const char* kAboutCaption = "About Kestrova Plugins";

// Whether a host image of that depth (bits per sample) and target channel
// count can run the module's filters.
bool filterEnabled(int32_t depth, int32_t targetChannels);

}  // namespace kv
