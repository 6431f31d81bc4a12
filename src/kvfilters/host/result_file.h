// What becomes of a tool's result in a host's image: which image goes back,
// the centred copy of a result of another size, and saving such a result
// whole as a PSD file under the first free name "%s%d.%d.psd", opened with the
// configured application. Front ends that hand results back to a host of
// their own (the plug-in glue, an editor's plug-in) use these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvfilters/core/general_prefs.h"
#include "kvfilters/core/image_record.h"

namespace kv {

// What goes back after a successful run.
struct WriteBack {
    ImageRecord* image;  // copy this into the host's image; null: the image stays
    bool save;           // save the destination whole (saveResult)
    bool flat;           // with the flat writer
};

// Decides the write-back of a run of tool (insert and extract: tool kind 3)
// on source, the host's image as a block described with the host's
// channels, whose result is destination (same sample size):
//   - other tools, a result of the source's size: the destination goes back;
//   - other tools, another size: the destination is copied centred into the
//     source (copyCentred: cut, or framed with zero pixels), which goes back
//     when prefs.displayCropped is set;
//   - insert and extract: always the centred copy into the source (which also
//     fits four channels into three), then with prefs.noMask the
//     destination's alpha is dropped; the source goes back when the sizes are
//     equal or displayCropped is set.
// save is set when the sizes differ and prefs.saveToFile is set; flat for
// insert and extract with noMask. 0; -1 after copyCentred's message.
int32_t planWriteBack(int32_t tool, ImageRecord* source, ImageRecord* destination,
                      const GeneralPrefs& prefs, WriteBack* plan);

// Saves destination under the first free name formed with prefs.resultFile
// and the tool kind of tool (saveResultFile), and opens it with prefs.appName
// when prefs.openWithApp is set. 0, or -1 after a message.
int32_t saveResult(int32_t tool, const ImageRecord* destination, const GeneralPrefs& prefs,
                   bool flat);

// Highest number tried for a free result file name before giving up.
inline constexpr int32_t kMaxResultFileNumber = 99999;

// "%s%d.%d.psd" formed with base, kind and number: "/home/me/kvtool_result2.0.psd".
std::string resultFileName(const char* base, int32_t kind, int32_t number);

// Saves image whole to the first free name resultFileName(base, kind, n), n =
// 0, 1, 2, ...: the name is claimed by creating the file exclusively, so that
// no existing file (nor one made meanwhile by another process) is replaced.
// flat: the flat PSD writer, else the layered one. 0 with the name in *saved;
// -1 after a message: the writer's, "Could not create a result file %s" with
// the name that failed for another reason than existing, or "No free result
// file name for %s" after kMaxResultFileNumber. A failed write leaves no file.
int32_t saveResultFile(const ImageRecord* image, const char* base, int32_t kind, bool flat,
                       std::string* saved);

// Starts application with path as its last argument (argument vector, no
// shell; the program looked up in $PATH when it holds no "/"); nothing waits
// for it. application is a program, or a program with arguments split at
// white space ("flatpak run org.gimp.GIMP"; no quoting), unless the whole
// text names an executable file (a path with blanks in it). 0 when started;
// -1 after "Could not start %s" with the application.
int32_t openWithApplication(const char* application, const char* path);

// The argument words openWithApplication starts for application and path.
std::vector<std::string> applicationCommand(const char* application, const char* path);

// Drops the alpha of a 32-, 64- or 128-bit image in place: each pixel keeps
// its three colour samples, bitsPerPixel becomes 24, 48 or 96 and bytesPerLine
// and dataSize follow. Other images stay as they are.
void dropAlpha(ImageRecord* image);

}  // namespace kv
