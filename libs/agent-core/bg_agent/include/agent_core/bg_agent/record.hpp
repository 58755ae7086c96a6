#pragma once
// BgAgentRecord: everything about one background agent: its task and where it works, the
// conversation and run that carry it, the run that started it, its state, its cost and how it
// ended. One JSON form for the store, the IPC replies and the "bg-agent://changed" event: all
// 21 keys in declared order, null for an absent value. Reading is strict (a repeated key, a
// missing required key or a null where none is allowed makes the text unreadable), skips
// unknown keys, and takes the old states "merged" and "discarded" as done.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_types/record.hpp"
#include "agent_types/requests.hpp"
#include "mivo/result.hpp"
#include "platform/crypto/uuid.hpp"

namespace agent_core::bg_agent {

using platform::crypto::Uuid;

// 0-3 are active, 4-8 final.
enum class BgAgentState : std::uint8_t {
    Queued,
    Running,
    AwaitingApproval,
    AwaitingInput,
    LimitReached,
    Done,
    Failed,
    Cancelled,
    Interrupted,
};
enum class BgOrigin : std::uint8_t { User, Agent };

const agent_types::record::EnumSpec<BgAgentState>& enum_spec(agent_types::record::Tag<BgAgentState>);
const agent_types::record::EnumSpec<BgOrigin>& enum_spec(agent_types::record::Tag<BgOrigin>);

std::string_view state_name(BgAgentState state);
bool is_active(BgAgentState state);
inline bool is_final(BgAgentState state) { return !is_active(state); }

struct BgAgentRecord {
    Uuid id;
    std::filesystem::path project_root;
    Uuid conversation_id;
    Uuid run_id;
    std::string title;
    std::string prompt;
    std::optional<std::string> context;
    std::optional<std::string> model;
    agent_types::RunLimits limits;
    BgAgentState state = BgAgentState::Queued;
    BgOrigin origin = BgOrigin::User;
    std::optional<std::string> kind;
    std::optional<Uuid> parent_run_id;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> finished_at;
    std::uint64_t cost_usd_micros = 0;
    std::uint32_t steps = 0;
    std::optional<std::string> last_note;
    std::optional<std::string> error;
    std::optional<std::string> limit_kind;
    // Some of the cost is the list price of tokens whose reply reported no cost.
    bool cost_estimated = false;

    bool operator==(const BgAgentRecord&) const = default;
};

const agent_types::record::Schema<BgAgentRecord>& record_schema(agent_types::record::Tag<BgAgentRecord>);

// Fails only for a project root that is not UTF-8 ("path contains invalid UTF-8 characters").
mivo::Result<std::string, std::string> to_json_text(const BgAgentRecord& record);
mivo::Result<nlohmann::json, std::string> to_json_value(const BgAgentRecord& record);
mivo::Result<BgAgentRecord, agent_types::record::ReadError> read_record_text(std::string_view text);

// Milliseconds since the Unix epoch on the wall clock: 0 before the epoch, saturated.
std::int64_t now_millis();

// Moves `changed` from the state `before` by the transition rule: a final state never changes,
// queued goes only to running, failed, cancelled or interrupted, and nothing goes back to
// queued. Answers whether the state moved; a refused move restores `before` and keeps every
// other edit.
bool enforce_transition(BgAgentState before, BgAgentRecord& changed);

}  // namespace agent_core::bg_agent
