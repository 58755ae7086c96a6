// What the client writes and what the fake app-server plays, held against the schema bundle the
// installed Codex program generates: a message Codex would refuse fails here first.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_core/codex/catalog.hpp"
#include "agent_core/codex/client.hpp"
#include "agent_core/codex/prompts.hpp"
#include "fixture.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "schema_check.hpp"

namespace agent_core::codex {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeChild;
using testing::schema_bundle;
using testing::schema_faults;

constexpr auto kLimit = 30s;

// Puts each fault on its own line for a failure message; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// A file that cannot be opened gives empty text, not an error. The data paths passed in are
// relative, so the tests have to run from the folder that holds data.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Base of the schema tests: they need the installed Codex program to have a schema to compare
// with, and are skipped where it is absent.
class CodexSchema : public ::testing::Test {
protected:
    void SetUp() override {
        if (!mivo_testing::codex_program()) GTEST_SKIP() << "the Codex package is not installed here";
        // A fatal failure in SetUp keeps the test body from running, so no test goes on to check
        // messages against an empty bundle.
        ASSERT_FALSE(schema_bundle().empty());
    }
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return rt_.block_on(std::move(task));
    }
    platform::runtime::Runtime rt_{{.threads = 2, .blocking_threads = 1}};
    mivo_testing::TempDir dir_{"mivo-codex-schema-test"};
};

// The checker must be able to fail: each row is one short conversation.
TEST_F(CodexSchema, TheCheckerRefusesWhatCodexWouldRefuse) {
    // A request from the child with id 7. The rows that answer it put it first, because a reply
    // can be judged only against the request it belongs to; the last row replies to id 9 without
    // one.
    const std::string approval =
        R"(> {"id":7,"method":"item/commandExecution/requestApproval","params":{"threadId":"t","turnId":"u","itemId":"c","startedAtMs":1}})";
    struct Row {
        const char* name;
        std::string lines;
        const char* fault;  // a piece of the first fault, or "" when it conforms
    } rows[] = {
        {"a sound thread/start", R"(< {"id":1,"method":"thread/start","params":{"sandbox":"workspace-write","approvalPolicy":"untrusted"}})", ""},
        {"a sandbox Codex does not know", R"(< {"id":1,"method":"thread/start","params":{"sandbox":"workspace"}})", "sandbox"},
        {"an approval policy Codex does not know", R"(< {"id":1,"method":"thread/start","params":{"approvalPolicy":"ask"}})", "approvalPolicy"},
        {"a method Codex does not have", R"(< {"id":1,"method":"thread/begin","params":{}})", "is no ClientRequest"},
        {"turn/start without its thread", R"(< {"id":1,"method":"turn/start","params":{"input":[]}})", "threadId"},
        {"an approval answered", approval + "\n" + R"(< {"id":7,"result":{"decision":"accept"}})", ""},
        {"an approval answered with no decision", approval + "\n" + R"(< {"id":7,"result":{"decision":"yes"}})", "decision"},
        {"a reply to nothing asked", R"(< {"id":9,"result":{}})", "not asked"},
    };
    for (const Row& row : rows) {
        // The pointer difference is the row's index, so each row gets its own file: row-0, row-1
        // and so on.
        auto file = dir_.write(std::string("row-") + std::to_string(&row - rows), row.lines + "\n");
        auto faults = schema_faults("transcript", {file});
        if (*row.fault == '\0') {
            EXPECT_TRUE(faults.empty()) << row.name << ":\n" << joined(faults);
        } else {
            // This has to be fatal, since front() on an empty vector is undefined. It ends the
            // whole test, so later rows are then not tried.
            ASSERT_FALSE(faults.empty()) << row.name;
            // The first fault alone is searched, so a row must be refused for the reason it names
            // and not for some side effect.
            EXPECT_NE(faults.front().find(row.fault), std::string::npos) << row.name << ":\n" << joined(faults);
        }
    }
}

TEST_F(CodexSchema, TheFakesDataFilesConform) {
    std::vector<std::filesystem::path> scripts;
    for (const auto& entry : std::filesystem::directory_iterator("data/fake"))
        if (entry.path().extension() == ".script") scripts.push_back(entry.path());
    // Without this check a wrong folder or extension would leave nothing to check, and the test
    // could pass on an empty list.
    ASSERT_FALSE(scripts.empty());
    // These files are scripts for the fake, not records of a conversation, hence "script" where
    // the other tests pass "transcript".
    auto faults = schema_faults("script", scripts);
    EXPECT_TRUE(faults.empty()) << joined(faults);
}

// One turn over the fake, with the messages the run builds: every line the client writes, and
// every line the fake answers, conforms.
TEST_F(CodexSchema, WhatTheClientWritesConforms) {
    FakeChild child(rt_, file_text("data/fake/turn.script"));
    RpcClient& client = child.client();
    // The calls follow the handshake order: initialize and its reply, then the initialized
    // notification, then a thread, then a turn in it.
    ASSERT_TRUE(run(client.request("initialize", {{"clientInfo", {{"name", "mivo"}, {"version", "0.1.0"}}}}, kLimit)));
    ASSERT_TRUE(run(client.notify("initialized")));
    ASSERT_TRUE(run(client.request(
        "thread/start",
        {{"cwd", "/w"}, {"sandbox", "workspace-write"}, {"approvalPolicy", "untrusted"}, {"ephemeral", true}},
        kLimit)));
    // One attachment of each kind: the image has data and becomes an input item of its own, while
    // the text file has none and reaches Codex through the text item. The input therefore has two
    // items.
    std::vector<agent_types::Attachment> attachments = {{"1", "shot.png", "image/png", "AAAA", std::nullopt},
                                                        {"2", "notes.txt", "text/plain", "", std::string("notes")}};
    std::vector<agent_types::HistoryMessage> history = {{"user", "earlier"}, {"assistant", "answer"}};
    // Uses the run's own builders, so the schema check covers the JSON they really produce, with
    // the optional effort key included.
    ASSERT_TRUE(run(client.request("turn/start",
                                   turn_start_params("th-1", turn_input("Fix it", history, attachments), "high"),
                                   kLimit)));
    for (;;) {
        Incoming item = run(child.incoming().next());
        // Closed would come back on each further call, so without this assertion a child that
        // ended early would keep the loop spinning forever.
        ASSERT_NE(item.kind, Incoming::Kind::Closed);
        if (item.kind == Incoming::Kind::Notification) {
            // Other notifications are skipped; this one alone ends the loop, so the script has to
            // send it.
            if (item.method == "turn/completed") break;
            continue;
        }
        if (item.method == "item/commandExecution/requestApproval") {
            ASSERT_TRUE(run(client.respond(item.id, {{"decision", "accept"}})));
        } else if (item.method == "mcpServer/elicitation/request") {
            // The answer comes from elicitation_action, so both the decision and the shape of the
            // reply around it are checked.
            ASSERT_TRUE(run(client.respond(item.id, {{"action", elicitation_action(item.params)}, {"content", nullptr}})));
        } else {
            // Requests of other kinds still get a reply, with the JSON-RPC code for an unknown
            // method, so the child is not left waiting.
            ASSERT_TRUE(run(client.respond_error(item.id, -32601, "not supported by this client")));
        }
    }
    // Sent after the turn has completed, simply to get the message into the transcript before it
    // is checked.
    ASSERT_TRUE(run(client.request("turn/interrupt", {{"threadId", "th-1"}, {"turnId", "tu-1"}}, kLimit)));
    // The transcript holds both directions, so a fault may lie in a line of the client or of the
    // fake; the failure message prints the whole file to show which.
    auto faults = schema_faults("transcript", {child.transcript()});
    EXPECT_TRUE(faults.empty()) << joined(faults) << "\n" << file_text(child.transcript());
}

}  // namespace
}  // namespace agent_core::codex
