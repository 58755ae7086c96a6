// The tool calls of one reply: announced, run concurrently, then processed in call order.

#include <chrono>
#include <filesystem>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "quarle_agent/tool_result_budget.hpp"
#include "quarle_compression/dispatch.hpp"
#include "run_state.hpp"

namespace quarle_agent::detail {
namespace {

namespace asio = boost::asio;
using quarle_tools::ToolResult;
using quarle_types::ContentBlock;
using quarle_types::Message;
using quarle_types::Role;
using quarle_types::ToolResultBlock;
using quarle_types::ToolUseBlock;

// Used only for the wording of the failure note; nothing here refuses a call once the attempts are
// used up.
constexpr std::uint32_t kAttemptsPerTool = 3;
// repeating() reads the six newest records, so this must not be lowered below 6.
constexpr std::size_t kRepetitionWindow = 6;

constexpr std::string_view kRepetitionWarning =
    "[system] You are stuck in a repetitive loop. Your recent tool calls are repeating the same pattern. STOP and "
    "reconsider:\n1. What exactly is going wrong? Read the error messages carefully.\n2. Is there a COMPLETELY "
    "different approach to this problem?\n3. Try a different tool, different arguments, or a different "
    "algorithm.\nDo NOT repeat the same commands.";

// One slot per call, filled by that call's run_call and read only after all units have finished.
struct Outcome {
    ToolResult result;
    std::chrono::nanoseconds duration{0};
};

// Names must match exactly, including case, and the first match wins. The agent keeps ownership of
// the returned tool.
quarle_tools::Tool* find_tool(Agent& agent, const std::string& name) {
    for (const auto& tool : agent.tools)
        if (tool->name() == name) return tool.get();
    return nullptr;
}

// Passes the call through its gates in order: known tool, object arguments, permission, hooks,
// then execution. A refusal at a gate comes back as an error result instead of an exception, so
// the model reads the reason as the answer to its call.
asio::awaitable<ToolResult> execute_call(RunState& s, const ToolUseBlock& call, std::uint64_t message_count) {
    quarle_tools::Tool* tool = find_tool(s.agent, call.name);
    if (!tool) {
        // A policy may give its own reason for an unknown tool; the generic text is used when it
        // has none.
        auto why = s.agent.permission_policy ? s.agent.permission_policy->unknown_tool(call.name) : std::nullopt;
        co_return ToolResult::error(why ? std::move(*why) : fmt::format("Unknown tool: {}", call.name));
    }
    // Arguments the reply's text could not be read as (or that are no object) run nothing and
    // are not put to the policy: the model is told what was wrong with them.
    if (!call.input.is_object()) {
        co_return ToolResult::error(fmt::format("The arguments of this call were {}, so it did not run. Call {} again "
                                                "with its arguments as one JSON object.",
                                                call.input.is_null() ? "not valid JSON" : "not a JSON object", call.name));
    }

    quarle_tools::PermissionRequest request{call.name, fmt::format("Execute tool '{}'", call.name), call.id,
                                            call.input, tool->permission_level()};
    quarle_tools::PermissionDecision decision = co_await s.agent.permission_policy->check(request);
    if (decision.is_denied()) co_return ToolResult::error(fmt::format("Permission denied: {}", decision.reason));

    quarle_hooks::HookContext context;
    context.event = quarle_hooks::HookEvent::BeforeToolCall;
    context.tool_name = call.name;
    context.tool_input = call.input;
    context.turn = s.turn;
    context.cost = s.total_cost();
    context.message_count = message_count;
    // Runs after the permission check, so hooks do not see a call that was denied.
    quarle_hooks::HookAction action = co_await quarle_hooks::run_hooks(s.agent.hooks, std::move(context));
    if (const auto* block = std::get_if<quarle_hooks::action::Block>(&action))
        co_return ToolResult::error(fmt::format("Blocked by hook: {}", block->reason));
    // A copy, since the call itself is const and its input is needed again for the records and
    // events.
    nlohmann::json input = call.input;
    if (auto* modified = std::get_if<quarle_hooks::action::ModifyInput>(&action)) {
        // The policy approved the model's input, not the hook's: the changed input is checked too.
        input = std::move(modified->input);
        // Only the input differs from the first request; the name, call id and permission level
        // stay the same.
        quarle_tools::PermissionRequest changed = request;
        changed.tool_input = input;
        quarle_tools::PermissionDecision again = co_await s.agent.permission_policy->check(changed);
        if (again.is_denied()) co_return ToolResult::error(fmt::format("Permission denied: {}", again.reason));
    }
    co_return co_await tool->execute(std::move(input), s.tool_context);
}

// One concurrent unit. Never throws: a tool that does becomes an error result.
asio::awaitable<void> run_call(RunState& s, const ToolUseBlock& call, std::uint64_t message_count, Outcome& out) {
    auto start = std::chrono::steady_clock::now();
    try {
        out.result = co_await execute_call(s, call, message_count);
    } catch (const std::exception& e) {
        out.result = ToolResult::error(fmt::format("Tool '{}' failed: {}", call.name, e.what()));
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The time includes the permission check and hooks, and also moments when other units held the
    // strand, so the durations of one reply can add up to more than the time that passed.
    out.duration = std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
}

// The pointer refers into `input` and is valid only while that value lives unchanged. Null means
// there is no file_path or it is not a string.
const std::string* file_path_of(const nlohmann::json& input) {
    if (!input.is_object()) return nullptr;
    auto it = input.find("file_path");
    if (it == input.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

bool file_exists(const std::filesystem::path& path) {
    // The error_code overload does not throw on a failed lookup; such a path counts as not
    // existing.
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// Read tracking, the edit guard and the failure note, in that order.
void review(RunState& s, const ToolUseBlock& call, ToolResult& result) {
    const std::string* path = file_path_of(call.input);
    if ((call.name == "Read" || call.name == "read") && !result.is_error && path) s.read_files.insert(*path);
    if ((call.name == "Edit" || call.name == "edit") && !result.is_error && path && !s.read_files.contains(*path)) {
        if (file_exists(*path) || file_exists(std::filesystem::path(s.tool_context.working_dir) / *path)) {
            result = ToolResult::error(fmt::format(
                "You must Read '{}' before editing it. Read the file first to understand its current contents.", *path));
        }
    }
    if (result.is_error) {
        // Counts failures in a row per tool name, since a success erases the entry. The first
        // failure leaves 2 attempts, the third 0, and from the fourth on the clamp keeps the
        // unsigned subtraction from wrapping. The note becomes part of the content, so the event,
        // the record and the model all get it.
        std::uint32_t count = ++s.failures[call.name];
        std::uint32_t remaining = count >= kAttemptsPerTool ? 0 : kAttemptsPerTool - count;
        result.content = fmt::format(
            "{}\n\n[Tool '{}' failed {} time(s). {} attempts remaining. Analyze the error and try a different approach.]",
            result.content, call.name, count, remaining);
    } else {
        s.failures.erase(call.name);
    }
}

// Needs at least six records, or the index arithmetic wraps; the caller checks this. at(0) is the
// newest. `a` holds when the last three calls were failures of one tool. `b` holds for alternating
// names such as Read, Bash, Read, Bash, Read, Bash, failed or not; it compares names only, so
// different arguments do not prevent a match.
bool repeating(const std::vector<ToolCallRecord>& records) {
    auto at = [&](std::size_t k) -> const ToolCallRecord& { return records[records.size() - 1 - k]; };
    bool a = at(0).name == at(1).name && at(1).name == at(2).name && at(0).is_error && at(1).is_error &&
             at(2).is_error;
    bool b = at(0).name == at(2).name && at(2).name == at(4).name && at(1).name == at(3).name &&
             at(3).name == at(5).name;
    return a || b;
}

}  // namespace

asio::awaitable<void> run_tool_calls(RunState& s, std::vector<ToolUseBlock> calls) {
    // Every start is reported before the first call runs, so a listener knows the whole batch up
    // front.
    for (const ToolUseBlock& call : calls) {
        AgentEvent reported = event::ToolStart{call.name, call.id, call.input};
        co_await s.report(std::move(reported));
    }
    // Taken once before the units start, so the hooks of all calls in this reply see the same
    // count.
    const std::uint64_t message_count = s.history_size();

    // Sized in full before the units are made, because each one keeps a reference to its slot and
    // to its call. Neither vector may grow or shrink until the group has finished.
    std::vector<Outcome> outcomes(calls.size());
    if (!calls.empty()) {
        // All units share the run's executor (its strand), so they interleave on one task.
        auto ex = co_await asio::this_coro::executor;
        using Op = decltype(asio::co_spawn(ex, run_call(s, calls[0], message_count, outcomes[0]), asio::deferred));
        // The decltype above evaluates nothing, and a deferred operation does not start when it is
        // created. All units start together when the group is awaited.
        std::vector<Op> ops;
        ops.reserve(calls.size());
        for (std::size_t i = 0; i < calls.size(); ++i)
            ops.push_back(asio::co_spawn(ex, run_call(s, calls[i], message_count, outcomes[i]), asio::deferred));
        // Waits for all units, so one failure does not cut the others short and no unit outlives
        // the references it holds.
        auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                   .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        (void)order;
        // Errors are indexed by launch position, not by finishing order, so errors[i] belongs to
        // calls[i]. This covers what run_call does not catch, such as an exception not derived
        // from std::exception.
        for (std::size_t i = 0; i < errors.size(); ++i)
            if (errors[i]) outcomes[i].result = ToolResult::error(fmt::format("Tool '{}' failed", calls[i].name));
    }

    std::vector<ContentBlock> results;
    results.reserve(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const ToolUseBlock& call = calls[i];
        ToolResult& result = outcomes[i].result;
        // Follows call order whichever unit finished first, so a successful Read listed before an
        // Edit in the same reply already counts as read.
        review(s, call, result);

        std::string for_model;
        std::optional<quarle_compression::CompressionStats> stats;
        if (result.is_error) {
            // Errors skip compression and the cap, so the message and its failure note reach the
            // model whole.
            for_model = result.content;
        } else {
            auto level = s.agent.compression_level->get();
            auto compressed = quarle_compression::compress_tool_output_with_stats(call.name, call.input,
                                                                                  result.content, level);
            stats = compressed.stats;
            // Capped after compression, so the limit applies to the shortened text and a long
            // output that compresses well may need no cut.
            for_model = cap_tool_result(compressed.text, s.agent.max_tool_result_chars);
        }
        {
            AgentEvent reported = event::ToolEnd{stats, call.name, call.id, result.content, outcomes[i].duration, result.is_error};
            co_await s.report(std::move(reported));
        }
        // The record and the event keep the full content; only the history gets the shortened
        // text.
        s.records.push_back({call.name, call.id, call.input, result.content, result.is_error, outcomes[i].duration});
        results.push_back(ToolResultBlock{call.id, {std::move(for_model)}, result.is_error});
    }
    // All results go into one user message, each carrying the id of the call it answers.
    s.append_history(Message::with_blocks(Role::User, std::move(results)));

    // Warns at most once per run. The records span turns, so a pattern can build up over several
    // replies. The warning follows the results, so it does not come between the calls and their
    // answers.
    if (!s.repetition_warned && s.records.size() >= kRepetitionWindow && repeating(s.records)) {
        s.repetition_warned = true;
        s.append_history(Message::user(kRepetitionWarning));
        {
            AgentEvent reported = event::Status{"Doom loop detected — forcing new approach"};
            co_await s.report(std::move(reported), Route::QueueOnly);
        }
    }
}

}  // namespace quarle_agent::detail
