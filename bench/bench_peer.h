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
#include <string>
#include <vector>

extern char** environ;

namespace kv::bench {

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

struct PeerRun {
    double seconds = -1;  // -1: it could not run or failed
    double peakMB = 0;    // its peak resident size, when measured
};

// Runs args[0] with args, its output streams on /dev/null: the wall time in
// seconds. With a report file, the child runs under /usr/bin/time (where it
// is installed), which writes the child's peak resident size there: the
// rusage of a child spawned from the benchmark would count the benchmark's
// own pages, which the child shares until it starts its program.
inline PeerRun runPeerProcess(const std::vector<std::string>& args,
                              const std::string& report = {}) {
    static const bool timer = access("/usr/bin/time", X_OK) == 0;
    const bool measure = timer && !report.empty();
    std::vector<std::string> copy = args;
    if (measure) copy.insert(copy.begin(), {"/usr/bin/time", "-f", "%M", "-o", report});
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    PeerRun run;
    if (!started) return run;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return run;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    run.seconds = elapsed.count();
    if (measure)
        if (std::FILE* file = std::fopen(report.c_str(), "r")) {
            double kb = 0;
            if (std::fscanf(file, "%lf", &kb) == 1) run.peakMB = kb / 1024.0;
            std::fclose(file);
        }
    return run;
}

// The wall time in seconds of runPeerProcess(args), or -1.
inline double timeProcess(const std::vector<std::string>& args) {
    return runPeerProcess(args).seconds;
}

}  // namespace kv::bench
