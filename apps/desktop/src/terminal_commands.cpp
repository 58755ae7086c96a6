// The terminal panel's commands: terminal_create (the user's interactive shell in the open
// workspace, its output forwarded to the caller's frame channel), terminal_attach (the
// scrollback replayed, then live output), and the thin calls on the shared terminal manager.
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "agent_sandbox/pty_manager.hpp"
#include "agent_sandbox/terminal_env.hpp"
#include "agent_host/workspace/workspace.hpp"
#include "desktop/app_state.hpp"
#include "desktop/commands.hpp"
#include "platform/text/utf8.hpp"

namespace desktop {
namespace {

using boost::asio::awaitable;

constexpr std::size_t kFrameQueue = 256;

agent_types::TerminalFrame to_frame(agent_sandbox::PtyEvent event) {
    agent_types::TerminalFrame frame;
    switch (event.kind) {
    case agent_sandbox::PtyEvent::Kind::Output:
        frame.frame = agent_types::frames::Data{event.seq, event.dropped_before, std::move(event.bytes)};
        break;
    case agent_sandbox::PtyEvent::Kind::Exited: frame.frame = agent_types::frames::Exited{event.code}; break;
    case agent_sandbox::PtyEvent::Kind::Killed: frame.frame = agent_types::frames::Killed{}; break;
    }
    return frame;
}

enum class AtEnd { KeepReading, Stop };

// Live output until the queue closes or the page drops the channel (an attachment also stops
// after the session's end frame); dropping the queue makes the session forget this subscriber.
awaitable<void> forward_frames(agent_sandbox::PtyEventReceiver events, agent_types::FrameSink sink, AtEnd at_end) {
    while (auto event = co_await events.next()) {
        const bool end = event->kind != agent_sandbox::PtyEvent::Kind::Output;
        if (!agent_types::send_frame(sink, to_frame(std::move(*event))).has_value()) break;
        if (end && at_end == AtEnd::Stop) break;
    }
}

awaitable<void> pump_attachment(agent_sandbox::PtyAttachment attachment, agent_types::FrameSink sink) {
    const std::uint64_t size = attachment.snapshot.size();
    const std::uint64_t start = attachment.offset >= size ? attachment.offset - size : 0;
    for (auto& frame : replay_frames(attachment.snapshot, start)) {
        if (!agent_types::send_frame(sink, std::move(frame)).has_value()) co_return;
    }
    attachment.snapshot = {};
    co_await forward_frames(std::move(attachment.events), std::move(sink), AtEnd::Stop);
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
    const auto workspace_id = host.terminal_workspace_id(*root);
    platform::runtime::Channel<agent_sandbox::PtyEvent> queue(kFrameQueue);
    auto created = co_await host.terminals()->create(workspace_id, root->string(), std::move(cwd), std::move(shell),
                                                     cols, rows, queue);
    if (!created) co_return mivo::fail(reject(map_pty_err(created.error())));
    auto& [terminal_id, info] = *created;
    app.runtime.spawn(
        [events = agent_sandbox::PtyEventReceiver(queue), sink = std::move(sink)]() mutable -> awaitable<void> {
            co_await forward_frames(std::move(events), std::move(sink), AtEnd::KeepReading);
        },
        "terminal frames");
    nlohmann::ordered_json out;
    out["terminalId"] = terminal_id.to_string();
    out["degraded"] = info.degraded ? nlohmann::ordered_json(*info.degraded) : nlohmann::ordered_json(nullptr);
    co_return out.dump();
}

awaitable<Reply> terminal_attach(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto id, args.uuid("terminalId"));
    MIVO_CO_TRY(auto sink, args.channel("onFrame"));
    auto attached = co_await app.host->terminals()->attach(id, kFrameQueue);
    if (!attached) co_return mivo::fail(reject(map_pty_err(attached.error())));
    std::string reply = "{\"info\":" + agent_sandbox::to_json(attached->info) + "}";
    app.runtime.spawn(
        [attachment = std::move(*attached), sink = std::move(sink)]() mutable -> awaitable<void> {
            co_await pump_attachment(std::move(attachment), std::move(sink));
        },
        "terminal attachment");
    co_return reply;
}

awaitable<Reply> terminal_list(AppState& app, const Args&) {
    std::optional<platform::crypto::Uuid> workspace;
    // No workspace open: every session of every workspace.
    if (auto root = app.host->workspace().open_workspace_path()) {
        workspace = agent_host::workspace::workspace_id(*root);
    }
    std::string out = "[";
    for (const auto& info : co_await app.host->terminals()->list(workspace)) {
        if (out.size() > 1) out += ',';
        out += agent_sandbox::to_json(info);
    }
    co_return out + "]";
}

awaitable<Reply> terminal_write(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto id, args.uuid("terminalId"));
    MIVO_CO_TRY(auto data, args.text("data"));
    auto written = co_await app.host->terminals()->write(id, std::move(data));
    if (!written) co_return mivo::fail(reject(map_pty_err(written.error())));
    co_return std::string("null");
}

awaitable<Reply> terminal_resize(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto id, args.uuid("terminalId"));
    MIVO_CO_TRY(auto cols, args.u16("cols"));
    MIVO_CO_TRY(auto rows, args.u16("rows"));
    auto resized = co_await app.host->terminals()->resize(id, cols, rows);
    if (!resized) co_return mivo::fail(reject(map_pty_err(resized.error())));
    co_return std::string("null");
}

// A non-negative integer; an absent or null member is none.
Args::Read<std::optional<std::uint64_t>> optional_count(const Args& args, std::string_view key) {
    const auto* value = args.find(key);
    if (value == nullptr) return std::optional<std::uint64_t>{};
    if (value->is_number_unsigned()) return std::optional<std::uint64_t>{value->get<std::uint64_t>()};
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
        return std::optional<std::uint64_t>{static_cast<std::uint64_t>(value->get<std::int64_t>())};
    }
    return mivo::fail(args.invalid(key, fmt::format("invalid value: {}, expected a non-negative integer", value->dump())));
}

Args::Read<std::uint64_t> count(const Args& args, std::string_view key) {
    MIVO_TRY(auto value, args.required(key));
    (void)value;
    MIVO_TRY(auto read, optional_count(args, key));
    return *read;
}

awaitable<Reply> terminal_capture(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto id, args.uuid("terminalId"));
    MIVO_CO_TRY(auto lines, optional_count(args, "lines"));
    std::optional<std::size_t> wanted;
    if (lines) wanted = static_cast<std::size_t>(std::min<std::uint64_t>(*lines, std::numeric_limits<std::size_t>::max()));
    auto text = co_await app.host->terminals()->capture(id, wanted);
    if (!text) co_return mivo::fail(reject(map_pty_err(text.error())));
    nlohmann::ordered_json out;
    // Lines are counted on the raw output; what the page reads has no control sequences.
    out["text"] = platform::text::lossy_utf8(agent_sandbox::strip_ansi(*text));
    co_return out.dump();
}

awaitable<Reply> terminal_stop(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto id, args.uuid("terminalId"));
    auto stopped = co_await app.host->terminals()->stop(id);
    if (!stopped) co_return mivo::fail(reject(map_pty_err(stopped.error())));
    co_return "{\"info\":" + agent_sandbox::to_json(*stopped) + ",\"treeKillNote\":null}";
}

awaitable<Reply> terminal_close(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto id, args.uuid("terminalId"));
    auto closed = co_await app.host->terminals()->close(id);
    if (!closed) co_return mivo::fail(reject(map_pty_err(closed.error())));
    co_return std::string("null");
}

awaitable<Reply> terminal_set_caps(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto user, count(args, "user"));
    MIVO_CO_TRY(auto agent, count(args, "agent"));
    constexpr std::uint64_t kMost = 64;  // the manager clamps to 1..64; keep the cast in range
    auto [user_cap, agent_cap] = app.host->terminals()->set_caps(static_cast<std::size_t>(std::min(user, kMost)),
                                                                static_cast<std::size_t>(std::min(agent, kMost)));
    co_return fmt::format("{{\"user\":{},\"agent\":{}}}", user_cap, agent_cap);
}

}  // namespace

std::vector<agent_types::TerminalFrame> replay_frames(std::string_view snapshot, std::uint64_t start) {
    std::vector<agent_types::TerminalFrame> frames;
    frames.reserve((snapshot.size() + kReplayChunk - 1) / kReplayChunk);
    for (std::size_t at = 0; at < snapshot.size(); at += kReplayChunk) {
        agent_types::TerminalFrame frame;
        frame.frame = agent_types::frames::Data{start + at, 0, std::string(snapshot.substr(at, kReplayChunk))};
        frames.push_back(std::move(frame));
    }
    return frames;
}

IpcError map_pty_err(const agent_sandbox::PtyError& error) {
    const std::string text = agent_sandbox::message(error);
    std::fputs(fmt::format("terminal error: {}\n", text).c_str(), stderr);
    switch (error.kind) {
    case agent_sandbox::PtyError::Kind::NotFound: return IpcError::not_found("Terminal session not found");
    case agent_sandbox::PtyError::Kind::LimitReached: return IpcError::not_authorized(text);
    default: return IpcError::internal(text);
    }
}

void add_terminal_commands(Dispatcher& d) {
    d.add("terminal_create", terminal_create);
    d.add("terminal_attach", terminal_attach);
    d.add("terminal_list", terminal_list);
    d.add("terminal_write", terminal_write);
    d.add("terminal_resize", terminal_resize);
    d.add("terminal_capture", terminal_capture);
    d.add("terminal_stop", terminal_stop);
    d.add("terminal_close", terminal_close);
    d.add("terminal_set_caps", terminal_set_caps);
}

}  // namespace desktop
