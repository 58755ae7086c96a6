#pragma once
// RequestBudget: how many more model requests one turn of a run may send. A run starts without
// a bound. When a limit stops a run, its supervisor bounds the run's budget to none and gives
// the wrap-up turn a budget of its own with one request. Whatever sends a run's model requests
// (the built-in engine's provider, the Codex model shim, the Claude Agent model relay) takes
// one per request (take_request) and refuses the request when none is left, whatever the
// engine would do next; the refusal action (set by the supervisor) then ends the engine's
// turn. Before a request is taken, the supervisor's settle step waits until every event the
// run sent so far has been metered, so that the reply which crossed a limit has closed the
// budget before the next request is counted. Any thread.
//
// The same budget holds the turn's tool calls to the run's limits: an engine that is about to run
// a tool call it announced with "tool_start" asks may_run_tool first, which settles the run's
// events and then asks the supervisor's tool check (the limit meter) whether the call may run.
// Past a limit, and in the wrap-up turn, no call may. A budget counted from its start is the
// wrap-up's: its turn is sent without tools (answer_only).
//
// RequestBudgets holds the budgets of the supervised runs by run id: the supervisor sets a
// run's before each of its turns, and an engine reads it once as a turn starts, so a stopped
// turn that lingers keeps the budget it started with.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/crypto/uuid.hpp"

namespace agent_core::engine {

// What a refused model request is answered with.
inline constexpr std::string_view kRequestRefused =
    "The run has reached its limit, so no further model requests are sent for it.";
// What a tool call refused at the limit reports.
inline constexpr std::string_view kToolRefused = "The run has reached its limit, so this tool call was not run.";

class RequestBudget {
public:
    RequestBudget() = default;  // no bound
    explicit RequestBudget(std::uint32_t requests) : left_(requests) {}
    RequestBudget(const RequestBudget&) = delete;
    RequestBudget& operator=(const RequestBudget&) = delete;

    // From now on, at most `requests` more.
    void limit(std::uint32_t requests);
    bool bounded() const;
    // Called, outside the budget's lock, for every refused request.
    void on_refusal(std::function<void()> action);
    // `step(done)` calls `done` once the run's events so far are metered.
    void on_settle(std::function<void(std::function<void()>)> step);

    // `check(call_id)` says whether a tool call whose start was metered may run.
    void on_tool_check(std::function<bool(std::string_view)> check);
    // The tool check's answer; without one, a call may run while the budget is unbounded.
    bool tool_allowed(std::string_view call_id) const;

    // Calls `done` once the run's events so far are metered (at once without a settle step).
    void settle(std::function<void()> done) const;
    // Takes one request: true when it may be sent; false when none is left (the refusal action
    // has run then).
    bool take();

private:
    mutable std::mutex mutex_;
    std::optional<std::uint32_t> left_;
    std::function<void()> refused_;
    std::function<void(std::function<void()>)> settle_;
    std::function<bool(std::string_view)> tool_check_;
};

// Ends once the run's events so far are metered (at once without a budget or a settle step).
boost::asio::awaitable<void> settled(std::shared_ptr<RequestBudget> budget);
// Settles, then takes one request: true when it may be sent. Always true without a budget.
boost::asio::awaitable<bool> take_request(std::shared_ptr<RequestBudget> budget);

// Settles, then asks whether the announced tool call `call_id` may run. Always true without a budget.
boost::asio::awaitable<bool> may_run_tool(std::shared_ptr<RequestBudget> budget, std::string call_id);
// Whether a turn with this budget is the one that closes a run stopped at its limit (counted from
// its start): it answers in words and is offered no tools.
bool answer_only(const std::shared_ptr<RequestBudget>& budget);

class RequestBudgets {
public:
    // The program's, which the run manager and the engines share.
    static RequestBudgets& program();

    void set(const platform::crypto::Uuid& run_id, std::shared_ptr<RequestBudget> budget);
    // The run's current budget; none for a run without limits.
    std::shared_ptr<RequestBudget> get(const platform::crypto::Uuid& run_id) const;
    void forget(const platform::crypto::Uuid& run_id);

private:
    mutable std::mutex mutex_;
    std::map<platform::crypto::Uuid, std::shared_ptr<RequestBudget>> budgets_;
};

}  // namespace agent_core::engine
