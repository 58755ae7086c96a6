#pragma once
// The state of one run of the turn loop, shared by its steps (model call, tool calls,
// verification, compaction check). Lives in the run's coroutine frame; used on its task only.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/runtime/channel.hpp"
#include "quarle_agent/agent.hpp"
#include "quarle_types/provider.hpp"

namespace quarle_agent::detail {

// Where an event goes besides the run's queue.
enum class Route { QueueAndEmit, QueueOnly, EmitOnly };

struct RunState {
    RunState(Agent& a, std::string p, platform::runtime::Channel<AgentEvent> e)
        : agent(a), prompt(std::move(p)), events(std::move(e)) {}

    Agent& agent;
    std::string prompt;
    platform::runtime::Channel<AgentEvent> events;

    std::uint32_t turn = 0;
    std::uint32_t continuations = 0;
    quarle_types::StopReason last_stop_reason = quarle_types::StopReason::EndTurn;
    std::uint64_t overhead_tokens = 0;
    // The system prompt and the tools as estimated before any reply has measured them.
    std::uint64_t prompt_overhead_tokens = 0;
    // Set when the last compaction made the history no smaller: how many messages it left that
    // a compaction could cut. Until there are more, another one would free nothing either.
    std::optional<std::size_t> empty_compaction_left;
    // Set when the last compaction freed too little to bring the context below the threshold:
    // the estimate it must pass before another one is tried (what it left plus what it freed).
    std::optional<std::uint64_t> compact_again_above;

    std::vector<ToolCallRecord> records;
    std::unordered_map<std::string, std::uint32_t> failures;
    std::unordered_set<std::string> read_files;
    bool repetition_warned = false;
    bool verify_nudged = false;
    std::uint32_t verify_attempts = 0;

    quarle_tools::ToolContext tool_context;

    // Sends on the queue (waiting for room; a closed queue is skipped), then to Agent::emit.
    boost::asio::awaitable<void> report(AgentEvent event, Route route = Route::QueueAndEmit);
    // report() for an event that need not wait, without a coroutine (a reply streams many
    // deltas): true once it is reported; false, leaving `event` as it was, when the queue is
    // full or the calling coroutine is `cancelled` (its send fails then), so that the caller
    // awaits report() instead.
    bool report_now(AgentEvent& event, Route route, bool cancelled);

    // The cumulative cost of the usage totals (0 when none is recorded).
    double total_cost() const;
    std::size_t history_size() const;
    void append_history(quarle_types::Message message);
};

// One reply of the model for the turn's request: opened with retries, watched for silence,
// errors and cancellation, folded.
boost::asio::awaitable<Result<quarle_types::CompletionResponse>> call_model(RunState& state,
                                                                            const quarle_types::CompletionRequest& request,
                                                                            const std::string& model);

// Runs the calls of one reply and appends their results to the history.
boost::asio::awaitable<void> run_tool_calls(RunState& state, std::vector<quarle_types::ToolUseBlock> calls);

// True when the run must go on (a message was appended), false when it may finish.
boost::asio::awaitable<bool> verify_before_finish(RunState& state);

enum class ContextCheck { BeforeFirstRequest, BetweenTurns };

// Compacts the history past the threshold (with automatic compaction on; between turns it also
// warns as the context fills). A compaction that freed nothing is not repeated until the
// history holds more that could be cut, nor one that freed too little until the context has
// grown by more than it freed. Fails with Cancelled, or with ContextOverflow when the
// next request would not fit the window (compaction off, or unable to free enough).
boost::asio::awaitable<Result<void>> check_context(RunState& state, ContextCheck at);

}  // namespace quarle_agent::detail
