#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zarvi::devserver {

// A join refused with {"reason": reason}, or with an empty response.
struct JoinRefusal {
    std::optional<std::string> reason;
};

enum class JoinTarget { Server, Voice };

// The switches that change how the control side answers.
struct ControlFaults {
    bool answer_heartbeats = true;
    std::optional<JoinRefusal> refuse_server_joins;
    std::optional<JoinRefusal> refuse_voice_joins;
    bool refuse_set_state = false;
    // The "bitrate_kbps" of voice join replies; none: the server's own.
    std::optional<std::uint64_t> voice_bitrate_kbps;
};

}  // namespace zarvi::devserver
