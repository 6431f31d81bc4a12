// The GIMP plug-in in real GIMP, headless: each test starts gimp-console with
// a private configuration (its own GIMP folder, plug-in path, settings,
// caches and temporary folder, no display and no session bus), runs a
// Script-Fu batch that opens test images, calls the filter procedures with
// parameters and exports their results, and compares those with the same
// tools on the command line: identical samples for 8-bit images, and for
// 16-bit images at most one level apart (GIMP's conversions between its
// linear and perceptual encodings may round differently; the plug-in reads
// and writes the stored encoding, so the measured difference is 0).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "apps/cli_test_support.h"
#include "kvfilters/assembly/adjust.h"
#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/pixel_layout.h"
#include "kvfilters/core/remap_prefs.h"
#include "kvfilters/filters/correct.h"
#include "kvfilters/host/filter_dispatch.h"
#include "kvfilters/host/filter_parameters.h"
#include "kvfilters/host/plugin_table.h"
#include "kvfilters/host/prefs_store.h"
#include "kvfilters/image_io.h"
#include "kvfilters/lens/lens_database.h"

#include <exiv2/exiv2.hpp>

// Checks a GIMP plug-in against the command-line tools: helpers make an input image, write a
// filter call as Scheme text, wrap it in a batch file, start GIMP on it and compare the exported
// PNG with what the command line makes of the same input. The pieces meet in one private folder,
// where images, batch files, settings and GIMP's log are found by name, so names within a test
// must not clash. Scheme code reports facts such as layer counts through gimp-message, and the
// tests search the captured log for them. The last test compares no pixels and looks for refusal
// messages instead.
extern char** environ;

namespace kv::gimp::test {
namespace {

using cli::LoadedImage;
using cli::test::runProgram;
using cli::test::RunResult;
using kv::test::ScopedEnv;
using kv::test::TempFolder;

// Longest a GIMP session may take before the test gives up on it.
constexpr auto kGimpTimeout = std::chrono::seconds(180);

// The settings file of the plug-in, named after its program.
constexpr const char* kPluginSettings = "Kestrova/kvfilters-gimp.prf";

// The initial values describe a session that never started, which is what spawnAndWait returns
// when the spawn fails. finished tells that GIMP ended by itself, not that it ended well, so
// exitCode has to be checked as well.
struct GimpRun {
    bool finished = false;  // false: killed after kGimpTimeout
    int exitCode = -1;
    // Standard output and standard error together, in the order GIMP wrote them.
    std::string err;
};

// Overrides of a call's parameters by name, as Scheme literals.
using Arguments = std::map<std::string, std::string>;

// Escapes just the quote and the backslash, the two characters that would end or alter a Scheme
// string: a"b becomes "a\"b" with its outer quotes. Other characters pass unchanged.
std::string schemeText(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// Seventeen significant digits bring a double back exactly, so GIMP computes with the same value
// as the command line. A whole number gets a fraction to read as a real: 60 prints as 60 and
// becomes 60.0, while 0.5 and 1e-07 stay as printed. The value must be finite.
std::string schemeNumber(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", v);
    std::string s = text;
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// googletest builds a new fixture for each test, so the folder is new too and tests may reuse
// names such as view.png without seeing each other's files.
class GimpPlugin : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps googletest from running the test body, so no helper builds
    // paths on a folder that could not be made.
    void SetUp() override { ASSERT_FALSE(root_.root().empty()); }

    std::string path(const std::string& name) const { return root_.path(name); }

    // The procedure call of a filter with every parameter in its order: the
    // defaults of the filter's records, overridden by name.
    std::string call(int32_t tool, const char* runMode, const char* input,
                     const Arguments& given) const {
        // Both records are cleared as raw bytes before the defaults go in, so that getParameter
        // reads a defined value even from a field the defaults of this tool leave alone.
        AdjustPrefs options;
        std::memset(static_cast<void*>(&options), 0, sizeof options);
        setToolDefaults(&options, tool);
        GeneralPrefs prefs;
        std::memset(static_cast<void*>(&prefs), 0, sizeof prefs);
        setGeneralDefaults(&prefs);
        // The result is used without a check, so tool must be one the plug-in table lists.
        const PluginFilter* filter = pluginFilterOfTool(tool);
        // input is a Scheme expression that yields a list of image and drawable. It is pasted in
        // twice, once for each element, so it should be a name or an expression that is harmless
        // to evaluate twice, such as (list (car in) g).
        std::string text = "(plug-in-kestrova-" + filterWord(*filter) + " " + runMode + " (car " +
                           input + ") (cadr " + input + ")";
        // Counts the overrides that found their parameter. Without it a misspelt name would be
        // dropped silently and the test would run with the default.
        std::size_t used = 0;
        // Script-Fu arguments go by position, so each parameter must be written, in table order,
        // even when it keeps its default. Overrides are pasted as they are: a string needs its own
        // Scheme quotes, as in "\"buf\"".
        for (const FilterParameter& p : filterParameters(tool)) {
            text += ' ';
            if (auto it = given.find(p.name); it != given.end()) {
                text += it->second;
                ++used;
                continue;
            }
            const ParameterValue v = getParameter(p, &options, prefs);
            // The default of this parameter is replaced by a name in the test's folder, so that
            // the path handed to the filter never leads outside it. An override, handled above,
            // still wins.
            if (std::strcmp(p.name, "result-file") == 0)
                text += schemeText(path("result"));
            else if (p.type == ParameterType::Int32)
                text += std::to_string(v.integer);
            else if (p.type == ParameterType::Double)
                text += schemeNumber(v.number);
            else
                text += schemeText(v.text);
        }
        // The correct procedure's lens from the photograph: none unless given.
        if (tool == kToolCorrect)
            for (const auto& [name, none] : {std::pair{"lens", "\"\""},
                                             std::pair{"lens-no-tca", "0"},
                                             std::pair{"lens-no-vignetting", "0"}}) {
                // These three follow the table's parameters and are looked up apart from them, in
                // this fixed order. One that was given counts towards used as well, otherwise the
                // check below would reject a valid lens override.
                const auto it = given.find(name);
                used += it != given.end();
                text += ' ';
                text += it != given.end() ? it->second : none;
            }
        // A non-fatal check, because the fatal assertions of googletest need a function returning
        // void. With {"hfof", "60.0"} used stays 0 against a size of 1 and the test fails, though
        // the call text is still returned.
        EXPECT_EQ(used, given.size()) << "a parameter name is not the filter's";
        return text + ")";
    }

    // Writes the Script-Fu batch file of one -b command.
    std::string batch(const std::string& name, const std::string& body) const {
        // The name must be unique within a test, since a second batch of the same name would
        // overwrite the first file before GIMP starts.
        const std::string file = path(name + ".scm");
        // Each batch file carries both helpers itself, so it does not depend on an earlier batch
        // having run. kv-export saves the drawable of the list, and PNG is lossless, so the file
        // holds the samples the comparison needs.
        const std::string prelude =
            "(define (kv-load name)\n"
            "  (let* ((image (car (gimp-file-load RUN-NONINTERACTIVE name name))))\n"
            "    (list image (car (gimp-image-get-active-drawable image)))))\n"
            "(define (kv-export result name)\n"
            "  (file-png-save2 RUN-NONINTERACTIVE (car result) (cadr result) name name\n"
            "                  0 1 0 0 0 0 0 0 1))\n";
        kv::test::writeFile(file, prelude + body + "\n");
        return "(load " + schemeText(file) + ")";
    }

    // Scheme that loads image file in as `in` (a list: image, drawable) and
    // then evaluates the expressions.
    static std::string withInput(const std::string& in, const std::string& expressions) {
        // The batch text refers to the image by the name in, so calls placed here are built with
        // "in" as their input argument.
        return "(let* ((in (kv-load " + schemeText(in) + ")))\n" + expressions + ")";
    }

    // Scheme that runs the call on `in` as `r`, then the extra expressions,
    // and exports the result r to out.
    static std::string filterAndExport(const std::string& in, const std::string& filterCall,
                                       const std::string& out, const std::string& extra = {}) {
        // let* binds in order, which lets the filter call use in. The extra expressions run after
        // the filter and before the export, and may look at both in and r.
        return "(let* ((in (kv-load " + schemeText(in) + "))\n       (r " + filterCall + "))\n" +
               extra + "  (kv-export r " + schemeText(out) + "))";
    }

    // gimp-console with the batches, then a quit, in an environment of its
    // own: nothing of the user's GIMP, settings or session is touched.
    GimpRun runGimp(const std::vector<std::string>& batches) const {
        const std::string gimpDir = path("gimp"), plugins = path("plug-ins");
        std::filesystem::create_directories(plugins);
        std::filesystem::create_directories(path("home"));
        std::filesystem::create_directories(path("appdata"));
        std::filesystem::create_directories(path("gimp-tmp"));
        // An error here, such as a link that already exists, is not reported at this point. If the
        // link is really absent, the batches fail instead, because GIMP does not know the
        // procedures they call.
        std::error_code ignored;
        std::filesystem::create_symlink(KV_GIMP_PLUGIN_PATH, plugins + "/kvfilters-gimp", ignored);
        // GIMP makes its folder on the first start; the plug-in path comes
        // from a gimprc of its own.
        kv::test::writeFile(path("gimprc"),
                            "(plug-in-path \"" + plugins + ":${gimp_plug_in_dir}/plug-ins\")\n");

        // No interface, data, fonts or splash screen, which the batches do not need, and -n for an
        // instance of its own, so that the batches are not handed to a GIMP already running.
        std::vector<std::string> args = {
            KV_GIMP_CONSOLE, "-i", "-d", "-f", "-n", "-s", "--gimprc=" + path("gimprc")};
        for (const std::string& b : batches) {
            args.push_back("-b");
            args.push_back(b);
        }
        // The quit comes last because the batches run in the order given. Without it the console
        // would stay open after them until the timeout killed it.
        args.push_back("-b");
        args.push_back("(gimp-quit 0)");

        // This list replaces the inherited environment instead of adding to it, which is how the
        // display and session bus variables disappear. The refusal of the interactive run relies
        // on that. LC_ALL=C keeps messages in English, as the tests search the log for English
        // text.
        std::vector<std::string> env = {
            "HOME=" + path("home"),
            "GIMP2_DIRECTORY=" + gimpDir,
            "XDG_CONFIG_HOME=" + path("home/.config"),
            "XDG_CACHE_HOME=" + path("home/.cache"),
            "XDG_DATA_HOME=" + path("home/.local/share"),
            "APPDATA=" + path("appdata"),
            "TMPDIR=" + path("gimp-tmp"),
            "LC_ALL=C",
            "GIO_USE_VFS=local",
        };
        if (const char* p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
        return spawnAndWait(args, env);
    }

    // Takes the strings by value because argv and envp need writable character pointers. The
    // pointers are collected from the finished vectors, which must stay unchanged until
    // posix_spawn returns. Both arrays end with a null pointer.
    GimpRun spawnAndWait(std::vector<std::string> args, std::vector<std::string> env) const {
        std::vector<char*> argv, envp;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string errPath = path("gimp.stderr");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child performs these actions in the order they were added. Descriptor 2 is copied
        // from 1, so 1 has to be opened on the log file first; sharing one open file also keeps
        // the two streams from overwriting each other.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // its own group
        // Group 0 means a new group numbered like the child's pid. Killing -pid then reaches GIMP
        // and the plug-ins it started, but not the test program, which stays in its own group.
        posix_spawnattr_setpgroup(&attributes, 0);
        GimpRun run;
        pid_t pid = 0;
        // posix_spawn does not search PATH, so the program has to be given as a path. It returns
        // the error number directly, and the actions and attributes may be destroyed as soon as it
        // returns.
        const int spawned =
            posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << argv[0];
            return run;
        }
        const auto deadline = std::chrono::steady_clock::now() + kGimpTimeout;
        int status = 0;
        // With WNOHANG, waitpid returns 0 while GIMP is still running, so the loop looks every 50
        // ms and can keep to the deadline. The steady clock is not affected when the system time
        // is changed.
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(-pid, SIGKILL);  // GIMP and the plug-ins it started
                ::waitpid(pid, &status, 0);
                // The log is read after GIMP has been killed and reaped, so it holds whatever was
                // written before the end. finished stays false and exitCode stays -1.
                run.err = kv::test::readFile(errPath);
                ADD_FAILURE() << "GIMP did not finish within " << kGimpTimeout.count() << " s:\n"
                              << run.err;
                return run;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(-pid, SIGKILL);  // whatever it left behind
        run.finished = true;
        // Death by a signal is mapped as shells do it, to 128 plus the signal number: a
        // segmentation fault, signal 11, gives 139 and cannot be mistaken for a clean 0.
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.err = kv::test::readFile(errPath);
        return run;
    }

    // The command line with the buffers of its own temporary folder.
    void cli(const std::vector<std::string>& args) const {
        // A failed assertion returns from this helper alone and the calling test goes on, so a
        // broken command is usually followed by a second failure when its output file is read.
        std::filesystem::create_directories(path("cli-tmp"));
        // Commands of one test share this folder, so a buffer saved by one insert is there for the
        // next. It is not the folder GIMP gets, which keeps the two buffer chains apart although
        // both use the name buf.
        const ScopedEnv tmp("TMPDIR", path("cli-tmp").c_str());
        std::vector<std::string> all = args;
        all.push_back("-q");
        const RunResult r = runProgram(all);
        ASSERT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
    }

    // Test images made from the sample panorama: 8 or 16 bits, with alpha
    // (and a transparent corner) or without.
    std::string image(const char* name, const std::string& source, int32_t bits, bool alpha) const {
        // The prefix keeps the result apart from the raw file that view makes under the same name.
        const std::string made = path(std::string("made-") + name);
        LoadedImage in;
        EXPECT_EQ(cli::readImage(source.c_str(), &in), 0);
        // The source depth must be one the layout table knows. The loop below takes one byte per
        // colour sample, so the source has to be an 8-bit image.
        const PixelLayout& from = *findPixelLayout(in.record.bitsPerPixel);
        LoadedImage out;
        const int32_t samples = alpha ? 4 : 3;
        EXPECT_EQ(cli::allocatePixels(&out, in.record.width, in.record.height, samples * bits), 0);
        for (int32_t y = 0; y < in.record.height; ++y)
            for (int32_t x = 0; x < in.record.width; ++x)
                for (int32_t k = 0; k < samples; ++k) {
                    // Alpha is stored first in a pixel. With alpha, k = 0 is the alpha and k = 1
                    // to 3 are colours 0 to 2; without it, k is the colour itself.
                    const bool isAlpha = alpha && k == 0;
                    const int32_t colour = alpha ? k - 1 : k;
                    const unsigned char* p = in.pixels() + int64_t{y} * in.record.bytesPerLine +
                                             int64_t{x} * from.bytesPerPixel;
                    // Alpha of the source is ignored: the new image is opaque except for a corner
                    // of 12 x 9 pixels, where columns 0 to 5 are fully transparent and 6 to 11
                    // have alpha 100. That gives the filters a hard and a partial edge to carry
                    // along.
                    int32_t v8 = isAlpha ? 255 : p[from.alphaOffset + colour];
                    if (isAlpha && x < 12 && y < 9) v8 = x < 6 ? 0 : 100;
                    unsigned char* q = out.pixels() + int64_t{y} * out.record.bytesPerLine +
                                       int64_t{x} * samples * (bits / 8) + k * (bits / 8);
                    if (bits == 8) {
                        *q = static_cast<unsigned char>(v8);
                    } else {
                        // Below the 8-bit steps: a pattern that only 16 bits carry.
                        const int32_t fine = (x * 31 + y * 17 + k * 7) % 251 - 125;
                        // The factor 257 maps 0 to 255 exactly onto 0 to 65535. The pattern lies
                        // between -125 and 125, under half a step of 257, so the nearest 8-bit
                        // value stays the same. For x = 10, y = 2, k = 1 it is 351 % 251 - 125 =
                        // -25, and 200 becomes 51400 - 25 = 51375. Clamping catches black and
                        // white; alpha gets no pattern, so opaque stays exactly 65535.
                        const uint16_t v = static_cast<uint16_t>(
                            std::clamp(v8 * 257 + (isAlpha ? 0 : fine), 0, 65535));
                        std::memcpy(q, &v, 2);
                    }
                }
        EXPECT_EQ(cli::writeImage(made.c_str(), &out.record), 0);
        return made;
    }

    std::string sample() const {
        const std::string sample = path("sample.png");
        // Made on the first request and reused within the test, so inputs and both sides of a
        // comparison start from the same panorama.
        if (!kv::test::fileExists(sample)) cli({"sample", "--width", "720", sample});
        return sample;
    }
    std::string pano(int32_t bits) const {
        return image(bits == 8 ? "pano8.png" : "pano16.png", sample(), bits, false);
    }
    // A 240 x 180 view of the sample looking yaw degrees to the right.
    std::string view(const char* name, const char* yaw, int32_t bits, bool alpha) const {
        // The field of view of 60 degrees and the pitch of -5 are repeated by the insert tests,
        // which put a view back where it was taken from. Changing them here means changing them
        // there.
        const std::string raw = path(std::string("raw-") + name);
        cli({"extract", sample(), raw, "--hfov", "60", "--size", "240x180", "--yaw", yaw, "--pitch",
             "-5"});
        return image(name, raw, bits, alpha);
    }

    // The samples of the two files agree: the same size and sample size, and
    // every sample within tolerance. Where GIMP's result has alpha and the
    // command line's none (insert and extract give a flat image alpha), the
    // colours are compared and GIMP's alpha must be full.
    void expectSamePixels(const std::string& gimpFile, const std::string& cliFile,
                          int32_t tolerance) const {
        LoadedImage a, b;
        ASSERT_EQ(cli::readImage(gimpFile.c_str(), &a), 0);
        ASSERT_EQ(cli::readImage(cliFile.c_str(), &b), 0);
        ASSERT_EQ(a.record.width, b.record.width);
        ASSERT_EQ(a.record.height, b.record.height);
        const PixelLayout& la = *findPixelLayout(a.record.bitsPerPixel);
        const PixelLayout& lb = *findPixelLayout(b.record.bitsPerPixel);
        // A result that lost its 16 bits on one side fails here, before samples of different
        // widths could be compared.
        ASSERT_EQ(la.bytesPerSample, lb.bytesPerSample);
        // Alpha may be extra on GIMP's side alone. If the command line's file has alpha, GIMP's
        // must have it too, and it is then compared like any other sample.
        ASSERT_TRUE(la.samplesPerPixel == lb.samplesPerPixel || !hasAlpha(lb))
            << a.record.bitsPerPixel << " against " << b.record.bitsPerPixel;
        const int32_t bytes = la.bytesPerSample;
        auto sample = [bytes](const unsigned char* p) -> int32_t {
            if (bytes == 1) return *p;
            uint16_t v;
            std::memcpy(&v, p, 2);
            return v;
        };
        const int32_t full = bytes == 1 ? 255 : 65535;
        int64_t differing = 0, transparent = 0;
        int32_t largest = 0;
        // Both buffers are walked as one run of pixels, which needs rows that follow each other
        // without padding.
        for (int64_t i = 0; i < int64_t{a.record.width} * a.record.height; ++i) {
            const unsigned char* pa = a.pixels() + i * la.bytesPerPixel;
            const unsigned char* pb = b.pixels() + i * lb.bytesPerPixel;
            if (hasAlpha(la) && !hasAlpha(lb) && sample(pa) != full) ++transparent;
            // Steps over the leading alpha of GIMP's pixel when the other has none. For 8-bit
            // samples, k = 0 then compares byte 1 of GIMP's pixel with byte 0 of the command
            // line's.
            const int32_t skip = hasAlpha(la) && !hasAlpha(lb) ? 1 : 0;
            for (int32_t k = 0; k < lb.samplesPerPixel; ++k) {
                const int32_t d =
                    std::abs(sample(pa + (k + skip) * bytes) - sample(pb + k * bytes));
                if (d > 0) ++differing;
                largest = std::max(largest, d);
            }
        }
        // Puts the measured difference into the test report even when the test passes, so a drift
        // within the tolerance can be seen. With two comparisons in one test the report keeps the
        // last value.
        RecordProperty("largest_difference", largest);
        EXPECT_LE(largest, tolerance) << differing << " samples differ";
        EXPECT_EQ(transparent, 0) << "pixels of GIMP's result without full alpha";
    }

    // Runs the batches; GIMP must have finished and run every batch.
    GimpRun expectBatches(const std::vector<std::string>& batches, int32_t failing = 0) const {
        // failing is the number of batches that should end in an error. GIMP has to exit with 0
        // even then, so the exit code cannot reveal a failed batch, and the error lines in the log
        // are counted instead.
        GimpRun run = runGimp(batches);
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        int32_t failed = 0;
        // Each search starts one character after the previous match, so every occurrence is
        // counted once and the loop ends at npos.
        for (std::size_t at = 0;
             (at = run.err.find("experienced an execution error", at)) != std::string::npos; ++at)
            ++failed;
        EXPECT_EQ(failed, failing) << run.err;
        return run;
    }

    TempFolder root_;
};

TEST_F(GimpPlugin, RemapToAnotherSizeGoesIntoANewLayerAndMatchesTheCommandLine) {
    const std::string in = view("view.png", "20", 8, false);
    const std::string out = path("gimp-remap.png");
    // The plug-in takes formats as numbers and the command line as words: 0 and 1 here stand
    // against normal and cylindrical below, and the two must be changed together.
    const std::string remap =
        call(kToolRemap, "RUN-NONINTERACTIVE", "in",
             {{"from", "0"}, {"to", "1"}, {"hfov", "60.0"}, {"vfov", "50.0"}});
    const std::string body =
        filterAndExport(in, remap, out,
                        "  (gimp-message (string-append \"kv-layers \"\n"
                        "    (number->string (car (gimp-image-get-layers (car in))))))\n");
    const GimpRun run = expectBatches({batch("remap", body)});
    // The loaded PNG has one layer, so a count of 2 after the call shows that the result was added
    // beside the original rather than written over it.
    EXPECT_NE(run.err.find("kv-layers 2"), std::string::npos) << run.err;
    cli({"remap", in, path("cli-remap.png"), "--from", "normal", "--to", "cylindrical", "--hfov",
         "60", "--vfov", "50"});
    expectSamePixels(out, path("cli-remap.png"), 0);
    // Non-interactive runs leave the settings file alone.
    EXPECT_FALSE(kv::test::fileExists(path("appdata/") + kPluginSettings));
}

TEST_F(GimpPlugin, PerspectiveInPlaceMovesTheAlphaOfALayerToo) {
    const std::string in = view("view-alpha.png", "-30", 8, true);
    const std::string out = path("gimp-perspect.png");
    // A width and height of 0 go with a command line that names no size. Interpolator 5 is matched
    // by bilinear there.
    const std::string turn = call(kToolPerspective, "RUN-NONINTERACTIVE", "in",
                                  {{"hfov", "60.0"},
                                   {"turn-x", "10.0"},
                                   {"turn-y", "5.0"},
                                   {"rotate", "3.0"},
                                   {"width", "0"},
                                   {"height", "0"},
                                   {"interpolator", "5"}});
    const std::string body = filterAndExport(in, turn, out,
                                             "  (gimp-message (string-append \"kv-same \" (if (= "
                                             "(cadr r) (cadr in)) \"yes\" \"no\")))\n");
    const GimpRun run = expectBatches({batch("perspect", body)});
    // The call returned the very drawable it was given, so the layer was changed in place.
    EXPECT_NE(run.err.find("kv-same yes"), std::string::npos) << run.err;
    cli({"perspective", in, path("cli-perspect.png"), "--format", "normal", "--hfov", "60",
         "--turn", "10,5", "--rotate", "3", "-i", "bilinear"});
    // Both files are expected to carry alpha, which is then compared too. The transparent corner
    // made by image() would show an alpha left behind while the colours moved.
    expectSamePixels(out, path("cli-perspect.png"), 0);
}

TEST_F(GimpPlugin, CorrectOnSixteenBitsStaysSixteenBits) {
    const std::string in = view("view16.png", "40", 16, false);
    const std::string out = path("gimp-correct.png");
    // Three parameters switch the corrections on and the loop gives the three colours equal
    // values, because the command line below names one set for all of them.
    Arguments lens = {{"radial", "1"}, {"horizontal-shift", "1"}, {"luminance", "1"}};
    for (const char* colour : {"red", "green", "blue"}) {
        const std::string c = colour;
        lens["radial-" + c + "-a"] = "0.01";
        lens["radial-" + c + "-b"] = "-0.02";
        lens["radial-" + c + "-c"] = "0.03";
        // The command line is given a, b and c alone. Here d is 1 - (0.01 - 0.02 + 0.03) = 0.98,
        // so the four add up to 1, and the comparison holds only if the command line works with
        // the same d.
        lens["radial-" + c + "-d"] = "0.98";
        lens["horizontal-shift-" + c] = "1.5";
        lens["luminance-" + c] = "12.0";
    }
    const std::string body =
        filterAndExport(in, call(kToolCorrect, "RUN-NONINTERACTIVE", "in", lens), out);
    const GimpRun run = expectBatches({batch("correct", body)});
    // A batch run prints no banner of the tool.
    EXPECT_EQ(run.err.find(kCorrectBanner), std::string::npos) << run.err;
    cli({"correct", in, path("cli-correct.png"), "--radial", "0.01,-0.02,0.03", "--shift-h", "1.5",
         "--luminance", "12"});
    expectSamePixels(out, path("cli-correct.png"), 1);
    LoadedImage result;
    ASSERT_EQ(cli::readImage(out.c_str(), &result), 0);
    // Three samples of 16 bits. The comparison above shows merely that both files have the same
    // depth, which two 8-bit results would also satisfy.
    EXPECT_EQ(result.record.bitsPerPixel, 48);
}

// The lens from the image's EXIF: GIMP reads the file's EXIF, the plug-in
// finds the lens in the database and corrects as correct --lens auto does.
TEST_F(GimpPlugin, CorrectTakesTheLensFromTheImagesExif) {
    std::string why;
    // Without a lens database there is nothing to look up, so the test is skipped rather than
    // failed.
    if (!LensDatabase::loadDefault()) GTEST_SKIP() << "no lens database (liblensfun-data-v1)";
    const std::string plain = view("view-lens.png", "25", 8, false);
    LoadedImage image;
    ASSERT_EQ(cli::readImage(plain.c_str(), &image), 0);
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "Canon";
    exif["Exif.Image.Model"] = "Canon EOS 5D Mark III";
    exif["Exif.Photo.LensModel"] = "EF24-105mm f/4L IS USM";
    exif["Exif.Photo.FocalLength"] = "24/1";
    exif["Exif.Photo.FNumber"] = "4/1";
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, nullptr, 0, Exiv2::littleEndian, exif);
    image.meta.exif.assign(blob.begin(), blob.end());
    const std::string in = path("tagged.jpg");
    ASSERT_EQ(cli::writeImage(in.c_str(), &image.record, &image.meta), 0);
    // GIMP's JPEG reading and ours may differ: both correct GIMP's own pixels.
    const std::string loaded = path("gimp-loaded.png"), out = path("gimp-lens.png");
    // The loaded pixels are exported before the correction is called, so that file holds what the
    // filter started from, even if the layer itself is changed.
    const std::string body = withInput(
        in, "  (kv-export in " + schemeText(loaded) + ")\n  (kv-export " +
                call(kToolCorrect, "RUN-NONINTERACTIVE", "in", {{"lens", "\"auto\""}}) + " " +
                schemeText(out) + ")");
    expectBatches({batch("lens", body)});
    LoadedImage gimpPixels;
    ASSERT_EQ(cli::readImage(loaded.c_str(), &gimpPixels), 0);
    // The command line finds its lens in the EXIF of its input, so the PNG gets the same tags as
    // the JPEG that GIMP opened. Both sides then look up the same lens for the same pixels.
    gimpPixels.meta.exif = image.meta.exif;
    const std::string again = path("gimp-loaded-tagged.png");
    ASSERT_EQ(cli::writeImage(again.c_str(), &gimpPixels.record, &gimpPixels.meta), 0);
    cli({"correct", "--lens", "auto", again, path("cli-lens.png")});
    expectSamePixels(out, path("cli-lens.png"), 0);
    // And it did correct: the corners moved and brightened.
    LoadedImage corrected;
    ASSERT_EQ(cli::readImage(out.c_str(), &corrected), 0);
    // Guards against an empty success: if neither side found a lens, both would return the input
    // unchanged and the comparison above would still pass.
    EXPECT_NE(std::memcmp(corrected.pixels(), gimpPixels.pixels(),
                          std::size_t(gimpPixels.record.dataSize)),
              0);
}

TEST_F(GimpPlugin, ExtractOfASixteenBitPanoramaOpensTheViewAsANewImage) {
    const std::string in = pano(16);
    const std::string out = path("gimp-extract.png");
    // The numbers 0 and 4 stand against rectilinear and equirect in the command line below.
    const std::string extract = call(kToolExtract, "RUN-NONINTERACTIVE", "in",
                                     {{"format", "0"},
                                      {"hfov", "70.0"},
                                      {"yaw", "40.0"},
                                      {"pitch", "10.0"},
                                      {"roll", "2.0"},
                                      {"width", "200"},
                                      {"height", "160"},
                                      {"pano-format", "4"},
                                      {"pano-hfov", "360.0"}});
    const std::string body = filterAndExport(
        in, extract, out,
        "  (gimp-message (string-append \"kv-new \" (if (= (car r) (car in)) \"no\" \"yes\")))\n"
        "  (gimp-message (string-append \"kv-precision \"\n"
        "    (number->string (car (gimp-image-get-precision (car r))))))\n");
    const GimpRun run = expectBatches({batch("extract", body)});
    // The image in the result list differs from the input's image, so the view did not end up as a
    // layer of the panorama.
    EXPECT_NE(run.err.find("kv-new yes"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("kv-precision 250"), std::string::npos) << run.err;  // u16 perceptual
    cli({"extract", in, path("cli-extract.png"), "--format", "rectilinear", "--hfov", "70", "--yaw",
         "40", "--pitch", "10", "--roll", "2", "--size", "200x160", "--pano-format", "equirect",
         "--pano-hfov", "360"});
    expectSamePixels(out, path("cli-extract.png"), 1);
}

// Two layers of one image stitched through the buffer chain: the first insert
// starts the chain (its buffer does not exist yet, so naming it for loading
// is fine), the second merges into the panorama the first made, in the same
// image and layer.
TEST_F(GimpPlugin, InsertingLayersInTurnStitchesThemIntoOnePanorama) {
    // At 60 degrees wide, the views reach from about -10 to 50 and from 25 to 85 degrees of yaw.
    // They overlap by about 25 degrees, which gives the feathering a seam to work on.
    const std::string first = view("first.png", "20", 8, false);
    const std::string second = view("second.png", "55", 8, false);
    // The first panorama has to be exported before the second insert runs, because that one merges
    // into the same layer. The nested let* in the batch enforces this order.
    const std::string out1 = path("gimp-insert1.png"), out2 = path("gimp-insert2.png");
    auto insert = [&](const char* input, const char* yaw) {
        return call(kToolInsert, "RUN-NONINTERACTIVE", input,
                    {{"format", "0"},
                     {"hfov", "60.0"},
                     {"yaw", yaw},
                     {"pitch", "-5.0"},
                     {"pano-format", "4"},
                     {"pano-hfov", "360.0"},
                     {"pano-width", "720"},
                     {"pano-height", "360"},
                     {"load-buffer", "\"buf\""},
                     {"save-buffer", "\"buf\""},
                     {"feather", "10"}});
    };
    // clang-format off
    const std::string body =
        "(let* ((a (kv-load " + schemeText(first) + "))\n"
        "       (image (car a))\n"
        "       (second (car (gimp-file-load-layer RUN-NONINTERACTIVE image " + schemeText(second) + "))))\n"
        "  (gimp-image-insert-layer image second 0 -1)\n"
        "  (let* ((b (list image second))\n"
        "         (r1 " + insert("a", "20.0") + "))\n"
        "    (kv-export r1 " + schemeText(out1) + ")\n"
        "    (let* ((r2 " + insert("b", "55.0") + "))\n"
        "      (kv-export r2 " + schemeText(out2) + ")\n"
        "      (gimp-message (string-append \"kv-panorama \"\n"
        "        (if (and (= (car r1) (car r2)) (= (cadr r1) (cadr r2))) \"same\" \"other\"))))))";
    // clang-format on
    const GimpRun run = expectBatches({batch("insert", body)});
    EXPECT_NE(run.err.find("kv-panorama same"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Could not load buffer"), std::string::npos) << run.err;

    const std::vector<std::string> common = {
        "--format",      "rectilinear", "--hfov",      "60",  "--pitch",     "-5",
        "--pano-format", "equirect",    "--pano-hfov", "360", "--pano-size", "720x360",
        "--save-buffer", "buf",         "--feather",   "10"};
    // The first command names no buffer to load, since none exists yet; it saves buf through the
    // common options. The second loads buf, so the commands must run in this order.
    std::vector<std::string> one = {"insert", first, path("cli-insert1.png"), "--yaw", "20"};
    one.insert(one.end(), common.begin(), common.end());
    cli(one);
    std::vector<std::string> two = {"insert",        second, path("cli-insert2.png"), "--yaw", "55",
                                    "--load-buffer", "buf"};
    two.insert(two.end(), common.begin(), common.end());
    cli(two);
    expectSamePixels(out1, path("cli-insert1.png"), 0);
    expectSamePixels(out2, path("cli-insert2.png"), 0);
}

TEST_F(GimpPlugin, InsertOfASixteenBitViewGivesASixteenBitPanorama) {
    const std::string in = view("view16.png", "-20", 16, true);
    const std::string out = path("gimp-insert16.png");
    // The view's format is not overridden, so the match with rectilinear below also depends on the
    // default in the filter's records.
    const std::string insert = call(kToolInsert, "RUN-NONINTERACTIVE", "in",
                                    {{"hfov", "60.0"},
                                     {"yaw", "-20.0"},
                                     {"pitch", "-5.0"},
                                     {"pano-format", "4"},
                                     {"pano-hfov", "360.0"},
                                     {"pano-width", "600"},
                                     {"pano-height", "300"}});
    const std::string body = filterAndExport(in, insert, out);
    expectBatches({batch("insert16", body)});
    cli({"insert", in, path("cli-insert16.png"), "--format", "rectilinear", "--hfov", "60", "--yaw",
         "-20", "--pitch", "-5", "--pano-format", "equirect", "--pano-hfov", "360", "--pano-size",
         "600x300"});
    expectSamePixels(out, path("cli-insert16.png"), 1);
}

// With a selection the filter works on its bounds: a result of their size goes
// back into them, one of another size into a new layer centred on them.
TEST_F(GimpPlugin, ASelectionsBoundsAreWhatTheFilterWorksOn) {
    const std::string in = view("view.png", "15", 8, false);
    // The batch text repeats these four numbers as literals in its selection rectangle, so both
    // places must be changed together.
    const int32_t x = 50, y = 30, w = 120, h = 90;
    const std::string out = path("gimp-selected.png");
    // Remap yields another size and goes into a new layer, so it leaves the input's pixels alone.
    // The perspective call after it therefore starts from the same selection, and the command line
    // can use one part.png for both.
    const std::string remap =
        call(kToolRemap, "RUN-NONINTERACTIVE", "in",
             {{"from", "0"}, {"to", "1"}, {"hfov", "30.0"}, {"vfov", "40.0"}});
    const std::string turn =
        call(kToolPerspective, "RUN-NONINTERACTIVE", "in",
             {{"hfov", "60.0"}, {"turn-x", "-8.0"}, {"width", "0"}, {"height", "0"}});
    // clang-format off
    const std::string body = withInput(in,
        "  (gimp-image-select-rectangle (car in) CHANNEL-OP-REPLACE 50 30 120 90)\n"
        "  (let* ((s " + remap + ")\n"
        "         (r " + turn + ")\n"
        "         (at (gimp-drawable-offsets (cadr s))))\n"
        "    (kv-export r " + schemeText(out) + ")\n"
        "    (gimp-message (string-append \"kv-at \" (number->string (car at)) \" \"\n"
        "      (number->string (cadr at)) \" \" (number->string (car (gimp-drawable-width (cadr s))))\n"
        "      \" \" (number->string (car (gimp-drawable-height (cadr s)))))))");
    // clang-format on
    const GimpRun run = expectBatches({batch("selected", body)});

    // The command line on the selection's bounds, put back into the view.
    LoadedImage whole, part;
    ASSERT_EQ(cli::readImage(in.c_str(), &whole), 0);
    ASSERT_EQ(cli::allocatePixels(&part, w, h, whole.record.bitsPerPixel), 0);
    const int32_t pixel = whole.record.bitsPerPixel / 8;
    // Address of the pixel at px, py. One pixel size serves all the images here, so they must
    // share the depth of the view, 3 bytes per pixel in this test.
    auto row = [pixel](const LoadedImage& image, int32_t px, int32_t py) {
        return image.pixels() + int64_t{py} * image.record.bytesPerLine + int64_t{px} * pixel;
    };
    for (int32_t r = 0; r < h; ++r) std::memcpy(row(part, 0, r), row(whole, x, y + r), w * pixel);
    ASSERT_EQ(cli::writeImage(path("part.png").c_str(), &part.record), 0);
    cli({"perspective", path("part.png"), path("cli-part.png"), "--hfov", "60", "--turn", "-8,0"});
    cli({"remap", path("part.png"), path("cli-part-remap.png"), "--from", "normal", "--to",
         "cylindrical", "--hfov", "30", "--vfov", "40"});
    LoadedImage turned, remapped;
    ASSERT_EQ(cli::readImage(path("cli-part.png").c_str(), &turned), 0);
    ASSERT_EQ(cli::readImage(path("cli-part-remap.png").c_str(), &remapped), 0);
    // Copies w pixels for each of h rows, so it relies on the perspective command having kept the
    // size of 120 x 90. Pixels outside the rectangle stay as loaded, which also checks that the
    // plug-in left them alone.
    for (int32_t r = 0; r < h; ++r) std::memcpy(row(whole, x, y + r), row(turned, 0, r), w * pixel);
    ASSERT_EQ(cli::writeImage(path("cli-selected.png").c_str(), &whole.record), 0);
    expectSamePixels(out, path("cli-selected.png"), 0);

    // The expected offsets centre the new layer on the selection. A width of 100 would give x = 50
    // + (120 - 100) / 2 = 60; one of 130 would reach out to the left, 50 - 5 = 45.
    const int32_t rw = remapped.record.width, rh = remapped.record.height;
    const std::string at = "kv-at " + std::to_string(x + (w - rw) / 2) + " " +
                           std::to_string(y + (h - rh) / 2) + " " + std::to_string(rw) + " " +
                           std::to_string(rh);
    EXPECT_NE(run.err.find(at), std::string::npos) << at << "\n" << run.err;
}

// Filters > Repeat: the options and general preferences the settings file
// keeps, which the run leaves as they were.
TEST_F(GimpPlugin, RepeatRunsWithTheOptionsTheSettingsFileKeeps) {
    const std::string in = view("view.png", "10", 8, false);
    {
        std::filesystem::create_directories(path("appdata"));
        // The settings code in this process takes its folder from APPDATA, so the file is written
        // where runGimp later points the plug-in. The block also has to contain the
        // prefsFileName() call.
        const ScopedEnv appData("APPDATA", path("appdata").c_str());
        ASSERT_EQ(resetPrefs(nullptr), 0);
        RemapPrefs remap;
        setRemapDefaults(&remap);
        remap.from = 0;
        remap.to = 4;
        remap.hfov = 70.0;
        writePrefs(&remap, kPrefsRemap);
        GeneralPrefs prefs;
        // Reads the general record, changes one field and writes it back, so the other preferences
        // keep the values resetPrefs left.
        ASSERT_EQ(readPrefs(&prefs, kPrefsGeneral), 0);
        prefs.interpolator = 5;
        writePrefs(&prefs, kPrefsGeneral);
        // The file was written under the name of this test program and is moved to the name the
        // plug-in looks for.
        std::filesystem::rename(prefsFileName(), path("appdata/") + kPluginSettings);
    }
    const std::string settings = kv::test::readFile(path("appdata/") + kPluginSettings);
    const std::string out = path("gimp-repeat.png");
    // The hfov of 10 is a decoy: a run with the last values must ignore the arguments of the call.
    // The command line below uses the stored 70, with equirect for 4 and bilinear for interpolator
    // 5.
    const std::string body =
        filterAndExport(in, call(kToolRemap, "RUN-WITH-LAST-VALS", "in", {{"hfov", "10.0"}}), out);
    expectBatches({batch("repeat", body)});
    cli({"remap", in, path("cli-repeat.png"), "--from", "normal", "--to", "equirect", "--hfov",
         "70", "-i", "bilinear"});
    expectSamePixels(out, path("cli-repeat.png"), 0);
    EXPECT_EQ(kv::test::readFile(path("appdata/") + kPluginSettings), settings);
}

// Refusals reach the person and the caller; each failing call is a batch of
// its own, and GIMP goes on with the next.
TEST_F(GimpPlugin, RefusesOtherPrecisionsBadParametersAndDialogsWithoutADisplay) {
    // An error ends the batch it occurs in, so each refusal needs its own batch to be reached.
    const std::string in = view("view.png", "0", 8, false);
    const std::string floating =
        withInput(in, "  (gimp-image-convert-precision (car in) PRECISION-FLOAT-LINEAR)\n  " +
                          call(kToolRemap, "RUN-NONINTERACTIVE", "in", {}));
    const std::string badValue =
        withInput(in, call(kToolRemap, "RUN-NONINTERACTIVE", "in", {{"hfov", "400.0"}}));
    const std::string badBuffer = withInput(
        in, call(kToolInsert, "RUN-NONINTERACTIVE", "in", {{"save-buffer", "\"../escape\""}}));
    const std::string dialog = withInput(in, call(kToolRemap, "RUN-INTERACTIVE", "in", {}));
    // The new group is passed as the drawable in place of the loaded layer, which is why the input
    // is a list built on the spot.
    const std::string group =
        withInput(in,
                  "  (let* ((g (car (gimp-layer-group-new (car in)))))\n"
                  "    (gimp-image-insert-layer (car in) g 0 0)\n    " +
                      call(kToolRemap, "RUN-NONINTERACTIVE", "(list (car in) g)", {}) + ")");
    const std::string locked =
        withInput(in, "  (gimp-item-set-lock-content (cadr in) TRUE)\n  " +
                          call(kToolCorrect, "RUN-NONINTERACTIVE", "in", {{"radial", "1"}}));
    // A view that looks past a panorama of 180 degrees shows nothing: no image.
    const std::string nothing =
        withInput(in, call(kToolExtract, "RUN-NONINTERACTIVE", "in",
                           {{"hfov", "30.0"}, {"yaw", "120.0"}, {"pano-hfov", "180.0"}}));
    // Seven batches, seven expected errors and, below, one message for each. A new refusal has to
    // be added in all three places.
    const GimpRun run =
        expectBatches({batch("float", floating), batch("value", badValue),
                       batch("buffer", badBuffer), batch("dialog", dialog), batch("group", group),
                       batch("locked", locked), batch("nothing", nothing)},
                      7);
    for (const char* expected :
         {"works on images of 8-bit or 16-bit integer precision; this image is 32-bit floating "
          "point linear",
          "hfov: expected 0 to 360, got 400",
          "save-buffer: expected empty or a plain file name of at most 255 characters, got "
          "\"../escape\"",
          "cannot show its options dialog: no display", "choose a layer inside this layer group",
          "the pixels of this layer are locked", kExtractShowsNothing})
        EXPECT_NE(run.err.find(expected), std::string::npos) << expected << "\n" << run.err;
    // The refused buffer name must leave no file behind in the folder that runGimp sets as TMPDIR.
    EXPECT_FALSE(kv::test::fileExists(path("gimp-tmp/kest13.escape")));
}

}  // namespace
}  // namespace kv::gimp::test
