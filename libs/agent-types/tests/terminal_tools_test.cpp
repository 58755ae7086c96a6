/*
 * Pins the text that terminal records, terminal frames and tool definitions are written as, and
 * the results of small helpers for tool arguments, feature flags and run outcomes. A lifecycle
 * record can be written directly or turned into an agent event, and the two forms treat absent
 * values differently. Frames are encoded and handed to a sink, whose error comes back to the
 * sender. The argument tests give parsed JSON to the lookups and expect either a string or
 * nothing.
 */
#include <string>

#include <gtest/gtest.h>

#include "agent_types/flags.hpp"
#include "agent_types/run_outcome.hpp"
#include "agent_types/terminal.hpp"
#include "agent_types/tool_args.hpp"
#include "agent_types/tool_definition.hpp"

namespace agent_types {
namespace {

using nlohmann::json;

// Both ids are parsed during static initialization and dereferenced at once, so the literals must
// be valid UUIDs.
const Uuid kTerm = *Uuid::parse("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
const Uuid kWs = *Uuid::parse("0d9c2b7e-5a7b-4f57-9d3e-3f1f2e8c9a10");

// Leaves the command, exit code, times, tail and panel flag untouched, so that each test sets just
// the ones it is about.
TerminalLifecycle lifecycle(LifecyclePhase phase, std::optional<std::string> run_id) {
    TerminalLifecycle t;
    t.phase = phase;
    t.terminalId = kTerm;
    t.label = "dev";
    t.runId = std::move(run_id);
    t.workspaceId = kWs;
    t.workspaceRoot = "/w";
    t.status = "running";
    return t;
}

TEST(TerminalLifecycle, JsonFormKeepsOrderAndAbsenceRules) {
    auto t = lifecycle(LifecyclePhase::Started, std::nullopt);
    // Absence has two forms here. command, runId and exitCode are written as null, while
    // startedAt, endedAt, tail and inPanel do not appear at all.
    EXPECT_EQ(t.to_json_text(),
              R"({"phase":"started","terminalId":"6ba7b811-9dad-11d1-80b4-00c04fd430c8","label":"dev","command":null,)"
              R"("runId":null,"workspaceId":"0d9c2b7e-5a7b-4f57-9d3e-3f1f2e8c9a10","workspaceRoot":"/w",)"
              R"("status":"running","exitCode":null})");
    t.phase = LifecyclePhase::Exited;
    t.exitCode = 3;
    t.startedAt = 1;
    t.endedAt = 2;
    t.tail = "bye";
    t.inPanel = true;
    const json v = t.to_json_value();
    EXPECT_EQ(v["inPanel"], true);
    EXPECT_EQ(v["exitCode"], 3);
    EXPECT_EQ(v["phase"], "exited");
    EXPECT_EQ(v.dump().substr(0, 10), "{\"command\"");  // sorted in memory
}

// A record gives no event when it is shown in the panel, has no run id or is in the closed phase.
// The run id is passed on as plain text, so "not-a-uuid" goes through. Unlike the direct form, the
// event leaves out a missing command instead of writing null.
TEST(TerminalLifecycle, ToAgentEvent) {
    struct Case {
        const char* name;
        TerminalLifecycle record;
        std::optional<std::string> want;  // the event's text, or no event
    };
    // Phase and run id would allow an event here, so the panel flag alone suppresses it.
    auto in_panel = lifecycle(LifecyclePhase::Started, "r1");
    in_panel.inPanel = true;
    auto exited = lifecycle(LifecyclePhase::Exited, "r1");
    // An exit code of 0 must still be written, which shows that presence is tested and not the
    // value.
    exited.exitCode = 0;
    exited.command = "npm test";
    exited.tail = "ok";
    exited.endedAt = 9;
    const Case cases[] = {
        {"in panel", in_panel, std::nullopt},
        {"no run", lifecycle(LifecyclePhase::Started, std::nullopt), std::nullopt},
        {"closed", lifecycle(LifecyclePhase::Closed, "r1"), std::nullopt},
        {"started without startedAt", lifecycle(LifecyclePhase::Started, "not-a-uuid"),
         R"({"type":"process_started","payload":{"run_id":"not-a-uuid","process_id":"6ba7b811-9dad-11d1-80b4-00c04fd430c8",)"
         R"("label":"dev","workspace_id":"0d9c2b7e-5a7b-4f57-9d3e-3f1f2e8c9a10","status":"running"}})"},
        {"exited with code 0", exited,
         R"({"type":"process_exited","payload":{"run_id":"r1","process_id":"6ba7b811-9dad-11d1-80b4-00c04fd430c8",)"
         R"("label":"dev","command":"npm test","workspace_id":"0d9c2b7e-5a7b-4f57-9d3e-3f1f2e8c9a10","status":"running",)"
         R"("exit_code":0,"ended_at":9,"tail":"ok"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = c.record.to_agent_event();
        // Stops the test on a mismatch, so that the expected text is dereferenced below only when
        // there is one.
        ASSERT_EQ(e.has_value(), c.want.has_value());
        if (e) {
            EXPECT_EQ(e->to_json_text(), *c.want);
        }
    }
}

TEST(TerminalFrame, CompactWithTypeFirst) {
    struct Case {
        TerminalFrame frame;
        const char* want;
    };
    // The explicit length of 3 keeps the zero byte, where a plain C string would end after "a".
    // Bytes are written unsigned, so \xFF becomes 255 and not -1. A killed frame has no payload
    // key, while an exit without a code has a payload holding null.
    const Case cases[] = {
        {{frames::Data{7, 0, ""}}, R"({"type":"data","payload":{"seq":7,"dropped_before":0,"bytes":[]}})"},
        {{frames::Data{1, 2, std::string("a\0\xFF", 3)}},
         R"({"type":"data","payload":{"seq":1,"dropped_before":2,"bytes":[97,0,255]}})"},
        {{frames::Exited{}}, R"({"type":"exited","payload":{"code":null}})"},
        {{frames::Exited{-1}}, R"({"type":"exited","payload":{"code":-1}})"},
        {{frames::Killed{}}, R"({"type":"killed"})"},
        {{frames::Degraded{"r", "d"}}, R"({"type":"degraded","payload":{"reason":"r","detail":"d"}})"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.frame.to_json_text(), c.want);

    std::vector<std::string> sent;
    FrameSink sink = [&](std::string text) -> mivo::Result<void, std::string> {
        sent.push_back(std::move(text));
        return {};
    };
    EXPECT_TRUE(send_frame(sink, TerminalFrame{frames::Killed{}}).has_value());
    EXPECT_EQ(sent, std::vector<std::string>{R"({"type":"killed"})"});
    // A sink that refuses the text shows that its error reaches the caller unchanged.
    FrameSink closed = [](std::string) -> mivo::Result<void, std::string> { return mivo::fail(std::string("closed")); };
    auto r = send_frame(closed, TerminalFrame{frames::Killed{}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "closed");
}

// An array that starts with sh, bash, zsh or ksh, with or without a directory, followed by -c, -lc
// or -ic, yields the script alone. Other arrays, fish included, are joined with spaces and quoted
// where needed. A command key of the wrong type ends the search: with 5 or null there, cmd is not
// tried.
TEST(CommandLine, FromArguments) {
    struct Case {
        const char* args;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {R"({"command":"ls -la"})", "ls -la"},
        {R"({"command":""})", ""},
        {R"({"command":["bash","-lc","echo hi && ls"]})", "echo hi && ls"},
        {R"({"command":["/usr/bin/zsh","-c","x"]})", "x"},
        {R"({"command":["C:\\tools\\sh","-ic","y"]})", "y"},
        {R"({"command":["ksh","-c","z"]})", "z"},
        {R"({"command":["bash","-x","script"]})", "bash -x script"},
        {R"({"command":["fish","-c","s"]})", "fish -c s"},
        {R"({"command":["git","commit","-m","two words"]})", "git commit -m 'two words'"},
        {R"({"command":["echo","it's"]})", "echo 'it'\\''s'"},
        {R"({"command":["echo",""]})", "echo ''"},
        {R"({"command":5,"cmd":"ls"})", std::nullopt},
        {R"({"cmd":"ls"})", "ls"},
        {R"({"script":"make"})", "make"},
        {R"({"command":["ls",1]})", std::nullopt},
        {R"({"command":[]})", std::nullopt},
        {R"({"command":null,"cmd":"ls"})", std::nullopt},
        {R"({"other":"ls"})", std::nullopt},
        {R"(["ls"])", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(command_args::command_line(json::parse(c.args)), c.want);
    }
}

// Only text made up entirely of plain characters stays bare. A space, a dollar sign or a non-ASCII
// letter puts the whole word in single quotes, and an empty word becomes '' so that it is not lost
// when words are joined.
TEST(CommandLine, Quote) {
    EXPECT_EQ(command_args::quote("a-Z_0./=:@%+,"), "a-Z_0./=:@%+,");
    EXPECT_EQ(command_args::quote("a b"), "'a b'");
    EXPECT_EQ(command_args::quote("$HOME"), "'$HOME'");
    EXPECT_EQ(command_args::quote("café"), "'café'");
    EXPECT_EQ(command_args::quote(""), "''");
}

// Unlike the command lookup, this one skips a key whose value is empty or not a string and tries
// the next. A single space counts as non-empty and is returned untrimmed.
TEST(PathArg, FirstNonEmptyString) {
    struct Case {
        const char* args;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {R"({"path":"","file_path":"a.txt"})", "a.txt"},
        {R"({"path":3,"file":"b"})", "b"},
        {R"({"target_file":"t"})", "t"},
        {R"({"filePath":" "})", " "},
        {R"({"filename":null,"file_name":"n"})", "n"},
        {R"({"other":"x"})", std::nullopt},
        {R"(["path"])", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const json args = json::parse(c.args);
        auto got = path_args::path_arg(args);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.want);
        }
    }
}

TEST(FlagSnapshot, DefaultsKillSwitchAndResolved) {
    // With no states at all, the engine flag is off and the other four are on.
    FlagSnapshot empty;
    EXPECT_FALSE(empty.is_enabled(FlagKey::QuarleEngine));
    for (FlagKey k : {FlagKey::PromptCaching, FlagKey::AgentTerminal, FlagKey::ContextMeter, FlagKey::Checkpoints})
        EXPECT_TRUE(empty.is_enabled(k));

    FlagSnapshot s;
    s.version = "v3";
    s.fetched_at = 1700000000;
    // A flag is on only if the first value is true and the second, the kill switch, is false:
    // {true, true} gives off.
    s.states["quarle_engine"] = {true, false};
    s.states["checkpoints"] = {true, true};
    s.states["context_meter"] = {false, false};
    s.states["unknown_flag"] = {true, false};
    EXPECT_TRUE(s.is_enabled(FlagKey::QuarleEngine));
    EXPECT_FALSE(s.is_enabled(FlagKey::Checkpoints));
    EXPECT_FALSE(s.is_enabled(FlagKey::ContextMeter));
    // The result lists the known flags only. unknown_flag is dropped, while agent_terminal and
    // prompt_caching appear through their defaults.
    const std::map<std::string, bool> want = {{"agent_terminal", true}, {"checkpoints", false},
                                              {"context_meter", false}, {"prompt_caching", true},
                                              {"quarle_engine", true}};
    EXPECT_EQ(s.resolved(), want);
}

TEST(ToolDefinition, WritesKeysInOrder) {
    // The three outer keys keep a fixed order, but the schema is a json value with sorted keys, so
    // properties comes out before type although type is given first.
    ToolDefinition d{"read_file", "Reads", json{{"type", "object"}, {"properties", json::object()}}};
    EXPECT_EQ(d.to_json_text(),
              R"({"name":"read_file","description":"Reads","parametersSchema":{"properties":{},"type":"object"}})");
}

TEST(RunOutcome, EndingByteAndSaturation) {
    EXPECT_EQ(run_ending_from_byte(8), RunEnding::Finished);
    EXPECT_EQ(run_ending_from_byte(0), std::nullopt);
    EXPECT_EQ(RunOutcome::saturate_tokens(5), 5u);
    // 2^33 does not fit in 32 bits and is clamped to the largest u32 instead of wrapping to 0.
    EXPECT_EQ(RunOutcome::saturate_tokens(1ull << 33), 4294967295u);
    // A run without a recorded ending does not count as stopped.
    RunOutcome external{kWs, 10, 20, std::nullopt};
    EXPECT_FALSE(external.stopped());
    external.ending = RunEnding::Stopped;
    EXPECT_TRUE(external.stopped());
}

}  // namespace
}  // namespace agent_types
