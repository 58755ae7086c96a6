#pragma once
// LimitMeter: what a supervised run has spent so far (cost, steps, answer text, tool names),
// read from the run's events, and the one limit signal it gives when a limit of the request is
// crossed. Not thread-safe: the run manager and the forwarder share it behind a mutex
// (SharedMeter).

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent_types/events.hpp"
#include "agent_types/requests.hpp"

namespace agent_core::run_supervisor {

enum class LimitKind : std::uint8_t { Cost, Steps, Time };
// "cost", "steps", "time": the "kind" of a limit_reached event.
std::string_view to_string(LimitKind kind);

// What the wrap-up turn asks of the model once a limit stopped the run.
inline constexpr std::string_view kWrapUpPrompt =
    "Your cost, step or time allowance for this task is used up, so it has been stopped part-way. Do not use any "
    "tools. In at most 200 words say what you finished, what is still undone, and what the reviewer should check "
    "first. The files you changed are kept for review.";

class LimitMeter {
public:
    // The tail is cut once it passes kTailHigh bytes, down to at most kTailKeep.
    static constexpr std::size_t kTailHigh = 12000;
    static constexpr std::size_t kTailKeep = 6000;
    static constexpr std::size_t kMaxToolNames = 40;

    explicit LimitMeter(agent_types::RunLimits limits) : limits_(limits) {}

    // Meters one event; the kind when this event crossed a limit, at most once per run. A tool
    // call that starts once a limit was reached, or whose start crosses the step limit, is
    // refused: it is counted apart from the steps, and admit() keeps it from running.
    std::optional<LimitKind> observe(const agent_types::AgentEvent& event);
    // Whether the tool call `call_id`, whose start this meter has seen, may run: not once it was
    // refused, and past a cost or time limit not at all (it then counts as refused, not as a
    // step). A call the meter never saw start may run only while no limit was reached.
    bool admit(std::string_view call_id);
    // The run was stopped at `kind` (the time limit, which no event crosses): from now on every
    // tool call is refused. Gives no signal; a limit already reached stays the one fired.
    void stop_at(LimitKind kind);

    // The request of the tool-free wrap-up turn: `request` in chat mode, without limits, plan,
    // skill, command, attachments, helpers or questions, its prompt and the progress so far
    // moved into the history, and kWrapUpPrompt as the prompt.
    agent_types::RunRequest wrap_up_request(const agent_types::RunRequest& request) const;
    // "{tail}\n\n(Work so far: N tool calls, starting with a, b; M more refused at the limit.)",
    // the refused part only when there were such calls.
    std::string progress_text() const;

    const std::string& text_tail() const { return text_tail_; }
    const std::vector<std::string>& tool_names() const { return tool_names_; }
    std::uint64_t cost_usd_micros() const { return cost_usd_micros_; }
    std::uint64_t tokens() const { return tokens_; }
    // The tool calls that were let run, and those refused at the limit.
    std::uint32_t steps() const { return steps_; }
    std::uint32_t refused() const { return refused_; }
    bool fired() const { return fired_.has_value(); }
    // The limit the meter signalled, once it has.
    std::optional<LimitKind> fired_kind() const { return fired_; }

private:
    agent_types::RunLimits limits_;
    std::string text_tail_;
    std::vector<std::string> tool_names_;
    std::uint64_t cost_usd_micros_ = 0;
    std::uint64_t tokens_ = 0;
    std::uint32_t steps_ = 0;
    std::uint32_t refused_ = 0;
    std::optional<LimitKind> fired_;
    // Calls counted as steps whose engine has not asked admit() yet, and refused calls.
    std::set<std::string, std::less<>> unadmitted_;
    std::set<std::string, std::less<>> refused_ids_;
};

// The meter of one run as the manager and the forwarder share it.
struct SharedMeter {
    explicit SharedMeter(agent_types::RunLimits limits) : meter(limits) {}
    std::mutex mutex;
    LimitMeter meter;
};

// Whether `limits` asks for supervision: some limit present with a value other than 0.
bool has_limits(const std::optional<agent_types::RunLimits>& limits);

}  // namespace agent_core::run_supervisor
