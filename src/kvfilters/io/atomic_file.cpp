#include "kvfilters/io/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kvfilters/core/services.h"
#include "kvfilters/platform/interrupt.h"
#include "kvfilters/platform/replace_file.h"

namespace kv::cli {
namespace {

// Name prefix of the temporary files beside a target named name; the process
// number follows, so that a later run can tell a killed run's leftovers.
std::string temporaryStem(const std::string& name) {
    return "." + name + ".kvtmp-";
}

}  // namespace

AtomicFile::~AtomicFile() {
    discard();
}

int AtomicFile::descriptor() const {
    return stream_ ? fileno(stream_) : -1;
}

int AtomicFile::fail(const char* reason) {
    errorBox("cannot write '%s': %s", target_.c_str(), reason);
    discard();
    return -1;
}

int AtomicFile::open(const char* path) {
    discard();
    target_ = path;
    std::string folder, name;
    splitPath(target_, &folder, &name);
    if (name.empty()) return fail("the path names a folder, not a file");
    // A link stays a link: its target is what gets replaced, where the link
    // may be followed at all.
    std::string refusal;
    replaced_ = replacedFile(target_, &refusal);
    if (replaced_.empty()) return fail(refusal.c_str());
    refusal = replacementProblem(replaced_);
    if (!refusal.empty()) return fail(refusal.c_str());
    splitPath(replaced_, &folder, &name);
    removeStaleTemporaries(folder, temporaryStem(name));

    // Hidden and unique, in the replaced file's own folder so that rename()
    // stays on one file system and is atomic.
    std::string pattern = folder + "/" + temporaryStem(name) + std::to_string(getpid()) + "-XXXXXX";
    int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    temporary_ = pattern;
    slot_ = registerTemporaryFile(temporary_.c_str());
    // mkstemp creates the file private (0600); the result takes the mode,
    // group and extended attributes of the file it replaces, or what any
    // newly created file would get.
    const std::string lost = keepAttributes(fd, replaced_);
    if (!lost.empty())
        errorBox("note: '%s' is replaced without %s (they could not be kept)", target_.c_str(),
                 lost.c_str());
    stream_ = fdopen(fd, "wb");
    if (!stream_) {
        const int error = errno;
        ::close(fd);
        return fail(std::strerror(error));
    }
    // Image writers hand over a few kilobytes at a time: write in larger pieces.
    if (!buffer_) buffer_.reset(new (std::nothrow) char[kBufferSize]);
    if (buffer_) std::setvbuf(stream_, buffer_.get(), _IOFBF, kBufferSize);
    return 0;
}

int AtomicFile::commit() {
    if (!stream_) return fail("the file is not open");
    if (std::fflush(stream_) != 0 || std::ferror(stream_)) return fail(std::strerror(errno));
    if (fsync(fileno(stream_)) != 0) return fail(std::strerror(errno));
    const int closed = std::fclose(stream_);
    stream_ = nullptr;
    if (closed != 0) return fail(std::strerror(errno));
    if (interruptRequested()) {
        discard();
        return -1;
    }
    if (std::rename(temporary_.c_str(), replaced_.c_str()) != 0) return fail(std::strerror(errno));
    unregisterTemporaryFile(slot_);
    slot_ = -1;
    temporary_.clear();

    // Make the new name itself durable; a failure here loses nothing written.
    std::string folder, name;
    splitPath(replaced_, &folder, &name);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        ::close(dir);
    }
    return 0;
}

void AtomicFile::discard() {
    if (stream_) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
        temporary_.clear();
    }
    unregisterTemporaryFile(slot_);
    slot_ = -1;
}

}  // namespace kv::cli
