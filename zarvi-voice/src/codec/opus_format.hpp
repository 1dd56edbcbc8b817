#pragma once

#include <opus_types.h>

namespace zarvi::voice {

// Every call is 48 kHz mono, both ways.
inline constexpr opus_int32 kOpusSampleRate = 48000;
inline constexpr int kOpusChannels = 1;

}  // namespace zarvi::voice
