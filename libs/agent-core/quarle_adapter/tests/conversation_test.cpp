#include "agent_core/quarle_adapter/conversation.hpp"

#include <gtest/gtest.h>

namespace agent_core::quarle_adapter {
namespace {

using quarle_types::ContentBlock;
using quarle_types::Message;
using quarle_types::Role;

Message text_message(Role role, std::string text) { return Message{role, {std::move(text)}, std::nullopt, std::nullopt}; }

TEST(Conversation, HistoryStartsAtTheFirstUserTurnAndKeepsTwoRoles) {
    EXPECT_EQ(history_messages({{"assistant", "hello"},
                                {"user", "   "},
                                {"user", "q1"},
                                {"assistant", "a1"},
                                {"system", "s"},
                                {"tool", "t"}}),
              (std::vector<Message>{text_message(Role::User, "q1"), text_message(Role::Assistant, "a1")}));
    EXPECT_TRUE(history_messages({{"user", " "}, {"assistant", "a"}, {"User", "capital"}}).empty());
}

TEST(Conversation, TheUserTurnCarriesImagesAndFencedText) {
    EXPECT_EQ(user_message("just text", {}), text_message(Role::User, "just text"));

    const std::string exact(kAttachmentTextLimit, 'x');
    auto turn = user_message("", {{"1", "a.png", "image/png", "", std::nullopt},
                                  {"2", "b.png", "image/png", "QUJD", std::nullopt},
                                  {"3", "c.txt", "Image/png", "", std::string("capital I is text")},
                                  {"4", "d.txt", "text/plain", "", std::string("  ")},
                                  {"5", "e.txt", "text/plain", "", exact},
                                  {"6", "f.txt", "text/plain", "", exact + "é"}});
    ASSERT_FALSE(turn.content.is_text());
    const auto& blocks = turn.content.blocks();
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_EQ(blocks[0], ContentBlock::text(""));
    EXPECT_EQ(blocks[1], ContentBlock(quarle_types::ImageBlock{{"base64", "image/png", "QUJD", std::nullopt}}));
    EXPECT_EQ(blocks[2], ContentBlock::text("``` c.txt\ncapital I is text\n```"));
    EXPECT_EQ(blocks[3], ContentBlock::text("``` e.txt\n" + exact + "\n```"));
    EXPECT_EQ(blocks[4], ContentBlock::text("``` f.txt\n" + exact + "\n…[truncated]\n```"));
    EXPECT_FALSE(turn.metadata.has_value());
}

// The carried conversation through three compactions of one run: a summary that keeps two of
// the five carried messages, a snip that drops that summary and one more, and a summary that
// covers the last of them.
TEST(Conversation, TheCarriedHistoryFollowsTheRunsCompactions) {
    std::vector<Message> given;
    for (int i = 0; i < 5; ++i) given.push_back(text_message(i % 2 ? Role::Assistant : Role::User, "c" + std::to_string(i)));
    CarriedHistory carried(given);
    using H = std::vector<agent_types::HistoryMessage>;
    struct Step {
        std::uint64_t before;  // messages of the history the compaction began with
        std::optional<std::string> summary;
        std::uint64_t after;   // messages it left, the summary included
        H history;
        std::uint64_t dropped;
    };
    const Step steps[] = {
        // Five carried, the request and two of the run's own: the last five are kept.
        {8, "S1", 6, H{{"user", "S1"}, {"assistant", "c3"}, {"user", "c4"}}, 3},
        // [S1, c3, c4, request, five more]: the snip keeps the last seven.
        {9, std::nullopt, 7, H{{"user", "c4"}}, 2},
        {10, "S2", 4, H{{"user", "S2"}}, 7},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.before);
        carried.compacting(step.before);
        EXPECT_EQ(carried.compacted(step.summary, step.after), step.history);
        EXPECT_EQ(carried.dropped(), step.dropped);
    }
}

}  // namespace
}  // namespace agent_core::quarle_adapter
