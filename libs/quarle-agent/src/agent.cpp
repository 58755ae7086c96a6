/*
 * Builds an agent from the builder's settings and starts its runs, either awaited in place or as a
 * spawned task behind a pair of queues. Both ways go through run_agent_streaming and then report
 * the outcome as one last Complete or Error. Agent::run passes that event to emit, which fans it
 * out to the callback, the broadcast and the reporters, while the stream path puts it on the event
 * queue. Reporters run as coroutines of their own, so an executor must have been remembered before
 * emit can reach them.
 */
#include "quarle_agent/agent.hpp"

#include <filesystem>
#include <limits>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/text/utf8.hpp"
#include "quarle_agent/runner.hpp"

namespace quarle_agent {
namespace {

namespace asio = boost::asio;
using platform::runtime::Channel;
using quarle_types::QuarleError;

// Takes both arguments by value: the coroutine frame then owns them while on_event is suspended,
// long after emit has returned.
asio::awaitable<void> deliver(std::shared_ptr<Reporter> reporter, AgentEvent event) {
    co_await reporter->on_event(std::move(event));
}

// The run's events go nowhere: a closed queue drops every send at once.
Channel<AgentEvent> discarding_queue() {
    Channel<AgentEvent> queue(1);
    queue.close();
    return queue;
}

// Holds a share of the agent because the loop only borrows it by reference, and the caller may let
// go of its own share in mid-run. The last event must be sent before the close, since a closed
// queue drops what is sent to it.
asio::awaitable<void> stream_task(std::shared_ptr<Agent> agent, std::string prompt, Channel<AgentEvent> events,
                                  Channel<AgentControl> control) {
    auto result = co_await run_agent_streaming(*agent, std::move(prompt), events, control);
    AgentEvent last = result.has_value() ? AgentEvent(event::Complete{std::move(result).value()})
                                         : AgentEvent(event::Error{result.error().display()});
    (co_await events.send(std::move(last))).ignore();
    events.close();
    control.close();
}

// The first executor stays for the agent's life: later runs on another one do not replace it.
// Without reporters nothing is stored, as emit would not use it.
void remember_executor(Agent& agent, std::optional<asio::any_io_executor>& slot, std::mutex& mutex,
                       const asio::any_io_executor& ex) {
    if (agent.reporters.empty()) return;
    std::lock_guard lock(mutex);
    if (!slot) slot = ex;
}

}  // namespace

std::string AgentOutput::text() const {
    if (message.content.is_text()) return message.content.text();
    // Blocks of other kinds are skipped and later text blocks are not joined: thinking, "a", "b"
    // gives "a".
    for (const auto& block : message.content.blocks())
        if (const auto* text = block.get_if<quarle_types::TextBlock>()) return text->text;
    return {};
}

AgentStream::AgentStream(AgentStream&& other) noexcept
    : events_(std::move(other.events_)), control_(std::move(other.control_)) {
    // A moved-from optional still counts as filled, so without these resets the destructor of
    // `other` would close the queues the new stream has just taken over.
    other.events_.reset();
    other.control_.reset();
}

// Letting go of the stream closes both queues but does not by itself end the run, because the loop
// skips a closed event queue and carries on.
AgentStream::~AgentStream() {
    if (events_) events_->close();
    if (control_) control_->close();
}

void Agent::emit(AgentEvent event) {
    // A false from the filter hides the event from the callback, the broadcast and the reporters
    // alike.
    if (event_filter && !event_filter(event)) return;
    // Runs inline, so a slow callback holds up whoever called emit.
    if (on_event) on_event(event);
    if (broadcast) broadcast->send(event).ignore();  // no receiver is not an error
    if (reporters.empty()) return;
    std::optional<asio::any_io_executor> ex;
    {
        // Only the copy is made under the lock; spawning happens after it is released.
        std::lock_guard lock(reporter_mutex_);
        ex = reporter_executor;
    }
    if (!ex) return;
    // Each reporter gets its own copy and nobody waits for it. One that suspends in on_event can
    // therefore be handed the next event before it has finished this one.
    for (const auto& reporter : reporters) asio::co_spawn(*ex, deliver(reporter, event), asio::detached);
}

asio::awaitable<Result<AgentOutput>> Agent::run(std::string prompt) {
    // Must come before the loop starts, or events emitted early in a first run would find no
    // executor and miss the reporters.
    remember_executor(*this, reporter_executor, reporter_mutex_, co_await asio::this_coro::executor);
    Channel<AgentControl> control(AgentStream::kControlCapacity);
    Channel<AgentEvent> events = discarding_queue();
    auto result = co_await run_agent_streaming(*this, std::move(prompt), events, control);
    if (result.has_value()) {
        // Copies the output, because the result is still returned below.
        emit(event::Complete{*result});
    } else {
        emit(event::Error{result.error().display()});
    }
    co_return result;
}

AgentStream Agent::run_stream(std::shared_ptr<Agent> agent, std::string prompt, asio::any_io_executor executor) {
    Channel<AgentEvent> events(AgentStream::kEventCapacity);
    Channel<AgentControl> control(AgentStream::kControlCapacity);
    // The strand keeps the run's steps from overlapping even when several threads serve the
    // executor.
    auto strand = asio::make_strand(executor);
    // Has to precede the spawn, which moves `agent` away.
    remember_executor(*agent, agent->reporter_executor, agent->reporter_mutex_, strand);
    asio::co_spawn(strand, stream_task(std::move(agent), std::move(prompt), events, control), asio::detached);
    return AgentStream(events, control);
}

// Adds to the tools given so far, unlike with_messages, which replaces its list.
AgentBuilder&& AgentBuilder::tools(std::vector<std::unique_ptr<quarle_tools::Tool>> list) && {
    for (auto& tool : list) tool_list.push_back(std::move(tool));
    return std::move(*this);
}

AgentBuilder&& AgentBuilder::provider_option(std::string key, std::string value) && {
    // The value is stored as a JSON string and not parsed: "5" stays the string "5", not a number.
    provider_options.emplace_back(std::move(key), nlohmann::json(std::move(value)));
    return std::move(*this);
}

AgentBuilder&& AgentBuilder::permission_policy(std::shared_ptr<quarle_tools::PermissionPolicy> value) && {
    policy = std::move(value);
    return std::move(*this);
}

AgentBuilder&& AgentBuilder::user_message(quarle_types::Message message) && {
    first_message = std::move(message);
    return std::move(*this);
}

AgentBuilder&& AgentBuilder::with_messages(std::vector<quarle_types::Message> list) && {
    messages = std::move(list);
    return std::move(*this);
}

AgentBuilder&& AgentBuilder::compact_instructions(std::string text) && {
    // Blank text clears instructions set earlier. Trimming serves this test only; other text is
    // kept with its outer spaces.
    if (platform::text::trim(text).empty()) {
        compaction_instructions.reset();
    } else {
        compaction_instructions = std::move(text);
    }
    return std::move(*this);
}

AgentBuilder&& AgentBuilder::cancel_token(platform::runtime::CancellationToken value) && {
    token = std::move(value);
    return std::move(*this);
}

AgentBuilder&& AgentBuilder::on_event(EventCallback value) && {
    callback = std::move(value);
    return std::move(*this);
}

Result<std::shared_ptr<Agent>> AgentBuilder::build() && {
    // Checked before anything is moved, so a failed build leaves the builder's fields intact.
    if (!provider) return mivo::fail(QuarleError::configuration("Provider is required"));
    auto agent = std::make_shared<Agent>();
    agent->provider = std::move(provider);
    agent->model = std::move(model);
    agent->system_prompt = std::move(system_prompt);
    agent->tools = std::move(tool_list);
    agent->provider_options = std::move(provider_options);
    // The agent's policy is never null: AllowAll stands in when none was given.
    agent->permission_policy = policy ? std::move(policy) : std::make_shared<quarle_tools::AllowAll>();
    agent->user_message = std::move(first_message);
    agent->history =
        std::make_shared<Guarded<std::vector<quarle_types::Message>>>(messages ? std::move(*messages)
                                                                               : std::vector<quarle_types::Message>{});
    agent->compact_instructions = std::move(compaction_instructions);
    agent->cancel_token = token ? std::move(*token) : platform::runtime::CancellationToken();
    agent->on_event = std::move(callback);
    agent->event_filter = std::move(event_filter);
    if (broadcast_capacity) agent->broadcast.emplace(*broadcast_capacity);
    agent->reporters = std::move(reporters);
    agent->hooks = std::move(hooks);
    // 0 becomes 4294967295, so the agent never holds an interval of zero.
    agent->hook_interval = hook_interval == 0 ? std::numeric_limits<std::uint32_t>::max() : hook_interval;
    if (working_dir) {
        agent->working_dir = std::move(*working_dir);
    } else {
        // The error_code overload does not report a failed lookup by throwing; "." is used
        // instead.
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        agent->working_dir = ec ? "." : cwd.string();
    }
    agent->session_id = std::move(session_id);
    agent->memory = std::move(session_store);
    agent->context_window = context_window;
    agent->max_turns = max_turns;
    agent->max_tokens = max_tokens;
    agent->temperature = temperature;
    agent->thinking_budget = thinking_budget;
    agent->compact_threshold = compaction_threshold;
    agent->auto_compact = auto_compact;
    agent->tool_result_budget = tool_result_budget;
    agent->max_tool_result_chars = max_tool_result_chars;
    agent->benchmark = benchmark_mode;
    agent->price_unreported = price_unreported;
    agent->compression_level = std::make_shared<Guarded<quarle_compression::CompressionLevel>>(compression_level);
    // Usage totals go on from the given usage, whereas the cost tracker below starts new.
    agent->usage_totals = std::make_shared<Guarded<quarle_types::Usage>>(initial_usage.value_or(quarle_types::Usage{}));
    agent->cost_tracker = std::make_shared<quarle_tools::CostTracker>();
    agent->extensions = extensions ? std::move(extensions) : std::make_shared<quarle_tools::Extensions>();
    // An executor set here counts as the remembered one, so runs leave it in place.
    agent->reporter_executor = std::move(reporter_executor);
    agent->settings = settings;
    return agent;
}

}  // namespace quarle_agent
