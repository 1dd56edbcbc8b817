#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarvi::app {

// Everything the page shows. Field order is the key order of its JSON form.
struct MemberView {
    std::string key;
    std::string name;
    bool muted = false;
    bool deafened = false;
    bool speaking = false;
    bool is_self = false;
    bool operator==(const MemberView&) const = default;
};

struct RoomView {
    std::uint64_t id = 0;
    std::string name;
    bool voice_enabled = false;
    std::vector<MemberView> members;
    bool operator==(const RoomView&) const = default;
};

struct VoiceView {
    std::uint64_t room_id = 0;
    std::uint32_t session_id = 0;
    bool speaking = false;
    std::optional<std::uint32_t> rtt_ms;
    std::string input_device;
    std::string output_device;
    bool operator==(const VoiceView&) const = default;
};

struct ReconnectState {
    std::uint32_t failures = 0;
    std::string reason;
    bool operator==(const ReconnectState&) const = default;
};

struct StateSnapshot {
    bool connected = false;
    std::string server;
    std::string name;
    std::vector<RoomView> rooms;
    bool muted = false;
    bool deafened = false;
    std::optional<VoiceView> voice;
    std::optional<ReconnectState> reconnecting;
    std::optional<std::uint64_t> rejoin_room;
    std::optional<std::string> error;
    // Exact: texts byte for byte, lists element by element in order.
    bool operator==(const StateSnapshot&) const = default;
};

// The initial snapshot with the given server and name.
StateSnapshot disconnected_snapshot(std::string server, std::string name);

// Compact JSON: keys in field order, every key written, absent values as
// null, unsigned integers exact, texts escaped as RFC 8259 requires and
// otherwise left as UTF-8.
std::string snapshot_to_json(const StateSnapshot& snapshot);

}  // namespace zarvi::app
