#pragma once
// The hooks panel's side of hook approval: what an approve or revoke request means for one
// hooks file of a project (a trust plan the caller writes to hook_trust), the list of hook
// items the panel shows, and their JSON form for the "hooks://changed" event. Nothing here
// keeps state; approvals are read afresh from the store on every listing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_core/hooks/hook_runner.hpp"
#include "agent_host/error/host_error.hpp"
#include "agent_instructions/hooks.hpp"
#include "agent_sandbox/trust_store.hpp"

namespace agent_host::hooks {

// Approve: store the file's current fingerprint for it under its source text.
struct ApprovePlan {
    std::string file;
    std::string fingerprint;
    std::string source;  // "project" or "plugin"
    friend bool operator==(const ApprovePlan&, const ApprovePlan&) = default;
};
// Clear: forget the file's approval.
struct ClearPlan {
    std::string file;
    friend bool operator==(const ClearPlan&, const ClearPlan&) = default;
};
using TrustPlan = std::variant<ApprovePlan, ClearPlan>;

// `files` are the project's hooks files as the hooks manager found them; `file` must equal one
// of their path texts byte for byte. A revoke is always allowed; an approve needs a trusted
// project; the user's own file never needs either.
HostResult<TrustPlan> plan_trust(const std::vector<agent_instructions::HookFile>& files, std::string_view file,
                                 bool project_trusted, bool approve);

// The items of the user's, the project's and the plugins' hooks files; the project counts as
// trusted only when a root is given and the trust store says so. Never fails: unreadable files
// show as invalid items.
boost::asio::awaitable<std::vector<agent_instructions::HookItem>> hook_items(
    const agent_core::hooks::HooksManager& manager, const agent_sandbox::TrustStore& trust,
    std::optional<std::filesystem::path> root);

// An array of item objects, each with its keys in ascending byte order.
nlohmann::json items_json(const std::vector<agent_instructions::HookItem>& items);

}  // namespace agent_host::hooks
