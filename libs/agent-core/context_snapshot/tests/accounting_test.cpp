/*
 * Checks the accounting with small hand-computed figures, from single text estimates through
 * request inputs and built snapshots to calibration against a reported count. Most snapshot tests
 * fill a SnapshotInput directly, which keeps the expected numbers independent of how instructions
 * or messages are measured.
 */
#include "agent_core/context_snapshot/accounting.hpp"

#include <gtest/gtest.h>

namespace agent_core::context_snapshot {
namespace {

using quarle_types::ContentBlock;
using quarle_types::Message;

// Throws when the id is absent, so a missing row fails the test instead of reading as zero. The
// reference points into the snapshot; a caller passing a temporary has to read it within the same
// expression.
const ContextCategory& cat(const ContextSnapshot& s, std::string_view id) {
    for (const auto& c : s.categories)
        if (c.id == id) return c;
    throw std::runtime_error("no category");
}

TEST(Estimates, CountCharactersAndMedia) {
    EXPECT_EQ(approx_tokens("abcd"), 1u);
    EXPECT_EQ(approx_tokens("abcde"), 2u);
    // Six bytes but three characters; counting bytes would give 2.
    EXPECT_EQ(approx_tokens("\xC3\xA9\xC3\xA9\xC3\xA9"), 1u);  // three two-byte characters
    EXPECT_EQ(approx_tokens(""), 0u);

    // Holds text worth 2 tokens and an image worth 1500, both of which must count as tool results
    // rather than messages.
    quarle_types::ToolResultBlock nested{"t1", {std::vector<ContentBlock>{ContentBlock::text("12345678"),
                                                                           quarle_types::ImageBlock{}}}, std::nullopt};
    const std::vector<Message> messages{
        Message::user("hello world!"),  // 3
        Message::with_blocks(quarle_types::Role::Assistant,
                             {ContentBlock::text("abcd"), quarle_types::ImageBlock{},
                              quarle_types::ToolUseBlock{"t1", "grep", {{"a", 1}}},  // 1 + ceil(7/4)
                              quarle_types::RedactedThinkingBlock{"xxxxxxxx"}}),
        Message::with_blocks(quarle_types::Role::User,
                             {quarle_types::ToolResultBlock{"t0", {std::string("abcdefgh")}, std::nullopt}, nested}),
    };
    // Messages: 3 for the user text, 1 for "abcd", 1500 for the image, then 1 and 2 for the tool
    // call's name and input. The redacted thinking block adds nothing. Tool results: 2 for the
    // plain one, 2 + 1500 for the nested one.
    EXPECT_EQ(message_tokens(messages), (std::pair<std::uint64_t, std::uint64_t>{3 + 1 + 1500 + 1 + 2, 2 + 2 + 1500}));
}

TEST(InputForRequest, WindowAndWhetherItIsEstimated) {
    agent_types::RunRequest r;
    auto plain = input_for_request(EngineKind::Quarle, 90, r, false, false);
    EXPECT_EQ(plain.window, 200000u);
    EXPECT_TRUE(plain.window_estimated);
    // Without a window set, the model's own, still an estimate.
    for (const auto& [model, window] : {std::pair<std::string, std::uint32_t>{"gpt-4o", 128000}, {"claude-sonnet-4-6", 200000},
                                        {"gpt-5.1", 1000000}, {"some-model", 200000}}) {
        r.model.model = model;
        const auto in = input_for_request(EngineKind::Codex, 90, r, false, false);
        EXPECT_EQ(in.window, window) << model;
        EXPECT_TRUE(in.window_estimated) << model;
    }
    // The configured mark alone ends the estimate, even though no window is set in the request.
    r.model.model.clear();
    r.context_window_configured = true;
    EXPECT_FALSE(input_for_request(EngineKind::Quarle, 90, r, false, false).window_estimated);

    agent_types::RunRequest local;
    local.local_runtime = agent_types::LocalRuntime{};
    local.local_runtime->num_ctx = 8192;
    const auto in = input_for_request(EngineKind::Quarle, 90, local, false, false);
    EXPECT_EQ(in.window, 8192u);
    EXPECT_FALSE(in.window_estimated);
    local.context_window = 0;  // not usable: the local size still counts
    EXPECT_EQ(input_for_request(EngineKind::Quarle, 90, local, false, false).window, 8192u);
    // A configured window beats the local size, but without the configured mark it remains an
    // estimate.
    local.context_window = 32000;
    EXPECT_TRUE(input_for_request(EngineKind::Quarle, 90, local, false, false).window_estimated);

    agent_types::RunRequest compact;
    // 99 is cut to the upper limit of 95; with auto-compaction off the threshold no longer
    // matters.
    compact.auto_compact_threshold_pct = 99;
    EXPECT_EQ(builtin_autocompact_percent(compact), 95);
    compact.auto_compact = false;
    EXPECT_EQ(builtin_autocompact_percent(compact), 100);
}

TEST(Build, AutocompactPointPerEngine) {
    // In the two rows with window 1000 the threshold stays at 900. With 5000 used no room is left,
    // so buffer and free space are both 0; with 950 used the remaining 50 all go to the buffer.
    const struct {
        EngineKind engine;
        std::uint32_t window;
        std::uint8_t percent;
        std::uint64_t used;
        std::uint32_t autocompact_at, buffer, free;
    } cases[] = {
        {EngineKind::Quarle, 200000, 90, 1000, 180000, 20000, 179000},
        {EngineKind::Quarle, 200000, 100, 1000, 200000, 0, 199000},
        {EngineKind::Codex, 272000, 0, 0, 258400, 13600, 258400},
        {EngineKind::ClaudeAgent, 272000, 0, 0, 272000, 0, 272000},
        {EngineKind::Quarle, 1000, 90, 5000, 900, 0, 0},  // over the window
        {EngineKind::Quarle, 1000, 90, 950, 900, 50, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.engine) << " " << c.window << " " << c.used);
        SnapshotInput in;
        in.engine = c.engine;
        in.window = c.window;
        in.autocompact_percent = c.percent;
        // The sole content figure, so `used` must equal it.
        in.message_tokens = c.used;
        const ContextSnapshot s = build(in);
        ASSERT_EQ(s.categories.size(), 10u);
        EXPECT_EQ(s.autocompact_at, c.autocompact_at);
        EXPECT_EQ(s.used, c.used);
        EXPECT_EQ(cat(s, "autocompact_buffer").tokens, c.buffer);
        EXPECT_EQ(cat(s, "free_space").tokens, c.free);
        EXPECT_FALSE(s.authoritative);
    }
}

// The same two tools, 30 + 12 tokens, move from one row to the other when the engine changes, and
// the row left behind has no item list at all.
TEST(Build, ToolsGoToTheEnginesCategory) {
    SnapshotInput in;
    in.window = 1000;
    in.tools = {{"read_file", 30}, {"grep", 12}};
    in.engine = EngineKind::Quarle;
    auto s = build(in);
    EXPECT_EQ(cat(s, "system_tools").tokens, 42u);
    EXPECT_EQ(cat(s, "system_tools").count, 2u);
    EXPECT_EQ(cat(s, "mcp_tools").tokens, 0u);
    EXPECT_FALSE(cat(s, "mcp_tools").items.has_value());
    in.engine = EngineKind::Codex;
    s = build(in);
    EXPECT_EQ(cat(s, "mcp_tools").tokens, 42u);
    EXPECT_EQ(cat(s, "system_tools").tokens, 0u);
    ContextPreview preview{"r1", s};
    // The compaction point is 950 because Codex reserves a twentieth of 1000. The text is compared
    // up to the second category, which pins field order and the absence of count and items on a
    // row without members.
    EXPECT_TRUE(to_json_text(preview).starts_with(R"({"run_id":"r1","used":42,"window":1000,"window_estimated":true,)"
                                                  R"("authoritative":false,"autocompact_at":950,"categories":[)"
                                                  R"({"id":"system_prompt","label":"System prompt","tokens":0,)"
                                                  R"("estimated":true},{"id":"system_tools")"));
}

TEST(Calibrate, ScalesToTheReportedTokens) {
    SnapshotInput in;
    in.window = 200000;
    in.autocompact_percent = 90;
    in.system_prompt_tokens = 100;
    in.message_tokens = 200;
    in.tool_result_tokens = 300;
    const ContextTracker builtin{in};
    // The estimates total 600, so 1000 reported scales them to 166, 333 and 500. The token lost to
    // rounding goes to tool results, the largest row.
    const auto s = builtin.calibrated(1000, std::nullopt);
    EXPECT_EQ(cat(s, "system_prompt").tokens, 166u);
    EXPECT_EQ(cat(s, "messages").tokens, 333u);
    EXPECT_EQ(cat(s, "tool_results").tokens, 501u);
    EXPECT_EQ(cat(s, "engine_overhead").tokens, 0u);
    EXPECT_TRUE(s.authoritative);
    // With the usage reported, the window alone decides whether free space is an estimate.
    EXPECT_EQ(cat(s, "free_space").estimated, s.window_estimated);

    SnapshotInput codex_in;
    codex_in.engine = EngineKind::Codex;
    codex_in.window = 272000;
    codex_in.message_tokens = 5000;
    const ContextTracker codex{codex_in};
    // More than estimated: messages keep their 5000 and the other 2000 become overhead.
    const auto above = codex.calibrated(7000, std::nullopt);
    EXPECT_EQ(cat(above, "messages").tokens, 5000u);
    EXPECT_EQ(cat(above, "engine_overhead").tokens, 2000u);
    // Less than estimated: the external engine's rows are scaled down too, and no overhead
    // remains.
    const auto below = codex.calibrated(4000, 0);  // a window of 0 is ignored
    EXPECT_EQ(cat(below, "messages").tokens, 4000u);
    EXPECT_EQ(cat(below, "engine_overhead").tokens, 0u);
    EXPECT_EQ(below.window, 272000u);

    const auto rewindowed = codex.calibrated(4000, 128000);
    EXPECT_EQ(rewindowed.window, 128000u);
    EXPECT_FALSE(rewindowed.window_estimated);
    // Calibration works on a copy, so the new window does not reach the tracker.
    EXPECT_EQ(codex.input.window, 272000u);

    SnapshotInput empty;
    empty.window = 1000;
    const ContextTracker tracker{empty, platform::crypto::Uuid::v4()};
    // Nothing was estimated, so there is no row to scale and the full 77 become overhead.
    EXPECT_EQ(cat(tracker.calibrated(77, std::nullopt), "engine_overhead").tokens, 77u);
    const auto usage = tracker.usage(tracker.snapshot());
    EXPECT_EQ(usage.run_id, tracker.run_id);
    EXPECT_EQ(usage.categories.size(), 10u);
}

TEST(MemoryFilesAndSkills, MembersPerRuleAndSkill) {
    agent_types::ResolvedInstructions ins;
    ins.rules.push_back({"r1", agent_types::RuleScope::Project, "AGENTS.md", "Use tabs.", false, false});
    // The last flag marks this rule as Codex-native, so it drops out when such rules are skipped.
    ins.rules.push_back({"r2", agent_types::RuleScope::User, "codex.md", "Native rule text", false, true});
    ins.skills.push_back({"deploy", "Ships the app", agent_types::SkillScope::User, "/s", {}});
    const Parts all = memory_files(&ins, false);
    EXPECT_EQ(all.members.size(), 2u);
    // The total depends on the rendered wording, hence no exact figure here.
    EXPECT_GT(all.total, 0u);
    const Parts codex = memory_files(&ins, true);
    ASSERT_EQ(codex.members.size(), 1u);
    // "Use tabs." has 9 characters, which round up to 3 tokens.
    EXPECT_EQ(codex.members[0], (std::pair<std::string, std::uint64_t>{"AGENTS.md", 3}));
    EXPECT_EQ(skills(&ins, true).members.at(0), (std::pair<std::string, std::uint64_t>{"deploy", 7}));
    EXPECT_TRUE(skills(&ins, false).members.empty());
    EXPECT_EQ(memory_files(nullptr, false), Parts{});
}

}  // namespace
}  // namespace agent_core::context_snapshot
