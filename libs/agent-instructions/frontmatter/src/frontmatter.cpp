/*
 * Splits an instruction text into a map of keys and a body, and derives descriptions and tool
 * names from the result. parse() normalises line ends, looks for the closing "---", then walks the
 * lines between; each key consumes the list or block lines that belong to it before the next key
 * is read. Scalars, inline lists and dashed items all pass through unquote(), while describe() and
 * tool_list() work on the lookups in Parsed. The functions share no state.
 */
#include "agent_instructions/frontmatter.hpp"

#include <cstddef>
#include <optional>

#include "platform/text/utf8.hpp"

namespace agent_instructions::frontmatter {

namespace {

using platform::text::trim;
using platform::text::trim_end;

bool starts_indented(std::string_view line) {
    return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

bool is_blank(std::string_view line) { return trim(line).empty(); }

std::string normalise_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a "\r" directly before "\n" is dropped: "a\r\nb\rc" becomes "a\nb\rc".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}

// The pieces are views into `block`, valid only while the text behind it stays in place.
std::vector<std::string_view> split_lines(std::string_view block) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= block.size()) {
        const auto end = block.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(block.substr(start));
            break;
        }
        lines.push_back(block.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Commas split before quotes are removed, so a quoted comma still separates: `"a, b"` gives `"a`
// and `b"`. Empty items are dropped, so an empty `inner` gives no items.
std::vector<std::string> inline_list(std::string_view inner) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (true) {
        const auto comma = inner.find(',', start);
        auto item = unquote(inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!item.empty()) items.push_back(std::move(item));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return items;
}

bool is_block_marker(std::string_view raw) {
    return raw == ">" || raw == ">-" || raw == ">+" || raw == "|" || raw == "|-" || raw == "|+";
}

}  // namespace

std::vector<std::string> Value::as_list() const {
    if (is_list()) return list();
    if (text().empty()) return {};
    return {text()};
}

const Value* Parsed::find(std::string_view key) const {
    // The map's default ordering compares only std::string, hence the temporary key. The returned
    // pointer aims into the map and lives no longer than it.
    const auto it = keys.find(std::string(key));
    return it == keys.end() ? nullptr : &it->second;
}

const std::string* Parsed::text(std::string_view key) const {
    const auto* value = find(key);
    return value != nullptr && value->is_text() ? &value->text() : nullptr;
}

std::string unquote(std::string_view text) {
    const auto trimmed = trim(text);
    // The size check keeps a lone quote from serving as both opening and closing one: `'` stays as
    // it is, and `''` becomes empty.
    if (trimmed.size() >= 2 && (trimmed.front() == '"' || trimmed.front() == '\'') &&
        trimmed.back() == trimmed.front()) {
        return std::string(trimmed.substr(1, trimmed.size() - 2));
    }
    return std::string(trimmed);
}

Parsed parse(std::string_view input) {
    Parsed parsed;
    std::string text = normalise_line_ends(input);
    // The opening line must be exactly "---" at the very first byte; normalising beforehand lets
    // "---\r\n" pass as well.
    if (text.size() < 4 || text.compare(0, 4, "---\n") != 0) {
        parsed.body = std::move(text);
        return parsed;
    }

    // Find the closing line: trailing white space allowed, leading not.
    const std::string_view rest = std::string_view(text).substr(4);
    // Both are offsets into `rest`, a view of `text`, so `text` must stay in place until the body
    // is copied out. For "a: 1\n---\nb" they become 5 and 9. The optional tells an empty block,
    // which closes at offset 0, from one that never closes.
    std::optional<std::size_t> block_end;
    std::size_t body_start = 0;
    for (std::size_t pos = 0; pos < rest.size();) {
        const auto nl = rest.find('\n', pos);
        const auto line_end = nl == std::string_view::npos ? rest.size() : nl;
        if (trim_end(rest.substr(pos, line_end - pos)) == "---") {
            block_end = pos;
            body_start = nl == std::string_view::npos ? rest.size() : nl + 1;
            break;
        }
        pos = line_end + 1;
    }
    if (!block_end) {
        parsed.body = std::move(text);
        return parsed;
    }

    const auto lines = split_lines(rest.substr(0, *block_end));
    std::size_t i = 0;
    // A block ending in "\n" leaves an empty last piece; it is blank and skipped.
    while (i < lines.size()) {
        const std::string_view line = lines[i++];
        // An indented line that gets here was not taken by a list or block value, for example one
        // below a plain scalar; it is dropped, not read as a key.
        if (starts_indented(line) || is_blank(line)) continue;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string key(trim(line.substr(0, colon)));
        const std::string_view raw = trim(line.substr(colon + 1));
        if (key.empty() || key.front() == '#') continue;

        Value value;
        // A key without a value is always a list, possibly empty. The loop takes dashed, blank and
        // indented lines, dropping indented ones that are no item, and leaves `i` on the first
        // other line so that the outer loop reads it as a key.
        if (raw.empty()) {
            std::vector<std::string> items;
            while (i < lines.size()) {
                const std::string_view next = lines[i];
                const auto trimmed = trim(next);
                if (starts_indented(next) || trimmed.empty()) {
                    if (trimmed.starts_with("- ")) items.push_back(unquote(trimmed.substr(2)));
                    ++i;
                    continue;
                }
                if (!trimmed.starts_with("- ")) break;
                items.push_back(unquote(trimmed.substr(2)));
                ++i;
            }
            value.data = std::move(items);
        } else if (is_block_marker(raw)) {
            const bool folded = raw.front() == '>';
            std::string joined;
            bool first = true;
            // Blank lines count as part of the block, since they carry no indentation of their
            // own; the first unindented text ends it.
            while (i < lines.size() && (starts_indented(lines[i]) || is_blank(lines[i]))) {
                const auto trimmed = trim(lines[i++]);
                if (folded) {
                    // Folding drops blank lines and joins the rest with one space, while the
                    // literal form keeps them as line breaks: "first", "", "second" gives "first
                    // second" or "first\n\nsecond".
                    if (trimmed.empty()) continue;
                    if (!first) joined.push_back(' ');
                } else if (!first) {
                    joined.push_back('\n');
                }
                joined.append(trimmed);
                first = false;
            }
            // Trimming the joined text removes blank lines at both ends, so the "-" and "+"
            // variants of a marker give the same value.
            value.data = std::string(trim(joined));
        } else if (raw.size() >= 2 && raw.front() == '[' && raw.back() == ']') {
            value.data = inline_list(raw.substr(1, raw.size() - 2));
        } else {
            value.data = unquote(raw);
        }
        parsed.keys.insert_or_assign(key, std::move(value));
    }
    parsed.body = std::string(rest.substr(body_start));
    return parsed;
}

}  // namespace agent_instructions::frontmatter

namespace agent_instructions::frontmatter {

std::string clip_chars(std::string_view text) {
    // Counted in characters, not bytes. 199 plus the "…" is at most 200, so clipping a result
    // again leaves it unchanged.
    if (platform::text::char_count(text) <= 200) return std::string(text);
    return std::string(platform::text::trim_end(platform::text::take_chars(text, 199))) + "…";
}

std::string describe(const Parsed& parsed, std::string_view body) {
    // A list does not count as a description, so a bare "description:", which parses as an empty
    // list, falls through to the body.
    if (const auto* description = parsed.text("description"))
        return clip_chars(platform::text::trim(*description));
    std::size_t start = 0;
    while (start <= body.size()) {
        auto end = body.find('\n', start);
        if (end == std::string_view::npos) end = body.size();
        auto line = platform::text::trim(body.substr(start, end - start));
        // A line of only "#" becomes empty here and the search moves on to the next line.
        if (!line.empty()) {
            while (!line.empty() && line.front() == '#') line.remove_prefix(1);
            line = platform::text::trim(line);
            if (!line.empty()) return clip_chars(line);
        }
        start = end + 1;
    }
    return {};
}

std::vector<std::string> tool_list(const Parsed& parsed) {
    const auto* value = parsed.find("allowed-tools");
    if (value == nullptr) return {};
    if (value->is_list()) return value->list();
    std::vector<std::string> tools;
    const std::string_view text = value->text();
    std::size_t start = 0;
    // Running one step past the last character flushes the final piece; "Read,  Grep" yields
    // "Read", two empty pieces and "Grep".
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ',' || text[i] == ' ') {
            const auto piece = platform::text::trim(text.substr(start, i - start));
            if (!piece.empty()) tools.emplace_back(piece);
            start = i + 1;
        }
    }
    return tools;
}

}  // namespace agent_instructions::frontmatter
