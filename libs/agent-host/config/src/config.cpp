/*
 * Settles the API address and finds the external engine programs. Addresses come from the
 * environment or the given defaults and are cut to a common form. For the programs, search()
 * gathers the candidate places without checking them and resolve() tests them against the disk, so
 * the same list can be shown to the user and used for the lookup. The environment is read through
 * a function passed in, which lets a caller replace it.
 */
#include "agent_host/config/config.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/text/utf8.hpp"

namespace agent_host {

namespace fs = std::filesystem;
namespace record = agent_types::record;

// A variable set to nothing gives an empty string, not nullopt, so it still counts as set for the
// program search. The copy also keeps the result independent of later changes to the environment.
std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

namespace config {

std::string agent_api_url(const std::optional<std::string>& first_default, const std::optional<std::string>& second_default,
                          const EnvLookup& lookup) {
    std::string chosen = "http://127.0.0.1:3001";
    // Changes chosen only on success. A value that is missing, blank or not valid UTF-8 is passed
    // over and the next one gets its turn.
    const auto take = [&](const std::optional<std::string>& candidate) {
        if (!candidate || !platform::text::is_valid_utf8(*candidate)) return false;
        const auto trimmed = platform::text::trim(*candidate);
        if (trimmed.empty()) return false;
        chosen = std::string(trimmed);
        return true;
    };
    // The chain stops at the first value taken, and later variables are then not even looked up.
    // If none is taken, the loopback address set above stays.
    take(lookup("VITE_MIVO_AGENT_API_URL")) || take(lookup("MIVO_AGENT_API_URL")) || take(first_default) ||
        take(second_default);
    while (chosen.ends_with('/')) chosen.pop_back();
    // The 9 is the length of "/agent/v1". Slashes are stripped on both sides of this step:
    // "base//agent/v1/" becomes "base//agent/v1", then "base/", then "base".
    if (chosen.ends_with("/agent/v1")) chosen.resize(chosen.size() - 9);
    while (chosen.ends_with('/')) chosen.pop_back();
    return chosen;
}

}  // namespace config

const record::EnumSpec<EngineKind>& enum_spec(record::Tag<EngineKind>) {
    static const record::EnumSpec<EngineKind> spec{{"codex", EngineKind::Codex}, {"claude-code", EngineKind::ClaudeAgent}};
    return spec;
}

mivo::Result<EngineKind, record::ReadError> read_engine_kind(const nlohmann::json& value) {
    // The object form {"claude-code": null} names the same variant as the bare string.
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
        return record::read_json<EngineKind>(nlohmann::json(value.begin().key()));
    return record::read_json<EngineKind>(value);
}

namespace engines {

namespace {

// The error_code form returns false for a missing or unreadable path where the other would throw.
// Links are followed, so a link to a program counts; whether it may be executed is not checked.
bool regular_file_at(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::string_view variable_of(EngineKind kind) {
    return kind == EngineKind::Codex ? "MIVO_CODEX_BIN" : "MIVO_CLAUDE_AGENT_BIN";
}

std::string_view file_name_of(EngineKind kind) { return kind == EngineKind::Codex ? "codex-app-server" : "claude"; }

// Linux gives the path of the running program through this link. The result is only a candidate,
// which need not exist.
std::optional<fs::path> beside_self(std::string_view file_name) {
    std::error_code ec;
    const auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !self.has_parent_path()) return std::nullopt;
    return self.parent_path() / file_name;
}

}  // namespace

fs::path install_path(const fs::path& data_dir, EngineKind engine) {
    if (engine == EngineKind::Codex) return data_dir / "engines" / "codex" / "codex-app-server";
    return data_dir / "engines" / "claude-agent" / "claude";
}

Search search(const fs::path& data_dir, EngineKind engine, const EnvLookup& lookup) {
    Search out;
    out.variable = std::string(variable_of(engine));
    out.variable_value = lookup(out.variable.c_str());
    out.beside = beside_self(file_name_of(engine));
    out.install_path = install_path(data_dir, engine);
    return out;
}

// A set variable rules out the file beside the program even when it names no file; the install
// path is still tried. With MIVO_CODEX_BIN pointing at a missing file, the installed copy is used
// if there is one.
std::optional<fs::path> resolve(const Search& where) {
    if (where.variable_value) {
        if (regular_file_at(*where.variable_value)) return fs::path(*where.variable_value);
    } else if (where.beside && regular_file_at(*where.beside)) {
        return where.beside;
    }
    if (regular_file_at(where.install_path)) return where.install_path;
    return std::nullopt;
}

// Stricter than resolve(): a set variable that names no regular file ends the search with nothing,
// and no install path is tried.
std::optional<fs::path> resolve_bundled_binary(const char* variable, std::string_view file_name, const EnvLookup& lookup) {
    if (auto value = lookup(variable)) {
        if (regular_file_at(*value)) return fs::path(*value);
        return std::nullopt;
    }
    auto beside = beside_self(file_name);
    if (beside && regular_file_at(*beside)) return beside;
    return std::nullopt;
}

std::optional<fs::path> resolve_codex_binary(const fs::path& data_dir, const EnvLookup& lookup) {
    return resolve(search(data_dir, EngineKind::Codex, lookup));
}

std::optional<fs::path> resolve_claude_agent_binary(const fs::path& data_dir, const EnvLookup& lookup) {
    return resolve(search(data_dir, EngineKind::ClaudeAgent, lookup));
}

}  // namespace engines

}  // namespace agent_host
