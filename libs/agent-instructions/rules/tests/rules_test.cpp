/*
 * Runs rule discovery and resolution against real files in a temporary folder. The first tests
 * cover how each status is chosen, the character limits with their budgets, and import expansion.
 * The last two cover the helpers beneath: choosing the user folder from environment variables, and
 * the capped read that refuses anything but a regular file within its root.
 */
#include "agent_instructions/rules.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"

namespace agent_instructions {
namespace {

namespace fs = std::filesystem;

// Sets up a user folder and a trusted project; tests add files first and then call `discover`,
// which reads the disk at that moment.
struct Tree {
    mivo_testing::TempDir dir{"rules"};
    InstructionsEnv env;

    Tree() {
        fs::create_directories(dir / "user");
        fs::create_directories(dir / "project");
        env.user_dir = dir / "user";
        env.project_root = dir / "project";
        env.project_trusted = true;
    }
    // Needs the scope as well as the label, since the user and the project can both have an
    // AGENTS.md. The pointer refers into `items`, which must outlive it.
    const RuleItem* find(const std::vector<RuleItem>& items, std::string_view label, RuleScope scope) const {
        for (const auto& item : items)
            if (item.label == label && item.scope == scope) return &item;
        return nullptr;
    }
};

TEST(Rules, StatusesAcrossSources) {
    Tree t;
    t.dir.write("user/AGENTS.md", "Same text\n");
    // Differs from the user's file only by the final newline, which trimming removes, so it counts
    // as a duplicate.
    t.dir.write("project/AGENTS.md", "Same text");
    t.dir.write("project/CLAUDE.md", "---\npaths:\n  - src/**\n---\nScoped text");
    t.dir.write("project/.mivo/rules/empty.md", "---\npaths:\n---\n   \n");
    // A bare `paths:` gives no globs, so the rule is loaded for every file, not scoped. The
    // upper-case extension must be accepted too.
    t.dir.write("project/.mivo/rules/always.MD", "---\npaths:\n---\nAlways on");
    t.dir.write("project/.mivo/rules/off.md", "Switched off");
    // Neither a file named just ".md" nor the directory "folder.md" below may become an item,
    // which leaves six.
    t.dir.write("project/.mivo/rules/.md", "not a rule file");
    fs::create_directories(t.dir / "project/.mivo/rules/folder.md");
    t.env.disabled_ids.push_back((t.dir / "project/.mivo/rules/off.md").string());

    const auto items = rules::discover(t.env);
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(t.find(items, "AGENTS.md", RuleScope::User)->status, RuleStatus::Loaded);
    const auto* project_agents = t.find(items, "AGENTS.md", RuleScope::Project);
    EXPECT_EQ(project_agents->status, RuleStatus::Duplicate);
    EXPECT_TRUE(project_agents->codex_native);
    EXPECT_EQ(t.find(items, "CLAUDE.md", RuleScope::Project)->status, RuleStatus::Scoped);
    EXPECT_EQ(t.find(items, ".mivo/rules/empty.md", RuleScope::Project)->status, RuleStatus::Empty);
    EXPECT_EQ(t.find(items, ".mivo/rules/always.MD", RuleScope::Project)->status, RuleStatus::Loaded);
    EXPECT_EQ(t.find(items, ".mivo/rules/off.md", RuleScope::Project)->status, RuleStatus::Disabled);

    // Untrusted: every non-empty project rule is held back and named in one notice.
    t.env.project_trusted = false;
    // AGENTS.md and off.md were Duplicate and Disabled before; both now appear in the notice
    // because trust is tested first. empty.md stays out, since emptiness is tested before trust.
    const auto resolved = rules::resolve(t.env);
    ASSERT_EQ(resolved.rules.size(), 1u);
    EXPECT_EQ(resolved.rules[0].scope, RuleScope::User);
    EXPECT_TRUE(resolved.scoped_rules.empty());
    ASSERT_EQ(resolved.notices.size(), 1u);
    EXPECT_EQ(resolved.notices[0],
              "This project has rules (AGENTS.md, CLAUDE.md, .mivo/rules/always.MD, .mivo/rules/off.md) that were "
              "not loaded because the project is not trusted.");
}

TEST(Rules, CutsAndBudgets) {
    Tree t;
    // Each 5000-character file is cut to 4000 plus a 33-character marker. Two make 8066; a third
    // would reach 12099, over the 12000 budget, while "small" brings the total to only 8071.
    t.dir.write("user/rules/a.md", std::string(5000, 'a'));
    t.dir.write("user/rules/b.md", std::string(5000, 'b'));
    t.dir.write("user/rules/c.md", std::string(5000, 'c'));
    t.dir.write("user/rules/d.md", "small");
    std::string big(300 * 1024, 'x');
    t.dir.write("project/AGENTS.md", big);

    const auto items = rules::discover(t.env);
    const auto* a = t.find(items, "rules/a.md", RuleScope::User);
    EXPECT_TRUE(a->truncated);
    EXPECT_EQ(a->text, std::string(4000, 'a') + "\n…[1000 more characters left out]");
    EXPECT_EQ(a->approx_tokens, 1009u);
    EXPECT_EQ(a->status, RuleStatus::Loaded);
    EXPECT_EQ(t.find(items, "rules/b.md", RuleScope::User)->status, RuleStatus::Loaded);
    EXPECT_EQ(t.find(items, "rules/c.md", RuleScope::User)->status, RuleStatus::OverBudget);
    EXPECT_EQ(t.find(items, "rules/d.md", RuleScope::User)->status, RuleStatus::Loaded);  // a later small file fits
    // The reported size is that of the whole file, 307200 bytes, although the text is cut.
    EXPECT_EQ(t.find(items, "AGENTS.md", RuleScope::Project)->bytes, big.size());
}

TEST(Rules, Imports) {
    Tree t;
    // "@b.md" is found beside a.md in `docs`, not in the project root, which shows that nested
    // imports use the importing file's folder.
    t.dir.write("project/docs/a.md", "A start\n@b.md\nA end");
    t.dir.write("project/docs/b.md", "---\nname: x\n---\nB body\n@a.md\n@c.md");
    t.dir.write("project/docs/c.md", "C body\n@d.md");
    t.dir.write("project/docs/d.md", "D body\n@e.md");
    t.dir.write("project/docs/e.md", "E body");
    t.dir.write("outside.md", "Outside");
    // Only the first line is expanded. The others stay: one is inside a fence, one points outside
    // the project, "@someone" does not look like a path, and the last line does not begin with
    // "@".
    t.dir.write("project/AGENTS.md",
                "@docs/a.md\n```\n@docs/e.md\n```\n@" + (t.dir / "outside.md").string() + "\n@someone\nmail @x y");

    const auto items = rules::discover(t.env);
    const auto* agents = t.find(items, "AGENTS.md", RuleScope::Project);
    // a (1) imports b (2) imports c (3), whose own import line stays; b's "@a.md" is a cycle.
    EXPECT_EQ(agents->text,
              "A start\nB body\n@a.md\nC body\n@d.md\nA end\n```\n@docs/e.md\n```\n@" + (t.dir / "outside.md").string() +
                  "\n@someone\nmail @x y");
}

TEST(Rules, UserFolderFromEnvironment) {
    // Stands in for the process environment, so the test neither depends on the real variables nor
    // changes them.
    const auto lookup = [](std::map<std::string, std::string> vars) {
        return [vars](const char* name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    };
    EXPECT_EQ(rules::user_dir_from_env(lookup({{"MIVO_HOME", "/m"}, {"HOME", "/h"}})), fs::path("/m"));
    // An empty MIVO_HOME counts as not set, but an empty HOME, in the next case, gives no folder
    // and does not fall through to USERPROFILE. MIVO_HOME is used as it is; the other two get
    // ".mivo" appended.
    EXPECT_EQ(rules::user_dir_from_env(lookup({{"MIVO_HOME", ""}, {"HOME", "/h"}})), fs::path("/h/.mivo"));
    EXPECT_EQ(rules::user_dir_from_env(lookup({{"HOME", ""}, {"USERPROFILE", "/u"}})), std::nullopt);
    EXPECT_EQ(rules::user_dir_from_env(lookup({{"USERPROFILE", "/u"}})), fs::path("/u/.mivo"));
}

TEST(Rules, CappedReadRefusesWhatIsNotARegularFileInside) {
    mivo_testing::TempDir dir("capped");
    dir.write("root/in.md", "inside");
    dir.write("out.md", "outside");
    // The link lies inside the root but its target does not, so it must be refused when a root is
    // given.
    fs::create_symlink(dir / "out.md", dir / "root/link.md");
    // Nothing writes to this pipe, so an ordinary blocking open for reading would hang the test.
    ASSERT_EQ(::mkfifo((dir / "root/fifo.md").c_str(), 0600), 0);
    const auto root = dir / "root";

    EXPECT_EQ(rules::read_capped(dir / "root/in.md", root)->text, "inside");
    EXPECT_EQ(rules::read_capped(dir / "root/link.md", root), std::nullopt);
    EXPECT_EQ(rules::read_capped(dir / "root/link.md")->text, "outside");  // no root: links are followed
    EXPECT_EQ(rules::read_capped(dir / "root/fifo.md"), std::nullopt);      // never blocks
    EXPECT_EQ(rules::read_capped(dir / "root", root), std::nullopt);
    // The byte 0xFF is never valid in UTF-8 and comes back as the replacement character U+FFFD.
    // The literal is split because "b" would otherwise be read as part of the hex escape.
    dir.write("bad.md", "a\xFF" "b");
    EXPECT_EQ(rules::read_capped(dir / "bad.md")->text, "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace agent_instructions
