/*
 * Prepares what one Codex run reads from disk and receives at launch, then interprets some of what
 * comes back. RunHome::create must come first: it makes the run's private folder and the model
 * catalog, and the other RunHome methods add rules, a helper link and configuration to it. Free
 * functions build the contents as text, and write_new_private stores them, refusing a path that
 * exists, so a second write of the same file in one folder fails. Settings travel two ways: the
 * two server URLs go into the configuration file, the rest into `-c` arguments. The provider and
 * key variable names must agree across config_args, config_toml and child_env.
 */
#include "agent_core/codex/catalog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "agent_core/assembly/prompt_texts.hpp"
#include "agent_core/claude_agent/child_setup.hpp"
#include "platform/fs/error.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/private_dir.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace agent_core::codex {
namespace {

namespace fs = std::filesystem;
using agent_types::AgentError;
using nlohmann::json;

constexpr std::size_t kStderrChars = 400;

// `action` is a bare verb phrase that continues "could not": "write Codex's rules" with "File
// exists" reads "could not write Codex's rules: File exists".
AgentError could_not(std::string_view action, std::string_view why) {
    return AgentError::internal(fmt::format("could not {}: {}", action, why));
}

// A new 0600 file (never an existing one, never through a link) holding `text`.
std::optional<std::string> write_new_private(const fs::path& path, std::string_view text) {
    // The mode is given at creation, so the file is at no moment readable by other users, as it
    // could be with a later chmod.
    platform::fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::string(std::strerror(errno));
    auto written = platform::fs::write_all(fd.get(), text);
    if (!written.has_value()) return platform::fs::message(written.error());
    // Empty means success and a string is the reason for failure, so callers enter their error
    // branch with `if (auto why = ...)`.
    return std::nullopt;
}

}  // namespace

// config_args pastes each name unquoted into `features.<name>=false`, so an entry must be a valid
// bare TOML key: letters, digits, underscores or hyphens.
const std::vector<std::string_view> kDisabledFeatures = {
    "plugins", "apps", "connectors", "remote_plugin", "recommended_plugins", "plugin_sharing", "plugin_hooks",
    "in_app_updates", "remote_control", "tool_suggest", "memories", "memory_tool", "goals", "multi_agent",
    "multi_agent_v2", "multi_agent_mode", "collab", "image_generation", "view_image", "search_tool", "tool_search",
    "api_key_model_discovery", "remote_models", "analytics_plan_history", "runtime_metrics", "realtime_conversation",
    "external_migration", "skill_search", "workspace_owner_usage_nudge", "daemon_auto_start", "telepathy", "chronicle",
    "in_app_chat", "in_app_dictation", "in_app_local_automation", "in_app_browser"};

mivo::Result<RunHome, AgentError> RunHome::create(const fs::path& runs_root, const platform::crypto::Uuid& run_id,
                                                  std::string_view model, std::optional<std::uint32_t> context_window) {
    const fs::path folder = runs_root / run_id.to_string();
    auto made = platform::fs::ensure_private_dir(folder);
    if (!made.has_value()) return mivo::fail(could_not("prepare Codex's folder", platform::fs::message(made.error())));
    RunHome home(folder);  // from here on a failure removes the folder
    auto workspace = platform::fs::ensure_private_dir(home.workspace());
    if (!workspace.has_value())
        return mivo::fail(could_not("prepare Codex's working folder", platform::fs::message(workspace.error())));
    // The patch hint follows the base text, and the two together become the catalog entry's
    // `base_instructions`.
    std::string instructions(assembly::kBaseText);
    instructions += kApplyPatchHint;
    if (auto why = write_new_private(home.catalog(),
                                     platform::json::dump(catalog_json(model, instructions, context_window))))
        return mivo::fail(could_not("write Codex's model catalog", *why));
    return home;
}

// The rules sit below the run folder because child_env hands that folder to Codex as CODEX_HOME.
mivo::Result<void, AgentError> RunHome::write_rules() const {
    auto made = platform::fs::ensure_private_dir(folder() / "rules");
    if (!made.has_value()) return mivo::fail(could_not("prepare Codex's rules", platform::fs::message(made.error())));
    if (auto why = write_new_private(folder() / "rules" / "mivo.rules", exec_rules()))
        return mivo::fail(could_not("write Codex's rules", *why));
    return {};
}

// Reports failure as plain false, with no reason: no suitable program, no helper folder, or a link
// that can't be created, which includes one already there. The target is a canonical path, so the
// link doesn't depend on the working directory.
bool RunHome::link_sandbox_helper(const fs::path& program) const {
    const auto target = multi_command_program(program);
    if (!target) return false;
    auto made = platform::fs::ensure_private_dir(helpers());
    if (!made.has_value()) return false;
    std::error_code ec;
    fs::create_symlink(*target, helpers() / "codex-linux-sandbox", ec);
    return !ec;
}

// Without `tool_server_url` the file has no tool server entry; config_args adds that server's
// approval mode and timeout separately, under its own flag.
mivo::Result<void, AgentError> RunHome::write_config(std::string_view shim_url,
                                                     std::optional<std::string_view> tool_server_url) const {
    if (auto why = write_new_private(config(), config_toml(shim_url, tool_server_url)))
        return mivo::fail(could_not("write Codex's configuration", *why));
    return {};
}

// Describes a single model. `slug` carries the same name that config_args passes as `model`, which
// is how the selection finds this entry. Only a missing context window takes the default; an
// explicit 0 is kept.
json catalog_json(std::string_view model, std::string_view base_instructions, std::optional<std::uint32_t> context_window) {
    json entry = {{"apply_patch_tool_type", "freeform"},
                  {"auto_compact_token_limit", nullptr},
                  {"base_instructions", base_instructions},
                  {"context_window", context_window.value_or(kDefaultContextWindow)},
                  {"default_reasoning_summary", "auto"},
                  {"default_verbosity", nullptr},
                  {"description", nullptr},
                  {"display_name", model},
                  {"effective_context_window_percent", 95},
                  {"experimental_supported_tools", json::array()},
                  {"model_messages", nullptr},
                  {"priority", 1},
                  {"shell_type", "unified_exec"},
                  {"slug", model},
                  {"support_verbosity", false},
                  {"supported_in_api", true},
                  {"supported_reasoning_levels", json::array()},
                  {"supports_image_detail_original", false},
                  {"supports_reasoning_summary_parameter", true},
                  {"truncation_policy", {{"limit", 10000}, {"mode", "bytes"}}},
                  {"upgrade", nullptr},
                  {"visibility", "list"}};
    // The explicit array keeps the one entry inside a list, giving {"models": [{...}]}.
    return json{{"models", json::array({std::move(entry)})}};
}

std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Plain char may be signed. Without the cast a UTF-8 byte such as 0xC3 would be negative,
        // count as below 0x20 and be escaped.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // TOML allows no raw control character in a basic string, DEL included.
                if (byte < 0x20 || byte == 0x7f) {
                    out += fmt::format("\\u{:04x}", byte);
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::vector<std::string> config_args(const fs::path& catalog, std::string_view model, bool with_tool_server) {
    // The quotes inside these strings belong to the TOML values. `mivo` must match the provider
    // table that config_toml writes.
    std::vector<std::string> overrides = {
        R"(model_provider="mivo")",
        "model=" + toml_string(model),
        "model_catalog_json=" + toml_string(platform::text::lossy_utf8(catalog.native())),
        "analytics.enabled=false",
        "feedback.enabled=false",
        "check_for_update_on_startup=false",
        R"(web_search="disabled")",
        "skills.bundled.enabled=false",
    };
    for (std::string_view feature : kDisabledFeatures) overrides.push_back(fmt::format("features.{}=false", feature));
    if (with_tool_server) {
        overrides.push_back(fmt::format(R"(mcp_servers.{}.default_tools_approval_mode="approve")", kToolServerName));
        overrides.push_back(fmt::format("mcp_servers.{}.tool_timeout_sec=660", kToolServerName));
    }
    // Each override takes two arguments, the flag and then its setting, so a model called m1
    // yields `-c` followed by `model="m1"`.
    std::vector<std::string> args;
    args.reserve(overrides.size() * 2);
    for (std::string& o : overrides) {
        args.emplace_back("-c");
        args.push_back(std::move(o));
    }
    return args;
}

std::string config_toml(std::string_view shim_url, std::optional<std::string_view> tool_server_url) {
    // Doubled braces are fmt's escape for literal ones. `env_key` names the variable that
    // child_env sets, and the zero retry counts keep Codex from repeating a failed request itself.
    std::string out = fmt::format(
        "model_providers.mivo={{name=\"Mivo\",base_url={},wire_api=\"responses\",env_key=\"MIVO_CODEX_KEY\","
        "supports_websockets=false,request_max_retries=0,stream_max_retries=0}}\n",
        toml_string(shim_url));
    if (tool_server_url) out += fmt::format("mcp_servers.{}={{url={}}}\n", kToolServerName, toml_string(*tool_server_url));
    return out;
}

namespace {

bool is_elf_executable(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || ::access(path.c_str(), X_OK) != 0) return false;
    platform::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char magic[4] = {};
    // A file shorter than four bytes fails the count check, and a script starting with "#!" fails
    // the comparison. The literal is split because E is a hex digit and would otherwise be read as
    // part of the \x7f escape.
    return fd && ::read(fd.get(), magic, sizeof magic) == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

}  // namespace

// Tries the program itself, then a file named `codex` beside it. If /opt/x/run is a script and
// /opt/x/codex an ELF binary, the second is returned with its links resolved. Empty when neither
// qualifies.
std::optional<fs::path> multi_command_program(const fs::path& program) {
    std::error_code ec;
    for (const fs::path& candidate : {program, program.parent_path() / "codex"}) {
        if (!is_elf_executable(candidate)) continue;
        fs::path real = fs::canonical(candidate, ec);
        if (!ec) return real;
    }
    return std::nullopt;
}

std::string exec_rules() {
    // The commands Codex treats as known to be safe, and a few more that only look.
    static constexpr std::string_view kLooking[] = {
        "base64", "basename", "cat", "cd", "cut", "date", "df", "diff", "dirname", "du", "echo", "expr", "false",
        "file", "find", "git", "grep", "head", "id", "ls", "nl", "numfmt", "paste", "printenv", "printf", "pwd",
        "readlink", "realpath", "rev", "rg", "sed", "seq", "sort", "stat", "tac", "tail", "test", "tr", "tree",
        "true", "uname", "uniq", "wc", "which", "whoami"};
    std::string names;
    for (std::string_view name : kLooking) names += (names.empty() ? "" : ", ") + toml_string(name);
    // The inner list holds alternatives for the first word of a command, so this one rule covers
    // every name above and makes Codex ask before running it.
    return fmt::format("prefix_rule(pattern = [[{}]], decision = \"prompt\")\n", names);
}

agent_sandbox::EnvPairs child_env(const fs::path& run_folder, const std::optional<fs::path>& helpers) {
    agent_sandbox::EnvPairs env = agent_sandbox::base_os_env();
    if (helpers) {
        // The helper folder goes first so its link is found before any other program of that name.
        // With /r/h, a PATH of /usr/bin becomes /r/h:/usr/bin. An empty PATH gets no colon, since
        // an empty entry would mean the current directory. If the base environment has no PATH,
        // none is added.
        for (auto& [name, value] : env)
            if (name == "PATH") value = platform::text::lossy_utf8(helpers->native()) + (value.empty() ? "" : ":" + value);
    }
    env.emplace_back("CODEX_HOME", platform::text::lossy_utf8(run_folder.native()));
    env.emplace_back("MIVO_CODEX_KEY", std::string(kPlaceholderKey));
    env.emplace_back("RUST_LOG", "warn");
    return env;
}

// Declines unless two things hold: the request comes from our own tool server and its kind is a
// tool call. Missing fields and wrong types end in a decline as well, not in an exception.
std::string_view elicitation_action(const json& params) {
    if (!params.is_object()) return "decline";
    auto server = params.find("serverName");
    if (server == params.end() || !server->is_string() || *server != kToolServerName) return "decline";
    const json::json_pointer kind_at("/_meta/codex_approval_kind");
    // `at` throws on a missing path, so presence is checked first; this also covers a `_meta` that
    // is absent or not an object.
    if (!params.contains(kind_at)) return "decline";
    const json& kind = params.at(kind_at);
    return kind.is_string() && kind == "mcp_tool_call" ? "accept" : "decline";
}

// Blank stderr adds nothing, not even empty parentheses. Step "start", error "timeout" and stderr
// "bad" give "Codex could not start: timeout (bad)".
AgentError rpc_error(std::string_view step, const RpcError& error, std::string_view stderr_tail) {
    std::string_view tail = platform::text::trim(stderr_tail);
    std::string detail = tail.empty() ? std::string() : fmt::format(" ({})", claude_agent::clip(tail, kStderrChars));
    return AgentError::internal(fmt::format("Codex could not {}: {}{}", step, error.text(), detail));
}

}  // namespace agent_core::codex
