#pragma once
// The built-in engine: an Agent is built once by an AgentBuilder and run any number of times,
// each run continuing its shared history. Agents are shared (std::shared_ptr); a streamed run
// holds its own reference.
//
// Runs: Agent::run awaits the loop on the caller's task and reports every event only through
// emit() (callback, broadcast, reporters). Agent::run_stream starts the loop on a strand of
// the given executor and hands back an AgentStream; dropping the stream closes its queue, the
// run goes on to its end. Only the cancel token ends a run early: a cancel during the model
// call, the stream wait or a back-off wait ends the run at once with the Cancelled error; a
// batch of tool calls in flight finishes first.
//
// Cells shared with the caller (history, usage totals, compression level) are guarded by
// short-held mutexes, never held across a wait. The event callback and filter run on the
// run's task and must not block; reporters get each event in a task of their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mivo/result.hpp"
#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/channel.hpp"
#include "quarle_agent/events.hpp"
#include "quarle_compression/compression_level.hpp"
#include "quarle_hooks/hooks.hpp"
#include "quarle_mcp/transport.hpp"
#include "quarle_tools/cost_tracker.hpp"
#include "quarle_tools/permission.hpp"
#include "quarle_tools/tool.hpp"
#include "quarle_types/error.hpp"
#include "quarle_types/message.hpp"
#include "quarle_types/provider.hpp"

namespace quarle_agent {

template <class T>
using Result = mivo::Result<T, quarle_types::QuarleError>;

// A value shared between the loop and the agent's holder, behind a mutex.
template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// Loads and saves a session's conversation. No implementation ships with the engine.
class Memory {
public:
    virtual ~Memory() = default;
    virtual boost::asio::awaitable<Result<void>> save(std::string session_id,
                                                       std::vector<quarle_types::Message> messages) = 0;
    virtual boost::asio::awaitable<Result<std::vector<quarle_types::Message>>> load(std::string session_id) = 0;
};

// Observes runs: every emitted event (each in a task of its own, so possibly out of order) and
// the output of every successful run. No implementation ships with the engine.
class Reporter {
public:
    virtual ~Reporter() = default;
    virtual boost::asio::awaitable<void> on_event(AgentEvent event) = 0;
    virtual boost::asio::awaitable<void> on_complete(AgentOutput output) = 0;
};

// The loop's time limits. Tests shorten them; the defaults are the real ones.
struct LoopSettings {
    static constexpr std::chrono::milliseconds kRetryBase{1000};       // first back-off, doubling
    static constexpr std::chrono::milliseconds kOpenRetryCap{30000};   // longest open back-off
    static constexpr std::chrono::milliseconds kSilenceLimit{120000};  // stream silence
    static constexpr std::chrono::milliseconds kSilentRetryDelay{1000};
    static constexpr std::chrono::milliseconds kSummaryIdleLimit{120000};

    std::chrono::milliseconds retry_base = kRetryBase;
    std::chrono::milliseconds open_retry_cap = kOpenRetryCap;
    std::chrono::milliseconds silence_limit = kSilenceLimit;
    std::chrono::milliseconds silent_retry_delay = kSilentRetryDelay;
    // Silence allowed while the compaction summary streams; past it the snip fallback runs.
    std::chrono::milliseconds summary_idle_limit = kSummaryIdleLimit;
};

using EventCallback = std::function<void(const AgentEvent&)>;
using EventFilter = std::function<bool(const AgentEvent&)>;

class Agent;

// What run_stream returns: the receiving end of the run's events (512 at most wait unread;
// after the run's last event, Complete or Error, receive() reports Closed) and the sending end
// of its control queue (64). Dropping it closes both; the run goes on.
class AgentStream {
public:
    static constexpr std::size_t kEventCapacity = 512;
    static constexpr std::size_t kControlCapacity = 64;

    AgentStream(platform::runtime::Channel<AgentEvent> events, platform::runtime::Channel<AgentControl> control)
        : events_(std::move(events)), control_(std::move(control)) {}
    AgentStream(AgentStream&& other) noexcept;
    AgentStream& operator=(AgentStream&&) = delete;
    AgentStream(const AgentStream&) = delete;
    ~AgentStream();

    boost::asio::awaitable<platform::runtime::Result<AgentEvent>> receive() { return events_->receive(); }
    // An event already queued, without waiting (Empty when none is).
    platform::runtime::Result<AgentEvent> try_receive() { return events_->try_receive(); }
    // Cancelled, without taking an event, once `cancel` fires (or at once if it has).
    boost::asio::awaitable<platform::runtime::Result<AgentEvent>> receive(const platform::runtime::CancellationToken& cancel) {
        return events_->receive(cancel);
    }
    platform::runtime::Result<void> try_send_control(AgentControl message) {
        return control_->try_send(std::move(message));
    }

private:
    std::optional<platform::runtime::Channel<AgentEvent>> events_;
    std::optional<platform::runtime::Channel<AgentControl>> control_;
};

class Agent : public std::enable_shared_from_this<Agent> {
public:
    static constexpr std::string_view kDefaultModel = "claude-sonnet-4-6";

    // Settings, fixed once built.
    std::uint32_t max_turns = 10;
    std::uint32_t max_tokens = 16384;
    std::uint32_t hook_interval = 10;
    std::optional<std::string> model;
    std::optional<std::string> system_prompt;
    std::optional<float> temperature;
    std::optional<std::uint32_t> thinking_budget;
    std::vector<std::pair<std::string, nlohmann::json>> provider_options;
    std::shared_ptr<quarle_types::Provider> provider;
    std::vector<std::unique_ptr<quarle_tools::Tool>> tools;
    std::vector<std::shared_ptr<quarle_hooks::Hook>> hooks;
    std::vector<std::shared_ptr<Reporter>> reporters;
    std::shared_ptr<Memory> memory;
    std::optional<std::string> session_id;
    std::optional<quarle_types::Message> user_message;
    std::string working_dir;
    std::optional<std::uint64_t> context_window;
    double compact_threshold = 0.9;
    std::uint64_t tool_result_budget = 50000;
    std::uint64_t max_tool_result_chars = 20000;
    bool auto_compact = true;
    bool benchmark = false;
    // A reply that reports no cost of its own is priced at the model's list price; off for a
    // model that runs on this machine, which costs nothing.
    bool price_unreported = true;
    std::optional<std::string> compact_instructions;
    LoopSettings settings;

    // Shared run-time cells.
    std::shared_ptr<Guarded<std::vector<quarle_types::Message>>> history;
    std::shared_ptr<Guarded<quarle_types::Usage>> usage_totals;
    std::shared_ptr<quarle_tools::CostTracker> cost_tracker;
    std::shared_ptr<Guarded<quarle_compression::CompressionLevel>> compression_level;
    platform::runtime::CancellationToken cancel_token;
    std::shared_ptr<quarle_tools::PermissionPolicy> permission_policy;
    std::shared_ptr<quarle_mcp::McpHandle> mcp;
    std::shared_ptr<quarle_tools::Extensions> extensions;

    // Listeners.
    EventCallback on_event;
    EventFilter event_filter;
    std::optional<platform::runtime::Broadcast<AgentEvent>> broadcast;
    // Where reporter deliveries run; a run sets it to its own executor when it is unset.
    std::optional<boost::asio::any_io_executor> reporter_executor;

    // Filter, then callback (on this task), then broadcast (never waits), then one detached
    // delivery task per reporter.
    void emit(AgentEvent event);

    // Runs the loop to its end on the caller's task; Complete or Error goes to emit(). Await it
    // on a strand (or a one-thread context): the run's waits and its tool calls share it.
    boost::asio::awaitable<Result<AgentOutput>> run(std::string prompt);

    // Starts the loop on a strand of `executor` and returns at once. The final Complete or
    // Error goes only to the stream.
    static AgentStream run_stream(std::shared_ptr<Agent> agent, std::string prompt,
                                  boost::asio::any_io_executor executor);

private:
    std::mutex reporter_mutex_;
};

class AgentBuilder {
public:
    std::shared_ptr<quarle_types::Provider> provider;
    std::optional<std::string> model;
    std::optional<std::string> system_prompt;
    std::vector<std::unique_ptr<quarle_tools::Tool>> tool_list;
    std::vector<std::pair<std::string, nlohmann::json>> provider_options;
    std::shared_ptr<quarle_tools::PermissionPolicy> policy;
    std::optional<quarle_types::Message> first_message;
    std::optional<std::vector<quarle_types::Message>> messages;
    std::optional<std::string> compaction_instructions;
    std::optional<platform::runtime::CancellationToken> token;
    EventCallback callback;
    EventFilter event_filter;
    std::optional<std::size_t> broadcast_capacity;
    std::vector<std::shared_ptr<Reporter>> reporters;
    std::vector<std::shared_ptr<quarle_hooks::Hook>> hooks;
    std::uint32_t hook_interval = 10;  // 0: never
    std::optional<std::string> working_dir;
    std::optional<std::string> session_id;
    std::shared_ptr<Memory> session_store;
    std::optional<std::uint64_t> context_window;
    std::uint32_t max_turns = 10;
    std::uint32_t max_tokens = 16384;
    std::optional<float> temperature;
    std::optional<std::uint32_t> thinking_budget;
    double compaction_threshold = 0.9;
    bool auto_compact = true;
    std::uint64_t tool_result_budget = 50000;
    std::uint64_t max_tool_result_chars = 20000;
    bool benchmark_mode = false;
    bool price_unreported = true;
    quarle_compression::CompressionLevel compression_level = quarle_compression::CompressionLevel::Off;
    std::optional<quarle_types::Usage> initial_usage;
    std::shared_ptr<quarle_tools::Extensions> extensions;
    std::optional<boost::asio::any_io_executor> reporter_executor;
    LoopSettings settings;

    // Setters consume the builder and hand it back.
    AgentBuilder&& tools(std::vector<std::unique_ptr<quarle_tools::Tool>> list) &&;
    // Appends (key, value as a JSON string); a later pair with the same key wins when sent.
    AgentBuilder&& provider_option(std::string key, std::string value) &&;
    AgentBuilder&& permission_policy(std::shared_ptr<quarle_tools::PermissionPolicy> value) &&;
    AgentBuilder&& user_message(quarle_types::Message message) &&;
    AgentBuilder&& with_messages(std::vector<quarle_types::Message> list) &&;
    // Kept unchanged when it has a character that is not white space; a blank text clears it.
    AgentBuilder&& compact_instructions(std::string text) &&;
    AgentBuilder&& cancel_token(platform::runtime::CancellationToken value) &&;
    AgentBuilder&& on_event(EventCallback value) &&;

    // Fails with Configuration "Provider is required" without a provider.
    Result<std::shared_ptr<Agent>> build() &&;
};

}  // namespace quarle_agent
