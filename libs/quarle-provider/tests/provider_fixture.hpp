#pragma once
// Shared pieces of the provider tests: a fake credential source, a runner for coroutines, a
// builder pointed at a fake server, a helper that reads a whole stream of events and checks
// on how a reply ends.

#include <atomic>
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "mivo_testing/fake_model_server.hpp"
#include "platform/http/client.hpp"
#include "quarle_types/provider.hpp"

namespace quarle_provider::testing {

namespace asio = boost::asio;

class FakeAuth final : public quarle_types::AuthProvider {
public:
    explicit FakeAuth(quarle_types::Result<quarle_types::Credential> answer) : answer_(std::move(answer)) {}
    std::string debug() const override { return "FakeAuth"; }
    asio::awaitable<quarle_types::Result<quarle_types::Credential>> get_credentials() override {
        ++calls;
        co_return answer_;
    }
    asio::awaitable<quarle_types::Result<void>> refresh() override {
        ++refreshes;
        co_return quarle_types::Result<void>();
    }
    std::atomic<int> calls = 0;
    std::atomic<int> refreshes = 0;

private:
    quarle_types::Result<quarle_types::Credential> answer_;
};

// Runs one coroutine to its end on a private io_context with two threads.
template <class T, class F>
T run(F&& body) {
    asio::io_context io;
    auto future = asio::co_spawn(io, body(), asio::use_future);
    std::thread other([&] { io.run(); });
    io.run();
    other.join();
    return future.get();
}

inline platform::http::Client client_for(const mivo_testing::FakeModelServer& server) {
    platform::http::ClientSettings settings;
    if (!server.ca_bundle().empty())
        settings.ca_bundle = server.ca_bundle();
    auto client = platform::http::Client::create(settings);
    EXPECT_TRUE(client.has_value());
    return std::move(client).value();
}

// The provider `builder` makes when it talks to `server` (its address and CA bundle).
template <class Builder>
auto built_for(const mivo_testing::FakeModelServer& server, Builder builder) {
    auto built = builder.base_url(server.base_url()).http_client(client_for(server)).build();
    EXPECT_TRUE(built.has_value());
    return std::move(built).value();
}

inline mivo_testing::FakeModelServer::Options tls() {
    mivo_testing::FakeModelServer::Options o;
    o.transport = mivo_testing::FakeModelServer::Transport::Tls;
    return o;
}

inline quarle_types::CompletionRequest simple_request(std::string text = "hi") {
    quarle_types::CompletionRequest r;
    r.messages.push_back(quarle_types::Message::user(text));
    r.max_tokens = 100;
    return r;
}

struct Reply {
    std::optional<quarle_types::QuarleError> complete_error;  // complete() itself failed
    std::vector<quarle_types::StreamEvent> events;
};

// complete() and every event until the stream closes.
inline Reply read_all(const quarle_types::Provider& provider, quarle_types::CompletionRequest request) {
    return run<Reply>([&]() -> asio::awaitable<Reply> {
        Reply reply;
        auto stream = co_await provider.complete(std::move(request));
        if (!stream.has_value()) {
            reply.complete_error = stream.error();
            co_return reply;
        }
        for (;;) {
            auto ev = co_await stream->next();
            if (!ev.has_value() || !*ev)
                break;
            reply.events.push_back(std::move(**ev));
        }
        co_return reply;
    });
}

inline quarle_types::CompletionResponse fold(const std::vector<quarle_types::StreamEvent>& events) {
    quarle_types::StreamAccumulator acc;
    for (const auto& e : events)
        acc.process_event(e);
    return std::move(acc).into_response();
}

inline std::vector<std::string> errors_of(const std::vector<quarle_types::StreamEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (const auto* err = std::get_if<quarle_types::event::Error>(&e))
            out.push_back(err->message);
    return out;
}

// The stream opened and ended with its one Error event, whose text starts with `prefix`.
inline void expect_one_error_at_end(const Reply& reply, std::string_view prefix) {
    ASSERT_FALSE(reply.complete_error);
    auto errors = errors_of(reply.events);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(prefix)) << errors[0];
    EXPECT_TRUE(std::holds_alternative<quarle_types::event::Error>(reply.events.back()));
}

// Starts a request, takes the first `keep` events, then drops the stream.
inline void read_then_drop(const quarle_types::Provider& provider, quarle_types::CompletionRequest request, int keep) {
    run<int>([&]() -> asio::awaitable<int> {
        auto stream = co_await provider.complete(std::move(request));
        if (!stream.has_value())
            co_return 0;
        for (int i = 0; i < keep; ++i) {
            auto ev = co_await stream->next();
            if (!ev.has_value() || !*ev)
                break;
        }
        co_return 0;  // the stream goes here
    });
}

// Dropping the stream of an endless reply after a few events makes the client hang up.
inline void expect_drop_stops_download(const quarle_types::Provider& provider,
                                       const mivo_testing::FakeModelServer& server) {
    read_then_drop(provider, simple_request(), 3);
    EXPECT_TRUE(server.wait_clients_gone(1, std::chrono::seconds(10)));
}

// The same scripted body in LF, CRLF and CR framing, in whole pieces and split at every byte.
struct Framing {
    const char* name;
    std::string (*convert)(std::string_view);
    bool every_byte;
};
inline std::string as_is(std::string_view s) { return std::string(s); }
inline const Framing kFramings[] = {
    {"LF", as_is, false},
    {"CRLF", mivo_testing::with_crlf, false},
    {"CR", mivo_testing::with_cr, false},
    {"LF split at every byte", as_is, true},
    {"CRLF split at every byte", mivo_testing::with_crlf, true},
};

inline mivo_testing::ScriptedReply framed(const Framing& f, const std::vector<std::string>& pieces) {
    std::vector<std::string> converted;
    for (const auto& p : pieces)
        converted.push_back(f.convert(p));
    auto reply = mivo_testing::ScriptedReply::stream(std::move(converted));
    reply.split_every_byte = f.every_byte;
    return reply;
}

}  // namespace quarle_provider::testing
