#pragma once

#include <string>

#include "zarvi/app/app_state.hpp"
#include "zarvi/app/session_command.hpp"
#include "zarvi/app/settings.hpp"
#include "zarvi/voice/audio_layer.hpp"

namespace zarvi::app {

// Trims the texts, connects, and starts the session's worker thread
// "zarvi-client"; gives the sending end of its command channel. The worker
// opens its audio streams on `audio_host`, which outlives every session.
base::Result<CommandSender> start_session(const std::string& server, const std::string& name, DeviceChoice devices,
                                          StateCallback on_state, Processing processing, voice::AudioHost& audio_host);

}  // namespace zarvi::app
