/*
 * Takes one delivery object with a single rule for Rust files through a sequence of calls, where
 * each step depends on the ids recorded by the steps before it.
 */
#include <gtest/gtest.h>

#include "agent_core/path_rules/path_rule_delivery.hpp"

namespace agent_core::path_rules {
namespace {

using nlohmann::json;

agent_types::ResolvedInstructions rules() {
    agent_types::ResolvedInstructions r;
    r.scoped_rules.push_back({"rust", agent_types::RuleScope::User, "Rust style", {"**/*.rs"}, "Use rustfmt."});
    return r;
}

TEST(PathRuleDelivery, EachRuleOncePerRunOnSuccessfulFileCalls) {
    agent_policy::WorkspaceContext ws{"/nonexistent-project", {}, agent_sandbox::WorkspaceTrust::Trusted};
    auto delivery = PathRuleDelivery::for_request(rules(), &ws);
    ASSERT_TRUE(delivery);

    // A failed result, another tool and a result that is not an object must stay without rules and
    // must not use up the rule: the first delivery below would fail if one of them had recorded
    // its id.
    json failed{{"error", "boom"}};
    delivery->attach("read_file", json{{"path", "src/a.rs"}}, failed);
    EXPECT_FALSE(failed.contains("path_rules"));
    json listed = json::object();
    delivery->attach("grep", json{{"path", "src/a.rs"}}, listed);
    EXPECT_FALSE(listed.contains("path_rules"));
    json not_object = "text";
    delivery->attach("read_file", json{{"path", "src/a.rs"}}, not_object);
    EXPECT_EQ(not_object, "text");

    json first = json::object();
    delivery->attach("read_file", json{{"file_path", "src/a.rs"}}, first);
    ASSERT_TRUE(first.contains("path_rules"));
    std::string text = first["path_rules"];
    EXPECT_TRUE(text.starts_with("Rules that apply to `src/a.rs`:\n\n### Rust style")) << text;
    EXPECT_TRUE(text.ends_with("Use rustfmt.")) << text;
    // A different file that matches the same rule gets nothing, because delivery is tracked by
    // rule id and not by path.
    json second = json::object();
    delivery->attach("edit_file", json{{"path", "src/b.rs"}}, second);
    EXPECT_FALSE(second.contains("path_rules"));
}

TEST(PathRuleDelivery, NoWorkspaceNoRules) { EXPECT_FALSE(PathRuleDelivery::for_request(rules(), nullptr)); }

}  // namespace
}  // namespace agent_core::path_rules
