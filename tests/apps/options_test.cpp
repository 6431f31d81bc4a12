/*
 * Checks the command line from raw arguments to finished settings, in the order the tools use it:
 * splitting into options and positionals, converting text to numbers, sizes and lists, then
 * filling ResamplingOptions and a TransformRequest. Failures are judged by return value and by
 * exact message, which a MessageRecorder collects while it is in scope. The last test runs whole
 * commands to see that projection names and spelling hints behave alike across them. Changing the
 * wording of a message therefore means changing the expectations here too.
 */
#include "kvfilters/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_test_support.h"
#include "kvfilters/core/threads.h"

namespace kv::cli {
namespace {

using test::MessageRecorder;

// A 0 in place of the letter leaves an option with its long form only, and a null value name makes
// it a switch that refuses a value.
constexpr OptionDef kTestOptions[] = {
    {"yaw", 'y', "DEG", "yaw"},
    {"size", 0, "WxH", "size"},
    {"verbose", 'v', nullptr, "switch"},
};

// The arguments start at index 0, with no program name in front, so a first word such as "in.tif"
// counts as a positional.
bool parse(std::vector<const char*> args, Arguments* out) {
    return parseArguments(static_cast<int>(args.size()), args.data(), kTestOptions, out);
}

TEST(ParseArguments, SplitsOptionsAndPositionalsInEveryForm) {
    Arguments args;
    // "-45" is taken as the value of --yaw in spite of its dash, "-y3" carries its value attached,
    // and after "--" even "--verbose" is a positional.
    ASSERT_TRUE(
        parse({"in.tif", "--yaw", "-45", "-v", "--size=80x60", "out.png", "-y3", "--", "--verbose"},
              &args));
    EXPECT_EQ(args.positionals(), (std::vector<std::string>{"in.tif", "out.png", "--verbose"}));
    EXPECT_STREQ(args.value("yaw"), "3");  // the last one wins
    EXPECT_EQ(args.values("yaw"), (std::vector<std::string>{"-45", "3"}));
    EXPECT_TRUE(args.given("verbose"));
    EXPECT_STREQ(args.value("size"), "80x60");
    EXPECT_EQ(args.value("missing"), nullptr);
    // A lone dash is a positional, not an option without a letter.
    Arguments dash;
    ASSERT_TRUE(parse({"-"}, &dash));
    EXPECT_EQ(dash.positionals(), (std::vector<std::string>{"-"}));
}

// Each bad line must give exactly one message. "-vq" is named whole in its message, although -v by
// itself is a known switch.
TEST(ParseArguments, ReportsTheFirstProblem) {
    const struct {
        std::vector<const char*> args;
        const char* message;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"-vq"}, "unknown option '-vq'"},
        {{"--verbose=1"}, "option '--verbose' takes no value"},
        {{"a", "--yaw"}, "option '--yaw' needs a value"},
    };
    for (const auto& c : cases) {
        // A new recorder per case starts the count at zero, so a message from an earlier case
        // cannot satisfy the check.
        MessageRecorder log;
        Arguments args;
        EXPECT_FALSE(parse(c.args, &args));
        ASSERT_EQ(log.messages.size(), 1u);
        EXPECT_EQ(log.messages[0], c.message);
    }
}

TEST(ValueParsers, AcceptAndRefuseWithExactMessages) {
    MessageRecorder log;
    int32_t i = 0;
    double d = 0;
    EXPECT_TRUE(parseInt("--n", "+7", 0, 10, &i));
    EXPECT_EQ(i, 7);
    EXPECT_FALSE(parseInt("--n", "11", 0, 10, &i));
    EXPECT_FALSE(parseInt("--n", "3.5", 0, 10, &i));
    // Too large for 32 bits: it must be refused with the ordinary range message instead of
    // wrapping round to some value within 0 to 10.
    EXPECT_FALSE(parseInt("--n", "99999999999", 0, 10, &i));
    // Still the 7 from the first call, as a refused value leaves the output untouched.
    EXPECT_EQ(i, 7);
    EXPECT_TRUE(parseDouble("--g", "2.2", NumberRange::above(0), &d));
    EXPECT_DOUBLE_EQ(d, 2.2);
    EXPECT_TRUE(parseDouble("--h", "-1e2", NumberRange::any(), &d));
    EXPECT_DOUBLE_EQ(d, -100.0);
    EXPECT_FALSE(parseDouble("--g", "0", NumberRange::above(0), &d));
    // Even a range without limits takes finite numbers only.
    EXPECT_FALSE(parseDouble("--g", "inf", NumberRange::any(), &d));
    EXPECT_FALSE(parseDouble("--f", "360.5", NumberRange::closed(0, 360), &d));
    EXPECT_FALSE(parseDouble("--f", "", NumberRange::atLeast(1), &d));
    // The two flags exclude the lower and the upper limit. With both set, 180 itself is refused as
    // not "below 180"; with only the first set, as in the next case, the upper limit reads "at
    // most 360".
    EXPECT_FALSE(parseDouble("--f", "180", NumberRange{0, 180, true, true}, &d));
    EXPECT_FALSE(parseDouble("--f", "361", NumberRange{0, 360, true, false}, &d));
    EXPECT_EQ(log.messages, (std::vector<std::string>{
                                "--n: expected a whole number from 0 to 10, got '11'",
                                "--n: expected a whole number from 0 to 10, got '3.5'",
                                "--n: expected a whole number from 0 to 10, got '99999999999'",
                                "--g: expected a number above 0, got '0'",
                                "--g: expected a number, got 'inf'",
                                "--f: expected a number from 0 to 360, got '360.5'",
                                "--f: expected a number of at least 1, got ''",
                                "--f: expected a number above 0 and below 180, got '180'",
                                "--f: expected a number above 0 and at most 360, got '361'",
                            }));
}

TEST(ValueParsers, SizesAndLists) {
    MessageRecorder log;
    int32_t w = 0, h = 0;
    EXPECT_TRUE(parseSize("--size", "800x600", &w, &h));
    EXPECT_EQ(w, 800);
    EXPECT_EQ(h, 600);
    EXPECT_TRUE(parseSize("--size", "1X1", &w, &h));
    // Both sides need plain digits from 1 to 1000000, so a sign, a zero, a missing side and
    // 1000001 are all refused. These seven refusals fill messages 0 to 6, which is why the list
    // messages below start at 7.
    for (const char* bad : {"800", "0x5", "800x", "x600", "8x-6", "1000001x1", "+8x6"})
        EXPECT_FALSE(parseSize("--size", bad, &w, &h)) << bad;
    // Left from "1X1", the last size accepted; the capital X is allowed.
    EXPECT_EQ(w, 1);
    std::vector<double> list;
    EXPECT_TRUE(parseList("--r", "1,-0.5,2e-3", 1, 4, &list));
    EXPECT_EQ(list, (std::vector<double>{1, -0.5, 0.002}));
    EXPECT_FALSE(parseList("--r", "1,,2", 1, 4, &list));
    EXPECT_FALSE(parseList("--r", "1,2", 3, 3, &list));
    EXPECT_FALSE(parseList("--r", "", 1, 1, &list));
    // The three values of the first list survive the three refusals after it.
    EXPECT_EQ(list.size(), 3u);
    ASSERT_EQ(log.messages.size(), 10u);
    EXPECT_EQ(
        log.messages[0],
        "--size: expected WIDTHxHEIGHT with each from 1 to 1000000, such as 800x600, got '800'");
    // The wording follows the limits: 1 and 4 give "1 to 4", equal limits give the single count,
    // and a count of one drops "comma-separated" and the plural.
    EXPECT_EQ(log.messages[7], "--r: expected 1 to 4 comma-separated numbers, got '1,,2'");
    EXPECT_EQ(log.messages[8], "--r: expected 3 comma-separated numbers, got '1,2'");
    EXPECT_EQ(log.messages[9], "--r: expected 1 number, got ''");
}

TEST(Arguments, TypedGettersKeepDefaultsWhenAbsent) {
    Arguments args;
    ASSERT_TRUE(parse({"--yaw", "12.5", "--size", "4x3"}, &args));
    double yaw = 0;
    int32_t w = 9, h = 9, whole = 5;
    std::vector<double> list = {1};
    EXPECT_TRUE(args.getDouble("yaw", NumberRange::closed(-180, 180), &yaw));
    EXPECT_DOUBLE_EQ(yaw, 12.5);
    EXPECT_TRUE(args.getSize("size", &w, &h));
    // Folds both sides into one check: 4 * 10 + 3 is 43, while the untouched defaults would give
    // 99.
    EXPECT_EQ(w * 10 + h, 43);
    // An absent option succeeds and keeps the caller's default without testing it against the
    // range: 5 stays although the limits are 0 and 1.
    EXPECT_TRUE(args.getInt("verbose", 0, 1, &whole));
    EXPECT_EQ(whole, 5);
    EXPECT_TRUE(args.getList("other", 1, 2, &list));
    EXPECT_EQ(list.size(), 1u);
    MessageRecorder log;
    // The text is converted on each call, so the same "12.5" that passed as a double fails as a
    // whole number.
    EXPECT_FALSE(args.getInt("yaw", 0, 10, &whole));
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0], "--yaw: expected a whole number from 0 to 10, got '12.5'");
}

// Parses against the resampling and the common options joined in one table. The result is returned
// whether or not parsing worked; ok tells which.
Arguments resamplingArguments(std::vector<const char*> args, bool* ok) {
    std::vector<OptionDef> defs(resamplingOptionDefs().begin(), resamplingOptionDefs().end());
    defs.insert(defs.end(), commonOptionDefs().begin(), commonOptionDefs().end());
    Arguments parsed;
    *ok = parseArguments(static_cast<int>(args.size()), args.data(), defs, &parsed);
    return parsed;
}

TEST(ResamplingOptions, DefaultsNamesAndRanges) {
    bool ok = false;
    ResamplingOptions defaults;
    ASSERT_TRUE(parseResamplingOptions(resamplingArguments({}, &ok), &defaults));
    EXPECT_EQ(defaults.interpolator, 2);
    EXPECT_EQ(defaults.gamma, 1.0);
    EXPECT_EQ(defaults.fastTransform, 0);
    EXPECT_EQ(defaults.maxPixels, 1000000000);
    EXPECT_FALSE(defaults.quiet);
    ResamplingOptions limited;
    ASSERT_TRUE(
        parseResamplingOptions(resamplingArguments({"--max-pixels", "5000000000"}, &ok), &limited));
    // More than 32 bits can hold, so the limit has to stay 64 bits wide from the text to the
    // field.
    EXPECT_EQ(limited.maxPixels, 5000000000);

    ResamplingOptions set;
    Arguments args = resamplingArguments({"-i", "23", "-g2.2", "--fast", "some", "-q"}, &ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(parseResamplingOptions(args, &set));
    EXPECT_EQ(set.interpolator, 23);
    EXPECT_DOUBLE_EQ(set.gamma, 2.2);
    EXPECT_EQ(set.fastTransform, 6);
    EXPECT_TRUE(set.quiet);
    ResamplingOptions fast;
    ASSERT_TRUE(parseResamplingOptions(resamplingArguments({"--fast=fast"}, &ok), &fast));
    EXPECT_EQ(fast.fastTransform, 40);
    EXPECT_EQ(fast.threads, 0);  // KV_THREADS or the cores
    ResamplingOptions threads;
    ASSERT_TRUE(parseResamplingOptions(resamplingArguments({"--threads", "3"}, &ok), &threads));
    EXPECT_EQ(threads.threads, 3);
    {
        TransformRequest r = {};
        applyResamplingOptions(threads, &r);
        // The thread count is not part of the request but is set for the whole process, so the 3
        // must be taken back before other code runs.
        EXPECT_EQ(threadCount(), 3);
        setThreadCount(0);
    }

    TransformRequest request = {};
    applyResamplingOptions(set, &request);
    EXPECT_EQ(request.interpolator, 23);
    EXPECT_DOUBLE_EQ(request.gamma, 2.2);
    EXPECT_EQ(request.fastTransform, 6);
    // The progress bit is set although these options were parsed with -q.
    EXPECT_EQ(request.mode & kModeShowProgress, kModeShowProgress);

    // Messages use the long name even when the short -i was typed. The words of --fast must match
    // in case, and "1e6" is no whole number for --max-pixels.
    const struct {
        std::vector<const char*> args;
        const char* message;
    } bad[] = {
        {{"--interpolator", "24"},
         "--interpolator: expected an interpolator number from 0 to 23 or an interpolator name, "
         "got '24'"},
        {{"-i", "spline"},
         "--interpolator: expected an interpolator number from 0 to 23 or an interpolator name, "
         "got 'spline' (did you mean 'spline64'?)"},
        {{"--gamma", "0"}, "--gamma: expected a number above 0, got '0'"},
        {{"--fast", "Fast"}, "--fast: expected off, some or fast, got 'Fast'"},
        {{"--max-pixels", "1e6"},
         "--max-pixels: expected a whole number from 1 to 1099511627776, got '1e6'"},
        {{"--max-pixels", "1099511627777"},
         "--max-pixels: expected a whole number from 1 to 1099511627776, got '1099511627777'"},
        {{"--threads", "0"}, "--threads: expected a whole number from 1 to 256, got '0'"},
        {{"--threads", "all"}, "--threads: expected a whole number from 1 to 256, got 'all'"},
    };
    for (const auto& c : bad) {
        MessageRecorder log;
        ResamplingOptions options;
        EXPECT_FALSE(parseResamplingOptions(resamplingArguments(c.args, &ok), &options));
        ASSERT_EQ(log.messages.size(), 1u);
        EXPECT_EQ(log.messages[0], c.message);
    }
    // Numbers and the names of the library's interpolator table, case ignored.
    const struct {
        const char* text;
        int32_t number;  // -1: refused
    } names[] = {
        {"0", 0},       {"23", 23},     {"+7", 7},     {"spline36", 2}, {"Bilinear", 5},
        {"nearest", 6}, {"sinc256", 3}, {"aa-box", 8}, {"-1", -1},      {"24", -1},
        {"spline", -1}, {"", -1},       {"2.0", -1},
    };
    for (const auto& c : names) {
        int32_t number = -1;
        // The -1 in the table marks a refusal, so the expected return value is number >= 0. The
        // parsed number is compared only after a success.
        EXPECT_EQ(resolveInterpolator(c.text, &number), c.number >= 0) << c.text;
        if (c.number >= 0) {
            EXPECT_EQ(number, c.number) << c.text;
        }
    }
}

// The hint starts with a space so that it can be appended straight to a message. Case is ignored
// and a wrong letter or two is forgiven, but "bicubic" is too far from every name here, and empty
// text gets no hint although every name contains it.
TEST(DidYouMean, SuggestsTheNearestName) {
    const std::vector<std::string> names = {"aa-lanczos2", "aa-lanczos3", "spline36", "bilinear"};
    const struct {
        const char* text;
        const char* hint;
    } cases[] = {
        {"lanczos", " (did you mean 'aa-lanczos3'?)"},  // held by both: the later
        {"splin36", " (did you mean 'spline36'?)"},
        {"BILINEAR2", " (did you mean 'bilinear'?)"},
        {"bicubic", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(didYouMean(c.text, names), c.hint) << c.text;
}

// Every command takes a projection by the same names: its own, the
// projection table's short names and their aliases.
TEST(ProjectionNames, EveryCommandTakesTheSameNames) {
    test::TempFolder folder;
    const std::string pano = folder.path("pano.png"), view = folder.path("view.png"),
                      out = folder.path("out.png");
    // Both images are inputs to the commands below, so a failure here ends the test at once.
    ASSERT_EQ(test::runProgram({"sample", "--width", "360", pano}).exitCode, 0);
    ASSERT_EQ(
        test::runProgram({"extract", "-q", "--hfov", "60", "--size", "80x60", pano, view}).exitCode,
        0);
    const std::vector<std::string> accepted[] = {
        {"remap", "--from", "rectilinear", "--to", "equirectangular", "--hfov", "60", view, out},
        {"remap", "--from", "Normal", "--to", "cylinder", "--hfov", "60", view, out},
        {"perspective", "--format", "rectilinear", "--hfov", "60", view, out},
        {"perspective", "--format", "fisheye-horizontal", "--hfov", "120", view, out},
        {"extract", "--format", "normal", "--pano-format", "psphere", "--hfov", "60", pano, out},
        {"insert", "--format", "perspective", "--pano-format", "equirectangular", "--hfov", "60",
         "--pano-size", "200x100", view, out},
    };
    // Taken by value because the array is const and -q is added to each command.
    for (std::vector<std::string> args : accepted) {
        args.push_back("-q");
        const test::RunResult run = test::runProgram(args);
        EXPECT_EQ(run.exitCode, 0) << args[0] << " " << args[2] << ": " << run.err;
    }
    const struct {
        std::vector<std::string> args;
        std::string hint;
    } refused[] = {
        {{"remap", "--from", "equirectanglar", "--to", "normal", "--hfov", "60", view, out},
         "(did you mean 'equirectangular'?)"},
        {{"extract", "--format", "sterographic", "--hfov", "60", pano, out},
         "(did you mean 'stereographic'?)"},
        {{"perspective", "--format", "fishey", "--hfov", "60", view, out},
         "(did you mean 'fisheye'?)"},
        {{"extract", "-i", "lanczos", "--hfov", "60", pano, out}, "(did you mean 'aa-lanczos3'?)"},
    };
    for (const auto& c : refused) {
        const test::RunResult run = test::runProgram(c.args);
        EXPECT_EQ(run.exitCode, 2) << c.args[0];
        // The line break after the hint requires it to end its line, not merely to appear
        // somewhere in the error output.
        EXPECT_NE(run.err.find(c.hint + "\n"), std::string::npos) << run.err;
    }
    // The help lists the other names.
    EXPECT_NE(test::runProgram({"extract", "--help"}).out.find("; also normal, perspective\n"),
              std::string::npos);
    // remap prints the other names in brackets after the main one, where extract lists them after
    // "also".
    EXPECT_NE(test::runProgram({"remap", "--help"}).out.find("normal (rectilinear, perspective)"),
              std::string::npos);
}

}  // namespace
}  // namespace kv::cli
