/*
 * Finds tool calls written in plain text with three passes over the same input: fenced blocks,
 * "[tool_call ...]" tags followed by an object, then "[tool k=v]" tags. Each pass hands its calls
 * and the passage they came from to one shared Collected, which refuses a passage that overlaps an
 * earlier one, so the order of the passes sets which form wins. Calls therefore come out grouped
 * by form, not by place in the text. Every collected call goes through repair_tool_call() at the
 * end.
 */
#include "agent_core/tool_calls/tool_calls.hpp"

#include <array>
#include <map>

#include "platform/json/json.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace agent_core::tool_calls {
namespace {

using nlohmann::json;
using platform::text::trim;

constexpr std::string_view kFence = "```";
constexpr std::string_view kTagOpen = "[tool_call ";

// A half-open range of offsets into the scanned text: `end` is one past the last character.
struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
};

// The accepted calls and the passages they came from. One passage may give several calls, so the
// two vectors need not have the same length.
struct Collected {
    std::vector<ParsedToolCall> calls;
    std::vector<Span> spans;

    // Keeps the calls of one passage unless it overlaps an accepted one.
    void accept(Span span, std::vector<ParsedToolCall> found) {
        for (const Span& s : spans) {
            // With 0 to 50 accepted, a tag at 20 to 30 inside that fence is refused. A passage
            // starting exactly at 50 is kept, because the ends are exclusive.
            const bool start_inside = span.start >= s.start && span.start < s.end;
            // Catches a tag that opens before an accepted fence but whose object lies within it.
            const bool end_inside = span.end > s.start && span.end <= s.end;
            if (start_inside || end_inside) return;
        }
        spans.push_back(span);
        for (auto& call : found) calls.push_back(std::move(call));
    }
};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The pieces are views into `text`, so they are valid only as long as its characters are. Runs of
// white space give no empty pieces.
std::vector<std::string_view> split_white(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_ascii_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_ascii_space(text[i])) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// Removes every leading and trailing copy of the character, not just one matching pair.
std::string_view strip_char(std::string_view text, char c) {
    while (!text.empty() && text.front() == c) text.remove_prefix(1);
    while (!text.empty() && text.back() == c) text.remove_suffix(1);
    return text;
}

std::optional<json> parse_json(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto parsed = platform::json::parse(text);
    if (!parsed.has_value()) return std::nullopt;
    return std::move(*parsed);
}

// Array elements that are not calls to known tools are skipped without discarding the rest.
std::vector<ParsedToolCall> calls_of_value(const json& value, const ToolNamePredicate& is_tool) {
    std::vector<ParsedToolCall> out;
    if (value.is_array()) {
        for (const json& element : value)
            if (auto call = named_call_value(element, is_tool)) out.push_back(std::move(*call));
    } else if (auto call = named_call_value(value, is_tool)) {
        out.push_back(std::move(*call));
    }
    return out;
}

std::vector<ParsedToolCall> fence_calls(std::string_view name, std::string_view body, const ToolNamePredicate& is_tool) {
    const std::string_view trimmed = trim(body);
    // These names say nothing about the tool, so the body itself must name it.
    if (name == "json" || name == "tool" || name == "tool_call" || name.empty()) {
        const auto value = parse_json(trimmed);
        return value ? calls_of_value(*value, is_tool) : std::vector<ParsedToolCall>{};
    }
    if (!is_tool(name)) return {};
    // From here the fence name is a known tool, so an object may hold just its arguments.
    const auto value = parse_json(trimmed);
    if (value && value->is_array()) {
        std::vector<ParsedToolCall> out;
        for (const json& element : *value)
            if (auto call = call_from_fence(element, name, is_tool)) out.push_back(std::move(*call));
        return out;
    }
    // Without a "name" member the whole object is the arguments; with one, it is read as a
    // complete call at the end of the function.
    if (value && value->is_object() && !value->contains("name")) return {{std::string(name), *value}};
    // A body starting with a brace or bracket is taken as attempted JSON, never as a command. "npm
    // test" passes and becomes run_command, which the later repair pass leaves unchanged because
    // it only alters read_file.
    if (name == "read_file" && !trimmed.empty() && trimmed.front() != '{' && trimmed.front() != '[' &&
        looks_like_shell_command(trimmed))
        return {repair_tool_call("read_file", json(std::string(trimmed)))};
    return value ? calls_of_value(*value, is_tool) : std::vector<ParsedToolCall>{};
}

void scan_fences(std::string_view text, const ToolNamePredicate& is_tool, Collected& out) {
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = text.find(kFence, pos);
        if (open == std::string_view::npos || open + kFence.size() >= text.size()) return;
        const std::size_t newline = text.find('\n', open + kFence.size());
        if (newline == std::string_view::npos || newline + 1 >= text.size()) return;
        // The search starts right after the line feed, so a fence with an empty body still finds
        // its end.
        const std::size_t close = text.find(kFence, newline + 1);
        // A fence that is never closed ends the scan, and its text is not read as a fenced call.
        if (close == std::string_view::npos) return;
        const std::string_view tag = text.substr(open + kFence.size(), newline - open - kFence.size());
        // Lowercased before the tool lookup, so a READ_FILE fence matches the tool read_file.
        const std::string name = platform::text::ascii_lower(trim(tag));
        const Span span{open, close + kFence.size()};
        auto calls = fence_calls(name, text.substr(newline + 1, close - newline - 1), is_tool);
        if (!calls.empty()) out.accept(span, std::move(calls));
        // Moves past the closing marks even when nothing was recognised; otherwise they would be
        // read as the opening of another fence.
        pos = span.end;
    }
}

// The end (one past the "}") of the object opening at `open`, counting braces outside strings.
std::optional<std::size_t> object_end(std::string_view text, std::size_t open) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Steps over the escaped character, so an escaped quote does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            return i + 1;
        }
    }
    return std::nullopt;
}

void scan_json_tags(std::string_view text, const ToolNamePredicate& is_tool, Collected& out) {
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = text.find(kTagOpen, pos);
        if (open == std::string_view::npos) return;
        const std::size_t close = text.find(']', open + kTagOpen.size());
        if (close == std::string_view::npos || close + 1 >= text.size()) return;
        // Set before the checks below, so that each `continue` resumes after this tag and the loop
        // moves forward.
        pos = close + 1;
        std::optional<std::string> name;
        for (std::string_view piece : split_white(text.substr(open + kTagOpen.size(), close - open - kTagOpen.size()))) {
            if (piece.size() >= 5 && piece.starts_with("name=")) {
                // The first name= piece decides. Pieces are already split on white space, so a
                // quoted name cannot contain blanks.
                name = std::string(trim(strip_char(piece.substr(5), '"')));
                break;
            }
        }
        if (!name || !is_tool(*name)) continue;
        const std::size_t brace = text.find('{', close + 1);
        if (brace == std::string_view::npos) continue;
        const auto end = object_end(text, brace);
        if (!end) continue;
        const auto value = parse_json(text.substr(brace, *end - brace));
        if (!value || !value->is_object()) continue;
        json arguments;
        const auto named = value->find("name");
        if (named != value->end() && named->is_string()) {
            // An object that names a tool must agree with its tag; on a mismatch the passage is
            // dropped rather than choosing one of the two.
            if (trim(named->get_ref<const std::string&>()) != *name) continue;
            if (const auto a = value->find("arguments"); a != value->end())
                arguments = *a;
            else if (const auto b = value->find("args"); b != value->end())
                arguments = *b;
            else
                arguments = json::object();
        } else {
            // Without a string "name" the object is the arguments, so {"pattern": "a"} is passed
            // on whole.
            arguments = *value;
        }
        out.accept({open, *end}, {{*name, std::move(arguments)}});
        // Resumes after the object, so tag-like text inside its strings is not scanned as another
        // tag.
        pos = *end;
    }
}

// The first white-space separated word of text[from, to), or none when it is longer than any
// tool name can be. A word found once is remembered, so the openings of a run of "[" before
// one far "]" share one pass over it.
class FirstWord {
public:
    std::optional<std::string_view> at(std::string_view text, std::size_t from, std::size_t to) {
        constexpr std::size_t kMaxName = 256;
        while (from < to && is_ascii_space(text[from])) ++from;
        // Inside the remembered word only its end is needed. In "[[[x y]" the first opening
        // measures offsets 1 to 4; the next two start at 2 and 3 and reuse the end at 4, giving
        // "[x" and "x". The caller moves `to` only after passing it, which also puts `from` beyond
        // the old word and forces a new measurement.
        if (!(from > start_ && from < end_)) {
            start_ = from;
            end_ = from;
            while (end_ < to && !is_ascii_space(text[end_])) ++end_;
        }
        const std::size_t end = std::min(end_, to);
        // Overlong words are turned away here, before the caller does a tool lookup on them.
        if (end == from || end - from > kMaxName) return std::nullopt;
        return text.substr(from, end - from);
    }

private:
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

void scan_pair_tags(std::string_view text, const ToolNamePredicate& is_tool, Collected& out) {
    std::size_t pos = 0;
    std::size_t close = std::string_view::npos;  // the next "]", kept while it lies ahead
    FirstWord first_word;
    for (;;) {
        const std::size_t open = text.find('[', pos);
        if (open == std::string_view::npos) return;
        const std::string_view rest = text.substr(open);
        // The first form belongs to scan_json_tags() and the second looks like a JSON array. Only
        // the bracket is skipped, so a tag further inside is still found.
        if (rest.starts_with(kTagOpen) || rest.starts_with("[{")) {
            pos = open + 1;
            continue;
        }
        // Searching again only once the old "]" is behind avoids a fresh search for each of many
        // openings.
        if (close == std::string_view::npos || close <= open) close = text.find(']', open + 1);
        if (close == std::string_view::npos || open + 1 >= text.size()) return;
        const auto name = first_word.at(text, open + 1, close);
        if (!name || !is_tool(*name)) {
            // Moves on by one character, not to the "]": in "[see [grep a=b]" the first word "see"
            // is no tool, but the inner bracket is then tried with the same end.
            pos = open + 1;
            continue;
        }
        const auto pieces = split_white(text.substr(open + 1, close - open - 1));
        std::map<std::string, std::string> pairs;
        // Piece 0 is the tool name. A tag with nothing else, such as "[list_dir]", is still a
        // call, with an empty argument object.
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            // Splits at the first "=", so pattern=a=b gives the value "a=b". Pieces without one
            // are ignored.
            const std::size_t eq = pieces[i].find('=');
            if (eq == std::string_view::npos) continue;
            const std::string_view key = trim(pieces[i].substr(0, eq));
            // Quotes are stripped after the split, so they do not hold words together: path='a
            // b.txt' gives "a", and the piece "b.txt'" is dropped. Values stay strings, even when
            // they look like numbers.
            const std::string_view value = strip_char(strip_char(trim(pieces[i].substr(eq + 1)), '"'), '\'');
            if (!key.empty()) pairs.insert_or_assign(std::string(key), std::string(value));
        }
        json arguments = json::object();
        for (auto& [k, v] : pairs) arguments[k] = std::move(v);
        out.accept({open, close + 1}, {{std::string(*name), std::move(arguments)}});
        pos = close + 1;
    }
}

// Expects `lower` to be lowercased already. The word must end the text or be followed by white
// space, so "env" does not match "environment.yml".
bool first_word_is(std::string_view lower, std::string_view word) {
    return lower.starts_with(word) && (lower.size() == word.size() || is_ascii_space(lower[word.size()]));
}

}  // namespace

std::optional<ParsedToolCall> named_call_value(const json& value, const ToolNamePredicate& is_tool) {
    if (!value.is_object()) return std::nullopt;
    const json* name = nullptr;
    // The first key present settles it: if "name" exists but is not a string, "tool" is not tried
    // and there is no call.
    for (const char* key : {"name", "tool", "tool_name"}) {
        if (const auto it = value.find(key); it != value.end()) {
            name = &*it;
            break;
        }
    }
    if (name == nullptr || !name->is_string()) return std::nullopt;
    const std::string trimmed(trim(name->get_ref<const std::string&>()));
    if (!is_tool(trimmed)) return std::nullopt;
    // The value is passed on whatever its JSON type; repair_tool_call() relies on this to see bare
    // strings.
    for (const char* key : {"arguments", "args", "parameters", "input"})
        if (const auto it = value.find(key); it != value.end()) return ParsedToolCall{trimmed, *it};
    return ParsedToolCall{trimmed, json::object()};
}

std::optional<ParsedToolCall> call_from_fence(const json& value, std::string_view fence_name,
                                              const ToolNamePredicate& is_tool) {
    // An object with "name" must be a complete call and may name a tool other than the fence's. A
    // value that is no object also ends here and gives none.
    if (!value.is_object() || value.contains("name")) return named_call_value(value, is_tool);
    return ParsedToolCall{std::string(fence_name), value};
}

bool looks_like_shell_command(std::string_view text) {
    if (text.empty()) return false;
    const bool has_dashes = text.find("--") != std::string_view::npos;
    // The tests run from path signs to command signs, and the first match decides. A slash with
    // neither a space nor "--" is a path, even if a later test would match.
    if (text.find('/') != std::string_view::npos && text.find(' ') == std::string_view::npos && !has_dashes)
        return false;
    // Tested before operators and prefixes, so "go notes.md" stays a path although it begins like
    // a command. In "src/a.rs --help" the ending is not last, so the dashes decide.
    static constexpr std::array<std::string_view, 8> kSourceEndings{".rs", ".ts", ".js", ".md", ".tsx", ".json", ".html", ".css"};
    if (text.size() >= 3)
        for (std::string_view ending : kSourceEndings)
            if (text.ends_with(ending)) return false;
    if (has_dashes || text.find('|') != std::string_view::npos || text.find('>') != std::string_view::npos ||
        text.find("&&") != std::string_view::npos)
        return true;
    const std::string lower = platform::text::ascii_lower(text);
    // Each prefix ends in a blank, so "git status" matches and "gitignore" does not.
    static constexpr std::array<std::string_view, 19> kPrefixes{
        "node ", "npm ",  "pnpm ",   "yarn ",   "npx ",   "pip ",  "ruby ", "go ",   "rustc ",  "cargo ",
        "docker ", "git ", "find ", "echo ", "which ", "uname ", "java ", "mvn ", "gradle "};
    for (std::string_view prefix : kPrefixes)
        if (lower.starts_with(prefix)) return true;
    // Whole first words only, so "environment.yml" or "python_notes.txt" stay paths.
    for (std::string_view word : {"python", "python3", "env", "printenv"})
        if (first_word_is(lower, word)) return true;
    return false;
}

ParsedToolCall repair_tool_call(std::string name, json arguments) {
    if (name != "read_file") return {std::move(name), std::move(arguments)};
    // Builds a new argument object holding only the trimmed command; other members of the original
    // call are not carried over.
    auto as_command = [](std::string_view command) {
        return ParsedToolCall{"run_command", json{{"command", std::string(trim(command))}}};
    };
    if (arguments.is_object()) {
        // A "command" member is enough by itself, without the shell test, and is looked at before
        // "path".
        if (const auto it = arguments.find("command"); it != arguments.end() && it->is_string())
            return as_command(it->get_ref<const std::string&>());
        if (const auto it = arguments.find("path"); it != arguments.end() && it->is_string() &&
                                                    looks_like_shell_command(trim(it->get_ref<const std::string&>())))
            return as_command(it->get_ref<const std::string&>());
    } else if (arguments.is_string() && looks_like_shell_command(trim(arguments.get_ref<const std::string&>()))) {
        return as_command(arguments.get_ref<const std::string&>());
    }
    return {std::move(name), std::move(arguments)};
}

std::vector<ParsedToolCall> extract_tool_calls(std::string_view text, const ToolNamePredicate& is_tool) {
    Collected collected;
    // Fences go first so that a tag quoted inside a fenced call's arguments is refused as an
    // overlap and not run as a second call.
    scan_fences(text, is_tool, collected);
    scan_json_tags(text, is_tool, collected);
    scan_pair_tags(text, is_tool, collected);
    std::vector<ParsedToolCall> out;
    out.reserve(collected.calls.size());
    for (auto& call : collected.calls) out.push_back(repair_tool_call(std::move(call.name), std::move(call.arguments)));
    return out;
}

}  // namespace agent_core::tool_calls
