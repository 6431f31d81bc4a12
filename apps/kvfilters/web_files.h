// What the cube and tiles commands share: the panorama read as a kv::Image
// with its place on the sphere (GPano crop tags) and its initial view, tiles
// encoded in memory (JPEG through libjpeg, WebP through libwebp), and folders
// of outputs that appear whole or not at all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvfilters/expected.h"
#include "kvfilters/image.h"
#include "kvfilters/image_io.h"
#include "kvfilters/metadata.h"
#include "kvfilters/options.h"
#include "kvfilters/tiles/block_render.h"
#include "kvfilters/tiles/panorama_source.h"
#include "kvfilters/tiles/viewer_pages.h"

namespace kv::cli {

// A panorama file in memory: image shares the loaded pixels (alpha moved
// last in place), placement says where it lies on the sphere (its GPano
// crop, else a full turn across its width centred on the horizon) and view
// what its GPano initial view tags say (InitialViewHeadingDegrees less
// PoseHeadingDegrees, InitialViewPitchDegrees, InitialHorizontalFOVDegrees;
// the defaults where they are absent).
struct PanoramaFile {
    std::shared_ptr<LoadedImage> loaded;
    Image image;
    tiles::SpherePlacement placement;
    tiles::InitialView view;
};

// Reads path (readImage); 0, or -1 after reporting.
int readPanorama(const char* path, PanoramaFile* out);

// A kv::Image as a record for writeImage (a copy, alpha moved first).
int writeImageFile(const char* path, const Image& image, const FileMetadata* meta = nullptr);

// Reads path into a kv::Image (alpha last); 0, or -1 after reporting.
int readImageFile(const char* path, Image* out);

enum class TileEncoding { jpeg, webp };
inline const char* extensionOf(TileEncoding e) {
    return e == TileEncoding::jpeg ? "jpg" : "webp";
}

// The bytes of a tile file: 8-bit samples (16-bit and float are scaled,
// float clamped to 0..1); JPEG has no alpha, so a tile with alpha is laid
// over black; WebP keeps alpha. quality 1 to 100. failed with the codec's
// reason.
Expected<std::vector<unsigned char>> encodeTile(const Image& tile, TileEncoding encoding,
                                                int32_t quality);

// A lossless WebP of an RGB or RGBA record's pixels (8-bit, or scaled to
// 8 bits), for writeImage's .webp outputs.
Expected<std::vector<unsigned char>> encodeWebpLossless(const Image& image);

// A folder that appears whole or not at all: files go into a hidden folder
// beside the target, which commit() renames to the target (an existing
// empty folder is replaced; one with files is refused before any work).
class AtomicFolder {
  public:
    ~AtomicFolder();  // removes the hidden folder unless committed
    // 0, or -1 after reporting "cannot write '<dir>': <reason>".
    int open(const std::string& target);
    const std::string& path() const { return work_; }
    // Writes bytes to path() / relative, making its folders. Safe from
    // several threads at once for different files.
    Expected<void> write(const std::string& relative,
                         const std::vector<unsigned char>& bytes) const;
    Expected<void> write(const std::string& relative, const std::string& text) const;
    // Copies a file or a folder of the viewers' install into path() / relative.
    Expected<void> copy(const std::string& from, const std::string& relative, bool folder) const;
    int commit();

  private:
    std::string target_;
    std::string work_;
    bool committed_ = false;
};

// The folder of the web viewers' npm packages (the one holding node_modules):
// option (--viewers), else $KVFILTERS_WEB_VIEWERS, else
// ${XDG_DATA_HOME:-~/.local/share}/kvfilters/web-viewers, else
// /usr/local/share/kvfilters/web-viewers, else /usr/share/kvfilters/web-viewers;
// the first that holds every file the viewer needs. Empty after reporting
// where it looked when none does.
std::string findViewerScripts(const char* option, tiles::Viewer viewer);

// The resampling options of cube and tiles (the thread count applied), with
// an anti-aliasing filter (aa-triangle) unless -i names another; false after
// reporting a bad value.
bool parseTileResamplingOptions(const Arguments& args, tiles::Resampling* out);

// A progress report through the command's bar (done of total); false once
// the bar answers cancel or Ctrl-C was pressed.
bool reportTileProgress(int64_t done, int64_t total);

}  // namespace kv::cli
