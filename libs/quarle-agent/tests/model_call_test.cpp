// The model call: retries of failed requests, retries of failed or silent streams, and
// cancellation at every wait. Limits are shortened through LoopSettings.
#include <gtest/gtest.h>

#include "loop_fixture.hpp"

namespace quarle_agent::testing {
namespace {

// What one scripted run leaves behind. The request count is kept beside the result because a retry
// that should not have happened can still end in the expected result; only the count gives it
// away.
struct Outcome {
    Result<AgentOutput> result;
    std::size_t requests = 0;
    std::vector<std::string> statuses;  // emitted ones
};

// Plays one script per request against a fresh harness and agent, so no state carries over between
// cases. The third argument picks the cancel: none when empty, before the run at 0ms, and that
// long after the first request when positive. An empty optional is neither equal to 0ms nor
// greater than it, so both branches below are skipped.
Outcome run_scripts(std::vector<Script> scripts, LoopSettings settings = fast_settings(),
                    std::optional<std::chrono::milliseconds> cancel_in = std::nullopt) {
    auto provider = std::make_shared<ScriptedProvider>();
    for (auto& s : scripts) provider->push(std::move(s));
    Harness h;
    auto b = builder(provider);
    b.settings = settings;
    auto agent = h.build(std::move(b));
    // This is a copy, and cancelling it has to reach the agent: the 0ms case expects a cancelled
    // run with no request at all.
    auto token = agent->cancel_token;
    if (cancel_in == 0ms) token.cancel();
    // Counted from the first request, so a slow machine cannot cancel before it.
    if (cancel_in > 0ms)
        provider->on_request([&, token](std::size_t n) {
            // Only the first request arms the cancel, so retries do not arm it again. The harness
            // and the delay are captured by reference, which holds because both outlive the run
            // below.
            if (n == 1) cancel_after(h.io, token, *cancel_in);
        });
    auto result = h.run(agent, "hi");
    Outcome out{std::move(result), provider->requests().size(), {}};
    for (const auto& s : h.of<event::Status>()) out.statuses.push_back(s.text);
    return out;
}

// The parentheses matter: they choose the constructor that takes a count and a value.
std::vector<Script> repeat(const Script& s, int times) { return std::vector<Script>(times, s); }

// Takes the list by value, so the caller's scripts stay as they were and the result can be built
// inside a table row.
std::vector<Script> then(std::vector<Script> first, Script last) {
    first.push_back(std::move(last));
    return first;
}

// A script left over after the expected end is what proves that no retry took place. The 503 row
// has a good reply waiting, so a retry would turn its error into a success. For 529 the first
// request and five retries make 6, and the seventh script stays unused.
TEST(ModelCall, RetriesFailedRequestsOnlyForRateLimits) {
    const Script ok = Script::stream(reply("fine"));
    struct Case {
        const char* name;
        std::vector<Script> scripts;
        std::size_t requests;
        std::optional<std::string> error;  // display text; none: success
    };
    const Case cases[] = {
        {"rate limited twice", then(repeat(Script::fail(QuarleError::rate_limited()), 2), ok), 3, std::nullopt},
        {"429 then ok", {Script::fail(QuarleError::provider_status(429, "slow")), ok}, 2, std::nullopt},
        {"503 is not retried", {Script::fail(QuarleError::provider_status(503, "busy")), ok}, 1,
         "Provider error 503: busy"},
        {"auth error is not retried", {Script::fail(QuarleError::authentication("bad key"))}, 1,
         "Authentication error: bad key"},
        {"a provider that throws", {Script::throwing(), ok}, 1, "Provider error: socket exploded"},
        {"sixth 529 ends the run", repeat(Script::fail(QuarleError::provider_status(529, "overloaded")), 7), 6,
         "Provider error 529: overloaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out = run_scripts(c.scripts);
        EXPECT_EQ(out.requests, c.requests);
        // This must be an ASSERT, since reading the error of a successful result below would be
        // invalid. It leaves the whole test, so later rows do not run after a mismatch.
        ASSERT_EQ(out.result.has_value(), !c.error.has_value());
        if (c.error) {
            EXPECT_EQ(out.result.error().display(), *c.error);
        }
    }
    // Run again outside the table to look at the status texts: one per retry, numbered against the
    // limit of five. The shortened back-off prints as 0.0s.
    Outcome two = run_scripts(then(repeat(Script::fail(QuarleError::rate_limited()), 2), ok));
    EXPECT_TRUE(two.result.has_value());
    EXPECT_EQ(two.statuses, (std::vector<std::string>{"Retrying in 0.0s (1/5)", "Retrying in 0.0s (2/5)"}));
}

// A stream that breaks gets three retries, not the five of a failed request, and only while no
// content has arrived. The start event and pings do not count as content, but a single text delta
// does, and from then on any failure is final.
TEST(ModelCall, RetriesStreamsThatFailOrStaySilentBeforeAnyContent) {
    const Script ok = Script::stream(reply("fine"));
    const Script busy = Script::stream({ev::MessageStart{"m", "x"}, ev::Error{"HTTP 503: busy"}});
    const Script silent = Script::stream({ev::MessageStart{"m", "x"}, ev::Ping{}}, /*stall=*/true);
    // The expected text says 120 seconds although this test lowers the limit to 100 ms, so the
    // number does not follow the setting.
    const std::string no_data = "Provider error: The model stopped responding (no data for 120 seconds). Try again.";
    struct Case {
        const char* name;
        std::vector<Script> scripts;
        std::size_t requests;
        std::optional<std::string> error;
    };
    // The last row shows that both kinds of failure draw on one budget: busy, silent and busy use
    // up the three retries, the fourth request is silent, and its error is reported. With a budget
    // for each kind the run would have reached the good reply in fifth place.
    const Case cases[] = {
        {"busy three times", then(repeat(busy, 3), ok), 4, std::nullopt},
        {"busy a fourth time", repeat(busy, 5), 4, "Provider error: HTTP 503: busy"},
        {"status not retried", {Script::stream({ev::Error{"HTTP 400: bad request"}}), ok}, 1,
         "Provider error: HTTP 400: bad request"},
        {"error after text", {Script::stream({ev::TextDelta{0, "par"}, ev::Error{"HTTP 503: busy"}}), ok}, 1,
         "Provider error: HTTP 503: busy"},
        {"silent three times", then(repeat(silent, 3), ok), 4, std::nullopt},
        {"silent a fourth time", repeat(silent, 5), 4, no_data},
        {"silent after text", {Script::stream({ev::TextDelta{0, "par"}}, true), ok}, 1, no_data},
        {"silence and errors share three retries", {busy, silent, busy, silent, ok}, 4, no_data},
    };
    LoopSettings settings = fast_settings();
    // Every silent script has to be waited out in real time, four of them in the longest rows, so
    // the limit sets how long this test takes.
    settings.silence_limit = 100ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out = run_scripts(c.scripts, settings);
        EXPECT_EQ(out.requests, c.requests);
        ASSERT_EQ(out.result.has_value(), !c.error.has_value());
        if (c.error) {
            EXPECT_EQ(out.result.error().display(), *c.error);
        }
    }
}

// A stream whose bytes keep coming without ever completing an event is not silent: it is too
// slow, and the run's error says so.
TEST(ModelCall, AReplyThatTricklesIsNamedTooSlowNotSilent) {
    LoopSettings settings = fast_settings();
    settings.silence_limit = 1s;
    // The text delta comes first so that the failure falls after content and is not retried; one
    // script is therefore enough.
    Script trickling = Script::stream({ev::TextDelta{0, "par"}}, /*stall=*/true);
    trickling.trickle = 10ms;  // a byte far more often than the limit: never a silent second
    Outcome slow = run_scripts({trickling}, settings);
    ASSERT_FALSE(slow.result.has_value());
    EXPECT_EQ(slow.result.error().display(),
              "Provider error: The model's reply came too slowly: data kept arriving, but not one complete event in 1 "
              "second. Try again.");
    // The same events and stall without the trickle: arriving bytes alone decide which of the two
    // errors is given.
    Outcome silent = run_scripts({Script::stream({ev::TextDelta{0, "par"}}, true)}, settings);
    ASSERT_FALSE(silent.result.has_value());
    EXPECT_EQ(silent.result.error().display(),
              "Provider error: The model stopped responding (no data for 120 seconds). Try again.");
}

TEST(ModelCall, SilenceIsMeasuredPerWaitNotPerReply) {
    LoopSettings settings = fast_settings();
    settings.silence_limit = 200ms;
    std::vector<StreamEvent> events{ev::MessageStart{"m", "x"}};
    // Twelve pings 20 ms apart take about 240 ms, already past the 200 ms limit. A timer that was
    // not restarted at each event would end this run.
    for (int i = 0; i < 12; ++i) events.push_back(ev::Ping{});
    for (auto& e : reply("late but steady")) events.push_back(e);
    Script steady = Script::stream(events);
    steady.gap = 20ms;  // the reply takes about 400 ms, no wait much longer than 20 ms
    Outcome out = run_scripts({steady}, settings);
    // The streamed message is evaluated only when the assertion fails, so the error is not read
    // from a successful result.
    ASSERT_TRUE(out.result.has_value()) << out.result.error().display();
    EXPECT_EQ(out.result->text(), "late but steady");
    EXPECT_EQ(out.requests, 1u);
}

// A cancel ends the run at once wherever the call waits, and no further request goes out.
TEST(ModelCall, CancelEndsEveryWaitAtOnce) {
    // Each wait is raised to a minute, so a cancel that failed to cut one short would break the 30
    // s bound below. That bound is still wide enough for a slow machine.
    LoopSettings slow = fast_settings();
    slow.retry_base = 60s;
    slow.open_retry_cap = 60s;
    slow.silence_limit = 60s;
    Script hang_open = Script::stream(reply("late"));
    hang_open.open_delay = 60s;
    struct Case {
        const char* name;
        std::vector<Script> scripts;
        std::chrono::milliseconds cancel_in;
        std::size_t requests;
    };
    // Where a second script follows, a request sent after the cancel would be answered and
    // counted, so the count would show it.
    const Case cases[] = {
        {"before the first turn", {Script::stream(reply("x"))}, 0ms, 0},
        {"while the request opens", {hang_open, Script::stream(reply("x"))}, 20ms, 1},
        {"in the back-off after a rate limit",
         {Script::fail(QuarleError::rate_limited()), Script::stream(reply("x"))}, 20ms, 1},
        {"in the back-off after a busy stream",
         {Script::stream({ev::Error{"HTTP 529: overloaded"}}), Script::stream(reply("x"))}, 20ms, 1},
        {"in the stream wait", {Script::stream({ev::TextDelta{0, "a"}}, true)}, 20ms, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = std::chrono::steady_clock::now();
        Outcome out = run_scripts(c.scripts, slow, c.cancel_in);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // not the minute-long wait
        ASSERT_FALSE(out.result.has_value());
        EXPECT_EQ(out.result.error().kind, QuarleError::Kind::Cancelled);
        EXPECT_EQ(out.requests, c.requests);
    }
}

}  // namespace
}  // namespace quarle_agent::testing
