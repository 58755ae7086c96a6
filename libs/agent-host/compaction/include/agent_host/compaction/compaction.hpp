#pragma once
// Shortening a long conversation on request of the page: the model writes a summary of all but
// the last ten messages (fewer, down to the last exchange, where those ten would take the
// request's compaction threshold of the window), and the reply carries the summary, the kept
// messages and token estimates. When the model cannot write one for any reason but a refused sign-in, the older
// messages are only dropped ("snip"). Nothing is stored.
//
// compact_session picks the model: the local server of the request's local runtime, or the
// hosted gateway under the request's proxy base with the account's token (an https gateway or
// http on this machine only). `cancel` ends the work with RunCancelled, never with a snip.

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "agent_core/engine/session.hpp"
#include "agent_types/errors.hpp"
#include "agent_types/requests.hpp"
#include "mivo/result.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/cancellation.hpp"
#include "quarle_types/message.hpp"
#include "quarle_types/provider.hpp"

namespace agent_host::compaction {

inline constexpr std::size_t kKeptMessages = 10;
inline constexpr const char* kTooShort = "there is not enough conversation to compact yet";

using Outcome = mivo::Result<agent_types::CompactSessionResponse, agent_types::AgentError>;

struct CompactionSettings {
    // The hosted provider's HTTP client (tests pass one that trusts their CA).
    std::optional<platform::http::Client> client;
};

boost::asio::awaitable<Outcome> compact_session(const agent_types::CompactSessionRequest& request,
                                                std::shared_ptr<agent_core::engine::SessionProvider> session,
                                                platform::runtime::CancellationToken cancel,
                                                CompactionSettings settings = {});

boost::asio::awaitable<Outcome> compact_history_with(quarle_types::Provider& provider,
                                                     const agent_types::CompactSessionRequest& request,
                                                     platform::runtime::CancellationToken cancel);

// A user or assistant message as {"role", "content"}; a system message gives none.
std::optional<agent_types::HistoryMessage> to_history(const quarle_types::Message& message);

}  // namespace agent_host::compaction
