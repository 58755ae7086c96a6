/*
 * Checks which files may be read, written and deleted, and what is left on disk afterwards. One
 * tree holds project, organisation and user items next to files that discovery does not list; the
 * tests call the editing functions on them and compare error kinds. Refusals of changes are mostly
 * followed by a look at the disk, since an error alone would not show that nothing was touched.
 * Turning trust off midway reuses the same files for the untrusted case.
 */
#include "agent_instructions/editing.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"

namespace agent_instructions::editing {
namespace {

namespace fs = std::filesystem;
using Kind = EditError::Kind;

// Starts out trusted. The empty rule and the skill with a space in its name are there because
// discovery lists them without their being usable, and the trust check has to cover them too.
struct Tree {
    mivo_testing::TempDir dir{"editing"};
    InstructionsEnv env;
    Tree() {
        env.user_dir = dir / "user";
        env.project_root = dir / "project";
        env.org_dir = dir / "org";
        env.project_trusted = true;
        dir.write("project/.mivo/rules/style.md", "Project style");
        dir.write("project/.mivo/rules/empty.md", "");
        dir.write("project/.mivo/skills/bad/SKILL.md", "---\nname: Bad Name\n---\nBody");
        dir.write("project/.mivo/skills/good/SKILL.md", "---\nname: good\n---\nBody");
        // The organisation's rule is made up of two parts: the id "r1" in this bundle and the text
        // in rules/r1.md.
        dir.write("org/bundle.json", R"({"organization":{"id":"o","name":"O"},"etag":"e","rules":[{"id":"r1","name":"Org rule"}],"skillCount":0})");
        dir.write("org/rules/r1.md", "Org text");
        dir.write("unlisted.md", "Not a rule");
        dir.write("project/.mivo/commands/ship.md", "Ship it.");
        dir.write("project/.mivo/commands/notes/todo.txt", "Not a command");
        dir.write("user/commands/greet.md", "Say hello.");
    }
};

TEST(Editing, OnlyListedItemsOfTrustedProjects) {
    Tree t;
    // The "." in the path shows that items are matched by resolved path, not by spelling.
    EXPECT_EQ(*read_file(t.env, t.dir / "project/.mivo/rules/./style.md"), "Project style");
    ASSERT_TRUE(write_file(t.env, t.dir / "project/.mivo/rules/style.md", "New style").has_value());
    EXPECT_EQ(t.dir.read("project/.mivo/rules/style.md"), "New style");
    EXPECT_EQ(read_file(t.env, t.dir / "org/rules/r1.md").error().kind, Kind::OrgItem);
    EXPECT_EQ(read_file(t.env, t.dir / "unlisted.md").error().kind, Kind::NotEditable);
    // One byte over the limit of 262,144.
    EXPECT_EQ(write_file(t.env, t.dir / "project/.mivo/rules/style.md", std::string(262'145, 'x')).error().kind,
              Kind::TooLarge);
    // Written straight to disk, as write_file would refuse this size; the read limit needs its own
    // oversized file.
    t.dir.write("project/.mivo/rules/style.md", std::string(262'145, 'y'));
    EXPECT_EQ(read_file(t.env, t.dir / "project/.mivo/rules/style.md").error().kind, Kind::TooLarge);

    // Untrusted: every project item is refused, also those listed as empty or invalid.
    t.env.project_trusted = false;
    for (const char* path : {"project/.mivo/rules/style.md", "project/.mivo/rules/empty.md", "project/.mivo/skills/bad/SKILL.md"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(write_file(t.env, t.dir / path, "x").error().kind, Kind::UntrustedProject);
        EXPECT_EQ(delete_item(t.env, t.dir / path).error().kind, Kind::UntrustedProject);
    }
    // The refused deletions and writes must have left the files as they were: the skill is still
    // there and the empty rule is still empty.
    EXPECT_TRUE(fs::exists(t.dir / "project/.mivo/skills/bad/SKILL.md"));
    EXPECT_EQ(t.dir.read("project/.mivo/rules/empty.md"), "");
}

// Slash commands are edited and removed as rule files are, the project's only while it is trusted.
TEST(Editing, CommandFiles) {
    Tree t;
    EXPECT_EQ(*read_file(t.env, t.dir / "user/commands/greet.md"), "Say hello.");
    ASSERT_TRUE(write_file(t.env, t.dir / "project/.mivo/commands/ship.md", "Ship it now.").has_value());
    EXPECT_EQ(t.dir.read("project/.mivo/commands/ship.md"), "Ship it now.");
    // Lying in a commands folder is not enough; without the markdown extension the file is not
    // listed.
    EXPECT_EQ(read_file(t.env, t.dir / "project/.mivo/commands/notes/todo.txt").error().kind, Kind::NotEditable);
    // A file that does not exist yet cannot be resolved, so it matches no listed item and the
    // write creates nothing.
    EXPECT_EQ(write_file(t.env, t.dir / "project/.mivo/commands/new.md", "x").error().kind, Kind::NotEditable);
    EXPECT_FALSE(fs::exists(t.dir / "project/.mivo/commands/new.md"));

    t.env.project_trusted = false;
    EXPECT_EQ(read_file(t.env, t.dir / "project/.mivo/commands/ship.md").error().kind, Kind::UntrustedProject);
    EXPECT_EQ(delete_item(t.env, t.dir / "project/.mivo/commands/ship.md").error().kind, Kind::UntrustedProject);
    EXPECT_TRUE(fs::exists(t.dir / "project/.mivo/commands/ship.md"));
    // Trust concerns the project alone: the user's own command can be deleted while the project is
    // untrusted.
    ASSERT_TRUE(delete_item(t.env, t.dir / "user/commands/greet.md").has_value());
    EXPECT_FALSE(fs::exists(t.dir / "user/commands/greet.md"));
}

TEST(Editing, DeleteRemovesSkillFoldersAndLinksOnly) {
    Tree t;
    ASSERT_TRUE(delete_item(t.env, t.dir / "project/.mivo/skills/good/SKILL.md").has_value());
    // Naming SKILL.md removes the folder that holds it, not just the file.
    EXPECT_FALSE(fs::exists(t.dir / "project/.mivo/skills/good"));

    // The real folder lies outside the skills folder and is reached only through the link, so the
    // two can be checked separately.
    t.dir.write("project/store/linked/SKILL.md", "---\nname: linked\n---\nBody");
    fs::create_directory_symlink(t.dir / "project/store/linked", t.dir / "project/.mivo/skills/linked");
    ASSERT_TRUE(delete_item(t.env, t.dir / "project/.mivo/skills/linked/SKILL.md").has_value());
    // Asks about the link itself. A plain exists would follow it, and a link left dangling would
    // then pass as removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.dir / "project/.mivo/skills/linked")));
    EXPECT_TRUE(fs::exists(t.dir / "project/store/linked/SKILL.md"));

    // A rule is a single file, so its folder and the other rules in it are not part of the
    // deletion.
    ASSERT_TRUE(delete_item(t.env, t.dir / "project/.mivo/rules/style.md").has_value());
    EXPECT_FALSE(fs::exists(t.dir / "project/.mivo/rules/style.md"));
}

}  // namespace
}  // namespace agent_instructions::editing
