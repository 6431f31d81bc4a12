// The common course of a command that runs one library tool on one image:
// kvfilters COMMAND [options] IN OUT.
#pragma once

#include <cstdint>
#include <functional>

#include "kvfilters/commands.h"
#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/transform_request.h"
#include "kvfilters/image_io.h"
#include "kvfilters/options.h"
#include "kvfilters/window_mode.h"

namespace kv::cli {

// The size the tool will give its result for a source, so that a size too
// large (checkResultSize) is refused before any work; *width or *height below
// 1 means the tool decides (and reports) on its own. Returns false after
// reporting one line when the source and the options cannot make a result
// (bad input: the tool is not run).
using ResultSize = std::function<bool(const ImageRecord& source, int64_t* width, int64_t* height)>;

// True when a result of width x height fits --max-pixels (the resampling
// options' and the process's image limits) and the memory the run has (for
// bitsPerPixel; 0 counts the smallest pixel, 24 bits); else reports one line,
// "cannot make the result: ...", and returns false.
bool checkResultSize(int64_t width, int64_t height, int32_t bitsPerPixel,
                     const ResamplingOptions& resampling);

// Runs the tool on the request (source set, destination empty, resampling
// options applied); the tool sets request->success.
using ToolCall = std::function<void(TransformRequest* request)>;

// Tags the metadata of a result (metadata.h) once the tool has made it.
using ResultTags = std::function<void(const ImageRecord& result, FileMetadata* meta)>;

// Checks OUT's path, reads IN (positionals 0 and 1), checks that OUT's format
// can carry the source's pixels, shows the options dialog when there is one
// (--gui; a cancel ends the command with reportCancelled()),
// checks that the planned result size is acceptable, runs the tool and writes
// its result with IN's metadata, less its panorama and view tags (the tool
// changed the geometry they describe), plus what tags adds. Returns kExitOk;
// kExitBadInput for a path, a file, a size or a source that the options cannot
// convert (reported as one line); kExitToolFailed when the tool failed (it has
// reported why through errorBox; no output file is made) or the result cannot
// be written.
// A --gui dialog that was cancelled: "kvfilters: cancelled" on stderr, and
// kExitInterrupted to return.
int reportCancelled();

// Steps of a command around the tool: prepareSource on the source once read
// (a cropped panorama laid into its full height), finishResult on the result
// before it is tagged (cut to the crop). Each returns false after reporting;
// prepareSource's false is bad input, finishResult's a failed tool.
struct ToolSteps {
    std::function<bool(LoadedImage* source)> prepareSource;
    std::function<bool(LoadedImage* result)> finishResult;
};

int runTool(const Invocation& call, const ResamplingOptions& resampling,
            const ResultSize& resultSize, const ToolCall& tool, const OptionsDialog& dialog = {},
            const ResultTags& tags = nullptr, const ToolSteps& steps = {});

// After an insert or extract run: true when every buffer that stitch names
// was loaded, merged and saved. Else reports one line for each that was not,
// "cannot load buffer 'NAME' (PATH): REASON" (load, merge or save), and
// returns false: the tool goes on without such a buffer, the command fails.
bool buffersKept(const StitchOptions& stitch);

// The tool run of runTool on an image in memory: the request has source (which
// the tool may change, as tools set the geometry of their source), an empty
// destination and the resampling options. 0 with the result in *result; -1
// when the tool failed (it has reported why).
int runToolInMemory(ImageRecord* source, const ResamplingOptions& resampling, const ToolCall& tool,
                    LoadedImage* result);

}  // namespace kv::cli
