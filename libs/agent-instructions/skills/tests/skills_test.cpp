/*
 * Checks discovery, name rules and catalogue reads against skill folders written to a temporary
 * directory. A Tree points the organisation, project, user and home locations into that directory,
 * and tests change its environment between calls to see statuses shift. The read test resolves the
 * skills once and then queries the catalogue, which opens the files afresh on each successful
 * lookup.
 */
#include "agent_instructions/skills.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"

namespace agent_instructions {
namespace {

namespace fs = std::filesystem;

// The name goes in unchecked, so tests can also build invalid skills with it.
std::string skill(std::string_view name, std::string_view body = "Do the thing.") {
    return "---\nname: " + std::string(name) + "\n---\n" + std::string(body);
}

struct Tree {
    mivo_testing::TempDir dir{"skills"};
    InstructionsEnv env;
    Tree() {
        env.user_dir = dir / "user";
        env.project_root = dir / "project";
        env.org_dir = dir / "org";
        env.home_dir = dir / "home";
        // Trusted from the start, so that tests of other statuses do not see Untrusted first.
        env.project_trusted = true;
        fs::create_directories(dir / "project");
    }
    // Pairs of `label:name` and status in discovery order, so comparing the whole list checks
    // precedence as well as status.
    std::vector<std::pair<std::string, ItemStatus>> statuses() const {
        std::vector<std::pair<std::string, ItemStatus>> out;
        for (const auto& item : skills::discover(env)) out.emplace_back(item.source + ":" + item.name, item.status);
        return out;
    }
};

TEST(Skills, PrecedenceTrustAndStatus) {
    Tree t;
    t.dir.write("project/.mivo/skills/deploy/SKILL.md", skill("deploy"));
    t.dir.write("project/.claude/skills/deploy/SKILL.md", skill("deploy"));
    t.dir.write("user/skills/deploy/SKILL.md", skill("deploy"));
    t.dir.write("user/skills/Bad/SKILL.md", skill("Bad Name"));
    // There is no frontmatter, so the folder supplies the name `pdf-tools` and the skill still
    // loads.
    t.dir.write("user/skills/pdf-tools/SKILL.md", "# PDF tools\nUse it.");
    t.dir.write("user/skills/empty/SKILL.md", skill("empty", "  "));
    // Folder `off` holds a skill called `later`. It is disabled through its folder path, which
    // leaves the name free for the external skill of that name to load.
    t.dir.write("user/skills/off/SKILL.md", skill("later"));
    t.dir.write("home/.claude/skills/later/SKILL.md", skill("later"));
    // A folder with no SKILL.md must not show up in the expected list.
    fs::create_directories(t.dir / "user/skills/no-skill-md");
    t.env.disabled_ids.push_back((t.dir / "user/skills/off").string());
    t.env.import_external = true;

    using S = ItemStatus;
    // Within a source the order is that of the folder names by bytes, so `Bad` leads, and `later`
    // stands at the place of its folder `off`.
    const std::vector<std::pair<std::string, ItemStatus>> expected = {
        {".mivo/skills:deploy", S::Loaded},        {".claude/skills:deploy", S::Shadowed},
        {"~/.mivo/skills:Bad Name", S::Invalid},   {"~/.mivo/skills:deploy", S::Shadowed},
        {"~/.mivo/skills:empty", S::Invalid},      {"~/.mivo/skills:later", S::Disabled},
        {"~/.mivo/skills:pdf-tools", S::Loaded},   {"~/.claude/skills:later", S::Loaded},
    };
    EXPECT_EQ(t.statuses(), expected);

    // An organisation skill wins; in an untrusted project the project ones are untrusted.
    t.dir.write("org/skills/deploy/SKILL.md", skill("deploy"));
    t.env.project_trusted = false;
    const auto items = skills::discover(t.env);
    EXPECT_EQ(items[0].status, S::Loaded);
    EXPECT_EQ(items[0].source, "Organization");
    // The project's `deploy` has its name taken by the organisation as well, but trust is tested
    // before shadowing.
    EXPECT_EQ(items[1].status, S::Untrusted);

    const auto resolved = skills::resolve(t.env);
    std::vector<std::string> names;
    for (const auto& meta : resolved) names.push_back(meta.name);
    // `deploy` now comes from the organisation and `later` from the external folder; both project
    // copies are out.
    EXPECT_EQ(names, (std::vector<std::string>{"deploy", "later", "pdf-tools"}));
}

TEST(Skills, ItemFields) {
    Tree t;
    const std::string description(250, 'd');
    // The tool list mixes a comma with runs of spaces, and both must separate names. The body is
    // ten characters long, which the estimate below counts as 3 tokens.
    t.dir.write("user/skills/a/SKILL.md",
                "---\nname: a\ndescription: " + description + "\nallowed-tools: Read,  Grep  Bash\n---\n0123456789");
    for (int i = 0; i < 150; ++i) t.dir.write("user/skills/a/ref/f" + std::to_string(1000 + i), "x");
    const auto items = skills::discover(t.env);
    ASSERT_EQ(items.size(), 1u);
    // 199 characters and the ellipsis make up the limit of 200.
    EXPECT_EQ(items[0].description, std::string(199, 'd') + "…");
    EXPECT_EQ(items[0].allowed_tools, (std::vector<std::string>{"Read", "Grep", "Bash"}));
    EXPECT_EQ(items[0].approx_tokens, 3u);
    // The folder holds 151 files. Counting stops at 100 and takes one off for SKILL.md, while
    // list_files leaves SKILL.md out and cuts the remaining 150 to 100.
    EXPECT_EQ(items[0].file_count, 99u);
    EXPECT_EQ(skills::list_files(t.dir / "user/skills/a").size(), 100u);

    std::vector<std::string> over;
    // `a` from above sorts first, so it loads with s100 to s162, and s163 and s164 are over the
    // limit.
    for (int i = 0; i < 65; ++i) t.dir.write("user/skills/s" + std::to_string(100 + i) + "/SKILL.md", skill("s" + std::to_string(100 + i)));
    std::size_t over_limit = 0;
    for (const auto& item : skills::discover(t.env)) over_limit += item.status == ItemStatus::OverLimit;
    EXPECT_EQ(over_limit, 2u);  // 66 valid skills, 64 load
}

TEST(Skills, ValidName) {
    for (const std::string ok : {"a", "0x", "pdf-tools", "a_b"}) EXPECT_TRUE(skills::valid_name(ok)) << ok;
    EXPECT_TRUE(skills::valid_name(std::string(64, 'a')));
    // `é` is two bytes in UTF-8, neither of them in the allowed ranges.
    for (const char* bad : {"", "-a", "_a", "A", "a b", "a.b", "é"}) EXPECT_FALSE(skills::valid_name(bad)) << bad;
    EXPECT_FALSE(skills::valid_name(std::string(65, 'a')));
}

TEST(Skills, CatalogRead) {
    Tree t;
    t.dir.write("user/skills/a/SKILL.md", "---\nname: a\n---\n" + std::string(70'000, 'x'));
    t.dir.write("user/skills/a/reference/notes.md", "Notes\n");
    // The explicit length keeps the NUL and what follows; a plain C string would end after `a`.
    t.dir.write("user/skills/a/bin.dat", std::string("a\0b", 3));
    t.dir.write("secret.txt", "secret");
    fs::create_symlink(t.dir / "secret.txt", t.dir / "user/skills/a/leak.md");
    fs::create_directories(t.dir / "user/skills/a/sub");
    // The files must be in place before this, since resolve looks at the disk once and the
    // catalogue keeps its result.
    const SkillCatalog catalog(skills::resolve(t.env));

    const auto whole = catalog.read("a");
    ASSERT_TRUE(whole.has_value());
    EXPECT_TRUE(whole->truncated);
    EXPECT_EQ(whole->content, std::string(60'000, 'x') + "\n…[the rest of this file was left out]");
    // The link leak.md and the empty folder `sub` are missing from the list, as just regular files
    // that are not links are collected.
    EXPECT_EQ(whole->files, (std::vector<std::string>{"bin.dat", "reference/notes.md"}));

    EXPECT_EQ(catalog.read("a", "./reference/notes.md")->content, "Notes");
    struct Case {
        const char* file;
        const char* message;
    };
    // The first three fail on the text of the path alone. The others get past that and fail in
    // turn on existence, on leaving the folder through a link, on file type and on the NUL byte.
    const Case cases[] = {
        {"../x", "`file` must be a path inside the skill's folder, such as `reference/notes.md`."},
        {"/etc/passwd", "`file` must be a path inside the skill's folder, such as `reference/notes.md`."},
        {"   ", "`file` must be a path inside the skill's folder, such as `reference/notes.md`."},
        {"missing.md", "`missing.md` was not found in skill `a`."},
        {"leak.md", "That path is outside the skill's folder."},
        {"sub", "That path is not a file."},
        {"bin.dat", "That file is not text."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto result = catalog.read("a", std::string(c.file));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(message(result.error()), c.message);
    }
    // An empty catalogue leaves the list of names blank but keeps the sentence.
    EXPECT_EQ(message(SkillCatalog().read("x").error()), "No skill named `x`. Available: .");
    EXPECT_EQ(message(catalog.read("b").error()), "No skill named `b`. Available: a.");
}

}  // namespace
}  // namespace agent_instructions
