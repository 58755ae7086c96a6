/*
 * Cleans up what an MCP server says about itself and its tools, so that names, descriptions,
 * schemas and texts come out in a plain, predictable form. Each tool gets a name of the form
 * "mcp__server__tool", unique among those already taken, with a hash of its real name wherever
 * cleaning or cutting changed it. A schema is copied with its descriptions cleaned, or replaced by
 * one that accepts any object. The functions keep no state of their own: uniqueness rests on the
 * set of taken names that the caller passes in.
 */
#include "agent_mcp/cleaning.hpp"

#include <algorithm>

#include "platform/crypto/hash.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace agent_mcp::tool {
namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_safe_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

}  // namespace

// White space and control characters are held back as one pending space, written only when another
// character follows, so both ends come out trimmed: " a\n\tb " gives "a b". `limit` counts
// characters, not bytes, and the ellipsis comes on top of it.
std::string clean_text(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(text.size());
    std::size_t chars = 0;
    bool pending_space = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto decoded = platform::text::decode_char(text, i);
        const std::string_view bytes = text.substr(i, decoded.length);
        i += decoded.length;
        const char32_t c = is_control(decoded.code_point) ? U' ' : decoded.code_point;
        if (platform::text::is_white_space(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out += ' ';
            ++chars;
            pending_space = false;
        }
        if (decoded.code_point == 0xFFFD)
            out += platform::text::kReplacementCharacter;  // an invalid sequence is one character
        else
            out += bytes;
        ++chars;
    }
    if (chars <= limit) return out;
    // With a limit of 4, "abc def" is cut to "abc " and trimmed to "abc", so the ellipsis never
    // follows a space.
    std::string cut(platform::text::trim_end(platform::text::take_chars(out, limit)));
    cut += kEllipsis;
    return cut;
}

std::string short_hash(std::string_view text) { return platform::crypto::sha256_hex(text).substr(0, 6); }

// One unsafe character gives one underscore however many bytes it has: "é.x" gives "__x".
std::string clean_segment(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const auto decoded = platform::text::decode_char(name, i);
        out += decoded.length == 1 && is_safe_name_char(name[i]) ? name[i] : '_';
        i += decoded.length;
    }
    return out;
}

std::vector<std::string> tool_names(std::string_view server, const std::vector<ToolInfo>& tools,
                                    std::set<std::string>& taken) {
    const std::string prefix = "mcp__" + std::string(server) + "__";
    // Room for the tool's part in a 64-byte name: server "files" makes a 12-byte prefix and leaves
    // 52. The floor of 8 keeps `budget - 7` and `budget - 4` below from wrapping around; with a
    // prefix over 56 bytes the full name may therefore pass 64.
    const std::size_t budget = std::max<std::size_t>(prefix.size() > 64 ? 0 : 64 - prefix.size(), 8);
    std::vector<std::string> names;
    names.reserve(tools.size());
    for (const ToolInfo& info : tools) {
        // The hash is taken of the original name, so "a.b" and "a b", which both clean to "a_b",
        // are still told apart.
        const std::string safe = clean_segment(info.name);
        // The safe form is ASCII, so cutting bytes cuts characters.
        std::string candidate = safe == info.name && info.name.size() <= budget
                                    ? info.name
                                    : safe.substr(0, budget - 7) + "_" + short_hash(info.name);
        std::string full = prefix + candidate;
        // Reached by repeated names and by equal hashes. The suffix goes onto the previous
        // candidate, so a short name grows: "read", "read_2", "read_2_3".
        for (std::size_t counter = 2; taken.contains(full); ++counter) {
            candidate = candidate.substr(0, budget - 4) + "_" + std::to_string(counter);
            full = prefix + candidate;
        }
        taken.insert(full);
        names.push_back(std::move(full));
    }
    return names;
}

// A "description" that is not a text is neither changed nor searched: under "properties" it can be
// a parameter of that name, whose value is a schema.
void cap_descriptions(nlohmann::json& value) {
    if (value.is_array()) {
        for (auto& element : value) cap_descriptions(element);
    } else if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if (key == "description") {
                if (member.is_string()) member = clean_text(member.get_ref<const std::string&>(), kDescriptionLimit);
                continue;
            }
            cap_descriptions(member);
        }
    }
}

nlohmann::json clean_schema(const nlohmann::json& schema) {
    if (schema.is_object()) {
        auto type = schema.find("type");
        // The size counts the schema as received, before its descriptions are shortened.
        if (type != schema.end() && type->is_string() && type->get_ref<const std::string&>() == "object" &&
            platform::json::dump(schema).size() <= kSchemaLimitBytes) {
            nlohmann::json copy = schema;
            cap_descriptions(copy);
            return copy;
        }
    }
    return nlohmann::json{{"type", "object"}, {"additionalProperties", true}};
}

// The marker and its replacement are both four bytes long, so the text keeps its length. An
// ellipsis without the bracket before it stays.
std::string defang_markers(std::string_view text) {
    static constexpr std::string_view kMarker = "[\xE2\x80\xA6";
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at = text.find(kMarker); at != std::string_view::npos; at = text.find(kMarker, from)) {
        out.append(text, from, at - from);
        out += "[...";
        from = at + kMarker.size();
    }
    out.append(text, from);
    return out;
}

}  // namespace agent_mcp::tool
