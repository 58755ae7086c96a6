#pragma once
// The Codex model shim: a loopback endpoint per run whose URL is Codex's provider base URL. It
// serves GET "/models" (an empty list) and POST "/responses": each Responses request is turned
// into a streamed chat-completions request with the run's model, sent to the account's model
// gateway (bearer token and run headers) or to the run's local model server, and the chat stream
// is answered back as Responses server-sent events. Nothing Codex sends in its headers goes
// upstream: its Authorization is a placeholder.
//
// Every upstream failure is answered to Codex in the Responses error form and kept (the last one
// wins, a successful reply head clears it), so the run can report the real cause once Codex
// gives up. Local models have the relay's stall limits; gateway replies have none.
//
// Dropping the `Shim` stops it: the port closes, connections drop and every pump stops at its
// next wait for upstream data.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_core/claude_agent/relay.hpp"
#include "agent_core/codex/shim/request.hpp"
#include "agent_core/engine/call_ids.hpp"
#include "agent_core/engine/request_budget.hpp"
#include "agent_core/engine/session.hpp"
#include "agent_types/errors.hpp"
#include "mivo/result.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/http/server.hpp"

namespace agent_core::codex::shim {

using claude_agent::relay::StallLimits;

using engine::kEmptyResponse;
// A reply body that closed with neither a finish reason nor "[DONE]": its text is cut and its
// calls may be too, so none of them goes to Codex.
inline constexpr std::string_view kCutReply = "the model stream was interrupted: it ended before the reply was complete";
// The debug log stops growing past this size.
inline constexpr std::uintmax_t kDebugLogLimit = 64u << 20;

// The outputs the model is told in place of Codex's, shared by the engine that declines calls and
// the shim's tasks; any thread.
class ReplacedOutputs {
public:
    void set(std::string call_id, std::string text) {
        std::lock_guard lock(mutex_);
        outputs_.insert_or_assign(std::move(call_id), std::move(text));
    }
    CallOutputs snapshot() const {
        std::lock_guard lock(mutex_);
        return outputs_;
    }

private:
    mutable std::mutex mutex_;
    CallOutputs outputs_;
};

// The tokens of the replies the shim served, for the run to price what Codex did not report
// before it was stopped; any thread.
class ServedTokens {
public:
    void add(std::uint64_t input, std::uint64_t output) {
        std::lock_guard lock(mutex_);
        input_ += input;
        output_ += output;
    }
    std::pair<std::uint64_t, std::uint64_t> totals() const {
        std::lock_guard lock(mutex_);
        return {input_, output_};
    }

private:
    mutable std::mutex mutex_;
    std::uint64_t input_ = 0;
    std::uint64_t output_ = 0;
};

struct ShimConfig {
    std::string upstream_url;  // the full chat-completions address
    std::string model_name;
    std::optional<std::string> service_tier;
    bool send_reasoning_effort = false;
    std::optional<float> compression_ratio;
    platform::crypto::Uuid run_id;
    std::shared_ptr<engine::SessionProvider> session;  // the gateway only: its headers are sent
    std::optional<StallLimits> stall;                  // a local model only
    std::optional<std::filesystem::path> debug_log;
    std::optional<std::string> ca_bundle;  // the certificate authorities to trust instead of the system's
    // The run's model requests: one is taken per Responses request; none left, the request is
    // refused with a status Codex does not retry. The wrap-up's request (engine::answer_only) goes
    // without tools, and a call in its reply is left out. None: no bound.
    std::shared_ptr<engine::RequestBudget> budget;
    std::shared_ptr<ServedTokens> served;  // none: not counted
    // Awaited once a reply's tokens are in `served`, before Codex reads the reply's end: the run
    // prices them then, so every call of the reply is decided on after its cost. None: not priced here.
    std::function<boost::asio::awaitable<void>()> priced;
    // Where each function call of a finished reply is recorded under the id the model gave it,
    // before Codex reads it, for the tool server Codex then calls; none: not recorded.
    std::shared_ptr<engine::ModelCallIds> call_ids;
    std::shared_ptr<ReplacedOutputs> replaced;  // none: Codex's outputs go as they are
};

using engine::FailureOrigin;

struct UpstreamFailure {
    std::uint16_t status = 0;
    std::string message;
    std::optional<std::string> code;
    FailureOrigin origin = FailureOrigin::Answer;
    bool operator==(const UpstreamFailure&) const = default;
};

// The last upstream failure, shared by the shim's tasks and its handle; any thread.
class FailureSlot {
public:
    void record(std::uint16_t status, std::string message, std::optional<std::string> code,
                FailureOrigin origin = FailureOrigin::Answer);
    void clear();
    std::optional<UpstreamFailure> take();

private:
    std::mutex mutex_;
    std::optional<UpstreamFailure> failure_;
};

// The message and code of an upstream error body: "user_message", "message", "error" or
// "error"."message" (the first that is a string); "code" or "error"."code" (a string). Without a
// message, the trimmed body cut to 2,000 characters, or "HTTP {status}" when that is empty.
std::pair<std::string, std::optional<std::string>> upstream_error(std::string_view body, unsigned status);

// {"error":{"code","message","type":"error"[,"upstream_status"]}} with that status.
platform::http::ServerResponse error_response(unsigned status, std::string_view message, std::string_view code,
                                              std::optional<unsigned> upstream_status = std::nullopt);

// Appends entries to the debug log: the file is private (0600), never a link, written under an
// exclusive lock, and stops growing at kDebugLogLimit. Failures are ignored.
void append_debug(const std::filesystem::path& path, std::string_view entry);

class Shim {
public:
    // Fails with Internal "could not open the local model bridge: {}" or "could not build the
    // bridge's HTTP client: {}".
    static mivo::Result<Shim, agent_types::AgentError> start(boost::asio::any_io_executor executor, ShimConfig config);

    Shim(Shim&&) noexcept;
    Shim& operator=(Shim&&) noexcept;
    ~Shim();

    // "http://127.0.0.1:{port}/r/{route token}/v1": a secret; never log or show it.
    const std::string& url() const { return url_; }
    std::optional<UpstreamFailure> take_failure() { return failures_->take(); }

    struct State;

private:
    Shim(std::shared_ptr<State> state, platform::http::Server server, std::string url);
    std::shared_ptr<State> state_;
    std::shared_ptr<FailureSlot> failures_;
    platform::http::Server server_;
    std::string url_;
};

}  // namespace agent_core::codex::shim
