/*
 * Turns a model name and two token counts into dollars, scanning a fixed price table from the top
 * and scaling the chosen row's rates.
 */
#include "quarle_tools/estimate_cost.hpp"

namespace quarle_tools {
namespace {

// StartsWith keeps a short pattern from matching inside a longer name: "my-o1-model" misses the o1
// row and gets the default price.
enum class Test { Contains, StartsWith };

struct Row {
    Test test;
    std::string_view pattern;
    ModelPrice price;
};

// First match wins, so the more specific names come first.
constexpr Row kPrices[] = {
    {Test::Contains, "gpt-5.3", {2.0, 10.0}},
    {Test::Contains, "gpt-5", {2.0, 10.0}},
    {Test::Contains, "gpt-4o", {2.5, 10.0}},
    {Test::Contains, "gpt-4-turbo", {10.0, 30.0}},
    {Test::StartsWith, "o1", {15.0, 60.0}},
    {Test::StartsWith, "o3", {10.0, 40.0}},
    {Test::Contains, "opus", {15.0, 75.0}},
    {Test::Contains, "sonnet", {3.0, 15.0}},
    {Test::Contains, "haiku", {0.25, 1.25}},
    {Test::Contains, "gemini-2.0-flash", {0.075, 0.3}},
    {Test::Contains, "gemini", {1.25, 5.0}},
    {Test::Contains, "deepseek", {0.27, 1.1}},
    {Test::Contains, "mistral-large", {2.0, 6.0}},
    {Test::Contains, "llama", {0.0, 0.0}},
};

constexpr ModelPrice kDefaultPrice{2.0, 10.0};

}  // namespace

ModelPrice model_price(std::string_view model) noexcept {
    for (const Row& row : kPrices) {
        // Row order decides overlaps: "gemini-2.0-flash-lite" stops at 0.075 before the general
        // gemini row could give 1.25.
        bool hit = row.test == Test::Contains ? model.find(row.pattern) != std::string_view::npos
                                              : model.starts_with(row.pattern);
        if (hit) return row.price;
    }
    return kDefaultPrice;
}

double estimate_cost(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens) noexcept {
    ModelPrice p = model_price(model);
    // Converting to double first keeps counts under a million from dividing to 0: 2,000 in and 500
    // out at 3.0 and 15.0 give 0.006 + 0.0075 = 0.0135.
    return static_cast<double>(input_tokens) / 1'000'000.0 * p.input_per_million +
           static_cast<double>(output_tokens) / 1'000'000.0 * p.output_per_million;
}

}  // namespace quarle_tools
