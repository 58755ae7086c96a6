#include "agent_sandbox/shell_words.hpp"

#include "utf8_scan.hpp"

namespace agent_sandbox {

bool is_shell_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto ch = detail::scan_char(text, begin);
        if (!is_shell_white_space(ch.value))
            break;
        begin += ch.length;
    }
    std::size_t end = begin;
    for (std::size_t pos = begin; pos < text.size();) {
        auto ch = detail::scan_char(text, pos);
        pos += ch.length;
        if (!is_shell_white_space(ch.value))
            end = pos;
    }
    return text.substr(begin, end - begin);
}

std::optional<std::vector<std::string>> shlex_split(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    char quote = 0;
    bool escaped = false;
    for (std::size_t pos = 0; pos < line.size();) {
        auto ch = detail::scan_char(line, pos);
        std::string_view bytes = line.substr(pos, ch.length);
        pos += ch.length;
        if (escaped) {
            word += bytes;
            escaped = false;
        } else if (ch.value == '\\') {
            escaped = true;
        } else if (quote != 0) {
            if (ch.value == static_cast<char32_t>(quote))
                quote = 0;
            else
                word += bytes;
        } else if (ch.value == '\'' || ch.value == '"') {
            quote = static_cast<char>(ch.value);
        } else if (is_shell_white_space(ch.value)) {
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
