// A voice join reply comes from the server and the server address from the
// user: neither may fault. An accepted reply's rate is one the codec takes
// (above 0, and within its 32-bit rate in bits per second), and a host is a
// non-empty piece of the address without path, query or fragment, to which
// the relay address adds only the port.
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "voice_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zarvi;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto json = shell::Json::parse(input, nullptr, false);
    const auto reply = app::read_voice_join_reply(json);
    std::uint16_t port = size >= 2 ? std::uint16_t(data[0] << 8 | data[1]) : 0;
    if (reply) {
        const std::uint32_t bps = app::bitrate_bps(reply->bitrate_kbps);
        if (reply->bitrate_kbps == 0 || bps < reply->bitrate_kbps ||
            bps > std::uint32_t(std::numeric_limits<std::int32_t>::max()))
            std::abort();
        port = reply->udp_port;
    }

    const auto host = app::relay_host(input);
    const auto address = app::relay_address(input, port);
    if (host.has_value() != address.has_value()) std::abort();
    if (host) {
        if (host->empty() || input.find(*host) == std::string_view::npos) std::abort();
        if (!host->starts_with('[') && host->find_first_of("/?#") != std::string::npos) std::abort();
        if (*address != *host + ":" + std::to_string(port)) std::abort();
    }
    return 0;
}
