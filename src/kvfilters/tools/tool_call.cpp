/*
 * Runs one image tool on an Image and gives back an Image or an Error. ToolCall::source checks the
 * settings and presents the pixels as an ImageRecord, checkResultSize refuses impossible sizes,
 * and run fills a TransformRequest, calls the tool and wraps what it produced. A CallScope gathers
 * the messages and progress of the call and chooses the error code. The record from source belongs
 * to the ToolCall, so run has to come while that object lives.
 */
#include "kvfilters/tools/tool_call.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "kvfilters/core/threads.h"
#include "kvfilters/engine/interpolators.h"

namespace kv::tools {
namespace {

// The engine's gamma tables, the dispatcher's request and the morph search
// are process-wide: one tool call at a time.
std::mutex& toolTurn() {
    static std::mutex turn;
    return turn;
}

// Lack of memory is recognised by its wording, since the messages are plain text. The match is
// case-sensitive and only at the start of a line.
bool reportsNoMemory(const std::string& text) {
    for (const char* start :
         {"Not enough", "Error allocating", "Could not allocate", "out of memory"})
        if (text.starts_with(start)) return true;
    return false;
}

// A grey image as RGB (grey + alpha as RGBA), the way the file readers expand it.
Expected<Image> expandGrey(const Image& grey) {
    const int channels = grey.hasAlpha() ? 4 : 3;
    Expected<Image> rgb = Image::make(grey.width(), grey.height(), channels, grey.sampleType());
    if (!rgb) return rgb.error();
    const int bytes = bytesPerSample(grey.sampleType());
    for (int y = 0; y < grey.height(); ++y) {
        const unsigned char* from = grey.row(y);
        unsigned char* to = rgb->row(y);
        for (int x = 0; x < grey.width(); ++x) {
            // Copying bytes works for each sample type: a 16-bit grey of 1000 becomes 1000, 1000,
            // 1000.
            for (int c = 0; c < 3; ++c) std::memcpy(to + c * bytes, from, bytes);
            // Alpha follows the single grey sample in the source and the three colours in the
            // result.
            if (grey.hasAlpha()) std::memcpy(to + 3 * bytes, from + bytes, bytes);
            from += grey.bytesPerPixel();
            to += rgb->bytesPerPixel();
        }
    }
    return rgb;
}

// RGB with an opaque alpha after its colours (255, 65535, 1.0).
Expected<Image> withOpaqueAlpha(const Image& rgb) {
    // The input must have exactly three channels, as the steps below advance by three samples.
    Expected<Image> rgba = Image::make(rgb.width(), rgb.height(), 4, rgb.sampleType());
    if (!rgba) return rgba.error();
    const int bytes = bytesPerSample(rgb.sampleType());
    // Room for the widest sample, a 4-byte float; only the first `bytes` bytes are set and copied.
    unsigned char opaque[4];
    if (rgb.sampleType() == SampleType::u8) {
        opaque[0] = 255;
    } else if (rgb.sampleType() == SampleType::u16) {
        const uint16_t full = 65535;
        std::memcpy(opaque, &full, 2);
    } else {
        const float full = 1.0f;
        std::memcpy(opaque, &full, 4);
    }
    for (int y = 0; y < rgb.height(); ++y) {
        const unsigned char* from = rgb.row(y);
        unsigned char* to = rgba->row(y);
        for (int x = 0; x < rgb.width(); ++x) {
            std::memcpy(to, from, 3 * bytes);
            std::memcpy(to + 3 * bytes, opaque, bytes);
            from += 3 * bytes;
            to += 4 * bytes;
        }
    }
    return rgba;
}

// The tool's result as an Image: RGB is the record's layout, and the Image
// takes over its block; alpha moves last in a copy.
Expected<Image> resultOf(OwnedRecord* produced) {
    ImageRecord& r = produced->record;
    // 24, 48 and 96 bits are three samples of 8, 16 and 32 bits. Other depths are left to
    // imageFromRecord.
    if (r.bitsPerPixel != 24 && r.bitsPerPixel != 48 && r.bitsPerPixel != 96)
        return imageFromRecord(r);
    if (!r.data || !*r.data) return failure("the tool gave no pixels");
    const SampleType type = r.bitsPerPixel == 24   ? SampleType::u8
                            : r.bitsPerPixel == 48 ? SampleType::u16
                                                   : SampleType::f32;
    // The block frees the handle when the last Image that shares it is gone, so no pixels are
    // copied.
    std::shared_ptr<const void> block(r.data, [](const void* handle) {
        freeHandle(static_cast<Handle>(const_cast<void*>(handle)));
    });
    // The pixel address must be read before r.data is cleared. Clearing it hands ownership to the
    // block; otherwise the record would still refer to a handle that the block frees.
    unsigned char* pixels = *r.data;
    r.data = nullptr;
    return Image::wrap(pixels, r.width, r.height, 3, type, r.bytesPerLine, std::move(block));
}

}  // namespace

// For example, name "gamma", what "a number above 0" and value -1 give "gamma: expected a number
// above 0, got -1".
std::string badValue(const char* name, const std::string& what, double value) {
    char number[64];
    std::snprintf(number, sizeof number, "%g", value);
    return std::string(name) + ": expected " + what + ", got " + number;
}

// Both callbacks capture `this`, so they write into this object's members for as long as the scope
// is in place. Command 0 brings a new caption, reported with -1.0 in place of an amount, and
// command 1 an amount as text, reported under the last caption. Returning 0 asks the tool to stop.
// Once set, cancelled_ is not reset here, so later commands get 0 too.
CallScope::CallScope(const RunControl& control)
    : control_(control),
      scope_([this](const char* text) { messages_.emplace_back(text); },
             [this](int32_t command, const char* text) -> int32_t {
                 if (command == 0) {
                     caption_ = text;
                     if (control_.progress && !control_.progress(caption_, -1.0)) cancelled_ = true;
                 } else if (command == 1) {
                     if (control_.progress && !control_.progress(caption_, std::atof(text)))
                         cancelled_ = true;
                 }
                 return cancelled_ ? 0 : 1;
             },
             false) {}

std::string CallScope::messages() const {
    std::string text;
    for (const std::string& line : messages_) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

// Cancellation comes before lack of memory, and that before the caller's code, so `code` is only
// the fallback. In the last two cases the error holds the complete messages.
Error CallScope::error(ErrorCode code) const {
    if (cancelled_) return cancellation();
    for (const std::string& line : messages_)
        if (reportsNoMemory(line)) return Error{ErrorCode::noMemory, messages()};
    return Error{code, messages()};
}

void CallScope::passNotes() const {
    if (control_.note)
        for (const std::string& line : messages_) control_.note(line);
}

Expected<Image> colourOf(const Image& image) {
    if (image.colourChannels() != 1) return invalidInput("not a grey image");
    return expandGrey(image);
}

ToolCall::ToolCall(const Resampling& resampling, const RunControl& control)
    : resampling_(resampling), turn_(toolTurn()), scope_(control) {}

ToolCall::~ToolCall() {
    // run stores a previous count only when it changes the thread count, so a call that left it
    // alone restores nothing.
    if (previousThreads_ > 0) setThreadCount(previousThreads_);
}

// The text joins the messages gathered so far, so the error shows both. With an empty text only
// the gathered ones are used.
Error ToolCall::refuse(const std::string& text) {
    if (!text.empty()) scope_.add(text);
    return invalidInput(scope_.messages());
}

// Returns a record inside this object, either borrowing the caller's pixels or holding a copy, so
// a later call may replace it. A borrowed image must outlive the run.
Expected<ImageRecord*> ToolCall::source(const Image& image, bool addAlpha) {
    if (image.empty()) return refuse("the source has no pixels");
    const Resampling& r = resampling_;
    if (r.interpolator < 0 || r.interpolator >= kInterpolatorCount)
        return refuse(badValue("interpolator", "0 to " + std::to_string(kInterpolatorCount - 1),
                               r.interpolator));
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused too; the upper bound catches infinity.
    if (!(r.gamma > 0.0) || r.gamma > 1e300)
        return refuse(badValue("gamma", "a number above 0", r.gamma));
    if (r.fastTransform != 0 && r.fastTransform != 6 && r.fastTransform != 40)
        return refuse(badValue("fast", "0 (off), 6 (some) or 40 (fast)", r.fastTransform));
    // 0 passes and means that run leaves the thread count as it is.
    if (r.threads < 0 || r.threads > kMaxThreads)
        return refuse(badValue("threads", "1 to " + std::to_string(kMaxThreads), r.threads));
    if (r.maxPixels < 1) return refuse(badValue("max-pixels", "at least 1", double(r.maxPixels)));

    Expected<Image> converted = invalidInput("");
    const Image* rgb = &image;
    if (image.colourChannels() == 1) {
        converted = colourOf(image);
        if (!converted) return converted.error();
        rgb = &*converted;
    }
    if (addAlpha && !rgb->hasAlpha()) {
        Expected<Image> rgba = withOpaqueAlpha(*rgb);
        if (!rgba) return rgba.error();
        // withOpaqueAlpha has finished its copy by now, so `converted` may be overwritten even if
        // rgb pointed into it. A grey image thus takes both steps, first to RGB and then to RGBA.
        converted = std::move(rgba);
        rgb = &*converted;
    }
    // Only an untouched RGB image without gaps between its rows can be used in place; everything
    // else is copied into a record.
    if (rgb == &image && image.channels() == 3 && image.packed()) {
        setImageDefaults(&borrowed_);
        borrowed_.width = image.width();
        borrowed_.height = image.height();
        borrowed_.bitsPerPixel = recordBitsPerPixel(3, image.sampleType());
        borrowed_.bytesPerLine = int32_t(image.rowBytes());
        // Widened before multiplying: 30000 x 30000 pixels of 16-bit RGB are 180000 * 30000 = 5.4
        // billion bytes, beyond 32 bits.
        borrowed_.dataSize = int64_t(borrowed_.bytesPerLine) * borrowed_.height;
        // The record holds a pointer to a pointer to the pixels, so that inner pointer must be a
        // member that outlives this method. The cast does not permit writing: the pixels are the
        // caller's.
        borrowedPixels_ = const_cast<unsigned char*>(image.data());
        borrowed_.data = &borrowedPixels_;
        return &borrowed_;
    }
    Expected<OwnedRecord> record = recordFromImage(*rgb);
    if (!record) return refuse(record.error().message);
    copy_ = std::move(*record);
    return &copy_.record;
}

Expected<void> ToolCall::checkResultSize(int64_t width, int64_t height) {
    const int64_t most = resampling_.maxPixels;
    char text[160];
    if (width < 1 || height < 1) {
        std::snprintf(text, sizeof text,
                      "cannot make the result: it would be empty (%lld x %lld pixels)",
                      static_cast<long long>(width), static_cast<long long>(height));
        return refuse(text);
    }
    // Dividing avoids the product, which could overflow. With a limit of 100 and a width of 30,
    // 100 / 30 is 3, so a height of 3 (90 pixels) passes and 4 (120) is refused. The check above
    // has ruled out a zero divisor.
    if (width > most || height > most / width) {
        std::snprintf(
            text, sizeof text,
            "cannot make the result: %lld x %lld pixels are more than --max-pixels allows (%lld)",
            static_cast<long long>(width), static_cast<long long>(height),
            static_cast<long long>(most));
        return refuse(text);
    }
    return {};
}

Expected<Image> ToolCall::run(ImageRecord* source,
                              const std::function<void(TransformRequest*)>& tool) {
    // The old count is kept for the destructor, which restores it.
    if (resampling_.threads > 0) {
        previousThreads_ = threadCount();
        setThreadCount(resampling_.threads);
    }
    OwnedRecord produced;
    TransformRequest request{};
    request.source = source;
    request.destination = &produced.record;
    request.mode = 3 | kModeShowProgress;
    request.interpolator = resampling_.interpolator;
    request.gamma = resampling_.gamma;
    request.fastTransform = resampling_.fastTransform;
    request.engineFiles = resampling_.engineFiles;
    // The luminance stage dithers with the C library's rand(): each call
    // starts its sequence where a new process does, so that a call gives the
    // bytes of a command-line run whatever ran before it.
    std::srand(1);
    tool(&request);
    // Tested before success, so that a cancelled call reports cancellation even if the tool
    // delivered something.
    if (scope_.cancelled()) return cancellation();
    if (!request.success) {
        // Must come before back() below, which needs at least one line.
        if (scope_.lines().empty()) return failure("the tool gave no result");
        // The tools' own refusal of their options: nothing was run.
        if (scope_.lines().back() == "Parameter Error") return invalidInput(scope_.messages());
        return scope_.error(ErrorCode::failed);
    }
    Expected<Image> result = resultOf(&produced);
    // As with files, notes go out only with a usable result; otherwise the messages are in the
    // error.
    if (result) scope_.passNotes();
    return result;
}

}  // namespace kv::tools
