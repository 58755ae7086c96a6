#pragma once
// The organisation folder ("org" in the application data folder): the index "bundle.json"
// naming the stored rules, whose texts lie in "rules/<id>.md", and the skills under "skills".
//
// store() checks a whole bundle before it writes anything, writes it into the staging sibling
// "org.incoming" and swaps it in with two renames through "org.previous", so readers see the
// old bundle, no bundle (for the instant between the renames) or the new one. No lock is taken:
// the caller keeps to one store or clear of a folder at a time. Synchronous file work on the
// caller's thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_types/record.hpp"
#include "mivo/result.hpp"

namespace agent_instructions::org {

struct OrgInfo {
    std::string id;
    std::string name;
    bool operator==(const OrgInfo&) const = default;
};

struct StoredRule {
    std::string id;
    std::string name;
    bool operator==(const StoredRule&) const = default;
};

struct StoredOrg {
    OrgInfo organization;
    std::string etag;
    std::vector<StoredRule> rules;
    std::uint64_t skill_count = 0;
    bool operator==(const StoredOrg&) const = default;
};

// The bundle as the organisation hands it over (read with agent_types::record).
struct OrgRulePayload {
    std::string id;
    std::string name;
    std::string text;
    std::uint32_t version = 0;  // checked for type only
};

struct OrgSkillPayload {
    std::string name;
    std::map<std::string, std::string> files;  // relative path -> content
    std::uint32_t version = 0;
};

struct OrgPayload {
    std::optional<OrgInfo> organization;  // none: remove the stored bundle
    std::vector<OrgRulePayload> rules;
    std::vector<OrgSkillPayload> skills;
    std::string etag;  // required, null refused
};

struct OrgSummary {
    std::optional<OrgInfo> organization;
    std::optional<std::string> etag;
    std::uint64_t rule_count = 0;
    std::uint64_t skill_count = 0;
};
// Compact: {"organization","etag","ruleCount","skillCount"}.
std::string to_json(const OrgSummary& summary);

struct OrgError {
    enum class Kind : std::uint8_t { Invalid, TooLarge, Io };
    Kind kind = Kind::Io;
    std::string detail;  // the offending item (Invalid), the error's text (Io)
};
// "invalid organisation bundle: {}", "the organisation bundle is too large", "{}".
std::string message(const OrgError& error);

inline constexpr std::size_t kMaxRuleIdBytes = 128;
inline constexpr std::size_t kMaxRuleBytes = 40'960;
inline constexpr std::size_t kMaxSkillFiles = 100;
inline constexpr std::size_t kMaxSkillFileBytes = 102'400;
inline constexpr std::size_t kMaxBundleBytes = 4'194'304;

// Validates, writes and swaps in the bundle. Without an organisation it is clear().
mivo::Result<void, OrgError> store(const std::filesystem::path& org_dir, const OrgPayload& payload);
// The index, or nothing when "bundle.json" is missing, is not UTF-8 text or is not a complete
// index (all four keys are required). Never an error: a damaged bundle reads as no bundle.
std::optional<StoredOrg> load(const std::filesystem::path& org_dir);
// Removes the organisation folder (links inside removed as links); a missing folder is success.
mivo::Result<void, OrgError> clear(const std::filesystem::path& org_dir);
OrgSummary summary(const std::filesystem::path& org_dir);
// A skill file's path made plain: "a/./b//c/" gives "a/b/c"; empty, absolute, a backslash, a
// leading "." component, any ".." or nothing left gives none.
std::optional<std::string> safe_relative(std::string_view path);

const agent_types::record::Schema<OrgInfo>& record_schema(agent_types::record::Tag<OrgInfo>);
const agent_types::record::Schema<StoredRule>& record_schema(agent_types::record::Tag<StoredRule>);
const agent_types::record::Schema<StoredOrg>& record_schema(agent_types::record::Tag<StoredOrg>);
const agent_types::record::Schema<OrgRulePayload>& record_schema(agent_types::record::Tag<OrgRulePayload>);
const agent_types::record::Schema<OrgSkillPayload>& record_schema(agent_types::record::Tag<OrgSkillPayload>);
const agent_types::record::Schema<OrgPayload>& record_schema(agent_types::record::Tag<OrgPayload>);

}  // namespace agent_instructions::org
