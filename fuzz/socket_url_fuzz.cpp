// The server address is typed by the user. No address may fault; one that
// gives a socket URL gives one with the socket path, whose parts are a
// non-empty authority, a host without the brackets around it (which may
// leave nothing of "]"), the URL's own TLS choice and a request target that
// a request line can carry.
#include <cstdlib>
#include <string_view>

#include "lib/server_name.hpp"
#include "lib/socket_url.hpp"

namespace {

constexpr std::string_view kSocketPath = "/socket/websocket?vsn=2.0.0";

bool fits_a_request_line(std::string_view target) {
    for (const char c : target) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f) return false;
    }
    return target.starts_with('/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zarvi::control;
    const std::string_view typed(reinterpret_cast<const char*>(data), size);
    const auto url = socket_url(typed);
    if (!url) {
        const auto& text = url.error().to_string();
        if (!text.starts_with("unsupported URL scheme ") && !text.ends_with(" has no host")) std::abort();
        return 0;
    }
    const bool tls = url->starts_with("wss://");
    if (!tls && !url->starts_with("ws://")) std::abort();
    if (!url->ends_with(kSocketPath)) std::abort();

    const auto target = parse_socket_url(*url);
    if (!target) {
        if (!target.error().to_string().starts_with("URL " + *url + " has ")) std::abort();
        return 0;
    }
    if (target->host_header.empty() || target->tls != tls) std::abort();
    if (target->host.starts_with('[') || target->host.ends_with(']')) std::abort();
    if (!fits_a_request_line(target->request_target)) std::abort();
    (void)server_name_kind(target->host);
    return 0;
}
