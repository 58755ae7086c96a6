#include "agent_types/record.hpp"

#include <filesystem>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "agent_types/questions.hpp"
#include "agent_types/record_toml.hpp"
#include "agent_types/requests.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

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

// JSON and TOML count levels alike (the outermost object or table is the first) and refuse
// at the same depth.
TEST(RecordReader, JsonAndTomlRefuseTheSameDepth) {
    for (std::size_t arrays : {record::kMaxDepth - 1, record::kMaxDepth}) {
        SCOPED_TRACE(arrays);
        const std::string nested = std::string(arrays, '[') + std::string(arrays, ']');
        auto json = record::parse_text("{\"a\": " + nested + "}");
        auto toml = record::parse_toml_text("a = " + nested + "\n");
        ASSERT_EQ(json.has_value(), arrays < record::kMaxDepth);
        ASSERT_EQ(toml.has_value(), json.has_value()) << (toml.has_value() ? "" : toml.error().message);
        if (!json.has_value()) {
            EXPECT_EQ(json.error().message, "nesting deeper than 128 levels");
            EXPECT_EQ(toml.error().message, "nesting deeper than 128 levels");
        }
    }
}

// A short value's text builds a node a hundred times its size: the count of values is bounded
// before the tree grows, from text and from a parsed value alike.
TEST(RecordReader, MoreValuesThanTheBoundAreRefused) {
    auto zeros = [](std::size_t n) {
        std::string text = "[";
        for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "0" : ",0";
        return text + "]";
    };
    EXPECT_TRUE(record::parse_text(zeros(record::kMaxNodes - 1)).has_value());  // with the array: the bound
    auto text = record::parse_text(zeros(record::kMaxNodes));
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, "more than 1048576 values");
    auto value = record::from_json(nlohmann::json(std::vector<int>(record::kMaxNodes, 0)));
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().message, "more than 1048576 values");
}

struct Place {
    std::filesystem::path root;
};
const record::Schema<Place>& record_schema(record::Tag<Place>) {
    static const auto schema = record::Schema<Place>("Place", 1).required("root", &Place::root);
    return schema;
}

// The refusal's text, or "accepted".
template <class R>
std::string refusal_of(const R& r) {
    return r.has_value() ? std::string("accepted") : r.error().message;
}

// Refusal texts stay one line of valid UTF-8 whatever the input held, and a path holding a
// NUL (read as one path, opened as another) is refused.
TEST(RecordReader, RefusalsOfHostileInputAreSafeToShow) {
    using Reader = std::string (*)(const std::string&);
    const Reader place = [](const std::string& t) { return refusal_of(record::read_json_text<Place>(t)); };
    // From a parsed value: JSON text cannot carry a broken byte in a key.
    const Reader strict = [](const std::string& key) {
        nlohmann::json value = nlohmann::json::object();
        value["on"] = true;
        value[key] = 1;
        return refusal_of(record::read_json<Strict>(value));
    };
    struct Case {
        const char* name;
        Reader read;
        std::string text;
        std::string message;  // empty: only checked to be valid UTF-8 on one line
    };
    const Case cases[] = {
        {"NUL in a path", place, R"({"root":"/p\u0000/../../etc"})",
         R"(invalid value: string "/p\0/../../etc", expected a path without NUL characters)"},
        {"unknown key with a line break and a broken byte", strict, "o\nf\xff",
         "unknown field `o\\nf\xef\xbf\xbd`, expected `on`"},
        {"syntax error at a broken byte", place, "{\"root\":\"\xff\xfe\"}", ""},
        {"syntax error after a broken key", place, "{\"\xc3\":", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = c.read(c.text);
        EXPECT_NE(message, "accepted");
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_TRUE(platform::text::is_valid_utf8(message)) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
    auto toml = record::parse_toml_text("a = \"\xff\xfe\"\n\xc3 = 1\n");
    ASSERT_FALSE(toml.has_value());
    EXPECT_TRUE(platform::text::is_valid_utf8(toml.error().message)) << toml.error().message;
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
