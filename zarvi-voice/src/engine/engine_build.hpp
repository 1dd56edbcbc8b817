#pragma once

#include <memory>
#include <optional>

#include "engine/worker_state.hpp"
#include "zarvi/base/error.hpp"
#include "zarvi/voice/engine.hpp"

namespace zarvi::voice {

// Everything the start builds before the thread runs: the thread's state and
// the handle that will own the thread.
struct BuiltEngine {
    WorkerState state;
    EngineHandle handle;
};

// Opens both devices and builds the encoder, the converters, the processing
// chain and the buffers. On failure everything built so far is released,
// the transport and the gate included, before the error is returned.
base::Result<BuiltEngine> build_engine(AudioHost& host, const EngineConfig& config,
                                       std::unique_ptr<VoiceTransport> transport, std::optional<VoiceGate> gate);

}  // namespace zarvi::voice
