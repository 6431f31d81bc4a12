// The outcome of an engine run as a value: the engines' messages, exactly as
// people are shown them, kept here, and how the entry points that report
// through the message routine hand them on.
#pragma once

#include <cstdint>

#include "kvfilters/expected.h"

namespace kv {

inline constexpr const char kUnsupportedPixelSize[] = "Unsupported Pixel Size: %d";
inline constexpr const char kInvalidInterpolator[] = "Invalid Interpolator selected";
inline constexpr const char kInvalidAntialiasedInterpolator[] =
    "Invalid Antialiased Interpolator selected";
inline constexpr const char kEngineNoMemory[] = "Not enough Memory";
inline constexpr const char kGammaNoMemory[] = "Not enough memory";
inline constexpr const char kGammaFailed[] = "Could not set up lookup table for Gamma Correction";

// An error's message holds one message per line, in the order they are
// shown: a run whose gamma tables cannot be had fails with "Not enough
// memory" and then "Could not set up lookup table for Gamma Correction".

// invalid: "Unsupported Pixel Size: <bits>".
Error unsupportedPixelSize(int32_t bitsPerPixel);
// invalid: the message of an interpolator number the engine does not take.
Error invalidInterpolator(const char* message);
// noMemory: "Not enough Memory".
Error engineNoMemory();
// The tables' own message (if any), then kGammaFailed; noMemory.
Error gammaFailure(const Error& tables);
// failed with no message: a request without images, steps or pixels.
Error silentFailure();

// Hands each line of a failed outcome's message to errorBox, in order;
// nothing for success, a cancellation or an empty message.
void reportOutcome(const Expected<void>& outcome);

}  // namespace kv
