// The optimize command, run as the built program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_test_support.h"

namespace kv::cli {
namespace {

using test::readFile;
using test::runProgram;
using test::TempFolder;
using test::writeFile;

// Image 1 is 5 degrees off; the points say it looks where image 0 does.
constexpr const char* kScript =
    "p f2 w3600 h1800 v360\ni w1000 h800 f0 v50\ni w1000 h800 f0 v=0 y5\nv y1\n"
    "c n0 N1 x100 y100 X100 Y100\nc n0 N1 x900 y100 X900 Y100\nc n0 N1 x500 y700 X500 Y700\n";

class OptimizeCommand : public ::testing::Test {
  protected:
    std::string write(const std::string& text) {
        const std::string path = folder_.path("script.txt");
        writeFile(path, text);
        return path;
    }
    TempFolder folder_;
};

TEST_F(OptimizeCommand, RewritesTheScriptAndPrintsTheSummary) {
    const std::string path = write(kScript);
    const test::RunResult run = runProgram({"optimize", path});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string text = readFile(path);
    ASSERT_EQ(text.substr(0, std::strlen(kScript)), kScript);
    EXPECT_EQ(text.substr(std::strlen(kScript), 3), "*\n\n");
    // stdout: the reader's image count, then the summary that the report holds.
    ASSERT_EQ(run.out.rfind("Number of images 2\n", 0), 0u) << run.out;
    const std::string summary = run.out.substr(std::strlen("Number of images 2\n"));
    EXPECT_NE(text.find(summary), std::string::npos) << summary;
    EXPECT_NE(summary.find("# final rms error "), std::string::npos);
    // The information window's lines go to stderr as one line, all of them
    // with -v.
    EXPECT_EQ(run.err.rfind("Optimizing Variables: Strategy 2 Average (rms) distance between "
                            "Controlpoints after ",
                            0),
              0u)
        << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    const std::string again = write(kScript);
    const test::RunResult verbose = runProgram({"optimize", "-v", again});
    ASSERT_EQ(verbose.exitCode, 0) << verbose.err;
    EXPECT_NE(verbose.err.find("Optimizing Variables\n"), std::string::npos) << verbose.err;
    EXPECT_NE(verbose.err.find("Strategy 2\nAverage (rms) distance between Controlpoints \nafter "),
              std::string::npos);

    // Optimizing the result again gives the same file.
    ASSERT_EQ(runProgram({"optimize", "-q", path}).exitCode, 0);
    EXPECT_TRUE(readFile(path) == text);
}

// Points that no orientation brings together: the fit is written, and said
// to be unusable, exit 1.
TEST_F(OptimizeCommand, UnusableFitIsWrittenAndExitsOne) {
    const std::string script =
        "p f2 w3600 h1800 v360\ni f0 v50 w400 h300\ni f0 v50 w400 h300 y30\nv y1\n"
        "c n0 N1 x10 y10 X10 Y10\nc n0 N1 x390 y290 X10 Y10\nc n0 N1 x10 y290 X390 Y10\n"
        "c n0 N1 x390 y10 X10 Y290\n";
    const std::string path = write(script);
    const test::RunResult run = runProgram({"optimize", "-q", path});
    EXPECT_EQ(run.exitCode, 1);
    const std::string problem = "the control points lie ";
    EXPECT_NE(run.err.find("kvfilters: the fit cannot be used: " + problem), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("more than a twentieth of the narrowest image (image 0, 500 pixels "
                           "across)\n"),
              std::string::npos)
        << run.err;
    const std::string text = readFile(path);
    ASSERT_EQ(text.rfind(script + "*\n\n", 0), 0u);
    EXPECT_NE(text.find("# The fit cannot be used:\n# " + problem), std::string::npos);
    EXPECT_NE(run.out.find("# The fit cannot be used:\n"), std::string::npos) << run.out;
}

TEST_F(OptimizeCommand, DryRunPrintsTheReportAndLeavesTheFile) {
    const std::string path = write(kScript);
    const test::RunResult run = runProgram({"optimize", "--dry-run", "--quiet", path});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(readFile(path), kScript);
    EXPECT_EQ(run.out.rfind(std::string(kScript) + "*\n\n", 0), 0u) << run.out;
    EXPECT_EQ(run.err, "Number of images 2\n") << "quiet: no information lines";

    ASSERT_EQ(runProgram({"optimize", "-q", path}).exitCode, 0);
    EXPECT_TRUE(readFile(path) == run.out) << "the dry run shows what a run writes";
}

TEST_F(OptimizeCommand, BadScriptsAndArguments) {
    struct Case {
        std::vector<std::string> args;  // "SCRIPT" stands for the script's path
        const char* script;             // null: no file
        int exitCode;
        const char* message;  // a line of stderr
    };
    const Case cases[] = {
        {{"optimize", "SCRIPT"},
         "i w10 h10 f0 v10\nv y3\n",
         2,
         "kvfilters: Syntax error in script: Line 2\n\nIllegal image number: 3\n"},
        {{"optimize", "SCRIPT"},
         "i w10 h10 f0 v10\nv y0\n",
         2,
         "kvfilters: Panorama Height must be positive\n"},
        {{"optimize", "SCRIPT"}, nullptr, 2, "kvfilters: Error Opening Scriptfile: "},
        {{"optimize"}, kScript, 2, "kvfilters: usage: kvfilters optimize [options] SCRIPT\n"},
        {{"optimize", "SCRIPT", "--dry"}, kScript, 2, "kvfilters: unknown option '--dry'"},
    };
    for (const Case& c : cases) {
        const std::string path = folder_.path("bad.txt");
        std::filesystem::remove(path);
        if (c.script) writeFile(path, c.script);
        std::vector<std::string> args = c.args;
        for (std::string& a : args)
            if (a == "SCRIPT") a = path;
        const test::RunResult run = runProgram(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        if (c.script) {
            EXPECT_EQ(readFile(path), c.script);
        }
    }
}

TEST_F(OptimizeCommand, HelpNamesTheOptions) {
    const test::RunResult run = runProgram({"optimize", "--help"});
    ASSERT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find("usage: kvfilters optimize [options] SCRIPT"), std::string::npos);
    EXPECT_NE(run.out.find("--dry-run"), std::string::npos);
    EXPECT_NE(run.out.find("--quiet"), std::string::npos);
    EXPECT_NE(runProgram({"--help"}).out.find("  optimize "), std::string::npos);
}

// A project large enough that optimizing it takes a while: eight images with
// every variable of their views fitted, and points that no view fits.
std::string slowScript() {
    std::string script = "p f2 w3600 h1800 v360\ni w1000 h800 f0 v50 a0 b0 c0\n";
    for (int i = 1; i < 8; ++i)
        script += "i w1000 h800 f0 v=0 a=0 b=0 c=0 y" + std::to_string(45 * i) + "\n";
    script += "v v0 a0 b0 c0\n";
    for (int i = 1; i < 8; ++i) {
        const std::string n = std::to_string(i);
        script += "v y" + n + " p" + n + " r" + n + "\n";
    }
    uint32_t state = 7;
    auto next = [&](uint32_t range) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % range;
    };
    for (int k = 0; k < 3000; ++k) {
        const uint32_t i = next(8);
        script += "c n" + std::to_string(i) + " N" + std::to_string((i + 1) % 8) + " x" +
                  std::to_string(800 + next(200)) + " y" + std::to_string(next(800)) + " X" +
                  std::to_string(next(200)) + " Y" + std::to_string(next(800)) + "\n";
    }
    return script;
}

TEST_F(OptimizeCommand, InterruptStopsTheSolverAndWritesTheValuesReached) {
    const std::string script = slowScript();
    const std::string path = write(script);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    // -v: every step on its own line, so that the first shows when the solver runs.
    std::vector<std::string> args = {KV_CLI_PATH, "optimize", "-v", path};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, KV_CLI_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);

    std::string err;
    bool interrupted = false;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        err.append(buffer, std::size_t(n));
        if (!interrupted && err.find("Strategy 1\n") != std::string::npos) {
            ::kill(pid, SIGINT);
            interrupted = true;
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(interrupted) << err;
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 130) << err;
    const std::string text = readFile(path);
    ASSERT_EQ(text.substr(0, script.size()), script);
    EXPECT_NE(text.find("\n# Interrupted\n"), std::string::npos);
}

}  // namespace
}  // namespace kv::cli
