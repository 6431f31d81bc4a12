/*
 * Finds cameras and lenses in a lensfun database and reads a lens's calibration at a focal length.
 * load fills the lfDatabase held in Impl, and the queries only read it. Searches drop other
 * variants and lenses that cannot reach the focal length, then group the entries of one lens.
 * Results carry an entry pointer back into the database, which the calibration methods follow, so
 * they must not be used after it is gone. Lookups from EXIF report a miss through failure, lookups
 * by a given name through invalidInput.
 */
#include "kvfilters/lens/lens_database.h"

#include <dirent.h>
#include <lensfun/lensfun.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <set>

namespace kv {
namespace {

// ---------------------------------------------------------------------------
// Names.

// The translations of a database string: "default\0lang\0text\0...\0\0".
std::vector<std::string> translations(const char* ml) {
    // Element 0 is the default text, followed by one entry per language. A null string gives an
    // empty list, so loops over the names do not run.
    std::vector<std::string> all;
    if (!ml) return all;
    all.emplace_back(ml);
    const char* p = ml + std::strlen(ml) + 1;
    // An empty language name marks the end, which is why the string needs its closing double zero.
    while (*p) {
        p += std::strlen(p) + 1;  // the language
        all.emplace_back(p);
        p += std::strlen(p) + 1;
    }
    return all;
}

// The English translation, else the default: what people are shown whatever
// the process's locale.
std::string shown(const char* ml) {
    if (!ml) return {};
    const char* p = ml + std::strlen(ml) + 1;
    while (*p) {
        const bool english = std::strcmp(p, "en") == 0;
        p += std::strlen(p) + 1;
        if (english) return p;
        p += std::strlen(p) + 1;
    }
    return ml;
}

// Lower case (ASCII), runs of spaces as one, no spaces around.
std::string normalised(const std::string& text) {
    std::string out;
    bool space = false;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            // The space is only remembered here and written before the next other character, so
            // spaces at the end vanish; those at the start find out empty and are dropped.
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    return out;
}

// Splits into normalised words at spaces, brackets and commas; the space added at the end flushes
// the last word. "Zoom 24-70mm (II)" gives zoom, 24-70mm and ii, so a marker in brackets is still
// a word of its own.
std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : normalised(text) + ' ') {
        if (c == ' ' || c == '(' || c == ')' || c == ',') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return words;
}

std::string firstWord(const std::string& text) {
    const std::string n = normalised(text);
    return n.substr(0, n.find(' '));
}

// "MAKER MODEL" by the naming rule: the model alone when it begins with the
// maker's first word.
std::string nameOf(const std::string& maker, const std::string& model) {
    const std::string first = firstWord(maker);
    const std::string m = normalised(model);
    // The space after the first word keeps it from matching the start of a longer one. Maker "Acme
    // Corp" with model "X1" gives "Acme X1"; with model "Acme X1" the model stands as it is.
    if (first.empty() || m.rfind(first + " ", 0) == 0 || m == first) return model;
    const std::string shownMaker = maker.substr(0, maker.find(' '));
    return shownMaker + " " + model;
}

// Whether text names an entry of these makers and models.
bool namesEntry(const std::string& text, const char* makerMl, const char* modelMl) {
    // With maker Acme Corp and model X1, the texts x1, acme x1 and acme corp x1 all match,
    // whatever their case and spacing; a part of the model's name does not.
    const std::string t = normalised(text);
    for (const std::string& model : translations(modelMl)) {
        const std::string m = normalised(model);
        if (t == m) return true;
        for (const std::string& maker : translations(makerMl)) {
            const std::string k = normalised(maker);
            if (t == firstWord(maker) + " " + m || t == k + " " + m) return true;
        }
    }
    return false;
}

// Words that make a lens another version or variant of one that lacks them.
bool marksVariant(const std::string& word) {
    static const char* const kMarkers[] = {"ii",   "iii", "iv",  "v",    "vi", "mkii", "mkiii",
                                           "mkiv", "mk2", "mk3", "mark", "g2", "is",   "vr",
                                           "os",   "oss", "vc",  "ois",  "stm"};
    for (const char* m : kMarkers)
        if (word == m) return true;
    return false;
}

// A candidate is another lens than the description when every name it has
// carries a marker word the description lacks.
bool differsByVariant(const std::string& description, const lfLens& lens) {
    // The test works one way: a marker in the description that the candidate lacks does not
    // exclude it. One name without an extra marker keeps the lens, and a lens with no names counts
    // as different.
    const std::vector<std::string> asked = wordsOf(description);
    for (const std::string& name : translations(lens.Model)) {
        bool extra = false;
        for (const std::string& word : wordsOf(name))
            if (marksVariant(word) && std::find(asked.begin(), asked.end(), word) == asked.end())
                extra = true;
        if (!extra) return false;
    }
    return true;
}

// Focal lengths as the database's search reads them: "24.0-70.0 mm f/2.8"
// (Nikon's LensModel) becomes "24-70mm f/2.8".
std::string tidiedFocals(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool digitBefore = i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9';
        // Only a lone zero after the point goes: f/4.0 becomes f/4, while 10.05 keeps its digits.
        const bool dotZero = c == '.' && digitBefore && i + 1 < text.size() && text[i + 1] == '0' &&
                             (i + 2 == text.size() || text[i + 2] < '0' || text[i + 2] > '9');
        if (dotZero) {
            ++i;
            continue;
        }
        if (c == ' ' && digitBefore && text.compare(i + 1, 2, "mm") == 0) continue;
        out += c;
    }
    return out;
}

// Key for grouping and removing duplicates: entries of one lens calibrated on different frames
// share it. It uses the default names, since each raw string ends at its first zero byte.
std::string identityOf(const lfLens& lens) {
    return normalised(lens.Maker ? lens.Maker : "") + "|" +
           normalised(lens.Model ? lens.Model : "");
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string joined(const std::vector<std::string>& items, const char* separator = ", ") {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : separator) + item;
    return out;
}

// ---------------------------------------------------------------------------
// Records.

LensType typeOf(lfLensType type) {
    // Types not listed here become unknown, which is treated as rectilinear when the field of view
    // is computed.
    switch (type) {
        case LF_RECTILINEAR:
            return LensType::rectilinear;
        case LF_FISHEYE:
            return LensType::fisheye;
        case LF_PANORAMIC:
            return LensType::panoramic;
        case LF_EQUIRECTANGULAR:
            return LensType::equirectangular;
        case LF_FISHEYE_ORTHOGRAPHIC:
            return LensType::orthographic;
        case LF_FISHEYE_STEREOGRAPHIC:
            return LensType::stereographic;
        case LF_FISHEYE_EQUISOLID:
            return LensType::equisolid;
        case LF_FISHEYE_THOBY:
            return LensType::thoby;
        default:
            return LensType::unknown;
    }
}

DistortionModel distortionModelOf(lfDistortionModel model) {
    switch (model) {
        case LF_DIST_MODEL_POLY3:
            return DistortionModel::poly3;
        case LF_DIST_MODEL_POLY5:
            return DistortionModel::poly5;
        case LF_DIST_MODEL_PTLENS:
            return DistortionModel::ptlens;
        default:
            return DistortionModel::none;
    }
}

TcaModel tcaModelOf(lfTCAModel model) {
    switch (model) {
        case LF_TCA_MODEL_LINEAR:
            return TcaModel::linear;
        case LF_TCA_MODEL_POLY3:
            return TcaModel::poly3;
        default:
            return TcaModel::none;
    }
}

// Serves each calibration kind, as they share a Focal field and come as pointer lists closed by a
// null. The set sorts the values and drops repeats, such as vignetting entries for several
// apertures: 70, 24, 24 gives 24, 70.
template <typename Calibration>
std::vector<double> focalsOf(Calibration* const* list) {
    std::set<double> focals;
    for (Calibration* const* c = list; c && *c; ++c) focals.insert((*c)->Focal);
    return {focals.begin(), focals.end()};
}

// entry points at the database's own camera, not at a copy; the lens lookups turn it back into an
// lfCamera to narrow their search.
CameraInfo cameraInfo(const lfCamera& camera) {
    CameraInfo info;
    info.maker = shown(camera.Maker);
    info.model = shown(camera.Model);
    info.variant = shown(camera.Variant);
    info.mount = camera.Mount ? camera.Mount : "";
    info.cropFactor = camera.CropFactor;
    info.entry = &camera;
    return info;
}

LensInfo lensInfo(const lfLens& lens) {
    LensInfo info;
    info.maker = shown(lens.Maker);
    info.model = shown(lens.Model);
    for (char* const* m = lens.Mounts; m && *m; ++m) info.mounts.emplace_back(*m);
    info.minFocal = lens.MinFocal;
    info.maxFocal = lens.MaxFocal;
    info.minAperture = lens.MinAperture;
    info.maxAperture = lens.MaxAperture;
    info.frame.cropFactor = lens.CropFactor;
    // A missing aspect ratio counts as 3:2. An upright ratio is turned over so that the stored one
    // is at least 1: 0.6667 becomes 1.5.
    const double aspect = lens.AspectRatio > 0.0f ? lens.AspectRatio : 1.5;
    info.frame.aspectRatio = aspect >= 1.0 ? aspect : 1.0 / aspect;
    info.type = typeOf(lens.Type);
    info.centreX = lens.CenterX;
    info.centreY = lens.CenterY;
    info.distortionFocals = focalsOf(lens.CalibDistortion);
    info.tcaFocals = focalsOf(lens.CalibTCA);
    info.vignettingFocals = focalsOf(lens.CalibVignetting);
    // The first calibration stands for the lens here; distortionAt reports the model that applies
    // at a given focal length.
    if (lens.CalibDistortion && lens.CalibDistortion[0])
        info.distortionModel = distortionModelOf(lens.CalibDistortion[0]->Model);
    if (lens.CalibTCA && lens.CalibTCA[0]) info.tcaModel = tcaModelOf(lens.CalibTCA[0]->Model);
    info.entry = &lens;
    return info;
}

const lfLens& lensOf(const LensInfo& info) {
    return *static_cast<const lfLens*>(info.entry);
}

// Lists the database returns, released with lf_free.
template <typename T>
struct FoundList {
    // Takes ownership of the array alone. The lenses or cameras it points at belong to the
    // database and outlive the release. Copying is forbidden because two owners would free the
    // array twice.
    explicit FoundList(const T** list) : items(list) {}
    ~FoundList() { lf_free(items); }
    FoundList(const FoundList&) = delete;
    FoundList& operator=(const FoundList&) = delete;
    const T** items;
};

// Frames up to this much smaller than the camera's still count as covering it.
constexpr double kCropTolerance = 1.05;

// What EXIF refused of the fields named, else the plain words.
std::string problemAbout(const PhotoExif& exif, std::initializer_list<const char*> fields,
                         const char* otherwise) {
    for (const std::string& problem : exif.problems)
        for (const char* field : fields)
            if (problem.find(field) != std::string::npos) return problem;
    return otherwise;
}

// Empty lenses means nothing was found; non-empty others means the text did not settle on one
// lens. lenses holds entries of a single identity, for example one lens calibrated on two frame
// sizes.
struct Lookup {
    std::vector<const lfLens*> lenses;  // one lens, best first
    std::vector<std::string> others;    // names of the other lenses found
};

}  // namespace

// ---------------------------------------------------------------------------

struct LensDatabase::Impl {
    lfDatabase db;
    std::string origin;

    bool mountFits(const lfLens& lens, const lfCamera& camera) const {
        // A camera without a known mount rules no lens out. Otherwise the lens must name the
        // camera's mount, one listed as compatible with it, or Generic; a lens without mounts then
        // fits nothing.
        if (!camera.Mount) return true;
        std::vector<std::string> mounts = {camera.Mount};
        if (const lfMount* mount = db.FindMount(camera.Mount))
            for (char* const* c = mount->Compat; c && *c; ++c) mounts.emplace_back(*c);
        for (char* const* m = lens.Mounts; m && *m; ++m) {
            if (std::strcmp(*m, "Generic") == 0) return true;
            for (const std::string& fit : mounts)
                if (fit == *m) return true;
        }
        return false;
    }

    // A larger crop factor means a smaller frame. A lens calibrated at 1.5 covers a camera of 1.6
    // (1.5 is below 1.68) but not one of 1.0 (1.5 is above 1.05).
    bool covers(const lfLens& lens, const lfCamera& camera) const {
        return lens.CropFactor <= camera.CropFactor * kCropTolerance;
    }

    // Why none of these entries serves the camera.
    std::string whyNot(const std::vector<const lfLens*>& entries, const lfCamera& camera,
                       const std::string& lensName) const {
        const std::string cameraName = cameraInfo(camera).name();
        // An entry that fits the mount is taken to have failed on its frame, so that reason is
        // given first; the mount is blamed only when no entry fits it.
        for (const lfLens* lens : entries)
            if (mountFits(*lens, camera)) {
                return "the lens '" + lensName +
                       "' was calibrated on smaller frames (crop factor " +
                       number(lens->CropFactor) + ") than the camera '" + cameraName + "' has (" +
                       number(camera.CropFactor) + "): its corrections stop short of the corners";
            }
        // front needs at least one entry, which the callers check before asking.
        const LensInfo info = lensInfo(*entries.front());
        return "the lens '" + lensName + "' does not fit the camera '" + cameraName +
               "': it is made for " + joined(info.mounts) + ", the camera takes " +
               (camera.Mount ? camera.Mount : "another mount");
    }

    // The database's search for one description, mended by the rules of the
    // header; lenses grouped by identity in the search's order.
    Lookup search(const lfCamera* camera, const char* maker, const std::string& description,
                  double focal) const {
        Lookup lookup = searchAs(camera, maker, description, focal);
        const std::string tidied = tidiedFocals(description);
        // The tidied text is tried only when the text as written found nothing, so a description
        // that already works keeps its result.
        if (lookup.lenses.empty() && tidied != description)
            lookup = searchAs(camera, maker, tidied, focal);
        return lookup;
    }

    Lookup searchAs(const lfCamera* camera, const char* maker, const std::string& description,
                    double focal) const {
        // The database returns its candidates best first, and the grouping below keeps that order.
        FoundList<lfLens> found(db.FindLenses(camera, maker, description.c_str(), 0));
        std::vector<std::string> order;
        std::vector<std::vector<const lfLens*>> groups;
        for (const lfLens** l = found.items; l && *l; ++l) {
            // Both filters run before grouping, so a rejected entry is neither the answer nor
            // counted among the others. A focal length of 0 means unknown and filters nothing.
            if (differsByVariant(description, **l) || !lensInfo(**l).reaches(focal)) continue;
            const std::string id = identityOf(**l);
            // Entries A, B, A give the groups {A, A} and {B}: the first goes to lenses, the second
            // adds B's name to others.
            const auto at = std::find(order.begin(), order.end(), id);
            if (at == order.end()) {
                order.push_back(id);
                groups.push_back({*l});
            } else {
                groups[std::size_t(at - order.begin())].push_back(*l);
            }
        }
        Lookup lookup;
        if (groups.empty()) return lookup;
        lookup.lenses = groups.front();
        for (std::size_t g = 1; g < groups.size(); ++g)
            lookup.others.push_back(lensInfo(*groups[g].front()).name());
        return lookup;
    }

    std::vector<LensInfo> infos(const std::vector<const lfLens*>& lenses) const {
        std::vector<LensInfo> out;
        for (const lfLens* lens : lenses) out.push_back(lensInfo(*lens));
        return out;
    }
};

// Constructor, moves and destructor stand here because destroying an Impl needs its complete type,
// defined above. A move hands over the Impl without moving the lfDatabase inside, so entry
// pointers already given out stay valid.
LensDatabase::LensDatabase(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LensDatabase::LensDatabase(LensDatabase&& other) noexcept = default;
LensDatabase& LensDatabase::operator=(LensDatabase&& other) noexcept = default;
LensDatabase::~LensDatabase() = default;

namespace {

// The database's version in a folder (its timestamp.txt), or -1 without one.
long timestampOf(const std::string& folder) {
    std::FILE* file = std::fopen((folder + "/timestamp.txt").c_str(), "r");
    if (!file) return -1;
    // -1 also stands for a file that does not start with a number, so such a folder ranks with
    // those that have no timestamp.
    long stamp = -1;
    if (std::fscanf(file, "%ld", &stamp) != 1) stamp = -1;
    std::fclose(file);
    return stamp;
}

bool isFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

Expected<LensDatabase> LensDatabase::load(const std::string& folder) {
    auto impl = std::make_unique<Impl>();
    if (folder.empty()) {
        // The system's data and its updates: the newest of them, then the
        // user's own files over it (the database library's own search, whose
        // loader keeps a little memory it never frees).
        impl->origin = "the system's lens database";
        const std::string installed = std::string(KV_LENSFUN_DATA_DIR) + "/version_1";
        std::vector<std::string> candidates = {installed, "/usr/share/lensfun/version_1",
                                               "/usr/local/share/lensfun/version_1",
                                               "/var/lib/lensfun-updates/version_1"};
        if (impl->db.UserUpdatesDir) candidates.emplace_back(impl->db.UserUpdatesDir);
        std::string newest;
        // Starts below the -1 of a folder without a timestamp, so such a folder can still be
        // chosen when nothing better exists.
        long newestStamp = -2;
        for (const std::string& candidate : candidates) {
            if (!isFolder(candidate)) continue;
            const long stamp = timestampOf(candidate);
            // Only a strictly newer stamp wins, so on equal stamps the earlier candidate stays,
            // with the installed data folder ahead of the rest.
            if (stamp > newestStamp) {
                newest = candidate;
                newestStamp = stamp;
            }
        }
        // The results of these loads are not tested; the check for a first lens below decides
        // whether the search succeeded.
        if (!newest.empty()) impl->db.LoadDirectory(newest.c_str());
        if (impl->db.HomeDataDir && isFolder(impl->db.HomeDataDir))
            impl->db.LoadDirectory(impl->db.HomeDataDir);
        if (!impl->db.GetLenses() || !impl->db.GetLenses()[0])
            return invalidInput(
                "lens database: none found on this system (install liblensfun-data-v1, or name "
                "a folder of lens files in KVFILTERS_LENS_DATABASE)");
        return LensDatabase(std::move(impl));
    }
    impl->origin = "'" + folder + "'";
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        return invalidInput("lens database: cannot read '" + folder + "': " + std::strerror(errno));
    if (!S_ISDIR(info.st_mode))
        return invalidInput("lens database: cannot read '" + folder + "': not a folder");
    // stat succeeds on a folder that may not be listed, so opening it once is what finds a missing
    // read permission and its errno.
    if (DIR* dir = ::opendir(folder.c_str())) {
        ::closedir(dir);
    } else {
        return invalidInput("lens database: cannot read '" + folder + "': " + std::strerror(errno));
    }
    // Files may load and yet hold only cameras or mounts; without a first lens the folder is
    // refused too.
    if (!impl->db.LoadDirectory(folder.c_str()) || !impl->db.GetLenses() ||
        !impl->db.GetLenses()[0])
        return invalidInput("lens database: no lens data in '" + folder + "'");
    return LensDatabase(std::move(impl));
}

Expected<LensDatabase> LensDatabase::loadDefault() {
    // An unset variable and an empty one both lead to the system's data.
    const char* folder = std::getenv(kLensDatabaseVariable);
    return load(folder ? folder : "");
}

const std::string& LensDatabase::origin() const {
    return impl_->origin;
}

int32_t LensDatabase::cameraCount() const {
    int32_t n = 0;
    for (const lfCamera* const* c = impl_->db.GetCameras(); c && *c; ++c) ++n;
    return n;
}

int32_t LensDatabase::lensCount() const {
    // Counts entries, not lenses: one lens with entries for two frame sizes counts twice.
    int32_t n = 0;
    for (const lfLens* const* l = impl_->db.GetLenses(); l && *l; ++l) ++n;
    return n;
}

std::string CameraInfo::name() const {
    return nameOf(maker, model);
}

std::string LensInfo::name() const {
    return nameOf(maker, model);
}

std::string LensInfo::focalRange() const {
    if (!(minFocal > 0.0)) return "? mm";
    return zoom() ? number(minFocal) + "-" + number(maxFocal) + " mm" : number(minFocal) + " mm";
}

// Unknown lengths on either side pass. With 2 percent of slack, 24-70 mm accepts 23.52 to 71.4.
// The max lets a lens with no maximum work as a fixed one, so 50 mm accepts 49 to 51.
bool LensInfo::reaches(double focal) const {
    if (!(focal > 0.0) || !(minFocal > 0.0)) return true;
    return focal >= minFocal * 0.98 && focal <= std::max(minFocal, maxFocal) * 1.02;
}

Expected<CameraInfo> LensDatabase::cameraOfPhoto(const PhotoExif& exif) const {
    if (exif.make.empty() && exif.model.empty())
        return failure(problemAbout(exif, {"EXIF Make", "EXIF Model"}, "EXIF names no camera"));
    // The search's first match is taken. If there is none, the loops below ask for an equal model
    // and the same first word of the maker, so Acme and ACME CORP agree.
    FoundList<lfCamera> found(impl_->db.FindCameras(exif.make.c_str(), exif.model.c_str()));
    if (found.items && found.items[0]) return cameraInfo(*found.items[0]);
    // Cameras that write their maker into Model too, or spell it otherwise.
    for (const lfCamera* const* c = impl_->db.GetCameras(); c && *c; ++c)
        for (const std::string& model : translations((*c)->Model))
            if (normalised(model) == normalised(exif.model))
                for (const std::string& maker : translations((*c)->Maker))
                    if (firstWord(maker) == firstWord(exif.make)) return cameraInfo(**c);
    return failure("camera '" + exif.make + " " + exif.model + "' is not in the lens database");
}

// Refuses a name with several entries only when they differ in crop factor or mount. Otherwise the
// first entry answers for all.
Expected<CameraInfo> LensDatabase::cameraByName(const std::string& text) const {
    std::vector<const lfCamera*> found;
    for (const lfCamera* const* c = impl_->db.GetCameras(); c && *c; ++c)
        if (namesEntry(text, (*c)->Maker, (*c)->Model)) found.push_back(*c);
    if (found.empty())
        return invalidInput("camera '" + text +
                            "' is not in the lens database (see 'kvfilters lens find')");
    std::vector<std::string> names;
    for (const lfCamera* c : found) {
        const CameraInfo info = cameraInfo(*c);
        const std::string name =
            info.name() + (info.variant.empty() ? "" : " (" + info.variant + ")");
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    // Variants of one body (firmware, colour) share their crop and mount.
    bool alike = true;
    // A missing mount is compared as an empty string, since strcmp needs two valid pointers.
    for (const lfCamera* c : found)
        alike = alike && c->CropFactor == found[0]->CropFactor &&
                std::strcmp(c->Mount ? c->Mount : "", found[0]->Mount ? found[0]->Mount : "") == 0;
    if (!alike)
        return invalidInput("camera '" + text + "' names " + std::to_string(names.size()) +
                            " cameras: " + joined(names));
    return cameraInfo(*found[0]);
}

// Tries each description in turn and stops at the first that settles on one lens, so the maker's
// tag can resolve an ambiguous LensModel. An ambiguity is reported only if none does, and ahead of
// a plain miss.
Expected<LensMatch> LensDatabase::lensOfPhoto(const CameraInfo* camera,
                                              const PhotoExif& exif) const {
    struct Description {
        std::string text;
        std::string field;
    };
    std::vector<Description> descriptions;
    if (!exif.lensModel.empty()) descriptions.push_back({exif.lensModel, "EXIF LensModel"});
    for (const std::string& name : exif.lensNames)
        descriptions.push_back({name, "the maker's lens tag"});
    if (descriptions.empty())
        return failure(problemAbout(exif, {"EXIF LensModel", "lens name"}, "EXIF names no lens"));

    const lfCamera* cam = camera ? static_cast<const lfCamera*>(camera->entry) : nullptr;
    std::string ambiguity;
    for (const Description& d : descriptions) {
        const char* maker = exif.lensMake.empty() ? nullptr : exif.lensMake.c_str();
        Lookup lookup = impl_->search(cam, maker, d.text, exif.focalLength);
        // The lens maker in EXIF may be spelled unlike the database's, so a miss is retried on the
        // description alone.
        if (lookup.lenses.empty() && maker)
            lookup = impl_->search(cam, nullptr, d.text, exif.focalLength);
        if (lookup.lenses.empty()) continue;
        if (lookup.others.empty())
            return LensMatch{impl_->infos(lookup.lenses), d.field + " '" + d.text + "'"};
        if (ambiguity.empty()) {
            std::vector<std::string> names = {lensInfo(*lookup.lenses.front()).name()};
            names.insert(names.end(), lookup.others.begin(), lookup.others.end());
            // Nine lenses are shown as five names and "...", while the count in the message stays
            // nine.
            if (names.size() > 6) names.resize(6), names.back() = "...";
            ambiguity = "lens '" + d.text + "' (" + d.field + ") names " +
                        std::to_string(lookup.others.size() + 1) +
                        " lenses of the database: " + joined(names) + "; name one with --lens";
        }
    }
    if (!ambiguity.empty()) return failure(ambiguity);
    const Description& first = descriptions.front();
    if (cam) {
        // Searching again without camera and maker tells a lens that does not go with this camera
        // from one the database lacks. Only the first description is examined.
        const Lookup anywhere = impl_->search(nullptr, nullptr, first.text, exif.focalLength);
        if (!anywhere.lenses.empty())
            return failure(
                "lens '" + first.text + "' (" + first.field +
                ") is in the lens database only for other cameras: " +
                impl_->whyNot(anywhere.lenses, *cam, lensInfo(*anywhere.lenses.front()).name()));
    }
    return failure("lens '" + first.text + "' (" + first.field + ") is not in the lens database");
}

// An exact name wins over the database's search, which is left for partial or loosely written
// names. A result holds entries of one identity; after an exact match with a camera given, only
// those that fit it.
Expected<LensMatch> LensDatabase::lensByName(const CameraInfo* camera,
                                             const std::string& text) const {
    const lfCamera* cam = camera ? static_cast<const lfCamera*>(camera->entry) : nullptr;
    std::vector<const lfLens*> exact;
    for (const lfLens* const* l = impl_->db.GetLenses(); l && *l; ++l)
        if (namesEntry(text, (*l)->Maker, (*l)->Model)) exact.push_back(*l);
    if (!exact.empty()) {
        // One name may belong to two makers' lenses: that is no answer either.
        std::vector<std::string> makers;
        // makers holds maker and model together, so entries of one lens on different frames add
        // one element and do not make the name ambiguous.
        for (const lfLens* l : exact)
            if (std::find(makers.begin(), makers.end(), identityOf(*l)) == makers.end())
                makers.push_back(identityOf(*l));
        if (makers.size() > 1)
            return invalidInput("lens '" + text + "' names " + std::to_string(makers.size()) +
                                " lenses of the database; add the maker's name");
        const std::string name = lensInfo(*exact.front()).name();
        if (!cam) return LensMatch{impl_->infos(exact), "the name '" + text + "'"};
        std::vector<const lfLens*> fitting;
        for (const lfLens* l : exact)
            if (impl_->mountFits(*l, *cam) && impl_->covers(*l, *cam)) fitting.push_back(l);
        if (fitting.empty()) return invalidInput(impl_->whyNot(exact, *cam, name));
        // The frame nearest the camera's first.
        std::stable_sort(fitting.begin(), fitting.end(), [&](const lfLens* a, const lfLens* b) {
            // The logarithm measures the ratio alike in both directions. For a camera of 1.5, an
            // entry of 1.523 lies 0.015 away and one of 1.0 lies 0.405 away, so 1.523 comes first;
            // equal distances keep the database's order.
            return std::fabs(std::log(a->CropFactor / cam->CropFactor)) <
                   std::fabs(std::log(b->CropFactor / cam->CropFactor));
        });
        return LensMatch{impl_->infos(fitting), "the name '" + text + "'"};
    }
    // A given name comes without a focal length, and the 0 switches that filter off.
    const Lookup lookup = impl_->search(cam, nullptr, text, 0.0);
    if (!lookup.lenses.empty() && lookup.others.empty())
        return LensMatch{impl_->infos(lookup.lenses), "the name '" + text + "'"};
    if (!lookup.lenses.empty()) {
        std::vector<std::string> names = {lensInfo(*lookup.lenses.front()).name()};
        names.insert(names.end(), lookup.others.begin(), lookup.others.end());
        if (names.size() > 6) names.resize(6), names.back() = "...";
        return invalidInput("lens '" + text + "' names " +
                            std::to_string(lookup.others.size() + 1) +
                            " lenses of the database: " + joined(names));
    }
    if (cam) {
        const Lookup anywhere = impl_->search(nullptr, nullptr, text, 0.0);
        if (!anywhere.lenses.empty() && anywhere.others.empty())
            return invalidInput(
                impl_->whyNot(anywhere.lenses, *cam, lensInfo(*anywhere.lenses.front()).name()));
    }
    return invalidInput("lens '" + text +
                        "' is not in the lens database (see 'kvfilters lens find')");
}

// Each word must occur in the maker's or model's names, if only as part of a word: 50 finds both
// 50mm and 150mm. Empty text has no words and so lists every lens once.
std::vector<LensInfo> LensDatabase::findLenses(const std::string& text) const {
    const std::vector<std::string> words = wordsOf(text);
    std::vector<LensInfo> out;
    std::set<std::string> seen;
    for (const lfLens* const* l = impl_->db.GetLenses(); l && *l; ++l) {
        std::string names;
        for (const std::string& maker : translations((*l)->Maker)) names += normalised(maker) + " ";
        for (const std::string& model : translations((*l)->Model)) names += normalised(model) + " ";
        bool all = true;
        for (const std::string& word : words) all = all && names.find(word) != std::string::npos;
        // insert runs only for a match, so an entry that fails does not hide a later one of the
        // same identity.
        if (all && seen.insert(identityOf(**l)).second) out.push_back(lensInfo(**l));
    }
    std::sort(out.begin(), out.end(), [](const LensInfo& a, const LensInfo& b) {
        return normalised(a.name()) < normalised(b.name());
    });
    return out;
}

std::vector<CameraInfo> LensDatabase::findCameras(const std::string& text) const {
    const std::vector<std::string> words = wordsOf(text);
    std::vector<CameraInfo> out;
    std::set<std::string> seen;
    for (const lfCamera* const* c = impl_->db.GetCameras(); c && *c; ++c) {
        std::string names;
        for (const std::string& maker : translations((*c)->Maker)) names += normalised(maker) + " ";
        for (const std::string& model : translations((*c)->Model)) names += normalised(model) + " ";
        bool all = true;
        for (const std::string& word : words) all = all && names.find(word) != std::string::npos;
        const CameraInfo info = cameraInfo(**c);
        // Unlike for lenses, the key holds the variant, so each variant of a body is listed. The
        // sort looks at the name alone and leaves the order among variants open.
        if (all && seen.insert(normalised(info.name() + " " + info.variant)).second)
            out.push_back(info);
    }
    std::sort(out.begin(), out.end(), [](const CameraInfo& a, const CameraInfo& b) {
        return normalised(a.name()) < normalised(b.name());
    });
    return out;
}

// Returns the entries of this lens for all frames and mounts, the given one among them, whatever
// camera was used to find it. lens must come from this database.
std::vector<LensInfo> LensDatabase::entriesOf(const LensInfo& lens) const {
    const std::string id = identityOf(lensOf(lens));
    std::vector<LensInfo> out;
    for (const lfLens* const* l = impl_->db.GetLenses(); l && *l; ++l)
        if (identityOf(**l) == id) out.push_back(lensInfo(**l));
    return out;
}

// When interpolation finds no calibration, the result keeps its default values. Callers must look
// at the model before the terms, because terms are copied even if the model maps to none.
DistortionCalibration LensDatabase::distortionAt(const LensInfo& lens, double focal) const {
    DistortionCalibration out;
    lfLensCalibDistortion calibration{};
    if (!lensOf(lens).InterpolateDistortion(float(focal), calibration)) return out;
    out.model = distortionModelOf(calibration.Model);
    for (int i = 0; i < 3; ++i) out.terms[i] = calibration.Terms[i];
    return out;
}

// Six terms hold the cubic model's three each for red and blue; the linear model needs only two.
TcaCalibration LensDatabase::tcaAt(const LensInfo& lens, double focal) const {
    TcaCalibration out;
    lfLensCalibTCA calibration{};
    if (!lensOf(lens).InterpolateTCA(float(focal), calibration)) return out;
    out.model = tcaModelOf(calibration.Model);
    for (int i = 0; i < 6; ++i) out.terms[i] = calibration.Terms[i];
    return out;
}

VignettingCalibration LensDatabase::vignettingAt(const LensInfo& lens, double focal,
                                                 double aperture, double distance) const {
    VignettingCalibration out;
    lfLensCalibVignetting calibration{};
    // Vignetting depends on aperture and distance as well as focal length. present is set only
    // when interpolation succeeded with the PA model, whose three terms fill k.
    if (!lensOf(lens).InterpolateVignetting(float(focal), float(aperture), float(distance),
                                            calibration) ||
        calibration.Model != LF_VIGNETTING_MODEL_PA)
        return out;
    out.present = true;
    for (int i = 0; i < 3; ++i) out.k[i] = calibration.Terms[i];
    return out;
}

double LensDatabase::realFocalLength(const LensInfo& lens, double focal) const {
    lfLensCalibRealFocal real{};
    // Without a measured value above 0 the nominal length is returned unchanged, so callers need
    // no case of their own.
    if (lensOf(lens).InterpolateRealFocal(float(focal), real) && real.RealFocal > 0.0f)
        return real.RealFocal;
    return focal;
}

// The camera's own mount comes first, then the compatible ones, as in mountFits. An unknown mount
// gives an empty list here, whereas mountFits lets such a camera take any lens.
std::vector<std::string> LensDatabase::mountsOf(const CameraInfo& camera) const {
    std::vector<std::string> mounts;
    if (camera.mount.empty()) return mounts;
    mounts.push_back(camera.mount);
    if (const lfMount* mount = impl_->db.FindMount(camera.mount.c_str()))
        for (char* const* c = mount->Compat; c && *c; ++c) mounts.emplace_back(*c);
    return mounts;
}

}  // namespace kv
