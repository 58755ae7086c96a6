// The Chat view on the real page against the fake gateway: tool rows that stay with their run
// when a gateway numbers its calls afresh in each reply, a background start during a streaming
// reply, plan mode and its plan, and the words and states around a run (deleting, what "Allow
// for session" covers, a service's error message, a compaction whose summary failed, the
// conversation list left in place).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_tools/fs/read.hpp"
#include "agent_tools/fs/write.hpp"
#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "page_harness.hpp"

namespace desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace page_test;

const std::string kLog = "document.getElementById('log').textContent";

// One program with its page, driven from a thread of the test: checks gather their failures.
class ChatPage {
public:
    ChatPage(platform::shell::Shell& shell, std::vector<std::string>& failures) : shell_(shell), failures_(failures) {}

    bool check(bool ok, const std::string& what) {
        if (!ok) failures_.push_back(what);
        return ok;
    }
    json eval(const std::string& body) { return page_test::eval(shell_, body); }
    bool wait(const std::string& condition) { return wait_page(shell_, condition); }
    std::string log() { return eval("return " + kLog + ";").dump(); }
    std::string text(const std::string& id) {
        return eval("return document.getElementById('" + id + "')?.textContent ?? null;").dump();
    }

    // Signed in, the project trusted, the gateway's model chosen.
    bool set_up(const std::string& gateway, const std::filesystem::path& project) {
        sign_in_and_trust(shell_, gateway, project, [this](bool ok, const std::string& what) { return check(ok, what); });
        return failures_.empty();
    }
    void send(const std::string& prompt) {
        eval("document.getElementById('prompt').value = " + json(prompt).dump() +
             "; document.getElementById('composer').requestSubmit(); return null;");
    }
    bool idle() { return wait("!document.getElementById('send').disabled"); }
    // Presses `label` on the card of call `call` of the running run.
    void answer(const std::string& call, const std::string& label) {
        const std::string card = "document.querySelector('#pending .card[data-id=\"" + call + "\"]')";
        if (!check(wait(card), "approval shown for " + call + ": " + log())) return;
        eval(card + ".__answered = true; [..." + card + ".querySelectorAll('button')].find((b) => b.textContent === '" +
             label + "').click(); return null;");
        check(wait("!(" + card + ")?.__answered"), "card gone after " + label);
    }
    // The tool rows as "outcome call", in order.
    json rows() {
        return eval("return [...document.querySelectorAll('#log .msg.tool')].map((r) => r.dataset.outcome + ' ' + "
                    "r.querySelector('summary span:last-child').textContent.split(' — ')[0]);");
    }
    bool shows(const std::string& text) { return eval("return " + kLog + ".includes(" + json(text).dump() + ");") == json(true); }
    // Reloads the page and waits for it (the conversations come back from the page's storage).
    bool reload() {
        eval("window.__beforeReload = true; return null;");
        shell_.post([this] { shell_.main_window()->reload(); });
        return check(wait("window.__mivoPage && !window.__beforeReload"), "page reloaded");
    }

private:
    platform::shell::Shell& shell_;
    std::vector<std::string>& failures_;
};

// Runs the program with the page on `gateway` and `tools` (the write tool unless named), and
// `script` against it.
void run_page(mivo_testing::FakeModelServer& gateway, const std::function<void(ChatPage&, AppState&)>& script,
              std::vector<std::shared_ptr<const agent_tools::Tool>> tools = {std::make_shared<agent_tools::fs::WriteFileTool>()}) {
    std::vector<std::string> failures;
    const int status = run_window(page_options(gateway.base_url(), std::move(tools)),
                                  [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
                                      ChatPage page(shell, failures);
                                      script(page, *app);
                                  });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

std::string body_with(const mivo_testing::FakeModelServer& gateway, std::string_view text) {
    for (const auto& r : gateway.requests())
        if (r.body.find(text) != std::string::npos) return r.body;
    return {};
}

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ChatPageTest : ::testing::Test {
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
        project = std::filesystem::canonical(data.path()) / "project";
        std::filesystem::create_directories(project);
    }
    mivo_testing::TempDir data;
    std::filesystem::path project;
    mivo_testing::FakeModelServer gateway;
};

// A gateway that numbers its calls afresh in each reply: every reply's call is "call_1". Run 1's
// write is denied, run 2 allows two writes in two replies, run 3's write waits: each row stays
// with its run (also after a reload), and the follow-up is told what each turn's calls did.
TEST_F(ChatPageTest, CallIdsRepeatedInEachReplyStayWithTheirRun) {
    auto write = [](const char* path) { return tool_call("call_1", "write_file", {{"path", path}, {"content", "x\n"}}); };
    gateway.push(write("a.txt"));
    gateway.push(turn({{"content", "Left a.txt alone."}}, "stop"));
    gateway.push(write("c.txt"));
    gateway.push(write("d.txt"));
    gateway.push(turn({{"content", "Wrote both."}}, "stop"));
    gateway.push(write("b.txt"));
    gateway.push(turn({{"content", "Left b.txt alone."}}, "stop"));
    gateway.push(turn({{"content", "Summed up."}}, "stop"));

    run_page(gateway, [&](ChatPage& page, AppState&) {
        if (!page.set_up(gateway.base_url(), project)) return;
        page.send("write a");
        page.answer("call_1", "Deny");
        page.check(page.wait(kLog + ".includes('Finished, 1 call denied.')") && page.idle(), "run 1 over: " + page.log());
        page.send("write c and d");
        page.answer("call_1", "Allow");
        page.answer("call_1", "Allow");
        page.check(page.wait(kLog + ".includes('Wrote both.')") && page.idle(), "run 2 over: " + page.log());
        page.send("write b");
        page.check(page.wait("document.querySelector('#pending .card[data-id=\"call_1\"]')"), "run 3 waits: " + page.log());

        const json waiting = {"denied write_file a.txt", "ok write_file c.txt", "ok write_file d.txt",
                              "waiting write_file b.txt"};
        page.check(page.rows() == waiting, "rows while run 3 waits: " + page.rows().dump());
        const json runs = page.eval("return [...document.querySelectorAll('#log .msg.tool')].map((r) => r.dataset.runId);");
        page.check(runs.size() == 4 && runs[0] != runs[1] && runs[1] == runs[2] && runs[2] != runs[3],
                   "each row names its run: " + runs.dump());
        page.check(page.eval("return document.querySelector('#pending .card').dataset.runId;") == runs[3],
                   "the card is run 3's");
        if (page.reload()) {
            page.check(page.wait("document.querySelectorAll('#log .msg.tool').length === 4") && page.rows() == waiting,
                       "rows after a reload: " + page.rows().dump());
        }
        page.answer("call_1", "Deny");
        page.check(page.wait(kLog + ".includes('Left b.txt alone.')") && page.idle(), "run 3 over: " + page.log());
        page.check(page.rows() == json{"denied write_file a.txt", "ok write_file c.txt", "ok write_file d.txt",
                                       "denied write_file b.txt"},
                   "rows at the end: " + page.rows().dump());

        page.send("what happened?");
        page.check(page.wait(kLog + ".includes('Summed up.')") && page.idle(), "follow-up answered: " + page.log());
        const std::string told = body_with(gateway, "what happened?");
        for (const char* line : {"write_file a.txt: denied (", "write_file c.txt: done", "write_file d.txt: done",
                                 "write_file b.txt: denied ("})
            page.check(told.find(line) != std::string::npos, std::string("the follow-up was told: ") + line);
        page.check(told.find("write_file a.txt: done") == std::string::npos, "the denied write was not told as done");
        page.check(!std::filesystem::exists(project / "a.txt") && !std::filesystem::exists(project / "b.txt") &&
                       std::filesystem::exists(project / "c.txt") && std::filesystem::exists(project / "d.txt"),
                   "the files as the answers had it");
    });
}

// "Run in background" pressed while a reply streams: the note is an entry of its own after the
// reply, the reply's text stays one paragraph (also after a reload) and reaches the history whole.
TEST_F(ChatPageTest, ABackgroundStartDoesNotSplitAStreamingReply) {
    std::promise<void> noted;
    std::shared_future<void> go = noted.get_future().share();
    mivo_testing::ScriptedReply slow = mivo_testing::ScriptedReply::stream({chunk({{"content", "part one "}})});
    slow.endless = [go](std::size_t i) -> std::string {
        switch (i) {
            case 0: go.wait_for(60s); return chunk({{"content", "part two."}});  // once the note is on the page
            case 1: return mivo_testing::sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
            case 2: return mivo_testing::sse_data("[DONE]");
            default: return {};
        }
    };
    gateway.push(std::move(slow));
    gateway.push(turn({{"content", "Done."}}, "stop"));  // the background agent's reply, or the follow-up's
    gateway.push(turn({{"content", "Done."}}, "stop"));

    run_page(gateway, [&](ChatPage& page, AppState&) {
        if (!page.set_up(gateway.base_url(), project)) return noted.set_value();
        page.send("stream slowly");
        page.check(page.wait(kLog + ".includes('part one')"), "the reply streams: " + page.log());
        page.eval("document.getElementById('prompt').value = 'look around'; "
                  "document.getElementById('chat-background').click(); return null;");
        page.check(page.wait(kLog + ".includes('Started in the background')"), "background start noted: " + page.log());
        noted.set_value();
        page.check(page.wait(kLog + ".includes('part two.')") && page.idle(), "the reply ended: " + page.log());
        const std::string entries = "[...document.querySelectorAll('#log .msg')].map((m) => m.className + ': ' + m.textContent)"
                                    ".filter((t) => t.includes('assistant') || t.includes('background'))";
        const json whole = page.eval("return " + entries + ";");
        page.check(whole.size() == 2 && whole[0] == "msg assistant: part one part two." &&
                       whole[1].get<std::string>().starts_with("msg note: Started in the background"),
                   "one reply, then the note: " + whole.dump());
        if (page.reload())
            page.check(page.wait(kLog + ".includes('part two.')") && page.eval("return " + entries + ";") == whole,
                       "the same after a reload: " + page.log());
        page.send("and then?");
        page.check(page.wait(kLog + ".includes('Done.')") && page.idle(), "follow-up answered: " + page.log());
        const std::string told = body_with(gateway, "and then?");
        page.check(told.find("part one part two.") != std::string::npos, "the history holds the reply whole");
    });
}

// Plan mode from the composer: the plan run's document is the conversation's plan beside it,
// a revised plan is a new version and the older one stays, Save writes it to the plans folder,
// and Run plan carries it out in agent mode with the plan as accepted.
TEST_F(ChatPageTest, PlanModeKeepsThePlanAndRunsIt) {
    const std::string first = "# Add a greeting\n\n## Steps\n1. **Write the file** hello.txt";
    const std::string second = "# Add a greeting\n\n## Steps\n1. **Write the file** hi.txt";
    gateway.push(turn({{"content", "Here is the plan.\n<mivo-plan>\n" + first + "\n</mivo-plan>"}}, "stop"));
    gateway.push(turn({{"content", "I renamed the file.\n<mivo-plan>\n" + second + "\n</mivo-plan>"}}, "stop"));
    gateway.push(turn({{"content", "Carried it out."}}, "stop"));

    run_page(gateway, [&](ChatPage& page, AppState&) {
        if (!page.set_up(gateway.base_url(), project)) return;
        // A conversation kept from before runs, plans and folders were stored loads and goes on.
        const json old = {{"active", "5b0c3a9e-2f4d-4c1a-9e7b-3d2f1a0b9c8d"},
                          {"list", {{{"id", "5b0c3a9e-2f4d-4c1a-9e7b-3d2f1a0b9c8d"}, {"title", "Old talk"}, {"createdAt", 1},
                                     {"history", {{{"role", "user"}, {"content", "old question"}}, {{"role", "assistant"}, {"content", "old answer"}}}},
                                     {"entries", {{{"kind", "user"}, {"text", "old question"}},
                                                  {{"kind", "tool"}, {"call", {{"id", "call_1"}, {"name", "write_file"}, {"args", {{"path", "o.txt"}}}, {"outcome", "ok"}}}},
                                                  {{"kind", "assistant"}, {"text", "old answer"}},
                                                  {{"kind", "end"}, {"text", "Finished."}, {"ok", true}}}},
                                     {"run", nullptr}}}}};
        // Stored as it is; the page's own write as it goes away is kept from replacing it.
        page.eval("localStorage.setItem('mivo.conversations', " + json(old.dump()).dump() + "); "
                  "Storage.prototype.setItem = () => {}; return null;");
        if (page.reload())
            page.check(page.wait(kLog + ".includes('old answer')") && page.rows() == json{"ok write_file o.txt"} &&
                           page.eval("return document.getElementById('chat-plan').hidden;") == json(true),
                       "the old conversation shown: " + page.log());
        page.check(page.eval("return [...document.getElementById('mode').options].map((o) => o.value);") ==
                       json{"agent", "plan", "ask", "chat"},
                   "the modes offered");
        page.eval("document.getElementById('mode').value = 'plan'; return null;");
        page.send("plan a greeting");
        page.check(page.wait("!document.getElementById('chat-plan').hidden") && page.idle(), "plan shown: " + page.log());
        page.check(body_with(gateway, "plan a greeting").find("This is planning mode.") != std::string::npos,
                   "the run was a plan run");
        page.check(page.eval("return document.getElementById('chat-plan-text').textContent;") == json(first), "the plan's text");
        page.check(page.rows() == json{"ok write_file o.txt"} && page.shows("old answer"), "the old turn kept: " + page.log());
        page.check(body_with(gateway, "plan a greeting").find("old answer") != std::string::npos, "the old history sent");
        page.check(page.log().find("## Steps") == std::string::npos && page.log().find("Here is the plan.") != std::string::npos,
                   "the reply shows its sentence, not the document: " + page.log());

        page.send("call the file hi.txt");
        page.check(page.wait("document.getElementById('chat-plan-version').options.length === 2") && page.idle(),
                   "a second version: " + page.text("chat-plan"));
        page.check(page.eval("return document.getElementById('chat-plan-text').textContent;") == json(second),
                   "the newest version shown");
        page.eval("const s = document.getElementById('chat-plan-version'); s.value = '0'; "
                  "s.dispatchEvent(new Event('change')); return null;");
        page.check(page.eval("return document.getElementById('chat-plan-text').textContent;") == json(first),
                   "the first version kept");
        page.eval("const s = document.getElementById('chat-plan-version'); s.value = '1'; "
                  "s.dispatchEvent(new Event('change')); return null;");

        page.eval("document.getElementById('chat-plan-save').click(); return null;");
        if (page.check(page.wait("document.getElementById('status').textContent.startsWith('Plan saved to ')"),
                       "saved: " + page.text("status"))) {
            std::string path = page.eval("return document.getElementById('status').textContent;").get<std::string>();
            path = path.substr(std::string("Plan saved to ").size());
            path.pop_back();  // the full stop
            page.check(read(path) == second + "\n", "the saved file holds the plan and a last line end: " + path);
        }
        if (page.reload())
            page.check(page.wait("document.getElementById('chat-plan-version').options.length === 2"), "versions kept");

        page.eval("document.getElementById('chat-plan-run').click(); return null;");
        page.check(page.wait(kLog + ".includes('Carried it out.')") && page.idle(), "the plan ran: " + page.log());
        const std::string request = body_with(gateway, "## Accepted plan");
        page.check(request.find("hi.txt") != std::string::npos &&
                       request.find("This is planning mode.") == std::string::npos,
                   "Run plan sent the plan as accepted, in agent mode");
        page.check(page.shows("Run the plan \"Add a greeting\"."), "the run's request shown: " + page.log());
    });
}

// Deleting asks first, naming the conversation; "Allow for session" says what it covers; a
// service's error shows its message, and the next run is sent the failed request but no reply
// for it; a compaction whose summary failed says so; and the conversation list is updated in
// place (an item replaced under the pointer leaves an empty tooltip box over the list).
TEST_F(ChatPageTest, WordsAndStatesAroundARun) {
    gateway.push(turn({{"content", "Hi."}}, "stop"));
    gateway.push(tool_call("call_w", "write_file", {{"path", "notes/a.txt"}, {"content", "x\n"}}));
    gateway.push(turn({{"content", "Wrote it."}}, "stop"));
    gateway.push(mivo_testing::ScriptedReply::text(400, R"({"error": {"message": "Unknown model: gpt-4o", "type": "invalid_request_error"}})",
                                                   {{"Content-Type", "application/json"}}));
    for (const char* answer : {"One.", "Two.", "Three.", "Four.", "Five."}) gateway.push(turn({{"content", answer}}, "stop"));
    gateway.push(mivo_testing::ScriptedReply::text(400, R"({"error": {"message": "Too many tokens"}})",
                                                   {{"Content-Type", "application/json"}}));  // the summary request

    run_page(gateway, [&](ChatPage& page, AppState&) {
        if (!page.set_up(gateway.base_url(), project)) return;
        page.send("hello there");
        page.check(page.wait(kLog + ".includes('Hi.')") && page.idle(), "first run: " + page.log());
        const std::string item = "document.querySelector('#conversations li.active')";
        page.eval(item + ".querySelector('.conv-open').__kept = true; " + item + ".querySelector('.conv-delete').__kept = true; "
              "return null;");

        page.send("write a note");
        if (page.check(page.wait("document.querySelector('#pending .card .session-scope')"), "card shown: " + page.log())) {
            page.check(page.eval("return document.querySelector('#pending .card .session-scope').textContent;") ==
                           json("Allow for session: changes to notes/a.txt go ahead for the rest of this run; other files are still asked."),
                       "what Allow for session covers: " + page.text("pending"));
            page.check(page.eval("return " + item + ".querySelector('.conv-open').__kept === true && " + item +
                                 ".querySelector('.conv-delete').__kept === true && " + item +
                                 ".querySelector('.conv-delete').disabled;") == json(true),
                       "the list item stays while the run starts");
        }
        page.answer("call_w", "Allow for session");
        page.check(page.wait(kLog + ".includes('Wrote it.')") && page.idle(), "write run: " + page.log());
        // Two short exchanges: a compaction would keep them all, so Compact is not offered, and says why.
        page.check(page.eval("const b = document.getElementById('chat-compact'); return b.disabled && "
                             "b.title.startsWith('There is not enough conversation to compact yet');") == json(true),
                   "two short exchanges: nothing to compact");
        page.check(page.eval("return " + item + ".querySelector('.conv-open').__kept === true && !" + item +
                             ".querySelector('.conv-delete').disabled;") == json(true),
                   "the list item stays when the run ends");

        page.send("use an unknown model");
        page.check(page.wait(kLog + ".includes('Failed:')") && page.idle(), "failed run: " + page.log());
        const json end = page.eval("return [...document.querySelectorAll('#log .msg.end')].pop().textContent;");
        page.check(end == json("Failed: Provider error: the model gateway " + gateway.base_url() +
                               "/agent/v1/proxy answered HTTP 400: Unknown model: gpt-4o"),
                   "the message shown: " + end.dump());

        for (const char* answer : {"One.", "Two.", "Three.", "Four.", "Five."}) {
            page.send(std::string("before ") + answer);
            page.check(page.wait(kLog + ".includes('" + answer + "')") && page.idle(), std::string("ran to ") + answer);
        }
        // The model never answered the failed run: its request is carried, and no reply in its name.
        const std::string after_failure = body_with(gateway, "before One.");
        page.check(after_failure.find("use an unknown model") != std::string::npos, "the failed request carried");
        page.check(after_failure.find("This reply failed") == std::string::npos &&
                       after_failure.find("Unknown model") == std::string::npos,
                   "no reply made up for it: " + after_failure);
        page.eval("document.getElementById('chat-compact').click(); return null;");
        page.check(page.wait("[...document.querySelectorAll('#log .msg')].pop().textContent.includes('freed')"),
                   "compacted: " + page.log());
        const json compacted = page.eval("const m = [...document.querySelectorAll('#log .msg')].pop(); "
                                         "return m.className + ': ' + m.textContent;");
        // Fifteen messages (the failed run left its request alone), ten kept: five dropped.
        page.check(compacted.get<std::string>().starts_with(
                       "msg error: The summary could not be made (the model request failed), so the 5 oldest messages "
                       "of the context were dropped without one: ") &&
                       compacted.get<std::string>().ends_with(" tokens freed."),
                   "the failed summary said: " + compacted.dump());

        // The ✕ asks first, naming the conversation; Cancel keeps it, Delete removes it.
        page.eval(item + ".querySelector('.conv-delete').click(); return null;");
        if (page.check(page.wait("document.getElementById('dialog')?.open"), "asked before deleting")) {
            page.check(page.eval("return document.getElementById('dialog').textContent.includes('\"hello there\"');") == json(true),
                       "named: " + page.text("dialog"));
            page.eval("document.getElementById('dialog-cancel').click(); return null;");
            page.check(page.wait("!document.getElementById('dialog')"), "dialog closed");
            page.check(page.eval("return [...document.querySelectorAll('#conversations .conv-open')].some((b) => "
                                 "b.textContent === 'hello there');") == json(true),
                       "Cancel keeps it");
        }
        page.eval(item + ".querySelector('.conv-delete').click(); return null;");
        if (page.check(page.wait("document.getElementById('dialog')?.open"), "asked again")) {
            page.eval("document.getElementById('dialog-ok').click(); return null;");
            page.check(page.wait("![...document.querySelectorAll('#conversations .conv-open')].some((b) => "
                                 "b.textContent === 'hello there')"),
                       "Delete removes it: " + page.text("conversations"));
        }
    });
}

// A conversation of a few long messages: Compact is not offered while a compaction would keep
// them all, and a run whose carried conversation is past the threshold compacts it first; the
// next run is sent the summary and every message the compaction kept, so nothing the model no
// longer gets is left out of the summary.
TEST_F(ChatPageTest, ACompactionDuringARunKeepsWhatItDidNotSummarise) {
    for (const char* answer : {"One.", "Two."}) gateway.push(turn({{"content", answer}}, "stop"));
    gateway.push(turn({{"content", "They asked about a."}}, "stop"));  // the summary request
    for (const char* answer : {"Three.", "Four."}) gateway.push(turn({{"content", answer}}, "stop"));
    // 20000 tokens each against a window of 100000 compacted at half of it.
    const std::string a(80000, 'a'), b(80000, 'b'), c(80000, 'c');

    run_page(gateway, [&](ChatPage& page, AppState&) {
        if (!page.set_up(gateway.base_url(), project)) return;
        page.eval("const v = (id, x) => { document.getElementById(id).value = x; }; v('run-context-window', '100000'); "
                  "v('run-compact-at', '50'); document.getElementById('run-settings-save').click(); return null;");
        page.check(page.wait("document.getElementById('run-settings-note').textContent.startsWith('Saved')"), "run settings saved");
        page.send(a);
        page.check(page.wait(kLog + ".includes('One.')") && page.idle(), "first run: " + page.log());
        page.check(page.eval("return document.getElementById('chat-compact').disabled;") == json(true),
                   "one exchange: nothing to compact");
        page.send(b);
        page.check(page.wait(kLog + ".includes('Two.')") && page.idle(), "second run: " + page.log());
        // 40002 tokens, below the threshold of 50000: a compaction would keep them all.
        page.check(page.eval("return document.getElementById('chat-compact').disabled;") == json(true),
                   "two long exchanges below the threshold: nothing to compact");
        page.send(c);
        page.check(page.wait(kLog + ".includes('Three.')") && page.idle(), "third run: " + page.log());
        page.check(page.shows("Context compacted: "), "the compaction said so: " + page.log());
        page.send("what next");
        page.check(page.wait(kLog + ".includes('Four.')") && page.idle(), "fourth run: " + page.log());
        const std::string sent = body_with(gateway, "what next");
        page.check(sent.find("They asked about a.") != std::string::npos, "the summary was sent");
        page.check(sent.find(a) == std::string::npos, "the summarised message was not");
        page.check(sent.find(b) != std::string::npos && sent.find("Two.") != std::string::npos &&
                       sent.find(c) != std::string::npos && sent.find("Three.") != std::string::npos,
                   "the kept messages were sent");
    });
}

// Compact on a conversation of a few long messages past the threshold is offered, and its
// summary request is given an earlier run's call and what it gave back, cut to 2000 bytes with
// the cut said, as the next run was.
TEST_F(ChatPageTest, TheSummaryIsGivenAnEarlierRunsCallsAndTheirResults) {
    std::string big = "TOOLMARK-head\n";
    for (int i = 0; big.size() < 11000; ++i) big += "line " + std::to_string(i) + "\n";
    big += "TOOLMARK-tail\n";
    put_file(project / "big.txt", big);
    gateway.push(tool_call("call_r", "read_file", {{"path", "big.txt"}}));
    gateway.push(turn({{"content", "Read it."}}, "stop"));
    gateway.push(turn({{"content", "Two."}}, "stop"));
    gateway.push(turn({{"content", "They read big.txt."}}, "stop"));  // the summary request
    const std::string b(200000, 'b');  // 50000 tokens: past half of a window of 100000 alone

    run_page(gateway, [&](ChatPage& page, AppState&) {
        if (!page.set_up(gateway.base_url(), project)) return;
        page.eval("const v = (id, x) => { document.getElementById(id).value = x; }; v('run-context-window', '100000'); "
                  "v('run-compact-at', '50'); document.getElementById('run-auto-compact').checked = false; "
                  "document.getElementById('run-settings-save').click(); return null;");
        page.check(page.wait("document.getElementById('run-settings-note').textContent.startsWith('Saved')"), "run settings saved");
        page.send("read big.txt");
        page.check(page.wait(kLog + ".includes('Read it.')") && page.idle(), "first run: " + page.log());
        page.send(b);
        page.check(page.wait(kLog + ".includes('Two.')") && page.idle(), "second run: " + page.log());
        const std::string next = body_with(gateway, "bbbbbbbb");
        page.check(next.find("read_file big.txt: done") != std::string::npos && next.find("TOOLMARK-head") != std::string::npos,
                   "the next run was given the call and its result");
        if (!page.check(page.eval("return document.getElementById('chat-compact').disabled;") == json(false),
                        "a few long messages past the threshold can be compacted"))
            return;
        page.eval("document.getElementById('chat-compact').click(); return null;");
        page.check(page.wait(kLog + ".includes('Conversation compacted (summarised)')"), "compacted: " + page.log());
        const std::string asked = body_with(gateway, "conversation history to summarize");
        page.check(asked.find("read_file big.txt: done") != std::string::npos, "the call summarised: " + asked.substr(0, 600));
        page.check(asked.find("TOOLMARK-head") != std::string::npos && asked.find("more bytes]") != std::string::npos &&
                       asked.find("TOOLMARK-tail") == std::string::npos,
                   "its result, cut to the bound: " + asked.substr(0, 3000));
        page.check(asked.find(b) == std::string::npos, "the kept message was not summarised");
    }, {std::make_shared<agent_tools::fs::ReadFileTool>()});
}

}  // namespace
}  // namespace desktop
