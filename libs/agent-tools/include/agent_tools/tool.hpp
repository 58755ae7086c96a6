#pragma once
// The Tool contract: one object per agent tool (built in, bridged from an MCP server or
// wrapped for a run), shared read-only between concurrent calls. A tool keeps per-call data
// in the call itself, so several calls of the same tool may run at once from any thread.
//
// execute() takes the call's input (owned), the run's workspace guard (absent when the run
// has no workspace) and the call's context, all by value, so the coroutine owns what it
// reads. It answers a JSON value or a ToolError and never throws on bad input; the caller's
// time limit and cancellation end a call by abandoning (destroying) its coroutine. Blocking
// file work runs on the context's blocking pool (see run_blocking below), so a run-time
// thread never waits on the disk.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "agent_policy/schema.hpp"
#include "agent_sandbox/path_guard.hpp"
#include "agent_tools/errors.hpp"
#include "agent_types/record.hpp"
#include "agent_types/requests.hpp"
#include "agent_types/tool_definition.hpp"
#include "mivo/result.hpp"
#include "platform/runtime/runtime.hpp"

namespace agent_tools {

// A per-tool setting that pins the permission decision for one tool of an MCP server; in
// order, maps one to one to Allow, NeedsApproval and Deny. Read from JSON as exactly "allow",
// "ask" or "deny" (agent_types::record::read_json<ToolOverride>).
enum class ToolOverride : std::uint8_t { Allow, Ask, Deny };
const agent_types::record::EnumSpec<ToolOverride>& enum_spec(agent_types::record::Tag<ToolOverride>);
std::string_view to_string(ToolOverride value);
agent_policy::Decision to_decision(ToolOverride value);

// Where an outside (MCP) tool comes from; filled by the MCP bridge and kept whole by the tool.
struct ExternalOrigin {
    std::string server_id;
    std::string server_name;  // display name, cleaned to at most 64 characters
    std::string tool_name;    // the tool's own name as the server listed it
    std::string transport;    // "stdio", "http" or "https"
    std::string scope;        // "user", "project" or "plugin"
    bool trusted_tools = false;
    std::optional<ToolOverride> override_value;

    friend bool operator==(const ExternalOrigin&, const ExternalOrigin&) = default;
};

// The browser a run's browser tools talk to; defined with the browser tools.
class BrowserHost;

// What one call carries besides its input and guard (values that belong to the call, not the
// tool). Cheap to copy.
struct ToolCallContext {
    // The running agent's extra readable folder (its spill files): read_file may open absolute
    // paths inside it.
    std::optional<std::filesystem::path> run_read_dir;
    // The browser host bound to this run, if any; the browser tools fall back to the global one.
    std::shared_ptr<BrowserHost> browser_host;
    // Where blocking file work runs. Must outlive the call. Null: on the calling thread (for
    // tests and callers that are plain threads themselves).
    boost::asio::thread_pool* blocking_pool = nullptr;
    // Set in the modes that must leave the project as it is (chat, ask, plan): every process
    // the call starts runs under the kernel's write lock, and process_write types only into
    // processes that were started so.
    bool write_locked = false;
};

using ToolOutput = mivo::Result<nlohmann::json, ToolError>;

class Tool {
public:
    virtual ~Tool() = default;

    // The model-facing name and registry key.
    virtual std::string_view name() const = 0;
    virtual std::uint32_t version() const = 0;
    virtual std::string_view title() const = 0;
    // Sent verbatim in the tool definition.
    virtual std::string_view description() const = 0;
    virtual nlohmann::json input_schema() const = 0;
    virtual agent_policy::ToolClass tool_class() const = 0;
    virtual agent_policy::RiskClassification risk() const = 0;
    // The run modes that offer the tool; empty means every mode.
    virtual std::span<const agent_types::RunMode> modes() const = 0;
    virtual bool idempotent() const = 0;
    virtual bool mutates() const = 0;
    // True exactly for the tools that write workspace files.
    virtual bool checkpointed() const = 0;
    virtual std::uint32_t timeout_ms() const = 0;
    // The result budget's cap on one result; 0: no tool-specific cap.
    virtual std::uint32_t result_cap_tokens() const = 0;
    // The outside server that provides the tool; null for built-in tools.
    virtual const ExternalOrigin* external() const { return nullptr; }
    virtual agent_types::ToolDefinition to_definition() const;

    virtual boost::asio::awaitable<ToolOutput> execute(nlohmann::json input,
                                                       std::optional<agent_sandbox::PathGuard> guard,
                                                       ToolCallContext context) const = 0;
};

// Whether `mode` is in `modes` (an empty list offers every mode).
bool offered_in_mode(std::span<const agent_types::RunMode> modes, agent_types::RunMode mode);

// co_await run_blocking(context, f): f() on the context's blocking pool (on this thread when
// it has none), resuming on the awaiting coroutine's executor with f's value.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(const ToolCallContext& context, F f) {
    static_assert(!std::is_void_v<std::invoke_result_t<F&>>, "return a value (a Result) from blocking work");
    if (context.blocking_pool == nullptr) co_return f();
    co_return co_await platform::runtime::run_blocking(*context.blocking_pool, std::move(f));
}

}  // namespace agent_tools
