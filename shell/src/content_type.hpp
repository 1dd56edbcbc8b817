#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zarvi::shell {

// The content type of a served file: the text kinds by the requested path's
// extension (in lower case), everything else by its first bytes, then by
// the extension, and "application/octet-stream" when neither is known.
std::string_view content_type(std::string_view requested_path, std::span<const std::uint8_t> bytes);

}  // namespace zarvi::shell
