#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zarvi/shell/asset_table.hpp"

namespace zarvi::shell {

struct AssetResponse {
    std::vector<std::uint8_t> body;
    std::string content_type;
};

// Answers a request to the application origin from the page files. `url_path`
// is the request's path as it appears in the URL (percent escapes intact).
// Every path gets some file: one that matches nothing gets the start document.
AssetResponse serve_asset(const AssetTable& table, std::string_view url_path);

}  // namespace zarvi::shell
