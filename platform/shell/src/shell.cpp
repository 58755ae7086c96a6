/*
 * Runs a GTK application with one WebKit window whose page comes from embedded assets. Shell is a
 * thin front; Impl holds the state, mostly touched from GTK's main loop. run starts the
 * application, the first command line opens the window, and set-up follows its first paint. Page
 * messages pass on_message, which checks them and routes them to facility, the queue of early
 * calls or the app's handler. Closing, signals and exit requests meet in begin_exit, which
 * destroys the window and quits the loop, after which run tidies up and may relaunch.
 */
#include "platform/shell/shell.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "platform/shell/asset_files.hpp"
#include "platform/shell/media_server.hpp"
#include "platform/shell/csp.hpp"
#include "bridge.hpp"
#include "child_views.hpp"
#include "ipc_message.hpp"
#include "menu.hpp"
#include "painting.hpp"
#include "mivo/diag.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/crypto/random.hpp"
#include "platform/json/json.hpp"
#include "platform/shell/opener.hpp"

extern char** environ;

namespace platform::shell {

namespace {

// Commands with this prefix are answered by Impl::facility and do not reach the app's own IPC
// handler.
constexpr std::string_view kFacilityPrefix = "shell:";

ShellError error(ShellError::Kind kind, std::string message) { return ShellError{kind, std::move(message)}; }

// Takes ownership of err and frees it, so the caller's pointer must not be used afterwards. Null
// gives "unknown error".
std::string take_error(GError* err) {
    std::string text = err != nullptr && err->message != nullptr ? err->message : "unknown error";
    g_clear_error(&err);
    return text;
}

// The slash after the origin is required: without that test, a longer host name that merely begins
// with the origin would pass. The bare origin with no slash is refused too.
bool is_app_uri(std::string_view uri) {
    return uri.starts_with(kAppOrigin) && uri.size() > kAppOrigin.size() && uri[kAppOrigin.size()] == '/';
}

// Sixteen random bytes written as 32 hex digits. The bridge script carries this key into the page,
// and on_message demands it back with each call.
std::string random_key() {
    std::uint8_t bytes[16];
    crypto::fill_random_or_abort(bytes);
    return crypto::to_hex(bytes);
}

// Comparison that takes as long for every wrong key of the right length.
bool same_key(std::string_view a, std::string_view b) {
    // A wrong length returns at once, which tells no more than the length of the key.
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    // Differences are gathered with OR instead of leaving at the first one, so the time does not
    // show how many leading characters were right.
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The shape in which most rejections reach the page: an object with a "message" member.
nlohmann::json message_json(std::string_view text) { return nlohmann::json{{"message", text}}; }

// WebKit's folders hold the page's storage and cached answers: private to the user, as the
// data folder is. Missing folders are made 0700; what an earlier start left is tightened to
// 0700 (folders) and 0600 (files). Links are neither followed nor changed.
void make_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path made;
    for (const auto& part : folder) {
        // Tries each prefix in turn: "/a/b" becomes "/", "/a" and "/a/b". mkdir fails on those
        // that exist, and their mode is left alone, except for the last folder, which is set below
        // in either case.
        made /= part;
        if (::mkdir(made.c_str(), 0700) == 0)
            ::chmod(made.c_str(), 0700);  // the mode asked of mkdir is cut by the umask
    }
    ::chmod(folder.c_str(), 0700);
    // The iterator does not descend through symbolic links by default. The walk is a best effort:
    // the first error ends it quietly and leaves the remaining entries as they were.
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // symlink_status looks at the link itself, so a link is neither a directory nor a regular
        // file here and is passed over; chmod would have changed its target.
        const auto status = it->symlink_status(ec);
        if (ec)
            break;
        if (std::filesystem::is_directory(status))
            ::chmod(it->path().c_str(), 0700);
        else if (std::filesystem::is_regular_file(status))
            ::chmod(it->path().c_str(), 0600);
    }
}

// The deep links among a start's arguments.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args, std::string_view scheme) {
    std::vector<std::string> links;
    // Starts at 1 to skip the program's name.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() > scheme.size() && a.compare(0, scheme.size(), scheme) == 0 && a[scheme.size()] == ':' &&
            g_uri_is_valid(a.c_str(), G_URI_FLAGS_NONE, nullptr))
            links.push_back(a);
    }
    return links;
}

// A view onto widgets it does not own: GTK holds the window and the web view, and Impl's
// on_destroy deletes this object when the GTK window is destroyed. A pointer from main_window
// therefore must not be kept past the window's end.
class MainWindow final : public Window {
public:
    MainWindow(std::string label, GtkWindow* window, WebKitWebView* view, std::shared_ptr<Bridge> bridge,
               std::string app_url)
        : label_(std::move(label)), window_(window), view_(view), bridge_(std::move(bridge)),
          app_url_(std::move(app_url)) {
        // Minimising is learned from state events only; is_minimized returns what on_state last
        // stored.
        g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
    }

    const std::string& label() const override { return label_; }
    void show() override { gtk_widget_show(GTK_WIDGET(window_)); }
    void hide() override { gtk_widget_hide(GTK_WIDGET(window_)); }
    void unminimize() override { gtk_window_deiconify(window_); }
    void focus() override { gtk_window_present(window_); }
    // Sends a delete event as the close button does, so on_delete still decides whether the window
    // goes.
    void request_close() override { gtk_window_close(window_); }
    bool is_focused() const override { return gtk_window_is_active(window_); }
    bool is_visible() const override { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
    bool is_minimized() const override { return minimized_; }
    // Off the app (the message shown after the page's process ended twice), reloading brings
    // the app back rather than the message.
    void reload() override {
        const char* uri = webkit_web_view_get_uri(view_);
        if (uri != nullptr && is_app_uri(uri))
            webkit_web_view_reload(view_);
        else
            webkit_web_view_load_uri(view_, app_url_.c_str());
    }
    GtkWindow* gtk_window() const override { return window_; }
    WebKitWebView* web_view() const override { return view_; }

    Result<void> evaluate_script(std::string script, std::function<void(Result<nlohmann::json>)> done) override {
        // On this early failure done is not called: the caller learns it from the returned result
        // alone, and must not wait for a callback.
        if (!bridge_->at_app_origin())
            return mivo::fail(error(ShellError::Kind::NotAllowed, "the window does not show the app"));
        // The script finishes after this method has returned, so done moves to the heap and
        // on_script_done frees it. Without done no callback is registered, and the script's result
        // is dropped.
        auto* callback = done ? new std::function<void(Result<nlohmann::json>)>(std::move(done)) : nullptr;
        webkit_web_view_call_async_javascript_function(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                       nullptr, callback ? on_script_done : nullptr, callback);
        return {};
    }

private:
    static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
        static_cast<MainWindow*>(self)->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        // FALSE lets other handlers of the event run.
        return FALSE;
    }

    static void on_script_done(GObject* view, GAsyncResult* result, gpointer data) {
        // Takes the callback back into a unique_ptr, so it is freed on the early return as well as
        // at the end.
        std::unique_ptr<std::function<void(Result<nlohmann::json>)>> done(
            static_cast<std::function<void(Result<nlohmann::json>)>*>(data));
        GError* err = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
        // Null means that the script threw or could not run; err then holds the reason and
        // take_error frees it.
        if (value == nullptr) {
            (*done)(mivo::fail(error(ShellError::Kind::Failed, take_error(err))));
            return;
        }
        // Stays null when the script returns undefined or something with no JSON form. The
        // callback then gets a success with null, not an error.
        nlohmann::json out = nullptr;
        if (!jsc_value_is_undefined(value)) {
            char* text = jsc_value_to_json(value, 0);
            if (text != nullptr) {
                auto parsed = json::parse(text);
                if (parsed.has_value())
                    out = std::move(parsed).value();
                g_free(text);
            }
        }
        g_object_unref(value);
        (*done)(std::move(out));
    }

    std::string label_;
    GtkWindow* window_;
    WebKitWebView* view_;
    std::shared_ptr<Bridge> bridge_;
    std::string app_url_;
    bool minimized_ = false;
};

// The plain page shown in place of the app when its web process ended twice within a
// minute: no script, one link back to the app.
std::string recovery_page(std::string_view app_url, std::string_view why) {
    std::string href;
    // Escapes what could end the double-quoted href or open a tag. Only the address is treated
    // this way: why goes into the page as it is, so callers must pass fixed text, as
    // on_web_process_terminated does.
    for (char c : app_url) {
        switch (c) {
            case '&': href += "&amp;"; break;
            case '<': href += "&lt;"; break;
            case '>': href += "&gt;"; break;
            case '"': href += "&quot;"; break;
            default: href += c;
        }
    }
    return std::string("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>The page stopped</title>"
                       "<style>body{font:15px/1.5 system-ui,sans-serif;margin:15vh auto;max-width:32em;padding:0 1em;"
                       "color:#1d1b19}a{display:inline-block;padding:6px 16px;border-radius:6px;background:#d9541e;"
                       "color:#fff;text-decoration:none}</style></head><body><h1>The page stopped</h1><p>The window's "
                       "page ") +
           std::string(why) +
           " twice within a minute, so it was not reloaded again by itself. Runs and conversations are kept.</p>"
           "<p><a id=\"reload\" href=\"" +
           href + "\">Reload</a></p></body></html>";
}

}  // namespace

// Owned by a shared_ptr so that work finishing late, such as D-Bus replies, posted tasks and close
// answers, can hold a weak_ptr and notice that the shell has gone. GTK and WebKit signal handlers
// get a raw pointer instead, so the destructor destroys the window before Impl goes.
struct Shell::Impl : std::enable_shared_from_this<Shell::Impl> {
    Shell* owner = nullptr;
    ShellConfig config;
    std::shared_ptr<Bridge> bridge;

    std::function<void(Shell&)> setup_handler;
    std::function<void(IpcCall)> ipc_handler;
    std::function<void(const std::string&)> menu_handler;
    std::function<void(const std::vector<std::string>&, const std::string&)> second_instance_handler;
    std::function<CloseVerdict(Window&)> close_handler;
    std::function<void(const RunEvent&)> run_event_handler;

    GtkApplication* app = nullptr;
    WebKitWebContext* context = nullptr;
    asset_files::Scope asset_scope;  // any thread
    std::unique_ptr<MediaServer> media;  // the scope's media over loopback HTTP; after the scope
    std::string csp;                      // config.csp, its media-src admitting the media server
    WebKitUserContentManager* content = nullptr;
    // Null until open_window has built it and again after on_destroy. Handlers that can run
    // outside that span test it first.
    std::unique_ptr<MainWindow> window;
    ChildViews children;
    // The links of the latest start that brought some: a new set replaces the old one, and a later
    // start without links leaves it in place.
    std::vector<std::string> deep_links;
    std::vector<guint> signal_sources;
    // Set in on_startup, which GApplication runs only in the first instance; run uses it to leave
    // early in a second one.
    bool primary = false;
    // Set once by begin_exit and not cleared again, so an exit that has begun cannot be called
    // off.
    bool exiting = false;
    // Set-up runs once the window has painted its first frame (it may block for a while);
    // IPC calls that arrive before it are held and delivered after it, in order.
    bool setup_ran = false;
    std::vector<IpcCall> early_calls;
    GdkFrameClock* paint_clock = nullptr;
    gulong paint_handler = 0;
    // Source ids, with 0 for none pending. They must be zeroed when their source ends, because
    // g_source_remove on a finished id draws a warning.
    guint setup_idle = 0;
    guint setup_fallback = 0;
    // Only noted here; run acts on it after the main loop has ended.
    bool restart_requested = false;
    bool close_asked = false;  // the page was asked about a close and has not answered yet
    int exit_code = 0;
    // WebKit's data and cache folders, tightened again at the end (a web process started
    // again later has the user's umask).
    std::vector<std::string> webkit_dirs;
    // When the page's web process last ended: a second end within kRecoveryWindow is not
    // reloaded by itself, so a page that brings its process down at once cannot loop.
    static constexpr std::chrono::seconds kRecoveryWindow{60};
    std::optional<std::chrono::steady_clock::time_point> last_process_end;
    // Notifications whose default action runs something, by the id the service gave them; the
    // service's signals are heard from the first such notification on.
    std::map<std::uint32_t, std::function<void()>> notification_actions;
    GDBusConnection* notification_bus = nullptr;
    guint action_signal = 0;
    guint closed_signal = 0;

    void hear_notification_signals(GDBusConnection* bus) {
        if (notification_bus != nullptr)
            return;
        notification_bus = G_DBUS_CONNECTION(g_object_ref(bus));
        auto subscribe = [&](const char* member) {
            // Each subscription gets its own heap copy of the weak pointer, freed by the destroy
            // function when the subscription ends. A signal that comes after the shell has gone
            // fails to lock it and is dropped.
            return g_dbus_connection_signal_subscribe(
                bus, "org.freedesktop.Notifications", "org.freedesktop.Notifications", member,
                "/org/freedesktop/Notifications", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_notification_signal,
                new std::weak_ptr<Impl>(weak_from_this()), [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
        };
        action_signal = subscribe("ActionInvoked");
        closed_signal = subscribe("NotificationClosed");
    }

    void stop_notification_signals() {
        // Makes a second call harmless: both run and the destructor come here.
        if (notification_bus == nullptr)
            return;
        g_dbus_connection_signal_unsubscribe(notification_bus, action_signal);
        g_dbus_connection_signal_unsubscribe(notification_bus, closed_signal);
        g_object_unref(notification_bus);
        notification_bus = nullptr;
        notification_actions.clear();
    }

    static void on_notification_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                                       GVariant* params, gpointer data) {
        auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
        if (self == nullptr)
            return;
        guint32 id = 0;
        const gchar* action = "";
        const bool invoked = std::string_view(member) == "ActionInvoked";
        // The signature is checked before unpacking, as g_variant_get must not be given a format
        // that differs from the value. The "&s" borrows the text from params instead of copying
        // it.
        if (invoked && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)")))
            g_variant_get(params, "(u&s)", &id, &action);
        else if (!invoked && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)")))
            g_variant_get(params, "(uu)", &id, nullptr);
        else
            return;
        auto found = self->notification_actions.find(id);
        // Signals for unknown ids are passed over, since the bus delivers those of other programs'
        // notifications too. An action other than "default" leaves the entry in place for a later
        // click.
        if (found == self->notification_actions.end() || (invoked && std::string_view(action) != "default"))
            return;
        // Moved out and erased before it runs, so the callback may change the map, and a
        // NotificationClosed that follows the click finds nothing. When the notification was
        // merely closed, the entry is erased and nothing runs.
        auto run = std::move(found->second);
        self->notification_actions.erase(found);
        if (invoked && run)
            run();
    }

    // --- start-up --------------------------------------------------------------------------

    static void on_startup(GApplication*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->primary = true;
        // Together with the "app" prefix this is the "app.menu" action that menu items carry; its
        // string parameter is the item's id.
        GSimpleAction* menu = g_simple_action_new("menu", G_VARIANT_TYPE_STRING);
        g_signal_connect(menu, "activate", G_CALLBACK(on_menu_action), self);
        g_action_map_add_action(G_ACTION_MAP(self->app), G_ACTION(menu));
        g_object_unref(menu);
        // GLib calls on_signal from the main loop, not inside the signal handler, so it may do
        // ordinary work such as destroying widgets.
        for (int signal : {SIGTERM, SIGINT})
            self->signal_sources.push_back(g_unix_signal_add(signal, on_signal, self));
    }

    static gboolean on_signal(gpointer data) {
        static_cast<Impl*>(data)->begin_exit(0);
        // The source stays installed because run removes it by id later. A repeated signal ends in
        // begin_exit's early return.
        return G_SOURCE_CONTINUE;
    }

    // Runs in the first instance, for its own start and for later ones: GApplication forwards a
    // second start's arguments and working folder here.
    static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        int argc = 0;
        gchar** argv = g_application_command_line_get_arguments(line, &argc);
        std::vector<std::string> args(argv, argv + argc);
        g_strfreev(argv);
        std::vector<std::string> links = deep_links_in(args, self->config.deep_link_scheme);
        // The first start keeps its links for a page that will ask for them through
        // deep_link_current, as no page exists yet to receive an event.
        if (!g_application_command_line_get_is_remote(line)) {
            self->deep_links = std::move(links);
            if (self->window == nullptr && !self->exiting)
                self->open_window();
            return 0;
        }
        const char* cwd = g_application_command_line_get_cwd(line);
        if (!links.empty()) {
            // Stored before the event goes out, so a page that reacts by asking for the current
            // links gets the new ones.
            self->deep_links = links;
            self->owner->emit("deep-link://new-url", links);
        }
        // Called with the full argument list whether or not it held links.
        if (self->second_instance_handler)
            self->second_instance_handler(args, cwd != nullptr ? cwd : "");
        return 0;
    }

    // Builds the window in an order that matters: private folders, web context and schemes, media
    // server, bridge script, view, GTK window, and only then the first load. What the load relies
    // on has to be in place before it starts.
    void open_window() {
        std::string data_dir = config.webkit_data_dir.empty()
                                   ? (std::filesystem::path(g_get_user_data_dir()) / config.app_id / "webkit").string()
                                   : config.webkit_data_dir.string();
        std::string cache_dir = config.webkit_cache_dir.empty()
                                    ? (std::filesystem::path(g_get_user_cache_dir()) / config.app_id / "webkit").string()
                                    : config.webkit_cache_dir.string();
        make_private_folder(data_dir);
        make_private_folder(cache_dir);
        // Remembered so that run can tighten the folders once more after the loop.
        webkit_dirs = {data_dir, cache_dir};
        // WebKit's processes start with the first load below and make their files with the
        // umask they inherit: a private one for them, the user's own again for the program.
        const mode_t user_umask = ::umask(077);
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
        context = webkit_web_context_new_with_website_data_manager(data);
        // The context keeps a reference of its own.
        g_object_unref(data);
        // Has to come before the first web process starts, as WebKit does not allow the sandbox to
        // be switched afterwards.
        webkit_web_context_set_sandbox_enabled(context, TRUE);
        std::string scheme(kAssetScheme);
        webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_asset_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        // Secure, so the page counts as a secure context and its own files are not treated as
        // mixed content.
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        const std::string files(asset_files::kScheme);
        webkit_web_context_register_uri_scheme(context, files.c_str(), on_file_request, this, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(security, files.c_str());
        g_signal_connect(context, "download-started", G_CALLBACK(on_download), this);

        content = webkit_user_content_manager_new();
        // The name must match the detail of the signal connected next; the page then posts to
        // window.webkit.messageHandlers.mivo and gets a promise for the reply.
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "mivo", nullptr);
        g_signal_connect(content, "script-message-with-reply-received::mivo", G_CALLBACK(on_message), this);
        csp = config.csp;
        // Started ahead of the script and the load, because the script carries the server's base
        // address and on_asset_request sends the policy that admits its origin.
        if (auto started = MediaServer::start(asset_scope); started.has_value()) {
            media = std::move(started).value();
            csp = with_media_source(csp, media->origin());
        } else {
            // The app still runs; its players get the asset scheme, which they cannot play.
            g_warning("the media server did not start: %s", started.error().c_str());
        }
        std::string script = kBridgeScript;
        // 5 and 7 are the lengths of the two placeholders. Both must stay in the bridge script:
        // without one, find gives npos and replace throws. Only the first occurrence of each is
        // filled in.
        script.replace(script.find("@KEY@"), 5, bridge->key());
        script.replace(script.find("@MEDIA@"), 7, media ? media->base() : std::string());
        // The script contains the bridge key, so it is limited to the app's origin and, below, to
        // the top frame; other pages and frames are not given it.
        std::string allow = std::string(kAppOrigin) + "/*";
        const char* allow_list[] = {allow.c_str(), nullptr};
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        webkit_user_script_unref(user_script);

        // The context and the content manager can be set only while the view is constructed, which
        // is why g_object_new is used directly.
        auto* view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
        painting::apply(webkit_web_view_get_settings(view));
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view, "create", G_CALLBACK(on_create), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
        g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);

        const WindowConfig& wc = config.window;
        // Tied to the application, which keeps running for as long as it has a window.
        auto* gtk_window = GTK_WINDOW(gtk_application_window_new(app));
        gtk_window_set_title(gtk_window, wc.title.c_str());
        gtk_window_set_default_size(gtk_window, wc.width, wc.height);
        GdkGeometry geometry{};
        geometry.min_width = wc.min_width;
        geometry.min_height = wc.min_height;
        gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
        // Child views (the in-app browser's pages) lie over the app's view.
        GtkWidget* overlay = gtk_overlay_new();
        gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
        gtk_container_add(GTK_CONTAINER(gtk_window), overlay);
        // Child views share this web context, so the scheme handlers registered above compare the
        // requesting view with the main one.
        children.attach(GTK_OVERLAY(overlay), context);
        g_signal_connect(gtk_window, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(gtk_window, "destroy", G_CALLBACK(on_destroy), this);
        // The configured address is relative and has no leading slash. An empty one still gives
        // the origin plus "/", which is_app_uri accepts.
        std::string url = std::string(kAppOrigin) + "/" + wc.url;
        // Set before the load: both scheme handlers refuse requests while there is no main window,
        // so the page itself would fail to load.
        window = std::make_unique<MainWindow>(wc.label, gtk_window, view, bridge, url);
        bridge->attach(view);
        gtk_widget_show_all(GTK_WIDGET(gtk_window));
        // Starts WebKit's processes, so the umask may be restored only after this call.
        webkit_web_view_load_uri(view, url.c_str());
        ::umask(user_umask);
        schedule_setup(GTK_WIDGET(gtk_window));
    }

    // A window that never paints (no compositor frame, hidden at once) still gets its set-up.
    static constexpr guint kSetupFallbackMs = 1000;

    void schedule_setup(GtkWidget* widget) {
        // A widget has a frame clock only once it is realised, so this must follow
        // gtk_widget_show_all.
        paint_clock = gtk_widget_get_frame_clock(widget);
        if (paint_clock == nullptr) {
            run_setup();
            return;
        }
        // The reference keeps the clock valid for the later disconnect, even if the window is
        // destroyed first.
        g_object_ref(paint_clock);
        // Two ways now lead to set-up, the first paint and the timer; whichever comes first runs
        // it, and run_setup cancels the other.
        paint_handler = g_signal_connect(paint_clock, "after-paint", G_CALLBACK(on_first_paint), this);
        setup_fallback = g_timeout_add(kSetupFallbackMs, on_setup_source, this);
    }
    static void on_first_paint(GdkFrameClock*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Only the first frame counts; without disconnecting, the handler would run after each
        // later one.
        self->stop_waiting_for_paint();
        // Out of the paint cycle before anything blocks.
        if (self->setup_idle == 0)
            self->setup_idle = g_idle_add(on_setup_source, self);
    }
    static gboolean on_setup_source(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->run_setup();
        return G_SOURCE_REMOVE;
    }
    // May be called repeatedly: the pointer and the handler id are cleared, so a second call does
    // nothing.
    void stop_waiting_for_paint() {
        if (paint_clock != nullptr) {
            if (paint_handler != 0)
                g_signal_handler_disconnect(paint_clock, paint_handler);
            g_object_unref(paint_clock);
        }
        paint_clock = nullptr;
        paint_handler = 0;
    }
    // Every pending source is removed: the source running now returns G_SOURCE_REMOVE itself.
    void cancel_setup_sources() {
        stop_waiting_for_paint();
        if (setup_idle != 0)
            g_source_remove(setup_idle);
        if (setup_fallback != 0)
            g_source_remove(setup_fallback);
        setup_idle = 0;
        setup_fallback = 0;
    }
    void run_setup() {
        if (setup_ran)
            return;
        // Set ahead of the handler, so a second entry while set-up is still running returns at
        // once.
        setup_ran = true;
        // Called from one of the sources: it is ending; forget it before removing the other.
        if (GSource* current = g_main_current_source()) {
            const guint id = g_source_get_id(current);
            if (id == setup_idle)
                setup_idle = 0;
            if (id == setup_fallback)
                setup_fallback = 0;
        }
        cancel_setup_sources();
        // Comes before the held calls are delivered, because the app's IPC handler may depend on
        // what set-up makes.
        if (setup_handler)
            setup_handler(*owner);
        // Taken out of the member first; from here on on_message passes calls straight on, as
        // setup_ran is true. The clear gives the moved-from vector a definite empty state.
        std::vector<IpcCall> held = std::move(early_calls);
        early_calls.clear();
        for (IpcCall& call : held) {
            if (ipc_handler)
                ipc_handler(std::move(call));
            else
                call.responder.reject(message_json("unknown command " + call.command));
        }
    }

    // --- the asset scheme's file scope -----------------------------------------------------

    static void refuse(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* why) {
        // WebKit keeps its own copy of the error, so this one is freed here.
        GError* err = g_error_new_literal(G_IO_ERROR, code, why);
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
    }

    // One allowed file, to the main view only, whole or one byte range at a time.
    static void on_file_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        // A missing method is treated as GET.
        const bool head = method != nullptr && std::strcmp(method, "HEAD") == 0;
        if (method != nullptr && !head && std::strcmp(method, "GET") != 0)
            return refuse(request, G_IO_ERROR_PERMISSION_DENIED, "refused");
        WebKitWebView* main_view = self->window ? self->window->web_view() : nullptr;
        // The context is shared with the child views, whose pages must not read local files
        // through this scheme. Without a window nobody may.
        if (main_view == nullptr || webkit_uri_scheme_request_get_web_view(request) != main_view)
            return refuse(request, G_IO_ERROR_PERMISSION_DENIED, "refused");
        auto file = asset_files::file_of_uri(webkit_uri_scheme_request_get_uri(request));
        if (!file || !self->asset_scope.contains(*file))
            return refuse(request, G_IO_ERROR_PERMISSION_DENIED, "refused");
        // Opened before the Range header is read, since parse_range needs the size.
        auto opened = asset_files::open_regular(*file);
        if (!opened.has_value()) return refuse(request, G_IO_ERROR_NOT_FOUND, opened.error().c_str());
        const int fd = opened->fd;
        const std::uint64_t size = opened->size;
        const char* range_header = nullptr;
        // The headers belong to the request and range_header points into them, so neither is freed
        // here.
        if (SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request))
            range_header = soup_message_headers_get_one(asked, "Range");
        int status = 200;
        asset_files::Range range{0, size};
        if (range_header != nullptr) {
            auto parsed = asset_files::parse_range(range_header, size);
            if (!parsed) {
                ::close(fd);
                return answer_file(request, 416, nullptr, 0, *file, size, std::nullopt);
            }
            range = *parsed;
            status = 206;
        }
        GInputStream* stream = nullptr;
        if (status == 200 && !head) {
            stream = g_unix_input_stream_new(fd, TRUE);  // streamed whole; the stream closes it
        } else {
            // A byte range is read into memory in full. For HEAD the string is empty, so the loop
            // below does not read at all.
            std::string* bytes = new std::string(head ? 0 : range.length, '\0');
            std::size_t got = 0;
            while (got < bytes->size()) {
                // pread may return less than asked, so it repeats from the offset reached until
                // the string is full. An interrupted call is tried again, while end of file or an
                // error stops with what there is.
                const ssize_t n = ::pread(fd, bytes->data() + got, bytes->size() - got,
                                          static_cast<off_t>(range.start + got));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            ::close(fd);
            bytes->resize(got);
            // If the file shrank since it was opened, the length follows the bytes actually read,
            // so the headers agree with the body.
            if (!head) range.length = got;
            // The GBytes points into the string's buffer, and the free function deletes the string
            // with it; the string must not be changed after this.
            GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                                      [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
            stream = g_memory_input_stream_new_from_bytes(body);
            g_bytes_unref(body);
        }
        answer_file(request, status, stream, head ? 0 : range.length, *file, size,
                    status == 206 ? std::optional(range) : std::nullopt);
        if (stream != nullptr) g_object_unref(stream);
    }

    static void answer_file(WebKitURISchemeRequest* request, int status, GInputStream* stream, std::uint64_t length,
                            const std::string& file, std::uint64_t size, std::optional<asset_files::Range> range) {
        GInputStream* empty = nullptr;
        // A response needs a stream even without a body, as for 416, so an empty one stands in and
        // is released at the end.
        if (stream == nullptr) stream = empty = g_memory_input_stream_new();
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
        webkit_uri_scheme_response_set_status(
            response, static_cast<guint>(status),
            status == 200 ? "OK" : status == 206 ? "Partial Content" : "Range Not Satisfiable");
        const std::string mime(mime_for(file));
        webkit_uri_scheme_response_set_content_type(response, mime.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", mime.c_str());
        soup_message_headers_append(headers, "Accept-Ranges", "bytes");
        soup_message_headers_append(headers, "Content-Length", std::to_string(length).c_str());
        if (range) {
            // The end is inclusive: start 0 and length 100 of 1000 bytes give "bytes 0-99/1000".
            // For length 0 nothing is subtracted, because at start 0 the unsigned value would wrap
            // round.
            const std::string text = "bytes " + std::to_string(range->start) + "-" +
                                     std::to_string(range->start + range->length - (range->length > 0 ? 1 : 0)) +
                                     "/" + std::to_string(size);
            soup_message_headers_append(headers, "Content-Range", text.c_str());
        } else if (status == 416) {
            soup_message_headers_append(headers, "Content-Range", ("bytes */" + std::to_string(size)).c_str());
        }
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        if (empty != nullptr) g_object_unref(empty);
    }

    // --- the asset scheme ------------------------------------------------------------------

    // The app's files, to the main view only: the child views share its web context.
    static void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::string_view uri = webkit_uri_scheme_request_get_uri(request);
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        WebKitWebView* main_view = self->window ? self->window->web_view() : nullptr;
        std::optional<std::string> path;
        // Four tests must pass before a path is looked up: a main view exists, it is the one
        // asking, the address lies on the app's origin, and the method is GET, HEAD or not given.
        if (main_view != nullptr && webkit_uri_scheme_request_get_web_view(request) == main_view && is_app_uri(uri) &&
            (method == nullptr || std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0))
            path = asset_path_for(uri.substr(kAppOrigin.size()));
        if (!path) {
            GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused");
            webkit_uri_scheme_request_finish_error(request, err);
            g_error_free(err);
            return;
        }
        const Asset* asset = find_asset(self->config.assets, *path);
        // The asset is unpacked for each request, with no copy kept. A missing asset and a failed
        // decompression end in the same not-found error, each with its own text.
        auto bytes = asset != nullptr ? decompress(*asset) : mivo::Result<std::string, std::string>(mivo::fail(std::string("not found")));
        if (!bytes.has_value()) {
            GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, bytes.error().c_str());
            webkit_uri_scheme_request_finish_error(request, err);
            g_error_free(err);
            return;
        }
        // Moved to the heap because WebKit reads the stream after this handler has returned; the
        // GBytes deletes it when the last reference goes.
        auto* owned = new std::string(std::move(bytes).value());
        GBytes* body = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                  [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        // asset cannot be null here: for a null one bytes holds an error, and the handler has
        // returned.
        std::string mime(asset->mime);
        webkit_uri_scheme_response_set_content_type(response, mime.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", mime.c_str());
        // The adjusted policy rather than the configured one, or the page could not play from the
        // media server. An empty policy sends no header.
        if (!self->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", self->csp.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(body);
    }

    static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer data) {
        // The main view gets no downloads of its own: whatever the child views do not claim is
        // cancelled.
        if (!static_cast<Impl*>(data)->children.allows_download(download))
            webkit_download_cancel(download);
    }

    // --- calls from the page ---------------------------------------------------------------

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::optional<nlohmann::json> message;
        std::optional<std::string> refusal;
        // Anything but a string, or a message sent while the view is off the app's origin, is not
        // even parsed and falls through to the refusal below.
        if (jsc_value_is_string(value) && self->bridge->at_app_origin()) {
            char* text = jsc_value_to_string(value);
            auto read = read_ipc_message(text != nullptr ? text : "");
            // The parsed message owns its values, so the text can go.
            g_free(text);
            if (read) {
                message = std::move(read->value);
                refusal = std::move(read->refusal);
            }
        }
        // The empty iterator is not compared with anything: the test below checks for an object
        // before it looks at key.
        auto key = message && message->is_object() ? message->find("k") : nlohmann::json::iterator{};
        // The order of the conditions matters, since each relies on the ones before it. A genuine
        // call has a matching string "k", a string "c" and, if "a" is present, an object there.
        bool authentic = message && message->is_object() && key != message->end() && key->is_string() &&
                         same_key(key->get_ref<const std::string&>(), self->bridge->key()) &&
                         message->contains("c") && (*message)["c"].is_string() &&
                         (!message->contains("a") || (*message)["a"].is_object());
        if (!authentic) {
            // WebKit answers such a message with undefined: the caller learns nothing.
            mivo::diag("shell", "dropped an IPC message that did not come from the app page");
            return FALSE;
        }
        IpcCall call;
        // Moved out of the message, which is not read for its command again.
        call.command = std::move((*message)["c"].get_ref<std::string&>());
        call.args = message->contains("a") ? std::move((*message)["a"]) : nlohmann::json::object();
        call.view = self->window ? self->window->label() : "";
        // Holds on to WebKit's reply object so that the answer can be given after this handler
        // returns. TRUE from here on tells WebKit that a reply is coming.
        call.responder = Responder(std::make_shared<PendingReply>(self->bridge, reply, value));
        // A key given twice in the arguments: refused as the dispatcher refuses an argument.
        if (refusal) {
            // A bare string, unlike the {"message": ...} objects of the other rejections.
            call.responder.reject(nlohmann::json(std::move(*refusal)));
            return TRUE;
        }
        // Handlers copy and write arguments, and both recurse.
        if (json::nested_deeper_than(call.args, json::kDefaultMaxDepth)) {
            call.responder.reject(message_json(fmt::format("the arguments of {} are nested deeper than {} levels",
                                                           call.command, json::kDefaultMaxDepth)));
            return TRUE;
        }
        call.bridge = self->bridge;
        // Records which load of the page made the call, so that work arriving after a reload can
        // be recognised as stale.
        call.generation = self->bridge->generation();
        // Facilities are served even before set-up has run; only the app's own commands are held
        // back.
        if (std::string_view(call.command).starts_with(kFacilityPrefix))
            self->facility(std::move(call));
        else if (!self->setup_ran)
            self->early_calls.push_back(std::move(call));
        else if (self->ipc_handler)
            self->ipc_handler(std::move(call));
        else
            call.responder.reject(message_json("unknown command " + call.command));
        return TRUE;
    }

    void facility(IpcCall call) {
        // A view into call.command, which therefore has to stay unmoved until the last comparison
        // and error message.
        std::string_view name = std::string_view(call.command).substr(kFacilityPrefix.size());
        const nlohmann::json& a = call.args;
        if (name == "channel_close") {
            // Only an unsigned id from the current load closes a channel, so a late call from a
            // replaced page cannot close one of its successor's. The call resolves either way.
            if (a.contains("id") && a["id"].is_number_unsigned() && call.generation == bridge->generation())
                bridge->close_channel(a["id"].get<std::uint64_t>());
            call.responder.resolve(nullptr);
        } else if (name == "menu_set") {
            // Missing items become JSON null, which build_menu refuses as not being an array, so
            // the old menu bar stays.
            auto menu = build_menu(a.contains("items") ? a["items"] : nlohmann::json());
            if (!menu.has_value()) {
                call.responder.reject(message_json(menu.error()));
                return;
            }
            gtk_application_set_menubar(app, G_MENU_MODEL(menu->model));
            for (const auto& [id, accel] : menu->accelerators) {
                // Names the action together with its target, for example "app.menu::save" for the
                // id "save". GTK needs both, because all items share the one action.
                gchar* action = g_action_print_detailed_name("app.menu", g_variant_new_string(id.c_str()));
                const char* accels[] = {accel.c_str(), nullptr};
                gtk_application_set_accels_for_action(app, action, accels);
                g_free(action);
            }
            // The application holds its own reference to the menu by now.
            g_object_unref(menu->model);
            call.responder.resolve(nullptr);
        } else if (name == "dialog_open") {
            OpenDialogOptions options;
            options.pick = a.value("folder", false) ? OpenDialogOptions::Pick::Folder : OpenDialogOptions::Pick::File;
            options.multiple = a.value("multiple", false);
            options.title = a.contains("title") && a["title"].is_string() ? a["title"].get<std::string>() : "";
            if (a.contains("defaultPath") && a["defaultPath"].is_string())
                options.start_folder = a["defaultPath"].get<std::string>();
            // std::function requires a copyable callable, so the responder is moved into a
            // shared_ptr that the lambda can copy.
            auto responder = std::make_shared<Responder>(std::move(call.responder));
            // Copied now, as options is moved away in the next call.
            bool multiple = options.multiple;
            owner->open_dialog(std::move(options), [responder, multiple](Result<DialogAnswer> answer) {
                if (!answer.has_value()) {
                    responder->reject(message_json(answer.error().message));
                    return;
                }
                // A cancelled dialog is a success with no paths; the page gets null for it.
                if (answer->empty()) {
                    responder->resolve(nullptr);
                    return;
                }
                nlohmann::json paths = nlohmann::json::array();
                for (const auto& p : *answer)
                    paths.push_back(p.string());
                // With multiple the page gets an array even for one file, otherwise the path
                // alone. Index 0 exists because the empty answer was dealt with above.
                responder->resolve(multiple ? paths : paths[0]);
            });
        } else if (name == "open_url") {
            // A missing or non-string url gives an error result of the same type, so a single test
            // below covers both failures.
            auto opened = a.contains("url") && a["url"].is_string()
                              ? owner->open_url(a["url"].get<std::string>())
                              : Result<void>(mivo::fail(error(ShellError::Kind::Failed, "no url given")));
            if (opened.has_value())
                call.responder.resolve(nullptr);
            else
                call.responder.reject(message_json(opened.error().message));
        } else if (name == "deep_link_current") {
            // Null when there are no links, otherwise an array, even for a single one.
            call.responder.resolve(deep_links.empty() ? nlohmann::json(nullptr) : nlohmann::json(deep_links));
        } else if (name == "exit") {
            int code = a.contains("code") && a["code"].is_number_integer() ? a["code"].get<int>() : 0;
            // Answered before the exit is asked for, because leaving takes the page and its bridge
            // away.
            call.responder.resolve(nullptr);
            owner->exit(code);
        } else if (name == "restart") {
            call.responder.resolve(nullptr);
            owner->restart();
        } else {
            call.responder.reject(message_json("unknown command " + call.command));
        }
    }

    // --- navigation ------------------------------------------------------------------------

    // A link off the app origin never replaces the app: in scope it goes to the opener.
    void send_away(std::string_view uri) {
        std::string target(uri);
        // open_url applies the scope too; testing here lets links outside it drop without a
        // diagnostic, so that only real failures to open are logged.
        if (scope_allows(config.opener_scope, target)) {
            auto opened = owner->open_url(target);
            if (!opened.has_value())
                mivo::diag("shell", "could not open a link: {}", opened.error().message);
        }
    }

    // WebKit asks the same question for frames and for the main frame, so a navigation is let
    // through here; the main frame is held to the app origin when a response would replace
    // the app (see on_load_failed for where the link then goes).
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // A link asking for a new window: the address may go to the opener, and the navigation
        // itself is refused in either case.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            self->send_away(uri != nullptr ? uri : "");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
            // Only the main frame's own document is held to the app; responses for frames and
            // subresources take WebKit's default decision.
            if (webkit_response_policy_decision_is_main_frame_main_resource(response) && !is_app_uri(uri ? uri : "")) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        // Not handled: WebKit goes on with its default, which lets the navigation through.
        return FALSE;
    }

    // The app is one page: its right-click menu offers nothing that leaves it (Back, Forward,
    // Stop and Reload would drop what the page holds unsaved without asking; the page's own
    // Reload asks first). What is left keeps no separator at an end or beside another.
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
        // Runs from the end, so that removing an item does not shift those still to be looked at.
        // The condition tests i before lowering it, which keeps the unsigned counter from wrapping
        // and copes with an empty menu.
        for (guint i = webkit_context_menu_get_n_items(menu); i-- > 0;) {
            WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
            switch (webkit_context_menu_item_get_stock_action(item)) {
                case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
                case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
                case WEBKIT_CONTEXT_MENU_ACTION_STOP:
                case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
                case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
                    webkit_context_menu_remove(menu, item);
                    break;
                default:
                    break;
            }
        }
        // Starting with true makes a leading separator count as doubled. For separator, A,
        // separator, separator, B, separator, this loop leaves A, separator, B, separator, and the
        // step after it removes the last one.
        bool after_separator = true;  // at the start
        for (guint i = 0; i < webkit_context_menu_get_n_items(menu);) {
            WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
            const bool separator = webkit_context_menu_item_is_separator(item);
            if (separator && after_separator) {
                webkit_context_menu_remove(menu, item);
                // The index stays, because the next item has moved into this position.
                continue;
            }
            after_separator = separator;
            ++i;
        }
        const guint n = webkit_context_menu_get_n_items(menu);
        if (n > 0 && webkit_context_menu_item_is_separator(webkit_context_menu_get_item_at_position(menu, n - 1)))
            webkit_context_menu_remove(menu, webkit_context_menu_get_item_at_position(menu, n - 1));
        return FALSE;  // the engine shows no menu left empty
    }

    // window.open: no new window, ever; a link in scope goes to the opener.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        static_cast<Impl*>(data)->send_away(uri != nullptr ? uri : "");
        // Null tells WebKit that no view was made, so window.open yields null in the page.
        return nullptr;
    }

    // The page's channels end when another document replaces it. A load that starts may
    // still be refused at its response (a link off the app origin), leaving the page and
    // its channels as they were: only a committed load, or the web process's end, counts.
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_COMMITTED)
            static_cast<Impl*>(data)->bridge->new_load();
    }

    // A main-frame load off the app origin ends here: refused at its response, or never
    // possible (mailto:, vscode:...). No error page replaces the app; links in scope open.
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer data) {
        std::string_view uri = failing_uri != nullptr ? failing_uri : "";
        // For the app's own addresses WebKit's normal error handling goes ahead.
        if (is_app_uri(uri))
            return FALSE;
        static_cast<Impl*>(data)->send_away(uri);
        return TRUE;
    }

    // The page's web process ended and took the page with it (a frozen window that no key
    // reaches). The first end reloads the app, which reads why from its address
    // ("?recovered=crashed" or "?recovered=memory") and says so; a second end within a minute
    // shows a plain message with a Reload link instead. An end the program asked for is left be.
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Done for every kind of ending, before any return: the old page's channels have nobody
        // left to read them.
        self->bridge->new_load();
        const bool memory = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT;
        mivo::diag("shell", "the page's web process ended ({})",
                   reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                   : memory                             ? "over its memory limit"
                                                        : "ended by the program");
        // During an exit or without a window there is nothing to bring back, and reloading would
        // start a new process just as the program leaves.
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || self->exiting || self->window == nullptr)
            return;
        const auto now = std::chrono::steady_clock::now();
        // A steady clock, so setting the system time does not matter. Measured from the latest
        // end: ends at 0, 45 and 100 seconds give a reload, the message, and the message again,
        // since 100 - 45 is below 60.
        const bool again = self->last_process_end && now - *self->last_process_end < kRecoveryWindow;
        self->last_process_end = now;
        const std::string url = std::string(kAppOrigin) + "/" + self->config.window.url;
        if (!again) {
            // Joined with "&" when the configured address already has a query.
            const std::string recovered = url + (url.find('?') == std::string::npos ? "?" : "&") +
                                          "recovered=" + (memory ? "memory" : "crashed");
            webkit_web_view_load_uri(view, recovered.c_str());
            return;
        }
        mivo::diag("shell", "the page's web process ended twice within a minute: showing the reload message");
        const std::string page = recovery_page(url, memory ? "ran out of memory" : "stopped");
        // No base address is given, so this page is not on the app's origin: its messages are
        // refused, and MainWindow::reload loads the app instead of repeating it.
        webkit_web_view_load_html(view, page.c_str(), nullptr);
    }

    // --- menus, closing, exit --------------------------------------------------------------

    static void on_menu_action(GSimpleAction*, GVariant* parameter, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->menu_handler && parameter != nullptr)
            self->menu_handler(g_variant_get_string(parameter, nullptr));
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // FALSE lets GTK destroy the window, which is wanted once an exit is under way.
        if (self->exiting || self->window == nullptr)
            return FALSE;
        if (self->config.close_query.empty())
            self->close_now();
        else
            self->ask_page_to_close();
        // TRUE stops GTK's own closing; the window is destroyed later by begin_exit, if the close
        // goes through.
        return TRUE;
    }

    void close_now() {
        if (exiting || window == nullptr)
            return;
        // The app's handler has the last word, after the page's. Without a handler the close goes
        // ahead.
        if (close_handler && close_handler(*window) == CloseVerdict::Refuse)
            return;
        begin_exit(0);
    }

    // One question to the page about a close: its answer or the end of the wait settles it,
    // whichever comes first; a close request meanwhile waits for the same answer.
    struct CloseQuestion {
        // Weak, since a script's answer or a timer may come after the shell has gone. The question
        // is kept apart from Impl so that a late answer still finds its own settled flag and
        // cannot settle a later question.
        std::weak_ptr<Impl> shell;
        bool settled = false;
        guint timer = 0;
    };

    static void settle_close(const std::shared_ptr<CloseQuestion>& q, bool close) {
        if (q->settled)
            return;
        q->settled = true;
        // Removing the timer also frees the shared_ptr it holds. The timer's own callback zeroes
        // the id first, so it does not remove itself here.
        if (q->timer != 0)
            g_source_remove(q->timer);
        q->timer = 0;
        auto self = q->shell.lock();
        if (!self)
            return;
        // Cleared before closing, so that the page can be asked again if the app's handler
        // refuses.
        self->close_asked = false;
        if (close)
            self->close_now();
    }

    void ask_page_to_close() {
        if (close_asked)
            return;
        close_asked = true;
        auto q = std::make_shared<CloseQuestion>();
        q->shell = weak_from_this();
        auto started = window->evaluate_script(config.close_query, [q](Result<nlohmann::json> answer) {
            // Only an exact JSON false keeps the window open. A script error, true, or undefined,
            // which arrives as null, lets the close go on, so a broken page cannot hold the
            // window.
            settle_close(q, !(answer.has_value() && *answer == nlohmann::json(false)));
        });
        // The page cannot be asked when the window does not show the app, as with the recovery
        // message: the window then closes without a question.
        if (!started.has_value()) {
            settle_close(q, true);
            return;
        }
        // If the answer came before the script call returned, no timer may be started for it.
        if (q->settled)
            return;
        // A negative wait would turn into a huge unsigned number, so it is raised to 0.
        const auto wait = static_cast<guint>(std::max<std::int64_t>(0, config.close_query_wait.count()));
        // The timer owns a heap copy of the shared_ptr, deleted by the last function when the
        // source ends, whether it fired or was removed.
        q->timer = g_timeout_add_full(
            G_PRIORITY_DEFAULT, wait,
            [](gpointer data) -> gboolean {
                auto& held = *static_cast<std::shared_ptr<CloseQuestion>*>(data);
                held->timer = 0;  // this source ends as it returns
                settle_close(held, true);
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<CloseQuestion>(q),
            [](gpointer data) { delete static_cast<std::shared_ptr<CloseQuestion>*>(data); });
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // The child views and the bridge let go of their widgets before the window object is
        // deleted. After this window is null, which later handlers take as a sign to do nothing.
        self->children.detach();
        self->bridge->detach();
        self->bridge->new_load();
        self->window.reset();
    }

    // The one way out for closes, signals and exit requests. It only starts the exit: run finishes
    // it after the main loop has returned.
    void begin_exit(int code) {
        if (exiting)
            return;
        // Set before the event and the destruction, since both can lead back here; the first exit
        // code wins.
        exiting = true;
        exit_code = code;
        // The app hears of the exit while the window, if there is one, still stands.
        if (run_event_handler)
            run_event_handler(RunEvent{RunEventKind::ExitRequested, code});
        // Leads to on_destroy, which resets window; the pointer must not be used after this.
        if (window != nullptr)
            gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
        if (app != nullptr)
            g_application_quit(G_APPLICATION(app));
    }

    void relaunch() {
        // The new process must find the bus name free, or it would hand itself to this one.
        // The application has unregistered by now; its connection is the shared session bus,
        // where this call queues behind any release GLib itself sent.
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            GError* err = nullptr;
            // Waits for the answer, at most five seconds, because the new process may only start
            // once the name has been given up. A failure is logged and the start is tried anyway.
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                g_variant_new("(s)", config.app_id.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                nullptr, &err);
            if (reply != nullptr)
                g_variant_unref(reply);
            else
                mivo::diag("shell", "could not release the application name: {}", take_error(err));
            g_object_unref(bus);
        }
        std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        std::vector<std::string> args;
        // Arguments are separated by NUL bytes, and empty ones are kept: "app", NUL, NUL, "x", NUL
        // gives "app", "" and "x".
        for (size_t start = 0; start < all.size();) {
            size_t end = all.find('\0', start);
            if (end == std::string::npos)
                end = all.size();
            args.emplace_back(all.substr(start, end - start));
            start = end + 1;
        }
        // Points into the strings of args, so args must not change from here until the spawn has
        // returned. The list ends with a null pointer, as exec demands.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptors from 3 up are closed in the new process, so that it does not hold this one's
        // sockets and files open.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, all_signals;
        sigemptyset(&none);
        sigfillset(&all_signals);
        // A blocked or ignored signal would be inherited through exec; the new process starts with
        // none blocked and the default actions.
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all_signals);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t pid = 0;
        // Runs the same executable whatever the first argument says, which may be a bare name or a
        // relative path.
        int rc = posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv.data(), environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself and need not set errno.
        if (rc != 0)
            mivo::diag("shell", "could not start the program again: {}", std::strerror(rc));
    }
};

Shell::Shell(ShellConfig config) : impl_(std::make_shared<Impl>()) {
    impl_->owner = this;
    impl_->config = std::move(config);
    // Created with the shell rather than with the window, so events can be queued and tasks posted
    // before run is called. The key is new for each shell.
    impl_->bridge = std::make_shared<Bridge>(g_main_context_default(), random_key());
}

// Sources and signal subscriptions go first, as they call into Impl; then the window, whose
// destroy handler still needs Impl; and last the references to the objects the view was built
// from.
Shell::~Shell() {
    impl_->cancel_setup_sources();
    impl_->stop_notification_signals();
    if (impl_->window != nullptr)
        gtk_widget_destroy(GTK_WIDGET(impl_->window->gtk_window()));
    if (impl_->content != nullptr)
        g_object_unref(impl_->content);
    if (impl_->context != nullptr)
        g_object_unref(impl_->context);
    if (impl_->app != nullptr)
        g_object_unref(impl_->app);
}

// Each of these setters keeps a single handler, and a later one replaces it. Handlers left unset
// are skipped, except that IPC calls are then rejected as unknown commands.
void Shell::on_setup(std::function<void(Shell&)> handler) { impl_->setup_handler = std::move(handler); }
void Shell::on_ipc(std::function<void(IpcCall)> handler) { impl_->ipc_handler = std::move(handler); }
void Shell::on_menu(std::function<void(const std::string&)> handler) { impl_->menu_handler = std::move(handler); }
void Shell::on_second_instance(std::function<void(const std::vector<std::string>&, const std::string&)> handler) {
    impl_->second_instance_handler = std::move(handler);
}
void Shell::on_close_requested(std::function<CloseVerdict(Window&)> handler) {
    impl_->close_handler = std::move(handler);
}
void Shell::on_run_event(std::function<void(const RunEvent&)> handler) { impl_->run_event_handler = std::move(handler); }

int Shell::run(int argc, char** argv) {
    Impl& s = *impl_;
    // With this flag a second start hands its command line to the running instance instead of
    // opening its own window.
    s.app = gtk_application_new(s.config.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(s.app, "startup", G_CALLBACK(Impl::on_startup), &s);
    g_signal_connect(s.app, "command-line", G_CALLBACK(Impl::on_command_line), &s);
    // Blocks until begin_exit quits the application, or until a second start has handed its
    // arguments over.
    int status = g_application_run(G_APPLICATION(s.app), argc, argv);
    for (guint source : s.signal_sources)
        g_source_remove(source);
    s.signal_sources.clear();
    s.stop_notification_signals();
    // A second start has no window, folders or events of its own to finish, so it stops here.
    if (!s.primary)
        return status;  // a second start: the running instance has our arguments
    // The loop may have ended without begin_exit, in which case the window still exists.
    if (s.window != nullptr)
        gtk_widget_destroy(GTK_WIDGET(s.window->gtk_window()));
    for (const std::string& dir : s.webkit_dirs)
        make_private_folder(dir);
    if (s.run_event_handler)
        s.run_event_handler(RunEvent{RunEventKind::Exit, s.exit_code});
    // Last of all, after the Exit event, so the app has finished its own work before the new
    // process starts.
    if (s.restart_requested)
        s.relaunch();
    // The loop's own status counts only when nobody asked for an exit.
    return s.exiting ? s.exit_code : status;
}

void Shell::emit(std::string_view event, const nlohmann::json& payload) {
    impl_->bridge->enqueue_event(event, json::dump(payload));
}

// For a payload that is already JSON text; it is passed on as it stands, without a check here.
void Shell::emit_json(std::string_view event, std::string payload_json) {
    impl_->bridge->enqueue_event(event, std::move(payload_json));
}

void Shell::post(std::function<void()> task) {
    // A task that outlives its shell is dropped: the main context outlives a shell (a test
    // process runs several), and a task that would reach a shell that is gone must not run.
    impl_->bridge->post([weak = std::weak_ptr<Impl>(impl_), task = std::move(task)] {
        if (auto self = weak.lock())
            task();
    });
}

// Goes through the bridge's post instead of calling begin_exit directly, so a caller inside a
// handler does not have the window destroyed under it by this call.
void Shell::exit(int code) {
    impl_->bridge->post([weak = std::weak_ptr<Impl>(impl_), code] {
        if (auto self = weak.lock())
            self->begin_exit(code);
    });
}

void Shell::restart() {
    impl_->bridge->post([weak = std::weak_ptr<Impl>(impl_)] {
        if (auto self = weak.lock()) {
            // If an exit is already under way it stays a plain exit; the restart comes too late to
            // change it.
            if (!self->exiting)
                self->restart_requested = true;
            self->begin_exit(0);
        }
    });
}

// Null before the window has been opened and after it has been destroyed.
Window* Shell::main_window() { return impl_->window.get(); }

std::vector<std::string> Shell::current_deep_links() const { return impl_->deep_links; }

GtkApplication* Shell::application() const { return impl_->app; }

void Shell::notify(std::string title, std::string body, std::function<void(Result<void>)> done,
                   std::function<void()> activated) {
    GDBusConnection* bus = impl_->app != nullptr ? g_application_get_dbus_connection(G_APPLICATION(impl_->app)) : nullptr;
    // No application yet or no session bus: done is called right here, before notify returns, and
    // activated is dropped.
    if (bus == nullptr) {
        if (done)
            done(mivo::fail(error(ShellError::Kind::Unavailable, "no session bus")));
        return;
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(impl_->config.app_id.c_str()));
    // A flat list of pairs, each an action's id followed by its label.
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (activated) {
        // The action the service runs when the notification itself is clicked.
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", "Show");
        // Subscribed before the notification is sent, so that a quick click is not missed.
        impl_->hear_notification_signals(bus);
    }
    // The 0 asks for a new notification instead of replacing one, and -1 leaves the display time
    // to the service. g_variant_new uses up both builders.
    GVariant* args = g_variant_new("(susssasa{sv}i)", impl_->config.product_name.c_str(), 0u, "", title.c_str(),
                                   body.c_str(), &actions, &hints, -1);
    struct Call {
        std::weak_ptr<Impl> shell;
        std::function<void(Result<void>)> done;
        std::function<void()> activated;
    };
    // Carries the callbacks to the reply, up to ten seconds later. The shell is held weakly, so a
    // pending notification does not keep it alive.
    auto* call = new Call{impl_, std::move(done), std::move(activated)};
    g_dbus_connection_call(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Call> call(static_cast<Call*>(data));
            GError* err = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
            Result<void> outcome;
            if (reply != nullptr) {
                guint32 id = 0;
                g_variant_get(reply, "(u)", &id);
                g_variant_unref(reply);
                // Stored only while signals are still being heard: after stop_notification_signals
                // nothing would ever run or remove the entry.
                if (auto self = call->shell.lock(); self != nullptr && call->activated && self->notification_bus != nullptr)
                    self->notification_actions[id] = std::move(call->activated);
            } else {
                g_dbus_error_strip_remote_error(err);
                outcome = mivo::fail(error(ShellError::Kind::Unavailable, take_error(err)));
            }
            // done runs even if the shell has gone meanwhile, so it must not rely on the shell
            // being there.
            if (call->done)
                call->done(std::move(outcome));
            else
                outcome.ignore();
        },
        call);
}

static void run_file_chooser(GtkWidget* dialog, std::function<void(Result<DialogAnswer>)> done);

// Returns as soon as the chooser is shown; done is called later from its response.
void Shell::open_dialog(OpenDialogOptions options, std::function<void(Result<DialogAnswer>)> done) {
    bool folder = options.pick == OpenDialogOptions::Pick::Folder;
    GtkWindow* parent = impl_->window ? impl_->window->gtk_window() : nullptr;
    // Untitled, GTK would title it with the program's file name.
    const std::string& title = options.title.empty() ? impl_->config.product_name : options.title;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.empty() ? nullptr : title.c_str(), parent,
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
        folder ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.multiple);
    // Only local files can be given as the file names that run_file_chooser reads.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    if (!options.start_folder.empty())
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), options.start_folder.c_str());
    // Extensions mean nothing when a folder is picked, so the filter is left out there.
    if (!folder && !options.filter_extensions.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, options.filter_name.c_str());
        for (const auto& extension : options.filter_extensions) {
            // Any letter case: "*.[pP][nN][gG]".
            std::string pattern = "*.";
            for (const unsigned char c : extension) {
                // A bracket pair also takes a wildcard literally: the extension "c*" becomes
                // "*.[cC][*]" and matches only a real star.
                if (std::isalpha(c)) {
                    pattern += '[';
                    pattern += static_cast<char>(std::tolower(c));
                    pattern += static_cast<char>(std::toupper(c));
                    pattern += ']';
                } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
                    pattern += '[';
                    pattern += static_cast<char>(c);
                    pattern += ']';
                } else {
                    pattern += static_cast<char>(c);
                }
            }
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the floating reference
    }
    run_file_chooser(dialog, std::move(done));
}

void Shell::save_dialog(SaveDialogOptions options, std::function<void(Result<DialogAnswer>)> done) {
    GtkWindow* parent = impl_->window ? impl_->window->gtk_window() : nullptr;
    const std::string& title = impl_->config.product_name;
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(title.empty() ? nullptr : title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE,
                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    // GTK asks before an existing file is chosen, so done gets such a path only after the user has
    // agreed.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    if (!options.start_folder.empty())
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), options.start_folder.c_str());
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), options.suggested_name.c_str());
    run_file_chooser(dialog, std::move(done));
}

// Shows a chooser and answers its chosen files once, then destroys it.
static void run_file_chooser(GtkWidget* dialog, std::function<void(Result<DialogAnswer>)> done) {
    // The heap copy lives as long as the signal connection, whose destroy function deletes it.
    auto* callback = new std::function<void(Result<DialogAnswer>)>(std::move(done));
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto& done = *static_cast<std::function<void(Result<DialogAnswer>)>*>(data);
            DialogAnswer answer;
            // Any other response, such as Cancel or closing the dialog, leaves the answer empty,
            // which callers read as nothing chosen.
            if (response == GTK_RESPONSE_ACCEPT) {
                GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                for (GSList* n = names; n != nullptr; n = n->next)
                    answer.emplace_back(static_cast<const char*>(n->data));
                g_slist_free_full(names, g_free);
            }
            // Taken out before the dialog is destroyed, because destroying it ends the connection
            // that owns the storage behind done. Running it afterwards also means that it does not
            // run under a modal dialog.
            auto run = std::move(done);
            done = nullptr;
            gtk_widget_destroy(GTK_WIDGET(d));
            if (run)
                run(std::move(answer));
        }),
        callback, [](gpointer data, GClosure*) { delete static_cast<std::function<void(Result<DialogAnswer>)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
}

// Shows the message without waiting for it to be dismissed. Both texts pass through "%s", so a
// percent sign in them is not read as a format.
void Shell::show_message(const std::string& title, const std::string& text) {
    GtkWindow* parent = impl_->window ? impl_->window->gtk_window() : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_CLOSE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), impl_->config.product_name.c_str());
    // The dialog is the signal's first argument, so gtk_widget_destroy can serve as the handler
    // itself.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
}

Result<void> Shell::allow_asset_file(const std::filesystem::path& file) {
    // From then on the file can be read through both the file scheme and the media server, as they
    // consult this same scope.
    auto allowed = impl_->asset_scope.allow(file);
    if (!allowed.has_value()) return mivo::fail(error(ShellError::Kind::Failed, allowed.error()));
    return {};
}

Result<void> Shell::open_url(const std::string& url) {
    // Checked before either way of opening, so a configured opener sees only addresses within the
    // scope.
    if (!scope_allows(impl_->config.opener_scope, url))
        return mivo::fail(error(ShellError::Kind::NotAllowed, "links of this kind are not opened"));
    if (impl_->config.opener)
        return impl_->config.opener(url);
    GError* err = nullptr;
    // Without a configured opener the desktop's default program for the address is started.
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err))
        return mivo::fail(error(ShellError::Kind::Failed, take_error(err)));
    return {};
}

Result<ChildView*> Shell::create_view(ChildViewOptions options) { return impl_->children.create(std::move(options)); }

ChildView* Shell::view(std::string_view label) { return impl_->children.find(label); }

}  // namespace platform::shell
