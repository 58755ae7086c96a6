#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quarle_tools/estimate_cost.hpp"
#include "quarle_tools/permission.hpp"
#include "quarle_tools/todo_write.hpp"

namespace quarle_tools {
namespace {

TEST(EstimateCost, FirstMatchingRowPricesTheModel) {
    struct Case {
        const char* model;
        double input, output;
    };
    const Case cases[] = {
        {"gpt-5.3-codex", 2.0, 10.0},
        {"gpt-5-mini", 2.0, 10.0},
        {"gpt-4o-2024", 2.5, 10.0},
        {"gpt-4-turbo-preview", 10.0, 30.0},
        {"o1-preview", 15.0, 60.0},
        {"o3-mini", 10.0, 40.0},
        {"my-o1-model", 2.0, 10.0},  // o1 only as a prefix
        {"vendor/claude-opus-4", 15.0, 75.0},
        {"claude-sonnet-4-6", 3.0, 15.0},
        {"x-haiku", 0.25, 1.25},
        {"gemini-2.0-flash-lite", 0.075, 0.3},
        {"models/gemini-1.5-pro", 1.25, 5.0},
        {"deepseek-chat", 0.27, 1.1},
        {"mistral-large-latest", 2.0, 6.0},
        {"llama3:8b", 0.0, 0.0},
        {"Opus", 2.0, 10.0},  // case-sensitive
        {"", 2.0, 10.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        ModelPrice p = model_price(c.model);
        // Exact comparison holds because the rates are copied from equal literals, with no
        // arithmetic in between.
        EXPECT_EQ(p.input_per_million, c.input);
        EXPECT_EQ(p.output_per_million, c.output);
    }
}

TEST(EstimateCost, CostScalesPerMillionTokens) {
    // An unknown name takes the default rates, so a million tokens each way cost 2.0 + 10.0.
    EXPECT_DOUBLE_EQ(estimate_cost("unknown", 1'000'000, 1'000'000), 12.0);
    EXPECT_DOUBLE_EQ(estimate_cost("claude-sonnet-4-6", 2'000, 500), 2'000 / 1e6 * 3.0 + 500 / 1e6 * 15.0);
    EXPECT_EQ(estimate_cost("llama", 5'000'000, 5'000'000), 0.0);
}

TEST(AllowAll, AllowsEveryRequestAtOnce) {
    boost::asio::io_context io;
    AllowAll policy;
    PermissionRequest request{"Bash", "Execute tool 'Bash'", "id-1", {{"command", "rm -rf /"}}, 3};
    std::optional<PermissionDecision> got;
    // The coroutine runs inside io.run(), which returns once no work is left, so got is filled by
    // then. The policy and request are held by reference and must outlive that run.
    boost::asio::co_spawn(io, policy.check(request), [&](std::exception_ptr, PermissionDecision d) { got = d; });
    io.run();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->kind, PermissionDecision::Kind::Allow);
    EXPECT_FALSE(got->is_denied());
    EXPECT_TRUE(PermissionDecision::deny("no").is_denied());
}

TEST(TodoStore, UnknownKeyReadsEmptyAndListsAreCopied) {
    using namespace todo_write;
    EXPECT_TRUE(get_todos("no-such-session").empty());
    set_todos_for_test("s1", {{"write tests", "writing tests", TodoStatus::InProgress}});
    auto copy = get_todos("s1");
    ASSERT_EQ(copy.size(), 1u);
    // Changing the copy must leave the stored item InProgress, which the next read confirms.
    copy[0].status = TodoStatus::Completed;
    EXPECT_EQ(get_todos("s1")[0].status, TodoStatus::InProgress);
    set_todos_for_test("s1", {});
    EXPECT_TRUE(get_todos("s1").empty());
}

}  // namespace
}  // namespace quarle_tools

#include "quarle_tools/cost_tracker.hpp"
#include "quarle_tools/tool.hpp"

namespace quarle_tools {
namespace {

// Leaves total_tokens at 0, so a total seen in the tracker must come from its own sum.
quarle_types::Usage usage(std::uint64_t in, std::uint64_t out, std::optional<double> cost = std::nullopt) {
    quarle_types::Usage u;
    u.input_tokens = in;
    u.output_tokens = out;
    u.cost = cost;
    return u;
}

TEST(CostTracker, AddsTokensAndReportedOrEstimatedCost) {
    CostTracker tracker;
    EXPECT_FALSE(tracker.totals().cost.has_value());
    tracker.add_with_model(usage(100, 10), "llama3");
    tracker.add_with_model(usage(100, 10), "llama3");
    auto t = tracker.totals();
    EXPECT_EQ(t.input_tokens, 200u);
    EXPECT_EQ(t.output_tokens, 20u);
    EXPECT_EQ(t.total_tokens, 220u);
    // The llama rates are zero, yet the cost is now present: an empty optional would not equal
    // 0.0. This tells a free run from one with no additions.
    EXPECT_EQ(t.cost, 0.0);

    tracker.add_with_model(usage(1'000'000, 0, 0.0), "unknown");  // a reported 0.0 is priced
    // A million input tokens at the default 2.0 raise the total from 0.0 to 2.0; the next reply's
    // own 0.5 makes it 2.5.
    EXPECT_DOUBLE_EQ(*tracker.totals().cost, 2.0);
    tracker.add_with_model(usage(1'000'000, 0, 0.5), "unknown");  // a reported cost is taken
    EXPECT_DOUBLE_EQ(*tracker.totals().cost, 2.5);

    // One reply's cost, and whether it is the list price.
    for (auto [cost, dollars, estimated] : {std::tuple{std::optional<double>(), 0.0035, true}, {0.0, 0.0035, true}, {0.25, 0.25, false}}) {
        // At the gpt-4o rates, 1,200 input tokens cost 0.003 and 50 output tokens 0.0005, together
        // 0.0035. An absent cost and a reported 0.0 both end there, while 0.25 passes through
        // unchanged.
        const ReplyCost got = reply_cost(usage(1200, 50, cost), "gpt-4o");
        EXPECT_DOUBLE_EQ(got.dollars, dollars);
        EXPECT_EQ(got.estimated, estimated);
    }
}

TEST(ToolResult, ErrorCarriesTextAndFlagOnly) {
    // Even with empty text the flag alone marks the failure.
    auto r = ToolResult::error("");
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.content, "");
    EXPECT_FALSE(r.metadata.has_value());
}

TEST(Extensions, OneSharedValuePerType) {
    Extensions ext;
    EXPECT_EQ(ext.get<int>(), nullptr);
    ext.insert(std::make_shared<int>(4));
    ext.insert(std::make_shared<std::string>("x"));
    // The second int replaces the first, since the type is the key; the string keeps its own slot.
    ext.insert(std::make_shared<int>(5));
    EXPECT_EQ(*ext.get<int>(), 5);
    EXPECT_EQ(*ext.get<std::string>(), "x");
}

}  // namespace
}  // namespace quarle_tools
