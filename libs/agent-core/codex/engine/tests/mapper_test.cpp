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

// The line a Codex command is judged and shown by, for each form Codex gives it in: the shell's
// own line for a shell wrapper, the words quoted again for any other program, and a line that
// is more than quoted words as it is.
TEST(DisplayCommand, IsTheLineTheOtherEnginesGive) {
    const std::pair<json, std::string> cases[] = {
        // As an array.
        {json::array({"sh", "-c", "rm -rf tree2"}), "rm -rf tree2"},
        {json::array({"bash", "-lc", "echo x > /o/q1.txt"}), "echo x > /o/q1.txt"},
        {json::array({"/bin/bash", "-c", "ls | wc -l"}), "ls | wc -l"},
        {json::array({"rm", "-rf", "tree2"}), "rm -rf tree2"},
        {json::array({"touch", "a b", "it's"}), R"(touch 'a b' 'it'\''s')"},
        {json::array({"bash", "-x", "-c", "ls"}), "bash -x -c ls"},
        // Joined, as Codex joins them: single quotes, and double quotes when the line has a
        // single quote in it.
        {"/bin/bash -lc 'rm -rf tree2'", "rm -rf tree2"},
        {R"(/bin/bash -lc "sh -c 'rm -rf tree2'")", "sh -c 'rm -rf tree2'"},
        {R"(/bin/bash -lc "echo x > '/o/q 1.txt'")", "echo x > '/o/q 1.txt'"},
        {R"(/bin/bash -lc "echo \"\$HOME\" \\ done \a")", R"(echo "$HOME" \ done \a)"},
        {R"(/bin/bash -lc 'echo '\''hi'\''')", "echo 'hi'"},
        {"/bin/sh -c ls", "ls"},
        {"bash -lc ''", ""},
        {R"(touch 'a b' c\ d x#y)", "touch 'a b' 'c d' 'x#y'"},
        {"rm -rf tree2", "rm -rf tree2"},
        // More than quoted words: as it is.
        {"sh -c 'ls' | wc", "sh -c 'ls' | wc"},
        {R"x(bash -lc "echo $(id)")x", R"x(bash -lc "echo $(id)")x"},
        {"ls *.txt", "ls *.txt"},
        {"ls ~/x", "ls ~/x"},
        {"bash -lc 'unclosed", "bash -lc 'unclosed"},
        {"echo x > y", "echo x > y"},
    };
    for (const auto& [command, line] : cases) {
        SCOPED_TRACE(command.dump());
        EXPECT_EQ(display_command(json{{"command", command}}), line);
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

// A call whose arguments ask for more than the sandbox allows is known as one: a read-only run
// declines it rather than let it out of its sandbox. The folder and the shell a call names are
// known too, until its output comes: the drive checks them before it runs.
TEST(Mapper, KnowsTheCallsThatAskToLeaveTheSandbox) {
    Mapper mapper("/w");
    const std::pair<const char*, json> calls[] = {
        {"c1", {{"cmd", "python3 build.py"}, {"sandbox_permissions", "require_escalated"}, {"justification", "build"}}},
        {"c2", {{"cmd", "ls"}, {"sandbox_permissions", "use_default"}, {"workdir", "src"}, {"shell", "/bin/zsh"}}},
        {"c3", {{"cmd", "ls"}}},
        {"c4", {{"cmd", "touch x"}, {"sandbox_permissions", "with_additional_permissions"}}},
    };
    for (const auto& [id, arguments] : calls) {
        const Mapped mapped = mapper.on_notification("rawResponseItem/completed",
                                                     {{"item", {{"type", "function_call"}, {"name", "exec_command"},
                                                                {"call_id", id}, {"arguments", arguments.dump()}}}});
        // Its row opens; it is shown once its output comes.
        ASSERT_EQ(mapped.events.size(), 1u);
        EXPECT_EQ(mapped.events[0].kind(), agent_types::EventKind::ToolInputDelta);
    }
    EXPECT_TRUE(mapper.leaves_sandbox("c1"));
    EXPECT_FALSE(mapper.leaves_sandbox("c2"));
    EXPECT_FALSE(mapper.leaves_sandbox("c3"));
    EXPECT_TRUE(mapper.leaves_sandbox("c4"));
    EXPECT_FALSE(mapper.leaves_sandbox("c9"));
    EXPECT_EQ(mapper.asked_workdir("c2"), "src");
    EXPECT_EQ(mapper.asked_shell("c2"), "/bin/zsh");
    EXPECT_EQ(mapper.asked_workdir("c3"), std::nullopt);
    EXPECT_EQ(mapper.asked_shell("c3"), std::nullopt);
}

// The model's own shell calls are shown as commands; in a read-only run a write the sandbox
// refused reads as the mode's refusal, with the command's exit code; a row ended elsewhere (a
// declined approval) gets nothing more from Codex's events of it.
TEST(Mapper, ShellCallsAndTheReadOnlySandbox) {
    auto raw = [](const json& item) { return json{{"threadId", "th-1"}, {"turnId", "tu-1"}, {"item", item}}; };
    auto call = [&](const char* id, const char* cmd) {
        return raw({{"type", "function_call"}, {"name", "exec_command"}, {"call_id", id},
                    {"arguments", json{{"cmd", cmd}, {"workdir", "/w"}}.dump()}});
    };
    auto output = [&](const char* id, const char* text) {
        return raw({{"type", "function_call_output"}, {"call_id", id}, {"output", text}});
    };
    const char* refused = "Chunk ID: 1\nProcess exited with code 1\nOutput:\nbash: line 1: x.txt: Read-only file system\n";
    for (auto mode : {agent_types::RunMode::Ask, agent_types::RunMode::Agent}) {
        SCOPED_TRACE(agent_types::to_string(mode));
        Mapper mapper("/w");
        mapper.set_mode(mode);
        json events = json::array();
        auto feed = [&](std::string_view method, const json& params) {
            for (const auto& e : mapper.on_notification(method, params).events) events.push_back(e.to_json_value());
        };
        feed("rawResponseItem/completed", call("c1", "echo hi > x.txt"));
        feed("rawResponseItem/completed", output("c1", refused));
        feed("rawResponseItem/completed", call("c2", "cat a.txt"));
        feed("rawResponseItem/completed", output("c2", "Process exited with code 0\nOutput:\nforty-two\n"));
        feed("item/started", raw({{"type", "commandExecution"}, {"id", "c3"}, {"command", "rm a.txt"}, {"cwd", "/w"}}));
        mapper.settle("c3");
        feed("item/completed", raw({{"type", "commandExecution"}, {"id", "c3"}, {"status", "declined"}}));
        feed("rawResponseItem/completed", output("c3", "rejected by user"));

        // Each raw call's row opens, then its start and end come with its output.
        ASSERT_EQ(events.size(), 7u) << events.dump(1);
        EXPECT_EQ(events[0]["type"], "tool_input_delta");
        EXPECT_EQ(events[1]["payload"]["name"], "run_command");
        EXPECT_EQ(events[1]["payload"]["arguments"], (json{{"command", "echo hi > x.txt"}, {"cwd", "/w"}}));
        const json& first = events[2]["payload"]["result"];
        EXPECT_EQ(first["exit_code"], 1);
        if (mode == agent_types::RunMode::Ask) {
            EXPECT_EQ(first["error"], "run_command was blocked: Ask mode is read-only, and this command may write, move or "
                                      "delete files. Commands that only read still run; switching the composer to Agent "
                                      "mode allows changes.");
        } else {
            EXPECT_FALSE(first.contains("error")) << first.dump();
        }
        EXPECT_EQ(events[5]["payload"]["result"]["exit_code"], 0);
        EXPECT_FALSE(events[5]["payload"]["result"].contains("error"));
        EXPECT_EQ(events[6]["type"], "tool_start");  // c3's own start, then nothing more of it
        EXPECT_EQ(events[6]["payload"]["tool_call_id"], "c3");
    }
}

}  // namespace
}  // namespace agent_core::codex
