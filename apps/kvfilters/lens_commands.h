// The command line's lenses from the photograph (the lens library,
// kvfilters_lens): EXIF of image files as the lens lookup reads it, the lens
// database of a run, correct's --lens options, `kvfilters lens find|show`,
// the lines `info` prints, and the field of view from EXIF for the commands
// whose --hfov it can stand in for.
//
// The database is the folder named by KVFILTERS_LENS_DATABASE when that is
// set, else the system's (liblensfun-data-v1). A run that asked for the
// database (--lens, `lens`) stops with its message when it cannot have it
// (exit 2); one that did not (info, --hfov from EXIF) goes on without it and
// says what that leaves out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/expected.h"
#include "kvfilters/filters/vignetting.h"
#include "kvfilters/image_io.h"
#include "kvfilters/lens/lens_database.h"
#include "kvfilters/lens/photo_exif.h"
#include "kvfilters/metadata.h"
#include "kvfilters/options.h"

namespace kv::cli {

// The EXIF and XMP of a file as the lens lookup reads them (exiv2's values
// and printed forms).
PhotoExif photoExifOf(const FileMetadata& meta);

// The database of a run (see above).
Expected<LensDatabase> loadLensDatabase();

// --lens auto|"MAKER MODEL", --camera "MAKER MODEL", --focal MM, --aperture F,
// --distance M, --no-vignetting, --no-tca (correct and lens show).
std::span<const OptionDef> lensDatabaseOptionDefs();

// What correct --lens adds to the correct tool's run.
struct LensRun {
    bool on = false;          // --lens was given
    bool vignetting = false;  // the stage below runs
    VignettingCorrection stage;
    int32_t width = 0, height = 0;  // of the image the profile was made for
};

// With --lens: reads IN's header and EXIF, finds the lens in the database
// and sets correction's radial coefficients per channel (the distortion and
// lateral colour) and run's vignetting stage, noting on stderr in one line
// what was found ("lens: ... (EXIF LensModel '...') on CAMERA at 50 mm f/1.8:
// distortion, lateral colour, vignetting"), and a line per thing left out.
// Without --lens, refuses the other lens options. False after reporting
// (exit 2): bad options, --radial options beside --lens, an unreadable IN,
// no database, no lens, no calibration.
bool prepareLensRun(const Arguments& args, const char* path, CorrectPrefs* correction,
                    LensRun* run);

// The lens database of a run, read when it is first needed and kept for the
// rest of the run; null, with the reason, where it cannot be had.
class RunLensDatabase {
  public:
    RunLensDatabase();
    ~RunLensDatabase();
    RunLensDatabase(const RunLensDatabase&) = delete;
    RunLensDatabase& operator=(const RunLensDatabase&) = delete;

    const LensDatabase* get();
    const std::string& reason() const { return reason_; }

  private:
    bool tried_ = false;
    std::unique_ptr<LensDatabase> database_;
    std::string reason_;
};

// The horizontal field of view of an image from its EXIF, with the run's lens
// database when there is one, into image->hfov, and, when `formatGiven` is
// false, the projection of the database's lens type into image->format. One
// note on stderr says where the value came from ("--hfov 63.4 from EXIF:
// FocalLength ..."; without an option "'PATH': field of view 63.4 degrees from
// EXIF: ..."). False after reporting "option '--hfov' is required: EXIF of
// 'PATH' gives none: REASON" (without an option "'PATH' has no field of view:
// ...") when EXIF does not give it.
bool fieldOfViewFromExif(const char* path, const LoadedImage& loaded, bool formatGiven,
                         ImageRecord* image, const char* option, RunLensDatabase* database);

// The lines of `info` about what the lens database finds for an image's
// camera and lens, and the field of view EXIF gives; nothing for files
// without them.
void printLensLines(const LoadedImage& image, RunLensDatabase* database);

}  // namespace kv::cli
