/*
 * Turns texts, messages, rules, skills and tools into token estimates and lays them out as the
 * categories of a snapshot. input_for_request gathers what the request alone determines, build
 * creates the rows, and finish derives used, buffer, free space and compaction point from them.
 * calibrate later adjusts the rows to a provider's count and runs finish again. Sums are kept in
 * 64 bits and clamped to 32 when stored in a row.
 */
#include "agent_core/context_snapshot/accounting.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "agent_instructions/render.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"
#include "quarle_agent/compact.hpp"

namespace agent_core::context_snapshot {
namespace {

// Flat charge for an image or document block, whatever its size.
constexpr std::uint64_t kMediaTokens = 1500;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t sat32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min(v, kU32Max)); }
// The comparison comes before the addition because an unsigned sum would wrap silently.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Everything but the buffer, free space and overhead.
constexpr std::string_view kContent[] = {"system_prompt", "system_tools", "mcp_tools",   "skills",
                                         "memory_files",  "messages",     "tool_results"};
// The ids must match those build assigns. A row missing from the list is neither scaled by
// calibrate nor, engine_overhead aside, counted as used.
bool is_content(std::string_view id) { return std::ranges::find(kContent, id) != std::end(kContent); }

// The pointer goes into the categories vector, so adding a row may invalidate it. Callers check
// for null.
ContextCategory* find(ContextSnapshot& s, std::string_view id) {
    for (auto& c : s.categories)
        if (c.id == id) return &c;
    return nullptr;
}

// Computes value * reported / estimated, rounded down: 100 * 1000 / 600 gives 166. The 128-bit
// product cannot overflow for 64-bit factors. `estimated` must not be 0.
std::uint64_t scaled(std::uint64_t value, std::uint64_t reported, std::uint64_t estimated) {
    const unsigned __int128 product = static_cast<unsigned __int128>(value) * reported / estimated;
    return product > kU32Max ? kU32Max : static_cast<std::uint64_t>(product);
}

}  // namespace

// Adding 3 before dividing rounds up: 4 characters give 1, 5 give 2, and an empty text gives 0.
// Characters are counted, not bytes.
std::uint64_t approx_tokens(std::string_view text) { return (platform::text::char_count(text) + 3) / 4; }

// Adds to the two counters without resetting them, so one pair can run through many blocks. A
// block type not tested for here adds nothing.
void block_tokens(const quarle_types::ContentBlock& block, std::uint64_t& messages, std::uint64_t& tool_results) {
    using namespace quarle_types;
    if (const auto* t = block.get_if<TextBlock>()) {
        messages = add_sat(messages, approx_tokens(t->text));
    } else if (const auto* th = block.get_if<ThinkingBlock>()) {
        messages = add_sat(messages, approx_tokens(th->thinking));
    } else if (block.get_if<ImageBlock>() || block.get_if<DocumentBlock>()) {
        messages = add_sat(messages, kMediaTokens);
    } else if (const auto* use = block.get_if<ToolUseBlock>()) {
        // Name and input are rounded up separately: "grep" with {"a":1} costs 1 + 2.
        messages = add_sat(messages, add_sat(approx_tokens(use->name), approx_tokens(platform::json::dump(use->input))));
    } else if (const auto* result = block.get_if<ToolResultBlock>()) {
        if (result->content.is_text()) {
            tool_results = add_sat(tool_results, approx_tokens(result->content.text()));
        } else {
            for (const ContentBlock& inner : result->content.blocks()) {
                // Fresh counters catch what the recursion would book as message tokens, so text
                // and images inside a tool result all end up under tool results.
                std::uint64_t m = 0, r = 0;
                block_tokens(inner, m, r);
                tool_results = add_sat(tool_results, add_sat(m, r));
            }
        }
    }
}

std::pair<std::uint64_t, std::uint64_t> message_tokens(const std::vector<quarle_types::Message>& messages) {
    std::uint64_t m = 0, r = 0;
    for (const auto& message : messages) {
        if (message.content.is_text()) {
            m = add_sat(m, approx_tokens(message.content.text()));
        } else {
            for (const auto& block : message.content.blocks()) block_tokens(block, m, r);
        }
    }
    return {m, r};
}

std::vector<std::pair<std::string, std::uint64_t>> estimate_tools(const std::vector<agent_types::ToolDefinition>& tools) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    out.reserve(tools.size());
    // The estimate covers the tool's whole JSON text, not just its name or description.
    for (const auto& tool : tools) out.emplace_back(tool.name, approx_tokens(tool.to_json_text()));
    return out;
}

// The total measures the rendered instructions as a whole, while the members measure each rule's
// bare text, so the two need not add up. Both follow the same flag; otherwise a Codex-native rule
// could be listed but not counted, or the reverse.
Parts memory_files(const agent_types::ResolvedInstructions* instructions, bool skip_codex_native) {
    Parts parts;
    if (instructions == nullptr) return parts;
    using agent_instructions::render::CodexNative;
    parts.total = approx_tokens(agent_instructions::render::render(
        instructions, skip_codex_native ? CodexNative::LeaveOut : CodexNative::Keep));
    for (const auto& rule : instructions->rules)
        if (!(skip_codex_native && rule.codex_native)) parts.members.emplace_back(rule.label, approx_tokens(rule.text));
    return parts;
}

// Without skills the result stays at zero and nothing is rendered. A member is measured as a list
// line: "- `deploy`: Ships the app" has 25 characters, hence 7 tokens.
Parts skills(const agent_types::ResolvedInstructions* instructions, bool include_skills) {
    Parts parts;
    if (!include_skills || instructions == nullptr || instructions->skills.empty()) return parts;
    parts.total = approx_tokens(agent_instructions::render::render_skills(instructions->skills));
    for (const auto& skill : instructions->skills)
        parts.members.emplace_back(skill.name, approx_tokens(fmt::format("- `{}`: {}", skill.name, skill.description)));
    return parts;
}

std::uint8_t builtin_autocompact_percent(const agent_types::RunRequest& request) {
    // At 100 the threshold equals the window, so finish reserves no buffer.
    if (!request.auto_compact) return 100;
    return std::clamp<std::uint8_t>(request.auto_compact_threshold_pct, 50, 95);
}

std::uint32_t context_window(std::optional<std::uint32_t> configured, const std::optional<agent_types::LocalRuntime>& local,
                             std::string_view model) {
    if (configured && *configured != 0) return *configured;
    if (local && local->num_ctx != 0) return local->num_ctx;
    return sat32(quarle_agent::compact::context_window_for_model(model));
}

SnapshotInput input_for_request(EngineKind engine, std::uint8_t autocompact_percent,
                                const agent_types::RunRequest& request, bool skip_codex_native, bool include_skills) {
    // System prompt, message, tool result and tool figures stay at their empty defaults here.
    SnapshotInput input;
    const bool configured_window = request.context_window && *request.context_window != 0;
    const bool local_ctx = request.local_runtime && request.local_runtime->num_ctx != 0;
    input.window = context_window(request.context_window, request.local_runtime, request.model.model);
    // Follows the precedence in context_window and must change along with it. The window is no
    // estimate if the request marks it as configured, or if it really came from the local runtime.
    // With context_window 32000, num_ctx 8192 and no such mark, 32000 is used and counts as an
    // estimate.
    input.window_estimated = !request.context_window_configured && !(!configured_window && local_ctx);
    const auto* instructions = request.instructions ? &*request.instructions : nullptr;
    input.memory_files = memory_files(instructions, skip_codex_native);
    input.skills = skills(instructions, include_skills);
    input.engine = engine;
    input.autocompact_percent = autocompact_percent;
    return input;
}

ContextCategory category(std::string id, std::string label, std::uint64_t tokens, bool estimated) {
    ContextCategory c;
    c.id = std::move(id);
    c.label = std::move(label);
    c.tokens = sat32(tokens);
    c.estimated = estimated;
    return c;
}

ContextCategory members(std::string id, std::string label, std::uint64_t tokens,
                        const std::vector<std::pair<std::string, std::uint64_t>>& items) {
    ContextCategory c = category(std::move(id), std::move(label), tokens, true);
    // Leaves count and items unset, so a row without members differs from one with an empty list.
    if (items.empty()) return c;
    c.count = sat32(items.size());
    c.items.emplace();
    for (const auto& [name, t] : items) c.items->push_back({name, sat32(t)});
    return c;
}

// Creates all rows in display order, with the derived ones at 0 for finish and calibrate to fill.
// Those two look rows up by id and silently skip a missing one.
ContextSnapshot build(const SnapshotInput& input) {
    std::uint64_t tool_tokens = 0;
    for (const auto& [name, t] : input.tools) tool_tokens = add_sat(tool_tokens, t);
    const bool builtin = input.engine == EngineKind::Quarle;
    // Must outlive the two references below, one of which binds to it.
    const std::vector<std::pair<std::string, std::uint64_t>> none;
    const auto& system_tools = builtin ? input.tools : none;
    const auto& mcp_tools = builtin ? none : input.tools;

    ContextSnapshot s;
    s.categories.push_back(category("system_prompt", "System prompt", input.system_prompt_tokens, true));
    // The check for emptiness keeps the shared tool total out of the row that does not belong to
    // this engine; without it the tools would be counted twice.
    s.categories.push_back(members("system_tools", "System tools", system_tools.empty() ? 0 : tool_tokens, system_tools));
    s.categories.push_back(members("mcp_tools", "MCP tools", mcp_tools.empty() ? 0 : tool_tokens, mcp_tools));
    s.categories.push_back(members("skills", "Skills", input.skills.total, input.skills.members));
    s.categories.push_back(members("memory_files", "Memory files", input.memory_files.total, input.memory_files.members));
    s.categories.push_back(category("messages", "Messages", input.message_tokens, true));
    s.categories.push_back(category("tool_results", "Tool results", input.tool_result_tokens, true));
    s.categories.push_back(category("engine_overhead", "Engine overhead", 0, true));
    s.categories.push_back(category("autocompact_buffer", "Autocompact buffer", 0, input.window_estimated));
    s.categories.push_back(category("free_space", "Free space", 0, true));
    s.window = input.window;
    s.window_estimated = input.window_estimated;
    s.authoritative = false;
    finish(s, input.engine, input.autocompact_percent);
    return s;
}

// Buffer and free space are left out of `used`, so running this again after calibrate does not
// feed its own results back in.
void finish(ContextSnapshot& s, EngineKind engine, std::uint8_t autocompact_percent) {
    std::uint64_t used = 0;
    for (const auto& c : s.categories)
        if (is_content(c.id) || c.id == "engine_overhead") used = add_sat(used, c.tokens);
    const std::uint64_t window = s.window;
    std::uint64_t buffer = 0;
    switch (engine) {
    case EngineKind::Quarle: {
        // A percentage above 100 is cut to 100. A window of 200000 at 90 gives a threshold of
        // 180000 and a buffer of 20000.
        const double percent = std::min<double>(autocompact_percent, 100) / 100.0;
        const double threshold = std::clamp(std::floor(static_cast<double>(window) * percent), 0.0,
                                            static_cast<double>(kU32Max));
        buffer = sub_sat(window, static_cast<std::uint64_t>(threshold));
        break;
    }
    case EngineKind::Codex:
        // A twentieth of the window, rounded down: 272000 gives 13600.
        buffer = window / 20;
        break;
    case EngineKind::ClaudeAgent:
        buffer = 0;
        break;
    }
    // The buffer takes what room is left before free space gets any. With window 1000, buffer 100
    // and 950 used, room is 50: the buffer shows 50 and free space 0.
    const std::uint64_t room = sub_sat(window, used);
    const std::uint64_t shown = std::min(room, buffer);
    s.used = sat32(used);
    // Uses the full buffer, not the part shown, so the compaction point does not move as the
    // context fills. No branch above makes the buffer larger than the window, so this cannot wrap.
    s.autocompact_at = sat32(window - buffer);
    if (auto* b = find(s, "autocompact_buffer")) {
        b->tokens = sat32(shown);
        b->estimated = s.window_estimated;
    }
    if (auto* f = find(s, "free_space")) {
        f->tokens = sat32(room - shown);
        // Free space is exact only when both the window and the usage are known.
        f->estimated = s.window_estimated || !s.authoritative;
    }
}

// Makes the rows account for the reported count. An external engine that reports more than was
// estimated keeps its rows, and the excess becomes overhead: 5000 estimated and 7000 reported
// leave 2000. In the other cases the content rows are scaled, unless there is nothing to scale.
void calibrate(ContextSnapshot& s, EngineKind engine, std::uint8_t autocompact_percent, std::uint64_t reported) {
    std::uint64_t estimated = 0;
    for (const auto& c : s.categories)
        if (is_content(c.id)) estimated = add_sat(estimated, c.tokens);
    ContextCategory* overhead = find(s, "engine_overhead");
    const bool external = engine != EngineKind::Quarle;
    if (external && reported >= estimated) {
        if (overhead) overhead->tokens = sat32(reported - estimated);
    } else if (estimated == 0) {
        if (overhead) overhead->tokens = sat32(reported);
    } else {
        std::uint64_t sum = 0;
        ContextCategory* largest = nullptr;
        for (auto& c : s.categories) {
            if (!is_content(c.id)) continue;
            // Items use the same ratio but are rounded down one by one, so they may sum to less
            // than their row.
            if (c.items)
                for (auto& item : *c.items) item.tokens = sat32(scaled(item.tokens, reported, estimated));
            c.tokens = sat32(scaled(c.tokens, reported, estimated));
            sum = add_sat(sum, c.tokens);
            // On a tie the later row wins. The comparison uses tokens that are already scaled.
            if (largest == nullptr || c.tokens >= largest->tokens) largest = &c;
        }
        // Gives the tokens lost to rounding to the largest row, so the rows add up to the reported
        // count: 166 + 333 + 500 is 999, and the missing 1 makes the last 501.
        if (largest) largest->tokens = sat32(add_sat(largest->tokens, sub_sat(reported, sum)));
        if (overhead) overhead->tokens = 0;
    }
    // Must be set before finish, which reads it to decide whether free space is an estimate.
    s.authoritative = true;
    finish(s, engine, autocompact_percent);
}

ContextSnapshot ContextTracker::calibrated(std::uint64_t reported_tokens,
                                           std::optional<std::uint32_t> reported_window) const {
    SnapshotInput in = input;
    if (reported_window && *reported_window != 0 && *reported_window != in.window) {
        in.window = *reported_window;
        in.window_estimated = false;
    }
    // Builds from the original estimates on every call, so successive reports do not compound
    // their scaling.
    ContextSnapshot s = build(in);
    calibrate(s, in.engine, in.autocompact_percent, reported_tokens);
    return s;
}

}  // namespace agent_core::context_snapshot
