#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvi/shell/asset_table.hpp"
#include "zarvi/shell/version.hpp"

namespace zarvi::shell {

// Sizes are logical pixels; the window system scales them.
struct LogicalSize {
    double width = 0;
    double height = 0;
};

struct WindowConfig {
    std::string label;
    std::string url;  // relative to the application origin
    std::string title;
    LogicalSize inner_size;
    LogicalSize min_inner_size;
};

// RGBA pixels, 4 bytes a pixel, rows top to bottom.
struct WindowIcon {
    std::vector<std::uint8_t> rgba;
    int width = 0;
    int height = 0;
};

// This shell's permission sets: the application-information queries, the
// event commands (listen and unlisten), and the link opener's commands.
inline constexpr std::string_view kAppInformationPermission = "app-information";
inline constexpr std::string_view kEventsPermission = "events";
inline constexpr std::string_view kLinkOpenerPermission = "link-opener";

// What the page may call: the windows it applies to (by label) and the
// permission sets it grants, by name.
struct Capability {
    std::vector<std::string> windows;
    std::vector<std::string> permissions;

    bool grants(std::string_view window, std::string_view permission) const {
        return std::ranges::find(windows, window) != windows.end() &&
               std::ranges::find(permissions, permission) != permissions.end();
    }
};

// Who the package is; the application-information queries answer from it.
struct PackageInfo {
    std::string name;
    Version version;
    std::vector<std::string> authors;
    std::string description;
    std::string package_name;
};

// The application's fixed configuration as the shell needs it to start.
struct AppContext {
    std::string product_name;
    Version version;
    std::string identifier;  // reverse-domain form; names the web view's profile folder
    std::vector<WindowConfig> windows;
    // The window icon at each size the program carries, smallest first, so
    // that docks and switchers need not scale a small one up; empty: none.
    std::vector<WindowIcon> window_icons;
    Capability capability;
    PackageInfo package;
    // Set only in a development build: the page then comes from this server.
    std::optional<std::string> development_url;
    const AssetTable* assets = nullptr;
};

}  // namespace zarvi::shell
