// Channel modes of a resampling run: which colour channels are computed and
// written. The engines, the tools and the builders' per-channel passes share
// these numbers.
#pragma once

#include <cstdint>

namespace kv {

// Channel modes of a run: which colour channels are computed and written.
inline constexpr int32_t kChannelsAll = 0;  // all channels and alpha
inline constexpr int32_t kChannelRed = 1;
inline constexpr int32_t kChannelGreen = 2;
inline constexpr int32_t kChannelBlue = 3;
inline constexpr int32_t kChannelsRedGreen = 4;
inline constexpr int32_t kChannelsRedBlue = 5;
inline constexpr int32_t kChannelsGreenBlue = 6;

}  // namespace kv
