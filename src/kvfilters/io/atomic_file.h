// An output file that appears whole or not at all: the bytes go to a uniquely
// named temporary file in the target's folder, which commit() flushes, syncs
// and renames over the target. Without a successful commit (failure, cancel,
// early return) the temporary file is removed and the target is untouched.
// The new file takes the permission bits, group and extended attributes (ACLs
// among them) of the file it replaces, with a note for what cannot be kept; a
// target that is a symbolic link stays one, and the file it leads to is
// replaced, where the link may be followed (replacedFile: never another
// user's link in a shared folder). A FIFO, device or socket is never
// replaced.
// Temporary files are named ".<name>.kvtmp-<process>-XXXXXX"; those that
// killed runs left are removed by the next open() for the same target.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

namespace kv::cli {

class AtomicFile {
  public:
    AtomicFile() = default;
    ~AtomicFile();  // discards unless committed
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Creates the temporary file for target path. 0 on success; -1 after
    // reporting "cannot write '<path>': <reason>" through errorBox (the
    // reasons of replacedFile and replacementProblem among them).
    int open(const char* path);

    // The open temporary file (null before open and after commit or discard).
    // Writers may use the stream or, for unbuffered access, its descriptor,
    // but not both on the same file.
    std::FILE* stream() const { return stream_; }
    int descriptor() const;

    // Flushes, syncs and renames the temporary file over the target. 0 on
    // success; -1 after reporting, with the temporary file removed.
    int commit();

    // Removes the temporary file; nothing happens to the target.
    void discard();

    const std::string& target() const { return target_; }
    const std::string& temporaryPath() const { return temporary_; }

  private:
    int fail(const char* reason);

    static constexpr std::size_t kBufferSize = std::size_t(1) << 20;

    std::FILE* stream_ = nullptr;
    std::unique_ptr<char[]> buffer_;  // the stream's buffer; outlives it
    std::string target_;
    std::string replaced_;  // the file the rename replaces: target_, or where its links lead
    std::string temporary_;
    int slot_ = -1;
};

}  // namespace kv::cli
