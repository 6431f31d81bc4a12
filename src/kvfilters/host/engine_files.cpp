/*
 * Reads and appends the engine's two text files in the current folder and bundles both routines in
 * one EngineFiles. Either way nothing happens when the file cannot be opened.
 */
#include "kvfilters/host/engine_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "kvfilters/platform/regular_file.h"

namespace kv {

namespace {

std::FILE* openGridErrorsFile() {
    // O_NONBLOCK makes the open of a FIFO without a reader fail at once, and O_NOFOLLOW refuses a
    // link as the file itself.
    const int fd = ::open(
        kGridErrorsFile, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat info {};
    // The type is checked on the open descriptor, not the path. After fdopen the stream owns fd,
    // so it is closed here only without a stream.
    std::FILE* file =
        ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? ::fdopen(fd, "a") : nullptr;
    if (!file) ::close(fd);
    return file;
}

}  // namespace

void readTransformOptions(int32_t* gridStep, bool* evaluate) {
    std::FILE* file = openRegularStream(kTransformOptionsFile);
    if (!file) return;
    char line[98];  // 97 characters at a time; the rest of a longer line is the next piece
    while (std::fgets(line, sizeof line, file)) {
        if (std::strncmp(line, "FAST_TRANSFORM", 14) == 0) *gridStep = 40;
        if (std::strncmp(line, "MORPH_TRANSFORM", 15) == 0) *gridStep = 6;
        if (std::strncmp(line, "EVALUATE_ERROR", 14) == 0) *evaluate = true;
    }
    std::fclose(file);
}

void appendGridDeviations(double maxDx, double maxDy, int32_t firstRow) {
    if (std::FILE* file = openGridErrorsFile()) {
        std::fprintf(file, "%f  %ld\n", maxDx, static_cast<long>(firstRow));
        std::fprintf(file, "%f\n", maxDy);
        std::fclose(file);
    }
}

const EngineFiles& currentFolderEngineFiles() {
    static const EngineFiles files{readTransformOptions, appendGridDeviations};
    return files;
}

}  // namespace kv
