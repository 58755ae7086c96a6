/*
 * Turns a project's .mcp.json into server configurations, with warnings in place of failures so
 * that one bad entry does not cost the others. load_project_config() reads the file under a size
 * limit and hands its text to parse_project_config(), which sends the members of "mcpServers" one
 * at a time through project_entry(), then validate(), then a check for repeated ids. An entry that
 * passes ends up in `servers`; one that fails leaves a warning that starts with its name. Nothing
 * is kept between calls.
 */
#include "agent_mcp/project_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "agent_policy/mcp.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace agent_mcp::config {
namespace {

constexpr std::string_view kFile = ".mcp.json";

ProjectConfig only_warning(std::string text) {
    ProjectConfig result;
    result.warnings.push_back(std::move(text));
    return result;
}

// At most `limit` bytes of `fd`; nothing on a read error.
std::optional<std::string> read_up_to(int fd, std::size_t limit) {
    std::string bytes;
    char buffer[16384];
    while (bytes.size() < limit) {
        const std::size_t want = std::min(sizeof buffer, limit - bytes.size());
        const ssize_t got = ::read(fd, buffer, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

// The pointer leads into `object` and is valid only while that value lives unchanged; a missing
// key and a value of another type both give null.
const std::string* string_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

// Anything but an object gives an empty map, and members that are not strings are left out without
// a warning: {"A":"x","B":1} becomes just A.
ValueMap literal_map(const nlohmann::json& object) {
    ValueMap map;
    if (!object.is_object()) return map;
    for (const auto& [key, value] : object.items())
        if (value.is_string()) map.emplace(key, ConfigValue::plain(value.get<std::string>()));
    return map;
}

mivo::Result<McpServerConfig, std::string> project_entry(const std::filesystem::path& project_root,
                                                         const std::string& name, const nlohmann::json& entry) {
    const std::string* command = string_member(entry, "command");
    const std::string* url = string_member(entry, "url");
    const std::string* type = string_member(entry, "type");

    std::optional<TransportKind> transport;
    // A command wins when `type` is absent: with both command and url the server is Stdio. A type
    // that contradicts the rest, such as "http" beside a command, matches no branch and ends in
    // the error below.
    if (command && (!type || *type == "stdio"))
        transport = TransportKind::Stdio;
    else if (!command && url && (!type || *type == "http" || *type == "streamable-http"))
        transport = TransportKind::Http;
    else if (type && *type == "sse")
        return mivo::fail(std::string("the legacy SSE transport is not supported"));
    if (!transport) return mivo::fail(std::string("needs either a command or an http url"));

    McpServerConfig config;
    config.id = project_server_id(project_root, name);
    config.name = name;
    config.transport = *transport;
    if (command) config.command = *command;
    if (auto args = entry.find("args"); args != entry.end() && args->is_array())
        for (const auto& arg : *args)
            if (arg.is_string()) config.args.push_back(arg.get<std::string>());
    if (url) config.url = *url;
    // Headers given to a stdio server, or an env given to an http one, are dropped without a
    // warning.
    if (*transport == TransportKind::Stdio) {
        if (auto env = entry.find("env"); env != entry.end()) config.env = literal_map(*env);
    } else if (auto headers = entry.find("headers"); headers != entry.end()) {
        config.headers = literal_map(*headers);
    }
    config.scope = ServerScope::Project;
    return config;
}

ProjectConfig parse_project_config(const std::filesystem::path& project_root, std::string_view text,
                                   const ProjectFileLimits& limits) {
    auto parsed = platform::json::parse(text);
    if (!parsed.has_value()) return only_warning(".mcp.json is not valid JSON");
    const nlohmann::json& document = *parsed;
    auto servers = document.is_object() ? document.find("mcpServers") : document.end();
    if (!document.is_object() || servers == document.end() || !servers->is_object())
        return only_warning(".mcp.json has no \"mcpServers\" object");

    ProjectConfig result;
    std::set<std::string> ids;
    std::size_t taken = 0;
    // nlohmann's object keeps its members in ascending byte order of the names.
    for (const auto& [name, entry] : servers->items()) {
        // Entries are counted before they are checked, so rejected ones use up the limit too: with
        // a limit of 2 and a bad first entry, at most one server can come out.
        if (taken == limits.max_servers) break;
        ++taken;
        auto config = project_entry(project_root, name, entry);
        if (!config.has_value()) {
            result.warnings.push_back(fmt::format("{}: {}", name, config.error()));
            continue;
        }
        if (auto valid = config->validate(); !valid.has_value()) {
            result.warnings.push_back(fmt::format("{}: {}", name, valid.error().display()));
            continue;
        }
        // Two names with one slug would share an id, and with it a status and a trust
        // decision: trusting one would trust the other.
        if (!ids.insert(config->id).second) {
            result.warnings.push_back(fmt::format("{}: its id is the same as an earlier server's", name));
            continue;
        }
        result.servers.push_back(std::move(*config));
    }
    if (servers->size() > limits.max_servers)
        result.warnings.push_back(fmt::format("only the first {} servers are read", limits.max_servers));
    return result;
}

ProjectConfig load_project_config(const agent_sandbox::PathGuard& guard, const ProjectFileLimits& limits) {
    // An untrusted guard, a file that cannot be opened and one that is not a regular file give an
    // empty result without a warning; the warnings below are for a file that is there but
    // unusable.
    if (guard.untrusted) return {};
    auto fd = agent_sandbox::open_read(guard, std::filesystem::path(kFile));
    if (!fd.has_value()) return {};
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    // One byte past the limit tells a file that just fits from one that is too large: with a limit
    // of 100, 100 bytes pass and 101 are refused.
    auto bytes = read_up_to(fd->get(), limits.max_bytes + 1);
    if (!bytes) return only_warning(".mcp.json could not be read");
    // Size first: the cut after the limit may split a character.
    if (bytes->size() > limits.max_bytes) return only_warning(".mcp.json is too large");
    if (!platform::text::is_valid_utf8(*bytes)) return only_warning(".mcp.json could not be read");
    return parse_project_config(guard.root, *bytes, limits);
}

// The root's hash keeps servers of the same name in two projects apart. The id depends on how the
// root is spelled, so another path to the same folder gives another id.
std::string project_server_id(const std::filesystem::path& project_root, std::string_view name) {
    const std::string root_text = platform::text::lossy_utf8(project_root.native());
    return fmt::format("project:{}:{}", platform::crypto::sha256_hex(root_text).substr(0, 12),
                       agent_policy::mcp::slugify(name));
}

}  // namespace agent_mcp::config
