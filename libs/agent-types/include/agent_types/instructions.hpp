#pragma once
// The instruction texts of one run (rules, path-scoped rules, skills, notices) and the slash
// command the user invoked. Read from the run request and built by the host; never written.

#include <cstdint>
#include <string>
#include <vector>

#include "agent_types/record.hpp"

namespace agent_types {

enum class RuleScope : std::uint8_t { User, Project, Org };
enum class SkillScope : std::uint8_t { User, Project, Imported, Org };
const record::EnumSpec<RuleScope>& enum_spec(record::Tag<RuleScope>);
const record::EnumSpec<SkillScope>& enum_spec(record::Tag<SkillScope>);

struct RuleText {
    std::string id;
    RuleScope scope = RuleScope::User;
    std::string label;
    std::string text;
    bool truncated = false;
    bool codex_native = false;  // the Codex engine reads this rule's file by itself

    bool operator==(const RuleText&) const = default;
};

struct ScopedRuleText {
    std::string id;
    RuleScope scope = RuleScope::User;
    std::string label;
    std::vector<std::string> globs;
    std::string text;

    bool operator==(const ScopedRuleText&) const = default;
};

struct SkillMeta {
    std::string name;
    std::string description;
    SkillScope scope = SkillScope::User;
    std::string dir;
    std::vector<std::string> allowed_tools;

    bool operator==(const SkillMeta&) const = default;
};

struct ResolvedInstructions {
    std::vector<RuleText> rules;
    std::vector<std::string> notices;
    std::vector<SkillMeta> skills;
    std::vector<ScopedRuleText> scoped_rules;

    bool operator==(const ResolvedInstructions&) const = default;
};

struct InvokedCommand {
    std::string name;  // without the leading "/"
    std::string args;

    bool operator==(const InvokedCommand&) const = default;
};

const record::Schema<RuleText>& record_schema(record::Tag<RuleText>);
const record::Schema<ScopedRuleText>& record_schema(record::Tag<ScopedRuleText>);
const record::Schema<SkillMeta>& record_schema(record::Tag<SkillMeta>);
const record::Schema<ResolvedInstructions>& record_schema(record::Tag<ResolvedInstructions>);
const record::Schema<InvokedCommand>& record_schema(record::Tag<InvokedCommand>);

}  // namespace agent_types
