// kvfilters COMMAND --gui: the command's options dialog in a window, driven
// through real widget events on the offscreen platform.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "kvfilters/commands.h"
#include "kvfilters/window_mode.h"
#include "kvfilters_qt/dialog_window.h"
#include "kvfilters_qt/window_front_end.h"
#include "support/test_env.h"

namespace kv::qt {
namespace {

// Registers a window front end whose dialogs run script once they are up.
class GuiCommand : public ::testing::Test {
  protected:
    GuiCommand() {
        cli::registerWindowFrontEnd(
            {displayAvailable, [this]() -> std::shared_ptr<void> {
                 std::shared_ptr<WindowFrontEnd> windows = installWindowFrontEnd(argc_, argv_);
                 windows->dialogs().onOpen = [this](QtDialogWindow& window) {
                     opened.push_back(window.dialogTemplate().name);
                     QTimer::singleShot(0, &window, [this, &window] { script(window); });
                 };
                 return windows;
             }});
    }
    ~GuiCommand() override { cli::registerWindowFrontEnd({}); }

    void SetUp() override {
        // Message boxes are read and closed as they come.
        QObject::connect(&boxes_, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                messages.push_back(box->text().toStdString());
                box->done(QMessageBox::Ok);
            }
        });
        boxes_.start(20);
    }

    int run(std::vector<std::string> words) {
        std::vector<const char*> argv = {"kvfilters"};
        for (const std::string& w : words) argv.push_back(w.c_str());
        return cli::runCli(static_cast<int>(argv.size()), argv.data());
    }

    // run with what the command writes to stderr (fd 2) in *err.
    int runCapturingStderr(std::vector<std::string> words, std::string* err) {
        const std::string path = folder.path("stderr.txt");
        std::fflush(stderr);
        const int saved = ::dup(2);
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, 2);
        ::close(file);
        const int code = run(std::move(words));
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        *err = test::readFile(path);
        return code;
    }

    std::function<void(QtDialogWindow&)> script;
    std::vector<std::string> opened;
    std::vector<std::string> messages;
    QTimer boxes_;
    test::TempFolder folder;
    int argc_ = 1;
    char name_[16] = "kvfilters";
    char* argv_[2] = {name_, nullptr};
};

void press(QtDialogWindow& w, int32_t id) {
    QWidget* widget = w.control(id);
    QTest::mouseClick(widget, Qt::LeftButton, {},
                      QPoint(widget->width() / 3, widget->height() / 2));
}

TEST_F(GuiCommand, RemapRunsWithWhatTheDialogConfirmed) {
    test::ScopedEnv appdata("APPDATA", folder.root());
    const std::string in = folder.path("in.png"), out = folder.path("out.png");
    ASSERT_EQ(run({"sample", "-w", "400", in}), cli::kExitOk);

    // Cancel is an interruption, said on stderr.
    script = [](QtDialogWindow& w) { press(w, kDialogCancel); };
    std::string err;
    EXPECT_EQ(runCapturingStderr({"remap", "--gui", in, out}, &err), cli::kExitInterrupted);
    EXPECT_EQ(err, "kvfilters: cancelled\n");
    EXPECT_FALSE(test::fileExists(out));

    // A confirmed value that the tool refuses is bad input, said in a message box.
    auto confirm = [](const char* hfovText) {
        return [hfovText](QtDialogWindow& w) {
            press(w, 358);  // to PSphere
            auto* hfov = static_cast<QLineEdit*>(w.control(362));
            hfov->selectAll();
            QTest::keyClicks(hfov, hfovText);
            press(w, kDialogOk);
        };
    };
    script = confirm("200");
    EXPECT_EQ(run({"remap", "--gui", in, out}), cli::kExitBadInput);
    EXPECT_EQ(messages, std::vector<std::string>{"Wrong FOV: Must be smaller than 180 degrees"});
    EXPECT_FALSE(test::fileExists(out));

    messages.clear();
    script = confirm("90");
    EXPECT_EQ(run({"remap", "--gui", in, out}), cli::kExitOk);
    EXPECT_EQ(messages, std::vector<std::string>{});
    EXPECT_TRUE(test::fileExists(out));
    EXPECT_EQ(opened, (std::vector<std::string>{"REMAP", "REMAP", "REMAP"}));
}

// OK on a correction dialog that switches nothing on is the command line's
// refusal, exit 2.
TEST_F(GuiCommand, CorrectWithNothingSwitchedOnIsRefused) {
    test::ScopedEnv appdata("APPDATA", folder.root());
    const std::string in = folder.path("in.png"), out = folder.path("out.png");
    ASSERT_EQ(run({"sample", "-w", "400", in}), cli::kExitOk);
    script = [](QtDialogWindow& w) { press(w, kDialogOk); };
    EXPECT_EQ(run({"correct", "--gui", in, out}), cli::kExitBadInput);
    EXPECT_EQ(messages,
              std::vector<std::string>{"no correction given (see 'kvfilters correct --help')"});
    EXPECT_FALSE(test::fileExists(out));
}

#ifdef KV_MODULE_PATH
// kvfilters host --gui: the module's dialog opens in our windows on the
// module's own records, and what it confirms is what the filter runs with.
TEST_F(GuiCommand, HostShowsTheModulesDialog) {
    test::ScopedEnv appdata("APPDATA", folder.root());
    const std::string in = folder.path("in.png"), out = folder.path("out.png");
    ASSERT_EQ(run({"sample", "-w", "400", in}), cli::kExitOk);
    auto host = [&] {
        return run({"host", "remap", "--gui", "-q", "--module", KV_MODULE_PATH, in, out});
    };

    script = [](QtDialogWindow& w) { press(w, kDialogCancel); };
    EXPECT_NE(host(), cli::kExitOk);
    EXPECT_FALSE(test::fileExists(out));
    EXPECT_EQ(opened, std::vector<std::string>{"REMAP"});
    EXPECT_EQ(messages, std::vector<std::string>{
                            "Remap...: cancelled by the user (result -128, kResultUserCancelled)"});
    messages.clear();

    // Equirectangular of 90 degrees to a cylinder: a result of another size,
    // centred into the host's image.
    script = [](QtDialogWindow& w) {
        press(w, 358);  // from PSphere
        auto* hfov = static_cast<QLineEdit*>(w.control(362));
        hfov->selectAll();
        QTest::keyClicks(hfov, "90");
        press(w, kDialogOk);
    };
    EXPECT_EQ(host(), cli::kExitOk);
    EXPECT_TRUE(test::fileExists(out));
    EXPECT_EQ(messages, std::vector<std::string>{});
    EXPECT_EQ(opened, (std::vector<std::string>{"REMAP", "REMAP"}));

    // The confirmed options were stored: a run without --gui repeats them.
    const std::string again = folder.path("again.png");
    EXPECT_EQ(run({"host", "remap", "-q", "--module", KV_MODULE_PATH, in, again}), cli::kExitOk);
    EXPECT_EQ(test::readFile(again), test::readFile(out));
}
#endif

TEST_F(GuiCommand, WithoutADisplayTheCommandSaysSo) {
    test::ScopedEnv display("DISPLAY", nullptr);
    test::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    test::ScopedEnv platform("QT_QPA_PLATFORM", nullptr);
    EXPECT_EQ(run({"remap", "--gui", "a.png", "b.png"}), cli::kExitBadInput);
    EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace kv::qt
