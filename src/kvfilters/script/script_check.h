// Checks of a script before a command runs it: its image and panorama lines
// against the projection table (the projections an image or a panorama may
// have, and the fields of view each allows), and notes on what the readers
// pass over without a word: tokens a line does not know, and numbers with
// something after them, which the readers read as far as they are numbers.
//
// The text is walked as the readers walk it (script_parser.h): non-empty
// lines numbered from 1, up to the "*" line for the optimizer; readAdjust
// reads on through an optimizer's report for its "o" and "p" lines. Which
// image lines count, and how
// their "f" reads, follows the reader that will run:
//   ScriptReader::Optimizer  readScript: "i" lines, "f" a script image code
//                            (script_codes.h);
//   ScriptReader::Adjust     readAdjust: the "o" lines (with those marked
//                            "!"), else the "i" lines; "f" a script image
//                            code, a number outside the table as written.
// "p" lines give a script panorama code in both. A line without "f" or "v"
// has the reader's default there, which is not checked; nor is a value that
// does not parse (the reader refuses it itself) or a link ("v=0").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv {

enum class ScriptReader { Optimizer, Adjust };

// One finding on one line. A refusal means the run would go wrong: an image
// line whose projection no image may have, a panorama line whose projection
// no panorama may have, or a field of view outside the projection's range. A
// note is something the readers pass over.
struct ScriptFinding {
    int32_t line;
    bool refused;
    // "v200: expected above 0 and below 180 degrees for an image of
    // projection 0 (Rectilinear)", "'x1O' is read as 'x1': 'O' is not read"
    std::string text;
};

// The findings of text (NUL-terminated; not changed), in line order, each
// once per line. Numbers are read in the "C" locale whatever the thread's.
std::vector<ScriptFinding> checkScript(const char* text, ScriptReader reader);

// The "n" names of the image lines the reader reads, in their order (empty
// for a line without one), as written: a name in double quotes without them.
std::vector<std::string> imageLineNames(const char* text, ScriptReader reader);

}  // namespace kv
