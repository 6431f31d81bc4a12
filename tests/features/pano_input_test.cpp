// kvfilters pano and find-points on the inputs people give them: bad ones
// (one image, duplicates, an image that overlaps nothing, no or absurd EXIF,
// a featureless sky, mixed depths, fisheyes too wide to insert) get a clear
// message and never a wrong panorama reported as done; mixed lenses, 16 bits,
// low contrast, --crop and the projection chosen; find-points adds only "c"
// lines.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../apps/cli_test_support.h"
#include "kvfilters/core/threads.h"
#include "kvfilters/features/point_finder.h"
#include "commands/pano_plan.h"
#include "pano_truth.h"

namespace kv::test {
namespace {

using cli::test::runProgram;
using cli::test::RunResult;
using cli::test::TempFolder;

// The grid set, written once for the whole program.
class PanoInput : public testing::Test {
  protected:
    // Runs once before the first test. Without the photos it leaves all three pointers null, and
    // SetUp then skips each test before they are dereferenced. viewSets() has to hold a set named
    // "grid", because *set_ is read right after the loop.
    static void SetUpTestSuite() {
        if (!havePhotos()) return;
        folder_ = new TempFolder;
        for (ViewSet& s : viewSets())
            if (std::string(s.name) == "grid") set_ = new ViewSet(std::move(s));
        paths_ = new std::vector<std::string>(writeSet(photoSphere(4096), *set_, folder_->root()));
    }
    // Deleting a null pointer does nothing, so this also holds when the photos were absent and
    // nothing was created.
    static void TearDownTestSuite() {
        delete paths_;
        delete set_;
        delete folder_;
    }
    // A skip or a failed assertion here keeps the test body from running. The bodies rely on that:
    // they use set_ and folder_ without a null check and index the views 0 to 5 without a range
    // check.
    void SetUp() override {
        if (!havePhotos()) GTEST_SKIP() << "plasma-workspace-wallpapers is not installed";
        ASSERT_EQ(paths_->size(), 6u);
    }

    // Gives the path of the written file, not the picture. k must be 0 to 5, as operator[] does
    // not check it. Being static, it can be called from a lambda that captures nothing.
    static const std::string& view(int k) { return (*paths_)[std::size_t(k)]; }
    static std::string path(const std::string& name) { return folder_->path(name); }
    // A view of the set (k) or of its own, rendered as given and written with exif.
    static std::string write(const std::string& name, const View& v,
                             const std::vector<unsigned char>& exif,
                             SampleType type = SampleType::u8) {
        const std::string p = path(name);
        // EXPECT rather than ASSERT, since a fatal assertion returns without a value and does not
        // compile in a function that returns a string.
        EXPECT_TRUE(writeView(p, renderSetView(photoSphere(4096), v, type), exif));
        return p;
    }

    // Shared by all tests of the suite, so the six views are rendered only once. The tests also
    // share one folder: a new file needs a name that no other test counts on being absent.
    static TempFolder* folder_;
    static ViewSet* set_;
    static std::vector<std::string>* paths_;
};

TempFolder* PanoInput::folder_ = nullptr;
ViewSet* PanoInput::set_ = nullptr;
std::vector<std::string>* PanoInput::paths_ = nullptr;

// The output path comes first in args, before options and images. args is a copy, so callers can
// go on using their own vector, for instance its first element as the output path or its last as
// an image path.
RunResult pano(std::vector<std::string> args) {
    args.insert(args.begin(), {"pano", "-q"});
    return runProgram(args);
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(PanoInput, BadInputsAreNamedAndNoWrongPanoramaIsMade) {
    const View& first = set_->views[0];
    // These four files show the same picture, view 2, and differ only in their EXIF, so a
    // different message can come only from the metadata. In focalExif the first number is the
    // focal length in mm and the second its 35 mm equivalent.
    const std::string noExif = write("noexif.jpg", set_->views[2], {});
    const std::string zero = write("zero.jpg", set_->views[2], focalExif(0.0, 0));
    const std::string absurd = write("absurd.jpg", set_->views[2], focalExif(44.0, 9000));
    const std::string no35 = write("no35.jpg", set_->views[2], focalExif(44.0, 0));
    View wide{FisheyeCamera{0, 0, 0, 190.0, 300, 300, false, 95.0}};
    const std::string circle = write("circle.jpg", wide, focalExif(6.0, 9));
    // The same view as view(0) but in 16 bits. Its case pairs it with view(1), so the two pictures
    // are different views and the sample depth is what is left to object to.
    const std::string deep = write("deep.tif", first, viewExif(first, 1.5), SampleType::u16);
    // clang-format off
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        std::vector<std::string> messages;
    };
    // Each case needs an otherwise acceptable partner, or another message could come first.
    // circle.jpg is given twice to make two images, and the text expected is the limit on inserts,
    // not the one about too few images.
    const Case cases[] = {
        {"one image", {view(0)}, 2, {"a panorama needs two images or more"}},
        {"no EXIF", {view(0), view(1), noExif}, 2,
         {"noexif.jpg' has no focal length in its EXIF: give its horizontal field of view with --hfov"}},
        {"focal length 0", {view(0), zero}, 2, {"its EXIF focal length is 0 mm, which no lens has"}},
        {"absurd 35 mm equivalent", {view(0), absurd}, 2,
         {"35 mm equivalent focal length is 9000 mm, which no lens has"}},
        {"no 35 mm equivalent", {view(0), no35}, 2, {"gives no 35 mm equivalent"}},
        {"circular fisheye wider than inserts go", {"--lens-type", "fisheye-circular", circle, circle}, 2,
         {"cannot be inserted (at most 179 degrees one way)"}},
        {"8 and 16 bits mixed", {view(1), deep}, 2, {"its samples are 16-bit, those of"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases use the same output name, and nothing deletes it between them. Once one case
        // writes the file, the existence check fails for that case and for those after it.
        const std::string out = path("bad.png");
        std::vector<std::string> args = {out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult run = pano(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        for (const std::string& m : c.messages) EXPECT_TRUE(has(run.err, m)) << run.err;
        EXPECT_FALSE(cli::test::fileExists(out));
    }
    // With --hfov the image without EXIF joins.
    const RunResult given = pano({path("hfov.png"), "--hfov", "30", view(0), view(1), noExif});
    EXPECT_EQ(given.exitCode, 0) << given.err;
    EXPECT_TRUE(has(given.out, "3 of 3 images joined"));
}

TEST_F(PanoInput, LeftOutImagesAreNamedAndTheRestJoins) {
    // The same bytes under another path. Together with view(1) given twice below, this covers both
    // kinds of duplicate: a repeated path and a repeated picture, each with its own message.
    const std::string copy = path("copy.jpg");
    cli::test::writeFile(copy, cli::test::readFile(view(1)));
    // A view of the sky far from the others, and one without any detail.
    const std::string elsewhere =
        write("elsewhere.jpg", View{Camera{90, -60, 0, 30, 0, 0, 0, 360, 240}},
              viewExif(set_->views[0], 1.5));
    const std::string sky = path("sky.jpg");
    {
        // The brightness rises by one level every 8 rows and is constant along a row, which leaves
        // no corners to match. The largest value is 120 + 239 / 8 + 2 * 20 = 189, so nothing wraps
        // in 8 bits.
        Image plain = *Image::make(360, 240, 3, SampleType::u8);
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 360; ++x)
                for (int c = 0; c < 3; ++c) plain.row(y)[x * 3 + c] = uint8_t(120 + y / 8 + c * 20);
        ASSERT_TRUE(writeView(sky, plain, viewExif(set_->views[0], 1.5)));
    }
    const std::string out = path("left.png");
    // Eight paths are given. The repeated view(1) is dropped before counting, which leaves 7
    // images; copy, elsewhere and sky are then left out, so 4 of 7 join.
    const RunResult run =
        pano({out, view(0), view(1), view(1), copy, view(2), elsewhere, sky, view(3)});
    // Leaving images out is not an error as long as some join: the exit code stays 0 and the notes
    // appear on stderr even with -q.
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(has(run.err, "given again: it is used once")) << run.err;
    EXPECT_TRUE(has(run.err, "copy.jpg' shows the same view as")) << run.err;
    EXPECT_TRUE(has(run.err, "elsewhere.jpg' overlaps no other image")) << run.err;
    EXPECT_TRUE(has(run.err, "sky.jpg' has too little detail to join")) << run.err;
    EXPECT_TRUE(has(run.out, "4 of 7 images joined")) << run.out;
    EXPECT_TRUE(cli::test::fileExists(out));

    // None joined: exit 2, nothing written.
    const std::string none = path("none.png");
    const RunResult alone = pano({none, view(0), elsewhere, sky});
    EXPECT_EQ(alone.exitCode, 2);
    EXPECT_TRUE(has(alone.err, "no two of the images overlap")) << alone.err;
    EXPECT_FALSE(cli::test::fileExists(none));
}

TEST_F(PanoInput, LensesOfTwoCamerasAreFittedEachOnItsOwn) {
    // The lower row again through another camera: 480 x 320, 36 degrees.
    std::vector<std::string> args = {path("mixed.png"), "--script", path("mixed.txt"),
                                     view(0),           view(1),    view(2)};
    std::vector<View> other;
    for (int k = 3; k < 6; ++k) {
        // std::get throws if a view holds another camera type, so this needs the set to consist of
        // plain Camera views. Only size and field of view change; the directions stay, and with
        // them the overlap with the upper row.
        Camera cam = std::get<Camera>(set_->views[std::size_t(k)].camera);
        cam.width = 480;
        cam.height = 320;
        cam.hfov = 36.0;
        other.push_back(View{cam});
        args.push_back(write("other-" + std::to_string(k) + ".jpg", other.back(),
                             viewExif(other.back(), 1.0)));
    }
    const RunResult run = pano(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(has(run.err, "note: 2 lenses, each fitted on its own")) << run.err;
    const FittedScript fitted = readFitted(path("mixed.txt"));
    ASSERT_EQ(fitted.images.size(), 6u);
    // Both tolerances are half a percent of the field of view: 0.15 of 30 and 0.18 of 36 degrees.
    // One lens shared by all images could not meet both. The fitted images are looked up by the
    // path given on the command line, and args.back() is other-5.jpg.
    EXPECT_NEAR(fitted.images.at(view(0)).hfov, 30.0, 0.15);
    EXPECT_NEAR(fitted.images.at(args.back()).hfov, 36.0, 0.18);
}

TEST_F(PanoInput, SixteenBitsLowContrastCropAndTheChosenProjection) {
    // 16-bit views in, a 16-bit panorama out.
    std::vector<std::string> deep = {path("deep.tif")};
    for (int k = 0; k < 6; ++k)
        deep.push_back(write("deep-" + std::to_string(k) + ".tif", set_->views[std::size_t(k)],
                             viewExif(set_->views[std::size_t(k)], 1.5), SampleType::u16));
    const RunResult run16 = pano(deep);
    ASSERT_EQ(run16.exitCode, 0) << run16.err;
    cli::LoadedImage loaded;
    ASSERT_EQ(cli::readImage(deep[0].c_str(), &loaded), 0);
    // 64 bits are four channels of 16 bits; an 8-bit result with four channels would have 32.
    EXPECT_EQ(loaded.record.bitsPerPixel, 64);
    // A narrow set becomes a rectilinear panorama.
    EXPECT_TRUE(has(run16.out, "rectilinear panorama")) << run16.out;

    // Haze: the views at a seventh of their contrast still all join.
    std::vector<std::string> hazy = {path("hazy.png")};
    for (int k = 0; k < 6; ++k) {
        Image image = renderSetView(photoSphere(4096), set_->views[std::size_t(k)]);
        // Pulls each sample towards 110. Black becomes 94 and white 131, so no clamping is needed.
        // Going byte by byte is right only because these views are rendered as u8, with one byte
        // per sample.
        for (int y = 0; y < image.height(); ++y)
            for (std::size_t i = 0; i < image.rowBytes(); ++i)
                image.row(y)[i] = uint8_t(std::lround(110 + (image.row(y)[i] - 110) / 7.0));
        hazy.push_back(path("hazy-" + std::to_string(k) + ".jpg"));
        ASSERT_TRUE(writeView(hazy.back(), image, viewExif(set_->views[std::size_t(k)], 1.5)));
    }
    const RunResult low = pano(hazy);
    ASSERT_EQ(low.exitCode, 0) << low.err;
    EXPECT_TRUE(has(low.out, "6 of 6 images joined")) << low.out;

    // --crop: an equirectangular panorama cut to what is covered keeps its
    // place in the sphere.
    const std::string whole = path("whole.png"), cut = path("cut.png");
    // Both runs get the same projection and views, so --crop is the only difference between the
    // two files.
    std::vector<std::string> args = {"--projection", "equirect"};
    for (int k = 0; k < 6; ++k) args.push_back(view(k));
    std::vector<std::string> wholeArgs = {whole}, cutArgs = {cut, "--crop"};
    wholeArgs.insert(wholeArgs.end(), args.begin(), args.end());
    cutArgs.insert(cutArgs.end(), args.begin(), args.end());
    ASSERT_EQ(pano(wholeArgs).exitCode, 0);
    ASSERT_EQ(pano(cutArgs).exitCode, 0);
    cli::LoadedImage a, b;
    ASSERT_EQ(cli::readImage(whole.c_str(), &a), 0);
    ASSERT_EQ(cli::readImage(cut.c_str(), &b), 0);
    // The products are taken in double so that a large panorama cannot overflow an integer.
    EXPECT_LT(double(b.record.width) * b.record.height, double(a.record.width) * a.record.height);
    // The area read from the metadata says where the picture lies in the full sphere. An equal
    // fullWidth means that cropping did not rescale. The cut must also start no further left or up
    // than the whole and end no further right: with a whole of left 100 and width 800, a cut of
    // left 130 and width 700 ends at 830, within 900.
    cli::PanoramaArea wholeArea{}, cutArea{};
    ASSERT_TRUE(cli::panoramaAreaOf(a.meta, &wholeArea));
    ASSERT_TRUE(cli::panoramaAreaOf(b.meta, &cutArea));
    EXPECT_EQ(cutArea.fullWidth, wholeArea.fullWidth);
    EXPECT_EQ(cutArea.width, b.record.width);
    EXPECT_EQ(cutArea.height, b.record.height);
    EXPECT_GE(cutArea.left, wholeArea.left);
    EXPECT_GE(cutArea.top, wholeArea.top);
    EXPECT_LE(cutArea.left + cutArea.width, wholeArea.left + wholeArea.width);
}

TEST_F(PanoInput, SizeScaleAndFitAreTheUsersToChoose) {
    std::vector<std::string> views;
    for (int k = 0; k < 6; ++k) views.push_back(view(k));
    // Builds the command as output, options, views. Every call overwrites sized.png, so the size
    // is read back before returning. The checks are EXPECTs because the lambda returns a value.
    auto sizeOf = [&](std::vector<std::string> options) {
        const std::string out = path("sized.png");
        options.insert(options.begin(), out);
        options.insert(options.end(), views.begin(), views.end());
        const RunResult run = pano(options);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        cli::LoadedImage loaded;
        EXPECT_EQ(cli::readImage(out.c_str(), &loaded), 0);
        return std::make_pair(loaded.record.width, loaded.record.height);
    };
    const auto natural = sizeOf({});
    const auto half = sizeOf({"--scale", "0.5"});
    // Three pixels leave room for rounding the halved size, while --size below must be met
    // exactly.
    EXPECT_NEAR(half.first, natural.first / 2.0, 3.0);
    EXPECT_NEAR(half.second, natural.second / 2.0, 3.0);
    EXPECT_EQ(sizeOf({"--size", "700x300"}), std::make_pair(700, 300));
    const RunResult both =
        pano({path("x.png"), "--size", "700x300", "--scale", "2", view(0), view(1)});
    EXPECT_EQ(both.exitCode, 2);
    EXPECT_TRUE(has(both.err, "--size and --scale exclude each other")) << both.err;

    // --fit y,p,r keeps the lens as EXIF gives it.
    std::vector<std::string> args = {path("fit.png"), "--fit", "y,p,r", "--script",
                                     path("fit.txt")};
    args.insert(args.end(), views.begin(), views.end());
    ASSERT_EQ(pano(args).exitCode, 0);
    const FittedScript fitted = readFitted(path("fit.txt"));
    ASSERT_EQ(fitted.images.size(), 6u);
    // 43.2666 mm is the diagonal of a 36 x 24 mm frame. A 360 x 240 image has the same shape, so
    // its width corresponds to 36 mm, and a 67 mm lens gives 2 * atan(18 / 67), about 30.076
    // degrees. That is far enough from the true 30 for the 1e-6 tolerance to show that the lens
    // was not refined.
    const double exif = 2.0 * std::atan(0.5 * 43.2666 * 360 / std::hypot(360, 240) / 67.0) / kDeg;
    EXPECT_NEAR(fitted.images.at(view(3)).hfov, exif, 1e-6);
    const RunResult bad = pano({path("x.png"), "--fit", "y,q", view(0), view(1)});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_TRUE(has(bad.err, "--fit: expected a comma-separated list")) << bad.err;
}

// A plain TEST without the fixture, so it runs even where the photos are not installed.
TEST(PanoPlan, TheProjectionFollowsWhatIsCovered) {
    // clang-format off
    struct Case { cli::Coverage coverage; int32_t projection; };
    // The rows sit on and around the limits. 50 to -50 is exactly 100 degrees tall and still
    // rectilinear, while 60 to -55 is 115 and cylindrical. A top of 70 is 20 degrees from the
    // zenith. The last row is small enough for rectilinear, so the pole flag alone decides it.
    const Case cases[] = {
        {{ 80,  30, -30, false}, 0},   // narrow: rectilinear
        {{100,  50, -50, false}, 0},
        {{120,  30, -30, false}, 1},   // wide, not tall: cylindrical
        {{ 90,  60, -55, false}, 1},   // taller than 100 degrees
        {{150,  20, -20, false}, 4},   // from 150 degrees across: equirectangular
        {{ 60, 100, -60, false}, 4},   // from 150 degrees up and down
        {{ 60,  70,  20, false}, 4},   // within 25 degrees of the zenith
        {{ 40,  30,  10, true},  4},   // a pole inside an image
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.coverage.lonSpan << " x " << c.coverage.latTop << ".."
                                        << c.coverage.latBottom);
        EXPECT_EQ(cli::chosenProjection(c.coverage), c.projection);
    }
}

TEST_F(PanoInput, FindPointsAddsControlPointsAndNothingElse) {
    // A script with the views' true lenses and their directions a degree or
    // two off, as a photographer would start, and a report behind its end line.
    std::string script = "p f2 w2000 h1000 v360\n";
    int k = 0;
    for (const View& v : set_->views) {
        const Camera& cam = std::get<Camera>(v.camera);
        // Alternates between -1 and +1.5, so neighbours in the list are off by different amounts:
        // view 1 gets yaw +1.5, pitch -1.5 and roll +0.75. One common offset would leave the views
        // nearly right relative to each other.
        const double off = (k++ % 2 ? 1.5 : -1.0);
        script += "i w" + std::to_string(cam.width) + " h" + std::to_string(cam.height) + " f0 v" +
                  std::to_string(cam.hfov) + " y" + std::to_string(cam.yaw + off) + " p" +
                  std::to_string(cam.pitch - off) + " r" + std::to_string(cam.roll + off / 2) +
                  "\n";
    }
    // Image 0 has no variables and stays fixed as the anchor for the other five. The optimize run
    // at the end uses this line.
    script += "v y1 p1 r1 y2 p2 r2 y3 p3 r3 y4 p4 r4 y5 p5 r5\n*\n# a report\n";
    const std::string file = path("points.txt");
    cli::test::writeFile(file, script);
    std::vector<std::string> args = {"find-points", "-q", file};
    for (int k = 0; k < 6; ++k) args.push_back(view(k));
    const RunResult run = runProgram(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // With two rows of three views, 4 pairs are side by side, 3 one above the other and 4
    // diagonal, which makes 11. The other 4 of the 15 possible pairs are two columns apart.
    EXPECT_TRUE(has(run.out, "control points in 11 pairs added")) << run.out;
    const std::string after = cli::test::readFile(file);
    // The old lines stay as they were, the new ones stand before the "*".
    std::string others;
    int points = 0;
    std::size_t star = std::string::npos;
    // Splits the file into "c" lines, which are checked, and all others, which are put together
    // again in order. The result can then be compared with the original script as a whole.
    for (std::size_t start = 0; start < after.size();) {
        const std::size_t end = after.find('\n', start);
        const std::string line = after.substr(start, end - start);
        // rfind with position 0 looks only at the start of the line, so this is a test for the
        // prefix.
        if (line.rfind("c ", 0) == 0) {
            ++points;
            EXPECT_EQ(star, std::string::npos) << "a point behind the end line";
            // The point's two directions agree under the true poses.
            int i, j;
            double x0, y0, x1, y1;
            ASSERT_EQ(std::sscanf(line.c_str(), "c n%d N%d x%lf y%lf X%lf Y%lf", &i, &j, &x0, &y0,
                                  &x1, &y1),
                      6);
            Direction a, b;
            // Uses the true cameras of the set, not the shifted directions in the script, so a
            // point is judged by what it shows. At 360 pixels for 30 degrees, the 0.1 degree
            // allowed is about 1.2 pixels.
            ASSERT_TRUE(set_->views[std::size_t(i)].look(x0, y0, &a));
            ASSERT_TRUE(set_->views[std::size_t(j)].look(x1, y1, &b));
            EXPECT_LT(features::angleBetween(vectorOf(a), vectorOf(b)), 0.1 * kDeg) << line;
        } else {
            // Only whether star is still npos matters: from here on, a "c" line counts as
            // misplaced.
            if (line == "*") star = others.size();
            others += line + "\n";
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    EXPECT_GT(points, 100);
    EXPECT_EQ(others, script);
    // The script reads and optimizes as any other.
    const auto optimized = runProgram({"optimize", file});
    EXPECT_EQ(optimized.exitCode, 0) << optimized.err;
}

TEST_F(PanoInput, TheFinderGivesTheSameAtEveryThreadCount) {
    std::vector<features::Lens> lenses;
    for (const View& v : set_->views) lenses.push_back({v.width(), v.height(), 0, v.hfov()});
    // A file that cannot be read is passed on as a failure, so the finder can report it instead of
    // working on an empty image.
    auto load = [](int32_t k) -> Expected<Image> {
        cli::LoadedImage loaded;
        if (cli::readImage(view(k).c_str(), &loaded) != 0) return failure("unreadable");
        return imageFromRecord(loaded.record);
    };
    std::vector<std::vector<double>> results;
    for (int threads : {1, 3, 8}) {
        setThreadCount(threads);
        Expected<features::FoundPoints> found =
            features::findPoints(lenses, load, features::FinderOptions{});
        ASSERT_TRUE(found);
        std::vector<double> flat;
        for (const features::PairLink& link : found->links) {
            // Packs a pair into one number, for example 104 for images 1 and 4. This stays
            // unambiguous while the indices are below 100.
            flat.push_back(link.first * 100 + link.second);
            for (const features::PointPair& p : link.points)
                flat.insert(flat.end(), {p.x0, p.y0, p.x1, p.y1});
        }
        results.push_back(flat);
    }
    setThreadCount(0);
    // Vectors of doubles are compared without tolerance and in order, so pairs or points found in
    // another sequence fail as well as shifted coordinates.
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
}

}  // namespace
}  // namespace kv::test
