#pragma once
// Skills: folders holding a SKILL.md (frontmatter naming and describing the skill, then its
// instructions) and companion files. Discovery walks the organisation, project, user and (on
// request) external skill folders and gives every skill one status by trust, validity,
// precedence and a count limit; resolution hands the loaded ones to a run; the catalogue reads
// a skill's SKILL.md or a companion file for the use_skill tool and for invoked skills.
// Plain synchronous functions over an InstructionsEnv and the file system; nothing is cached.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_instructions/files.hpp"
#include "agent_types/instructions.hpp"
#include "mivo/result.hpp"
#include "platform/json/json.hpp"

namespace agent_instructions {

using agent_types::SkillMeta;
using agent_types::SkillScope;

// Status of a found skill or slash command.
enum class ItemStatus : std::uint8_t { Loaded, Disabled, Untrusted, Shadowed, Invalid, OverLimit };
std::string_view status_text(ItemStatus status);
std::string_view scope_text(SkillScope scope);

struct SkillItem {
    std::string id;           // the skill folder
    std::string name;
    std::string description;  // at most 200 characters
    SkillScope scope = SkillScope::User;
    ItemStatus status = ItemStatus::Loaded;
    std::string path;         // its SKILL.md
    std::uint64_t approx_tokens = 0;
    std::uint64_t file_count = 0;  // companion files, at most 99
    std::vector<std::string> allowed_tools;
    std::string source;       // label of the place it was found in
};
void write_json(platform::json::JsonWriter& out, const SkillItem& item);
std::string to_json(const std::vector<SkillItem>& items);

struct SkillContent {
    std::string name;
    std::string content;
    std::vector<std::string> files;  // companions, "/"-separated, when SKILL.md was read
    std::optional<std::string> file; // the requested file as given
    bool truncated = false;
    SkillScope scope = SkillScope::User;
};

struct SkillError {
    enum class Kind : std::uint8_t { NoSuchSkill, BadRequest, Io };
    Kind kind = Kind::BadRequest;
    std::string message;  // the whole sentence shown
};
const std::string& message(const SkillError& error);

// A run's loaded skills, shared read-only with the tool that reads them.
class SkillCatalog {
public:
    SkillCatalog() = default;
    explicit SkillCatalog(std::vector<SkillMeta> skills) : skills_(std::move(skills)) {}

    const std::vector<SkillMeta>& skills() const { return skills_; }
    // SKILL.md's body (no file), or a file inside the skill's folder; cut at 60,000 characters.
    mivo::Result<SkillContent, SkillError> read(std::string_view name,
                                                const std::optional<std::string>& file = std::nullopt) const;

private:
    std::vector<SkillMeta> skills_;
};

namespace skills {

inline constexpr std::size_t kMaxLoaded = 64;
inline constexpr std::size_t kMaxContentChars = 60'000;
inline constexpr std::size_t kMaxReadBytes = 524'288;

// 1 to 64 characters of a-z, 0-9, "-" and "_", the first a letter or digit.
bool valid_name(std::string_view name);

std::vector<SkillItem> discover(const InstructionsEnv& env);
// The loaded skills, sorted by name (stable).
std::vector<SkillMeta> resolve(const InstructionsEnv& env);

// Companion files of a skill folder (SKILL.md at the top left out), sorted, at most 100.
std::vector<std::string> list_files(const std::filesystem::path& folder);
// Adds the regular files under `folder` (links skipped, two levels of sub-folders, stopping
// past 99) to `counter`.
void count_files(const std::filesystem::path& folder, int depth, std::uint64_t& counter);

}  // namespace skills

}  // namespace agent_instructions
