/*
 * Runs the resampling engine on tiny images whose results can be worked out by hand, and checks
 * pixels, success flag, messages, progress reports and the grid's error file. A test builds a
 * source and a destination, has makeRequest join them into a request, and passes a step callback
 * that maps centred destination points to centred source points. The callbacks take their
 * parameters and call counters through the step's data pointer, so a test can tell how many points
 * the engine evaluated as well as what it drew. Option and error files lie in the current folder
 * under fixed names, so they have to be written or removed before the run they are meant for.
 */
#include "kvfilters/engine/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "kvfilters/engine/gamma.h"
#include "kvfilters/host/engine_files.h"
#include "support/call_count.h"
#include "support/service_capture.h"
#include "support/test_env.h"
#include "support/test_image.h"

namespace kv {
namespace {

using Captured = test::ServiceRecorder;
using test::getSample;
using test::putSample;
using test::TestImage;

// centred destination point -> the same centred source point
int32_t identity(double x, double y, double* ox, double* oy, void*) {
    *ox = x;
    *oy = y;
    return 1;
}

// Every destination point -> one fixed centred source point; counts calls.
struct FixedPoint {
    double x, y;
    // Returned as the step's result: 1 means the point maps, 0 makes the engine clear the pixel
    // even if x and y lie inside the source.
    int32_t mapped = 1;
    test::CallCount calls;
};
int32_t fixedPoint(double, double, double* ox, double* oy, void* p) {
    auto* f = static_cast<FixedPoint*>(p);
    ++f->calls;
    *ox = f->x;
    *oy = f->y;
    return f->mapped;
}

// Identity, but columns listed as invalid fail; counts calls.
struct Columns {
    // Half the width minus 0.5: with 40 columns it is 19.5, so the centred x of -19.5 is column 0
    // and 20.5 is grid point 40.
    double cxd;  // destination centre, to recover the column
    // May name the column just past the last one, because the grid evaluates that point too.
    std::vector<int> invalid;
    test::CallCount calls;
};
int32_t columnsStep(double x, double y, double* ox, double* oy, void* p) {
    auto* s = static_cast<Columns*>(p);
    // Counted before the lookup, so failing points are part of the total.
    ++s->calls;
    *ox = x;
    *oy = y;
    // Rounded rather than cut off, so that a sum a hair below a whole number still gives its own
    // column.
    const int column = static_cast<int>(std::lround(x + s->cxd));
    for (int c : s->invalid)
        if (c == column) return 0;
    return 1;
}

// The request points at the records inside src and dst, so both images must outlive it. Mode and
// fastTransform stay zero: no wrap, no alpha mask, no progress, and every point computed exactly
// unless an options file says otherwise.
TransformRequest makeRequest(TestImage& src, TestImage& dst, int32_t interpolator) {
    TransformRequest r{};
    r.source = &src.record;
    r.destination = &dst.record;
    r.interpolator = interpolator;
    r.gamma = 1.0;
    // Neither of the two results a run leaves (0 or 1), so a run that never sets the flag fails
    // the check.
    r.success = -1;
    // The transform options files of the current folder, as the front ends
    // hand them in.
    r.engineFiles = &currentFolderEngineFiles();
    return r;
}

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// before the engine runs. An existing file is replaced; binary mode keeps the line ends as given.
void writeFile(const char* name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
}

// Gives an empty string for a file that does not exist as well as for an empty one; tests compare
// with "" to show that nothing was written.
std::string readFile(const char* name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ResampleEngine : public test::InTempFolder {};

// With the identity step and interpolator 6 each destination pixel must equal its source pixel
// byte for byte, at every supported pixel size.
TEST_F(ResampleEngine, NearestIdentityReproducesEveryPixelSize) {
    for (int32_t bits : {24, 32, 48, 64, 96, 128}) {
        TestImage src(5, 3, bits), dst(5, 3, bits);
        const int bps = bits == 24 || bits == 32 ? 1 : bits == 48 || bits == 64 ? 2 : 4;
        const int spp = bits == 32 || bits == 64 || bits == 128 ? 4 : 3;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 5; ++c)
                for (int s = 0; s < spp; ++s) {
                    // In four-sample pixels the alpha comes first. It is set to full scale so that
                    // no pixel counts as transparent; the colours differ by pixel and sample, so a
                    // shifted pixel or swapped sample shows. Float colours run from -3.0 or lower
                    // up to about 5, which also shows that they are not clamped to 0 .. 1.
                    const bool alpha = spp == 4 && s == 0;
                    const double v = alpha ? test::fullScale(bps)
                                     : bps == 4
                                         ? (r * 5 + c) * 0.37 - s * 1.5
                                         : (r * 5 + c) * 17 % 251 + s * (bps == 2 ? 1000 : 1);
                    putSample(src.pixel(c, r) + s * bps, bps, v);
                }
        TransformRequest request = makeRequest(src, dst, 6);
        TransformStep step{identity, nullptr};
        resampleImage(&request, &step, 0, 1);
        EXPECT_EQ(request.success, 1) << bits;
        EXPECT_EQ(dst.copy(), src.copy()) << bits;
        // A run must release its gamma tables before it returns, at each pixel size.
        EXPECT_EQ(liveGammaTables(), 0);
    }
}

// A rejected request gives exactly one message, success 0, no call of the step and no changed
// destination byte. The size is checked before the interpolator's kind matters: 8 bits with
// interpolator 12 reports the size. Through transformImage a negative number gets the plain
// engine's message, while 1000 gets the anti-aliased one's.
TEST_F(ResampleEngine, MessagesAndFailures) {
    struct Case {
        int32_t bits;
        int32_t interpolator;
        int entry;  // 0 resampleImage, 1 transformImagePlain, 2 transformImage
        const char* message;
    };
    // clang-format off
    const Case cases[] = {
        {16, 0,    0, "Unsupported Pixel Size: 16"},
        {8,  5,    0, "Unsupported Pixel Size: 8"},
        {8,  12,   2, "Unsupported Pixel Size: 8"},
        {24, -1,   0, "Invalid Interpolator selected"},
        {24, 8,    0, "Invalid Interpolator selected"},
        {24, 99,   0, "Invalid Interpolator selected"},
        {24, 8,    1, "Invalid Interpolator selected"},
        {24, -5,   2, "Invalid Interpolator selected"},
        {24, 1000, 2, "Invalid Antialiased Interpolator selected"},
    };
    // clang-format on
    for (const Case& c : cases) {
        TestImage src(2, 2, c.bits), dst(2, 2, c.bits);
        dst.fill(0x5A);
        // Taken after the fill, so that a single byte written before the rejection would show.
        const std::vector<unsigned char> before = dst.copy();
        TransformRequest request = makeRequest(src, dst, c.interpolator);
        FixedPoint point{0, 0};
        TransformStep step{fixedPoint, &point};
        // Must exist before the run, since it records the messages the engine shows during the
        // call.
        Captured captured;
        if (c.entry == 0) resampleImage(&request, &step, 0, 1);
        if (c.entry == 1) transformImagePlain(&request, &step, 0);
        if (c.entry == 2) transformImage(&request, &step, &step, 0, 1);
        EXPECT_EQ(request.success, 0) << c.message;
        ASSERT_EQ(captured.messages.size(), 1u) << c.message;
        EXPECT_EQ(captured.messages[0], c.message);
        EXPECT_EQ(dst.copy(), before) << c.message;
        EXPECT_EQ(point.calls, 0);
        EXPECT_EQ(liveGammaTables(), 0);
    }
}

// A cancelled run ends with success 0 but without a change to the image or a gamma table left
// behind.
TEST_F(ResampleEngine, CancelAtFirstReportFreesGamma) {
    TestImage src(4, 4, 48), dst(4, 4, 48);
    dst.fill(0x33);
    const std::vector<unsigned char> before = dst.copy();
    TransformRequest request = makeRequest(src, dst, 2);
    request.mode = kModeShowProgress;
    TransformStep step{identity, nullptr};
    // Only the row report, command 1, is answered with 0, which cancels. The caption comes first
    // as command 0 and gets 1, so the run goes on to row 0; that is why two progress entries are
    // expected.
    Captured captured([](int32_t command, const char*) { return command == 1 ? 0 : 1; });
    resampleImage(&request, &step, 0, 1);
    EXPECT_EQ(request.success, 0);
    EXPECT_EQ(liveGammaTables(), 0);
    EXPECT_EQ(dst.copy(), before);  // the first report comes before row 0 (hd < 50)
    ASSERT_EQ(captured.progress.size(), 2u);
    EXPECT_EQ(captured.progress[1], std::make_pair(1, std::string("0")));
}

TEST_F(ResampleEngine, SelectionWithoutColumnsWritesNothing) {
    TestImage src(4, 4, 24), dst(4, 30, 24);
    dst.fill(0x77);
    const std::vector<unsigned char> before = dst.copy();
    // The order is top, bottom, left, right, with the ends exclusive: rows 10 .. 19 and no column.
    // An empty selection is a success, not an error, and the step is not called for it.
    dst.record.selection = PixelRect{10, 20, 0, 0};
    TransformRequest request = makeRequest(src, dst, 5);
    FixedPoint point{0, 0};
    TransformStep step{fixedPoint, &point};
    resampleImage(&request, &step, 0, 1);
    EXPECT_EQ(request.success, 1);
    EXPECT_EQ(point.calls, 0);
    EXPECT_EQ(dst.copy(), before);
}

// One destination pixel sampled with bilinear at source point (xs, ys) of a
// 3 x 2 RGB source whose columns hold red 10, 40, 200 (both rows).
struct EdgeCase {
    const char* what;
    // Source position with pixel centres at whole numbers. An x from -1 up to but not including ws
    // = 3 counts as inside, so a window may hang half over the edge.
    double xs, ys;
    // Decides what stands in for a column beyond the edge. At xs 2.5 the window is columns 2 and
    // 3: without wrap column 3 repeats 200, with wrap it is column 0, giving (200 + 10) / 2 = 105.
    bool wrap;
    int red;  // -1: cleared
};

TEST_F(ResampleEngine, BilinearAtTheEdges) {
    // clang-format off
    const EdgeCase cases[] = {
        {"xs -0.5: column -1 copies column 0", -0.5, 0.0, false, 10},
        {"xs -1 inside",                       -1.0, 0.0, false, 10},
        {"xs ws - 0.5 without wrap",            2.5, 0.0, false, 200},
        {"xs ws - 0.5 with wrap: last, first",  2.5, 0.0, true,  105},
        {"xs -0.5 with wrap: last, first",     -0.5, 0.0, true,  105},
        {"ys -0.5: row -1 copies row 0",        1.0, -0.5, false, 40},
        {"xs ws is outside",                    3.0, 0.0, false, -1},
        {"xs below -1 is outside",             -1.0000001, 0.0, false, -1},
        {"ys hs is outside",                    1.0, 2.0, false, -1},
        {"NaN is outside",  std::numeric_limits<double>::quiet_NaN(), 0.0, false, -1},
        {"infinity is outside", 0.0, std::numeric_limits<double>::infinity(), true, -1},
    };
    // clang-format on
    for (const EdgeCase& c : cases) {
        TestImage src(3, 2, 24), dst(1, 1, 24);
        const int reds[3] = {10, 40, 200};
        for (int r = 0; r < 2; ++r)
            for (int col = 0; col < 3; ++col) {
                src.pixel(col, r)[0] = static_cast<unsigned char>(reds[col]);
                // Green and blue are the same everywhere, so they must come out unchanged at any
                // inside position; a wrong weight sum would show here.
                src.pixel(col, r)[1] = 5;
                src.pixel(col, r)[2] = 6;
            }
        // Not zero, so a cleared pixel can be told from one that was never written.
        dst.fill(0xEE);
        TransformRequest request = makeRequest(src, dst, 5);
        if (c.wrap) request.mode = kModeWrapSource;
        // The engine adds the source centre to what the step gives, so it is taken off here: xs
        // 2.5 is passed as 1.5. NaN and infinity stay what they are.
        FixedPoint point{c.xs - 1.0, c.ys - 0.5};  // source centre (1, 0.5)
        TransformStep step{fixedPoint, &point};
        resampleImage(&request, &step, 0, 1);
        // A point outside the source clears its pixel but does not make the run fail.
        EXPECT_EQ(request.success, 1) << c.what;
        if (c.red < 0) {
            EXPECT_EQ(dst.copy(), std::vector<unsigned char>(3, 0)) << c.what;
        } else {
            EXPECT_EQ(dst.bytes()[0], c.red) << c.what;
            EXPECT_EQ(dst.bytes()[1], 5) << c.what;
        }
    }
}

TEST_F(ResampleEngine, StepThatFailsClearsThePixel) {
    TestImage src(2, 2, 24), dst(1, 1, 24);
    src.fill(90);
    dst.fill(0xEE);
    TransformRequest request = makeRequest(src, dst, 0);
    // The point itself is the middle of the source and would sample 90; the third value, mapped =
    // 0, alone causes the clearing.
    FixedPoint point{0.0, 0.0, 0};
    TransformStep step{fixedPoint, &point};
    resampleImage(&request, &step, 0, 1);
    EXPECT_EQ(request.success, 1);
    EXPECT_EQ(dst.copy(), std::vector<unsigned char>(3, 0));
}

TEST_F(ResampleEngine, GridSkipsIntervalsBetweenInvalidPoints) {
    TestImage src(40, 1, 24), dst(40, 1, 24);
    src.fill(100);
    dst.fill(0xEE);
    TransformRequest request = makeRequest(src, dst, 6);
    // One interval spans the whole row. As both its ends fail, the engine does not look for valid
    // points between them, and columns 1 .. 39 are cleared although each would map.
    request.fastTransform = 40;
    // Points 0 and 40 (one beyond the last column) fail; 1 .. 39 would map.
    Columns columns{dst.record.width / 2.0 - 0.5, {0, 40}};
    TransformStep step{columnsStep, &columns};
    resampleImage(&request, &step, 0, 1);
    EXPECT_EQ(request.success, 1);
    // Just the two ends were evaluated; any attempt to halve the interval would raise the count.
    EXPECT_EQ(columns.calls, 2);
    EXPECT_EQ(dst.copy(), std::vector<unsigned char>(40 * 3, 0));
}

// Identity on 100 columns with step 40: points 0, 40, 20, 80, 60, 100, 90.
// Point 100 lies beyond the source, so 91 .. 99 are computed one by one; the
// rest is interpolated. 16 evaluations per row.
TEST_F(ResampleEngine, GridInterpolatesAndRefinesTowardsAnInvalidPoint) {
    TestImage src(100, 2, 24), dst(100, 2, 24);
    for (int c = 0; c < 100; ++c)
        src.pixel(c, 0)[0] = src.pixel(c, 1)[0] = static_cast<unsigned char>(c);
    TransformRequest request = makeRequest(src, dst, 6);
    request.fastTransform = 40;
    // No column fails in the step itself. Point 100 is invalid because it maps to source column
    // 100, which equals the source width.
    Columns columns{dst.record.width / 2.0 - 0.5, {}};
    TransformStep step{columnsStep, &columns};
    resampleImage(&request, &step, 0, 1);
    EXPECT_EQ(request.success, 1);
    // Per row: 0, 40 and 80, the midpoints 20 and 60, then 100, 90 and the nine columns 91 .. 99,
    // which makes 16. Each of the two rows evaluates its own points.
    EXPECT_EQ(columns.calls, 2 * 16);
    // The colour is the column number, so an interpolated position that rounds to a neighbouring
    // column would change a byte.
    EXPECT_EQ(dst.copy(), src.copy());
}

TEST_F(ResampleEngine, OptionsFile) {
    struct Case {
        const char* what;
        bool file;
        // Keywords count only at the start of a line or of a piece of 97 characters. After 97 x
        // the keyword opens the second piece and is found; after 96 its first letter still belongs
        // to the first piece and it is not.
        std::string options;
        // The request's own step. A grid keyword in the file takes its place: FAST_TRANSFORM gives
        // 40, MORPH_TRANSFORM 6.
        int32_t fastTransform;
        // Step 6 on 100 columns: 17 points 0 .. 96, 16 midpoints between them, then 100, 98 and
        // 99, in all 36. Evaluating adds one exact call per column, so step 40 costs 16 + 100 =
        // 116. Without a grid there is nothing to compare, and evaluating adds no call.
        int callsPerRow;     // 100 columns: exact 100, step 40 16, step 6 36, + 100 evaluating
        const char* errors;  // Errors.txt after "old\n"
    };
    const char* untouched = "old\n";
    const char* appended = "old\n0.000000  2\n0.000000\n";  // deviations 0, first row 2
    // clang-format off
    const Case cases[] = {
        {"no file, exact",              false, "",                                 0,   100, untouched},
        {"no file, request step",       false, "",                                 40,  16,  untouched},
        {"negative step is exact",      false, "",                                 -40, 100, untouched},
        {"evaluate alone, step 0",      true,  "EVALUATE_ERROR\n",                 0,   100, untouched},
        {"fast + evaluate",             true,  "FAST_TRANSFORM\nEVALUATE_ERROR\n", 0,   116, appended},
        {"request step + evaluate",     true,  "EVALUATE_ERROR",                   40,  116, appended},
        {"fast without line end",       true,  "# grid\nFAST_TRANSFORM",           0,   16,  untouched},
        {"morph step 6, later wins",    true,  "FAST_TRANSFORM\nMORPH_TRANSFORM\n",0,   36,  untouched},
        {"keyword must start a line",   true,  " FAST_TRANSFORM\n",                0,   100, untouched},
        {"piece after 97 characters",   true,  std::string(97, 'x') + "FAST_TRANSFORM\n", 0, 16, untouched},
        {"inside the first 97",         true,  std::string(96, 'x') + "FAST_TRANSFORM\n", 0, 100, untouched},
    };
    // clang-format on
    for (const Case& c : cases) {
        // The cases share one folder, so the file of the case before must go first.
        std::remove(kTransformOptionsFile);
        if (c.file) writeFile(kTransformOptionsFile, c.options);
        // The old line tells appending from overwriting, and shows that runs without an evaluated
        // grid leave the file alone.
        writeFile(kGridErrorsFile, "old\n");
        TestImage src(100, 6, 24), dst(100, 6, 24);
        // Starting at row 2 makes the reported first row differ from 0, and leaves two rows to
        // count calls for.
        dst.record.selection = PixelRect{2, 4, 0, 100};  // rows 2 and 3
        TransformRequest request = makeRequest(src, dst, 6);
        request.fastTransform = c.fastTransform;
        Columns columns{dst.record.width / 2.0 - 0.5, {}};
        TransformStep step{columnsStep, &columns};
        resampleImage(&request, &step, 0, 1);
        EXPECT_EQ(request.success, 1) << c.what;
        EXPECT_EQ(columns.calls, 2 * c.callsPerRow) << c.what;
        EXPECT_EQ(readFile(kGridErrorsFile), c.errors) << c.what;
    }
}

// The files of the current folder are used only as regular files: a link
// named Errors.txt is not written through, a FIFO named kest12_opt.txt (or
// Errors.txt) is never waited for.
TEST_F(ResampleEngine, OptionsAndErrorsFilesThatAreNoRegularFilesAreLeftAlone) {
    // Every call uses fresh images and a grid step of 40, so with EVALUATE_ERROR set the engine
    // has deviations it wants to write.
    const auto run = [] {
        TestImage src(100, 2, 24), dst(100, 2, 24);
        TransformRequest request = makeRequest(src, dst, 6);
        request.fastTransform = 40;
        Columns columns{dst.record.width / 2.0 - 0.5, {}};
        TransformStep step{columnsStep, &columns};
        resampleImage(&request, &step, 0, 1);
        return request.success;
    };
    writeFile(kTransformOptionsFile, "EVALUATE_ERROR\n");
    writeFile("elsewhere.txt", "keep\n");
    // Were the link followed, the deviations would be appended to elsewhere.txt. The run itself
    // must still succeed, as the report is not part of its result.
    ASSERT_EQ(::symlink("elsewhere.txt", kGridErrorsFile), 0);
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(readFile("elsewhere.txt"), "keep\n");
    // Removes the link, not the file it names.
    ASSERT_EQ(std::remove(kGridErrorsFile), 0);

    // Opening a FIFO that nobody reads normally blocks a writer, so a wait here would hang the
    // test instead of failing it.
    ASSERT_EQ(::mkfifo(kGridErrorsFile, 0600), 0);
    EXPECT_EQ(run(), 1);
    ASSERT_EQ(std::remove(kGridErrorsFile), 0);

    ASSERT_EQ(std::remove(kTransformOptionsFile), 0);
    // The same for reading: an ordinary open would wait for a writer. The reader is called
    // directly first, then through a whole run.
    ASSERT_EQ(::mkfifo(kTransformOptionsFile, 0600), 0);
    int32_t gridStep = 0;
    bool evaluate = false;
    readTransformOptions(&gridStep, &evaluate);
    EXPECT_EQ(gridStep, 0);
    EXPECT_EQ(run(), 1);
}

// The engine reads and writes no file: the front end's EngineFiles give the
// options at the start of each plain run and take the grid deviations at its
// end; without them an options file in the folder changes nothing.
TEST_F(ResampleEngine, TransformOptionsComeFromTheFrontEnd) {
    writeFile(kTransformOptionsFile, "FAST_TRANSFORM\nEVALUATE_ERROR\n");
    std::remove(kGridErrorsFile);
    TestImage src(100, 6, 24), dst(100, 6, 24);
    dst.record.selection = PixelRect{2, 4, 0, 100};
    Columns columns{dst.record.width / 2.0 - 0.5, {}};
    TransformStep step{columnsStep, &columns};

    TransformRequest request = makeRequest(src, dst, 6);
    // Without this object the step stays at the request's 0, although the file on disk asks for a
    // grid.
    request.engineFiles = nullptr;
    resampleImage(&request, &step, 0, 1);
    EXPECT_EQ(request.success, 1);
    EXPECT_EQ(columns.calls, 2 * 100) << "exact: the file was not read";
    EXPECT_EQ(readFile(kGridErrorsFile), "") << "nothing written";

    struct Seen {
        // The starting values are the opposite of what is expected (40 and false), so a callback
        // that is never called cannot pass.
        int32_t stepGiven = -1;
        bool evaluateGiven = true;
        int reads = 0;
        std::vector<std::string> deviations;
    } seen;
    EngineFiles files;
    // Receives the request's step and may replace it: 40 comes in, 6 goes out, and the calls
    // counted below follow the 6. The lambda refers to seen, which therefore has to outlive the
    // run.
    files.readOptions = [&](int32_t* gridStep, bool* evaluate) {
        seen.stepGiven = *gridStep;
        seen.evaluateGiven = *evaluate;
        ++seen.reads;
        *gridStep = 6;
        *evaluate = true;
    };
    files.gridDeviations = [&](double dx, double dy, int32_t firstRow) {
        seen.deviations.push_back(std::to_string(dx) + " " + std::to_string(dy) + " " +
                                  std::to_string(firstRow));
    };
    request = makeRequest(src, dst, 6);
    request.fastTransform = 40;
    request.engineFiles = &files;
    // The counter still holds the 200 calls of the first run.
    columns.calls = test::CallCount();
    auto outcome = runPlainEngine(&request, &step, 0, 1);
    EXPECT_TRUE(outcome.has_value());
    EXPECT_EQ(request.success, 1);
    EXPECT_EQ(seen.reads, 1);
    EXPECT_EQ(seen.stepGiven, 40);
    EXPECT_FALSE(seen.evaluateGiven);
    // Two selected rows at 36 grid points and 100 exact points each, 272 calls.
    EXPECT_EQ(columns.calls, 2 * (36 + 100)) << "step 6, evaluated";
    // A single entry: the deviations are handed over once per run, not once per row, together with
    // the first row of the selection.
    EXPECT_EQ(seen.deviations, std::vector<std::string>{"0.000000 0.000000 2"});
    EXPECT_EQ(readFile(kGridErrorsFile), "");

    // The anti-aliased engine asks for no options.
    request = makeRequest(src, dst, 9);
    request.engineFiles = &files;
    outcome = runTransform(&request, &step, &step, 0, 1);
    EXPECT_TRUE(outcome.has_value());
    // Still the one read of the plain run before; interpolator 9 takes the other engine.
    EXPECT_EQ(seen.reads, 1);
}

// The value-returning entries return the messages that the classic ones
// show, and show none themselves.
TEST_F(ResampleEngine, OutcomesAreValuesWithTheMessagesTheClassicEntriesShow) {
    struct Case {
        int32_t bits;
        int32_t interpolator;
        ErrorCode code;
        const char* message;
    };
    // clang-format off
    const Case cases[] = {
        {16, 0,  ErrorCode::invalid, "Unsupported Pixel Size: 16"},
        {24, -1, ErrorCode::invalid, "Invalid Interpolator selected"},
        {16, 9,  ErrorCode::invalid, "Unsupported Pixel Size: 16"},
        {24, 99, ErrorCode::invalid, "Invalid Antialiased Interpolator selected"},
    };
    // clang-format on
    for (const Case& c : cases) {
        TestImage src(2, 2, c.bits), dst(2, 2, c.bits);
        TransformRequest request = makeRequest(src, dst, c.interpolator);
        TransformStep step{identity, nullptr};
        Captured captured;
        // Returns the error as a value. The recorder has to be still empty at this point, and only
        // reportOutcome turns the error into a shown message.
        const auto outcome = runTransform(&request, &step, &step, 0, 1);
        ASSERT_FALSE(outcome.has_value()) << c.message;
        EXPECT_EQ(outcome.error().code, c.code) << c.message;
        EXPECT_EQ(outcome.error().message, c.message);
        EXPECT_EQ(request.success, 0);
        EXPECT_TRUE(captured.messages.empty()) << c.message;
        reportOutcome(outcome);
        EXPECT_EQ(captured.messages, std::vector<std::string>{c.message});
    }
    // A cancel is an outcome without a message.
    TestImage src(4, 4, 24), dst(4, 4, 24);
    TransformRequest request = makeRequest(src, dst, 2);
    request.mode = kModeShowProgress;
    TransformStep step{identity, nullptr};
    // Again 0 to the row report alone. This recorder is separate from those in the loop, so the
    // final list holds just the two lines of the gamma failure.
    Captured captured([](int32_t command, const char*) { return command == 1 ? 0 : 1; });
    const auto cancelled = runPlainEngine(&request, &step, 0, 1);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().code, ErrorCode::cancelled);
    reportOutcome(cancelled);
    EXPECT_TRUE(captured.messages.empty());
    // The gamma failure's two lines come out as two messages, in order.
    reportOutcome(gammaFailure(Error{ErrorCode::noMemory, kGammaNoMemory}));
    EXPECT_EQ(captured.messages,
              (std::vector<std::string>{"Not enough memory",
                                        "Could not set up lookup table for Gamma Correction"}));
}

// Evaluating the grid, an exact point that is not a number (where the grid
// interpolated a valid one) is cleared rather than sampled.
struct NanAtColumn {
    double x;  // centred x of the column that maps to NaN
};
// Returns 1 even for the NaN, so the engine has to notice it in the value. Comparing with == is
// exact here, because centred columns such as 7 - 19.5 = -12.5 have no rounding in a double.
int32_t nanAtColumn(double x, double y, double* ox, double* oy, void* p) {
    const bool bad = x == static_cast<NanAtColumn*>(p)->x;
    *ox = bad ? std::numeric_limits<double>::quiet_NaN() : x;
    *oy = y;
    return 1;
}

TEST_F(ResampleEngine, EvaluatedPointThatIsNotANumberIsCleared) {
    writeFile(kTransformOptionsFile, "FAST_TRANSFORM\nEVALUATE_ERROR\n");
    // Point 40 maps to 20.5 + 20 = 40.5, below the width of 41. Column 7 is no grid point (those
    // are 0, 20 and 40), so the grid sees no NaN and it appears only in the exact evaluation.
    TestImage src(41, 1, 24), dst(40, 1, 24);  // point 40 lies inside: 1 .. 39 interpolated
    src.fill(80);
    dst.fill(0xEE);
    TransformRequest request = makeRequest(src, dst, 3);
    NanAtColumn nan{7 - 19.5};
    TransformStep step{nanAtColumn, &nan};
    resampleImage(&request, &step, 0, 1);
    EXPECT_EQ(request.success, 1);
    for (int c = 0; c < 40; ++c) EXPECT_EQ(dst.pixel(c, 0)[0], c == 7 ? 0 : 80) << c;
    // The NaN does not enter the largest deviation, which stays 0.
    EXPECT_EQ(readFile(kGridErrorsFile), "0.000000  0\n0.000000\n");
}

// Evaluating the grid, the grid alone says inside: an exact point beyond the
// source edge where the grid interpolated one inside is sampled there (the
// window clamped to the edge) and its deviation counts.
struct FarAtColumn {
    double x;   // centred x of the column that maps elsewhere
    // Given relative to the source centre of 19.5, so column 46 is stored as 26.5.
    double to;  // centred source x it maps to
};
int32_t farAtColumn(double x, double y, double* ox, double* oy, void* p) {
    const auto* f = static_cast<FarAtColumn*>(p);
    *ox = x == f->x ? f->to : x;
    *oy = y;
    return 1;
}

// Source and destination 40 wide: grid point 40 lies outside, so 1 .. 19 are
// interpolated and 21 .. 39 computed; column 7 is interpolated at 7.
TEST_F(ResampleEngine, EvaluatedPointBeyondTheEdgeIsSampledWhereTheGridIsInside) {
    writeFile(kTransformOptionsFile, "FAST_TRANSFORM\nEVALUATE_ERROR\n");
    struct Case {
        double to;            // source column that column 7 maps to
        unsigned char value;  // what column 7 gets
        const char* errors;
    };
    // clang-format off
    const Case cases[] = {
        {46.0, 200, "39.000000  0\n0.000000\n"},                   // clamped to column 39
        {-9.0, 10,  "16.000000  0\n0.000000\n"},                   // clamped to column 0
        {4e12, 200, "3999999999993.000000  0\n0.000000\n"},        // far beyond: still the edge
    };
    // clang-format on
    for (const Case& c : cases) {
        // The engine appends, so the lines of the case before would otherwise stay in front.
        std::remove(kGridErrorsFile);
        TestImage src(40, 1, 24), dst(40, 1, 24);
        src.fill(80);
        // The two edge pixels differ from the 80 between them, so the value of column 7 tells
        // which edge it was clamped to.
        src.pixel(0, 0)[0] = 10;
        src.pixel(39, 0)[0] = 200;
        TransformRequest request = makeRequest(src, dst, 6);
        // The deviation is the distance between the exact and the interpolated column: 46 - 7 =
        // 39, and 7 - (-9) = 16. The third case lies beyond the range of a 32-bit integer and must
        // still end at the last column.
        FarAtColumn far{7 - 19.5, c.to - 19.5};
        TransformStep step{farAtColumn, &far};
        resampleImage(&request, &step, 0, 1);
        EXPECT_EQ(request.success, 1);
        std::vector<unsigned char> expected = src.copy();
        // Only the first byte changes, since the edge pixels differ from the others in that sample
        // alone.
        expected[7 * 3] = c.value;
        EXPECT_EQ(dst.copy(), expected) << c.to;
        EXPECT_EQ(readFile(kGridErrorsFile), c.errors) << c.to;
    }
}

// Bilinear half way between 0 and 200: gamma 2.2 averages in linear light,
// 255 (0.5 (200/255)^2.2)^(1/2.2) = 145.9 through the 16-times oversampled
// inverse table -> 146; a Lab source always uses gamma 1.0 -> 100.
TEST_F(ResampleEngine, GammaAndLabSources) {
    for (const auto& [dataFormat, expected] : {std::pair{0, 146}, std::pair{1, 100}}) {
        TestImage src(2, 1, 24), dst(1, 1, 24);
        src.pixel(1, 0)[0] = 200;
        src.record.dataFormat = dataFormat;
        TransformRequest request = makeRequest(src, dst, 5);
        request.gamma = 2.2;
        // The centre of a source two pixels wide is x = 0.5, so both pixels weigh one half.
        FixedPoint point{0.0, 0.0};
        TransformStep step{fixedPoint, &point};
        transformImage(&request, &step, nullptr, 0, 1);
        EXPECT_EQ(request.success, 1);
        EXPECT_EQ(dst.bytes()[0], expected) << dataFormat;
    }
}

// Channel mode 2 on 32 bits: inside pixels get byte 2 and alpha 255, outside
// pixels only lose byte 2.
TEST_F(ResampleEngine, ChannelModeTwoOnThirtyTwoBits) {
    TestImage src(2, 1, 32), dst(2, 1, 32);
    const unsigned char pixels[8] = {255, 11, 22, 33, 255, 44, 55, 66};
    std::memcpy(src.bytes(), pixels, 8);
    // Neither 0 nor 255, so bytes the channel mode must leave alone can be recognised.
    dst.fill(9);
    TransformRequest request = makeRequest(src, dst, 6);
    Columns columns{0.5, {1}};
    TransformStep step{columnsStep, &columns};
    resampleImage(&request, &step, 2, 1);
    EXPECT_EQ(request.success, 1);
    // The first pixel takes 22 and an alpha of 255 and keeps 9 in the other two colours. The
    // second, whose step fails, gets 0 in byte 2 and even keeps its alpha of 9.
    EXPECT_EQ(dst.copy(), (std::vector<unsigned char>{255, 9, 22, 9, 9, 9, 0, 9}));
}

TEST_F(ResampleEngine, AlphaMaskAtHalfScaleOnSixtyFourBits) {
    TestImage src(2, 1, 64), dst(2, 1, 64);
    // Alpha comes first in each pixel. The two values lie on either side of the mask's limit:
    // 32767 clears the pixel with its colours, 32768 becomes 65535 and leaves the colours as they
    // are.
    const uint16_t samples[8] = {32767, 100, 200, 300, 32768, 400, 500, 600};
    std::memcpy(src.bytes(), samples, sizeof samples);
    dst.fill(0xEE);
    TransformRequest request = makeRequest(src, dst, 6);
    request.mode = kModeAlphaMask;
    TransformStep step{identity, nullptr};
    resampleImage(&request, &step, 0, 1);
    EXPECT_EQ(request.success, 1);
    uint16_t out[8];
    std::memcpy(out, dst.bytes(), sizeof out);
    const uint16_t expected[8] = {0, 0, 0, 0, 65535, 400, 500, 600};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], expected[i]) << i;
}

TEST_F(ResampleEngine, ProgressCaptions) {
    struct Case {
        int32_t channelMode;
        // Format 1 names the channels of a Lab image, 0 those of an RGB one; with channel mode 0
        // the caption is the same for each format listed.
        int32_t dataFormat;
        const char* caption;
    };
    // clang-format off
    const Case cases[] = {
        {0, 0, "Converting Image #7"},        {0, 1, "Converting Image #7"},
        {1, 0, "Red Channel 2.9.15 "},        {1, 1, "Lightness"},
        {2, 0, "Green Channel 2.9.15 "},      {2, 1, "Color A"},
        {3, 0, "Blue Channel 2.9.15 "},       {3, 1, "Color B"},
        {4, 0, "Red/Grn Channels 2.9.15 "},   {4, 1, "Unsupported!!"},
        {5, 0, "Red/Blue Channels 2.9.15 "},  {5, 1, "Unsupported!!"},
        {6, 0, "Grn/Blue Channels 2.9.15 "},  {6, 1, "Unsupported!!"},
        {7, 0, "Something is wrong here"},    {-1, 1, "Something is wrong here"},
        {2, 2, ""},                           {0, 2, "Converting Image #7"},
    };
    // clang-format on
    for (const Case& c : cases) {
        TestImage src(1, 1, 24), dst(1, 1, 24);
        src.record.dataFormat = c.dataFormat;
        TransformRequest request = makeRequest(src, dst, 6);
        request.mode = kModeShowProgress;
        TransformStep step{identity, nullptr};
        Captured captured;
        // The 7 is the image number that appears in the "Converting Image" caption.
        resampleImage(&request, &step, c.channelMode, 7);
        ASSERT_FALSE(captured.progress.empty());
        EXPECT_EQ(captured.progress[0], std::make_pair(0, std::string(c.caption)));
    }
}

TEST_F(ResampleEngine, ProgressEveryFiftiethOfTheRows) {
    struct Case {
        int32_t height;
        uint32_t mode;
        int reports;
        // Command 1 carries a percentage; without the progress flag the engine calls at the same
        // rows with command 3 and an empty text.
        int command;
        // Percentages are cut off, not rounded: row 2 of 120 is 1.67 and gives "1", row 6 of 7 is
        // 85.7 and gives "85".
        const char* first;
        const char* last;
    };
    // clang-format off
    const Case cases[] = {
        {100, kModeShowProgress, 50, 1, "1", "99"},   // every 2 rows, at rows 1, 3, ..., 99
        {120, kModeShowProgress, 40, 1, "1", "99"},   // every 3 rows, at rows 2, 5, ..., 119
        {7,   kModeShowProgress, 7,  1, "0", "85"},   // every row
        {7,   0,                 7,  3, "",  ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        TestImage src(1, 1, 24), dst(1, c.height, 24);
        TransformRequest request = makeRequest(src, dst, 6);
        request.mode = c.mode;
        TransformStep step{identity, nullptr};
        Captured captured;
        resampleImage(&request, &step, 0, 1);
        std::vector<std::string> texts;
        for (const auto& [command, text] : captured.progress) {
            // Leaves out the caption, which is not one of the row reports counted here.
            if (command == 0) continue;
            EXPECT_EQ(command, c.command);
            texts.push_back(text);
        }
        // Stops the test on a wrong count, because front and back below must not be called on an
        // empty list.
        ASSERT_EQ(static_cast<int>(texts.size()), c.reports) << c.height;
        EXPECT_EQ(texts.front(), c.first);
        EXPECT_EQ(texts.back(), c.last);
    }
}

// The source is never written (no pixel of it is copied over another).
TEST_F(ResampleEngine, SourceStaysUntouched) {
    TestImage src(3, 3, 32), dst(3, 3, 32);
    // The bytes run from 1 to 246 without a repeat, so any pixel copied over another changes the
    // source. Alphas start at 1, almost transparent, so not every pixel is opaque.
    for (int i = 0; i < 36; ++i) src.bytes()[i] = static_cast<unsigned char>(i * 7 + 1);
    const std::vector<unsigned char> before = src.copy();
    TransformRequest request = makeRequest(src, dst, 0);
    TransformStep step{identity, nullptr};
    resampleImage(&request, &step, 0, 1);
    EXPECT_EQ(request.success, 1);
    EXPECT_EQ(src.copy(), before);
}

}  // namespace
}  // namespace kv
