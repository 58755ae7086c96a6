#pragma once
// New rules, skills and slash commands from a template, written into the user folder or the open project. The
// name is checked before the place and the place before the disk; an existing file is never
// overwritten, and a failed write leaves no partial file behind.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent_instructions/commands.hpp"
#include "agent_instructions/files.hpp"
#include "agent_types/instructions.hpp"
#include "mivo/result.hpp"

namespace agent_instructions {

struct AuthorError {
    enum class Kind : std::uint8_t {
        BadName,
        BadCommandName,
        BadScope,
        NoProject,
        UntrustedProject,
        NoUserFolder,
        AlreadyExists,
        WriteFailed
    };
    Kind kind = Kind::WriteFailed;
    std::string detail;  // the path for AlreadyExists, the system's text for WriteFailed
};
std::string message(const AuthorError& error);

enum class RuleTarget : bool { User = false, Project = true };

namespace authoring {

mivo::Result<std::filesystem::path, AuthorError> create_rule(const InstructionsEnv& env, RuleTarget target,
                                                             std::string_view name);
mivo::Result<std::filesystem::path, AuthorError> create_skill(const InstructionsEnv& env, agent_types::SkillScope scope,
                                                              std::string_view name,
                                                              const std::optional<std::string>& description);
mivo::Result<std::filesystem::path, AuthorError> skills_base(const InstructionsEnv& env, agent_types::SkillScope scope);
std::string skill_template(std::string_view name, const std::optional<std::string>& description);
// A command file under the project's ".mivo/commands" or the user folder's "commands": each
// ":"-separated segment but the last names a sub-folder ("frontend:build" is
// "frontend/build.md"), at most three of them, as discovery finds no deeper.
mivo::Result<std::filesystem::path, AuthorError> create_command(const InstructionsEnv& env, CommandScope scope,
                                                                std::string_view name);
std::string command_template(std::string_view name);
// Creates the parent folders, then the file, only if nothing is at the path. The text is
// written to an unnamed file first and linked into place, so a failed write leaves nothing.
mivo::Result<void, AuthorError> write_new(const std::filesystem::path& path, std::string_view text);

}  // namespace authoring

}  // namespace agent_instructions
