#include "zarvi/shell/webkit/opener.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <memory>

#include "software_drawing.hpp"
#include "zarvi/shell/args.hpp"

namespace zarvi::shell::webkit {
namespace {

constexpr std::array<std::string_view, 4> kOpenableSchemes = {"http", "https", "mailto", "tel"};

// Runs last on the click's way up, so page handlers that cancel it first
// keep it; every click it does not take stays with the web view.
constexpr std::string_view kClickScript = R"js((() => {
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find(
      (node) => node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement);
    if (!link || !link.getAttribute('href')) return;
    const target = link.target || document.querySelector('base[target]')?.target;
    if (target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let address;
    try {
      address = new URL(link.href);
    } catch {
      return;
    }
    if (!schemes.includes(address.protocol)) return;
    event.preventDefault();
    window.__ZARVI__.invoke('plugin:opener|open_url', { url: address.href }).catch(console.error);
  });
})();
)js";

bool openable(const std::string& url) {
    const char* scheme = g_uri_peek_scheme(url.c_str());  // in lower case
    return scheme != nullptr && std::ranges::find(kOpenableSchemes, std::string_view(scheme)) != kOpenableSchemes.end();
}

// Opens the address with the system's default handler for its scheme (the
// desktop's own launch, never a command line).
void open_url(Invocation call) {
    auto url = required_arg(call, "url", read_string);
    if (!url) return std::move(call.reply).reject(url.error());
    if (!openable(*url)) return std::move(call.reply).reject("not allowed to open " + *url);
    g_app_info_launch_default_for_uri_async(
        url->c_str(), launch_context_for_others().get(), nullptr,
        [](GObject*, GAsyncResult* result, gpointer held) {
            std::unique_ptr<Reply> reply(static_cast<Reply*>(held));
            GError* error = nullptr;
            if (g_app_info_launch_default_for_uri_finish(result, &error)) return std::move(*reply).resolve(nullptr);
            std::move(*reply).reject(error->message);
            g_error_free(error);
        },
        new Reply(std::move(call.reply)));
}

}  // namespace

Plugin opener_plugin() {
    return Plugin{"opener", std::string(kLinkOpenerPermission), std::string(kClickScript), {{"open_url", open_url}}};
}

}  // namespace zarvi::shell::webkit
