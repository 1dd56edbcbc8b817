// The only translation unit that includes WebKit: the window, the
// application origin, the page bridge and event delivery.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "bridge.hpp"
#include "command_router.hpp"
#include "gobject_ptr.hpp"
#include "main_thread.hpp"
#include "software_drawing.hpp"
#include "zarvi/base/error.hpp"
#include "zarvi/base/fatal.hpp"
#include "zarvi/base/random.hpp"
#include "zarvi/shell/args.hpp"
#include "zarvi/shell/asset_request.hpp"
#include "zarvi/shell/task_pool.hpp"
#include "zarvi/shell/webkit/app.hpp"

namespace zarvi::shell::webkit {
namespace {

// The application origin: a scheme of our own, the same on every run, so
// the page's local storage is found again.
constexpr const char* kScheme = "zarvi";
constexpr std::string_view kOrigin = "zarvi://localhost";
constexpr const char* kBridgeChannel = "zarvi";
constexpr std::string_view kStartDocument = "index.html";
// Links that would take the window out of the application origin go here.
constexpr std::string_view kOpenLinkCommand = "plugin:opener|open_url";
// The window is the only way the loop ends.
constexpr int kExitWindowClosed = 0;

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};

std::string bridge_key() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    for (const auto byte : base::random_key16()) {
        key += kHex[byte >> 4];
        key += kHex[byte & 15];
    }
    return key;
}

// The origin of one of our own addresses, with its root path.
std::string origin_root(std::string_view address) {
    const auto authority = address.find("://") + 3;
    return std::string(address.substr(0, address.find('/', authority))) + "/";
}

// The window's first address: the start document is the origin's root.
std::string page_address(std::string_view url) {
    return std::string(kOrigin) + "/" + (url == kStartDocument ? "" : std::string(url));
}

// The page's promise is settled on the main thread, whichever thread answers.
Reply reply_to_page(WebKitScriptMessageReply* reply, JSCContext* context) {
    struct PageReply {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
    };
    std::shared_ptr<PageReply> pending(
        new PageReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))}, [](PageReply* page) {
            on_main_thread([page] {
                webkit_script_message_reply_unref(page->reply);
                g_object_unref(page->context);
                delete page;
            });
        });
    return Reply([pending](Reply::Answer answer) {
        on_main_thread([pending, envelope = answer_envelope(answer)] {
            GObjectPtr<JSCValue> value(jsc_value_new_string(pending->context, envelope.c_str()));
            webkit_script_message_reply_return_value(pending->reply, value.get());
        });
    });
}

}  // namespace

class WindowApp final : public AppHandle {
public:
    WindowApp(AppContext context, InvokeHandler handler, std::vector<Plugin> plugins)
        : context_(std::move(context)), handler_(std::move(handler)), plugins_(std::move(plugins)) {}
    WindowApp(const WindowApp&) = delete;
    WindowApp& operator=(const WindowApp&) = delete;

    base::Result<void> build();
    [[noreturn]] void run();

    void emit(std::string_view event, std::string_view payload_json) const override;
    void spawn(std::function<void()> task) const override { async_pool_.spawn(std::move(task)); }
    void spawn_blocking(std::function<void()> task) const override { blocking_pool_.spawn(std::move(task)); }

private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                    gpointer);

    void route(Invocation call);
    void run_event_command(EventCommand command, Invocation call);
    void deliver_event(const std::string& event, const std::string& payload_json) const;
    const WindowConfig& main_window() const { return context_.windows.front(); }

    AppContext context_;
    InvokeHandler handler_;
    std::vector<Plugin> plugins_;
    mutable TaskPool async_pool_{"async-task"};
    mutable TaskPool blocking_pool_{"blocking-task"};
    const std::string key_ = bridge_key();
    std::string start_address_;
    // Every address of the application origin begins with this.
    std::string own_root_;
    WebKitWebView* view_ = nullptr;
    // The page's listeners by event; main thread only. A new document starts
    // with none.
    std::map<std::string, std::vector<std::uint64_t>, std::less<>> listeners_;
};

base::Result<void> WindowApp::build() {
    if (context_.windows.size() != 1 || context_.assets == nullptr)
        return base::fail("the context must hold one window and the page files");
    // The identifier is the application id: the window's class (and its id
    // on Wayland), by which the desktop finds the installed desktop entry,
    // shows the icon it names and groups the window under it. The window
    // keeps its own icon rather than a themed one: on X11, GTK 3 cuts a
    // themed icon list at its first 256-pixel image, which can leave none.
    g_set_prgname(context_.identifier.c_str());
    g_set_application_name(context_.product_name.c_str());
    // Where the processor draws everything, compositing layers cost more
    // than they save (the compositor redraws the whole view in software) and
    // take their GL start-up and memory: the web process paints the page
    // itself instead. The view's policy below says so for the page, but
    // WebKit would still set up EGL here to probe its GPU renderer, on the
    // main thread before it launches the web process (60 of the first
    // paint's 400 ms here), unless its environment says there is no
    // compositing at all. A graphics processor keeps WebKit's own choice.
    const bool software = draws_in_software();
    if (software) tell_webkit_nothing_is_composited();
    if (!gtk_init_check(nullptr, nullptr)) return base::fail("failed to initialize GTK (no display)");
    gdk_set_program_class(context_.identifier.c_str());
    // The page is dark; the pop-ups GTK draws for it (an open list, the
    // context menu, a form's hint) follow the theme, so they ask for its
    // dark variant too.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

    // The profile lasts between runs: local storage lives under the data home.
    std::unique_ptr<gchar, GFree> data_dir(
        g_build_filename(g_get_user_data_dir(), context_.identifier.c_str(), nullptr));
    std::unique_ptr<gchar, GFree> cache_dir(g_build_filename(data_dir.get(), "cache", nullptr));
    GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr));
    GObjectPtr<WebKitWebContext> web_context(webkit_web_context_new_with_website_data_manager(data.get()));
    webkit_web_context_register_uri_scheme(web_context.get(), kScheme, on_scheme_request, this, nullptr);

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kBridgeChannel, nullptr))
        return base::fail("cannot register the page bridge");
    g_signal_connect(content.get(), "script-message-with-reply-received::zarvi", G_CALLBACK(on_message), this);

    start_address_ = context_.development_url.value_or(page_address(main_window().url));
    own_root_ = origin_root(start_address_);
    // The bridge and the plug-ins' scripts go to the application's own pages
    // only; a page that a link leads to elsewhere gets neither.
    const std::string own_pages = context_.development_url ? "http://localhost/*" : std::string(kOrigin) + "/*";
    const char* allow_list[] = {own_pages.c_str(), nullptr};
    auto add_script = [&](const std::string& source) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        webkit_user_script_unref(script);
    };
    add_script(bridge_script(key_));
    for (const auto& plugin : plugins_)
        if (!plugin.page_script.empty()) add_script(plugin.page_script);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(), "user-content-manager",
                                         content.get(), nullptr));
    g_object_ref_sink(view_);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_user_agent_with_application_details(settings, context_.product_name.c_str(),
                                                            version_text(context_.version).c_str());
    if (software)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    return {};
}

void WindowApp::run() {
    // Loading first lets WebKit start its processes while GTK makes the window.
    webkit_web_view_load_uri(view_, start_address_.c_str());
    const WindowConfig& config = main_window();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), int(config.inner_size.width), int(config.inner_size.height));
    GdkGeometry limits{};
    limits.min_width = int(config.min_inner_size.width);
    limits.min_height = int(config.min_inner_size.height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    // Every size, so that the window manager picks the nearest instead of
    // scaling one up.
    std::vector<GObjectPtr<GdkPixbuf>> images;
    GList* icon_list = nullptr;
    for (const WindowIcon& icon : context_.window_icons) {
        GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        images.emplace_back(
            gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
        g_bytes_unref(pixels);
        if (images.back()) icon_list = g_list_append(icon_list, images.back().get());
    }
    if (icon_list != nullptr) gtk_window_set_icon_list(GTK_WINDOW(window), icon_list);
    g_list_free(icon_list);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    std::_Exit(kExitWindowClosed);
}

void WindowApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    const auto& app = *static_cast<WindowApp*>(self);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const AssetResponse file = serve_asset(*app.context_.assets, path ? path : "/");
    GBytes* bytes = g_bytes_new(file.body.data(), file.body.size());
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), gint64(file.body.size())));
    webkit_uri_scheme_response_set_content_type(response.get(), file.content_type.c_str());
    // Also as a header, so the page's own requests see the type. No content
    // security policy header: none is configured.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", file.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean WindowApp::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer self) {
    auto& app = *static_cast<WindowApp*>(self);
    Reply answer = reply_to_page(reply, jsc_value_get_context(message));
    std::optional<BridgeCall> call;
    if (jsc_value_is_string(message)) {
        std::unique_ptr<char, GFree> text(jsc_value_to_string(message));
        call = parse_bridge_message(text.get(), app.key_);
    }
    if (!call) {
        std::move(answer).reject("the shell refused a call without its bridge key");
        return TRUE;
    }
    app.route(Invocation{std::move(call->command), std::move(call->args), std::move(answer)});
    return TRUE;
}

void WindowApp::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<WindowApp*>(self)->listeners_.clear();
}

// The window shows the application origin only: a page elsewhere would have
// no bridge, and the session would run on with no interface. A link out of
// the origin goes to the link opener, under its rules and its permission;
// anything else that would leave (a dropped file or link, a script, a new
// window) is ignored, and the page stays.
gboolean WindowApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto& app = *static_cast<WindowApp*>(self);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view address = uri != nullptr ? uri : "";
    const bool own = address.starts_with(app.own_root_);
    if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    if (!own && webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
        // The opener answers nobody here: a link it refuses goes nowhere.
        app.route(Invocation{std::string(kOpenLinkCommand), Json{{"url", std::string(address)}},
                             Reply([](Reply::Answer) {})});
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The window is a program, not a browser: no Back, Reload or Inspect.
// Over a text field the menu keeps what editing text needs, and elsewhere
// there is none.
gboolean WindowApp::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                    gpointer) {
    if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
    const auto kept = [](WebKitContextMenuAction action) {
        return action == WEBKIT_CONTEXT_MENU_ACTION_CUT || action == WEBKIT_CONTEXT_MENU_ACTION_COPY ||
               action == WEBKIT_CONTEXT_MENU_ACTION_PASTE;
    };
    std::vector<WebKitContextMenuItem*> dropped;
    for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
        auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
        if (!kept(webkit_context_menu_item_get_stock_action(entry))) dropped.push_back(entry);
    }
    for (WebKitContextMenuItem* entry : dropped) webkit_context_menu_remove(menu, entry);
    return webkit_context_menu_get_n_items(menu) == 0;
}

void WindowApp::route(Invocation call) {
    const CommandRoute route = route_command(context_, plugins_, main_window().label, call.command);
    if (std::holds_alternative<ToBackEnd>(route)) return dispatch(handler_, *this, std::move(call));
    if (const auto* events = std::get_if<ToEvents>(&route)) return run_event_command(events->command, std::move(call));
    if (const auto* answered = std::get_if<Answered>(&route)) return std::move(call.reply).resolve(answered->answer);
    if (const auto* plugin = std::get_if<ToPlugin>(&route)) return (*plugin->command)(std::move(call));
    std::move(call.reply).reject(std::get<Refused>(route).error);
}

void WindowApp::run_event_command(EventCommand command, Invocation call) {
    const auto event = required_arg(call, "event", read_string);
    if (!event) return std::move(call.reply).reject(event.error());
    if (command == EventCommand::Listen) {
        const auto id = required_arg(call, "handler", read_u64);
        if (!id) return std::move(call.reply).reject(id.error());
        listeners_[*event].push_back(*id);
        return std::move(call.reply).resolve(*id);
    }
    const auto id = required_arg(call, "eventId", read_u64);
    if (!id) return std::move(call.reply).reject(id.error());
    if (auto found = listeners_.find(*event); found != listeners_.end()) std::erase(found->second, *id);
    std::move(call.reply).resolve(nullptr);
}

// Queued behind everything already queued for the main thread, also when
// called on the main thread, so the page sees events in the order emitted.
void WindowApp::emit(std::string_view event, std::string_view payload_json) const {
    on_main_thread(
        [this, event = std::string(event), payload = std::string(payload_json)] { deliver_event(event, payload); });
}

void WindowApp::deliver_event(const std::string& event, const std::string& payload_json) const {
    const auto found = listeners_.find(event);
    if (found == listeners_.end() || found->second.empty()) return;
    const std::string script = event_delivery_script(found->second, payload_json);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

App::App(std::unique_ptr<WindowApp> app) : app_(std::move(app)) {}
App::App(App&&) noexcept = default;
App::~App() = default;

void App::run() && { app_->run(); }

Builder& Builder::plugin(Plugin plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

App Builder::build(AppContext context) && {
    auto app = std::make_unique<WindowApp>(std::move(context), std::move(handler_), std::move(plugins_));
    if (auto built = app->build(); !built) base::fatal("error while running application: " + built.error().to_string());
    return App(std::move(app));
}

}  // namespace zarvi::shell::webkit
