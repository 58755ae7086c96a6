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

// One event block (its lines joined with "\n") as a stream event, if it is one.
std::optional<quarle_types::StreamEvent> parse_sse_event(std::string_view block);

quarle_types::Usage anthropic_usage(const nlohmann::json& usage);

// Starts the reader task for an assembled request and returns its stream at once.
quarle_types::CompletionStream spawn_sse(boost::asio::any_io_executor executor, platform::http::Transfer transfer);

}  // namespace quarle_provider::anthropic
