/*
 * Decides whether an MCP server may be used under a workspace policy, and turns names into the
 * slugs that those checks compare. server_permitted runs the name checks first, then those on
 * transport and origin. The checks return an empty optional for "permitted" and the refusal text
 * otherwise, so a set value means no. Name lists go through listed, which compares both the
 * display name and the slug.
 */
#include "agent_policy/mcp.hpp"

#include <fmt/format.h>

#include "agent_sandbox/shell_words.hpp"

namespace agent_policy::mcp {
namespace {

constexpr std::string_view kPrefix = "mcp__";
constexpr std::size_t kMaxSlug = 32;

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Trailing underscores are removed whatever `front` is. A string of underscores alone becomes
// empty.
void strip_underscores(std::string& s, bool front) {
    if (front) {
        std::size_t n = s.find_first_not_of('_');
        s.erase(0, n == std::string::npos ? s.size() : n);
    }
    std::size_t last = s.find_last_not_of('_');
    s.erase(last == std::string::npos ? 0 : last + 1);
}

}  // namespace

// Splits at the first "__" after the prefix, so "mcp__git__a__b" gives "git" and "a__b". Slugs
// from slugify never hold "__", so such a server name is not cut short. The returned views point
// into `name`, which must outlive them.
std::optional<std::pair<std::string_view, std::string_view>> split_tool_name(std::string_view name) {
    if (name.size() < kPrefix.size() || !name.starts_with(kPrefix)) return std::nullopt;
    std::string_view rest = name.substr(kPrefix.size());
    std::size_t sep = rest.find("__");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view server = rest.substr(0, sep);
    std::string_view tool = rest.substr(sep + 2);
    if (server.empty() || tool.empty()) return std::nullopt;
    return std::pair{server, tool};
}

// Each run of other characters becomes one underscore, so " My -- Server! " gives "my_server".
std::string slugify(std::string_view text) {
    std::string_view trimmed = agent_sandbox::trim_white_space(text);
    std::string out;
    std::size_t i = 0;
    while (i < trimmed.size()) {
        unsigned char c = static_cast<unsigned char>(trimmed[i]);
        std::size_t len = 1;
        // Every byte of a non-ASCII character is one character to replace.
        if (c >= 0xC0) {
            while (i + len < trimmed.size() && (static_cast<unsigned char>(trimmed[i + len]) & 0xC0) == 0x80) ++len;
        }
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out.push_back(static_cast<char>(c));
        } else if (out.empty() || out.back() != '_') {
            out.push_back('_');
        }
        i += len;
    }
    strip_underscores(out, true);
    if (out.size() > kMaxSlug) out.resize(kMaxSlug);
    // The cut to kMaxSlug can leave an underscore at the end, so the tail is stripped a second
    // time.
    strip_underscores(out, false);
    if (out.empty()) out = "server";
    return out;
}

bool listed(const std::vector<std::string>& list, std::string_view slug, std::string_view display_name) {
    for (const std::string& raw : list) {
        std::string_view entry = agent_sandbox::trim_white_space(raw);
        // A blank entry must be skipped here, since slugify would turn it into "server" and match
        // a server with that slug.
        if (entry.empty()) continue;
        if (entry == display_name || slugify(entry) == slug) return true;
    }
    return false;
}

std::optional<std::string> server_name_permitted(const McpPolicy& policy, std::string_view slug,
                                                 std::string_view display_name) {
    if (!policy.enabled) return "MCP servers are turned off by the workspace policy";
    // The block list is tested first, so a server on both lists is refused. An absent allow list
    // admits other names, while a present but empty one refuses them all.
    if (policy.blocked_servers && listed(*policy.blocked_servers, slug, display_name))
        return fmt::format("the server {} is blocked by the workspace policy", slug);
    if (policy.allowed_servers && !listed(*policy.allowed_servers, slug, display_name))
        return fmt::format("the server {} is not on the workspace policy's allow list", slug);
    return std::nullopt;
}

std::optional<std::string> server_permitted(const McpPolicy& policy, std::string_view slug,
                                            std::string_view display_name, std::string_view transport,
                                            std::string_view origin) {
    if (auto refusal = server_name_permitted(policy, slug, display_name)) return refusal;
    if (transport == "stdio" && !policy.allow_stdio)
        return "local (stdio) MCP servers are not allowed by the workspace policy";
    if (origin == "project" && !policy.allow_project_config)
        return "project MCP configuration is not allowed by the workspace policy";
    // A stdio server needs an entry here as well as allow_stdio, and an empty list refuses every
    // transport. Only the entry is lowercased, so `transport` must arrive in lower case.
    for (const std::string& raw : policy.transports) {
        std::string entry = ascii_lower(agent_sandbox::trim_white_space(raw));
        if (entry == transport) return std::nullopt;
        // An "http" entry also admits "https", but an "https" entry does not admit "http".
        if (transport.starts_with("http") &&
            (entry == "http" || entry == "streamable-http" || entry == "streamable_http"))
            return std::nullopt;
    }
    return fmt::format("the {} transport is not allowed by the workspace policy", transport);
}

}  // namespace agent_policy::mcp
