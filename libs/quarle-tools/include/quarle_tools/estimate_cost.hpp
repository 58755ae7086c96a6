#pragma once
// List prices of the models the engine knows, for replies that report no cost of their own.

#include <cstdint>
#include <string_view>

namespace quarle_tools {

struct ModelPrice {
    double input_per_million = 0;   // US dollars per million input tokens
    double output_per_million = 0;  // US dollars per million output tokens
};

// The first matching row of the price table; unknown names are priced like gpt-5.
ModelPrice model_price(std::string_view model) noexcept;

// US dollars for the given token counts at the model's list price.
double estimate_cost(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens) noexcept;

}  // namespace quarle_tools
