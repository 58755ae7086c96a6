/*
 * Checks which rules reach a path, in what order and under which labels, using a small project in
 * a temporary folder. One set of scoped rules serves all the lookups, which vary the form of the
 * path and whether nested files are included.
 */
#include "agent_instructions/path_rules.hpp"

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"

namespace agent_instructions::path_rules {
namespace {

using agent_types::RuleScope;

TEST(PathRules, ScopedAndNested) {
    mivo_testing::TempDir dir("path-rules");
    const auto root = dir.path();
    dir.write("a/AGENTS.md", "Folder a");
    dir.write("a/CLAUDE.md", "---\nx: y\n---\n Folder a \n");  // same text as AGENTS.md: left out
    // One character over the limit, so exactly one is cut and the note is added.
    dir.write("a/b/CLAUDE.md", std::string(4001, 'c'));
    dir.write("AGENTS.md", "Root files are never delivered here");
    agent_types::ResolvedInstructions resolved;
    resolved.scoped_rules.push_back({"r1", RuleScope::Project, "ts", {"./*.ts", "a/**"}, "TS rule"});
    // The unusable "[" comes first, so the "notes.md" lookup below shows that later globs are
    // still tried.
    resolved.scoped_rules.push_back({"r2", RuleScope::Org, "bad", {"[", "*.md"}, "MD rule"});

    const auto rules = rules_for_path(&resolved, root, Nested::Include, (root / "a/b/x.ts").string());
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0], (PathRule{"r1", "ts (project)", "TS rule"}));  // two matching globs, one rule
    EXPECT_EQ(rules[1].label, "a/AGENTS.md (project)");
    EXPECT_EQ(rules[2].label, "a/b/CLAUDE.md (project)");
    EXPECT_EQ(rules[2].text, std::string(4000, 'c') + "\n…[the rest of this file was left out]");

    // A relative path with "./" finds the same scoped rule as the absolute one.
    EXPECT_EQ(rules_for_path(&resolved, root, Nested::Skip, "./a/b/x.ts"), (std::vector<PathRule>{rules[0]}));
    EXPECT_EQ(rules_for_path(&resolved, root, Nested::Skip, "notes.md")[0].label, "bad (organization)");
    EXPECT_TRUE(rules_for_path(&resolved, root, Nested::Include, "../x.ts").empty());
    EXPECT_TRUE(rules_for_path(&resolved, root, Nested::Include, "/elsewhere/x.ts").empty());
    // A file directly in the root has no parent folder to search, so the root AGENTS.md is not
    // picked up.
    EXPECT_TRUE(rules_for_path(nullptr, root, Nested::Include, "x.ts").empty());

    EXPECT_EQ(format_path_rules("a/x.ts", {{"r", "one", "Text one"}, {"s", "two", "Text two\n"}}),
              "Rules that apply to `a/x.ts`:\n\n### one\n\nText one\n\n### two\n\nText two");
}

}  // namespace
}  // namespace agent_instructions::path_rules
