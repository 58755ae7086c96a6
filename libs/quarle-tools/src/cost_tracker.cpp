/*
 * Prices one reply and folds it into the running totals. The pricing runs before the lock is
 * taken, and add locks the mutex itself, so a caller already holding it would deadlock.
 */
#include "quarle_tools/cost_tracker.hpp"

#include "quarle_tools/estimate_cost.hpp"

namespace quarle_tools {

ReplyCost reply_cost(const quarle_types::Usage& usage, std::string_view model) noexcept {
    if (usage.cost && *usage.cost != 0.0) return {*usage.cost, false};
    return {estimate_cost(model, usage.input_tokens, usage.output_tokens), true};
}

void CostTracker::add_with_model(const quarle_types::Usage& usage, std::string_view model) {
    add(usage, reply_cost(usage, model).dollars);
}

void CostTracker::add(const quarle_types::Usage& usage, double dollars) {
    std::lock_guard lock(mutex_);
    usage_.input_tokens += usage.input_tokens;
    usage_.output_tokens += usage.output_tokens;
    // Recomputed from the two sums, so a reply's own total_tokens is ignored.
    usage_.total_tokens = usage_.input_tokens + usage_.output_tokens;
    usage_.cost = usage_.cost.value_or(0.0) + dollars;
}

quarle_types::Usage CostTracker::totals() const {
    std::lock_guard lock(mutex_);
    return usage_;
}

}  // namespace quarle_tools
