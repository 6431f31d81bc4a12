// Command-line arguments: the scanner that splits a command's arguments into
// options and positionals, the typed value parsers with range checks, and the
// resampling options shared by every command that resamples.
//
// Syntax: --name VALUE, --name=VALUE, -n VALUE, -nVALUE, switches --name / -n,
// and "--" ends the options. Options and positionals may be mixed. A value may
// start with '-' (e.g. --yaw -45). The last of repeated options wins for
// value(), values() gives every one.
//
// Every parser reports one line through errorBox and returns false on a bad
// value: "<what>: expected <what is accepted>, got '<text>'".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvfilters/core/transform_request.h"
#include "kvfilters/image_io.h"

namespace kv::cli {

// One option a command accepts.
struct OptionDef {
    const char* longName;   // "gamma", given as --gamma
    char shortName;         // 'g', given as -g; 0 = none
    const char* valueName;  // "G" when the option takes a value; null for a switch
    const char* help;       // one line for the usage text
};

// A closed, open or half-open interval of accepted numbers.
struct NumberRange {
    double lo;
    double hi;
    bool loOpen;  // lo itself is refused
    bool hiOpen;  // hi itself is refused

    static NumberRange closed(double lo, double hi) { return {lo, hi, false, false}; }
    static NumberRange above(double lo);    // (lo, infinity)
    static NumberRange atLeast(double lo);  // [lo, infinity)
    static NumberRange any();               // every finite number
    bool contains(double value) const;
    std::string describe() const;  // "a number above 0", "a number from 0 to 360", ...
};

bool parseInt(const char* what, std::string_view text, int32_t lo, int32_t hi, int32_t* out);
bool parseDouble(const char* what, std::string_view text, const NumberRange& range, double* out);
// "WxH" (or "WXH"), each from 1 to kMaxImageDimension.
bool parseSize(const char* what, std::string_view text, int32_t* width, int32_t* height);
// "a,b,c": minCount to maxCount finite numbers.
bool parseList(const char* what, std::string_view text, std::size_t minCount, std::size_t maxCount,
               std::vector<double>* out);
// Reports a bad value in the parsers' words: "<what>: expected <expected>, got '<text>'",
// followed by hint when given.
void reportBadValue(const char* what, const std::string& expected, std::string_view text,
                    const std::string& hint = {});

// " (did you mean 'aa-lanczos3'?)": the one of names nearest to text, case
// ignored: the shortest that holds text (of three characters or more), else
// the nearest within a third of text's length in edits (at least one); empty
// when none is that near.
std::string didYouMean(std::string_view text, const std::vector<std::string>& names);

// Every name a projection may be given by: the short names and the aliases
// of the projection table.
std::vector<std::string> projectionNames();

// The names of projection number, ", "-separated, leaving out those in except:
// "rectilinear, normal, perspective" for 0.
std::string projectionNamesOf(int32_t number, const std::vector<std::string>& except = {});

// The arguments of one command after the scanner split them. The typed
// getters leave *out untouched and return true when the option is absent
// (set the default first), and report and return false on a bad value; their
// messages name the option as "--<longName>".
class Arguments {
  public:
    const std::vector<std::string>& positionals() const { return positionals_; }
    bool given(std::string_view longName) const;
    const char* value(std::string_view longName) const;  // last value, or null
    std::vector<std::string> values(std::string_view longName) const;

    bool getInt(std::string_view longName, int32_t lo, int32_t hi, int32_t* out) const;
    bool getDouble(std::string_view longName, const NumberRange& range, double* out) const;
    bool getSize(std::string_view longName, int32_t* width, int32_t* height) const;
    bool getList(std::string_view longName, std::size_t minCount, std::size_t maxCount,
                 std::vector<double>* out) const;

    void addOption(std::string longName, std::string value);
    void addPositional(std::string text) { positionals_.push_back(std::move(text)); }

  private:
    std::vector<std::pair<std::string, std::string>> options_;
    std::vector<std::string> positionals_;
};

// Reports "option '--<longName>' is required" and returns false when the
// option was not given, unless --gui was (the options dialog asks then).
bool requireOption(const Arguments& args, std::string_view longName);

// Splits args (what follows the command name) by defs. Reports the first
// problem ("unknown option '--x'", "option '--gamma' needs a value", "option
// '--quiet' takes no value") and returns false.
bool parseArguments(int argc, const char* const* args, std::span<const OptionDef> defs,
                    Arguments* out);

// The common options: -h/--help, which every command takes, -q/--quiet for
// the commands that show progress and --psd-layered for those that write
// images (commands.cpp picks them).
std::span<const OptionDef> commonOptionDefs();

// The resampling options shared by remap, perspective, correct, insert and
// extract: -i/--interpolator N|NAME, -g/--gamma G (above 0), --fast
// off|some|fast (grid step 0, 6, 40), --max-pixels N (the largest result, at
// least 1; also the image limit below), --threads N (1 to kMaxThreads; the
// run's thread count, which applyResamplingOptions sets), and -q/--quiet from
// the common options.

struct ResamplingOptions {
    int32_t interpolator = 2;
    double gamma = 1.0;
    int32_t fastTransform = 0;
    int64_t maxPixels = kDefaultMaxPixels;
    int32_t threads = 0;  // 0: KV_THREADS, else every core (core/threads.h)
    bool quiet = false;
};

std::span<const OptionDef> resamplingOptionDefs();

// Options of every command that reads image files: --no-auto-orient.
std::span<const OptionDef> imageReadOptionDefs();

// Option of every command that reads or makes images: --max-pixels N, from 1
// to kLargestMaxPixels (one of the resampling options too, for the commands
// that take those). parseImageLimits sets the process's image limits from
// it (setImageLimits; the memory the run has stays the bound on bytes); false
// after reporting a bad value.
std::span<const OptionDef> imageLimitOptionDefs();
bool parseImageLimits(const Arguments& args);

// --background COLOUR and --quality N of the commands that write images, into
// the process's output settings (setBackground, setJpegQuality; their
// defaults when absent); false after reporting a bad value. A colour is a
// name (black, white, grey, gray, red, green, blue, yellow, cyan, magenta),
// #RRGGBB or R,G,B with each from 0 to 255.
bool parseOutputOptions(const Arguments& args);
bool parseColour(std::string_view text, Colour* out);
bool parseResamplingOptions(const Arguments& args, ResamplingOptions* options);
void applyResamplingOptions(const ResamplingOptions& options, TransformRequest* request);

// Turns the text given to --interpolator into an interpolator number; false
// when it names none. The one place where interpolator names are resolved: a
// number from 0 to 23 or a command-line name of the library's interpolator
// table (interpolators.h), case ignored.
bool resolveInterpolator(std::string_view text, int32_t* number);

// The lines that list the interpolators for a resampling command's usage:
// "  0 poly3", "  1 spline16", ... from the interpolator table.
std::string interpolatorListing();

}  // namespace kv::cli
