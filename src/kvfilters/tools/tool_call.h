// One call of a tool on kv::Image: what every function of tools.h shares.
//
// A ToolCall holds, for its lifetime, the process's tool turn (one tool at a
// time while the engine's run state is process-wide), the thread count the
// call asked for, and a ServiceScope that collects the call's messages and
// hands progress to RunControl. run() makes the request as the command line
// does (run mode 3, the resampling settings, progress shown), runs the tool
// and returns its result as a packed Image.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kvfilters/core/image_records.h"
#include "kvfilters/core/services.h"
#include "kvfilters/core/transform_request.h"
#include "kvfilters/tools.h"

namespace kv::tools {

// The messages and progress of one call: a ServiceScope that collects every
// message and hands progress to RunControl, remembering a cancel; the
// diagnostic stream's notes (the correct tool's banner) are dropped.
class CallScope {
  public:
    explicit CallScope(const RunControl& control);
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    bool cancelled() const { return cancelled_; }
    const std::vector<std::string>& lines() const { return messages_; }
    void add(const std::string& text) { messages_.push_back(text); }
    // Every message collected so far, joined with line ends.
    std::string messages() const;
    // The error of a call that failed after the messages collected: noMemory
    // when one of them says so, else code.
    Error error(ErrorCode code) const;
    // Hands every message collected to RunControl::note.
    void passNotes() const;

  private:
    const RunControl& control_;
    std::vector<std::string> messages_;
    std::string caption_;
    bool cancelled_ = false;
    ServiceScope scope_;
};

// A grey image (with or without alpha) as RGB or RGBA with three equal
// samples; null when image is not grey.
Expected<Image> colourOf(const Image& image);

class ToolCall {
  public:
    ToolCall(const Resampling& resampling, const RunControl& control);
    ~ToolCall();
    ToolCall(const ToolCall&) = delete;
    ToolCall& operator=(const ToolCall&) = delete;

    // The checks before any work: the resampling settings, and a source that
    // a record can hold (grey becomes RGB, alpha is added with addAlpha).
    // Packed RGB is the record's own layout: the record then refers to the
    // image's pixels (which the tools only read) instead of a copy. Messages
    // of the checks, and of what the caller reports, collect here.
    Expected<ImageRecord*> source(const Image& image, bool addAlpha = false);

    // A result of width x height is acceptable: not empty, within maxPixels.
    Expected<void> checkResultSize(int64_t width, int64_t height);

    // Runs tool on the request and converts its result; the error carries the
    // messages collected so far (invalid when the tool refused its options
    // before any work, as the tools' "Parameter Error" says).
    Expected<Image> run(ImageRecord* source, const std::function<void(TransformRequest*)>& tool);

    // An invalid error of the messages collected so far, or of text.
    Error refuse(const std::string& text = {});

    CallScope& scope() { return scope_; }

  private:
    const Resampling& resampling_;
    std::unique_lock<std::mutex> turn_;
    OwnedRecord copy_;        // the source's copy, when it needs one
    ImageRecord borrowed_{};  // or a record over the image's own pixels
    unsigned char* borrowedPixels_ = nullptr;
    int32_t previousThreads_ = 0;
    CallScope scope_;
};

// "name: expected WHAT, got V" (V as %g), the form of the parameter checks.
std::string badValue(const char* name, const std::string& what, double value);

}  // namespace kv::tools
