// Peers of the benchmarks: programs found on PATH and timed as child
// processes (posix_spawn with an argument vector, never a shell).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace kv::bench {

// A folder of the system's temporary folder for a benchmark's files that
// outlive the run (sources made once), made when first asked for.
inline std::string benchFolder(const std::string& name) {
    namespace fs = std::filesystem;
    std::string d = (fs::temp_directory_path() / name).string();
    fs::create_directories(d);
    return d;
}

// The command-line tool built beside the benchmark program.
inline std::string kvfiltersProgram() {
    namespace fs = std::filesystem;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    return (self.parent_path() / "kvfilters").string();
}

// The full name of an executable called name in a folder of PATH, or empty.
inline std::string findOnPath(const char* name) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        std::string dir = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Runs args[0] with args, its output streams on /dev/null, with environment
// added to this process's; the wall time in seconds, or -1 when it could not
// run or failed. *peakMiB (when not null) gets the child's largest resident
// set, which /usr/bin/time reports: the rusage of a child spawned from here
// would count this process's own pages, which the child shares until it
// starts its program (0 when /usr/bin/time is not installed). With stdoutPath
// its standard output goes to that file instead.
inline double timeProcess(const std::vector<std::string>& args,
                          const std::vector<std::string>& environment = {},
                          double* peakMiB = nullptr, const char* stdoutPath = nullptr) {
    static const bool timer = access("/usr/bin/time", X_OK) == 0;
    char report[] = "/tmp/kvbench-rusage-XXXXXX";
    int reportFd = -1;
    if (peakMiB) {
        *peakMiB = 0;
        if (timer) reportFd = mkstemp(report);
    }
    std::vector<std::string> copy = args;
    if (reportFd >= 0) copy.insert(copy.begin(), {"/usr/bin/time", "-f", "%M", "-o", report});
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy;
    for (char** e = environ; *e; ++e) envCopy.push_back(*e);
    envCopy.insert(envCopy.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (std::string& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath ? stdoutPath : "/dev/null",
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const bool started =
        posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    const bool done =
        started && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (reportFd >= 0) {
        if (std::FILE* file = fdopen(reportFd, "r")) {
            double kb = 0;
            if (done && std::fscanf(file, "%lf", &kb) == 1) *peakMiB = kb / 1024.0;
            std::fclose(file);
        } else {
            close(reportFd);
        }
        unlink(report);
    }
    return done ? elapsed.count() : -1;
}

}  // namespace kv::bench
