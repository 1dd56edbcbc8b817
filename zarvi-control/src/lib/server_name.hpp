#pragma once

#include <string_view>

namespace zarvi::control {

enum class ServerNameKind { Dns, Ip, Invalid };

// How TLS checks a host: as an IP address, as a DNS name (letters, digits,
// hyphens and underscores in labels of 1 to 63, at most 253 in all, the last
// label not all digits, so that "127.1" is no name), or not at all.
ServerNameKind server_name_kind(std::string_view host);

}  // namespace zarvi::control
