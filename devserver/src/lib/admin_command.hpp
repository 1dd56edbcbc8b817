#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "connection_sink.hpp"
#include "control_faults.hpp"
#include "udp_faults.hpp"
#include "zarvi/base/error.hpp"

namespace zarvi::devserver {

struct CloseSockets {
    CloseKind kind;
};
struct AnswerHeartbeats {
    bool answer;
};
// Sends "phx_error" or "phx_close" on a topic and ends every join of it.
struct EndTopic {
    std::string topic;
    std::string event;
};
// Refuses joins of the target from now on; no refusal accepts them again.
struct SetJoinRefusal {
    JoinTarget target;
    std::optional<JoinRefusal> refusal;
};
struct SetStateReplies {
    bool refuse;
};
// Gives voice joins this "bitrate_kbps"; none: the server's own again.
struct SetVoiceBitrate {
    std::optional<std::uint64_t> kbps;
};
struct SetUdpFaults {
    UdpFaultRates rates;
};
struct ShowStats {};

using AdminCommand = std::variant<CloseSockets, AnswerHeartbeats, EndTopic, SetJoinRefusal, SetStateReplies,
                                  SetVoiceBitrate, SetUdpFaults, ShowStats>;

// One command line of the admin interface (the devserver's README lists them).
base::Result<AdminCommand> parse_admin_command(std::string_view line);

}  // namespace zarvi::devserver
