/*
 * Maps the instruction records and their scope enums to JSON through static tables. An enum_spec
 * overload pairs text names with enum values, and a record_schema overload pairs JSON keys with
 * pointers to members. The Tag argument has no name and no use at run time; its type alone picks
 * the overload. Each table is a function-local static, built once on the first call and returned
 * by reference, so callers share one const copy.
 */
#include "agent_types/instructions.hpp"

namespace agent_types {

using record::EnumSpec;
using record::Schema;
using record::Tag;

const EnumSpec<RuleScope>& enum_spec(Tag<RuleScope>) {
    static const EnumSpec<RuleScope> spec{
        {"user", RuleScope::User}, {"project", RuleScope::Project}, {"org", RuleScope::Org}};
    return spec;
}

// Imported exists here but not in the RuleScope table, so the two specs can't be swapped even
// though their other three names match.
const EnumSpec<SkillScope>& enum_spec(Tag<SkillScope>) {
    static const EnumSpec<SkillScope> spec{{"user", SkillScope::User},
                                           {"project", SkillScope::Project},
                                           {"imported", SkillScope::Imported},
                                           {"org", SkillScope::Org}};
    return spec;
}

// JSON keys and member names are independent: codexNative fills codex_native, so renaming the
// member leaves the JSON form unchanged, while editing the string changes which key is looked up.
const Schema<RuleText>& record_schema(Tag<RuleText>) {
    static const auto schema = Schema<RuleText>("RuleText", 4)
                                   .required("id", &RuleText::id)
                                   .required("scope", &RuleText::scope)
                                   .required("label", &RuleText::label)
                                   .required("text", &RuleText::text)
                                   .field("truncated", &RuleText::truncated)
                                   .field("codexNative", &RuleText::codex_native);
    return schema;
}

// Unlike RuleText, globs is required here and neither truncated nor codexNative is listed.
const Schema<ScopedRuleText>& record_schema(Tag<ScopedRuleText>) {
    static const auto schema = Schema<ScopedRuleText>("ScopedRuleText", 5)
                                   .required("id", &ScopedRuleText::id)
                                   .required("scope", &ScopedRuleText::scope)
                                   .required("label", &ScopedRuleText::label)
                                   .required("globs", &ScopedRuleText::globs)
                                   .required("text", &ScopedRuleText::text);
    return schema;
}

const Schema<SkillMeta>& record_schema(Tag<SkillMeta>) {
    static const auto schema = Schema<SkillMeta>("SkillMeta", 4)
                                   .required("name", &SkillMeta::name)
                                   .required("description", &SkillMeta::description)
                                   .required("scope", &SkillMeta::scope)
                                   .required("dir", &SkillMeta::dir)
                                   .field("allowedTools", &SkillMeta::allowed_tools);
    return schema;
}

// All four keys are declared with field(), none with required(), so none of them is mandatory.
const Schema<ResolvedInstructions>& record_schema(Tag<ResolvedInstructions>) {
    using R = ResolvedInstructions;
    static const auto schema = Schema<R>("ResolvedInstructions", 0)
                                   .field("rules", &R::rules)
                                   .field("notices", &R::notices)
                                   .field("skills", &R::skills)
                                   .field("scopedRules", &R::scoped_rules);
    return schema;
}

const Schema<InvokedCommand>& record_schema(Tag<InvokedCommand>) {
    static const auto schema = Schema<InvokedCommand>("InvokedCommand", 1)
                                   .required("name", &InvokedCommand::name)
                                   .field("args", &InvokedCommand::args);
    return schema;
}

}  // namespace agent_types
