/*
 * Carries one prompt through the model turn by turn until a reply ends the run, the turns are used
 * up, or an error or cancel stops it. A saved session is loaded into an empty history first, and
 * the history is saved again once the loop ends normally. In a turn, the request is built from a
 * copy of the history, the reply is costed and appended, hooks run, and the stop reason picks the
 * next step. RunState holds what those steps share, and its report methods feed the event queue
 * and Agent::emit. The reply must be in the history before overhead is measured or cut calls are
 * dropped.
 */
#include "quarle_agent/runner.hpp"

#include <fmt/format.h>

#include "platform/crypto/uuid.hpp"
#include "quarle_agent/compact.hpp"
#include "quarle_agent/tool_result_budget.hpp"
#include "quarle_tools/todo_write.hpp"
#include "run_state.hpp"

namespace quarle_agent {
namespace {

using detail::Route;
using detail::RunState;
using quarle_types::ContentBlock;
using quarle_types::Message;
using quarle_types::QuarleError;
using quarle_types::Role;
using quarle_types::StopReason;
using quarle_types::ToolUseBlock;

// Cut replies 1 to 3 are each answered with kContinue and the fourth ends the run. The count
// starts again whenever a reply stops for tool use.
constexpr std::uint32_t kMaxContinuations = 3;
constexpr std::uint32_t kTodoReminderFromTurn = 3;
constexpr std::string_view kContinue = "Continue from exactly where you stopped.";

std::string system_text(const Agent& agent, std::uint32_t turn) {
    if (!agent.system_prompt) return {};
    std::string text = *agent.system_prompt;
    // Turns 1 and 2 get the plain prompt; from turn 3 on, items that are not Completed are
    // counted.
    if (turn < kTodoReminderFromTurn) return text;
    auto todos = quarle_tools::todo_write::get_todos(agent.session_id.value_or("default"));
    std::size_t open = 0;
    for (const auto& item : todos)
        if (item.status != quarle_tools::todo_write::TodoStatus::Completed) ++open;
    if (open == 0) return text;
    text += fmt::format(
        "\n\n[system reminder: You have {} incomplete task{} in your TodoWrite list. Make sure to complete all tasks "
        "before ending your response. Use tools to make progress on each task.]",
        open, open == 1 ? "" : "s");
    return text;
}

// Takes the messages by value, so the caller can move its copy in and the request owns it without
// touching the stored history.
quarle_types::CompletionRequest build_request(const Agent& agent, std::uint32_t turn, std::vector<Message> messages,
                                              const std::string& model) {
    quarle_types::CompletionRequest request;
    request.model = model;
    request.messages = std::move(messages);
    // Without a system prompt the field stays unset instead of being set to an empty text.
    if (agent.system_prompt) request.system = system_text(agent, turn);
    request.tools.reserve(agent.tools.size());
    for (const auto& tool : agent.tools) request.tools.push_back(tool->to_definition());
    request.max_tokens = agent.max_tokens;
    request.temperature = agent.temperature;
    if (agent.thinking_budget) request.options.set("thinking_budget", *agent.thinking_budget);
    // These are set after the thinking budget, so an entry with the same key is applied last.
    for (const auto& [key, value] : agent.provider_options) request.options.set(key, value);
    return request;
}

// Folds one reply's usage into the totals and returns the Cost event of the new totals. Its
// cost is the priced one: a gateway that reports no cost still costs the run money, and the
// run's cost limit must see it.
event::Cost account(Agent& agent, const quarle_types::Usage& reply, const std::string& model) {
    event::Cost cost;
    agent.usage_totals->with([&](quarle_types::Usage& totals) {
        totals.input_tokens += reply.input_tokens;
        totals.output_tokens += reply.output_tokens;
        // Recomputed from the two sums; the total a reply states for itself is not used.
        totals.total_tokens = totals.input_tokens + totals.output_tokens;
        // The total stays empty until a reply reports a cost, which keeps "none reported" apart
        // from a cost of zero.
        if (reply.cost) totals.cost = totals.cost.value_or(0.0) + *reply.cost;
        quarle_types::stream::fold_cache_usage(totals, reply.provider_usage);
        cost.input_tokens = totals.input_tokens;
        cost.output_tokens = totals.output_tokens;
        // Read from the totals after folding, so the event carries cache counts for the whole
        // history of the totals, not for this reply alone.
        auto [read, creation] = quarle_types::stream::cache_usage(totals.provider_usage);
        cost.cache_read_tokens = read;
        cost.cache_creation_tokens = creation;
        if (totals.provider_usage.is_object()) {
            auto it = totals.provider_usage.find("mivo_tokens_before");
            if (it != totals.provider_usage.end())
                cost.tokens_before = quarle_types::stream::read_count(*it).value_or(0);
        }
    });
    // With price_unreported off, the cost is what the reply reports, or 0, and it is not marked as
    // estimated.
    const quarle_tools::ReplyCost priced =
        agent.price_unreported ? quarle_tools::reply_cost(reply, model) : quarle_tools::ReplyCost{reply.cost.value_or(0.0), false};
    agent.cost_tracker->add(reply, priced.dollars);
    cost.turn_cost = priced.dollars;
    cost.estimated = priced.estimated;
    // Taken after add(), so the total already includes this reply.
    cost.total_cost = agent.cost_tracker->totals().cost.value_or(0.0);
    return cost;
}

// The system prompt and the tool definitions of the run's requests, estimated as the messages
// are (bytes / 4).
std::uint64_t prompt_overhead(const Agent& agent, std::uint32_t turn) {
    std::size_t bytes = system_text(agent, turn).size();
    for (const auto& tool : agent.tools) {
        const quarle_types::ToolDefinition definition = tool->to_definition();
        bytes += definition.name.size() + definition.description.size() + definition.input_schema.dump().size();
    }
    // Divided once after summing, so rounding loses less than one token: 4,003 bytes count as
    // 1,000.
    return bytes / 4;
}

// Plain text content gives an empty list. The calls keep the order of their blocks, which is the
// order their results are later appended in.
std::vector<ToolUseBlock> tool_calls_of(const Message& reply) {
    std::vector<ToolUseBlock> calls;
    if (const auto* blocks = std::get_if<std::vector<ContentBlock>>(&reply.content.value))
        for (const ContentBlock& block : *blocks)
            if (const auto* use = block.get_if<ToolUseBlock>()) calls.push_back(*use);
    return calls;
}

// A reply cut by the token limit may end inside a tool call. No result will answer it, and a
// call without a result makes the next request fail, so the cut calls leave the history. A
// reply left with nothing goes too.
void drop_cut_tool_calls(Agent& agent) {
    // Looks only at the newest message, so it must run before a continuation prompt is appended;
    // after that the role check would stop it. A reply of text plus a call keeps its text, while
    // one holding nothing but calls is removed whole.
    agent.history->with([](std::vector<Message>& history) {
        if (history.empty() || history.back().role != Role::Assistant) return;
        auto* blocks = std::get_if<std::vector<ContentBlock>>(&history.back().content.value);
        if (!blocks) return;
        // Complete calls go as well as the cut one, because a reply that stopped on MaxTokens has
        // none of its calls run.
        std::erase_if(*blocks, [](const ContentBlock& b) { return b.get_if<ToolUseBlock>() != nullptr; });
        if (blocks->empty()) history.pop_back();
    });
}

quarle_hooks::HookContext turn_context(RunState& s, quarle_hooks::HookEvent event) {
    quarle_hooks::HookContext context;
    context.event = event;
    context.turn = s.turn;
    context.cost = s.total_cost();
    context.message_count = s.history_size();
    return context;
}

// Searches backwards because the newest message is often not the model's: a run that used up its
// turns may end on tool results, a continuation prompt or a warning. The answer is then the latest
// assistant message still in the history.
AgentOutput build_output(RunState& s) {
    AgentOutput output;
    bool found = false;
    s.agent.history->with([&](const std::vector<Message>& history) {
        for (auto it = history.rbegin(); it != history.rend(); ++it) {
            if (it->role == Role::Assistant) {
                output.message = *it;
                found = true;
                return;
            }
        }
    });
    if (!found) {
        // With no assistant message at all, for example when max_turns is 0 and the history was
        // empty, the output still holds a valid, empty one.
        output.message = Message::user("");
        output.message.role = Role::Assistant;
    }
    output.usage = s.agent.usage_totals->get();
    output.tool_calls = s.records;
    output.turns = s.turn;
    output.stop_reason = s.last_stop_reason;
    return output;
}

}  // namespace

// Holds the agent by reference across its suspensions, so the agent must outlive the coroutine.
// Running out of turns is not an error: the loop breaks, the session is saved and the output keeps
// the last stop reason. The error returns inside the loop skip both the save and the reporters,
// but messages appended so far stay in agent.history.
boost::asio::awaitable<Result<AgentOutput>> run_agent_streaming(Agent& agent, std::string prompt,
                                                                platform::runtime::Channel<AgentEvent> events,
                                                                platform::runtime::Channel<AgentControl> control) {
    (void)control;  // never read: its messages are dropped with the queue
    RunState s(agent, std::move(prompt), std::move(events));

    // Set-up. The lock is not held across the load.
    bool empty = agent.history->with([](const std::vector<Message>& h) { return h.empty(); });
    // Loading only into an empty history keeps a second run on the same agent from adding the
    // saved messages to the ones it already holds.
    if (empty && agent.memory && agent.session_id) {
        auto loaded = co_await agent.memory->load(*agent.session_id);
        if (!loaded.has_value()) co_return mivo::fail(std::move(loaded).error());
        if (!loaded->empty()) {
            std::uint64_t count = loaded->size();
            agent.history->with([&](std::vector<Message>& h) {
                for (Message& m : *loaded) h.push_back(std::move(m));
            });
            {
                AgentEvent reported = event::SessionLoaded{*agent.session_id, count};
                co_await s.report(std::move(reported));
            }
        }
    }
    // Appended after the load, so the new request follows the older conversation. A user_message
    // set on the agent takes the place of the prompt text.
    s.append_history(agent.user_message ? *agent.user_message : Message::user(s.prompt));
    s.tool_context.working_dir = agent.working_dir;
    s.tool_context.session_id = agent.session_id ? *agent.session_id : platform::crypto::new_uuid_v4();
    s.tool_context.permission_policy = agent.permission_policy;
    s.tool_context.cost_tracker = agent.cost_tracker;
    s.tool_context.mcp = agent.mcp;
    s.tool_context.extensions = agent.extensions;

    const std::string model = agent.model ? *agent.model : std::string(Agent::kDefaultModel);
    for (;;) {
        // Counts from 1. The limit is tested before anything is sent, so a max_turns of 0 makes no
        // model call.
        ++s.turn;
        if (s.turn > agent.max_turns) break;
        if (agent.cancel_token.is_cancelled()) co_return mivo::fail(QuarleError::cancelled());
        if (s.turn == 1) {
            // A conversation carried over from earlier runs may already be past the threshold,
            // or past the window.
            s.prompt_overhead_tokens = prompt_overhead(agent, s.turn);
            // No reply has been measured yet, so overhead_tokens is still 0 here and the estimate
            // set just above is the only figure for the prompt and tools.
            auto checked = co_await detail::check_context(s, detail::ContextCheck::BeforeFirstRequest);
            if (!checked.has_value()) co_return mivo::fail(std::move(checked).error());
        }
        {
            AgentEvent reported = event::TurnStart{s.turn};
            co_await s.report(std::move(reported));
        }

        // The budget works on the stored history, so whatever it changes also holds for later
        // turns. The lambda returns a copy, which lets the model call wait without holding the
        // history.
        std::vector<Message> messages = agent.history->with([&](std::vector<Message>& h) {
            apply_tool_result_budget(h, agent.tool_result_budget);
            return h;
        });
        // Must be read before the messages are moved into the request.
        const std::uint64_t message_count = messages.size();
        auto request = build_request(agent, s.turn, std::move(messages), model);
        {
            AgentEvent reported = event::RequestStart{s.turn, message_count};
            co_await s.report(std::move(reported), Route::QueueOnly);
        }

        auto response = co_await detail::call_model(s, request, model);
        if (!response.has_value()) co_return mivo::fail(std::move(response).error());
        quarle_types::CompletionResponse reply = std::move(response).value();

        s.last_stop_reason = reply.stop_reason;
        {
            AgentEvent reported = account(agent, reply.usage, model);
            co_await s.report(std::move(reported));
        }
        s.append_history(reply.message);
        // The history now includes this reply, so its estimate covers the same messages as input
        // plus output. What the provider counted beyond it is put down to the prompt and tools:
        // 12,000 in and 500 out against an estimate of 9,500 gives an overhead of 3,000. An
        // estimate above the count gives 0, since the unsigned subtraction would wrap. A reply
        // without usage keeps the earlier figure.
        if (std::uint64_t used = reply.usage.input_tokens + reply.usage.output_tokens; used > 0) {
            std::uint64_t estimate = agent.history->with(
                [](const std::vector<Message>& h) { return compact::estimate_context_tokens(h); });
            s.overhead_tokens = used > estimate ? used - estimate : 0;
        }

        quarle_hooks::HookContext after_context = turn_context(s, quarle_hooks::HookEvent::AfterModelReply);
        auto after_reply = co_await quarle_hooks::run_hooks(agent.hooks, after_context);
        // A block here ends the run, although the reply is already counted and in the history.
        // Other actions have no effect at this point.
        if (const auto* block = std::get_if<quarle_hooks::action::Block>(&after_reply))
            co_return mivo::fail(QuarleError::provider(fmt::format("Blocked by hook: {}", block->reason)));
        // An interval of 5 fires on turns 5, 10 and so on. Zero turns it off, and testing it first
        // avoids a modulo by zero. Unlike the hook above, a block from this one is ignored.
        if (agent.hook_interval != 0 && s.turn % agent.hook_interval == 0) {
            quarle_hooks::HookContext interval_context = turn_context(s, quarle_hooks::HookEvent::TurnInterval);
            auto ignored = co_await quarle_hooks::run_hooks(agent.hooks, interval_context);
            (void)ignored;
        }
        {
            AgentEvent reported = event::TurnComplete{reply.usage, s.turn, reply.stop_reason};
            co_await s.report(std::move(reported));
        }

        bool finished = false;
        switch (reply.stop_reason) {
            case StopReason::ToolUse: {
                s.continuations = 0;
                std::vector<ToolUseBlock> calls = tool_calls_of(reply.message);
                co_await detail::run_tool_calls(s, std::move(calls));
                break;
            }
            case StopReason::MaxTokens:
                // Done even when no continuation follows, so the history that gets saved holds no
                // call left unanswered by this reply.
                drop_cut_tool_calls(agent);
                if (++s.continuations <= kMaxContinuations) {
                    s.append_history(Message::user(kContinue));
                } else {
                    finished = true;
                }
                break;
            case StopReason::EndTurn:
                if (agent.benchmark) {
                    bool go_on = co_await detail::verify_before_finish(s);
                    // Applies to the turn loop, not the switch: the appended message is sent in a
                    // new turn.
                    if (go_on) continue;
                }
                finished = true;
                break;
            default:
                finished = true;
                break;
        }
        if (finished) break;
        {
            auto checked = co_await detail::check_context(s, detail::ContextCheck::BetweenTurns);
            if (!checked.has_value()) co_return mivo::fail(std::move(checked).error());
        }
    }

    if (agent.memory && agent.session_id) {
        // The whole history is saved, not just this run's messages, from a copy so that it is not
        // held while the save waits. A failed save fails the run, and the reporters are then not
        // called.
        auto copy = agent.history->get();
        auto saved = co_await agent.memory->save(*agent.session_id, std::move(copy));
        if (!saved.has_value()) co_return mivo::fail(std::move(saved).error());
        {
            AgentEvent reported = event::SessionSaved{*agent.session_id};
            co_await s.report(std::move(reported));
        }
    }
    AgentOutput output = build_output(s);
    // Awaited one after another, so a slow reporter delays both the next one and the return.
    for (const auto& reporter : agent.reporters) co_await reporter->on_complete(output);
    co_return output;
}

namespace detail {

boost::asio::awaitable<void> RunState::report(AgentEvent event, Route route) {
    if (route == Route::EmitOnly) {
        agent.emit(std::move(event));
        co_return;
    }
    if (route == Route::QueueOnly) {
        if (!events.is_closed()) (co_await events.send(std::move(event))).ignore();
        co_return;
    }
    // The queue gets a copy because emit still needs the event. A full queue therefore delays emit
    // too. The result of the send is ignored, so a queue that closes during the wait does not fail
    // the run.
    if (!events.is_closed()) (co_await events.send(event)).ignore();
    agent.emit(std::move(event));
}

bool RunState::report_now(AgentEvent& event, Route route, bool cancelled) {
    // Tested before `cancelled`, because emitting does not use the queue and works in a cancelled
    // coroutine as well.
    if (route == Route::EmitOnly) {
        agent.emit(std::move(event));
        return true;
    }
    if (cancelled) return false;
    // A closed queue takes nothing, as report() skips it; only a full one has to wait.
    auto full = [](const platform::runtime::Result<void>& queued) {
        return !queued.has_value() && queued.error().kind == platform::runtime::ErrorKind::Full;
    };
    if (route == Route::QueueOnly) return !full(events.try_send(std::move(event)));
    // Offers a copy, so that on a full queue the caller still has the event to pass to report().
    // Nothing has been emitted by then, so the retry does not emit it twice.
    AgentEvent queued = event;
    if (full(events.try_send(std::move(queued)))) return false;
    agent.emit(std::move(event));
    return true;
}

double RunState::total_cost() const {
    return agent.usage_totals->with([](const quarle_types::Usage& u) { return u.cost.value_or(0.0); });
}

std::size_t RunState::history_size() const {
    return agent.history->with([](const std::vector<Message>& h) { return h.size(); });
}

void RunState::append_history(Message message) {
    agent.history->with([&](std::vector<Message>& h) { h.push_back(std::move(message)); });
}

}  // namespace detail
}  // namespace quarle_agent
