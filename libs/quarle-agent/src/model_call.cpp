// The model call of one turn: open the reply stream (retrying rate limits), then read it,
// watching for silence, retryable stream errors and cancellation.

#include <chrono>

#include <fmt/format.h>

#include "mivo/diag.hpp"
#include "platform/runtime/race.hpp"
#include "quarle_agent/verification.hpp"
#include "run_state.hpp"
#include "waits.hpp"

namespace quarle_agent::detail {
namespace {

using namespace std::chrono_literals;
using quarle_types::CompletionResponse;
using quarle_types::CompletionStream;
using quarle_types::QuarleError;
using quarle_types::StreamEvent;

constexpr std::uint32_t kMaxOpenRetries = 5;
constexpr std::uint32_t kMaxStreamRetries = 3;
constexpr std::string_view kNoData = "The model stopped responding (no data for 120 seconds). Try again.";

// Below a quarter of the base delay, from the wall clock's nanoseconds.
std::chrono::milliseconds jitter(std::chrono::milliseconds base) {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    std::uint64_t t = since_epoch.count() < 0
                          ? 0
                          : static_cast<std::uint64_t>(
                                std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000);
    std::uint64_t x = t ^ (t >> 16) ^ (t << 7);
    std::uint64_t quarter = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(base.count()) / 4);
    return std::chrono::milliseconds(x % quarter);
}

bool open_error_is_retryable(const QuarleError& e) {
    return e.kind == QuarleError::Kind::RateLimited ||
           (e.kind == QuarleError::Kind::ProviderStatus && (e.status == 429 || e.status == 529));
}

bool stream_status_is_retryable(std::string_view message) {
    auto status = http_status_of(message);
    return status && (*status == 429 || *status == 502 || *status == 503 || *status == 504 || *status == 529);
}

double seconds(std::chrono::milliseconds d) { return static_cast<double>(d.count()) / 1000.0; }

// Sleeps for `d` unless the run is cancelled first; false when it was.
boost::asio::awaitable<bool> back_off(RunState& s, std::chrono::milliseconds d) {
    auto slept = co_await platform::runtime::sleep_for(d, s.agent.cancel_token);
    co_return slept.has_value() && !s.agent.cancel_token.is_cancelled();
}

}  // namespace

boost::asio::awaitable<Result<CompletionResponse>> call_model(RunState& s, const quarle_types::CompletionRequest& request,
                                                              const std::string& model) {
    const LoopSettings& limits = s.agent.settings;
    const auto& cancel = s.agent.cancel_token;
    std::uint32_t open_retries = 0;
    std::uint32_t stream_retries = 0;

    for (;;) {
        // A cancel before the request (at a back-off's end, say) sends nothing more.
        if (cancel.is_cancelled()) co_return mivo::fail(QuarleError::cancelled());
        auto opened = co_await watched(s.agent.provider->complete(request), cancel, std::nullopt);
        if (opened.index() == 1) co_return mivo::fail(QuarleError::cancelled());
        auto stream_result = std::move(std::get<0>(opened));
        if (!stream_result.has_value()) {
            QuarleError error = std::move(stream_result).error();
            if (!open_error_is_retryable(error) || open_retries >= kMaxOpenRetries) co_return mivo::fail(std::move(error));
            std::uint32_t n = ++open_retries;
            auto base = n == 1 ? limits.retry_base : std::min(limits.retry_base * (1 << (n - 1)), limits.open_retry_cap);
            auto delay = base + jitter(base);
            mivo::diag("quarle-agent", "Provider error (retryable, attempt {}/{}): {}. Retrying in {}ms...", n,
                       kMaxOpenRetries, error.display(), delay.count());
            {
                AgentEvent reported = event::Status{fmt::format("Rate limited. Retrying in {:.1f}s... ({}/{})", seconds(delay), n, kMaxOpenRetries)};
                co_await s.report(std::move(reported), Route::QueueOnly);
            }
            {
                AgentEvent reported = event::Status{fmt::format("Retrying in {:.1f}s ({}/{})", seconds(delay), n, kMaxOpenRetries)};
                co_await s.report(std::move(reported), Route::EmitOnly);
            }
            if (!co_await back_off(s, delay)) co_return mivo::fail(QuarleError::cancelled());
            continue;
        }

        CompletionStream stream = std::move(stream_result).value();
        quarle_types::StreamAccumulator accumulator;
        bool content_received = false;
        {
            AgentEvent reported = event::StreamStart{model, s.turn};
            co_await s.report(std::move(reported), Route::QueueOnly);
        }

        // Set when this attempt is given up for another one after this pause.
        std::optional<std::chrono::milliseconds> pause;
        for (;;) {
            auto next = co_await watched(stream.next(), cancel, limits.silence_limit);
            if (next.index() == 1) {
                if (std::get<1>(next) == WaitEnd::Cancelled) co_return mivo::fail(QuarleError::cancelled());
                if (content_received || stream_retries >= kMaxStreamRetries)
                    co_return mivo::fail(QuarleError::provider(std::string(kNoData)));
                std::uint32_t n = ++stream_retries;
                pause = limits.silent_retry_delay;
                {
                    AgentEvent reported = event::Status{fmt::format("Provider busy. Retrying in {:.1f}s... ({}/{})", seconds(*pause), n, kMaxStreamRetries)};
                    co_await s.report(std::move(reported), Route::QueueOnly);
                }
                break;
            }
            auto received = std::move(std::get<0>(next));
            if (!received.has_value()) {
                if (cancel.is_cancelled()) co_return mivo::fail(QuarleError::cancelled());
                co_return mivo::fail(std::move(received).error());
            }
            if (!received->has_value()) break;  // end of the reply
            StreamEvent event = std::move(**received);
            if (auto* delta = std::get_if<quarle_types::event::TextDelta>(&event)) {
                content_received = true;
                {
                    AgentEvent reported = event::TextDelta{delta->text};
                    co_await s.report(std::move(reported));
                }
            } else if (auto* thinking = std::get_if<quarle_types::event::ThinkingDelta>(&event)) {
                content_received = true;
                {
                    AgentEvent reported = event::ThinkingDelta{thinking->thinking};
                    co_await s.report(std::move(reported));
                }
            } else if (auto* error = std::get_if<quarle_types::event::Error>(&event)) {
                if (content_received || stream_retries >= kMaxStreamRetries ||
                    !stream_status_is_retryable(error->message))
                    co_return mivo::fail(QuarleError::provider(error->message));
                std::uint32_t n = ++stream_retries;
                auto base = limits.retry_base * (1 << (n - 1));
                pause = base + jitter(base);
                {
                    AgentEvent reported = event::Status{fmt::format("Provider busy. Retrying in {:.1f}s... ({}/{})", seconds(*pause), n, kMaxStreamRetries)};
                    co_await s.report(std::move(reported), Route::QueueOnly);
                }
                break;
            }
            accumulator.process_event(std::move(event));
        }
        if (!pause) co_return std::move(accumulator).into_response();
        {
            CompletionStream dropped = std::move(stream);  // tells the reader task at once
        }
        if (!co_await back_off(s, *pause)) co_return mivo::fail(QuarleError::cancelled());
    }
}

}  // namespace quarle_agent::detail
