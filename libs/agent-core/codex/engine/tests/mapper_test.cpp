#include "agent_core/codex/mapper.hpp"

#include <fstream>

#include <gtest/gtest.h>

namespace agent_core::codex {
namespace {

using nlohmann::json;

json end_as_json(const std::optional<TurnEnd>& end) {
    if (!end) return nullptr;
    switch (end->kind) {
        case TurnEnd::Kind::Completed:
            return json::array({"completed"});
        case TurnEnd::Kind::Interrupted:
            return json::array({"interrupted"});
        case TurnEnd::Kind::Failed:
            return json::array({"failed", end->failure});
    }
    return nullptr;
}

// Each case replays notifications into one mapper (its tokens priced at the case's model, when
// it names one) and checks the events in order, the turn end of the last notification, and
// optionally which items are still open and the seen totals.
TEST(Mapper, CasesFromTheTable) {
    std::ifstream in("data/mapper.json");
    for (const json& c : json::parse(in)) {
        SCOPED_TRACE(c["case"].get<std::string>());
        Mapper mapper(c.value("root", "/w"));
        if (c.contains("model")) mapper.set_priced_model(c["model"].get<std::string>());
        json events = json::array();
        std::optional<TurnEnd> end;
        for (const json& n : c["notifications"]) {
            Mapped mapped = mapper.on_notification(n[0].get<std::string>(), n[1]);
            for (const auto& e : mapped.events) events.push_back(e.to_json_value());
            end = mapped.end;
        }
        EXPECT_EQ(events, c["events"]) << events.dump(1);
        EXPECT_EQ(end_as_json(end), c.value("end", json())) << c["case"];
        const json open = c.value("open", json::object());
        for (const auto& [id, expected] : open.items()) {
            auto item = mapper.tool_for(id);
            if (expected.is_null()) {
                EXPECT_FALSE(item) << id;
            } else {
                ASSERT_TRUE(item) << id;
                EXPECT_EQ(item->name, expected["name"]);
                EXPECT_EQ(item->arguments, expected["arguments"]);
            }
        }
        if (c.contains("tokens")) {
            EXPECT_EQ(mapper.input_tokens(), c["tokens"][0].get<std::uint64_t>());
            EXPECT_EQ(mapper.output_tokens(), c["tokens"][1].get<std::uint64_t>());
        }
    }
}

TEST(Mapper, ContextUsageNeedsATrackerAndTokens) {
    Mapper mapper("/w");
    json usage = {{"tokenUsage", {{"total", {{"inputTokens", 10}, {"outputTokens", 1}}},
                                  {"last", {{"totalTokens", 0}, {"inputTokens", 900}, {"outputTokens", 100}}}}},
                  {"modelContextWindow", 200000}};
    ASSERT_EQ(mapper.on_notification("thread/tokenUsage/updated", usage).events.size(), 1u);  // no tracker

    context_snapshot::ContextTracker tracker;
    tracker.input.engine = context_snapshot::EngineKind::Codex;
    tracker.input.window = 100000;
    tracker.input.message_tokens = 10;
    tracker.run_id = platform::crypto::Uuid::v4();
    mapper.set_tracker(tracker);
    usage["tokenUsage"]["total"]["inputTokens"] = 20;
    Mapped mapped = mapper.on_notification("thread/tokenUsage/updated", usage);
    ASSERT_EQ(mapped.events.size(), 2u);
    EXPECT_EQ(mapped.events[0].type(), "cost_update");
    const auto* context = mapped.events[1].get_if<agent_types::events::ContextUsage>();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->run_id, tracker.run_id);
    EXPECT_EQ(context->window, 200000u);
    EXPECT_TRUE(context->authoritative);

    json nothing_used = usage;
    nothing_used["tokenUsage"]["last"] = {{"totalTokens", 0}, {"inputTokens", 0}, {"outputTokens", 0}};
    EXPECT_TRUE(mapper.on_notification("thread/tokenUsage/updated", nothing_used).events.empty());
}

}  // namespace
}  // namespace agent_core::codex
