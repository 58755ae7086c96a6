/*
 * Runs the hooks strictly one after another, so a later hook is not even started until the earlier
 * ones have answered Continue.
 */
#include "quarle_hooks/hooks.hpp"

#include <algorithm>

namespace quarle_hooks {

// Taken by value so that the coroutine owns both across its suspensions.
boost::asio::awaitable<HookAction> run_hooks(std::vector<std::shared_ptr<Hook>> hooks, HookContext context) {
    for (const auto& hook : hooks) {
        auto events = hook->events();
        if (std::find(events.begin(), events.end(), context.event) == events.end()) continue;
        HookAction answer = co_await hook->on_event(context);
        if (!std::holds_alternative<action::Continue>(answer)) co_return answer;
    }
    co_return action::Continue{};
}

}  // namespace quarle_hooks
