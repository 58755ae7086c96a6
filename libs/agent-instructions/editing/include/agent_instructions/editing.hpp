#pragma once
// Reading, replacing and deleting a rule file, a skill's SKILL.md or a slash command's file that
// discovery lists for the current environment. Membership is checked on every call, so a file
// that is no longer listed, belongs to the organisation or to an untrusted project cannot be
// reached.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent_instructions/files.hpp"
#include "mivo/result.hpp"

namespace agent_instructions {

struct EditError {
    enum class Kind : std::uint8_t { NotEditable, OrgItem, UntrustedProject, TooLarge, Io };
    Kind kind = Kind::Io;
    std::string detail;  // the system's text for Io
};

namespace editing {

inline constexpr std::size_t kMaxBytes = 262'144;

mivo::Result<std::filesystem::path, EditError> editable(const InstructionsEnv& env, const std::filesystem::path& path);
mivo::Result<std::string, EditError> read_file(const InstructionsEnv& env, const std::filesystem::path& path);
// Replaces the contents atomically: readers and a failed write never see a partial file.
mivo::Result<void, EditError> write_file(const InstructionsEnv& env, const std::filesystem::path& path,
                                         std::string_view contents);
// A rule or command file, or a skill's whole folder (a linked folder loses only the link).
mivo::Result<void, EditError> delete_item(const InstructionsEnv& env, const std::filesystem::path& path);
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace editing

}  // namespace agent_instructions
