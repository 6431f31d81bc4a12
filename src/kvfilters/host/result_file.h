// What becomes of a result that differs in size from the host's image: saved
// whole as a PSD file under the first free name "%s%d.%d.psd" and opened with
// the configured application; and dropping the alpha of a result that goes
// out without its mask. Front ends that hand results back to a host of their
// own use these.
#pragma once

#include <cstdint>
#include <string>

#include "kvfilters/core/image_record.h"

namespace kv {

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

// Starts application with path as its one argument (argument vector, no
// shell; application looked up in $PATH when it holds no "/"); nothing waits
// for it. 0 when started; -1 after "Could not start %s" with the application.
int32_t openWithApplication(const char* application, const char* path);

// Drops the alpha of a 32-, 64- or 128-bit image in place: each pixel keeps
// its three colour samples, bitsPerPixel becomes 24, 48 or 96 and bytesPerLine
// and dataSize follow. Other images stay as they are.
void dropAlpha(ImageRecord* image);

}  // namespace kv
