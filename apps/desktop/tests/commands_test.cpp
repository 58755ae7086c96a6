// The command table and the command bodies against a real host on a temp data folder.
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "agent_core/result_budget/result_budget.hpp"
#include "agent_host/journal/run_journal.hpp"
#include "agent_host/workspace/workspace.hpp"
#include "agent_store/tables.hpp"
#include "agent_tools/process_host.hpp"
#include "desktop/engine_install.hpp"
#include "harness.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "platform/process/boundary.hpp"
#include "writing_loops.hpp"

namespace desktop {
namespace {

using desktop_test::Harness;
using nlohmann::json;

// The two ids differ, so a value that lands in the wrong field shows up in a comparison. Both also
// serve as ids that nothing was started under: the attach test asks for kConversation as a run,
// and the helper test passes it as a subagent.
const char* kRun = "6f9619ff-8b86-4d11-b42d-00c04fc964ff";
// Requests built by run_request share this conversation, so a cancel or a level change by
// conversation reaches whichever of those runs is going. A test that needs several foreground runs
// at once has to overwrite the id with a fresh one.
const char* kConversation = "7a9619ff-8b86-4d11-b42d-00c04fc964aa";

// A chat: the one mode that runs without a project folder.
json run_request(const std::string& run_id, const std::string& prompt) {
    // The prompt selects what the harness's run does. With "go" it emits "waiting" and stops for
    // an approval of call-1; with "hold" it emits "holding" and stays running until it is
    // cancelled. Tests wait for those words before they act on the run.
    return {{"runId", run_id},
            {"conversationId", kConversation},
            {"mode", "chat"},
            {"prompt", prompt},
            {"model", {{"provider", "anthropic"}, {"model", "m"}, {"temperature", 0}}}};
}

// An error has two written forms: a JSON object with `message` and `type`, and a debug text made
// of the type's name around the quoted message. A rejection differs in both, since its message is
// itself a code and a text.
TEST(IpcErrorForms, JsonAndDebugText) {
    struct Case {
        IpcError error;
        json value;
        std::string debug;
    };
    // The third row tells the two forms apart on special characters. The JSON value holds a real
    // quote, backslash and newline, while the debug text spells them as escapes; inside the raw
    // literal, `\n` is two characters, a backslash and an n.
    const Case cases[] = {
        {IpcError::internal("boom"), {{"message", "boom"}, {"type", "Internal"}}, R"(Internal("boom"))"},
        {IpcError::not_found("Open a project first."), {{"message", "Open a project first."}, {"type", "NotFound"}},
         R"(NotFound("Open a project first."))"},
        {IpcError::not_authorized("a \"q\" \\ b\n"), {{"message", "a \"q\" \\ b\n"}, {"type", "NotAuthorized"}},
         R"(NotAuthorized("a \"q\" \\ b\n"))"},
        {IpcError::rejected("wrong_state", "This agent is queued."),
         {{"message", {{"code", "wrong_state"}, {"message", "This agent is queued."}}}, {"type", "Rejected"}},
         R"(Rejected(Rejected { code: "wrong_state", message: "This agent is queued." }))"},
    };
    // These comparisons work on parsed values, where the order of keys plays no part. That is why
    // the written order needs the separate check on dump() after the loop.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_json(), c.value);
        EXPECT_EQ(c.error.debug_text(), c.debug);
    }
    // Keys in sorted order in the written form.
    EXPECT_EQ(IpcError::internal("x").to_json().dump(), R"({"message":"x","type":"Internal"})");
}

// A call refused before its command runs is answered with a plain string, not with the message and
// type object that a command's own error carries. The checks here compare against that string.
TEST(Dispatcher, NamesArgumentsAndNull) {
    Harness h;
    // A name has to match in full and in case: the first differs from run_approve only by a
    // capital, the second only by its missing last letter, and neither is taken for it.
    for (const char* name : {"Run_approve", "run_approv", "nothing"}) {
        auto a = h.call(name);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, fmt::format("Command {} not found", name));
    }
    auto missing = h.call("run_approve", {{"runId", kRun}, {"toolCallId", "c"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value,
              "invalid args `approved` for command `run_approve`: command run_approve missing required key approved");
    // Null for a required argument gives the very text of an absent one. For an optional argument
    // null is accepted, as the engine_capabilities calls further down show.
    auto null_required = h.call("run_approve", {{"runId", kRun}, {"toolCallId", "c"}, {"approved", nullptr}});
    EXPECT_EQ(null_required.value, missing.value);
    // A value of the wrong type is blamed on its argument by name. Only the start of the text is
    // compared, because the rest describes the type mismatch in words this test does not fix.
    auto wrong = h.call("run_approve", {{"runId", kRun}, {"toolCallId", 7}, {"approved", true}});
    EXPECT_FALSE(wrong.ok);
    EXPECT_TRUE(wrong.value.get<std::string>().starts_with("invalid args `toolCallId` for command `run_approve`: "));
    // An id that does not parse is reported as a bad argument, so the caller sees which field was
    // wrong and not an answer about a run that could not be found.
    auto bad_uuid = h.call("run_cancel", {{"conversationId", "nope"}});
    EXPECT_TRUE(bad_uuid.value.get<std::string>().starts_with("invalid args `conversationId` for command `run_cancel`: "));
    // An optional argument given as null counts as absent.
    auto with_null = h.call("engine_capabilities", {{"provider", "openai"}, {"model", "gpt-5"}, {"local", nullptr}});
    auto without = h.call("engine_capabilities", {{"provider", "openai"}, {"model", "gpt-5"}});
    // Absent, null and false have to give one result for `local`. A default that treated null as
    // true, or absent as a third state, would break one of the two comparisons below.
    auto with_false = h.call("engine_capabilities", {{"provider", "openai"}, {"model", "gpt-5"}, {"local", false}});
    ASSERT_TRUE(without.ok);
    EXPECT_EQ(with_null.value, without.value);
    EXPECT_EQ(with_false.value, without.value);
    EXPECT_TRUE(without.value.contains("quarle"));
}

// Arguments that once ended the program or left a call unanswered: invalid UTF-8 quoted in a
// rejection, and nesting deep enough to overflow a recursive copy. Each call is answered with
// a clear rejection.
TEST(Dispatcher, InvalidTextAndDeepNestingAreRejected) {
    Harness h;
    // Neither 0xFF nor 0xFE can occur in valid UTF-8. The JSON library throws by default when it
    // has to write such bytes, so a rejection that quotes the argument must replace them first;
    // the run_answer row expects U+FFFD in their place.
    const std::string bad = "\xff\xfe";
    // One call and the start of its answer. Most rows stop at the command's name, since the prefix
    // already proves which argument was refused.
    struct Case {
        const char* command;
        json args;
        std::string starts;
    };
    // The terminal_create row carries the bad bytes in `cwd` but expects a complaint about
    // `onFrame`, which it leaves out: the missing channel is reported ahead of the bad folder. In
    // the other rows the id with the bad bytes is the argument named.
    const Case cases[] = {
        {"run_answer", {{"runId", bad}, {"toolCallId", "c"}}, "invalid args `runId` for command `run_answer`: invalid UUID: \uFFFD"},
        {"run_approve", {{"runId", bad}, {"toolCallId", "c"}, {"approved", true}}, "invalid args `runId` for command `run_approve`"},
        {"run_cancel", {{"conversationId", bad}}, "invalid args `conversationId` for command `run_cancel`"},
        {"run_steer", {{"conversationId", bad}, {"instruction", "x"}}, "invalid args `conversationId` for command `run_steer`"},
        {"run_set_approval_level", {{"conversationId", bad}, {"level", "auto"}},
         "invalid args `conversationId` for command `run_set_approval_level`"},
        {"helper_cancel", {{"runId", bad}, {"subagentId", kRun}}, "invalid args `runId` for command `helper_cancel`"},
        {"terminal_create", {{"cols", 80}, {"rows", 24}, {"cwd", bad}}, "invalid args `onFrame` for command `terminal_create`"},
    };
    for (const auto& c : cases) {
        auto a = h.call(c.command, c.args);
        EXPECT_FALSE(a.ok) << c.command;
        // The type is asserted first because get<std::string>() throws on any other JSON type,
        // which would end the test without showing the value that came back.
        ASSERT_TRUE(a.value.is_string()) << a.value;
        EXPECT_TRUE(a.value.get<std::string>().starts_with(c.starts)) << a.value;
    }
    // 100,000 levels in any argument of any command, async or not.
    for (const char* command : {"run_start", "run_cancel", "settings_set", "terminal_create", "engine_capabilities"}) {
        json args = json::object();
        // Depth is checked before arguments are looked up. run_cancel gets `request` and no
        // conversationId here, yet the answer names no argument and speaks only of the nesting.
        args["request"] = desktop_test::nested_arrays(100000);
        // The move hands the value on without copying it. Copying JSON recurses once per level, so
        // a copy made on the way could overflow the stack at 100,000 levels.
        auto a = h.call(command, std::move(args));
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, fmt::format("invalid args for command `{}`: nested deeper than 128 levels", command));
    }
    // The argument object is the first of the 128 levels.
    json shallow = json::object();
    // One level for the object and 127 for the arrays make 128, exactly the limit, and the call
    // goes through. It also shows that an argument the command does not know, `x`, does not make
    // the call fail.
    shallow["x"] = desktop_test::nested_arrays(127);
    EXPECT_TRUE(h.call("app_get_platform", std::move(shallow)).ok);
}

// The sandbox self-test runs off the run time's threads, through a lambda named before it is
// awaited (a lambda built inside the co_await was freed twice on the second call).
TEST(StatusCommands, CapabilitiesTwice) {
    Harness h;
    auto first = h.call("capabilities_get");
    auto second = h.call("capabilities_get");
    ASSERT_TRUE(first.ok) << first.value;
    // Success is asserted for the first call only. The equality covers the second as well, since
    // an error answer would not carry the same report.
    EXPECT_EQ(first.value, second.value);
}

// The run is followed through its events: each command is sent only after the event that proves
// the run has reached the state the command needs. Without those waits the answers would depend on
// timing.
TEST(RunCommands, StartApproveAttachAndCancel) {
    Harness h;
    // A run asks for an approval; the first answer reaches it, the second finds nothing.
    auto started = h.call("run_start", {{"request", run_request(kRun, "go")}, {"background", nullptr}});
    ASSERT_TRUE(started.ok) << started.value;
    // A foreground start answers null, and what follows arrives as events. A background start
    // answers with an object that holds the agent's id, as the folder test further down uses.
    EXPECT_TRUE(started.value.is_null());
    // The approval must be pending before it is answered. An answer sent too early would find
    // nothing for call-1 and get the NotFound that the second answer gets below.
    ASSERT_FALSE(h.sink->wait_for("text_delta", "waiting").is_null());
    // `approved` is true while the scope says "denied", so the two disagree on purpose. The scope
    // decides, and the run goes on with the text for a denied call.
    auto approved = h.call("run_approve", {{"runId", kRun}, {"toolCallId", "call-1"}, {"approved", true}, {"scope", "denied"}});
    ASSERT_TRUE(approved.ok) << approved.value;
    ASSERT_FALSE(h.sink->wait_for("text_delta", "denied").is_null());  // "denied" scope denies
    ASSERT_FALSE(h.sink->wait_for("run_complete").is_null());
    // An approval is used up by its first answer. The second gets an error that names both the
    // call and the run, so a double click cannot be mistaken for a second decision.
    auto again = h.call("run_approve", {{"runId", kRun}, {"toolCallId", "call-1"}, {"approved", true}});
    EXPECT_EQ(again.value, json({{"message", fmt::format("No pending approval for call-1 in run {}", kRun)},
                                 {"type", "NotFound"}}));

    // Attach answers once per requested run, in the order asked. `afterSeq` may be left out, as in
    // the first entry. An unknown run does not fail the call: it gets an entry with `known` false,
    // null state and conversation, and no events.
    auto attached = h.call("run_attach", {{"runs", json::array({{{"runId", kRun}}, {{"runId", kConversation}, {"afterSeq", 0}}})}});
    ASSERT_TRUE(attached.ok) << attached.value;
    ASSERT_EQ(attached.value.size(), 2u);
    EXPECT_TRUE(attached.value[0]["known"].get<bool>());
    EXPECT_EQ(attached.value[0]["conversationId"], kConversation);
    EXPECT_FALSE(attached.value[0]["events"].empty());
    EXPECT_EQ(attached.value[1], json({{"runId", kConversation}, {"known", false}, {"state", nullptr},
                                       {"conversationId", nullptr}, {"events", json::array()}}));
    // An entry without a `runId` is different from one with an unknown id: it fails the whole
    // call.
    auto bad_attach = h.call("run_attach", {{"runs", json::array({{{"afterSeq", 1}}})}});
    EXPECT_FALSE(bad_attach.ok);

    // Level and cancel need a running run.
    const json no_run = {{"message", "Invalid state transition: No active run found for conversation"}, {"type", "Internal"}};
    // The next two calls show the order of the checks. A known level with no run gives the
    // missing-run error, while "Manual" is refused as an unknown level although there is no run
    // either, so the level is judged before the run is looked for.
    EXPECT_EQ(h.call("run_set_approval_level", {{"conversationId", kConversation}, {"level", "auto"}}).value, no_run);
    EXPECT_EQ(h.call("run_set_approval_level", {{"conversationId", kConversation}, {"level", "Manual"}}).value,
              json({{"message", "Unknown approval level Manual"}, {"type", "NotFound"}}));
    EXPECT_EQ(h.call("run_cancel", {{"conversationId", kConversation}}).value, no_run);

    // A new run id in the same conversation. The first run has completed by now, so the
    // conversation is free to start another.
    const std::string held = "11111111-2222-4333-8444-555555555555";
    ASSERT_TRUE(h.call("run_start", {{"request", run_request(held, "hold")}}).ok);
    // Only once "holding" has arrived is the run known to be active, which the level change and
    // the cancel below depend on.
    ASSERT_FALSE(h.sink->wait_for("text_delta", "holding").is_null());
    EXPECT_TRUE(h.call("run_set_approval_level", {{"conversationId", kConversation}, {"level", "auto"}}).ok);
    EXPECT_TRUE(h.call("run_cancel", {{"conversationId", kConversation}}).ok);
    // No wait separates the two cancels. The first must therefore have released the conversation
    // by the time it answers, or this one would succeed too.
    EXPECT_EQ(h.call("run_cancel", {{"conversationId", kConversation}}).value, no_run);
}

// Every mode but a chat works on a project: without a folder the start is refused, nothing runs.
TEST(RunCommands, ARunThatNeedsAFolderIsRefusedWithoutOne) {
    Harness h;
    const json refused = {{"message", "Choose a project folder first."}, {"type", "NotFound"}};
    for (const char* mode : {"agent", "plan", "ask", "build"}) {
        // Each mode gets a fresh run id, so a refusal cannot be caused by an id that an earlier
        // round used.
        json request = run_request(platform::crypto::Uuid::v4().to_string(), "go");
        request["mode"] = mode;
        EXPECT_EQ(h.call("run_start", {{"request", request}}).value, refused) << mode;
        // An empty string counts as no folder and gets the same refusal as a missing key.
        // Otherwise a blank field would pass as a path.
        request["workspaceRoot"] = "";
        EXPECT_EQ(h.call("run_start", {{"request", request}}).value, refused) << mode << " with a blank folder";
    }
    // The refusal has to come before anything starts: the journal knows no running run, and no
    // event was sent, not even one that reports a failure.
    EXPECT_FALSE(h.app->host->journal()->any_running());
    EXPECT_TRUE(h.sink->named("agent://app").empty());
    // The same host then starts a chat without a folder, which shows that the eight refusals above
    // left nothing behind that blocks a run.
    EXPECT_TRUE(h.call("run_start", {{"request", run_request(kRun, "hold")}}).ok);
    EXPECT_FALSE(h.sink->wait_for("text_delta", "holding").is_null());
    EXPECT_TRUE(h.call("run_cancel", {{"conversationId", kConversation}}).ok);
}

// These commands are called with nothing for them to act on, and they do not agree on the answer:
// a steer succeeds quietly, while the others report an error of their own kind.
TEST(RunCommands, StandInsAndSteer) {
    Harness h;
    EXPECT_TRUE(h.call("run_steer", {{"conversationId", kConversation}, {"instruction", "left"}}).ok);
    EXPECT_EQ(h.call("helper_cancel", {{"runId", kRun}, {"subagentId", kConversation}}).value,
              json({{"message", "Invalid state transition: No running helper found for that run"}, {"type", "Internal"}}));
    // The two calls fail at different steps. Text that is no id gives a plain NotFound; a
    // well-formed id of an unknown agent gives a Rejected with the code not_found. The second id
    // is in capitals and braces, so that form is accepted when it is parsed.
    EXPECT_EQ(h.call("bg_agent_forget", {{"id", "not-a-uuid"}}).value,
              json({{"message", "No such background agent."}, {"type", "NotFound"}}));
    EXPECT_EQ(h.call("bg_agent_forget", {{"id", "{6F9619FF-8B86-4D11-B42D-00C04FC964FF}"}}).value,
              json({{"message", {{"code", "not_found"}, {"message", "No such background agent."}}}, {"type", "Rejected"}}));
    // Marking the question as skipped does not bypass the lookup: with no question waiting under
    // q1 in that run, the answer is still NotFound.
    auto answer = h.call("run_answer", {{"runId", kRun}, {"toolCallId", "q1"}, {"skipped", true}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["type"], "NotFound");
}

// The three commands share one stored pair of tokens. The test reads it after the refusals, after
// the set and after the clear, so each step is judged by what is kept and not only by its own
// answer.
TEST(AccountCommands, SetGetClear) {
    Harness h;
    EXPECT_EQ(h.call("agent_auth_get_tokens").value, "No token found");
    // Here refresh_token is absent, not blank. It is refused as a malformed argument as well,
    // under the same prefix.
    auto bad = h.call("agent_auth_set_tokens", {{"tokens", {{"access_token", "a"}}}});
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.value.get<std::string>().starts_with("invalid args `tokens` for command `agent_auth_set_tokens`: "));
    // Blank or malformed tokens are refused before anything is stored.
    const struct {
        // The pair under trial. A blank is reported as empty; a space, a line break or a letter
        // outside ASCII as not a token; and 16 * 1024 + 1 = 16385 characters as too long. The
        // cause names the field at fault, so when both are blank access_token is the one reported.
        json tokens;
        std::string cause;
    } refused[] = {
        {{{"access_token", ""}, {"refresh_token", ""}}, "`access_token` is empty"},
        {{{"access_token", "a1"}, {"refresh_token", ""}}, "`refresh_token` is empty"},
        {{{"access_token", "a 1"}, {"refresh_token", "r1"}}, "`access_token` is not a token"},
        {{{"access_token", "a1\r\nX-Forged: 1"}, {"refresh_token", "r1"}}, "`access_token` is not a token"},
        {{{"access_token", "a1"}, {"refresh_token", "r\u00e9"}}, "`refresh_token` is not a token"},
        {{{"access_token", std::string(16 * 1024 + 1, 'a')}, {"refresh_token", "r1"}}, "`access_token` is longer than"},
    };
    // Comparing only the start lets the last row leave out the limit that follows "is longer
    // than". The trace names the row, since the failing line is the same for each.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.cause);
        auto r = h.call("agent_auth_set_tokens", {{"tokens", c.tokens}});
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.value.get<std::string>().starts_with("invalid args `tokens` for command `agent_auth_set_tokens`: " +
                                                           c.cause))
            << r.value;
    }
    // A refused set must leave the store as it was. Had one half of a pair been written before the
    // other was checked, this would no longer say that no token is there.
    EXPECT_EQ(h.call("agent_auth_get_tokens").value, "No token found");
    ASSERT_TRUE(h.call("agent_auth_set_tokens", {{"tokens", {{"access_token", "a1"}, {"refresh_token", "r1"}}}}).ok);
    auto got = h.call("agent_auth_get_tokens");
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_EQ(got.value, json({{"access_token", "a1"}, {"refresh_token", "r1"}}));
    EXPECT_TRUE(h.call("agent_auth_clear_tokens").ok);
    // Clearing when nothing is stored succeeds too, so a sign-out can be repeated without an
    // error.
    EXPECT_TRUE(h.call("agent_auth_clear_tokens").ok);
    EXPECT_EQ(h.call("agent_auth_get_tokens").value, "No token found");
}

// Conversations are kept in the store, one record each: a save replaces only its own, the list
// comes newest first, and a record that is not that conversation's JSON is refused with nothing
// written.
TEST(ConversationCommands, SaveListAndDelete) {
    Harness h;
    const std::string a = "0a9619ff-8b86-4d11-b42d-00c04fc964a1";
    const std::string b = "0b9619ff-8b86-4d11-b42d-00c04fc964b2";
    const std::string c = "0c9619ff-8b86-4d11-b42d-00c04fc964c3";
    // Builds the conversation as text, since conversation_save takes the record as a string and
    // parses it itself. `created` is the value the list is sorted by.
    const auto record = [](const std::string& id, double created, const std::string& title) {
        return json{{"id", id}, {"createdAt", created}, {"title", title}, {"entries", json::array()}}.dump();
    };
    EXPECT_EQ(h.call("conversations_list").value, json::array());
    // Here `id` is what the command is told and `text` is the record. They are separate so that
    // the last row can offer b's record under a's id, which would otherwise overwrite the wrong
    // conversation.
    const struct {
        std::string id;
        std::string text;
        std::string cause;
    } refused[] = {
        {a, "{\"id\":", "not JSON"},
        {a, "[1]", "not a conversation: expected an object"},
        {a, R"({"title":"t"})", "not a conversation: its `id` is not a conversation id"},
        {a, record(b, 1, "t"), "its `id` is another conversation's"},
    };
    // The rows fail one step later each time: the text does not parse, it parses but is no object,
    // the object has no usable id, and the id is valid but not the one given.
    for (const auto& r : refused) {
        SCOPED_TRACE(r.cause);
        auto saved = h.call("conversation_save", {{"id", r.id}, {"conversation", r.text}});
        EXPECT_FALSE(saved.ok);
        EXPECT_TRUE(saved.value.get<std::string>().starts_with("invalid args `conversation` for command "
                                                               "`conversation_save`: " + r.cause))
            << saved.value;
    }
    EXPECT_EQ(h.call("conversations_list").value, json::array());

    ASSERT_TRUE(h.call("conversation_save", {{"id", a}, {"conversation", record(a, 100, "first")}}).ok);
    ASSERT_TRUE(h.call("conversation_save", {{"id", b}, {"conversation", record(b, 200, "second")}}).ok);
    // Saved again after b, yet the list below still puts it behind b. The order follows createdAt
    // (100 against 200), not the time of the last save, so a rename does not move a conversation.
    ASSERT_TRUE(h.call("conversation_save", {{"id", a}, {"conversation", record(a, 100, "first, renamed")}}).ok);
    ASSERT_TRUE(h.call("conversation_save", {{"id", c}, {"conversation", record(c, 300, "third")}}).ok);
    // Asks the command afresh on each use, so every comparison sees the store as it is after the
    // step before it.
    auto titles = [&] {
        std::vector<std::string> out;
        for (const auto& kept : h.call("conversations_list").value) out.push_back(kept["title"].get<std::string>());
        return out;
    };
    EXPECT_EQ(titles(), (std::vector<std::string>{"third", "second", "first, renamed"}));
    ASSERT_TRUE(h.call("conversation_delete", {{"id", b}}).ok);
    EXPECT_EQ(titles(), (std::vector<std::string>{"third", "first, renamed"}));
    // Not in the clear: no file of the data folder (the database, its log) holds the words.
    ASSERT_TRUE(h.call("conversation_save", {{"id", b}, {"conversation", record(b, 200, "plain-words-to-find")}}).ok);
    // The walk starts at the root of the data folder and takes in whatever regular files are
    // there, so a new file that kept the text readable would be caught without changing this test.
    for (const auto& file : std::filesystem::recursive_directory_iterator(h.dir.path())) {
        if (!file.is_regular_file()) continue;
        std::ifstream in(file.path(), std::ios::binary);
        // The extra parentheses around the first iterator are needed: without them the line would
        // declare a function instead of reading the file. The stream is opened as binary so the
        // bytes are compared unchanged.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find("plain-words-to-find"), std::string::npos) << file.path();
    }
}

// A delete takes the conversation's draft and what the program kept of its runs: the journal
// files of its runs and the spilled outputs of those and of the runs its record names. A run still going
// holds the delete back, with the conversation kept whole; another conversation's run is left.
TEST(ConversationCommands, DeleteTakesItsRunsFilesAndWaitsForARunningOne) {
    Harness h;
    using platform::crypto::Uuid;
    const Uuid conversation = *Uuid::parse("0d9619ff-8b86-4d11-b42d-00c04fc964d4");
    // Three ways a run can relate to the conversation. `live` belongs to it in the journal,
    // `named` appears only inside its saved record and has no journal entry, and `other` belongs
    // to another conversation and must survive.
    const Uuid live = Uuid::v4(), named = Uuid::v4(), other = Uuid::v4();
    const auto& journal = h.app->host->journal();
    const std::filesystem::path runs = h.dir.path() / "run-journal";
    const std::filesystem::path spill = agent_core::result_budget::spill_root();
    // With an empty root, the paths below would become relative and the test would create and
    // check folders in its working directory.
    ASSERT_FALSE(spill.empty());
    // Each run gets a spilled output, including `other`, so that the end of the test can tell a
    // targeted removal from one that clears the whole spill folder.
    for (const Uuid& run : {live, named, other}) {
        std::filesystem::create_directories(spill / run.to_string());
        std::ofstream(spill / run.to_string() / "call-1.txt") << "spilled output";
    }
    // A run begun and not finished counts as still going. That alone holds the delete back: no
    // real run is started in this test.
    journal->begin(live, conversation);
    journal->record_value(live, {{"type", "text_delta"}, {"payload", {{"text", "secret words"}}}});
    // This run is finished at once under a conversation of its own, so it neither blocks the
    // delete nor belongs to it.
    journal->begin(other, Uuid::v4());
    journal->finish(other);
    // The id of `named` sits at entries[0].call.runId. The delete can learn of that run only by
    // reading the saved record, so it has to do so before the record is gone.
    const json record = {{"id", conversation.to_string()}, {"createdAt", 1}, {"title", "t"}, {"run", nullptr},
                         {"entries", {{{"kind", "tool"}, {"call", {{"id", "c1"}, {"runId", named.to_string()}}}}}}};
    ASSERT_TRUE(h.call("conversation_save", {{"id", conversation.to_string()}, {"conversation", record.dump()}}).ok);
    const std::string other_conversation = Uuid::v4().to_string();
    // Two drafts are saved so that the list at the end can show that one went and the other
    // stayed.
    for (const std::string& id : {conversation.to_string(), other_conversation})
        ASSERT_TRUE(h.call("draft_save", {{"id", id}, {"text", "draft of " + id}}).ok);

    auto refused = h.call("conversation_delete", {{"id", conversation.to_string()}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["message"], "The conversation's run is still going: cancel it, then delete the conversation.");
    // The refusal must come before the first removal. If the files went first and the running run
    // were noticed later, the conversation would be left listed with its outputs missing.
    EXPECT_EQ(h.call("conversations_list").value.size(), 1u) << "kept whole";
    EXPECT_TRUE(std::filesystem::exists(spill / live.to_string()));

    // Finishing the run in the journal is the only change between the refused delete and the one
    // that succeeds.
    journal->finish(live);
    ASSERT_TRUE(h.call("conversation_delete", {{"id", conversation.to_string()}}).ok);
    EXPECT_EQ(h.call("conversations_list").value, json::array());
    // The drafts are listed as an object from conversation id to text, and only the other
    // conversation's entry is left.
    EXPECT_EQ(h.call("drafts_list").value, (json{{other_conversation, "draft of " + other_conversation}}));
    EXPECT_FALSE(std::filesystem::exists(runs / (live.to_string() + ".ndjson")));
    EXPECT_FALSE(std::filesystem::exists(spill / live.to_string()));
    // This is the run known from the record alone; clearing only what the journal lists for the
    // conversation would leave its folder behind.
    EXPECT_FALSE(std::filesystem::exists(spill / named.to_string()));
    EXPECT_TRUE(std::filesystem::exists(runs / (other.to_string() + ".ndjson")));
    EXPECT_TRUE(std::filesystem::exists(spill / other.to_string()));
}

TEST(SettingsCommands, RoundTripDefaultsAndFlags) {
    Harness h;
    // With nothing stored, the answer is a full set of defaults, so a caller can rely on these
    // three keys from the first start.
    EXPECT_EQ(h.call("settings_get").value, json({{"theme", "light"}, {"accent", "ember"}, {"density", "default"}}));
    // `sidebar` is not among the defaults. It has to come back untouched, so the command keeps
    // keys it does not know instead of dropping them.
    const json settings = {{"theme", "dark"}, {"accent", "ember"}, {"density", "compact"}, {"sidebar", {{"open", true}}}};
    ASSERT_TRUE(h.call("settings_set", {{"settings", settings}}).ok);
    // Theme and accent alone are refused for want of a density. The read that follows still
    // returns the earlier settings, so a refused save changes nothing.
    auto no_density = h.call("settings_set", {{"settings", {{"theme", "x"}, {"accent", "y"}}}});
    EXPECT_FALSE(no_density.ok);
    auto got = h.call("settings_get");
    EXPECT_EQ(got.value, settings);
    EXPECT_EQ(got.value.dump(), R"({"accent":"ember","density":"compact","sidebar":{"open":true},"theme":"dark"})");

    auto flags = h.call("flags_cached");
    // An empty cache gives a blank version and `stale` true, and the flags fall back to built-in
    // values: quarle_engine off, checkpoints on.
    EXPECT_EQ(flags.value["version"], "");
    EXPECT_EQ(flags.value["stale"], true);
    EXPECT_EQ(flags.value["flags"]["quarle_engine"], false);
    EXPECT_EQ(flags.value["flags"]["checkpoints"], true);
    // The rows go straight into the store. 'checkpoints' is both enabled and killed, to show which
    // of the two wins; 'unknown_flag' is enabled but has no built-in entry.
    ASSERT_TRUE(h.runtime
                    .block_on(h.app->host->store().execute(
                        "INSERT INTO flag_cache (key, enabled, killed, version, fetched_at) VALUES "
                        "('checkpoints', 1, 1, 'v7', 1), ('unknown_flag', 1, 0, 'v7', 1)",
                        {}))
                    .has_value());
    flags = h.call("flags_cached");
    // Killed beats enabled: the flag was true by default and is enabled in its row, yet it reads
    // false. The unknown flag is left out of the answer, and the version now comes from the rows.
    EXPECT_EQ(flags.value["flags"]["checkpoints"], false);
    EXPECT_FALSE(flags.value["flags"].contains("unknown_flag"));
    EXPECT_EQ(flags.value["version"], "v7");
}

TEST(StatusCommands, PlatformEnginesAndSnapshot) {
    Harness h;
    EXPECT_EQ(h.call("app_get_platform").value, "linux");
    // The folder of the running test program, read from the link Linux keeps for each process. The
    // status names a place beside the program, so the expected path has to be worked out at run
    // time.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    // With no engine found, the answer still says where one could go: the variable to set, the
    // path beside the program, and the install path with its pinned version. The fields about a
    // found program are null.
    EXPECT_EQ(h.call("codex_status").value,
              json({{"available", false}, {"path", nullptr}, {"version", nullptr}, {"variable", "MIVO_CODEX_BIN"},
                    {"variableValue", nullptr}, {"beside", self + "/codex-app-server"},
                    {"installPath", (h.dir.path() / "engines/codex/codex-app-server").string()},
                    {"installVersion", std::string(engine_install::pinned_version(agent_host::EngineKind::Codex))}}));
    EXPECT_EQ(h.call("claude_agent_status").value["available"], false);
    EXPECT_EQ(h.call("claude_agent_status").value["variable"], "MIVO_CLAUDE_AGENT_BIN");
    // This test writes no file at that path. The status reports the program the host was told to
    // use, so setting the path is enough to make it available.
    h.app->host->set_engine_binary(agent_host::EngineKind::Codex, h.dir.path() / "codex");
    auto codex = h.call("codex_status").value;
    EXPECT_EQ(codex["available"], true);
    EXPECT_EQ(codex["path"], (h.dir.path() / "codex").string());
    EXPECT_EQ(codex["version"], nullptr);  // not where an install puts it: nothing noted
    // A program at the install path shows the version noted beside it.
    const auto installed = h.dir.write("engines/claude-agent/claude", "#!/bin/sh\n");
    // The note ends with a newline, but the status has to show the bare version, so the text is
    // trimmed when it is read.
    h.dir.write("engines/claude-agent/claude.version", "2.1.277\n");
    h.app->host->set_engine_binary(agent_host::EngineKind::ClaudeAgent, installed);
    EXPECT_EQ(h.call("claude_agent_status").value["version"], "2.1.277");

    // A program set by hand: the variable's value (read at start) is the program and is shown.
    mivo_testing::TempDir hand;
    // The temporary folder is declared before the second host, so it is destroyed after it and the
    // program's path stays valid for the host's whole life.
    const auto by_hand = hand.write("my-claude", "#!/bin/sh\n");
    // This harness takes a function in place of the real environment. It answers for one variable
    // and reports the rest as unset, so settings on the machine that runs the tests cannot change
    // the result. The path is captured by value.
    Harness pointed([by_hand](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "MIVO_CLAUDE_AGENT_BIN") return by_hand.string();
        return std::nullopt;
    });
    auto claude = pointed.call("claude_agent_status").value;
    EXPECT_EQ(claude["available"], true);
    EXPECT_EQ(claude["path"], by_hand.string());
    EXPECT_EQ(claude["variableValue"], by_hand.string());
    // The program is available, but it is not at the install path, so no version is shown for it.
    EXPECT_EQ(claude["version"], nullptr);

    auto snapshot = h.call("get_system_snapshot");
    ASSERT_TRUE(snapshot.ok);
    std::vector<std::string> keys;
    for (const auto& [key, _] : snapshot.value.items()) keys.push_back(key);
    EXPECT_EQ(snapshot.value["os"], "linux");
    // These are the real figures of the machine, so only bounds can be checked. The arithmetic is
    // checked on fixed text in the next test.
    EXPECT_GT(snapshot.value["memoryTotalMb"].get<double>(), 0);
    EXPECT_GE(snapshot.value["cpuCount"].get<unsigned>(), 1u);
    EXPECT_NE(snapshot.value["osVersion"], "");
}

TEST(SystemSnapshot, FiguresAndRounding) {
    auto memory = parse_meminfo("MemTotal:       16384000 kB\nMemFree:  100 kB\nMemAvailable:    4096000 kB\n");
    // The text gives kB, and the parser returns bytes: 16384000 * 1024. Free memory is taken from
    // MemAvailable, not from the much smaller MemFree of 100 kB, which is there to catch a mix-up.
    EXPECT_EQ(memory.total_bytes, 16384000ull * 1024);
    EXPECT_EQ(memory.available_bytes, 4096000ull * 1024);
    auto before = parse_cpu_line("cpu  100 0 100 700 100 0 0 0 50 0\ncpu0 1 2 3 4\n");
    auto after = parse_cpu_line("cpu  150 0 150 750 150 0 0 0 60 0\n");
    // The total is 100 + 0 + 100 + 700 + 100 = 1000. The 50 in the ninth field is guest time,
    // which Linux already counts in the first, so adding it would count it twice. Busy leaves out
    // idle and I/O wait: 1000 - 700 - 100 = 200. The cpu0 line is ignored.
    EXPECT_EQ(before.total, 1000u);
    EXPECT_EQ(before.busy, 200u);
    // Memory is 16384000 / 1024 = 16000 MB with 4000 free, so 12000 used, or 75 %. The later
    // reading has a total of 1200 and 300 busy, so usage is (300 - 200) / (1200 - 1000) = 50 %.
    // The comparison is on text, which fixes the order of the keys as well.
    EXPECT_EQ(system_snapshot_json(memory, before, after, 8, "6.1.0"),
              R"({"memoryTotalMb":16000.0,"memoryFreeMb":4000.0,"memoryUsedMb":12000.0,"memoryUsedPercent":75.0,)"
              R"("cpuCount":8,"cpuUsagePercent":50.0,"os":"linux","arch":")" +
                  std::string(agent_host::capabilities::build_arch()) + R"(","osVersion":"6.1.0"})");
    // A half rounds away from zero on both sides, so the negative value mirrors the positive one.
    // The third value is below half a hundredth and becomes zero.
    EXPECT_EQ(round2(2.345), 2.35);
    EXPECT_EQ(round2(-2.345), -2.35);
    EXPECT_EQ(round2(0.004), 0.0);
    // No memory at all gives 0 %, not a division by zero.
    auto empty = json::parse(system_snapshot_json({}, {}, {}, 1, "unknown"));
    EXPECT_EQ(empty["memoryUsedPercent"], 0.0);
    // Two equal readings leave no time between them, so the share of busy time would also divide
    // by zero; it is given as 0 instead.
    EXPECT_EQ(empty["cpuUsagePercent"], 0.0);
}

// Trust lives in two places, the host's memory and the store's workspaces table. After each call
// the test looks at both, since a call that changed only one would leave them in disagreement
// after a restart.
TEST(WorkspaceCommands, TrustIsSetThenStoredByPath) {
    Harness h;
    auto project = h.dir.path() / "project";
    std::filesystem::create_directories(project);
    auto link = h.dir.path() / "link";
    std::filesystem::create_directory_symlink(project, link);
    const auto canonical = std::filesystem::canonical(project);
    // Reads the table directly and not through a command. Sorting by path makes the position of a
    // row predictable when there are two.
    auto rows = [&] {
        auto got = h.runtime.block_on(h.app->host->store().query("SELECT id, name, path, trust_state FROM workspaces ORDER BY path", {}));
        std::vector<std::vector<std::string>> out;
        for (const auto& row : got.value()) out.push_back({row[0].text(), row[1].text(), row[2].text(), row[3].text()});
        return out;
    };
    // Through a link: trust for the target, the row's id and name from the link, its path the target.
    ASSERT_TRUE(h.call("workspace_trust_set", {{"path", link.string()}, {"trust", true}}).ok);
    EXPECT_EQ(h.app->host->trust()->trust_state(canonical), agent_sandbox::WorkspaceTrust::Trusted);
    // The id is worked out from the path as given, here the link, not from its target. The second
    // call, made by the folder itself, would give another id, so the row has to be found by its
    // path to be reused.
    const std::string link_id = agent_host::workspace::workspace_id(link).to_string();
    EXPECT_EQ(rows(), (std::vector<std::vector<std::string>>{{link_id, "link", canonical.string(), "trusted"}}));
    // Again by the folder itself: the same row, its id and name kept, only the trust changes.
    ASSERT_TRUE(h.call("workspace_trust_set", {{"path", project.string()}, {"trust", false}}).ok);
    EXPECT_EQ(h.app->host->trust()->trust_state(canonical), agent_sandbox::WorkspaceTrust::Untrusted);
    EXPECT_EQ(rows(), (std::vector<std::vector<std::string>>{{link_id, "link", canonical.string(), "untrusted"}}));
    // A folder that does not exist is recorded as given.
    const auto missing = h.dir.path() / "gone";
    ASSERT_TRUE(h.call("workspace_trust_set", {{"path", missing.string()}, {"trust", true}}).ok);
    EXPECT_EQ(rows().size(), 2u);
    // The missing folder comes first because "gone" sorts before "project" under the same parent.
    EXPECT_EQ(rows()[0][2], missing.string());
    // Paths that are no paths: refused, nothing stored or trusted.
    struct Refusal {
        std::string path;
        std::string cause;
    };
    // The second path is 10u << 20 = 10485760 bytes, far over the limit of 4096. The last string
    // needs its explicit length of 8, because building it from the bare literal would stop at the
    // NUL and give a valid path.
    const Refusal refusals[] = {
        {"", "invalid path: empty"},
        {std::string(10u << 20, 'a'), "invalid path: longer than 4096 bytes"},
        {"/tmp/\xff\xfe", "invalid path: not valid UTF-8"},
        {std::string("/tmp/a\0b", 8), "invalid path: contains a NUL byte"},
    };
    for (const auto& r : refusals) {
        auto refused = h.call("workspace_trust_set", {{"path", r.path}, {"trust", true}});
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value, "invalid args `path` for command `workspace_trust_set`: " + r.cause);
        // Only the first 64 bytes are looked up, which keeps the query short for the huge path. It
        // also shows that no shortened form of a refused path was trusted.
        EXPECT_EQ(h.app->host->trust()->trust_state(r.path.substr(0, 64)), agent_sandbox::WorkspaceTrust::Untrusted);
    }
    EXPECT_EQ(rows().size(), 2u);
    // A row that holds the id but another path: the store refuses, and the trust given in
    // memory for the call is taken back.
    const auto other = h.dir.path() / "other";
    // The folder must exist for canonical() further down, which throws on a missing path. The row
    // inserted next carries the id the call will compute, so the write conflicts with it.
    std::filesystem::create_directories(other);
    ASSERT_TRUE(h.runtime.block_on(h.app->host->store().execute(
        "INSERT INTO workspaces (id, name, path, trust_state) VALUES (?1, 'x', '/elsewhere', 'untrusted')",
        agent_store::sql_values(agent_host::workspace::workspace_id(other).to_string()))).has_value());
    auto refused = h.call("workspace_trust_set", {{"path", other.string()}, {"trust", true}});
    EXPECT_EQ(refused.value["type"], "Internal");
    EXPECT_TRUE(refused.value["message"].get<std::string>().starts_with("failed to persist workspace trust: ")) << refused.value;
    EXPECT_EQ(h.app->host->trust()->trust_state(std::filesystem::canonical(other)), agent_sandbox::WorkspaceTrust::Untrusted);
    // Trusted before: a refused revocation leaves it trusted.
    h.app->host->trust()->set_trust(other, true);
    // The opposite direction of the same rollback. It has to restore the earlier state, not simply
    // set untrusted, which the first refusal alone could not tell apart.
    refused = h.call("workspace_trust_set", {{"path", other.string()}, {"trust", false}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(h.app->host->trust()->trust_state(std::filesystem::canonical(other)), agent_sandbox::WorkspaceTrust::Trusted);
}

// Two calls for one folder overlap: the first is bound to fail in the store and undo its trust,
// the second to succeed. If the undo ran after the second call had set its trust, memory would say
// untrusted while the store says trusted.
TEST(WorkspaceCommands, OverlappingTrustCallsForOneFolderEndWithTheLaterDecision) {
    Harness h;
    auto project = h.dir.path() / "project";
    std::filesystem::create_directories(project);
    auto link = h.dir.path() / "link";
    std::filesystem::create_directory_symlink(project, link);
    const auto canonical = std::filesystem::canonical(project);
    // The row id a call through the link writes is held by a row of another path: the store
    // refuses that call, and it takes its trust back.
    ASSERT_TRUE(h.runtime.block_on(h.app->host->store().execute(
        "INSERT INTO workspaces (id, name, path, trust_state) VALUES (?1, 'x', '/elsewhere', 'untrusted')",
        agent_store::sql_values(agent_host::workspace::workspace_id(link).to_string()))).has_value());
    // A long statement ahead in the store's queue, so that the first call is still waiting for
    // the store when the second one comes.
    std::promise<void> busy_done;
    h.runtime.spawn(
        [&]() -> boost::asio::awaitable<void> {
            // Counting three million generated rows keeps the store occupied without needing any
            // data. The coroutine works on references to this test's locals, so the test waits for
            // busy_done before it reads the results.
            auto counted = co_await h.app->host->store().query(
                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) SELECT count(*) FROM c", {});
            EXPECT_TRUE(counted.has_value());
            busy_done.set_value();
        },
        "busy store");
    // Sends a call without waiting for its answer, which h.call cannot do here. The promise is
    // shared with the callback, so it is still there when the answer comes after this lambda has
    // returned.
    auto dispatch = [&](const std::filesystem::path& path) {
        auto answer = std::make_shared<std::promise<desktop_test::Answer>>();
        auto future = answer->get_future();
        h.dispatcher.dispatch("workspace_trust_set", {{"path", path.string()}, {"trust", true}},
                              [answer](bool ok, std::string text) { answer->set_value({ok, json::parse(text)}); });
        return future;
    };
    auto trusted = [&] { return h.app->host->trust()->trust_state(canonical) == agent_sandbox::WorkspaceTrust::Trusted; };
    auto through_link = dispatch(link);
    // Waits until the first call has set its trust in memory, which happens before its write to
    // the store. Sending the second call earlier could let it go first. The check on the future
    // ends the loop if the first call has already been answered.
    while (!trusted() && through_link.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    auto direct = dispatch(project);
    // The time limits turn a deadlock between the two calls into a failed test instead of one that
    // hangs.
    ASSERT_EQ(through_link.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(direct.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    busy_done.get_future().wait();
    EXPECT_FALSE(through_link.get().ok);
    EXPECT_TRUE(direct.get().ok);
    // The refused call's rollback came before the later call, not after it: memory and store agree.
    EXPECT_TRUE(trusted());
    // Looked up by the canonical path. The row at '/elsewhere', inserted above, still exists and
    // would otherwise be counted too.
    auto rows = h.runtime.block_on(h.app->host->store().query(
        "SELECT trust_state FROM workspaces WHERE path = ?1", agent_store::sql_values(canonical.string())));
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0][0].text(), "trusted");
}

using desktop_test::command;
using desktop_test::size_of;
using desktop_test::writing_to;

// Untrusting a folder or closing it ends what works there, which workspace_work counts first:
// its runs and background agents (a run ends saying why), the person's shell and the processes
// agents started, whose loops write nothing more. The reply counts what was ended then: a run
// that ended between the count and the end is not in it. A run and an agent's process in
// another folder (one inside it) go on.
TEST(WorkspaceCommands, UntrustAndCloseEndTheRunsAndAgentsOfTheFolder) {
    using agent_core::bg_agent::BgAgentState;
    using platform::crypto::Uuid;
    // Polls every 5 ms for up to 60 seconds and returns false when the time is up. Endings that
    // arrive after a command has answered are checked with it, so a slow machine delays the test
    // and does not fail it.
    const auto eventually = [](auto condition) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    };
    // Builds the expected reply from four counts in the order runs, agents, shells, processes;
    // work(2, 1, 1, 1) means two runs and one of each of the others.
    const auto work = [](std::size_t runs, std::size_t agents, std::size_t shells, std::size_t processes) {
        return json({{"runs", runs}, {"agents", agents}, {"shells", shells}, {"processes", processes}});
    };
    for (const std::string action : {"untrust", "close"}) {
        SCOPED_TRACE(action);
        Harness h;
        desktop_test::FrameLog frames;
        auto& host = *h.app->host;
        // The workspace is the host's own data folder, made canonical so that its path matches the
        // one the commands resolve. The other folder lies inside it, which catches a match by path
        // prefix where an exact match is needed.
        const auto folder = std::filesystem::canonical(h.dir.path());
        const auto other = folder / "other";
        std::filesystem::create_directories(other);
        ASSERT_TRUE(h.call("workspace_trust_set", {{"path", folder.string()}, {"trust", true}}).ok);
        // Each request has its own conversation, because one conversation cannot hold two
        // foreground runs. "hold" keeps the run going until something ends it.
        const auto held = [](const std::filesystem::path& root, const char* mode) {
            json request = run_request(Uuid::v4().to_string(), "hold");
            request["conversationId"] = Uuid::v4().to_string();
            request["mode"] = mode;
            request["workspaceRoot"] = root.string();
            return request;
        };
        // The other folder's run first: a foreground run makes its folder the open one.
        const json elsewhere = held(other, "agent"), here = held(folder, "agent"), early = held(folder, "agent"),
                   agent = held(folder.string() + "/", "ask");
        ASSERT_TRUE(h.call("run_start", {{"request", elsewhere}}).ok);
        ASSERT_TRUE(h.call("run_start", {{"request", early}}).ok);
        ASSERT_TRUE(h.call("run_start", {{"request", here}}).ok);
        auto started = h.call("run_start", {{"request", agent}, {"background", true}});
        ASSERT_TRUE(started.ok) << started.value;
        // The id comes from the reply, since the background agent is looked up by it later in the
        // host's list of agents.
        const auto agent_id = *Uuid::parse_any(started.value["id"].get<std::string>());
        // Counts the "holding" events across the four runs. Each sends the word once it is under
        // way, so at four none is still starting when the work is counted.
        ASSERT_TRUE(eventually([&] {
            std::size_t holding = 0;
            for (const auto& event : h.sink->named("agent://app"))
                holding += event.value("type", "") == "text_delta" && event["payload"].value("text", "") == "holding";
            return holding == 4;
        }));
        // A process an agent's run started (the folder named with a trailing separator, as the
        // background agent's was), one in the other folder, and the person's shell, each writing.
        const auto start_process = [&](const std::string& root, const json& run, const std::filesystem::path& log) {
            // The scope ties a process to a folder, a run and a workspace id. The id is computed
            // from the root as written, with its trailing separator in one case, so matching has
            // to see through that spelling.
            agent_tools::ProcessScope scope{root, run["runId"].get<std::string>(), agent_host::workspace::workspace_id(root)};
            auto live = h.runtime.block_on(host.process_host()->start(scope, command(writing_to(log))));
            EXPECT_TRUE(live.has_value()) << (live ? "" : agent_tools::message(live.error()));
        };
        start_process(folder.string() + "/", here, folder / "process.log");
        start_process(other.string(), elsewhere, other / "process.log");
        // The shell is given no folder. It is counted with the open one, which the last foreground
        // run made `folder`. The channel number in onFrame is resolved by the frame log's lookup,
        // which receives the shell's output.
        auto shell = h.call("terminal_create", {{"cols", 80}, {"rows", 24}, {"shell", "/bin/sh"}, {"onFrame", {{"__mivoChannel", 1}}}},
                            frames.lookup());
        ASSERT_TRUE(shell.ok) << shell.value;
        // The newline acts as the Enter key; without it the shell would hold the line and write
        // nothing.
        ASSERT_TRUE(h.call("terminal_write", {{"terminalId", shell.value["terminalId"]}, {"data", writing_to(folder / "shell.log") + "\n"}}).ok);
        const std::filesystem::path logs[] = {folder / "process.log", folder / "shell.log", other / "process.log"};
        ASSERT_TRUE(eventually([&] { return size_of(logs[0]) > 0 && size_of(logs[1]) > 0 && size_of(logs[2]) > 0; }));

        // The two runs are `early` and `here`. The background agent counts as an agent and not as
        // a run, and the run in the inner folder is absent, although its path starts with this
        // one.
        EXPECT_EQ(h.call("workspace_work", {{"path", folder.string()}}).value, work(2, 1, 1, 1));
        EXPECT_EQ(h.call("workspace_work").value, work(2, 1, 1, 1));  // the open folder
        EXPECT_EQ(h.call("workspace_work", {{"path", other.string()}}).value, work(1, 0, 0, 1));
        // One run ends on its own after the count: what ends the folder's work does not count it.
        const auto early_id = *Uuid::parse(early["runId"].get<std::string>());
        ASSERT_TRUE(h.call("run_cancel", {{"conversationId", early["conversationId"]}}).ok);
        // The wait matters for the count below: if the cancelled run were still going when the
        // folder is ended, it could be counted among the runs that were ended then.
        ASSERT_TRUE(eventually([&] { return !host.journal()->is_running(early_id); }));

        // Untrusting names its folder, while closing takes none and acts on the open one. Both end
        // the same work and answer with the same kind of counts.
        const auto ended = action == "untrust" ? h.call("workspace_trust_set", {{"path", folder.string()}, {"trust", false}})
                                               : h.call("workspace_close");
        // One run fewer than the count of two above, because `early` has ended since. The other
        // three figures are unchanged.
        EXPECT_EQ(ended.value, work(1, 1, 1, 1));
        const auto here_id = *Uuid::parse(here["runId"].get<std::string>());
        EXPECT_TRUE(eventually([&] { return !host.journal()->is_running(here_id); }));
        EXPECT_TRUE(eventually([&] { return host.bg_agents()->get(agent_id)->state == BgAgentState::Cancelled; }));
        EXPECT_EQ(h.call("workspace_work", {{"path", folder.string()}}).value, work(0, 0, 0, 0));
        EXPECT_TRUE(host.journal()->is_running(*Uuid::parse(elsewhere["runId"].get<std::string>())));
        EXPECT_EQ(h.call("workspace_work", {{"path", other.string()}}).value, work(1, 0, 0, 1));
        // The run's end names what ended it; the run the person cancelled says the person did.
        const auto end_of = [&](const Uuid& run) {
            for (const auto& event : h.sink->named("agent://app"))
                if (event.value("type", "") == "run_error" && event["payload"].value("run_id", "") == run.to_string())
                    return event["payload"].value("code", "") + ": " + event["payload"].value("message", "");
            return std::string();
        };
        EXPECT_TRUE(eventually([&] { return !end_of(here_id).empty(); }));
        EXPECT_EQ(end_of(here_id), action == "untrust" ? "MIVO_RUN_CANCELLED: Run cancelled when the folder was untrusted"
                                                       : "MIVO_RUN_CANCELLED: Run cancelled when the project was closed");
        EXPECT_EQ(end_of(early_id), "MIVO_RUN_CANCELLED: Run cancelled by user");
        // Nothing of the folder writes any more, while the other folder's process writes on.
        const auto ended_sizes = std::pair(size_of(logs[0]), size_of(logs[1]));
        const auto other_size = size_of(logs[2]);
        // Waiting for six more bytes in the other log gives the ended loops time to write as well,
        // if they were still running. It measures progress by a process known to be alive, not by
        // a fixed pause.
        EXPECT_TRUE(eventually([&] { return size_of(logs[2]) >= other_size + 6; }));
        EXPECT_EQ(std::pair(size_of(logs[0]), size_of(logs[1])), ended_sizes);
        // The run in the other folder is still held, so it is cancelled before the harness goes
        // away.
        EXPECT_TRUE(h.call("run_cancel", {{"conversationId", elsewhere["conversationId"]}}).ok);
    }
}

// What an agent's command left running when its shell ended (a job that ignores the hang-up)
// is ended with the folder's work too: it writes nothing after Untrust or Close. Inside the
// boundary of an engine's commands nothing outlives its shell, so this is the machine without
// one, where Agent mode still runs commands.
TEST(WorkspaceCommands, UntrustAndCloseEndWhatAnAgentsCommandLeftRunning) {
    // The switch holds for the whole process, not for one host, so it must be put back or later
    // tests would run without the boundary.
    platform::process::pretend_boundary_unavailable(true);
    struct Restore {
        // A destructor does the restoring because a failed ASSERT returns from the test at once
        // and would skip a call at the end.
        ~Restore() { platform::process::pretend_boundary_unavailable(false); }
    } restore;
    for (const std::string action : {"untrust", "close"}) {
        SCOPED_TRACE(action);
        Harness h;
        auto& host = *h.app->host;
        const auto folder = std::filesystem::canonical(h.dir.path());
        ASSERT_TRUE(h.call("workspace_trust_set", {{"path", folder.string()}, {"trust", true}}).ok);
        // No run is started here, so nothing else makes this folder the open one. workspace_close
        // takes no path and would have no folder to act on.
        host.workspace().adopt(folder);
        const auto log = folder / "left.log";
        agent_tools::ProcessScope scope{folder.string(), "run-1", agent_host::workspace::workspace_id(folder)};
        // The loop runs in a subshell in the background that ignores the hang-up, so it lives on
        // when its shell ends. Its output goes to /dev/null, so it does not keep the command's
        // output open.
        auto live = h.runtime.block_on(host.process_host()->start(
            scope, command("trap '' HUP; (trap '' HUP; " + writing_to(log) + ") > /dev/null 2>&1 &")));
        ASSERT_TRUE(live.has_value());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (size_of(log) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GT(size_of(log), 0u);
        ASSERT_TRUE(action == "untrust" ? h.call("workspace_trust_set", {{"path", folder.string()}, {"trust", false}}).ok
                                        : h.call("workspace_close").ok);
        const auto size = size_of(log);
        // The log was growing before the call, so a loop that survived would add to it within this
        // pause. Equal sizes mean that it has stopped.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(size_of(log), size);
    }
}

TEST(WorkspaceCommands, DefaultFolderNamesAndFreeNames) {
    struct Case {
        std::string wished;
        std::string cleaned;
    };
    // The results fit two steps: a character that is not allowed becomes "-", then spaces, dots
    // and dashes are cut from both ends. So "My App!" loses its last mark, and each stray byte in
    // "x\xe6\x97y" gives one dash. When nothing is left the name is "New project".
    const Case cases[] = {
        {"  My App! ", "My App"}, {"...", "New project"}, {"   ", "New project"}, {"", "New project"},
        {"Café Ünïcode", "Café Ünïcode"}, {"日本語", "日本語"}, {"a/b\\c", "a-b-c"}, {"-.x_y.-", "x_y"},
        // Not UTF-8, a sequence cut short at the end, a NUL inside: never read past the text.
        {"ab\xff", "ab"}, {"ab\xf0\x9f", "ab"}, {"x\xe6\x97y", "x--y"}, {std::string("a\0b", 3), "a-b"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_project_name(c.wished), c.cleaned) << c.wished;

    mivo_testing::TempDir dir;
    const auto base = dir.path() / "Documents" / "Mivo";
    // Neither Documents nor Mivo exists yet, so the call has to create the parents too. The second
    // call finds the name taken and goes on with the number 2.
    EXPECT_EQ(create_free_folder(base, "Notes").value(), base / "Notes");
    EXPECT_EQ(create_free_folder(base, "Notes").value(), base / "Notes 2");
    std::ofstream(base / "Plain").put('x');  // a file takes the name as well
    EXPECT_EQ(create_free_folder(base, "Plain").value(), base / "Plain 2");
    // Together with the two folders made above, this takes "Notes" and each number from 2 to 1000.
    // The error that follows shows that the search does not go past 1000.
    for (int n = 3; n <= 1000; ++n) std::filesystem::create_directory(base / fmt::format("Notes {}", n));
    EXPECT_EQ(create_free_folder(base, "Notes").error(), "could not find a free folder name");

    // The command: Documents from the user's folder settings; without them the home's own
    // Documents folder; when the home has none either, the home's Mivo; no home, a refusal.
    Harness h;
    const std::string config = (dir.path() / "config").string();
    std::filesystem::create_directories(config);
    // The environment belongs to the whole process, so the old value is kept for the end. It is
    // copied into a string because a later setenv may invalidate the pointer. The pointer itself
    // is used afterwards only to tell whether the variable was set.
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    const auto home = dir.path() / "home";
    std::filesystem::create_directories(home);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    // The host was created before the variables were changed, and the folder still lands in the
    // new home. They are therefore read at the time of the call.
    EXPECT_EQ(h.call("workspace_create_default_folder", {{"name", "x"}}).value, (home / "Mivo" / "x").string());
    EXPECT_TRUE(std::filesystem::is_directory(home / "Mivo" / "x"));
    ::setenv("HOME", "", 1);
    // An empty HOME counts as none. The refusal tells the user what to set, and no relative folder
    // is made.
    EXPECT_EQ(h.call("workspace_create_default_folder", {{"name", "x"}}).value,
              json({{"message", "could not find the Documents folder nor a home folder to make the project in: set HOME"},
                    {"type", "Internal"}}));
    ::setenv("HOME", home.c_str(), 1);
    std::filesystem::create_directories(home / "Documents");
    EXPECT_EQ(h.call("workspace_create_default_folder", {{"name", "Home notes"}}).value,
              (home / "Documents" / "Mivo" / "Home notes").string());
    // The home now has a Documents folder, but it is not handed out for another key: the fallback
    // belongs to documents alone.
    EXPECT_EQ(documents_dir("XDG_DOWNLOAD_DIR"), std::nullopt);
    ::setenv("HOME", saved_home.c_str(), 1);
    // HOME is already back to its old value here, so the results below can come only from this
    // settings file. It points at the folder filled above.
    std::ofstream(config + "/user-dirs.dirs") << "# written by a test\nXDG_DOCUMENTS_DIR=\"" << (dir.path() / "Documents").string() << "\"\n";
    // The name is trimmed to "Notes", whose free names are used up, so the error of the search
    // reaches the caller as an Internal one. "Fresh?" then shows that other names still work in
    // the same place.
    EXPECT_EQ(h.call("workspace_create_default_folder", {{"name", " Notes "}}).value,
              json({{"message", "could not find a free folder name"}, {"type", "Internal"}}));
    EXPECT_EQ(h.call("workspace_create_default_folder", {{"name", "Fresh?"}}).value, (base / "Fresh").string());
    // A variable that was unset has to be removed again, since an empty one is not the same as an
    // absent one.
    if (old) {
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

// A compaction holds its conversation as a run does, but it is not a run. The test stops one
// midway by keeping the model's answer back, then checks what other commands see meanwhile and
// after a cancel.
TEST(CompactCommand, HeldConversationHasNoRunAndACancelEndsTheCompaction) {
    Harness h;
    EXPECT_EQ(h.call("compact_session").value,
              "invalid args `request` for command `compact_session`: command compact_session missing required key request");
    ASSERT_TRUE(h.call("agent_auth_set_tokens", {{"tokens", {{"access_token", "a1"}, {"refresh_token", "r1"},
                                                             {"expires_at", 4000000000}}}}).ok);
    mivo_testing::FakeModelServer gateway;
    std::promise<void> release;
    auto held = mivo_testing::ScriptedReply::stream({});
    // The reply stays unsent until the promise is fulfilled, so the compaction cannot finish by
    // itself while the checks are made.
    held.hold = release.get_future().share();
    gateway.push(std::move(held));
    json history = json::array();
    for (int i = 0; i < 12; ++i) history.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "turn " + std::to_string(i)}});
    // The base URL points at the fake server, so the model request of the compaction goes there.
    // The history holds twelve turns, with the user on the even ones and the assistant on the odd.
    const json request = {{"conversationId", kConversation}, {"provider", "openai"}, {"model", "gpt-4o"},
                          {"history", history}, {"proxy_base_url", gateway.base_url() + "/agent/v1/proxy"}};
    // The call blocks until it is answered, so it runs on a thread of its own while this one sends
    // the other commands.
    auto compaction = std::async(std::launch::async, [&] { return h.call("compact_session", {{"request", request}}); });
    // Once the request has reached the server, the compaction holds the conversation. Before that,
    // a run started here could get in first.
    ASSERT_TRUE(gateway.wait_requests(1, std::chrono::seconds(60)));

    // Held for compaction: no run to set a level on; a run start for it fails.
    EXPECT_EQ(h.call("run_set_approval_level", {{"conversationId", kConversation}, {"level", "auto"}}).value,
              json({{"message", "Invalid state transition: No active run found for conversation"}, {"type", "Internal"}}));
    // The start itself answers ok. That the conversation is taken shows only in the run's error
    // event, so a caller that looks at the answer alone would miss it.
    ASSERT_TRUE(h.call("run_start", {{"request", run_request(kRun, "go")}}).ok);
    auto refused = h.sink->wait_for("run_error");
    EXPECT_NE(refused["payload"].value("message", "").find("A foreground run is already active"), std::string::npos)
        << refused;

    // The user's cancel reaches the compaction: it ends as cancelled, the run table is free.
    EXPECT_TRUE(h.call("run_cancel", {{"conversationId", kConversation}}).ok);
    // The model's reply is still held at this point. That the call returns at all shows that the
    // cancel interrupts the wait and does not depend on the server answering.
    auto ended = compaction.get();
    EXPECT_EQ(ended.value, json({{"message", "Run cancelled by user"}, {"type", "Internal"}}));
    // Lets the server send its reply, so that nothing is left waiting on the promise when the test
    // ends.
    release.set_value();
    EXPECT_EQ(h.call("run_cancel", {{"conversationId", kConversation}}).value,
              json({{"message", "Invalid state transition: No active run found for conversation"}, {"type", "Internal"}}));
}

}  // namespace
}  // namespace desktop
