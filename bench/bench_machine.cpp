// What the machine itself gives when every core works: the ceiling against
// which the tools' scaling (tools/scaling/...) is read. Three loops, each on
// one thread and then on as many threads as the pool has, every thread with
// its own data:
//   arithmetic: a chain of multiplications and additions in registers;
//   l2-read:    summing a 256 KB array over and over (it stays in the
//               thread's second-level cache);
//   memory-read: summing a 64 MB array (it streams from memory).
// "per-core" is the all-thread rate over cores x the one-thread rate, as the
// tools' scaling is counted; "GB/s" is the rate of all threads together.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kvfilters/core/threads.h"

namespace {

using Clock = std::chrono::steady_clock;

// One thread's work: `reps` passes of the loop; the bytes it read.
using Loop = double (*)(std::vector<uint64_t>& data, int32_t reps);

double arithmetic(std::vector<uint64_t>&, int32_t reps) {
    double x = 1.0001, s = 0.0;
    for (int64_t i = 0; i < int64_t{reps} * 1000000; ++i) {
        s += x;
        x = x * 1.0000001 + 1e-9;
        s *= 0.9999999;
    }
    benchmark::DoNotOptimize(s);
    return 0.0;
}

double summing(std::vector<uint64_t>& data, int32_t reps) {
    uint64_t s = 0;
    for (int32_t r = 0; r < reps; ++r) {
        for (const uint64_t v : data) s += v;
        data[static_cast<std::size_t>(r) % data.size()] = s;  // a pass depends on the last
    }
    benchmark::DoNotOptimize(s);
    return double(data.size() * sizeof(uint64_t)) * reps;
}

struct Case {
    const char* name;
    Loop loop;
    std::size_t bytes;  // per thread
    int32_t reps;
};

const Case kCases[] = {
    {"arithmetic", arithmetic, 0, 200},
    {"l2-read", summing, std::size_t{256} << 10, 4000},
    {"memory-read", summing, std::size_t{64} << 20, 12},
};

std::map<std::string, double>& oneThreadSeconds() {
    static std::map<std::string, double> seconds;
    return seconds;
}

void benchMachine(benchmark::State& state, const Case* c, bool all) {
    const int32_t threads = all ? kv::threadCount() : 1;
    std::vector<std::vector<uint64_t>> data(static_cast<std::size_t>(threads));
    for (auto& d : data) d.assign(c->bytes / sizeof(uint64_t), 1);
    double best = 1e300, bytes = 0.0;
    for (auto _ : state) {
        std::vector<std::thread> workers;
        std::vector<double> read(static_cast<std::size_t>(threads));
        const auto start = Clock::now();
        for (int32_t t = 0; t < threads; ++t)
            workers.emplace_back([&, t] { read[t] = c->loop(data[t], c->reps); });
        for (auto& w : workers) w.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (seconds < best) best = seconds;
        bytes = 0.0;
        for (const double b : read) bytes += b;
    }
    if (!all) oneThreadSeconds()[c->name] = best;
    if (bytes > 0) state.counters["GB/s"] = bytes / best / 1e9;
    state.counters["threads"] = threads;
    if (all && oneThreadSeconds().count(c->name))
        state.counters["per-core"] = oneThreadSeconds()[c->name] / best;  // same work per thread
}

int registerAll() {
    for (const bool all : {false, true})
        for (const Case& c : kCases) {
            const std::string name =
                std::string("machine/") + c.name + (all ? "/all-threads" : "/1-thread");
            benchmark::RegisterBenchmark(name.c_str(), benchMachine, &c, all)
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime()
                ->Iterations(3);
        }
    return 0;
}

const int kRegistered = registerAll();

}  // namespace
