#pragma once
// Fakes for the turn loop: a provider that plays scripted replies, tools with canned answers,
// and a harness that runs an agent to its end on one io_context.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quarle_agent/agent.hpp"
#include "quarle_agent/runner.hpp"
#include "quarle_types/provider.hpp"

namespace quarle_agent::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quarle_types::CompletionRequest;
using quarle_types::Message;
using quarle_types::QuarleError;
using quarle_types::StopReason;
using quarle_types::StreamEvent;
using quarle_types::ToolUseBlock;
using quarle_types::Usage;
namespace ev = quarle_types::event;

inline Usage usage(std::uint64_t in, std::uint64_t out) {
    Usage u;
    u.input_tokens = in;
    u.output_tokens = out;
    return u;
}

// The events of a reply holding `text` (if any), then the tool calls, then the stop.
inline std::vector<StreamEvent> reply(std::string text, std::vector<ToolUseBlock> calls = {},
                                      std::optional<StopReason> stop = std::nullopt, Usage used = usage(10, 5)) {
    std::vector<StreamEvent> out{ev::MessageStart{"msg", "model"}};
    std::size_t index = 0;
    if (!text.empty()) {
        out.push_back(ev::ContentBlockStart{index, std::nullopt, std::nullopt, "text"});
        out.push_back(ev::TextDelta{index, text});
        out.push_back(ev::ContentBlockStop{index});
        ++index;
    }
    for (const auto& call : calls) {
        out.push_back(ev::ContentBlockStart{index, call.id, call.name, "tool_use"});
        out.push_back(ev::InputJsonDelta{index, call.input.dump()});
        out.push_back(ev::ContentBlockStop{index});
        ++index;
    }
    StopReason reason = stop ? *stop : (calls.empty() ? StopReason::EndTurn : StopReason::ToolUse);
    out.push_back(ev::MessageDelta{reason, used});
    out.push_back(ev::MessageStop{});
    return out;
}

inline ToolUseBlock call(std::string id, std::string name, nlohmann::json input = nlohmann::json::object()) {
    return {std::move(id), std::move(name), std::move(input)};
}

// One answer to complete(): an error at once, or a stream of events that then closes or, with
// `stall`, stays open without another event.
struct Script {
    std::optional<QuarleError> open_error;
    std::vector<StreamEvent> events;
    bool stall = false;
    // complete() waits this long before answering (cancellable through its slot).
    std::chrono::milliseconds open_delay{0};
    // Pause before each event.
    std::chrono::milliseconds gap{0};
    // complete() throws instead of answering.
    bool throws = false;
    // After the events (with `stall`): a byte of body that completes no event, this often, until
    // the reader leaves: a reply that trickles.
    std::chrono::milliseconds trickle{0};

    static Script fail(QuarleError e) { return {std::move(e), {}, false, 0ms, 0ms, false}; }
    static Script stream(std::vector<StreamEvent> events, bool stall = false) {
        return {std::nullopt, std::move(events), stall, 0ms, 0ms, false};
    }
    static Script throwing() { return {std::nullopt, {}, false, 0ms, 0ms, true}; }
};

class ScriptedProvider final : public quarle_types::Provider {
public:
    void push(Script s) { scripts_.push_back(std::move(s)); }
    const std::vector<CompletionRequest>& requests() const { return requests_; }
    // Called with the number of requests so far (1 for the first) as each one arrives.
    void on_request(std::function<void(std::size_t)> hook) { on_request_ = std::move(hook); }

    std::string name() const override { return "scripted"; }
    std::uint32_t context_window(std::string_view) const override { return 200000; }
    quarle_types::ProviderCapabilities capabilities() const override { return {}; }

    asio::awaitable<quarle_types::Result<quarle_types::CompletionStream>> complete(
        CompletionRequest request) const override {
        requests_.push_back(std::move(request));
        if (on_request_) on_request_(requests_.size());
        if (scripts_.empty()) co_return mivo::fail(QuarleError::provider("no scripted reply left"));
        Script s = std::move(scripts_.front());
        scripts_.pop_front();
        if (s.open_delay > 0ms) {
            asio::steady_timer timer(co_await asio::this_coro::executor, s.open_delay);
            co_await timer.async_wait(asio::use_awaitable);
        }
        if (s.throws) throw std::runtime_error("socket exploded");
        if (s.open_error) co_return mivo::fail(std::move(*s.open_error));
        auto [stream, sender] = quarle_types::CompletionStream::open();
        if (s.stall) {
            // Sent at once (the queue has room); the sender stays, so the stream never ends.
            auto held = std::make_shared<quarle_types::StreamSender>(std::move(sender));
            asio::co_spawn(co_await asio::this_coro::executor, feed(held, std::move(s.events), s.gap, s.trickle),
                           asio::detached);
            stalled_.push_back(held);
        } else {
            asio::co_spawn(co_await asio::this_coro::executor,
                           feed(std::make_shared<quarle_types::StreamSender>(std::move(sender)), std::move(s.events), s.gap),
                           asio::detached);
        }
        co_return std::move(stream);
    }

private:
    static asio::awaitable<void> feed(std::shared_ptr<quarle_types::StreamSender> sender,
                                      std::vector<StreamEvent> events, std::chrono::milliseconds gap,
                                      std::chrono::milliseconds trickle = 0ms) {
        for (auto& e : events) {
            if (gap > 0ms) {
                asio::steady_timer timer(co_await asio::this_coro::executor, gap);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            if (!co_await sender->send(std::move(e))) co_return;
        }
        while (trickle > 0ms && !sender->receiver_gone()) {
            asio::steady_timer timer(co_await asio::this_coro::executor, trickle);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            sender->count_bytes(1);
        }
    }

    mutable std::deque<Script> scripts_;
    mutable std::vector<CompletionRequest> requests_;
    mutable std::vector<std::shared_ptr<quarle_types::StreamSender>> stalled_;
    std::function<void(std::size_t)> on_request_;
};

// A tool that answers from a function, optionally after a delay, and records its inputs.
class FakeTool final : public quarle_tools::Tool {
public:
    using Answer = std::function<quarle_tools::ToolResult(const nlohmann::json&)>;
    FakeTool(std::string name, Answer answer, std::chrono::milliseconds delay = 0ms)
        : name_(std::move(name)), answer_(std::move(answer)), delay_(delay) {}

    std::string name() const override { return name_; }
    asio::awaitable<quarle_tools::ToolResult> execute(nlohmann::json input,
                                                      const quarle_tools::ToolContext&) override {
        if (delay_ > 0ms) {
            asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
            co_await timer.async_wait(asio::use_awaitable);
        }
        inputs->push_back(input);
        co_return answer_(input);
    }

    std::shared_ptr<std::vector<nlohmann::json>> inputs = std::make_shared<std::vector<nlohmann::json>>();

private:
    std::string name_;
    Answer answer_;
    std::chrono::milliseconds delay_;
};

inline std::unique_ptr<FakeTool> echo_tool(std::string name, std::chrono::milliseconds delay = 0ms) {
    return std::make_unique<FakeTool>(
        name, [name](const nlohmann::json& in) { return quarle_tools::ToolResult::success(name + ":" + in.dump()); },
        delay);
}

inline std::unique_ptr<FakeTool> failing_tool(std::string name) {
    return std::make_unique<FakeTool>(name, [](const nlohmann::json&) { return quarle_tools::ToolResult::error("boom"); });
}

// Short back-offs, so retries take milliseconds. The silence limits stay generous, so a busy
// machine never makes a live stream look silent; tests of silence shorten them.
inline LoopSettings fast_settings() {
    LoopSettings s;
    s.retry_base = 1ms;
    s.open_retry_cap = 30ms;
    s.silence_limit = 2s;
    s.silent_retry_delay = 1ms;
    s.summary_idle_limit = 2s;
    return s;
}

inline AgentBuilder builder(std::shared_ptr<ScriptedProvider> provider) {
    AgentBuilder b;
    b.provider = std::move(provider);
    b.settings = fast_settings();
    b.working_dir = "/nonexistent-workdir";
    return b;
}

// Runs `agent->run(prompt)` to its end, recording what reached emit().
struct Harness {
    asio::io_context io;
    std::vector<AgentEvent> emitted;

    std::shared_ptr<Agent> build(AgentBuilder b) {
        b.callback = [this](const AgentEvent& e) { emitted.push_back(e); };
        auto agent = std::move(b).build();
        if (!agent.has_value()) throw std::runtime_error(agent.error().display());
        return std::move(agent).value();
    }

    Result<AgentOutput> run(const std::shared_ptr<Agent>& agent, std::string prompt,
                            std::function<void(asio::io_context&)> meanwhile = {}) {
        std::optional<Result<AgentOutput>> got;
        asio::co_spawn(io, agent->run(std::move(prompt)),
                       [&](std::exception_ptr error, Result<AgentOutput> r) {
                           if (error) std::rethrow_exception(error);
                           got.emplace(std::move(r));
                       });
        if (meanwhile) meanwhile(io);
        io.run();
        io.restart();
        return std::move(*got);
    }

    template <class E>
    std::vector<E> of() const {
        std::vector<E> out;
        for (const auto& e : emitted)
            if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
        return out;
    }
};

// Cancels `token` after `delay` on `io`.
inline void cancel_after(asio::io_context& io, platform::runtime::CancellationToken token,
                         std::chrono::milliseconds delay) {
    auto timer = std::make_shared<asio::steady_timer>(io, delay);
    timer->async_wait([timer, token](boost::system::error_code) { token.cancel(); });
}

}  // namespace quarle_agent::testing
