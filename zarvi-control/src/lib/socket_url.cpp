/*
 * Turns a server address as typed into the control socket's URL, and takes such a URL apart into
 * what connecting needs. socket_url only picks the scheme, trims trailing slashes and appends the
 * fixed path; it does not check the host. parse_socket_url cuts out the authority, drops user
 * information, splits a bracketed IPv6 literal or a plain host from the port, and percent-encodes
 * the rest for the request line. Each helper in the unnamed namespace serves only one of the two.
 */
#include "lib/socket_url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "zarvi/base/unicode.hpp"

namespace zarvi::control {
namespace {

constexpr std::string_view kSocketPath = "/socket/websocket?vsn=2.0.0";
constexpr std::uint16_t kWsPort = 80;
constexpr std::uint16_t kWssPort = 443;

// The host part of an address typed without a scheme.
std::string_view typed_host(std::string_view rest) {
    // "[::1]:4000" gives "::1". Without a closing bracket, everything after '[' is taken.
    if (rest.starts_with('[')) {
        rest.remove_prefix(1);
        return rest.substr(0, rest.find(']'));
    }
    // "example.com:4000/x" gives "example.com".
    return rest.substr(0, rest.find_first_of(":/"));
}

// This machine: the only place a plain-text connection is chosen by itself.
bool is_loopback(std::string_view host) {
    if (host == "localhost") return true;
    const std::string text(host);
    in_addr v4{};
    // Any address whose top byte is 127 counts, for example 127.0.0.2.
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

bool is_ipv6(std::string_view host) {
    const std::string text(host);
    in6_addr v6{};
    return inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// Bytes that cannot stand in a request line are percent-encoded.
std::string encode_target(std::string_view target) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : target) {
        const auto byte = static_cast<unsigned char>(c);
        // Space, control bytes, DEL and every byte above 0x7f are encoded. A space becomes "%20"
        // and byte 0xC3 becomes "%C3"; other printable ASCII is kept as it is.
        if (byte <= 0x20 || byte >= 0x7f) {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0xf];
        } else {
            encoded += c;
        }
    }
    return encoded;
}

// An empty `after_host`, or a bare ':', gives 443 with TLS and 80 without. The value is checked
// after each digit, so it cannot wrap: "65536" fails on its last digit.
base::Result<std::uint16_t> port_of(std::string_view after_host, bool tls, std::string_view url) {
    const std::uint16_t default_port = tls ? kWssPort : kWsPort;
    if (after_host.empty()) return default_port;
    const auto invalid = [&] { return base::fail("URL " + std::string(url) + " has an invalid port number"); };
    if (after_host[0] != ':') return invalid();
    const auto digits = after_host.substr(1);
    if (digits.empty()) return default_port;
    unsigned value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return invalid();
        value = value * 10 + unsigned(c - '0');
        if (value > 65535) return invalid();
    }
    return std::uint16_t(value);
}

}  // namespace

base::Result<std::string> socket_url(std::string_view typed_address) {
    const std::string_view address = base::trim_white_space(typed_address);
    std::string_view scheme;
    std::string_view rest;
    if (const auto separator = address.find("://"); separator != address.npos) {
        const std::string_view written = address.substr(0, separator);
        // The http and https schemes are accepted and mapped to ws and wss.
        if (written == "ws" || written == "http") {
            scheme = "ws";
        } else if (written == "wss" || written == "https") {
            scheme = "wss";
        } else {
            return base::fail("unsupported URL scheme " + std::string(written) + " (expected https:// or http://)");
        }
        rest = address.substr(separator + 3);
    } else {
        rest = address;
        scheme = is_loopback(typed_host(rest)) ? "ws" : "wss";
    }
    while (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.empty()) return base::fail(std::string(address) + " has no host");
    return std::string(scheme) + "://" + std::string(rest) + std::string(kSocketPath);
}

base::Result<SocketTarget> parse_socket_url(std::string_view url) {
    SocketTarget target;
    // The URL comes from socket_url, which always puts "://" after the scheme; only "wss" turns
    // TLS on.
    const auto separator = url.find("://");
    target.tls = url.substr(0, separator) == "wss";
    const std::string_view after_scheme = url.substr(separator + 3);
    // The authority ends at the first '/', '?' or '#'. std::min turns npos into the end of the
    // text.
    const auto authority_end = std::min(after_scheme.find_first_of("/?#"), after_scheme.size());
    const std::string_view authority = after_scheme.substr(0, authority_end);
    // The last '@' ends any user information, so only what follows it is taken as host and port.
    const auto user_end = authority.rfind('@');
    const std::string_view host_and_port = user_end == authority.npos ? authority : authority.substr(user_end + 1);

    std::string_view host;
    std::string_view after_host;
    if (host_and_port.starts_with('[')) {
        const auto close = host_and_port.find(']');
        if (close == host_and_port.npos || !is_ipv6(host_and_port.substr(1, close - 1))) {
            return base::fail("URL " + std::string(url) + " has an invalid IPv6 address");
        }
        host = host_and_port.substr(0, close + 1);
        after_host = host_and_port.substr(close + 1);
    } else {
        // A plain host ends at its first colon; whatever starts there goes to port_of.
        const auto colon = std::min(host_and_port.find(':'), host_and_port.size());
        host = host_and_port.substr(0, colon);
        after_host = host_and_port.substr(colon);
    }
    if (host.empty()) return base::fail("URL " + std::string(url) + " has no host");
    auto port = port_of(after_host, target.tls, url);
    if (!port) return std::unexpected(port.error());
    target.port = *port;

    while (host.starts_with('[')) host.remove_prefix(1);
    while (host.ends_with(']')) host.remove_suffix(1);
    // `host` loses the brackets of an IPv6 literal for connecting, while `host_header` keeps them
    // and the port, as in "[::1]:4000".
    target.host = host;
    target.host_header = host_and_port;

    std::string_view path_and_query = after_scheme.substr(authority_end);
    path_and_query = path_and_query.substr(0, path_and_query.find('#'));
    target.request_target = encode_target(path_and_query.starts_with('/') ? std::string(path_and_query)
                                                                          : "/" + std::string(path_and_query));
    return target;
}

}  // namespace zarvi::control
