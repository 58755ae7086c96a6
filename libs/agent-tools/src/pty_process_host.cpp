#include "agent_tools/pty_process_host.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_sandbox/terminal_env.hpp"
#include "platform/regex/regex.hpp"
#include "platform/text/utf8.hpp"

namespace agent_tools {
namespace asio = boost::asio;
using agent_sandbox::PtyError;
using agent_sandbox::PtySessionInfo;
using agent_sandbox::PtyStatus;
using platform::crypto::Uuid;

namespace {

constexpr std::size_t kDefaultLabelChars = 40;

ProcessStatus status_of(const PtyStatus& status) {
    switch (status.kind) {
    case PtyStatus::Kind::Running:
        return {ProcessStatus::Kind::Running, std::nullopt};
    case PtyStatus::Kind::Killed:
        return {ProcessStatus::Kind::Killed, std::nullopt};
    case PtyStatus::Kind::Exited:
        return {ProcessStatus::Kind::Exited, status.code};
    }
    return {};
}

mivo::Result<Uuid, ProcessHostError> parse_id(std::string_view id) {
    auto parsed = Uuid::parse_any(platform::text::trim(id));
    if (!parsed)
        return mivo::fail(ProcessHostError{ProcessHostError::Kind::NotFound, {}});
    return *parsed;
}

}  // namespace

ProcessInfo convert(const PtySessionInfo& info) {
    ProcessInfo out;
    out.id = info.terminal_id.to_string();
    out.label = info.label;
    out.cwd = info.cwd;
    out.command = info.command;
    out.run_id = info.owner_run_id;
    out.pid = info.pid;
    out.started_at = info.started_at;
    out.status = status_of(info.status);
    out.write_locked = info.write_locked;
    if (out.status.kind == ProcessStatus::Kind::Exited && !out.status.code)
        out.status.code = info.exit_code;
    return out;
}

ProcessHostError map_err(const PtyError& error) {
    switch (error.kind) {
    case PtyError::Kind::NotFound:
        return {ProcessHostError::Kind::NotFound, {}};
    case PtyError::Kind::Ended:
        return {ProcessHostError::Kind::Ended, {}};
    case PtyError::Kind::LimitReached:
        return {ProcessHostError::Kind::LimitReached, agent_sandbox::message(error)};
    case PtyError::Kind::InvalidRegex:
        return {ProcessHostError::Kind::InvalidRegex, agent_sandbox::message(error)};
    default:
        return {ProcessHostError::Kind::Failed, agent_sandbox::message(error)};
    }
}

PtyProcessHost::PtyProcessHost(agent_sandbox::PtyManager& manager,
                               std::shared_ptr<const WorkspaceIdOf> workspace_id_of, PtyProcessHostSettings settings)
    : manager_(manager), workspace_id_of_(std::move(workspace_id_of)), settings_(settings) {}

Uuid PtyProcessHost::effective_workspace_id(const ProcessScope& scope) const {
    return workspace_id_of_ && *workspace_id_of_ ? (*workspace_id_of_)(scope.root) : scope.workspace_id;
}

ProcessResult<PtySessionInfo> PtyProcessHost::scoped(std::string_view id, const ProcessScope& scope) {
    MIVO_CO_TRY(const Uuid terminal, parse_id(id));
    auto info = co_await manager_.info(terminal);
    if (!info.has_value())
        co_return mivo::fail(map_err(info.error()));
    // Another workspace's process looks exactly like a missing one.
    if (info->workspace_id != effective_workspace_id(scope))
        co_return mivo::fail(ProcessHostError{ProcessHostError::Kind::NotFound, {}});
    co_return std::move(info).value();
}

ProcessResult<ProcessInfo> PtyProcessHost::start(ProcessScope scope, ProcessStartSpec spec) {
    std::string label;
    if (spec.label && !platform::text::trim(*spec.label).empty())
        label = *spec.label;
    else
        label = std::string(platform::text::take_chars(spec.command, kDefaultLabelChars));
    agent_sandbox::PtyCommandSpec request;
    request.workspace_id = effective_workspace_id(scope);
    request.workspace_root = scope.root;
    request.run_id = scope.run_id;
    request.title = std::move(label);
    request.command = std::move(spec.command);
    request.cwd = std::move(spec.cwd);
    request.write_locked = spec.write_locked;
    request.cols = 120;
    request.rows = 30;
    auto started = co_await manager_.spawn_command(std::move(request));
    if (!started.has_value())
        co_return mivo::fail(map_err(started.error()));
    co_return convert(started->second);
}

ProcessResult<ProcessInfo> PtyProcessHost::info(ProcessScope scope, std::string id) {
    MIVO_CO_TRY(PtySessionInfo found, co_await scoped(id, scope));
    co_return convert(found);
}

ProcessResult<std::vector<ProcessInfo>> PtyProcessHost::list(ProcessScope scope) {
    std::vector<ProcessInfo> out;
    for (const PtySessionInfo& info : co_await manager_.list(effective_workspace_id(scope)))
        out.push_back(convert(info));
    co_return out;
}

ProcessResult<ProcessOutput> PtyProcessHost::output(ProcessScope scope, std::string id, OutputRequest request) {
    MIVO_CO_TRY(PtySessionInfo found, co_await scoped(id, scope));
    auto session = co_await manager_.session(found.terminal_id);
    if (!session.has_value())
        co_return mivo::fail(map_err(session.error()));
    std::optional<platform::regex::Regex> pattern;
    if (request.until_regex) {
        auto compiled = platform::regex::Regex::compile(*request.until_regex);
        if (!compiled.has_value())
            co_return mivo::fail(
                ProcessHostError{ProcessHostError::Kind::InvalidRegex, "invalid regex: " + compiled.error().message});
        pattern = std::move(compiled).value();
    }
    const std::size_t max = request.tail_bytes == 0 ? kDefaultTailBytes : std::min(request.tail_bytes, kMaxTailBytes);
    const auto wait = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(request.wait_ms), settings_.max_wait);
    const auto deadline = std::chrono::steady_clock::now() + wait;

    asio::steady_timer timer(co_await asio::this_coro::executor);
    agent_sandbox::PtyRead chunk;
    PtyStatus status;
    std::optional<bool> matched;
    bool ready = false;
    // The end offset of the last searched window: with no new output the answer stays the same.
    std::optional<std::uint64_t> searched_end;
    for (;;) {
        chunk = (*session)->read(request.since, max);
        status = (*session)->info().status;
        if (pattern) {
            if (searched_end != chunk.end) {
                const auto window = (*session)->read(request.since, kPatternWindowBytes);
                const std::string text = platform::text::lossy_utf8(agent_sandbox::strip_ansi(window.bytes));
                matched = pattern->matches(text);
                searched_end = window.end;
            }
            ready = *matched;
        } else {
            ready = request.since ? !chunk.bytes.empty() : chunk.end != 0;
        }
        if (std::chrono::steady_clock::now() >= deadline || status.kind != PtyStatus::Kind::Running ||
            wait.count() == 0 || ready)
            break;
        timer.expires_after(settings_.poll_interval);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    ProcessOutput out;
    out.start_offset = chunk.start;
    out.next_cursor = chunk.start + chunk.bytes.size();
    out.end_offset = chunk.end;
    out.data = request.strip_ansi ? agent_sandbox::strip_ansi(chunk.bytes) : std::move(chunk.bytes);
    out.dropped = request.since && *request.since < chunk.oldest;
    out.timed_out = status.kind == PtyStatus::Kind::Running && !ready && wait.count() != 0 &&
                    std::chrono::steady_clock::now() >= deadline;
    out.matched = matched;
    out.status = status_of(status);
    co_return out;
}

ProcessResult<void> PtyProcessHost::write(ProcessScope scope, std::string id, std::string bytes) {
    MIVO_CO_TRY(PtySessionInfo found, co_await scoped(id, scope));
    auto written = co_await manager_.write(found.terminal_id, std::move(bytes));
    if (!written.has_value())
        co_return mivo::fail(map_err(written.error()));
    co_return mivo::Result<void, ProcessHostError>{};
}

ProcessResult<ProcessInfo> PtyProcessHost::stop(ProcessScope scope, std::string id) {
    MIVO_CO_TRY(PtySessionInfo found, co_await scoped(id, scope));
    auto stopped = co_await manager_.stop(found.terminal_id);
    if (!stopped.has_value())
        co_return mivo::fail(map_err(stopped.error()));
    co_return convert(*stopped);
}

ProcessResult<void> PtyProcessHost::close(ProcessScope scope, std::string id) {
    MIVO_CO_TRY(PtySessionInfo found, co_await scoped(id, scope));
    auto closed = co_await manager_.close(found.terminal_id);
    if (!closed.has_value())
        co_return mivo::fail(map_err(closed.error()));
    co_return mivo::Result<void, ProcessHostError>{};
}

}  // namespace agent_tools
