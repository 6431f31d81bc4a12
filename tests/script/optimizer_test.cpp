/*
 * Runs runOptimizer on small linear problems whose solution is known in advance, then checks its
 * return value, messages, summary and callback order. ToyRun builds a project with the wanted
 * number of points and fills an OptimizerSetup with plain functions, which find their problem
 * through the global gToy. toyFunction logs each call, and the tests read the driver's protocol
 * back from that log. Constructing a ToyRun takes over both gToy and the active project, so one
 * must finish its run before the next is built.
 */
#include "kvfilters/script/optimizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kvfilters/script/error_function.h"
#include "script_fixture.h"

namespace kv {
namespace {

using test::buildProject;
using test::makeImage;
using test::makePoint;
using test::OwnedProject;

// A problem the driver solves through plain functions: residuals x[k % n] -
// target[k % n], with every call recorded.
struct Call {
    // The value on entry; a stop that toyFunction requests through the pointer does not show in
    // the log.
    int32_t iflag;
    int32_t m;
    int32_t n;
    // What getNperCP() returned during the call, which the tests use as the strategy number.
    int32_t perPoint;
};

struct ToyProblem {
    std::vector<double> start, target, unpacked;
    std::vector<Call> calls;
    int stopAtReport = 0;  // the progress report (counted from 1) that asks to stop
    int reports = 0;
    bool packFails = false;
};

// Set by ToyRun's constructor and cleared by its destructor. The callbacks dereference it
// unchecked, so they need a living ToyRun.
ToyProblem* gToy = nullptr;

int32_t toyPack(double* x) {
    if (gToy->packFails) return -1;
    for (std::size_t k = 0; k < gToy->start.size(); ++k) x[k] = gToy->start[k];
    return 0;
}

int32_t toyUnpack(const double* x) {
    // Each call replaces the earlier result, so after a run this holds the last point handed back.
    gToy->unpacked.assign(x, x + gToy->start.size());
    return 0;
}

int32_t toyFunction(int32_t m, int32_t n, const double* x, double* fvec, int32_t* iflag) {
    gToy->calls.push_back({*iflag, m, n, getNperCP()});
    if (*iflag == 0) {
        // The count is raised before the comparison, so the default stopAtReport of 0 matches no
        // report and the run goes on.
        if (++gToy->reports == gToy->stopAtReport) *iflag = -1;
        return 0;
    }
    // The opening and closing calls, -100 and -99, ask for no residuals, so fvec stays untouched.
    if (*iflag < 0) return 0;
    // The variables repeat over the residuals: with n = 2, x = {0, 0} and target {3, -1}, m = 4
    // gives -3, 1, -3, 1. As long as m is at least n, only x = target makes them all zero.
    for (int32_t k = 0; k < m; ++k) fvec[k] = x[k % n] - gToy->target[std::size_t(k % n)];
    return 0;
}

// The driver counts data points in the active project: pointCount normal points.
struct ToyRun : OwnedProject {
    ToyRun(int32_t points, std::vector<double> start, std::vector<double> target) {
        std::vector<ControlPoint> list(std::size_t(points), makePoint(0, 0, 0, 0, 0, 0));
        buildProject(&project, {makeImage(10, 10, 0, 50)}, makeImage(10, 10, 4, 360), list);
        setActiveProject(&project);
        toy.start = std::move(start);
        toy.target = std::move(target);
        gToy = &toy;
        setup.variableCount = int32_t(toy.start.size());
        setup.pointCount = points;
        setup.packVariables = toyPack;
        setup.unpackVariables = toyUnpack;
        setup.fcn = toyFunction;
    }
    ~ToyRun() { gToy = nullptr; }

    int32_t run() {
        // The recorder lives only for this call, so its messages are copied out before it is
        // destroyed.
        test::MessageRecorder recorder;
        const int32_t result = runOptimizer(&setup);
        messages = recorder.messages;
        return result;
    }
    std::vector<int32_t> flags() const {
        std::vector<int32_t> out;
        for (const Call& c : toy.calls) out.push_back(c.iflag);
        return out;
    }
    int countOf(int32_t flag, int32_t strategy) const {
        int count = 0;
        for (const Call& c : toy.calls) count += c.iflag == flag && c.perPoint == strategy;
        return count;
    }
    std::vector<std::string> summaryLines() const {
        std::vector<std::string> lines;
        std::string text = setup.summary;
        // Each pass cuts one finished line off the front. Text after the last line feed is left
        // over and fails the check below.
        for (std::size_t at; (at = text.find('\n')) != std::string::npos; text.erase(0, at + 1))
            lines.push_back(text.substr(0, at));
        EXPECT_TRUE(text.empty()) << "the summary ends with a line feed";
        return lines;
    }

    ToyProblem toy;
    OptimizerSetup setup{};
    std::vector<std::string> messages;
};

bool isOutcome(const std::string& text) {
    // The limit must stay within the table: index 9 yields nullptr, which cannot be compared with
    // a std::string.
    for (int32_t i = 0; i <= 8; ++i)
        if (text == optimizerOutcome(i)) return true;
    return false;
}

TEST(RunOptimizer, TwoStrategiesSolveAndSummarise) {
    ToyRun toy(4, {0.0, 0.0}, {3.0, -1.0});
    EXPECT_EQ(toy.run(), 0);
    EXPECT_TRUE(toy.messages.empty());
    ASSERT_EQ(toy.toy.unpacked.size(), 2u);
    EXPECT_NEAR(toy.toy.unpacked[0], 3.0, 1e-9);
    EXPECT_NEAR(toy.toy.unpacked[1], -1.0, 1e-9);
    EXPECT_EQ(getNperCP(), 1);

    // The protocol: each strategy opens with -100, evaluates first with 1,
    // then an iteration takes its Jacobian column by column with 2 and
    // reports with 0; -99 closes; strategy 2 evaluates once more at the
    // solution.
    const std::vector<int32_t> flags = toy.flags();
    ASSERT_GE(flags.size(), 8u);
    EXPECT_EQ(flags[0], -100);
    EXPECT_EQ(flags[1], 1);
    // Two variables make two Jacobian columns, hence two calls with 2 before the report.
    EXPECT_EQ(flags[2], 2);
    EXPECT_EQ(flags[3], 2);
    EXPECT_EQ(flags[4], 0);
    EXPECT_EQ(flags.back(), -99);
    EXPECT_EQ(flags[flags.size() - 2], 1);
    EXPECT_EQ(toy.countOf(-100, 1), 1);
    EXPECT_EQ(toy.countOf(-100, 2), 1);
    EXPECT_EQ(toy.countOf(-99, 2), 1);
    EXPECT_GT(toy.countOf(2, 1), 0) << "the Jacobian is evaluated with 2";
    for (const Call& c : toy.toy.calls) {
        EXPECT_EQ(c.n, 2);
        // Strategy 1 has one residual per point and strategy 2 has two, so four points give m = 4,
        // then 8. The opening and closing calls carry these sizes too.
        EXPECT_EQ(c.m, 4 * c.perPoint);
    }

    const std::vector<std::string> lines = toy.summaryLines();
    ASSERT_EQ(lines.size(), 3u);
    int evaluations = -1;
    ASSERT_EQ(std::sscanf(lines[0].c_str(), "# %d function evaluations", &evaluations), 1);
    EXPECT_EQ(evaluations,
              toy.countOf(1, 1) + toy.countOf(2, 1) + toy.countOf(1, 2) + toy.countOf(2, 2) - 1)
        << "both strategies' solver evaluations, not the final one";
    ASSERT_EQ(lines[1].substr(0, 2), "# ");
    EXPECT_TRUE(isOutcome(lines[1].substr(2))) << lines[1];
    double rms = -1;
    ASSERT_EQ(std::sscanf(lines[2].c_str(), "# final rms error %lf units", &rms), 1);
    EXPECT_LT(rms, 1e-9);
}

TEST(RunOptimizer, TooFewDataPointsWarnAndRaiseM) {
    ToyRun toy(3, std::vector<double>(8, 0.0), std::vector<double>(8, 1.0));
    EXPECT_EQ(toy.run(), 0);
    EXPECT_EQ(toy.messages,
              std::vector<std::string>{"You have too few control points (3) or too many "
                                       "parameters (8).  Strange values may result!"});
    // Three points give 3 residuals in strategy 1 and 6 in strategy 2, both short of the eight
    // variables, so m is raised to 8 each time.
    for (const Call& c : toy.toy.calls) EXPECT_EQ(c.m, 8) << "strategy " << c.perPoint;
    const std::vector<std::string> lines = toy.summaryLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              "# Warning: Number of Data Points is smaller than Number of Variables to fit.");
    int evaluations = -1;
    // After the warning the count line has no leading "# ", unlike in the other summaries, so the
    // pattern starts with the number.
    EXPECT_EQ(std::sscanf(lines[1].c_str(), "%d function evaluations", &evaluations), 1)
        << lines[1];
}

TEST(RunOptimizer, LinePointsCountOnceAsData) {
    // Four line points are four data points: fewer than the five variables.
    ToyRun toy(4, std::vector<double>(5, 0.0), std::vector<double>(5, 1.0));
    // The type has to be set before run(), when the driver counts the points. Counted twice, they
    // would make 8 data points, enough for five variables, and no message would come.
    for (int j = 0; j < 4; ++j) toy->points[j].type = 1;
    toy.run();
    ASSERT_EQ(toy.messages.size(), 1u);
    EXPECT_EQ(toy.messages[0].substr(0, 36), "You have too few control points (4) ");
}

TEST(RunOptimizer, NothingToFitOrToPack) {
    ToyRun none(3, {}, {});
    std::strcpy(none.setup.summary, "before");
    EXPECT_EQ(none.run(), -1);
    EXPECT_EQ(none.messages, std::vector<std::string>{"Not enough Memory"});
    // A run that fails this early leaves the summary as it was.
    EXPECT_STREQ(none.setup.summary, "before");
    EXPECT_TRUE(none.toy.calls.empty());
    EXPECT_EQ(getNperCP(), 1);

    // From here gToy and the active project belong to this second run, although the first object
    // is still alive.
    ToyRun broken(3, {0.0}, {1.0});
    broken.toy.packFails = true;
    EXPECT_EQ(broken.run(), -1);
    EXPECT_EQ(broken.messages, std::vector<std::string>{"Internal Error"});
    EXPECT_TRUE(broken.toy.calls.empty());
}

TEST(RunOptimizer, StopDuringStrategyOneSkipsStrategyTwo) {
    ToyRun toy(6, {0.0, 0.0, 0.0}, {1.0, 2.0, 3.0});
    toy.toy.stopAtReport = 2;
    EXPECT_EQ(toy.run(), 0);
    EXPECT_EQ(toy.countOf(-100, 2), 0);
    EXPECT_EQ(toy.flags().back(), -99);
    const std::vector<std::string> lines = toy.summaryLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "# Interrupted");
    int evaluations = -1;
    ASSERT_EQ(std::sscanf(lines[0].c_str(), "# %d function evaluations", &evaluations), 1);
    // Nothing is subtracted here, since the extra evaluation at the solution belongs to strategy
    // 2, which does not start.
    EXPECT_EQ(evaluations, toy.countOf(1, 1) + toy.countOf(2, 1));
    // The point of the last accepted step is written back.
    ASSERT_EQ(toy.toy.unpacked.size(), 3u);
}

TEST(RunOptimizer, OutcomeTable) {
    EXPECT_STREQ(optimizerOutcome(0), "improper input parameters");
    EXPECT_STREQ(optimizerOutcome(5), "number of calls to fcn has reached or exceeded 200*(n+1)");
    EXPECT_STREQ(optimizerOutcome(8), "Interrupted");
    // The neighbours of the range 0 to 8 on both sides have no text.
    EXPECT_EQ(optimizerOutcome(9), nullptr);
    EXPECT_EQ(optimizerOutcome(-1), nullptr);
}

}  // namespace
}  // namespace kv
