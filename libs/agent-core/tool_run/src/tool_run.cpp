/*
 * Takes one tool call through a fixed sequence: refusals, then the time limit, then two nested
 * races, then a single JSON value. run_tool owns that sequence, and execute_tool_bounded wraps it,
 * filling in the spill target and read folder beforehand and bounding the result afterwards. The
 * refusal helpers answer with text or none and start nothing, so they can be asked on their own.
 * The two report functions stand outside the sequence: they take the finished result and send an
 * event only when it carries the expected id.
 */
#include "agent_core/tool_run/tool_run.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent_core/assembly/prompt_assembler.hpp"
#include "agent_core/run_permissions/run_permissions.hpp"
#include "agent_tools/long_running.hpp"
#include "agent_tools/notes.hpp"
#include "agent_tools/remember.hpp"
#include "agent_tools/shell.hpp"
#include "agent_types/tool_args.hpp"
#include "platform/process/boundary.hpp"
#include "platform/process/write_lock.hpp"
#include "platform/runtime/race.hpp"

namespace agent_core::tool_run {
namespace {

namespace asio = boost::asio;
namespace events = agent_types::events;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

json error_result(std::string text) { return json{{"error", std::move(text)}}; }

// The timer is set to the clock's last moment, so in practice only the token ends the wait.
// as_tuple hands the aborted wait back as an error code instead of an exception, so the coroutine
// returns normally and can win the race in run_tool.
asio::awaitable<void> until_cancelled(platform::runtime::CancellationToken token) {
    asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
    co_await timer.async_wait(platform::runtime::cancel_on(token, asio::as_tuple(asio::use_awaitable)));
}

// Until `deadline`, or for ever when there is none.
asio::awaitable<void> until(std::optional<Clock::time_point> deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline.value_or(Clock::time_point::max()));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::optional<Clock::time_point> deadline_after(Clock::duration limit) {
    const auto now = Clock::now();
    // Compared by subtraction, because now + limit could overflow before any check saw it. A limit
    // past the clock's end becomes no deadline at all.
    if (limit > Clock::time_point::max() - now) return std::nullopt;
    return now + limit;
}

// Holds the call by reference, so the caller's frame must outlive this coroutine; run_tool
// guarantees that by owning the call and awaiting the race.
asio::awaitable<agent_tools::ToolOutput> work(const ToolCall& call, std::chrono::nanoseconds limit) {
    if (call.tool->name() == "run_command" && call.events && call.guard) {
        agent_sandbox::ProcessSupervisor supervisor;
        // The same limit as the outer deadline, so the supervisor never allows a command more time
        // than run_tool does.
        supervisor.timeout = limit;
        if (call.spill) supervisor.spill = std::pair{call.spill->folder, call.spill->stem};
        // Deltas never wait: a full or closed queue loses the chunk, the capture keeps it.
        EventSender sink = call.events->events;
        std::string id = call.events->tool_call_id;
        agent_sandbox::ChunkCallback on_chunk = [sink, id](std::string_view stream, std::string_view text) mutable {
            // Both views are copied into strings, since the event may sit in the queue long after
            // the callback has returned.
            agent_types::AgentEvent delta = events::ToolOutputDelta{id, std::string(stream), std::string(text)};
            sink.try_send(std::move(delta)).ignore();
        };
        co_return co_await agent_tools::execute_run_command_streaming(call.args, *call.guard, std::move(supervisor),
                                                                      std::move(on_chunk), call.context.write_locked);
    }
    // Also the path of a run_command call without events or a guard. Here only the deadline in
    // run_tool bounds the work.
    co_return co_await call.tool->execute(call.args, call.guard, call.context);
}

// The id a successful call of `expected` answered under `key`, or none.
std::optional<std::string> reported_id(std::string_view tool_name, std::string_view expected, const json& result,
                                       const char* key) {
    // An "error" key marks the call as failed even if an id stands beside it.
    if (tool_name != expected || !result.is_object() || result.contains("error")) return std::nullopt;
    const auto id = result.find(key);
    if (id == result.end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

// Names are matched exactly: a tool that starts processes must be listed here, or
// read_only_command_refusal lets its calls through on a machine without the lock.
bool drives_processes(std::string_view tool_name) {
    return tool_name == "run_command" || tool_name == "run_tests" || tool_name == "process_start" ||
           tool_name == "process_write";
}

}  // namespace

std::optional<std::string> read_only_command_refusal(agent_types::RunMode mode, std::string_view tool_name) {
    // Mode and name are tested first, so the machine is asked only about calls that could be
    // refused. When both the lock and the boundary are missing, the lock's text is the one given.
    if (!run_permissions::mode_forbids_changes(mode) || !drives_processes(tool_name)) return std::nullopt;
    if (const auto missing = platform::process::write_lock_unavailable())
        return fmt::format("{} was blocked: {} mode is read-only, and commands run in it only under the kernel's lock on "
                           "file writes (Landlock), which this computer does not offer: {}. Switching the composer to "
                           "Agent mode allows commands.",
                           tool_name, assembly::mode_display_name(mode), *missing);
    if (const auto missing = platform::process::boundary_unavailable())
        return fmt::format("{} was blocked: {} mode is read-only, and commands run in it only kept apart from the rest "
                           "of this computer (their own processes, without the display, the session bus or this "
                           "program's data), which this computer cannot do: {}. Switching the composer to Agent mode "
                           "allows commands.",
                           tool_name, assembly::mode_display_name(mode), *missing);
    return std::nullopt;
}

std::optional<std::string> unbounded_commands_notice(agent_types::RunMode mode) {
    if (run_permissions::mode_forbids_changes(mode)) return std::nullopt;
    const auto missing = platform::process::boundary_unavailable();
    if (!missing) return std::nullopt;
    return fmt::format("Commands of this run are not kept apart from the rest of this computer: {}. They can reach the "
                       "display, the session bus and other processes, and what they leave running can outlive the run.",
                       *missing);
}

std::optional<std::string> daemon_refusal(std::string_view tool_name, const json& args, bool process_tools_offered) {
    if (!process_tools_offered || tool_name != "run_command") return std::nullopt;
    const auto line = agent_types::command_args::command_line(args);
    // Arguments that yield no command line are not refused here; the tool itself gets to answer
    // them.
    if (!line || !agent_tools::is_long_running(*line)) return std::nullopt;
    return std::string(kDaemonRefusal);
}

asio::awaitable<json> run_tool(ToolCall call) {
    const std::string name(call.tool->name());
    // Asked before the mode's refusal, so a command that keeps running gets the advice about
    // process_start in a read-only mode too.
    if (auto refusal = daemon_refusal(name, call.args, call.process_tools_offered)) co_return error_result(*refusal);
    if (auto refusal = read_only_command_refusal(call.mode, name)) co_return error_result(*refusal);
    // Overwrites whatever the caller put there: the mode alone decides whether writes are locked.
    call.context.write_locked = run_permissions::mode_forbids_changes(call.mode);

    std::chrono::nanoseconds limit;
    std::string timeout_message;
    if (call.tool_class == agent_policy::ToolClass::Execute) {
        // Cannot overflow: the largest 32-bit limit, 4294967295 s, is about 4.29e18 ns, and a
        // signed 64-bit count holds about 9.22e18.
        limit = std::chrono::seconds(call.max_runtime_seconds);
        timeout_message = fmt::format("command exceeded policy max_runtime_seconds ({}s)", call.max_runtime_seconds);
    } else {
        limit = std::chrono::milliseconds(call.tool->timeout_ms());
        timeout_message = fmt::format("{} exceeded its {}ms timeout", name, call.tool->timeout_ms());
    }
    // A limit of 0, the default of max_runtime_seconds, gives a deadline that is already due, so
    // callers of Execute tools must set the field.
    const auto deadline = deadline_after(limit);
    // Keeps a call that is already cancelled from starting its tool at all.
    if (call.cancel.is_cancelled()) co_return error_result("cancelled");

    // Captures this frame by reference, which holds because it is awaited below before run_tool
    // returns. An empty optional means the deadline came first.
    auto timed = [&]() -> asio::awaitable<std::optional<agent_tools::ToolOutput>> {
        auto outcome = co_await platform::runtime::race(work(call, limit), until(deadline));
        if (outcome.index() == 1) co_return std::nullopt;
        co_return std::move(std::get<0>(outcome));
    };
    auto outcome = co_await platform::runtime::race(until_cancelled(call.cancel), timed());
    if (outcome.index() == 0) co_return error_result("cancelled");
    // Two layers remain: an empty optional is a timeout, and a filled one holds either the tool's
    // own error or its JSON.
    auto& finished = std::get<1>(outcome);
    if (!finished) co_return error_result(timeout_message);
    if (!finished->has_value()) co_return error_result(finished->error().display());
    co_return std::move(finished->value());
}

asio::awaitable<json> execute_tool_bounded(ToolCall call, std::shared_ptr<result_budget::ResultBudget> budget) {
    if (!budget) co_return co_await run_tool(std::move(call));
    // A call with events keeps its own id, so it does not use up one of the budget's numbers.
    const std::string label = call.events ? call.events->tool_call_id : budget->next_label();
    // Without a folder nothing is spilled and no read folder is set, but the result is still
    // bounded below.
    if (const auto folder = budget->read_dir()) {
        call.spill = SpillTarget{*folder, result_budget::file_stem(label)};
        call.context.run_read_dir = *folder;
    }
    // Kept because the call is moved away on the next line and apply still needs the tool.
    auto tool = call.tool;
    json result = co_await run_tool(std::move(call));
    co_return budget->apply(*tool, label, std::move(result));
}

// The arguments are held by reference while the send waits for room, so the caller must keep them
// alive until this ends.
asio::awaitable<void> report_progress_note(const platform::crypto::Uuid& run_id, EventSender& sink,
                                           std::string_view tool_name, const json& input, const json& result) {
    const auto id = reported_id(tool_name, "progress_note", result, "note_id");
    if (!id) co_return;
    // The event is built from the input parsed again, so it carries the parsed text rather than
    // the raw one; input that does not parse sends nothing.
    auto note = agent_tools::notes::parse_note(input);
    if (!note.has_value()) co_return;
    agent_types::AgentEvent event = events::ProgressNote{run_id, *id, note->kind, note->text};
    (co_await sink.send(std::move(event))).ignore();
}

asio::awaitable<void> report_rule_proposal(const platform::crypto::Uuid& run_id, EventSender& sink,
                                           std::string_view tool_name, const json& input, const json& result) {
    const auto id = reported_id(tool_name, "remember", result, "proposal_id");
    if (!id) co_return;
    auto proposal = agent_tools::remember::parse_proposal(input);
    if (!proposal.has_value()) co_return;
    agent_types::AgentEvent event =
        events::RuleProposal{run_id, *id, proposal->text, proposal->scope, std::nullopt, proposal->target};
    (co_await sink.send(std::move(event))).ignore();
}

}  // namespace agent_core::tool_run
