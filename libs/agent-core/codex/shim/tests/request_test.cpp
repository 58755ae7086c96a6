#include "agent_core/codex/shim/request.hpp"

#include <fstream>

#include <gtest/gtest.h>

namespace agent_core::codex::shim {
namespace {

using nlohmann::json;

json read_cases(const char* path) {
    std::ifstream in(path);
    return json::parse(in);
}

// Each case gives the request and either the error text or the members of the body it checks
// (model, stream and stream_options are the same for every request and checked once here).
TEST(ToChat, CasesFromTheTable) {
    for (const json& c : read_cases("data/to_chat.json")) {
        SCOPED_TRACE(c["case"].get<std::string>());
        auto chat = to_chat(c["request"]);
        if (c.contains("error")) {
            ASSERT_FALSE(chat);
            EXPECT_EQ(chat.error(), c["error"].get<std::string>());
            continue;
        }
        ASSERT_TRUE(chat);
        json expected = c["body"];
        expected["model"] = c["request"]["model"];
        expected["stream"] = true;
        expected["stream_options"] = {{"include_usage", true}};
        json body = chat.value().body;
        if (c.contains("tool_names")) {
            std::vector<std::string> names;
            for (const json& tool : body["tools"]) names.push_back(tool["function"]["name"]);
            EXPECT_EQ(json(names), c["tool_names"]);
            body.erase("tools");
            body.erase("tool_choice");
        }
        EXPECT_EQ(body, expected) << body.dump(1);
        if (c.contains("freeform")) {
            EXPECT_EQ(json(chat.value().freeform), c["freeform"]);
        }
        if (c.contains("namespaced")) {
            json table = json::object();
            for (const auto& [flat, pair] : chat.value().namespaced) table[flat] = {pair.first, pair.second};
            EXPECT_EQ(table, c["namespaced"]);
        }
    }
}

TEST(ToChat, FlatNamesCutCharactersNotBytes) {
    EXPECT_EQ(flat_name("mcp__files_", "_read"), "mcp__files__read");
    std::string accented;
    for (int i = 0; i < 70; ++i) accented += "\xC3\xA9";  // é, two bytes each
    std::string flat = flat_name("n", accented);
    EXPECT_EQ(flat.size(), 3 + 61 * 2u);
}

TEST(ReasoningEffort, ReadsTheFourWordsOnly) {
    struct Row { json request; std::optional<engine::capabilities::Effort> effort; };
    const Row rows[] = {
        {{{"reasoning", {{"effort", " High "}}}}, engine::capabilities::Effort::High},
        {{{"reasoning", {{"effort", "xhigh"}}}}, engine::capabilities::Effort::XHigh},
        {{{"reasoning", {{"effort", "minimal"}}}}, std::nullopt},
        {{{"reasoning", {{"effort", 3}}}}, std::nullopt},
        {{{"reasoning", "high"}}, std::nullopt},
        {json::array(), std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(reasoning_effort(row.request), row.effort) << row.request.dump();
}

// A call the program declined is told to the model with the program's reason in place of
// Codex's "rejected by user"; every other output goes as Codex gave it.
TEST(ToChat, ADeclinedCallsOutputIsTheProgramsReason) {
    const json request = {
        {"model", "m"},
        {"input", json::array({
                      {{"type", "function_call"}, {"call_id", "c1"}, {"name", "exec_command"}, {"arguments", "{}"}},
                      {{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "rejected by user"}},
                      {{"type", "function_call"}, {"call_id", "c2"}, {"name", "exec_command"}, {"arguments", "{}"}},
                      {{"type", "function_call_output"}, {"call_id", "c2"}, {"output", "a.txt"}},
                  })}};
    auto outputs = [](const ChatRequest& chat) {
        std::vector<std::string> out;
        for (const json& m : chat.body["messages"])
            if (m["role"] == "tool") out.push_back(m["tool_call_id"].get<std::string>() + " " + m["content"].get<std::string>());
        return out;
    };
    auto plain = to_chat(request);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(outputs(*plain), (std::vector<std::string>{"c1 rejected by user", "c2 a.txt"}));
    auto replaced = to_chat(request, CallOutputs{{"c1", "run_command was blocked: Ask mode is read-only."}});
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(outputs(*replaced), (std::vector<std::string>{"c1 run_command was blocked: Ask mode is read-only.", "c2 a.txt"}));
}

}  // namespace
}  // namespace agent_core::codex::shim
