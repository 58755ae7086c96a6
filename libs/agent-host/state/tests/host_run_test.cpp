// One run through the real built-in engine, from the host's run start to "run_complete",
// against a fake model gateway on loopback; before it, the starts refused because the engine
// could not ask its model.

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "agent_core/engine/session.hpp"
#include "agent_core/quarle_adapter/quarle_adapter.hpp"
#include "agent_host/session/tokens_row.hpp"
#include "agent_host/state/host_state.hpp"
#include "agent_tools/fs/read.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"

namespace agent_host {
namespace {

using mivo_testing::ScriptedReply;
using mivo_testing::sse_data;

// Holds the run's events in arrival order. The mutex is needed because the host emits while the
// test thread waits or copies.
class Sink final : public EventSink {
public:
    void emit(std::string_view name, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        // Events under other names are dropped but still wake the waiter, which then only checks
        // its condition again.
        if (name == "agent://app") events_.push_back(payload);
        changed_.notify_all();
    }
    std::vector<nlohmann::json> until(std::string_view type) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(120), [&] {
            // Only the newest event is looked at, so this suits a type that ends a run. A
            // run_error ends the wait too: a failed run comes back at once with its error last,
            // instead of using up the 120 seconds.
            return !events_.empty() && (events_.back()["type"] == type || events_.back()["type"] == "run_error");
        });
        // After a timeout this copy holds whatever came, perhaps nothing, so the caller has to
        // check it.
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<nlohmann::json> events_;
};

// The nested braces matter: they make "choices" an array with one object in it, not an object.
std::string chunk(const nlohmann::json& delta) {
    return sse_data(nlohmann::json{{"choices", {{{"index", 0}, {"delta", delta}}}}}.dump());
}

// Builds one whole streamed answer: the given first piece, a closing piece with the finish reason
// and usage, then the end mark. The reason is put into the JSON text unescaped, so it must be a
// plain word such as stop.
ScriptedReply finish(std::string first, std::string reason) {
    return ScriptedReply::stream(
        {std::move(first),
         sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":")" + reason +
                  R"("}],"usage":{"prompt_tokens":20,"completion_tokens":6}})"),
         sse_data("[DONE]")});
}

TEST(HostRun, BuiltInEngineRunsToCompletion) {
    mivo_testing::TempDir data("host-run");
    mivo_testing::TempDir workspace("host-run-ws");
    // The prompt never mentions this text, so finding it in the second model request shows that
    // the file was really read.
    workspace.write("a.txt", "forty-two\n");
    mivo_testing::FakeModelServer gateway;
    // "arguments" is a string that itself holds JSON, not a nested object.
    nlohmann::json call = {{"index", 0}, {"id", "call_1"}, {"function", {{"name", "read_file"}, {"arguments", R"({"path":"a.txt"})"}}}};
    gateway.push(finish(chunk({{"tool_calls", {call}}}), "tool_calls"));
    gateway.push(finish(chunk({{"content", "It says forty-two."}}), "stop"));

    // Declared before the host, so it is destroyed after it; the engine factory below also keeps a
    // reference to it for the blocking pool.
    platform::runtime::Runtime runtime;
    auto sink = std::make_shared<Sink>();
    HostParts parts;
    parts.keys.db_key = "host-run-test-key";
    parts.auth = std::make_shared<agent_core::auth::AuthStore>(nullptr, agent_core::auth::AuthStoreMode::Memory);
    // Answers every lookup with nothing, so variables set on the test machine cannot change the
    // result through this hook.
    parts.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    parts.builtin = [&runtime](const EngineDeps& deps) {
        auto registry = std::make_shared<agent_tools::ToolRegistry>();
        // The one tool registered here is the one the first scripted answer calls.
        registry->register_tool(std::make_shared<agent_tools::fs::ReadFileTool>());
        agent_core::quarle_adapter::AdapterSettings settings;
        settings.blocking_pool = &runtime.blocking_pool();
        return BuiltinEngine{std::make_shared<agent_core::quarle_adapter::QuarleAdapter>(
                                 registry, deps.approvals, deps.trust, deps.session, std::move(settings)),
                             {}};
    };
    HostConfig config;
    config.agent_api_url = gateway.base_url();
    auto host = HostState::create(runtime, data.path(), config, HostSinks{sink, nullptr, {}}, std::move(parts)).value();

    agent_types::RunRequest request;
    request.run_id = agent_types::Uuid::parse(platform::crypto::new_uuid_v4()).value();
    request.conversation_id = agent_types::Uuid::parse(platform::crypto::new_uuid_v4()).value();
    request.mode = agent_types::RunMode::Agent;
    request.prompt = "What does a.txt say?";
    request.workspace_root = workspace.path();
    request.model.provider = "openai";
    request.model.model = "gpt-4o";
    host->trust()->set_trust(workspace.path(), true);

    // A start that could not ask its model is refused, in the foreground and in the
    // background alike: nothing runs, nothing is sent.
    struct Refused {
        std::optional<std::string> gateway;
        std::string said;
    };
    // Three ways to have no usable model: a gateway without a signed-in session, no gateway at
    // all, and a gateway text of only blanks and a slash, which gets the same answer as none.
    const Refused refusals[] = {
        {gateway.base_url() + "/agent/v1/proxy", "Unauthorized: no active session — sign in to continue"},
        {std::nullopt, agent_core::engine::no_gateway().display()},
        {" / ", agent_core::engine::no_gateway().display()},
    };
    // The same request, run id included, is refused on each pass and then accepted further down,
    // so a refused start must not leave its id taken.
    for (const auto& r : refusals) {
        request.proxy_base_url = r.gateway;
        auto foreground = runtime.block_on(host->run_start(request, false));
        ASSERT_FALSE(foreground.has_value());
        EXPECT_EQ(foreground.error().message, r.said);
        auto background = runtime.block_on(host->start_background_agent(request));
        ASSERT_FALSE(background.has_value());
        EXPECT_EQ(background.error().message, r.said);
    }
    EXPECT_FALSE(host->journal()->any_running());
    EXPECT_TRUE(host->bg_agents()->list().empty());
    // This also means that both scripted answers are still queued for the real run.
    EXPECT_TRUE(gateway.requests().empty());

    // Signed in, far from expiry: no renewal is due.
    agent_core::auth::AuthTokens tokens{"access-1", "refresh-1", std::string("device"), std::int64_t{4'000'000'000}};
    ASSERT_TRUE(runtime.block_on(session::write_tokens(host->session_core(), host->store(), tokens)).has_value());

    // The same address as in the first refusal; only the stored tokens differ, so they are what
    // lets this start through.
    request.proxy_base_url = gateway.base_url() + "/agent/v1/proxy";
    ASSERT_TRUE(runtime.block_on(host->run_start(request, false)).has_value());

    const auto events = sink->until("run_complete");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "run_complete") << events.back().dump();
    std::vector<std::string> types;
    for (std::size_t i = 0; i < events.size(); ++i) {
        types.push_back(events[i]["type"]);
        // Numbers start at 1, so the event at index 0 must carry 1; a lost or swapped event breaks
        // the match.
        EXPECT_EQ(events[i]["seq"], i + 1);  // every event journaled, in order
    }
    EXPECT_NE(std::find(types.begin(), types.end(), "tool_end"), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), "text_delta"), types.end());
    const auto requests = gateway.requests();
    // One request brings back the tool call, the second carries the tool's result and gets the
    // closing text.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer access-1");
    EXPECT_NE(requests[1].body.find("forty-two"), std::string::npos);  // the tool's answer went back

    runtime.block_on(host->shut_down());
}

}  // namespace
}  // namespace agent_host
