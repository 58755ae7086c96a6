/*
 * These tests build each vendor's provider against a local fake model server and compare the
 * request that arrives with what that vendor's API expects. The shared helper first_request makes
 * the client, builds the provider, sends one short message and hands back the recorded request, so
 * a test only inspects its target, headers or body. The reply itself is never examined. Gateway
 * addresses that must be refused are tried on build_provider directly, without a server, and the
 * text form of the ratio is checked as a pure function.
 */
#include "agent_core/quarle_bridge/provider.hpp"

#include <gtest/gtest.h>

#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/temp_store.hpp"

namespace agent_core::quarle_bridge {
namespace {

using agent_types::AgentError;
using engine::plain_gateway;
using engine::Vendor;
using mivo_testing::FakeModelServer;
using mivo_testing::run_to_end;

// Hands out the same token on every call, so the credential headers can be compared with literal
// text.
class FixedSession final : public engine::SessionProvider {
public:
    boost::asio::awaitable<mivo::Result<std::string, AgentError>> access_token() override {
        co_return std::string("tok-123");
    }
};

// Fixed rather than random because the run header is compared with this exact text; the
// dereference relies on the literal being a valid UUID.
const platform::crypto::Uuid kRun = *platform::crypto::Uuid::parse("0f0e0d0c-0b0a-4908-8706-050403020100");

// Sends one request through a provider and answers what the gateway saw.
mivo_testing::RecordedRequest first_request(FakeModelServer& server, Vendor vendor, std::string_view base,
                                            std::optional<float> ratio, std::string model = "model-x") {
    // A server without a CA bundle leaves the setting empty; a TLS server's bundle must be passed
    // on, or the client could not verify its certificate.
    auto client = platform::http::Client::create(
        platform::http::ClientSettings{.ca_bundle = server.ca_bundle().empty() ? std::nullopt
                                                                               : std::optional(server.ca_bundle())});
    EXPECT_TRUE(client.has_value());
    auto provider = build_provider(vendor, std::move(model), base, ratio, std::make_shared<FixedSession>(), kRun, *client);
    EXPECT_TRUE(provider.has_value()) << provider.error().display();
    quarle_types::CompletionRequest request;
    request.messages.push_back(quarle_types::Message::user("hi"));
    request.max_tokens = 16;
    auto stream = run_to_end((*provider)->complete(request));
    stream.ignore();  // the fake answers 500: only the request matters here
    // The request list is read only after this wait, because back() needs at least one recorded
    // entry.
    EXPECT_TRUE(server.wait_requests(1, std::chrono::seconds(60)));
    return server.requests().back();
}

TEST(BuildProvider, EachVendorGetsItsRouteCredentialHeaderAndTheRunHeaders) {
    struct Case {
        Vendor vendor;
        const char* route;
        const char* header;
        const char* value;
    };
    // Two vendors take the bare token in a header of their own, the other two take it in the
    // authorization header behind "Bearer ".
    const Case cases[] = {
        {Vendor::Anthropic, "/gw/anthropic/", "x-api-key", "tok-123"},
        {Vendor::Google, "/gw/google/v1beta/", "x-goog-api-key", "tok-123"},
        {Vendor::xAI, "/gw/xai/v1/", "authorization", "Bearer tok-123"},
        {Vendor::OpenAI, "/gw/openai/v1/", "authorization", "Bearer tok-123"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vendor_name(c.vendor));
        FakeModelServer server;
        // The base ends in "/gw///" while the expected routes start with "/gw/" and the vendor, so
        // this also pins that surplus trailing slashes collapse into one and the gateway's own
        // path prefix survives.
        auto seen = first_request(server, c.vendor, server.base_url() + "/gw///", 0.5f);
        EXPECT_TRUE(seen.target.starts_with(c.route)) << seen.target;
        EXPECT_EQ(seen.header(c.header), c.value);
        EXPECT_EQ(seen.header("X-Mivo-Run-Id"), "0f0e0d0c-0b0a-4908-8706-050403020100");
        EXPECT_EQ(seen.header("X-Mivo-Compression-Ratio"), "0.5");
    }
    // Without a ratio the header must be absent altogether, not sent empty or as a default number.
    FakeModelServer plain;
    EXPECT_FALSE(first_request(plain, Vendor::OpenAI, plain.base_url(), std::nullopt)
                     .header("X-Mivo-Compression-Ratio")
                     .has_value());
}

// The compaction and the helpers build their providers here too: an empty model is the
// vendor's default, which a gateway needs in every request.
TEST(BuildProvider, AnEmptyModelIsTheVendorsDefault) {
    const std::pair<Vendor, std::string> cases[] = {{Vendor::Anthropic, "claude-sonnet-4-6"},
                                                    {Vendor::Google, "gemini-3.1-pro-preview"},
                                                    {Vendor::xAI, "gpt-4o"},
                                                    {Vendor::OpenAI, "gpt-4o"}};
    for (const auto& [vendor, want] : cases) {
        SCOPED_TRACE(vendor_name(vendor));
        FakeModelServer server;
        auto seen = first_request(server, vendor, server.base_url(), std::nullopt, "");
        // Google's API names the model in the URL path, so the whole target is compared; the other
        // vendors carry it in the JSON body.
        if (vendor == Vendor::Google) {
            EXPECT_EQ(seen.target, "/google/v1beta/models/" + want + ":streamGenerateContent?alt=sse");
        } else {
            // With exceptions off, a body that is not JSON parses to a discarded value.
            // is_object() is then false, "" is compared with the wanted name, and the test fails
            // showing the raw body instead of throwing.
            const auto body = nlohmann::json::parse(seen.body, nullptr, false);
            EXPECT_EQ(body.is_object() ? body.value("model", "") : "", want) << seen.body;
        }
    }
}

TEST(BuildProvider, WorksOverTlsAndRefusesAGatewayInTheClear) {
    FakeModelServer tls(FakeModelServer::Options{.transport = FakeModelServer::Transport::Tls});
    EXPECT_EQ(first_request(tls, Vendor::Anthropic, tls.base_url(), std::nullopt).header("x-api-key"), "tok-123");

    for (const char* base : {"http://gateway.example.com", "http://127.0.0.1:1@evil.test", "gateway"}) {
        SCOPED_TRACE(base);
        auto refused = build_provider(Vendor::OpenAI, "m", base, std::nullopt, std::make_shared<FixedSession>(), kRun);
        // ASSERT rather than EXPECT, since error() below may only be read when there is no value.
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), plain_gateway(base));
    }
}

TEST(BuildProvider, RatioTextIsTheShortestPlainDecimal) {
    // 0.1f is not exactly one tenth (widened to double it is about 0.1000000015), yet the text
    // must stay "0.1"; 1e-7f must be written out without an exponent.
    const std::pair<float, const char*> cases[] = {{0.5f, "0.5"}, {1.0f, "1"}, {0.25f, "0.25"}, {0.1f, "0.1"}, {1e-7f, "0.0000001"}};
    for (const auto& [ratio, text] : cases) EXPECT_EQ(ratio_text(ratio), text);
}

}  // namespace
}  // namespace agent_core::quarle_bridge
