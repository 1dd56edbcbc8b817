#include "zarvi/shell/webkit/app_config.hpp"

#include <charconv>

#include "window_icon.hpp"
#include "window_icon_files.hpp"

namespace zarvi::shell::webkit {
namespace {

constexpr std::string_view kProductName = "Zarvi";
constexpr std::string_view kVersion = "0.1.0";
constexpr std::string_view kIdentifier = "org.brindlewharf.zarvi";
constexpr LogicalSize kInnerSize{1100, 720};
constexpr LogicalSize kMinInnerSize{720, 480};
#ifdef ZARVI_DEVELOPMENT_BUILD
constexpr std::string_view kDevelopmentUrl = "http://localhost:1420/";
#endif

}  // namespace

base::Result<Version> parse_version(std::string_view text) {
    Version version;
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    const char* at = text.data();
    const char* end = text.data() + text.size();
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0 && (at == end || *at++ != '.')) return base::fail("invalid version " + std::string(text));
        const auto [next, error] = std::from_chars(at, end, *parts[i]);
        if (error != std::errc() || (next - at > 1 && *at == '0'))
            return base::fail("invalid version " + std::string(text));
        at = next;
    }
    if (at != end) return base::fail("invalid version " + std::string(text));
    return version;
}

base::Result<AppContext> build_app_context(const AssetTable& assets) {
    auto version = parse_version(kVersion);
    if (!version) return std::unexpected(std::move(version.error()));
    AppContext context;
    context.product_name = kProductName;
    context.version = *version;
    context.identifier = kIdentifier;
    context.windows = {WindowConfig{"main", "index.html", std::string(kProductName), kInnerSize, kMinInnerSize}};
    if (const auto png = window_icon_files().get("/icon.png"))
        context.default_window_icon = load_window_icon(*png, system_icon_size());
    // Of the shell's own commands the page uses only listen and unlisten.
    context.capability = Capability{{"main"}, {std::string(kEventsPermission), std::string(kLinkOpenerPermission)}};
#ifdef ZARVI_DEVELOPMENT_BUILD
    context.development_url = kDevelopmentUrl;
#endif
    context.assets = &assets;
    return context;
}

}  // namespace zarvi::shell::webkit
