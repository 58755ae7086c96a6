/*
 * Turns a panel request into a trust plan, and the manager's files into the items the panel shows.
 * plan_trust only decides and leaves the writing of the store to its caller; hook_items asks for
 * trust and approvals on each call, so a written plan shows in the next listing. items_json then
 * gives that listing its event form.
 */
#include "agent_host/hooks/hook_views.hpp"

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace agent_host::hooks {

using agent_instructions::HookFile;
using agent_instructions::HookItem;
using agent_instructions::HookSource;

// The order of the checks decides the answer: an unknown file is NotFound whatever else holds, the
// user's own file is refused even for a revoke, and project trust matters only to an approve.
HostResult<TrustPlan> plan_trust(const std::vector<HookFile>& files, std::string_view file, bool project_trusted,
                                 bool approve) {
    const HookFile* found = nullptr;
    for (const auto& candidate : files) {
        // Compared as text, not as paths, because the plan's file text becomes the key of the
        // stored row; another spelling of the same path would be stored under a key that no lookup
        // asks for.
        if (platform::text::lossy_utf8(candidate.path.native()) == file) {
            found = &candidate;
            break;
        }
    }
    if (found == nullptr)
        return std::unexpected(HostError::not_found(fmt::format("no hook file {} is known for this project", file)));
    if (found->source == HookSource::User)
        return std::unexpected(HostError::not_authorized("your own hooks file is always active and needs no approval"));
    // Comes before the trust check so that an approval can still be withdrawn once the project is
    // no longer trusted.
    if (!approve) return TrustPlan(ClearPlan{std::string(file)});
    if (!project_trusted)
        return std::unexpected(
            HostError::not_authorized("trust this project first; hooks from an untrusted project never run"));
    // The fingerprint is the one in the given list, not a fresh reading, so content edited since
    // that listing is not covered by the approval.
    return TrustPlan(ApprovePlan{std::string(file), found->fingerprint,
                                 std::string(agent_instructions::source_text(found->source))});
}

boost::asio::awaitable<std::vector<HookItem>> hook_items(const agent_core::hooks::HooksManager& manager,
                                                         const agent_sandbox::TrustStore& trust,
                                                         std::optional<std::filesystem::path> root) {
    // Worked out before root is moved from in the next statement, and used for both the file
    // search and the item statuses so that the two agree.
    const bool trusted = root && trust.trust_state(*root) == agent_sandbox::WorkspaceTrust::Trusted;
    auto files = co_await manager.files(std::move(root), trusted);
    // The approvals are keyed by path; std::filesystem::path orders (and so finds) component
    // by component.
    agent_instructions::ApprovedLookup approved = [&files](const std::filesystem::path& path) -> std::optional<std::string> {
        auto it = files.approved.find(path);
        if (it == files.approved.end()) return std::nullopt;
        return it->second;
    };
    co_return agent_instructions::hooks::items(files.files, trusted, approved);
}

nlohmann::json items_json(const std::vector<HookItem>& items) {
    // nlohmann::json keeps object keys sorted, which is the order the panel expects.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : items) {
        nlohmann::json one = nlohmann::json::object();
        one["changed"] = item.changed;
        one["command"] = item.command;
        // Without an error the key is left out, not set to null.
        if (item.error) one["error"] = *item.error;
        one["event"] = std::string(agent_instructions::event_text(item.event));
        one["file"] = item.file;
        one["fingerprint"] = item.fingerprint;
        one["id"] = item.id;
        one["matcher"] = item.matcher;
        one["source"] = std::string(agent_instructions::source_text(item.source));
        one["status"] = std::string(agent_instructions::status_text(item.status));
        one["timeoutSec"] = item.timeout_secs;
        out.push_back(std::move(one));
    }
    return out;
}

}  // namespace agent_host::hooks
