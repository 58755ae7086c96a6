/*
 * Checks the stored form of a plugin: JSON text is read into a PluginDetail, refused with a
 * message, or written back by to_json. Reading accepts several shapes for one value, but writing
 * uses a single shape, so a record that was read, written and read again must equal the first.
 * Further tests cover the summary drawn from a record, the helpers that judge names and paths, and
 * the error texts. The last test feeds altered records through the same read and write path.
 */
#include <gtest/gtest.h>

#include "agent_instructions/marketplace_plugin.hpp"

namespace agent_instructions::marketplace {
namespace {

namespace record = agent_types::record;

mivo::Result<PluginDetail, record::ReadError> from_text(std::string_view text) {
    return record::read_json_text<PluginDetail>(text);
}

TEST(PluginRecord, MinimalRecordWritesEveryKey) {
    auto p = from_text(R"({"slug":"s","name":"n","displayName":"ignored"})");
    ASSERT_TRUE(p.has_value());
    // The whole text is compared, so key order and defaults are both fixed: missing optional texts
    // become null, other missing texts "", and lists []. The unknown displayName is dropped.
    // Category stays empty here; the "General" default appears in the summary.
    EXPECT_EQ(to_json(*p),
              R"({"slug":"s","name":"n","description":"","category":"","author":null,"version":"","homepageUrl":null,)"
              R"("iconUrl":null,"isFeatured":false,"skills":[],"rules":[],"commands":[],"mcpServers":[],"hooks":{},)"
              R"("extras":{"mcps":[],"subagents":[],"commands":[],"hooks":[]}})");
    // The positional form reads the same.
    auto positional = record::read_json<PluginDetail>(nlohmann::json::array({"s", "n"}));
    ASSERT_TRUE(positional.has_value());
    EXPECT_EQ(*positional, *p);
}

TEST(PluginRecord, RefusalsCarryTheirTexts) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;  // empty: any message
    };
    // The messages are compared word for word, so rewording one in the reader breaks a case here.
    // In "files twice" the same path comes once as a pair and once as an object, which shows that
    // the check runs across both shapes. The long array holds a value for each of the 15 fields
    // and then a sixteenth, which is refused.
    const Case cases[] = {
        {"no slug", R"({})", "missing field `slug`"},
        {"no name", R"({"slug":"s"})", "missing field `name`"},
        {"duplicate", R"({"slug":"s","name":"n","slug":"t"})", "duplicate field `slug`"},
        {"version true", R"({"slug":"s","name":"n","version":true})", "version must be text or a number, not true"},
        {"version array", R"({"slug":"s","name":"n","version":[1]})", "version must be text or a number, not [1]"},
        {"files string", R"({"slug":"s","name":"n","skills":[{"name":"a","files":"x"}]})",
         "data did not match any variant of untagged enum Wire"},
        {"files number value", R"({"slug":"s","name":"n","skills":[{"name":"a","files":{"SKILL.md":1}}]})",
         "data did not match any variant of untagged enum Wire"},
        {"files no content", R"({"slug":"s","name":"n","skills":[{"name":"a","files":[{"path":"p"}]}]})",
         "data did not match any variant of untagged enum Wire"},
        {"files twice",
         R"({"slug":"s","name":"n","skills":[{"name":"a","files":[["SKILL.md","x"],{"path":"SKILL.md","content":"y"}]}]})",
         "file `SKILL.md` is listed twice"},
        {"no files", R"({"slug":"s","name":"n","skills":[{"name":"a"}]})", "missing field `files`"},
        {"rule content", R"({"slug":"s","name":"n","rules":[{"name":"r"}]})", "missing field `content`"},
        {"transport", R"({"slug":"s","name":"n","mcpServers":[{"name":"m"}]})", "missing field `transport`"},
        {"null description", R"({"slug":"s","name":"n","description":null})", ""},
        {"string featured", R"({"slug":"s","name":"n","isFeatured":"true"})", ""},
        {"short array", R"(["s"])", ""},
        {"long array", R"(["s","n","","",null,"",null,null,false,[],[],[],[],{},{},1])", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = from_text(c.text);
        ASSERT_FALSE(p.has_value());
        if (!c.message.empty()) {
            EXPECT_EQ(p.error().message, c.message);
        }
    }
}

TEST(PluginRecord, ValueFormsRoundTrip) {
    // Mixes the accepted shapes: a number as version, files as an object, "text" in place of
    // "content" for a rule, and a subagent as a positional pair. README.md appears twice as an
    // object key and the last value wins, unlike the list form, where a repeated path is refused.
    auto p = from_text(R"({"slug":"s","name":"n","version":1.5,"author":null,
        "skills":[{"name":"a","files":{"SKILL.md":"x","README.md":"r","README.md":"last"},"extra":1}],
        "rules":[{"name":"r","text":"body"},{"name":"q","content":"c","paths":["src/**"]}],
        "mcpServers":[{"name":"m","transport":"stdio","command":"run","env":{"B":"2","A":"1"},"unknown":{}}],
        "hooks":{"RunEnd":[{"command":"x"}]}, "extras":{"subagents":[["helper","d"]]}})");
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_EQ(p->version, "1.5");
    EXPECT_EQ(p->skills[0].files.at("README.md"), "last");
    EXPECT_EQ(p->rules[0].content, "body");
    EXPECT_EQ(p->extras.subagents[0].description, "d");
    const std::string text = to_json(*p);
    // Files read from an object are written as a list sorted by path, so README.md comes before
    // SKILL.md.
    EXPECT_NE(text.find(R"("files":[{"path":"README.md","content":"last"},{"path":"SKILL.md","content":"x"}])"),
              std::string::npos);
    // A rule without paths is written without that key; an empty list is not written for it.
    EXPECT_NE(text.find(R"({"name":"r","content":"body"},{"name":"q","content":"c","paths":["src/**"]})"),
              std::string::npos);
    EXPECT_NE(text.find(R"("env":{"A":"1","B":"2"},"headerNames":[])"), std::string::npos);
    auto again = from_text(text);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *p);

    // A whole number keeps its plain form, 2 and not 2.0, and null counts as no version.
    for (const auto& [v, want] : std::vector<std::pair<const char*, const char*>>{{"2", "2"}, {"null", ""}, {"\"x\"", "x"}})
        EXPECT_EQ(from_text(std::string(R"({"slug":"s","name":"n","version":)") + v + "}")->version, want);

    platform::json::JsonWriter w;
    PluginDetail ctl;
    // Three characters that JSON must escape: a control character, a quote and a backslash. The
    // expected text is exactly 20 characters long, 8 up to the colon and 12 for the quoted value.
    ctl.slug = "\x01\"\\";
    // write_members writes the fields without braces, so the caller has to open and close the
    // object.
    w.begin_object();
    write_members(w, ctl);
    w.end_object();
    EXPECT_EQ(w.str().substr(0, 20), R"({"slug":"\u0001\"\\")");
}

TEST(PluginRecord, SummaryAndCode) {
    PluginDetail p;
    p.mcp_servers = {{"db", "stdio", "run-db", {}, {}, {}, {}, {}}, {"web", "http", {}, {}, "http://x", {}, {}, {}}};
    p.commands = {{"lint", "x"}};
    p.hooks["Stop"] = nlohmann::json::array({1});
    p.skills = {{"a", "desc", {}}};
    p.rules = {{"r", "c", {}}};
    const PluginSummary s = p.summary();
    EXPECT_EQ(s.category, "General");
    // The description shown for a server is its command for stdio and its url for http.
    EXPECT_EQ(s.extras.mcps, (std::vector<PluginItem>{{"db", "run-db"}, {"web", "http://x"}}));
    EXPECT_EQ(s.extras.commands, (std::vector<PluginItem>{{"lint", ""}}));
    EXPECT_EQ(s.extras.hooks, (std::vector<PluginItem>{{"Stop", ""}}));
    EXPECT_EQ(s.rules, (std::vector<PluginItem>{{"r", ""}}));
    EXPECT_TRUE(p.has_code());
    p.mcp_servers.clear();
    // The Stop hook is still present with a non-empty list, yet it does not count as code. RunEnd
    // below counts even with a null value, so the event's name matters here and not what it holds.
    EXPECT_FALSE(p.has_code());
    p.hooks["RunEnd"] = nullptr;
    EXPECT_TRUE(p.has_code());
}

TEST(PluginRecord, SecretNamesAndSafePaths) {
    // AUTHOR and MONKEY count as secret although they are ordinary words, so callers must expect
    // harmless names to be caught. Lower case matches as well.
    for (const char* name : {"Authorization", "x-api-key", "DB_PASSWORD", "AUTHOR", "MONKEY", "GH_TOKEN"})
        EXPECT_TRUE(looks_secret(name)) << name;
    for (const char* name : {"PORT", "MODE", "PATH", ""}) EXPECT_FALSE(looks_secret(name)) << name;
    // Empty and "." pieces are dropped, so "./a//b/" becomes "a/b". A path with nothing left, such
    // as "./", is refused, and "a/../b" is refused too instead of being resolved to "b".
    EXPECT_EQ(safe_relative("./a//b/"), "a/b");
    EXPECT_EQ(safe_relative("a"), "a");
    for (const char* bad : {"../a", "a/../b", "/etc", "a\\b", "", ".", "./"}) EXPECT_FALSE(safe_relative(bad)) << bad;
}

TEST(PluginRecord, MarketErrorTexts) {
    EXPECT_EQ(message(MarketError::free_text("That marketplace is not added.")), "That marketplace is not added.");
    EXPECT_EQ(message(MarketError::file_error("boom")), "Could not use the files: boom");
    EXPECT_EQ(message(MarketError::invalid("rule `x`")), "The plugin was not added: rule `x`");
    EXPECT_EQ(message(MarketError{MarketError::Kind::NotAdded, {}}), "That plugin is not added.");
}

}  // namespace
}  // namespace agent_instructions::marketplace

#include "mivo_testing/mutate.hpp"

namespace agent_instructions::marketplace {
namespace {

// Mutated records either fail with a message or read to a record that writes and reads back
// unchanged.
TEST(PluginRecord, MutatedTextNeverBreaksTheReader) {
    const std::string seed =
        R"({"slug":"s","name":"n","version":1.5,"skills":[{"name":"a","files":[{"path":"SKILL.md","content":"x"}]}],)"
        R"("rules":[["r","c",["p"]]],"mcpServers":[{"name":"m","transport":"stdio","env":{"A":"1"}}],)"
        R"("hooks":{"RunEnd":[1]},"extras":{"mcps":[["x"]]}})";
    // Pieces likely to upset a parser: loose brackets, a number too large for a double, an escaped
    // NUL and the first byte of an unfinished UTF-8 character.
    const std::string tokens[] = {"[", "]", "{", "}", ",", ":", "\"", "null", "true", "1e400", "-1", "\"files\"",
                                  "\"slug\"", "\\u0000", "\xC3", "[[]]", "{\"path\":\"a\"}"};
    // The fixed seed makes the generator give the same numbers on each run, so a failure can be
    // repeated.
    std::mt19937 rng(38);
    for (int i = 0; i < 3000; ++i) {
        const std::string text = mivo_testing::mutate(seed, rng, tokens);
        auto read = agent_types::record::read_json_text<PluginDetail>(text);
        if (!read.has_value()) {
            EXPECT_FALSE(read.error().message.empty());
            continue;
        }
        auto again = agent_types::record::read_json_text<PluginDetail>(to_json(*read));
        ASSERT_TRUE(again.has_value()) << text;
        EXPECT_EQ(to_json(*again), to_json(*read)) << text;
    }
}

}  // namespace
}  // namespace agent_instructions::marketplace
