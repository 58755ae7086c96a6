#pragma once
// The developer's ".env" file: the first one found in the working folder or one of its
// parents. Only names on the caller's allow-list are set, and never over a variable that is
// already set: a cloned project's file must not choose which programs run, where tokens go or
// where the user's files live. Every other name is skipped with one line on standard error.
// Call before any thread starts (setenv).
//
// Lines: KEY=VALUE, optionally after "export "; blank lines and "#" comments are skipped.
// A value may be quoted: '...' is literal, "..." takes \n, \t, \", \\ escapes; an unquoted
// value ends at " #" and is trimmed. A malformed line ends the reading there (the variables
// before it stay set).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::dotenv {

struct Entry {
    std::string name;
    std::string value;
};

struct Parsed {
    std::vector<Entry> entries;  // in file order, up to the first malformed line
    std::optional<std::size_t> malformed_line;  // 1-based
};

Parsed parse(std::string_view text);

// The ".env" in `start` or its nearest parent that has one.
std::optional<std::filesystem::path> find(const std::filesystem::path& start);

struct LoadReport {
    std::optional<std::filesystem::path> file;
    std::vector<std::string> set;      // names set from the file
    std::vector<std::string> skipped;  // names not on the allow-list
};

// Finds, reads and applies the file. A missing or unreadable file sets nothing.
LoadReport load(const std::filesystem::path& start, const std::vector<std::string>& allowed);

}  // namespace platform::dotenv
