/*
 * Compacts one conversation's session while the run manager holds that conversation exclusively:
 * it takes the hold, refreshes the sign-in session unless the request uses a local runtime,
 * compacts, and lets the hold go.
 */
#include "agent_host/api/api.hpp"
#include "agent_host/compaction/compaction.hpp"
#include "agent_host/state/host_state.hpp"

namespace agent_host {

boost::asio::awaitable<HostResult<agent_types::CompactSessionResponse>> HostState::compact_session(
    agent_types::CompactSessionRequest request) {
    const auto conversation = request.conversation_id;
    auto hold = co_await run_manager_->acquire_exclusive(conversation);
    if (!hold.has_value()) co_return std::unexpected(api::host_error(hold.error()));

    // Starts as a success with an empty response, so has_value() below means only that no step has
    // failed yet.
    HostResult<agent_types::CompactSessionResponse> result;
    if (!request.local_runtime) {
        if (auto fresh = co_await ensure_fresh_session(); !fresh.has_value()) result = std::unexpected(std::move(fresh).error());
    }
    if (result.has_value()) {
        auto compacted = co_await compaction::compact_session(request, session_, hold->cancel);
        if (compacted.has_value()) {
            result = std::move(*compacted);
        } else {
            result = std::unexpected(api::host_error(compacted.error()));
        }
    }
    // Later failures are stored in result, not returned at once, so that they too reach this
    // release.
    co_await run_manager_->release_exclusive(conversation, hold->id);
    co_return result;
}

}  // namespace agent_host
