/*
 * Checks the settings command by its output, exit code, messages and the file it leaves on disk.
 * The first three tests call it in-process through the fixture's run, which returns the exit code
 * and hands back the captured stdout, while a recorder gathers the messages; the last test starts
 * the built program. Within a test the settings file lives on from call to call, so the order
 * matters: what show and dump print depends on whether a reset came before.
 */
#include "kvfilters/cmd_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // The argument array has no closing null, so the command has to go by argc; and as the strings
    // are literals, it must not write to them.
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
        // Reading clears nothing and puts nothing between the messages, so a later expectation has
        // to repeat the earlier texts.
        std::string all;
        for (const std::string& text : log_.messages) all += text;
        return all;
    }

    test::TempFolder folder_;
    // folder_ must stay declared before this and appData_: members are built in declaration order,
    // and both read its root.
    fs::path root_ = folder_.root();

  private:
    test::ScopedEnv appData_{"APPDATA", folder_.root()};
    test::MessageRecorder log_;
};

TEST_F(SettingsCommand, PathShowDumpResetAndBadUsage) {
    const std::string file = (root_ / "Kestrova" / "kvfilters_tests.prf").string();
    std::string out;
    EXPECT_EQ(run({"settings"}, &out), 0);
    EXPECT_EQ(out, file + "\n");
    EXPECT_EQ(run({"settings", "path"}, &out), 0);
    EXPECT_EQ(out, file + "\n");

    // A fresh install: the defaults, said to be so, and still no file.
    EXPECT_EQ(run({"settings", "dump"}, &out), 0);
    EXPECT_EQ(messages(), "");
    const std::string fresh = out;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(fresh.rfind("# no settings file yet (" + file + ")", 0), 0u) << fresh;
    EXPECT_EQ(run({"settings", "show"}, &out), 0);
    const std::string freshNamed = out;
    EXPECT_EQ(freshNamed.rfind("# no settings file yet (" + file + ")", 0), 0u) << freshNamed;
    EXPECT_FALSE(fs::exists(file));

    EXPECT_EQ(run({"settings", "reset"}, &out), 0);
    EXPECT_EQ(fs::file_size(file), 5560u);
    EXPECT_EQ(run({"settings", "dump"}, &out), 0);
    EXPECT_NE(out.find("\nRemapPrefs.hfov = 60.0\n"), std::string::npos);
    // The records after the heading are those a reset writes.
    EXPECT_EQ(fresh.substr(fresh.find('\n')), out.substr(out.find('\n')));

    // show: each filter by the names its parameters have, values in words.
    EXPECT_EQ(run({"settings", "show"}, &out), 0);
    EXPECT_EQ(out.rfind("# " + file + "\n[remap]\n", 0), 0u) << out;
    // The leading newline ties each piece to the start of a line; a piece without a closing one
    // leaves the rest of its line open.
    for (const char* line :
         {"\n  hfov                     60                         # Horizontal field of view of "
          "the source, degrees\n",
          "\n  pano-format              4 (Equirectangular)        # Projection of the panorama\n",
          "\n  radial                   off                        # Radial shift", "\n[extract]\n",
          "\n[general]\n  interpolator             2 ("})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    EXPECT_EQ(out.find("Prefs."), std::string::npos);
    EXPECT_EQ(out.find("(the defaults)"), std::string::npos) << "every record is stored";
    // The text cut out here starts with the newline that ends the first line, so position 1 means
    // the heading opens the second line.
    EXPECT_EQ(freshNamed.substr(freshNamed.find('\n')).find("[remap] (the defaults)\n"), 1u);

    fs::resize_file(file, 100);
    EXPECT_EQ(run({"settings", "show"}, &out), 1) << "a broken file is no fresh install";
    EXPECT_EQ(run({"settings", "dump"}, &out), 1);
    EXPECT_EQ(messages(), "Settings file " + file + " is shorter than 5560 bytes" +
                              "Settings file " + file + " is shorter than 5560 bytes");

    // Bad usage gives 2, where a file that could not be read gave 1.
    EXPECT_EQ(run({"settings", "frobnicate"}, &out), 2);
    EXPECT_EQ(run({"settings", "path", "extra"}, &out), 2);
}

// What stands in the settings file's place is named with the system's reason;
// a FIFO is never waited for.
TEST_F(SettingsCommand, FifoOrFolderInTheFilesPlaceIsReportedWithTheReason) {
    const std::string file = (root_ / "Kestrova" / "kvfilters_tests.prf").string();
    fs::create_directories(root_ / "Kestrova");
    std::string out;
    // Opening a FIFO to read blocks until a writer comes, and none does here: a command that
    // simply opened the path would hang the test.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(run({"settings", "show"}, &out), 1);
    EXPECT_EQ(messages(), "Could not read settings file " + file + ": not a regular file");
    fs::remove(file);

    fs::create_directory(file);
    EXPECT_EQ(run({"settings", "show"}, &out), 1);
    EXPECT_EQ(run({"settings", "reset"}, &out), 1);
    EXPECT_EQ(messages(), "Could not read settings file " + file + ": not a regular file" +
                              "Could not read settings file " + file + ": it is a folder" +
                              "Could not save settings to file " + file + ": Is a directory");
}

// A reset replaces the file the way every write does: its mode stays, and a
// link in its place stays a link.
TEST_F(SettingsCommand, ResetKeepsTheModeAndTheLink) {
    const fs::path real = root_ / "dotfiles" / "kvfilters.prf";
    fs::create_directories(real.parent_path());
    fs::create_directories(root_ / "Kestrova");
    const fs::path file = root_ / "Kestrova" / "kvfilters_tests.prf";
    std::string out;
    // The first reset only supplies a valid file, which is then moved away and linked back; the
    // second, through the link, is the one under test.
    ASSERT_EQ(run({"settings", "reset"}, &out), 0);
    fs::rename(file, real);
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(real.c_str(), file.c_str()), 0);
    EXPECT_EQ(run({"settings", "reset"}, &out), 0);
    // is_symlink looks at the link itself, the size and mode below at its target: a new file
    // renamed over the link would fail here.
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(fs::file_size(real), 5560u);
    EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(messages(), "");
}

// Runs as a process of its own, which takes APPDATA from the environment the fixture set. Its file
// is kvfilters.prf, not the kvfilters_tests.prf of the in-process calls.
TEST_F(SettingsCommand, ProgramNamesItsOwnSettingsFile) {
    const RunResult path = runProgram({"settings"});
    EXPECT_EQ(path.exitCode, 0);
    EXPECT_EQ(path.out, (root_ / "Kestrova" / "kvfilters.prf").string() + "\n");
    EXPECT_EQ(runProgram({"settings", "reset"}).exitCode, 0);
    EXPECT_EQ(fs::file_size(root_ / "Kestrova" / "kvfilters.prf"), 5560u);
    const RunResult bad = runProgram({"settings", "frobnicate"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_EQ(bad.err, "kvfilters: usage: kvfilters settings [path|show|dump|reset]\n");
}

}  // namespace
}  // namespace kv::cli
