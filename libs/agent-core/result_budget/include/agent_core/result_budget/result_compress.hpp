#pragma once
// Shorter forms of three kinds of large command output: unified diffs (one line of context
// kept around each change), JSON arrays of records (a table, constant columns said once) and
// timestamped logs (first and last lines and every warning or error kept, routine runs
// counted). The first line of each form says what was done. Pure; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace agent_core::result_compress {

// Outputs shorter than this are left alone.
inline constexpr std::size_t kMinBytes = 4000;

// The shorter form, or none when no form applies or it would keep more than three fifths.
std::optional<std::string> compress(std::string_view text);

// One table cell: "" for an absent key, a plain string bare, anything else as compact JSON.
std::string cell(const nlohmann::json* value);

}  // namespace agent_core::result_compress
