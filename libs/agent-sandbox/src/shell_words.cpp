/*
 * Splits a shell line into words or into separate commands by plain scanning; nothing is expanded
 * or run. The word splitter strips quotes and backslashes, while the command splitter leaves
 * quotes in place, so its segments can still be split into words afterwards. The last helper
 * passes a line on whole, as the argument of sh -c.
 */
#include "agent_sandbox/shell_words.hpp"

#include "platform/text/utf8.hpp"

namespace agent_sandbox {

bool is_shell_white_space(char32_t c) { return platform::text::is_white_space(c); }

std::string_view trim_white_space(std::string_view text) { return platform::text::trim(text); }

// Carries two states, an open quote and a pending backslash; a line that ends in either gives
// nullopt, not partial words. A closing quote does not end a word: a 'b c'd yields "a" and "b cd".
std::optional<std::vector<std::string>> shlex_split(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    char quote = 0;
    bool escaped = false;
    for (std::size_t pos = 0; pos < line.size();) {
        auto ch = platform::text::decode_char(line, pos);
        std::string_view bytes = line.substr(pos, ch.length);
        pos += ch.length;
        if (escaped) {
            word += bytes;
            escaped = false;
        } else if (ch.code_point == '\\') {
            escaped = true;
        } else if (quote != 0) {
            if (ch.code_point == static_cast<char32_t>(quote))
                quote = 0;
            else
                word += bytes;
        } else if (ch.code_point == '\'' || ch.code_point == '"') {
            quote = static_cast<char>(ch.code_point);
        } else if (is_shell_white_space(ch.code_point)) {
            if (!word.empty())
                words.push_back(std::move(word));
            word.clear();
        } else {
            word += bytes;
        }
    }
    if (escaped || quote != 0)
        return std::nullopt;
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

// Segments are neither trimmed nor filtered: "a && b" gives "a " and " b", and an empty line gives
// one empty segment.
std::vector<std::string> split_shell_commands(std::string_view line) {
    std::vector<std::string> segments;
    std::string segment;
    char quote = 0;
    // The separators are ASCII, so a byte walk never cuts a multi-byte character.
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
            segment += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            segment += c;
        } else if (c == '\n' || c == ';') {
            segments.push_back(std::move(segment));
            segment.clear();
        } else if (c == '&' || c == '|') {
            // Takes && and || as one separator; otherwise an empty segment would come between.
            if (i + 1 < line.size() && line[i + 1] == c)
                ++i;
            segments.push_back(std::move(segment));
            segment.clear();
        } else {
            segment += c;
        }
    }
    segments.push_back(std::move(segment));
    return segments;
}

ShellEval shell_eval(std::string_view line) { return ShellEval{"sh", {"-c", std::string(line)}}; }

}  // namespace agent_sandbox
