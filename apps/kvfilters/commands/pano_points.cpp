/*
 * Carries the pano command from image paths to a project's starting values, and judges the fit at
 * the end. describeInputs turns paths into PanoInput records with a lens and a lens group,
 * findPanoPoints matches those images, and scriptPoints, startingImages and lensHeads translate
 * the result into the project's numbering. That translation rests on order: its position s is the
 * image's number in the project, its value the index into inputs and into the found vectors.
 * Problems with the inputs or the search are printed here and returned as exit codes, while
 * checkFit returns its message to the caller.
 */
#include "commands/pano_points.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>

#include "cli/commands.h"
#include "kvfilters/core/services.h"
#include "commands/exif_lens.h"
#include "kvfilters/geometry/projection_table.h"
#include "kvfilters/io/image_io.h"
#include "kvfilters/platform/interrupt.h"
#include "commands/point_images.h"

namespace kv::cli {
namespace {

// Fewer points than this in an image: it has too little detail to join.
constexpr int32_t kFewPoints = 40;
// The widest equidistant fisheye, both ways, that the insert tool maps.
constexpr double kFisheyeLimit = 179.0;
// Control points that lie this many panorama pixels apart (rms) after the fit
// make no panorama worth stitching.
constexpr double kLargestRms = 10.0;

std::string quoted(const std::string& path) {
    return "'" + path + "'";
}

}  // namespace

bool parsePanoInputOptions(const Arguments& args, PanoInputOptions* options) {
    if (const char* type = args.value("lens-type")) {
        const ProjectionInfo* info = projectionByShortName(type);
        // The name must be in the table and also be allowed for an input image, as the table holds
        // projections that are not.
        if (!info || info->asImage != ImageUse::Yes) {
            std::string names;
            // Built from the list itself, so that the message follows the table; an entry without
            // a name ends the list.
            for (const ProjectionListEntry* e = kImageProjectionList; e->name; ++e)
                names +=
                    std::string(names.empty() ? "" : ", ") + projectionInfo(e->number)->shortName;
            reportBadValue("--lens-type", "one of " + names, type);
            return false;
        }
        options->lensFormat = info->number;
        options->lensTypeGiven = true;
    }
    if (!args.getDouble("hfov", NumberRange{0.0, 360.0, true, false}, &options->hfov)) return false;
    if (const char* name = args.value("detector")) {
        if (!features::detectorOfName(name, &options->finder.detect.detector)) {
            reportBadValue("--detector", "sift, orb or akaze", name);
            return false;
        }
    }
    return args.getInt("points", 100, 100000, &options->finder.detect.points);
}

// Stops at the first path that cannot be used, prints why and returns its exit code; inputs then
// holds the images accepted before it.
int describeInputs(const std::vector<std::string>& paths, const PanoInputOptions& options,
                   std::vector<PanoInput>* inputs) {
    // files and firstOf grow together, so a position found in one gives the path in the other.
    std::vector<std::pair<dev_t, ino_t>> files;
    std::vector<std::string> firstOf;
    std::map<std::tuple<int32_t, int32_t, int32_t, double, std::string>, int32_t> groups;
    for (const std::string& path : paths) {
        if (probeImage(path.c_str()) != 0) return kExitBadInput;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            // Device and inode name the file itself, so one picture given by two spellings or
            // through a link is recognised. When stat fails the check is passed over and the image
            // is read as usual.
            const auto key = std::make_pair(st.st_dev, st.st_ino);
            const auto seen = std::find(files.begin(), files.end(), key);
            if (seen != files.end()) {
                errorBox("note: %s is %s given again: it is used once", quoted(path).c_str(),
                         quoted(firstOf[std::size_t(seen - files.begin())]).c_str());
                continue;
            }
            files.push_back(key);
            firstOf.push_back(path);
        }
        LoadedImage header;
        if (readImageHeader(path.c_str(), &header) != 0) return kExitBadInput;
        PanoInput in;
        in.path = path;
        in.width = header.record.width;
        in.height = header.record.height;
        const int32_t bpp = header.record.bitsPerPixel;
        // Three or four channels of 8 bits make 24 or 32, of 16 bits 48 or 64. Any other depth is
        // refused.
        if (bpp == 24 || bpp == 32) {
            in.bits = 8;
        } else if (bpp == 48 || bpp == 64) {
            in.bits = 16;
        } else {
            errorBox(
                "cannot use %s: its samples are floating point; panoramas are made of "
                "8- and 16-bit images",
                quoted(path).c_str());
            return kExitBadInput;
        }
        // Comparing with the first image is enough, since each image accepted so far has passed
        // the same test.
        if (!inputs->empty() && in.bits != inputs->front().bits) {
            errorBox(
                "cannot use %s: its samples are %d-bit, those of %s %d-bit; convert one "
                "kind to the other",
                quoted(path).c_str(), in.bits, quoted(inputs->front().path).c_str(),
                inputs->front().bits);
            return kExitBadInput;
        }
        in.lens.width = in.width;
        in.lens.height = in.height;
        in.lens.format = options.lensFormat;
        const ExifLens exif = exifLensOf(header.meta);
        // EXIF is asked first, and --hfov steps in only for an image whose EXIF gives no usable
        // answer. One command can therefore mix images of both kinds.
        Expected<double> hfov = exifFieldOfView(exif, in.width, in.height, options.lensFormat);
        std::string lensKey;
        if (hfov) {
            in.lens.hfov = *hfov;
            char note[96];
            std::snprintf(note, sizeof note, "EXIF %g mm (%g mm on 35 mm film)", exif.focalLength,
                          exif.focalLength35);
            in.lensNote = note;
            // The note carries both focal lengths, so one zoom lens used at two settings makes two
            // keys.
            lensKey = exif.camera + "|" + exif.lens + "|" + note;
        } else if (options.hfov > 0.0) {
            in.lens.hfov = options.hfov;
            in.lensNote = "--hfov";
            // Nothing is known of the camera here, so images of equal size that rely on --hfov are
            // taken to share one lens.
            lensKey = "--hfov";
        } else {
            errorBox("%s %s: give its horizontal field of view with --hfov DEG",
                     quoted(path).c_str(), hfov.error().message.c_str());
            return kExitBadInput;
        }
        if (Expected<void> usable = features::checkLens(in.lens); !usable) {
            errorBox("%s: %s", quoted(path).c_str(), usable.error().message.c_str());
            return kExitBadInput;
        }
        // The insert tool maps equidistant fisheyes of up to 179 degrees one
        // way at least.
        const double vfov = in.lens.hfov * in.height / in.width;
        // On an equidistant lens the angle grows evenly with the radius, so the height's share of
        // hfov is the vertical angle. Both ways must exceed the limit to be refused: 190 degrees
        // at 3:2 is 126.7 high and passes, 200 x 200 does not.
        if ((in.lens.format == 2 || in.lens.format == 3) && in.lens.hfov > kFisheyeLimit &&
            vfov > kFisheyeLimit) {
            errorBox(
                "cannot use %s: an equidistant fisheye of %.4g x %.4g degrees cannot be "
                "inserted (at most %g degrees one way); cut it to that",
                quoted(path).c_str(), in.lens.hfov, vfov, kFisheyeLimit);
            return kExitBadInput;
        }
        // Everything that must agree for two images to share one set of lens variables. The field
        // of view is compared exactly, which works because equal inputs go through the same
        // arithmetic.
        const auto key =
            std::make_tuple(in.width, in.height, in.lens.format, in.lens.hfov, lensKey);
        const auto found = groups.find(key);
        // A new key takes the current size of the map as its number, so groups are numbered 0, 1,
        // 2 in the order of their first image.
        in.group = found != groups.end() ? found->second : int32_t(groups.size());
        if (found == groups.end()) groups.emplace(key, in.group);
        inputs->push_back(std::move(in));
    }
    if (groups.size() > 1) {
        std::string text;
        // Names the first image of each group and leaves the inner loop there. snprintf cuts a
        // description that outgrows its buffer.
        for (int32_t g = 0; g < int32_t(groups.size()); ++g) {
            for (const PanoInput& in : *inputs)
                if (in.group == g) {
                    char part[160];
                    std::snprintf(part, sizeof part, "%s%s (%d x %d, %.4g degrees, %s)",
                                  text.empty() ? "" : "; ", quoted(in.path).c_str(), in.width,
                                  in.height, in.lens.hfov, in.lensNote.c_str());
                    text += part;
                    break;
                }
        }
        errorBox("note: %zu lenses, each fitted on its own, first seen in %s", groups.size(),
                 text.c_str());
    }
    return kExitOk;
}

// lenses and paths are filled in the order of inputs, so the indices in the result are indices
// into inputs. *found is written only on success.
int findPanoPoints(const std::vector<PanoInput>& inputs, const PanoInputOptions& options,
                   features::FoundPoints* found) {
    std::vector<features::Lens> lenses;
    std::vector<std::string> paths;
    for (const PanoInput& in : inputs) {
        lenses.push_back(in.lens);
        paths.push_back(in.path);
    }
    features::FinderOptions finder = options.finder;
    // Called with the share done, from 0 to 1, which is shown as a percentage. It answers false
    // when the progress window or Ctrl-C asks for a stop.
    finder.progress = [](double done) {
        char percent[32];
        std::snprintf(percent, sizeof percent, "%.1f", 100.0 * done);
        return progressWindow(1, percent) != 0 && !interruptRequested();
    };
    progressWindow(0, "Finding control points");
    // The lambda bounds the life of reports: it exists while the search runs and is gone before
    // the progress window is closed.
    Expected<features::FoundPoints> points = [&] {
        WorkerReports reports;
        return features::findPoints(lenses, fileSource(paths), finder);
    }();
    progressWindow(2, "");
    if (!points) {
        // A cancelled search prints nothing, as the user asked for it. Of the other errors, an
        // invalid input and a failure of the tool get different exit codes.
        if (points.error().code == ErrorCode::cancelled) return kExitInterrupted;
        errorBox("%s", points.error().message.c_str());
        return points.error().code == ErrorCode::invalid ? kExitBadInput : kExitToolFailed;
    }
    *found = std::move(*points);
    return kExitOk;
}

// The vectors of found must run parallel to inputs. Component 0 is the main group, a negative one
// means that the image joined nothing, and a higher one is a separate group. With components 0, 0,
// 1, 1, -1 the last image gets a line of its own, and the third and fourth share one if
// reportGroups is set.
void reportLeftOut(const std::vector<PanoInput>& inputs, const features::FoundPoints& found,
                   const char* consequence, bool reportGroups) {
    std::map<int32_t, std::string> groups;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const std::string name = quoted(inputs[k].path);
        // Tested first, so that a duplicate is reported as such and not also as an image without
        // overlap.
        if (found.duplicateOf[k] >= 0) {
            errorBox("%s shows the same view as %s: %s", name.c_str(),
                     quoted(inputs[std::size_t(found.duplicateOf[k])].path).c_str(), consequence);
        } else if (found.component[k] < 0) {
            // The number of points found tells the two causes apart: under 40 the picture itself
            // is too plain, from 40 on it had detail but no partner.
            const int32_t points = found.features[k];
            if (points < kFewPoints)
                errorBox("%s has too little detail to join (%d points found): %s", name.c_str(),
                         points, consequence);
            else
                errorBox("%s overlaps no other image (%d points found, none matched): %s",
                         name.c_str(), points, consequence);
        } else if (found.component[k] > 0 && reportGroups) {
            // Collected by group and printed after the loop, so that each group makes one message
            // with all its names.
            std::string& list = groups[found.component[k]];
            list += (list.empty() ? "" : ", ") + name;
        }
    }
    for (const auto& [group, names] : groups)
        errorBox(
            "%s joined each other but not the rest: %s (make a panorama of them on "
            "their own)",
            names.c_str(), consequence);
}

std::vector<ScriptPoint> scriptPoints(const features::FoundPoints& found,
                                      const std::vector<int32_t>& order) {
    // The inverse of order, with -1 for images left out. For three images and order {2, 0} it is
    // {1, -1, 0}: a link between images 0 and 2 becomes one between 1 and 0, and a link to image 1
    // is dropped.
    std::vector<int32_t> number(found.component.size(), -1);
    for (std::size_t s = 0; s < order.size(); ++s) number[std::size_t(order[s])] = int32_t(s);
    std::vector<ScriptPoint> points;
    for (const features::PairLink& link : found.links) {
        const int32_t a = number[std::size_t(link.first)], b = number[std::size_t(link.second)];
        if (a < 0 || b < 0) continue;
        for (const features::PointPair& p : link.points)
            points.push_back({a, b, p.x0, p.y0, p.x1, p.y1});
    }
    return points;
}

// Size and format come from the input, but the field of view, the distortion and the pose are
// those the search arrived at, so the fit starts from them.
std::vector<ImageRecord> startingImages(const std::vector<PanoInput>& inputs,
                                        const std::vector<int32_t>& order,
                                        const features::FoundPoints& found) {
    std::vector<ImageRecord> images(order.size());
    for (std::size_t s = 0; s < order.size(); ++s) {
        const PanoInput& in = inputs[std::size_t(order[s])];
        ImageRecord& image = images[s];
        setImageDefaults(&image);
        image.width = in.width;
        image.height = in.height;
        image.format = in.lens.format;
        const features::Lens& lens = found.lenses[std::size_t(order[s])];
        image.hfov = lens.hfov;
        // a, b and c go to places 3, 2 and 1 of the first channel, and the flag marks them as in
        // use. lensOf reads the same places back, so the two have to change together.
        image.correction.radial = 1;
        image.correction.radial_params[0][3] = lens.a;
        image.correction.radial_params[0][2] = lens.b;
        image.correction.radial_params[0][1] = lens.c;
        features::anglesOf(found.poses[std::size_t(order[s])], &image.yaw, &image.pitch,
                           &image.roll);
    }
    return images;
}

// For each image of the project, the number of the first one in its lens group. Groups 3, 5, 3 in
// project order give heads 0, 1, 0. A head is never above its image's own number, and an image
// that is its own head is the one that starts its group.
std::vector<int32_t> lensHeads(const std::vector<PanoInput>& inputs,
                               const std::vector<int32_t>& order) {
    std::vector<int32_t> heads(order.size());
    for (std::size_t s = 0; s < order.size(); ++s) {
        heads[s] = int32_t(s);
        for (std::size_t t = 0; t < s; ++t)
            if (inputs[std::size_t(order[t])].group == inputs[std::size_t(order[s])].group) {
                heads[s] = int32_t(t);
                break;
            }
    }
    return heads;
}

// The way back from a project's record to a lens, used for planning after the fit. Without the
// radial flag the stored parameters are ignored and a, b and c stay 0.
features::Lens lensOf(const ImageRecord& image) {
    const CorrectPrefs& c = image.correction;
    features::Lens lens{image.width, image.height, image.format, image.hfov, 0.0, 0.0, 0.0};
    if (c.radial) {
        lens.a = c.radial_params[0][3];
        lens.b = c.radial_params[0][2];
        lens.c = c.radial_params[0][1];
    }
    return lens;
}

// Fields of view are checked before the distances, so an impossible lens is named with its image
// even when the points are far apart too. project must be numbered by order, which leads back to
// the path.
Expected<void> checkFit(const ProjectData& project, double rms,
                        const std::vector<PanoInput>& inputs, const std::vector<int32_t>& order) {
    char text[300];
    for (int32_t s = 0; s < project.imageCount; ++s) {
        const ImageRecord& image = project.images[s];
        if (!imageFovRange(image.format).contains(image.hfov)) {
            std::snprintf(text, sizeof text,
                          "the fit is not usable: it gives %s a field of view of %.4g degrees, "
                          "which its lens cannot have; give --hfov or --lens-type, or fit "
                          "fewer variables (--fit)",
                          quoted(inputs[std::size_t(order[std::size_t(s)])].path).c_str(),
                          image.hfov);
            return failure(text);
        }
    }
    // Written as a negation so that an rms of NaN, for which every comparison is false, is refused
    // as well. Exactly 10 still passes.
    if (!(rms <= kLargestRms)) {
        std::snprintf(text, sizeof text,
                      "the fit is not usable: its control points lie %.3g pixels apart (rms); "
                      "were the images taken from one point?",
                      rms);
        return failure(text);
    }
    return {};
}

}  // namespace kv::cli
