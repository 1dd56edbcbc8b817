#pragma once

#include <memory>

#include "zarvi/app/app_state.hpp"
#include "zarvi/shell/app_handle.hpp"
#include "zarvi/voice/audio_layer.hpp"

namespace zarvi::app {

// The handler of the page's commands: `get_state` and `disconnect` are
// answered at once on the calling (main) thread, the others run as tasks.
// `audio_host` gives the audio device layer, made on first use.
shell::InvokeHandler make_invoke_handler(std::shared_ptr<AppState> state,
                                         std::function<voice::AudioHost&()> audio_host);

// The system's audio device layer, made once, on first use.
voice::AudioHost& system_audio_host();

}  // namespace zarvi::app
