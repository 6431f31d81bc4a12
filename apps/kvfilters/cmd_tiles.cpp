// kvfilters tiles: a panorama as the multi-resolution tiles of a web viewer,
// with the viewer's configuration, its scripts and a page that shows it.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "kvfilters/commands.h"
#include "kvfilters/core/services.h"
#include "kvfilters/interrupt.h"
#include "kvfilters/options.h"
#include "kvfilters/tiles/pyramids.h"
#include "kvfilters/tiles/viewer_pages.h"
#include "kvfilters/web_files.h"

namespace kv::cli {
namespace {

// Used when --quality is not given; the option itself takes 1 to 100.
constexpr int32_t kDefaultQuality = 85;

// The resampling of the tiles: the options', with an anti-aliasing filter
// (aa-triangle) unless -i names another.
bool parseTileResampling(const Arguments& args, tiles::Resampling* out) {
    ResamplingOptions options;
    if (!parseResamplingOptions(args, &options)) return false;
    TransformRequest request{};
    applyResamplingOptions(options, &request);
    out->interpolator = args.given("interpolator") ? options.interpolator : 9;
    out->gamma = options.gamma;
    return true;
}

}  // namespace

// The helper above is local to this file; this wrapper gives other files the same default filter.
bool parseTileResamplingOptions(const Arguments& args, tiles::Resampling* out) {
    return parseTileResampling(args, out);
}

// Reports progress through the command's bar; false once Ctrl-C or the bar
// says stop.
bool reportTileProgress(int64_t done, int64_t total) {
    char text[16];
    // Whole percent, rounded down: 3 of 8 tiles gives 300 / 8 = 37, and 100 appears only once done
    // reaches total. A total of 0 counts as finished, which also avoids dividing by zero.
    std::snprintf(text, sizeof text, "%d", int(total > 0 ? done * 100 / total : 100));
    // The bar is updated first, so it moves even on the call that finds an interrupt pending.
    return progressWindow(1, text) != 0 && !interruptRequested();
}

const char* tilesDetails() {
    // Built on the first call and kept for the life of the program, so the pointer returned below
    // stays valid.
    static const std::string text = [] {
        std::string t =
            "Renders PANO, an equirectangular panorama (placed on the sphere by its GPano\n"
            "crop tags), into DIR as the tile pyramid of a web viewer, each level from\n"
            "the full panorama through the anti-aliased engine, with the viewer's\n"
            "configuration (config.json; the initial view from the GPano tags), its\n"
            "scripts and index.html. Serve DIR over http (browsers refuse WebGL from\n"
            "file URLs); index.html#yaw=30&pitch=-10&hfov=90 opens another view.\n"
            "DIR must not exist or be empty; it appears whole or not at all.\n"
            "Viewers (--viewer):\n";
        for (const tiles::ViewerInfo& v : tiles::viewerTable()) {
            char line[160];
            // The temporary string made from lowNote lives until snprintf returns, which is long
            // enough here. A row over 159 characters would be cut and lose its newline.
            std::snprintf(line, sizeof line, "  %-20s %s, tiles of %d%s%s\n", v.name,
                          v.cube ? "cube faces" : "flat DeepZoom pyramid", v.tileSize,
                          v.overlap ? " with an overlap of 1" : "",
                          v.lowNote ? (std::string(", ") + v.lowNote).c_str() : "");
            t += line;
        }
        t += "The viewers' scripts come from their npm packages, installed by\n"
             "scripts/web-viewers.sh; they are looked for in --viewers DIR, else\n"
             "$KVFILTERS_WEB_VIEWERS, else ${XDG_DATA_HOME:-~/.local/share}/kvfilters/\n"
             "web-viewers, /usr/local/share/kvfilters/web-viewers and\n"
             "/usr/share/kvfilters/web-viewers.";
        return t;
    }();
    return text.c_str();
}

// Options, scripts, target folder, panorama and plan are settled before the first tile is
// rendered, and a refusal among them gives kExitBadInput. A failure from the rendering on gives
// kExitToolFailed.
int runTiles(const Invocation& call) {
    const Arguments& args = call.args;
    const std::string pano = args.positionals()[0], dir = args.positionals()[1];
    if (!requireOption(args, "viewer")) return kExitBadInput;
    const tiles::ViewerInfo* viewer = tiles::viewerByName(args.value("viewer"));
    if (!viewer) {
        reportBadValue("--viewer", "pannellum, marzipano, photo-sphere-viewer or deepzoom",
                       args.value("viewer"));
        return kExitBadInput;
    }
    int32_t quality = kDefaultQuality;
    tiles::PlanOptions planOptions;
    tiles::Resampling resampling;
    if (!args.getInt("quality", 1, 100, &quality) ||
        !args.getInt("face-size", 1, 1 << 20, &planOptions.faceSize) ||
        !args.getInt("tile-size", 16, 8192, &planOptions.tileSize) ||
        !parseTileResampling(args, &resampling))
        return kExitBadInput;
    const TileEncoding encoding = args.given("webp") ? TileEncoding::webp : TileEncoding::jpeg;
    const std::string extension = extensionOf(encoding);

    // Looked up before the panorama is read, so missing viewer scripts end the run early instead
    // of after the rendering.
    const std::string scripts = findViewerScripts(args.value("viewers"), viewer->viewer);
    if (scripts.empty()) return kExitBadInput;
    // Each return before commit() near the end leaves this folder uncommitted; the promise that
    // DIR appears whole or not at all rests on that.
    AtomicFolder folder;
    if (folder.open(dir) != 0) return kExitBadInput;
    PanoramaFile panorama;
    if (readPanorama(pano.c_str(), &panorama) != 0) return kExitBadInput;
    // Taken now because the image is moved into source below; the panorama's placement and view
    // stay in use afterwards.
    const int32_t width = panorama.image.width(), height = panorama.image.height();
    auto plan = tiles::planTiles(viewer->viewer, panorama.placement, width, height, planOptions);
    if (!plan) {
        errorBox("%s", plan.error().message.c_str());
        return kExitBadInput;
    }
    const tiles::ImageSource source(std::move(panorama.image));

    int64_t count = 0;
    // Atomic so that the count stays right if makeTiles calls the sink from several threads.
    std::atomic<int64_t> written{0};
    // The sink holds plan, folder, encoding, quality and extension by reference, so they must
    // outlive makeTiles. An encoding error is returned before the tile is counted or written.
    const tiles::TileSink sink = [&](const tiles::TileKey& key,
                                     const Image& pixels) -> Expected<void> {
        auto bytes = encodeTile(pixels, encoding, quality);
        if (!bytes) return bytes.error();
        written += 1;
        return folder.write(tiles::tilePath(*plan, key, extension), *bytes);
    };
    progressWindow(0, "Making tiles");
    auto made =
        tiles::makeTiles(source, panorama.placement, *plan, resampling, sink, reportTileProgress);
    // Comes before the result is tested, so the bar is ended after success, failure and cancelling
    // alike.
    progressWindow(2, "");
    if (!made) {
        // A cancelled run gets no message, but it still returns the failure code and commits
        // nothing.
        if (made.error().code != ErrorCode::cancelled) errorBox("%s", made.error().message.c_str());
        return kExitToolFailed;
    }
    count = written;
    std::string title = pano;
    // Keeps what follows the last slash: shots/hall.jpg becomes hall.jpg, and a name without a
    // slash stays whole.
    if (const auto slash = title.find_last_of('/'); slash != std::string::npos)
        title = title.substr(slash + 1);
    for (const tiles::PageFile& file : tiles::viewerPage(*plan, panorama.view, extension, title)) {
        if (auto done = folder.write(file.path, file.text); !done) {
            errorBox("%s", done.error().message.c_str());
            return kExitToolFailed;
        }
    }
    for (const tiles::ScriptFile& file : tiles::viewerScripts(viewer->viewer)) {
        if (auto done = folder.copy(scripts + "/node_modules/" + file.from, file.to, file.folder);
            !done) {
            errorBox("%s", done.error().message.c_str());
            return kExitToolFailed;
        }
    }
    if (folder.commit() != 0) return kExitToolFailed;
    // The summary takes the last level as the largest, so the plan must list its levels in rising
    // size and have at least one.
    const tiles::Level& top = plan->levels.back();
    std::printf("%s: %s, %zu levels, %" PRId64 " tiles, largest level %d x %d in tiles of %d\n",
                dir.c_str(), viewer->name, plan->levels.size(), count, top.size, top.height,
                top.tileSize);
    return kExitOk;
}

}  // namespace kv::cli
