// One foreground helper's life: a slot, a read-only child agent, the wrap-up when it ran out
// of turns or wrote nothing, the fallback summary, the cost and the one end event.
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent_core/helper_tool/helper_tool.hpp"
#include "platform/text/utf8.hpp"
#include "quarle_agent/delegate.hpp"

namespace agent_core::helper_tool {

namespace text = platform::text;
namespace events = agent_types::events;

namespace {

// The tools a helper may keep, whatever its kind: run_one drops a tool whose name is not here.
constexpr std::string_view kReadOnly[] = {"read_file", "list_dir", "grep", "glob", "repo_map", "symbol_search"};
// Wins over kReadOnly: a name in both lists is still dropped.
constexpr std::string_view kNever[] = {"delegate", "ask_user", "AskUserQuestion", "clarify", "memory", "memory_write",
                                       "send_message"};

bool listed(std::string_view name, std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

struct KindTexts {
    std::string role;
    std::string_view wrap_up;
};

// Only Plan has texts of its own; Explore and General share the explore ones. The role ends the
// system prompt, and wrap_up ends the prompt of the last turn, which has no tools.
KindTexts texts_of(HelperKind kind) {
    if (kind == HelperKind::Plan)
        return {"ROLE: plan. You are read-only: you can search and read files, nothing else. Investigate, then answer "
                "with an implementation plan only: ordered steps, the files each step touches (file:line where known), "
                "risks and how to verify. At most 500 words; do not write the code itself.",
                "You are out of steps. Using only what you have already seen, write the plan now (\u2264500 words: "
                "ordered steps, the files each touches, risks; say what you could not check)."};
    return {"ROLE: explore. You are read-only: you can search and read files, nothing else. Answer in at most 400 "
            "words with file:line references; do not paste large code.",
            "You are out of steps. Using only what you have already seen, write your findings now (\u2264400 words, "
            "file:line references, say what you could not check)."};
}

// A total of 0 is read as not reported: with total 0, input 100 and output 20 this gives 120.
std::uint64_t tokens_of(const quarle_types::Usage& u) {
    return u.total_tokens != 0 ? u.total_tokens : u.input_tokens + u.output_tokens;
}

// Stops at 0, because unsigned subtraction would wrap: minus(5, 8) is 0, not a huge number.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Runs the relay beside the child and hands back its Steps once the queue is closed.
class Relay {
public:
    // Without an event sender no task is started and live_ stays false, so finish returns empty
    // Steps instead of waiting for a value that never comes. The task captures copies, so it does
    // not refer back to the Relay or to inner.
    Relay(const boost::asio::any_io_executor& executor, const Inner& inner, const Uuid& id) {
        if (!inner.events) return;
        auto task = [queue = queue_, events = *inner.events, run_id = inner.run_id, id,
                     done = done_]() mutable -> boost::asio::awaitable<void> {
            auto steps = co_await forward_steps(queue, events, run_id, id);
            auto handed = co_await done.send(std::move(steps));
            handed.ignore();
        };
        platform::runtime::spawn(executor, std::move(task), "helper steps");
        live_ = true;
    }
    quarle_agent::EventCallback callback() { return relay_step(queue_); }
    // Call this once, after the child has ended. Closing the queue comes first because
    // forward_steps returns only when the queue is closed and drained; without it the wait below
    // would not end.
    boost::asio::awaitable<Steps> finish() {
        queue_.close();
        if (!live_) co_return Steps{};
        auto steps = co_await done_.receive();
        co_return steps.has_value() ? std::move(*steps) : Steps{};
    }

private:
    StepQueue queue_;
    platform::runtime::Channel<Steps> done_{1};
    bool live_ = false;
};

}  // namespace

std::string wrap_up_prompt(std::string_view question, const Steps& steps, std::string_view instruction) {
    std::string collected;
    // Walks back from the newest record and stops at the first block that would take the text past
    // 30000 bytes, so the oldest calls are left out. Inserting at the front keeps the calls in
    // order, and i + 1 keeps their original numbers, so the list may begin at [23].
    for (std::size_t i = steps.records.size(); i-- > 0;) {
        const auto& r = steps.records[i];
        std::string block = fmt::format("[{}] {} {}{}\n{}\n\n", i + 1, r.tool, r.summary, r.error ? " (error)" : "",
                                        clip(text::trim(r.preview), 1200));
        if (collected.size() + block.size() > 30000) break;
        collected.insert(0, block);
    }
    return fmt::format("Question: {}\n\nWhat you looked at so far (tool calls and their output, possibly shortened):\n\n{}{}",
                       question, collected, instruction);
}

std::string fallback_summary(const Steps& steps, bool ran_out) {
    std::string out = fmt::format("The helper {}. This is what it looked at, from its own tool calls:\n",
                                  ran_out ? "ran out of steps" : "ended without writing an answer");
    const std::size_t listed_count = std::min<std::size_t>(steps.records.size(), 24);
    for (std::size_t i = 0; i < listed_count; ++i) {
        const auto& r = steps.records[i];
        out += fmt::format("\n{}. {} {}{}\n{}\n", i + 1, r.tool, r.summary, r.error ? " (error)" : "",
                           clip(text::trim(r.preview), 360));
    }
    // The total also counts calls that have no record: of 70 calls, 60 are recorded, 24 listed and
    // 46 reported as more.
    if (steps.total > listed_count)
        out += fmt::format("\n\u2026 and {} more tool call(s) not listed.\n", steps.total - listed_count);
    return out;
}

boost::asio::awaitable<void> Inner::send(agent_types::AgentEvent event) {
    if (!events) co_return;
    auto sent = co_await events->send(std::move(event));
    sent.ignore();  // a closed queue drops it; the helper's outcome stands
}

void Inner::append_notices(std::string& out) const {
    if (background && background->manager) background->manager->notices()->append(run_id, out);
}

// Sends only the difference, so tokens the relay already reported are not counted twice: input
// 1000 with 800 sent gives 200. When nothing is left, no event goes out.
boost::asio::awaitable<void> Inner::report_cost(const quarle_types::Usage& usage, const quarle_adapter::UsageTotals& sent) {
    // What the relay has not sent yet (a provider that reports no per-reply cost events).
    const std::uint64_t input = minus(usage.input_tokens, sent.input);
    const std::uint64_t output = minus(usage.output_tokens, sent.output);
    const double dollars = usage.cost.value_or(0) - sent.cost;
    const std::uint64_t micros = usage.cost ? quarle_adapter::usd_micros(dollars) : 0;
    if (input + output == 0 && micros == 0) co_return;
    events::CostUpdate update{quarle_adapter::saturate_u32(input), quarle_adapter::saturate_u32(output), 0, 0, micros,
                              std::nullopt};
    agent_types::AgentEvent event(update);
    co_await send(std::move(event));
}

std::string Inner::bound(const Uuid& id, std::string_view answer) {
    if (budget) return budget->bound_text(fmt::format("helper-{}", id.to_string()), answer, 1500);
    // Without a budget, an answer of up to 6000 characters passes whole. A longer one keeps its
    // first 1800 and last 3600: of 7000 characters, the middle 1600 go.
    if (text::char_count(answer) <= 6000) return std::string(answer);
    return fmt::format("{}\n[\u2026 the middle of the answer was omitted]\n{}", text::take_chars(answer, 1800),
                       text::last_chars(answer, 3600));
}

boost::asio::awaitable<Finished> Inner::announce_end(Finished finished) {
    // Shortened before the copy below, so the event and the returned Finished carry the same text.
    finished.text = bound(finished.id, finished.text);
    events::SubagentComplete end;
    end.subagent_id = finished.id;
    end.result = finished.text;
    end.ended_at = now_ms();
    end.ok = finished.ok;
    end.reason = finished.reason;
    if (finished.tokens != 0) end.tokens_used = finished.tokens;
    if (finished.turns != 0) end.turns = finished.turns;
    if (finished.steps_total != 0) end.steps_total = finished.steps_total;
    agent_types::AgentEvent event(std::move(end));
    co_await send(std::move(event));
    co_return finished;
}

boost::asio::awaitable<Finished> Inner::run_one(std::shared_ptr<Inner> inner, Task task, std::string working_dir, Uuid id,
                                                platform::runtime::CancellationToken parent) {
    // Stopped through its token only, so that a stopped helper still ends and says so.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    Finished out;
    out.id = id;
    // A blank description counts as none, and the goal becomes the title.
    out.title = text::trim(task.description.value_or("")).empty() ? task.goal : *task.description;
    const auto texts = texts_of(task.kind);

    const platform::runtime::CancellationToken token = parent.child();
    std::optional<HelperCancels::Registered> registered;
    // Registered before the wait for a slot, so a waiting helper can be stopped too. The entry
    // goes when this coroutine ends, after the end event.
    if (inner->cancels) registered.emplace(inner->cancels->add(inner->run_id, id, token));
    const auto finish = [&](std::string text, std::optional<std::string> reason, bool ok) {
        out.text = std::move(text);
        out.reason = std::move(reason);
        out.ok = ok;
    };

    // The permit lives as long as the coroutine, so the slot is held through the wrap-up and the
    // end event.
    auto permit = co_await inner->slots.acquire(1, token);
    if (!permit.has_value() || token.is_cancelled()) {
        permit.ignore();
        finish("The helper was stopped before it started.", "stopped", false);
        co_return co_await inner->announce_end(std::move(out));
    }

    std::vector<std::unique_ptr<quarle_tools::Tool>> tools;
    if (inner->make_tools)
        for (auto& tool : inner->make_tools()) {
            const std::string name = tool->name();
            if (listed(name, kReadOnly) && !listed(name, kNever)) tools.push_back(std::move(tool));
        }
    quarle_agent::delegate::DelegateTask delegated{task.goal, task.context, std::nullopt};
    if (!working_dir.empty()) delegated.workspace = working_dir;
    const std::string system_prompt = quarle_agent::delegate::build_child_system_prompt(delegated) + "\n\n" + texts.role;

    // Used for the child and again for the wrap-up, so both get the same system prompt, model and
    // token. It captures locals by reference and must not outlive this coroutine.
    const auto build = [&](std::vector<std::unique_ptr<quarle_tools::Tool>> with, std::uint32_t turns,
                           quarle_agent::EventCallback callback) {
        quarle_agent::AgentBuilder builder;
        builder.provider = inner->make_provider ? inner->make_provider() : nullptr;
        builder.system_prompt = system_prompt;
        builder.max_turns = turns;
        builder.working_dir = working_dir;
        if (!inner->model.empty()) builder.model = inner->model;
        return std::move(builder).tools(std::move(with)).cancel_token(token).on_event(std::move(callback)).build();
    };

    const auto executor = co_await boost::asio::this_coro::executor;
    Relay relay(executor, *inner, id);
    auto child = build(std::move(tools), inner->caps.max_turns, relay.callback());
    // The relay must be finished on this path too, or its task would go on waiting on an open
    // queue.
    if (!child.has_value()) {
        (co_await relay.finish()).records.clear();
        finish(fmt::format("The helper could not start: {}", child.error().display()), "failed", false);
        co_return co_await inner->announce_end(std::move(out));
    }
    auto ran = co_await (*child)->run(task.goal);
    const bool ran_ok = ran.has_value();  // checked at once: the frame may end at any later wait
    // The child goes before the queue is closed, and the relay is finished before the branches
    // below, so step events are sent ahead of the end event.
    child.value().reset();
    Steps steps = co_await relay.finish();
    out.steps_total = steps.total;

    // Tested before ran_ok: a stopped run that came back as an error is reported as stopped, not
    // failed.
    if (token.is_cancelled()) {
        finish("The helper was stopped before it finished.", "stopped", false);
        co_return co_await inner->announce_end(std::move(out));
    }
    if (!ran_ok) {
        finish(fmt::format("The helper failed: {}", ran.error().display()), "failed", false);
        co_return co_await inner->announce_end(std::move(out));
    }
    const quarle_agent::AgentOutput& output = *ran;
    // With max_turns 20, a count of 21 means out of steps and is reported as 20 turns, while 20 is
    // a normal end.
    const bool ran_out = output.turns > inner->caps.max_turns;
    out.turns = std::min(output.turns, inner->caps.max_turns);
    out.tokens = tokens_of(output.usage);
    co_await inner->report_cost(output.usage, steps.forwarded);
    std::string answer(text::trim(output.text()));
    // Text from a run that ran out is not taken as the answer; the helper goes on to the wrap-up.
    if (!answer.empty() && !ran_out) {
        finish(std::move(answer), std::nullopt, true);
        co_return co_await inner->announce_end(std::move(out));
    }

    // The wrap-up: one turn without tools; its cost is relayed like the child's.
    std::optional<std::string> wrapped;
    {
        // A relay of its own: the first queue is closed, and the forwarded figures must start at
        // zero to match the usage of this second run.
        Relay wrap_relay(executor, *inner, id);
        auto wrap = build({}, 1, wrap_relay.callback());
        if (wrap.has_value()) {
            auto said = co_await (*wrap)->run(wrap_up_prompt(task.goal, steps, texts.wrap_up));
            const bool said_ok = said.has_value();
            wrap.value().reset();
            const Steps wrap_steps = co_await wrap_relay.finish();
            // A failed or empty wrap-up does not fail the helper by itself: wrapped stays unset,
            // and the branches below decide from the records of the main run.
            if (said_ok && !token.is_cancelled()) {
                std::string t(text::trim(said->text()));
                if (!t.empty()) {
                    wrapped = std::move(t);
                    out.tokens += tokens_of(said->usage);
                    co_await inner->report_cost(said->usage, wrap_steps.forwarded);
                }
            }
        } else {
            (co_await wrap_relay.finish()).records.clear();
        }
    }
    if (token.is_cancelled()) {
        finish("The helper was stopped before it finished.", "stopped", false);
        // Zeroed so that announce_end leaves both out, as it does for a helper stopped in its main
        // run; steps_total stays.
        out.tokens = out.turns = 0;
    } else if (wrapped) {
        finish(std::move(*wrapped), std::nullopt, true);
    } else if (!steps.records.empty()) {
        // Counts as ok, with the reason "partial" to tell the list of tool calls from a written
        // answer.
        finish(fallback_summary(steps, ran_out), "partial", true);
    } else {
        finish("The helper made no tool calls and wrote no answer.", "failed", false);
    }
    co_return co_await inner->announce_end(std::move(out));
}

}  // namespace agent_core::helper_tool
