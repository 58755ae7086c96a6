/*
 * Drives whole question exchanges through AskUserSession and checks both the JSON handed back to
 * the model and the events seen on the way. The fixture keeps its own handles on the event queue,
 * the waiter and the cancellation token that it gives the session, so a test can act as the user
 * and read the events afterwards. A helper thread plays the user while block_on runs the session.
 */
#include <gtest/gtest.h>

#include <thread>

#include "agent_core/approval/ask_user_session.hpp"
#include "platform/runtime/runtime.hpp"

namespace agent_core::approval {
namespace {

using namespace std::chrono_literals;
using agent_types::AgentEvent;
using nlohmann::json;

// nlohmann reads a braced list of pairs that each start with a string as an object, and other
// lists as arrays. The extra braces around the single question make it an array of one.
json one_question() {
    return json{{"questions",
                 {{{"header", "Color"}, {"question", "Which?"}, {"options", {{{"label", "Red"}}, {{"label", "Blue"}}}}}}}};
}

struct Fixture {
    platform::runtime::Runtime rt;
    engine::EventSender events{256};
    std::shared_ptr<ApprovalWaiter> waiter = std::make_shared<ApprovalWaiter>();
    platform::runtime::CancellationToken cancel;
    Uuid run = Uuid::v4();

    // Takes everything queued without waiting and leaves the queue empty, so each call shows the
    // events since the last one. Status events get a suffix, as in meta:tool_running.
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        while (true) {
            auto ev = events.try_receive();
            if (!ev.has_value()) {
                ev.ignore();
                return out;
            }
            std::string text(ev->type());
            if (auto* meta = ev->get_if<agent_types::events::Meta>()) text += ":" + meta->status;
            if (auto* done = ev->get_if<agent_types::events::UserInputResolved>()) text += ":" + std::string(to_string(done->status));
            out.push_back(text);
        }
    }
    // Answers (or skips) once the question is pending, from another thread.
    std::thread user(std::string call, std::function<void(QuestionWaiter&)> act) {
        // Captures this, so the thread must be joined before the fixture goes away. It spins until
        // ask has registered the question; replying earlier would find no entry.
        return std::thread([this, call, act] {
            while (!waiter->questions().is_pending(run, call)) std::this_thread::yield();
            act(waiter->questions());
        });
    }
};

// The full event order of an answered exchange. The resolution is at index 2, which is why the
// other outcomes are checked with drain()[2].
const std::vector<std::string> kExchange = {"meta:awaiting_input", "user_input_required", "user_input_resolved:answered",
                                            "meta:tool_running"};

TEST(AskUserSession, AnsweredSkippedTimedOutCancelled) {
    Fixture f;
    AskUserSession session(f.run, f.events, f.waiter, f.cancel);
    auto answering = f.user("a", [&](QuestionWaiter& q) {
        EXPECT_EQ(q.answer(f.run, "a", {{"Color", {"Blue"}, "why"}}).delivery, QuestionWaiter::Delivery::Delivered);
    });
    AskResult answered = f.rt.block_on(session.ask("a", one_question()));
    answering.join();
    EXPECT_FALSE(answered.is_error);
    EXPECT_EQ(answered.value, (json{{"answers", {{{"header", "Color"}, {"selected", {"Blue"}}, {"other", "why"}}}}}));
    EXPECT_EQ(f.drain(), kExchange);

    auto skipping = f.user("s", [&](QuestionWaiter& q) { q.skip(f.run, "s"); });
    AskResult skipped = f.rt.block_on(session.ask("s", one_question()));
    skipping.join();
    EXPECT_EQ(skipped.value["skipped"], true);
    EXPECT_EQ(f.drain()[2], "user_input_resolved:skipped");

    // A second session on the same waiter and queue, with a limit short enough to run out since
    // nobody answers.
    AskUserSession quick(f.run, f.events, f.waiter, f.cancel, 1ms);
    AskResult late = f.rt.block_on(quick.ask("t", one_question()));
    EXPECT_EQ(late.value["timedOut"], true);
    EXPECT_EQ(f.drain()[2], "user_input_resolved:timed_out");
    // The exchange forgot the question: a late answer finds nothing.
    EXPECT_EQ(f.waiter->questions().answer(f.run, "t", {{"Color", {"Red"}, std::nullopt}}).delivery,
              QuestionWaiter::Delivery::NotPending);

    // Done last, because the session shares this token and later questions would end as cancelled
    // too. The question is still registered and announced before the wait notices.
    f.cancel.cancel();
    AskResult cancelled = f.rt.block_on(session.ask("c", one_question()));
    EXPECT_EQ(cancelled.value, (json{{"cancelled", true}, {"note", "The run was cancelled before the user answered."}}));
    EXPECT_EQ(f.drain()[2], "user_input_resolved:cancelled");
}

TEST(AskUserSession, ThreeQuestionsARunAndBadInputIsNotCounted) {
    Fixture f;
    AskUserSession session(f.run, f.events, f.waiter, f.cancel, 1ms);
    // An empty question list fails parsing, which happens before the counter and the events. The
    // three valid calls below therefore still fit.
    AskResult bad = f.rt.block_on(session.ask("x", json{{"questions", json::array()}}));
    EXPECT_TRUE(bad.is_error);
    EXPECT_TRUE(bad.value["error"].get<std::string>().starts_with("ask_user: "));
    EXPECT_TRUE(f.drain().empty());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f.rt.block_on(session.ask(std::to_string(i), one_question())).value["timedOut"], true);
    // Clears the events of the three exchanges so that the final check sees only what the fourth
    // call sent.
    f.drain();
    AskResult fourth = f.rt.block_on(session.ask("4", one_question()));
    EXPECT_EQ(fourth.value, (json{{"note", "No more questions this run; decide yourself."}, {"refused", true}}));
    EXPECT_FALSE(fourth.is_error);
    EXPECT_TRUE(f.drain().empty());
}

}  // namespace
}  // namespace agent_core::approval
