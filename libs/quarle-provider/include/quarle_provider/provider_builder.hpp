#pragma once
// The settings every provider builder takes: an API key or a credential source, the address,
// the model, extra request headers and the HTTP client. Each builder adds its own settings and
// its own build(); the setters return that builder, so calls chain across both.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/client.hpp"
#include "quarle_types/provider.hpp"

namespace quarle_provider {

template <class Builder, class HeaderName = std::string_view>
class ProviderBuilder {
public:
    Builder& api_key(std::string key) {
        api_key_ = std::move(key);
        return self();
    }
    Builder& base_url(std::string url) {
        base_url_ = std::move(url);
        return self();
    }
    Builder& model(std::string model) {
        model_ = std::move(model);
        return self();
    }
    Builder& auth_provider(std::shared_ptr<quarle_types::AuthProvider> source) {
        auth_provider_ = std::move(source);
        return self();
    }
    // Sent after the provider's own headers, in the order given.
    Builder& header(HeaderName name, std::string value) {
        headers_.push_back({std::string(std::move(name)), std::move(value)});
        return self();
    }
    // The HTTP client to share (its settings: CA bundle, limits); a default one otherwise.
    Builder& http_client(platform::http::Client client) {
        client_ = std::move(client);
        return self();
    }

protected:
    Builder& self() { return static_cast<Builder&>(*this); }

    std::optional<std::string> api_key_;
    std::optional<std::string> base_url_;
    std::optional<std::string> model_;
    std::shared_ptr<quarle_types::AuthProvider> auth_provider_;
    std::vector<platform::http::Header> headers_;
    std::optional<platform::http::Client> client_;
};

}  // namespace quarle_provider
