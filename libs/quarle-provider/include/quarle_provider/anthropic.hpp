#pragma once
// The Messages-protocol provider: one streamed POST to "{base}/v1/messages" per request, read
// as server-sent events by a reader task of its own. A reply that ends without "message_stop"
// is not complete: it ends with an Error event. Dropping the stream aborts the transfer.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/client.hpp"
#include "quarle_provider/event_stream.hpp"
#include "quarle_provider/provider_builder.hpp"
#include "quarle_types/provider.hpp"

namespace quarle_provider::anthropic {

using quarle_types::CompletionRequest;
using quarle_types::QuarleError;
template <class T>
using Result = quarle_types::Result<T>;

inline constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kDefaultModel = "claude-sonnet-4-6";

class Anthropic;

// Its settings: api_key, base_url, model, auth_provider, header(std::string, std::string),
// http_client, and the two below.
class AnthropicBuilder : public ProviderBuilder<AnthropicBuilder, std::string> {
public:
    AnthropicBuilder& oauth(quarle_types::OAuthToken token);
    AnthropicBuilder& thinking_budget(std::uint32_t budget);
    Result<Anthropic> build();

private:
    std::optional<quarle_types::OAuthToken> oauth_;
    std::optional<std::uint32_t> thinking_budget_;
};

class Anthropic final : public quarle_types::Provider {
public:
    static AnthropicBuilder builder() { return {}; }

    std::string name() const override { return "anthropic"; }
    std::uint32_t context_window(std::string_view) const override { return 200000; }
    quarle_types::ProviderCapabilities capabilities() const override;
    boost::asio::awaitable<Result<quarle_types::CompletionStream>> complete(CompletionRequest request) const override;

private:
    friend class AnthropicBuilder;
    Anthropic(quarle_types::Auth auth, std::string base_url, std::string model, std::vector<platform::http::Header> headers,
              std::optional<std::uint32_t> thinking_budget, platform::http::Client client);

    quarle_types::Auth auth_;
    std::string base_url_;
    std::string model_;
    std::vector<platform::http::Header> headers_;
    std::optional<std::uint32_t> thinking_budget_;
    platform::http::Client client_;
};

nlohmann::json build_anthropic_body(std::string_view model, const CompletionRequest& request,
                                    std::optional<std::uint32_t> thinking_budget,
                                    std::optional<std::string_view> version);

quarle_types::Usage anthropic_usage(const nlohmann::json& usage);

// The usage of one streamed reply. "message_start" carries the prompt's counts (input, cache
// read, cache creation) and a first output count; "message_delta" carries the output count and,
// on some streams, the prompt's counts again: each count it carries takes the place of the one
// before, and a count it leaves out keeps the value "message_start" gave.
class ReplyUsage {
public:
    // A "usage" object of either event; anything but an object is ignored.
    void read(const nlohmann::json& usage);
    // Whether any usage object was read.
    bool seen() const { return seen_; }
    // anthropic_usage of the counts so far.
    quarle_types::Usage total() const;
    // What the total adds to the totals of the earlier calls (a count that shrank adds 0), so
    // that what the calls return adds up to the total.
    quarle_types::Usage take_added();

private:
    nlohmann::json counts_ = nlohmann::json::object();
    nlohmann::json taken_ = nlohmann::json::object();
    bool seen_ = false;
};

// One streamed reply's events from its text as it arrives. A "message_delta" carries what it
// adds to the reply's usage (ReplyUsage: the counts of "message_start" included), so the deltas
// of a reply add up to its usage however many there are. One reader per reply.
class StreamReader {
public:
    // Calls on_event(StreamEvent&&) for each event `text` completes; false once an event has
    // grown past the reader's limit (nothing more is read then).
    template <class OnEvent>
    bool feed(std::string_view text, OnEvent&& on_event) {
        return events_.feed(text, [&](const std::vector<std::string>& lines) {
            block_.clear();
            for (const std::string& line : lines) {
                if (!block_.empty())
                    block_ += '\n';
                block_ += line;
            }
            if (auto ev = parse(block_))
                on_event(std::move(*ev));
        });
    }
    // One event block (its lines joined with "\n") as a stream event, if it is one.
    std::optional<quarle_types::StreamEvent> parse(std::string_view block);
    const ReplyUsage& usage() const { return usage_; }

private:
    EventReader events_;
    std::string block_;
    ReplyUsage usage_;
};

// One event block on its own, as the first block of a reply.
std::optional<quarle_types::StreamEvent> parse_sse_event(std::string_view block);

// Starts the reader task for an assembled request and returns its stream at once.
quarle_types::CompletionStream spawn_sse(boost::asio::any_io_executor executor, platform::http::Transfer transfer);

}  // namespace quarle_provider::anthropic
