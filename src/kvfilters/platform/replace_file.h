// Replacing a file by a new one: writers (image outputs, the settings file,
// scripts) write a temporary file beside the file they replace and rename it
// over that file. These are the pieces they share, so that a replacement keeps
// what the old file had and a killed run leaves nothing behind for good.
#pragma once

#include <sys/types.h>

#include <string>

namespace kv {

// Folder part of path ("." for a bare name, "/" for a file at the root) and
// the name part.
void splitPath(const std::string& path, std::string* folder, std::string* name);

// The file a replacement of path writes: where path's chain of symbolic links
// ends (relative links count from their own folder; at most 40 links), so
// that renaming over it replaces the link's target and keeps the link; path
// itself when it is no link. A link whose target is missing gives that target.
std::string replacedFile(const std::string& path);

// Permission bits for a file that replaces target: those of the file there
// now, else 0666 less the umask, as a newly created file would get.
mode_t replacementMode(const std::string& target);

// Removes what earlier runs, killed while writing, left in folder: the
// entries named stem, then a process number, then "-" or "." and anything,
// whose process no longer lives (never this process's own), and which are
// regular files of the user's own. stem is the writer's name prefix
// (".out.png.kvtmp-", "x.prf.tmp.").
void removeStaleTemporaries(const std::string& folder, const std::string& stem);

}  // namespace kv
