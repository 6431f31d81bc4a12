// kvfilters host: a host image editor on the command line. It loads the
// plug-in module, holds IN in planes as a host does, runs one filter of the
// module through its entry point with the selectors in a host's order, and
// writes the image as the filter left it to OUT.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "commands/alpha_channel.h"
#include "cli/commands.h"
#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/core/services.h"
#include "kvfilters/host/filter_dispatch.h"
#include "kvfilters/host/plane_copy.h"
#include "kvfilters/host/plugin_glue.h"
#include "kvfilters/host/plugin_table.h"
#include "kvfilters/host/prefs_store.h"
#include "kvfilters/host/tool_dialogs.h"
#include "kvfilters/io/image_io.h"
#include "kvfilters/platform/interrupt.h"
#include "kvfilters/platform/host_paths.h"
#include "kvfilters/platform/plugin_host.h"
#include "kvfilters/platform/plugin_module.h"

namespace kv::cli {
namespace {

constexpr const char* kModuleVariable = "KVFILTERS_MODULE";
constexpr int32_t kDefaultTile = 256;

std::string filterNames(const char* lastJoin) {
    std::string names;
    const std::size_t count = std::size(kPluginFilters);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) names += i + 1 == count ? lastJoin : ", ";
        names += filterWord(kPluginFilters[i]);
    }
    return names;
}

// "WxH" with sides from 0: a host that sends 0 is what the module must refuse.
bool getTile(const Arguments& args, int32_t* width, int32_t* height) {
    const char* text = args.value("tile");
    if (!text) return true;
    const std::string_view all = text;
    const std::size_t x = all.find_first_of("xX");
    if (x == std::string_view::npos) {
        reportBadValue("--tile", "WxH", all);
        return false;
    }
    return parseInt("--tile", all.substr(0, x), 0, kMaxImageDimension, width) &&
           parseInt("--tile", all.substr(x + 1), 0, kMaxImageDimension, height);
}

bool isFile(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string()
                                      : path.substr(0, std::max<std::size_t>(slash, 1));
}

// A module named without a folder would be looked for in the current one,
// whatever file someone left there, and its constructors run at loading.
bool namedWithFolder(const std::string& path, const char* where) {
    if (path.find('/') != std::string::npos) return true;
    errorBox(
        "cannot load the plug-in module '%s' given by %s: a module is named with its folder "
        "(such as ./%s), never looked for in the current folder",
        path.c_str(), where, path.c_str());
    return false;
}

// --module, else $KVFILTERS_MODULE, else beside this program, else where an
// installation puts it. Empty after reporting when none is found.
std::string modulePath(const Arguments& args) {
    if (const char* given = args.value("module"))
        return namedWithFolder(given, "--module") ? given : std::string();
    if (const char* variable = std::getenv(kModuleVariable); variable && *variable)
        return namedWithFolder(variable, "$KVFILTERS_MODULE") ? variable : std::string();
    const std::string folder = folderOf(hostProgramPath());
    const std::string installed = KV_MODULE_INSTALL_DIR "/" KV_MODULE_FILE_NAME;
    if (!folder.empty()) {
        const std::string beside = folder + "/" + KV_MODULE_FILE_NAME;
        const std::string relative = folder + "/" KV_MODULE_FROM_BINDIR "/" KV_MODULE_FILE_NAME;
        if (isFile(beside)) return beside;
        if (isFile(relative)) return relative;
    }
    if (isFile(installed)) return installed;
    errorBox(
        "cannot find the plug-in module %s beside this program nor in %s (give it with "
        "--module or $%s)",
        KV_MODULE_FILE_NAME, KV_MODULE_INSTALL_DIR, kModuleVariable);
    return {};
}

// A sample of the loaded file as a host sample of depth 8 or 16 (0..32768).
uint16_t hostSample(const unsigned char* p, int32_t bytesPerSample, int32_t depth) {
    if (bytesPerSample == 1) {
        return depth == 8 ? p[0] : toHostScale16(p[0] * 257u);
    }
    uint32_t full;
    if (bytesPerSample == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        full = v;
    } else {
        float v;
        std::memcpy(&v, p, 4);
        const double clamped = std::isnan(v) ? 0.0 : std::clamp(double(v), 0.0, 1.0);
        full = static_cast<uint32_t>(std::lround(clamped * 65535.0));
    }
    return depth == 8 ? static_cast<uint16_t>((full + 128) / 257) : toHostScale16(full);
}

// The host's image of the file: three planes, and with layer a transparency
// plane from the file's alpha (opaque where it has none).
HostImage toHostImage(const ImageRecord& file, bool layer, int32_t depth) {
    const PixelLayout& layout = *findPixelLayout(file.bitsPerPixel);
    HostImage image(file.width, file.height, layer ? 4 : 3, depth);
    const int32_t sampleBytes = layout.bytesPerSample;
    const uint16_t opaque = depth == 8 ? 255 : uint16_t(kHostFull16);
    for (int32_t y = 0; y < file.height; ++y) {
        const unsigned char* row = *file.data + int64_t{y} * file.bytesPerLine;
        for (int32_t p = 0; p < int32_t(image.planes.size()); ++p) {
            uint16_t* plane = &image.at(p, 0, y);
            if (p == 3 && !hasAlpha(layout)) {
                std::fill(plane, plane + file.width, opaque);
                continue;
            }
            const unsigned char* sample = row + (p == 3 ? 0 : layout.alphaOffset + p * sampleBytes);
            for (int32_t x = 0; x < file.width; ++x, sample += layout.bytesPerPixel)
                plane[x] = hostSample(sample, sampleBytes, depth);
        }
    }
    return image;
}

// The host's image as a file image of its depth (16-bit samples rescaled to
// 0..65535), alpha first when it has a transparency plane.
int fromHostImage(const HostImage& image, LoadedImage* file) {
    const bool layer = image.planes.size() >= 4;
    const int32_t bits = (layer ? 4 : 3) * image.depth;
    if (allocatePixels(file, image.width, image.height, bits) != 0) return -1;
    const PixelLayout& layout = *findPixelLayout(bits);
    for (int32_t y = 0; y < image.height; ++y) {
        unsigned char* row = file->pixels() + int64_t{y} * file->record.bytesPerLine;
        for (int32_t k = 0; k < layout.samplesPerPixel; ++k) {
            // Channel k of the file: alpha (plane 3) first when there is one.
            const std::size_t p = std::size_t(layer ? (k == 0 ? 3 : k - 1) : k);
            const uint16_t* plane = image.planes[p].data() + std::size_t(y) * image.width;
            unsigned char* sample = row + k * layout.bytesPerSample;
            for (int32_t x = 0; x < image.width; ++x, sample += layout.bytesPerPixel) {
                if (image.depth == 8) {
                    *sample = static_cast<unsigned char>(plane[x]);
                } else {
                    const uint16_t full = toFullScale16(plane[x]);
                    std::memcpy(sample, &full, 2);
                }
            }
        }
    }
    return 0;
}

}  // namespace

const char* hostDetails() {
    static const std::string text = [] {
        std::string t = "Filters (FILTER):\n";
        for (const PluginFilter& filter : kPluginFilters) {
            const std::string word = filterWord(filter);
            char line[128];
            std::snprintf(line, sizeof line, "  %-10s %-13s the tool of 'kvfilters %s'\n",
                          word.c_str(), filter.menuName, filter.commandName);
            t += line;
        }
        t += "With --gui the filter's option dialog opens in a window and what it confirms\n"
             "is stored; without it each filter runs with the options stored in the\n"
             "settings file ('kvfilters settings path' and 'show'), the defaults for a\n"
             "filter that has none stored; insert and extract take the image's size for\n"
             "the side it stands for. Its general preferences decide what\n"
             "becomes of a result of another size: centred into the image (cut, or framed\n"
             "with black), and, when set, saved whole as <resultFile><kind>.<n>.psd.\n"
             "The host holds IN in planes (16-bit samples on the scale 0..32768; with\n"
             "--layer a transparency plane, which the filters leave as it is, else IN's\n"
             "alpha is dropped), serves them in tiles, writes the image as the filter left\n"
             "it to OUT (IN's size, --depth bits, alpha with --layer) and prints the\n"
             "filter's result code in words. The module is\n"
             "--module, else $KVFILTERS_MODULE, else " KV_MODULE_FILE_NAME
             " beside this program or\n"
             "installed under " KV_MODULE_FROM_BINDIR " from it, else in " KV_MODULE_INSTALL_DIR
             ";\n"
             "--module and $KVFILTERS_MODULE name it with its folder (./" KV_MODULE_FILE_NAME
             ", not " KV_MODULE_FILE_NAME ").";
        return t;
    }();
    return text.c_str();
}

int runHost(const Invocation& call) {
    const Arguments& args = call.args;
    const std::string& name = args.positionals()[0];
    const char* in = args.positionals()[1].c_str();
    const char* out = args.positionals()[2].c_str();
    const PluginFilter* filter = findPluginFilter(name);
    if (!filter) {
        reportBadValue("FILTER", filterNames(" or "), name);
        return kExitBadInput;
    }
    HostSettings settings;
    settings.tileWidth = settings.tileHeight = kDefaultTile;
    int32_t depth = 0;
    if (!getTile(args, &settings.tileWidth, &settings.tileHeight) ||
        !args.getInt("depth", 8, 16, &depth))
        return kExitBadInput;
    if (depth != 0 && depth != 8 && depth != 16) {
        reportBadValue("--depth", "8 or 16", args.value("depth"));
        return kExitBadInput;
    }
    const bool layer = args.given("layer");
    const bool quiet = args.given("quiet");
    if (checkOutputPath(out) != 0 || (layer && checkAlphaWritable(out) != 0)) return kExitBadInput;

    const std::string path = modulePath(args);
    if (path.empty()) return kExitBadInput;
    const std::unique_ptr<PluginModule> module = PluginModule::load(path);
    if (!module) return kExitBadInput;
    const FilterEntryPoint entry = module->entryPoint(filter->entryPoint);
    if (!entry) return kExitBadInput;

    LoadedImage source;
    if (readImage(in, &source) != 0 ||
        checkOutputSize(out, source.record.width, source.record.height) != 0)
        return kExitBadInput;
    const PixelLayout& layout = *findPixelLayout(source.record.bitsPerPixel);
    if (depth == 0) depth = layout.bytesPerSample == 1 ? 8 : 16;
    // The host's images are RGB with three target channels, where every filter is enabled.
    if (!filterEnabled(depth, 3)) {
        errorBox("%s is not enabled for images of %d bits per sample", filter->menuName, depth);
        return kExitBadInput;
    }
    HostImage image;
    try {
        image = toHostImage(source.record, layer, depth);
    } catch (const std::bad_alloc&) {
        errorBox("not enough memory to hold '%s' in planes", in);
        return kExitToolFailed;
    }
    // The host's planes are the image from here on; only the profile is kept.
    const std::vector<unsigned char> profile = source.icc;
    source.reset();

    const bool about = args.given("about");
    settings.displayMessage = [about](const char* caption, const char* text) {
        if (std::strcmp(caption, kAboutCaption) != 0)
            errorBox("%s", text);
        else if (about)
            std::printf("%s\n", text);
    };
    settings.progress = [](int32_t command, const char* text) {
        return progressWindow(command, text);
    };
    settings.cancelled = [] { return interruptRequested(); };
    // The module's buffers come from the memory the command line's limits
    // allow, as its own images do.
    settings.allocationAllowed = [](int64_t size) { return size <= imageLimits().maxBytes; };

    // With --gui the module's dialogs open in our windows, on the module's
    // records; without it each filter runs with its stored options.
    if (args.given("gui")) {
        settings.dialog = [](void* described) {
            const auto* dialog = static_cast<const PluginDialogRequest*>(described);
            TransformRequest* const request = currentRequest;
            GeneralPrefs* const prefs = spref;
            currentRequest = dialog->request;
            spref = dialog->prefs;
            const int32_t confirmed = toolDialog(dialog->tool, dialog->options);
            currentRequest = request;
            spref = prefs;
            return confirmed;
        };
    } else if (!quiet) {
        errorBox("note: without --gui %s runs with the options stored in %s", filter->menuName,
                 prefsFileName().c_str());
    }
    PluginHost host(&image, std::move(settings));
    int16_t code = host.call(entry, kSelectorAbout);
    if (code == kResultNoError) code = host.run(entry, false);
    if (code == kResultNoError && args.given("repeat")) code = host.run(entry, true);
    if (code != kResultNoError) {
        const char* constant = resultCodeName(code);
        errorBox("%s: %s (result %d%s%s)", filter->menuName, resultCodeText(code), code,
                 constant ? ", " : "", constant ? constant : "");
        return code == kResultUserCancelled ? kExitInterrupted : kExitToolFailed;
    }

    LoadedImage result;
    if (fromHostImage(image, &result) != 0) return kExitToolFailed;
    result.setIccProfile(profile.data(), profile.size());
    if (writeImage(out, &result.record) != 0) return kExitToolFailed;
    if (!quiet) std::printf("%s: %s (result 0)\n", filter->menuName, resultCodeText(code));
    return kExitOk;
}

}  // namespace kv::cli
