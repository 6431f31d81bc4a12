/*
 * Runs one tool on one drawable for a procedure call and puts the result back into GIMP. Run works
 * in a fixed order: check sets image_, bits_ and region_, options fills options_ and prefs_ by run
 * mode, the pixels are read, the tool runs through request_, and planWriteBack decides whether the
 * result fits the drawable or place has to find it a layer or image. A refusal at any step ends
 * the run and travels back as a RunOutcome. One small record in GIMP's procedure data lets a later
 * insert write into the layer an earlier run left.
 */
#include "filter_run.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "drawable_pixels.h"
#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/filters/correct.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/turn_view_prefs.h"
#include "kvfilters/host/filter_dispatch.h"
#include "kvfilters/host/plugin_table.h"
#include "kvfilters/host/prefs_store.h"
#include "kvfilters/host/result_file.h"
#include "kvfilters/platform/temp_file.h"
#include "lens_choice.h"

#ifdef KV_HAVE_WINDOWS
#include "kvfilters_qt/window_front_end.h"
#endif

namespace kv::gimp {
namespace {

// The session's panorama: where an insert that continues a buffer chain puts
// its result. Kept in GIMP's procedure data, which lasts for the session.
constexpr const char* kPanoramaKey = "plug-in-kestrova-panorama";

// Stored byte for byte by gimp_set_data, so it has to stay plain values. The ids may be stale when
// read back, which panoramaFor checks.
struct SessionPanorama {
    int32_t image;
    int32_t layer;
};

void rememberPanorama(int32_t image, int32_t layer) {
    const SessionPanorama p = {image, layer};
    gimp_set_data(kPanoramaKey, &p, sizeof p);
}

// The session's panorama layer when it still exists and can take a result of
// that size and precision (its pixels not locked).
bool panoramaFor(const ImageRecord& result, GimpPrecision precision, SessionPanorama* found) {
    SessionPanorama p;
    // The size is compared first because gimp_get_data copies as many bytes as were stored,
    // whatever room p has.
    if (gimp_get_data_size(kPanoramaKey) != int(sizeof p) || !gimp_get_data(kPanoramaKey, &p))
        return false;
    // The order matters: both ids are proved valid before anything else is asked about them, and
    // the layer must still belong to the remembered image.
    if (!gimp_image_is_valid(p.image) || !gimp_item_is_valid(p.layer) ||
        gimp_item_get_image(p.layer) != p.image || !gimp_item_is_layer(p.layer) ||
        gimp_item_is_group(p.layer) || gimp_item_get_lock_content(p.layer) ||
        !gimp_drawable_is_rgb(p.layer))
        return false;
    // writeBlock would also accept a larger layer and leave its old pixels around the result, so
    // the size must match exactly. The precision must match because samples are copied without
    // conversion.
    if (gimp_drawable_width(p.layer) != result.width ||
        gimp_drawable_height(p.layer) != result.height ||
        gimp_image_get_precision(p.image) != precision)
        return false;
    *found = p;
    return true;
}

bool fileExists(const std::string& path) {
    struct stat info;
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

// Messages to GIMP's message console and progress to its progress bar, while
// alive; the previous handlers come back afterwards. The tools' diagnostics (a
// banner, notes on their passes) are dropped: GIMP's console is no place for
// them, and batch runs would print them between their results.
class GimpServices {
  public:
    // With messages false the current message handler stays, so that an interactive run's windows
    // go on showing messages. Diagnostics and progress are taken over in both cases.
    explicit GimpServices(bool messages)
        : messages_(messages), previousDiagnostics_(setDiagnosticStream(nullptr)) {
        if (messages_)
            previousMessages_ = setMessageHandler([](const char* text) { gimp_message(text); });
        // The command number selects the step: 0 opens with a caption, 1 carries a percentage as
        // text, 2 closes. GIMP wants a fraction, so "50" becomes 0.5; a null text counts as 0.
        previousProgress_ = setProgressHandler([](int32_t command, const char* text) {
            switch (command) {
                case 0:
                    gimp_progress_init(text && *text ? text : "Kestrova");
                    break;
                case 1:
                    gimp_progress_update(std::atof(text ? text : "0") / 100.0);
                    break;
                case 2:
                    gimp_progress_end();
                    break;
                default:
                    break;
            }
            return 1;
        });
    }
    ~GimpServices() {
        setDiagnosticStream(previousDiagnostics_);
        setProgressHandler(std::move(previousProgress_));
        // Put back only if the constructor replaced it; otherwise previousMessages_ was never
        // filled and would displace the handler in use.
        if (messages_) setMessageHandler(std::move(previousMessages_));
    }
    GimpServices(const GimpServices&) = delete;
    GimpServices& operator=(const GimpServices&) = delete;

  private:
    bool messages_;
    std::FILE* previousDiagnostics_;
    MessageHandler previousMessages_;
    ProgressHandler previousProgress_;
};

// A pixel block released on every way out.
struct Block {
    // The destructor frees whatever handle is in data at that moment. Other records may hold the
    // same handle, as source_ and destination_ do in Run::run, but must not free it as well.
    ImageRecord record;
    Block() {
        std::memset(static_cast<void*>(&record), 0, sizeof record);
        setImageDefaults(&record);
    }
    ~Block() { freeHandle(record.data); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
};

// error stays empty where the user has cancelled or a message has already been shown, as after
// describeBlock.
RunOutcome failure(GimpPDBStatusType status, std::string error = {}) {
    RunOutcome outcome{status};
    outcome.error = std::move(error);
    return outcome;
}

// Refusals of our own: the reason goes back to the caller, and GIMP shows it
// (in its message dialog, or on a batch's error stream).
RunOutcome refuse(std::string text) {
    return failure(GIMP_PDB_EXECUTION_ERROR, std::move(text));
}

// The dots that end a menu name are cut off so that the name reads well inside messages and layer
// names.
std::string filterName(int32_t tool) {
    const PluginFilter* filter = pluginFilterOfTool(tool);
    std::string name = filter ? filter->menuName : "Kestrova";
    while (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

std::string layerName(int32_t drawable, int32_t tool) {
    // The name is a copy that belongs to the caller, hence g_free, which accepts null as well.
    gchar* name = gimp_item_get_name(drawable);
    std::string text = std::string(name ? name : "Layer") + " (" + filterName(tool) + ")";
    g_free(name);
    return text;
}

GimpImageType layerType(const ImageRecord& block, int32_t bits) {
    // At 8 bits a pixel of 32 bits is RGBA and one of 24 is RGB; at 16 bits, 64 is RGBA.
    return block.bitsPerPixel == 4 * bits ? GIMP_RGBA_IMAGE : GIMP_RGB_IMAGE;
}

// A new image holding block in one layer, with the source image's precision
// and colour profile; -1 when it cannot be made.
int32_t newImageWith(const ImageRecord& block, int32_t sourceImage, int32_t bits,
                     const std::string& name, int32_t* layer) {
    // The new image takes the source's precision because writeBlock refuses a layer whose sample
    // size differs from the block's.
    const int32_t image = gimp_image_new_with_precision(block.width, block.height, GIMP_RGB,
                                                        gimp_image_get_precision(sourceImage));
    if (image < 0) return -1;
    // Undo is off while the image is filled, so its history starts empty. It must be enabled again
    // before the image is handed out.
    gimp_image_undo_disable(image);
    if (GimpColorProfile* profile = gimp_image_get_color_profile(sourceImage)) {
        gimp_image_set_color_profile(image, profile);
        g_object_unref(profile);
    }
    *layer = gimp_layer_new(image, name.c_str(), block.width, block.height, layerType(block, bits),
                            100.0, GIMP_LAYER_MODE_NORMAL);
    // Each step needs the one before it, and the first failure stops the chain. Parent -1 and
    // position 0 put the layer at the top level.
    const bool made = *layer >= 0 && gimp_image_insert_layer(image, *layer, -1, 0) &&
                      writeBlock(&block, *layer, 0, 0, WriteMode::Direct);
    gimp_image_undo_enable(image);
    if (!made) {
        // Deleting the image takes its layer along, so *layer is of no use after -1; place tests
        // the image first.
        gimp_image_delete(image);
        return -1;
    }
    return image;
}

// A new layer above drawable holding block, centred on region; one undo step.
int32_t newLayerWith(const ImageRecord& block, int32_t image, int32_t drawable,
                     const Region& region, int32_t bits, const std::string& name) {
    int32_t offsetX = 0, offsetY = 0;
    gimp_drawable_offsets(drawable, &offsetX, &offsetY);
    // Groups adding, moving and filling the layer into one undo step. Both outcomes run on to the
    // matching end below, since an open group would swallow later edits.
    gimp_image_undo_group_start(image);
    const int32_t layer = gimp_layer_new(image, name.c_str(), block.width, block.height,
                                         layerType(block, bits), 100.0, GIMP_LAYER_MODE_NORMAL);
    // Inserting at the drawable's own position in its parent group pushes the drawable down one
    // place, which leaves the new layer directly above it.
    bool made =
        layer >= 0 && gimp_image_insert_layer(image, layer, gimp_item_get_parent(drawable),
                                              gimp_image_get_item_position(image, drawable));
    if (made) {
        // region counts from the drawable's corner and layer offsets from the image's, so the
        // drawable's offset is added. With offset 10, region x 20 and width 100, a block 140 wide
        // lands at 10 + 20 + (100 - 140) / 2 = 10, overhanging the region by 20 on each side.
        gimp_layer_set_offsets(layer, offsetX + region.x + (region.width - block.width) / 2,
                               offsetY + region.y + (region.height - block.height) / 2);
        made = writeBlock(&block, layer, 0, 0, WriteMode::Direct);
        if (!made) gimp_image_remove_layer(image, layer);
    }
    gimp_image_undo_group_end(image);
    return made ? layer : -1;
}

// The state of a single procedure call. request_ points at source_, destination_ and options_
// inside the same object, so a Run must not be copied or moved once run has set it up.
class Run {
  public:
    Run(int32_t tool, GimpRunMode runMode, int32_t drawable)
        : tool_(tool), runMode_(runMode), drawable_(drawable) {}

    RunOutcome run(std::span<const ParameterValue> values,
                   std::span<const ParameterValue> lensValues);

  private:
    // Insert and extract work on four channels whatever the layer has, and place never puts their
    // results into a new layer of the same image.
    bool adjustTool() const { return toolKind(tool_) == kInsertExtractKind; }
    RunOutcome check();
    RunOutcome options(std::span<const ParameterValue> values,
                       std::span<const ParameterValue> lensValues);
    RunOutcome runCorrectWithLens();
    RunOutcome place(const ImageRecord& result);
    RunOutcome placed(int32_t image, int32_t drawable) {
        RunOutcome outcome{GIMP_PDB_SUCCESS};
        outcome.image = image;
        outcome.drawable = drawable;
        return outcome;
    }
    void show(int32_t image) {
        // A non-interactive caller gets the image's id in the outcome and decides itself whether
        // to display it.
        if (runMode_ != GIMP_RUN_NONINTERACTIVE) gimp_display_new(image);
    }

    int32_t tool_;
    GimpRunMode runMode_;
    int32_t drawable_;
    int32_t image_ = -1;
    int32_t bits_ = 0;
    Region region_{};
    bool continuesChain_ = false;
    GeneralPrefs prefs_{};
    AdjustPrefs options_{};  // room for every tool's record
    ImageRecord source_{};
    ImageRecord destination_{};
    TransformRequest request_{};
    LensChoice lens_;
};

// Fills options_ and prefs_ as the run mode says; the dialog of an
// interactive run has been confirmed when it returns success.
RunOutcome Run::options(std::span<const ParameterValue> values,
                        std::span<const ParameterValue> lensValues) {
    if (tool_ == kToolCorrect) {
        // The lens first: its dialog comes before the correct dialog.
        if (runMode_ == GIMP_RUN_NONINTERACTIVE) {
            std::string error;
            if (!lensChoiceOf(lensValues, &lens_, &error))
                return failure(GIMP_PDB_CALLING_ERROR, error);
        } else {
            // Both remaining modes start from the last choice; the interactive one lets the dialog
            // change it, a repeat takes it as it is.
            lens_ = lastLensChoice();
            if (runMode_ == GIMP_RUN_INTERACTIVE && !askLensChoice(image_, &lens_))
                return failure(GIMP_PDB_CANCEL);
        }
        // Reached only with a usable choice, so bad arguments or a cancelled lens dialog leave the
        // remembered one alone. Cancelling the correct dialog afterwards does not undo it.
        keepLensChoice(lens_);
    }
    switch (runMode_) {
        case GIMP_RUN_NONINTERACTIVE: {
            const std::span<const FilterParameter> parameters = filterParameters(tool_);
            // Values are matched to parameters by position alone, so a wrong count is refused
            // before any of them is applied.
            if (values.size() != parameters.size())
                return failure(GIMP_PDB_CALLING_ERROR,
                               "expected " + std::to_string(parameters.size()) +
                                   " filter parameters, got " + std::to_string(values.size()));
            // Defaults go in first, because the loop sets no more than the fields the parameters
            // name.
            setToolDefaults(&options_, tool_);
            setGeneralDefaults(&prefs_);
            for (std::size_t i = 0; i < parameters.size(); ++i) {
                std::string error;
                if (!setParameter(parameters[i], values[i], &options_, &prefs_, &error))
                    return failure(GIMP_PDB_CALLING_ERROR, error);
            }
            completeFilterOptions(tool_, &options_);
            break;
        }
        case GIMP_RUN_INTERACTIVE: {
            // This first pass through the dispatcher shows the dialog; run calls it again with
            // kRunCallerOptions to do the work. A cleared success is taken as a cancel.
            request_.mode = kRunSetOptions;
            runFilter(&request_, &prefs_);
            if (!request_.success) return failure(GIMP_PDB_CANCEL);
            // The confirmed options as the dialog left them (and the file
            // keeps them, unless it could not be written).
            std::memcpy(static_cast<void*>(&options_), &optionsBuffer, sizeof options_);
            break;
        }
        default:
            // A repeat takes the stored options and shows no dialog.
            checkPrefsVersion(&prefs_);
            loadPrefsForRun(&prefs_, &options_, tool_);
            break;
    }
    // Insert and extract share one record. The tool called decides the direction whatever the
    // options say, and the other mode bits are kept.
    if (tool_ == kToolInsert || tool_ == kToolExtract)
        options_.mode = (options_.mode & ~kAdjustModeMask) |
                        (tool_ == kToolInsert ? kAdjustInsert : kAdjustExtract);
    if (tool_ == kToolPerspective) {
        // options_ is storage for every tool's record and is viewed here as the perspective one.
        // Each side falls back separately: width 0 and height 300 on a region of 800 x 600 give
        // 800 x 300.
        auto* turn = reinterpret_cast<PerspectivePrefs*>(&options_);
        if (turn->width == 0) turn->width = region_.width;
        if (turn->height == 0) turn->height = region_.height;
    }
    if (tool_ == kToolInsert) {
        char* load = options_.stitch.loadBuffer;
        // A chain goes on only while the named buffer's file still exists. Otherwise the name is
        // cleared, so the insert starts afresh, and place then makes a new image instead of
        // reusing the panorama's layer.
        continuesChain_ = load[0] && fileExists(tempFileName(load));
        if (!continuesChain_) load[0] = '\0';
    }
    return {GIMP_PDB_SUCCESS};
}

// What the drawable must be for the filter; sets image_, bits_ and region_.
RunOutcome Run::check() {
    // Everything that can refuse the drawable is tested here, before a dialog opens or pixel
    // memory is taken. An invalid id is the caller's error; the later refusals are conditions the
    // user can change.
    if (!gimp_item_is_valid(drawable_) || !gimp_item_is_drawable(drawable_))
        return failure(GIMP_PDB_CALLING_ERROR, "no drawable to filter");
    image_ = gimp_item_get_image(drawable_);
    const GimpPrecision precision = gimp_image_get_precision(image_);
    bits_ = bitsOfPrecision(precision);
    const std::string name = filterName(tool_);
    if (!gimp_drawable_is_rgb(drawable_))
        return refuse("Kestrova " + name + " works on RGB layers; this drawable is not RGB.");
    if (gimp_item_is_group(drawable_))
        return refuse("Kestrova " + name +
                      " works on the pixels of a layer; choose a layer inside this layer group.");
    if (gimp_item_get_lock_content(drawable_))
        return refuse("Kestrova " + name +
                      ": the pixels of this layer are locked; unlock them in the Layers dialog.");
    if (bits_ == 0)
        return refuse("Kestrova " + name +
                      " works on images of 8-bit or 16-bit integer precision; this image is " +
                      precisionName(precision) +
                      ". Convert it with Image > Precision and run the filter again.");
    // Gives the part of the selection's bounds inside the drawable, in the drawable's own pixels,
    // or the whole drawable without a selection. An empty result is refused, since later steps
    // need at least one row and column.
    if (!gimp_drawable_mask_intersect(drawable_, &region_.x, &region_.y, &region_.width,
                                      &region_.height) ||
        region_.width <= 0 || region_.height <= 0)
        return refuse("Kestrova " + name + ": the selection does not touch this layer.");
    return {GIMP_PDB_SUCCESS};
}

// Correct with the lens from the photograph: its radial coefficients replace
// the record's, and its vignetting stage runs first.
RunOutcome Run::runCorrectWithLens() {
    // True when the region starts at the drawable's corner and has the image's full size; a
    // selected part or a smaller layer makes it false.
    const bool whole = region_.x == 0 && region_.y == 0 &&
                       region_.width == gimp_image_width(image_) &&
                       region_.height == gimp_image_height(image_);
    auto* correction = reinterpret_cast<CorrectPrefs*>(&options_);
    VignettingCorrection stage;
    bool vignetting = false;
    std::string error;
    if (!applyLensChoice(lens_, image_, drawable_, region_.width, region_.height, whole, correction,
                         &stage, &vignetting, &error))
        return refuse("Kestrova " + filterName(tool_) + ": " + error + ".");
    // correct is called directly here, so the result's pixel depth is set beforehand and the
    // progress closed afterwards by hand. stage is local and has to live just as long as that
    // call. Success from this method means the correction was started; whether it gave a result is
    // in request_.success, which run tests.
    destination_.bitsPerPixel = source_.bitsPerPixel;
    correct(&request_, correction, LensStages{vignetting ? &stage : nullptr});
    progressWindow(2, "");
    return {GIMP_PDB_SUCCESS};
}

RunOutcome Run::run(std::span<const ParameterValue> values,
                    std::span<const ParameterValue> lensValues) {
    if (RunOutcome checked = check(); checked.status != GIMP_PDB_SUCCESS) return checked;
    const std::string name = filterName(tool_);
    const bool alpha = gimp_drawable_has_alpha(drawable_);
    const int32_t hostChannels = alpha ? 4 : 3;
    // Insert and extract get four channels even from an RGB layer, where readRegion supplies full
    // alpha. hostChannels keeps the layer's real count for writing back.
    const int32_t channels = adjustTool() ? 4 : hostChannels;

    const bool interactive = runMode_ == GIMP_RUN_INTERACTIVE;
#ifdef KV_HAVE_WINDOWS
    // Dialogs and messages of interactive runs: our windows, in this process.
    static int qtArgc = 1;
    // Qt keeps references to argc and argv for the life of the application object, so these cannot
    // be locals of the call.
    static char qtName[] = "kvfilters-gimp";
    static char* qtArgv[] = {qtName, nullptr};
    std::unique_ptr<qt::WindowFrontEnd> windows;
    if (interactive) {
        std::string why;
        // Asked before the front end is installed, because a Qt application that finds no display
        // ends the whole process.
        if (!qt::displayAvailable(&why))
            return refuse("Kestrova " + name + " cannot show its options dialog: " + why + ".");
        windows = qt::installWindowFrontEnd(qtArgc, qtArgv);
    }
#else
    if (interactive)
        return refuse("Kestrova " + name +
                      ": this build has no options dialogs; run it with Filters > Repeat or "
                      "from a script.");
#endif
    // Progress in GIMP's progress bar; messages in GIMP's too where no window
    // shows them. Gone before the windows are.
    const GimpServices services(!interactive);

    // The source as the dispatcher and the dialogs see it; pixels come later.
    std::memset(static_cast<void*>(&source_), 0, sizeof source_);
    std::memset(static_cast<void*>(&destination_), 0, sizeof destination_);
    setImageDefaults(&source_);
    setImageDefaults(&destination_);
    // Gives the dialogs the picture's size without taking its memory yet. describeBlock has
    // already shown the reason for a refusal, so the failure carries no text.
    if (!describeBlock(&source_, region_.width, region_.height, channels, bits_))
        return failure(GIMP_PDB_EXECUTION_ERROR);
    request_ = {};
    request_.source = &source_;
    request_.destination = &destination_;
    request_.success = 1;
    request_.tool = tool_;
    request_.options = &options_;

    // Needs request_ and region_ ready: an interactive run opens its dialog through the one, and
    // perspective takes its default size from the other.
    if (RunOutcome set = options(values, lensValues); set.status != GIMP_PDB_SUCCESS) return set;

    Block pixels;
    if (allocateBlock(&pixels.record, region_.width, region_.height, channels, bits_) != 0)
        return failure(GIMP_PDB_EXECUTION_ERROR);
    if (!readRegion(drawable_, region_, &pixels.record))
        return refuse("Kestrova " + name + " could not read the pixels of this layer.");
    // Borrowed: pixels keeps the ownership and frees the block on return.
    source_.data = pixels.record.data;
    // Copied only now, because options has just filled prefs_. mode and success are set anew
    // because the dialog pass used the same request.
    request_.interpolator = prefs_.interpolator;
    request_.gamma = prefs_.gamma;
    request_.fastTransform = prefs_.fastTransform;
    request_.mode = kRunCallerOptions | kModeShowProgress;
    request_.success = 1;
    if (tool_ == kToolCorrect && !lens_.lens.empty()) {
        if (RunOutcome lens = runCorrectWithLens(); lens.status != GIMP_PDB_SUCCESS) {
            // result does not own the destination yet, so a block left there has to be freed by
            // hand on this path.
            freeHandle(destination_.data);
            return lens;
        }
    } else {
        runFilter(&request_, &prefs_);
    }
    Block result;
    result.record = destination_;  // released on every way out
    // Makes source_ name the block that pixels owns, whatever the run left in the field.
    source_.data = pixels.record.data;
    if (!request_.success) return failure(GIMP_PDB_EXECUTION_ERROR);

    // Back with the drawable's channels; the block has room for them.
    describeBlock(&source_, region_.width, region_.height, hostChannels, bits_);
    GeneralPrefs placement = prefs_;
    placement.displayCropped = 0;  // GIMP takes the whole result instead
    WriteBack plan;
    if (planWriteBack(tool_, &source_, &result.record, placement, &plan) != 0)
        return failure(GIMP_PDB_EXECUTION_ERROR);

    RunOutcome outcome;
    // A planned image goes over the region as one undo step; without one, place finds the result a
    // home of its own.
    if (plan.image) {
        if (!writeBlock(plan.image, drawable_, region_.x, region_.y, WriteMode::Undoable))
            return refuse("Kestrova " + name + " could not write the result into this layer.");
        outcome = placed(image_, drawable_);
    } else {
        outcome = place(result.record);
        if (outcome.status != GIMP_PDB_SUCCESS) return outcome;
    }
    // Extracting from a whole layer while saving a buffer marks that layer as the session's
    // panorama, so a later insert that loads a buffer can write back into it. A partial region
    // does not qualify, because that insert replaces the whole layer.
    if (tool_ == kToolExtract && options_.stitch.saveBuffer[0] && region_.x == 0 &&
        region_.y == 0 && region_.width == gimp_drawable_width(drawable_) &&
        region_.height == gimp_drawable_height(drawable_))
        rememberPanorama(image_, drawable_);
    // Takes prefs_, not placement, so the user's own displayCropped setting still reaches the
    // saving step.
    if (plan.save) saveResult(tool_, &result.record, prefs_, plan.flat);
    if (runMode_ != GIMP_RUN_NONINTERACTIVE) gimp_displays_flush();
    return outcome;
}

// A result of another size than the region.
RunOutcome Run::place(const ImageRecord& result) {
    const std::string name = layerName(drawable_, tool_);
    const GimpPrecision precision = gimp_image_get_precision(image_);
    const std::string failed = "Kestrova " + filterName(tool_) + " could not put its result into ";
    // Remap, perspective and correct add a layer to the same image. While a floating selection
    // exists they fall through to a new image, as insert and extract do.
    if (!adjustTool() && gimp_image_get_floating_sel(image_) < 0) {
        const int32_t layer = newLayerWith(result, image_, drawable_, region_, bits_, name);
        if (layer < 0) return refuse(failed + "a new layer.");
        return placed(image_, layer);
    }
    SessionPanorama panorama;
    // Three conditions guard the reuse: an insert, a buffer that was really found, and a
    // remembered layer of the result's size and precision. If one fails, the result gets a new
    // image.
    if (tool_ == kToolInsert && continuesChain_ && panoramaFor(result, precision, &panorama)) {
        if (!writeBlock(&result, panorama.layer, 0, 0, WriteMode::Undoable))
            return refuse(failed + "the panorama's layer.");
        return placed(panorama.image, panorama.layer);
    }
    int32_t layer = -1;
    const int32_t image = newImageWith(result, image_, bits_, name, &layer);
    if (image < 0) return refuse(failed + "a new image.");
    // The new image becomes the panorama for the next insert in the chain, replacing the one
    // remembered before. Results of other tools leave the record alone.
    if (tool_ == kToolInsert) rememberPanorama(image, layer);
    show(image);
    return placed(image, layer);
}

}  // namespace

RunOutcome runFilterProcedure(int32_t tool, GimpRunMode runMode, int32_t drawable,
                              std::span<const ParameterValue> values,
                              std::span<const ParameterValue> lensValues) {
    // A fresh Run per call, so no options or pixels are carried over in the object. values and
    // lensValues are read in non-interactive runs alone, lensValues just for the correct tool.
    Run run(tool, runMode, drawable);
    return run.run(values, lensValues);
}

}  // namespace kv::gimp
