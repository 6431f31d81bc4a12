/*
 * Builds, as strings in memory, the configuration and the web page that show a tile pyramid in one
 * of four viewers. viewerPage picks a builder by plan.viewer; the builder writes the plan's levels
 * into the JSON or XML its viewer reads and hands page() the script that starts the viewer. The
 * sizes and paths go to config.json, which the page fetches when it opens, so index.html varies
 * only with the viewer and the title. The paths in these strings must agree with tilePath and with
 * the targets in the script tables that viewerScripts returns.
 */
#include "kvfilters/tiles/viewer_pages.h"

#include <cmath>
#include <cstdio>
#include <numbers>

namespace kv::tiles {
namespace {

// clang-format off
constexpr ScriptFile kPannellumFiles[] = {
    {"pannellum/build/pannellum.js",  "viewer/pannellum.js"},
    {"pannellum/build/pannellum.css", "viewer/pannellum.css"},
};
// The target is the script path that marzipanoPage puts in the page's head; change both together.
constexpr ScriptFile kMarzipanoFiles[] = {
    {"marzipano/dist/marzipano.js", "viewer/marzipano.js"},
};
// The targets are renamed because several sources share the name index.module.js and would
// overwrite one another in the one viewer folder. The import map in sphereViewerPage names these
// targets, except three.core.js: three.module.js imports that one by relative path, so the two
// must stay side by side.
constexpr ScriptFile kSphereViewerFiles[] = {
    {"three/build/three.module.js",                               "viewer/three.module.js"},
    {"three/build/three.core.js",                                 "viewer/three.core.js"},
    {"@photo-sphere-viewer/core/index.module.js",                 "viewer/core.module.js"},
    {"@photo-sphere-viewer/core/index.css",                       "viewer/core.css"},
    {"@photo-sphere-viewer/cubemap-adapter/index.module.js",      "viewer/cubemap-adapter.module.js"},
    {"@photo-sphere-viewer/cubemap-tiles-adapter/index.module.js", "viewer/cubemap-tiles-adapter.module.js"},
};
// The images entry is a folder, copied whole; deepZoomPage points the viewer's prefixUrl at its
// target.
constexpr ScriptFile kDeepZoomFiles[] = {
    {"openseadragon/build/openseadragon/openseadragon.min.js", "viewer/openseadragon.min.js"},
    {"openseadragon/build/openseadragon/images",               "viewer/images", true},
};
// clang-format on

std::string number(double value) {
    // Ten significant digits without trailing zeros: 100.0 gives "100" and 0.25 gives "0.25". The
    // longest such text, with sign and exponent, is under 20 characters, so 40 are enough.
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// Works character by character into a new string, so the ampersands it adds are not escaped a
// second time. The apostrophe passes unchanged, which is fine for the title's use as element text.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The page around a viewer: a window-filling element, the view the address
// asks for (GPano conventions), the configuration read from config.json.
std::string page(const std::string& title, const std::string& head, const std::string& script,
                 bool module) {
    // The caller's script lands inside the fetch callback, so it can use `config`, `view` and the
    // two helper functions by name; renaming one of them breaks the builders' scripts. Only the
    // title is escaped: head and script go in as they are. viewOf accepts just the keys that
    // config.view already has, so unknown parts of the address are ignored. verticalFov in
    // numbers: 90 degrees across a window twice as wide as high gives 2 * atan(tan(45) / 2), about
    // 53.1 degrees.
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>" +
           escaped(title) + "</title>\n<link rel=\"icon\" href=\"data:,\">\n" + head +
           "<style>html, body, #pano { margin: 0; width: 100%; height: 100%; overflow: hidden; "
           "background: #000; }</style>\n</head>\n<body>\n<div id=\"pano\"></div>\n"
           "<script" +
           std::string(module ? " type=\"module\"" : "") +
           ">\n"
           "// The view of the address (#yaw=..&pitch=..&hfov=.., degrees: yaw to the right,\n"
           "// pitch up, horizontal field of view) over the configuration's.\n"
           "function viewOf(config) {\n"
           "  const view = Object.assign({}, config.view);\n"
           "  for (const part of location.hash.replace(/^#/, '').split('&')) {\n"
           "    const [key, value] = part.split('=');\n"
           "    if (key in view && isFinite(parseFloat(value))) view[key] = parseFloat(value);\n"
           "  }\n"
           "  return view;\n"
           "}\n"
           "// The vertical field of view of a horizontal one in the element's shape.\n"
           "function verticalFov(hfov, element) {\n"
           "  const aspect = element.clientWidth / Math.max(1, element.clientHeight);\n"
           "  return 2 * Math.atan(Math.tan(hfov * Math.PI / 360) / aspect) * 180 / Math.PI;\n"
           "}\n"
           "fetch('config.json').then((response) => response.json()).then((config) => {\n"
           "  const view = viewOf(config);\n" +
           script + "});\n</script>\n</body>\n</html>\n";
}

// Gives one JSON member without outer braces or a comma, for the caller to place in its object.
// The defaults give yaw 0, pitch 0 and hfov 100. The three keys are also the ones the address may
// override, as viewOf looks them up here.
std::string viewJson(const InitialView& v) {
    return "\"view\": {\"yaw\": " + number(v.yaw) + ", \"pitch\": " + number(v.pitch) +
           ", \"hfov\": " + number(v.hfov) + "}";
}

// Describes only the largest level: pannellum works out the smaller ones by halving, so maxLevel 4
// with cubeResolution 4096 stands for faces of 512, 1024, 2048 and 4096. In the path pattern %l is
// the level, %s the face letter, %y the row and %x the column, the order tilePath uses.
std::vector<PageFile> pannellumPage(const TilePlan& plan, const InitialView& view,
                                    const std::string& ext, const std::string& title) {
    // Levels run from smallest to largest, so the last is the full size. The plan must have at
    // least one level, as back() on an empty vector is undefined.
    const Level& top = plan.levels.back();
    std::string config = "{\n  " + viewJson(view) +
                         ",\n  \"type\": \"multires\",\n  \"autoLoad\": true,\n"
                         "  \"minHfov\": 5,\n  \"maxHfov\": 150,\n"
                         "  \"multiRes\": {\n    \"basePath\": \"tiles\",\n"
                         "    \"path\": \"/%l/%s%y_%x\",\n    \"fallbackPath\": \"/fallback/%s\",\n"
                         "    \"extension\": \"" +
                         ext + "\",\n    \"tileResolution\": " + std::to_string(top.tileSize) +
                         ",\n    \"maxLevel\": " + std::to_string(top.number) +
                         ",\n    \"cubeResolution\": " + std::to_string(top.size) + "\n  }\n}\n";
    // pannellum reads its start from the top-level yaw, pitch and hfov, so the view, with the
    // address's changes, is copied there. No conversion is needed, since its conventions are those
    // of InitialView.
    const std::string script =
        "  config.yaw = view.yaw;\n  config.pitch = view.pitch;\n  config.hfov = view.hfov;\n"
        "  window.viewer = pannellum.viewer('pano', config);\n";
    return {{"config.json", config},
            {"index.html", page(title,
                                "<link rel=\"stylesheet\" href=\"viewer/pannellum.css\">\n"
                                "<script src=\"viewer/pannellum.js\"></script>\n",
                                script, false)}};
}

std::vector<PageFile> marzipanoPage(const TilePlan& plan, const InitialView& view,
                                    const std::string& ext, const std::string& title) {
    // The preview comes first, as a level of a single tile that covers the face. Marzipano uses a
    // level's position in this list as {z} and takes position 0 from the preview image, so this
    // entry also makes the plan's levels, numbered from 1, match their folders.
    std::string levels = "    {\"tileSize\": " + std::to_string(plan.lowSize) +
                         ", \"size\": " + std::to_string(plan.lowSize) +
                         ", \"fallbackOnly\": true}";
    // Each entry can begin with a comma because the preview's entry is already in the string.
    for (const Level& level : plan.levels)
        levels += ",\n    {\"tileSize\": " + std::to_string(level.tileSize) +
                  ", \"size\": " + std::to_string(level.size) + "}";
    // `faceSize` is for the page's own script, which limits the zoom to a resolution of four times
    // the face and the vertical field of view to 170 degrees. The script converts the view to
    // radians, so a pitch of 10 up becomes about -0.175. Its face order bdflru must stay the order
    // in which the preview image stacks the faces.
    std::string config =
        "{\n  " + viewJson(view) + ",\n  \"faceSize\": " + std::to_string(plan.faceSize) +
        ",\n  \"tiles\": \"tiles/{z}/{f}/{y}/{x}." + ext + "\",\n  \"preview\": \"tiles/preview." +
        ext + "\",\n  \"levels\": [\n" + levels + "\n  ]\n}\n";
    // Marzipano's pitch is positive downwards and its field of view vertical.
    const std::string script =
        "  const element = document.getElementById('pano');\n"
        "  const viewer = new Marzipano.Viewer(element);\n"
        "  const source = Marzipano.ImageUrlSource.fromString(config.tiles,\n"
        "      {cubeMapPreviewUrl: config.preview, cubeMapPreviewFaceOrder: 'bdflru'});\n"
        "  const geometry = new Marzipano.CubeGeometry(config.levels);\n"
        "  const limiter = Marzipano.RectilinearView.limit.traditional(\n"
        "      4 * config.faceSize, 170 * Math.PI / 180);\n"
        "  const params = {yaw: view.yaw * Math.PI / 180, pitch: -view.pitch * Math.PI / 180,\n"
        "      fov: verticalFov(view.hfov, element) * Math.PI / 180};\n"
        "  const rectilinear = new Marzipano.RectilinearView(params, limiter);\n"
        "  const scene = viewer.createScene({source: source, geometry: geometry,\n"
        "      view: rectilinear, pinFirstLevel: true});\n"
        "  scene.switchTo();\n"
        "  window.viewer = viewer;\n";
    return {{"config.json", config},
            {"index.html",
             page(title, "<script src=\"viewer/marzipano.js\"></script>\n", script, false)}};
}

// Writes the configuration for the cube tiles adapter and a page whose script is an ES module.
// Unlike in the other builders, the finished page is changed once more, to add the imports.
std::vector<PageFile> sphereViewerPage(const TilePlan& plan, const InitialView& view,
                                       const std::string& ext, const std::string& title) {
    std::string levels;
    // The adapter passes tileUrl a level's position in this list, so the order must follow the
    // plan's. Faces are square, so the column count serves as nbTiles for both directions.
    for (const Level& level : plan.levels)
        levels += std::string(levels.empty() ? "" : ",\n") +
                  "    {\"faceSize\": " + std::to_string(level.size) +
                  ", \"nbTiles\": " + std::to_string(level.columns) + "}";
    // The placeholders in braces are filled in by the page's own script, not by the viewer. The
    // zoom in numbers: a vertical field of view of 53.1 degrees gives (150 - 53.1) / (150 - 5) *
    // 100, about 66.8. A field of view outside 5 to 150 would leave the scale, hence the clamp to
    // 0 and 100 in the script.
    std::string config =
        "{\n  " + viewJson(view) + ",\n  \"tiles\": \"tiles/{level}/{face}_{row}_{col}." + ext +
        "\",\n  \"base\": \"tiles/base/{face}." + ext +
        "\",\n  \"minFov\": 5,\n  \"maxFov\": 150,\n  \"levels\": [\n" + levels + "\n  ]\n}\n";
    // Its zoom level runs from maxFov (0) to minFov (100) of vertical field of view.
    const std::string script =
        "  const element = document.getElementById('pano');\n"
        "  const vfov = verticalFov(view.hfov, element);\n"
        "  const zoom = (config.maxFov - vfov) / (config.maxFov - config.minFov) * 100;\n"
        "  const base = {};\n"
        "  for (const face of ['left', 'front', 'right', 'back', 'top', 'bottom'])\n"
        "    base[face] = config.base.replace('{face}', face);\n"
        "  window.viewer = new Viewer({\n"
        "    container: element,\n"
        "    adapter: CubemapTilesAdapter,\n"
        "    panorama: {\n"
        "      levels: config.levels,\n"
        "      baseUrl: base,\n"
        "      tileUrl: (face, col, row, level) => config.tiles.replace('{level}', level)\n"
        "          .replace('{face}', face).replace('{row}', row).replace('{col}', col),\n"
        "    },\n"
        "    defaultYaw: view.yaw + 'deg',\n"
        "    defaultPitch: view.pitch + 'deg',\n"
        "    minFov: config.minFov,\n"
        "    maxFov: config.maxFov,\n"
        "    defaultZoomLvl: Math.min(100, Math.max(0, zoom)),\n"
        "    navbar: false,\n"
        "    loadingImg: null,\n"
        "  });\n";
    // A browser cannot resolve bare package names by itself, so the map ties each to a copied
    // file. It stands in the head because it must come before the module script that relies on it.
    // The page does not import three and cubemap-adapter itself; the packages import them from one
    // another.
    const std::string head =
        "<link rel=\"stylesheet\" href=\"viewer/core.css\">\n"
        "<script type=\"importmap\">\n{\"imports\": {\n"
        "  \"three\": \"./viewer/three.module.js\",\n"
        "  \"@photo-sphere-viewer/core\": \"./viewer/core.module.js\",\n"
        "  \"@photo-sphere-viewer/cubemap-adapter\": \"./viewer/cubemap-adapter.module.js\",\n"
        "  \"@photo-sphere-viewer/cubemap-tiles-adapter\": "
        "\"./viewer/cubemap-tiles-adapter.module.js\"\n"
        "}}\n</script>\n";
    const std::string imports =
        "import { Viewer } from '@photo-sphere-viewer/core';\n"
        "import { CubemapTilesAdapter } from '@photo-sphere-viewer/cubemap-tiles-adapter';\n";
    std::string html = page(title, head, script, true);
    // Static imports are allowed only at the top level of a module, while page() puts the script
    // inside a callback, so they are inserted right after the module's opening tag. The marker
    // must equal what page() writes for a module, or find() gives npos and the insertion goes
    // astray. The title cannot match it first, because its quotes and angle brackets are escaped.
    const std::string marker = "<script type=\"module\">\n";
    html.insert(html.find(marker) + marker.size(), imports);
    return {{"config.json", config}, {"index.html", html}};
}

// Takes no initial view: the configuration's `view` is empty, so viewOf finds no key to override
// and the address has no effect.
std::vector<PageFile> deepZoomPage(const TilePlan& plan, const std::string& ext,
                                   const std::string& title) {
    const Level& top = plan.levels.back();
    // The descriptor gives the full image's size, and the viewer derives the levels from it by
    // halving. By the DeepZoom convention the tiles of tiles.dzi lie in tiles_files, the folder
    // tilePath writes, so the two names belong together.
    const std::string dzi =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Image xmlns=\"http://schemas.microsoft.com/deepzoom/2008\" Format=\"" +
        ext + "\" Overlap=\"" + std::to_string(top.overlap) + "\" TileSize=\"" +
        std::to_string(top.tileSize) + "\">\n  <Size Width=\"" + std::to_string(plan.width) +
        "\" Height=\"" + std::to_string(plan.height) + "\"/>\n</Image>\n";
    const std::string config = "{\n  \"view\": {},\n  \"tileSources\": \"tiles.dzi\"\n}\n";
    const std::string script =
        "  window.viewer = OpenSeadragon({id: 'pano', prefixUrl: 'viewer/images/',\n"
        "      tileSources: config.tileSources, showNavigationControl: false});\n";
    return {{"tiles.dzi", dzi},
            {"config.json", config},
            {"index.html", page(title, "<script src=\"viewer/openseadragon.min.js\"></script>\n",
                                script, false)}};
}

}  // namespace

// The spans point at constant tables with static storage, so they stay valid for the whole run.
std::span<const ScriptFile> viewerScripts(Viewer viewer) {
    switch (viewer) {
        case Viewer::pannellum:
            return kPannellumFiles;
        case Viewer::marzipano:
            return kMarzipanoFiles;
        case Viewer::photoSphereViewer:
            return kSphereViewerFiles;
        case Viewer::deepZoom:
            return kDeepZoomFiles;
    }
    // Reached only by a value that is none of the enumerators; the caller then gets an empty span.
    return {};
}

// Every builder but the flat one reads the view. The extension goes into the tile paths and must
// be the one the tiles were stored with.
std::vector<PageFile> viewerPage(const TilePlan& plan, const InitialView& view,
                                 const std::string& extension, const std::string& title) {
    switch (plan.viewer) {
        case Viewer::pannellum:
            return pannellumPage(plan, view, extension, title);
        case Viewer::marzipano:
            return marzipanoPage(plan, view, extension, title);
        case Viewer::photoSphereViewer:
            return sphereViewerPage(plan, view, extension, title);
        case Viewer::deepZoom:
            return deepZoomPage(plan, extension, title);
    }
    return {};
}

}  // namespace kv::tiles
