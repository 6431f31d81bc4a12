// The lens database: cameras, lenses and their calibrations, read at run time
// through liblensfun from the database's files (Debian's liblensfun-data-v1,
// or a folder of the caller's). Each LensDatabase holds its own copy; there
// is no state shared between two of them.
//
// Names. A camera or a lens is named as "MAKER MODEL": the first word of the
// maker, then the model as the database names it (any of its translations).
// As most models begin with their maker's name, the model alone names them
// too: "Canon EF 50mm f/1.8 II", "Nikon D800" and "Sony FE 24-70mm F2.8 GM"
// are all names. Case and runs of spaces do not count.
//
// The lookups from EXIF strings go through the database's own search and
// then mend what it gets wrong for real EXIF strings:
//   - a version or a variant the EXIF string does not name is not that lens:
//     "EF35mm f/1.4L USM" is not the "EF 35mm f/1.4L II USM" that the search
//     puts first on some cameras, "EF70-200mm f/4L USM" not the "IS" one
//     (words II to VI, MkII, Mark, G2, and the stabilisers IS, VR, OS, OSS,
//     VC, OIS, and STM);
//   - a zoom that cannot reach the photograph's focal length is not its lens;
//   - several different lenses left is no answer: the lookup says so and
//     names them, rather than take the first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvfilters/expected.h"
#include "kvfilters/lens/field_of_view.h"
#include "kvfilters/lens/lens_models.h"
#include "kvfilters/lens/photo_exif.h"

namespace kv {

struct CameraInfo {
    std::string maker;  // the English names where the database has them
    std::string model;
    std::string variant;
    std::string mount;
    double cropFactor = 0.0;
    const void* entry = nullptr;  // the database's record, while the database lives

    std::string name() const;  // "MAKER MODEL" as the lookups take it
};

// One lens entry: a lens calibrated on one frame (the same lens may have
// several, for several crop factors).
struct LensInfo {
    std::string maker;
    std::string model;
    std::vector<std::string> mounts;
    double minFocal = 0.0, maxFocal = 0.0;        // mm; 0 when unknown
    double minAperture = 0.0, maxAperture = 0.0;  // f-numbers; 0 when unknown
    CalibrationFrame frame;
    LensType type = LensType::unknown;
    double centreX = 0.0, centreY = 0.0;  // of its distortions, the database's units
    // Calibrated focal lengths of each model, ascending, each once.
    std::vector<double> distortionFocals, tcaFocals, vignettingFocals;
    DistortionModel distortionModel = DistortionModel::none;  // of its first calibration
    TcaModel tcaModel = TcaModel::none;
    const void* entry = nullptr;

    std::string name() const;
    bool zoom() const { return maxFocal > minFocal; }
    // "24-105 mm", "50 mm", "? mm".
    std::string focalRange() const;
    // Whether the lens can be at that focal length (within 2 %, the rounding
    // of EXIF and of the lenses' names); true when either is unknown.
    bool reaches(double focal) const;
};

// A lens found: its entries (the same lens on other frames), the best for
// the camera first, and which text found it ("EXIF LensModel 'EF50mm f/1.8 II'").
struct LensMatch {
    std::vector<LensInfo> entries;
    std::string foundBy;

    const LensInfo& lens() const { return entries.front(); }
};

// The environment variable that names a folder of lens files to read
// instead of the system's database.
inline constexpr const char* kLensDatabaseVariable = "KVFILTERS_LENS_DATABASE";

class LensDatabase {
  public:
    // The files of `folder`, or with an empty folder the system's database:
    // the newest (by its timestamp.txt) of the database library's data folder
    // (/usr/share/lensfun/version_1 on Debian), /usr/local/share/lensfun,
    // /var/lib/lensfun-updates and the user's updates, then the user's own
    // files (~/.local/share/lensfun) over it. invalid:
    //   "lens database: cannot read 'DIR': REASON" (missing, not a folder,
    //   unreadable), "lens database: no lens data in 'DIR'",
    //   "lens database: none found on this system (install liblensfun-data-v1,
    //   or name a folder of lens files in KVFILTERS_LENS_DATABASE)".
    static Expected<LensDatabase> load(const std::string& folder);
    // load() of the folder that kLensDatabaseVariable names, else the system's.
    static Expected<LensDatabase> loadDefault();

    LensDatabase(LensDatabase&& other) noexcept;
    LensDatabase& operator=(LensDatabase&& other) noexcept;
    ~LensDatabase();

    // "'DIR'" or "the system's lens database"; counts of what it holds.
    const std::string& origin() const;
    int32_t cameraCount() const;
    int32_t lensCount() const;

    // The camera of EXIF Make and Model as the camera wrote them. failed
    // "camera 'MAKE MODEL' is not in the lens database" (or "EXIF names no
    // camera").
    Expected<CameraInfo> cameraOfPhoto(const PhotoExif& exif) const;

    // The camera named "MAKER MODEL". invalid "camera 'TEXT' is not in the
    // lens database (see 'kvfilters lens find')", or "... names N cameras:
    // A, B" when it is not one.
    Expected<CameraInfo> cameraByName(const std::string& text) const;

    // The lens of a photograph: by EXIF LensModel (with LensMake), then by the
    // makers' lens names, each looked up for the camera (null: any camera)
    // at EXIF's focal length. failed: "EXIF names no lens", "lens 'TEXT' (EXIF
    // LensModel) is not in the lens database", "... is in the lens database
    // only for other cameras: REASON", "... names N lenses of the database:
    // A, B, C; name one with --lens".
    Expected<LensMatch> lensOfPhoto(const CameraInfo* camera, const PhotoExif& exif) const;

    // The lens named "MAKER MODEL" (exactly, else by the database's search
    // with the version and variant rule above), for the camera (null: any).
    // invalid as lensOfPhoto, and "the lens 'NAME' does not fit the camera
    // 'NAME': it is made for MOUNTS, the camera takes MOUNT" / "... was
    // calibrated on smaller frames (crop factor C) than the camera's (C):
    // its corrections stop short of the corners".
    Expected<LensMatch> lensByName(const CameraInfo* camera, const std::string& text) const;

    // Every lens (its best-known entry) and camera whose maker and model
    // hold all words of text (case ignored), sorted by name.
    std::vector<LensInfo> findLenses(const std::string& text) const;
    std::vector<CameraInfo> findCameras(const std::string& text) const;
    // The entries of a lens (every frame it was calibrated on).
    std::vector<LensInfo> entriesOf(const LensInfo& lens) const;

    // An entry's calibrations at a focal length (aperture, distance in m), as
    // the database interpolates them; model none / present false when the
    // entry has none.
    DistortionCalibration distortionAt(const LensInfo& lens, double focal) const;
    TcaCalibration tcaAt(const LensInfo& lens, double focal) const;
    VignettingCalibration vignettingAt(const LensInfo& lens, double focal, double aperture,
                                       double distance) const;
    // The real focal length of a nominal one (fisheyes differ), else focal.
    double realFocalLength(const LensInfo& lens, double focal) const;
    // The camera's mount and its compatible mounts.
    std::vector<std::string> mountsOf(const CameraInfo& camera) const;

  private:
    struct Impl;
    explicit LensDatabase(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv
