/*
 * Finds the nearest ".env" file, parses it into name and value pairs and puts the permitted ones
 * into the process environment. Loading climbs the folders first, reads the whole file into
 * memory, parses it line by line, and only then filters and sets names. Parsing touches neither
 * files nor the environment, so it can be used on its own. The environment is the shared state
 * here: changing it is not thread-safe, which is why loading must come before threads start.
 */
#include "platform/dotenv/dotenv.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace platform::dotenv {
namespace {

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// Digits and dots may follow the first character but not start a name: "A1.b" passes, "1A" does
// not.
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '.'; }

// Strips "\r" only at the end, which is what makes files with CRLF line ends work. The result is a
// view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The value after '=', or none when it is malformed (an unclosed quote, text after one).
std::optional<std::string> read_value(std::string_view raw) {
    raw = trim(raw);
    if (raw.empty()) return std::string();
    const char quote = raw.front();
    if (quote == '\'' || quote == '"') {
        std::string out;
        std::size_t i = 1;
        // Stops at the closing quote or at the end of the line; the check after the loop tells the
        // two apart by the index.
        for (; i < raw.size() && raw[i] != quote; ++i) {
            if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) {
                // Steps past the escaped character, so the quote in \" is added to the value and
                // does not end it.
                const char next = raw[++i];
                switch (next) {
                    case 'n': out += '\n'; break;
                    case 't': out += '\t'; break;
                    case 'r': out += '\r'; break;
                    // Covers \" and \\, and for an unlisted escape drops the backslash: \x gives
                    // "x".
                    default: out += next;
                }
            } else {
                out += raw[i];
            }
        }
        if (i >= raw.size()) return std::nullopt;
        auto rest = trim(raw.substr(i + 1));
        if (!rest.empty() && rest.front() != '#') return std::nullopt;
        return out;
    }
    // The "#" needs a space before it to begin a comment: "a#b" stays whole, "a #b" gives "a".
    if (auto comment = raw.find(" #"); comment != std::string_view::npos) raw = trim(raw.substr(0, comment));
    return std::string(raw);
}

}  // namespace

Parsed parse(std::string_view text) {
    Parsed out;
    std::size_t number = 0;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = trim(text.substr(0, end));
        // A last line without a newline leaves an empty view, which ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++number;
        if (line.empty() || line.front() == '#') continue;
        if (line.starts_with("export ")) line = trim(line.substr(7));
        auto eq = line.find('=');
        auto name = eq == std::string_view::npos ? std::string_view() : trim(line.substr(0, eq));
        std::optional<std::string> value;
        // The empty check must come first, as front() needs a character. A line without "=" has an
        // empty name too, so its missing position is not used to cut out a value.
        if (!name.empty() && is_name_start(name.front()) && std::all_of(name.begin(), name.end(), is_name_char)) {
            value = read_value(line.substr(eq + 1));
        }
        if (!value) {
            out.malformed_line = number;
            break;
        }
        out.entries.push_back(Entry{std::string(name), std::move(*value)});
    }
    return out;
}

std::optional<std::filesystem::path> find(const std::filesystem::path& start) {
    std::error_code ec;
    for (auto dir = start;; dir = dir.parent_path()) {
        auto candidate = dir / ".env";
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
        // Tested after the lookup, so the last folder is searched as well. A root folder is its
        // own parent and ends the climb. A relative start such as "a/b" goes to "a" and then to
        // the empty path, which means the working folder, and no higher.
        if (dir == dir.parent_path() || dir.empty()) return std::nullopt;
    }
}

LoadReport load(const std::filesystem::path& start, const std::vector<std::string>& allowed) {
    LoadReport report;
    report.file = find(start);
    if (!report.file) return report;
    std::ifstream in(*report.file, std::ios::binary);
    if (!in) return report;
    std::stringstream text;
    text << in.rdbuf();
    // The loop keeps the whole parse result alive, and the entries own their strings, so they may
    // be moved from below.
    for (auto& entry : parse(text.str()).entries) {
        if (std::find(allowed.begin(), allowed.end(), entry.name) == allowed.end()) {
            std::fputs(fmt::format("ignoring {} from {}: .env may set only {}\n", entry.name, report.file->string(),
                                   fmt::join(allowed, ", "))
                           .c_str(),
                       stderr);
            report.skipped.push_back(std::move(entry.name));
            continue;
        }
        // A variable set to an empty value counts as set. If the file repeats a name, the first
        // line wins, because the second finds it already there. A name passed over here appears in
        // neither list of the report.
        if (std::getenv(entry.name.c_str()) != nullptr) continue;
        if (::setenv(entry.name.c_str(), entry.value.c_str(), 0) == 0) report.set.push_back(std::move(entry.name));
    }
    return report;
}

}  // namespace platform::dotenv
