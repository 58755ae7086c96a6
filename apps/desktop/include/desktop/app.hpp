#pragma once
// The desktop program: builds the window shell and the agent host and runs the window until
// the program ends. `main` reads the environment, then calls run; a test build calls run with
// a driver that works the page through the main view.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "agent_host/state/host_state.hpp"
#include "platform/shell/shell.hpp"

namespace desktop {

struct AppState;

inline constexpr const char* kAppId = "com.mivo.agent";
inline constexpr const char* kProductName = "Mivo AI";
inline constexpr const char* kVersion = "5.15.28";

// The agent API address compiled into the program (empty: none).
std::string compiled_agent_api_url();
// The build's short commit id, or "unknown".
std::string build_commit();

struct RunOptions {
    // Made from the environment by main before any thread started.
    agent_host::HostParts parts;
    agent_host::HostConfig config;
    // Test builds: called on the main thread once set-up is done.
    std::function<void(platform::shell::Shell&, const std::shared_ptr<AppState>&)> on_ready;
    // The program the user's desktop starts for a "mivo-agent" link: set-up registers it
    // (desktop/desktop_entry.hpp) when the entry is missing or names another. None: the user's
    // folders are left alone.
    std::optional<std::filesystem::path> link_handler;
};

// Whether MIVO_NO_DESKTOP_ENTRY asks the program to leave the desktop's link handler alone:
// set, not empty and not "0".
bool desktop_entry_opted_out(const char* value);

// <XDG data home>/com.mivo.agent; none when neither XDG_DATA_HOME nor HOME is set.
std::optional<std::filesystem::path> app_data_dir();

// The window shell's configuration: window, assets, CSP, deep links, opener scope.
platform::shell::ShellConfig shell_config();

// The built-in engine with the file and search tools.
agent_host::BuiltinEngine builtin_engine(const agent_host::EngineDeps& deps);
// The Claude Agent engine over the program the host resolved.
std::shared_ptr<agent_host::ExternalEngine> claude_agent_engine(const agent_host::ExternalEngineDeps& deps);
// The Codex engine over the program the host resolved; `debug_log`: the model shim appends its
// debug log in the Codex runs folder.
std::shared_ptr<agent_host::ExternalEngine> codex_engine(const agent_host::ExternalEngineDeps& deps, bool debug_log);
// Whether MIVO_CODEX_DEBUG asks for that log: set, not empty and not "0".
bool codex_debug_wanted(const char* value);

// After the hidden window was shown again: tells the page how many processes the agents
// started are still alive ("terminal://background-notice" {"count"}), when there are any.
void announce_background_processes(platform::shell::Shell& shell, const std::shared_ptr<AppState>& app,
                                   bool was_hidden);

// Runs the program; its exit status.
int run(int argc, char** argv, RunOptions options);

// The menu actions on the main window ("edit-undo", "view-reload", ...); other ids are left
// to the page. The scripts' texts, for tests.
std::string editor_script(std::string_view action);
inline constexpr const char* kCloseTabScript = "window.dispatchEvent(new CustomEvent('mivo:close-tab'))";
// Reload asks the page first, as a close does: it reloads itself once unsaved edits are saved or
// discarded. A page without the question (another page's, an older one) reloads at once.
inline constexpr const char* kReloadScript =
    "if (typeof window.__mivoReload === 'function') window.__mivoReload(); else location.reload();";
void handle_menu(platform::shell::Window* window, const std::string& id);

}  // namespace desktop
