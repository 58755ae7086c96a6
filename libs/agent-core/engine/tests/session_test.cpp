/*
 * Tests how a session's access token becomes a request header, and how copies of a process host
 * slot share one host. FakeSession numbers its tokens, so the text shows which call produced a
 * token and whether one was reused. The SessionAuth tests drive the coroutines to their end with
 * block_on on a Runtime of their own.
 */
#include "agent_core/engine/session.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "agent_core/engine/process_host_slot.hpp"
#include "platform/runtime/runtime.hpp"

namespace agent_tools {
// Given a body here so that make_shared can create one; the slot test compares only pointers.
class ProcessHost {
public:
    virtual ~ProcessHost() = default;
};
}  // namespace agent_tools

namespace agent_core::engine {
namespace {

using agent_types::AgentError;

// Hands out a new token on every call, or the signed-out error.
class FakeSession final : public SessionProvider {
public:
    bool signed_in = true;
    std::atomic<int> calls{0};

    boost::asio::awaitable<mivo::Result<std::string, AgentError>> access_token() override {
        // Counted before the signed-in check, so a refused call counts too. The first token is
        // tok-1.
        const int n = ++calls;
        if (!signed_in) co_return mivo::fail(AgentError::unauthorized("nobody is signed in"));
        co_return "tok-" + std::to_string(n);
    }
};

TEST(SessionAuth, PresentsAFreshTokenInTheRouteHeader) {
    platform::runtime::Runtime rt;
    // One session serves all the rows, so the token number runs on from row to row.
    auto session = std::make_shared<FakeSession>();
    const struct {
        CredentialHeader header;
        std::string name, value;
    } cases[] = {
        {CredentialHeader::XApiKey, "x-api-key", "tok-1"},
        {CredentialHeader::GoogApiKey, "x-goog-api-key", "tok-2"},
        {CredentialHeader::Bearer, "authorization", "Bearer tok-3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionAuth auth(session, c.header);
        auto got = rt.block_on(auth.get_credentials());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->name, c.name);
        EXPECT_EQ(got->value, c.value);
        EXPECT_EQ(auth.debug(), "SessionAuth { header: " + std::string(to_string(c.header)) + ", .. }");
        EXPECT_TRUE(rt.block_on(auth.refresh()).has_value());
    }
    // One token per get_credentials call: the refresh calls succeeded without asking the session.
    EXPECT_EQ(session->calls, 3);
}

TEST(SessionAuth, SignedOutIsAnAuthenticationError) {
    platform::runtime::Runtime rt;
    auto session = std::make_shared<FakeSession>();
    session->signed_in = false;
    SessionAuth auth(session, CredentialHeader::Bearer);
    auto got = rt.block_on(auth.get_credentials());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, quarle_types::QuarleError::Kind::Authentication);
    // The session's own Unauthorized detail: the run's error reads "Unauthorized: ..." once.
    EXPECT_EQ(got.error().display(), "Authentication error: nobody is signed in");
}

TEST(ProcessHostSlot, EmptyUntilSetAndSharedBetweenCopies) {
    ProcessHostSlot slot;
    // Copied while the slot is empty, so a host seen later through the copy shows shared state,
    // not a copied pointer.
    const ProcessHostSlot copy = slot;
    EXPECT_EQ(copy.get(), nullptr);
    auto first = std::make_shared<agent_tools::ProcessHost>();
    auto second = std::make_shared<agent_tools::ProcessHost>();
    slot.set(first);
    auto taken = copy.get();
    EXPECT_EQ(taken, first);
    slot.set(second);
    EXPECT_EQ(copy.get(), second);
    EXPECT_EQ(taken, first);  // an earlier caller keeps its host
}

}  // namespace
}  // namespace agent_core::engine
