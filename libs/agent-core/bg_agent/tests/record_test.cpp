/*
 * Pins down the stored form of an agent's record and the rule for changing its state. The first
 * test compares the written text character by character and reads a fuller record back. The second
 * edits a good record one way at a time and checks which edits the reader accepts. The last runs a
 * table of state changes through enforce_transition. All three begin with sample(), whose fixed
 * ids and times make the exact comparison possible.
 */
#include "agent_core/bg_agent/record.hpp"

#include <gtest/gtest.h>

namespace agent_core::bg_agent {
namespace {

using S = BgAgentState;

// Leaves the optional fields, the state and the origin at their defaults, so the written text also
// shows what those are: null, "queued" and "user".
BgAgentRecord sample() {
    BgAgentRecord r;
    r.id = *Uuid::parse("11111111-2222-4333-8444-555555555555");
    r.project_root = "/work/project";
    r.conversation_id = *Uuid::parse("21111111-2222-4333-8444-555555555555");
    r.run_id = *Uuid::parse("31111111-2222-4333-8444-555555555555");
    r.title = "Fix tests";
    r.prompt = "Fix the failing tests";
    r.limits = {2000000, 60, std::nullopt};
    r.created_at = 1700000000000;
    return r;
}

TEST(Record, WritesAllKeysInOrderWithNullsAndReadsBack) {
    auto r = sample();
    const auto text = to_json_text(r);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              R"({"id":"11111111-2222-4333-8444-555555555555","projectRoot":"/work/project",)"
              R"("conversationId":"21111111-2222-4333-8444-555555555555","runId":"31111111-2222-4333-8444-555555555555",)"
              R"("title":"Fix tests","prompt":"Fix the failing tests","context":null,"model":null,)"
              R"("limits":{"maxUsdMicros":2000000,"maxSteps":60,"maxSecs":null},"state":"queued","origin":"user",)"
              R"("kind":null,"parentRunId":null,"createdAt":1700000000000,"startedAt":null,"finishedAt":null,)"
              R"("costUsdMicros":0,"steps":0,"lastNote":null,"error":null,"limitKind":null,"costEstimated":false})");
    // Fills fields that were null or default above, so the way back is tested with values in them.
    // A random parent id will do, as the text is not compared here.
    r.state = S::LimitReached;
    r.origin = BgOrigin::Agent;
    r.parent_run_id = Uuid::v4();
    r.kind = "general";
    r.finished_at = 5;
    r.limit_kind = "steps";
    r.cost_estimated = true;
    auto back = read_record_text(*to_json_text(r));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, r);

    // The byte 0xff cannot occur in UTF-8, which JSON text needs. The writer returns an error and
    // no text.
    r.project_root = std::string("/bad\xff");
    EXPECT_EQ(to_json_text(r).error(), "path contains invalid UTF-8 characters");
}

TEST(Record, ReadingIsStrictWhereItMustBe) {
    auto base = nlohmann::json::parse(*to_json_text(sample()));
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> edit;
        bool reads;
    };
    const Case cases[] = {
        {"merged is done", [](auto& j) { j["state"] = "merged"; }, true},
        {"no origin, cost or steps", [](auto& j) { j.erase("origin"); j.erase("costUsdMicros"); j.erase("steps"); }, true},
        {"null optional", [](auto& j) { j["context"] = nullptr; j["parentRunId"] = nullptr; }, true},
        {"unknown key", [](auto& j) { j["extra"] = 1; }, true},
        {"no createdAt", [](auto& j) { j.erase("createdAt"); }, false},
        {"no limits", [](auto& j) { j.erase("limits"); }, false},
        {"null title", [](auto& j) { j["title"] = nullptr; }, false},
        {"unknown state", [](auto& j) { j["state"] = "paused"; }, false},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so the edits do not add up.
        auto j = base;
        c.edit(j);
        auto read = read_record_text(j.dump());
        EXPECT_EQ(read.has_value(), c.reads) << c.name;
        if (read && std::string_view(c.name) == "merged is done") {
            // The name "merged" is accepted when reading but not kept: the record becomes Done and
            // is written as "done".
            EXPECT_EQ(read->state, S::Done);
            EXPECT_NE(to_json_text(*read)->find(R"("state":"done")"), std::string::npos);
        }
        if (read && std::string_view(c.name) == "no origin, cost or steps") {
            EXPECT_EQ(read->origin, BgOrigin::User);
        }
        if (read && std::string_view(c.name) == "unknown key") {
            EXPECT_EQ(to_json_text(*read)->find("extra"), std::string::npos);
        }
    }
    // A parsed JSON object cannot hold the same key twice, so the second title is put into the
    // text itself, just before the closing brace.
    auto text = base.dump();
    text.insert(text.size() - 1, R"(,"title":"again")");
    EXPECT_FALSE(read_record_text(text).has_value());
}

TEST(Record, TransitionRule) {
    struct Case {
        S from, to, kept;
        bool moved;
    };
    // A refused change keeps the old state: Queued to Done gives false and Queued, while Queued to
    // Failed gives true and Failed. Staying in Running counts as no move.
    const Case cases[] = {
        {S::Done, S::Running, S::Done, false},          {S::Queued, S::Done, S::Queued, false},
        {S::Queued, S::Failed, S::Failed, true},        {S::Queued, S::AwaitingInput, S::Queued, false},
        {S::AwaitingInput, S::Running, S::Running, true}, {S::Running, S::AwaitingApproval, S::AwaitingApproval, true},
        {S::Running, S::Queued, S::Running, false},     {S::Running, S::Running, S::Running, false},
        {S::Cancelled, S::Done, S::Cancelled, false},
    };
    for (const auto& c : cases) {
        auto r = sample();
        // The record arrives with the wanted state already set, and enforce_transition puts the
        // old one back if the change is refused. The steps must survive either way.
        r.state = c.to;
        r.steps = 7;  // another edit of the same change
        EXPECT_EQ(enforce_transition(c.from, r), c.moved) << state_name(c.from) << "->" << state_name(c.to);
        EXPECT_EQ(r.state, c.kept);
        EXPECT_EQ(r.steps, 7u);
    }
}

}  // namespace
}  // namespace agent_core::bg_agent
