// The script-driven runs of the insert and extract tool: insert and extract
// with their options taken from the script file (mode bit 3), and collecting
// the control points marked in an image into the script (mode 0). Mode 1,
// optimizing the script, is optimize_script.h.
#pragma once

#include <cstdint>

#include "kvfilters/core/adjust_prefs.h"
#include "kvfilters/core/image_record.h"
#include "kvfilters/core/transform_request.h"

namespace kv {

// Fills working, the options of an insert or extract run, from the next image
// line of options->scriptFile (loadAdjustScript, script/adjust_script.h,
// which marks the line): the view, the panorama, the stitch options and the
// morph triangles, whose lists working then owns (adjust releases them). With
// the request's run mode 3 (the caller's options) the script's pano and
// stitch also go into *options. The request gets the script's interpolator,
// gamma and fast transformation. The script's lock (TextFileLock,
// platform/text_file.h) is held over reading, marking and rewriting it, so
// that two runs at once take two lines. working may be uninitialised. Returns 0, or
// -1 when the script gives nothing ("Error processing script file", after
// the reader's own message); working is then untouched.
int32_t scriptOptions(TransformRequest* request, AdjustPrefs* options, AdjustPrefs* working);

// Outcomes of collectPointsInto.
inline constexpr int32_t kCollectDone = 0;         // the script was rewritten
inline constexpr int32_t kCollectBadScript = -1;   // the script could not be read: untouched
inline constexpr int32_t kCollectNotWritten = -2;  // the new text could not be made or written

// What collectPointsInto found.
struct CollectResult {
    int32_t points;       // point markers put into the list (-1: image of another pixel size)
    int32_t imageNumber;  // the image number of its marker, 0 without one
    int32_t pending;      // pending lines taken out of the script
    int32_t lines;        // "c" lines written
};

// Collects the control points marked in image into scriptFile: reads the
// script (readTextFile), takes its pending points out (readPendingPoints,
// script/point_collector.h, which also ends the text before a "*" line),
// adds the image's markers (findMarkedPoints) and rewrites the file
// atomically as the text that is left, a line feed unless it is empty or ends
// with one, and the completed or new "c" lines (formatPointLines), under the
// script's lock (TextFileLock). Every
// failure has been reported: readTextFile's message, or "Could not write
// Scriptfile" after writeTextFile's. result may be null.
int32_t collectPointsInto(const char* scriptFile, const ImageRecord* image, CollectResult* result);

// Mode 0 of the insert and extract tool: collectPointsInto on
// options->scriptFile and the request's source. Never changes the host's
// image: success is always 0.
void collectPoints(TransformRequest* request, AdjustPrefs* options);

}  // namespace kv
