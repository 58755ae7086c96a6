/*
 * Runs one question exchange between a tool call and the user, from the raw JSON input to the JSON
 * result. It parses the input, registers the questions with the shared waiter, announces them as
 * events, waits for a reply, a timeout or a cancellation, and then reports how it ended. The event
 * order is awaiting_input, the questions, the resolution, tool_running. Input errors and refused
 * calls return before any event is sent.
 */
#include "agent_core/approval/ask_user_session.hpp"

#include "agent_tools/ask_user.hpp"
#include "platform/runtime/race.hpp"

namespace agent_core::approval {

using agent_types::UserInputStatus;
using nlohmann::json;

AskResult AskResult::error(std::string_view message) {
    return AskResult{json{{"error", "ask_user: " + std::string(message)}}, true};
}

json answers_result(const std::vector<agent_types::AnswerPayload>& answers) {
    json list = json::array();
    for (const agent_types::AnswerPayload& a : answers) {
        json item{{"header", a.header}, {"selected", a.selected}};
        // The key is left out, not set to null, when there is no free-text answer.
        if (a.other) item["other"] = *a.other;
        list.push_back(std::move(item));
    }
    return json{{"answers", std::move(list)}};
}

AskUserSession::AskUserSession(Uuid run_id, engine::EventSender events, std::shared_ptr<ApprovalWaiter> waiter,
                               platform::runtime::CancellationToken cancel, std::chrono::steady_clock::duration wait_limit)
    : run_id_(run_id),
      events_(std::move(events)),
      waiter_(std::move(waiter)),
      cancel_(std::move(cancel)),
      wait_limit_(wait_limit) {}

boost::asio::awaitable<void> AskUserSession::send(agent_types::AgentEvent event) {
    auto sent = co_await events_.send(std::move(event));
    sent.ignore();  // a closed queue: the exchange goes on
}

boost::asio::awaitable<AskResult> AskUserSession::ask(std::string tool_call_id, json input) {
    auto parsed = agent_tools::ask_user::parse_questions(input);
    if (!parsed.has_value()) co_return AskResult::error(parsed.error());
    // Comes after parsing, so malformed input does not use up the allowance. fetch_add returns the
    // old count: with a maximum of 3, calls seeing 0, 1 and 2 pass and the one seeing 3 is
    // refused. It counts calls, not the questions inside them, and a refusal is not flagged as an
    // error.
    if (asked_.fetch_add(1) >= kMaxQuestionsPerRun)
        co_return AskResult{json{{"note", "No more questions this run; decide yourself."}, {"refused", true}}, false};
    std::vector<agent_types::UserQuestion> questions = std::move(parsed).value();
    QuestionWaiter& table = waiter_->questions();
    // Registered before the events go out, so that a reply sent the moment the question appears
    // finds its entry. The table gets its own copy of the questions for checking answers; the
    // original is moved into the event below.
    auto receiver = table.register_question(run_id_, tool_call_id, questions);
    // Named first: g++ 12 mishandles braced temporaries in a co_await's arguments.
    agent_types::AgentEvent awaiting(agent_types::events::Meta{run_id_, "awaiting_input"});
    agent_types::AgentEvent required(agent_types::events::UserInputRequired{run_id_, tool_call_id, std::move(questions)});
    co_await send(std::move(awaiting));
    co_await send(std::move(required));

    auto got = co_await platform::runtime::with_timeout(receiver.receive(cancel_), wait_limit_);
    AskResult result;
    // Cancelled is the default and stands unless one of the branches below recognises a timeout,
    // an answer or a skip.
    UserInputStatus status = UserInputStatus::Cancelled;
    if (!got.has_value() && got.error().kind == platform::runtime::ErrorKind::TimedOut) {
        status = UserInputStatus::TimedOut;
        result.value = json{{"note", "The user did not answer in time; proceed with your best assumption and state it."},
                            {"timedOut", true}};
    } else if (got.has_value() && got->has_value() && !(*got)->skipped) {
        status = UserInputStatus::Answered;
        result.value = answers_result((*got)->answers);
    } else if (got.has_value() && got->has_value()) {
        status = UserInputStatus::Skipped;
        result.value = json{{"note", "The user skipped these questions; proceed with your best assumption."}, {"skipped", true}};
    } else {
        // The run's cancellation, or the entry replaced or forgotten.
        result.value = json{{"cancelled", true}, {"note", "The run was cancelled before the user answered."}};
    }
    // Consumes whichever layer holds an error: the outer one from the timeout race or the inner
    // one from the channel.
    if (!got.has_value()) got.ignore();
    else if (!got->has_value()) got->ignore();
    // After a timeout or a cancellation the entry is still in the table, and a late answer would
    // be accepted for a question nobody waits on. After an answer or a skip it is already gone and
    // this does nothing.
    table.forget(run_id_, tool_call_id);
    agent_types::AgentEvent resolved(agent_types::events::UserInputResolved{run_id_, tool_call_id, status});
    agent_types::AgentEvent running(agent_types::events::Meta{run_id_, "tool_running"});
    co_await send(std::move(resolved));
    co_await send(std::move(running));
    co_return result;
}

}  // namespace agent_core::approval
