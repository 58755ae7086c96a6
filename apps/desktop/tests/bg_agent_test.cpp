#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace desktop_test {
namespace {

using nlohmann::json;
using agent_core::bg_agent::BgAgentState;

json rejected(std::string code, std::string message) {
    return json({{"message", {{"code", std::move(code)}, {"message", std::move(message)}}}, {"type", "Rejected"}});
}

template <class F>
bool eventually(F condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(BgAgentCommands, SetMaxParallelClampsAndRepliesNull) {
    Harness h;
    for (auto [n, stored] : {std::pair{0, 1}, {3, 3}, {100, 8}}) {
        auto answer = h.call("bg_agent_set_max_parallel", {{"n", n}});
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ(answer.value, nullptr);
        EXPECT_EQ(h.app->host->bg_agents()->max_parallel(), std::size_t(stored));
    }
    EXPECT_FALSE(h.call("bg_agent_set_max_parallel", {{"n", -1}}).ok);
    EXPECT_FALSE(h.call("bg_agent_set_max_parallel").ok);
}

TEST(BgAgentCommands, StopEventsAndForgetOfOneAgent) {
    Harness h;
    auto& host = *h.app->host;
    host.trust()->set_trust(h.dir.path(), true);
    agent_types::RunRequest request;
    request.run_id = platform::crypto::Uuid::v4();
    request.conversation_id = platform::crypto::Uuid::v4();
    request.mode = agent_types::RunMode::Agent;
    request.prompt = "hold";
    request.workspace_root = h.dir.path();
    auto started = h.runtime.block_on(host.bg_agents()->start(request, "Hold on", std::nullopt, std::nullopt,
                                                               agent_core::bg_agent::BgOrigin::Agent, std::nullopt, false));
    ASSERT_TRUE(started.has_value());
    const std::string id = started->id.to_string();
    h.sink->wait_for("text_delta", "holding");

    // Live path: the journal's events, and nothing after the last sequence number.
    auto live = h.call("bg_agent_events", {{"id", id}});
    ASSERT_TRUE(live.ok) << live.value;
    ASSERT_FALSE(live.value["events"].empty());
    EXPECT_EQ(live.value["truncated"], false);
    const auto last = live.value["events"].back()["seq"].get<std::uint64_t>();
    EXPECT_EQ(h.call("bg_agent_events", {{"id", id}, {"afterSeq", last}}).value, json({{"events", json::array()}, {"truncated", false}}));

    EXPECT_EQ(h.call("bg_agent_forget", {{"id", id}}).value,
              rejected("wrong_state", "This agent is running, which does not allow that."));
    EXPECT_EQ(h.call("bg_agent_stop", {{"id", "abc"}}).value, json({{"message", "No such background agent."}, {"type", "NotFound"}}));
    EXPECT_EQ(h.call("bg_agent_stop", {{"id", platform::crypto::Uuid::v4().to_string()}}).value,
              rejected("not_found", "No such background agent."));
    EXPECT_EQ(h.call("bg_agent_stop", {{"id", id}}).value, nullptr);
    ASSERT_TRUE(eventually([&] { return host.bg_agents()->get(started->id)->state == BgAgentState::Cancelled; }));
    EXPECT_EQ(h.call("bg_agent_stop", {{"id", id}}).value,
              rejected("wrong_state", "This agent is stopped, which does not allow that."));

    EXPECT_EQ(h.call("bg_agent_forget", {{"id", id}}).value, nullptr);
    EXPECT_FALSE(host.bg_agents()->get(started->id).has_value());
    // Forgotten: the stored path answers, and the transcript went with the record.
    EXPECT_EQ(h.call("bg_agent_events", {{"id", id}}).value, json({{"events", json::array()}, {"truncated", false}}));
    EXPECT_EQ(h.call("bg_agent_events", {{"id", "abc"}}).value, json({{"message", "No such background agent."}, {"type", "NotFound"}}));
}

TEST(BgAgentCommands, GetAndListReadTheManagersRecords) {
    Harness h;
    auto& host = *h.app->host;
    host.trust()->set_trust(h.dir.path(), true);
    agent_types::RunRequest request;
    request.run_id = platform::crypto::Uuid::v4();
    request.conversation_id = platform::crypto::Uuid::v4();
    request.mode = agent_types::RunMode::Agent;
    request.prompt = "hold";
    request.workspace_root = h.dir.path();
    auto started = h.runtime.block_on(host.bg_agents()->start(request, "Listed", std::nullopt, std::nullopt,
                                                               agent_core::bg_agent::BgOrigin::Agent, std::nullopt, false));
    ASSERT_TRUE(started.has_value());
    const std::string id = started->id.to_string();

    auto got = h.call("bg_agent_get", {{"id", id}});
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_EQ(got.value["id"], id);
    EXPECT_EQ(got.value["title"], "Listed");
    const json not_found = {{"message", "No such background agent."}, {"type", "NotFound"}};
    for (const json& bad : {json("abc"), json(platform::crypto::Uuid::v4().to_string())})
        EXPECT_EQ(h.call("bg_agent_get", {{"id", bad}}).value, not_found) << bad;

    // By folder, compared by path component: a trailing separator lists the same agents.
    const std::string root = h.dir.path().string();
    for (const json& args : {json::object(), json({{"projectRoot", nullptr}}), json({{"projectRoot", root}}),
                             json({{"projectRoot", root + "/"}})}) {
        auto listed = h.call("bg_agent_list", args);
        ASSERT_TRUE(listed.ok) << listed.value;
        ASSERT_EQ(listed.value.size(), 1u) << args;
        EXPECT_EQ(listed.value[0]["id"], id);
    }
    EXPECT_EQ(h.call("bg_agent_list", {{"projectRoot", root + "/elsewhere"}}).value, json::array());

    EXPECT_EQ(h.call("bg_agent_stop", {{"id", id}}).value, nullptr);
    ASSERT_TRUE(eventually([&] { return host.bg_agents()->get(started->id)->state == BgAgentState::Cancelled; }));
}

}  // namespace
}  // namespace desktop_test
