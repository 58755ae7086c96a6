/*
 * Shortens a conversation by having a model summarise its older part while the newest messages
 * stay word for word. compact_session chooses and builds the provider, then compact_history_with
 * does the work with whichever one it is given. That second step settles how many messages to
 * keep, asks for the summary and sorts failures into those that end the request and those that
 * only drop the older messages. The reply holds the summary, the kept messages and token estimates
 * from before and after.
 */
#include "agent_host/compaction/compaction.hpp"

#include <string>

#include "agent_core/assembly/carry.hpp"
#include "agent_core/engine/session.hpp"
#include "agent_core/engine/vendor.hpp"
#include "agent_core/ollama_provider/ollama_provider.hpp"
#include "agent_core/quarle_adapter/conversation.hpp"
#include "agent_core/quarle_adapter/mapping.hpp"
#include "agent_core/quarle_bridge/provider.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/text/utf8.hpp"
#include "quarle_agent/compact.hpp"

namespace agent_host::compaction {

using agent_types::AgentError;
using agent_types::CompactMethod;
using agent_types::CompactSessionResponse;
using quarle_types::Message;

// Takes all the text of the message and joins it to the role name used in the request's history.
// System messages fall out of the switch and give nothing.
std::optional<agent_types::HistoryMessage> to_history(const Message& message) {
    switch (message.role) {
    case quarle_types::Role::User: return agent_types::HistoryMessage{"user", message.get_all_text()};
    case quarle_types::Role::Assistant: return agent_types::HistoryMessage{"assistant", message.get_all_text()};
    case quarle_types::Role::System: break;
    }
    return std::nullopt;
}

boost::asio::awaitable<Outcome> compact_history_with(quarle_types::Provider& provider,
                                                     const agent_types::CompactSessionRequest& request,
                                                     platform::runtime::CancellationToken cancel) {
    namespace compact = quarle_agent::compact;
    namespace adapter = agent_core::quarle_adapter;
    auto messages = adapter::history_messages(request.history);
    // The last ten messages stay as they are, fewer (down to the last exchange) where those
    // ten alone would fill the window up to the point where runs compact.
    const std::uint64_t window = adapter::context_window(request.context_window, request.local_runtime, request.model);
    // Multiplying before dividing keeps the integer result exact enough: a window of 1000 at 80
    // percent gives 800, while 80 / 100 on its own would be 0.
    const std::uint64_t threshold = window * adapter::compaction_threshold_pct(request.auto_compact_threshold_pct) / 100;
    const std::size_t keep = compact::fitting_keep(messages, kKeptMessages, threshold);
    // With nothing older than the kept part there is nothing to summarise. With 30 messages and a
    // keep of 10, the first 20 are the older part; with 10 or fewer the request may fail here.
    if (messages.size() <= keep) co_return mivo::fail(AgentError::invalid_transition(kTooShort));
    const std::uint64_t before = compact::estimate_messages_tokens(messages);
    // The tail is copied, and the estimate above taken, before messages is moved into the summary
    // call; afterwards its contents can no longer be relied on.
    std::vector<Message> kept(messages.end() - static_cast<std::ptrdiff_t>(keep), messages.end());

    compact::CompactLimits limits;
    // The summary call gets the token too, so a cancel can reach it while the model is still
    // writing.
    limits.cancel = cancel;
    limits.window = window;
    auto instructions = agent_core::assembly::compaction_instructions(request.live_plan, request.progress_notes);
    auto summarised = co_await compact::compact_conversation(provider, std::move(messages), request.model, keep,
                                                             std::move(instructions), limits);
    std::string summary;
    CompactMethod method = CompactMethod::Summary;
    if (summarised.has_value()) {
        summary = std::move(summarised->summary);
    } else {
        // A cancel by the user ends the compaction; it is not a failed summary to snip around.
        if (summarised.error().kind == quarle_types::QuarleError::Kind::Cancelled || cancel.is_cancelled()) {
            co_return mivo::fail(AgentError::run_cancelled());
        }
        auto mapped = agent_core::quarle_adapter::map_provider_error(summarised.error().display());
        // A refused sign-in is returned so that the user learns of it. Other provider errors go on
        // as a snip, with an empty summary and the same kept messages.
        if (mapped.kind() == AgentError::Kind::Unauthorized) co_return mivo::fail(std::move(mapped));
        method = CompactMethod::Snip;
    }

    std::uint64_t after = compact::estimate_messages_tokens(kept);
    // The summary will take up room in the shortened conversation, so it is counted as a user
    // message. After a snip it is empty and adds nothing.
    if (!summary.empty()) after += compact::estimate_message_tokens(Message::user(summary));
    std::vector<agent_types::HistoryMessage> kept_history;
    kept_history.reserve(kept.size());
    for (const auto& message : kept) {
        if (auto entry = to_history(message)) kept_history.push_back(std::move(*entry));
    }
    co_return CompactSessionResponse::make(std::move(summary), std::move(kept_history), before, after, method);
}

// The request is held by reference across the awaits, so the caller must keep it alive until this
// coroutine has finished.
boost::asio::awaitable<Outcome> compact_session(const agent_types::CompactSessionRequest& request,
                                                std::shared_ptr<agent_core::engine::SessionProvider> session,
                                                platform::runtime::CancellationToken cancel,
                                                CompactionSettings settings) {
    std::shared_ptr<quarle_types::Provider> provider;
    // A local runtime needs neither account nor gateway: on this path the session and the proxy
    // address are not looked at.
    if (const auto& local = request.local_runtime) {
        auto made = agent_core::ollama_provider::OllamaProvider::create(local->base_url, local->num_ctx,
                                                                         local->keep_alive);
        if (!made.has_value()) co_return mivo::fail(std::move(made).error());
        provider = std::move(*made);
    } else {
        // A missing address and one of blanks alone both become the empty string, so one check
        // covers the two.
        const std::string proxy(request.proxy_base_url ? platform::text::trim(*request.proxy_base_url)
                                                       : std::string_view());
        if (proxy.empty()) co_return mivo::fail(agent_core::engine::no_gateway());
        {
            // Only whether there is a token: the provider asks the session afresh per request.
            auto token = co_await session->access_token();
            if (!token.has_value()) co_return mivo::fail(std::move(token).error());
        }
        const auto vendor = agent_core::engine::Vendor::from_provider(request.provider);
        const auto run_id = platform::crypto::Uuid::v4();
        auto hosted = agent_core::quarle_bridge::build_provider(vendor, request.model, proxy,
                                                                request.compression_ratio, std::move(session), run_id,
                                                                std::move(settings.client));
        if (!hosted.has_value()) co_return mivo::fail(std::move(hosted).error());
        provider = std::move(*hosted);
    }
    // Awaited here and not passed on, since provider is owned by this coroutine's frame and is
    // only lent to the call by reference.
    co_return co_await compact_history_with(*provider, request, std::move(cancel));
}

}  // namespace agent_host::compaction
