/*
 * Checks by tables, without a server, which model names pass as GPT-5 or later, which reasoning
 * effort goes out for a requested one, and which options a request then carries. The last depends
 * on the vendor, the model name, the speed and the effort together, so the second test changes one
 * request step by step.
 */
#include "agent_core/quarle_adapter/options.hpp"

#include <gtest/gtest.h>

namespace agent_core::quarle_adapter {
namespace {

using engine::Vendor;
using Options = std::vector<std::pair<std::string, std::string>>;

TEST(ProviderOptions, Gpt5AndLaterByTheNumberAfterThePrefix) {
    // The number is read after trimming and without regard to case, and must fit 32 unsigned bits:
    // 4294967295 passes, while 99999999999 is refused rather than wrapped.
    const std::pair<const char*, bool> cases[] = {
        {"gpt-5", true},      {"GPT-5.1", true},   {" gpt-10-mini ", true}, {"gpt-4o", false},
        {"gpt-", false},      {"my-gpt-5", false}, {"gpt-99999999999", false}, {"gpt-4294967295", true},
    };
    for (const auto& [model, want] : cases) EXPECT_EQ(is_gpt5_plus(model), want) << model;
    // "Think harder" raises the level chosen beside it to high; "Default effort" sends none.
    struct Effort {
        std::optional<std::string> requested;
        bool thorough;
        std::optional<std::string> sent;
    };
    // An unknown spelling such as "Medium" sends nothing by itself, yet thorough still makes it
    // "high"; "xhigh" is never lowered.
    const Effort efforts[] = {
        {"xhigh", false, "xhigh"}, {"xhigh", true, "xhigh"}, {"high", false, "high"}, {"low", false, "low"},
        {"low", true, "high"},     {"medium", true, "high"}, {"Medium", true, "high"}, {"Medium", false, std::nullopt},
        {std::nullopt, false, std::nullopt}, {std::nullopt, true, "high"},
    };
    for (const Effort& e : efforts)
        EXPECT_EQ(chosen_reasoning_effort(e.requested, e.thorough), e.sent) << e.requested.value_or("(default)") << e.thorough;
}

TEST(ProviderOptions, OnlyOpenAiRunsGetThem) {
    agent_types::RunRequest request;
    request.model.model = "gpt-5";
    request.speed = " FAST ";
    EXPECT_EQ(provider_options(Vendor::OpenAI, request, true), (Options{{"service_tier", "priority"}}));
    EXPECT_EQ(provider_options(Vendor::OpenAI, request, false), (Options{{"service_tier", "priority"}}));
    EXPECT_TRUE(provider_options(Vendor::Anthropic, request, true).empty());
    EXPECT_TRUE(provider_options(std::nullopt, request, true).empty());

    request.model.model = "gpt-4o";
    request.reasoning_effort = "low";
    request.speed.reset();
    EXPECT_TRUE(provider_options(Vendor::OpenAI, request, true).empty());
    // A name without the gpt prefix keeps the requested effort, whereas gpt-4o above drops the
    // same "low".
    request.model.model = "c0123456789abcdefghijklmn";
    EXPECT_EQ(provider_options(Vendor::OpenAI, request, true), (Options{{"reasoning_effort", "low"}}));
}

}  // namespace
}  // namespace agent_core::quarle_adapter
