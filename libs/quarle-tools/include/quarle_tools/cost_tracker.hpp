#pragma once
// The run's priced usage: tokens and US dollars summed over every model reply. Shared by the
// agent's tasks; each update happens under the tracker's mutex, so none is lost.

#include <mutex>
#include <string_view>

#include "quarle_types/message.hpp"

namespace quarle_tools {

// What one model reply cost.
struct ReplyCost {
    double dollars = 0;
    bool estimated = false;  // the reply reported no cost: this is the model's list price
};

// The cost the reply reports when that is present and not 0.0, else the list price of `model`.
ReplyCost reply_cost(const quarle_types::Usage& usage, std::string_view model) noexcept;

class CostTracker {
public:
    // Adds the reply's tokens and its cost: the cost it reports when that is present and not
    // 0.0, else the list price of `model`.
    void add_with_model(const quarle_types::Usage& usage, std::string_view model);
    // Adds the reply's tokens and `dollars` as its cost.
    void add(const quarle_types::Usage& usage, double dollars);

    // A copy of the totals (cost absent until the first addition).
    quarle_types::Usage totals() const;

private:
    mutable std::mutex mutex_;
    quarle_types::Usage usage_;
};

}  // namespace quarle_tools
