/*
 * Runs the child web views laid over the app's view, from creation to closing. ChildViews keeps
 * them by label, answers the overlay's placement questions and decides which downloads go on. Each
 * view wraps one WebKit widget and turns its signals into calls of the handlers it was given.
 * Scripts and snapshots finish later through heap-allocated callbacks, and a shared page counter
 * tells a script's answer which document it belongs to. attach() has to run before create(), and
 * detach() closes every view while the overlay is still known.
 */
#include "child_views.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "painting.hpp"

namespace platform::shell {

namespace {

// A null address and one without a scheme both give an empty string, which matches none of the
// schemes the callers compare with. The scheme is a GLib allocation, so it is copied and freed
// here; g_free accepts null.
std::string scheme_of(const char* uri) {
    char* scheme = uri != nullptr ? g_uri_parse_scheme(uri) : nullptr;  // lower case
    std::string out = scheme != nullptr ? scheme : "";
    g_free(scheme);
    return out;
}

// What a frame may load at all. The main frame is further held to the view's navigation
// handler when its response arrives (WebKit does not tell frames apart before that).
bool frame_may_load(const char* uri) {
    const std::string scheme = scheme_of(uri);
    if (scheme == "http" || scheme == "https" || scheme == "data" || scheme == "blob")
        return true;
    // about:blank and about:srcdoc are the empty documents; other about: pages are WebKit's.
    return std::strcmp(uri, "about:blank") == 0 || std::strcmp(uri, "about:srcdoc") == 0;
}

// The ports browsers never connect to (the Fetch standard's "bad ports": other services'
// ports). WebKit shows an empty page in place of such an address and reports no failure.
constexpr int kRefusedPorts[] = {1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,
                                 42,   43,   53,   69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,
                                 111,  113,  115,  117,  119,  123,  135,  137,  139,  143,  161,  179,  389,  427,
                                 465,  512,  513,  514,  515,  526,  530,  531,  532,  540,  548,  554,  556,  563,
                                 587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049, 3659, 4045, 4190,
                                 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080};

// The port of an http(s) address that browsers refuse, or 0.
int refused_port(const std::string& uri) {
    const std::string scheme = scheme_of(uri.c_str());
    if (scheme != "http" && scheme != "https") return 0;
    GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) return 0;
    const int port = g_uri_get_port(parsed);
    g_uri_unref(parsed);
    return std::find(std::begin(kRefusedPorts), std::end(kRefusedPorts), port) != std::end(kRefusedPorts) ? port : 0;
}

// Turns the fractional rectangle into whole pixels, each number rounded by itself with halves
// going away from zero. Width and height are at least 1, even for a zero or negative size: {10.4,
// 20.5, 0.3, 99.6} becomes {10, 21, 1, 100}.
GdkRectangle whole(const ViewRect& r) {
    auto round = [](double v) { return static_cast<int>(std::lround(v)); };
    return GdkRectangle{round(r.x), round(r.y), std::max(1, round(std::max(r.width, 1.0))),
                        std::max(1, round(std::max(r.height, 1.0)))};
}

// WebKit's getters return null when there is no address or title yet, and a std::string must not
// be built from a null pointer.
std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// The page a script was started on: which document of the view (counted up when another
// one commits or the web process ends), and whether the view still exists.
struct PendingScript {
    ScriptDone done;
    // Weak, so a waiting script does not keep the counter alive: once the view is destroyed,
    // lock() gives null.
    std::weak_ptr<std::uint64_t> page;
    // The counter's value when the script was started. With 3 stored here and 4 in the counter,
    // another document has committed or the web process has ended since.
    std::uint64_t document = 0;
};

// Takes back the PendingScript that evaluate() released, so it is freed on each way out. The
// finish call comes first because it collects the result or error, which has to be released even
// if nobody is answered. A value is passed on even when another document has committed meanwhile;
// only errors are checked against the document.
void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingScript> pending(static_cast<PendingScript*>(data));
    GError* err = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &err);
    const auto page = pending->page.lock();
    if (page == nullptr) {  // the view was closed: its scripts answer nobody
        g_clear_error(&err);
        if (value != nullptr)
            g_object_unref(value);
        return;
    }
    if (value == nullptr) {
        // A page that went away answers like a value without JSON form ("Unsupported result
        // type"): only an error on the page the script began on is an answer.
        const bool answered =
            *page == pending->document &&
            (g_error_matches(err, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED) ||
             g_error_matches(err, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT));
        // The message is copied before g_clear_error frees the error that owns it. When the error
        // does not count as an answer, done is dropped without being called.
        std::string why = err != nullptr && err->message != nullptr ? err->message : "the script failed";
        g_clear_error(&err);
        if (answered)
            pending->done(mivo::fail(ShellError{ShellError::Kind::Failed, std::move(why)}));
        return;
    }
    // JSON has no undefined, so a script that ends without a value answers "null", the same text
    // as one that returns null.
    Result<std::string> text = std::string("null");
    if (!jsc_value_is_undefined(value)) {
        if (char* json = jsc_value_to_json(value, 0)) {
            text = std::string(json);
            g_free(json);
        } else {
            text = mivo::fail(ShellError{ShellError::Kind::Failed, "the value has no JSON form"});
        }
    }
    g_object_unref(value);
    pending->done(std::move(text));
}

// Owns the callback that snapshot() allocated and calls it once on each path, with either an error
// or a PNG as a data: address. Unlike a script's answer, the picture is not compared with the page
// counter.
void on_snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void(Result<std::string>)>> done(
        static_cast<std::function<void(Result<std::string>)>*>(data));
    GError* err = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
    if (surface == nullptr) {
        std::string why = err != nullptr && err->message != nullptr ? err->message : "no picture";
        g_clear_error(&err);
        (*done)(mivo::fail(ShellError{ShellError::Kind::Failed, std::move(why)}));
        return;
    }
    std::string png;
    const cairo_status_t status = cairo_surface_write_to_png_stream(
        surface,
        [](void* out, const unsigned char* bytes, unsigned int size) {
            // Cairo hands over the PNG in several pieces, so each one is appended. The bytes may
            // contain zeros, which is why the length is passed along.
            static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(bytes), size);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    // The finish call gave this reference to the caller. The PNG bytes are already in the string,
    // so the surface can go before the status is looked at.
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        (*done)(mivo::fail(ShellError{ShellError::Kind::Failed, cairo_status_to_string(status)}));
        return;
    }
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size());
    std::string url = std::string("data:image/png;base64,") + encoded;
    g_free(encoded);
    (*done)(std::move(url));
}

}  // namespace

// One child view: it owns a reference to its widget, and ChildViews owns it in turn. The signal
// handlers are static functions that get the object back from their data pointer, so the object
// has to stay at one address while they are connected.
class ChildViewImpl final : public ChildView {
public:
    ChildViewImpl(ChildViews& owner, ChildViewOptions options)
        : owner_(owner), label_(std::move(options.label)), rect_(options.rect), handlers_(std::move(options.handlers)) {
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // The script runs in the top frame only, before the page's own scripts. It is added before
        // the view exists, so the first document already gets it.
        if (!options.init_script.empty()) {
            WebKitUserScript* script =
                webkit_user_script_new(options.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }
        // No related view: a web process of its own, apart from the app page's.
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", owner.context_,
                                             "user-content-manager", content, nullptr));
        // The view holds its own reference to the content manager, so the one from its creation is
        // given back.
        g_object_unref(content);
        // A new widget's reference is floating and the overlay would take it. Sinking it here
        // makes it this object's own, so view_ stays valid until the destructor's unref, even if
        // the overlay drops the widget first.
        g_object_ref_sink(view_);
        painting::apply(webkit_web_view_get_settings(view_));
        // The signals are connected before the first address is loaded, so that load's start is
        // seen too and asked_ is set from it.
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
        g_signal_connect(view_, "notify::title", G_CALLBACK(on_title), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_gone), this);
        gtk_overlay_add_overlay(owner.overlay_, GTK_WIDGET(view_));
        if (!options.url.empty())
            webkit_web_view_load_uri(view_, options.url.c_str());
    }

    // All handlers are cut off first, found by their data pointer, because destroying the widget
    // can still emit signals that would reach a half-destroyed object. Destroying takes the widget
    // out of the overlay, and the unref then drops the reference taken in the constructor. page_
    // goes with the object, which silences scripts still running.
    ~ChildViewImpl() override {
        g_signal_handlers_disconnect_by_data(view_, this);
        gtk_widget_destroy(GTK_WIDGET(view_));
        g_object_unref(view_);
    }

    const std::string& label() const override { return label_; }
    ViewRect rect() const override { return rect_; }
    bool is_shown() const override { return gtk_widget_get_visible(GTK_WIDGET(view_)); }
    WebKitWebView* web_view() const override { return view_; }
    std::string url() const override { return text_or_empty(webkit_web_view_get_uri(view_)); }

    // Nothing moves at once: the queued resize makes the overlay ask for the child's position
    // again, and attach()'s handler then answers from rect_. rect() gives back the fractional
    // values as they were set, not the rounded ones.
    void set_rect(ViewRect rect) override {
        rect_ = rect;
        gtk_widget_queue_resize(GTK_WIDGET(view_));
    }
    void show() override { gtk_widget_show(GTK_WIDGET(view_)); }
    void hide() override { gtk_widget_hide(GTK_WIDGET(view_)); }
    // Destroys this object before returning, so neither the pointer from create() nor any member
    // may be used afterwards.
    void close() override { owner_.remove(this); }
    // The empty page shown for a refused address reloads that address, which fails again.
    void reload() override {
        const char* now = webkit_web_view_get_uri(view_);
        // Both conditions are needed: refused_ says the last load ended on a refused port, and the
        // address check makes sure the empty page is still the one shown. Loading the address
        // again starts a new load, which clears refused_ and sets it again at the end.
        if (!refused_.empty() && now != nullptr && std::strcmp(now, "about:blank") == 0)
            webkit_web_view_load_uri(view_, refused_.c_str());
        else
            webkit_web_view_reload(view_);
    }

    // Checks only that the text is an absolute address: "example.org" has no scheme and fails
    // here. Success means that the load was asked for; whether the address may load and how it
    // ends comes later, through the policy check and the handlers.
    Result<void> navigate(const std::string& url) override {
        if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr))
            return mivo::fail(ShellError{ShellError::Kind::Failed, "not an address: " + url});
        webkit_web_view_load_uri(view_, url.c_str());
        return {};
    }

    void evaluate(const std::string& script, ScriptDone done) override {
        // The counter is stored twice, as a weak pointer and as its present value, so that the
        // answer can tell a closed view from a changed page. Without a done callback nothing is
        // allocated and the script's result is ignored.
        auto* pending = done ? new PendingScript{std::move(done), page_, *page_} : nullptr;
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            pending != nullptr ? on_script_done : nullptr, pending);
    }

    void snapshot(std::function<void(Result<std::string>)> done) override {
        // WebKit carries only a plain pointer, so the callback moves to the heap; on_snapshot_done
        // takes ownership of it.
        auto* callback = new std::function<void(Result<std::string>)>(std::move(done));
        webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                     on_snapshot_done, callback);
    }

    GdkRectangle allocation() const { return whole(rect_); }
    const ChildViewHandlers& handlers() const { return handlers_; }

private:
    // Returning TRUE means the decision was made here, and FALSE leaves it to WebKit, which lets
    // the load go on. A navigation is judged by its address alone, for any frame; the main frame's
    // handler is asked later, on the response.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* self = static_cast<ChildViewImpl*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            // No window is opened here: the address goes to the new_window handler and the request
            // itself is ignored.
            self->new_window(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            if (!frame_may_load(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        }
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // Subframes and other resources skip the navigation handler, and so does a view without
        // one. An accepted main response still has to pass the type check below.
        if (webkit_response_policy_decision_is_main_frame_main_resource(response) && self->handlers_.navigation) {
            const std::string uri =
                text_or_empty(webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response)));
            if (!self->handlers_.navigation(uri)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        // What the view cannot show would become a download: it is dropped instead.
        if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    // Reached when a page opens a window by script. Returning null tells WebKit that there is no
    // new view; the address goes to the same handler as other new-window requests.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        static_cast<ChildViewImpl*>(data)->new_window(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        return nullptr;
    }

    // A load cut off by the end of the web process never finishes by itself: it ends here.
    static void on_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
        auto* self = static_cast<ChildViewImpl*>(data);
        // Counted up before any handler runs, so errors from scripts cut off with the process no
        // longer match their document and are not reported as answers.
        ++*self->page_;
        // Only a load still under way gets an end. A process that dies after its page has finished
        // makes no second Finished event.
        if (self->loading_) {
            self->loading_ = false;
            if (self->handlers_.load)
                self->handlers_.load(text_or_empty(webkit_web_view_get_uri(view)), LoadEvent::Finished);
        }
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<ChildViewImpl*>(data);
        // The document changes at the commit, not at the start: until then the old page is still
        // there and its scripts' errors still count.
        if (event == WEBKIT_LOAD_COMMITTED)
            ++*self->page_;
        if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED)
            return;
        std::string uri = text_or_empty(webkit_web_view_get_uri(view));
        if (event == WEBKIT_LOAD_STARTED) {
            // Remembered at the start because the view's address may be another one by the end. A
            // redirect does not change it. Clearing refused_ makes each load begin without the
            // last one's refusal.
            self->asked_ = uri;
            self->refused_.clear();
        }
        self->loading_ = event == WEBKIT_LOAD_STARTED;
        // An address on a refused port ends on the empty page, without a failure: it is one.
        if (event == WEBKIT_LOAD_FINISHED && uri == "about:blank" && self->asked_ != uri) {
            if (const int port = refused_port(self->asked_); port != 0) {
                uri = self->asked_;
                self->refused_ = uri;
                if (self->handlers_.failed)
                    self->handlers_.failed(uri, "port " + std::to_string(port) +
                                                    " is kept for other services, and the browser does not connect to it");
            }
        }
        if (self->handlers_.load)
            self->handlers_.load(uri, event == WEBKIT_LOAD_STARTED ? LoadEvent::Started : LoadEvent::Finished);
    }

    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
        auto* self = static_cast<ChildViewImpl*>(data);
        // These three errors mean that the load was stopped on purpose or taken over: cancelled,
        // for example by a newer navigation, ended by a policy decision such as those of
        // on_decide_policy, or handed to a media player. They are not reported as failures.
        const bool stopped = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                             g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
                             g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
        if (!stopped && self->handlers_.failed)
            self->handlers_.failed(text_or_empty(uri), error != nullptr ? error->message : "");
        return FALSE;  // the engine's own error page, as before
    }

    static void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
        auto* self = static_cast<ChildViewImpl*>(data);
        if (self->handlers_.title)
            self->handlers_.title(text_or_empty(webkit_web_view_get_title(view)));
    }

    void new_window(const char* uri) {
        if (handlers_.new_window)
            handlers_.new_window(text_or_empty(uri));
    }

    ChildViews& owner_;
    std::string label_;
    ViewRect rect_;
    ChildViewHandlers handlers_;
    WebKitWebView* view_ = nullptr;
    // The address the load under way was started for.
    std::string asked_;
    // The address on a refused port that the empty page now stands for; empty when none.
    std::string refused_;
    // The document shown now; pending scripts hold it weakly (see PendingScript).
    std::shared_ptr<std::uint64_t> page_ = std::make_shared<std::uint64_t>(0);
    bool loading_ = false;  // between a load's start and its end
};

ChildViews::ChildViews() = default;
ChildViews::~ChildViews() { detach(); }

// Keeps both pointers without taking a reference, so they have to stay valid until detach(). The
// overlay asks for a position each time it lays out its children, and the handler answers from the
// view's current rectangle.
void ChildViews::attach(GtkOverlay* overlay, WebKitWebContext* context) {
    overlay_ = overlay;
    context_ = context;
    position_handler_ = g_signal_connect(
        overlay, "get-child-position",
        G_CALLBACK(+[](GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) -> gboolean {
            // Returning FALSE for a widget that is not a child view leaves its placement to the
            // overlay's default.
            const ChildViewImpl* view = static_cast<ChildViews*>(data)->find_widget(widget);
            if (view == nullptr)
                return FALSE;
            *allocation = view->allocation();
            return TRUE;
        }),
        this);
}

// Also run by the destructor; a second call finds no views and a null overlay and does nothing.
// The views are destroyed before the position handler is disconnected, and as views_ is already
// empty, a layout during that time finds none of them. Afterwards create() answers WindowGone.
void ChildViews::detach() {
    // Closing a view may run its handlers' destructors, which must not find it listed.
    auto views = std::move(views_);
    views_.clear();
    views.clear();
    if (overlay_ != nullptr && position_handler_ != 0)
        g_signal_handler_disconnect(overlay_, position_handler_);
    overlay_ = nullptr;
    context_ = nullptr;
    position_handler_ = 0;
}

Result<ChildView*> ChildViews::create(ChildViewOptions options) {
    if (overlay_ == nullptr)
        return mivo::fail(ShellError{ShellError::Kind::WindowGone, "the app window is not open"});
    // Checked before anything is built, because emplace() would not replace an existing entry and
    // the new view would be destroyed again.
    if (options.label.empty() || views_.contains(options.label))
        return mivo::fail(ShellError{ShellError::Kind::Failed, "a view labelled \"" + options.label + "\" exists"});
    // Copied because the options, label included, are moved into the view on the next line, while
    // the map still needs a key.
    std::string label = options.label;
    auto view = std::make_unique<ChildViewImpl>(*this, std::move(options));
    // The map owns the view; the caller gets a plain pointer that is valid until the view is
    // closed or the window detaches.
    ChildView* out = view.get();
    views_.emplace(std::move(label), std::move(view));
    return out;
}

ChildView* ChildViews::find(std::string_view label) const {
    auto it = views_.find(label);
    return it != views_.end() ? it->second.get() : nullptr;
}

// Compares addresses and does not use the widget, so any pointer may be passed. Null gives null,
// since each listed view has a widget.
const ChildViewImpl* ChildViews::find_widget(const void* widget) const {
    for (const auto& [label, view] : views_)
        if (static_cast<const void*>(view->web_view()) == widget)
            return view.get();
    return nullptr;
}

bool ChildViews::allows_download(WebKitDownload* download) const {
    // A download that belongs to no view gives null here, which find_widget does not match, so it
    // is refused like one from the app's own view or from a child view without a download handler.
    WebKitWebView* from = webkit_download_get_web_view(download);
    const ChildViewImpl* view = find_widget(from);
    if (view == nullptr || !view->handlers().download)
        return false;
    const WebKitURIRequest* request = webkit_download_get_request(download);
    return view->handlers().download(text_or_empty(webkit_uri_request_get_uri(const_cast<WebKitURIRequest*>(request))));
}

// The pointer is compared as well as the label, so a view can take only its own entry out. The
// view is moved out of the map before the entry is erased and is destroyed when the function
// returns, when find() no longer gives it.
void ChildViews::remove(const ChildViewImpl* view) {
    auto it = views_.find(view->label());
    if (it == views_.end() || it->second.get() != view)
        return;
    std::unique_ptr<ChildViewImpl> gone = std::move(it->second);
    views_.erase(it);
}

}  // namespace platform::shell
