#include "kvfilters/cmd_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "cli_test_support.h"
#include "kvfilters/core/services.h"

namespace kv::cli {
namespace {

namespace fs = std::filesystem;
using test::RunResult;
using test::runProgram;

class SettingsCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* base = std::getenv("KV_TEST_TMP");
        fs::path root = base && *base ? fs::path(base) : fs::temp_directory_path();
        fs::create_directories(root);
        std::string pattern = (root / "settings-cmd-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        if (const char* old = std::getenv("APPDATA")) oldAppData_ = old;
        setenv("APPDATA", root_.c_str(), 1);
        previous_ = setMessageHandler([this](const char* t) { messages_ += t; });
    }
    void TearDown() override {
        setMessageHandler(previous_);
        if (oldAppData_)
            setenv("APPDATA", oldAppData_->c_str(), 1);
        else
            unsetenv("APPDATA");
        fs::remove_all(root_);
    }
    int run(std::initializer_list<const char*> args, std::string* out) {
        std::vector<char*> argv;
        for (const char* a : args) argv.push_back(const_cast<char*>(a));
        testing::internal::CaptureStdout();
        const int code = runSettingsCommand(static_cast<int>(argv.size()), argv.data());
        std::fflush(stdout);
        *out = testing::internal::GetCapturedStdout();
        return code;
    }

    fs::path root_;
    std::optional<std::string> oldAppData_;
    std::string messages_;
    MessageHandler previous_;
};

TEST_F(SettingsCommand, PathShowResetAndBadUsage) {
    const std::string file = (root_ / "Kestrova" / "kvfilters_tests.prf").string();
    std::string out;
    EXPECT_EQ(run({"settings"}, &out), 0);
    EXPECT_EQ(out, file + "\n");
    EXPECT_EQ(run({"settings", "path"}, &out), 0);
    EXPECT_EQ(out, file + "\n");

    EXPECT_EQ(run({"settings", "show"}, &out), 1) << "no file yet";
    EXPECT_EQ(messages_, "Could not read settings file " + file);

    EXPECT_EQ(run({"settings", "reset"}, &out), 0);
    EXPECT_EQ(fs::file_size(file), 5560u);
    EXPECT_EQ(run({"settings", "show"}, &out), 0);
    EXPECT_NE(out.find("\nRemapPrefs.hfov = 60.0\n"), std::string::npos);

    EXPECT_EQ(run({"settings", "frobnicate"}, &out), 2);
    EXPECT_EQ(run({"settings", "path", "extra"}, &out), 2);
}

TEST_F(SettingsCommand, ProgramNamesItsOwnSettingsFile) {
    const RunResult path = runProgram({"settings"});
    EXPECT_EQ(path.exitCode, 0);
    EXPECT_EQ(path.out, (root_ / "Kestrova" / "kvfilters.prf").string() + "\n");
    EXPECT_EQ(runProgram({"settings", "reset"}).exitCode, 0);
    EXPECT_EQ(fs::file_size(root_ / "Kestrova" / "kvfilters.prf"), 5560u);
    const RunResult bad = runProgram({"settings", "frobnicate"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_EQ(bad.err, "kvfilters: usage: kvfilters settings [path|show|reset]\n");
}

}  // namespace
}  // namespace kv::cli
