#include "zarvi/voice/engine.hpp"

#include <utility>

namespace zarvi::voice {
namespace {

// Stops the engine the handle owns, if any, and releases what it holds.
void stop_engine(EngineHandle& handle) {
    if (handle.stop_flag) handle.stop_flag->store(true, std::memory_order_release);
    if (handle.worker.joinable()) handle.worker.join();
    handle.stop_flag.reset();
    // Commands the engine never took go with the channel; a stream among
    // them closes.
    handle.commands = base::Sender<EngineCommand>();
    handle.capture_failed.reset();
    handle.playback_failed.reset();
    handle.stats.reset();
    handle.input_name.clear();
    handle.output_name.clear();
}

}  // namespace

EngineHandle& EngineHandle::operator=(EngineHandle&& other) noexcept {
    if (this != &other) {
        stop_engine(*this);
        commands = std::move(other.commands);
        input_name = std::move(other.input_name);
        capture_buffer_frames = other.capture_buffer_frames;
        capture_rate = other.capture_rate;
        output_name = std::move(other.output_name);
        playback_buffer_frames = other.playback_buffer_frames;
        playback_rate = other.playback_rate;
        stop_flag = std::move(other.stop_flag);
        capture_failed = std::move(other.capture_failed);
        playback_failed = std::move(other.playback_failed);
        stats = std::move(other.stats);
        worker = std::move(other.worker);
        device_buffer_ms = other.device_buffer_ms;
    }
    return *this;
}

EngineHandle::~EngineHandle() { stop_engine(*this); }

}  // namespace zarvi::voice
