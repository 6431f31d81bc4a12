// PSD files (big-endian): how images leave and enter the system. An image
// wider or taller than kPSDLargestSide is written as a large document (PSB:
// version 2, sides up to kPSBLargestSide, the layer section's lengths in 8
// bytes and run-length row counts in 4); every other one as version 1. The
// reader takes both versions.
//
// The flat writer stores an image as the file's composite (red, green, blue
// planes, then alpha for 32 and 64 bits per pixel); buffer files and results
// without a mask use it. The layered writer stores the image as one layer
// "L01" over a white run-length composite, with alpha as the layer's
// transparency and layer mask; full-sized results use it. The reader loads the
// composite image of a file whole or only its header.
//
// Images are ImageRecords of 24, 32, 48 or 64 bits per pixel (alpha first in
// a four-sample pixel). 16-bit samples are native order in memory, big-endian
// in the file. Every routine returns 0 on success and -1 after reporting the
// reason through errorBox (writeChannelData: 0 or 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "kvfilters/core/image_record.h"
#include "kvfilters/version.h"

namespace kv {

// Size of the file header in bytes.
inline constexpr int32_t kPSDHeaderSize = 26;

// The longest side of a version-1 file, and of a large document (version 2).
inline constexpr int32_t kPSDLargestSide = 30000;
inline constexpr int32_t kPSBLargestSide = 300000;

// Whether an image of this size is written as a large document.
constexpr bool isLargeDocument(int64_t width, int64_t height) {
    return width > kPSDLargestSide || height > kPSDLargestSide;
}

// Signature written into the IPTC-NAA resource of every file (dataset 2:122).
inline constexpr const char* kPSDSignature = "Kestrova " KV_VERSION " ";

// Checks the 26 header bytes (version 1 or 2) and sets width, height, bitsPerPixel
// (min(channels, 4) x bits per sample), dataFormat (1 for Lab, 0 for RGB),
// bytesPerLine and dataSize; nothing else of the record changes. Messages:
// "ParsePSDHeader: Error reading PSD Header: %c%c%c%c" (signature, version or
// reserved bytes), "Number of channels must be 3 or larger", "Depth must be 8
// or 16 Bits per Channel", "Color mode must be RGB or Lab", "Image has no
// pixels: %u x %u" (a width or height of 0), "Image size too large: %u x %u"
// (a size the record cannot hold, or a large document's side over
// kPSBLargestSide).
int32_t ParsePSDHeader(const unsigned char* header, ImageRecord* record);

// Reads the file at path into record: with whole 0 only the header (data is
// not touched), else also the composite's first min(channels, 4) planes (red,
// green, blue, alpha; raw or run-length coded) into a new block in
// record->data (the caller owns it and releases it with freeHandle; on
// failure data is not touched and nothing stays allocated). Sizes are checked
// against the file's length before anything is allocated. Messages: "Error
// Opening Image File" (also for what is not a regular file), "Error Reading
// Image File" (short header), "readPSD: Wrong File Format" (after the
// header's own message), "Not enough memory to read image", and "Image data
// must not be compressed" (a code other than raw or run-length), "Error
// Reading Image Data" (short, truncated or malformed data) or "Not Enough
// Memory", each followed by "Error reading image".
int32_t readPSD(ImageRecord* record, const char* path, int32_t whole);

// readPSD on a file already open for reading (fd, positioned anywhere; only
// pread is used, so a file that shrinks meanwhile gives "Error Reading Image
// Data", never a fault). The caller keeps the descriptor and any lock on it.
int32_t readPSDFromDescriptor(ImageRecord* record, int fd, int32_t whole);

// Writes image as a flat file at path (replacing it). Messages: "Unsupported
// Pixel Size: %d", "Error Writing Image File" (cannot be created or written;
// a partly written file is removed), "Not Enough Memory", "Image too large
// for a PSD file" (a side over kPSBLargestSide).
int32_t writeFlatPSD(const ImageRecord* image, const char* path);

// Writes image as a layered file at path (replacing it). The canvas is
// fullWidth x fullHeight with the layer at (xOffset, yOffset) when
// metadata.cropped is set, else the image's size with the layer at the
// smallest rectangle that holds every pixel with a non-zero sample (the whole
// image when all are zero). With alpha the layer has five channels (red,
// green, blue, transparency -1, layer mask -2) and the mask data; the
// transparency is the alpha when it is a clean mask (only 0 and full scale,
// some full scale; layer flags 1), else opaque (flags 0). Without alpha it has
// the three colour channels only. Messages as writeFlatPSD, plus "Image too
// large for a PSD file" (a length the format cannot hold), "writeChannelData:
// index error" and "Not enough memory" (composite rows); as there, a file
// whose writing fails is removed rather than left half written.
int32_t writeLayeredPSD(const ImageRecord* image, const char* path);

// A further image resource for the writers below: stored after the profile
// and before the IPTC-NAA block, with an empty name, data padded to an even
// length. The caller owns data.
struct PSDResource {
    uint16_t id;  // e.g. 1058 EXIF data, 1060 XMP metadata
    const unsigned char* data;
    uint32_t size;
};

// writeFlatPSD and writeLayeredPSD with count further resources (none when
// count is 0); the same outcomes and messages. Files written by path are
// written under their exclusive lock (flock) and cut to nothing only once it
// is had, so that a reader of ours, which holds the shared lock, never sees
// a file cut under it.
int32_t writeFlatPSDWithResources(const ImageRecord* image, const char* path,
                                  const PSDResource* resources, int32_t count);
int32_t writeLayeredPSDWithResources(const ImageRecord* image, const char* path,
                                     const PSDResource* resources, int32_t count);

// The same into an open stream at its position (a new file of the caller's,
// such as an atomic output's temporary file); the caller closes it. 0, or -1
// after the messages above (the stream is then left as far as it got).
int32_t writeFlatPSDToStream(const ImageRecord* image, std::FILE* file,
                             const PSDResource* resources, int32_t count);
int32_t writeLayeredPSDToStream(const ImageRecord* image, std::FILE* file,
                                const PSDResource* resources, int32_t count);

// Decodes one run-length row (the composite's and the layers' coding) of
// count bytes into exactly rowBytes bytes: a head byte h >= 0 copies h + 1
// bytes, -127..-1 repeats the next byte 1 - h times, -128 does nothing. False
// when the row is malformed (it would overrun either buffer or falls short).
bool unpackPSDRow(const unsigned char* packed, std::size_t count, unsigned char* row,
                  uint64_t rowBytes);

// Writes compression code 0 and the plane of sample `channel` of each pixel
// (0 is the alpha of a four-sample image) cut to rectangle, in canvas
// coordinates: canvas row r is record row r - yOffset and column c is record
// column c - xOffset when metadata.cropped is set (offsets 0 otherwise).
// Returns 0 when written, 1 after "writeChannelData: index error" (rectangle
// outside the record or channel outside the pixel) or "Not Enough Memory"; a
// failing stream shows in std::ferror(file).
int32_t writeChannelData(std::FILE* file, const ImageRecord* image, int32_t channel,
                         const PixelRect* rectangle);

// The lock of a buffer name, held for the object's lifetime: exclusive to
// write the buffer, or to load, merge and save it as one step, so that two
// runs that do so at once each merge into what the other saved; shared to
// read it. The lock is a file of its own in the buffer folder (".kvlock-"
// and a hash of the name), so that it holds while the buffer is replaced and
// before the buffer first exists; the last holder removes it. Waits for the
// lock. A name that is not a
// plain file name, or a buffer folder that cannot be used, gives a lock that
// is not held; the routines below then report why.
class BufferLock {
  public:
    BufferLock(const char* name, bool exclusive);
    ~BufferLock();
    BufferLock(const BufferLock&) = delete;
    BufferLock& operator=(const BufferLock&) = delete;

    // Whether this lock is held for that buffer name.
    bool covers(const char* name) const;

  private:
    int fd_ = -1;
    std::string name_;
    std::string path_;
};

// The buffer file of a name is tempFileName(name), in the user's own buffer
// folder. writeBufferFile writes image flat into the buffer's spare beside
// it (".kvspare-<name>": the buffer before the last, written over in place so
// that its cached pages serve again; a new file readable by the user only
// where there is none, or where it is not a regular file of the user's with
// no other name) and swaps it with the buffer once it is whole (the old
// buffer becomes the spare). A run killed while it saves leaves the previous
// buffer whole, a write that fails leaves no buffer file (as writing over the
// old one would have), and a second name of the old file (a hard link kept
// as a copy) keeps its image. Where the name leaves no room for a spare, or
// the file system cannot swap, a hidden ".kvtmp-<process>-XXXXXX" is written
// and renamed over the name (those of killed runs are removed). The signature is
// written last, so that a file cut short is never taken for a buffer. readBufferFile is readPSD on
// that file, which must be a regular file (not a link) of the user's own
// ("Error Opening Image File" otherwise). Both take the name's lock
// (BufferLock: exclusive to write, shared to read) unless held is a lock the
// caller holds for that name. A name that is not a plain file name (empty,
// "." or "..", or holding "/") is refused with "Invalid buffer name \"%s\"
// (a plain file name is needed)" and -1; a name too long for the file
// system, or a buffer folder that cannot be used, with "Buffer %s: %s" (the
// name, cut to 64 characters and "...", and why) and -1.
int32_t writeBufferFile(const ImageRecord* image, const char* name);
int32_t writeBufferFile(const ImageRecord* image, const char* name, const BufferLock* held);
int32_t readBufferFile(ImageRecord* record, const char* name, int32_t whole);
int32_t readBufferFile(ImageRecord* record, const char* name, int32_t whole,
                       const BufferLock* held);

// Removes the buffer of name and its spare, under the name's lock.
void removeBufferFile(const char* name);

// Why the last readPSD, writeFlatPSD, writeLayeredPSD, readBufferFile or
// writeBufferFile call failed: the system's reason where the system refused
// ("No such file or directory", "No space left on device", "it belongs to
// another user"), else the routine's own message ("Error Reading Image
// Data"). Empty after a call that succeeded.
const std::string& lastPSDFileError();

}  // namespace kv
