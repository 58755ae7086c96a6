// Approvals on the real page against the fake gateway: the Settings choice of whether "Ask me"
// asks before every command (and its words), the composer's select between runs as that saved
// level, a call the mode refuses read as refused with the mode's words, a run cancelled while its
// card is up, the text written before a call that comes through after the call's row, and a
// reply's texts and calls drawn in the reply's order.
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_tools/fs/read.hpp"
#include "agent_tools/fs/write.hpp"
#include "agent_tools/shell.hpp"
#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "page_harness.hpp"

namespace desktop {
namespace {

using nlohmann::json;
using namespace page_test;
using mivo_testing::sse_event;

const std::string kLog = "document.getElementById('log').textContent";

class Page {
public:
    Page(platform::shell::Shell& shell, std::vector<std::string>& failures) : shell_(shell), failures_(failures) {}

    bool check(bool ok, const std::string& what) {
        if (!ok) failures_.push_back(what);
        return ok;
    }
    json eval(const std::string& body) { return page_test::eval(shell_, body); }
    bool wait(const std::string& condition) { return wait_page(shell_, condition); }
    std::string log() { return eval("return " + kLog + ";").dump(); }
    bool set_up(const std::string& gateway, const std::filesystem::path& project) {
        sign_in_and_trust(shell_, gateway, project, [this](bool ok, const std::string& what) { return check(ok, what); });
        return failures_.empty();
    }
    // Approvals as the person sets them in Settings, saved.
    void approvals(const std::string& level, const std::string& commands) {
        eval("for (const [id, v] of [['level', " + json(level).dump() + "], ['commands', " + json(commands).dump() +
             "]]) { const s = document.getElementById(id); s.value = v; s.dispatchEvent(new Event('change')); } "
             "document.getElementById('save-model').click(); return null;");
    }
    std::string note() { return eval("return document.getElementById('approvals-note').textContent;").get<std::string>(); }
    void send(const std::string& prompt, const std::string& mode) {
        eval("document.getElementById('mode').value = " + json(mode).dump() + "; document.getElementById('prompt').value = " +
             json(prompt).dump() + "; document.getElementById('composer').requestSubmit(); return null;");
    }
    bool idle() { return wait("!document.getElementById('send').disabled"); }
    std::string card(const std::string& call) { return "document.querySelector('#pending .card[data-id=\"" + call + "\"]')"; }
    // The tool rows as "outcome summary", in order.
    json rows() {
        return eval("return [...document.querySelectorAll('#log .msg.tool')].map((r) => r.dataset.outcome + ' ' + "
                    "r.querySelector('summary span:last-child').textContent);");
    }
    // The log's messages as "kind: text", in order.
    json messages() {
        return eval("return [...document.querySelectorAll('#log .msg')].map((m) => m.className.replace('msg ', '') + ': ' + "
                    "(m.matches('.tool') ? m.querySelector('summary').textContent : m.textContent));");
    }

private:
    platform::shell::Shell& shell_;
    std::vector<std::string>& failures_;
};

void run_page(mivo_testing::FakeModelServer& gateway, const std::function<void(Page&, AppState&)>& script) {
    std::vector<std::string> failures;
    const int status = run_window(page_options(gateway.base_url(), {std::make_shared<agent_tools::fs::WriteFileTool>(),
                                                                    std::make_shared<agent_tools::RunCommandTool>(),
                                                                    std::make_shared<agent_tools::fs::ReadFileTool>()}),
                                  [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
                                      Page page(shell, failures);
                                      script(page, *app);
                                  });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

struct ApprovalsPageTest : ::testing::Test {
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
        project = std::filesystem::canonical(data.path()) / "project";
        std::filesystem::create_directories(project);
        std::ofstream(project / "hello.txt") << "hello\n";
    }
    // A real run that waits on its model while `play` plays events of the test's own for it (the
    // run's id given); the model is let go when `play` returns.
    void played_run(const std::string& prompt, const std::function<void(Page&, AppState&, const json&)>& play) {
        std::promise<void> release;
        auto held = turn({{"content", "late"}}, "stop");
        held.hold = release.get_future().share();
        gateway.push(held);
        run_page(gateway, [&](Page& page, AppState& app) {
            const std::string run = "window.__mivoPage.views.chat.conversations.active().run";
            if (page.set_up(gateway.base_url(), project)) {
                page.send(prompt, "agent");
                if (page.check(page.wait(run + "?.lastSeq > 0"), "the run started: " + page.log()))
                    play(page, app, page.eval("return " + run + ".runId;"));
            }
            release.set_value();
        });
    }
    mivo_testing::TempDir data;
    std::filesystem::path project;
    mivo_testing::FakeModelServer gateway;
};

// "Ask me" with "Ask before every command": an ordinary command that deletes a project file waits
// for a card; with "Let ordinary commands inside the project run" the same command runs unasked.
// Each choice says under Approvals what it lets through.
TEST_F(ApprovalsPageTest, AskMeAsksBeforeEveryCommandWhenSoChosen) {
    gateway.push(tool_call("call_rm", "run_command", {{"command", "rm hello.txt"}}));
    gateway.push(turn({{"content", "Left it."}}, "stop"));
    gateway.push(tool_call("call_t", "run_command", {{"command", "touch t.txt"}}));
    gateway.push(tool_call("call_l", "run_command", {{"command", "ls"}}));
    gateway.push(turn({{"content", "Listed."}}, "stop"));
    gateway.push(tool_call("call_rm", "run_command", {{"command", "rm hello.txt"}}));
    gateway.push(turn({{"content", "Removed it."}}, "stop"));

    run_page(gateway, [&](Page& page, AppState&) {
        if (!page.set_up(gateway.base_url(), project)) return;
        page.check(page.eval("return [...document.getElementById('commands').options].map((o) => o.textContent);") ==
                       json{"Ask before every command", "Let ordinary commands inside the project run"},
                   "the choices are offered");
        page.approvals("manual", "ask");
        page.check(page.note().starts_with("Ask me, asking before every command: each command an agent wants to run "
                                           "waits for you, however ordinary."),
                   "the words of asking before every command: " + page.note());
        page.send("remove hello.txt", "agent");
        if (page.check(page.wait(page.card("call_rm")), "a card for rm: " + page.log()))
            page.eval("[..." + page.card("call_rm") + ".querySelectorAll('button')].find((b) => b.textContent === 'Deny')"
                      ".click(); return null;");
        page.check(page.wait(kLog + ".includes('Left it.')") && page.idle(), "first run over: " + page.log());
        page.check(std::filesystem::exists(project / "hello.txt"), "the denied rm left the file");

        // "Allow for session" on one command lets the run's next ordinary command through unasked.
        page.send("touch t.txt, then list", "agent");
        if (page.check(page.wait(page.card("call_t")), "a card for touch: " + page.log()))
            page.eval("[..." + page.card("call_t") + ".querySelectorAll('button')].find((b) => b.textContent === "
                      "'Allow for session').click(); return null;");
        page.check(page.wait(kLog + ".includes('Listed.')") && page.idle(), "the session run over: " + page.log());
        page.check(std::filesystem::exists(project / "t.txt"), "touch ran");

        page.approvals("manual", "common");
        page.check(page.note().find("commands inside the project that need no network run without asking, and these "
                                    "include ones that change or delete files there") != std::string::npos,
                   "the words of letting ordinary commands run: " + page.note());
        page.send("remove hello.txt again", "agent");
        page.check(page.wait(kLog + ".includes('Removed it.')") && page.idle(), "second run over: " + page.log());
        page.check(!std::filesystem::exists(project / "hello.txt"), "the rm ran unasked");
        page.check(page.rows() == json{"denied run_command: rm hello.txt — denied by user", "ok run_command: touch t.txt",
                                       "ok run_command: ls", "ok run_command: rm hello.txt"},
                   "rows: " + page.rows().dump());

        page.approvals("auto", "ask");
        page.check(page.note().starts_with("Automatic:") &&
                       page.eval("return document.getElementById('commands').disabled;") == json(true),
                   "Automatic says the choice applies only to Ask me: " + page.note());
    });
}

// Between runs the composer's Approvals select is the saved level the next run starts with:
// it shows what Settings saved, and a choice there is saved (Settings shows it) and used.
TEST_F(ApprovalsPageTest, TheComposerApprovalsAreTheNextRunsLevel) {
    gateway.push(tool_call("call_ls", "run_command", {{"command", "ls"}}));
    gateway.push(turn({{"content", "Did not list."}}, "stop"));

    run_page(gateway, [&](Page& page, AppState&) {
        if (!page.set_up(gateway.base_url(), project)) return;
        page.approvals("auto", "ask");
        page.eval("document.getElementById('nav-chat').click(); return null;");
        const std::string select = "document.getElementById('chat-level')";
        page.check(page.wait(select + ".offsetParent !== null && " + select + ".value === 'auto'"),
                   "the select shows the saved Automatic: " + page.eval("return " + select + ".value;").dump());
        page.eval("const s = " + select + "; s.value = 'manual'; s.dispatchEvent(new Event('change')); return null;");
        page.check(page.wait("document.getElementById('level').value === 'manual'"), "Settings shows Ask me");
        page.check(page.eval("return window.__mivoPage.store.state.model.level;") == json("manual"), "Ask me is saved");
        page.send("list the files", "agent");
        if (page.check(page.wait(page.card("call_ls")), "the next run asks before ls: " + page.log()))
            page.eval("[..." + page.card("call_ls") + ".querySelectorAll('button')].find((b) => b.textContent === 'Deny')"
                      ".click(); return null;");
        page.check(page.wait(kLog + ".includes('Did not list.')") && page.idle(), "the run is over: " + page.log());
        page.check(page.wait(select + ".value === 'manual'"), "after the run the select shows the saved Ask me");
    });
}

// A command that ran and exited non-zero reads its exit status in its row's summary, drawn as
// failed; the run itself still finished.
TEST_F(ApprovalsPageTest, ACommandThatExitsNonZeroSaysItsExitStatusInItsRow) {
    gateway.push(tool_call("call_ls", "run_command", {{"command", "ls no-such-file"}}));
    gateway.push(turn({{"content", "Not there."}}, "stop"));

    run_page(gateway, [&](Page& page, AppState&) {
        if (!page.set_up(gateway.base_url(), project)) return;
        page.approvals("auto", "common");
        page.eval("document.getElementById('nav-chat').click(); return null;");
        page.send("look for the file", "agent");
        page.check(page.wait(kLog + ".includes('Not there.')") && page.idle(), "the run is over: " + page.log());
        const json messages = page.messages();
        page.check(messages.size() >= 2 && messages[messages.size() - 3] == "tool failed: exit code 2 run_command: ls no-such-file" &&
                       messages.back().get<std::string>().starts_with("end ok: Finished"),
                   "the row and the end: " + messages.dump());
    });
}

// In Ask mode a command that writes is a refused row with the mode's words, the same as the end
// line counts it; a run cancelled while its card is up leaves its row cancelled.
TEST_F(ApprovalsPageTest, RefusedAndCancelledCallsReadAsWhatHappened) {
    gateway.push(tool_call("call_w", "run_command", {{"command", "echo hi > x.txt"}}));
    gateway.push(turn({{"content", "Could not write it."}}, "stop"));
    gateway.push(tool_call("call_n", "write_file", {{"path", "n.txt"}, {"content", "x\n"}}));

    run_page(gateway, [&](Page& page, AppState&) {
        if (!page.set_up(gateway.base_url(), project)) return;
        page.approvals("manual", "common");
        page.send("write x.txt", "ask");
        page.check(page.wait(kLog + ".includes('Could not write it.')") && page.idle(), "ask run over: " + page.log());
        page.check(page.rows() == json{"refused run_command: echo hi > x.txt — run_command was blocked: Ask mode is "
                                       "read-only, and this command may write, move or delete files. Commands that only "
                                       "read still run; switching the composer to Agent mode allows changes."},
                   "the refused row: " + page.rows().dump());
        page.check(page.eval("return [...document.querySelectorAll('#log .msg.end')].pop().textContent;") ==
                       json("Finished, 1 call refused."),
                   "the end line counts it: " + page.log());

        page.send("write n.txt", "agent");
        page.check(page.wait(page.card("call_n")), "the write waits: " + page.log());
        page.eval("document.getElementById('cancel').click(); return null;");
        page.check(page.wait(kLog + ".includes('Cancelled')") && page.idle(), "cancelled: " + page.log());
        const json rows = page.rows();
        page.check(rows.size() == 2 && rows[1].get<std::string>().starts_with("cancelled write_file n.txt"),
                   "the waiting row is cancelled: " + rows.dump());
        page.check(!std::filesystem::exists(project / "n.txt"), "nothing written");
    });
}

// An engine may announce a call before the text written ahead of it has come through: that text
// is drawn before the call's row, and the text after the call is a paragraph of its own.
TEST_F(ApprovalsPageTest, TextBeforeACallStaysBeforeItsRow) {
    played_run("create x.txt", [&](Page& page, AppState& app, const json& run_id) {
        int seq = 1000;  // after every event of the real run
        auto emit = [&](const std::string& type, json payload) {
            payload["run_id"] = run_id;
            app.host->emit("agent://app", json{{"type", type}, {"seq", ++seq}, {"payload", payload}});
        };
        emit("tool_start", {{"tool_call_id", "call_x"}, {"name", "run_command"}, {"arguments", {{"command", "touch x.txt"}}}});
        emit("text_delta", {{"text", "I will create "}});
        emit("text_delta", {{"text", "x.txt now."}});
        emit("tool_end", {{"tool_call_id", "call_x"}, {"result", {{"error", "run_command was blocked by the workspace policy."}}}});
        emit("text_delta", {{"text", "The command step is over."}});
        emit("run_complete", {{"stop_reason", "stop"}});
        page.check(page.idle(), "the played run ended: " + page.log());
        page.check(page.messages() == json{"user: create x.txt", "note: Vask · gpt-4o", "assistant: I will create x.txt now.",
                                           "tool refused: refused run_command: touch x.txt — run_command was blocked by "
                                           "the workspace policy.",
                                           "assistant: The command step is over.", "end bad: Finished, 1 call refused."},
                   "the order: " + page.messages().dump());
    });
}

// A process a run started and left running ends after the run: its row says so at once, and
// after a reload.
TEST_F(ApprovalsPageTest, AProcessThatEndsAfterItsRunSaysSo) {
    played_run("serve the site", [&](Page& page, AppState& app, const json& run_id) {
        int seq = 1000;  // after every event of the real run
        const json process = {{"process_id", "6ba7b811-9dad-11d1-80b4-00c04fd430c8"}, {"label", "site"}, {"command", "serve"}};
        auto emit = [&](const std::string& type, json payload, bool numbered) {
            payload.update(process);
            payload["run_id"] = run_id;
            json event = {{"type", type}, {"payload", payload}};
            if (numbered) event["seq"] = ++seq;
            app.host->emit("agent://app", event);
        };
        emit("process_started", {{"status", "running"}}, true);
        emit("run_complete", {{"stop_reason", "stop"}}, true);
        const std::string row = "document.querySelector('#log .msg.process')";
        page.check(page.idle() && page.wait(row + "?.textContent.includes('still running')"), "running: " + page.log());
        // The run's journal has closed: the end comes unnumbered.
        emit("process_exited", {{"status", "exited"}, {"exit_code", 0}, {"tail", "bye"}}, false);
        page.check(page.wait(row + "?.textContent.includes('Process site (serve): ended with exit code 0')"), "ended: " + page.log());
        page.eval("location.reload(); return null;");
        page.check(page.wait("window.__mivoPage && " + row + "?.textContent.includes('ended with exit code 0')"),
                   "ended after a reload: " + page.log());
    });
}

// One reply on the Anthropic route that holds text, a call, text, a call and text: the log
// shows them in that order (each text a paragraph of its own), also after a reload.
TEST_F(ApprovalsPageTest, AReplysTextsAndCallsKeepTheirOrder) {
    std::ofstream(project / "b.txt") << "bee\n";
    auto text_block = [](int index, const std::string& text) {
        const std::string at = std::to_string(index);
        return std::vector<std::string>{
            sse_event("content_block_start", R"({"index":)" + at + R"(,"content_block":{"type":"text","text":""}})"),
            sse_event("content_block_delta", json{{"index", index}, {"delta", {{"type", "text_delta"}, {"text", text}}}}.dump()),
            sse_event("content_block_stop", R"({"index":)" + at + "}")};
    };
    auto call_block = [](int index, const std::string& id, const std::string& path) {
        const std::string at = std::to_string(index);
        return std::vector<std::string>{
            sse_event("content_block_start", json{{"index", index}, {"content_block", {{"type", "tool_use"}, {"id", id},
                                                                                      {"name", "read_file"}, {"input", json::object()}}}}.dump()),
            sse_event("content_block_delta", json{{"index", index}, {"delta", {{"type", "input_json_delta"},
                                                                              {"partial_json", json{{"path", path}}.dump()}}}}.dump()),
            sse_event("content_block_stop", R"({"index":)" + at + "}")};
    };
    auto reply = [](std::vector<std::vector<std::string>> blocks, const std::string& stop) {
        std::vector<std::string> pieces{sse_event("message_start", R"({"message":{"id":"msg_1","model":"m","usage":{"input_tokens":9}}})")};
        for (auto& b : blocks) pieces.insert(pieces.end(), b.begin(), b.end());
        pieces.push_back(sse_event("message_delta", R"({"delta":{"stop_reason":")" + stop + R"("},"usage":{"output_tokens":4}})"));
        pieces.push_back(sse_event("message_stop", "{}"));
        return mivo_testing::ScriptedReply::stream(std::move(pieces));
    };
    gateway.push(reply({text_block(0, "Opening paragraph before the tools."), call_block(1, "toolu_a", "hello.txt"),
                        text_block(2, "Middle paragraph between the tools."), call_block(3, "toolu_b", "b.txt"),
                        text_block(4, "Tail paragraph after both tools.")},
                       "tool_use"));
    gateway.push(reply({text_block(0, "Both read.")}, "end_turn"));

    run_page(gateway, [&](Page& page, AppState&) {
        if (!page.set_up(gateway.base_url(), project)) return;
        page.eval("document.getElementById('provider').value = 'anthropic'; document.getElementById('model').value = 'claude-sonnet-4-6';"
                  " document.getElementById('save-model').click(); return null;");
        page.send("read both", "agent");
        page.check(page.wait(kLog + ".includes('Finished')") && page.idle(), "the run ended: " + page.log());
        const std::string order =
            "return [...document.querySelectorAll('#log .msg.assistant, #log .msg.tool')].map((m) => m.matches('.tool') ? "
            "m.dataset.outcome + ' ' + m.querySelector('summary span:last-child').textContent : m.textContent);";
        const json want = {"Opening paragraph before the tools.", "ok read_file hello.txt", "Middle paragraph between the tools.",
                           "ok read_file b.txt", "Tail paragraph after both tools.", "Both read."};
        page.check(page.eval(order) == want, "the reply's order: " + page.eval(order).dump());
        page.eval("window.__beforeReload = true; location.reload(); return null;");
        page.check(page.wait("window.__mivoPage && !window.__beforeReload && document.querySelectorAll('#log .msg.tool').length === 2"),
                   "reloaded");
        page.check(page.eval(order) == want, "the order after a reload: " + page.eval(order).dump());
    });
}

}  // namespace
}  // namespace desktop
