// Starting the user's editor on a file, without waiting for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv {

// The editor's argument words: $VISUAL, else $EDITOR, split at white space
// (spaces, tabs, line ends; no quoting), else {"xdg-open"}. A variable that
// holds only white space counts as unset.
std::vector<std::string> editorCommand();

// Starts the program words[0] with the further words as its arguments: looked
// up in $PATH when it holds no "/", started directly, never through a shell,
// with no blocked signals; nothing waits for it (a detached thread collects
// its exit status so that no zombie stays behind). 0 when it started, -1 when
// it could not be started (no message) or words is empty.
int32_t startProgram(const std::vector<std::string>& words);

// Starts editorCommand() with path as one further argument word; a path that
// starts with "-" or "+" (relative, then) is given as "./<path>" so that the
// editor cannot take it for an option or a command. The program
// is looked up in $PATH and started directly, never through a shell; nothing
// waits for it (a detached thread collects its exit status so that no zombie
// stays behind). Returns 0 when it started, else -1 after reporting "Could not
// start editor %s" with the program name; an empty path starts nothing (-1).
int32_t openInNotepad(const char* path);

}  // namespace kv
