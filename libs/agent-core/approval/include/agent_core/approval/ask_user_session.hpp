#pragma once
// The whole ask_user exchange of one run: check the input, allow three questions a run,
// register, announce, wait for the answers (or a skip, the run's cancellation, the time
// limit), tidy up and build the tool result. One session per run in each place that serves
// ask_user to a model; concurrent calls are counted exactly once each.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_core/approval/approval_waiter.hpp"
#include "agent_core/engine/agent_engine.hpp"

namespace agent_core::approval {

// The tool result and whether it is an error.
struct AskResult {
    nlohmann::json value;
    bool is_error = false;

    // {"error": "ask_user: {message}"}, flagged.
    static AskResult error(std::string_view message);
};

// {"answers": [{"header", "selected", "other"?}, ...]} in the order received.
nlohmann::json answers_result(const std::vector<agent_types::AnswerPayload>& answers);

inline constexpr std::chrono::seconds kQuestionWaitLimit{600};
inline constexpr std::uint32_t kMaxQuestionsPerRun = 3;

class AskUserSession {
public:
    AskUserSession(Uuid run_id, engine::EventSender events, std::shared_ptr<ApprovalWaiter> waiter,
                   platform::runtime::CancellationToken cancel,
                   std::chrono::steady_clock::duration wait_limit = kQuestionWaitLimit);

    boost::asio::awaitable<AskResult> ask(std::string tool_call_id, nlohmann::json input);

private:
    boost::asio::awaitable<void> send(agent_types::AgentEvent event);

    Uuid run_id_;
    std::atomic<std::uint32_t> asked_{0};
    engine::EventSender events_;
    std::shared_ptr<ApprovalWaiter> waiter_;
    platform::runtime::CancellationToken cancel_;
    std::chrono::steady_clock::duration wait_limit_;
};

}  // namespace agent_core::approval
