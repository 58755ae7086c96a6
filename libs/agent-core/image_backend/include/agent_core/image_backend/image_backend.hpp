#pragma once
// The hosted image service behind the generate_image tool. A hosted run whose model-proxy
// base ends in a known route gets one MivoImageBackend for its life; a local run, or one
// without such a base, gets none (and so no image tool).
//
// generate asks the session for the bearer token afresh, POSTs {"prompt","size"?} to the
// endpoint, and answers the image's bytes and MIME type, inline (a base64 data URL, decoded
// strictly) or downloaded from the address the service names; failures are one sentence for
// the model. The token goes only to the endpoint's own origin (scheme, host and port compared
// after parsing, never as text): a download address on any other server, or one that smuggles
// user info in, is fetched without it. Redirects are not followed. Each request, its body
// included, must finish within 170 s (connecting within 15 s); bodies are read with a limit.
//
// Generations of one run may overlap; the backend's values are read only.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/engine/session.hpp"
#include "agent_tools/image.hpp"
#include "agent_types/requests.hpp"
#include "platform/http/client.hpp"

namespace agent_core::image_backend {

struct ImageBackendSettings {
    static constexpr std::chrono::milliseconds kConnectLimit{15'000};
    static constexpr std::chrono::milliseconds kRequestLimit{170'000};
    static constexpr std::size_t kImageLimit = 64u << 20;
    static constexpr std::size_t kErrorBodyLimit = 1u << 20;

    std::chrono::milliseconds connect_limit = kConnectLimit;
    std::chrono::milliseconds request_limit = kRequestLimit;
    std::size_t image_limit = kImageLimit;            // a reply or a download
    std::size_t error_body_limit = kErrorBodyLimit;
    std::optional<std::string> ca_bundle;              // tests trust their own CA
};

// "{base}/agent/v1/tools/generate-image" for a base ending in "/agent/v1/proxy",
// "{base}/mivo/generate-image" for one ending in "/mivo/proxy" (after trimming blanks and
// trailing slashes); none otherwise.
std::optional<std::string> image_url_for(std::string_view proxy_base);

class MivoImageBackend final : public agent_tools::ImageBackend {
public:
    MivoImageBackend(std::string endpoint, std::shared_ptr<engine::SessionProvider> session,
                     platform::http::Client client, ImageBackendSettings settings);

    // Scheme and authority of a URL text: up to the first "/" after "://".
    static std::string origin(std::string_view url);

    boost::asio::awaitable<mivo::Result<agent_tools::GeneratedImage, std::string>> generate(
        std::string prompt, std::optional<std::string> size) override;

    const std::string& endpoint() const { return endpoint_; }

private:
    boost::asio::awaitable<mivo::Result<agent_tools::GeneratedImage, std::string>> download(
        std::string url, std::string mime_type, std::string token) const;

    std::string endpoint_;
    std::shared_ptr<engine::SessionProvider> session_;
    platform::http::Client client_;
    ImageBackendSettings settings_;
};

// The run's backend, or none: a local run, no proxy base, an unknown route, an endpoint that
// is neither https nor http on this machine (the token would travel in the clear), or no
// HTTP client.
std::shared_ptr<agent_tools::ImageBackend> for_request(const agent_types::RunRequest& request,
                                                       std::shared_ptr<engine::SessionProvider> session,
                                                       ImageBackendSettings settings = {});

}  // namespace agent_core::image_backend
