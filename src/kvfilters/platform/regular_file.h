// Opening a file for reading that can neither hang a run nor hand it
// something other than a file: every reader of images, settings, correction
// settings, scripts and buffers opens through here.
//
// The open itself does not wait (O_NONBLOCK: a FIFO without a writer or a
// device that would block is opened at once), and what was opened is kept
// only when it is a regular file; the descriptor then reads normally
// (blocking), closes on exec, and is positioned at the start.
#pragma once

#include <cstdio>
#include <string>

namespace kv {

// Further conditions on the file, for files in shared places.
struct ReadChecks {
    bool noFollow = false;     // the path itself must not be a symbolic link
    bool ownedByUser = false;  // the file must belong to the user running this process
};

// Opens path read-only. Returns the descriptor, or -1 with errno set and, when
// reason is not null, *reason set to one line: the system's reason ("No such
// file or directory", "Permission denied"), "it is a folder", "not a regular
// file", "it is a symbolic link" or "it belongs to another user".
int openRegularFile(const char* path, std::string* reason = nullptr, ReadChecks checks = {});

// The same as a stdio stream for binary reading; null with errno and *reason.
std::FILE* openRegularStream(const char* path, std::string* reason = nullptr,
                             ReadChecks checks = {});

}  // namespace kv
