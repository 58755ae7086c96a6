/*
 * Checks the approval and question waiters directly, without a session around them. The tests
 * register a key, then resolve, answer, skip, forget or abandon it, and look both at what the
 * waiting side receives and at what a later call on the same key reports. Waits run to completion
 * on a local runtime through block_on. Where a wait should end for another reason, the limit is
 * one hour, so a timeout cannot pass for the expected result.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent_core/approval/approval_waiter.hpp"
#include "platform/runtime/runtime.hpp"

namespace agent_core::approval {
namespace {

using namespace std::chrono_literals;
using agent_types::AnswerPayload;
using agent_types::UserQuestion;

// Shared by the tests; since each builds its own waiter, entries under this id do not meet across
// tests.
const Uuid kRun = Uuid::v4();

// Covers both ways to be denied, the session scope, and the fallback to a single approval for a
// missing or unknown scope.
TEST(ApprovalOutcome, RunApproveMapping) {
    EXPECT_EQ(approval_outcome_for(false, std::nullopt), ApprovalOutcome::Denied);
    EXPECT_EQ(approval_outcome_for(false, "allow_session"), ApprovalOutcome::Denied);
    EXPECT_EQ(approval_outcome_for(true, "allow_session"), ApprovalOutcome::ApprovedForSession);
    EXPECT_EQ(approval_outcome_for(true, "denied"), ApprovalOutcome::Denied);
    EXPECT_EQ(approval_outcome_for(true, std::nullopt), ApprovalOutcome::Approved);
    EXPECT_EQ(approval_outcome_for(true, "anything"), ApprovalOutcome::Approved);
}

TEST(ApprovalWaiter, ResolveDeliversOnceAndReRegisteringClosesTheOlderWait) {
    platform::runtime::Runtime rt;
    ApprovalWaiter waiter;
    auto first = waiter.register_approval(kRun, "call");
    // Same key as the first, so the first sender is dropped here. The wait on it below then ends
    // at once as Closed.
    auto second = waiter.register_approval(kRun, "call");
    platform::runtime::CancellationToken token;
    EXPECT_EQ(rt.block_on(waiter.wait(std::move(first), token, 1h)), ApprovalWaitEnd::Closed);
    EXPECT_TRUE(waiter.resolve(kRun, "call", ApprovalOutcome::ApprovedForSession));
    EXPECT_EQ(rt.block_on(waiter.wait(std::move(second), token, 1h)), ApprovalWaitEnd::ApprovedForSession);
    // The resolve above removed the entry, so a second decision has no target.
    EXPECT_FALSE(waiter.resolve(kRun, "call", ApprovalOutcome::Approved));
    // The run id is part of the key: the same call id under another run does not match.
    EXPECT_FALSE(waiter.resolve(Uuid::v4(), "call", ApprovalOutcome::Approved));
}

TEST(ApprovalWaiter, AWaiterThatGivesUpLeavesNothingToResolve) {
    platform::runtime::Runtime rt;
    ApprovalWaiter waiter;
    platform::runtime::CancellationToken live;
    // Nobody resolves this one, so the 1 ms limit ends it. The check after it shows that wait
    // withdrew the entry by itself.
    EXPECT_EQ(rt.block_on(waiter.wait(waiter.register_approval(kRun, "late"), live, 1ms)), ApprovalWaitEnd::TimedOut);
    EXPECT_FALSE(waiter.resolve(kRun, "late", ApprovalOutcome::Approved));

    platform::runtime::CancellationToken cancelled;
    // Cancelled before the wait begins. The registration still goes in first, so the wait has to
    // take it out again.
    cancelled.cancel();
    EXPECT_EQ(rt.block_on(waiter.wait(waiter.register_approval(kRun, "stop"), cancelled, 1h)), ApprovalWaitEnd::Cancelled);
    EXPECT_FALSE(waiter.resolve(kRun, "stop", ApprovalOutcome::Approved));

    // A stale give-up does not take away a newer registration of the same key.
    auto old = waiter.register_approval(kRun, "again");
    auto fresh = waiter.register_approval(kRun, "again");
    // The old ticket no longer matches the entry, so this leaves the newer registration alone, and
    // the resolve below still reaches it.
    waiter.withdraw(old);
    EXPECT_TRUE(waiter.resolve(kRun, "again", ApprovalOutcome::Denied));
    EXPECT_EQ(rt.block_on(waiter.wait(std::move(fresh), live, 1h)), ApprovalWaitEnd::Denied);
}

TEST(ApprovalWaiter, ResolveFromAnotherThreadWakesTheWait) {
    platform::runtime::Runtime rt;
    ApprovalWaiter waiter;
    auto pending = waiter.register_approval(kRun, "x");
    // The decision may be sent before or after the main thread starts to wait. Both orders must
    // give Approved, because the channel holds a value sent early.
    std::thread user([&] {
        while (!waiter.resolve(kRun, "x", ApprovalOutcome::Approved)) std::this_thread::yield();
    });
    platform::runtime::CancellationToken token;
    EXPECT_EQ(rt.block_on(waiter.wait(std::move(pending), token, 1h)), ApprovalWaitEnd::Approved);
    user.join();
}

// The answers in these tests are checked against these two options, so Blue is accepted and Green
// is not.
std::vector<UserQuestion> one_question() {
    return {UserQuestion{"Color", "Which color?", {{"Red", std::nullopt, false}, {"Blue", std::nullopt, false}}, false}};
}

// What a window that hides asks: does anything wait for the user now.
TEST(ApprovalWaiter, AnyWaitingCoversApprovalsAndQuestions) {
    ApprovalWaiter waiter;
    EXPECT_FALSE(waiter.any_waiting());
    // any_waiting looks at the table, not at the receiver, so it turns false on resolve although
    // this wait is never run.
    auto approval = waiter.register_approval(kRun, "a");
    EXPECT_TRUE(waiter.any_waiting());
    EXPECT_TRUE(waiter.resolve(kRun, "a", ApprovalOutcome::Approved));
    EXPECT_FALSE(waiter.any_waiting());
    auto question = waiter.questions().register_question(kRun, "q", one_question());
    EXPECT_TRUE(waiter.any_waiting());
    // Removes the question without a reply, which must also end the waiting state.
    waiter.questions().forget(kRun, "q");
    EXPECT_FALSE(waiter.any_waiting());
}

TEST(QuestionWaiter, InvalidAnswerKeepsTheQuestionPending) {
    platform::runtime::Runtime rt;
    QuestionWaiter waiter;
    auto receiver = waiter.register_question(kRun, "q", one_question());
    EXPECT_TRUE(waiter.is_pending(kRun, "q"));
    // Green is not among the options. The reply carries a message for the user and the entry
    // stays, so the second try with Blue can succeed.
    auto bad = waiter.answer(kRun, "q", {AnswerPayload{"Color", {"Green"}, std::nullopt}});
    EXPECT_EQ(bad.delivery, QuestionWaiter::Delivery::Invalid);
    EXPECT_FALSE(bad.message.empty());
    EXPECT_TRUE(waiter.is_pending(kRun, "q"));
    auto good = waiter.answer(kRun, "q", {AnswerPayload{"Color", {"Blue"}, std::nullopt}});
    EXPECT_EQ(good.delivery, QuestionWaiter::Delivery::Delivered);
    // The answer was sent before this receive began; the channel kept it.
    auto got = rt.block_on(receiver.receive());
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->skipped);
    EXPECT_EQ(got->answers.front().selected, std::vector<std::string>{"Blue"});
    // The lookup comes before validation, so even an empty answer list gives NotPending here and
    // not Invalid.
    EXPECT_EQ(waiter.answer(kRun, "q", {}).delivery, QuestionWaiter::Delivery::NotPending);
}

TEST(QuestionWaiter, SkipForgetAndReplacement) {
    platform::runtime::Runtime rt;
    QuestionWaiter waiter;
    auto skipped = waiter.register_question(kRun, "s", one_question());
    // A skip is a real delivery: the receiver gets a value with skipped set, not a closed channel.
    EXPECT_EQ(waiter.skip(kRun, "s"), QuestionWaiter::Delivery::Delivered);
    auto got = rt.block_on(skipped.receive());
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->skipped);
    EXPECT_EQ(waiter.skip(kRun, "s"), QuestionWaiter::Delivery::NotPending);

    auto older = waiter.register_question(kRun, "r", one_question());
    auto newer = waiter.register_question(kRun, "r", one_question());
    EXPECT_FALSE(rt.block_on(older.receive()).has_value());  // closed without a value
    // Forgetting drops the sender, so the newer receiver also ends without a value.
    waiter.forget(kRun, "r");
    EXPECT_FALSE(waiter.is_pending(kRun, "r"));
    EXPECT_FALSE(rt.block_on(newer.receive()).has_value());

    auto gone = waiter.register_question(kRun, "g", one_question());
    { auto dropped = std::move(gone); }
    // The receiver was moved into the inner scope and destroyed there. The entry is still in the
    // table, but sending to it fails, which skip reports as NotPending.
    EXPECT_EQ(waiter.skip(kRun, "g"), QuestionWaiter::Delivery::NotPending);
}

}  // namespace
}  // namespace agent_core::approval
