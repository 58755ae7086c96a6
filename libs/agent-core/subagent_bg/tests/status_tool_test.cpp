/*
 * Tests the status tool against an in-memory agent source, comparing whole JSON texts so that key
 * order and null members count too. One test covers which agents are listed or found for different
 * inputs. The other covers when pending notices leave the book.
 */
#include "agent_core/subagent_bg/status_tool.hpp"

#include <gtest/gtest.h>

namespace agent_core::subagent_bg {
namespace {

// Stands in for the agent manager: tests fill `by_run` and `book` directly. An unknown run yields
// an empty vector, so the tool sees no agents rather than a failure.
class FakeAgents final : public BgAgents {
public:
    std::shared_ptr<NoticeBook> book = std::make_shared<NoticeBook>();
    std::map<Uuid, std::vector<AgentStatus>> by_run;
    std::shared_ptr<NoticeBook> notices() const override { return book; }
    std::vector<AgentStatus> agents_of_run(const Uuid& run_id) const override {
        auto it = by_run.find(run_id);
        return it == by_run.end() ? std::vector<AgentStatus>{} : it->second;
    }
};

TEST(StatusTool, ListsTheRunsOwnAgentsAndFindsOneByAnyIdForm) {
    auto agents = std::make_shared<FakeAgents>();
    const Uuid run = Uuid::v4(), other = Uuid::v4();
    const auto id = *Uuid::parse("0b9c1d1e-7a6f-4c37-9a55-2f0f1b8e6c11");
    // The cost of 1500000 micros must come out as 1.5, and the three empty optionals as null.
    agents->by_run[run] = {AgentStatus{id, "Fix tests", "running", 1500000, 3, std::nullopt, std::nullopt, std::nullopt}};
    agents->by_run[other] = {AgentStatus{Uuid::v4(), "Other", "done", 0, 0, "note", std::nullopt, std::nullopt}};
    BgStatusTool tool(agents, run);
    const std::string listed =
        R"({"agents":[{"agent_id":"0b9c1d1e-7a6f-4c37-9a55-2f0f1b8e6c11","cost_usd":1.5,"error":null,"last_note":null,)"
        R"("limit_kind":null,"state":"running","steps":3,"title":"Fix tests"}]})";

    // The run has a single agent, so listing all and finding it by id give the same text. The
    // first four inputs count as no id given; the last is the same id in capitals without hyphens.
    for (const nlohmann::json& input : {nlohmann::json::object(), nlohmann::json{{"agent_id", 5}},
                                        nlohmann::json{{"agent_id", nullptr}}, nlohmann::json{{"agent_id", "  "}},
                                        nlohmann::json{{"agent_id", "0B9C1D1E7A6F4C379A552F0F1B8E6C11"}}}) {
        auto result = tool.answer(input);
        EXPECT_FALSE(result.is_error) << input;
        EXPECT_EQ(result.content, listed) << input;
    }
    // This id is valid and known to the source, but under the other run, so it must not be found
    // here.
    auto foreign = tool.answer({{"agent_id", agents->by_run[other][0].id.to_string()}});
    EXPECT_TRUE(foreign.is_error);
    EXPECT_EQ(foreign.content, "No background agent with that id was started by this run.");
    auto bad = tool.answer({{"agent_id", "abc"}});
    EXPECT_EQ(bad.content, "agent_id is not a valid id; use the one `agent` returned.");

    // A null input is accepted as "list all". The run has neither agents nor an open notice list,
    // so no notices member appears.
    EXPECT_EQ(BgStatusTool(agents, Uuid::v4()).answer(nullptr).content, R"({"agents":[]})");
}

TEST(StatusTool, CarriesPendingNoticesOnAnAnswerButNotOnAnError) {
    auto agents = std::make_shared<FakeAgents>();
    const Uuid run = Uuid::v4();
    auto guard = agents->book->open(run);
    agents->book->push(run, "agent ended");
    BgStatusTool tool(agents, run);
    // The order matters: the failed call comes first to show that it leaves the notice pending for
    // the next one.
    EXPECT_TRUE(tool.answer({{"agent_id", "nope"}}).is_error);
    EXPECT_EQ(tool.answer({}).content, R"({"agents":[],"background_agent_notices":["agent ended"]})");
    // The previous answer took the notice, so a repeat carries none.
    EXPECT_EQ(tool.answer({}).content, R"({"agents":[]})");
}

}  // namespace
}  // namespace agent_core::subagent_bg
