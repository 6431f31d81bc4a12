// The pages of kvfilters tiles in headless Chromium, served over http from
// 127.0.0.1 (browser_view.py): no console error, every request answered,
// every tile the viewer asks for made, and the view on the screen is the
// view extract renders (structural similarity, compare_views.py).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "apps/cli_test_support.h"
#include "support/test_env.h"

namespace kv::test {
using cli::test::runProgram;
using cli::test::RunResult;
namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";

// Output of a command line run through the shell, with its exit status.
std::string shell(const std::string& command, int* status = nullptr) {
    std::string out;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        const int s = ::pclose(pipe);
        if (status) *status = s;
    }
    return out;
}

bool haveBrowser() {
    int status = -1;
    shell("command -v chromium >/dev/null 2>&1 && " + std::string(kPython) +
              " -c 'import numpy, scipy, PIL' >/dev/null 2>&1",
          &status);
    return status == 0;
}

// Where scripts/web-viewers.sh put the viewers, if it did.
std::string viewersFolder() {
    std::vector<std::string> places;
    if (const char* env = std::getenv("KVFILTERS_WEB_VIEWERS")) places.push_back(env);
    if (const char* home = std::getenv("HOME"))
        places.push_back(std::string(home) + "/.local/share/kvfilters/web-viewers");
    places.push_back("/usr/local/share/kvfilters/web-viewers");
    for (const std::string& p : places)
        if (fs::exists(p + "/node_modules")) return p;
    return {};
}

struct PageVisit {
    std::vector<std::pair<std::string, std::string>> requests;  // status, path
    std::vector<std::string> errors;                            // console errors
    bool done = false;
};

PageVisit visit(const std::string& dir, const std::string& page, const std::string& shot) {
    const std::string out =
        shell(std::string(kPython) + " " KV_TILES_TEST_DIR "/browser_view.py '" + dir + "' '" +
              page + "' '" + shot + "' 800 600 2>&1");
    PageVisit v;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("REQUEST ", 0) == 0) {
            const std::size_t space = line.find(' ', 8);
            v.requests.emplace_back(line.substr(8, space - 8), line.substr(space + 1));
        } else if (line.rfind("CONSOLE ERROR", 0) == 0) {
            v.errors.push_back(line);
        } else if (line == "DONE") {
            v.done = true;
        } else if (line.find("Traceback") != std::string::npos) {
            v.errors.push_back(out);
        }
    }
    return v;
}

double similarity(const std::string& a, const std::string& b) {
    const std::string out =
        shell(std::string(kPython) + " " KV_TILES_TEST_DIR "/compare_views.py '" + a + "' '" + b +
              "' 0 0 40 100 2>&1");
    if (out.rfind("SSIM ", 0) != 0) {
        ADD_FAILURE() << out;
        return 0.0;
    }
    return std::stod(out.substr(5));
}

struct View {
    const char* what;
    double yaw, pitch, hfov;
};

// A plain view, one across the front-right cube edge, and the zenith.
constexpr View kViews[] = {
    {"plain", 30.0, 10.0, 90.0},
    {"across a cube edge", 45.0, -20.0, 70.0},
    {"at the zenith", 10.0, 90.0, 80.0},
};

// Lowest structural similarity measured between each viewer's screenshot and
// extract's view of the sample (0.96 to 0.99 for the three cube viewers on
// this machine's Chromium, which draws the tiles with its own bilinear
// filter), less a margin.
constexpr double kLeastSimilarity = 0.93;
// The DeepZoom page at its home zoom against the image reduced to the window:
// 0.84 measured (OpenSeadragon blends two levels while it settles).
constexpr double kLeastFlatSimilarity = 0.78;

class ViewerPage : public ::testing::TestWithParam<const char*> {};

TEST_P(ViewerPage, ShowsTheViewExtractRendersFromTilesThatAllExist) {
    if (!haveBrowser()) GTEST_SKIP() << "chromium or python3 with numpy, scipy, PIL is missing";
    const std::string viewers = viewersFolder();
    if (viewers.empty())
        GTEST_SKIP() << "the web viewers are not installed (scripts/web-viewers.sh)";
    const std::string viewer = GetParam();
    TempFolder folder;
    const std::string pano = folder.path("sample.tif"), dir = folder.path("site");
    ASSERT_EQ(runProgram({"sample", pano, "-q"}).exitCode, 0);
    const RunResult made =
        runProgram({"tiles", pano, dir, "--viewer", viewer, "--viewers", viewers, "-q"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const bool flat = viewer == "deepzoom";
    for (const View& view : kViews) {
        if (flat && view.pitch != 10.0) continue;
        char page[128];
        std::snprintf(page, sizeof page, "index.html#yaw=%g&pitch=%g&hfov=%g", view.yaw, view.pitch,
                      view.hfov);
        const std::string shot = folder.path(std::string("shot-") + view.what + ".png");
        const PageVisit visited = visit(dir, page, shot);
        ASSERT_TRUE(visited.done) << view.what;
        EXPECT_TRUE(visited.errors.empty()) << view.what << ": " << visited.errors.front();
        int tiles = 0;
        for (const auto& [status, path] : visited.requests) {
            EXPECT_EQ(status, "200") << path;
            if (path.find("tiles") != std::string::npos) {
                ++tiles;
                EXPECT_TRUE(fs::exists(dir + path)) << path;
            }
        }
        EXPECT_GT(tiles, 0) << view.what;
        const std::string expected = folder.path(std::string("view-") + view.what + ".png");
        if (flat) {
            // The whole image at home zoom: 800 wide, centred in the window.
            ASSERT_EQ(runProgram({"correct", pano, expected, "--resize", "800x400", "-q"}).exitCode,
                      0);
            const std::string cut = folder.path("shot-cut.png");
            shell("convert '" + shot + "' -crop 800x400+0+100 +repage '" + cut + "'");
            EXPECT_GT(similarity(expected, cut), kLeastFlatSimilarity) << view.what;
            continue;
        }
        char yaw[32], pitch[32], hfov[32];
        std::snprintf(yaw, sizeof yaw, "%g", view.yaw);
        std::snprintf(pitch, sizeof pitch, "%g", view.pitch);
        std::snprintf(hfov, sizeof hfov, "%g", view.hfov);
        ASSERT_EQ(runProgram({"extract", pano, expected, "--yaw", yaw, "--pitch", pitch, "--hfov",
                              hfov, "--size", "800x600", "-i", "aa-triangle", "-q"})
                      .exitCode,
                  0);
        const double s = similarity(expected, shot);
        std::printf("%s, %s: SSIM %.4f\n", viewer.c_str(), view.what, s);
        EXPECT_GT(s, kLeastSimilarity) << view.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Viewers, ViewerPage,
                         ::testing::Values("pannellum", "marzipano", "photo-sphere-viewer",
                                           "deepzoom"),
                         [](const auto& param) {
                             std::string name = param.param;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

}  // namespace
}  // namespace kv::test
