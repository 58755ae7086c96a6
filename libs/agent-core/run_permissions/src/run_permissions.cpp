/*
 * Turns the permission snapshot of a run into a policy engine and answers each tool call with
 * allow, ask or deny. policy_for_run seeds the engine with grants, decide asks that engine and may
 * then relax its answer, and record_session_grant adds what the user approves on the way. The
 * refusal functions form a separate gate: decide does not look at the run mode, so
 * refusal_before_policy has to be asked before it. Write paths are brought to one spelling before
 * they are granted or looked up. The approval level can change during a run through a process-wide
 * table keyed by run id.
 */
#include "agent_core/run_permissions/run_permissions.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "agent_core/assembly/prompt_assembler.hpp"
#include "agent_core/run_permissions/policy_glue.hpp"
#include "agent_policy/presets.hpp"
#include "agent_sandbox/command_guard.hpp"
#include "agent_sandbox/shell_words.hpp"
#include "agent_tools/browser.hpp"
#include "agent_tools/browser_sites.hpp"
#include "agent_types/tool_args.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/text/utf8.hpp"

namespace agent_core::run_permissions {
namespace {

using agent_policy::GrantScope;
using agent_policy::RiskClassification;
using agent_types::ApprovalLevel;
using nlohmann::json;

struct LiveLevels {
    std::mutex mutex;
    // std::less<> lets the table be searched with a string_view, without building a string for
    // each lookup.
    std::map<std::string, ApprovalLevel, std::less<>> levels;
};
LiveLevels& live_levels() {
    // A function-local static is built once, on first use, even when several threads arrive
    // together.
    static LiveLevels table;
    return table;
}

bool is_write(ToolClass c) { return c == ToolClass::Write || c == ToolClass::WriteOutsideWorkspace; }

// The result goes into JSON arguments and messages, and nlohmann::json by default throws when it
// serializes a string that is not valid UTF-8.
std::string lossy(std::string_view text) {
    std::string out;
    platform::text::append_lossy_utf8(out, text);
    return out;
}

// The Execute relaxation for one call: shell tools with a command line the guard accepts and
// that needs no network (or network is allowed); the test runner only when network is allowed;
// typing into a terminal, stopping or closing one and acting on a web page never.
bool common_shell_relaxes(std::string_view name, const json& args, const PermissionSnapshot& snap,
                          bool parsed_needs_network) {
    // Tested before allow_network, so these tools keep asking even in a run that may use the
    // network.
    if (name == "process_write" || name == "process_stop" || name == "process_close" || name == "browser_act")
        return false;
    if (name == "run_tests") return snap.allow_network;
    auto line = agent_types::command_args::command_line(args);
    bool shell_tool = name == "run_command" || name == "process_start";
    // Without a command line there is nothing to judge: run_command and process_start keep asking,
    // while another Execute tool follows allow_network.
    if (!line) return !shell_tool && snap.allow_network;
    auto shape = agent_sandbox::parse_and_verify(*line);
    if (!shape.has_value()) {
        shape.ignore();
        return !shell_tool && snap.allow_network;
    }
    if (snap.allow_network) return true;
    // Two separate readings of the line must agree that it stays offline: the guard's own parse
    // here and the policy engine's analysis passed in by decide.
    return !shape->needs_network && !parsed_needs_network;
}

bool program_sites(std::string_view name, const json& args, const std::optional<std::string>& run_id) {
    return agent_tools::allowed_for_run(name, args, run_id, agent_tools::BrowserHosts::program(),
                                        agent_tools::SiteAllowList::program());
}

}  // namespace

// Without a snapshot the engine has just the standard preset and no grants added here. Failure to
// open the grant store or create the engine comes back as text.
mivo::Result<std::shared_ptr<PolicyEngine>, std::string> policy_for_run(const PermissionSnapshot* snapshot) {
    agent_policy::WorkspacePolicy policy = agent_policy::presets::standard_preset();
    if (snapshot) {
        // Reads need approval only when both hold: automatic reads are off and the level is
        // Manual. At any other level the switch for reads has no effect here.
        if (!snapshot->auto_approve_reads && snapshot->approval_level == ApprovalLevel::Manual) {
            policy.tools.class_defaults[ToolClass::Read] = Decision::NeedsApproval;
            auto& required = policy.tools.require_approval;
            if (!required) required.emplace();
            // The class is listed once, even if the preset already names it.
            if (std::find(required->begin(), required->end(), ToolClass::Read) == required->end())
                required->push_back(ToolClass::Read);
        }
        // This can only widen the preset. A false value leaves the preset's own network setting in
        // place.
        if (snapshot->allow_network) policy.commands.allow_network = true;
    }
    auto store = agent_policy::GrantStore::new_in_memory();
    if (!store.has_value()) return mivo::fail(fmt::format("failed to open grant store: {}", to_string(store.error())));
    auto created = PolicyEngine::create(std::move(policy), std::move(store).value());
    if (!created.has_value()) return mivo::fail(fmt::format("failed to open audit log: {}", to_string(created.error())));
    std::shared_ptr<PolicyEngine> engine = std::move(created).value();
    if (!snapshot) return engine;

    engine->with_grants([&](agent_policy::GrantStore& store_ref) {
        for (const agent_types::StandingGrant& standing : snapshot->standing_grants) {
            std::string command(agent_sandbox::trim_white_space(standing.command));
            if (command.empty()) continue;
            // One standing grant becomes two stored grants, because the shape hash takes the tool
            // name as well as the command.
            for (std::string_view tool : {"run_command", "process_start"}) {
                // The two grants must not share an id. A standing grant "g1" keeps "g1" for
                // run_command and gets a new UUID for process_start; with an empty id both get new
                // ones.
                std::string id = tool == "run_command" && !standing.id.empty() ? standing.id
                                                                               : platform::crypto::new_uuid_v7();
                agent_policy::Grant grant{std::move(id), "Execute", std::string(tool),
                                          agent_policy::shape_hash(tool, json{{"command", command}}),
                                          GrantScope::Always, std::nullopt, std::nullopt};
                // A grant that cannot be stored is dropped without failing the run; its command is
                // then decided like any other.
                store_ref.add_grant(grant).ignore();
            }
        }
    });
    if (snapshot->session_grants.execute) {
        for (std::string_view tool : {"run_command", "process_start"})
            engine->record_grant(ToolClass::Execute, tool, json{{"command", ""}}, GrantScope::Session, std::nullopt).ignore();
    }
    for (const std::string& entry : snapshot->session_grants.write_paths) {
        // normalize_path turns a blank entry into an empty path, so blank entries are left out
        // before a grant is made from them.
        if (agent_sandbox::trim_white_space(entry).empty()) continue;
        // There is no workspace at this point, so no root is cut off and the path is only tidied:
        // "src//a/../b.txt" becomes "src/b.txt".
        std::string path = normalize_path(entry, nullptr);
        for (std::string_view tool : kWriteFamily)
            engine->record_grant(ToolClass::Write, tool, json{{"path", path}}, GrantScope::Session, std::nullopt).ignore();
    }
    return engine;
}

// The engine answers first, and its Deny never becomes Allow here; at most it becomes a question.
// The order matters: the Auto level, then a return for anything already settled, then the
// snapshot's relaxations, then the site check.
Decision decide(PolicyEngine& engine, const PermissionSnapshot* snapshot, ToolClass tool_class,
                std::string_view tool_name, const json& arguments, const WorkspaceContext* workspace,
                agent_policy::RunIdRef run_id, const SiteCheck& sites) {
    // The caller's snapshot is const, so a changed level is applied to a copy.
    std::optional<PermissionSnapshot> effective;
    if (snapshot) {
        effective = *snapshot;
        if (run_id) {
            auto level = live_level(*run_id);
            if (level && *level != snapshot->approval_level) {
                effective->approval_level = *level;
                // Going to Manual during a run also withdraws the shell and diff relaxations of
                // the snapshot. A snapshot that was Manual from the start does not come through
                // here and keeps its own flags.
                if (*level == ApprovalLevel::Manual) {
                    effective->require_diff_approval = true;
                    effective->session_allow_common_shell = false;
                }
            }
        }
    }
    // Grants were recorded with canonical paths, so the call has to be put in the same form before
    // the engine compares them.
    json args = canonical_args(tool_class, arguments, workspace);
    PolicyEngine::Evaluation evaluated = engine.evaluate_detailed(tool_class, tool_name, args, workspace, run_id);
    Decision d = evaluated.decision;
    bool trusted = workspace && workspace->trusted();
    if (trusted && effective && effective->approval_level == ApprovalLevel::Auto) {
        // At the Auto level in a trusted workspace nothing is asked that the engine did not deny.
        // What it did deny becomes a question, except a write outside the workspace, which stays
        // denied.
        if (d != Decision::Deny) return Decision::Allow;
        return tool_class == ToolClass::WriteOutsideWorkspace ? Decision::Deny : Decision::NeedsApproval;
    }
    // Everything below deals with calls that would otherwise ask, so it can only spare the user a
    // question.
    if (d != Decision::NeedsApproval) return d;
    if (effective && trusted) {
        RiskClassification risk = evaluated.risk;
        const PermissionSnapshot& snap = *effective;
        if (tool_class == ToolClass::Network && risk < RiskClassification::Critical && snap.allow_network)
            return Decision::Allow;
        // The risk must be exactly Elevated. A Critical command keeps asking whatever the session
        // flag says.
        if (tool_class == ToolClass::Execute && risk == RiskClassification::Elevated && snap.session_allow_common_shell &&
            common_shell_relaxes(tool_name, args, snap, evaluated.command_needs_network))
            return Decision::Allow;
        if (tool_class == ToolClass::Write && risk == RiskClassification::Medium && !snap.require_diff_approval)
            return Decision::Allow;
    }
    std::optional<std::string> run(run_id);
    // The site check is reached without a snapshot or a trusted workspace too. A check passed in
    // by the caller replaces the program-wide one instead of adding to it.
    bool site_allowed = sites ? sites(tool_name, args, run) : program_sites(tool_name, args, run);
    return site_allowed ? Decision::Allow : Decision::NeedsApproval;
}

// A mode not listed here counts as one that allows changes, so a new read-only mode has to be
// added to this list.
bool mode_forbids_changes(agent_types::RunMode mode) {
    using agent_types::RunMode;
    return mode == RunMode::Chat || mode == RunMode::Ask || mode == RunMode::Plan;
}

std::string read_only_refusal(agent_types::RunMode mode, ToolClass tool_class, std::string_view tool_name) {
    const std::string_view name = assembly::mode_display_name(mode);
    if (tool_class == ToolClass::Execute)
        return fmt::format("{} was blocked: {} mode is read-only, and this command may write, move or delete files. "
                           "Commands that only read still run; switching the composer to Agent mode allows changes.",
                           tool_name, name);
    return fmt::format("{} was blocked: {} mode is read-only, so files cannot be created, edited or deleted in it. "
                       "Switching the composer to Agent mode allows changes.",
                       tool_name, name);
}

std::optional<std::string> mode_refusal(agent_types::RunMode mode, ToolClass tool_class, std::string_view tool_name,
                                        const json& arguments, const WorkspaceContext* workspace) {
    // A tool is refused for what this call would do, not for its class alone, so a command that
    // only reads still runs in a read-only mode.
    if (!mode_forbids_changes(mode) || !agent_policy::call_changes_files(tool_class, tool_name, arguments, workspace))
        return std::nullopt;
    return read_only_refusal(mode, tool_class, tool_name);
}

std::optional<std::string> outside_refusal(ToolClass tool_class, std::string_view tool_name, const json& arguments,
                                           const WorkspaceContext* workspace) {
    // Calls of class WriteOutsideWorkspace are not refused here; decide deals with them.
    if (tool_class != ToolClass::Write || workspace == nullptr || !arguments.is_object()) return std::nullopt;
    auto path = agent_types::path_args::path_arg(arguments);
    if (!path) return std::nullopt;
    const std::string inside = normalize_path(*path, workspace);
    // A path inside comes back relative and without leading "..". With root "/w", "/w/a.txt" gives
    // "a.txt" and passes, while "../x" and "/etc/x" keep their form and are refused. A name such
    // as "..notes" is inside, hence the test for "../" with its slash.
    if (inside != ".." && !inside.starts_with("../") && !inside.starts_with('/')) return std::nullopt;
    return fmt::format("{} was blocked: {} is outside the project folder, and files can be changed only inside it.",
                       tool_name, lossy(agent_sandbox::trim_white_space(*path)));
}

std::optional<std::string> refusal_before_policy(agent_types::RunMode mode, ToolClass tool_class, std::string_view tool_name,
                                                 const json& arguments, const WorkspaceContext* workspace) {
    // The mode is asked first, so a write outside the project in a read-only mode is explained by
    // the mode.
    if (auto refusal = mode_refusal(mode, tool_class, tool_name, arguments, workspace)) return refusal;
    return outside_refusal(tool_class, tool_name, arguments, workspace);
}

std::string not_offered(agent_types::RunMode mode, std::string_view tool_name, bool untrusted) {
    // Trust is given as the reason only where the mode would have allowed changes. In a read-only
    // mode trusting the project would not bring the tool back, so the mode is named instead.
    if (untrusted && !mode_forbids_changes(mode)) return agent_policy::untrusted_denial(tool_name);
    if (mode_forbids_changes(mode))
        return fmt::format("{} is not offered in {} mode, which is read-only: the tools that could change files are "
                           "left out of it. Switching the composer to Agent mode offers them.",
                           tool_name, assembly::mode_display_name(mode));
    return fmt::format("{} is not offered in this run.", tool_name);
}

void record_session_grant(PolicyEngine& engine, ToolClass tool_class, std::string_view tool_name,
                          const json& arguments, const WorkspaceContext* workspace) {
    json args = canonical_args(tool_class, arguments, workspace);
    std::vector<std::string_view> names{tool_name};
    // Approving one write tool for a path approves the whole write family for it; for other
    // classes the grant covers just the tool that asked.
    if (tool_class == ToolClass::Write)
        for (std::string_view other : kWriteFamily)
            if (other != tool_name) names.push_back(other);
    for (std::string_view name : names)
        engine.record_grant(tool_class, name, args, GrantScope::Session, std::nullopt).ignore();
    if (tool_class == ToolClass::Execute) {
        // The "*" grant does not cover a Critical command; this exact shape lets the same
        // command run again.
        engine.with_grants([&](agent_policy::GrantStore& store) {
            agent_policy::Grant grant{platform::crypto::new_uuid_v7(), "Execute", std::string(tool_name),
                                      agent_policy::shape_hash(tool_name, args), GrantScope::Session, std::nullopt,
                                      std::nullopt};
            store.add_grant(grant).ignore();
        });
    }
}

void note_command_approved(ToolClass tool_class, const json& arguments, const WorkspaceContext* workspace) {
    if (tool_class != ToolClass::Execute) return;
    auto line = agent_types::command_args::command_line(arguments);
    if (!line) return;
    // The approval is filed under the workspace root, or under an empty string when there is no
    // workspace.
    agent_sandbox::allow_once_in(workspace ? lossy(workspace->root) : std::string(), *line);
}

std::string denial_for_tool(const agent_tools::Tool& tool, const PolicyEngine& engine, std::string_view tool_name,
                            const WorkspaceContext* workspace) {
    bool untrusted = workspace && !workspace->trusted();
    if (const agent_tools::ExternalOrigin* origin = tool.external()) {
        // Trust comes before the user's own override, so in an untrusted project the message
        // speaks of trust even for a tool set to never run.
        if (untrusted) return agent_policy::untrusted_denial(tool_name);
        if (origin->override_value == agent_tools::ToolOverride::Deny)
            return fmt::format("{} was blocked: you set the tool {} of {} to never run.", tool_name, origin->tool_name,
                               origin->server_name);
        return engine.explain_denial(ToolClass::Mcp, tool_name, json(nullptr), workspace);
    }
    return policy_glue::denial_reason(tool_name, workspace);
}

// Returns the arguments unchanged unless this is a write with an object that holds a path. Only
// "path" is rewritten; the other keys stay as they were.
json canonical_args(ToolClass tool_class, const json& arguments, const WorkspaceContext* workspace) {
    if (!is_write(tool_class) || !arguments.is_object()) return arguments;
    auto path = agent_types::path_args::path_arg(arguments);
    if (!path) return arguments;
    json copy = arguments;
    copy["path"] = normalize_path(*path, workspace);
    return copy;
}

// Works on the text alone and never touches the file system. With root "/w", "/w/src/../a.txt"
// loses the root, then "src" is cancelled by "..", leaving "a.txt".
std::string normalize_path(std::string_view path, const WorkspaceContext* workspace) {
    std::string_view p = agent_sandbox::trim_white_space(path);
    auto split = [](std::string_view text) {
        std::vector<std::string_view> parts;
        std::size_t begin = 0;
        while (begin <= text.size()) {
            std::size_t end = text.find('/', begin);
            if (end == std::string_view::npos) end = text.size();
            // Empty pieces are skipped, so doubled and trailing slashes vanish: "a//b/" gives "a"
            // and "b".
            if (end > begin) parts.push_back(text.substr(begin, end - begin));
            begin = end + 1;
        }
        return parts;
    };
    std::vector<std::string_view> parts = split(p);
    bool absolute = p.starts_with('/');
    if (workspace) {
        std::string_view root = workspace->root;
        std::vector<std::string_view> root_parts = split(root);
        // Whole components are compared, so root "/w" does not match "/work/a". The size test must
        // come before std::equal, which would otherwise read past the end of a path shorter than
        // the root.
        if (root.starts_with('/') == absolute && root_parts.size() <= parts.size() &&
            std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
            parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()));
            absolute = false;
        }
    }
    std::vector<std::string> out;
    // An empty first element makes the join below start with a slash: "", "etc", "x" becomes
    // "/etc/x".
    if (absolute) out.emplace_back();
    for (std::string_view part : parts) {
        if (part == ".") continue;
        if (part == "..") {
            // A ".." with nothing left to cancel is kept, so that outside_refusal can see the path
            // leaves the project: "a/../../x" becomes "../x".
            if (out.empty() || out.back() == "..") out.emplace_back("..");
            else out.pop_back();
            continue;
        }
        out.push_back(lossy(part));
    }
    std::string joined;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i) joined += '/';
        joined += out[i];
    }
    return joined;
}

void set_live_level(std::string_view run_id, ApprovalLevel level) {
    LiveLevels& t = live_levels();
    std::lock_guard lock(t.mutex);
    // The latest level wins. The entry stays in the table until forget_run is called for this id.
    t.levels.insert_or_assign(std::string(run_id), level);
}

void forget_run(std::string_view run_id) {
    LiveLevels& t = live_levels();
    std::lock_guard lock(t.mutex);
    // An id that was never set is simply ignored, so this may be called for every finished run.
    if (auto it = t.levels.find(run_id); it != t.levels.end()) t.levels.erase(it);
}

std::optional<ApprovalLevel> live_level(std::string_view run_id) {
    LiveLevels& t = live_levels();
    std::lock_guard lock(t.mutex);
    auto it = t.levels.find(run_id);
    if (it == t.levels.end()) return std::nullopt;
    // The level is copied out under the lock, so the caller holds no reference into the table.
    return it->second;
}

}  // namespace agent_core::run_permissions
