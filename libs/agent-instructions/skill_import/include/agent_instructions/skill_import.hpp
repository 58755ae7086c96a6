#pragma once
// Adding a skill from a picked Markdown file (with the companion files beside a SKILL.md) or from
// pasted text. Everything is checked before anything is written; the new skill folder never
// replaces an existing one, and a failure after it was made removes it again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_instructions/authoring.hpp"
#include "agent_instructions/files.hpp"
#include "agent_types/instructions.hpp"
#include "mivo/result.hpp"

namespace agent_instructions {

struct ImportError {
    enum class Kind : std::uint8_t {
        NotMarkdown, Unreadable, TooLarge, NotText, NoFrontmatter, NoName, BadName, NoInstructions, Companions, Authoring
    };
    Kind kind = Kind::Unreadable;
    std::string detail;  // the cause for Unreadable, the name for BadName
    AuthorError author;  // for Authoring

    ImportError() = default;
    ImportError(Kind k, std::string d = {}) : kind(k), detail(std::move(d)) {}
    ImportError(AuthorError a) : kind(Kind::Authoring), author(std::move(a)) {}  // NOLINT: wraps its cause
};
std::string message(const ImportError& error);

struct ImportedSkill {
    std::string name;
    std::filesystem::path skill_md;
    std::size_t companions = 0;
};

namespace skill_import {

inline constexpr std::uint64_t kMaxSkillBytes = 524'288;
inline constexpr std::uint64_t kMaxCompanionBytes = 5'242'880;
inline constexpr std::size_t kMaxCompanions = 100;

struct Checked {
    std::string name;
    std::string text;
};

mivo::Result<ImportedSkill, ImportError> import_skill(const InstructionsEnv& env, agent_types::SkillScope scope,
                                                      const std::filesystem::path& source);
mivo::Result<ImportedSkill, ImportError> save_skill_text(const InstructionsEnv& env, agent_types::SkillScope scope,
                                                         std::string_view text);
mivo::Result<Checked, ImportError> check_text(std::string_view text);
mivo::Result<ImportedSkill, ImportError> install(const InstructionsEnv& env, agent_types::SkillScope scope,
                                                 const Checked& checked,
                                                 const std::optional<std::filesystem::path>& companion_dir);

namespace companions {
using List = std::vector<std::pair<std::filesystem::path, std::uint64_t>>;
mivo::Result<void, ImportError> walk(const std::filesystem::path& top, const std::filesystem::path& folder, int depth,
                                     List& out);
}  // namespace companions

}  // namespace skill_import

}  // namespace agent_instructions
