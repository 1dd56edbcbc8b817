#include "software_drawing.hpp"

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace zarvi::shell::webkit {
namespace {

// WebKit's own switch for drawing without compositing, process-wide.
constexpr const char* kNoCompositingVariable = "WEBKIT_DISABLE_COMPOSITING_MODE";

// Written once on the main thread before any other thread starts.
bool set_for_webkit = false;

}  // namespace

bool draws_in_software() {
    const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    if (forced != nullptr && *forced != '\0' && std::string_view(forced) != "0") return true;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ignored))
        if (entry.path().filename().string().starts_with("renderD")) return false;
    return true;
}

void tell_webkit_nothing_is_composited() {
    if (std::getenv(kNoCompositingVariable) != nullptr) return;
    setenv(kNoCompositingVariable, "1", 1);
    set_for_webkit = true;
}

// A browser built on WebKit would otherwise start without compositing too,
// and with it without WebGL.
GObjectPtr<GAppLaunchContext> launch_context_for_others() {
    GObjectPtr<GAppLaunchContext> context(g_app_launch_context_new());
    if (set_for_webkit) g_app_launch_context_unsetenv(context.get(), kNoCompositingVariable);
    return context;
}

}  // namespace zarvi::shell::webkit
