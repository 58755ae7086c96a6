/*
 * Exercises the event stream between a provider's writing task and its reader, along with the
 * folding of that stream into one response, typed option reads and error texts. ScriptedProvider
 * stands in for a real provider: complete opens a stream, hands the sender to a detached task and
 * returns the receiving end. The run helper drives such coroutines on a private io_context, so no
 * test needs a thread or a network. The stream tests use CompletionStream::open directly to
 * control capacity, order and the moment either end goes away.
 */
#include "quarle_types/provider.hpp"

#include <atomic>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

namespace quarle_types {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace event;

// Runs the coroutine made by body to its end on the calling thread and returns its value, or
// rethrows its exception from future.get. T can't be deduced, so the caller names it. body is held
// by reference: a lambda coroutine reads its captures from the closure, which has to live until
// run returns.
template <class T, class F>
T run(F&& body) {
    asio::io_context io;
    auto future = asio::co_spawn(io, body(), asio::use_future);
    io.run();
    return future.get();
}

// Plays a fixed list of events from a detached task, like a provider's reader task.
class ScriptedProvider final : public Provider {
public:
    explicit ScriptedProvider(std::vector<StreamEvent> events) : events_(std::move(events)) {}
    std::string name() const override { return "scripted"; }
    std::uint32_t context_window(std::string_view) const override { return 1000; }
    ProviderCapabilities capabilities() const override { return {}; }
    asio::awaitable<Result<CompletionStream>> complete(CompletionRequest) const override {
        // A small pipe: the sender goes to the playing task, the stream to the caller. When play
        // ends, its sender is destroyed, and that closes the stream.
        auto [stream, sender] = CompletionStream::open();
        // play takes both arguments by value, so they live in its own frame and outlast this
        // coroutine. events_ is copied, so a second call plays the full list again.
        asio::co_spawn(co_await asio::this_coro::executor, play(std::move(sender), events_), asio::detached);
        // The explicit move is needed because a structured binding is not moved implicitly on
        // return.
        co_return std::move(stream);
    }

private:
    static asio::awaitable<void> play(StreamSender sender, std::vector<StreamEvent> events) {
        // A false from send means that the receiver is gone, so the remaining events are not
        // played.
        for (auto& e : events)
            if (!co_await sender.send(std::move(e)))
                co_return;
    }
    std::vector<StreamEvent> events_;
};

TEST(Provider, CompleteBlockingFoldsOrFailsOnTheFirstError) {
    // A stream that closes without a single event is a success: an empty text reply that ends with
    // EndTurn.
    ScriptedProvider empty({});
    auto none = run<Result<CompletionResponse>>([&] { return empty.complete_blocking({}); });
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->message.content.is_text());
    EXPECT_EQ(none->message.content.text(), "");
    EXPECT_EQ(none->stop_reason, StopReason::EndTurn);

    // An error event fails the whole call. The partial text before it is not returned, and the
    // event's message becomes the text of a Provider error.
    ScriptedProvider failing({MessageStart{"", ""}, TextDelta{0, "partial"}, event::Error{"HTTP 529: overloaded"},
                              TextDelta{0, "later"}});
    auto failed = run<Result<CompletionResponse>>([&] { return failing.complete_blocking({}); });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, QuarleError::Kind::Provider);
    EXPECT_EQ(failed.error().display(), "Provider error: HTTP 529: overloaded");
}

TEST(Provider, CountTokensFloorsOnceOverAllMessages) {
    ScriptedProvider p({});
    // The texts have 5 and 6 characters, 11 together, and the count comes out as 2.
    auto n = run<std::uint64_t>([&] { return p.count_tokens({Message::user("12345"), Message::user("123456")}); });
    EXPECT_EQ(n, 2u);
}

TEST(CompletionStream, DroppingTheReceiverRunsTheHookAndFailsSends) {
    auto [stream, sender] = CompletionStream::open(2);
    std::atomic<int> aborted = 0;
    sender.on_receiver_gone([&] { ++aborted; });
    bool sent_after = true;
    // The closure takes over both ends. The stream sits behind a shared_ptr so that the body can
    // destroy it at a chosen point with reset, and the lambda is mutable so that the sender can be
    // moved out of its capture.
    run<int>([&, s = std::move(sender), st = std::make_shared<CompletionStream>(std::move(stream))]() mutable -> asio::awaitable<int> {
        StreamSender local = std::move(s);
        StreamEvent ping = Ping{};
        bool first = co_await local.send(ping);
        EXPECT_TRUE(first);
        // Only one of the two places is taken by now, so the failure of the next send comes from
        // the missing reader and not from a full queue.
        st.reset();  // the reader goes away
        sent_after = co_await local.send(ping);
        co_return 0;
    });
    // The hook runs once for the loss of the receiver; the failed send after it does not run it
    // again.
    EXPECT_EQ(aborted.load(), 1);
    EXPECT_FALSE(sent_after);

    // A hook set after the receiver went runs at once.
    auto [stream2, sender2] = CompletionStream::open();
    { CompletionStream gone = std::move(stream2); }
    // No io_context is running here, so late can only reach 1 if on_receiver_gone calls the hook
    // itself before it returns.
    int late = 0;
    sender2.on_receiver_gone([&] { ++late; });
    EXPECT_EQ(late, 1);
}

// try_send queues in order with send; a full queue or a receiver that is gone leaves the event
// untouched for the waiting send.
TEST(CompletionStream, TrySendQueuesWhenThereIsRoomAndKeepsTheEventOtherwise) {
    // With room for two events, the third try_send has to fail. No io_context is needed up to this
    // point, since try_send does not wait.
    auto [stream, sender] = CompletionStream::open(2);
    StreamEvent first = TextDelta{0, "first"}, second = TextDelta{0, "second"}, third = TextDelta{0, "third"};
    EXPECT_TRUE(sender.try_send(first));
    EXPECT_TRUE(sender.try_send(second));
    EXPECT_FALSE(sender.try_send(third));  // full
    EXPECT_EQ(std::get<TextDelta>(third).text, "third");
    std::vector<std::string> texts;
    run<int>([&]() -> asio::awaitable<int> {
        // next gives a Result around an optional: the Result carries a failure, and an empty
        // optional means the end of the stream. Hence the two checks and the double dereference.
        auto one = co_await stream.next();
        EXPECT_TRUE(one.has_value() && one->has_value());
        if (one.has_value() && one->has_value()) texts.push_back(std::get<TextDelta>(**one).text);
        // Taking one event has freed one place, so the very object that was refused before is now
        // accepted.
        EXPECT_TRUE(sender.try_send(third));
        // Exactly two events are left. The sender is still open, so one more next would wait
        // instead of reporting the end.
        for (int i = 0; i < 2; ++i) {
            auto next = co_await stream.next();
            EXPECT_TRUE(next.has_value() && next->has_value());
            if (next.has_value() && next->has_value()) texts.push_back(std::get<TextDelta>(**next).text);
        }
        co_return 0;
    });
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third"}));

    { CompletionStream gone = std::move(stream); }
    // The queue has been drained, so this refusal is due to the missing receiver alone.
    StreamEvent late = TextDelta{0, "late"};
    EXPECT_FALSE(sender.try_send(late));
    EXPECT_EQ(std::get<TextDelta>(late).text, "late");
}

TEST(CompletionStream, TryNextTakesWhatIsQueuedInTurnWithNextAndSeesTheEnd) {
    auto [stream, sender] = CompletionStream::open(4);
    EXPECT_FALSE(stream.try_next().has_value());  // nothing queued: a reader waits with next()
    for (const char* text : {"a", "b", "c"}) {
        StreamEvent e = TextDelta{0, text};
        ASSERT_TRUE(sender.try_send(e));
    }
    auto text_of = [](Result<std::optional<StreamEvent>>& got) -> std::string {
        if (!got.has_value() || !got->has_value()) return "<none>";
        return std::get<TextDelta>(**got).text;
    };
    std::vector<std::string> texts;
    // try_next adds a third layer. An empty outer optional means that nothing is queued yet, the
    // Result inside carries a failure, and an empty inner optional is the end of the stream.
    auto first = stream.try_next();
    ASSERT_TRUE(first.has_value());
    texts.push_back(text_of(*first));
    run<int>([&]() -> asio::awaitable<int> {
        auto second = co_await stream.next();
        texts.push_back(text_of(second));
        co_return 0;
    });
    { StreamSender closed = std::move(sender); }
    // What was queued before the close still comes out, then the end, every time it is asked.
    auto third = stream.try_next();
    ASSERT_TRUE(third.has_value());
    texts.push_back(text_of(*third));
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c"}));
    for (int i = 0; i < 2; ++i) {
        auto end = stream.try_next();
        ASSERT_TRUE(end.has_value());
        ASSERT_TRUE(end->has_value());
        EXPECT_FALSE(end->value().has_value());
    }
    // After the move the old object has to report the end, not "nothing queued"; a reader polling
    // it would otherwise wait for events that can't come.
    CompletionStream moved = std::move(stream);
    auto none = stream.try_next();  // NOLINT(bugprone-use-after-move): a moved-from stream is at its end
    ASSERT_TRUE(none.has_value() && none->has_value());
    EXPECT_FALSE(none->value().has_value());
}

TEST(ProviderOptions, TypedReads) {
    struct Case {
        const char* name;
        json value;
        std::optional<std::uint32_t> u32;
        std::optional<std::int32_t> i32;
        std::optional<std::string> text;
    };
    // Reads are strict: a string of digits is not parsed, a fraction is not cut down and a number
    // is not turned into text. The last rows sit just outside the ranges: 2^32 is one more than
    // the largest uint32, and -2147483649 is one less than the smallest int32.
    const Case cases[] = {
        {"integer", json(2048), 2048u, 2048, std::nullopt},
        {"digits as a string", json("2048"), std::nullopt, std::nullopt, "2048"},
        {"fraction", json(2048.5), std::nullopt, std::nullopt, std::nullopt},
        {"negative", json(-1), std::nullopt, -1, std::nullopt},
        {"past 32 bits", json(std::uint64_t(1) << 32), std::nullopt, std::nullopt, std::nullopt},
        {"below i32", json(std::int64_t(-2147483649LL)), std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProviderOptions o;
        o.set("k", c.value);
        EXPECT_EQ(o.get<std::uint32_t>("k"), c.u32);
        EXPECT_EQ(o.get<std::int32_t>("k"), c.i32);
        EXPECT_EQ(o.get<std::string>("k"), c.text);
    }
    ProviderOptions o;
    // Setting a key again replaces its value, so 9 is read back and not 7.
    o.set("k", std::uint32_t(7));
    o.set("k", std::uint32_t(9));
    EXPECT_EQ(o.get<std::uint32_t>("k"), 9u);
    EXPECT_FALSE(o.get<std::uint32_t>("missing"));
}

TEST(QuarleError, DisplayTexts) {
    // With a status the number stands before the colon, unlike the plain provider error in the
    // blocking test above. The text of other gets no prefix.
    EXPECT_EQ(QuarleError::provider_status(503, "busy").display(), "Provider error 503: busy");
    EXPECT_EQ(QuarleError::context_overflow(250000, 200000).display(), "Context overflow: 250000/200000 tokens");
    EXPECT_EQ(QuarleError::rate_limited().display(), "Rate limit exceeded");
    EXPECT_EQ(QuarleError::http("bad URL").display(), "HTTP error: bad URL");
    EXPECT_EQ(QuarleError::other("plain").display(), "plain");
    EXPECT_EQ(QuarleError::configuration("x").display(), "Configuration error: x");
}

}  // namespace
}  // namespace quarle_types
