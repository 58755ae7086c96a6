#pragma once
// A desktop host on a temp data folder (real store, journal and terminals) with the command
// table, and a scripted built-in engine: each run says "waiting", asks one approval
// ("call-1") and reports how it ended, or runs until cancelled when the prompt is "hold".
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_core/auth/auth_store.hpp"
#include "desktop/app_state.hpp"
#include "desktop/commands.hpp"
#include "desktop/dispatcher.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/runtime/cancellation.hpp"

namespace desktop_test {

class WaitingSink final : public agent_host::EventSink {
public:
    void emit(std::string_view name, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(name), payload});
        changed_.notify_all();
    }
    // The first "agent://app" event of that type (and run, when given) to arrive.
    nlohmann::json wait_for(std::string_view type, std::string_view text = {}) {
        std::unique_lock lock(mutex_);
        nlohmann::json found;
        changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const auto& [name, payload] : events_) {
                if (name != "agent://app" || payload.value("type", "") != type) continue;
                if (!text.empty() && payload["payload"].value("text", "") != text) continue;
                found = payload;
                return true;
            }
            return false;
        });
        return found;
    }
    // The payloads of every event of that name so far, in arrival order.
    std::vector<nlohmann::json> payloads(std::string_view name) {
        std::lock_guard lock(mutex_);
        std::vector<nlohmann::json> out;
        for (const auto& [event, payload] : events_)
            if (event == name) out.push_back(payload);
        return out;
    }

    // The payloads of every event of that name so far.
    std::vector<nlohmann::json> named(std::string_view name) {
        std::lock_guard lock(mutex_);
        std::vector<nlohmann::json> found;
        for (const auto& [event, payload] : events_) {
            if (event == name) found.push_back(payload);
        }
        return found;
    }
    // Waits until `count` events of that name arrived; every one so far.
    std::vector<nlohmann::json> wait_named(std::string_view name, std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            std::size_t n = 0;
            for (const auto& entry : events_) n += entry.first == name ? 1 : 0;
            return n >= count;
        });
        lock.unlock();
        return named(name);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
};

class ScriptedEngine final : public agent_core::engine::AgentEngine {
public:
    explicit ScriptedEngine(std::shared_ptr<agent_core::approval::ApprovalWaiter> approvals)
        : approvals_(std::move(approvals)) {}

    agent_core::engine::RunTask run_stream(agent_types::RunRequest request, agent_core::engine::EventSender events,
                                           platform::runtime::CancellationToken cancel) override {
        using agent_types::AgentEvent;
        if (request.prompt == "hold") {
            AgentEvent waiting(agent_types::events::TextDelta{"holding"});
            (co_await events.send(std::move(waiting))).ignore();
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::minutes(5));
            auto [ec] = co_await timer.async_wait(
                platform::runtime::cancel_on(cancel, boost::asio::as_tuple(boost::asio::use_awaitable)));
            (void)ec;
            co_return mivo::fail(agent_types::AgentError::run_cancelled());
        }
        auto pending = approvals_->register_approval(request.run_id, "call-1");
        AgentEvent waiting(agent_types::events::TextDelta{"waiting"});
        (co_await events.send(std::move(waiting))).ignore();
        AgentEvent ask(agent_types::events::ApprovalRequired{"call-1", "write_file", nlohmann::json{{"path", "a.txt"}}, std::nullopt});
        (co_await events.send(std::move(ask))).ignore();
        auto end = co_await approvals_->wait(std::move(pending), cancel, std::chrono::seconds(120));
        AgentEvent said(agent_types::events::TextDelta{agent_core::approval::approved(end) ? "approved" : "denied"});
        (co_await events.send(std::move(said))).ignore();
        AgentEvent complete(agent_types::events::RunComplete{request.run_id, "end_turn"});
        (co_await events.send(std::move(complete))).ignore();
        co_return agent_types::RunOutcome{request.run_id, 0, 0, std::nullopt};
    }
    std::vector<agent_types::ToolDefinition> tool_definitions() override { return {}; }
    boost::asio::awaitable<std::optional<agent_core::context_snapshot::ContextPreview>> context_preview(
        const agent_types::RunRequest&) override {
        co_return std::nullopt;
    }
    agent_core::engine::EngineFlags capabilities() const override { return {.streaming = true}; }

private:
    std::shared_ptr<agent_core::approval::ApprovalWaiter> approvals_;
};

// The page's end of a per-call channel: records every frame; once closed, sends fail. The
// record is shared with the sinks it hands out: a forwarding task may still send after the
// test's FrameLog is gone (the harness ends the terminals after it).
class FrameLog {
public:
    agent_types::FrameSink sink() {
        return [state = state_](std::string json) -> mivo::Result<void, std::string> {
            std::lock_guard lock(state->mutex);
            if (state->closed) return mivo::fail(std::string("the page closed the channel"));
            state->frames.push_back(nlohmann::json::parse(json));
            state->changed.notify_all();
            return {};
        };
    }
    // Every member named "onFrame" is this channel.
    desktop::ChannelLookup lookup() {
        return [this](std::string_view key) -> std::optional<agent_types::FrameSink> {
            if (key != "onFrame") return std::nullopt;
            return sink();
        };
    }
    // Waits until a frame of that type arrived; every frame so far.
    std::vector<nlohmann::json> wait_for(std::string_view type) {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const auto& f : state_->frames) {
                if (f.value("type", "") == type) return true;
            }
            return false;
        });
        return state_->frames;
    }
    void close() {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
    }
    ~FrameLog() { close(); }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<nlohmann::json> frames;
        bool closed = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct Answer {
    bool ok = false;
    nlohmann::json value;
};

// `depth` arrays nested in one another, built without recursing (nlohmann's copy would).
inline nlohmann::json nested_arrays(std::size_t depth) {
    nlohmann::json value = nlohmann::json::array();
    for (std::size_t i = 1; i < depth; ++i) {
        nlohmann::json outer = nlohmann::json::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

// Ends a test's host in the program's order: shut down, let go of the state, wait until the
// last command task and the journal's writer have let go too, then stop the run time.
inline void end_app(platform::runtime::Runtime& runtime, desktop::Dispatcher& dispatcher,
                    std::shared_ptr<desktop::AppState>& app) {
    runtime.block_on(app->host->shut_down());
    dispatcher.set_state(nullptr);
    std::weak_ptr<agent_host::HostState> host = app->host;
    auto writer = app->host->journal()->writer_lifetime();
    app.reset();
    // A command task lets go of the state just after it answered; the journal's writer
    // ends once the journal is gone.
    while (!host.expired() || !writer.expired()) std::this_thread::yield();
    runtime.shutdown();
}

class Harness {
public:
    // `edit` may change the host's parts (its engines) before the host is made.
    explicit Harness(agent_host::EnvLookup env = [](const char*) -> std::optional<std::string> { return std::nullopt; },
                     agent_host::HostConfig config = {},
                     agent_tools::BrowserHosts* browsers = &agent_tools::BrowserHosts::program(),
                     const std::function<void(agent_host::HostParts&)>& edit = {}) {
        agent_host::HostParts parts;
        parts.keys.db_key = "desktop-test-key";
        parts.auth = std::make_shared<agent_core::auth::AuthStore>(nullptr, agent_core::auth::AuthStoreMode::Memory);
        parts.builtin = [](const agent_host::EngineDeps& deps) {
            return agent_host::BuiltinEngine{std::make_shared<ScriptedEngine>(deps.approvals), {}};
        };
        parts.env = std::move(env);
        parts.browsers = browsers;
        if (edit) edit(parts);
        agent_host::HostSinks sinks;
        sinks.events = sink;
        auto host = agent_host::HostState::create(runtime, dir.path(), std::move(config), std::move(sinks),
                                                  std::move(parts));
        EXPECT_TRUE(host.has_value()) << (host ? "" : host.error().message);
        app = std::make_shared<desktop::AppState>(desktop::AppState{runtime, *host, std::make_shared<desktop::WindowShell>(runtime)});
        dispatcher.set_state(app);
        desktop::add_all_commands(dispatcher);
    }
    ~Harness() { end_app(runtime, dispatcher, app); }

    Answer call(std::string command, nlohmann::json args = nlohmann::json::object(),
                desktop::ChannelLookup channels = {}) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        auto answer = [promise](bool ok, std::string json) { promise->set_value(Answer{ok, nlohmann::json::parse(json)}); };
        dispatcher.dispatch(std::move(command), std::move(args), std::move(answer), std::move(channels));
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        return future.get();
    }

    mivo_testing::TempDir dir;
    platform::runtime::Runtime runtime;
    std::shared_ptr<WaitingSink> sink = std::make_shared<WaitingSink>();
    std::shared_ptr<desktop::AppState> app;
    desktop::Dispatcher dispatcher{runtime};
};

}  // namespace desktop_test
