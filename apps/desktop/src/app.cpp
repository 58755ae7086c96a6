#include "desktop/app.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "agent_host/session/tokens_row.hpp"
#include "agent_sandbox/pty_manager.hpp"
#include "agent_sandbox/pty_registry.hpp"
#include "agent_tools/browser.hpp"
#include "desktop/agent_browser.hpp"
#include "desktop/app_state.hpp"
#include "desktop/browser_tab_views.hpp"
#include "desktop/commands.hpp"
#include "desktop/desktop_entry.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/troubleshooting.hpp"
#include "platform/process/orphans.hpp"
#include "platform/shell/csp.hpp"

#ifndef MIVO_BUILD_COMMIT
#define MIVO_BUILD_COMMIT "unknown"
#endif
#ifndef MIVO_AGENT_API_URL
#define MIVO_AGENT_API_URL ""
#endif

namespace desktop_ui {
platform::shell::AssetTable assets();
}

namespace desktop {
namespace {

void line(const std::string& text) {
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(stderr);
}

// Ends the process at once from inside the event loop (set-up failed fatally).
[[noreturn]] void fatal(const std::string& text) {
    line(text);
    std::_Exit(1);
}

// Set-up's work that may run after the first calls: trusted folders back into the trust
// store, the stored sign-in into the token cache, and the background agents of the last
// session (those it left unfinished are marked interrupted).
// The agents' browser host is installed once per process and finds the tabs of the program
// running now (a test may run the program more than once in one process).
std::mutex g_browser_mutex;
std::weak_ptr<browser::BrowserManager> g_browser;

void set_current_browser(const std::shared_ptr<browser::BrowserManager>& manager) {
    std::lock_guard lock(g_browser_mutex);
    g_browser = manager;
}

std::shared_ptr<browser::BrowserManager> current_browser() {
    std::lock_guard lock(g_browser_mutex);
    return g_browser.lock();
}

boost::asio::awaitable<void> setup_task(std::shared_ptr<AppState> app) {
    auto host = app->host;
    if (auto rows = co_await host->store().query("SELECT path FROM workspaces WHERE trust_state = 'trusted'", {})) {
        for (const auto& row : *rows) {
            if (!row.empty() && row[0].is_text()) host->trust()->set_trust(row[0].text(), true);
        }
    }
    // A sign-in or sign-out that comes in while the row is read wins over what was read.
    auto& cache = host->session_core()->auth();
    const std::uint64_t version = cache.cache_version();
    if (auto tokens = co_await agent_host::session::read_stored_tokens(host->store()); tokens && *tokens) {
        cache.write_cache_if_unchanged(**tokens, version);
    }
    const auto interrupted = co_await host->bg_agents()->recover();
    if (!interrupted.empty()) {
        const std::string text = fmt::format("{} background agent(s) were interrupted by the last shutdown", interrupted.size());
        line(text);
        // Said in the window as well: a person does not read standard error.
        if (auto* shell = app->shell->shell()) {
            shell->post([shell, text] {
                shell->show_message("Background agents were interrupted",
                                    text + ". They are listed in Background agents and do not start again by themselves.");
            });
        }
    }
}

void focus_main_window(platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
    const bool was_hidden = g_hidden_for_run.exchange(false);
    if (auto* window = shell.main_window()) {
        window->show();
        window->unminimize();
        window->focus();
    }
    announce_background_processes(shell, app, was_hidden);
}

// Tells the end of the program when the last holder has let the application state go.
class Released {
public:
    void notify() {
        {
            std::lock_guard lock(mutex_);
            gone_ = true;
        }
        changed_.notify_all();
    }
    bool wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return gone_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool gone_ = false;
};

}  // namespace

void announce_background_processes(platform::shell::Shell& shell, const std::shared_ptr<AppState>& app,
                                   bool was_hidden) {
    if (!was_hidden || !app) return;
    const std::size_t count = app->host->live_process_count();
    if (count == 0) return;
    shell.emit("terminal://background-notice", nlohmann::json{{"count", count}});
}

bool desktop_entry_opted_out(const char* value) {
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

std::string compiled_agent_api_url() { return MIVO_AGENT_API_URL; }
std::string build_commit() { return MIVO_BUILD_COMMIT; }

std::optional<std::filesystem::path> app_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && *xdg == '/') return std::filesystem::path(xdg) / kAppId;
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    return std::filesystem::path(home) / ".local" / "share" / kAppId;
}

platform::shell::ShellConfig shell_config() {
    platform::shell::ShellConfig cfg;
    cfg.app_id = kAppId;
    cfg.product_name = kProductName;
    cfg.window.label = "main";
    cfg.window.url = "index.html";
    cfg.window.title = kProductName;
    cfg.assets = desktop_ui::assets();
    cfg.csp = platform::shell::app_content_security_policy();
    cfg.deep_link_scheme = "mivo-agent";
    // Named here because the data reset leaves this folder to WebKit, which has it open.
    if (auto data = app_data_dir()) cfg.webkit_data_dir = *data / troubleshooting::kWebkitFolder;
    // A close asks the page first: it keeps the window while an editor holds unsaved text.
    cfg.close_query = "return typeof window.__mivoMayClose === 'function' ? window.__mivoMayClose() : true;";
    cfg.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*", "vscode://file/**", "cursor://file/**"};
    return cfg;
}

std::string editor_script(std::string_view action) {
    return fmt::format(
        "(()=>{{const e=window.__mivoActiveEditor;if(e){{e.trigger('menu','{0}',null);}}else{{document.execCommand('{0}');}}}})()",
        action);
}

void handle_menu(platform::shell::Window* window, const std::string& id) {
    if (window == nullptr) return;
    auto script = [&](std::string text, std::string_view what) {
        if (auto ran = window->evaluate_script(std::move(text)); !ran) line(fmt::format("{}: {}", what, ran.error().message));
    };
    if (id == "edit-undo" || id == "edit-redo") {
        const std::string action = id == "edit-undo" ? "undo" : "redo";
        script(editor_script(action), fmt::format("failed to run {}", action));
    } else if (id == "view-reload") {
        // Off the app (the message after the page's process ended twice) no script runs: the
        // window loads the app again.
        if (!window->evaluate_script(kReloadScript).has_value()) window->reload();
    } else if (id == "file-close-tab") {
        script(kCloseTabScript, "failed to close the tab");
    } else if (id == "file-close-window") {
        window->request_close();
    }
}

int run(int argc, char** argv, RunOptions options) {
    // The shell's configuration is built on a thread of its own with a large stack.
    std::optional<platform::shell::ShellConfig> config;
    {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 8u << 20);
        pthread_t thread;
        auto build = [](void* out) -> void* {
            *static_cast<std::optional<platform::shell::ShellConfig>*>(out) = shell_config();
            return nullptr;
        };
        if (pthread_create(&thread, &attr, build, &config) != 0) {
            line("unable to create thread with 8MiB stack");
            std::abort();
        }
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attr);
        if (!config) {
            line("failed to create the generated configuration");
            return 101;
        }
    }

    platform::runtime::Runtime runtime;
    platform::shell::Shell shell(std::move(*config));
    Dispatcher dispatcher(runtime);
    add_all_commands(dispatcher);
    std::shared_ptr<AppState> app;
    auto released = std::make_shared<Released>();

    shell.on_second_instance([&](const std::vector<std::string>&, const std::string&) { focus_main_window(shell, app); });
    shell.on_menu([&](const std::string& id) { handle_menu(shell.main_window(), id); });
    shell.on_close_requested([&](platform::shell::Window& window) {
        if (!app || !runtime.block_on(app->host->any_work_running())) return platform::shell::CloseVerdict::Allow;
        g_hidden_for_run.exchange(true);
        window.hide();
        // Hidden while a run or an agent waits for the person, the program would wait with
        // nothing on screen: a notification says so and shows the window again.
        if (app->host->approvals()->any_waiting()) app->shell->hidden_while_waiting();
        // Work that ended between the check and the hide would leave the program hidden with
        // nothing left to end it.
        app->shell->work_finished(app->host);
        return platform::shell::CloseVerdict::Refuse;
    });
    shell.on_ipc([&](platform::shell::IpcCall call) {
        auto responder = std::make_shared<platform::shell::Responder>(std::move(call.responder));
        // Channels the page passed stay tied to the call's page and its load; they are taken
        // out first, so that the arguments move on (a copy would recurse through them).
        auto passed = std::make_shared<std::map<std::string, platform::shell::Channel, std::less<>>>();
        if (call.args.is_object()) {
            for (const auto& [key, value] : call.args.items()) {
                if (auto channel = call.channel(key)) passed->emplace(key, std::move(*channel));
            }
        }
        ChannelLookup channels = [passed](std::string_view key) -> std::optional<agent_types::FrameSink> {
            auto found = passed->find(key);
            if (found == passed->end()) return std::nullopt;
            return agent_types::FrameSink([channel = found->second](std::string json) -> mivo::Result<void, std::string> {
                auto sent = channel.send_json(std::move(json));
                if (!sent) return mivo::fail(sent.error().message);
                return {};
            });
        };
        auto answer = [responder](bool ok, std::string json) {
            if (ok) {
                responder->resolve_json(std::move(json));
            } else {
                responder->reject_json(std::move(json));
            }
        };
        dispatcher.dispatch(std::move(call.command), std::move(call.args), std::move(answer), std::move(channels));
    });
    shell.on_run_event([&](const platform::shell::RunEvent&) {
        // Both the exit request and the exit end the host in order; the second call returns at once.
        if (app) runtime.block_on(app->host->shut_down());
    });
    shell.on_setup([&](platform::shell::Shell& s) {
        // A pending reset, before anything opens the data folder.
        troubleshooting::apply_pending_reset(s);
        auto data_dir = app_data_dir();
        if (!data_dir) fatal("Failed to setup app: no per-user data folder (neither XDG_DATA_HOME nor HOME is set)");
        std::error_code ec;
        std::filesystem::create_directories(*data_dir, ec);
        if (ec) fatal(fmt::format("Failed to setup app: {}: {}", data_dir->string(), ec.message()));

        auto window_shell = std::make_shared<WindowShell>(runtime);
        window_shell->set_show_window([&shell, &app] { focus_main_window(shell, app); });
        auto host_slot = std::make_shared<std::weak_ptr<agent_host::HostState>>();
        auto host_config = options.config;
        auto built = agent_host::HostState::create(runtime, *data_dir, std::move(host_config),
                                                   window_shell->sinks(host_slot), std::move(options.parts));
        if (!built) {
            const auto& text = built.error().message;
            if (text.find("store is locked") != std::string::npos) {
                fatal(fmt::format("fatal: another Mivo process is using this data folder; close it and try again ({})", text));
            }
            fatal(fmt::format("fatal: failed to initialize application state: {}", text));
        }
        auto host = std::move(*built);
        *host_slot = host;
        if (const auto& notice = host->store_notice()) {
            line(*notice);
            s.show_message("Mivo started with a new, empty database", *notice);
        }

        // Terminals of the previous run that outlived it, before this run records its own.
        const auto registry = *data_dir / "pty-registry";
        auto reaped = agent_sandbox::reap_orphans(registry);
        if (!reaped.ended.empty()) {
            line(fmt::format("ended {} orphaned terminal process group(s) from a previous run", reaped.ended.size()));
        }
        host->terminals()->set_registry_path(registry);
        // Commands, processes and MCP servers of the previous run that outlived it (and their
        // children); from now on this program adopts whatever its children leave behind.
        auto leftovers = platform::process::adopt_orphans({.ledger = *data_dir / "process-ledger"});
        if (!leftovers.empty()) {
            line(fmt::format("ended {} process group(s) left by a previous run", leftovers.size()));
        }
        auto transcripts = host->transcripts();
        runtime.spawn([transcripts]() -> boost::asio::awaitable<void> { co_await transcripts->run_flusher(); },
                      "transcript flusher");
        window_shell->attach(&s);
        host->forward_mcp_changes(runtime.executor());

        app = std::shared_ptr<AppState>(new AppState{runtime, host, window_shell}, [released](AppState* state) {
            delete state;
            released->notify();
        });
        dispatcher.set_state(app);
        app->browser->attach_views(browser::shell_tab_views(s));
        set_current_browser(app->browser);
        agent_tools::BrowserHosts::program().install(std::make_shared<browser::AgentBrowser>(current_browser));
        runtime.spawn([app]() -> boost::asio::awaitable<void> { co_await setup_task(app); }, "set-up task");
        if (options.link_handler) {
            if (auto folders = desktop_entry::user_folders(::getenv)) {
                if (auto registered = desktop_entry::register_link_handler(*folders, *options.link_handler); !registered) {
                    line(fmt::format("could not register the program for mivo-agent links: {}", registered.error()));
                }
            }
        }
        if (options.on_ready) options.on_ready(s, app);
    });

    const int status = shell.run(argc, argv);
    const bool set_up = app != nullptr;  // not so in a second start, which handed over
    if (set_up) runtime.block_on(app->host->shut_down());
    dispatcher.set_state(nullptr);
    app.reset();
    // Command tasks let go of the state just after they answered: the host ends while the run
    // time still runs their tasks. A command still waiting on a peer that never answers is
    // dropped with the run time once the bound has passed.
    if (set_up) released->wait_for(std::chrono::seconds(5));
    runtime.shutdown();
    return status;
}

}  // namespace desktop
