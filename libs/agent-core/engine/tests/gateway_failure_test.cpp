/*
 * Checks the wording and kind of the errors made from gateway failures. The first test feeds
 * bridge_error each origin with and without a gateway and compares whole errors; the second checks
 * on its own how a raw body is reduced to readable words.
 */
#include "agent_core/engine/gateway_failure.hpp"

#include <gtest/gtest.h>

namespace agent_core::engine {
namespace {

using agent_types::AgentError;

// A bridge's kept failure reads as the built-in engine's error for the same failure: the gateway
// and its status, or that nothing answered; the bridge's own failures keep their words.
TEST(BridgeError, SaysWhatTheGatewayDidInTheWordsOfEveryEngine) {
    const std::string g = "https://gw.example/agent/v1/proxy";
    struct Case {
        const char* name;
        // Empty for a local model server, whose errors then name no gateway.
        std::string gateway;
        FailureOrigin origin;
        // The unreached rows pass 502 on purpose: the expected text must not mention it.
        unsigned status;
        std::string message;
        AgentError want;
    };
    const Case cases[] = {
        {"401", g, FailureOrigin::Answer, 401, "token rejected",
         AgentError::unauthorized("the model gateway " + g + " answered HTTP 401: token rejected")},
        {"429", g, FailureOrigin::Answer, 429, "slow down",
         AgentError::provider_rate_limit("the model gateway " + g + " answered HTTP 429: slow down")},
        {"500, JSON", g, FailureOrigin::Answer, 500, R"({"error":{"message":"boom"}})",
         AgentError::provider_error("the model gateway " + g + " answered HTTP 500: boom")},
        {"502, HTML", g, FailureOrigin::Answer, 502,
         "<html>\n<head><title>502 Bad Gateway</title></head>\n<body>nginx</body>\n</html>",
         AgentError::provider_error("the model gateway " + g + " answered HTTP 502: an HTML page titled \"502 Bad Gateway\"")},
        {"403 without words", g, FailureOrigin::Answer, 403, " ",
         AgentError::provider_error("the model gateway " + g + " answered HTTP 403")},
        {"nothing answered", g, FailureOrigin::Unreached, 502, "Couldn't connect to server",
         AgentError::provider_error("the model gateway " + g + " could not be reached: Couldn't connect to server")},
        {"no session", g, FailureOrigin::Own, 401, "no active session",
         AgentError::unauthorized("no active session")},
        {"empty reply", g, FailureOrigin::Own, 502, std::string(kEmptyResponse),
         AgentError::provider_error(std::string(kEmptyResponse))},
        {"local model, answered", "", FailureOrigin::Answer, 500, "", AgentError::provider_error("HTTP 500")},
        {"local model, not reached", "", FailureOrigin::Unreached, 502, "Couldn't connect to server",
         AgentError::provider_error("the model server could not be reached: Couldn't connect to server")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bridge_error(c.gateway, c.origin, c.status, c.message), c.want);
        // With a gateway named, both entry points must give equal errors, an unreached one
        // matching status 0. Own failures and local servers are left out because they do not go
        // through gateway_error.
        if (!c.gateway.empty() && c.origin != FailureOrigin::Own) {
            EXPECT_EQ(bridge_error(c.gateway, c.origin, c.status, c.message),
                      gateway_error(c.gateway, c.origin == FailureOrigin::Unreached ? 0 : c.status, c.message));
        }
    }
}

// The rows show the order of choice: "user_message" wins over "message", and JSON without a known
// key, {"detail":1}, is shown as it came. A page becomes its title with entities read and white
// space folded, while a lone paragraph tag does not make a page. The last row is cut from 3000
// characters to 2000.
TEST(ReadableFailure, ShowsWordsNotMarkup) {
    const std::pair<std::string, std::string> cases[] = {
        {"  plain words \n", "plain words"},
        {R"({"user_message":"Please sign in","message":"401"})", "Please sign in"},
        {R"({"error":"quota"})", "quota"},
        {R"({"detail":1})", R"({"detail":1})"},
        {"<!doctype html><title>Service &amp; Gateway\n\tDown</title>", "an HTML page titled \"Service & Gateway Down\""},
        {"<p>not a page</p>", "<p>not a page</p>"},
        {std::string(3000, 'x'), std::string(2000, 'x')},
    };
    for (const auto& [message, want] : cases) {
        // Shortened so that the 3000 character row does not flood the output of a failing test.
        SCOPED_TRACE(message.substr(0, 60));
        EXPECT_EQ(readable_failure(message), want);
    }
}

}  // namespace
}  // namespace agent_core::engine
