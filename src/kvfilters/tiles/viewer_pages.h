// The page that shows a tile pyramid: the viewer's configuration (its JSON,
// or the DeepZoom descriptor) and an index.html that loads the viewer's own
// scripts from the output folder, so that the folder works offline on any
// static web server (browsers do not run WebGL viewers from file URLs).
//
// The initial view is given in the conventions of the GPano tags: yaw in
// degrees to the right of the panorama's centre, pitch up, horizontal field
// of view. Each configuration holds it in its viewer's own terms (pannellum:
// degrees, pitch up, horizontal field of view; marzipano: radians, pitch
// down, a vertical field of view that the page works out from the window's
// shape; photo-sphere-viewer: degrees, pitch up, a zoom level for the
// vertical field of view). The page's address may override it:
// index.html#yaw=30&pitch=-10&hfov=90, in the GPano conventions.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "kvfilters/tiles/pyramids.h"

namespace kv::tiles {

struct InitialView {
    double yaw = 0.0;     // degrees, to the right
    double pitch = 0.0;   // degrees, up
    double hfov = 100.0;  // degrees across the window
};

// A file of a viewer's npm package that the page needs: `from`, relative to
// the viewers' node_modules folder, copied to `to` in the output folder.
struct ScriptFile {
    const char* from;
    const char* to;
    bool folder = false;  // a folder copied whole
};

// The files of the viewer's packages the page loads.
std::span<const ScriptFile> viewerScripts(Viewer viewer);

// The files of the page, relative to the output folder: "config.json" (and
// "tiles.dzi" for deepzoom) and "index.html".
struct PageFile {
    std::string path;
    std::string text;
};

// extension: the tiles' (no dot); title: the page's title (HTML special
// characters are escaped).
std::vector<PageFile> viewerPage(const TilePlan& plan, const InitialView& view,
                                 const std::string& extension, const std::string& title);

}  // namespace kv::tiles
