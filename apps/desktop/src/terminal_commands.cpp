// terminal_create: the user's interactive shell in the open workspace, its output forwarded
// to the caller's frame channel.
#include <cstdio>

#include <fmt/format.h>

#include "agent_sandbox/pty_manager.hpp"
#include "agent_host/workspace/workspace.hpp"
#include "desktop/app_state.hpp"
#include "desktop/commands.hpp"

namespace desktop {
namespace {

using boost::asio::awaitable;

constexpr std::size_t kFrameQueue = 256;

awaitable<void> forward_frames(agent_sandbox::PtyEventReceiver events, agent_types::FrameSink sink) {
    while (auto event = co_await events.next()) {
        agent_types::TerminalFrame frame;
        switch (event->kind) {
        case agent_sandbox::PtyEvent::Kind::Output:
            frame.frame = agent_types::frames::Data{event->seq, event->dropped_before, std::move(event->bytes)};
            break;
        case agent_sandbox::PtyEvent::Kind::Exited: frame.frame = agent_types::frames::Exited{event->code}; break;
        case agent_sandbox::PtyEvent::Kind::Killed: frame.frame = agent_types::frames::Killed{}; break;
        }
        // The page closed the channel: dropping the queue ends delivery to it.
        if (!agent_types::send_frame(sink, std::move(frame)).has_value()) break;
    }
}

awaitable<Reply> terminal_create(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto cwd, args.optional_text("cwd"));
    MIVO_CO_TRY(auto shell, args.optional_text("shell"));
    MIVO_CO_TRY(auto cols, args.u16("cols"));
    MIVO_CO_TRY(auto rows, args.u16("rows"));
    MIVO_CO_TRY(auto sink, args.channel("onFrame"));

    auto& host = *app.host;
    auto root = host.workspace().open_workspace_path();
    if (!root) co_return mivo::fail(reject(IpcError::from(root.error())));
    if (host.trust()->trust_state(*root) != agent_sandbox::WorkspaceTrust::Trusted) {
        co_return mivo::fail(reject(IpcError::not_authorized(
            "This workspace is untrusted and runs read-only: no shell, no network, no MCP.")));
    }
    if (!host.terminal_rate_try_acquire()) {
        co_return mivo::fail(reject(IpcError::not_authorized("Rate limit exceeded for terminal_create (20/min)")));
    }
    const auto workspace_id = agent_host::workspace::workspace_id(*root);
    platform::runtime::Channel<agent_sandbox::PtyEvent> queue(kFrameQueue);
    auto created = co_await host.terminals()->create(workspace_id, root->string(), std::move(cwd), std::move(shell),
                                                     cols, rows, queue);
    if (!created) co_return mivo::fail(reject(map_pty_err(created.error())));
    auto& [terminal_id, info] = *created;
    app.runtime.spawn(
        [events = agent_sandbox::PtyEventReceiver(queue), sink = std::move(sink)]() mutable -> awaitable<void> {
            co_await forward_frames(std::move(events), std::move(sink));
        },
        "terminal frames");
    nlohmann::ordered_json out;
    out["terminalId"] = terminal_id.to_string();
    out["degraded"] = info.degraded ? nlohmann::ordered_json(*info.degraded) : nlohmann::ordered_json(nullptr);
    co_return out.dump();
}

}  // namespace

IpcError map_pty_err(const agent_sandbox::PtyError& error) {
    const std::string text = agent_sandbox::message(error);
    std::fputs(fmt::format("terminal error: {}\n", text).c_str(), stderr);
    switch (error.kind) {
    case agent_sandbox::PtyError::Kind::NotFound: return IpcError::not_found("Terminal session not found");
    case agent_sandbox::PtyError::Kind::LimitReached: return IpcError::not_authorized(text);
    default: return IpcError::internal(text);
    }
}

void add_terminal_commands(Dispatcher& d) { d.add("terminal_create", terminal_create); }

}  // namespace desktop
