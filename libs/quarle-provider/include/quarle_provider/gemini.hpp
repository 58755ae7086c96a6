#pragma once
// The generate-content provider: one streamed POST to
// "{base}/models/{model}:streamGenerateContent?alt=sse" per request (the model percent-encoded
// as one path segment), read as "data: " lines by a reader task of its own. Function calls get
// ids made here ("gemini-tool-{n}", or "gemini-tool-{n}::{server id}::{signature}") from a
// counter shared by all requests of the provider, so they can be sent back. Dropping the
// stream aborts the transfer.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/client.hpp"
#include "quarle_provider/provider_builder.hpp"
#include "quarle_types/provider.hpp"

namespace quarle_provider::gemini {

using quarle_types::CompletionRequest;
template <class T>
using Result = quarle_types::Result<T>;

inline constexpr std::string_view kDefaultBaseUrl = "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view kDefaultModel = "gemini-3.1-pro-preview";

class Gemini;

// Its settings: api_key, base_url, model, auth_provider, header(std::string_view, std::string),
// http_client.
class GeminiBuilder : public ProviderBuilder<GeminiBuilder> {
public:
    Result<Gemini> build();
};

class Gemini final : public quarle_types::Provider {
public:
    static GeminiBuilder builder() { return {}; }

    std::string name() const override { return "google"; }
    std::uint32_t context_window(std::string_view model) const override;
    quarle_types::ProviderCapabilities capabilities() const override { return {}; }
    boost::asio::awaitable<Result<quarle_types::CompletionStream>> complete(CompletionRequest request) const override;

    static nlohmann::json build_body(const CompletionRequest& request);

private:
    friend class GeminiBuilder;
    Gemini(std::string api_key, std::string base_url, std::string model, std::vector<platform::http::Header> headers,
           std::shared_ptr<quarle_types::AuthProvider> source, platform::http::Client client);

    std::string api_key_;
    std::string base_url_;
    std::string model_;
    std::vector<platform::http::Header> headers_;
    std::shared_ptr<quarle_types::AuthProvider> source_;
    platform::http::Client client_;
    std::shared_ptr<std::atomic<std::uint64_t>> tool_call_counter_;
};

// The inline or file part for a media source, if it has data or a URL.
std::optional<nlohmann::json> gemini_media_part(const std::optional<std::string>& media_type,
                                                const std::optional<std::string>& data,
                                                const std::optional<std::string>& url);

// Percent-encodes every byte outside the unreserved set (letters, digits, "-", ".", "_", "~").
std::string encode_path_segment(std::string_view text);

}  // namespace quarle_provider::gemini
