/*
 * Limits how many model requests a run may make and keeps the budgets by run id. take_request and
 * may_run_tool first await settled, then ask the budget, so the settle step has reported done
 * before the decision is made. One mutex guards a budget's count and callbacks; the callbacks are
 * copied under it and called after it is released. A null budget allows everything.
 */
#include "agent_core/engine/request_budget.hpp"

#include <variant>

#include "platform/runtime/oneshot.hpp"

namespace agent_core::engine {

void RequestBudget::limit(std::uint32_t requests) {
    std::lock_guard lock(mutex_);
    left_ = requests;
}

// True for a spent budget as well: a left_ of 0 is still a limit, and only an empty left_ means
// none.
bool RequestBudget::bounded() const {
    std::lock_guard lock(mutex_);
    return left_.has_value();
}

void RequestBudget::on_refusal(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    refused_ = std::move(action);
}

void RequestBudget::on_settle(std::function<void(std::function<void()>)> step) {
    std::lock_guard lock(mutex_);
    settle_ = std::move(step);
}

void RequestBudget::on_tool_check(std::function<bool(std::string_view)> check) {
    std::lock_guard lock(mutex_);
    tool_check_ = std::move(check);
}

bool RequestBudget::tool_allowed(std::string_view call_id) const {
    std::function<bool(std::string_view)> check;
    {
        std::lock_guard lock(mutex_);
        // Without a check, tools run only while no limit is set.
        if (!tool_check_) return !left_.has_value();
        // The copy lets the check run unlocked, so it may call this budget again without blocking
        // on its lock.
        check = tool_check_;
    }
    return check(call_id);
}

// A step that is set must call done itself, or the coroutine waiting in settled gets no signal
// from it.
void RequestBudget::settle(std::function<void()> done) const {
    std::function<void(std::function<void()>)> step;
    {
        std::lock_guard lock(mutex_);
        step = settle_;
    }
    if (step) step(std::move(done));
    else done();
}

bool RequestBudget::take() {
    std::function<void()> refused;
    {
        std::lock_guard lock(mutex_);
        // After limit(2) two calls return true; the third returns false and runs the refusal
        // action, as does each later one until the limit is set anew.
        if (!left_) return true;
        if (*left_ > 0) {
            --*left_;
            return true;
        }
        refused = refused_;
    }
    if (refused) refused();
    return false;
}

boost::asio::awaitable<void> settled(std::shared_ptr<RequestBudget> budget) {
    if (!budget) co_return;
    using Settled = platform::runtime::Oneshot<std::monostate>;
    auto [done, metered] = Settled::create();
    // std::function needs a copyable callable, so the lambda holds the sender through a shared
    // pointer.
    auto sender = std::make_shared<Settled::Sender>(std::move(done));
    budget->settle([sender] { sender->send(std::monostate{}).ignore(); });
    (co_await metered.receive()).ignore();
}

boost::asio::awaitable<bool> take_request(std::shared_ptr<RequestBudget> budget) {
    if (!budget) co_return true;
    co_await settled(budget);
    co_return budget->take();
}

boost::asio::awaitable<bool> may_run_tool(std::shared_ptr<RequestBudget> budget, std::string call_id) {
    if (!budget) co_return true;
    co_await settled(budget);
    co_return budget->tool_allowed(call_id);
}

// True as soon as a limit exists, even with requests left.
bool answer_only(const std::shared_ptr<RequestBudget>& budget) { return budget && budget->bounded(); }

RequestBudgets& RequestBudgets::program() {
    static RequestBudgets budgets;
    return budgets;
}

void RequestBudgets::set(const platform::crypto::Uuid& run_id, std::shared_ptr<RequestBudget> budget) {
    std::lock_guard lock(mutex_);
    budgets_.insert_or_assign(run_id, std::move(budget));
}

// The caller shares ownership, so a budget in use outlives forget. An unknown run gives null,
// which the coroutines above read as no limit.
std::shared_ptr<RequestBudget> RequestBudgets::get(const platform::crypto::Uuid& run_id) const {
    std::lock_guard lock(mutex_);
    const auto it = budgets_.find(run_id);
    return it != budgets_.end() ? it->second : nullptr;
}

void RequestBudgets::forget(const platform::crypto::Uuid& run_id) {
    std::lock_guard lock(mutex_);
    budgets_.erase(run_id);
}

}  // namespace agent_core::engine
