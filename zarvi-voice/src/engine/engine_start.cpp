#include "zarvi/voice/engine.hpp"

#include <memory>
#include <utility>

#include "engine/engine_build.hpp"
#include "engine/engine_loop.hpp"
#include "zarvi/base/thread.hpp"

namespace zarvi::voice {
namespace {

constexpr char kWorkerThreadName[] = "voice-worker";

}  // namespace

base::Result<EngineHandle> start_voice_engine(AudioHost& host, EngineConfig config,
                                              std::unique_ptr<VoiceTransport> transport,
                                              std::optional<VoiceGate> gate) {
    auto built = build_engine(host, config, std::move(transport), std::move(gate));
    if (!built) return std::unexpected(std::move(built.error()));
    EngineHandle handle = std::move(built->handle);
    auto state = std::make_shared<WorkerState>(std::move(built->state));
    // The thread releases its state as soon as the loop ends.
    handle.worker = base::spawn_thread(kWorkerThreadName, [state = std::move(state)]() mutable {
        engine_loop(*state);
        state.reset();
    });
    return handle;
}

}  // namespace zarvi::voice
