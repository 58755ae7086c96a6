#pragma once
// The window shell: one GTK application per user session ("single instance" on the session
// bus), its main window with one WebKit view showing the app's embedded pages, and the bridge
// between that page and native code.
//
// Threads. GTK runs on the thread that calls `run`, "the main thread". Members marked "any
// thread" may be called from everywhere and are carried out there in call order; the rest,
// and every handler, run on the main thread.
//
// The bridge. The page calls `window.__mivo.invoke(name, args)` (a Promise); the IPC handler
// gets the call with a `Responder` that resolves or rejects it with any JSON value, at once
// or later from any thread. Only the main view's top frame showing the app origin can call:
// every call carries a per-process key that a document-start script gives only to that frame,
// other views have no bridge, main-frame navigation off the origin and new windows are
// refused (links the opener scope admits go to the desktop's handlers). A call that fails
// these checks is dropped with one line on standard error; the page gets no answer from it.
// Events (`emit`) and per-call channel records reach only that page, in the order they were
// sent from any mix of threads.
//
// Lifecycle. `run` returns the exit status: 0 at once in a second start (its arguments and
// working folder went to the running instance), otherwise once the application has ended.
// The run-event handler sees ExitRequested (the last window closed, `exit`, SIGTERM, SIGINT)
// and then Exit; after Exit a requested restart starts the program again as a new process.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mivo/result.hpp"
#include "platform/shell/assets.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace platform::shell {

// The scheme and origin of the embedded pages ("mivo-ui://main/index.html").
inline constexpr std::string_view kAssetScheme = "mivo-ui";
inline constexpr std::string_view kAppOrigin = "mivo-ui://main";

struct ShellError {
    enum class Kind {
        WindowGone,     // the window (or its view) no longer exists
        ChannelClosed,  // the page closed the channel, reloaded or went away
        NotAllowed,     // outside the opener scope, or not at the app origin
        Unavailable,    // no session bus, no notification service
        Failed,         // the desktop or WebKit reported an error
    };
    Kind kind = Kind::Failed;
    std::string message;

    const std::string& display() const { return message; }
};

template <class T>
using Result = mivo::Result<T, ShellError>;

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";  // relative to the app origin
    std::string title;
    int width = 1120;
    int height = 760;
    int min_width = 900;
    int min_height = 600;
};

struct ShellConfig {
    std::string app_id;        // "com.mivo.agent": also the single-instance bus name
    std::string product_name;  // shown as the sender of notifications
    WindowConfig window;
    AssetTable assets;
    std::string csp;  // sent with every embedded file
    std::string deep_link_scheme = "mivo-agent";
    std::vector<std::string> opener_scope;  // see opener.hpp
    // WebKit's data and caches; empty: "<XDG data or cache home>/<app_id>/webkit".
    std::filesystem::path webkit_data_dir;
    std::filesystem::path webkit_cache_dir;
    // Opens a link in scope with the desktop's handler; empty: GIO's default handler.
    std::function<Result<void>(const std::string& url)> opener;
    // Asked of the page at each close request (the frame's close button, `request_close`)
    // before the close handler: a function body run in the page, whose result `false` keeps
    // the window open (the page asks the person, then closes the window itself). Any other
    // result, a failure (no app page, a page that crashed), or no answer within
    // `close_query_wait` (a hung page) lets the close go on. Empty: nothing is asked.
    std::string close_query;
    std::chrono::milliseconds close_query_wait{5000};
};

enum class RunEventKind { ExitRequested, Exit };

struct RunEvent {
    RunEventKind kind = RunEventKind::ExitRequested;
    int code = 0;
};

enum class CloseVerdict { Allow, Refuse };

class Bridge;
class ChildView;
struct ChildViewOptions;
struct PendingReply;

// Answers one call, once: the first resolve or reject wins, later ones are ignored. Any
// thread. A Responder dropped without an answer rejects with {"message": "no answer"}.
class Responder {
public:
    Responder() = default;
    explicit Responder(std::shared_ptr<PendingReply> reply) : reply_(std::move(reply)) {}
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void resolve(const nlohmann::json& value);
    void reject(const nlohmann::json& error);
    // The same with a value already written as JSON text (the caller vouches for it).
    void resolve_json(std::string json_text);
    void reject_json(std::string json_text);

private:
    void answer(bool ok, std::string json_text);
    std::shared_ptr<PendingReply> reply_;
};

// A per-call channel the page made and passed as an argument. Records arrive in the order
// sent. Any thread; copies share the channel.
class Channel {
public:
    Channel(std::shared_ptr<Bridge> bridge, std::uint64_t id, std::uint64_t generation)
        : bridge_(std::move(bridge)), id_(id), generation_(generation) {}

    // Fails with ChannelClosed once the page closed the channel, reloaded or went away.
    Result<void> send(const nlohmann::json& record) const;
    Result<void> send_json(std::string json_text) const;
    bool is_open() const;

private:
    std::shared_ptr<Bridge> bridge_;
    std::uint64_t id_;
    std::uint64_t generation_;
};

struct IpcCall {
    std::string command;
    nlohmann::json args;  // always an object
    std::string view;     // label of the calling view's window ("main")
    Responder responder;

    // The channel passed as args[key], or nullopt when that member is not a channel.
    std::optional<Channel> channel(std::string_view key) const;

    std::shared_ptr<Bridge> bridge;  // whose page made the call
    std::uint64_t generation = 0;    // which load of it
};

struct OpenDialogOptions {
    enum class Pick { File, Folder };
    Pick pick = Pick::File;
    bool multiple = false;
    std::string title;
    std::filesystem::path start_folder;
    // One filter: its shown name and the extensions it lets through (no dot; any letter case).
    // No extensions: no filter.
    std::string filter_name;
    std::vector<std::string> filter_extensions;
};

struct SaveDialogOptions {
    std::string suggested_name;
    std::filesystem::path start_folder;  // empty: the dialog's own default
};

// What the user picked; empty when the dialog was cancelled.
using DialogAnswer = std::vector<std::filesystem::path>;

// The main window and its view. Main thread.
class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void unminimize() = 0;
    virtual void focus() = 0;
    // As if the user closed it: the close handler may refuse.
    virtual void request_close() = 0;
    virtual bool is_focused() const = 0;
    virtual bool is_visible() const = 0;
    virtual bool is_minimized() const = 0;
    // Runs a fixed script (no outside text in it) in the page while it shows the app origin;
    // `done`, when given, gets the script's value.
    virtual Result<void> evaluate_script(std::string script,
                                         std::function<void(Result<nlohmann::json>)> done = {}) = 0;
    virtual void reload() = 0;
    virtual GtkWindow* gtk_window() const = 0;
    virtual WebKitWebView* web_view() const = 0;
};

class Shell {
public:
    explicit Shell(ShellConfig config);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Handlers: set before `run`.
    // Runs once the window has painted its first frame (a second after it opened at the latest),
    // before any IPC call is delivered: calls that come earlier wait for it.
    void on_setup(std::function<void(Shell&)> handler);
    void on_ipc(std::function<void(IpcCall)> handler);
    void on_menu(std::function<void(const std::string& id)> handler);
    // A later start's arguments (argv[0] first) and working folder. Deep links among them
    // were made current and announced ("deep-link://new-url") before this runs.
    void on_second_instance(std::function<void(const std::vector<std::string>& args, const std::string& cwd)> handler);
    void on_close_requested(std::function<CloseVerdict(Window&)> handler);
    void on_run_event(std::function<void(const RunEvent&)> handler);

    // Main thread; see the header comment.
    int run(int argc, char** argv);

    // Any thread.
    void emit(std::string_view event, const nlohmann::json& payload);
    void emit_json(std::string_view event, std::string payload_json);
    // Runs on the main thread, in call order; dropped if this shell is destroyed first.
    void post(std::function<void()> task);
    void exit(int code);                    // an exit request with this status
    void restart();                         // exit with 0, then start the program again

    // Main thread.
    Window* main_window();  // nullptr before set-up and once the window is gone
    std::vector<std::string> current_deep_links() const;
    // A desktop notification; `done` hears whether the notification service took it. With
    // `activated`, the notification's default action (clicking it) runs that on the main
    // thread, at most once, while this shell runs.
    void notify(std::string title, std::string body, std::function<void(Result<void>)> done = {},
                std::function<void()> activated = {});
    void open_dialog(OpenDialogOptions options, std::function<void(Result<DialogAnswer>)> done);
    // A warning over the main window (title in bold, then the text) with a Close button; it
    // does not wait for the user.
    void show_message(const std::string& title, const std::string& text);
    // The chosen file (asked before it is overwritten), or none when cancelled.
    void save_dialog(SaveDialogOptions options, std::function<void(Result<DialogAnswer>)> done);
    Result<void> open_url(const std::string& url);
    // Any thread. Lets the main view load this absolute, canonical regular file as
    // "asset://localhost/<path>" (MIME by extension, byte ranges), for the process's life.
    Result<void> allow_asset_file(const std::filesystem::path& file);
    // A child web view of the main window (see child_view.hpp). Fails with WindowGone
    // before the window exists or once it is gone, and with Failed for a label in use.
    Result<ChildView*> create_view(ChildViewOptions options);
    // The child view with this label, or nullptr.
    ChildView* view(std::string_view label);
    GtkApplication* application() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::shell
