#pragma once
// The accounting behind a ContextSnapshot: token estimates of texts, messages and tool
// definitions (characters / 4, rounded up; no tokenizer), the ten categories, the
// auto-compact point per engine, and the scaling of the estimates to the input tokens a
// provider reported. Pure; all arithmetic saturates.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_core/context_snapshot/snapshot.hpp"
#include "agent_types/requests.hpp"
#include "agent_types/tool_definition.hpp"
#include "quarle_types/message.hpp"

namespace agent_core::context_snapshot {

// The engine a snapshot is made for; each counts tools and the compaction buffer its own way.
enum class EngineKind : std::uint8_t { Quarle = 1, Codex = 2, ClaudeAgent = 3 };

struct Parts {
    std::vector<std::pair<std::string, std::uint64_t>> members;
    std::uint64_t total = 0;  // estimated on its own, not the members' sum

    bool operator==(const Parts&) const = default;
};

struct SnapshotInput {
    Parts memory_files;
    Parts skills;
    std::vector<std::pair<std::string, std::uint64_t>> tools;
    std::uint64_t system_prompt_tokens = 0;
    std::uint64_t message_tokens = 0;
    std::uint64_t tool_result_tokens = 0;
    std::uint32_t window = 0;
    EngineKind engine = EngineKind::Quarle;
    std::uint8_t autocompact_percent = 100;
    bool window_estimated = true;
};

std::uint64_t approx_tokens(std::string_view text);
void block_tokens(const quarle_types::ContentBlock& block, std::uint64_t& messages, std::uint64_t& tool_results);
// (message tokens, tool result tokens).
std::pair<std::uint64_t, std::uint64_t> message_tokens(const std::vector<quarle_types::Message>& messages);
std::vector<std::pair<std::string, std::uint64_t>> estimate_tools(const std::vector<agent_types::ToolDefinition>& tools);

Parts memory_files(const agent_types::ResolvedInstructions* instructions, bool skip_codex_native);
Parts skills(const agent_types::ResolvedInstructions* instructions, bool include_skills);

// The context window a run is measured and compacted against: the configured one (0 is none),
// else the local server's (0 is none), else the model's own as the built-in engine knows it.
std::uint32_t context_window(std::optional<std::uint32_t> configured, const std::optional<agent_types::LocalRuntime>& local,
                             std::string_view model);

// Window, estimate flag, memory files and skills of a request; the engine fills the rest.
// The built-in engine's compaction point: the request's threshold within 50..95 while
// auto-compaction is on, else 100.
std::uint8_t builtin_autocompact_percent(const agent_types::RunRequest& request);

SnapshotInput input_for_request(EngineKind engine, std::uint8_t autocompact_percent,
                                const agent_types::RunRequest& request, bool skip_codex_native,
                                bool include_skills);

ContextSnapshot build(const SnapshotInput& input);
// Scales the content categories to `reported` input tokens; authoritative from then on.
void calibrate(ContextSnapshot& snapshot, EngineKind engine, std::uint8_t autocompact_percent,
               std::uint64_t reported);
// used, the compaction buffer, free space and the auto-compact point from the categories.
void finish(ContextSnapshot& snapshot, EngineKind engine, std::uint8_t autocompact_percent);

ContextCategory category(std::string id, std::string label, std::uint64_t tokens, bool estimated);
ContextCategory members(std::string id, std::string label, std::uint64_t tokens,
                        const std::vector<std::pair<std::string, std::uint64_t>>& items);

// A run's accounting state: the input made when the run starts, completed by the engine.
struct ContextTracker {
    SnapshotInput input;
    platform::crypto::Uuid run_id{};

    ContextSnapshot snapshot() const { return build(input); }
    // A "context_usage" event of the run carrying `snapshot`.
    agent_types::events::ContextUsage usage(ContextSnapshot snapshot) const {
        return to_context_usage(run_id, std::move(snapshot));
    }
    // The snapshot scaled to the input tokens the provider reported for the latest request;
    // a reported window other than 0 and the current one replaces it. The tracker is unchanged.
    ContextSnapshot calibrated(std::uint64_t reported_tokens, std::optional<std::uint32_t> reported_window) const;
};

}  // namespace agent_core::context_snapshot
