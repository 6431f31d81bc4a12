/*
 * Checks the settings store byte by byte: a fixture points the application data folder at a
 * temporary directory, and the tests call the store and then compare the file on disk, the structs
 * handed back and the recorded messages. The expected file is 5560 bytes long and is built by
 * resetImage() from bare offsets, so a shifted field shows up even when writing and reading agree
 * with each other. Damage is made by changing single bytes at those same offsets, which ties the
 * tests to the file layout and to little-endian byte order. Later tests cover the file system
 * side: temporary files, links, modes, FIFOs, folders in the file's place and the choice of path.
 */
#include "kvfilters/host/prefs_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/turn_view_prefs.h"
#include "support/service_capture.h"
#include "support/test_env.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using test::readBytes;
using test::ScopedEnv;
using test::writeFile;

// Reads the link Linux keeps to the running executable. The reset stores this path as appName, so
// the expected image must hold the same text.
std::string programPath() {
    return fs::read_symlink("/proc/self/exe").string();
}

// The file image after a reset, put together from the record tables'
// offsets and defaults, independently of the structs.
class ImageBuilder {
  public:
    // All 5560 bytes start at zero, so padding and every field not set below are expected to be
    // zero in the file too.
    ImageBuilder() : bytes_(5560, 0) {}
    // The setters copy values in the machine's own byte order, as the file holds them. They check
    // no bounds: the offset plus the value's size must stay within 5560.
    void i32(std::size_t at, int32_t v) { std::memcpy(&bytes_[at], &v, 4); }
    void u16(std::size_t at, uint16_t v) { std::memcpy(&bytes_[at], &v, 2); }
    void i16(std::size_t at, int16_t v) { std::memcpy(&bytes_[at], &v, 2); }
    void u8(std::size_t at, uint8_t v) { bytes_[at] = v; }
    void f32(std::size_t at, float v) { std::memcpy(&bytes_[at], &v, 4); }
    void f64(std::size_t at, double v) { std::memcpy(&bytes_[at], &v, 8); }
    // Copies the characters without a terminator. The zero bytes already in the image end the
    // text.
    void text(std::size_t at, const std::string& s) {
        std::memcpy(&bytes_[at], s.data(), s.size());
    }
    // Expected defaults of a correction record that starts at `at`. The same layout occurs on its
    // own at file offset 8 and nested inside both images of the adjust record, hence the relative
    // offsets.
    void correct(std::size_t at) {
        i32(at + 0, 20);
        // Three rows of five doubles, 40 bytes apart: the first of a row is 1 and the fifth 1000.
        // For c = 2 they lie at 88 and 120, the latter being radial_params[2][4].
        for (int c = 0; c < 3; ++c) {
            f64(at + 8 + 40 * c, 1.0);
            f64(at + 8 + 40 * c + 32, 1000.0);
        }
        f64(at + 248, 1.0);
        i32(at + 376, 100);
        i32(at + 380, 100);
        i32(at + 392, 1);
        i32(at + 656, 2);
        f64(at + 920, 1.0);
    }
    // Expected defaults of one image inside the adjust record. Its nested correction starts 192
    // bytes in and its metadata 1424 bytes in, so the pano's correction check value is at 1032 +
    // 1560 + 192 = 2784.
    void image(std::size_t at) {
        correct(at + 192);
        f32(at + 1424 + 12, 150.0f);
        f32(at + 1424 + 16, 150.0f);
        i16(at + 1424 + 20, 2);
        i32(at + 1424 + 32, 1);
        u16(at + 1424 + 36, 32946);
    }
    Bytes bytes_;
};

// Puts the records at their fixed places: tag at 0, correct at 8, remap at 944, perspective at
// 976, adjust at 1032, general at 4976, shared doubles at 5544. The home folder is a parameter
// because the default result file lies in it.
Bytes resetImage(const std::string& home) {
    ImageBuilder b;
    // Seven characters and the literal's own zero byte make up the eight bytes of the tag.
    b.text(0, std::string("2.9.15 ", 8));
    b.correct(8);
    b.i32(944, 30);
    b.i32(952, 1);
    b.f64(960, 60.0);
    b.f64(968, 60.0);
    b.i32(976, 40);
    b.f64(984, 60.0);
    b.i32(1020, 500);
    b.i32(1024, 300);
    b.i32(1032, 50);
    b.i32(1036, 2);
    // The adjust record starts at 1032 and holds two images of equal layout, at 8 and at 1560
    // within it.
    b.image(1032 + 8);
    b.image(1032 + 1560);
    // A first run renders something: a view of 90 degrees, an equirectangular
    // panorama of 360.
    b.f64(1032 + 8 + 160, 90.0);
    b.i32(1032 + 1560 + 36, 4);
    b.f64(1032 + 1560 + 160, 360.0);
    b.i32(1032 + 3112 + 512, 10);
    b.u8(1032 + 3112 + 524, 255);
    b.i32(1032 + 3920, 2);
    b.f64(1032 + 3928, 1.0);
    b.i32(4976, 70);
    b.i32(4976 + 4, 1);
    // Both texts depend on the environment of the run, so the image cannot be a constant. Each
    // must fit its 260-byte field, as text() would write on into the bytes behind it.
    b.text(4976 + 12, home + "/kvtool_result");
    b.text(4976 + 276, programPath());
    b.i32(4976 + 536, 2);
    b.f64(4976 + 544, 1.0);
    b.i32(4976 + 556, 1);
    b.f64(5544, 15.0);
    b.f64(5552, 30.0);
    return b.bytes_;
}

// Gives each test its own folder, environment and message recorder. folder_ is declared first and
// so destroyed last, after the recorder and the environment overrides.
class PrefsStore : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = folder_.root();
        fs::create_directories(root_ / "appdata");
        fs::create_directories(root_ / "home");
        // APPDATA decides the path in most tests. HOME is set as well because the default result
        // file is built from it, and XDG_CONFIG_HOME is unset so that the user's own value cannot
        // interfere.
        appData_.emplace("APPDATA", (root_ / "appdata").c_str());
        home_.emplace("HOME", (root_ / "home").c_str());
        xdg_.emplace("XDG_CONFIG_HOME", nullptr);
        file_ = root_ / "appdata" / "Kestrova" / "kvfilters_tests.prf";
    }
    // Ends the environment overrides, then gives the owner full rights again, since
    // ReadOnlyFileIsNotReplaced leaves the file read-only. The error is ignored because some tests
    // end without a file.
    void TearDown() override {
        xdg_.reset();
        home_.reset();
        appData_.reset();
        std::error_code ignored;
        fs::permissions(file_, fs::perms::owner_all, ignored);
    }
    Bytes defaults() const { return resetImage((root_ / "home").string()); }
    // Writes a fresh default file. A failing ASSERT here leaves only this helper, not the test
    // that called it.
    void reset() {
        GeneralPrefs spref;
        ASSERT_EQ(resetPrefs(&spref), 0);
    }
    std::string saveMessage(const std::string& reason) const {
        return "Could not save settings to file " + file_.string() + ": " + reason;
    }

    test::TempFolder folder_;
    fs::path root_, file_;
    std::optional<ScopedEnv> appData_, home_, xdg_;
    test::MessageRecorder log_;
};

TEST_F(PrefsStore, VersionCheckOfMissingFileWritesDefaultsAtTheirOffsets) {
    GeneralPrefs spref;
    // The pattern makes any byte that the call fails to overwrite visible in the comparison below.
    std::memset(&spref, 0x5A, sizeof spref);
    checkPrefsVersion(&spref);
    const Bytes file = readBytes(file_);
    const Bytes expected = defaults();
    ASSERT_EQ(file.size(), 5560u);
    // Comparing byte by byte stops at the first difference and names its offset, which leads
    // straight to the field.
    for (std::size_t i = 0; i < file.size(); ++i) ASSERT_EQ(file[i], expected[i]) << "byte " << i;
    // The general record takes the 568 bytes from 4976 up to 5544. Comparing them raw covers the
    // padding too.
    EXPECT_EQ(std::memcmp(&spref, &expected[4976], 568), 0) << "spref replaced by the defaults";
    EXPECT_TRUE(log_.messages.empty());
}

TEST_F(PrefsStore, VersionCheckKeepsFileOfThisRelease) {
    reset();
    RemapPrefs remap{};
    setRemapDefaults(&remap);
    // Makes the file differ from the defaults; otherwise an unwanted reset would leave the same
    // bytes and go unnoticed.
    remap.hfov = 90.0;
    writePrefs(&remap, kPrefsRemap);
    const Bytes before = readBytes(file_);
    GeneralPrefs spref;
    std::memset(&spref, 0x5A, sizeof spref);
    checkPrefsVersion(&spref);
    EXPECT_EQ(readBytes(file_), before);
    // A default record would start with its check value 70, which is 0x46, so 0x5A shows that
    // nothing was copied.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&spref)[0], 0x5A) << "spref left alone";
}

// Files that count as missing or foreign: the check resets them whole.
TEST_F(PrefsStore, VersionCheckResetsShortForeignAndDamagedFiles) {
    // One way to spoil a good file. Every case must lead to the same full reset, however small the
    // damage: one byte short is enough, as is a tag that differs only in its last byte.
    struct Case {
        const char* what;
        std::function<void(Bytes*)> damage;
    };
    const Case cases[] = {
        {"5559 bytes", [](Bytes* b) { b->resize(5559); }},
        {"empty", [](Bytes* b) { b->clear(); }},
        {"tag with zero for blank", [](Bytes* b) { std::memcpy(b->data(), "2.9.15\0\0", 8); }},
        {"other release", [](Bytes* b) { std::memcpy(b->data(), "2.9.14 ", 8); }},
        {"tag without zero byte", [](Bytes* b) { (*b)[7] = 'x'; }},
        {"foreign bytes",
         [](Bytes* b) {
             // Fills the whole file with a running pattern that wraps at 256. It starts with byte
             // 3, so the tag cannot match.
             for (std::size_t i = 0; i < b->size(); ++i)
                 (*b)[i] = static_cast<unsigned char>(i * 7 + 3);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        RemapPrefs remap{};
        setRemapDefaults(&remap);
        // A user setting that differs from the default 0. The comparison with defaults() then
        // proves that the reset replaces all records and does not just repair the tag.
        remap.from = 4;
        writePrefs(&remap, kPrefsRemap);
        Bytes bytes = readBytes(file_);
        c.damage(&bytes);
        writeFile(file_, bytes);
        GeneralPrefs spref;
        std::memset(&spref, 0x5A, sizeof spref);
        checkPrefsVersion(&spref);
        EXPECT_EQ(readBytes(file_), defaults());
        EXPECT_EQ(spref.magic, 70);
        EXPECT_EQ(spref.interpolator, 2);
    }
    EXPECT_TRUE(log_.messages.empty());
}

TEST_F(PrefsStore, MissingOrShortFileFailsEveryRead) {
    // 3944 bytes is the size of the adjust record, the largest one, and the alignment suits its
    // doubles and pointers.
    alignas(8) unsigned char record[3944];
    // Indexes 4, 18 and -1 have no record and return 0 on a good file, yet fail here: the file is
    // judged before the index.
    for (int32_t index : {0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, -1})
        EXPECT_EQ(readPrefs(record, index), -1);
    reset();
    Bytes bytes = readBytes(file_);
    bytes.resize(5559);
    writeFile(file_, bytes);
    for (int32_t index : {0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, -1})
        EXPECT_EQ(readPrefs(record, index), -1);
}

// A record whose first four bytes do not hold its check value is refused before anything reaches
// the caller's buffer. Indexes 3, 16 and 17 share the area at 1032 and are spoiled by the same
// byte.
TEST_F(PrefsStore, WrongCheckValueFailsAndLeavesRecordUntouched) {
    struct Case {
        int32_t index;
        std::size_t fileOffset;
    };
    const Case cases[] = {{0, 976}, {1, 8}, {2, 944}, {3, 1032}, {16, 1032}, {17, 1032}, {5, 4976}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        reset();
        Bytes bytes = readBytes(file_);
        // Flips the lowest bit of the check value, for example 40 to 41 or 30 to 31, the smallest
        // damage possible.
        bytes[c.fileOffset] ^= 1;
        writeFile(file_, bytes);
        alignas(8) unsigned char record[3944];
        std::memset(record, 0x5A, sizeof record);
        EXPECT_EQ(readPrefs(record, c.index), -1);
        EXPECT_EQ(record[0], 0x5A);
        // With the first and the last byte of the record's size unchanged, a copy that was started
        // or completed would show.
        EXPECT_EQ(record[prefsRecordSize(c.index) - 1], 0x5A);
    }
}

TEST_F(PrefsStore, LoadingFallsBackToDefaultsAndWritesNothing) {
    reset();
    GeneralPrefs stored{};
    setGeneralDefaults(&stored);
    // Differs from the default 2, so reading 5 back proves that the general record came from the
    // file although the remap record beside it is damaged.
    stored.interpolator = 5;
    writePrefs(&stored, kPrefsGeneral);
    Bytes bytes = readBytes(file_);
    bytes[944] = 31;  // RemapPrefs check value 31 instead of 30
    writeFile(file_, bytes);

    GeneralPrefs spref{};
    RemapPrefs remap{};
    // A value the defaults must overwrite: the caller's old content may not survive a failed read.
    remap.from = 7;
    loadPrefsForRun(&spref, &remap, kPrefsRemap);
    EXPECT_EQ(spref.interpolator, 5) << "general preferences from the file";
    EXPECT_EQ(remap.magic, 30);
    EXPECT_EQ(remap.from, 0);
    EXPECT_EQ(remap.to, 1);
    EXPECT_EQ(remap.hfov, 60.0);
    EXPECT_EQ(readBytes(file_), bytes) << "the damaged record stays in the file";

    // With no file at all both records get their defaults, and still none is created. Writing the
    // defaults is left to checkPrefsVersion() and resetPrefs().
    fs::remove(file_);
    std::memset(&spref, 0x5A, sizeof spref);
    AdjustPrefs adjust;
    loadPrefsForRun(&spref, &adjust, kPrefsExtract);
    EXPECT_EQ(spref.magic, 70);
    EXPECT_EQ(adjust.mode, 3);
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_TRUE(log_.messages.empty());
}

// Pointers in a file are addresses from an earlier run, and a full text field may lack its zero
// byte. Reading must null the former and end the latter, whatever the file holds.
TEST_F(PrefsStore, RecordsReadBackCarryNoPointersAndEndTheirTexts) {
    reset();
    Bytes bytes = readBytes(file_);
    const auto fill = [&](std::size_t at, std::size_t n, unsigned char c) {
        std::memset(&bytes[at], c, n);
    };
    // Offsets add up from the outside in: record at 1032, image at 8, field at 24.
    fill(1032 + 8 + 24, 8, 0x11);             // image.data
    fill(1032 + 8 + 1128, 256, 'n');          // image.name, no terminator
    fill(1032 + 8 + 1424 + 40, 4, 0x01);      // image.metadata.iccSize
    fill(1032 + 8 + 1424 + 48, 8, 0x22);      // image.metadata.iccProfile
    fill(1032 + 1560 + 24, 8, 0x33);          // pano.data
    fill(1032 + 1560 + 192 + 396, 260, 'p');  // pano.correction.psf_name
    fill(1032 + 3112, 256, 'l');              // stitch.loadBuffer
    fill(1032 + 3640, 260, 's');              // scriptFile
    fill(1032 + 3900, 1, 9);                  // morphCount
    fill(1032 + 3904, 16, 0x44);              // morphEnd, morphStart
    fill(4976 + 12, 260, 'r');                // resultFile
    fill(4976 + 276, 260, 'a');               // appName
    fill(8 + 660, 260, 'z');                  // CorrectPrefs.noise_name
    writeFile(file_, bytes);

    AdjustPrefs adjust;
    ASSERT_EQ(readPrefs(&adjust, kPrefsAdjust), 0);
    EXPECT_EQ(adjust.image.data, nullptr);
    EXPECT_EQ(adjust.pano.data, nullptr);
    EXPECT_EQ(adjust.image.metadata.iccProfile, nullptr);
    // Size and count are cleared together with their pointers, so no one walks over a null pointer
    // with a length left from the file.
    EXPECT_EQ(adjust.image.metadata.iccSize, 0);
    EXPECT_EQ(adjust.morphCount, 0);
    EXPECT_EQ(adjust.morphEnd, nullptr);
    EXPECT_EQ(adjust.morphStart, nullptr);
    // Each text loses its last character to the terminator: 256 bytes leave 255 characters, 260
    // leave 259.
    EXPECT_EQ(std::strlen(adjust.image.name), 255u);
    EXPECT_EQ(std::strlen(adjust.pano.correction.psf_name), 259u);
    EXPECT_EQ(std::strlen(adjust.stitch.loadBuffer), 255u);
    EXPECT_EQ(std::strlen(adjust.scriptFile), 259u);
    GeneralPrefs general;
    ASSERT_EQ(readPrefs(&general, kPrefsGeneral), 0);
    EXPECT_EQ(std::strlen(general.resultFile), 259u);
    EXPECT_EQ(std::strlen(general.appName), 259u);
    CorrectPrefs correct;
    ASSERT_EQ(readPrefs(&correct, kPrefsCorrect), 0);
    EXPECT_EQ(std::strlen(correct.noise_name), 259u);
}

// An index without a record copies nothing in either direction but is no error. Writing still
// rewrites the whole file, so the bytes beyond 5560 disappear; from the second index on the file
// already has its normal length.
TEST_F(PrefsStore, IndexesWithoutRecordRewriteTheFileUnchanged) {
    reset();
    Bytes bytes = readBytes(file_);
    bytes.resize(6000, 0xEE);  // a longer file is read normally
    writeFile(file_, bytes);
    int32_t buffer = 12345;
    for (int32_t index : {4, 18, 1000, -1}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(readPrefs(&buffer, index), 0);
        EXPECT_EQ(buffer, 12345);
        writePrefs(&buffer, index);
        EXPECT_EQ(readBytes(file_), defaults()) << "unchanged, cut to 5560 bytes";
    }
    EXPECT_EQ(prefsRecordSize(4), 0u);
    EXPECT_EQ(prefsRecordSize(-1), 0u);
}

// Several indexes map to one area of the file: 3, 16 and 17 to the adjust record, 9 and 15 to the
// pair of doubles at 5544. What was written last is what each of them reads, so the insert
// settings are lost here.
TEST_F(PrefsStore, SharedAreasYieldTheLastWritten) {
    reset();
    AdjustPrefs insert{}, extract{}, read{};
    setToolDefaults(&insert, kPrefsInsert);
    setToolDefaults(&extract, kPrefsExtract);
    extract.stitch.feather = 3;
    writePrefs(&insert, kPrefsInsert);
    writePrefs(&extract, kPrefsExtract);
    for (int32_t index : {3, 16, 17}) {
        ASSERT_EQ(readPrefs(&read, index), 0);
        EXPECT_EQ(read.mode, 3);
        EXPECT_EQ(read.stitch.feather, 3);
    }
    // Both values are exact in binary, so comparing them with EXPECT_EQ is sound.
    const double pair[2] = {1.5, -2.5};
    writePrefs(pair, 9);
    double back[2] = {};
    ASSERT_EQ(readPrefs(back, 15), 0);
    EXPECT_EQ(back[0], 1.5);
    EXPECT_EQ(back[1], -2.5);
    const Bytes file = readBytes(file_);
    double stored;
    std::memcpy(&stored, &file[5544], 8);
    EXPECT_EQ(stored, 1.5);
    char tag[8];
    ASSERT_EQ(readPrefs(tag, kPrefsVersion), 0);
    // Compares all eight bytes, the closing zero included.
    EXPECT_EQ(std::memcmp(tag, "2.9.15 ", 8), 0);
}

TEST_F(PrefsStore, ToolDefaultsPerIndex) {
    alignas(8) unsigned char record[3944];
    // Reads a field by its offset in the record, not through a struct, so the layout is tested
    // along with the value.
    const auto i32 = [&](std::size_t at) {
        int32_t v;
        std::memcpy(&v, record + at, 4);
        return v;
    };
    struct Case {
        int32_t index;
        std::size_t at;
        int32_t value;
    };
    // Check value and one telling field per record.
    const Case cases[] = {{0, 0, 40}, {0, 44, 500}, {1, 0, 20}, {1, 392, 1}, {2, 0, 30},
                          {2, 8, 1},  {3, 0, 50},   {3, 4, 2},  {16, 4, 2},  {17, 4, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        std::memset(record, 0x5A, sizeof record);
        setToolDefaults(record, c.index);
        EXPECT_EQ(i32(c.at), c.value);
    }
    // These indexes get the pair of doubles and nothing more. Byte 16, the first one behind the
    // pair, must keep its pattern.
    for (int32_t index : {7, 12, 15}) {
        std::memset(record, 0x5A, sizeof record);
        setToolDefaults(record, index);
        double pair[2];
        std::memcpy(pair, record, 16);
        EXPECT_EQ(pair[0], 15.0);
        EXPECT_EQ(pair[1], 30.0);
        EXPECT_EQ(record[16], 0x5A);
    }
    // Indexes without tool defaults leave the buffer alone. Index 5 is among them, as the general
    // record is filled by setGeneralDefaults().
    for (int32_t index : {4, 5, 6, 18, -1}) {
        std::memset(record, 0x5A, sizeof record);
        setToolDefaults(record, index);
        EXPECT_EQ(record[0], 0x5A);
    }
}

TEST_F(PrefsStore, UnwritableFolderReportsOncePerWriteAndTheRunGoesOn) {
    const fs::path missing = root_ / "no" / "such" / "folder";
    // Overrides the fixture's APPDATA until the end of the test body, thus before TearDown() ends
    // the outer override.
    ScopedEnv appData("APPDATA", missing.c_str());
    const std::string message = "Could not save settings to file " +
                                (missing / "Kestrova" / "kvfilters_tests.prf").string() +
                                ": No such file or directory";

    GeneralPrefs spref;
    std::memset(&spref, 0x5A, sizeof spref);
    checkPrefsVersion(&spref);
    ASSERT_EQ(log_.messages.size(), 1u);
    EXPECT_EQ(log_.messages[0], message);
    EXPECT_EQ(spref.magic, 70) << "the run has the defaults";

    RemapPrefs remap;
    loadPrefsForRun(&spref, &remap, kPrefsRemap);
    EXPECT_EQ(remap.magic, 30);
    EXPECT_EQ(log_.messages.size(), 1u) << "loading reports nothing";

    // Unlike loading, each write that fails adds its own message, so the count goes from one to
    // two.
    writePrefs(&remap, kPrefsRemap);
    ASSERT_EQ(log_.messages.size(), 2u);
    EXPECT_EQ(log_.messages[1], message);
    // A null pointer is accepted when the caller does not want the defaults back; the result still
    // tells that the file was not written.
    EXPECT_EQ(resetPrefs(nullptr), -1);
    EXPECT_FALSE(fs::exists(root_ / "no"));
}

// Lists the folder after several rewrites and after a failed one. The only entry may be the
// settings file itself, so a temporary file left behind would make the lists differ.
TEST_F(PrefsStore, RewritesLeaveNoStrayFiles) {
    reset();
    RemapPrefs remap{};
    setRemapDefaults(&remap);
    for (int i = 0; i < 5; ++i) {
        remap.hfov = 10.0 * i;
        writePrefs(&remap, kPrefsRemap);
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file_.parent_path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"kvfilters_tests.prf"});
    EXPECT_EQ(readBytes(file_).size(), 5560u);

    // A rename that fails (a folder stands where the file belongs) leaves only
    // what was there.
    fs::remove(file_);
    fs::create_directory(file_);
    writePrefs(&remap, kPrefsRemap);
    ASSERT_EQ(log_.messages.size(), 1u);
    EXPECT_EQ(log_.messages[0], saveMessage("Is a directory"));
    names.clear();
    for (const auto& entry : fs::directory_iterator(file_.parent_path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"kvfilters_tests.prf"});
    fs::remove(file_);
}

// A rename needs write permission on the folder only and would replace a read-only file without
// complaint. The store must therefore respect the file's own mode and report the refusal.
TEST_F(PrefsStore, ReadOnlyFileIsNotReplaced) {
    if (geteuid() == 0) GTEST_SKIP() << "file permissions do not bind root";
    reset();
    const Bytes before = readBytes(file_);
    fs::permissions(file_, fs::perms::owner_read);
    RemapPrefs remap{};
    setRemapDefaults(&remap);
    remap.to = 4;
    writePrefs(&remap, kPrefsRemap);
    ASSERT_EQ(log_.messages.size(), 1u);
    EXPECT_EQ(log_.messages[0], saveMessage("Permission denied"));
    EXPECT_EQ(readBytes(file_), before);
}

// Replacing a file through a temporary one would normally give it a new mode and turn a link into
// a plain file. Both must survive a rewrite.
TEST_F(PrefsStore, RewriteKeepsTheModeAndTheLink) {
    reset();
    ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
    RemapPrefs remap{};
    setRemapDefaults(&remap);
    remap.hfov = 33.0;
    writePrefs(&remap, kPrefsRemap);
    struct stat info {};
    ASSERT_EQ(::stat(file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The settings file as a link into another folder (a dotfiles checkout).
    const fs::path real = root_ / "dotfiles" / "kvfilters.prf";
    fs::create_directories(real.parent_path());
    // Moves the file away so that its old name is free for the link.
    fs::rename(file_, real);
    ASSERT_EQ(::symlink(real.c_str(), file_.c_str()), 0);
    remap.hfov = 44.0;
    writePrefs(&remap, kPrefsRemap);
    EXPECT_TRUE(fs::is_symlink(file_));
    RemapPrefs read{};
    ASSERT_EQ(readPrefs(&read, kPrefsRemap), 0);
    EXPECT_EQ(read.hfov, 44.0);
    // The mode is looked up on the link's target, since that is the file the rewrite replaced.
    ASSERT_EQ(::stat(real.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(log_.messages.empty());
    // The target's folder must hold no temporary file either.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(real.parent_path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"kvfilters.prf"});
}

// A process number that no process has: a child's, once it has ended.
pid_t endedProcess() {
    const pid_t pid = ::fork();
    // _exit() ends the child at once, without running the exit handlers or flushing the buffered
    // output it shares with the test program.
    if (pid == 0) ::_exit(0);
    // The child must be waited for: until then it stays in the process table as a zombie and its
    // number still counts as in use.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

TEST_F(PrefsStore, TemporaryFilesOfKilledRunsAreRemovedByTheNextWrite) {
    reset();
    // Temporary files are named after the settings file, with the number of the process that
    // writes them and a further number, as in ".tmp.4711.0".
    const std::string stem = file_.string() + ".tmp.";
    const std::string dead = stem + std::to_string(endedProcess()) + ".0";
    // The parent process serves as a living one other than the test itself.
    const std::string living = stem + std::to_string(::getppid()) + ".0";
    // Has the same prefix but no process number, so it is not taken for a temporary file of the
    // store.
    const std::string other = file_.string() + ".tmp.notes";
    for (const std::string& path : {dead, living, other}) writeFile(path, Bytes(10, 1));
    RemapPrefs remap{};
    setRemapDefaults(&remap);
    writePrefs(&remap, kPrefsRemap);
    EXPECT_FALSE(test::fileExists(dead));
    EXPECT_TRUE(test::fileExists(living)) << "a run that still writes keeps its file";
    EXPECT_TRUE(test::fileExists(other));
    EXPECT_TRUE(log_.messages.empty());
}

// Opening a FIFO for reading normally blocks until someone opens it for writing, which would hang
// the program at start. Whatever is not a regular file is therefore refused, and a reset puts a
// real file in the FIFO's place.
TEST_F(PrefsStore, FolderOrFifoInTheFilesPlaceIsNotRead) {
    reset();
    fs::remove(file_);
    ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
    RemapPrefs remap{};
    EXPECT_EQ(readPrefs(&remap, kPrefsRemap), -1) << "returns at once, no writer is awaited";
    std::string text;
    EXPECT_EQ(describePrefsFile(file_.c_str(), &text), -1);
    GeneralPrefs spref;
    checkPrefsVersion(&spref);  // the FIFO counts as a missing file: reset
    EXPECT_TRUE(fs::is_regular_file(file_));
    EXPECT_EQ(readBytes(file_), defaults());

    fs::remove(file_);
    fs::create_directory(file_);
    EXPECT_EQ(describePrefsFile(file_.c_str(), &text), -1);
    // Only the two describePrefsFile() calls report something; readPrefs() and checkPrefsVersion()
    // pass over the FIFO silently.
    EXPECT_EQ(log_.messages,
              (std::vector<std::string>{
                  "Could not read settings file " + file_.string() + ": not a regular file",
                  "Could not read settings file " + file_.string() + ": it is a folder"}));
    fs::remove(file_);
}

// The order of choice is APPDATA, then XDG_CONFIG_HOME, then .config below HOME. An empty APPDATA
// or a relative XDG_CONFIG_HOME is skipped as if unset.
TEST_F(PrefsStore, PathFollowsTheApplicationDataFolder) {
    const fs::path cwd = fs::current_path();
    const fs::path home = root_ / "home";
    const fs::path xdg = root_ / "xdg";
    fs::create_directories(xdg);
    // A null pointer stands for a variable that is not set.
    struct Case {
        const char* what;
        const char* appData;
        const char* xdgConfig;
        fs::path folder;
    };
    // Kept in a named string because the cases hold bare pointers into it; those of a temporary
    // would dangle.
    const std::string rootAppData = (root_ / "appdata").string();
    const Case cases[] = {
        {"APPDATA", rootAppData.c_str(), xdg.c_str(), root_ / "appdata"},
        {"XDG_CONFIG_HOME", nullptr, xdg.c_str(), xdg},
        {"empty APPDATA counts as unset", "", xdg.c_str(), xdg},
        {"HOME", nullptr, nullptr, home / ".config"},
        {"relative XDG_CONFIG_HOME is ignored", nullptr, "relative/config", home / ".config"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv appData("APPDATA", c.appData);
        ScopedEnv config("XDG_CONFIG_HOME", c.xdgConfig);
        const fs::path expected = c.folder / "Kestrova" / "kvfilters_tests.prf";
        EXPECT_EQ(prefsFileName(), expected.string());
        std::string path;
        prefsPath(&path);
        EXPECT_EQ(path, expected.string());
        // The folder exists after the call. In the HOME case .config was missing too, so two
        // levels were created there.
        EXPECT_TRUE(fs::is_directory(c.folder / "Kestrova"));
        char buffer[kPrefsPathLength];
        prefsPath(buffer);
        EXPECT_EQ(std::string(buffer), expected.string());
        EXPECT_EQ(fs::current_path(), cwd);
    }
}

TEST_F(PrefsStore, OnlyOneMissingLevelIsCreatedBelowAppData) {
    // Here both "absent" and the folder below it are missing, and neither may be created.
    ScopedEnv appData("APPDATA", (root_ / "absent").c_str());
    std::string path;
    prefsPath(&path);
    EXPECT_FALSE(fs::exists(root_ / "absent"));
    char buffer[kPrefsPathLength];
    std::memset(buffer, 'x', sizeof buffer);
    // The 250 letters and the 29 characters of "/Kestrova/kvfilters_tests.prf" make 279 even
    // without the root, more than the buffer is expected to take. The result is an empty text,
    // since a cut path would name some other file.
    ScopedEnv longAppData("APPDATA", (root_ / std::string(250, 'a')).c_str());
    prefsPath(buffer);
    EXPECT_EQ(buffer[0], 0) << "a name that does not fit is not cut";
}

// The folder must go first: cutting "/opt/a.b/prog" at its last dot would leave "/opt/a". Only the
// last extension is dropped, and a leading dot does not start one.
TEST(PrefsBaseName, DropsFolderThenExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/prog", "prog"},
        {"/opt/a.b/prog", "prog"},
        {"/x/prog.exe", "prog"},
        {"/x/prog.tar.gz", "prog.tar"},
        {"/x/.hidden", ".hidden"},
        {"prog", "prog"},
        {"", ""},
    };
    for (const auto& [path, base] : cases) EXPECT_EQ(programBaseName(path), base) << path;
}

TEST_F(PrefsStore, DescribeNamesEveryStoredField) {
    reset();
    std::string text;
    ASSERT_EQ(describePrefsFile(file_.c_str(), &text), 0);
    // A line is a record name, one or more field names with optional indexes, " = " and a value
    // that is not empty.
    const std::regex line(R"(^[A-Za-z]+(\.[A-Za-z_0-9]+(\[[0-9]+\])*)+ = .+$)");
    std::set<std::string> names;
    std::size_t start = 0;
    // Walks the text line by line. Every line, the last one too, must end with a newline, as the
    // next start is taken from its position.
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string l = text.substr(start, end - start);
        start = end + 1;
        if (l[0] == '#') continue;
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        // insert() reports false for a name already in the set, so a field described twice is
        // caught.
        EXPECT_TRUE(names.insert(l.substr(0, l.find(" = "))).second) << "twice: " << l;
    }
    // Each text is searched with a newline on both sides, so that "RemapPrefs.to = 1" cannot match
    // a line that goes on, such as "= 10".
    for (const char* expected : {
             "Version.tag = \"2.9.15 \"",
             "CorrectPrefs.radial_params[2][4] = 1000.0",
             "RemapPrefs.to = 1",
             "PerspectivePrefs.height = 300",
             "AdjustPrefs.mode = 2",
             "AdjustPrefs.pano.correction.magic = 20",
             "AdjustPrefs.image.metadata.compression = 32946",
             "AdjustPrefs.image.selection.right = 0",
             "AdjustPrefs.stitch.reservedA = 255",
             "AdjustPrefs.morphEnd = null",
             "GeneralPrefs.gamma = 1.0",
             "SharedDoubles.value[0] = 15.0",
             "SharedDoubles.value[1] = 30.0",
         })
        EXPECT_NE(text.find(std::string("\n") + expected + "\n"), std::string::npos) << expected;
    // Looks for notes after a line break only, so a "#" line at the very start of the text is
    // still allowed.
    EXPECT_EQ(text.find("\n#"), std::string::npos) << "no notes on a sound file";

    Bytes bytes = readBytes(file_);
    // Damages one check value and the tag. The description still succeeds and explains in notes
    // what the next run will do about each.
    bytes[944] = 31;
    bytes[3] = '9';
    writeFile(file_, bytes);
    ASSERT_EQ(describePrefsFile(file_.c_str(), &text), 0);
    EXPECT_NE(
        text.find("# RemapPrefs: check value 31, expected 30: the tool runs with its defaults\n"),
        std::string::npos);
    EXPECT_NE(
        text.find("# the version tag is not \"2.9.15 \": the next run resets the whole file\n"),
        std::string::npos);

    // Too short to hold the records, so the call fails with a message instead of adding a note.
    bytes.resize(100);
    writeFile(file_, bytes);
    EXPECT_EQ(describePrefsFile(file_.c_str(), &text), -1);
    ASSERT_EQ(log_.messages.size(), 1u);
    EXPECT_EQ(log_.messages[0], "Settings file " + file_.string() + " is shorter than 5560 bytes");
}

// A settings file that is another user's link in a shared sticky folder is
// not written through (needs root to make that user's link).
TEST_F(PrefsStore, PlantedLinkInASharedFolderIsNotWrittenThrough) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's link needs root";
    reset();
    const fs::path victim = root_ / "victim.txt";
    writeFile(victim.string(), Bytes(5, 'v'));
    fs::remove(file_);
    ASSERT_EQ(::symlink(victim.c_str(), file_.c_str()), 0);
    // lchown() changes the owner of the link itself; chown() would follow it to the target.
    ASSERT_EQ(::lchown(file_.c_str(), 12345, 12345), 0);
    // World-writable with the sticky bit, the way a shared temporary folder is set up.
    ASSERT_EQ(::chmod(file_.parent_path().c_str(), 01777), 0);
    RemapPrefs remap{};
    setRemapDefaults(&remap);
    writePrefs(&remap, kPrefsRemap);
    EXPECT_EQ(readBytes(victim), Bytes(5, 'v'));
    ASSERT_FALSE(log_.messages.empty());
    EXPECT_EQ(log_.messages.back(), "Could not save settings to file " + file_.string() + ": '" +
                                        file_.string() +
                                        "' is a link of another user in a shared folder (not "
                                        "followed)");
    ::chmod(file_.parent_path().c_str(), 0700);
}

}  // namespace
}  // namespace kv
