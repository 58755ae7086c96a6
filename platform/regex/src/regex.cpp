#include "platform/regex/regex.hpp"

// Placeholder bodies so dependants link while the engine wrapper is written.
namespace platform::regex {

struct Match::Names {};
struct Regex::Program {
    std::string pattern;
};
struct RegexSet::Program {};

std::string to_string(const RegexError& error) { return "invalid regular expression: " + error.message; }
std::optional<std::string_view> Match::group(std::size_t) const { return std::nullopt; }
std::optional<std::string_view> Match::group(std::string_view) const { return std::nullopt; }
std::optional<Span> Match::group_span(std::size_t) const { return std::nullopt; }
mivo::Result<Regex, RegexError> Regex::compile(std::string_view, const RegexOptions&) {
    return mivo::fail(RegexError{RegexError::Kind::InvalidPattern, "not built yet"});
}
const std::string& Regex::pattern() const { return program_->pattern; }
std::size_t Regex::capture_count() const { return 0; }
std::optional<std::size_t> Regex::group_index(std::string_view) const { return std::nullopt; }
bool Regex::matches(std::string_view) const { return false; }
bool Regex::full_matches(std::string_view) const { return false; }
std::optional<Match> Regex::search(std::string_view, std::size_t) const { return std::nullopt; }
std::optional<Match> Regex::full_match(std::string_view) const { return std::nullopt; }
std::vector<Match> Regex::find_all(std::string_view) const { return {}; }
std::optional<Match> Regex::search_whole_word(std::string_view, std::size_t) const { return std::nullopt; }
std::string Regex::replace_first(std::string_view text, std::string_view) const { return std::string(text); }
std::string Regex::replace_all(std::string_view text, std::string_view) const { return std::string(text); }
mivo::Result<RegexSet, RegexError> RegexSet::compile(std::span<const std::string>, const RegexOptions&) {
    return mivo::fail(RegexError{RegexError::Kind::InvalidPattern, "not built yet"});
}
std::size_t RegexSet::size() const { return 0; }
bool RegexSet::matches_any(std::string_view) const { return false; }
std::vector<std::size_t> RegexSet::matching(std::string_view) const { return {}; }
std::string expand(const Match&, std::string_view) { return {}; }
void expand_into(std::string&, const Match&, std::string_view) {}
std::string escape(std::string_view text) { return std::string(text); }
bool is_word_char(char32_t) { return false; }
bool is_whole_word(std::string_view, Span) { return false; }
std::string map_unicode_classes(std::string_view pattern) { return std::string(pattern); }

}  // namespace platform::regex
