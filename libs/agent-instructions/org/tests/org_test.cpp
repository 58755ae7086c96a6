/*
 * Runs bundles through storing, validation and reading in temporary folders. Most tests start from
 * bundle(), a payload that is accepted, and change one part of it, so that a refusal can be traced
 * to that change. Outcomes are checked through load() and summary() as well as on disk, where the
 * staging and previous siblings show how far a store got. Hand-written JSON covers the payload
 * schema and damaged indexes, and path cleaning is tested without any folder.
 */
#include "agent_instructions/org.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"

namespace agent_instructions::org {
namespace {

namespace fs = std::filesystem;
using Kind = OrgError::Kind;

// The dotted rule id and the untidy path "a//b/./c" are there on purpose: both must be accepted,
// and the path must end up as "a/b/c".
OrgPayload bundle() {
    OrgPayload p;
    p.organization = OrgInfo{"o1", "Acme"};
    p.etag = "e1";
    p.rules = {{"style", "Style", "Be brief."}, {"a.b", "Dotted", "x"}};
    p.skills = {{"deploy", {{"SKILL.md", "---\nname: deploy\n---\nShip."}, {"a//b/./c", "deep"}}}};
    return p;
}

TEST(OrgBundle, StoresLoadsSummarisesAndClears) {
    mivo_testing::TempDir dir{"org"};
    const fs::path org = dir / "org";
    // The folder does not exist yet, which reads as an empty summary and not as an error.
    EXPECT_EQ(to_json(summary(org)), R"({"organization":null,"etag":null,"ruleCount":0,"skillCount":0})");

    ASSERT_TRUE(store(org, bundle()).has_value());
    EXPECT_EQ(dir.read("org/rules/style.md"), "Be brief.");
    EXPECT_EQ(dir.read("org/skills/deploy/a/b/c"), "deep");
    // Comparing the whole text fixes the key order, the two-space indentation and the missing
    // final line feed.
    EXPECT_EQ(dir.read("org/bundle.json"),
              "{\n  \"organization\": {\n    \"id\": \"o1\",\n    \"name\": \"Acme\"\n  },\n  \"etag\": \"e1\",\n"
              "  \"rules\": [\n    {\n      \"id\": \"style\",\n      \"name\": \"Style\"\n    },\n    {\n"
              "      \"id\": \"a.b\",\n      \"name\": \"Dotted\"\n    }\n  ],\n  \"skillCount\": 1\n}");
    EXPECT_FALSE(fs::exists(dir / "org.incoming"));
    EXPECT_FALSE(fs::exists(dir / "org.previous"));
    EXPECT_EQ(to_json(summary(org)),
              R"({"organization":{"id":"o1","name":"Acme"},"etag":"e1","ruleCount":2,"skillCount":1})");

    // A second store replaces the whole folder: the old rule is gone.
    OrgPayload next = bundle();
    // Both rules share the file "style.md", so the later text wins, while the index keeps both
    // entries.
    next.rules = {{"style", "Style", "one"}, {"style", "Style again", "two"}};
    ASSERT_TRUE(store(org, next).has_value());
    EXPECT_EQ(dir.read("org/rules/style.md"), "two");
    EXPECT_FALSE(fs::exists(dir / "org/rules/a.b.md"));
    EXPECT_EQ(load(org)->rules.size(), 2u);

    // No organisation clears, whatever the rest holds.
    OrgPayload none;
    // This id would fail validation, so success shows that the missing organisation is handled
    // first.
    none.rules = {{"..", "bad", ""}};
    ASSERT_TRUE(store(org, none).has_value());
    EXPECT_FALSE(fs::exists(org));
    // Clearing a folder that is already gone counts as success.
    EXPECT_TRUE(clear(org).has_value());
}

TEST(OrgBundle, ValidatesBeforeWriting) {
    // Each change is applied to a fresh bundle(). The detail is compared exactly and is empty for
    // TooLarge.
    struct Case {
        const char* name;
        void (*change)(OrgPayload&);
        Kind kind;
        std::string detail;
    };
    const Case cases[] = {
        {"dot id", [](OrgPayload& p) { p.rules[0].id = "."; }, Kind::Invalid, "rule id `.`"},
        {"slash id", [](OrgPayload& p) { p.rules[0].id = "a/b"; }, Kind::Invalid, "rule id `a/b`"},
        {"long id", [](OrgPayload& p) { p.rules[0].id = std::string(129, 'a'); }, Kind::Invalid,
         "rule id `" + std::string(129, 'a') + "`"},
        {"big rule", [](OrgPayload& p) { p.rules[0].text = std::string(kMaxRuleBytes + 1, 'x'); }, Kind::TooLarge, ""},
        {"bad skill", [](OrgPayload& p) { p.skills[0].name = "Deploy"; }, Kind::Invalid, "skill name `Deploy`"},
        {"no SKILL.md",
         [](OrgPayload& p) { p.skills[0].files = {{"docs/SKILL.md", "x"}}; }, Kind::Invalid, "skill `deploy` files"},
        {"dot path", [](OrgPayload& p) { p.skills[0].files["./x"] = "x"; }, Kind::Invalid,
         "path `./x` in skill `deploy`"},
        {"NUL", [](OrgPayload& p) { p.skills[0].files["x"] = std::string("a\0b", 3); }, Kind::TooLarge, ""},
        {"bundle total",
         [](OrgPayload& p) {
             // Forty-one files of 102,400 bytes make 4,198,400, which is 4,096 over the bundle
             // limit. Each file is within its own limit and the count stays under 100, so only the
             // total can cause the refusal.
             p.rules.clear();
             for (int i = 0; i < 41; ++i) p.skills[0].files["f" + std::to_string(i)] = std::string(102'400, 'x');
         },
         Kind::TooLarge, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mivo_testing::TempDir dir{"org"};
        OrgPayload p = bundle();
        c.change(p);
        auto stored = store(dir / "org", p);
        ASSERT_FALSE(stored.has_value());
        EXPECT_EQ(stored.error().kind, c.kind);
        EXPECT_EQ(stored.error().detail, c.detail);
        // No staging folder means that the refusal came before anything was written.
        EXPECT_FALSE(fs::exists(dir / "org.incoming"));
    }
    // At the limits: a 128-byte id, a 40,960-byte rule, 4 MiB in all.
    mivo_testing::TempDir dir{"org"};
    OrgPayload p = bundle();
    p.rules = {{std::string(128, 'a'), "n", std::string(kMaxRuleBytes, 'x')}};
    p.skills[0].files = {{"SKILL.md", std::string(kMaxSkillFileBytes, 'y')}};
    for (int i = 0; i < 39; ++i) p.skills[0].files["f" + std::to_string(i)] = std::string(kMaxSkillFileBytes, 'x');
    // The rule and forty full files make 40,960 + 4,096,000 = 4,136,960 bytes, so the last file
    // gets the remaining 57,344 and the total meets the limit exactly.
    std::size_t total = kMaxRuleBytes + 40 * kMaxSkillFileBytes;
    p.skills[0].files["last"] = std::string(kMaxBundleBytes - total, 'z');
    EXPECT_TRUE(store(dir / "org", p).has_value());
}

TEST(OrgBundle, FailedWriteKeepsTheStoredBundle) {
    mivo_testing::TempDir dir{"org"};
    ASSERT_TRUE(store(dir / "org", bundle()).has_value());
    OrgPayload broken = bundle();
    broken.etag = "e2";
    // Each path is valid alone, so validation passes and the failure comes while writing. The map
    // is walked in key order: "a" is written as a file before "a/b" needs a folder of that name.
    broken.skills[0].files = {{"SKILL.md", "s"}, {"a", "file"}, {"a/b", "under a file"}};
    auto stored = store(dir / "org", broken);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().kind, Kind::Io);
    // The old etag shows that the failure came before the live folder was moved.
    EXPECT_EQ(load(dir / "org")->etag, "e1");
    // The next store clears the leftover staging folder.
    ASSERT_TRUE(store(dir / "org", bundle()).has_value());
    EXPECT_FALSE(fs::exists(dir / "org.incoming"));
}

TEST(OrgBundle, ReadsThePayloadAndRefusesDamagedIndexes) {
    namespace record = agent_types::record;
    // The etag is demanded even for a removal, and a null one is no better than none.
    EXPECT_FALSE(record::read_json_text<OrgPayload>(R"({"organization":null})").has_value());
    EXPECT_FALSE(record::read_json_text<OrgPayload>(R"({"etag":null})").has_value());
    // The absent "rules" and the unknown key "x" must both be tolerated.
    auto p = record::read_json_text<OrgPayload>(
        R"({"organization":{"id":"o","name":"O"},"etag":"t","skills":[{"name":"s","files":{"SKILL.md":"x"},"version":3}],"x":1})");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->skills[0].files.at("SKILL.md"), "x");

    mivo_testing::TempDir dir{"org"};
    // Here "skillCount" is missing; the next index has all four keys, but its rule has no name.
    dir.write("org/bundle.json", R"({"organization":{"id":"o","name":"O"},"etag":"t","rules":[]})");
    EXPECT_FALSE(load(dir / "org").has_value());
    dir.write("org/bundle.json", R"({"organization":{"id":"o","name":"O"},"etag":"t","rules":[{"id":"r"}],"skillCount":0})");
    EXPECT_EQ(to_json(summary(dir / "org")), R"({"organization":null,"etag":null,"ruleCount":0,"skillCount":0})");
}

TEST(OrgBundle, SafeRelative) {
    EXPECT_EQ(safe_relative("a/./b//c/"), "a/b/c");
    EXPECT_EQ(safe_relative("a//b/./c"), "a/b/c");
    // "a/../b" is refused although it would resolve to a place inside the folder: any ".." is
    // enough.
    for (const char* bad : {"", "./x", "../x", "a/../b", "/x", "x\\y", ".", "//"}) EXPECT_FALSE(safe_relative(bad)) << bad;
}

}  // namespace
}  // namespace agent_instructions::org
