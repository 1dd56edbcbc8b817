#include "zarvi/voice/engine.hpp"

#include <future>
#include <memory>
#include <utility>

#include "engine/engine_build.hpp"
#include "engine/engine_loop.hpp"
#include "zarvi/base/thread.hpp"
#include "zarvi/base/thread_priority.hpp"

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
    auto worker_id = std::make_shared<std::promise<base::KernelThreadId>>();
    auto started = worker_id->get_future();
    // The thread releases its state as soon as the loop ends.
    handle.worker = base::spawn_thread(kWorkerThreadName, [state = std::move(state), worker_id]() mutable {
        worker_id->set_value(base::current_kernel_thread_id());
        engine_loop(*state);
        state.reset();
    });
    // Asked for from here, so that no pass waits for the answer.
    base::promote_to_realtime(started.get());
    return handle;
}

}  // namespace zarvi::voice
