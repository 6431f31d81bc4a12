/*
 * Replaces the user's side of the host services with fixed answers and checks what the callers
 * make of them. A Chooser installs itself as the file chooser handler for its lifetime, so the
 * code under test asks it for a path and its requests can be inspected afterwards; a
 * MessageRecorder collects what would have been shown to the user. The settings tests go through
 * the same route to save, load and refuse records on disk. Dialog placement needs no handler: it
 * is plain arithmetic on rectangles, checked from a table.
 */
#include "kvfilters/host/system_services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "kvfilters/host/correct_settings_file.h"
#include "kvfilters/host/dialog_placement.h"
#include "support/service_capture.h"
#include "support/test_env.h"

namespace kv {
namespace {

using test::MessageRecorder;

// Answers file choosers with a fixed path (empty = cancel) and keeps the requests.
class Chooser {
  public:
    // The handler holds the address of this object, so a Chooser must stay where it was built
    // until its destructor has put the former handler back.
    explicit Chooser(std::string answer)
        : previous_(setFileChooserHandler(
              [this, answer](const FileChooserRequest& request, std::string* chosen) {
                  requests.push_back(request);
                  // The texts are copied while the request is being answered, with "(none)" for a
                  // null pointer, so tests compare strings and can tell a missing title from an
                  // empty one.
                  titles.emplace_back(request.title ? request.title : "(none)");
                  names.emplace_back(request.defaultName ? request.defaultName : "(none)");
                  *chosen = answer;
                  // False tells the caller that the user cancelled.
                  return !answer.empty();
              })) {}
    // Choosers that overlap must end in reverse order of creation, as locals of one scope do;
    // otherwise an ended one would be installed again.
    ~Chooser() { setFileChooserHandler(previous_); }
    std::vector<FileChooserRequest> requests;
    std::vector<std::string> titles, names;

  private:
    FileChooserHandler previous_;
};

TEST(FileChoosers, WithoutHandlerTheyAreCancelled) {
    // The preset text shows that a cancelled chooser leaves the caller's buffer as it was.
    char path[kChosenPathLength + 1] = "unchanged";
    MessageRecorder log;
    EXPECT_EQ(chooseOpenFile(path), -1);
    EXPECT_EQ(chooseSaveFile(path, "Save", "Params"), -1);
    EXPECT_STREQ(path, "unchanged");
    EXPECT_TRUE(log.messages.empty());
    EXPECT_FALSE(askQuestion("Are you sure you want to cancel?"));
}

TEST(FileChoosers, ChosenPathIsCopiedWithTheOwnerWindow) {
    int window = 0;
    // The address of the local is merely compared below; no real window is needed.
    setOwnerWindow(&window);
    Chooser chooser("/photos/settings.kvc");
    char path[kChosenPathLength + 1] = {};
    EXPECT_EQ(chooseOpenFile(path), 0);
    EXPECT_STREQ(path, "/photos/settings.kvc");
    EXPECT_EQ(chooseSaveFile(path, "Save Settings as..", "Params"), 0);
    // Reset before the ASSERT, which can leave the test early: the setting outlives the test,
    // while the window it points to does not.
    setOwnerWindow(nullptr);
    ASSERT_EQ(chooser.requests.size(), 2u);
    EXPECT_EQ(chooser.requests[0].save, 0);
    EXPECT_EQ(chooser.requests[1].save, 1);
    EXPECT_EQ(chooser.requests[0].owner, &window);
    EXPECT_EQ(chooser.titles, (std::vector<std::string>{"(none)", "Save Settings as.."}));
    EXPECT_EQ(chooser.names, (std::vector<std::string>{"(none)", "Params"}));
}

TEST(FileChoosers, PathLongerThan255IsRefused) {
    // The slash and 255 letters make 256 characters, one more than is accepted. The path below
    // with 254 letters is exactly 255 long and fits, with its terminator, into the buffer.
    const std::string longPath = "/" + std::string(255, 'p');
    Chooser chooser(longPath);
    char path[kChosenPathLength + 1] = "unchanged";
    MessageRecorder log;
    EXPECT_EQ(chooseOpenFile(path), -1);
    EXPECT_STREQ(path, "unchanged");
    ASSERT_EQ(log.messages.size(), 1u);
    // Searching backwards from position 0 can match at the start alone, so this is a test for a
    // prefix.
    EXPECT_EQ(log.messages[0].rfind("File path too long: /ppp", 0), 0u);
    Chooser fits("/" + std::string(254, 'p'));
    EXPECT_EQ(chooseOpenFile(path), 0);
    EXPECT_EQ(std::strlen(path), 255u);
}

TEST(CorrectSettingsFile, SavedRecordLoadsBack) {
    const test::TempFolder folder;
    const std::string file = folder.path("lens.set");
    CorrectPrefs saved;
    setCorrectDefaults(&saved);
    saved.radial = 1;
    saved.radial_params[1][3] = -0.0125;
    std::strcpy(saved.psf_name, "/psf/blur.psd");
    Chooser chooser(file);
    ASSERT_EQ(saveCorrectSettings(&saved), 0);
    EXPECT_EQ(chooser.titles, std::vector<std::string>{"Save Settings as.."});
    EXPECT_EQ(chooser.names, std::vector<std::string>{"Params"});
    const std::string bytes = test::readFile(file);
    // The file is the record's 936 bytes as they lie in memory, with nothing before or after them,
    // so a change to the struct's layout changes the file format.
    ASSERT_EQ(bytes.size(), 936u);
    EXPECT_EQ(std::memcmp(bytes.data(), &saved, 936), 0);

    CorrectPrefs loaded;
    // Cleared so that the comparison can succeed through the load alone.
    std::memset(static_cast<void*>(&loaded), 0, sizeof loaded);
    EXPECT_EQ(loadCorrectSettings(&loaded), 0);
    EXPECT_EQ(std::memcmp(&loaded, &saved, sizeof saved), 0);
}

TEST(CorrectSettingsFile, WrongFilesAreRefused) {
    const test::TempFolder temp;
    const std::string folder = temp.root();
    CorrectPrefs good;
    setCorrectDefaults(&good);
    std::string record(reinterpret_cast<const char*>(&good), sizeof good);
    std::string otherMagic = record;
    // The length stays right, so it is the first bytes that get this record refused.
    otherMagic[0] = 21;
    struct Case {
        std::string name;
        std::optional<std::string> bytes;  // nullopt: no file
        std::string message;
    };
    const Case cases[] = {
        {"short", record.substr(0, 935), "Wrong format!"},
        {"empty", std::string(), "Wrong format!"},
        {"magic", otherMagic, "Wrong format!"},
        {"missing", std::nullopt, "Could not open file"},
        {"fifo", std::nullopt, "Could not open file"},  // refused at once, never awaited
    };
    for (const Case& c : cases) {
        const std::string path = folder + "/" + c.name;
        if (c.bytes) test::writeFile(path, *c.bytes);
        if (c.name == "fifo") {
            // Opening a FIFO for reading normally blocks until somebody writes. Nobody does here,
            // so a loader that waited would hang the test.
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        Chooser chooser(path);
        CorrectPrefs prefs;
        setCorrectDefaults(&prefs);
        // A mark that differs from the records in the files: it must survive each refusal, which
        // shows that nothing is copied before the file has been accepted.
        prefs.radial = 7;
        MessageRecorder log;
        EXPECT_EQ(loadCorrectSettings(&prefs), -1) << c.name;
        EXPECT_EQ(log.messages, std::vector<std::string>{c.message}) << c.name;
        EXPECT_EQ(prefs.radial, 7) << c.name;
    }
}

TEST(CorrectSettingsFile, CancelIsSilentAndUnwritableFileIsReported) {
    CorrectPrefs prefs;
    setCorrectDefaults(&prefs);
    MessageRecorder log;
    {
        Chooser cancel("");
        EXPECT_EQ(loadCorrectSettings(&prefs), -1);
        EXPECT_EQ(saveCorrectSettings(&prefs), -1);
    }
    EXPECT_TRUE(log.messages.empty());
    const test::TempFolder folder;
    // The cancelling chooser has ended with its block, so this one answers alone.
    Chooser nowhere(folder.path("no/such/folder/lens.set"));
    EXPECT_EQ(saveCorrectSettings(&prefs), -1);
    EXPECT_EQ(log.messages, std::vector<std::string>{"Could not open file"});
}

TEST(DialogPlacement, CentredLessACaptionButtonInTheUpperThird) {
    const PixelRect screen{0, 1080, 0, 1920};  // top, bottom, left, right
    const PixelRect parent{100, 700, 200, 1000};
    struct Case {
        const char* what;
        std::optional<PixelRect> parent;
        PixelRect window;
        bool systemMenu;
        // Row one: the window is 300 x 150 and the parent 800 x 600 at 200,100. Centred, x is 200
        // + (800 - 300) / 2 = 450, less 18 is 432; without a system menu 12 are taken off. A third
        // of the spare height gives y = 100 + (600 - 150) / 3 = 250. Past the right edge, 1732 is
        // pulled back to 1920 - 300 = 1620, but a parent left of the screen keeps its negative x.
        int32_t x, y;
    };
    // clang-format off
    const Case cases[] = {
        {"over parent",            parent, {50, 200, 70, 370},      true,   432,  250},
        {"no system menu",         parent, {50, 200, 70, 370},      false,  438,  250},
        {"over the desktop",       {},     {0, 300, 0, 400},        true,   742,  260},
        {"past the right edge",    PixelRect{0, 400, 1700, 2100},   {0, 200, 0, 300},  true, 1620, 66},
        {"past the bottom edge",   PixelRect{900, 1300, 0, 400},    {0, 300, 0, 300},  true, 32, 780},
        {"larger than the screen", {},     {0, 1200, 0, 2000},      true,     0,    0},
        {"left of the screen",     PixelRect{0, 600, -1600, -800},  {0, 150, 0, 300},  true, -1368, 150},
    };
    // clang-format on
    for (const Case& c : cases) {
        // A null parent places the window relative to the screen; 18 is the size of the caption
        // button.
        const DialogPosition p =
            placeDialog(c.parent ? &*c.parent : nullptr, &c.window, &screen, 18, c.systemMenu);
        EXPECT_EQ(p.x, c.x) << c.what;
        EXPECT_EQ(p.y, c.y) << c.what;
    }
}

}  // namespace
}  // namespace kv
