/*
 * Checks which model a run gets when the request leaves it out, and which gateway addresses may
 * receive an access token. The first test builds a request from each table row and passes it to
 * run_model. The others cover token_may_go_to by address, then the exact wording of the errors
 * from plain_gateway and no_gateway. No state passes from one test to the next.
 */
#include <gtest/gtest.h>

#include "agent_core/engine/session.hpp"
#include "agent_core/engine/vendor.hpp"

namespace agent_core::engine {
namespace {

using agent_types::EngineId;

TEST(RunModel, AnEmptyModelIsTheDefaultOfTheEnginesRoute) {
    const struct {
        // The engine counts as well as the provider: with provider openai and no model, Quarle
        // gets gpt-4o but ClaudeCode gets claude-sonnet-4-6.
        EngineId engine;
        // Case and outer spaces do not matter, so " Claude " picks the same default as anthropic;
        // grok and an empty provider fall to gpt-4o.
        std::string_view provider;
        // Spaces alone count as no model.
        std::string_view model;
        bool local;
        std::string_view want;
    } cases[] = {
        {EngineId::Quarle, "anthropic", "", false, "claude-sonnet-4-6"},
        {EngineId::Quarle, " Claude ", "  ", false, "claude-sonnet-4-6"},
        {EngineId::Quarle, "gemini", "", false, "gemini-3.1-pro-preview"},
        {EngineId::Quarle, "grok", "", false, "gpt-4o"},
        {EngineId::Quarle, "openai", "", false, "gpt-4o"},
        {EngineId::Quarle, "", "", false, "gpt-4o"},
        // The external engines ask one route whatever the provider.
        {EngineId::ClaudeCode, "openai", "", false, "claude-sonnet-4-6"},
        {EngineId::Codex, "anthropic", "", false, "gpt-4o"},
        // A named model stays as it is; a local server has no default of ours.
        {EngineId::Quarle, "anthropic", "claude-opus-4-5", false, "claude-opus-4-5"},
        {EngineId::Codex, "openai", "gpt-test", false, "gpt-test"},
        {EngineId::Quarle, "ollama", "", true, ""},
        {EngineId::ClaudeCode, "ollama", "", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << agent_types::to_string(c.engine) << " " << c.provider << " '" << c.model << "'");
        agent_types::RunRequest request;
        request.model.provider = std::string(c.provider);
        request.model.model = std::string(c.model);
        if (c.local) {
            request.local_runtime.emplace();
            request.local_runtime->base_url = "http://127.0.0.1:11434";
        }
        EXPECT_EQ(run_model(c.engine, request), c.want);
    }
}

TEST(TokenMayGoTo, HttpsOrLoopbackOnly) {
    for (std::string_view base : {"https://gateway.example/agent/v1/proxy", "http://127.0.0.1:8080", "http://127.8.9.10",
                                  "http://[::1]:9000/p", "http://localhost:1234", "http://LOCALHOST"}) {
        SCOPED_TRACE(base);
        EXPECT_TRUE(token_may_go_to(base).has_value());
    }
    // Near misses: a private network address is not loopback, localhost.example only begins with
    // the right word, one has a user before the host, and the last two have a wrong scheme or
    // none.
    for (std::string_view base : {"http://gateway.example/agent/v1/proxy", "http://10.0.0.2", "http://localhost.example",
                                  "http://user@127.0.0.1", "ftp://127.0.0.1", "gateway.example"}) {
        SCOPED_TRACE(base);
        auto refused = token_may_go_to(base);
        // Ends the test if the address was accepted, since error() below needs a failed result.
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), plain_gateway(base));
    }
}

// Both are the person's setting, not a fault of the program (nor a breach of a security policy):
// they name the field, what it takes, and the Account form's word for the token.
TEST(TokenMayGoTo, TheRefusalsNameTheSettingAndWhatItTakes) {
    using Kind = agent_types::AgentError::Kind;
    const auto plain = plain_gateway("http://10.0.0.2:8080");
    EXPECT_EQ(plain.kind(), Kind::ProviderError);
    EXPECT_EQ(plain.display(),
              "Provider error: the Gateway URL in Settings (Where: Model gateway) is http://10.0.0.2:8080: your "
              "access token goes only to an https address, or to plain http on this machine (localhost, 127.0.0.1 or ::1), "
              "so it is not sent there. This is a setting to change, not a fault in Mivo: enter such an address and save");
    const auto none = no_gateway();
    EXPECT_EQ(none.kind(), Kind::ProviderError);
    EXPECT_EQ(none.display(),
              "Provider error: the Gateway URL in Settings (Where: Model gateway) is empty, so there is no model gateway to "
              "ask. Enter your gateway's address there and save, or choose Local Ollama under Where");
}

}  // namespace
}  // namespace agent_core::engine
