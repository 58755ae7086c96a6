#pragma once
// The per-run permission layer: builds each run's PolicyEngine from the Standard preset and
// the run's permission snapshot, takes the final decision for every tool call (honouring a
// live change of the approval level), records what the user allowed for the session, and
// words denials. Every function may be called from any thread, for several calls of a run at
// once; none fails but policy_for_run.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_policy/engine.hpp"
#include "agent_tools/tool.hpp"
#include "agent_types/permissions.hpp"
#include "agent_types/requests.hpp"

namespace agent_core::run_permissions {

using agent_policy::Decision;
using agent_policy::PolicyEngine;
using agent_policy::ToolClass;
using agent_policy::WorkspaceContext;
using agent_types::PermissionSnapshot;

// The tools whose session grant also covers the others on the same path, in this order.
inline constexpr std::string_view kWriteFamily[] = {"write_file", "edit_file", "apply_patch"};

// "failed to open grant store: {}" / "failed to open audit log: {}" on failure.
mivo::Result<std::shared_ptr<PolicyEngine>, std::string> policy_for_run(const PermissionSnapshot* snapshot);

// Whether the browser's site allow-list lets a call through that would need approval.
using SiteCheck = std::function<bool(std::string_view tool_name, const nlohmann::json& arguments,
                                     const std::optional<std::string>& run_id)>;

// The final decision; `sites` defaults to the program-wide browser allow-list.
Decision decide(PolicyEngine& engine, const PermissionSnapshot* snapshot, ToolClass tool_class,
                std::string_view tool_name, const nlohmann::json& arguments, const WorkspaceContext* workspace,
                agent_policy::RunIdRef run_id, const SiteCheck& sites = {});

// Chat, ask and plan: the modes whose instructions forbid changing the project.
bool mode_forbids_changes(agent_types::RunMode mode);

// In such a mode, a refusal that names the mode for a call that may change files
// (agent_policy::call_changes_files); none for any other call, and none in agent and build mode.
// Callers refuse before the policy decision, so nobody is asked about a call that cannot run.
std::optional<std::string> mode_refusal(agent_types::RunMode mode, ToolClass tool_class, std::string_view tool_name,
                                        const nlohmann::json& arguments, const WorkspaceContext* workspace);
// The words of that refusal (also for a write a read-only sandbox refused while the call ran).
std::string read_only_refusal(agent_types::RunMode mode, ToolClass tool_class, std::string_view tool_name);

// A write tool's path that leaves the project (through "..", or an absolute path elsewhere): the
// tool cannot write there, so the call is refused in words before anyone is asked. None for any
// other call, and none without a project.
std::optional<std::string> outside_refusal(ToolClass tool_class, std::string_view tool_name, const nlohmann::json& arguments,
                                           const WorkspaceContext* workspace);

// What every engine refuses before the policy decides: the mode's refusal, then a write outside
// the project.
std::optional<std::string> refusal_before_policy(agent_types::RunMode mode, ToolClass tool_class, std::string_view tool_name,
                                                 const nlohmann::json& arguments, const WorkspaceContext* workspace);

// The answer to a call of a tool the run does not offer: in a read-only mode it names the mode;
// in an untrusted project it says so.
std::string not_offered(agent_types::RunMode mode, std::string_view tool_name, bool untrusted = false);

// After the user approved a call for the rest of the session.
void record_session_grant(PolicyEngine& engine, ToolClass tool_class, std::string_view tool_name,
                          const nlohmann::json& arguments, const WorkspaceContext* workspace);
// After any approval of an Execute call: the command guard lets that line through once.
void note_command_approved(ToolClass tool_class, const nlohmann::json& arguments, const WorkspaceContext* workspace);

std::string denial_for_tool(const agent_tools::Tool& tool, const PolicyEngine& engine, std::string_view tool_name,
                            const WorkspaceContext* workspace);

// Write calls with a path get "path" set to the normalised path; everything else unchanged.
nlohmann::json canonical_args(ToolClass tool_class, const nlohmann::json& arguments, const WorkspaceContext* workspace);
// Trimmed, relative to the workspace root when under it, "." and ".." resolved as text.
std::string normalize_path(std::string_view path, const WorkspaceContext* workspace);

// The approval level the user chose for a running run, overriding its snapshot's.
void set_live_level(std::string_view run_id, agent_types::ApprovalLevel level);
void forget_run(std::string_view run_id);
std::optional<agent_types::ApprovalLevel> live_level(std::string_view run_id);

}  // namespace agent_core::run_permissions
