/*
 * Drives the backend against scripted local servers and checks both the answers and the requests
 * those servers recorded. Replies are pushed before generate runs and used up in order: the first
 * answers the POST, and a second is needed on whichever server the download reaches. The fixture
 * builds its backend through for_request, so route derivation and the endpoint checks take part in
 * its tests. FixedSession stands in for the session with a set token or a set error, and the TLS
 * fixture repeats the path over https.
 */
#include "agent_core/image_backend/image_backend.hpp"

#include <gtest/gtest.h>

#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/temp_store.hpp"
#include "platform/crypto/base64.hpp"

namespace agent_core::image_backend {
namespace {

using agent_types::AgentError;
using mivo_testing::FakeModelServer;
using mivo_testing::run_to_end;
using mivo_testing::ScriptedReply;

// Gives the same answer on each call, so a test can also make the session refuse.
class FixedSession final : public engine::SessionProvider {
public:
    explicit FixedSession(mivo::Result<std::string, AgentError> token) : token_(std::move(token)) { token_.ignore(); }
    boost::asio::awaitable<mivo::Result<std::string, AgentError>> access_token() override { co_return token_; }

private:
    mivo::Result<std::string, AgentError> token_;
};

std::shared_ptr<engine::SessionProvider> session_with(std::string token) {
    return std::make_shared<FixedSession>(std::move(token));
}

agent_types::RunRequest hosted(std::string proxy_base) {
    agent_types::RunRequest request;
    request.proxy_base_url = std::move(proxy_base);
    return request;
}

ScriptedReply typed_reply(unsigned status, std::string body, std::string content_type) {
    ScriptedReply reply = ScriptedReply::text(status, std::move(body));
    reply.headers = {{"Content-Type", std::move(content_type)}};
    return reply;
}

ScriptedReply json_reply(unsigned status, std::string body) {
    return typed_reply(status, std::move(body), "application/json");
}

// The route must end the base: a further "/openai" or other letter case gives none. " // " is
// trimmed to "//", then to nothing, and gives none as well.
TEST(ImageEndpoint, DerivedFromTheTwoKnownProxyRoutes) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://gw.test/agent/v1/proxy", "https://gw.test/agent/v1/tools/generate-image"},
        {"  https://gw.test/x/agent/v1/proxy//  ", "https://gw.test/x/agent/v1/tools/generate-image"},
        {"https://gw.test/mivo/proxy", "https://gw.test/mivo/generate-image"},
        {"https://gw.test/mivo/proxy/", "https://gw.test/mivo/generate-image"},
        {"https://gw.test/agent/v1/proxy/openai", std::nullopt},
        {"https://gw.test/AGENT/V1/PROXY", std::nullopt},
        {" // ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [base, want] : cases) {
        SCOPED_TRACE(base);
        EXPECT_EQ(image_url_for(base), want);
    }
    EXPECT_EQ(MivoImageBackend::origin("https://gw.test:8443/a/b"), "https://gw.test:8443");
    EXPECT_EQ(MivoImageBackend::origin("https://gw.test"), "https://gw.test");
}

TEST(ImageEndpoint, OnlyHostedRunsWithAPrivateChannelGetABackend) {
    auto session = session_with("t");
    EXPECT_NE(for_request(hosted("https://gw.test/agent/v1/proxy"), session), nullptr);
    EXPECT_NE(for_request(hosted("http://127.0.0.1:9/mivo/proxy"), session), nullptr);
    EXPECT_EQ(for_request(agent_types::RunRequest{}, session), nullptr);
    EXPECT_EQ(for_request(hosted("https://gw.test/v1"), session), nullptr);
    // The token would cross the network in the clear.
    EXPECT_EQ(for_request(hosted("http://gw.test/agent/v1/proxy"), session), nullptr);
    // This base was accepted above, so local_runtime alone accounts for the null.
    auto local = hosted("https://gw.test/agent/v1/proxy");
    local.local_runtime = agent_types::LocalRuntime{};
    EXPECT_EQ(for_request(local, session), nullptr);
}

class ImageBackendTest : public ::testing::Test {
protected:
    explicit ImageBackendTest(FakeModelServer::Options options = {}) : server_(options) {}

    std::shared_ptr<agent_tools::ImageBackend> backend(std::shared_ptr<engine::SessionProvider> session) {
        ImageBackendSettings settings;
        // Set only when the server has a certificate bundle of its own; otherwise the setting
        // stays empty.
        if (!server_.ca_bundle().empty()) settings.ca_bundle = server_.ca_bundle();
        auto made = for_request(hosted(server_.base_url() + "/agent/v1/proxy"), std::move(session), settings);
        // EXPECT rather than ASSERT, because ASSERT macros can only be used in functions that
        // return void.
        EXPECT_NE(made, nullptr);
        return made;
    }
    mivo::Result<agent_tools::GeneratedImage, std::string> generate(std::optional<std::string> size = std::nullopt,
                                                                    std::string token = "tok") {
        // The temporary backend lives to the end of this full expression, so it outlasts the
        // coroutine that uses its members.
        return run_to_end(backend(session_with(std::move(token)))->generate("a red fox", std::move(size)));
    }

    FakeModelServer server_;
};

TEST_F(ImageBackendTest, SendsThePromptWithTheBearerTokenAndDecodesAnInlineImage) {
    // The signature holds a byte above 0x7f and control bytes, which shows that the image comes
    // back as raw bytes and not as text.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    // The blank before the closing quote is deliberate: the decoder is strict, so this passes only
    // because from_data_url trims the payload.
    server_.push(json_reply(200, R"({"dataUrl":"data:image/jpeg;base64,)" + platform::crypto::encode_base64(png) + R"( "})"));
    auto image = generate();
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->bytes, png);
    EXPECT_EQ(image->mime_type, "image/jpeg");
    auto request = server_.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/agent/v1/tools/generate-image");
    // With no size given the field is left out, not sent as null.
    EXPECT_EQ(request.body, R"({"prompt":"a red fox"})");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok");

    // The header names no type, so the answer is image/png; the mimeType of image/gif is ignored
    // for inline images. "QUJD" decodes to "ABC".
    server_.push(json_reply(200, R"({"dataUrl":"data:;base64,QUJD","mimeType":"image/gif"})"));
    image = generate("1024x1024");
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->mime_type, "image/png");
    EXPECT_EQ(image->bytes, "ABC");
    EXPECT_EQ(server_.requests().at(1).body, R"({"prompt":"a red fox","size":"1024x1024"})");
}

TEST_F(ImageBackendTest, FailuresAreOneSentenceForTheModel) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        std::string want;
    };
    // An empty want stands for an unreadable answer, where only the prefix is compared because the
    // rest is the JSON parser's wording. Top-level reasons are skipped when blank, while the
    // nested one is taken even when trimming leaves nothing. In "no image" the url is empty and
    // dataUrl is a number, so neither branch of generate applies.
    const Case cases[] = {
        {"401 whatever the body", json_reply(401, R"({"message":"token revoked"})"),
         "Your session expired. Sign in again to generate images."},
        {"first non-blank reason", json_reply(500, R"({"error_message":"  ","user_message":" Too busy ","message":"other"})"),
         "Image generation failed: Too busy"},
        {"nested reason, even blank", json_reply(500, R"({"error":{"message":"   "}})"), "Image generation failed: "},
        {"no reason", json_reply(500, "<html>oops</html>"), "Image generation failed (HTTP 500)."},
        {"not JSON", json_reply(200, "<html>"), ""},
        {"no image", json_reply(200, R"({"url":"","dataUrl":5})"), "the image service did not return an image"},
        {"not an object", json_reply(200, R"(["data:,"])"), "the image service did not return an image"},
        {"data without comma", json_reply(200, R"({"dataUrl":"QUJD"})"), "the image service sent a malformed image"},
        {"bad base64", json_reply(200, R"({"dataUrl":"data:image/png;base64,QUJ"})"),
         "the image service sent an unreadable image: invalid base64 length 3 (not a multiple of 4)"},
        {"download 404", json_reply(200, R"({"url":"/missing.png"})"), "could not download the image (HTTP 404)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.push(c.reply);
        // This case makes two requests, the POST and then the GET, so it needs a second reply. The
        // name is a plain pointer, hence the string_view to compare its text.
        if (std::string_view(c.name) == "download 404") server_.push(json_reply(404, "gone"));
        auto image = generate();
        ASSERT_FALSE(image.has_value());
        if (c.want.empty())
            EXPECT_TRUE(image.error().starts_with("the image service sent an unreadable answer: ")) << image.error();
        else
            EXPECT_EQ(image.error(), c.want);
    }

    // An address that does not parse is refused by the download, and carries no token.
    server_.push(json_reply(200, R"({"url":"http://[::1/i.png"})"));
    auto unparsable = generate();
    ASSERT_FALSE(unparsable.has_value());
    EXPECT_TRUE(unparsable.error().starts_with("could not download the image")) << unparsable.error();

    // The refusal must add no request. The count below comes to 12: ten cases with one POST each,
    // one GET for the 404 download, and one POST for the address that does not parse.
    auto refused = run_to_end(
        backend(std::make_shared<FixedSession>(mivo::fail(AgentError::unauthorized("no active session — sign in to continue"))))
            ->generate("x", std::nullopt));
    EXPECT_EQ(refused.error(), "Unauthorized: no active session — sign in to continue");
    // The session was asked before anything was sent.
    EXPECT_EQ(server_.requests().size(), std::size(cases) + 2);
}

TEST_F(ImageBackendTest, DownloadsCarryTheTokenOnlyToTheEndpointsOrigin) {
    // A second server on its own port, so a token sent to the wrong origin would show up in its
    // recorded requests.
    FakeModelServer elsewhere;
    const std::string base = server_.base_url();
    struct Case {
        std::string url;
        FakeModelServer* served_by;
        bool token;
    };
    const Case cases[] = {
        {"/images/1.png", &server_, true},
        {base + "/images/2.png", &server_, true},
        {elsewhere.base_url() + "/images/3.png", &elsewhere, false},      // another port
        {"http://localhost:" + std::to_string(server_.port()) + "/4.png", &server_, false},  // another host name
        {"@127.0.0.1:" + std::to_string(elsewhere.port()) + "/5.png", &elsewhere, false},   // becomes user info
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        server_.push(json_reply(200, R"({"url":")" + c.url + R"(","mimeType":"image/webp"})"));
        // Pushed after the POST's reply, which matters when server_ serves both.
        c.served_by->push(ScriptedReply::text(200, "bytes", {}));
        auto image = generate();
        ASSERT_TRUE(image.has_value()) << image.error();
        EXPECT_EQ(image->bytes, "bytes");
        EXPECT_EQ(image->mime_type, "image/webp");  // the download said text/plain
        // The download is the latest request; on server_ the POST comes just before it.
        auto got = c.served_by->requests().back();
        EXPECT_EQ(got.method, "GET");
        // The header is compared as an optional, so a request without one counts as carrying no
        // token.
        EXPECT_EQ(got.header("Authorization") == std::optional<std::string>("Bearer tok"), c.token);
    }
}

TEST_F(ImageBackendTest, TheDownloadsImageContentTypeWins) {
    // The second type is not an image and the third holds the control byte 0x01, so both fall back
    // to the mimeType of the service's answer.
    const std::pair<const char*, const char*> cases[] = {
        {"image/webp", "image/webp"},
        {"application/octet-stream", "image/gif"},
        {"image/x\x01y", "image/gif"},
    };
    for (const auto& [type, want] : cases) {
        SCOPED_TRACE(type);
        server_.push(json_reply(200, R"({"url":"/i.png","mimeType":"image/gif"})"));
        server_.push(typed_reply(200, "bytes", type));
        auto image = generate();
        ASSERT_TRUE(image.has_value()) << image.error();
        EXPECT_EQ(image->mime_type, want);
    }
    // With neither a mimeType nor an image content type, the default chosen in generate remains.
    server_.push(json_reply(200, R"({"url":"/i.png"})"));
    server_.push(typed_reply(200, "bytes", "application/octet-stream"));
    EXPECT_EQ(generate()->mime_type, "image/png");
}

TEST_F(ImageBackendTest, UnreachableServiceSaysSo) {
    // Declared outside the block so the backend outlives its server: the server is gone before
    // generate runs, and the POST has nobody to answer it.
    std::shared_ptr<agent_tools::ImageBackend> gone;
    {
        FakeModelServer short_lived;
        gone = for_request(hosted(short_lived.base_url() + "/mivo/proxy"), session_with("t"));
    }
    auto image = run_to_end(gone->generate("x", std::nullopt));
    ASSERT_FALSE(image.has_value());
    EXPECT_TRUE(image.error().starts_with("could not reach the image service: ")) << image.error();
}

// Runs the same helpers over TLS; backend then passes the server's CA bundle on, which the client
// needs to accept its certificate.
class ImageBackendTlsTest : public ImageBackendTest {
protected:
    ImageBackendTlsTest() : ImageBackendTest(FakeModelServer::Options{.transport = FakeModelServer::Transport::Tls}) {}
};

TEST_F(ImageBackendTlsTest, GeneratesOverHttps) {
    server_.push(json_reply(200, R"({"url":"/i.png"})"));
    server_.push(typed_reply(200, "bytes", "image/png"));
    auto image = generate();
    ASSERT_TRUE(image.has_value()) << image.error();
    // Request 1 is the download: "/i.png" was joined to the https origin, so it still counts as
    // the endpoint's own and keeps the token.
    EXPECT_EQ(server_.requests().at(1).header("Authorization"), "Bearer tok");
}

}  // namespace
}  // namespace agent_core::image_backend
