#pragma once
// The one way every engine runs one of the program's own agent tools for a model's call:
// refusing commands that would keep running, applying the call's time limit, racing it
// against the run's cancellation, streaming run_command output as tool_output_delta events,
// and turning every outcome into one JSON value ({"error": text} for every failure). It does
// not look the tool up, ask for permission, run hooks or emit tool_start/tool_end.
//
// In chat, ask and plan mode every process a call starts (run_command, run_tests,
// process_start, and the shells process_write types into) runs under the kernel's lock on
// file writes, so the mode holds whatever the program does; where the kernel has no such
// lock, those calls are refused in words instead of running unguarded. In every mode they run
// inside the boundary of an engine's commands (agent_sandbox/command_boundary.hpp); where the
// machine has none, a read-only mode refuses them in words and one that may write runs them
// without it.
//
// Calls run on the run's task; several calls of one run may be in flight at once. A call
// that is cancelled or times out drops its work, and with it every process it started.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_core/engine/agent_engine.hpp"
#include "agent_core/result_budget/result_budget.hpp"
#include "agent_policy/schema.hpp"
#include "agent_sandbox/path_guard.hpp"
#include "agent_tools/tool.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/runtime/cancellation.hpp"

namespace agent_core::tool_run {

using engine::EventSender;

inline constexpr std::string_view kDaemonRefusal =
    "This command keeps running (or is sent to the background), so run_command cannot serve it and did not run it. "
    "Start it with process_start using the same command (without `&`, `nohup` or `setsid`), check on it with "
    "process_output, and end it with process_stop.";

// The refusal of a call that would start or drive a process in a mode that must leave the
// project as it is, on a machine that cannot hold the process: no kernel lock on writes, or
// no boundary to keep it apart (platform/process/boundary.hpp); none otherwise.
std::optional<std::string> read_only_command_refusal(agent_types::RunMode mode, std::string_view tool_name);

// What a run of a mode that may write says once where its commands run without a boundary;
// none in the read-only modes (their commands are refused instead) and where there is one.
std::optional<std::string> unbounded_commands_notice(agent_types::RunMode mode);

// The refusal for a run_command call whose command keeps running, in a run that offers the
// process tools; none otherwise.
std::optional<std::string> daemon_refusal(std::string_view tool_name, const nlohmann::json& args,
                                          bool process_tools_offered);

// Where a streamed call's deltas go: the run's event queue and the engine's id of the call.
struct CallEvents {
    EventSender events;
    std::string tool_call_id;
};

// Where the streaming command path saves each stream's full output: "<stem>.stdout.txt" ...
struct SpillTarget {
    std::filesystem::path folder;
    std::string stem;
};

struct ToolCall {
    std::shared_ptr<const agent_tools::Tool> tool;
    nlohmann::json args;
    // The run's mode. Chat unless set, so a caller that forgets gets the locked side.
    agent_types::RunMode mode = agent_types::RunMode::Chat;
    std::optional<agent_sandbox::PathGuard> guard;
    std::optional<CallEvents> events;
    agent_policy::ToolClass tool_class = agent_policy::ToolClass::Read;
    std::uint32_t max_runtime_seconds = 0;  // the policy's limit for Execute-class tools
    bool process_tools_offered = false;
    std::optional<SpillTarget> spill;
    platform::runtime::CancellationToken cancel;
    // Carries the run's read folder (spill files), browser host and blocking pool.
    agent_tools::ToolCallContext context;
};

boost::asio::awaitable<nlohmann::json> run_tool(ToolCall call);

// run_tool with the run's result budget around it: the call is labelled (its tool_call_id,
// or the budget's next "call-N"), its streams spill under that label, it may read the run's
// spill folder, and its result is bounded. Without a budget, run_tool alone.
boost::asio::awaitable<nlohmann::json> execute_tool_bounded(ToolCall call,
                                                            std::shared_ptr<result_budget::ResultBudget> budget);

// After a successful progress_note call: its "progress_note" event, waiting for room.
boost::asio::awaitable<void> report_progress_note(const platform::crypto::Uuid& run_id, EventSender& events,
                                                  std::string_view tool_name, const nlohmann::json& input,
                                                  const nlohmann::json& result);
// After a successful remember call: its "rule_proposal" event, waiting for room.
boost::asio::awaitable<void> report_rule_proposal(const platform::crypto::Uuid& run_id, EventSender& events,
                                                  std::string_view tool_name, const nlohmann::json& input,
                                                  const nlohmann::json& result);

}  // namespace agent_core::tool_run
