#pragma once
// The settings block at the top of an instruction file (rules, SKILL.md, slash commands, plugin
// Markdown): lines of "key: value" between two "---" lines, values being texts or lists of texts.
// A small subset of YAML, read forgivingly: malformed lines are skipped and an unclosed block
// leaves the whole text as body, so parse() never fails.

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace agent_instructions::frontmatter {

// A text or a list of texts; every scalar is the text that was written.
struct Value {
    std::variant<std::string, std::vector<std::string>> data;

    bool is_text() const { return std::holds_alternative<std::string>(data); }
    bool is_list() const { return !is_text(); }
    const std::string& text() const { return std::get<std::string>(data); }
    const std::vector<std::string>& list() const { return std::get<std::vector<std::string>>(data); }

    // A list unchanged; a non-empty text as a one-item list; an empty text as no items.
    std::vector<std::string> as_list() const;

    bool operator==(const Value&) const = default;
};

struct Parsed {
    std::map<std::string, Value> keys;  // byte order of the keys, last occurrence wins
    std::string body;                   // text after the block, "\r\n" normalised to "\n"

    const Value* find(std::string_view key) const;
    // The key's value when it is a text, else null.
    const std::string* text(std::string_view key) const;
};

Parsed parse(std::string_view text);

// What skills and slash commands read alike from their frontmatter and body:
// "description" when it is a text (even empty), else the first line of the body that is not
// empty once trimmed and stripped of leading "#"; trimmed and clipped to 200 characters.
std::string describe(const Parsed& parsed, std::string_view body);
// "allowed-tools": a list as it is; a text split at every "," and " ", empty pieces dropped.
std::vector<std::string> tool_list(const Parsed& parsed);
// A text of at most 200 characters unchanged; a longer one as its first 199, trimmed at the
// end, followed by "…".
std::string clip_chars(std::string_view text);

// Trimmed, without one pair of matching outer quotes (no escape processing).
std::string unquote(std::string_view text);

}  // namespace agent_instructions::frontmatter
