#pragma once
// AppState: what every command body takes: the agent host and the desktop's window sinks.
// WindowShell is the host's outlet to the window: events to every view, background-agent
// notices (and the notice of a window hidden while something waits for the user), and the
// work-finished callback that ends a program hidden while work ran. Until
// the window shell is attached it drops events and notices.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent_host/events/event_sink.hpp"
#include "agent_host/state/host_state.hpp"
#include "desktop/browser.hpp"
#include "desktop/engine_install.hpp"
#include "desktop/git_settings.hpp"
#include "desktop/ollama_http.hpp"
#include "desktop/ollama_registry.hpp"
#include "desktop/updates.hpp"
#include "platform/runtime/runtime.hpp"

namespace platform::shell {
class Shell;
}

namespace desktop {

class Dialogs;
namespace chrome_remote {
struct ChromeSettings;
}

// The main window was hidden by a close request while work ran, and not shown since.
extern std::atomic<bool> g_hidden_for_run;

class WindowShell final : public agent_host::EventSink,
                          public agent_host::BgNotifier,
                          public std::enable_shared_from_this<WindowShell> {
public:
    explicit WindowShell(platform::runtime::Runtime& runtime) : runtime_(runtime) {}

    // Set once; later calls are ignored. The shell must outlive every emit.
    void attach(platform::shell::Shell* shell);
    platform::shell::Shell* shell() const { return shell_.load(std::memory_order_acquire); }

    void emit(std::string_view name, const nlohmann::json& payload) override;
    // The same with the payload already written (keys in the order they were written).
    void emit_json(std::string_view name, std::string payload_json);
    // A desktop notification while the window is not in front; clicking it runs the action
    // `set_show_window` gave.
    void notify(std::string_view title, std::string_view body) override;
    // What a click on a notification does (shows the window). Set once, before any notify; the
    // action runs on the main thread.
    void set_show_window(std::function<void()> show) { show_window_ = std::move(show); }
    // The window was hidden while a run or an agent waits for the user: a notification says
    // so, since nothing else is on screen.
    void hidden_while_waiting();
    // Ends the program (status 0) when its window was hidden for work and no work is left.
    // `host` may be gone already.
    void work_finished(const std::weak_ptr<agent_host::HostState>& host);

    // Events, notices and the work-finished callback, each holding this shell. The callback
    // asks `host` once it is set.
    agent_host::HostSinks sinks(std::shared_ptr<std::weak_ptr<agent_host::HostState>> host);

private:
    std::atomic<platform::shell::Shell*> shell_{nullptr};
    platform::runtime::Runtime& runtime_;
    std::function<void()> show_window_;
};

// Events of the in-app browser, through `shell`.
browser::BrowserManager::Emit browser_events(std::shared_ptr<WindowShell> shell);

struct AppState {
    platform::runtime::Runtime& runtime;
    std::shared_ptr<agent_host::HostState> host;
    std::shared_ptr<WindowShell> shell;
    GitSettings git = {};
    // The file dialogs and asset scope; none: the window shell's (see files.hpp).
    std::shared_ptr<Dialogs> dialogs = {};
    // The pending update and the update commands' settings.
    std::shared_ptr<updates::UpdateState> updates = std::make_shared<updates::UpdateState>();
    // Where engine programs are installed from, and each engine's turn.
    std::shared_ptr<engine_install::InstallSettings> engines = std::make_shared<engine_install::InstallSettings>();
    // The linked-Chrome sessions' time limits and HTTP settings; none: the defaults.
    std::shared_ptr<const chrome_remote::ChromeSettings> chrome = {};
    // The local-model streams the page can cancel, and where the model library is fetched from.
    std::shared_ptr<ollama::OllamaStreamRegistry> ollama_streams = std::make_shared<ollama::OllamaStreamRegistry>();
    ollama::LibrarySettings ollama_library = {};
    // The in-app browser's tabs; the window's views are attached once the window exists.
    std::shared_ptr<browser::BrowserManager> browser =
        std::make_shared<browser::BrowserManager>(runtime, browser_events(shell));
};

}  // namespace desktop
