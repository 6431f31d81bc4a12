#include "kvfilters/host/prefs_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/record_layout.h"
#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/turn_view_prefs.h"
#include "kvfilters/platform/host_paths.h"
#include "kvfilters/platform/regular_file.h"
#include "kvfilters/platform/replace_file.h"

namespace kv {
namespace {

constexpr int32_t kNoCheck = 0;

struct PrefsArea {
    const char* name;  // prefix of the described lines
    uint32_t offset;   // in the file
    uint32_t size;
    int32_t magic;                    // kNoCheck: copied without a check
    const RecordLayout& (*layout)();  // null for the tag and the doubles
};

// clang-format off
// In file order; index -> area through areaIndex.
constexpr PrefsArea kAreas[] = {
    { "Version",          0,    sizeof kPrefsVersionTag,  kNoCheck,               nullptr },
    { "CorrectPrefs",     8,    sizeof(CorrectPrefs),     kCorrectPrefsMagic,     correctPrefsLayout },
    { "RemapPrefs",       944,  sizeof(RemapPrefs),       kRemapPrefsMagic,       remapPrefsLayout },
    { "PerspectivePrefs", 976,  sizeof(PerspectivePrefs), kPerspectivePrefsMagic, perspectivePrefsLayout },
    { "AdjustPrefs",      1032, sizeof(AdjustPrefs),      kAdjustPrefsMagic,      adjustPrefsLayout },
    { "GeneralPrefs",     4976, sizeof(GeneralPrefs),     kGeneralPrefsMagic,     generalPrefsLayout },
    { "SharedDoubles",    5544, 2 * sizeof(double),       kNoCheck,               nullptr },
};
// clang-format on

constexpr bool areasTileTheFile() {
    // Each area must begin where the one before it ends: 8 + 936 = 944, 944 + 32 = 976, and so on
    // to 5544 + 16 = 5560. A record that changes its size therefore stops the build instead of
    // shifting the settings stored behind it.
    uint32_t end = 0;
    for (const PrefsArea& area : kAreas) {
        if (area.offset != end) return false;
        end += area.size;
    }
    return end == kPrefsFileSize;
}
static_assert(areasTileTheFile());
constexpr int kVersionArea = 0, kCorrectArea = 1, kRemapArea = 2, kPerspectiveArea = 3,
              kAdjustArea = 4, kGeneralArea = 5, kDoublesArea = 6;

// Area of a record index, or -1 when the index has no record.
int areaIndex(int32_t index) {
    switch (index) {
        case kPrefsPerspective:
            return kPerspectiveArea;
        case kPrefsCorrect:
            return kCorrectArea;
        case kPrefsRemap:
            return kRemapArea;
        case kPrefsAdjust:
        case kPrefsInsert:
        case kPrefsExtract:
            return kAdjustArea;
        case kPrefsGeneral:
            return kGeneralArea;
        case kPrefsVersion:
            return kVersionArea;
        default:
            return index >= kPrefsDoublesFirst && index <= kPrefsDoublesLast ? kDoublesArea : -1;
    }
}

using PrefsImage = unsigned char[kPrefsFileSize];

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Reads up to 5560 bytes of the file over image; returns how many arrived.
std::size_t readImage(const std::string& path, unsigned char* image) {
    File file(openRegularStream(path.c_str()));
    if (!file) return 0;
    return std::fread(image, 1, kPrefsFileSize, file.get());
}

bool writeAll(int fd, const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces the file with the image: a temporary file in the same folder is
// written, flushed to disk and renamed over the old one, so that a crash or a
// full disk leaves the old file rather than a short one (which would reset
// every tool's settings at the next run). The new file keeps the old one's
// mode, group and extended attributes, and a link in the file's place stays a
// link to the replaced file (where it may be followed: replacedFile; a FIFO
// in the file's place counts as no file). Returns 0, or the errno of what
// failed, with *refusal set when the link is refused.
int replaceFile(const std::string& path, const unsigned char* image, std::string* refusal) {
    const std::string target = replacedFile(path, refusal);
    if (target.empty()) return EPERM;
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return EISDIR;
    // A settings file that may not be written keeps refusing, as an in-place
    // rewrite would.
    if (::access(target.c_str(), W_OK) != 0 && errno != ENOENT) return errno;
    std::string folder, name;
    splitPath(target, &folder, &name);
    removeStaleTemporaries(folder, name + ".tmp.");
    const std::string stem = target + ".tmp." + std::to_string(::getpid()) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = stem + std::to_string(attempt);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        const std::string lost = keepAttributes(fd, target);
        if (!lost.empty())
            errorBox("note: '%s' is replaced without %s (they could not be kept)", path.c_str(),
                     lost.c_str());
        bool ok = writeAll(fd, image, kPrefsFileSize) && ::fsync(fd) == 0;
        int error = ok ? 0 : (errno ? errno : EIO);
        if (::close(fd) != 0 && ok) {
            ok = false;
            error = errno;
        }
        if (ok && ::rename(temp.c_str(), target.c_str()) == 0) return 0;
        if (ok) error = errno;
        ::unlink(temp.c_str());
        return error;
    }
    return EEXIST;
}

int writeImage(const std::string& path, const unsigned char* image) {
    std::string refusal;
    if (const int error = replaceFile(path, image, &refusal)) {
        errorBox("Could not save settings to file %s: %s", path.c_str(),
                 refusal.empty() ? std::strerror(error) : refusal.c_str());
        return -1;
    }
    return 0;
}

// Overwrites only the last character of the field: a text that ends earlier reads the same as
// before, and one that fills the field loses its final character.
template <std::size_t N>
void terminate(char (&text)[N]) {
    text[N - 1] = 0;
}

void sanitizeImage(ImageRecord* image) {
    image->data = nullptr;
    image->metadata.iccProfile = nullptr;
    // The size is cleared together with the pointer, so that no profile length is left beside a
    // null profile.
    image->metadata.iccSize = 0;
    terminate(image->name);
    terminate(image->correction.psf_name);
    terminate(image->correction.noise_name);
}

// A record read back from the file: pointers from another process mean
// nothing, and a damaged file may hold texts without their terminator.
void sanitizeRecord(void* record, int area) {
    switch (area) {
        case kCorrectArea: {
            auto* correct = static_cast<CorrectPrefs*>(record);
            terminate(correct->psf_name);
            terminate(correct->noise_name);
            break;
        }
        case kAdjustArea: {
            auto* adjust = static_cast<AdjustPrefs*>(record);
            sanitizeImage(&adjust->image);
            sanitizeImage(&adjust->pano);
            terminate(adjust->stitch.loadBuffer);
            terminate(adjust->stitch.saveBuffer);
            terminate(adjust->scriptFile);
            // The count goes to zero with both arrays; a stored count of 3, for example, would
            // otherwise promise three triangles behind null pointers.
            adjust->morphCount = 0;
            adjust->morphEnd = nullptr;
            adjust->morphStart = nullptr;
            break;
        }
        case kGeneralArea: {
            auto* general = static_cast<GeneralPrefs*>(record);
            terminate(general->resultFile);
            terminate(general->appName);
            break;
        }
        default:
            break;
    }
}

template <std::size_t N>
void copyText(char (&field)[N], const std::string& text) {
    // Clearing the whole field keeps old bytes out of the file. A text of N characters or more
    // leaves no room for the terminator and gives an empty field, not a shortened text.
    std::memset(field, 0, N);
    if (text.size() < N) std::memcpy(field, text.data(), text.size());
}

// Copies the bytes out because the image is a plain byte array, which need not be aligned for an
// int32_t.
int32_t storedInt32(const unsigned char* bytes) {
    int32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Storage for any record that has an area.
union AnyRecord {
    PerspectivePrefs perspective;
    CorrectPrefs correct;
    RemapPrefs remap;
    AdjustPrefs adjust;
    GeneralPrefs general;
    double doubles[2];
};

// The reset image: every area with its defaults, padding zero.
void defaultImage(unsigned char* image, GeneralPrefs* spref) {
    std::memset(image, 0, kPrefsFileSize);
    std::memcpy(image + kAreas[kVersionArea].offset, kPrefsVersionTag, sizeof kPrefsVersionTag);
    GeneralPrefs general{};
    setGeneralDefaults(&general);
    // Handed over before anything is written, so the caller has the defaults even when saving the
    // file fails.
    if (spref) *spref = general;
    std::memcpy(image + kAreas[kGeneralArea].offset, &general, sizeof general);
    // One index for each remaining area. kPrefsAdjust stands for the area it shares with 16 and
    // 17, and 8 stands for the whole range 7 to 15.
    for (int32_t index :
         {kPrefsPerspective, kPrefsCorrect, kPrefsRemap, kPrefsAdjust, kPrefsDoublesFirst + 1}) {
        const PrefsArea& area = kAreas[areaIndex(index)];
        AnyRecord record;
        setToolDefaults(&record, index);
        // setToolDefaults has zeroed and filled exactly area.size bytes, so the uninitialized rest
        // of the union does not reach the image.
        std::memcpy(image + area.offset, &record, area.size);
    }
}

}  // namespace

std::size_t prefsRecordSize(int32_t index) {
    const int area = areaIndex(index);
    return area < 0 ? 0 : kAreas[area].size;
}

std::string programBaseName(const std::string& programPath) {
    const std::size_t slash = programPath.rfind('/');
    std::string base = slash == std::string::npos ? programPath : programPath.substr(slash + 1);
    // Only the last dot counts, so "/opt/tool.v2.bin" gives "tool.v2". A dot in first place is
    // kept, so ".tool" stays ".tool" and the settings file does not end up without a base name.
    const std::size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    return base;
}

std::string prefsFileName() {
    return applicationDataFolder().path + "/Kestrova/" + programBaseName(hostProgramPath()) +
           ".prf";
}

void prefsPath(std::string* path) {
    const AppDataFolder appData = applicationDataFolder();
    const std::string folder = appData.path + "/Kestrova";
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0) {
        // mkdir makes a single level, so a missing parent has to be created before the folder
        // inside it, and only where createWhenMissing permits that.
        if (appData.createWhenMissing && ::stat(appData.path.c_str(), &info) != 0)
            ::mkdir(appData.path.c_str(), 0700);
        // A folder that cannot be made shows up as the write message.
        ::mkdir(folder.c_str(), 0777);
    }
    *path = folder + "/" + programBaseName(hostProgramPath()) + ".prf";
}

void prefsPath(char* path) {
    std::string name;
    prefsPath(&name);
    // The terminator needs a place too: a name of 259 characters just fits the 260 of the buffer,
    // and one of 260 gives the empty string.
    if (name.size() < kPrefsPathLength)
        std::memcpy(path, name.c_str(), name.size() + 1);
    else
        path[0] = 0;
}

int readPrefs(void* record, int32_t index) {
    PrefsImage image;
    // The whole file must be present even for a small record, so a truncated file fails for every
    // index, including records that lie before the cut.
    if (readImage(prefsFileName(), image) < kPrefsFileSize) return -1;
    const int area = areaIndex(index);
    // Tested after the read, so an index without a record still reports an unreadable file. A null
    // record fails only for an index that has an area.
    if (area < 0) return 0;
    if (!record) return -1;
    const PrefsArea& a = kAreas[area];
    // Compared in the image before anything is copied, so that a refused record leaves the
    // caller's buffer as it was.
    if (a.magic != kNoCheck && storedInt32(image + a.offset) != a.magic) return -1;
    std::memcpy(record, image + a.offset, a.size);
    sanitizeRecord(record, area);
    return 0;
}

void writePrefs(const void* record, int32_t index) {
    PrefsImage image = {};
    std::string path;
    prefsPath(&path);
    // The count is ignored on purpose of the zeroed image: bytes that arrived are kept and the
    // rest stays zero. Writing to a missing file thus stores a zero tag, which the next
    // checkPrefsVersion answers with a full reset, so that check belongs before the first write.
    readImage(path, image);
    const int area = areaIndex(index);
    if (area >= 0 && record) std::memcpy(image + kAreas[area].offset, record, kAreas[area].size);
    writeImage(path, image);
}

void setGeneralDefaults(GeneralPrefs* spref) {
    spref->magic = kGeneralPrefsMagic;
    spref->displayCropped = 1;
    spref->saveToFile = 0;
    // An unknown home folder, or a path too long for the field, falls back to the bare file name,
    // which is relative to the current folder.
    const std::string home = homeFolder();
    const std::string result = home + "/kvtool_result";
    copyText(spref->resultFile,
             !home.empty() && result.size() < sizeof spref->resultFile ? result : "kvtool_result");
    spref->openWithApp = 0;
    // A path cut to fit would name another program: leave it empty instead.
    copyText(spref->appName, hostProgramPath());
    spref->interpolator = 2;
    spref->pad0 = 0;
    spref->gamma = 1.0;
    spref->noMask = 0;
    spref->reserved = 1;
    spref->fastTransform = 0;
    spref->pad1 = 0;
}

void setToolDefaults(void* record, int32_t index) {
    const int area = areaIndex(index);
    if (area < 0 || area == kVersionArea || area == kGeneralArea || !record) return;
    std::memset(record, 0, kAreas[area].size);
    switch (area) {
        case kPerspectiveArea:
            setPerspectiveDefaults(static_cast<PerspectivePrefs*>(record));
            break;
        case kCorrectArea:
            setCorrectDefaults(static_cast<CorrectPrefs*>(record));
            break;
        case kRemapArea:
            setRemapDefaults(static_cast<RemapPrefs*>(record));
            break;
        case kAdjustArea: {
            auto* adjust = static_cast<AdjustPrefs*>(record);
            setFirstRunAdjustDefaults(adjust);
            if (index == kPrefsInsert) adjust->mode = kAdjustInsert;
            if (index == kPrefsExtract) adjust->mode = kAdjustExtract;
            break;
        }
        case kDoublesArea: {
            const double values[2] = {15.0, 30.0};
            std::memcpy(record, values, sizeof values);
            break;
        }
        default:
            break;
    }
}

int resetPrefs(GeneralPrefs* spref) {
    // One write of the whole image rather than one per record: a crash half way
    // can then never leave the new tag in front of an old release's records.
    PrefsImage image;
    defaultImage(image, spref);
    std::string path;
    prefsPath(&path);
    return writeImage(path, image);
}

void checkPrefsVersion(GeneralPrefs* spref) {
    char tag[sizeof kPrefsVersionTag];
    // The order matters: tag holds nothing until readPrefs succeeds, so it is compared only then.
    // All eight bytes count, the closing zero included.
    if (readPrefs(tag, kPrefsVersion) == 0 && std::memcmp(tag, kPrefsVersionTag, sizeof tag) == 0)
        return;
    resetPrefs(spref);
}

void loadPrefsForRun(GeneralPrefs* spref, void* record, int32_t index) {
    // The two reads are judged separately, so a damaged tool record costs only that tool's options
    // and not the general preferences.
    if (readPrefs(spref, kPrefsGeneral) != 0) setGeneralDefaults(spref);
    if (readPrefs(record, index) != 0) setToolDefaults(record, index);
}

namespace {

// The lines of describePrefsFile for a file image; heading and notes come first.
void describeImage(const unsigned char* image, std::string* out) {
    static constexpr RecordField kTagField = {"tag", 0, FieldKind::Text, 8, 0, nullptr};
    static constexpr RecordLayout kTag = {"Version", 8, &kTagField, 1};
    static constexpr RecordField kDoublesField = {"value", 0, FieldKind::Double, 2, 0, nullptr};
    static constexpr RecordLayout kDoubles = {"SharedDoubles", 16, &kDoublesField, 1};
    for (int area = 0; area < static_cast<int>(std::size(kAreas)); ++area) {
        const PrefsArea& a = kAreas[area];
        const unsigned char* bytes = image + a.offset;
        if (a.magic != kNoCheck && storedInt32(bytes) != a.magic)
            *out += "# " + std::string(a.name) + ": check value " +
                    std::to_string(storedInt32(bytes)) + ", expected " + std::to_string(a.magic) +
                    ": the tool runs with its defaults\n";
        const RecordLayout& layout =
            a.layout ? a.layout() : (area == kVersionArea ? kTag : kDoubles);
        describeRecord(layout, bytes, a.name, out);
    }
}

}  // namespace

int describePrefsFile(const char* path, std::string* out) {
    std::string reason;
    File file(openRegularStream(path, &reason));
    if (!file) {
        errorBox("Could not read settings file %s: %s", path, reason.c_str());
        return -1;
    }
    PrefsImage image;
    const std::size_t got = std::fread(image, 1, kPrefsFileSize, file.get());
    if (got < kPrefsFileSize) {
        errorBox("Settings file %s is shorter than 5560 bytes", path);
        return -1;
    }
    std::size_t extra = 0;
    for (char rest[4096]; std::size_t n = std::fread(rest, 1, sizeof rest, file.get());) extra += n;

    out->clear();
    *out += std::string("# settings file ") + path + "\n";
    if (std::memcmp(image, kPrefsVersionTag, sizeof kPrefsVersionTag) != 0)
        *out += "# the version tag is not \"2.9.15 \": the next run resets the whole file\n";
    if (extra > 0)
        *out += "# " + std::to_string(extra) +
                " bytes beyond 5560 are ignored and dropped by the next write\n";
    describeImage(image, out);
    return 0;
}

void describeDefaultPrefs(std::string* out) {
    PrefsImage image;
    defaultImage(image, nullptr);
    describeImage(image, out);
}

}  // namespace kv
