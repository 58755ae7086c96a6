#include "agent_types/record.hpp"

#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "agent_types/questions.hpp"
#include "agent_types/record_toml.hpp"
#include "agent_types/requests.hpp"
#include "platform/json/json.hpp"

namespace record_test {

namespace record = agent_types::record;

// A record of the kind a rule file would declare, with every member type the reader knows.
enum class Level { Low, High };
struct Limits {
    std::int32_t floor = -1;
    std::uint16_t cap = 0;
};
struct Rule {
    std::string name;
    Level level = Level::Low;
    std::vector<std::string> patterns;
    std::optional<double> weight;
    std::map<std::string, std::int64_t> counts;
    Limits limits;
    nlohmann::json extra;
    std::string shout;  // read by a custom field
};

const record::EnumSpec<Level>& enum_spec(record::Tag<Level>) {
    static const record::EnumSpec<Level> spec{{"low", Level::Low}, {"high", Level::High}};
    return spec;
}
const record::Schema<Limits>& record_schema(record::Tag<Limits>) {
    static const auto schema =
        record::Schema<Limits>("Limits", 0).field("floor", &Limits::floor).field("cap", &Limits::cap);
    return schema;
}
const record::Schema<Rule>& record_schema(record::Tag<Rule>) {
    static const auto schema =
        record::Schema<Rule>("Rule", 1)
            .required("name", &Rule::name)
            .field("level", &Rule::level)
            .field("patterns", &Rule::patterns, "pattern_list")
            .field("weight", &Rule::weight)
            .field("counts", &Rule::counts)
            .field("limits", &Rule::limits)
            .field("extra", &Rule::extra)
            .custom("shout", false, [](const record::Node& n, Rule& r) -> record::Status {
                if (n.kind != record::Node::Kind::String) return mivo::fail(record::invalid_type(n, "a loud string"));
                r.shout = n.text + "!";
                return {};
            });
    return schema;
}

TEST(RecordReader, TomlRecordDeclaresFieldsLikeJson) {
    const char* text = R"(name = "fmt"
level = "high"
pattern_list = ["*.rs", "*.go"]
weight = 2
shout = "hey"
extra = { when = 1979-05-27T07:32:00Z }

[counts]
b = 2
a = -1

[limits]
floor = -5
cap = 65535
)";
    auto rule = record::read_toml_text<Rule>(text, "rules.toml");
    ASSERT_TRUE(rule.has_value()) << record::describe(rule.error());
    EXPECT_EQ(rule->name, "fmt");
    EXPECT_EQ(rule->level, Level::High);
    EXPECT_EQ(rule->patterns, (std::vector<std::string>{"*.rs", "*.go"}));
    EXPECT_EQ(rule->weight, 2.0);
    EXPECT_EQ(rule->counts, (std::map<std::string, std::int64_t>{{"a", -1}, {"b", 2}}));
    EXPECT_EQ(rule->limits.floor, -5);
    EXPECT_EQ(rule->limits.cap, 65535);
    EXPECT_EQ(rule->shout, "hey!");
    EXPECT_EQ(rule->extra["when"], "1979-05-27T07:32:00Z");
}

TEST(RecordReader, TomlErrorsCarryPositions) {
    struct Case {
        const char* text;
        std::string described;
    };
    const Case cases[] = {
        {"name = \"x\"\n[limits]\ncap = 70000\n", "invalid value: integer `70000`, expected u16 at line 3 column 7"},
        {"name = \"x\"\nlevel = \"mid\"\n", "unknown variant `mid`, expected `low` or `high` at line 2 column 9"},
        {"level = \"low\"\n", "missing field `name` at line 1 column 1"},
        {"name = \"x\"\npatterns = []\npattern_list = []\n", "duplicate field `patterns` at line 2 column 12"},
        {"name = \"x\"\nshout = 1\n", "invalid type: integer `1`, expected a loud string at line 2 column 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = record::read_toml_text<Rule>(c.text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(record::describe(r.error()), c.described);
    }
    auto bad = record::read_toml_text<Rule>("name = \n");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().message.starts_with("invalid TOML: "));
    EXPECT_EQ(bad.error().where.line, 1u);
}

TEST(RecordReader, JsonTextKeepsOrderRepeatsAndPositions) {
    struct Case {
        const char* text;
        std::string described;
    };
    const Case cases[] = {
        {"{\"name\":\"a\",\n \"limits\": {\"floor\": 1.5}}", "invalid type: floating point `1.5`, expected i32 at line 2 column 22"},
        {"{\"name\":\"a\",\"name\":\"b\"}", "duplicate field `name` at line 1 column 20"},
        {"{\"name\":\"a\",\"limits\":{\"cap\":-1}}", "invalid value: integer `-1`, expected u16 at line 1 column 29"},
        {"{\"name\":\"a\",\"counts\":[]}", "invalid type: sequence, expected a map at line 1 column 22"},
        {"{\"name\":\"a\" \"x\"}", "invalid JSON: unexpected string literal; expected '}' at line 1 column 15"},
        {"[", "invalid JSON: unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = record::read_json_text<Rule>(c.text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(record::describe(r.error()), c.described);
    }
}

struct Settings {
    std::string theme;
    std::map<std::string, nlohmann::json> rest;
};
struct Strict {
    bool on = false;
};
const record::Schema<Settings>& record_schema(record::Tag<Settings>) {
    static const auto schema =
        record::Schema<Settings>("Settings", 1).required("theme", &Settings::theme).others(&Settings::rest);
    return schema;
}
const record::Schema<Strict>& record_schema(record::Tag<Strict>) {
    static const auto schema = record::Schema<Strict>("Strict", 0).field("on", &Strict::on).deny_unknown_fields();
    return schema;
}

TEST(RecordReader, UnknownMembersKeptOrRefusedWhenDeclared) {
    auto s = record::read_json<Settings>(nlohmann::json::parse(R"({"theme":"dark","zoom":1.5,"panes":[1]})"));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->rest, (std::map<std::string, nlohmann::json>{{"panes", {1}}, {"zoom", 1.5}}));
    auto strict = record::read_json<Strict>(nlohmann::json::parse(R"({"on":true,"of":1})"));
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().message, "unknown field `of`, expected `on`");
}

TEST(RecordReader, FoundValuesInTheReadersWords) {
    struct Case {
        nlohmann::json value;
        const char* found;
    };
    const Case cases[] = {
        {nullptr, "null"},
        {true, "boolean `true`"},
        {-3, "integer `-3`"},
        {18446744073709551615u, "integer `18446744073709551615`"},
        {0.5, "floating point `0.5`"},
        {"a\"b\n", "string \"a\\\"b\\n\""},
        {nlohmann::json::array(), "sequence"},
        {nlohmann::json::object(), "map"},
    };
    for (const Case& c : cases) {
        auto node = record::from_json(c.value);
        ASSERT_TRUE(node.has_value());
        EXPECT_EQ(record::unexpected(*node), c.found);
    }
    EXPECT_EQ(record::expected_names({"a"}), "`a`");
}

TEST(RecordReader, ValueDeeperThanTheLimitIsRefused) {
    nlohmann::json deep = nlohmann::json::array();
    nlohmann::json* cur = &deep;
    for (std::size_t i = 0; i < record::kMaxDepth + 5; ++i) {
        cur->push_back(nlohmann::json::array());
        cur = &cur->back();
    }
    auto r = record::read_json<Rule>(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "nesting deeper than 128 levels");
    auto text = record::parse_text(std::string(100000, '[') + std::string(100000, ']'));
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, "nesting deeper than 128 levels");
}

// Bounded mutations of valid inputs: every outcome is a record or a refusal with a message,
// never a crash, hang or silent acceptance of broken JSON.
TEST(RecordReader, MutatedInputsNeverCrash) {
    const std::string run_request =
        R"({"runId":"0d9c2b7e-5a7b-4f57-9d3e-3f1f2e8c9a10","conversationId":"6ba7b811-9dad-11d1-80b4-00c04fd430c8",)"
        R"("mode":{"agent":null},"prompt":"hé","history":[{"role":"user","content":"x"},["assistant","y"]],)"
        R"("model":["p","m",0.5,100],"engine":"default","context_window":1000,"autoCompactThresholdPct":80,)"
        R"("permissions":{"approvalLevel":"auto","standingGrants":[["1","ls","s"]],"sessionGrants":[true,["src"]]},)"
        R"("instructions":{"rules":[["r","user","L","T"]],"skills":[{"name":"s","description":"d","scope":"org","dir":"/"}]},)"
        R"("limits":[1,2,3],"livePlan":[["1","t","done"]],"localRuntime":["u",1,2,3,null,true]})";
    const std::string answers = R"([{"header":"H","selected":["a","b"],"other":" t "},["G",[],null]])";
    const std::string limits = R"({"maxUsdMicros":1,"maxSteps":2,"maxSecs":3})";
    ASSERT_TRUE(agent_types::read_run_request(nlohmann::json::parse(run_request)).has_value());

    std::mt19937 rng(20261226);
    // A refusal always says why.
    auto explained = [](const auto& r) { return r.has_value() || !r.error().message.empty(); };
    auto check_one = [&](const std::string& text) {
        const bool json_ok = platform::json::parse(text).has_value();
        auto from_text = record::read_json_text<agent_types::RunRequest>(text);
        EXPECT_TRUE(json_ok || !from_text.has_value()) << text;
        EXPECT_TRUE(explained(from_text));
        auto value = platform::json::parse(text);
        if (value.has_value()) {
            auto r = agent_types::read_run_request(*value);
            EXPECT_TRUE(explained(r));
            auto p = record::read_json<agent_types::PermissionSnapshot>(*value);
            EXPECT_TRUE(explained(p));
        }
        auto a = agent_types::read_answers_text(text);
        EXPECT_TRUE(explained(a));
        auto l = agent_types::read_run_limits_text(text);
        EXPECT_TRUE(explained(l));
    };

    for (const std::string& seed : {run_request, answers, limits}) {
        for (std::size_t cut = 0; cut < seed.size(); cut += 3) check_one(seed.substr(0, cut));
        for (int i = 0; i < 600; ++i) {
            std::string m = seed;
            const int flips = 1 + static_cast<int>(rng() % 3);
            for (int f = 0; f < flips; ++f) m[rng() % m.size()] = static_cast<char>(rng() % 256);
            check_one(m);
        }
        // The same key given twice in one object.
        for (std::size_t pos = seed.find("\":"); pos != std::string::npos; pos = seed.find("\":", pos + 2)) {
            const std::size_t open = seed.rfind('"', pos - 1);
            const std::size_t end = seed.find_first_of(",}", pos);
            if (open == std::string::npos || end == std::string::npos) continue;
            std::string m = seed;
            std::string repeated = ",";
            repeated.append(seed, open, pos + 2 - open).append("null");
            m.insert(end, repeated);
            check_one(m);
        }
    }
    check_one(std::string(100000, '[') + std::string(100000, ']'));
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    check_one(objects);
}

}  // namespace record_test
