#pragma once

#include <memory>

#include "zarvi/voice/audio_layer.hpp"

namespace zarvi::voice {

// The system's audio service through miniaudio: PulseAudio, else ALSA, here;
// WASAPI on Windows. It connects on first use and tries again on the next
// call while it cannot.
std::shared_ptr<AudioHost> make_miniaudio_host();

}  // namespace zarvi::voice
