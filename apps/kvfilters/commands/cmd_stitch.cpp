// kvfilters stitch SCRIPT OUT [IMAGE...]: every image inserted by its image
// line of the script, in turn, and the results blended together, or merged
// through one buffer chain, into the panorama written to OUT. The script itself is left as it is:
// the tool reads a private copy, whose marks move on line by line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/alpha_channel.h"
#include "kvfilters/assembly/adjust.h"
#include "kvfilters/assembly/buffer_merge.h"
#include "cli/commands.h"
#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/services.h"
#include "kvfilters/io/image_io.h"
#include "commands/insert_extract.h"
#include "commands/lens_commands.h"
#include "commands/panorama_blend.h"
#include "kvfilters/platform/interrupt.h"
#include "console/job_progress.h"
#include "kvfilters/io/metadata.h"
#include "kvfilters/host/engine_files.h"
#include "kvfilters/platform/temp_file.h"
#include "kvfilters/platform/text_file.h"
#include "commands/run_buffer.h"
#include "kvfilters/script/adjust_script.h"
#include "commands/tool_run.h"
#include "commands/stitch_images.h"

namespace kv::cli {
namespace {

// Shares of the job's progress bar: reading an image, inserting and merging
// it, and writing the panorama at the end.
constexpr double kReadWeight = 1.0;
constexpr double kInsertWeight = 6.0;
constexpr double kWriteWeight = 2.0;
constexpr double kBlendWeight = 4.0;  // per image, for the blender

struct TextDeleter {
    void operator()(char* text) const { std::free(text); }
};

// Calls f for the first character of every line of text.
template <typename F>
void forEachLineStart(char* text, F f) {
    for (char* p = text; *p;) {
        f(p);
        while (*p && *p != '\n') ++p;
        if (*p) ++p;
    }
}

bool hasLineBeginningWith(char* text, char kind) {
    bool found = false;
    forEachLineStart(text, [&](char* p) { found = found || *p == kind; });
    return found;
}

// The script's image lines, "o" lines or else "i" lines, with the marks of
// earlier runs taken off, so that image k is inserted by line k; their number.
int32_t unmarkImageLines(char* text) {
    const char kind = hasLineBeginningWith(text, 'o') ? 'o' : 'i';
    int32_t count = 0;
    forEachLineStart(text, [&](char* p) {
        if (*p == '!') *p = kind;
        count += *p == kind;
    });
    return count;
}

// A copy of the script in the user's buffer folder, private to this run and
// named by its process, removed however the run ends (a killed run's copy by
// the next run that uses the folder).
class ScriptCopy {
  public:
    ~ScriptCopy() {
        if (path_.empty()) return;
        std::remove(path_.c_str());
        if (slot_ >= 0) unregisterTemporaryFile(slot_);
    }

    bool make(const char* text) {
        std::string reason;
        const std::string folder = bufferFolder(&reason);
        if (folder.empty()) {
            errorBox("cannot make a copy of the script: %s", reason.c_str());
            return false;
        }
        std::string pattern = folder + "/.kvstitch-" + std::to_string(::getpid()) + "-XXXXXX";
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            errorBox("cannot make a copy of the script in '%s': %s", folder.c_str(),
                     std::strerror(errno));
            return false;
        }
        path_ = pattern;
        slot_ = registerTemporaryFile(path_.c_str());
        const std::size_t size = std::strlen(text);
        std::size_t done = 0;
        while (done < size) {
            const ssize_t written = ::write(fd, text + done, size - done);
            if (written <= 0) break;
            done += std::size_t(written);
        }
        const bool closed = ::close(fd) == 0;
        if (done == size && closed) return true;
        errorBox("cannot make a copy of the script in '%s'", folder.c_str());
        return false;
    }

    const char* path() const { return path_.c_str(); }

  private:
    std::string path_;
    int slot_ = -1;
};

// Counts the messages of a tool run; an insert of the chain that reports
// anything (a buffer it could not load or save, a merge it could not make)
// did not add its image to the panorama.
class MessageCount {
  public:
    MessageCount() {
        previous_ = setMessageHandler([this](const char* text) {
            ++count;
            if (previous_) previous_(text);
        });
    }
    ~MessageCount() { setMessageHandler(std::move(previous_)); }
    MessageCount(const MessageCount&) = delete;
    MessageCount& operator=(const MessageCount&) = delete;

    int count = 0;

  private:
    MessageHandler previous_;
};

struct AdjustPrefsDeleter {
    void operator()(AdjustPrefs* prefs) const { releaseAdjustScript(prefs); }
};
using ScriptOptions = std::unique_ptr<AdjustPrefs, AdjustPrefsDeleter>;

class Stitch {
  public:
    // With blended, each insert's result goes to it instead of the buffer
    // chain.
    Stitch(const Arguments& args, const ResamplingOptions& resampling, const char* script,
           const RunBuffer& buffer, const PanoramaArea* crop, const StitchBlend& merge,
           BlendedPanorama* blended)
        : args_(args),
          resampling_(resampling),
          script_(script),
          buffer_(buffer),
          merge_(merge),
          blended_(blended) {
        if (crop) crop_ = *crop;
        cropped_ = crop != nullptr;
    }

    // Inserts image k of count; the last one's result goes to panorama.
    int insert(const std::string& path, int32_t k, int32_t count, JobProgress* progress,
               LoadedImage* panorama) {
        progress->beginStep(kReadWeight);
        LoadedImage image;
        if (readImage(path.c_str(), &image) != 0) return kExitBadInput;
        if (addOpaqueAlpha(&image.record) != 0) return kExitToolFailed;
        if (!sameDepth(path, image.record, count)) return kExitBadInput;

        ScriptOptions options(loadAdjustScript(script_));
        if (!options) return kExitBadInput;
        options->mode = kAdjustInsert;
        // An image line without "v": the image's EXIF gives the field of view.
        if (options->image.hfov == 0.0 &&
            !fieldOfViewFromExif(path.c_str(), image, true, &options->image, nullptr, &lenses_))
            return kExitBadInput;
        StitchOptions& stitch = options->stitch;
        parseStitch(args_, &stitch);
        if (merge_.merge == StitchMerge::feather) stitch.blendMode = kMergeBlend;
        if (merge_.merge == StitchMerge::paste) stitch.blendMode = kMergePaste;
        const bool chain = !blended_;
        std::strcpy(stitch.loadBuffer, chain && k > 0 ? buffer_.name().c_str() : "");
        std::strcpy(stitch.saveBuffer, chain && k + 1 < count ? buffer_.name().c_str() : "");
        if (cropped_ && !cropPanorama(options.get())) return kExitBadInput;
        if (k == 0) {
            int64_t width = 0, height = 0;
            if (!planScriptInsert(*options, image.record, resampling_, &width, &height) ||
                (width > 0 && height > 0 &&
                 (!checkResultSize(width, height, image.record.bitsPerPixel, resampling_) ||
                  checkOutputSize(args_.positionals()[1].c_str(), width, height) != 0)))
                return kExitBadInput;
            panoWidth_ = width;
            panoHeight_ = height;
        }
        const std::string see = "the image line for '" + path + "' and the panorama line";
        if (!insertCovers(*options, image.record, panoWidth_, panoHeight_, see.c_str()))
            return kExitBadInput;

        progress->beginStep(kInsertWeight);
        ImageRecord produced;
        std::memset(static_cast<void*>(&produced), 0, sizeof produced);
        setImageDefaults(&produced);
        TransformRequest request{};
        request.source = &image.record;
        request.destination = &produced;
        request.mode = 3 | kModeShowProgress | kModeWideFisheye;
        request.tool = 16;
        request.interpolator =
            args_.given("interpolator") ? resampling_.interpolator : options->interpolator;
        request.gamma = args_.given("gamma") ? resampling_.gamma : options->gamma;
        lastGamma_ = options->gamma;
        request.fastTransform =
            args_.given("fast") ? resampling_.fastTransform : options->fastTransform;
        request.engineFiles = &currentFolderEngineFiles();
        MessageCount messages;
        adjust(&request, options.get());
        if (!request.success) return kExitToolFailed;
        if (messages.count > 0) {
            freeHandle(produced.data);
            errorBox("'%s' could not be added to the panorama", path.c_str());
            return kExitToolFailed;
        }
        if (k == 0) firstMeta_ = image.meta;
        if (blended_) {
            const int added = blended_->add(produced, *options);
            freeHandle(produced.data);
            if (added != 0) return kExitToolFailed;
            lastMeta_ = image.meta;
            lastPano_ = options->pano;
            lastPano_.data = nullptr;
        } else if (k + 1 < count) {
            freeHandle(produced.data);
        } else {
            panorama->adopt(&produced);
            if (cropped_ && !cutCrop(crop_, panorama)) return kExitToolFailed;
            tagPanorama(image.meta, options->pano, panorama);
        }
        return kExitOk;
    }

    // The blender's panorama of the images inserted, and its seams.
    int blend(LoadedImage* panorama, LoadedImage* seams) {
        const double gamma = args_.given("gamma") ? resampling_.gamma : lastGamma_;
        if (blended_->blend(merge_, gamma, panorama, seams) != 0) return kExitToolFailed;
        // --pano-crop: the full panorama is blended, across its 360-degree
        // seam, and then cut.
        if (cropped_ && (!cutCrop(crop_, panorama) || (seams && !cutCrop(crop_, seams))))
            return kExitToolFailed;
        tagPanorama(lastMeta_, lastPano_, panorama);
        return kExitOk;
    }

  private:
    // The panorama carries the first image's metadata, less its panorama and
    // view tags, and the panorama tags of an equirectangular result.
    void tagPanorama(const FileMetadata& last, const ImageRecord& pano, LoadedImage* panorama) {
        panorama->meta = firstMeta_.has_value() ? *firstMeta_ : last;
        dropGeometryTags(&panorama->meta);
        dropLensTags(&panorama->meta);
        if (cropped_)
            tagEquirectangular(&panorama->meta, crop_);
        else if (pano.format == kEquirectangularProjection)
            tagEquirectangular(
                &panorama->meta,
                equirectangularArea(panorama->record.width, panorama->record.height, pano.hfov));
    }

    // --pano-crop: the p line's panorama lies in a full one of 360 degrees,
    // which every insert renders and the last one's result is cut to.
    bool cropPanorama(AdjustPrefs* options) {
        if (options->pano.format != kEquirectangularProjection || options->pano.hfov != 360.0 ||
            options->pano.width < 1 || options->pano.height < 1) {
            errorBox(
                "--pano-crop: needs a p line of an equirectangular panorama of 360 degrees "
                "with its w and h");
            return false;
        }
        crop_.width = options->pano.width;
        crop_.height = options->pano.height;
        if (checkPanoramaCrop(crop_, "--pano-crop") < 0) return false;
        options->pano.width = int32_t(crop_.fullWidth);
        options->pano.height = int32_t(crop_.fullHeight);
        return true;
    }

    // Buffers are merged only with images of their own pixel layout, and hold
    // 8 or 16 bits per sample.
    bool sameDepth(const std::string& path, const ImageRecord& image, int32_t count) {
        if (count > 1 && image.bitsPerPixel != 32 && image.bitsPerPixel != 64) {
            errorBox("cannot stitch '%s': only images of 8 or 16 bits per sample are merged",
                     path.c_str());
            return false;
        }
        if (depth_ == 0) {
            depth_ = image.bitsPerPixel;
            first_ = path;
        } else if (image.bitsPerPixel != depth_) {
            errorBox("cannot stitch '%s': its samples are %d-bit, those of '%s' %d-bit",
                     path.c_str(), image.bitsPerPixel / 4, first_.c_str(), depth_ / 4);
            return false;
        }
        return true;
    }

    const Arguments& args_;
    ResamplingOptions resampling_;
    const char* script_;
    const RunBuffer& buffer_;
    const StitchBlend& merge_;
    BlendedPanorama* blended_;
    int32_t depth_ = 0;
    int64_t panoWidth_ = 0, panoHeight_ = 0;  // the first insert's, which the chain keeps
    std::string first_;
    std::optional<FileMetadata> firstMeta_;
    PanoramaArea crop_{};
    bool cropped_ = false;
    RunLensDatabase lenses_;  // for image lines without a field of view
    FileMetadata lastMeta_;
    ImageRecord lastPano_{};
    double lastGamma_ = 1.0;
};

// The images of the script's image lines, by their "n" names: a relative
// name lies in the script's folder. False after naming a line without one.
bool imagesOfScript(const std::string& script, const char* text, std::vector<std::string>* out) {
    const std::size_t slash = script.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : script.substr(0, slash + 1);
    std::vector<std::string> names = imageLineNames(text, ScriptReader::Adjust);
    // The "o" lines an optimizer writes name no image: their "i" lines do.
    const std::vector<std::string> named = imageLineNames(text, ScriptReader::Optimizer);
    for (std::size_t k = 0; k < names.size() && k < named.size(); ++k)
        if (names[k].empty()) names[k] = named[k];
    if (names.empty()) {
        errorBox("'%s' has no image line", script.c_str());
        return false;
    }
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (names[k].empty()) {
            errorBox("'%s': image line %zu has no n\"...\" name; give the images after OUT",
                     script.c_str(), k + 1);
            return false;
        }
        out->push_back(names[k][0] == '/' ? names[k] : folder + names[k]);
    }
    return true;
}

}  // namespace

const char* stitchDetails() {
    return "Inserts each IMAGE into the panorama by its image line of SCRIPT in turn,\n"
           "the first IMAGE by the first line: the \"o\" lines that \"kvfilters optimize\"\n"
           "writes, else the \"i\" lines, with the panorama of its \"p\" line and the\n"
           "resampling settings of its \"m\" line (-i, -g and --fast given here take\n"
           "their place). A line with the token \"o\" is morphed by its \"C\" lines.\n"
           "With --blend multiband (the default) the inserted images are blended\n"
           "together: gains per image and colour channel, and with --exposure on a\n"
           "vignetting fall-off per lens, are fitted from the overlaps and taken out in\n"
           "linear light (the gamma of -g or the script); seams are placed where the\n"
           "images agree, clear of moving objects where they can be; the images are\n"
           "blended in bands of detail, across the 360-degree seam of a full panorama.\n"
           "--save-seams FILE draws each image's part in a colour of its own, the seams\n"
           "white. With --blend feather or paste the images are merged through one\n"
           "buffer chain of their own (the script's buffer names are not used) with\n"
           "feathered seams midway or each image on top. The panorama is written to\n"
           "OUT, flat or, with --psd-layered, as a layer with its mask. Fewer images than\n"
           "lines use the first lines; without IMAGE the lines' n\"...\" names give them\n"
           "(an \"o\" line without one takes its \"i\" line's), relative to the script's\n"
           "folder. SCRIPT is not changed. A missing or unreadable image is named and\n"
           "nothing is written (exit code 2); a failed insert exits with 1. Fisheyes,\n"
           "circular and full frame, may span up to 360 degrees.\n"
           "The script format: docs/script-format.md in the sources, installed as\n"
           "share/doc/KVFilters/script-format.md.";
}

double stitchWeight(int32_t images, const StitchBlend& merge) {
    const double blend = merge.merge == StitchMerge::multiband ? kBlendWeight : 0.0;
    return images * (kReadWeight + kInsertWeight + blend);
}

int stitchImages(const Arguments& args, const ResamplingOptions& resampling,
                 const std::string& scriptName, char* text, const std::vector<std::string>& images,
                 const PanoramaArea* crop, const StitchBlend& merge, JobProgress* progress,
                 LoadedImage* panorama, LoadedImage* seams) {
    const int32_t lines = unmarkImageLines(text);
    if (lines > 0 && int32_t(images.size()) > lines) {
        errorBox("'%s' has %d image lines for %zu images", scriptName.c_str(), lines,
                 images.size());
        return kExitBadInput;
    }
    ScriptCopy copy;
    if (!copy.make(text)) return kExitToolFailed;
    {
        // The whole script is checked before the first image is read.
        AdjustPrefs next;
        GeneralPrefs general{};
        if (readAdjust(&next, copy.path(), 0, &general) != 0) return kExitBadInput;
    }
    RunBuffer buffer("kvstitch");
    BlendedPanorama blended;
    const bool multiband = merge.merge == StitchMerge::multiband;
    Stitch stitch(args, resampling, copy.path(), buffer, crop, merge,
                  multiband ? &blended : nullptr);
    const int32_t count = int32_t(images.size());
    for (int32_t k = 0; k < count; ++k) {
        const int result = stitch.insert(images[std::size_t(k)], k, count, progress, panorama);
        if (result != kExitOk) return result;
    }
    if (!multiband) return kExitOk;
    progress->beginStep(count * kBlendWeight);
    return stitch.blend(panorama, seams);
}

int runStitch(const Invocation& call) {
    const Arguments& args = call.args;
    const std::vector<std::string>& positionals = args.positionals();
    const std::string& script = positionals[0];
    const char* out = positionals[1].c_str();
    std::vector<std::string> images(positionals.begin() + 2, positionals.end());

    ResamplingOptions resampling;
    StitchOptions checked;
    setStitchDefaults(&checked);
    StitchBlend merge;
    if (!parseResamplingOptions(args, &resampling) || !parseStitch(args, &checked) ||
        !parseStitchBlend(args, &merge))
        return kExitBadInput;
    if (checkOutputPath(out) != 0 || checkAlphaWritable(out) != 0) return kExitBadInput;
    if (!merge.seamsPath.empty() && checkOutputPath(merge.seamsPath.c_str()) != 0)
        return kExitBadInput;
    const std::unique_ptr<char, TextDeleter> text(readTextFile(script.c_str()));
    if (!text) return kExitBadInput;
    if (!checkScriptLines(script.c_str(), text.get(), ScriptReader::Adjust)) return kExitBadInput;
    if (images.empty() && !imagesOfScript(script, text.get(), &images)) return kExitBadInput;
    for (const std::string& image : images)
        if (probeImage(image.c_str()) != 0) return kExitBadInput;
    std::vector<std::string> inputs = images;
    inputs.push_back(script);
    if (checkNotAnInput(out, inputs) != 0) return kExitBadInput;
    PanoramaArea crop{};
    bool cropGiven = false;
    if (!parsePanoramaCrop(args, &crop, &cropGiven)) return kExitBadInput;

    LoadedImage panorama, seams;
    const int32_t count = int32_t(images.size());
    char caption[64];
    std::snprintf(caption, sizeof caption, "Stitching %d image%s", count, count == 1 ? "" : "s");
    JobProgress progress(caption, stitchWeight(count, merge) + kWriteWeight);
    const int result =
        stitchImages(args, resampling, script, text.get(), images, cropGiven ? &crop : nullptr,
                     merge, &progress, &panorama, merge.seamsPath.empty() ? nullptr : &seams);
    if (result != kExitOk) return result;
    progress.beginStep(kWriteWeight);
    if (writeImage(out, &panorama.record, &panorama.meta) != 0) return kExitToolFailed;
    if (!merge.seamsPath.empty() && writeImage(merge.seamsPath.c_str(), &seams.record) != 0)
        return kExitToolFailed;
    progress.finish();
    return kExitOk;
}

}  // namespace kv::cli
