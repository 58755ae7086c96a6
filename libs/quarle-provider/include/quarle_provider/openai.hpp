#pragma once
// The OpenAI-compatible chat-completions provider: one streamed POST to
// "{base}/chat/completions" per request, read as "data: " lines by a reader task of its own.
// Tool calls are gathered and reported at "[DONE]". A reply that ends without "[DONE]" ends
// with an Error event; a "length" finish reason stays MaxTokens in the folded reply (the tool
// arguments of such a reply may be cut). Dropping the stream aborts the transfer.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/client.hpp"
#include "quarle_provider/provider_builder.hpp"
#include "quarle_types/provider.hpp"

namespace quarle_provider::openai {

using quarle_types::CompletionRequest;
template <class T>
using Result = quarle_types::Result<T>;

inline constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kDefaultModel = "gpt-4o";

class OpenAi;

// Its settings: api_key, base_url, model, auth_provider, header(std::string_view, std::string),
// http_client.
class OpenAiBuilder : public ProviderBuilder<OpenAiBuilder> {
public:
    Result<OpenAi> build();
};

class OpenAi final : public quarle_types::Provider {
public:
    static OpenAiBuilder builder() { return {}; }

    std::string name() const override { return "openai"; }
    std::uint32_t context_window(std::string_view model) const override;
    quarle_types::ProviderCapabilities capabilities() const override { return {}; }
    boost::asio::awaitable<Result<quarle_types::CompletionStream>> complete(CompletionRequest request) const override;

    // The request body for a model (already defaulted).
    static nlohmann::json build_body(std::string_view model, const CompletionRequest& request);

private:
    friend class OpenAiBuilder;
    OpenAi(quarle_types::Auth auth, std::string base_url, std::string model, std::vector<platform::http::Header> headers,
           platform::http::Client client);

    quarle_types::Auth auth_;
    std::string base_url_;
    std::string model_;
    std::vector<platform::http::Header> headers_;
    platform::http::Client client_;
};

// The "usage" object of a chunk as Usage (cached prompt tokens and the compression report in
// the provider usage).
quarle_types::Usage openai_usage(const nlohmann::json& usage);
// Folds the gateway's "mivo_usage" of the whole chunk into `usage`, when it carries a cost.
void apply_mivo_usage(quarle_types::Usage& usage, const nlohmann::json& chunk);
// True when the model takes "reasoning_effort".
bool qualifies_for_reasoning(std::string_view model);

}  // namespace quarle_provider::openai
