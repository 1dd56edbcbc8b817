/*
 * Sorts a host into an IP literal, a DNS name or neither. inet_pton is tried for IPv4 and then
 * IPv6, and only text that parses as neither is checked as a name, label by label. So an address
 * such as "::1" is never held to the label rules.
 */
#include "lib/server_name.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>

namespace zarvi::control {
namespace {

constexpr std::size_t kMaxNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

// An in6_addr is large enough for either family's result, so one buffer serves both parses; the
// std::string copy gives inet_pton the terminating null that a string_view lacks.
bool is_ip_address(std::string_view host) {
    const std::string text(host);
    in6_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1 || inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool is_label(std::string_view label) {
    if (label.empty() || label.size() > kMaxLabelLength) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

bool is_dns_name(std::string_view name) {
    // One trailing dot is dropped before the length check, so "example.com." counts 11 characters.
    // A second trailing dot leaves an empty last label, which fails.
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > kMaxNameLength) return false;
    std::string_view last;
    // Each pass checks the text up to the next dot, so "a..b" fails on its empty middle label.
    for (;;) {
        const auto dot = name.find('.');
        last = name.substr(0, dot);
        if (!is_label(last)) return false;
        if (dot == name.npos) break;
        name.remove_prefix(dot + 1);
    }
    // The last label is never empty here. "127.1" is no IPv4 literal to inet_pton, and its last
    // label "1" is all digits, so it ends as Invalid.
    return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

ServerNameKind server_name_kind(std::string_view host) {
    if (is_ip_address(host)) return ServerNameKind::Ip;
    if (is_dns_name(host)) return ServerNameKind::Dns;
    return ServerNameKind::Invalid;
}

}  // namespace zarvi::control
