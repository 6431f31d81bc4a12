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
//
// A link is followed only where the kernel's rule for protected links would
// follow it, whatever the system's setting: when it belongs to this user or
// to the owner of its folder, or its folder is not both sticky and writable
// by others. Another user's link in a shared folder such as /tmp (planted to
// make this user's run replace a file of its own) gives an empty string and
// *refusal "'<link>' is a link of another user in a shared folder (not
// followed)".
std::string replacedFile(const std::string& path, std::string* refusal);

// Why target (where replacedFile led) cannot be replaced by a new regular
// file; empty when it does not exist or is a regular file. "the path names a
// folder, not a file", or "not a regular file" for a FIFO, a device or a
// socket, which are never replaced.
std::string replacementProblem(const std::string& target);

// Permission bits for a file that replaces target: those of the file there
// now, else 0666 less the umask, as a newly created file would get.
mode_t replacementMode(const std::string& target);

// Gives the new file open at fd what the regular file at target has besides
// its bytes: its permission bits, its group (where this user may set it; its
// owner too where the process may), and its extended attributes, ACLs among
// them. For a target that does not exist only the bits of replacementMode.
// Returns what could not be kept, for a note ("its group 'staff'", "its
// extended attributes security.selinux"), empty when everything was.
std::string keepAttributes(int fd, const std::string& target);

// Removes what earlier runs, killed while writing, left in folder: the
// entries named stem, then a process number, then "-" or "." and anything (or
// nothing more),
// whose process no longer lives (never this process's own), and which are
// regular files of the user's own. stem is the writer's name prefix
// (".out.png.kvtmp-", "x.prf.tmp.").
void removeStaleTemporaries(const std::string& folder, const std::string& stem);

}  // namespace kv
