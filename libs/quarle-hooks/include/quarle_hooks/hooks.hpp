#pragma once
// Hooks: objects that subscribe to kinds of run events and answer each with an action. The
// agent loop asks them at three points of a run (before a tool call, after a model reply and
// every few turns) and acts on the first answer that is not Continue.
//
// Hooks are shared and are called on the run's task; the hooks of different tool calls of one
// reply run concurrently, so a hook must be safe to call from several calls at once. A hook
// cannot fail: its only output is its action. There is no time limit on an answer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quarle_types/message.hpp"

namespace quarle_hooks {

// The loop fires BeforeToolCall, AfterModelReply and TurnInterval; the other kinds are
// reserved for embedders.
enum class HookEvent : std::uint8_t {
    BeforeToolCall = 0,
    AfterToolCall = 1,
    BeforeModelCall = 2,
    AfterModelReply = 3,
    RunStart = 4,
    RunEnd = 5,
    TurnInterval = 6,
};

struct HookContext {
    HookEvent event = HookEvent::BeforeToolCall;
    std::optional<std::string> tool_name;    // BeforeToolCall only
    std::optional<nlohmann::json> tool_input;  // BeforeToolCall only
    std::optional<std::string> extra_text;
    std::optional<bool> extra_flag;
    std::uint32_t turn = 0;
    double cost = 0;  // the run's cumulative US dollars
    std::uint64_t message_count = 0;
};

namespace action {
struct Continue {};
struct Block {
    std::string reason;
};
struct ModifyInput {
    nlohmann::json input;
};
struct InjectMessage {
    quarle_types::Message message;
};
}  // namespace action

// In this declared order.
using HookAction = std::variant<action::Continue, action::Block, action::ModifyInput, action::InjectMessage>;

class Hook {
public:
    virtual ~Hook() = default;
    virtual std::vector<HookEvent> events() const = 0;
    virtual boost::asio::awaitable<HookAction> on_event(HookContext context) = 0;
};

// Asks the hooks subscribed to the context's event, in list order; the first answer that is
// not Continue is returned at once. Continue after the last (also for no hooks).
boost::asio::awaitable<HookAction> run_hooks(std::vector<std::shared_ptr<Hook>> hooks, HookContext context);

}  // namespace quarle_hooks
