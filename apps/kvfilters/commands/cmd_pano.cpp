// kvfilters pano OUT IMAGE...: a panorama from photographs in one command. The
// images' lenses come from EXIF (or --hfov, --lens-type), control points
// from the point finder, poses and lenses from the fitting step, the
// panorama's projection and size from what the fitted images cover, and the
// pixels from the stitching step; --script keeps the fitted script.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "kvfilters/core/image_records.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/threads.h"
#include "commands/exif_lens.h"
#include "kvfilters/features/point_finder.h"
#include "kvfilters/geometry/projection_table.h"
#include "kvfilters/io/image_io.h"
#include "commands/insert_extract.h"
#include "kvfilters/platform/interrupt.h"
#include "console/job_progress.h"
#include "kvfilters/io/metadata.h"
#include "commands/pano_fit.h"
#include "commands/pano_plan.h"
#include "commands/pano_points.h"
#include "kvfilters/platform/text_file.h"
#include "kvfilters/script/error_function.h"
#include "kvfilters/script/results_writer.h"
#include "kvfilters/script/script_codes.h"
#include "kvfilters/script/script_parser.h"
#include "commands/stdout_to_stderr.h"
#include "commands/stitch_images.h"
#include "commands/tool_run.h"

namespace kv::cli {
namespace {

// Shares of the job's progress bar besides stitching.
constexpr double kFindWeight = 4.0;  // per image
constexpr double kFitWeight = 2.0;   // per image
constexpr double kWriteWeight = 4.0;

struct TextDeleter {
    // The text freed here comes from strdup, which allocates with malloc, so it has to go back
    // through free and not delete.
    void operator()(char* text) const { std::free(text); }
};

// The variables that --fit names: per image y, p, r; per lens v, a, b, c, d, e.
struct FitChoice {
    // Both arrays are indexed by a letter's position in kImageVariables and kLensVariables. The
    // defaults are what a run without --fit may vary: y, p, r for images and v, a, b, c for
    // lenses, with d and e off.
    bool perImage[3] = {true, true, true};
    bool perLens[6] = {true, true, true, true, false, false};
};

// A letter's position is its index in FitChoice, for parseFit and projectScript alike. Reordering
// a string without its array would fit the wrong variable.
constexpr const char kImageVariables[] = "ypr";
constexpr const char kLensVariables[] = "vabcde";

bool parseFit(const Arguments& args, FitChoice* choice) {
    const char* text = args.value("fit");
    if (!text) return true;
    // The list is collected in a local copy and handed over after the last word has passed, so a
    // bad list leaves *choice as it was.
    FitChoice parsed;
    std::fill(std::begin(parsed.perImage), std::end(parsed.perImage), false);
    std::fill(std::begin(parsed.perLens), std::end(parsed.perLens), false);
    std::string word;
    // The added comma lets the last word end in the same branch as the others: "y,v" is read as
    // "y,v,". An empty word, as in "y,,v" or after a trailing comma, is refused like an unknown
    // letter.
    const std::string all = std::string(text) + ",";
    for (char c : all) {
        if (c != ',') {
            word += c;
            continue;
        }
        const char* inImage = word.size() == 1 ? std::strchr(kImageVariables, word[0]) : nullptr;
        const char* inLens = word.size() == 1 ? std::strchr(kLensVariables, word[0]) : nullptr;
        // strchr also matches the terminating zero of the string it searches, so the test of
        // word[0] keeps a zero character from counting as a variable.
        if (inImage && word[0])
            parsed.perImage[inImage - kImageVariables] = true;
        else if (inLens && word[0])
            parsed.perLens[inLens - kLensVariables] = true;
        else {
            reportBadValue("--fit",
                           "a comma-separated list of y, p, r (per image) and v, a, b, c, d, e "
                           "(per lens)",
                           text);
            return false;
        }
        word.clear();
    }
    *choice = parsed;
    return true;
}

// The script text of a project: the panorama, the images with their lens
// shared by links within a lens group, the variables to fit (the anchor's
// pose stays), and the control points.
std::string projectScript(const std::vector<PanoInput>& inputs, const std::vector<int32_t>& order,
                          const ImageRecord* fitted, const std::vector<int32_t>& anchorOf,
                          int32_t anchor, const FitChoice& fit, const ImageRecord& pano,
                          const std::vector<ScriptPoint>& points) {
    std::string text = "# kvfilters pano\n";
    char line[1024];
    std::snprintf(line, sizeof line, "p f%d w%d h%d v%.10g n\"%s\"\n",
                  panoramaCodeOfProjection(pano.format), pano.width, pano.height, pano.hfov,
                  pano.name);
    text += line;
    text += "m i2\n";
    // Filled in the first loop and read in the second, where an image that is its own head gets
    // the lens variables.
    std::vector<int32_t> head(order.size(), -1);  // script number of each image's lens head
    for (std::size_t s = 0; s < order.size(); ++s) {
        const PanoInput& in = inputs[std::size_t(order[s])];
        const ImageRecord& image = fitted[s];
        const int32_t first = anchorOf[s];
        head[s] = first;
        std::string lens;
        const CorrectPrefs& c = image.correction;
        // An image that is not the head of its lens group links to the head's script number
        // instead of carrying values. With anchorOf {0, 0, 2}, image 1 gets "v=0 a=0 b=0 c=0"
        // while images 0 and 2 write their own numbers.
        if (first != int32_t(s)) {
            std::snprintf(line, sizeof line, "v=%d a=%d b=%d c=%d", first, first, first, first);
            lens = line;
            if (fit.perLens[4]) lens += " d=" + std::to_string(first);
            if (fit.perLens[5]) lens += " e=" + std::to_string(first);
        } else {
            // The coefficients are stored in rising order, so a, b and c come from indices 3, 2
            // and 1. Without radial correction they are written as 0, which still gives the links
            // of the other images something to point at.
            std::snprintf(line, sizeof line, "v%.10g a%.10g b%.10g c%.10g", image.hfov,
                          c.radial ? c.radial_params[0][3] : 0.0,
                          c.radial ? c.radial_params[0][2] : 0.0,
                          c.radial ? c.radial_params[0][1] : 0.0);
            lens = line;
            // d and e are written just when they are to be fitted, on heads as values and on the
            // other images as links, so both branches have to test the same flags.
            if (fit.perLens[4]) lens += " d" + std::to_string(c.horizontal_params[0]);
            if (fit.perLens[5]) lens += " e" + std::to_string(c.vertical_params[0]);
        }
        std::string name;
        // A quote in the path would end the n field early, and a long path could overrun the line
        // buffer. Such an image goes without a name; its place in the script still identifies it.
        if (in.path.size() < 250 && in.path.find('"') == std::string::npos)
            name = " n\"" + in.path + "\"";
        std::snprintf(line, sizeof line, "i w%d h%d f%d %s y%.10g p%.10g r%.10g%s\n", in.width,
                      in.height, imageCodeOfProjection(in.lens.format), lens.c_str(), image.yaw,
                      image.pitch, image.roll, name.c_str());
        text += line;
    }
    for (std::size_t s = 0; s < order.size(); ++s) {
        std::string variables;
        // Turning all images together leaves the distances between matched points unchanged, so
        // one pose has to stand still for the others to be determined.
        if (int32_t(s) != anchor)
            for (int v = 0; v < 3; ++v)
                if (fit.perImage[v])
                    variables += std::string(" ") + kImageVariables[v] + std::to_string(s);
        // Lens variables are listed for heads alone, since linked images follow their head. The
        // anchor can be a head too: its pose is fixed, but its lens is still fitted.
        if (head[s] == int32_t(s))
            for (int v = 0; v < 6; ++v)
                if (fit.perLens[v])
                    variables += std::string(" ") + kLensVariables[v] + std::to_string(s);
        // The anchor, when it heads no lens, has nothing to fit and gets no line, as does an image
        // whose variables were all left out of --fit.
        if (!variables.empty()) text += "v" + variables + "\n";
    }
    // n and N are script image numbers, that is positions in order, not indices into inputs.
    for (const ScriptPoint& p : points) {
        std::snprintf(line, sizeof line, "c n%d N%d x%.4f y%.4f X%.4f Y%.4f t0\n", p.first,
                      p.second, p.x0, p.y0, p.x1, p.y1);
        text += line;
    }
    return text;
}

// A project read from script text (the script reader's image count goes to
// stderr); the project owns its arrays.
struct Project {
    // Zeroed at the start because the destructor releases it even when read() failed or was not
    // called.
    ProjectData data{};
    std::unique_ptr<char, TextDeleter> text;
    ~Project() {
        // The active project is a pointer shared across the program, so it is cleared before the
        // data it points to is released. A project that is not the active one leaves it alone.
        if (activeProject() == &data) setActiveProject(nullptr);
        releaseProject(&data);
    }
    bool read(const std::string& script) {
        // The reader takes a writable buffer, so it gets a copy of the script. The copy lives as
        // long as the project.
        text.reset(strdup(script.c_str()));
        if (!text) return false;
        StdoutDropped quiet;
        return readScript(text.get(), &data) == 0;
    }
};

// The covered part of an image with alpha first: the box of pixels whose
// alpha is not 0 (empty when none is).
PixelRect coveredBox(const ImageRecord& image) {
    // The box starts inside out, in the order top, bottom, left, right, so the first covered pixel
    // sets all four sides. Bottom and right are exclusive: one covered pixel at x 5, y 3 gives top
    // 3, bottom 4, left 5, right 6. With no covered pixel right stays at 0, which callers must
    // test for before using the box.
    PixelRect box{image.height, 0, image.width, 0};
    // Four samples make a pixel, so 32 bits per pixel give 1 byte a sample and 64 give 2.
    const int bytes = image.bitsPerPixel / 32;  // 1 for 8-bit, 2 for 16-bit samples
    const unsigned char* pixels = *image.data;
    for (int32_t y = 0; y < image.height; ++y) {
        const unsigned char* row = pixels + std::size_t(image.bytesPerLine) * y;
        for (int32_t x = 0; x < image.width; ++x) {
            const unsigned char* p = row + std::size_t(x) * 4 * bytes;
            // A 16-bit alpha counts as covered when either byte is set, which makes the test
            // independent of byte order and keeps values such as 1 or 256 from passing for 0.
            const bool covered = bytes == 1 ? p[0] != 0 : (p[0] | p[1]) != 0;
            if (!covered) continue;
            box.top = std::min(box.top, y);
            box.bottom = std::max(box.bottom, y + 1);
            box.left = std::min(box.left, x);
            box.right = std::max(box.right, x + 1);
        }
    }
    return box;
}

// Gives image the pixels of pixels (its size, pixel size and block, which
// image takes over); everything else, metadata and profile included, stays.
void takePixels(LoadedImage* image, ImageRecord* pixels) {
    ImageRecord produced = image->record;
    produced.width = pixels->width;
    produced.height = pixels->height;
    produced.bitsPerPixel = pixels->bitsPerPixel;
    produced.bytesPerLine = pixels->bytesPerLine;
    produced.dataSize = pixels->dataSize;
    produced.data = pixels->data;
    // The block now belongs to image; clearing the pointer keeps the record it came from from
    // freeing it a second time.
    pixels->data = nullptr;
    // Metadata and profile are set aside before reset() and put back after adopt(), because the
    // image is emptied in between to take the new block.
    FileMetadata meta = image->meta;
    std::vector<unsigned char> icc = image->icc;
    image->reset();
    image->adopt(&produced);
    image->meta = std::move(meta);
    image->setIccProfile(icc.data(), icc.size());
}

// Cuts image to box (0 on success; -1 after reporting).
int cropTo(LoadedImage* image, const PixelRect& box) {
    LoadedImage cut;
    // The sides of the box are half open, so the differences are the size without adding 1. The
    // box must be non-empty and lie within the image; runPano checks the first, and coveredBox
    // gives the second.
    const int32_t w = box.right - box.left, h = box.bottom - box.top;
    if (allocatePixels(&cut, w, h, image->record.bitsPerPixel) != 0) return -1;
    const std::size_t pixelBytes = std::size_t(image->record.bitsPerPixel / 8);
    // Copied row by row because the two images differ in bytes per line. Each offset uses its own
    // image's stride.
    for (int32_t y = 0; y < h; ++y)
        std::memcpy(cut.pixels() + std::size_t(cut.record.bytesPerLine) * y,
                    image->pixels() + std::size_t(image->record.bytesPerLine) * (y + box.top) +
                        pixelBytes * box.left,
                    pixelBytes * w);
    takePixels(image, &cut.record);
    return 0;
}

// An RGB copy of an image with alpha, for formats without alpha (JPEG): the
// uncovered part black.
int dropAlpha(LoadedImage* image) {
    Expected<Image> pixels = imageFromRecord(image->record);
    if (!pixels) return -1;
    Expected<Image> rgb = Image::make(pixels->width(), pixels->height(), 3, pixels->sampleType());
    if (!rgb) return -1;
    const int bytes = bytesPerSample(pixels->sampleType());
    // Here the alpha is the last of the four samples, unlike in the records that coveredBox reads,
    // so copying the first three of each pixel leaves it out. The image must have four channels.
    for (int y = 0; y < pixels->height(); ++y)
        for (int x = 0; x < pixels->width(); ++x)
            std::memcpy(rgb->row(y) + std::size_t(x) * 3 * bytes,
                        pixels->row(y) + std::size_t(x) * 4 * bytes, std::size_t(3 * bytes));
    Expected<OwnedRecord> record = recordFromImage(*rgb);
    if (!record) return -1;
    takePixels(image, &record->record);
    return 0;
}

// A fitter's message with its leading "Image N" (a script image) naming the
// file instead.
std::string namedImages(const std::string& message, const std::vector<PanoInput>& inputs,
                        const std::vector<int32_t>& order) {
    // %n stores how many characters were read and is not counted in sscanf's result, hence the
    // comparison with 1. With order {0, 2}, "Image 1 has no points" becomes the quoted path of
    // inputs[2] followed by " has no points". A message of another form, or a number outside
    // order, comes back unchanged.
    int number = -1, length = 0;
    if (std::sscanf(message.c_str(), "Image %d%n", &number, &length) == 1 && number >= 0 &&
        std::size_t(number) < order.size())
        return "'" + inputs[std::size_t(order[std::size_t(number)])].path + "'" +
               message.substr(std::size_t(length));
    return message;
}

// Returns 1 without the option, leaving *projection alone, 0 when it is set, and -1 after
// reporting a name that is unknown or cannot serve as a panorama. The caller treats just the
// negative result as an error.
int32_t projectionOption(const Arguments& args, int32_t* projection) {
    const char* text = args.value("projection");
    if (!text) return 1;
    const ProjectionInfo* info = projectionByShortName(text);
    if (!info || info->asPanorama != PanoramaUse::Yes) {
        std::string names;
        for (const ProjectionListEntry* e = kPanoramaProjectionList; e->name; ++e) {
            const ProjectionInfo* p = projectionInfo(e->number);
            if (p && p->asPanorama == PanoramaUse::Yes)
                names += std::string(names.empty() ? "" : ", ") + p->shortName;
        }
        reportBadValue("--projection", "one of " + names, text);
        return -1;
    }
    *projection = info->number;
    return 0;
}

}  // namespace

// The help text describes behaviour that runPano carries out, such as the staged distortion fit,
// the exposure and colour defaults and the cropping, so a change there needs a matching change
// here.
const char* panoDetails() {
    return "Makes a panorama from overlapping photographs taken from one point. Each\n"
           "image's field of view comes from its EXIF focal lengths (FocalLength with\n"
           "FocalLengthIn35mmFilm), else from --hfov; --lens-type names a fisheye lens.\n"
           "Control points are found in every overlapping pair (SIFT features, matched\n"
           "and checked against one rotation per pair); yaw, pitch and roll of every\n"
           "image and one field of view per lens (images of one size, camera and focal\n"
           "length share a lens), then its distortion b, then a, b and c, each kept\n"
           "when it brings the points closer, are fitted to them (--fit names them),\n"
           "points far off the fit are dropped and the fit repeated. The horizon is\n"
           "levelled, the projection chosen from what the images cover (equirect from\n"
           "about 150 degrees or with a pole, else cylindrical, or rectilinear up to\n"
           "100 degrees) and the size from the finest image (one of its pixels per\n"
           "pixel at its centre, --scale times that, or --size). The images are then\n"
           "inserted and merged as \"kvfilters stitch\" does: blended with seams\n"
           "placed and exposure evened out (--blend multiband, the default), or\n"
           "through the buffer chain with their colours matched (--colour image).\n"
           "--crop cuts the panorama to what the images cover (an equirectangular one\n"
           "keeps its place in the sphere in GPano tags). --script\n"
           "FILE keeps the fitted script, \"o\" lines included, for optimize, stitch and\n"
           "the plug-in. 8- and 16-bit images. Images that join no other are named and\n"
           "left out; exit code 2 when none join, for unreadable images or lenses.";
}

// Options are checked first, then points are found, poses and lenses fitted, and the result turned
// into a script whose text drives the stitching. Two numberings run through it: input indices, and
// script numbers, which leave out the images that did not join. order maps a script number to its
// input; start, heads, anchor and the script points use script numbers.
int runPano(const Invocation& call) {
    const Arguments& args = call.args;
    const std::vector<std::string>& positionals = args.positionals();
    const char* out = positionals[0].c_str();
    std::vector<std::string> paths(positionals.begin() + 1, positionals.end());

    ResamplingOptions resampling;
    // Parsed here so that a bad stitching option is refused before the long work starts. The
    // values are not used further on; stitchImages gets the arguments themselves.
    StitchOptions checkedStitch;
    setStitchDefaults(&checkedStitch);
    StitchBlend merge;
    FitChoice fit;
    // Stays -1 unless --projection is given, and is then replaced by a choice made from the fitted
    // coverage.
    int32_t projection = -1;
    double scale = 1.0;
    int32_t width = 0, height = 0;
    if (!parseResamplingOptions(args, &resampling) || !parseStitch(args, &checkedStitch) ||
        !parseStitchBlend(args, &merge) || !parseFit(args, &fit) ||
        projectionOption(args, &projection) < 0 ||
        !args.getDouble("scale", NumberRange::closed(0.01, 100.0), &scale) ||
        !args.getSize("size", &width, &height))
        return kExitBadInput;
    // Both decide the panorama's size. Since they cannot come together, scale is still 1 whenever
    // a size was given.
    if (args.given("size") && args.given("scale")) {
        errorBox("--size and --scale exclude each other");
        return kExitBadInput;
    }
    // Paths are checked before any image work, and an output that names one of the inputs is
    // refused, so a photograph is not overwritten by the result.
    if (checkOutputPath(out) != 0 || checkNotAnInput(out, paths) != 0) return kExitBadInput;
    if (!merge.seamsPath.empty() && checkOutputPath(merge.seamsPath.c_str()) != 0)
        return kExitBadInput;
    if (resampling.threads > 0) setThreadCount(resampling.threads);

    PanoInputOptions inputOptions;
    if (!parsePanoInputOptions(args, &inputOptions)) return kExitBadInput;
    std::vector<PanoInput> inputs;
    if (describeInputs(paths, inputOptions, &inputs) != kExitOk) return kExitBadInput;
    if (inputs.size() < 2) {
        // The string built for the single image is a temporary that lives until the errorBox call
        // ends, so passing its c_str() is valid.
        errorBox("a panorama needs two images or more; %s",
                 inputs.empty() ? "none was given"
                                : ("only '" + inputs[0].path + "' was given").c_str());
        return kExitBadInput;
    }

    const int32_t count = int32_t(inputs.size());
    char caption[64];
    std::snprintf(caption, sizeof caption, "Panorama of %d images", count);
    // The shares given to beginStep for finding, fitting and writing have to add up with the
    // stitching share to this total. Three images give 12 for finding, 6 for fitting and 4 for
    // writing, plus stitchWeight.
    JobProgress progress(caption,
                         count * (kFindWeight + kFitWeight) + stitchWeight(count, merge) +
                             kWriteWeight);

    // Points.
    progress.beginStep(count * kFindWeight);
    features::FoundPoints found;
    if (const int r = findPanoPoints(inputs, inputOptions, &found); r != kExitOk) return r;
    reportLeftOut(inputs, found, "left out", true);
    std::vector<int32_t> order;  // input index of each script image
    // Images of component 0 go into the panorama in their input order. Components {0, 1, 0} give
    // order {0, 2}, so script image 1 is the third input.
    for (int32_t k = 0; k < count; ++k)
        if (found.component[std::size_t(k)] == 0) order.push_back(k);
    if (order.size() < 2) {
        errorBox("no two of the images overlap: no panorama");
        return kExitBadInput;
    }

    // Fit.
    progress.beginStep(count * kFitWeight);
    progressWindow(0, "Fitting poses and lenses");
    std::vector<ImageRecord> start = startingImages(inputs, order, found);
    std::vector<int32_t> heads = lensHeads(inputs, order);
    // found.anchor is an input index, while projectScript wants a script number, so it is looked
    // up in order.
    int32_t anchor = 0;
    for (std::size_t s = 0; s < order.size(); ++s)
        if (order[s] == found.anchor) anchor = int32_t(s);
    const std::vector<ScriptPoint> points = scriptPoints(found, order);
    ImageRecord fitPano;
    setImageDefaults(&fitPano);
    fitPano.format = 4;
    fitPano.hfov = 360.0;
    {
        // finest is the largest number of pixels per radian among the images, so a full circle
        // takes 2 pi times that. A pixel angle of 0.001 gives 1000, then lround(3141.59) = 3142
        // and a width of 6284. Doubling after rounding keeps the width even, so the height is
        // exactly half of it.
        double finest = 0.0;
        for (const ImageRecord& image : start)
            finest = std::max(finest, 1.0 / features::LensRays(lensOf(image)).pixelAngle());
        fitPano.width = std::max<int32_t>(360, int32_t(std::lround(M_PI * finest)) * 2);
        fitPano.height = fitPano.width / 2;
    }
    // Without --fit the lens's distortion comes in steps: none, then b, then
    // a, b and c, each kept only when it brings the points 5 % closer (in a
    // set of narrow views distortion and field of view look alike, and
    // coefficients the points cannot tell apart only wander).
    std::vector<FitChoice> stages = {fit};
    if (!args.given("fit")) {
        // Indices 1, 2 and 3 of perLens are a, b and c. The first stage clears all three, the
        // second leaves b, and the third is the full default; v is fitted in each. With --fit
        // there is a single stage, exactly as named.
        stages.assign(3, fit);
        stages[0].perLens[1] = stages[0].perLens[2] = stages[0].perLens[3] = false;
        stages[1].perLens[1] = stages[1].perLens[3] = false;
    }
    // project, fitted, fit, current and currentPoints describe the last accepted stage and change
    // together at the end of the loop. A stage that is turned down must leave them untouched.
    std::unique_ptr<Project> project;
    FitOutcome fitted;
    std::vector<ImageRecord> current = start;
    std::vector<ScriptPoint> currentPoints = points;
    for (const FitChoice& stage : stages) {
        auto next = std::make_unique<Project>();
        // Each stage starts from the poses, lenses and points of the accepted one before it,
        // written out as a new script and read into a project of its own.
        if (!next->read(projectScript(inputs, order, current.data(), heads, anchor, stage, fitPano,
                                      currentPoints)))
            return kExitToolFailed;
        Expected<FitOutcome> outcome = sparseFitter()->fit(&next->data);
        if (!outcome && outcome.error().code == ErrorCode::cancelled) return kExitInterrupted;
        // Distortion that cannot be fitted (a lens that would fold): the
        // simpler fit before it stands.
        if (!outcome && project) break;
        // Reached just when the first stage fails, since a later failure has already left the loop
        // with the earlier fit in place.
        if (!outcome) {
            progressWindow(2, "");
            errorBox("%s", namedImages(outcome.error().message, inputs, order).c_str());
            return outcome.error().code == ErrorCode::invalid ? kExitBadInput : kExitToolFailed;
        }
        // The new stage's firstRms is held against the accepted rms: after 2.00 it has to be below
        // 1.90. Written as a negated less-than, the test also stops on a value that is not a
        // number.
        if (project && !(outcome->firstRms < 0.95 * fitted.rms)) break;
        // Moving the new project in destroys the previous one, which is why images and points are
        // copied out of it again just below.
        project = std::move(next);
        fitted = *outcome;
        fit = stage;
        current.assign(project->data.images, project->data.images + project->data.imageCount);
        currentPoints.clear();
        // The points are read back from the project because the fit may have dropped some; the
        // next stage should not get those again.
        for (int32_t j = 0; j < project->data.pointCount; ++j) {
            const ControlPoint& p = project->data.points[j];
            currentPoints.push_back({p.image[0], p.image[1], p.x[0], p.y[0], p.x[1], p.y[1]});
        }
    }
    // Set once the loop has finished replacing projects, so the pointer stays valid until the
    // Project destructor clears it.
    setActiveProject(&project->data);
    progressWindow(2, "");
    // The fit is judged before anything is written, so an unusable one ends the run with neither a
    // script nor a panorama.
    if (Expected<void> usable = checkFit(project->data, fitted.rms, inputs, order); !usable) {
        errorBox("%s", usable.error().message.c_str());
        return kExitToolFailed;
    }

    // The panorama.
    levelProject(&project->data);
    // Measured after levelling, because turning the poses changes which part of the sphere the
    // images cover, and both projection and size follow from it.
    const Coverage coverage = coverageOf(&project->data);
    if (projection < 0) projection = chosenProjection(coverage);
    Expected<PanoramaSize> size =
        panoramaFor(&project->data, projection, coverage.finest * scale, width, height);
    if (!size) {
        errorBox("%s", size.error().message.c_str());
        return kExitBadInput;
    }
    // The first input sets the sample size. Four channels make a pixel, so 16-bit samples ask for
    // 64 bits per pixel.
    const int32_t bits = inputs[0].bits;
    if (!checkResultSize(size->width, size->height, bits * 4, resampling)) return kExitBadInput;
    ImageRecord pano;
    setImageDefaults(&pano);
    pano.format = projection;
    pano.width = size->width;
    pano.height = size->height;
    pano.hfov = size->hfov;
    std::snprintf(pano.name, sizeof pano.name, "%s", out);

    // The fitted script, with its report.
    std::vector<ImageRecord> final(project->data.images,
                                   project->data.images + project->data.imageCount);
    std::vector<ScriptPoint> kept;
    for (int32_t j = 0; j < project->data.pointCount; ++j) {
        const ControlPoint& p = project->data.points[j];
        kept.push_back({p.image[0], p.image[1], p.x[0], p.y[0], p.x[1], p.y[1]});
    }
    // Written anew because levelling has changed the poses and the panorama line now has the
    // chosen projection and size. The image numbering is the same as during the fit, so heads and
    // anchor still hold.
    const std::string script =
        projectScript(inputs, order, final.data(), heads, anchor, fit, pano, kept);
    project->data.pano = pano;
    std::string summary = fitted.summary;
    // The project borrows the local string's buffer for the report. The pointer is cleared once
    // the report is built, so releasing the project does not touch memory that the string owns.
    project->data.summary = summary.data();
    std::string report;
    if (buildOptimizerReport(script.c_str(), &project->data, distanceSquared, &report) != 0)
        return kExitToolFailed;
    project->data.summary = nullptr;
    // Saved before stitching starts, so the fitted script is kept even if the stitching fails. The
    // same report text drives the stitching whether or not a file was asked for.
    if (const char* scriptFile = args.value("script"))
        if (writeTextFile(report.c_str(), scriptFile, 0) != 0) return kExitToolFailed;

    // Stitch.
    std::vector<std::string> images;
    // Paths are listed in script order, so each one lines up with its image line in the script.
    for (int32_t k : order) images.push_back(inputs[std::size_t(k)].path);
    // The buffer chain matches the images' colours unless told otherwise; the
    // blender evens out their exposure itself.
    Arguments stitchArgs = args;
    if (merge.merge != StitchMerge::multiband && !args.given("colour"))
        stitchArgs.addOption("colour", "image");
    LoadedImage panorama, seams;
    // The stitching step is handed a writable copy, which leaves report itself unchanged.
    std::unique_ptr<char, TextDeleter> text(strdup(report.c_str()));
    if (!text) return kExitToolFailed;
    const std::string scriptName =
        args.value("script") ? args.value("script") : "the fitted script";
    const int stitched =
        stitchImages(stitchArgs, resampling, scriptName, text.get(), images, nullptr, merge,
                     &progress, &panorama, merge.seamsPath.empty() ? nullptr : &seams);
    if (stitched != kExitOk) return stitched;

    progress.beginStep(kWriteWeight);
    if (args.given("crop")) {
        // The box comes from the stitched pixels, not from the predicted coverage. When nothing is
        // covered the panorama stays at its full size.
        const PixelRect box = coveredBox(panorama.record);
        if (box.right > box.left && box.bottom > box.top) {
            if (projection == kEquirectangularProjection) {
                // The area of the whole panorama is moved by the box's corner and given the box's
                // size: a left edge of 100 and a box starting at 40 give 140. The tag survives the
                // crop because takePixels keeps the metadata.
                PanoramaArea area = equirectangularArea(pano.width, pano.height, pano.hfov);
                area.left += box.left;
                area.top += box.top;
                area.width = box.right - box.left;
                area.height = box.bottom - box.top;
                tagEquirectangular(&panorama.meta, area);
            }
            if (cropTo(&panorama, box) != 0) return kExitToolFailed;
        }
    }
    // Has to follow the crop, since coveredBox finds the covered part by the alpha that is dropped
    // here.
    if (formatFromExtension(out) == FileFormat::jpeg && dropAlpha(&panorama) != 0)
        return kExitToolFailed;
    if (writeImage(out, &panorama.record, &panorama.meta) != 0) return kExitToolFailed;
    // The seams image is written as stitched; --crop does not cut it, so it keeps the size of the
    // uncropped panorama.
    if (!merge.seamsPath.empty() && writeImage(merge.seamsPath.c_str(), &seams.record) != 0)
        return kExitToolFailed;
    progress.finish();

    const ProjectionInfo* info = projectionInfo(projection);
    // Width and height are read from the record after cropping, so they match the file just
    // written.
    std::printf(
        "%zu of %d images joined by %zu pairs, %d control points (rms %.2f pixels); "
        "%s panorama %d x %d, %.4g degrees across\n",
        order.size(), count, found.links.size(), project->data.pointCount, fitted.rms,
        info->shortName, panorama.record.width, panorama.record.height, pano.hfov);
    return kExitOk;
}

}  // namespace kv::cli
