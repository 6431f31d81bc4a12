#include "kvfilters/cmd_settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_test_support.h"

namespace kv::cli {
namespace {

namespace fs = std::filesystem;
using test::runProgram;
using test::RunResult;

// Every test has its own APPDATA, the settings file's folder, and records
// the messages.
class SettingsCommand : public ::testing::Test {
  protected:
    int run(std::initializer_list<const char*> args, std::string* out) {
        std::vector<char*> argv;
        for (const char* a : args) argv.push_back(const_cast<char*>(a));
        testing::internal::CaptureStdout();
        const int code = runSettingsCommand(static_cast<int>(argv.size()), argv.data());
        std::fflush(stdout);
        *out = testing::internal::GetCapturedStdout();
        return code;
    }
    // Every message so far, run together.
    std::string messages() const {
        std::string all;
        for (const std::string& text : log_.messages) all += text;
        return all;
    }

    test::TempFolder folder_;
    fs::path root_ = folder_.root();

  private:
    test::ScopedEnv appData_{"APPDATA", folder_.root()};
    test::MessageRecorder log_;
};

TEST_F(SettingsCommand, PathShowResetAndBadUsage) {
    const std::string file = (root_ / "Kestrova" / "kvfilters_tests.prf").string();
    std::string out;
    EXPECT_EQ(run({"settings"}, &out), 0);
    EXPECT_EQ(out, file + "\n");
    EXPECT_EQ(run({"settings", "path"}, &out), 0);
    EXPECT_EQ(out, file + "\n");

    // A fresh install: the defaults, said to be so, and still no file.
    EXPECT_EQ(run({"settings", "show"}, &out), 0);
    EXPECT_EQ(messages(), "");
    const std::string fresh = out;
    EXPECT_EQ(fresh.rfind("# no settings file yet (" + file + ")", 0), 0u) << fresh;
    EXPECT_FALSE(fs::exists(file));

    EXPECT_EQ(run({"settings", "reset"}, &out), 0);
    EXPECT_EQ(fs::file_size(file), 5560u);
    EXPECT_EQ(run({"settings", "show"}, &out), 0);
    EXPECT_NE(out.find("\nRemapPrefs.hfov = 60.0\n"), std::string::npos);
    // The records after the heading are those a reset writes.
    EXPECT_EQ(fresh.substr(fresh.find('\n')), out.substr(out.find('\n')));

    fs::resize_file(file, 100);
    EXPECT_EQ(run({"settings", "show"}, &out), 1) << "a broken file is no fresh install";
    EXPECT_EQ(messages(), "Settings file " + file + " is shorter than 5560 bytes");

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
