#include "session_worker.hpp"

namespace zarvi::app {
namespace {
constexpr auto kDeviceCheckInterval = std::chrono::seconds(2);
}

base::Result<void> join_voice_room(SessionWorker& worker, std::uint64_t room_id) {
    if (worker.voice && worker.voice->room_id == room_id) return {};
    drop_voice_session(worker);
    if (!worker.connection) return base::fail("not connected");
    return base::fail("voice is not available in this build");
}

// Without a voice session there is nothing to push.
base::Result<void> push_mute_state(SessionWorker&) { return {}; }

// Without a voice session no stream needs switching: no problem.
base::Result<void> apply_audio_devices(SessionWorker& worker) {
    worker.next_device_check = Clock::now() + kDeviceCheckInterval;
    worker.device_problem.reset();
    return {};
}

void drop_voice_session(SessionWorker& worker) { worker.voice.reset(); }

}  // namespace zarvi::app
