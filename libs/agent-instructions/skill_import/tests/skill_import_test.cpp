/*
 * Drives check_text and import_skill with real folders in a temporary directory and judges them by
 * error kind, message and what is on disk afterwards. A Tree supplies the directory and an
 * environment pointing into it; the tests write a source skill, import it and look under
 * user/skills. The last test needs a file that cannot be read, so its import runs in a forked
 * child without root rights and reports back through the exit status.
 */
#include "agent_instructions/skill_import.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"

namespace agent_instructions::skill_import {
namespace {

namespace fs = std::filesystem;
using agent_types::SkillScope;
using Kind = ImportError::Kind;

struct Tree {
    mivo_testing::TempDir dir{"import"};
    InstructionsEnv env;
    // project_trusted keeps its default here, and with it a project import fails with Authoring
    // until a test sets the flag.
    Tree() {
        env.user_dir = dir / "user";
        env.project_root = dir / "project";
    }
};

TEST(SkillImport, ChecksInOrder) {
    struct Case {
        const char* name;
        std::string text;
        Kind kind;
    };
    // A block with no lines counts as no frontmatter, not as a missing name, and a body of blanks
    // counts as no instructions. Foo_Bar fails for its capitals, since underscores are allowed.
    const Case cases[] = {
        {"no block", "Just text", Kind::NoFrontmatter},
        {"empty block", "---\n---\nbody", Kind::NoFrontmatter},
        {"no name", "---\ndescription: x\n---\nbody", Kind::NoName},
        {"bad name", "---\nname: Foo_Bar\n---\nbody", Kind::BadName},
        {"no body", "---\nname: ok\n---\n  \n", Kind::NoInstructions},
        {"too large", "---\nname: ok\n---\n" + std::string(600'000, 'x'), Kind::TooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = check_text(c.text);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().kind, c.kind);
    }
    EXPECT_EQ(message(check_text("---\nname: Foo_Bar\n---\nb").error()),
              "Not supported: the skill name \"Foo_Bar\" must use lowercase letters, digits, `-` and `_`, start with a "
              "letter or digit, and be at most 64 characters.");
    // EF BB BF is the UTF-8 byte order mark. It has to go before the opening `---` is looked for,
    // and the returned text no longer carries it.
    EXPECT_EQ(check_text("\xEF\xBB\xBF---\nname: ok\n---\nbody")->text, "---\nname: ok\n---\nbody");
}

TEST(SkillImport, ImportWithCompanions) {
    Tree t;
    t.dir.write("src/deploy/SKILL.md", "---\nname: deploy\n---\nShip it.");
    t.dir.write("src/deploy/ref/notes.md", "notes");
    // Three folders down is too deep to be copied, and the dot file is left out too, so
    // ref/notes.md is the one companion counted below.
    t.dir.write("src/deploy/a/b/c/too-deep.md", "deep");
    t.dir.write("src/deploy/.hidden", "h");
    t.dir.write("src/other/notes.MARKDOWN", "---\nname: notes\n---\nBody");
    t.dir.write("src/other/skill.txt", "---\nname: txt\n---\nBody");

    const auto imported = import_skill(t.env, SkillScope::User, t.dir / "src/deploy/SKILL.md");
    ASSERT_TRUE(imported.has_value()) << message(imported.error());
    EXPECT_EQ(imported->companions, 1u);
    EXPECT_EQ(t.dir.read("user/skills/deploy/ref/notes.md"), "notes");
    EXPECT_FALSE(fs::exists(t.dir / "user/skills/deploy/.hidden"));
    EXPECT_FALSE(fs::exists(t.dir / "user/skills/deploy/a/b/c/too-deep.md"));

    const auto again = import_skill(t.env, SkillScope::User, t.dir / "src/deploy/SKILL.md");
    EXPECT_EQ(message(again.error()), (t.dir / "user/skills/deploy/SKILL.md").string() + " already exists.");

    const auto plain = import_skill(t.env, SkillScope::User, t.dir / "src/other/notes.MARKDOWN");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->companions, 0u);  // not named SKILL.md: the text alone
    EXPECT_EQ(import_skill(t.env, SkillScope::User, t.dir / "src/other/skill.txt").error().kind, Kind::NotMarkdown);
    // The same source that imported for the user is refused for the project until the project is
    // trusted; it then succeeds because the two scopes have separate destinations.
    EXPECT_EQ(import_skill(t.env, SkillScope::Project, t.dir / "src/deploy/SKILL.md").error().kind, Kind::Authoring);
    t.env.project_trusted = true;
    EXPECT_TRUE(import_skill(t.env, SkillScope::Project, t.dir / "src/deploy/SKILL.md").has_value());
}

TEST(SkillImport, CompanionLimitsCreateNothing) {
    Tree t;
    t.dir.write("many/SKILL.md", "---\nname: many\n---\nBody");
    for (int i = 0; i < 101; ++i) t.dir.write("many/f" + std::to_string(i), "x");
    EXPECT_EQ(import_skill(t.env, SkillScope::User, t.dir / "many/SKILL.md").error().kind, Kind::Companions);
    t.dir.write("big/SKILL.md", "---\nname: big\n---\nBody");
    // 3 << 20 is 3,145,728 bytes, so the two files together hold 6,291,456.
    t.dir.write("big/a.bin", std::string(3 << 20, 'a'));
    t.dir.write("big/b.bin", std::string(3 << 20, 'b'));
    EXPECT_EQ(import_skill(t.env, SkillScope::User, t.dir / "big/SKILL.md").error().kind, Kind::Companions);
    EXPECT_FALSE(fs::exists(t.dir / "user/skills/many"));
    EXPECT_FALSE(fs::exists(t.dir / "user/skills/big"));
}

// Runs `body` in a child that is not root (CI runs as root, which reads any file), with the
// tree handed to that user first. The child's exit status tells whether every check held.
template <class F>
void run_unprivileged(const fs::path& tree, F body) {
    if (::geteuid() == 0) {
        // The iterator does not yield `tree` itself, hence the separate chown after the loop.
        // lchown changes a link rather than its target.
        for (const auto& entry : fs::recursive_directory_iterator(tree)) ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(tree.c_str(), 65534, 65534), 0);
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first, because a process that has given up user 0 may no longer change
        // it. _exit skips the destructors and exit handlers copied from the parent. `body` answers
        // with a bool since a failed EXPECT in the child would not reach the parent; 3 means the
        // rights could not be dropped.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SkillImport, FailedCopyRemovesTheNewFolder) {
    Tree t;
    t.dir.write("src/s/SKILL.md", "---\nname: s\n---\nBody");
    for (int i = 0; i < 6; ++i) t.dir.write("src/s/f" + std::to_string(i), "x");
    // With mode 0 the copy of f4 fails for a user other than root, while the files around it can
    // be copied.
    ASSERT_EQ(::chmod((t.dir / "src/s/f4").c_str(), 0), 0);
    run_unprivileged(t.dir.path(), [&] {
        const auto result = import_skill(t.env, SkillScope::User, t.dir / "src/s/SKILL.md");
        // The cleanup may take away the new skill's folder but must leave its parent, user/skills,
        // in place.
        return !result.has_value() && result.error().kind == Kind::Authoring &&
               message(result.error()).starts_with("Could not write the file: ") && !fs::exists(t.dir / "user/skills/s") &&
               fs::exists(t.dir / "user/skills");
    });
}

}  // namespace
}  // namespace agent_instructions::skill_import
