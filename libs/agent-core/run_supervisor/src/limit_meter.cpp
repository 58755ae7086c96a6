/*
 * Meters a run's tool calls, cost and tokens from its event stream and decides when a limit is
 * reached. observe() takes the events in stream order and returns a kind only for the one that
 * crosses; admit() answers later, by call id, whether a call may run. The two share the fired
 * kind, which is set once and stays, and the id sets that link a start to its later question.
 * progress_text() and wrap_up_request() turn what was gathered into a closing request. There is no
 * lock here: forward_events() holds the SharedMeter mutex around its calls.
 */
#include "agent_core/run_supervisor/limit_meter.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/text/utf8.hpp"

namespace agent_core::run_supervisor {
namespace {

using agent_types::AgentEvent;
namespace events = agent_types::events;

// Tests by subtraction, because a + b could wrap: max - 1 plus 7 would come out as 5 and slip
// under a limit.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool set_and_nonzero(const std::optional<std::uint64_t>& v) { return v && *v != 0; }

// The end of `text` from the first character boundary at or after size - keep.
std::string_view keep_end(std::string_view text, std::size_t keep) {
    if (text.size() <= keep) return text;
    // Cannot underflow after the return above. Skipping continuation bytes only shortens the
    // result.
    std::size_t cut = text.size() - keep;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    return text.substr(cut);
}

}  // namespace

std::string_view to_string(LimitKind kind) {
    // Indexed by the enumerator's value, so the order must follow LimitKind and a new kind needs a
    // name here.
    static constexpr std::array<std::string_view, 3> kNames{"cost", "steps", "time"};
    return kNames[static_cast<std::size_t>(kind)];
}

bool has_limits(const std::optional<agent_types::RunLimits>& limits) {
    if (!limits) return false;
    return set_and_nonzero(limits->max_usd_micros) || (limits->max_steps && *limits->max_steps != 0) ||
           set_and_nonzero(limits->max_secs);
}

std::optional<LimitKind> LimitMeter::observe(const AgentEvent& event) {
    if (const auto* delta = event.get_if<events::TextDelta>()) {
        text_tail_ += delta->text;
        // Cutting well below the trigger size spares a copy on each delta. keep_end() returns a
        // view into text_tail_, hence the new string before the assignment.
        if (text_tail_.size() > kTailHigh) text_tail_ = std::string(keep_end(text_tail_, kTailKeep));
        return std::nullopt;
    }
    // A helper sub-agent's tool call is a step of the run that started it.
    const auto* helper_step = event.get_if<events::SubagentStep>();
    const auto* start = event.get_if<events::ToolStart>();
    if (start != nullptr || (helper_step != nullptr && helper_step->status == "running")) {
        std::optional<LimitKind> crossed;
        // Checked before counting: with a maximum of 2, the third start finds steps_ at 2 and
        // fires.
        if (!fired_ && limits_.max_steps && *limits_.max_steps != 0 && steps_ >= *limits_.max_steps) {
            fired_ = LimitKind::Steps;
            crossed = LimitKind::Steps;
        }
        if (fired_) {
            if (refused_ < std::numeric_limits<std::uint32_t>::max()) ++refused_;
            // Only a direct start has an id to refuse; a helper's step is just counted.
            if (start) refused_ids_.insert(start->tool_call_id);
            return crossed;
        }
        if (steps_ < std::numeric_limits<std::uint32_t>::max()) ++steps_;
        if (start) unadmitted_.insert(start->tool_call_id);
        if (tool_names_.size() < kMaxToolNames) tool_names_.push_back(start ? start->name : helper_step->tool);
        return std::nullopt;
    }
    if (const auto* cost = event.get_if<events::CostUpdate>()) {
        cost_usd_micros_ = add_saturating(cost_usd_micros_, cost->cost_usd_micros);
        tokens_ = add_saturating(tokens_, std::uint64_t{cost->tokens_prompt} + cost->tokens_completion);
        // Reaching the limit exactly fires. The cost above is added even after a limit fired, so
        // the total stays complete.
        if (set_and_nonzero(limits_.max_usd_micros) && cost_usd_micros_ >= *limits_.max_usd_micros && !fired_) {
            fired_ = LimitKind::Cost;
            return LimitKind::Cost;
        }
    }
    return std::nullopt;
}

bool LimitMeter::admit(std::string_view call_id) {
    if (refused_ids_.contains(call_id)) return false;
    const auto seen = unadmitted_.find(call_id);
    const bool counted = seen != unadmitted_.end();
    // Each question uses up the id, so one start is taken back from steps_ at most once.
    if (counted) unadmitted_.erase(seen);
    if (!fired_) return true;
    // Within the step limit a call that started before it was reached still runs.
    if (*fired_ == LimitKind::Steps && counted) return true;
    // The call was counted when it started but will not run, so it moves from steps_ to refused_.
    // An id that was never observed changes neither count.
    if (counted) {
        --steps_;
        if (refused_ < std::numeric_limits<std::uint32_t>::max()) ++refused_;
    }
    refused_ids_.emplace(call_id);
    return false;
}

void LimitMeter::stop_at(LimitKind kind) {
    // The first kind wins, so a deadline passing after a cost crossing does not change the reason.
    if (!fired_) fired_ = kind;
}

std::string LimitMeter::progress_text() const {
    std::string out;
    const std::string_view tail = platform::text::trim(text_tail_);
    if (!tail.empty()) {
        // Cut again, as text_tail_ may have grown up to kTailHigh since its last trim.
        out += keep_end(tail, kTailKeep);
        out += "\n\n";
    }
    out += fmt::format("(Work so far: {} tool calls", steps_);
    if (!tool_names_.empty()) out += fmt::format(", starting with {}", fmt::join(tool_names_, ", "));
    if (refused_ != 0) out += fmt::format("; {} more refused at the limit", refused_);
    out += ".)";
    return out;
}

agent_types::RunRequest LimitMeter::wrap_up_request(const agent_types::RunRequest& request) const {
    // Starts from a full copy: a field not reset below, such as run_id, is carried over.
    agent_types::RunRequest wrap = request;
    wrap.limits.reset();
    wrap.mode = agent_types::RunMode::Chat;
    wrap.plan_context.reset();
    wrap.invoked_skill.reset();
    wrap.invoked_command.reset();
    wrap.attachments.clear();
    wrap.enable_subagents = false;
    wrap.allow_user_questions = false;
    // The original prompt moves into the history, followed by the progress as its answer, because
    // the prompt field is replaced below.
    wrap.history.push_back({"user", request.prompt});
    wrap.history.push_back({"assistant", progress_text()});
    wrap.prompt = std::string(kWrapUpPrompt);
    return wrap;
}

}  // namespace agent_core::run_supervisor
