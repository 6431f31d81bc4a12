// The "settings" command: where the settings file is, what it holds, and
// putting it back to its defaults.
#pragma once

namespace kv::cli {

// argv[0] is the command name ("settings"), argv[1] the optional action:
//   path   print the full name of the settings file (the default action)
//   show   print every stored record, one "Record.field = value" line each;
//          without a file, a line saying so and the defaults
//   reset  rewrite the file with the defaults, as the version check does
// Returns 0 when done, 1 when the file could not be read or written (the
// reason went through errorBox), 2 on bad usage.
int runSettingsCommand(int argc, char** argv);

}  // namespace kv::cli
