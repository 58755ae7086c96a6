/*
 * Builds the model provider of a run. build_provider cleans the gateway base, checks that the
 * account's token may go there, fills in a missing model name and then picks the builder, route
 * and credential header for the vendor. The two templates do what the builders have in common:
 * configure sets the values and the run's headers, and finish turns the built object or its error
 * into the common result type. The token check comes before any credential object or builder is
 * made.
 */
#include "agent_core/quarle_bridge/provider.hpp"

#include <charconv>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"
#include "quarle_provider/anthropic.hpp"
#include "quarle_provider/gemini.hpp"
#include "quarle_provider/openai.hpp"

namespace agent_core::quarle_bridge {

using agent_types::AgentError;
using engine::CredentialHeader;
using engine::Vendor;

std::string_view vendor_name(Vendor vendor) {
    switch (vendor) {
        case Vendor::Anthropic: return "Anthropic";
        case Vendor::Google: return "Gemini";
        case Vendor::xAI: return "xAI";
        case Vendor::OpenAI: return "OpenAI";
    }
    // Reached only by a value outside the enumeration.
    return "OpenAI";
}

std::string ratio_text(float ratio) {
    // Room enough for any finite float in fixed form: the largest has 39 digits, and the tiny ones
    // stay below 64 characters. For example, 0.3f gives "0.3", not the longer digits of its double
    // value.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, ratio, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", ratio);
    return std::string(buffer, end);
}

namespace {

// Each builder makes its own provider type, so the type is taken from the result and then hidden
// behind the shared base pointer. A failed build becomes a provider error that names the vendor.
template <class Builder>
mivo::Result<std::shared_ptr<quarle_types::Provider>, AgentError> finish(Builder& builder, Vendor vendor) {
    auto built = builder.build();
    if (!built.has_value())
        return mivo::fail(AgentError::provider_error(
            fmt::format("could not build the {} provider: {}", vendor_name(vendor), built.error().display())));
    using Provider = std::decay_t<decltype(*built)>;
    return std::shared_ptr<quarle_types::Provider>(std::make_shared<Provider>(std::move(*built)));
}

template <class Builder>
void configure(Builder& builder, std::shared_ptr<quarle_types::AuthProvider> auth, std::string base, std::string model,
               const platform::crypto::Uuid& run_id, const std::optional<float>& ratio,
               std::optional<platform::http::Client> client) {
    builder.auth_provider(std::move(auth)).base_url(std::move(base)).model(std::move(model));
    builder.header("X-Mivo-Run-Id", run_id.to_string());
    // With no ratio the header is left out altogether, not sent as zero.
    if (ratio) builder.header("X-Mivo-Compression-Ratio", ratio_text(*ratio));
    if (client) builder.http_client(std::move(*client));
}

}  // namespace

mivo::Result<std::shared_ptr<quarle_types::Provider>, AgentError> build_provider(
    Vendor vendor, std::string model, std::string_view proxy_base, std::optional<float> compression_ratio,
    std::shared_ptr<engine::SessionProvider> session, const platform::crypto::Uuid& run_id,
    std::optional<platform::http::Client> client) {
    while (proxy_base.ends_with('/')) proxy_base.remove_suffix(1);
    const std::string base(proxy_base);
    // The account's token must not cross the network in the clear.
    if (auto allowed = engine::token_may_go_to(base); !allowed.has_value()) return mivo::fail(std::move(allowed).error());
    // A name of blanks alone counts as missing; the trimmed text is used for this test only, and a
    // real name is passed on as given.
    if (platform::text::trim(model).empty()) model = std::string(engine::default_model(vendor));

    switch (vendor) {
        case Vendor::Anthropic: {
            auto auth = std::make_shared<engine::SessionAuth>(std::move(session), CredentialHeader::XApiKey);
            quarle_provider::anthropic::AnthropicBuilder builder;
            configure(builder, auth, base + "/anthropic", std::move(model), run_id, compression_ratio, std::move(client));
            return finish(builder, vendor);
        }
        case Vendor::Google: {
            auto auth = std::make_shared<engine::SessionAuth>(std::move(session), CredentialHeader::GoogApiKey);
            quarle_provider::gemini::GeminiBuilder builder;
            configure(builder, auth, base + "/google/v1beta", std::move(model), run_id, compression_ratio,
                      std::move(client));
            return finish(builder, vendor);
        }
        case Vendor::xAI:
        case Vendor::OpenAI: {
            auto auth = std::make_shared<engine::SessionAuth>(std::move(session), CredentialHeader::Bearer);
            quarle_provider::openai::OpenAiBuilder builder;
            // Both vendors use the same builder and bearer header and differ only in the path:
            // base/xai/v1 or base/openai/v1.
            const char* route = vendor == Vendor::xAI ? "xai" : "openai";
            configure(builder, auth, fmt::format("{}/{}/v1", base, route), std::move(model), run_id, compression_ratio,
                      std::move(client));
            return finish(builder, vendor);
        }
    }
    // The switch returns for every named vendor, so only a value outside the enumeration comes
    // here.
    return mivo::fail(AgentError::internal("unknown vendor"));
}

}  // namespace agent_core::quarle_bridge
