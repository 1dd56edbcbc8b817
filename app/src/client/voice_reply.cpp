/*
 * Parses the server's voice join reply into typed fields, checking each integer's range and
 * decoding the hex secret, and derives the relay's UDP address from the server address the user
 * typed. The JSON helpers look up members only on objects and accept nonnegative integers stored
 * either signed or unsigned.
 */
#include "voice_reply.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace zarvi::app {
namespace {

constexpr std::uint32_t kDefaultBitrateKbps = 64;
// The codec takes its rate in bits per second as a signed 32-bit number, and
// refuses 0: a rate outside this range would fail the engine's start.
constexpr std::uint32_t kMaxBitrateKbps = std::numeric_limits<std::int32_t>::max() / 1000;
// Two hex digits for each byte of the secret.
constexpr std::size_t kSecretHexDigits = 2 * sizeof(proto::SessionSecret);

// A JSON integer (no fraction, no exponent) from 0 to `max`.
std::optional<std::uint64_t> json_uint_at_most(const shell::Json& value, std::uint64_t max) {
    std::uint64_t number = 0;
    if (value.is_number_unsigned()) {
        number = value.get<std::uint64_t>();
    } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        number = std::uint64_t(value.get<std::int64_t>());
    } else {
        return std::nullopt;
    }
    if (number > max) return std::nullopt;
    return number;
}

const shell::Json* member(const shell::Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    // The pointer refers into `object` and is valid only while it lives unchanged.
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::uint64_t> uint_member(const shell::Json& object, const char* key, std::uint64_t max) {
    const shell::Json* value = member(object, key);
    return value ? json_uint_at_most(*value, max) : std::nullopt;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<proto::SessionSecret> read_secret(const shell::Json& object) {
    const shell::Json* value = member(object, "secret_hex");
    if (!value || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    // The length is checked first, so `text[2 * i + 1]` stays in range for every byte.
    if (text.size() != kSecretHexDigits) return std::nullopt;
    proto::SessionSecret secret{};
    for (std::size_t i = 0; i < secret.size(); ++i) {
        const int high = hex_digit(text[2 * i]);
        const int low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For example "3f" gives high 3 and low 15, so the byte is 0x3f.
        secret[i] = std::uint8_t(high << 4 | low);
    }
    return secret;
}

}  // namespace

base::Result<VoiceJoinReply> read_voice_join_reply(const shell::Json& response) {
    VoiceJoinReply reply;
    // Capping at the 32-bit maximum makes the narrowing cast below exact; the same holds for
    // udp_port with 16 bits.
    const auto session_id = uint_member(response, "session_id", std::numeric_limits<std::uint32_t>::max());
    if (!session_id) return base::fail("join reply has no session_id");
    reply.session_id = std::uint32_t(*session_id);
    const auto secret = read_secret(response);
    if (!secret) return base::fail("join reply has a malformed secret");
    reply.secret = *secret;
    const auto udp_port = uint_member(response, "udp_port", std::numeric_limits<std::uint16_t>::max());
    if (!udp_port) return base::fail("join reply has no udp_port");
    reply.udp_port = std::uint16_t(*udp_port);
    // A rate beyond 32 bits is no usable rate either.
    const auto bitrate = uint_member(response, "bitrate_kbps", std::numeric_limits<std::uint32_t>::max());
    // A bitrate that is missing or beyond 32 bits falls back to 64 kbps.
    reply.bitrate_kbps = bitrate ? std::uint32_t(*bitrate) : kDefaultBitrateKbps;
    // An explicit 0 from the server is refused rather than replaced by the default.
    if (reply.bitrate_kbps == 0 || reply.bitrate_kbps > kMaxBitrateKbps) {
        return base::fail("join reply has an unusable bitrate_kbps of " + std::to_string(reply.bitrate_kbps) +
                          " (expected 1 to " + std::to_string(kMaxBitrateKbps) + ")");
    }
    return reply;
}

std::uint32_t bitrate_bps(std::uint32_t bitrate_kbps) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    // The multiply is done in 64 bits: 4294967 kbps gives 4294967000 and passes, while 4294968
    // gives 4294968000, which saturates to 4294967295.
    return std::uint32_t(std::min<std::uint64_t>(std::uint64_t(bitrate_kbps) * 1000, kMax));
}

base::Error no_host_error(std::string_view server) { return base::Error(std::string(server) + " has no host"); }

base::Result<std::string> relay_host(std::string_view server) {
    std::string_view rest = server;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    std::string_view host;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return base::fail("malformed IPv6 address");
        host = rest.substr(0, close + 1);
    } else {
        // Without brackets, everything before the first colon is the host: "host:4000" gives
        // "host".
        host = rest.substr(0, rest.find(':'));
    }
    if (host.empty()) return std::unexpected(no_host_error(server));
    return std::string(host);
}

base::Result<std::string> relay_address(std::string_view server, std::uint16_t udp_port) {
    auto host = relay_host(server);
    if (!host) return host;
    // The port is written in decimal: host "[::1]" with port 5000 gives "[::1]:5000".
    return *host + ":" + std::to_string(udp_port);
}

}  // namespace zarvi::app
