#pragma once
// Slash commands: Markdown prompt templates under the project's ".mivo/commands" and
// ".claude/commands" and the user's "commands" folder, named by their place in the tree
// (sub-folders become ":"-separated namespaces). Discovery gives each a status as skills get
// theirs; expansion turns a command and its arguments into the prompt of a run, inlining the
// project files the template mentions with "@" and substituting "$ARGUMENTS" and "$1".."$9".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_instructions/files.hpp"
#include "agent_instructions/skills.hpp"
#include "mivo/result.hpp"
#include "platform/json/json.hpp"

namespace agent_instructions {

enum class CommandScope : std::uint8_t { Project, User };
std::string_view scope_text(CommandScope scope);

struct CommandItem {
    std::string id;
    std::string name;
    std::string description;
    std::string argument_hint;
    CommandScope scope = CommandScope::Project;
    ItemStatus status = ItemStatus::Loaded;
    std::string path;
    std::uint64_t bytes = 0;
    std::uint64_t approx_tokens = 0;
    std::vector<std::string> allowed_tools;
    std::string source;
};
void write_json(platform::json::JsonWriter& out, const CommandItem& item);
std::string to_json(const std::vector<CommandItem>& items);

struct CommandMeta {
    std::string name;
    std::string description;
    std::string argument_hint;
    std::string path;
    std::vector<std::string> allowed_tools;
    CommandScope scope = CommandScope::Project;
};

struct CommandError {
    enum class Kind : std::uint8_t { NotFound, Message };
    Kind kind = Kind::Message;
    std::string text;  // the name or path for NotFound, else the message
};
std::string message(const CommandError& error);

struct ExpandedCommand {
    std::string prompt;
    std::vector<std::string> notices;
    bool truncated = false;
};

namespace commands {

inline constexpr std::size_t kMaxLoaded = 128;
// Command files lie in the commands folder or up to three folders below it.
inline constexpr int kMaxDepth = 4;
inline constexpr std::size_t kMaxInlinedFiles = 8;
inline constexpr std::size_t kMaxFileChars = 20'000;
inline constexpr std::size_t kMaxPromptChars = 60'000;

std::vector<CommandItem> discover(const InstructionsEnv& env);
std::vector<CommandMeta> resolve(const InstructionsEnv& env);
// The command file's text (frontmatter included) for the editor view.
mivo::Result<std::string, CommandError> read_text(const InstructionsEnv& env, const std::filesystem::path& path);
std::optional<std::string> untrusted_notice(const std::vector<CommandItem>& items);

bool valid_segment(std::string_view segment);
// 1 to 200 bytes of ":"-separated segments that each pass valid_segment.
bool valid_name(std::string_view name);
std::string clip_chars(std::string_view text);
void markdown_files(const std::filesystem::path& folder, const std::vector<std::string>& segments, int depth,
                    std::vector<std::pair<std::string, std::filesystem::path>>& out);

mivo::Result<ExpandedCommand, CommandError> expand(const InstructionsEnv& env, std::string_view name,
                                                   std::string_view args);
ExpandedCommand expand_text(std::string_view file_text, std::string_view name, std::string_view args,
                            const std::optional<std::filesystem::path>& project_root, bool project_trusted);
// Words split at white space, with '"' and '\'' quoting (no escapes; an unclosed quote still
// ends its word at the end).
std::vector<std::string> split_args(std::string_view text);

}  // namespace commands

}  // namespace agent_instructions
