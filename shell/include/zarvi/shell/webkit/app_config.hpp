#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zarvi/base/error.hpp"
#include "zarvi/shell/app_context.hpp"

namespace zarvi::shell::webkit {

// The application's configuration, every value compiled in; only the window
// icon is read at run time, from the program's own embedded icon.
base::Result<AppContext> build_app_context(const AssetTable& assets);

// A web server's address (http or https, with a host), in its normal form.
base::Result<std::string> parse_development_url(std::string_view text);

// The window icon at the system's large-icon size (32 when the system gives
// less than 1), as RGBA; nothing when the image cannot be read.
std::optional<WindowIcon> load_window_icon(std::span<const std::uint8_t> png, int system_icon_size);

// The sizes of the icon files the program carries ("/{size}.png").
inline constexpr int kWindowIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// The icon files of `files` at their own sizes, plus the system's large-icon
// size made from the largest when it states one the files lack; smallest
// first. A file that is missing or cannot be read is left out.
std::vector<WindowIcon> load_window_icons(const AssetTable& files, int system_icon_size);

}  // namespace zarvi::shell::webkit
