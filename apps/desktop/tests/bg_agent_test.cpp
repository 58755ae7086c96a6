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

// run_start with background: the request becomes a background agent of its own, started by the
// user (no parent run); the manager's refusals keep their codes.
TEST(BgAgentCommands, RunStartInTheBackgroundMakesAnAgent) {
    Harness h;
    auto& host = *h.app->host;
    auto request = [&](std::optional<std::string> root) {
        json r = {{"runId", platform::crypto::Uuid::v4().to_string()},
                  {"conversationId", platform::crypto::Uuid::v4().to_string()},
                  {"mode", "ask"},
                  {"prompt", "hold"},
                  {"model", {{"provider", "anthropic"}, {"model", "m"}, {"temperature", 0}}}};
        if (root) r["workspaceRoot"] = *root;
        return r;
    };
    const std::string root = h.dir.path().string();
    EXPECT_EQ(h.call("run_start", {{"request", request(std::nullopt)}, {"background", true}}).value,
              rejected("no_project", "Open a project first: a background agent needs a folder to work in."));
    EXPECT_EQ(h.call("run_start", {{"request", request(root)}, {"background", true}}).value,
              rejected("project_not_trusted",
                       "Trust this project first: a background agent is not started in a folder you have not trusted."));
    EXPECT_TRUE(host.bg_agents()->list().empty());

    host.trust()->set_trust(h.dir.path(), true);
    const json asked = request(root);
    auto started = h.call("run_start", {{"request", asked}, {"background", true}});
    ASSERT_TRUE(started.ok) << started.value;
    EXPECT_EQ(started.value["title"], "hold");
    EXPECT_EQ(started.value["origin"], "user");
    EXPECT_EQ(started.value["kind"], "explore");
    EXPECT_EQ(started.value["runId"], asked["runId"]);
    EXPECT_EQ(started.value["conversationId"], asked["conversationId"]);
    EXPECT_TRUE(started.value.value("parentRunId", json()).is_null()) << started.value;
    const auto id = platform::crypto::Uuid::parse_any(started.value["id"].get<std::string>());
    ASSERT_TRUE(id.has_value());
    h.sink->wait_for("text_delta", "holding");
    EXPECT_EQ(h.call("bg_agent_stop", {{"id", id->to_string()}}).value, nullptr);
    ASSERT_TRUE(eventually([&] { return host.bg_agents()->get(*id)->state == BgAgentState::Cancelled; }));
}

}  // namespace
}  // namespace desktop_test
