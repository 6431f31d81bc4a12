/*
 * Opens the path first and judges it afterwards: the checks use fstat on the descriptor already
 * held, so the file that was checked is the one that gets read, even if the path is changed
 * meanwhile. Failures leave through refuse, which closes the descriptor and sets both errno and
 * the reason. openRegularStream wraps the checked descriptor in a stdio stream.
 */
#include "kvfilters/platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kv {
namespace {

// errno is set last, since close and strerror may change it.
int refuse(int fd, int error, const char* why, std::string* reason) {
    if (fd >= 0) ::close(fd);
    if (reason) *reason = why ? why : std::strerror(error);
    errno = error;
    return -1;
}

}  // namespace

int openRegularFile(const char* path, std::string* reason, ReadChecks checks) {
    if (!path || !*path) return refuse(-1, ENOENT, nullptr, reason);
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (checks.noFollow) flags |= O_NOFOLLOW;
    int fd;
    do {
        fd = ::open(path, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Saved because the lstat below may overwrite errno.
        const int error = errno;
        // O_NOFOLLOW refuses a link with ELOOP, which would read as a loop.
        struct stat link {};
        if (checks.noFollow && error == ELOOP && ::lstat(path, &link) == 0 && S_ISLNK(link.st_mode))
            return refuse(-1, error, "it is a symbolic link", reason);
        return refuse(-1, error, nullptr, reason);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) return refuse(fd, errno, nullptr, reason);
    if (S_ISDIR(info.st_mode)) return refuse(fd, EISDIR, "it is a folder", reason);
    if (!S_ISREG(info.st_mode)) return refuse(fd, EINVAL, "not a regular file", reason);
    if (checks.ownedByUser && info.st_uid != ::geteuid())
        return refuse(fd, EPERM, "it belongs to another user", reason);
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)
        return refuse(fd, errno, nullptr, reason);
    return fd;
}

std::FILE* openRegularStream(const char* path, std::string* reason, ReadChecks checks) {
    const int fd = openRegularFile(path, reason, checks);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "rb");
    // A failed fdopen leaves the descriptor open, so refuse closes it.
    if (!file) refuse(fd, errno, nullptr, reason);
    return file;
}

}  // namespace kv
