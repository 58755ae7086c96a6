// The model call of one turn: open the reply stream (retrying rate limits), then read it,
// watching for silence, retryable stream errors and cancellation.

#include <chrono>
#include <map>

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

bool cancelled(const boost::asio::cancellation_state& coroutine) {
    return platform::runtime::detail::coroutine_cancelled(coroutine);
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
    std::string notice;                              // the retry notice for the queue
};

// The words of a stream that gave no event for the silence limit while its bytes kept coming:
// it did not stop, it came too slowly to be of use.
std::string too_slow(const LoopSettings& limits) {
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(limits.silence_limit).count();
    return fmt::format("The model's reply came too slowly: data kept arriving, but not one complete event in {} {}. Try "
                       "again.",
                       limit, limit == 1 ? "second" : "seconds");
}

// The attempt was given up by the watch: the run was cancelled, or the stream fell silent
// (`trickled`: some bytes came in the silence, never a whole event).
AttemptEnd given_up(const LoopSettings& limits, WaitEnd why, bool content_received, bool trickled,
                    std::uint32_t& stream_retries) {
    if (why == WaitEnd::Cancelled) return {{}, QuarleError::cancelled(), {}, {}};
    if (content_received || stream_retries >= kMaxStreamRetries)
        return {{}, QuarleError::provider(trickled ? too_slow(limits) : std::string(kNoData)), {}, {}};
    std::uint32_t n = ++stream_retries;
    return {{}, {}, limits.silent_retry_delay,
            fmt::format("Provider busy. Retrying in {:.1f}s... ({}/{})", seconds(limits.silent_retry_delay), n,
                        kMaxStreamRetries)};
}

// Reads one reply stream to its end. Runs as a coroutine of its own whose cancellation slot
// the watch drives; why a wait was cancelled is read back from the watch, which is also asked
// before every wait (a cancel that came while nothing was bound to the slot).
boost::asio::awaitable<AttemptEnd> read_reply(RunState& s, CompletionStream& stream, std::uint32_t& stream_retries,
                                              std::shared_ptr<StreamWatch> watch) {
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    const LoopSettings& limits = s.agent.settings;
    quarle_types::StreamAccumulator accumulator;
    // The tool calls being written, by block index: their id, name and arguments so far.
    struct Writing {
        std::string id, name, input;
    };
    std::map<std::size_t, Writing> writing;
    bool content_received = false;
    std::uint64_t bytes_at_wait = stream.bytes_received();  // the body read when the last wait began
    auto trickled = [&] { return stream.bytes_received() > bytes_at_wait; };
    for (;;) {
        if (auto why = watch->fired()) co_return given_up(limits, *why, content_received, trickled(), stream_retries);
        // An event already queued is taken without a wait (nor the watch's clock reads); a
        // cancelled coroutine still waits, which fails as before.
        std::optional<quarle_types::Result<std::optional<StreamEvent>>> ready;
        if (!cancelled(co_await boost::asio::this_coro::cancellation_state)) ready = stream.try_next();
        if (!ready) {
            bytes_at_wait = stream.bytes_received();
            watch->begin_wait();
            auto waited = co_await stream.next();
            watch->end_wait();
            if (auto why = watch->fired()) {
                waited.ignore();
                co_return given_up(limits, *why, content_received, trickled(), stream_retries);
            }
            ready.emplace(std::move(waited));
        }
        auto& received = *ready;
        if (!received.has_value()) co_return AttemptEnd{{}, std::move(received).error(), {}, {}};
        if (!received->has_value()) co_return AttemptEnd{std::move(accumulator).into_response(), {}, {}, {}};
        StreamEvent event = std::move(**received);
        std::optional<AgentEvent> reported;
        if (auto* delta = std::get_if<quarle_types::event::TextDelta>(&event)) {
            content_received = true;
            reported.emplace(std::in_place_type<event::TextDelta>, delta->text);
        } else if (auto* thinking = std::get_if<quarle_types::event::ThinkingDelta>(&event)) {
            content_received = true;
            reported.emplace(std::in_place_type<event::ThinkingDelta>, thinking->thinking);
        } else if (auto* block = std::get_if<quarle_types::event::ContentBlockStart>(&event);
                   block && block->block_type == "tool_use" && block->id) {
            content_received = true;
            reported.emplace(std::in_place_type<event::ToolUseStart>, *block->id, block->name.value_or(""));
            writing[block->index] = Writing{*block->id, block->name.value_or(""), {}};
        } else if (auto* input = std::get_if<quarle_types::event::InputJsonDelta>(&event)) {
            if (auto it = writing.find(input->index); it != writing.end()) it->second.input += input->partial_json;
        } else if (auto* stop = std::get_if<quarle_types::event::ContentBlockStop>(&event)) {
            if (auto it = writing.find(stop->index); it != writing.end()) {
                nlohmann::json whole = nlohmann::json::parse(it->second.input, nullptr, false);
                if (whole.is_object())
                    reported.emplace(std::in_place_type<event::ToolUseReady>, std::move(it->second.id),
                                     std::move(it->second.name), std::move(whole));
                writing.erase(it);
            }
        } else if (auto* error = std::get_if<quarle_types::event::Error>(&event)) {
            if (content_received || stream_retries >= kMaxStreamRetries || !stream_status_is_retryable(error->message))
                co_return AttemptEnd{{}, QuarleError::provider(error->message), {}, {}};
            std::uint32_t n = ++stream_retries;
            auto base = limits.retry_base * (1 << (n - 1));
            auto pause = base + jitter(base);
            co_return AttemptEnd{
                {}, {}, pause,
                fmt::format("Provider busy. Retrying in {:.1f}s... ({}/{})", seconds(pause), n, kMaxStreamRetries)};
        }
        if (reported) {
            // Without a coroutine unless the run's queue is full.
            bool now_cancelled = cancelled(co_await boost::asio::this_coro::cancellation_state);
            if (!s.report_now(*reported, Route::QueueAndEmit, now_cancelled)) co_await s.report(std::move(*reported));
        }
        accumulator.process_event(std::move(event));
    }
}

std::string exception_text(std::exception_ptr thrown) {
    if (!thrown) return "the provider gave no answer";
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "the provider failed";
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
        // One watch serves the attempt: it cancels the opening and the reading when the run is
        // cancelled, and the reading's waits when the stream falls silent.
        auto ex = co_await boost::asio::this_coro::executor;
        auto watch = std::make_shared<StreamWatch>(ex, limits.silence_limit);
        watch->start(cancel);
        auto [open_thrown, opened] = co_await boost::asio::co_spawn(
            ex, held(s.agent.provider->complete(request)),
            boost::asio::bind_cancellation_slot(watch->slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
        if (watch->fired() || cancel.is_cancelled()) {
            watch->stop();
            opened.ignore();
            co_return mivo::fail(QuarleError::cancelled());
        }
        if (open_thrown || !opened.value) {
            watch->stop();
            co_return mivo::fail(QuarleError::provider(exception_text(open_thrown)));
        }
        Result<CompletionStream> stream_result = std::move(*opened.value);
        if (!stream_result.has_value()) {
            watch->stop();
            QuarleError error = std::move(stream_result).error();
            if (!open_error_is_retryable(error) || open_retries >= kMaxOpenRetries) co_return mivo::fail(std::move(error));
            std::uint32_t n = ++open_retries;
            auto base = n == 1 ? limits.retry_base : std::min(limits.retry_base * (1 << (n - 1)), limits.open_retry_cap);
            auto delay = base + jitter(base);
            mivo::diag("quarle-agent", "Provider error (retryable, attempt {}/{}): {}. Retrying in {}ms...", n,
                       kMaxOpenRetries, error.display(), delay.count());
            {
                AgentEvent reported = event::Status{
                    fmt::format("Rate limited. Retrying in {:.1f}s... ({}/{})", seconds(delay), n, kMaxOpenRetries)};
                co_await s.report(std::move(reported), Route::QueueOnly);
            }
            {
                AgentEvent reported =
                    event::Status{fmt::format("Retrying in {:.1f}s ({}/{})", seconds(delay), n, kMaxOpenRetries)};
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
        {
            // Reported here: the reader's own sends may have been cancelled with it.
            AgentEvent reported = event::Status{std::move(end.notice)};
            co_await s.report(std::move(reported), Route::QueueOnly);
        }
        if (!co_await back_off(s, *end.pause)) co_return mivo::fail(QuarleError::cancelled());
    }
}

}  // namespace quarle_agent::detail
