#include "desktop/mcp.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace desktop::mcp {

namespace record = agent_types::record;

const record::Schema<McpServerInput>& record_schema(record::Tag<McpServerInput>) {
    using I = McpServerInput;
    static const auto schema = record::Schema<I>("McpServerInput", 9)
                                   .field("id", &I::id)
                                   .required("name", &I::name)
                                   .required("transport", &I::transport)
                                   .field("command", &I::command)
                                   .field("args", &I::args)
                                   .field("url", &I::url)
                                   .field("env", &I::env)
                                   .field("headers", &I::headers)
                                   .required("scope", &I::scope)
                                   .field("secretEnv", &I::secret_env)
                                   .field("secretHeaders", &I::secret_headers)
                                   .field("clearSecrets", &I::clear_secrets);
    return schema;
}

mivo::Result<McpServerInput, record::ReadError> read_server_input(const nlohmann::json& value) {
    return record::read_json<McpServerInput>(value);
}

bool looks_secret(std::string_view name) {
    static constexpr std::array<std::string_view, 9> kWords = {"token", "secret", "key", "password", "passwd",
                                                              "credential", "auth", "cookie", "bearer"};
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::any_of(kWords.begin(), kWords.end(),
                       [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

ClearNames split_clear(const std::vector<std::string>& clear) {
    ClearNames out;
    for (const auto& text : clear) {
        std::string_view view(text);
        if (view.starts_with("env:")) {
            out.env.emplace_back(view.substr(4));
        } else if (view.starts_with("header:")) {
            out.headers.emplace_back(view.substr(7));
        } else {
            out.env.push_back(text);
            out.headers.push_back(text);
        }
    }
    return out;
}

Merged merge_entries(const EntryMap& stored, const std::map<std::string, std::string>& edited,
                     const std::vector<std::string>& secret_names, const std::vector<std::string>& clear_names) {
    const auto contains = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    const auto stored_secret = [&](const std::string& name) {
        auto it = stored.find(name);
        return it != stored.end() && it->second.secret;
    };
    Merged out;
    for (const auto& [name, value] : edited) {
        if (contains(secret_names, name) || looks_secret(name) || stored_secret(name)) {
            if (!value.empty()) out.store_secrets.emplace_back(name, value);
            out.entries[name] = StoredEntry{true, std::nullopt};
        } else {
            out.entries[name] = StoredEntry{false, value};
        }
    }
    for (const auto& [name, entry] : stored) {
        if (entry.secret && !edited.contains(name) && !contains(clear_names, name)) out.entries[name] = entry;
    }
    for (const auto& [name, entry] : stored) {
        if (!entry.secret) continue;
        auto it = out.entries.find(name);
        if (it == out.entries.end() || !it->second.secret) out.delete_secrets.push_back(name);
    }
    return out;
}

nlohmann::json project_member(const ProjectServer& server) {
    const auto optional_text = [](const std::optional<std::string>& text) {
        return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
    };
    nlohmann::json member = nlohmann::json::object();
    if (server.http) {
        member["type"] = "http";
        member["url"] = optional_text(server.url);
        if (!server.headers.empty()) member["headers"] = server.headers;
    } else {
        member["command"] = optional_text(server.command);
        member["args"] = server.args;
        if (!server.env.empty()) member["env"] = server.env;
    }
    return member;
}

IpcError internal(std::string_view display) { return IpcError::internal(std::string(display)); }

mivo::Result<std::string, IpcError> edit_project_text(const std::optional<std::string>& text, const ProjectEdit& edit) {
    // nlohmann::json keeps object keys in byte order, so every object is written sorted.
    nlohmann::json root = nlohmann::json::object();
    if (text) {
        auto parsed = platform::json::parse(*text);
        if (!parsed.has_value()) return mivo::fail(IpcError::internal(".mcp.json is not valid JSON; fix it by hand first."));
        root = std::move(parsed).value();
        if (!root.is_object()) return mivo::fail(IpcError::internal(".mcp.json must hold a JSON object."));
    }
    auto& servers = root["mcpServers"];
    if (servers.is_null()) servers = nlohmann::json::object();
    if (!servers.is_object()) return mivo::fail(IpcError::internal("\"mcpServers\" in .mcp.json must be an object."));
    if (const auto* save = std::get_if<SaveEdit>(&edit)) {
        if (save->previous_name && *save->previous_name != save->name) servers.erase(*save->previous_name);
        servers[save->name] = project_member(save->server);
    } else {
        servers.erase(std::get<RemoveEdit>(edit).name);
    }
    try {
        return root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    } catch (const nlohmann::json::exception& e) {
        return mivo::fail(internal(e.what()));
    }
}

namespace {

// The file's first bytes up to the cap; none when it does not exist.
mivo::Result<std::optional<std::string>, IpcError> read_project_file(const agent_sandbox::PathGuard& workspace) {
    auto fd = agent_sandbox::open_read(workspace, ".mcp.json");
    if (!fd.has_value()) {
        const auto& error = fd.error();
        if (error.kind == agent_sandbox::PathGuardError::Kind::Io && error.code == ENOENT) return std::optional<std::string>();
        // Anything else (a refused path, no permission) is reported: treating it as a missing
        // file would replace the real one with a file that lost its other members.
        return mivo::fail(internal(agent_sandbox::message(error)));
    }
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) return mivo::fail(internal(std::strerror(errno)));
    if (!S_ISREG(info.st_mode)) return mivo::fail(internal(".mcp.json is not a regular file"));
    std::string bytes;
    bytes.resize(kMaxProjectFileBytes);
    std::size_t used = 0;
    while (used < bytes.size()) {
        const auto got = ::read(fd->get(), bytes.data() + used, bytes.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            return mivo::fail(internal(std::strerror(errno)));
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    bytes.resize(used);
    if (!platform::text::is_valid_utf8(bytes)) return mivo::fail(internal(".mcp.json is not valid UTF-8 text"));
    return std::optional<std::string>(std::move(bytes));
}

}  // namespace

mivo::Result<void, IpcError> edit_project_file(const agent_sandbox::PathGuard& workspace, const ProjectEdit& edit) {
    MIVO_TRY(auto text, read_project_file(workspace));
    MIVO_TRY(auto written, edit_project_text(text, edit));
    auto saved = agent_sandbox::open_write(workspace, ".mcp.json", written);
    if (!saved.has_value()) return mivo::fail(IpcError::not_authorized(agent_sandbox::message(saved.error())));
    return {};
}

}  // namespace desktop::mcp
