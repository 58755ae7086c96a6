#pragma once
// Readers of a tool call's JSON arguments that every component uses the same way, accepting
// the spellings different models and engines use.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace agent_types {

namespace command_args {

// The command line of a command-running tool call: the first present key of "command",
// "cmd", "script" decides (a present key of the wrong type gives nothing). A string is
// returned as it is; an array of strings in shell form (sh/bash/dash/zsh/ksh, then -c, -lc or
// -ic, then the script) gives the script; any other non-empty array of strings gives its
// elements quoted and joined by spaces.
std::optional<std::string> command_line(const nlohmann::json& arguments);

// `word` as a POSIX shell reads it back as exactly one word: unchanged when it is made only
// of ASCII letters, digits and "_-./=:@%+,", else in single quotes ("''" when empty).
std::string quote(std::string_view word);

}  // namespace command_args

namespace path_args {

// The file path of a file tool call: the first of "path", "file_path", "filePath",
// "filepath", "filename", "file_name", "file", "target_file" holding a non-empty string.
// Borrowed from `arguments`.
std::optional<std::string_view> path_arg(const nlohmann::json& arguments);

}  // namespace path_args

}  // namespace agent_types
