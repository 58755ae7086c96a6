/*
 * Passes events and notifications to the window shell and ends the program once work that outlived
 * its hidden window is done. Methods that need the shell fetch its pointer first and return
 * quietly while it is null, so calls made before `attach` are dropped, not queued. `sinks` ties a
 * host to this object, whose finish callback leads to `work_finished`.
 */
#include "desktop/app_state.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "desktop/app.hpp"
#include "platform/shell/shell.hpp"

namespace desktop {

std::atomic<bool> g_hidden_for_run{false};

void WindowShell::attach(platform::shell::Shell* shell) {
    platform::shell::Shell* empty = nullptr;
    // Swaps only while the pointer is still null, so a second `attach` leaves the first shell in
    // place.
    shell_.compare_exchange_strong(empty, shell, std::memory_order_acq_rel);
}

void WindowShell::emit(std::string_view name, const nlohmann::json& payload) {
    auto* s = shell();
    if (s == nullptr) return;
    s->emit(name, payload);
}

void WindowShell::emit_json(std::string_view name, std::string payload_json) {
    auto* s = shell();
    if (s == nullptr) return;
    s->emit_json(name, std::move(payload_json));
}

browser::BrowserManager::Emit browser_events(std::shared_ptr<WindowShell> shell) {
    return [shell = std::move(shell)](std::string_view event, std::string json) {
        if (shell) shell->emit_json(event, std::move(json));
    };
}

void WindowShell::notify(std::string_view title, std::string_view body) {
    auto* s = shell();
    if (s == nullptr) return;
    // Window queries and notifications are main-thread calls.
    s->post([s, title = std::string(title), body = std::string(body), show = show_window_] {
        // Skipped only when the window is both focused and visible; a missing window still gets
        // the notification.
        if (auto* window = s->main_window(); window != nullptr && window->is_focused() && window->is_visible()) return;
        s->notify(
            title, body,
            [](platform::shell::Result<void> shown) {
                if (!shown) std::fputs(fmt::format("could not show a notification: {}\n", shown.error().message).c_str(), stderr);
            },
            show);
    });
}

void WindowShell::hidden_while_waiting() {
    notify(fmt::format("{} is waiting for you", kProductName),
           "The window was closed while a run waits for your approval or answer. Click here to show it again.");
}

void WindowShell::work_finished(const std::weak_ptr<agent_host::HostState>& host) {
    auto* s = shell();
    if (s == nullptr || !g_hidden_for_run.load()) return;
    runtime_.spawn(
        [s, host]() -> boost::asio::awaitable<void> {
            // A host that is already gone counts as having no work, so the exit goes ahead.
            if (auto h = host.lock(); h && co_await h->any_work_running()) co_return;
            s->exit(0);
        },
        "work finished");
}

agent_host::HostSinks WindowShell::sinks(std::shared_ptr<std::weak_ptr<agent_host::HostState>> host) {
    auto self = shared_from_this();
    // `*host` is read when the callback runs, so the weak pointer may be filled in after this
    // returns.
    return agent_host::HostSinks{
        self, self, [self, host] { self->work_finished(*host); }};
}

}  // namespace desktop
