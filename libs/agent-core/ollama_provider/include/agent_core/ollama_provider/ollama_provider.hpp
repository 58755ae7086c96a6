#pragma once
// The model back end of a built-in run served by an Ollama server on this machine: one streamed
// POST to "{base}/api/chat" per request, its NDJSON reply lines folded into the engine's stream
// events as they arrive. Plain http to localhost, 127.0.0.1 or [::1] only. Every failure after
// construction reaches the engine as an Error event of the stream.
//
// Tool-call ids the server does not give are "call_{n}", counted over the provider's life, so
// no two calls of one run share an id (approvals are keyed by run and call id).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_types/errors.hpp"
#include "mivo/result.hpp"
#include "platform/http/client.hpp"
#include "quarle_types/provider.hpp"

namespace agent_core::ollama_provider {

// "http://" + host (+ ":" + port other than 80) of an address on this machine, or
// SecurityViolation "the local model address \"...\" {reason}".
mivo::Result<std::string, agent_types::AgentError> loopback_base(std::string_view address);

struct OllamaLimits {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds head{300'000};   // connecting, sending and the model's loading
    std::chrono::milliseconds chunk{120'000};  // between two pieces of the body
    std::size_t max_line_bytes = 16u << 20;
    std::size_t max_error_body = 1u << 20;
};

// The request body (keys sorted, compact when dumped).
nlohmann::json build_body(const quarle_types::CompletionRequest& request, std::uint32_t num_ctx,
                          const std::optional<std::string>& keep_alive);

// The folding of one attempt's reply lines. `next_call` numbers the calls without an id.
class Turn {
public:
    explicit Turn(std::atomic<std::uint64_t>& next_call) : next_call_(next_call) {}

    std::vector<quarle_types::StreamEvent> feed(std::string_view line);
    std::vector<quarle_types::StreamEvent> finish(const std::set<std::string, std::less<>>& offered);

    bool done() const { return done_; }
    bool text_started() const { return text_started_; }
    std::size_t call_count() const { return calls_.size(); }

private:
    struct Call {
        std::string id;
        std::string name;
        nlohmann::json arguments;
    };
    std::string next_id();

    std::atomic<std::uint64_t>& next_call_;
    std::string text_;
    std::vector<Call> calls_;
    std::optional<std::string> done_reason_;
    std::uint64_t prompt_eval_count_ = 0;
    std::uint64_t eval_count_ = 0;
    bool text_started_ = false;
    bool done_ = false;
};

class OllamaProvider final : public quarle_types::Provider {
public:
    // `client`: tests pass their own; by default one with a 10 s connection limit.
    static mivo::Result<std::shared_ptr<OllamaProvider>, agent_types::AgentError> create(
        std::string_view address, std::uint32_t num_ctx, std::optional<std::string> keep_alive,
        OllamaLimits limits = {});

    std::string name() const override { return "ollama"; }
    std::uint32_t context_window(std::string_view) const override { return num_ctx_; }
    quarle_types::ProviderCapabilities capabilities() const override;
    boost::asio::awaitable<quarle_types::Result<quarle_types::CompletionStream>> complete(
        quarle_types::CompletionRequest request) const override;

    struct State;

    OllamaProvider(std::shared_ptr<State> state, std::uint32_t num_ctx, std::optional<std::string> keep_alive)
        : state_(std::move(state)), num_ctx_(num_ctx), keep_alive_(std::move(keep_alive)) {}

private:
    std::shared_ptr<State> state_;  // base, client, limits, call counter; shared with the reply tasks
    std::uint32_t num_ctx_;
    std::optional<std::string> keep_alive_;
};

}  // namespace agent_core::ollama_provider
