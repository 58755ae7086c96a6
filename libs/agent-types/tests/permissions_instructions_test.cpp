#include <string>

#include <gtest/gtest.h>

#include "agent_types/instructions.hpp"
#include "agent_types/permissions.hpp"

namespace agent_types {
namespace {

using nlohmann::json;

// A JSON text and the refusal it must produce ("" when accepted).
struct Case {
    const char* input;
    std::string error;
};

template <class T>
void expect_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = record::read_json<T>(json::parse(c.input));
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().message;
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(PermissionSnapshot, DefaultsFromEmptyObjectOrArray) {
    PermissionSnapshot want;
    want.approval_level = ApprovalLevel::Manual;
    for (const char* text : {"{}", "[]", R"({"unknown":[1,{"x":null}]})"}) {
        SCOPED_TRACE(text);
        auto r = record::read_json<PermissionSnapshot>(json::parse(text));
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->approval_level, ApprovalLevel::Manual);
        EXPECT_TRUE(r->auto_approve_reads);
        EXPECT_TRUE(r->require_diff_approval);
        EXPECT_FALSE(r->allow_network);
        EXPECT_TRUE(r->session_allow_common_shell);
        EXPECT_TRUE(r->standing_grants.empty());
        EXPECT_FALSE(r->session_grants.execute);
        EXPECT_TRUE(r->session_grants.write_paths.empty());
    }
}

TEST(PermissionSnapshot, ReadsFieldsAndArrayForms) {
    auto net = record::read_json<PermissionSnapshot>(json::parse(R"({"allowNetwork":true})"));
    ASSERT_TRUE(net.has_value());
    PermissionSnapshot want;
    want.allow_network = true;
    EXPECT_EQ(*net, want);

    auto arr = record::read_json<PermissionSnapshot>(json::parse(R"(["auto",false])"));
    ASSERT_TRUE(arr.has_value());
    EXPECT_EQ(arr->approval_level, ApprovalLevel::Auto);
    EXPECT_FALSE(arr->auto_approve_reads);
    EXPECT_TRUE(arr->require_diff_approval);

    auto grants = record::read_json<PermissionSnapshot>(json::parse(
        R"({"sessionGrants":[true,["src"]],"standingGrants":[{"id":"","command":"ls","scope":"s"},["a","b","c"]],
            "approvalLevel":{"auto":null}})"));
    ASSERT_TRUE(grants.has_value()) << grants.error().message;
    EXPECT_TRUE(grants->session_grants.execute);
    EXPECT_EQ(grants->session_grants.write_paths, std::vector<std::string>{"src"});
    EXPECT_EQ(grants->standing_grants.at(1), (StandingGrant{"a", "b", "c"}));
    EXPECT_EQ(grants->approval_level, ApprovalLevel::Auto);
}

TEST(PermissionSnapshot, Refusals) {
    expect_cases<PermissionSnapshot>({
        {R"({"approvalLevel":"Auto"})", "unknown variant `Auto`, expected `auto` or `manual`"},
        {R"({"approvalLevel":{"auto":true}})", "invalid type: boolean `true`, expected unit variant"},
        {R"({"approvalLevel":{}})", "invalid value: map, expected map with a single key"},
        {R"({"approvalLevel":{"auto":null,"manual":null}})", "invalid value: map, expected map with a single key"},
        {R"({"approvalLevel":{"Manual":null}})", "unknown variant `Manual`, expected `auto` or `manual`"},
        {R"({"approvalLevel":null})", "invalid type: null, expected string or map"},
        {R"({"approvalLevel":1.5})", "invalid type: floating point `1.5`, expected string or map"},
        {R"({"allowNetwork":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"allowNetwork":null})", "invalid type: null, expected a boolean"},
        {R"({"standingGrants":null})", "invalid type: null, expected a sequence"},
        {R"({"standingGrants":[{"id":"1","command":"ls"}]})", "missing field `scope`"},
        {R"({"standingGrants":[{"id":"1"}]})", "missing field `command`"},
        {R"({"standingGrants":[["a","b"]]})", "invalid length 2, expected struct StandingGrant with 3 elements"},
        {R"({"standingGrants":[["a","b","c","d"]]})", "invalid length 4, expected fewer elements in array"},
        {R"({"standingGrants":["ls"]})", "invalid type: string \"ls\", expected struct StandingGrant"},
        {R"({"sessionGrants":"x"})", "invalid type: string \"x\", expected struct SessionGrants"},
        {R"({"sessionGrants":[true,["a"],1]})", "invalid length 3, expected fewer elements in array"},
        // keys are visited in ascending order: allowNetwork sorts before standingGrants
        {R"({"standingGrants":1,"allowNetwork":2})", "invalid type: integer `2`, expected a boolean"},
        // elements are read before the length is checked
        {R"(["auto",true,true,false,true,[],{},"extra"])", "invalid length 8, expected fewer elements in array"},
        {R"(["auto",true,true,false,true,[],"bad","extra"])",
         "invalid type: string \"bad\", expected struct SessionGrants"},
        {R"(true)", "invalid type: boolean `true`, expected struct PermissionSnapshot"},
    });
}

TEST(ResolvedInstructions, ReadsRecords) {
    auto empty = record::read_json<ResolvedInstructions>(json::array());
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, ResolvedInstructions{});

    auto full = record::read_json<ResolvedInstructions>(json::parse(R"({
        "rules": [{"id":"r","scope":"project","label":"L","text":"T","priority":9}, ["r2","org","L2","T2"]],
        "notices": ["n"],
        "skills": [{"name":"s","description":"d","scope":"imported","dir":"/s"}],
        "scopedRules": [{"id":"g","scope":{"org":null},"label":"G","globs":["*.rs"],"text":"X"}]})"));
    ASSERT_TRUE(full.has_value()) << full.error().message;
    EXPECT_EQ(full->rules.at(0), (RuleText{"r", RuleScope::Project, "L", "T", false, false}));
    EXPECT_EQ(full->rules.at(1).scope, RuleScope::Org);
    EXPECT_EQ(full->skills.at(0).scope, SkillScope::Imported);
    EXPECT_TRUE(full->skills.at(0).allowed_tools.empty());
    EXPECT_EQ(full->scoped_rules.at(0).scope, RuleScope::Org);

    auto cmd = record::read_json<InvokedCommand>(json::array({"review"}));
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(*cmd, (InvokedCommand{"review", ""}));
}

TEST(ResolvedInstructions, Refusals) {
    expect_cases<ResolvedInstructions>({
        {R"({"notices":null})", "invalid type: null, expected a sequence"},
        {R"({"rules":[{"id":"r","scope":"project","text":"T"}]})", "missing field `label`"},
        {R"({"rules":[{"id":"r","text":"T"}]})", "missing field `scope`"},
        {R"({"rules":[{"id":"r","scope":"Project","label":"L","text":"T"}]})",
         "unknown variant `Project`, expected one of `user`, `project`, `org`"},
        {R"({"rules":[{"id":"r","scope":"imported","label":"L","text":"T"}]})",
         "unknown variant `imported`, expected one of `user`, `project`, `org`"},
        {R"({"skills":[{"name":"s","description":"d","scope":"team","dir":"/"}]})",
         "unknown variant `team`, expected one of `user`, `project`, `imported`, `org`"},
        {R"({"rules":[["r","user","L"]]})", "invalid length 3, expected struct RuleText with 6 elements"},
        {R"({"rules":[["r","user","L","T",false,false,1]]})", "invalid length 7, expected fewer elements in array"},
        {R"({"rules":[{"id":"r","scope":"user","label":"L","text":"T","truncated":1}]})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"rules":"r"})", "invalid type: string \"r\", expected a sequence"},
        {R"({"rules":[3]})", "invalid type: integer `3`, expected struct RuleText"},
        {R"({"scopedRules":[{"id":"g","scope":"user","label":"G","text":"X"}]})", "missing field `globs`"},
        {R"({"scopedRules":[["g","user","G",[]]]})", "invalid length 4, expected struct ScopedRuleText with 5 elements"},
        {R"({"skills":[{"name":"s","description":"d","scope":"user"}]})", "missing field `dir`"},
        {R"({"skills":[{}]})", "missing field `name`"},
        {R"("x")", "invalid type: string \"x\", expected struct ResolvedInstructions"},
    });
    expect_cases<InvokedCommand>({
        {R"([])", "invalid length 0, expected struct InvokedCommand with 2 elements"},
        {R"({"args":"x"})", "missing field `name`"},
        {R"(null)", "invalid type: null, expected struct InvokedCommand"},
        {R"({"name":"n"})", ""},
    });
}

}  // namespace
}  // namespace agent_types
