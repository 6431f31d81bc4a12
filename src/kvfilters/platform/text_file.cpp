/*
 * Reads a script whole into memory, and writes one by replacing the file, so that a reader who has
 * it open keeps the old text and does not see a half-written one. Both directions first resolve
 * the path through replacedFile, and report failures with errorBox before returning null or -1.
 * writeTextFile takes no lock itself: a caller that reads, changes and writes back needs a
 * TextFileLock around the whole sequence.
 */
#include "kvfilters/platform/text_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kvfilters/core/services.h"
#include "kvfilters/platform/editor_launch.h"
#include "kvfilters/platform/regular_file.h"
#include "kvfilters/platform/replace_file.h"

namespace kv {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The text comes from malloc and realloc, so it must go back through free; the caller of
// readTextFile owns what it receives and must do the same.
struct FreeDeleter {
    void operator()(char* text) const { std::free(text); }
};

bool writeAll(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

char* readTextFile(const char* path) {
    if (!path || !path[0]) {
        errorBox("No Scriptfile selected");
        return nullptr;
    }
    // A script reached through another user's link in a shared folder is
    // not read, as it would not be written.
    std::string refusal;
    if (replacedFile(path, &refusal).empty()) {
        errorBox("Error Opening Scriptfile: %s: %s", path, refusal.c_str());
        return nullptr;
    }
    FilePtr file(openRegularStream(path));
    if (!file) {
        errorBox("Error Opening Scriptfile: %s", path);
        return nullptr;
    }
    auto tooLarge = [path] {
        errorBox("Scriptfile %s is larger than %d MB", path, int(kMaxTextFileBytes >> 20));
        return nullptr;
    };
    struct stat info {};
    std::size_t capacity = 4096;
    if (::fstat(::fileno(file.get()), &info) == 0 && info.st_size > 0) {
        if (static_cast<uint64_t>(info.st_size) > kMaxTextFileBytes) return tooLarge();
        // The extra byte is for the closing zero. A file of 100 bytes gets 101, is read in full,
        // and the buffer then doubles once to 202 so that the next read can find the end of the
        // file.
        capacity = static_cast<std::size_t>(info.st_size) + 1;
    }
    std::unique_ptr<char, FreeDeleter> text(static_cast<char*>(std::malloc(capacity)));
    if (!text) {
        errorBox("Not enough memory to load scriptfile");
        return nullptr;
    }
    std::size_t length = 0;
    for (;;) {
        // Files that grow while read, or report no size (/proc), still
        // arrive whole, up to the limit: the text grows until the end of the
        // file.
        if (length + 1 == capacity) {
            if (length >= kMaxTextFileBytes) return tooLarge();
            char* grown = static_cast<char*>(std::realloc(text.get(), capacity * 2));
            if (!grown) {
                errorBox("Not enough memory to load scriptfile");
                return nullptr;
            }
            // realloc has already taken over the old block, so text lets go of it before owning
            // the new one; a plain reset would free it twice.
            text.release();
            text.reset(grown);
            capacity *= 2;
        }
        const std::size_t n = std::fread(text.get() + length, 1, capacity - 1 - length, file.get());
        length += n;
        if (n == 0) break;
    }
    if (length > kMaxTextFileBytes) return tooLarge();
    if (std::ferror(file.get())) {
        errorBox("Error Opening Scriptfile: %s", path);
        return nullptr;
    }
    text.get()[length] = '\0';
    return text.release();
}

int32_t writeTextFile(const char* text, const char* path, int32_t openFlag) {
    if (!path || !path[0]) {
        errorBox("No Scriptfile selected");
        return -1;
    }
    if (!text) text = "";
    std::string refusal;
    const std::string target = replacedFile(path, &refusal);
    if (refusal.empty()) refusal = replacementProblem(target);
    if (!refusal.empty()) {
        errorBox("Error Writing Scriptfile: %s: %s", path, refusal.c_str());
        return -1;
    }
    std::string folder, name;
    splitPath(target, &folder, &name);
    const std::string stem = "." + name + ".kvtmp-";
    removeStaleTemporaries(folder, stem);
    // The temporary file lies in the target's folder because rename does not work across file
    // systems. For "a.txt" and process 812 the name is ".a.txt.kvtmp-812-" and six characters from
    // mkostemp; removeStaleTemporaries later reads the process number from it.
    std::string temporary = folder + "/" + stem + std::to_string(::getpid()) + "-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        errorBox("Error Opening Scriptfile");
        return -1;
    }
    const std::string lost = keepAttributes(fd, target);
    if (!lost.empty())
        errorBox("note: '%s' is replaced without %s (they could not be kept)", path, lost.c_str());
    bool written = writeAll(fd, text, std::strlen(text));
    // The bytes are flushed before the rename makes them the file.
    written = written && ::fsync(fd) == 0;
    // close stands first in the expression so that it runs even after a failed write.
    written = (::close(fd) == 0) && written;
    if (!written || std::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        errorBox("Error Writing Scriptfile: %s", path);
        return -1;
    }
    if (openFlag) openInNotepad(path);
    return 0;
}

TextFileLock::TextFileLock(const char* path) {
    if (!path || !path[0]) return;
    std::string refusal;
    const std::string target = replacedFile(path, &refusal);
    if (target.empty()) return;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        fd_ = openRegularFile(target.c_str());
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
        // A writer may have renamed a new file over target while this waited, which leaves the
        // lock on the old one. Device and inode numbers show whether the name still leads to the
        // file held; if not, the name is opened and locked again.
        struct stat held {
        }, now{};
        if (::fstat(fd_, &held) == 0 && ::stat(target.c_str(), &now) == 0 &&
            held.st_dev == now.st_dev && held.st_ino == now.st_ino)
            return;
        ::close(fd_);
        fd_ = -1;
    }
}

TextFileLock::~TextFileLock() {
    // Closing the descriptor also releases the flock.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace kv
