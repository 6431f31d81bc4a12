// _kvfilters: the tools, image files and parameter table for the kvfilters
// Python package. Arrays come in as kv::Image views of their memory where
// their rows are whole pixels of native samples, and results go out as arrays
// over the Image that owns them; the GIL is released while a tool or a file
// runs and taken again for progress callbacks.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "kvfilters/core/services.h"
#include "kvfilters/engine/interpolators.h"
#include "kvfilters/filters/remap.h"
#include "kvfilters/filters/turn_view.h"
#include "kvfilters/geometry/projection_table.h"
#include "kvfilters/host/engine_files.h"
#include "kvfilters/host/filter_dispatch.h"
#include "kvfilters/host/filter_parameters.h"
#include "kvfilters/host/prefs_store.h"
#include "kvfilters/image_file.h"
#include "kvfilters/lens/lens_tools.h"
#include "commands/lens_commands.h"
#include "kvfilters/io/metadata.h"
#include "cli/options.h"
#include "kvfilters/tiles/cube_faces.h"
#include "kvfilters/tools.h"

namespace py = pybind11;

namespace {

// Raised for a run the progress callback or Ctrl-C stopped (a KeyboardInterrupt).
PyObject* gCancelled = nullptr;

// numpy's dtype of a sample type, and back.
std::optional<kv::SampleType> sampleTypeOf(const py::dtype& dtype) {
    // Byte order is not judged here: a big-endian uint16 array also gives u16, and imageOfArray
    // then converts it. Signed integers, booleans and other float sizes give no type.
    if (dtype.kind() == 'u' && dtype.itemsize() == 1) return kv::SampleType::u8;
    if (dtype.kind() == 'u' && dtype.itemsize() == 2) return kv::SampleType::u16;
    if (dtype.kind() == 'f' && dtype.itemsize() == 4) return kv::SampleType::f32;
    return std::nullopt;
}

py::dtype dtypeOf(kv::SampleType type) {
    switch (type) {
        case kv::SampleType::u8:
            return py::dtype::of<uint8_t>();
        case kv::SampleType::u16:
            return py::dtype::of<uint16_t>();
        case kv::SampleType::f32:
            break;
    }
    return py::dtype::of<float>();
}

// An array as an Image: H x W (grey) or H x W x C with C from 1 to 4, uint8,
// uint16 or float32. A view of the array's memory where each row holds whole
// pixels one after another, rows top to bottom; a packed copy otherwise
// (negative or gapped strides, another byte order). *keep holds what the
// Image refers to.
kv::Image imageOfArray(const char* what, py::handle object, py::object* keep) {
    if (!py::isinstance<py::array>(object))
        throw py::value_error(std::string(what) + ": expected a numpy array, got " +
                              std::string(py::str(py::type::handle_of(object).attr("__name__"))));
    py::array array = py::reinterpret_borrow<py::array>(object);
    const std::optional<kv::SampleType> type = sampleTypeOf(array.dtype());
    if (!type)
        throw py::value_error(std::string(what) +
                              ": expected an array of uint8, uint16 or float32, got " +
                              std::string(py::str(array.dtype())));
    if (array.ndim() != 2 && array.ndim() != 3)
        throw py::value_error(std::string(what) +
                              ": expected an array of H x W or H x W x C (C 1 to 4), got " +
                              std::to_string(array.ndim()) + " dimensions");
    const py::ssize_t height = array.shape(0), width = array.shape(1);
    const py::ssize_t channels = array.ndim() == 3 ? array.shape(2) : 1;
    if (channels < 1 || channels > 4)
        throw py::value_error(std::string(what) +
                              ": expected 1 to 4 channels (grey, grey and alpha, RGB, RGBA), got " +
                              std::to_string(channels));
    // The upper bound also keeps the casts to int and the row size in range: at most 1000000 * 4 *
    // 4 = 16000000 bytes in a row.
    if (width < 1 || height < 1 || width > 1000000 || height > 1000000)
        throw py::value_error(std::string(what) +
                              ": expected sides from 1 to 1000000 pixels, got " +
                              std::to_string(width) + " x " + std::to_string(height));
    const py::ssize_t sample = array.itemsize();
    const bool native = array.dtype().attr("isnative").cast<bool>();
    // A grey array has no third stride; its channels count is 1, so the next line compares the
    // column stride with one sample. For uint16 RGB the sample stride must be 2 and the pixel
    // stride 6.
    const bool sampleStride = array.ndim() == 2 || array.strides(2) == sample;
    const bool pixelStride = array.strides(1) == channels * sample;
    // Rows may be longer than their pixels, so a column slice such as a[:, 10:20] stays a view,
    // while a vertically flipped array has a negative stride and is copied. A single row has no
    // next row, so its stride does not count.
    const bool rowStride = array.strides(0) >= width * channels * sample || height == 1;
    if (!native || !sampleStride || !pixelStride || !rowStride) {
        py::module_ numpy = py::module_::import("numpy");
        // The copy is packed and in native byte order, so its strides fit the Image without a
        // second check.
        array = numpy.attr("ascontiguousarray")(array, dtypeOf(*type));
    }
    // numpy leaves the stride of an axis of length 1 without meaning, so a single row gets its
    // packed length.
    const std::ptrdiff_t stride = height == 1 ? width * channels * sample : array.strides(0);
    *keep = array;
    // wrap takes a writable pointer, but the memory can be the caller's own array, even a
    // read-only one, so the Image made here must only be read from. It does not own the pixels:
    // the object in *keep has to outlive it.
    kv::Expected<kv::Image> image =
        kv::Image::wrap(const_cast<void*>(array.data()), int(width), int(height), int(channels),
                        *type, stride, nullptr);
    if (!image) throw py::value_error(std::string(what) + ": " + image.error().message);
    return std::move(*image);
}

// An array over the Image, which it then owns; H x W x C.
py::array arrayOfImage(kv::Image image) {
    // On the heap the Image keeps one address for as long as numpy needs it.
    auto owner = std::make_unique<kv::Image>(std::move(image));
    kv::Image* held = owner.get();
    // The capsule takes over the Image and deletes it when the last array that refers to it goes;
    // held stays usable because the capsule lives at least until the return.
    py::capsule free(owner.release(), [](void* p) { delete static_cast<kv::Image*>(p); });
    const py::ssize_t sample = kv::bytesPerSample(held->sampleType());
    // Given a base object, py::array refers to the data instead of copying it. The row stride is
    // the Image's own, so padded rows need no repacking: three uint16 channels give strides of
    // stride(), 6 and 2.
    return py::array(
        dtypeOf(held->sampleType()),
        {py::ssize_t(held->height()), py::ssize_t(held->width()), py::ssize_t(held->channels())},
        {py::ssize_t(held->stride()), held->channels() * sample, sample}, held->data(), free);
}

// RunControl over a Python callback progress(caption, percent) -> bool|None:
// False stops the run; an exception stops it and is raised again after it;
// Ctrl-C (a pending signal) stops it as a cancel.
class PythonControl {
  public:
    // Both lambdas capture this, so the object must stay where it was constructed while a run uses
    // control.
    explicit PythonControl(py::object progress) : progress_(std::move(progress)) {
        control.progress = [this](const std::string& caption, double percent) {
            // The tools run with the GIL released, so it is taken before any Python object is
            // touched and given back on return.
            py::gil_scoped_acquire gil;
            // Checked before the callback, so that Ctrl-C also stops a run that has none. When a
            // signal handler raised, error_already_set takes the pending Python exception over for
            // finish.
            if (PyErr_CheckSignals() != 0) {
                error_ = std::make_unique<py::error_already_set>();
                return false;
            }
            if (progress_.is_none()) return true;
            try {
                py::object answer = progress_(caption, percent);
                // None means go on, so a callback that just prints needs no return value.
                return answer.is_none() || answer.cast<bool>();
            } catch (py::error_already_set& e) {
                // The exception is kept here and not thrown through the tool's code; false makes
                // the tool stop, and finish raises it afterwards.
                error_ = std::make_unique<py::error_already_set>(std::move(e));
                return false;
            }
        };
        // Collects plain strings, which needs no GIL; finish turns them into Python warnings.
        control.note = [this](const std::string& text) { notes_.push_back(text); };
    }
    ~PythonControl() {
        // finish empties error_, so it is still set only when the run was left without finish.
        // Dropping the exception releases Python references, which needs the GIL.
        if (error_) {
            py::gil_scoped_acquire gil;
            error_.reset();
        }
    }

    // After the call, with the GIL: raises what the callback raised, or the
    // call's error; else warns with its notes.
    void finish(const kv::Error* error) {
        // The callback's exception comes first: the tool's error would merely say that the run was
        // stopped and hide the cause.
        if (error_) {
            std::unique_ptr<py::error_already_set> raised = std::move(error_);
            throw std::move(*raised);
        }
        if (error) raise(*error);
        // Reached only without an error, so a failed run drops its notes. C++ code has no Python
        // frame, so level 1 is the Python function that called this module and 3 lies two callers
        // above it. Where the user has turned warnings into errors, warn raises from here.
        if (!notes_.empty()) {
            py::module_ warnings = py::module_::import("warnings");
            for (const std::string& note : notes_)
                warnings.attr("warn")(note, py::arg("stacklevel") = 3);
        }
    }

    // Never returns: invalid becomes ValueError, cancelled becomes kvfilters.Cancelled, noMemory
    // becomes MemoryError, and failed becomes RuntimeError through pybind11's translation of
    // std::runtime_error. The caller must hold the GIL.
    static void raise(const kv::Error& error) {
        switch (error.code) {
            case kv::ErrorCode::invalid:
                throw py::value_error(error.message);
            case kv::ErrorCode::cancelled:
                PyErr_SetString(gCancelled, error.message.c_str());
                throw py::error_already_set();
            case kv::ErrorCode::noMemory:
                PyErr_SetString(PyExc_MemoryError, error.message.c_str());
                throw py::error_already_set();
            case kv::ErrorCode::failed:
                break;
        }
        throw std::runtime_error(error.message);
    }

    kv::RunControl control;

  private:
    py::object progress_;
    std::unique_ptr<py::error_already_set> error_;
    std::vector<std::string> notes_;
};

// The options of a tool by its number, defaults as the command line's.
struct ToolOptions {
    // Selects which of the five option sets below is in use. It has to come from toolNumber,
    // because the switches treat any number they do not name as insert.
    int32_t tool;
    kv::RemapOptions remap;
    kv::PerspectiveOptions perspective;
    kv::CorrectOptions correct;
    kv::ExtractOptions extract;
    kv::InsertOptions insert;

    explicit ToolOptions(int32_t number) : tool(number) {}

    // The pointer carries no type, so it must be passed on together with the same tool number or
    // with a parameter found under it.
    void* record() {
        switch (tool) {
            case kv::kToolRemap:
                return &remap.prefs;
            case kv::kToolPerspective:
                return &perspective.prefs;
            case kv::kToolCorrect:
                return &correct.prefs;
            case kv::kToolExtract:
                return &extract.prefs;
            default:
                return &insert.prefs;
        }
    }
    kv::Resampling& resampling() {
        switch (tool) {
            case kv::kToolRemap:
                return remap.resampling;
            case kv::kToolPerspective:
                return perspective.resampling;
            case kv::kToolCorrect:
                return correct.resampling;
            case kv::kToolExtract:
                return extract.resampling;
            default:
                return insert.resampling;
        }
    }
    // The general record that the table's interpolator, gamma and
    // fast-transform write into.
    kv::GeneralPrefs general() {
        // This is a copy: what setParameter writes into it reaches the tool only when
        // applyParameters copies the three fields back. The other fields keep the general
        // defaults.
        kv::GeneralPrefs prefs{};
        kv::setGeneralDefaults(&prefs);
        prefs.interpolator = resampling().interpolator;
        prefs.gamma = resampling().gamma;
        prefs.fastTransform = resampling().fastTransform;
        return prefs;
    }
};

int32_t toolNumber(const std::string& name) {
    if (name == "remap") return kv::kToolRemap;
    if (name == "perspective") return kv::kToolPerspective;
    if (name == "correct") return kv::kToolCorrect;
    if (name == "extract") return kv::kToolExtract;
    if (name == "insert") return kv::kToolInsert;
    throw py::value_error("unknown tool '" + name + "'");
}

// The table's parameters that a call may set: the tool's record and the
// resampling settings (the host's result file and mask settings have no
// meaning for an array).
bool callable(const kv::FilterParameter& p) {
    // The two file options are left out because runTool takes these images as arrays.
    if (p.area == kv::ParameterArea::Options)
        return std::strcmp(p.name, "psf-file") != 0 && std::strcmp(p.name, "noise-file") != 0;
    return std::strcmp(p.name, "interpolator") == 0 || std::strcmp(p.name, "gamma") == 0 ||
           std::strcmp(p.name, "fast-transform") == 0;
}

// Applies params (table name -> value, plus max-pixels and threads).
void applyParameters(ToolOptions* options, const py::dict& params) {
    // Collects the general settings during the loop. If a value is refused, the exception leaves
    // options half filled, which does no harm in runTool, where they are local.
    kv::GeneralPrefs general = options->general();
    for (auto item : params) {
        const std::string name = py::str(item.first);
        py::handle value = item.second;
        // max-pixels and threads go straight into the resampling settings without a look at the
        // table.
        if (name == "max-pixels") {
            options->resampling().maxPixels = value.cast<int64_t>();
            continue;
        }
        if (name == "threads") {
            options->resampling().threads = value.cast<int32_t>();
            continue;
        }
        const kv::FilterParameter* p = kv::findFilterParameter(options->tool, name.c_str());
        // A name that is in the table but not callable gets the same answer as an unknown one:
        // TypeError, as Python raises for an unexpected keyword.
        if (!p || !callable(*p)) throw py::type_error("unknown option '" + name + "'");
        kv::ParameterValue v;
        // Failed casts alone are reworded below, with the option's name and the value; the
        // value_error thrown inside for a fraction passes through unchanged.
        try {
            switch (p->type) {
                case kv::ParameterType::Int32: {
                    // Read as a double so that 3.0 is accepted as 3, while 3.5 is refused because
                    // it differs from its whole part 3.
                    const double number = value.cast<double>();
                    if (number != double(int64_t(number)) || number < -2147483648.0 ||
                        number > 2147483647.0)
                        throw py::value_error(name + ": expected a whole number, got " +
                                              std::string(py::repr(value)));
                    v.integer = int32_t(number);
                    break;
                }
                case kv::ParameterType::Double:
                    v.number = value.cast<double>();
                    break;
                case kv::ParameterType::Text:
                    v.text = value.cast<std::string>();
                    break;
            }
        } catch (const py::cast_error&) {
            throw py::value_error(name + ": expected " +
                                  (p->type == kv::ParameterType::Text ? "a text" : "a number") +
                                  ", got " + std::string(py::repr(value)));
        }
        std::string error;
        // Both records are handed over, since a parameter's area decides which of them it belongs
        // to.
        if (!kv::setParameter(*p, v, options->record(), &general, &error))
            throw py::value_error(error);
    }
    // The tools read these three from their resampling settings, so they are copied back, after
    // the loop and thus whatever the order of params.
    options->resampling().interpolator = general.interpolator;
    options->resampling().gamma = general.gamma;
    options->resampling().fastTransform = general.fastTransform;
    // Comes last, when all the given values are in the record.
    kv::completeFilterOptions(options->tool, options->record());
}

// The process's lens database, read when first asked for (its files do not
// change while it runs) and only read afterwards.
const kv::LensDatabase& lensDatabase() {
    static std::mutex loading;
    static std::optional<kv::LensDatabase> database;
    // Held through the load, so that two threads asking at once read the files once. The returned
    // reference stays valid after the unlock because the database is never replaced.
    std::lock_guard<std::mutex> lock(loading);
    if (!database) {
        kv::Expected<kv::LensDatabase> loaded = kv::cli::loadLensDatabase();
        // A failed load leaves database empty, so the next call tries again.
        if (!loaded) throw py::value_error(loaded.error().message);
        database.emplace(std::move(*loaded));
    }
    return *database;
}

// correct --lens: lens is {"lens", "camera", "focal", "aperture", "distance",
// "vignetting", "tca", "exif", "xmp", "orientation", "upright"}.
std::vector<std::string> applyLens(kv::CorrectOptions* options, const py::dict& lens,
                                   const kv::Image& image) {
    kv::LensRequest request;
    // All the keys read in this function must be present; a missing one raises KeyError.
    request.lens = lens["lens"].cast<std::string>();
    request.camera = lens["camera"].cast<std::string>();
    request.focal = lens["focal"].cast<double>();
    request.aperture = lens["aperture"].cast<double>();
    request.distance = lens["distance"].cast<double>();
    request.vignetting = lens["vignetting"].cast<bool>();
    request.tca = lens["tca"].cast<bool>();
    // The test is written as !(value >= 0.0) because NaN fails every comparison and would slip
    // through value < 0.0.
    for (const auto& [name, value] :
         {std::pair{"focal", request.focal}, std::pair{"aperture", request.aperture},
          std::pair{"distance", request.distance}})
        if (!(value >= 0.0) || !std::isfinite(value))
            throw py::value_error(std::string(name) + ": expected a number above 0, got " +
                                  std::to_string(value));
    kv::cli::FileMetadata meta;
    const std::string exif = lens["exif"].cast<std::string>();
    meta.exif.assign(exif.begin(), exif.end());
    meta.xmp = lens["xmp"].cast<std::string>();
    const int orientation = lens["orientation"].cast<int>();
    // EXIF orientations 5 to 8 swap the sides. If the pixels were already turned upright, the size
    // as photographed is the swapped one: an upright image of 3000 x 4000 with orientation 6 was
    // taken as 4000 x 3000, and setLens gets both sizes.
    const bool turned = lens["upright"].cast<bool>() && orientation >= 5 && orientation <= 8;
    const kv::PhotoExif photo = kv::cli::photoExifOf(meta);
    kv::Expected<std::vector<std::string>> notes = kv::setLens(
        options, lensDatabase(), photo, request, image.width(), image.height(),
        turned ? image.height() : image.width(), turned ? image.width() : image.height());
    // raise does not return, so the next line has a value to move.
    if (!notes) PythonControl::raise(notes.error());
    return std::move(*notes);
}

// Python objects are handled before and after the inner block, where the GIL is held; inside it
// the tool sees plain C++ options and image views. Options are checked before the arrays are
// looked at, so a wrong name fails before any copy is made.
py::array runTool(const std::string& name, py::handle source, const py::dict& params,
                  py::handle psf, py::handle noise, py::object lens, py::object progress) {
    ToolOptions options(toolNumber(name));
    applyParameters(&options, params);
    // The transform options files of the current folder, as the command line
    // hands them to the engine.
    options.resampling().engineFiles = &kv::currentFolderEngineFiles();
    // Declared before the images, which are therefore destroyed first; the arrays hold the memory
    // that the images view until then.
    py::object keep, keepPsf, keepNoise;
    const kv::Image image = imageOfArray("image", source, &keep);
    std::vector<std::string> lensNotes;
    if (!lens.is_none()) lensNotes = applyLens(&options.correct, lens.cast<py::dict>(), image);
    std::optional<kv::Image> psfImage, noiseImage;
    if (!psf.is_none()) psfImage = imageOfArray("psf", psf, &keepPsf);
    if (!noise.is_none()) noiseImage = imageOfArray("noise", noise, &keepNoise);
    // Set whatever the tool is, but the other tools are passed their own options and do not see
    // them. The pointers refer to the locals above, which last beyond the run.
    options.correct.psf = psfImage ? &*psfImage : nullptr;
    options.correct.noise = noiseImage ? &*noiseImage : nullptr;

    PythonControl control(std::move(progress));
    // Goes through the same hook as the tool's notes, so finish warns with the lens notes first.
    for (const std::string& note : lensNotes) control.control.note("note: " + note);
    // The optional is filled inside the block and outlives it, so the GIL is held again before
    // finish and arrayOfImage make Python objects.
    std::optional<kv::Expected<kv::Image>> result;
    {
        py::gil_scoped_release released;
        switch (options.tool) {
            case kv::kToolRemap:
                result = kv::remap(image, options.remap, control.control);
                break;
            case kv::kToolPerspective:
                result = kv::perspective(image, options.perspective, control.control);
                break;
            case kv::kToolCorrect:
                result = kv::correct(image, options.correct, control.control);
                break;
            case kv::kToolExtract:
                result = kv::extract(image, options.extract, control.control);
                break;
            default:
                result = kv::insert(image, options.insert, control.control);
                break;
        }
    }
    // The first dereference gives the Expected, which tests true when it holds an image. finish
    // raises for an error, so the line below has an Image to move.
    control.finish(*result ? nullptr : &result->error());
    return arrayOfImage(std::move(**result));
}

py::tuple readFile(const std::string& path, bool autoOrient, int64_t maxPixels,
                   py::object progress) {
    PythonControl control(std::move(progress));
    kv::ReadOptions options;
    options.autoOrient = autoOrient;
    options.maxPixels = maxPixels;
    std::optional<kv::Expected<kv::ImageFile>> file;
    {
        py::gil_scoped_release released;
        file = kv::readImageFile(path, options, control.control);
    }
    control.finish(*file ? nullptr : &file->error());
    // A failed read has already been raised by finish.
    kv::ImageFile& f = **file;
    py::dict meta;
    meta["icc"] =
        py::bytes(reinterpret_cast<const char*>(f.metadata.icc.data()), f.metadata.icc.size());
    meta["exif"] =
        py::bytes(reinterpret_cast<const char*>(f.metadata.exif.data()), f.metadata.exif.size());
    // Becomes a str, which pybind11 decodes as UTF-8, while the profile and the EXIF block stay
    // bytes.
    meta["xmp"] = f.metadata.xmp;
    meta["format"] = f.format;
    meta["orientation"] = f.orientation;
    meta["upright"] = f.upright;
    // The metadata have been copied into the dict by now, so the pixels can move out of f without
    // a copy.
    return py::make_tuple(arrayOfImage(std::move(f.image)), meta);
}

void writeFile(const std::string& path, py::handle array, const py::bytes& icc,
               const py::bytes& exif, const std::string& xmp, bool layeredPsd, int32_t quality,
               std::tuple<int, int, int> background, py::object progress) {
    py::object keep;
    const kv::Image image = imageOfArray("image", array, &keep);
    kv::ImageFileMetadata metadata;
    // The conversion copies by length, so zero bytes inside the blocks survive. The copies also
    // let the writer run without the GIL.
    const std::string iccBytes = icc, exifBytes = exif;
    metadata.icc.assign(iccBytes.begin(), iccBytes.end());
    metadata.exif.assign(exifBytes.begin(), exifBytes.end());
    metadata.xmp = xmp;
    kv::WriteOptions options;
    options.layeredPsd = layeredPsd;
    options.jpegQuality = quality;
    const auto [red, green, blue] = background;
    // Checked as int, because the casts below would wrap 256 to 0.
    for (int c : {red, green, blue})
        if (c < 0 || c > 255)
            throw py::value_error("background: expected 8-bit red, green and blue, got " +
                                  std::to_string(c));
    options.background[0] = uint8_t(red);
    options.background[1] = uint8_t(green);
    options.background[2] = uint8_t(blue);
    // Made after the checks, so a refused argument never starts a run.
    PythonControl control(std::move(progress));
    std::optional<kv::Expected<void>> written;
    {
        py::gil_scoped_release released;
        written = kv::writeImageFile(path, image, metadata, options, control.control);
    }
    control.finish(*written ? nullptr : &written->error());
}

// (name, help) of every parameter a call of the tool may set, the help read
// from the table with the call's own default in place of the host's.
py::list parameters(const std::string& name) {
    // With no parameter applied, these are the values that run starts from, so the help shows what
    // a call gets when it leaves an option out.
    ToolOptions options(toolNumber(name));
    const kv::GeneralPrefs general = options.general();
    py::list list;
    for (const kv::FilterParameter& p : kv::filterParameters(options.tool)) {
        if (!callable(p)) continue;
        std::string help = kv::parameterHelp(options.tool, p);
        // Searches from the end, so the same words earlier in the text stay. "text; default 3" is
        // cut to "text" and then gets the call's value; a help without a default is just extended.
        const std::size_t cut = help.rfind("; default ");
        if (cut != std::string::npos) help.resize(cut);
        const kv::ParameterValue v = kv::getParameter(p, options.record(), general);
        help += "; default ";
        switch (p.type) {
            case kv::ParameterType::Int32:
                help += std::to_string(v.integer);
                break;
            case kv::ParameterType::Double:
                // Python's str gives the short form, 0.1, where std::to_string would give
                // 0.100000.
                help += std::string(py::str(py::float_(v.number)));
                break;
            case kv::ParameterType::Text:
                help += v.text.empty() ? "empty" : "\"" + v.text + "\"";
                break;
        }
        const char* type = p.type == kv::ParameterType::Text     ? "str"
                           : p.type == kv::ParameterType::Double ? "float"
                                                                 : "int";
        list.append(py::make_tuple(p.name, type, help));
    }
    return list;
}

// Numbers of the names the command line takes (the tools' own, then every
// projection name and alias); -1 for a name it does not.
int32_t projectionNumber(const std::string& kind, const std::string& name) {
    // Null when the name is no general projection name, so each use below tests it.
    const kv::ProjectionInfo* info = kv::projectionByName(name);
    if (kind == "remap") {
        const kv::RemapProjection* p = kv::findRemapProjection(std::string_view(name));
        // The tool's own name wins. A general name is turned into its number and looked up again,
        // because the tool may not offer that projection.
        if (!p && info) p = kv::findRemapProjection(info->number);
        return p ? p->number : -1;
    }
    if (kind == "perspective") {
        if (const kv::PerspectiveFormat* f = kv::findPerspectiveFormat(name)) return f->number;
        // Accepts a general name only if its number is among the perspective formats.
        for (const kv::PerspectiveFormat& f : kv::kPerspectiveFormats)
            if (info && f.number == info->number) return f.number;
        return -1;
    }
    // Any other kind is answered from the general table and not refused.
    return info ? info->number : -1;
}

int32_t interpolatorNumber(const std::string& name) {
    int32_t number = -1;
    kv::MessageHandler quiet = [](const char*) {};
    // Until the return, messages go to the silent handler, so an unknown name gives -1 without a
    // message box or printed text. quiet is declared first and so outlives the scope.
    kv::ServiceScope scope(quiet, nullptr);
    return kv::cli::resolveInterpolator(name, &number) ? number : -1;
}

py::tuple optimizeScript(const std::string& script, bool dryRun, py::object progress) {
    PythonControl control(std::move(progress));
    kv::OptimizeOptions options;
    options.dryRun = dryRun;
    std::optional<kv::Expected<kv::OptimizeOutput>> result;
    {
        py::gil_scoped_release released;
        result = kv::optimize(script, options, control.control);
    }
    // Raises for a failed run, so the result read below is there.
    control.finish(*result ? nullptr : &result->error());
    return py::make_tuple((*result)->summary, (*result)->report);
}

// The command line's tags of a result: what a geometric tool leaves of its
// source's (no panorama or view tags), and those of a view out of a panorama.
py::tuple withTags(const py::bytes& exif, const std::string& xmp, py::object pose) {
    const std::string exifBytes = exif;
    kv::cli::FileMetadata meta;
    meta.exif.assign(exifBytes.begin(), exifBytes.end());
    meta.xmp = xmp;
    // The old tags have to go first; dropped after tagView, the new view's tags could be lost with
    // them.
    kv::cli::dropGeometryTags(&meta);
    if (!pose.is_none()) {
        // The pose is taken by position, so Python must pass exactly these five values in this
        // order.
        const auto [yaw, pitch, roll, hfov, rectilinear] =
            pose.cast<std::tuple<double, double, double, double, bool>>();
        kv::cli::tagView(&meta, kv::cli::ViewPose{yaw, pitch, roll, hfov, rectilinear});
    }
    return py::make_tuple(
        py::bytes(reinterpret_cast<const char*>(meta.exif.data()), meta.exif.size()), meta.xmp);
}

int runCommandLine(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    // The pointers refer to the strings in args, which stay unchanged for the whole call.
    for (const std::string& a : args) argv.push_back(a.c_str());
    // Ends the list as in a C argv; the count passed to runCli leaves it out.
    argv.push_back(nullptr);
    // Lets other Python threads run during the command; nothing up to the return touches a Python
    // object.
    py::gil_scoped_release released;
    const int code = kv::cli::runCli(int(args.size()), argv.data());
    // C keeps its own output buffers apart from Python's, so they are emptied here to keep the
    // output ahead of what Python prints next.
    std::fflush(stdout);
    std::fflush(stderr);
    return code;
}

}  // namespace

PYBIND11_MODULE(_kvfilters, m) {
    m.doc() = "The tools, image files and parameter table of KVFilters.";
    // Based on KeyboardInterrupt, it passes through an "except Exception" in the caller, as Ctrl-C
    // does.
    gCancelled = PyErr_NewExceptionWithDoc(
        "kvfilters.Cancelled", "The run was stopped by its progress callback or Ctrl-C.",
        PyExc_KeyboardInterrupt, nullptr);
    // The attribute takes a reference of its own, so gCancelled stays valid for raise even if
    // Python code deletes the attribute.
    m.attr("Cancelled") = py::handle(gCancelled);
    m.def("run", &runTool, py::arg("tool"), py::arg("image"), py::arg("params"),
          py::arg("psf") = py::none(), py::arg("noise") = py::none(), py::arg("lens") = py::none(),
          py::arg("progress") = py::none());
    m.def("find_lenses", [](const std::string& words) {
        std::vector<std::string> names;
        for (const kv::LensInfo& lens : lensDatabase().findLenses(words))
            names.push_back(lens.name());
        return names;
    });
    m.def("find_cameras", [](const std::string& words) {
        std::vector<std::string> names;
        for (const kv::CameraInfo& camera : lensDatabase().findCameras(words))
            names.push_back(camera.name());
        return names;
    });
    m.def("read", &readFile, py::arg("path"), py::arg("auto_orient") = true,
          py::arg("max_pixels") = int64_t(1000000000), py::arg("progress") = py::none());
    m.def("write", &writeFile, py::arg("path"), py::arg("image"), py::arg("icc") = py::bytes(),
          py::arg("exif") = py::bytes(), py::arg("xmp") = std::string(),
          py::arg("psd_layered") = false, py::arg("quality") = 95,
          py::arg("background") = std::make_tuple(0, 0, 0), py::arg("progress") = py::none());
    m.def("parameters", &parameters, py::arg("tool"));
    m.def("choices", [](const std::string& kind) {
        // The table's lists whose names the command line takes as they are
        // (the Fourier modes by their first word).
        const std::pair<const char*, kv::ParameterChoices> kinds[] = {
            {"radial-mode", kv::ParameterChoices::RadialMode},
            {"blend-mode", kv::ParameterChoices::BlendMode},
            {"colour-correct", kv::ParameterChoices::ColourCorrect},
            {"fast-transform", kv::ParameterChoices::FastTransform},
            {"fourier-mode", kv::ParameterChoices::FourierMode},
        };
        // Stays empty for an unknown kind, which is not an error here.
        py::list list;
        for (const auto& [name, choices] : kinds)
            if (kind == name)
                for (const kv::ParameterChoice& c : kv::choicesOf(choices))
                    list.append(py::make_tuple(c.number, c.name));
        return list;
    });
    m.def("projection_number", &projectionNumber, py::arg("kind"), py::arg("name"));
    m.def("interpolator_number", &interpolatorNumber, py::arg("name"));
    m.def("interpolator_count", [] { return kv::kInterpolatorCount; });
    m.def("tool_runs_overlap", &kv::toolRunsOverlap);
    m.def("main", &runCommandLine, py::arg("argv"));
    m.def("optimize", &optimizeScript, py::arg("script"), py::arg("dry_run") = false,
          py::arg("progress") = py::none());
    m.def("with_tags", &withTags, py::arg("exif"), py::arg("xmp"), py::arg("pose") = py::none());
    m.def("cube_faces", [] {
        py::list list;
        // Python gets plain tuples in the order name, letter, yaw, pitch, with the letter as a
        // string of one character.
        for (const kv::tiles::FaceInfo& f : kv::tiles::faceTable())
            list.append(py::make_tuple(f.name, std::string(1, f.letter), f.yaw, f.pitch));
        return list;
    });
    m.def("face_size", [](int64_t width) { return kv::tiles::faceSizeFor(width); });
}
