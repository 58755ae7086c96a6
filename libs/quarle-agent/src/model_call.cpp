// The model call of one turn: open the reply stream (retrying rate limits), then read it,
// watching for silence, retryable stream errors and cancellation.

#include <chrono>

#include <fmt/format.h>

#include "mivo/diag.hpp"
#include "platform/runtime/race.hpp"
#include "quarle_agent/verification.hpp"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "run_state.hpp"
#include "stream_watch.hpp"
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

// How one attempt at reading a reply ended.
struct AttemptEnd {
    std::optional<CompletionResponse> response;  // the reply, folded
    std::optional<QuarleError> error;            // the run ends with this
    std::optional<std::chrono::milliseconds> pause;  // another attempt after this pause
};

// Reads one reply stream to its end. Runs as a coroutine of its own whose cancellation slot
// the watch drives; a cancelled wait is read back through the watch.
boost::asio::awaitable<AttemptEnd> read_reply(RunState& s, CompletionStream& stream, std::uint32_t& stream_retries, std::shared_ptr<StreamWatch> watch) {
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    const LoopSettings& limits = s.agent.settings;
    quarle_types::StreamAccumulator accumulator;
    bool content_received = false;
    for (;;) {
        watch->begin_wait();
        auto received = co_await stream.next();
        watch->end_wait();
        if (auto why = watch->fired()) {
            received.ignore();
            if (*why == WaitEnd::Cancelled) co_return AttemptEnd{{}, QuarleError::cancelled(), {}};
            if (content_received || stream_retries >= kMaxStreamRetries)
                co_return AttemptEnd{{}, QuarleError::provider(std::string(kNoData)), {}};
            std::uint32_t n = ++stream_retries;
            {
                AgentEvent reported = event::Status{fmt::format("Provider busy. Retrying in {:.1f}s... ({}/{})",
                                                                seconds(limits.silent_retry_delay), n,
                                                                kMaxStreamRetries)};
                co_await s.report(std::move(reported), Route::QueueOnly);
            }
            co_return AttemptEnd{{}, {}, limits.silent_retry_delay};
        }
        if (!received.has_value()) co_return AttemptEnd{{}, std::move(received).error(), {}};
        if (!received->has_value()) co_return AttemptEnd{std::move(accumulator).into_response(), {}, {}};
        StreamEvent event = std::move(**received);
        if (auto* delta = std::get_if<quarle_types::event::TextDelta>(&event)) {
            content_received = true;
            AgentEvent reported = event::TextDelta{delta->text};
            co_await s.report(std::move(reported));
        } else if (auto* thinking = std::get_if<quarle_types::event::ThinkingDelta>(&event)) {
            content_received = true;
            AgentEvent reported = event::ThinkingDelta{thinking->thinking};
            co_await s.report(std::move(reported));
        } else if (auto* error = std::get_if<quarle_types::event::Error>(&event)) {
            if (content_received || stream_retries >= kMaxStreamRetries || !stream_status_is_retryable(error->message))
                co_return AttemptEnd{{}, QuarleError::provider(error->message), {}};
            std::uint32_t n = ++stream_retries;
            auto base = limits.retry_base * (1 << (n - 1));
            auto pause = base + jitter(base);
            AgentEvent reported = event::Status{
                fmt::format("Provider busy. Retrying in {:.1f}s... ({}/{})", seconds(pause), n, kMaxStreamRetries)};
            co_await s.report(std::move(reported), Route::QueueOnly);
            co_return AttemptEnd{{}, {}, pause};
        }
        accumulator.process_event(std::move(event));
    }
}

using Opened = std::variant<Result<CompletionStream>, WaitEnd>;

// Opens the reply stream unless the run is cancelled first. A provider that throws fails the
// request like any other provider error.
boost::asio::awaitable<Opened> open_stream(const quarle_types::Provider& provider,
                                           const quarle_types::CompletionRequest& request,
                                           const platform::runtime::CancellationToken& cancel) {
    std::string what;
    try {
        Opened opened = co_await watched(provider.complete(request), cancel, std::nullopt);
        co_return opened;
    } catch (const std::exception& e) {
        what = e.what();
    }
    co_return Opened(std::in_place_index<0>, mivo::fail(QuarleError::provider(what)));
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
        Opened opened = co_await open_stream(*s.agent.provider, request, cancel);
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
        {
            AgentEvent reported = event::StreamStart{model, s.turn};
            co_await s.report(std::move(reported), Route::QueueOnly);
        }

        auto ex = co_await boost::asio::this_coro::executor;
        auto watch = std::make_shared<StreamWatch>(ex, limits.silence_limit);
        watch->start(cancel);
        auto [thrown, end] = co_await boost::asio::co_spawn(
            ex, read_reply(s, stream, stream_retries, watch),
            boost::asio::bind_cancellation_slot(watch->slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
        watch->stop();
        if (thrown) {
            if (watch->fired() == WaitEnd::Cancelled || cancel.is_cancelled()) co_return mivo::fail(QuarleError::cancelled());
            co_return mivo::fail(QuarleError::provider("the reply stream failed"));
        }
        if (end.response) co_return std::move(*end.response);
        if (end.error) co_return mivo::fail(std::move(*end.error));
        {
            CompletionStream dropped = std::move(stream);  // tells the reader task at once
        }
        if (!co_await back_off(s, *end.pause)) co_return mivo::fail(QuarleError::cancelled());
    }
}

}  // namespace quarle_agent::detail
