#include "quarle_tools/cost_tracker.hpp"

#include "quarle_tools/estimate_cost.hpp"

namespace quarle_tools {

void CostTracker::add_with_model(const quarle_types::Usage& usage, std::string_view model) {
    double cost = usage.cost && *usage.cost != 0.0 ? *usage.cost
                                                   : estimate_cost(model, usage.input_tokens, usage.output_tokens);
    std::lock_guard lock(mutex_);
    usage_.input_tokens += usage.input_tokens;
    usage_.output_tokens += usage.output_tokens;
    usage_.total_tokens = usage_.input_tokens + usage_.output_tokens;
    usage_.cost = usage_.cost.value_or(0.0) + cost;
}

quarle_types::Usage CostTracker::totals() const {
    std::lock_guard lock(mutex_);
    return usage_;
}

}  // namespace quarle_tools
