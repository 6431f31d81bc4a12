// kvfilters cube: the six faces of an equirectangular panorama, and with
// --to-equirect the panorama of six faces.
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>

#include "kvfilters/commands.h"
#include "kvfilters/core/services.h"
#include "kvfilters/metadata.h"
#include "kvfilters/tiles/cube_faces.h"
#include "kvfilters/web_files.h"

namespace kv::cli {
namespace {

namespace fs = std::filesystem;

// The extensions a face may have, in the order they are looked for.
constexpr const char* kFaceExtensions[] = {"jpg", "jpeg", "png", "tif", "tiff", "psd"};

// --layout faces|strip|sheet: 0 for six files.
bool getLayout(const Arguments& args, int* layout) {
    const char* text = args.value("layout");
    // The comma expression stores the number, then returns true. No --layout counts as faces.
    if (!text || std::strcmp(text, "faces") == 0) return *layout = 0, true;
    if (std::strcmp(text, "strip") == 0) return *layout = 1, true;
    if (std::strcmp(text, "sheet") == 0) return *layout = 2, true;
    reportBadValue("--layout", "faces, strip or sheet", text);
    return false;
}

// Meant for 1 and 2 only; callers handle 0, the six separate files, before coming here.
tiles::CubeLayout layoutOf(int layout) {
    return layout == 1 ? tiles::CubeLayout::strip : tiles::CubeLayout::sheet;
}

// The name of a face's file without its extension.
std::string faceName(const tiles::FaceInfo& face, bool letters) {
    return letters ? std::string(1, face.letter) : std::string(face.name);
}

// The file in dir named stem with one of the readable extensions, or empty.
std::string findFile(const std::string& dir, const std::string& stem) {
    // The error_code overload returns false for a missing or unreadable path instead of throwing.
    std::error_code error;
    for (const char* ext : kFaceExtensions) {
        const fs::path path = fs::path(dir) / (stem + "." + ext);
        // The first match wins: with front.jpg and front.png both present, the jpg is used.
        if (fs::is_regular_file(path, error)) return path.string();
    }
    return {};
}

// Looks for six separate faces first, and for a strip or sheet only if no full set exists. The
// output path is checked up front, before any image is read.
int toEquirect(const Invocation& call, const tiles::Resampling& resampling) {
    const std::string dir = call.args.positionals()[0], out = call.args.positionals()[1];
    if (checkOutputPath(out.c_str()) != 0) return kExitBadInput;
    std::array<Image, tiles::kFaceCount> faces;
    std::array<std::string, tiles::kFaceCount> paths;
    bool named = true;
    // Tries the full names, then the letters. A set counts only if all six faces are found under
    // one naming, so front.jpg beside r.jpg does not make one.
    for (bool letters : {false, true}) {
        named = true;
        for (const tiles::FaceInfo& face : tiles::faceTable()) {
            // Indexed by the face's own number, so the result does not depend on the order of the
            // table.
            paths[int(face.face)] = findFile(dir, faceName(face, letters));
            named = named && !paths[int(face.face)].empty();
        }
        if (named) break;
    }
    if (named) {
        for (int i = 0; i < tiles::kFaceCount; ++i)
            if (readImageFile(paths[std::size_t(i)].c_str(), &faces[std::size_t(i)]) != 0)
                return kExitBadInput;
    } else {
        bool found = false;
        // The strip is looked for first, and the first picture found decides: if it cannot be
        // split, the command fails without trying the sheet.
        for (int layout : {1, 2}) {
            const std::string path = findFile(dir, layout == 1 ? "strip" : "sheet");
            if (path.empty()) continue;
            Image picture;
            if (readImageFile(path.c_str(), &picture) != 0) return kExitBadInput;
            auto split = tiles::splitFaces(picture, layoutOf(layout));
            if (!split) {
                errorBox("'%s': %s", path.c_str(), split.error().message.c_str());
                return kExitBadInput;
            }
            faces = std::move(*split);
            found = true;
            break;
        }
        if (!found) {
            errorBox(
                "'%s' holds no cube faces (front.jpg ... down.jpg, f.jpg ... d.jpg, "
                "strip.jpg or sheet.jpg; also .png, .tif, .psd)",
                dir.c_str());
            return kExitBadInput;
        }
    }
    const int32_t size = faces[0].width();
    // Rounds half the width and then doubles it, so the default is even. Faces of 1000 pixels give
    // 1000 * pi / 2 = 1570.8, rounded to 1571, and a width of 3142.
    int32_t width = 2 * int32_t(std::lround(size * std::numbers::pi / 2.0));
    if (!call.args.getInt("width", 2, 1 << 20, &width)) return kExitBadInput;
    // The height is width / 2, which would lose half a pixel with an odd width.
    if (width % 2 != 0) {
        errorBox("--width: expected an even number, got '%d'", width);
        return kExitBadInput;
    }
    progressWindow(0, "Joining cube faces");
    auto panorama = tiles::facesToEquirect(faces, width, resampling);
    // Called before the result is examined, so progress ends on failure as well as success.
    progressWindow(2, "");
    if (!panorama) {
        errorBox("%s", panorama.error().message.c_str());
        // Invalid input and a failure during the work get different exit codes.
        return panorama.error().code == ErrorCode::invalid ? kExitBadInput : kExitToolFailed;
    }
    FileMetadata meta;
    // The faces cover the whole sphere, so the area is tagged as a full 360 degrees with a height
    // of half the width.
    tagEquirectangular(&meta, equirectangularArea(width, width / 2, 360.0));
    return writeImageFile(out.c_str(), *panorama, &meta) == 0 ? kExitOk : kExitToolFailed;
}

}  // namespace

const char* cubeDetails() {
    return "Renders the six faces of PANO, an equirectangular panorama (placed on the\n"
           "sphere by its GPano crop tags), into DIR: 90-degree rectilinear views looking\n"
           "front (yaw 0), right (90), back (180), left (-90), up and down, as extract\n"
           "renders them; the up face has its top towards the back, the down face towards\n"
           "the front, and neighbouring faces share their edges. --face-size defaults to\n"
           "the panorama's width / pi (its resolution at the faces' centres). --layout:\n"
           "faces (six files named front right back left up down, or f r b l u d with\n"
           "--letters), strip (strip.EXT, the six in that order side by side) or sheet\n"
           "(sheet.EXT, front right back over left up down). DIR must not exist or be\n"
           "empty; it appears whole or not at all.\n"
           "With --to-equirect, DIR OUT: the faces found in DIR (either naming, or a strip\n"
           "or sheet) back into an equirectangular panorama of --width (default pi times\n"
           "the face size).";
}

// Settles options and the output folder before the costly rendering, and commits the folder as the
// last step. With --to-equirect the positionals mean DIR and OUT instead, so that branch leaves
// before they are read as PANO and DIR.
int runCube(const Invocation& call) {
    const Arguments& args = call.args;
    tiles::Resampling resampling;
    if (!parseTileResamplingOptions(args, &resampling)) return kExitBadInput;
    if (args.given("to-equirect")) return toEquirect(call, resampling);
    const std::string pano = args.positionals()[0], dir = args.positionals()[1];
    int layout = 0;
    // Zero stands for no --face-size; the option's range starts at 1, so a user cannot enter it.
    int32_t size = 0;
    if (!getLayout(args, &layout) || !args.getInt("face-size", 1, 1 << 20, &size))
        return kExitBadInput;
    // Opened before the panorama is read, so an unusable DIR is reported without loading a large
    // image.
    AtomicFolder folder;
    if (folder.open(dir) != 0) return kExitBadInput;
    PanoramaFile panorama;
    if (readPanorama(pano.c_str(), &panorama) != 0) return kExitBadInput;
    // Uses the width of the full sphere, not of the file, so a cropped panorama gets faces of the
    // same resolution as a complete one.
    if (size == 0) size = tiles::faceSizeFor(panorama.placement.fullWidth);
    const char* type = args.value("type");
    // JPEG cannot store transparency, so a panorama with alpha defaults to png.
    const std::string ext = type ? type : panorama.image.hasAlpha() ? "png" : "jpg";
    // The check works on a file name, hence the made-up stem x. It precedes rendering, so a
    // mistyped extension costs no work.
    if (formatFromExtension("x." + ext) == FileFormat::unknown) {
        reportBadValue("--type", "jpg, png, tif or psd", ext);
        return kExitBadInput;
    }
    // Takes the pixels out of panorama; from here on only its placement may be used.
    const tiles::ImageSource source(std::move(panorama.image));
    std::array<Image, tiles::kFaceCount> faces;
    progressWindow(0, "Rendering cube faces");
    for (const tiles::FaceInfo& info : tiles::faceTable()) {
        auto face = tiles::renderFace(source, panorama.placement, info.face, size, resampling);
        if (!face) {
            // Ends the progress display before the error is shown, as this return skips the call
            // after the loop.
            progressWindow(2, "");
            errorBox("%s", face.error().message.c_str());
            return kExitToolFailed;
        }
        faces[int(info.face)] = std::move(*face);
        // A false answer stops the command; returning here leaves the folder uncommitted.
        if (!reportTileProgress(int(info.face) + 1, tiles::kFaceCount)) return kExitToolFailed;
    }
    progressWindow(2, "");
    auto write = [&](const std::string& name, const Image& image, const FileMetadata* meta) {
        const std::string path = folder.path() + "/" + name + "." + ext;
        return writeImageFile(path.c_str(), image, meta) == 0;
    };
    if (layout == 0) {
        for (const tiles::FaceInfo& info : tiles::faceTable()) {
            FileMetadata meta;
            // Each face file is tagged with its own yaw and pitch and the 90-degree view. A strip
            // or sheet shows six directions at once, so it is written without such metadata.
            tagView(&meta, ViewPose{info.yaw, info.pitch, 0.0, 90.0, true});
            if (!write(faceName(info, args.given("letters")), faces[int(info.face)], &meta))
                return kExitToolFailed;
        }
    } else {
        auto picture = tiles::joinFaces(faces, layoutOf(layout));
        if (!picture) {
            errorBox("%s", picture.error().message.c_str());
            return kExitToolFailed;
        }
        if (!write(layout == 1 ? "strip" : "sheet", *picture, nullptr)) return kExitToolFailed;
    }
    // Reached only when every file was written; a failed commit counts as a tool failure.
    return folder.commit() == 0 ? kExitOk : kExitToolFailed;
}

}  // namespace kv::cli
