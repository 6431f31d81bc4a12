// Whole text files: scripts are read into one zero-terminated text and
// written back in one piece.
#pragma once

#include <cstdint>

namespace kv {

// The largest text readTextFile takes: scripts of any real project are far
// smaller, and a larger file would only take memory and time.
inline constexpr uint64_t kMaxTextFileBytes = uint64_t(64) << 20;

// Reads the file at path whole. Returns a zero-terminated text allocated with
// std::malloc (the caller releases it with std::free), or null after reporting:
// "No Scriptfile selected" for an empty path (nothing is opened), "Error Opening
// Scriptfile: %s" when the file cannot be opened or read or is not a regular
// file (openRegularFile: a FIFO or a device is never waited for), "Error
// Opening Scriptfile: %s: %s" with replacedFile's refusal of another user's
// link in a shared folder (never read, as it would not be written), "Not enough
// memory to load scriptfile" when the text cannot be allocated, "Scriptfile %s
// is larger than 64 MB" (kMaxTextFileBytes; a file that says so is refused
// before it is read, one that grows past it while read when it does).
char* readTextFile(const char* path);

// Replaces the file at path by text (null counts as empty); with openFlag
// non-zero the file is then opened in the user's editor (openInNotepad).
// The text goes to a new file in the same folder that is renamed over the old
// one, so a write that fails leaves the old file as it was. A path that is a
// symbolic link replaces the file it points to, where it may be followed
// (replacedFile); an existing file keeps its permission bits, group and
// extended attributes (keepAttributes, with a note for what cannot be kept);
// a FIFO, device or socket is not replaced; temporary files that killed runs left beside it are
// removed (removeStaleTemporaries). Returns 0, or -1 after reporting "No Scriptfile selected",
// "Error Opening Scriptfile" (the new file cannot be created) or "Error Writing
// Scriptfile: %s" with the path (writing or renaming failed), "Error Writing
// Scriptfile: %s: %s" with the path and why it is not replaced.
int32_t writeTextFile(const char* text, const char* path, int32_t openFlag);

// An exclusive lock (flock) of the file at path, held for the object's
// lifetime and waited for, so that runs that read, change and rewrite one
// script (its marks, its control points, its results) take turns instead of
// all reading the same text. writeTextFile replaces the file by a new one: a
// run that waited on the old file takes the lock of the new one. A link is
// followed as writeTextFile follows it. A path that cannot be opened (or is
// not a regular file, or another user's link in a shared folder) gives no
// lock; the reader then reports why.
class TextFileLock {
  public:
    explicit TextFileLock(const char* path);
    ~TextFileLock();
    TextFileLock(const TextFileLock&) = delete;
    TextFileLock& operator=(const TextFileLock&) = delete;

    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

}  // namespace kv
