// The option dialogs and service windows rendered with Qt Widgets offscreen,
// driven through real widget events. Every dialog is saved as a PNG under
// dialog-shots/ in the build folder.
#include "kvfilters_qt/window_front_end.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "kvfilters/core/info_service.h"
#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/turn_view_prefs.h"
#include "kvfilters/host/correct_dialog.h"
#include "kvfilters/host/filter_dispatch.h"
#include "kvfilters/host/insert_extract_dialog.h"
#include "kvfilters/host/preferences_dialog.h"
#include "kvfilters/host/prefs_store.h"
#include "kvfilters/host/remap_dialog.h"
#include "kvfilters/host/tool_dialogs.h"
#include "kvfilters/host/turn_view_dialog.h"
#include "kvfilters_qt/dialog_window.h"
#include "kvfilters_qt/service_windows.h"
#include "support/test_env.h"
#include "support/test_image.h"

namespace kv::qt {
namespace {

// A name used twice overwrites the earlier picture. mkpath creates missing parents and also
// succeeds when the folder is there.
void saveShot(QWidget* window, const std::string& name) {
    QDir().mkpath(QStringLiteral(KV_DIALOG_SHOTS));
    const QString path =
        QStringLiteral(KV_DIALOG_SHOTS "/%1.png").arg(QString::fromStdString(name));
    EXPECT_TRUE(window->grab().save(path)) << path.toStdString();
}

void click(QWidget* widget) {
    ASSERT_NE(widget, nullptr);
    // Check boxes and radio buttons react only over their indicator and text, which can be
    // narrower than the widget. A third of the width lies closer to them than the middle does.
    QTest::mouseClick(widget, Qt::LeftButton, {},
                      QPoint(widget->width() / 3, widget->height() / 2));
}

// Every widget stands where its template puts it, and shows its whole text.
void checkLayout(QtDialogWindow& window) {
    const DialogTemplate& t = window.dialogTemplate();
    // Template units turn into pixels through the font, so the expected sizes must be computed
    // from this window's own font.
    const DialogUnits units(window.font());
    EXPECT_EQ(window.size(), units.size(t)) << t.name;
    for (int i = 0; i < static_cast<int>(t.controls.size()); ++i) {
        const DialogControl& c = t.controls[static_cast<std::size_t>(i)];
        auto* widget = window.findChild<QWidget*>(controlName(t, i));
        // A failed ASSERT leaves only this function; the dialog's script still runs.
        ASSERT_NE(widget, nullptr) << t.name << " " << i;
        EXPECT_EQ(widget->geometry(), units.rect(c)) << t.name << " '" << c.text << "'";
        // A default QSize is -1 by -1, so kinds without a branch below, such as line edits and
        // wrapped labels, pass the size check.
        QSize needed;
        if (auto* label = qobject_cast<QLabel*>(widget); label && !label->wordWrap())
            needed = label->sizeHint();
        else if (qobject_cast<QAbstractButton*>(widget))  // check boxes, radio buttons
            needed = QSize(widget->sizeHint().width(), widget->fontMetrics().height());
        else if (auto* frame = qobject_cast<QGroupBox*>(widget))
            needed = QSize(frame->fontMetrics().horizontalAdvance(frame->title()) + 16, 0);
        else if (auto* list = qobject_cast<QComboBox*>(widget))
            needed = QSize(0, list->sizeHint().height());
        // Not an else: a push button is also a QAbstractButton and has been measured above. This
        // replaces that size with the bare text plus 8 pixels of width.
        if (qobject_cast<QPushButton*>(widget))  // buttons' hints carry a generous margin
            needed = QSize(widget->fontMetrics().size(0, QString::fromUtf8(c.text)).width() + 8,
                           widget->fontMetrics().size(0, QString::fromUtf8(c.text)).height());
        EXPECT_LE(needed.width(), widget->width()) << t.name << ": '" << c.text << "' clipped";
        // Two pixels of excess height are tolerated: a need of 17 passes in a widget 15 high.
        EXPECT_LE(needed.height(), widget->height() + 2)
            << t.name << ": '" << c.text << "' clipped";
    }
}

// The window front end with scripts for the dialogs that open, run inside
// each dialog's own event loop.
class Windows : public ::testing::Test {
  protected:
    using Script = std::function<void(QtDialogWindow&)>;

    // Installs the front end and its hook, then points the globals currentRequest and spref at
    // members of this fixture. The destructor has to clear them, or they would dangle after the
    // test.
    Windows() {
        front_ = installWindowFrontEnd(argc_, argv_);
        front_->dialogs().onOpen = [this](QtDialogWindow& window) {
            // Runs for each dialog a test opens, so the layout is checked even where a test looks
            // at something else.
            checkLayout(window);
            if (scripts_.empty()) {
                ADD_FAILURE() << window.dialogTemplate().name << " opened without a script";
                // An unexpected dialog would wait for input forever and hang the run, so it is
                // rejected as soon as its event loop turns.
                QTimer::singleShot(0, &window, [&window] { window.reject(); });
                return;
            }
            // Named copies, not structured bindings: lambdas capture them.
            std::string name = std::move(scripts_.front().first);
            auto script = std::move(scripts_.front().second);
            // Taken off the queue before the script runs, because the script may open a
            // sub-dialog, which then takes the next entry.
            scripts_.pop_front();
            // The part before the first '-' must be the template's name: "TWOPARAM-scale" gives
            // "TWOPARAM". Without a '-', find returns npos and substr keeps the whole name.
            EXPECT_EQ(name.substr(0, name.find('-')), window.dialogTemplate().name);
            // script and name are copied, since the locals are gone when the timer fires. Passing
            // the window as context drops the call if the window is destroyed first.
            QTimer::singleShot(0, &window, [&window, script, name] {
                saveShot(&window, name);
                script(window);
            });
        };
        request_.source = &source_.record;
        request_.destination = &destination_.record;
        currentRequest = &request_;
        setGeneralDefaults(&prefs_);
        spref = &prefs_;
    }
    ~Windows() override {
        // A script left over means that a dialog the test expected never opened.
        EXPECT_TRUE(scripts_.empty());
        currentRequest = nullptr;
        spref = nullptr;
    }

    // Scripts are used up in the order the dialogs open, so they must be queued in that order,
    // sub-dialogs included, before the call that opens the first one.
    void expect(const std::string& shotName, Script script) {
        scripts_.emplace_back(shotName, std::move(script));
    }

    // Runs action once the next modal window (message box, chooser) is up.
    void whenModal(std::function<void(QWidget*)> action) {
        // Must be called before the code that opens the window, since that code blocks until the
        // window closes; the timer fires inside the window's own event loop. The action has to
        // close the window, or the blocked call does not return.
        QTimer::singleShot(0, [action] {
            QWidget* modal = QApplication::activeModalWidget();
            ASSERT_NE(modal, nullptr);
            action(modal);
        });
    }

    int argc_ = 1;
    char name_[16] = "kvfilters_qt";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<WindowFrontEnd> front_;
    std::deque<std::pair<std::string, Script>> scripts_;
    test::TempFolder folder_;
    // Needs folder_ to be built first. Settings stored under APPDATA thus land in the test's
    // folder instead of the user's.
    test::ScopedEnv appdata_{"APPDATA", folder_.root()};
    test::TestImage source_{8, 6, 24};
    test::TestImage destination_;
    TransformRequest request_{};
    GeneralPrefs prefs_;
};

// The callers cast the result to the widget class they expect for the id, and nothing checks that
// cast.
QWidget* at(QtDialogWindow& w, int32_t id) {
    return w.control(id);
}

TEST_F(Windows, EveryToolDialogOpensAndCancelsThroughItsButton) {
    struct Case {
        int32_t tool;
        const char* shot;
    };
    for (const Case& c : {Case{kToolRemap, "REMAP"}, Case{kToolPerspective, "PERSPECT"},
                          Case{kToolCorrect, "CORRECT"}, Case{kToolInsert, "INSERT_EXTRACT"},
                          Case{kToolExtract, "INSERT_EXTRACT-extract"}}) {
        AdjustPrefs options;
        // Insert and extract share the defaults of index 3 and one template; only the mode set
        // below tells extract apart.
        const int32_t index = c.tool == kToolInsert || c.tool == kToolExtract ? 3 : c.tool;
        setToolDefaults(&options, index);
        if (c.tool == kToolExtract) options.mode = kAdjustExtract;
        const AdjustPrefs before = options;
        expect(c.shot, [](QtDialogWindow& w) { click(at(w, kDialogCancel)); });
        EXPECT_EQ(toolDialog(c.tool, &options), 0) << c.shot;
        // Comparing the whole struct catches a change in any field without listing them.
        EXPECT_EQ(std::memcmp(&options, &before, sizeof options), 0) << c.shot;
    }
}

// The same edits are made twice. Escape must throw them away, leaving options byte for byte as
// before; Return must store them.
TEST_F(Windows, RemapEditedWithMouseAndKeys) {
    RemapPrefs options;
    setRemapDefaults(&options);
    const RemapPrefs before = options;
    expect("REMAP-edited", [](QtDialogWindow& w) {
        click(at(w, 352));  // from PSphere
        click(at(w, 357));  // to Convex Mirror
        auto* hfov = static_cast<QLineEdit*>(at(w, 362));
        hfov->selectAll();
        QTest::keyClicks(hfov, "185");
        // The choice for "to" must not disturb the one for "from": 352 stays checked after the
        // click on 357, while 350 has lost its mark to 352.
        EXPECT_TRUE(static_cast<QRadioButton*>(at(w, 352))->isChecked());
        EXPECT_FALSE(static_cast<QRadioButton*>(at(w, 350))->isChecked());
        click(at(w, 357));  // a second click leaves it selected
        EXPECT_TRUE(static_cast<QRadioButton*>(at(w, 357))->isChecked());
        // Overwrites the picture taken at opening, so the file shows the edited state.
        saveShot(&w, "REMAP-edited");
        QTest::keyClick(&w, Qt::Key_Escape);
    });
    EXPECT_EQ(remapDialog(&options), 0);
    EXPECT_EQ(std::memcmp(&options, &before, sizeof options), 0);

    expect("REMAP-confirmed", [](QtDialogWindow& w) {
        click(at(w, 352));
        click(at(w, 357));
        auto* hfov = static_cast<QLineEdit*>(at(w, 362));
        hfov->selectAll();
        QTest::keyClicks(hfov, "185");
        QTest::keyClick(hfov, Qt::Key_Return);  // the default button, OK
    });
    EXPECT_EQ(remapDialog(&options), 1);
    // Control ids are not the stored values: button 352 is stored as 4 and button 357 as 7.
    EXPECT_EQ(options.from, 4);
    EXPECT_EQ(options.to, 7);
    EXPECT_EQ(options.hfov, 185);
}

TEST_F(Windows, PreferencesCheckBoxesAndList) {
    // A copy is edited, so the preferences that spref points to stay as they were.
    GeneralPrefs p = prefs_;
    expect("PREFERENCES", [](QtDialogWindow& w) {
        auto* save = static_cast<QCheckBox*>(at(w, 214));
        EXPECT_FALSE(save->isChecked());
        click(save);
        EXPECT_TRUE(save->isChecked());
        auto* list = static_cast<QComboBox*>(at(w, 383));
        EXPECT_EQ(list->count(), 24);
        EXPECT_EQ(list->currentIndex(), 2);
        list->setCurrentIndex(5);
        // setCurrentIndex does not emit activated, which Qt keeps for choices made by the user, so
        // the test sends it itself.
        emit list->activated(5);  // what a choice with the mouse sends
        auto* gamma = static_cast<QLineEdit*>(at(w, 300));
        gamma->selectAll();
        // Text that is no number does not keep OK from closing the dialog; gamma comes out as 1.0.
        QTest::keyClicks(gamma, "abc");
        click(at(w, kDialogOk));
    });
    EXPECT_EQ(preferencesDialog(&p), 1);
    EXPECT_EQ(p.saveToFile, 1);
    EXPECT_EQ(p.interpolator, 5);
    EXPECT_EQ(p.gamma, 1.0);
}

TEST_F(Windows, SubDialogsOpenOverTheirParent) {
    CorrectPrefs k;
    setCorrectDefaults(&k);
    // Mode 4 matches none of the three radio buttons, which is why RADIALOPT must open with all of
    // them unchecked. Choosing 351 there turns the mode into 1, checked at the end.
    k.correction_mode = 4;
    source_.record.dataFormat = 1;
    // Set by the first script and read by the second, which runs while the first is still inside a
    // click.
    QWidget* correctWindow = nullptr;
    expect("CORRECT", [&](QtDialogWindow& w) {
        correctWindow = &w;
        // Each click blocks until the sub-dialog it opened is closed. The seven buttons therefore
        // match the seven scripts below in order: 40 opens RADIALOPT, 41 THREEPARAM, and so on to
        // 48 for FOURIEROPT.
        for (int32_t button : {40, 41, 43, 44, 46, 47, 48}) click(at(w, button));
        click(at(w, kDialogOk));
    });
    expect("RADIALOPT", [&](QtDialogWindow& w) {
        EXPECT_EQ(w.parentWidget(), correctWindow);
        EXPECT_EQ(w.windowTitle(), "Set Polynomial Coefficients for Radial Shift");
        for (int32_t id : {350, 351, 352})
            EXPECT_FALSE(static_cast<QRadioButton*>(at(w, id))->isChecked());
        click(at(w, 351));
        click(at(w, kDialogOk));
    });
    expect("THREEPARAM", [](QtDialogWindow& w) { click(at(w, kDialogOk)); });
    expect("TWOPARAM", [](QtDialogWindow& w) { click(at(w, kDialogOk)); });
    expect("TWOPARAM-scale", [](QtDialogWindow& w) { click(at(w, kDialogOk)); });
    expect("THREEPARAM-luminance", [](QtDialogWindow& w) {
        EXPECT_EQ(static_cast<QLabel*>(at(w, 180))->text(), "Lightness");
        click(at(w, kDialogOk));
    });
    expect("TWOPARAM-cutframe", [](QtDialogWindow& w) { click(at(w, kDialogOk)); });
    expect("FOURIEROPT", [](QtDialogWindow& w) {
        click(at(w, 324));  // shown, never selected
        EXPECT_FALSE(static_cast<QRadioButton*>(at(w, 324))->isChecked());
        click(at(w, kDialogOk));
    });
    EXPECT_EQ(correctDialog(&k), 1);
    EXPECT_EQ(k.correction_mode, 1);
}

TEST_F(Windows, StitchOptionsAndPreferencesFromInsert) {
    AdjustPrefs options;
    setAdjustDefaults(&options);
    expect("INSERT_EXTRACT", [](QtDialogWindow& w) {
        EXPECT_FALSE(at(w, 228)->isEnabled());
        // Button 303 opens STITCHOPT and 302 the preferences, so their scripts are queued in that
        // order.
        click(at(w, 303));
        click(at(w, 302));
        click(at(w, kDialogOk));
    });
    expect("STITCHOPT", [](QtDialogWindow& w) {
        click(at(w, 10));
        EXPECT_TRUE(static_cast<QCheckBox*>(at(w, 10))->isChecked());
        click(at(w, kDialogOk));
    });
    // Cancelling the preferences ends only that sub-dialog; the insert dialog can still be
    // confirmed and returns 1.
    expect("PREFERENCES-from-insert", [](QtDialogWindow& w) { click(at(w, kDialogCancel)); });
    EXPECT_EQ(insertExtractDialog(&options), 1);
    // The name has to come through two confirmations, that of the stitch options and that of the
    // insert dialog.
    EXPECT_STREQ(options.stitch.saveBuffer, "buf");
}

TEST_F(Windows, MessageBoxHasTheCaptionAndTheErrorIcon) {
    // A failed ASSERT in the action returns early without failing the outer flow, so this flag
    // records that the checks ran to their end.
    bool shown = false;
    whenModal([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle(), "Kestrova");
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        EXPECT_EQ(box->text(), "Could not open file");
        saveShot(box, "message");
        shown = true;
        // Closes the box, which lets the blocked errorBox call below return.
        click(box->button(QMessageBox::Ok));
    });
    errorBox("Could not open file");
    EXPECT_TRUE(shown);
}

TEST_F(Windows, ProgressWindowLinesAndTheCancelQuestion) {
    // The first argument is the step: 0 opens or retitles the window, 1 reports a percentage given
    // as text, 2 ends it. A result of 1 means go on, 0 means stop.
    EXPECT_EQ(progressWindow(0, "Remapping"), 1);
    EXPECT_EQ(progressWindow(1, "40"), 1);
    QWidget* window = nullptr;
    // The window is not handed out, so it is looked up by its object name; the visibility test
    // passes over hidden windows of that name.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "101" && w->isVisible()) window = w;
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Remapping");
    EXPECT_EQ(window->findChild<QLabel*>("control1004")->text(), "Progress: 40 %");
    // The bar is text with one '|' for each percent, so 40 gives 40 of them.
    EXPECT_EQ(window->findChild<QLabel*>("control1003")->text(), QString(40, '|'));
    EXPECT_TRUE(window->findChild<QLabel*>("control1005")->text().startsWith("Memory Requests"));
    EXPECT_EQ(progressWindow(1, "100"), 1);
    saveShot(window, "progress");

    // Cancel, answered No: the run goes on; answered Yes: the next report stops it.
    whenModal([](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), "Are you sure you want to cancel?");
        EXPECT_EQ(box->icon(), QMessageBox::Question);
        // With No as the default button, a stray Return does not cancel the run.
        EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
        saveShot(box, "cancel-question");
        click(box->button(QMessageBox::No));
    });
    // The click blocks while the question is open, so its answer had to be arranged beforehand.
    click(window->findChild<QPushButton*>("control2"));
    EXPECT_EQ(progressWindow(1, "50"), 1);
    whenModal(
        [](QWidget* modal) { click(static_cast<QMessageBox*>(modal)->button(QMessageBox::Yes)); });
    click(window->findChild<QPushButton*>("control2"));
    EXPECT_EQ(progressWindow(0, "Merging Images"), 1);  // retitled: still cancelled
    // Answering Yes does not end anything by itself. The caller learns of it here, from the 0 that
    // its next percentage report returns.
    EXPECT_EQ(progressWindow(1, "60"), 0);
    EXPECT_EQ(progressWindow(2, ""), 1);
}

TEST_F(Windows, InformationWindowShowsJoinedLines) {
    EXPECT_EQ(infoWindow(0, "Optimizing Variables"), 1);
    EXPECT_EQ(infoWindow(1, "Strategy 1"), 1);
    // A leading '+' appends to the previous line instead of starting a new one, and is itself
    // dropped: "Strategy 1" and "+: Average" become "Strategy 1: Average".
    EXPECT_EQ(infoWindow(1, "+: Average (rms) distance between Controlpoints 3.5 pixels"), 1);
    QWidget* window = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "105" && w->isVisible()) window = w;
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->findChild<QLabel*>("control10")->text(), "Optimizing Variables");
    EXPECT_EQ(window->findChild<QLabel*>("control11")->text(),
              "Strategy 1: Average (rms) distance between Controlpoints 3.5 pixels");
    saveShot(window, "information");
    EXPECT_EQ(infoWindow(2, ""), 1);
}

TEST_F(Windows, SaveChooserHasTheTitleAndTheDefaultName) {
    const std::string file = folder_.path("chosen.psd");
    whenModal([&](QWidget* modal) {
        auto* chooser = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(chooser, nullptr);
        EXPECT_EQ(chooser->windowTitle(), "Save Settings as..");
        EXPECT_EQ(chooser->acceptMode(), QFileDialog::AcceptSave);
        saveShot(chooser, "save-chooser");
        chooser->selectFile(QString::fromStdString(file));
        // accept is protected in QFileDialog but public in QDialog, so the call goes through the
        // base class and still reaches the chooser's own version.
        static_cast<QDialog*>(chooser)->accept();
    });
    // One more than the longest path, for the terminating null.
    char path[kChosenPathLength + 1] = {};
    // The choosers return 0 for a choice and -1 for a cancel, unlike the option dialogs, where 1
    // confirms and 0 cancels.
    EXPECT_EQ(chooseSaveFile(path, "Save Settings as..", "Params"), 0);
    EXPECT_EQ(std::string(path), file);

    whenModal([](QWidget* modal) { static_cast<QFileDialog*>(modal)->reject(); });
    EXPECT_EQ(chooseOpenFile(path), -1);
}

TEST(WindowFrontEnd, DisplayIsNeeded) {
    test::ScopedEnv display("DISPLAY", nullptr);
    // An empty value must count as no display, just like an unset one.
    test::ScopedEnv wayland("WAYLAND_DISPLAY", "");
    std::string why;
    {
        // The test program's main sets this variable to offscreen, which would make a display
        // unnecessary, so it is hidden for this block only.
        test::ScopedEnv platform("QT_QPA_PLATFORM", nullptr);
        EXPECT_FALSE(displayAvailable(&why));
        EXPECT_NE(why.find("DISPLAY"), std::string::npos);
    }
    test::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    // Both display variables are still without a value here; the offscreen platform alone is
    // enough.
    EXPECT_TRUE(displayAvailable(&why));
}

}  // namespace
}  // namespace kv::qt
