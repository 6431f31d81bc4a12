// The option dialogs driven headless: what a person presses, types and chooses,
// and what reaches the record, the settings file and the file choosers.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/correct_prefs.h"
#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/core/turn_view_prefs.h"
#include "kvfilters/engine/interpolators.h"
#include "kvfilters/filters/remap.h"
#include "kvfilters/geometry/corrections.h"
#include "kvfilters/geometry/projection_table.h"
#include "kvfilters/host/correct_dialog.h"
#include "kvfilters/host/dialog_driver.h"
#include "kvfilters/host/filter_dispatch.h"
#include "kvfilters/host/insert_extract_dialog.h"
#include "kvfilters/host/preferences_dialog.h"
#include "kvfilters/host/prefs_store.h"
#include "kvfilters/host/remap_dialog.h"
#include "kvfilters/host/tool_dialogs.h"
#include "kvfilters/host/turn_view_dialog.h"
#include "support/service_capture.h"
#include "support/test_env.h"
#include "support/test_image.h"

namespace kv {
namespace {

using test::ScopedEnv;
using D = HeadlessDialog;

// Compares whole object representations, so padding and the bytes behind a string's terminator
// count too. T has to be trivially copyable, and the reference value has to be a plain copy taken
// before the call under test.
template <class T>
bool sameBytes(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Answers the file choosers with a fixed path and keeps the requests.
class Chooser {
  public:
    // The handler is installed while previous_ is being initialised, and the same call returns the
    // handler it replaces. The lambda captures this, so the object has to stay where it was
    // constructed for as long as the handler is installed.
    explicit Chooser(std::string answer)
        : previous_(setFileChooserHandler(
              [this, answer](const FileChooserRequest& request, std::string* chosen) {
                  requests.push_back(request);
                  // The texts are copied into strings, with null stored as "", so that a test can
                  // compare them after the call without relying on the request's pointers still
                  // being valid.
                  titles.push_back(request.title ? request.title : "");
                  names.push_back(request.defaultName ? request.defaultName : "");
                  owners.push_back(request.owner);
                  // An empty answer plays a person who cancels the chooser. The request has
                  // already been recorded by then, and the caller's string is left untouched.
                  if (answer.empty()) return false;
                  *chosen = answer;
                  return true;
              })) {}
    // Puts the earlier handler back, since the lambda would otherwise keep a pointer to a
    // destroyed object.
    ~Chooser() { setFileChooserHandler(previous_); }
    std::vector<FileChooserRequest> requests;
    std::vector<std::string> titles, names;
    std::vector<WindowHandle> owners;

  private:
    // Declared after the vectors on purpose: members are initialised in declaration order, so the
    // lists exist before the handler that fills them is installed.
    FileChooserHandler previous_;
};

// Every test: a headless window system, a private settings folder, a current
// request with an 8 x 6 RGB source, and the dispatcher's spref.
class Dialogs : public ::testing::Test {
  protected:
    // Runs after the members are constructed, so the pointers stored in request_ and in the
    // globals currentRequest and spref refer to finished objects. Code under test that changes
    // *spref therefore changes prefs_, which the tests can inspect.
    Dialogs() {
        request_.source = &source_.record;
        request_.destination = &destination_.record;
        currentRequest = &request_;
        setGeneralDefaults(&prefs_);
        spref = &prefs_;
    }
    // Clears the globals before the members they point to are destroyed, so nothing is left
    // dangling for the next test.
    ~Dialogs() override {
        currentRequest = nullptr;
        spref = nullptr;
    }
    // A complaint the headless system has recorded fails the test here, even if the test body
    // checked nothing of the kind. A test that provokes one deliberately has to remove it with
    // takeProblems() first.
    void TearDown() override { EXPECT_EQ(dialogs.problems(), std::vector<std::string>{}); }

    // Reads back from the settings store rather than from prefs_, so a test can tell a saved value
    // from one changed only in memory. The record starts zeroed, which gives a failed read a
    // definite result.
    GeneralPrefs storedGeneral() {
        GeneralPrefs stored{};
        EXPECT_EQ(readPrefs(&stored, kPrefsGeneral), 0);
        return stored;
    }

    // Has to be declared before appdata_, whose initialiser calls folder_.root().
    test::TempFolder folder_;
    ScopedEnv appdata_{"APPDATA", folder_.root()};
    test::TestImage source_{8, 6, 24};
    test::TestImage destination_;
    TransformRequest request_{};
    GeneralPrefs prefs_;
    HeadlessDialogs dialogs;
};

// ---------------------------------------------------------------------------
// Templates

TEST(DialogTemplates, ControlsFitTheirDialogAndDoNotOverlap) {
    for (const DialogTemplate* t : dialogTemplates()) {
        // A fresh set for each template: ids have to be unique within one dialog but may recur in
        // another, as 350 does in REMAP and RADIALOPT.
        std::set<int32_t> ids;
        for (const DialogControl& c : t->controls) {
            EXPECT_GE(c.x, 0) << t->name << " " << c.id;
            EXPECT_GE(c.y, 0) << t->name << " " << c.id;
            EXPECT_LE(c.x + c.width, t->width) << t->name << " " << c.text;
            EXPECT_LE(c.y + c.height, t->height) << t->name << " " << c.text;
            // kNoControl marks controls that are not addressed by id, so it may appear several
            // times in one template.
            if (c.id != kNoControl) {
                EXPECT_TRUE(ids.insert(c.id).second) << t->name << " " << c.id;
            }
        }
        // Frames hold controls; everything else stands apart.
        for (const DialogControl& a : t->controls)
            for (const DialogControl& b : t->controls) {
                // Comparing addresses visits each pair once and also skips a control paired with
                // itself.
                if (&a >= &b || a.kind == ControlKind::GroupBox || b.kind == ControlKind::GroupBox)
                    continue;
                // Two rectangles are apart when one ends at or before the start of the other on
                // either axis. Touching edges pass: a control at x 10 with width 20 ends at 30,
                // and a neighbour may start at 30.
                const bool apart = a.x + a.width <= b.x || b.x + b.width <= a.x ||
                                   a.y + a.height <= b.y || b.y + b.height <= a.y;
                EXPECT_TRUE(apart) << t->name << ": '" << a.text << "' " << a.id << " and '"
                                   << b.text << "' " << b.id;
            }
    }
}

TEST(DialogTemplates, SizesAndLookup) {
    struct Case {
        const char* name;
        int16_t width, height;
    };
    // Pins the template sizes, so a changed layout has to be changed here as well. The lookup is
    // by exact name, and the name "101" is a string like the others.
    for (const Case& c :
         {Case{"PREFERENCES", 398, 169}, Case{"REMAP", 233, 170}, Case{"PERSPECT", 199, 186},
          Case{"CORRECT", 199, 198}, Case{"RADIALOPT", 266, 151}, Case{"THREEPARAM", 186, 114},
          Case{"TWOPARAM", 186, 95}, Case{"FOURIEROPT", 191, 162}, Case{"INSERT_EXTRACT", 386, 174},
          Case{"STITCHOPT", 222, 118}, Case{"101", 220, 80}}) {
        const DialogTemplate* t = findDialogTemplate(c.name);
        // ASSERT rather than EXPECT, because the following lines dereference t.
        ASSERT_NE(t, nullptr) << c.name;
        EXPECT_EQ(t->width, c.width) << c.name;
        EXPECT_EQ(t->height, c.height) << c.name;
        ASSERT_NE(t->find(kDialogCancel), nullptr) << c.name;
    }
    EXPECT_EQ(findDialogTemplate("NOPE"), nullptr);
}

TEST(DialogNumbers, FormatsAndParsing) {
    // Numbers are shown with six significant digits and without trailing zeros, so 0.1234567
    // becomes "0.123457". Reading a field back can therefore give a slightly different value from
    // the one it was filled with.
    EXPECT_EQ(formatDouble(1.0), "1");
    EXPECT_EQ(formatDouble(0.1234567), "0.123457");
    EXPECT_EQ(formatDouble(1e-7), "1e-07");
    EXPECT_EQ(formatInteger(-42), "-42");
    struct Case {
        const char* text;
        bool parses;
        double value;
    };
    // The value starts at 7, so the failing cases show that a failed parse leaves the target
    // alone. Parsing takes the longest leading number and ignores the rest: "12abc" gives 12, and
    // "1,5" stops at the comma and gives 1.
    for (const Case& c : {Case{"2.5", true, 2.5}, Case{"  -3e2", true, -300}, Case{"abc", false, 7},
                          Case{"", false, 7}, Case{"12abc", true, 12}, Case{"1,5", true, 1}}) {
        double value = 7;
        EXPECT_EQ(parseDouble(c.text, &value), c.parses) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    int32_t n = 5;
    EXPECT_FALSE(parseInteger("x1", &n));
    EXPECT_EQ(n, 5);
    EXPECT_TRUE(parseInteger(" 640px", &n));
    EXPECT_EQ(n, 640);
    // A number that is too large is clamped instead of wrapping: 99999999999 lies above 2147483647
    // and yields that limit.
    EXPECT_TRUE(parseInteger("99999999999", &n));
    EXPECT_EQ(n, INT32_MAX);
    // A field is read as its first 255 characters.
    EXPECT_TRUE(parseInteger(std::string(255, ' ') + "7", &n) == false);
}

// ---------------------------------------------------------------------------
// Common behaviour, through every tool dialog

TEST_F(Dialogs, TitlesOfTheToolDialogs) {
    struct Case {
        int32_t tool;
        int32_t adjustMode;
        const char* name;
        const char* title;
    };
    // The last case pairs kToolExtract with an insert mode and still expects "Kestrova Insert":
    // the title follows the mode in the record, not the tool number. The additional
    // kAdjustFromScript bit must not disturb that choice.
    for (const Case& c : {Case{kToolPerspective, 0, "PERSPECT", "Perspective Options"},
                          Case{kToolCorrect, 0, "CORRECT", "Correction"},
                          Case{kToolRemap, 0, "REMAP", "Remap Options"},
                          Case{kToolInsert, kAdjustInsert, "INSERT_EXTRACT", "Kestrova Insert"},
                          Case{kToolExtract, kAdjustExtract, "INSERT_EXTRACT", "Kestrova Extract"},
                          Case{kToolExtract, kAdjustInsert | kAdjustFromScript, "INSERT_EXTRACT",
                               "Kestrova Insert"}}) {
        AdjustPrefs options;  // the largest record
        // Insert and extract both take their defaults through tool number 3. The mode that tells
        // them apart is set on the next line.
        setToolDefaults(&options, c.tool == kToolInsert || c.tool == kToolExtract ? 3 : c.tool);
        if (c.adjustMode) options.mode = c.adjustMode;
        // Taken after the mode has been set, so the comparison below covers just what the dialog
        // call did.
        const AdjustPrefs before = options;
        std::string title;
        bool placed = false;
        // expect() only queues a script. It runs inside toolDialog() when a template of that name
        // opens, so the captured locals have to outlive that call and hold their results only
        // afterwards.
        dialogs.expect(c.name, [&](D& d) {
            title = d.title();
            placed = d.placed();
            d.click(kDialogCancel);
        });
        EXPECT_EQ(toolDialog(c.tool, &options), 0) << c.name;
        EXPECT_EQ(title, c.title);
        EXPECT_TRUE(placed) << c.name;
        EXPECT_TRUE(sameBytes(options, before)) << c.name;
    }
    EXPECT_EQ(toolDialog(kToolAdjust, &prefs_), 0);  // no dialog
    EXPECT_EQ(toolDialog(99, &prefs_), 0);
}

TEST_F(Dialogs, WithoutAWindowSystemEveryDialogIsCancelled) {
    // setDialogSystem() returns the system it replaces. Putting it back at the end leaves the
    // fixture's headless system in place for the rest of the test's lifetime.
    DialogSystem* mine = setDialogSystem(nullptr);
    RemapPrefs options;
    setRemapDefaults(&options);
    EXPECT_EQ(remapDialog(&options), 0);
    setDialogSystem(mine);
}

// Makes the same edits twice, first ending in Cancel and then in OK, so the difference in the
// record comes from the closing button alone. The byte comparison after Cancel shows that edits
// are held apart from the caller's record until OK.
TEST_F(Dialogs, RemapOkTakesOverAndCancelKeepsTheRecord) {
    RemapPrefs options;
    setRemapDefaults(&options);
    const RemapPrefs before = options;
    dialogs.expect("REMAP", [](D& d) {
        EXPECT_TRUE(d.checked(350));  // from Normal
        EXPECT_TRUE(d.checked(359));  // to QTVR-Panoramic
        EXPECT_EQ(d.text(362), "60");
        d.click(354);  // from Fisheye Vert.
        d.click(358);  // to PSphere
        d.type(362, "90.5");
        d.type(363, "abc");
        EXPECT_TRUE(d.checked(354));
        EXPECT_FALSE(d.checked(350));
        d.click(kDialogCancel);
    });
    EXPECT_EQ(remapDialog(&options), 0);
    EXPECT_TRUE(sameBytes(options, before));

    dialogs.expect("REMAP", [](D& d) {
        d.click(354);
        d.click(358);
        d.type(362, "90.5");
        d.type(363, "abc");
        d.click(kDialogOk);
    });
    EXPECT_EQ(remapDialog(&options), 1);
    // Button 354 stands for row 4 of kRemapProjections, whose number is 5, and button 358 for row
    // 2, whose number is 4. The record stores these projection numbers, not row indexes or control
    // ids.
    EXPECT_EQ(options.from, 5);
    EXPECT_EQ(options.to, 4);
    EXPECT_EQ(options.hfov, 90.5);
    // "abc" does not parse, so OK keeps the previous angle for this field while still storing the
    // valid ones.
    EXPECT_EQ(options.vfov, before.vfov);
    EXPECT_EQ(options.magic, kRemapPrefsMagic);
}

TEST_F(Dialogs, RadioButtonsOfTheRemapDialogFollowTheToolsTable) {
    // Both arrays are indexed by the row of kRemapProjections. The "to" ids do not ascend with the
    // rows: row 1 is button 359 and row 5 is button 357, so the id cannot be computed from the
    // row.
    const int32_t fromIds[] = {350, 351, 352, 353, 354, 355};
    const int32_t toIds[] = {356, 359, 358, 360, 361, 357};
    for (int i = 0; i < 6; ++i) {
        RemapPrefs options;
        setRemapDefaults(&options);
        // With an unknown number no "from" button starts out checked, so the stored value can only
        // come from the click.
        options.from = 99;  // matches no button
        dialogs.expect("REMAP", [&](D& d) {
            for (int k : fromIds) EXPECT_FALSE(d.checked(k));
            d.click(fromIds[i]);
            d.click(toIds[i]);
            d.click(kDialogOk);
        });
        EXPECT_EQ(remapDialog(&options), 1);
        EXPECT_EQ(options.from, kRemapProjections[i].number);
        EXPECT_EQ(options.to, kRemapProjections[i].number);
        // The caption in the template and the label in the table are written separately. This
        // check keeps a button from showing one projection and storing another.
        EXPECT_STREQ(kRemapTemplate.find(fromIds[i])->text, kRemapProjections[i].label);
        EXPECT_STREQ(kRemapTemplate.find(toIds[i])->text, kRemapProjections[i].label);
    }
}

TEST_F(Dialogs, PreferencesButtonSavesAtOnceWhateverTheToolDialogDoesLater) {
    RemapPrefs options;
    setRemapDefaults(&options);
    const RemapPrefs before = options;
    // Button 100 opens PREFERENCES from within the click, so the REMAP script is suspended while
    // the next queued script runs, and continues when that dialog closes.
    dialogs.expect("REMAP", [](D& d) { d.click(100); });
    dialogs.expect("PREFERENCES", [](D& d) {
        d.type(300, "2.2");
        d.click(kDialogOk);
    });
    // The REMAP script has ended with the click: it is cancelled.
    EXPECT_EQ(remapDialog(&options), 0);
    EXPECT_TRUE(sameBytes(options, before));
    // OK has to reach both places: the record in memory that spref points to, and the settings
    // file.
    EXPECT_EQ(prefs_.gamma, 2.2);
    EXPECT_EQ(storedGeneral().gamma, 2.2);

    // A cancelled preferences dialog writes nothing.
    dialogs.expect("REMAP", [](D& d) { d.click(100); });
    dialogs.expect("PREFERENCES", [](D& d) {
        d.type(300, "3");
        d.click(kDialogCancel);
    });
    remapDialog(&options);
    EXPECT_EQ(prefs_.gamma, 2.2);
    EXPECT_EQ(storedGeneral().gamma, 2.2);
    // The names appear in the order of opening, over both rounds of this test, with the nested
    // dialog after the one that opened it.
    EXPECT_EQ(dialogs.opened(),
              (std::vector<std::string>{"REMAP", "PREFERENCES", "REMAP", "PREFERENCES"}));
}

// ---------------------------------------------------------------------------
// "PREFERENCES"

TEST_F(Dialogs, PreferencesFields) {
    // The dialog edits this copy, so prefs_ keeps the defaults and can serve as the reference for
    // fields that should pass through.
    GeneralPrefs p = prefs_;
    p.gamma = 1.5;
    dialogs.expect("PREFERENCES", [](D& d) {
        EXPECT_EQ(d.title(), "Preferences");
        EXPECT_TRUE(d.checked(213));
        EXPECT_FALSE(d.checked(214));
        EXPECT_TRUE(d.checked(380));
        EXPECT_EQ(d.text(300), "1.5");
        d.type(300, "abc");  // keeps 1.5
        d.click(214);
        d.click(213);
        d.click(215);
        d.click(220);
        // 380 and 382 exclude each other: choosing 382 clears 380, and the record then holds 40 in
        // fastTransform.
        d.click(382);
        EXPECT_TRUE(d.checked(382));
        EXPECT_FALSE(d.checked(380));
        d.type(212, "/tmp/result");
        d.type(216, std::string(300, 'x'));  // cut at 255 characters
        d.click(kDialogOk);
    });
    EXPECT_EQ(preferencesDialog(&p), 1);
    EXPECT_EQ(p.gamma, 1.5);
    EXPECT_EQ(p.saveToFile, 1);
    EXPECT_EQ(p.displayCropped, 0);
    EXPECT_EQ(p.openWithApp, 1);
    EXPECT_EQ(p.noMask, 1);
    EXPECT_EQ(p.fastTransform, 40);
    EXPECT_STREQ(p.resultFile, "/tmp/result");
    EXPECT_EQ(std::string(p.appName), std::string(255, 'x'));
    EXPECT_EQ(p.magic, kGeneralPrefsMagic);
    // A field the script does not touch has to survive the trip through the dialog unchanged.
    EXPECT_EQ(p.reserved, prefs_.reserved);
}

TEST_F(Dialogs, InterpolatorListComesFromTheInterpolatorTable) {
    GeneralPrefs p = prefs_;
    dialogs.expect("PREFERENCES", [](D& d) {
        const std::vector<ListItem> items = d.items(383);
        // Guards the indexing below. A failed ASSERT returns from this lambda only, so the script
        // would end without OK and the checks after the dialog would fail too.
        ASSERT_EQ(items.size(), static_cast<std::size_t>(kInterpolatorCount));
        for (int32_t i = 0; i < kInterpolatorCount; ++i) {
            EXPECT_EQ(items[i].text, interpolators[i].name);
            EXPECT_EQ(items[i].number, interpolators[i].number);
        }
        EXPECT_EQ(d.selectedIndex(383), 2);  // the default, spline 36
        // Chooses by the interpolator's number, not by its place in the list. The record stores
        // that number, so reordering the table does not change what a saved setting means.
        d.chooseNumber(383, 21);
        d.click(kDialogOk);
    });
    EXPECT_EQ(preferencesDialog(&p), 1);
    EXPECT_EQ(p.interpolator, 21);

    // A number missing from the table selects nothing, reported as index -1. OK then has to leave
    // 77 alone rather than replace it with the first item or a default.
    p.interpolator = 77;  // matches no item
    dialogs.expect("PREFERENCES", [](D& d) {
        EXPECT_EQ(d.selectedIndex(383), -1);
        d.click(kDialogOk);
    });
    EXPECT_EQ(preferencesDialog(&p), 1);
    EXPECT_EQ(p.interpolator, 77);
}

TEST_F(Dialogs, PreferencesBrowseButtons) {
    GeneralPrefs p = prefs_;
    Chooser chooser("/home/me/pano");
    WindowHandle dialogWindow = nullptr;
    dialogs.expect("PREFERENCES", [&](D& d) {
        // The handle is captured while the dialog is open, for comparison with the owner recorded
        // by the chooser.
        dialogWindow = d.handle();
        d.click(217);
        EXPECT_EQ(d.text(212), "/home/me/pano");
        d.click(218);
        EXPECT_EQ(d.text(216), "/home/me/pano");
        d.click(kDialogOk);
    });
    // Read before the dialog opens. Opening a chooser makes the dialog the owner for a while, and
    // the last check of this test shows that the earlier owner has been restored.
    const WindowHandle owner = ownerWindow();
    EXPECT_EQ(preferencesDialog(&p), 1);
    EXPECT_STREQ(p.resultFile, "/home/me/pano");
    EXPECT_STREQ(p.appName, "/home/me/pano");
    // Guards the indexing below. Button 217 asks for a file to save to, button 218 for an existing
    // one, hence save is 1 in the first request and 0 in the second.
    ASSERT_EQ(chooser.requests.size(), 2u);
    EXPECT_EQ(chooser.requests[0].save, 1);
    EXPECT_EQ(chooser.titles[0], "Save Results as...");
    EXPECT_EQ(chooser.names[0], "kvtools_result");
    EXPECT_EQ(chooser.requests[1].save, 0);
    // The choosers open over the dialog; afterwards the owner is as before.
    EXPECT_EQ(chooser.owners[0], dialogWindow);
    EXPECT_EQ(ownerWindow(), owner);
}

TEST_F(Dialogs, CancelledChooserKeepsTheField) {
    GeneralPrefs p = prefs_;
    // A std::string copy, because p.resultFile is a buffer the dialog may write to in place.
    const std::string before = p.resultFile;
    Chooser chooser("");
    dialogs.expect("PREFERENCES", [](D& d) {
        d.click(217);
        d.click(kDialogOk);
    });
    EXPECT_EQ(preferencesDialog(&p), 1);
    EXPECT_EQ(p.resultFile, before);
}

// ---------------------------------------------------------------------------
// "PERSPECT"

TEST_F(Dialogs, SetSizeAsSourceThenCancelChangesNothing) {
    PerspectivePrefs options;
    setPerspectiveDefaults(&options);
    const PerspectivePrefs before = options;
    dialogs.expect("PERSPECT", [](D& d) {
        EXPECT_EQ(d.text(311), "500");
        // Button 325 copies the source's 8 x 6 into the width field 311 and the height field 310.
        // It changes the fields only, so Cancel still discards the new size.
        d.click(325);
        EXPECT_EQ(d.text(311), "8");
        EXPECT_EQ(d.text(310), "6");
        d.click(kDialogCancel);
    });
    EXPECT_EQ(turnViewDialog(&options), 0);
    EXPECT_TRUE(sameBytes(options, before));

    dialogs.expect("PERSPECT", [](D& d) {
        // The record still has its default size after the cancelled run, so the 8 and 6 checked
        // below have to come from this second click.
        d.click(325);
        d.click(302);
        d.click(320);
        d.type(309, "120");
        d.type(305, "-10.5");
        d.type(306, "4");
        d.type(307, "2");
        d.click(kDialogOk);
    });
    EXPECT_EQ(turnViewDialog(&options), 1);
    EXPECT_EQ(options.width, 8);
    EXPECT_EQ(options.height, 6);
    EXPECT_EQ(options.format, 6);
    EXPECT_EQ(options.turnByPoint, 1);
    EXPECT_EQ(options.hfov, 120);
    EXPECT_EQ(options.turnX, -10.5);
    EXPECT_EQ(options.turnY, 4);
    EXPECT_EQ(options.rotate, 2);
}

// ---------------------------------------------------------------------------
// "CORRECT" and its sub-dialogs

TEST_F(Dialogs, CancelInCorrectAfterAConfirmedSubDialogKeepsTheOptions) {
    CorrectPrefs k;
    setCorrectDefaults(&k);
    const CorrectPrefs before = k;
    dialogs.expect("CORRECT", [](D& d) {
        d.click(11);
        EXPECT_TRUE(d.checked(11));
        d.click(41);  // vertical shift options
        d.click(100);
        d.click(kDialogCancel);
    });
    dialogs.expect("THREEPARAM", [](D& d) {
        EXPECT_EQ(d.title(), "Vertical Shift Options");
        d.type(185, "3.5");
        d.click(kDialogOk);
    });
    dialogs.expect("PREFERENCES", [](D& d) {
        d.type(300, "1.8");
        d.click(kDialogOk);
    });
    EXPECT_EQ(correctDialog(&k), 0);
    EXPECT_TRUE(sameBytes(k, before));
    EXPECT_EQ(storedGeneral().gamma, 1.8);  // only the preferences stay saved
}

TEST_F(Dialogs, SubDialogOkChangesTheWorkingCopyThatCorrectOkStores) {
    CorrectPrefs k;
    setCorrectDefaults(&k);
    // The order of these clicks has to match the order in which the scripts below are queued.
    // Three sub-dialogs share the template TWOPARAM, so only the order and the title tell shear,
    // resize and cut frame apart.
    dialogs.expect("CORRECT", [](D& d) {
        d.click(43);
        d.click(44);
        d.click(47);
        d.click(42);
        d.click(kDialogOk);
    });
    dialogs.expect("TWOPARAM", [](D& d) {
        EXPECT_EQ(d.title(), "Shear Options");
        EXPECT_EQ(d.text(150), "Vertical");
        EXPECT_EQ(d.text(151), "Horizontal");
        // The first field is the vertical one, so 155 goes to shear_y and 156 to shear_x.
        // Different values in the two fields would expose a swap.
        d.type(155, "0.25");
        d.type(156, "-0.5");
        d.click(kDialogOk);
    });
    dialogs.expect("TWOPARAM", [](D& d) {
        EXPECT_EQ(d.title(), "Resize Options");
        EXPECT_EQ(d.text(150), "Width");
        d.type(155, "640");
        d.type(156, "0.5");  // an integer field reads 0
        d.click(kDialogOk);
    });
    dialogs.expect("TWOPARAM", [](D& d) {
        EXPECT_EQ(d.title(), "Cut Frame Options");
        EXPECT_EQ(d.text(151), "Height");
        d.type(155, "300");
        d.type(156, "200");
        d.click(kDialogOk);
    });
    dialogs.expect("THREEPARAM", [](D& d) {
        EXPECT_EQ(d.title(), "Horizontal Shift Options");
        d.type(185, "1");
        d.type(186, "2");
        d.type(187, "3");
        d.click(kDialogCancel);
    });
    EXPECT_EQ(correctDialog(&k), 1);
    EXPECT_EQ(k.shear_y, 0.25);
    EXPECT_EQ(k.shear_x, -0.5);
    EXPECT_EQ(k.resize_width, 640);
    EXPECT_EQ(k.resize_height, 0);
    EXPECT_EQ(k.frame_width, 300);
    EXPECT_EQ(k.frame_height, 200);
    // The sub-dialog was cancelled after 1 had been typed, so the default stays even though
    // CORRECT itself was confirmed.
    EXPECT_EQ(k.horizontal_params[0], 0.0);
}

TEST_F(Dialogs, CheckBoxesOfCorrectToggleTheirSwitches) {
    const int32_t boxes[] = {10, 11, 12, 13, 14, 26, 27, 28};
    CorrectPrefs k;
    setCorrectDefaults(&k);
    CorrectPrefs expected = k;
    // Listed in the same order as boxes, since both arrays are indexed together below. The
    // pointers lead into expected, so flipping through them builds the record the dialog should
    // produce.
    int32_t* switches[] = {&expected.radial,    &expected.vertical, &expected.horizontal,
                           &expected.shear,     &expected.resize,   &expected.luminance,
                           &expected.cut_frame, &expected.fourier};
    for (int32_t* s : switches) *s = *s ? 0 : 1;
    dialogs.expect("CORRECT", [&](D& d) {
        for (int32_t id : boxes) d.click(id);
        // With the click from the loop, box 10 is clicked three times, which has to equal one
        // click.
        d.click(10);
        d.click(10);  // twice more: back where the first click left it
        for (int i = 0; i < 8; ++i) EXPECT_EQ(d.checked(boxes[i]), *switches[i] != 0) << boxes[i];
        d.click(kDialogOk);
    });
    EXPECT_EQ(correctDialog(&k), 1);
    // Comparing the whole record also shows that toggling a box changes no other field.
    EXPECT_TRUE(sameBytes(k, expected));
}

TEST_F(Dialogs, RadialOptionsFieldsAndRadiusLimitsRecomputedEvenOnCancel) {
    CorrectPrefs k;
    setCorrectDefaults(&k);
    // The limit is the radius where the polynomial stops rising, kept in element [4]. For r - 0.25
    // r^2 the slope 1 - 0.5 r is zero at r = 2. For r - r^3 the slope 1 - 3 r^2 is zero at about
    // 0.577. The red row keeps its default, which is plain r and has no such point, so it gets
    // 1000.
    k.radial_params[1][1] = -0.25;  // r - 0.25 r^2 turns back at r = 2
    k.radial_params[2][2] = -1.0;   // r - r^3 at 1/sqrt(3)
    dialogs.expect("CORRECT", [](D& d) {
        d.click(40);
        d.click(kDialogOk);
    });
    dialogs.expect("RADIALOPT", [](D& d) {
        EXPECT_EQ(d.title(), "Set Polynomial Coefficients for Radial Shift");
        // Rows start at ids 110, 120 and 130, and the last digit counts down the coefficients: the
        // index is 3 minus that digit. So 113 shows [0] of row 0, 122 shows [1] of row 1 and 131
        // shows [2] of row 2.
        EXPECT_EQ(d.text(113), "1");  // d of red
        EXPECT_EQ(d.text(122), "-0.25");
        EXPECT_EQ(d.text(131), "-1");
        d.type(110, "5");
        d.click(kDialogCancel);
    });
    EXPECT_EQ(correctDialog(&k), 1);
    // The typed 5 is gone because RADIALOPT was cancelled, yet the limits in [4] are new. They
    // depend on the coefficients in the working copy, which CORRECT's OK then stores.
    EXPECT_EQ(k.radial_params[0][3], 0.0);
    EXPECT_EQ(k.radial_params[0][4], 1000.0);
    EXPECT_DOUBLE_EQ(k.radial_params[1][4], 2.0);
    EXPECT_NEAR(k.radial_params[2][4], 0.5773502692, 1e-9);

    // Each edit of a row is one coefficient: a, b, c, d = [3], [2], [1], [0].
    dialogs.expect("CORRECT", [](D& d) {
        d.click(40);
        d.click(kDialogOk);
    });
    dialogs.expect("RADIALOPT", [](D& d) {
        d.type(110, "0.1");
        d.type(111, "0.2");
        d.type(112, "0.3");
        d.type(113, "0.4");
        d.type(133, "0.9");
        d.click(kDialogOk);
    });
    EXPECT_EQ(correctDialog(&k), 1);
    EXPECT_EQ(k.radial_params[0][3], 0.1);
    EXPECT_EQ(k.radial_params[0][2], 0.2);
    EXPECT_EQ(k.radial_params[0][1], 0.3);
    EXPECT_EQ(k.radial_params[0][0], 0.4);
    EXPECT_EQ(k.radial_params[2][0], 0.9);
    // The limit has to belong to the coefficients just entered, not to those the dialog was opened
    // with.
    EXPECT_EQ(k.radial_params[0][4], radiusLimitOfCoefficients(k.radial_params[0]));
}

TEST_F(Dialogs, CorrectionModeFourSelectsNoModeButton) {
    for (int32_t choice : {350, 351, 352}) {
        CorrectPrefs k;
        setCorrectDefaults(&k);
        // The buttons stand for modes 0 to 2, so mode 4 leaves them all unchecked. A click then
        // replaces it with the button's id minus 350, for example 351 gives 1.
        k.correction_mode = 4;
        dialogs.expect("CORRECT", [](D& d) {
            d.click(40);
            d.click(kDialogOk);
        });
        dialogs.expect("RADIALOPT", [choice](D& d) {
            EXPECT_FALSE(d.checked(350));
            EXPECT_FALSE(d.checked(351));
            EXPECT_FALSE(d.checked(352));
            d.click(choice);
            EXPECT_TRUE(d.checked(choice));
            d.click(kDialogOk);
        });
        EXPECT_EQ(correctDialog(&k), 1);
        EXPECT_EQ(k.correction_mode, choice - 350);
    }
}

TEST_F(Dialogs, LuminanceLabelsFollowTheSourcesDataFormat) {
    struct Case {
        int32_t dataFormat;
        std::vector<std::string> labels;
    };
    for (const Case& c :
         {Case{0, {"Red", "Green", "Blue"}}, Case{1, {"Lightness", "Color a", "Color b"}}}) {
        // request_.source points at this record, so the dialog sees the changed format through the
        // current request without being passed it.
        source_.record.dataFormat = c.dataFormat;
        CorrectPrefs k;
        setCorrectDefaults(&k);
        dialogs.expect("CORRECT", [](D& d) {
            d.click(46);
            d.click(kDialogOk);
        });
        dialogs.expect("THREEPARAM", [&](D& d) {
            EXPECT_EQ(d.title(), "Luminance Correction Options");
            EXPECT_EQ((std::vector<std::string>{d.text(180), d.text(181), d.text(182)}), c.labels);
            // The third field, which goes to lum_params[2]. The labels change with the data
            // format, but the place a field is stored in does not.
            d.type(187, "12.5");
            d.click(kDialogOk);
        });
        EXPECT_EQ(correctDialog(&k), 1);
        EXPECT_EQ(k.lum_params[2], 12.5);
    }
}

TEST_F(Dialogs, FourierOptions) {
    CorrectPrefs k;
    setCorrectDefaults(&k);
    k.fourier_mode = 4;  // resize: no mode button stands for it
    Chooser chooser("/data/psf.psd");
    dialogs.expect("CORRECT", [](D& d) {
        d.click(48);
        d.click(kDialogOk);
    });
    dialogs.expect("FOURIEROPT", [](D& d) {
        EXPECT_EQ(d.title(), "Fourier Filtering Options");
        EXPECT_FALSE(d.checked(320));
        EXPECT_FALSE(d.checked(321));
        EXPECT_TRUE(d.checked(322));  // internal noise filter by default
        d.click(324);                 // "Scale" does nothing
        EXPECT_FALSE(d.checked(324));
        d.click(321);
        d.click(323);
        // Buttons 10 and 11 each open a chooser. Both get the same answer here, so psf_name and
        // noise_name end up equal, and the request count below shows that two choosers were
        // opened.
        d.click(10);
        EXPECT_EQ(d.text(305), "/data/psf.psd");
        d.click(11);
        d.type(307, "0.75");
        d.type(308, "12");
        d.click(kDialogOk);
    });
    EXPECT_EQ(correctDialog(&k), 1);
    // Button 321 stores mode 1 in place of the 4 that no button represented, and button 323 stores
    // noise filter 3.
    EXPECT_EQ(k.fourier_mode, 1);
    EXPECT_EQ(k.fourier_noise, 3);
    EXPECT_STREQ(k.psf_name, "/data/psf.psd");
    EXPECT_STREQ(k.noise_name, "/data/psf.psd");
    EXPECT_EQ(k.filter_factor, 0.75);
    EXPECT_EQ(k.fourier_frame, 12);
    EXPECT_EQ(chooser.requests.size(), 2u);
}

TEST_F(Dialogs, SaveAndLoadCorrectionSettings) {
    const std::string file = folder_.path("lens.kvc");
    // One fixed path answers both the save and the later load, so the second dialog reads the file
    // the first one wrote.
    Chooser chooser(file);
    CorrectPrefs k;
    setCorrectDefaults(&k);
    // Saving takes the working copy as it stands, including a box not yet confirmed with OK. The
    // later Cancel leaves the file in place while the caller's record keeps shear at 0.
    dialogs.expect("CORRECT", [](D& d) {
        d.click(13);  // shear on in the working copy
        d.click(6);   // saved with it
        d.click(kDialogCancel);
    });
    EXPECT_EQ(correctDialog(&k), 0);
    EXPECT_EQ(k.shear, 0);
    EXPECT_EQ(chooser.titles.back(), "Save Settings as..");

    dialogs.expect("CORRECT", [](D& d) {
        EXPECT_FALSE(d.checked(13));
        d.click(5);
        EXPECT_TRUE(d.checked(13));  // states follow the loaded working copy
        d.click(kDialogOk);
    });
    EXPECT_EQ(correctDialog(&k), 1);
    // No click touches box 13 in the second run, so the 1 can only have come from the loaded file,
    // carried into the record by OK.
    EXPECT_EQ(k.shear, 1);
}

// ---------------------------------------------------------------------------
// "INSERT_EXTRACT" and "STITCHOPT"

TEST_F(Dialogs, InsertShowsTheHostsSizeInDisabledFields) {
    test::TestImage host(640, 480, 24);
    // Replaces the fixture's 8 x 6 source, so that 640 and 480 in the fields can only come from
    // this image. It has to stay alive until runFilter() returns.
    request_.source = &host.record;
    request_.tool = kToolInsert;
    request_.mode = kRunSetOptions;
    dialogs.expect("INSERT_EXTRACT", [](D& d) {
        EXPECT_EQ(d.title(), "Kestrova Insert");
        EXPECT_EQ(d.text(228), "640");
        EXPECT_EQ(d.text(227), "480");
        EXPECT_FALSE(d.enabled(228));
        EXPECT_FALSE(d.enabled(227));
        EXPECT_TRUE(d.enabled(239));
        EXPECT_TRUE(d.enabled(238));
        d.type(239, "4000");
        d.type(238, "2000");
        d.click(kDialogOk);
    });
    runFilter(&request_, &prefs_);
    EXPECT_EQ(request_.success, 1);
    AdjustPrefs stored;
    ASSERT_EQ(readPrefs(&stored, kPrefsAdjust), 0);
    EXPECT_EQ(stored.mode, kAdjustInsert);
    // The image size is stored although its fields were disabled and nothing was typed there: it
    // is taken from the host's image. The panorama size comes from the two enabled fields.
    EXPECT_EQ(stored.image.width, 640);
    EXPECT_EQ(stored.pano.width, 4000);
    EXPECT_EQ(stored.pano.height, 2000);
}

TEST_F(Dialogs, ExtractDisablesThePanoramaSize) {
    AdjustPrefs options;
    setAdjustDefaults(&options);
    options.mode = kAdjustExtract;
    dialogs.expect("INSERT_EXTRACT", [](D& d) {
        EXPECT_TRUE(d.enabled(228));
        EXPECT_FALSE(d.enabled(239));
        EXPECT_FALSE(d.enabled(238));
        // Typing into a disabled field returns false and is also recorded as a problem, which the
        // test collects below.
        EXPECT_FALSE(d.type(239, "10"));
        d.click(kDialogOk);
    });
    EXPECT_EQ(insertExtractDialog(&options), 1);
    // Takes the recorded problems out of the list. Without this, TearDown() would fail the test
    // for the refusal it provoked on purpose.
    const std::vector<std::string> problems = dialogs.takeProblems();
    ASSERT_EQ(problems.size(), 1u);  // the refused typing
    EXPECT_EQ(problems[0], "INSERT_EXTRACT: type into 239: disabled");
}

TEST_F(Dialogs, FormatListsComeFromTheProjectionTable) {
    AdjustPrefs options;
    setAdjustDefaults(&options);
    options.image.format = 8;
    options.pano.format = 3;  // listed as "Fisheye Equidistance"
    dialogs.expect("INSERT_EXTRACT", [](D& d) {
        const std::vector<ListItem> image = d.items(300);
        const std::vector<ListItem> pano = d.items(301);
        // Each table has one entry more than its list: the last entry is not offered as a choice,
        // hence the - 1.
        ASSERT_EQ(image.size(), std::size(kImageProjectionList) - 1);
        ASSERT_EQ(pano.size(), std::size(kPanoramaProjectionList) - 1);
        for (std::size_t i = 0; i < image.size(); ++i) {
            EXPECT_EQ(image[i].text, kImageProjectionList[i].name);
            EXPECT_EQ(image[i].number, kImageProjectionList[i].number);
        }
        for (std::size_t i = 0; i < pano.size(); ++i)
            EXPECT_EQ(pano[i].number, kPanoramaProjectionList[i].number);
        // selectedIndex() is a place in the list, while the record holds a projection number, so
        // the item is looked up before comparing.
        EXPECT_EQ(image[static_cast<std::size_t>(d.selectedIndex(300))].number, 8);
        EXPECT_EQ(pano[static_cast<std::size_t>(d.selectedIndex(301))].text,
                  "Fisheye Equidistance");
        d.chooseNumber(300, 10);
        d.chooseNumber(301, 21);
        // The fields get different values so that two exchanged ones, such as yaw in 251 and pitch
        // in 250, would be noticed.
        d.type(234, "75");
        d.type(251, "-30");
        d.type(250, "12.5");
        d.type(244, "1");
        d.type(240, "180");
        d.click(kDialogOk);
    });
    EXPECT_EQ(insertExtractDialog(&options), 1);
    EXPECT_EQ(options.image.format, 10);
    EXPECT_EQ(options.pano.format, 21);
    EXPECT_EQ(options.image.hfov, 75);
    EXPECT_EQ(options.image.yaw, -30);
    EXPECT_EQ(options.image.pitch, 12.5);
    EXPECT_EQ(options.image.roll, 1);
    EXPECT_EQ(options.pano.hfov, 180);
}

TEST_F(Dialogs, StitchAndCorrectOptionsEditTheWorkingCopy) {
    AdjustPrefs options;
    setAdjustDefaults(&options);
    // Gives box 11 something to reflect: it is checked when loadBuffer holds a name, while box 10
    // stays clear because saveBuffer is empty.
    std::strcpy(options.stitch.loadBuffer, "pano1");
    const AdjustPrefs before = options;
    // The three lambdas are shared by both rounds. The second round starts from the same states
    // only because the cancelled first round left options unchanged, so the checks in stitch test
    // that as well.
    auto script = [](D& d) {
        d.click(303);
        d.click(304);
    };
    auto stitch = [](D& d) {
        EXPECT_EQ(d.title(), "Stitch options for Insert/Extract");
        EXPECT_FALSE(d.checked(10));
        EXPECT_TRUE(d.checked(11));
        EXPECT_TRUE(d.checked(257));  // colourCorrect 0 is "none"
        EXPECT_TRUE(d.checked(252));
        // The boxes stand for buffer names rather than flags: ticking 10 puts "buf" into
        // saveBuffer, and clearing 11 empties loadBuffer.
        d.click(10);
        d.click(11);
        EXPECT_TRUE(d.checked(10));
        EXPECT_FALSE(d.checked(11));
        d.click(253);
        d.click(256);
        d.type(259, "25");
        d.click(kDialogOk);
    };
    auto correct = [](D& d) {
        EXPECT_EQ(d.title(), "Correction");
        // Ids are local to a template: here 10 is the radial switch of CORRECT, not the save box
        // of STITCHOPT. This dialog edits the correction record nested in the image part of the
        // options.
        d.click(10);
        d.click(kDialogOk);
    };
    dialogs.expect("INSERT_EXTRACT", [&](D& d) {
        script(d);
        d.click(kDialogCancel);
    });
    dialogs.expect("STITCHOPT", stitch);
    dialogs.expect("CORRECT", correct);
    EXPECT_EQ(insertExtractDialog(&options), 0);
    EXPECT_TRUE(sameBytes(options, before));

    dialogs.expect("INSERT_EXTRACT", [&](D& d) {
        script(d);
        d.click(kDialogOk);
    });
    dialogs.expect("STITCHOPT", stitch);
    dialogs.expect("CORRECT", correct);
    EXPECT_EQ(insertExtractDialog(&options), 1);
    EXPECT_STREQ(options.stitch.saveBuffer, "buf");
    EXPECT_STREQ(options.stitch.loadBuffer, "");
    EXPECT_EQ(options.stitch.blendMode, 1);
    EXPECT_EQ(options.stitch.colourCorrect, 3);
    EXPECT_EQ(options.stitch.feather, 25);
    EXPECT_EQ(options.image.correction.radial, 1);
}

// ---------------------------------------------------------------------------
// Through the dispatcher

TEST_F(Dialogs, InteractiveRunShowsTheDialogAndSavesWhatItConfirmed) {
    request_.tool = kToolRemap;
    // This mode makes the dispatcher open the tool's dialog, so the run needs a queued script.
    request_.mode = kRunSetOptions;
    dialogs.expect("REMAP", [](D& d) {
        d.type(362, "120");
        d.click(kDialogOk);
    });
    runFilter(&request_, &prefs_);
    EXPECT_EQ(request_.success, 1);
    RemapPrefs stored;
    ASSERT_EQ(readPrefs(&stored, kPrefsRemap), 0);
    EXPECT_EQ(stored.hfov, 120);

    dialogs.expect("REMAP", [](D& d) {
        d.type(362, "30");
        d.click(kDialogCancel);
    });
    runFilter(&request_, &prefs_);
    // The same request is used again, so success has to be reset from the 1 of the first run when
    // the dialog is cancelled.
    EXPECT_EQ(request_.success, 0);
    // Reads the file afresh: it still holds the confirmed 120, not the 30 typed before Cancel.
    ASSERT_EQ(readPrefs(&stored, kPrefsRemap), 0);
    EXPECT_EQ(stored.hfov, 120);
}

}  // namespace
}  // namespace kv
