/*
 * Assembles the application's context from build-time constants. The version and the development
 * address are parsed first, and either failure returns its error before any context exists. The
 * context holds the single "main" window, its icons, and a capability that grants that window the
 * application-information, events and link-opener permission sets. It also holds package details
 * and a pointer to the caller's asset table.
 */
#include "zarvi/shell/webkit/app_config.hpp"

#include <glib.h>

#include <memory>

#include "window_icon.hpp"
#include "window_icon_files.hpp"

namespace zarvi::shell::webkit {
namespace {

constexpr std::string_view kProductName = "Zarvi";
// Supplied by the build; build_app_context fails at start-up if parse_version does not accept it.
constexpr std::string_view kVersion = ZARVI_VERSION;
constexpr std::string_view kIdentifier = "org.brindlewharf.zarvi";
constexpr LogicalSize kInnerSize{1100, 720};
constexpr LogicalSize kMinInnerSize{720, 480};
constexpr std::string_view kDescription = "Zarvi desktop client";
constexpr std::string_view kPackageName = "zarvi";
// Used only by a development build, but checked in every build.
constexpr std::string_view kDevelopmentUrl = "http://localhost:1420/";

}  // namespace

base::Result<std::string> parse_development_url(std::string_view text) {
    const std::string owned(text);
    GError* error = nullptr;
    std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(g_uri_parse(owned.c_str(), G_URI_FLAGS_NONE, &error),
                                                      g_uri_unref);
    if (!uri) {
        base::Error failure(error->message);
        g_error_free(error);
        return std::unexpected(std::move(failure).context("invalid development URL " + owned));
    }
    const std::string_view scheme = g_uri_get_scheme(uri.get());
    const char* host = g_uri_get_host(uri.get());
    if ((scheme != "http" && scheme != "https") || host == nullptr || *host == '\0')
        return base::fail("invalid development URL " + owned + ": not a web server address");
    std::unique_ptr<char, decltype(&g_free)> normalised(g_uri_to_string(uri.get()), g_free);
    return std::string(normalised.get());
}

base::Result<AppContext> build_app_context(const AssetTable& assets) {
    auto version = parse_version(kVersion);
    if (!version) return std::unexpected(std::move(version.error()));
    auto development_url = parse_development_url(kDevelopmentUrl);
    if (!development_url) return std::unexpected(std::move(development_url.error()));
    AppContext context;
    context.product_name = kProductName;
    context.version = *version;
    context.identifier = kIdentifier;
    context.windows = {WindowConfig{"main", "index.html", std::string(kProductName), kInnerSize, kMinInnerSize}};
    context.window_icons = load_window_icons(window_icon_files(), system_icon_size());
    // Of the shell's own commands the page uses only listen and unlisten.
    context.capability = Capability{
        {"main"},
        {std::string(kAppInformationPermission), std::string(kEventsPermission), std::string(kLinkOpenerPermission)}};
    context.package =
        PackageInfo{std::string(kProductName), *version, {}, std::string(kDescription), std::string(kPackageName)};
#ifdef ZARVI_DEVELOPMENT_BUILD
    context.development_url = std::move(*development_url);
#endif
    // Only the address is kept, so the asset table must outlive the returned context.
    context.assets = &assets;
    return context;
}

}  // namespace zarvi::shell::webkit
