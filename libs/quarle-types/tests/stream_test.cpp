/*
 * Checks how a list of stream events is folded into one response, and the helpers that read usage
 * values and tool arguments. Most tests build events by hand, pass them through fold and inspect
 * the blocks, usage and stop reason that come out. The block index carried by the events decides
 * where a block lands, so several cases use gaps, repeats and huge indexes. The last test also
 * captures standard error, because parse_tool_input reports damaged input there.
 */
#include "quarle_types/stream.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace quarle_types {
namespace {

using nlohmann::json;
using namespace event;

// Feeds the events in order to a fresh accumulator. into_response is called on an rvalue, so the
// accumulator is used up and can't take further events.
CompletionResponse fold(std::vector<StreamEvent> events) {
    StreamAccumulator acc;
    for (auto& e : events)
        acc.process_event(std::move(e));
    return std::move(acc).into_response();
}

// total_tokens is not set here, so the totals expected below have to come from the accumulator.
// Without a provider argument, provider_usage is JSON null.
Usage usage(std::uint64_t in, std::uint64_t out, json provider = nullptr) {
    Usage u;
    u.input_tokens = in;
    u.output_tokens = out;
    u.provider_usage = std::move(provider);
    return u;
}

TEST(StreamAccumulator, FoldsTextToolsAndUsage) {
    // The tool input is cut in the middle of a key, so neither piece parses alone; only the joined
    // text {"path":"a"} does. The second MessageDelta replaces the stop reason but carries no
    // usage, so the counts 10 and 5 stay and add up to 15.
    auto r = fold({MessageStart{"msg_1", "m"}, ContentBlockStart{0, {}, {}, "text"}, TextDelta{0, "Hel"},
                   TextDelta{0, "lo"}, ContentBlockStop{0}, ContentBlockStart{1, "tu_1", "Read", "tool_use"},
                   InputJsonDelta{1, "{\"pa"}, InputJsonDelta{1, "th\":\"a\"}"}, ContentBlockStop{1},
                   MessageDelta{StopReason::EndTurn, usage(10, 5)}, MessageDelta{StopReason::ToolUse, std::nullopt},
                   MessageStop{}});
    ASSERT_FALSE(r.message.content.is_text());
    const auto& blocks = r.message.content.blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], ContentBlock::text("Hello"));
    EXPECT_EQ(blocks[1], ContentBlock(ToolUseBlock{"tu_1", "Read", json{{"path", "a"}}}));
    EXPECT_EQ(r.usage.input_tokens, 10u);
    EXPECT_EQ(r.usage.output_tokens, 5u);
    EXPECT_EQ(r.usage.total_tokens, 15u);
    EXPECT_EQ(r.stop_reason, StopReason::ToolUse);
    EXPECT_EQ(r.message.id, "msg_1");
    ASSERT_TRUE(r.message.metadata);
    EXPECT_EQ(r.message.metadata->model, "m");
    EXPECT_EQ(r.message.metadata->stop_reason, StopReason::ToolUse);
    EXPECT_TRUE(r.message.metadata->extra.is_null());
}

TEST(StreamAccumulator, PlacementAndDroppedBlocks) {
    // A stop of block 2 alone pads with empty text blocks.
    auto padded = fold({ContentBlockStart{2, {}, {}, "text"}, TextDelta{2, "x"}, ContentBlockStop{2}});
    // Index 2 needs a list of three, so places 0 and 1 are filled.
    ASSERT_EQ(padded.message.content.blocks().size(), 3u);
    EXPECT_EQ(padded.message.content.blocks()[0], ContentBlock::text(""));
    EXPECT_EQ(padded.message.content.blocks()[2], ContentBlock::text("x"));

    // Only an unsigned thinking block: plain empty text, EndTurn, no stop reason recorded.
    auto thinking = fold({ContentBlockStart{0, {}, {}, "thinking"}, ThinkingDelta{0, "hmm"}, ContentBlockStop{0}});
    ASSERT_TRUE(thinking.message.content.is_text());
    EXPECT_EQ(thinking.message.content.text(), "");
    EXPECT_EQ(thinking.stop_reason, StopReason::EndTurn);
    // The response falls back to EndTurn, while the metadata stays empty, which keeps a default
    // apart from a reason that was really sent.
    EXPECT_FALSE(thinking.message.metadata->stop_reason);

    // A second stop of the same text index replaces the block with empty text.
    auto twice = fold({ContentBlockStart{0, {}, {}, "text"}, TextDelta{0, "a"}, ContentBlockStop{0}, ContentBlockStop{0}});
    EXPECT_EQ(twice.message.content.blocks()[0], ContentBlock::text(""));

    // Reasoning sent for a text index stays out of the reply.
    auto mixed = fold({ThinkingDelta{0, "why"}, ContentBlockStart{0, {}, {}, "text"}, TextDelta{0, "ans"}, ContentBlockStop{0}});
    EXPECT_EQ(mixed.message.get_all_text(), "ans");

    // A stop for an index no reply reaches is dropped instead of padding up to it (the top
    // of the range would wrap the padding count).
    for (std::size_t stray : {std::size_t(1) << 40, SIZE_MAX}) {
        auto far = fold({ContentBlockStart{0, {}, {}, "text"}, TextDelta{0, "a"}, ContentBlockStop{0},
                         ContentBlockStart{stray, "tu", "Read", "tool_use"}, ContentBlockStop{stray}});
        ASSERT_EQ(far.message.content.blocks().size(), 1u);
        EXPECT_EQ(far.message.content.blocks()[0], ContentBlock::text("a"));
    }

    // No events at all.
    auto none = fold({});
    EXPECT_TRUE(none.message.content.is_text());
    EXPECT_EQ(none.message.role, Role::Assistant);
    EXPECT_EQ(none.usage, Usage{});
    EXPECT_EQ(none.stop_reason, StopReason::EndTurn);
}

TEST(StreamAccumulator, SumsUsageCostAndCacheCounts) {
    Usage first = usage(3, 1, json{{"cache_read_input_tokens", 5}});
    first.cost = 0.5;
    Usage second = usage(4, 2, json{{"cache_read_input_tokens", 2}, {"other", 9}});
    second.cost = 0.25;
    // The counts add up across events: 3+4 in, 1+2 out, 10 in total. 0.5 and 0.25 are exact in
    // binary, so the cost can be compared with ==. The cache reads give 5+2=7, the creation count
    // appears as 0 although neither event names it, and the key "other" is not carried over.
    auto r = fold({MessageDelta{std::nullopt, first}, MessageDelta{std::nullopt, second}});
    EXPECT_EQ(r.usage.input_tokens, 7u);
    EXPECT_EQ(r.usage.output_tokens, 3u);
    EXPECT_EQ(r.usage.total_tokens, 10u);
    EXPECT_EQ(r.usage.cost, 0.75);
    EXPECT_EQ(r.usage.provider_usage, (json{{"cache_read_input_tokens", 7}, {"cache_creation_input_tokens", 0}}));
}

TEST(StreamUsage, CacheAndCompressionValues) {
    using namespace stream;
    // Zero counts are left out here, and with nothing to tell the result is null, not an empty
    // object. cache_provider_usage differs: it writes both keys even when one is 0.
    EXPECT_TRUE(provider_usage_with_compression(0, 0, 0).is_null());
    EXPECT_EQ(provider_usage_with_compression(0, 0, 12), (json{{"mivo_tokens_before", 12}}));
    EXPECT_EQ(cache_provider_usage(0, 3), (json{{"cache_read_input_tokens", 0}, {"cache_creation_input_tokens", 3}}));
    // A negative count reads as 0 without spoiling the other one, and a value that is not an
    // object gives two zeros.
    EXPECT_EQ(cache_usage(json{{"cache_read_input_tokens", -1}, {"cache_creation_input_tokens", 4}}),
              (std::pair<std::uint64_t, std::uint64_t>{0, 4}));
    EXPECT_EQ(cache_usage(json::array()), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

TEST(ParseToolInput, RepairsAndReportsOnlyTheLength) {
    struct Case {
        const char* name;
        std::string text;
        json want;
        const char* stderr_part;  // "" for silence
    };
    // A null in want marks text that could not be used, while blank text counts as an empty
    // object. The byte counts cover the whole input: 7 for the first object plus 19 for the second
    // make 26.
    const Case cases[] = {
        {"object", R"( {"a":1} )", json{{"a", 1}}, ""},
        {"blank", " \t\n", json::object(), ""},
        {"empty", "", json::object(), ""},
        {"lone number", "42", json(42), ""},
        {"two objects", R"({"a":1}{"secret":"sk-123"})", json{{"a", 1}},
         "[quarle-provider] tool arguments had trailing data; kept the first JSON object (26 bytes)\n"},
        {"array and a word", R"([1,2] sk-123)", nullptr, "[quarle-provider] tool arguments were not valid JSON (12 bytes)\n"},
        {"cut off", R"({"token":"sk-1)", nullptr, "[quarle-provider] tool arguments were not valid JSON (14 bytes)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        json got = stream::parse_tool_input(c.text);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(err, c.stderr_part);
        // "sk-1" begins the made-up secret in each damaged row, so this fails if a message ever
        // quotes its input.
        EXPECT_EQ(err.find("sk-1"), std::string::npos);
    }
}

}  // namespace
}  // namespace quarle_types
