#pragma once
// PolicyEngine: decides for every tool call of a run whether it may run now (Allow), only
// after the user approves it (NeedsApproval), or never (Deny), from the run's policy
// document, the call's class and a risk rating computed for it, the project's trust, the
// call's arguments and the grants recorded so far. Every decision is appended to the run's
// hash-chained audit log. Pure policy: it runs nothing, asks nobody and emits no events.
//
// One engine per run, shared (std::shared_ptr) by the run's tool paths, which may call it
// concurrently from any thread: the grant store and the audit log sit behind mutexes of their
// own, never held together. Decisions never fail: store errors count as no grant, a failed
// audit append is dropped, an invalid pattern or glob in the policy is skipped.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_policy/audit.hpp"
#include "agent_policy/schema.hpp"
#include "agent_policy/store.hpp"
#include "agent_policy/workspace_policy.hpp"
#include "agent_sandbox/trust_store.hpp"
#include "platform/crypto/uuid.hpp"

namespace agent_policy {

// The project a run works in: its root as text, a run-local id and its trust state.
struct WorkspaceContext {
    std::string root;
    platform::crypto::Uuid id;
    agent_sandbox::WorkspaceTrust trust = agent_sandbox::WorkspaceTrust::Untrusted;

    bool trusted() const { return trust == agent_sandbox::WorkspaceTrust::Trusted; }
};

using RunIdRef = std::optional<std::string_view>;

class PolicyEngine {
public:
    // Fails only when the in-memory audit log cannot be opened.
    static mivo::Result<std::shared_ptr<PolicyEngine>, StoreError> create(WorkspacePolicy policy, GrantStore grants);

    PolicyEngine(const PolicyEngine&) = delete;
    PolicyEngine& operator=(const PolicyEngine&) = delete;

    const WorkspacePolicy& policy() const { return policy_; }

    // Appends exactly one audit event.
    Decision evaluate(ToolClass tool_class, std::string_view tool_name, const nlohmann::json& arguments,
                      const WorkspaceContext* workspace, RunIdRef run_id);

    // evaluate, with the rating it computed (classify_risk with the same workspace) and
    // whether the parsed view of the command line saw network use, so callers need not rate
    // the call again.
    struct Evaluation {
        Decision decision = Decision::NeedsApproval;
        RiskClassification risk = RiskClassification::Low;
        bool command_needs_network = false;
    };
    Evaluation evaluate_detailed(ToolClass tool_class, std::string_view tool_name, const nlohmann::json& arguments,
                                 const WorkspaceContext* workspace, RunIdRef run_id);

    // Without a workspace every absolute path a command writes counts as outside it.
    RiskClassification classify_risk(ToolClass tool_class, std::string_view tool_name, const nlohmann::json& arguments,
                                     const WorkspaceContext* workspace = nullptr) const;

    // One sentence, beginning with the tool name.
    std::string explain_denial(ToolClass tool_class, std::string_view tool_name, const nlohmann::json& arguments,
                               const WorkspaceContext* workspace) const;

    mivo::Result<void, StoreError> record_grant(ToolClass tool_class, std::string_view tool_name,
                                                const nlohmann::json& arguments, GrantScope scope, RunIdRef run_id);
    bool has_mcp_session_grant(std::string_view tool_name, RunIdRef run_id);

    // Runs `f(GrantStore&)` under the grant store's lock (for callers that seed rows directly).
    template <class F>
    auto with_grants(F&& f) {
        std::lock_guard lock(grants_mutex_);
        return std::forward<F>(f)(grants_);
    }

    // Rows of the audit log, for tests that recompute the chain.
    sqlite3* audit_connection_for_test() const { return audit_.connection_for_test(); }

private:
    PolicyEngine(WorkspacePolicy policy, GrantStore grants, AuditQueue audit);

    struct Assessment;
    Assessment assess(ToolClass tool_class, std::string_view tool_name, const nlohmann::json& arguments,
                      const WorkspaceContext* workspace) const;
    Decision decide(ToolClass tool_class, std::string_view tool_name, const nlohmann::json& arguments,
                    const WorkspaceContext* workspace, RunIdRef run_id, const Assessment& assessment);
    void audit(ToolClass tool_class, std::string_view tool_name, RiskClassification risk, Decision decision,
               RunIdRef run_id);

    WorkspacePolicy policy_;
    std::mutex grants_mutex_;
    GrantStore grants_;
    std::mutex audit_mutex_;
    AuditQueue audit_;
};

// "sha256:" + hex of SHA-256(tool name ‖ 0 ‖ compact JSON of the arguments, keys sorted).
std::string shape_hash(std::string_view tool_name, const nlohmann::json& arguments);
// shape_hash of {"path": the call's path argument, or ""}: the shape of every write of one
// tool to one path.
std::string session_write_shape_hash(std::string_view tool_name, const nlohmann::json& arguments);

// Whether any pattern (compiled afresh; invalid ones skipped) is found in the line.
bool command_matches_deny_pattern(const std::vector<std::string>& patterns, std::string_view command_line);

// The command line the policy reads from an Execute call: the typed "input" of
// process_write, nothing for run_tests (which ignores its input), else the call's command.
std::optional<std::string> execute_command_line(std::string_view tool_name, const nlohmann::json& arguments);

// Whether a call may change files: every Write and WriteOutsideWorkspace call, and an Execute
// call whose command line (execute_command_line) the command analysis finds writing, moving or
// removing a path (a redirection, rm, mv, cp, tee, sed -i, touch and the like) or cannot read
// safely. A command it reads as only reading does not count; what a script or program it
// starts does inside is not seen.
bool call_changes_files(ToolClass tool_class, std::string_view tool_name, const nlohmann::json& arguments,
                        const WorkspaceContext* workspace);

// Whether a path matches a glob of the policy's deny list (a glob with "/" against the whole
// path, any other against the file name).
bool matches_deny_globs(const std::vector<std::string>& globs, std::string_view path);

// "{} was blocked: this project is not trusted, so Mivo can only read it. ..."
std::string untrusted_denial(std::string_view tool_name);

}  // namespace agent_policy
