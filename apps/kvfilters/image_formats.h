// The per-format halves of readImage and writeImage, and what they share.
#pragma once

#include <cstdint>
#include <cstdio>

#include "kvfilters/atomic_file.h"
#include "kvfilters/image_io.h"

namespace kv::cli {

// Returned by readers and writers when progress answered cancel; nothing is
// reported then.
inline constexpr int kCancelled = -2;

// Readers get the file at its start; they fill image (pixels and profile) and
// return 0, -1 after reporting "cannot read '<path>': ...", or kCancelled.
int readTiff(std::FILE* file, const char* path, LoadedImage* image);
int readPng(std::FILE* file, const char* path, LoadedImage* image);
int readJpeg(std::FILE* file, const char* path, LoadedImage* image);
int readPsd(const char* path, LoadedImage* image);

// Writers fill the open temporary file of out; same returns, with
// "cannot write '<target>': ...". The caller commits or discards.
int writeTiff(AtomicFile* out, const ImageRecord* image);
int writePng(AtomicFile* out, const ImageRecord* image);
int writeJpeg(AtomicFile* out, const ImageRecord* image);
int writePsd(AtomicFile* out, const ImageRecord* image, bool layered);

// Progress over the rows of one read or write: caption "<verb> <file name>",
// a percentage every 1/50 of the rows, closed when destroyed.
class RowProgress {
  public:
    RowProgress(const char* verb, const char* path, int32_t rows);
    ~RowProgress();
    RowProgress(const RowProgress&) = delete;
    RowProgress& operator=(const RowProgress&) = delete;

    // Call before row y; false once the user cancelled.
    bool row(int32_t y);
    bool cancelled() const { return cancelled_; }

  private:
    int32_t rows_;
    int32_t next_ = 0;
    int32_t step_ = 0;
    bool cancelled_ = false;
};

// Number of bytes of one sample of the record's pixel size (1, 2 or 4).
int32_t bytesPerSample(const ImageRecord* image);
bool recordHasAlpha(const ImageRecord* image);

}  // namespace kv::cli
