#pragma once

#include <memory>

#include "zarvi/voice/audio_layer.hpp"

namespace zarvi::voice {

// The system's audio service through miniaudio: PulseAudio, else ALSA, here;
// WASAPI on Windows. It connects on first use and tries again on the next
// call while it cannot. On a PulseAudio server (pipewire-pulse too) it keeps
// the endpoints from the server's change notifications, so looking a device
// up costs a round trip to the server instead of a listing; while that watch
// has no connection, every call lists afresh.
std::shared_ptr<AudioHost> make_miniaudio_host();

}  // namespace zarvi::voice
