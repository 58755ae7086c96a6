// Conversations on the real page across restarts of the program: kept whatever their size (and
// the page's own earlier copy moved over once), a run the program's end cut off carried to the
// next run as a turn that did not finish, a deleted one gone from every file, and a message sent
// during a run kept for the next one.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_core/result_budget/result_budget.hpp"
#include "agent_tools/fs/read.hpp"
#include "agent_tools/fs/write.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "page_harness.hpp"

namespace desktop {
namespace {

using nlohmann::json;
using namespace page_test;

const std::string kConvs = "window.__mivoPage.views.chat.conversations";
const std::string kLog = "document.getElementById('log').textContent";

RunOptions options_for(const mivo_testing::FakeModelServer& gateway) {
    return page_options(gateway.base_url(), {std::make_shared<agent_tools::fs::ReadFileTool>(),
                                             std::make_shared<agent_tools::fs::WriteFileTool>()});
}

bool signed_in(PageProgram& p, const mivo_testing::FakeModelServer& gateway) {
    return sign_in_and_trust(*p.shell, gateway.base_url(), p.project, [&](bool ok, const std::string& what) { return p.check(ok, what); });
}

void send(PageProgram& p, const std::string& prompt) {
    p.run("document.getElementById('prompt').value = " + js(prompt) + "; document.getElementById('composer').requestSubmit()");
}

bool idle(PageProgram& p) { return p.wait("!document.getElementById('send').disabled"); }

// A long reply as many pieces of a stream: numbered lines, `lines` of them.
mivo_testing::ScriptedReply long_reply(int conversation, int lines) {
    std::vector<std::string> pieces;
    std::string piece;
    for (int i = 1; i <= lines; ++i) {
        piece += "Line " + std::to_string(i) + " of the answer in conversation " + std::to_string(conversation) + ".\n";
        if (piece.size() > 60000 || i == lines) {
            pieces.push_back(chunk({{"content", piece}}));
            piece.clear();
        }
    }
    pieces.push_back(mivo_testing::sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"));
    pieces.push_back(mivo_testing::sse_data("[DONE]"));
    return mivo_testing::ScriptedReply::stream(std::move(pieces));
}

// Three conversations, each a long reply (about 1.3 million characters, kept in its turns and
// its history) after a call whose output is long, are far more than the page's own storage
// holds (5 MB): the window closed from its frame right after the last one, all are there after
// the restart, whole, with their history. The page's own copy from before is moved over once,
// leaves the page's storage, and goes on with its turns.
TEST(ConversationsPage, ConversationsOfAnySizeAreAllBackAfterARestart) {
    PageProgram program;
    mivo_testing::FakeModelServer gateway;
    constexpr int kConversations = 3;
    constexpr int kLines = 30000;
    std::string big;
    for (int i = 0; i < 4000; ++i) big += "output line " + std::to_string(i) + "\n";
    put_file(program.project / "big.txt", big);
    for (int n = 1; n <= kConversations; ++n) {
        gateway.push(tool_call("call_read", "read_file", {{"path", "big.txt"}}));
        gateway.push(long_reply(n, kLines));
    }
    const std::string last_line = "Line " + std::to_string(kLines) + " of the answer in conversation 1.";  // shown at the end
    const std::string old_id = "0d9619ff-8b86-4d11-b42d-00c04fc964d4";
    const json old_copy = {
        {"active", old_id},
        {"list", {{{"id", old_id}, {"title", "Kept by the page"}, {"folder", program.project.string()}, {"createdAt", 1},
                   {"history", {{{"role", "user"}, {"content", "old question"}}, {{"role", "assistant"}, {"content", "old answer"}}}},
                   {"entries", {{{"kind", "user"}, {"text", "old question"}}, {{"kind", "assistant"}, {"text", "old answer"}}}},
                   {"run", nullptr}}}}};
    // Each conversation as "title: reply characters, calls done, history characters".
    const std::string summary = "return " + kConvs + ".conversations().map((c) => c.title + ': ' + "
                                "c.entries.filter((e) => e.kind === 'assistant').reduce((n, e) => n + e.text.length, 0) + ' ' + "
                                "c.entries.filter((e) => e.kind === 'tool' && e.call.outcome === 'ok').length + ' ' + "
                                "c.history.reduce((n, m) => n + m.content.length, 0)).sort();";
    json shown;

    program.options = options_for(gateway);
    program.run_page([&] {
        auto& p = program;
        if (!signed_in(p, gateway)) return;
        p.run("localStorage.setItem('mivo.conversations', " + js(old_copy.dump()) + "); window.__beforeReload = true");
        p.shell->post([&p] { p.shell->main_window()->reload(); });
        p.check(p.wait("window.__mivoPage && !window.__beforeReload"), "reloaded");
        p.check(p.wait(kConvs + ".conversations().some((c) => c.title === 'Kept by the page')"), "the page's copy is listed");
        p.check(p.wait("localStorage.getItem('mivo.conversations') === null"), "the page's copy moved over and went");
        for (int n = 1; n <= kConversations; ++n) {
            p.click("chat-new");
            send(p, "Read big.txt and answer at length, " + std::to_string(n));
            p.check(p.wait("[...document.querySelectorAll('#log .msg.end')].some((e) => e.textContent === 'Finished.')") && idle(p),
                    "run " + std::to_string(n) + ": " + p.text("status"));
        }
        shown = p.eval(summary);
        // Closed from the window's frame at once: the close waits for the saves under way.
        std::atomic<bool> destroyed{false};
        on_main(*p.shell, [&] {
            auto* window = p.shell->main_window();
            g_signal_connect(window->gtk_window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer flag) {
                static_cast<std::atomic<bool>*>(flag)->store(true);
            }), &destroyed);
            window->request_close();
            return true;
        });
        p.check(eventually([&] { return destroyed.load(); }), "closed");
    });

    gateway.push(turn({{"content", "Carried on."}}, "stop"));
    program.options = options_for(gateway);
    program.run_page([&] {
        auto& p = program;
        if (!signed_in(p, gateway)) return;
        p.check(p.wait(kConvs + ".conversations().length >= 4"), "listed again");
        p.check(p.eval("return document.getElementById('status').textContent.includes('could not be saved');") == json(false),
                "every save went through: " + p.text("status"));
        const json back = p.eval(summary);
        p.check(back == shown, "all back, whole: " + back.dump() + " before " + shown.dump());
        p.check(p.eval("return localStorage.getItem('mivo.conversations');") == json(nullptr), "not moved twice");
        p.run("[...document.querySelectorAll('#conversations .conv-open')].find((b) => b.textContent.endsWith(', 1')).click()");
        p.check(p.wait(kLog + ".includes(" + js(last_line) + ")"), "the first one shown");
        // The moved one goes on with its turns.
        p.run("[...document.querySelectorAll('#conversations .conv-open')].find((b) => b.textContent === 'Kept by the page').click()");
        p.check(p.wait(kLog + ".includes('old answer')"), "the moved one shown");
        send(p, "And then?");
        p.check(p.wait(kLog + ".includes('Carried on.')") && idle(p), "followed up: " + p.text("status"));
        p.check(p.eval("await " + kConvs + ".settled(); return true;") == json(true), "saved");

        // A save the program refuses (a value nested past what it reads) says so, and what it
        // kept of that conversation stays.
        p.run("const c = " + kConvs + ".active(); let deep = {}; for (let i = 0; i < 300; i++) deep = {deep}; "
              "c.entries.push({kind: 'note', text: 'not kept', deep}); " + kConvs + ".persist(c)");
        p.check(p.wait("document.getElementById('status').textContent.startsWith("
                       "'The conversation \"Kept by the page\" could not be saved (')"),
                "the failed save said: " + p.text("status"));
        p.run("window.__beforeReload = true");
        p.shell->post([&p] { p.shell->main_window()->reload(); });
        p.check(p.wait("window.__mivoPage && !window.__beforeReload"), "reloaded");
        p.check(p.wait(kLog + ".includes('Carried on.') && !" + kLog + ".includes('not kept')"),
                "the kept one back: " + p.text("log"));
    });
    const auto requests = gateway.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.back().body.find("old answer"), std::string::npos) << "the moved conversation's turns went to the model";
    // What was there before the restart: every conversation whole, with its call.
    EXPECT_NE(std::find(shown.begin(), shown.end(), json("Kept by the page: 10 0 22")), shown.end()) << shown;
    for (int n = 1; n <= kConversations; ++n) {
        std::size_t chars = 0;
        for (int i = 1; i <= kLines; ++i)
            chars += ("Line " + std::to_string(i) + " of the answer in conversation " + std::to_string(n) + ".\n").size();
        const std::string want = "Read big.txt and answer at length, " + std::to_string(n) + ": " + std::to_string(chars) + " 1 ";
        EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const json& c) {
            // The history holds the request and the reply with a line about the call.
            return c.get<std::string>().starts_with(want) && std::stoul(c.get<std::string>().substr(want.size())) > chars;
        })) << want << " in " << shown;
    }
}

// The program ended while a run waits (one call done, one waiting for approval): started again,
// the run reads interrupted, its open call too, and the next run is sent it as a turn that was
// cut off, with what its calls did.
TEST(ConversationsPage, ARunTheProgramsEndCutOffIsCarriedToTheNextRun) {
    PageProgram program;
    mivo_testing::FakeModelServer gateway;
    put_file(program.project / "a.txt", "alpha\n");
    gateway.push(tool_call("call_a", "read_file", {{"path", "a.txt"}}));
    gateway.push(tool_call("call_b", "write_file", {{"path", "b.txt"}, {"content", "beta\n"}}));
    const std::string rows = "return [...document.querySelectorAll('#log .msg.tool')].map((r) => r.dataset.outcome + ' ' + "
                             "r.querySelector('.outcome').textContent);";

    program.options = options_for(gateway);
    program.run_page([&] {
        auto& p = program;
        if (!signed_in(p, gateway)) return;
        send(p, "Read a.txt, then write b.txt");
        p.check(p.wait("document.querySelector('#pending .card[data-id=\"call_b\"]')"), "the write waits: " + p.text("log"));
        p.check(p.eval("await " + kConvs + ".settled(); return true;") == json(true), "saved");
    });

    gateway.push(turn({{"content", "Went on."}}, "stop"));
    program.options = options_for(gateway);
    program.run_page([&] {
        auto& p = program;
        if (!signed_in(p, gateway)) return;
        p.check(p.wait(kLog + ".includes('Interrupted: the program stopped during this run.')"), "said: " + p.text("log"));
        p.check(p.eval(rows) == json({"ok done", "interrupted interrupted"}), "the rows: " + p.eval(rows).dump());
        send(p, "Go on");
        p.check(p.wait(kLog + ".includes('Went on.')") && idle(p), "the next run: " + p.text("log"));
    });
    const auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string& sent = requests.back().body;
    for (const char* carried : {"Read a.txt, then write b.txt", "a.txt: done", "b.txt: interrupted",
                                "[This reply was interrupted before it finished: the program stopped during the run.]"})
        EXPECT_NE(sent.find(carried), std::string::npos) << carried << " in " << sent.substr(0, 4000);
}

// The files under `folder` (but those under `skip`) whose bytes hold `word` (ASCII), as UTF-8 or
// as UTF-16 (the page's storage keeps its texts so).
std::vector<std::string> files_holding(const std::filesystem::path& folder, const std::filesystem::path& skip,
                                       const std::string& word) {
    std::string wide;
    for (char c : word) wide += {c, '\0'};
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
        if (it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code kind;
        if (!it->is_regular_file(kind)) continue;
        const std::string bytes = file_bytes(it->path());
        if (bytes.find(word) != std::string::npos || bytes.find(wide) != std::string::npos) found.push_back(it->path().string());
    }
    return found;
}

// The same for every file of the program's data folder `data` (its project folder left out) and
// of the spill folder, wherever the first program of this process put it.
std::vector<std::string> kept_files_holding(const PageProgram& p, const std::string& word) {
    auto found = files_holding(p.data.path(), p.project, word);
    const std::filesystem::path spill = agent_core::result_budget::spill_root();
    if (!spill.empty() && !spill.string().starts_with(p.data.path().string()))
        for (auto& file : files_holding(spill, {}, word)) found.push_back(std::move(file));
    return found;
}

bool any_under(const std::vector<std::string>& files, const std::string& part) {
    return std::any_of(files.begin(), files.end(), [&](const std::string& f) { return f.find(part) != std::string::npos; });
}

// A deleted conversation whose run read a long file (its output spilled) and which kept a draft
// leaves its words in no file of the data folder (the program's and the page's storage alike),
// before a restart and after it; the conversation kept beside it keeps its run's file and draft.
TEST(ConversationsPage, ADeletedConversationLeavesItsWordsInNoFile) {
    PageProgram program;
    mivo_testing::FakeModelServer gateway;
    const std::string doomed = "WORD-OF-THE-DOOMED";
    const std::string kept = "WORD-OF-THE-KEPT";
    std::string big;
    for (int i = 0; i < 4000; ++i) big += doomed + " line " + std::to_string(i) + "\n";
    put_file(program.project / "big.txt", big);
    gateway.push(tool_call("call_read", "read_file", {{"path", "big.txt"}}));
    gateway.push(turn({{"content", "Read it, " + doomed + "."}}, "stop"));
    gateway.push(turn({{"content", "Kept, " + kept + "."}}, "stop"));
    const std::string by_title = "[...document.querySelectorAll('#conversations li')].find((li) => "
                                 "li.querySelector('.conv-open').textContent.startsWith('Read big.txt'))";
    std::vector<std::string> before, after, later, kept_files;

    program.options = options_for(gateway);
    program.run_page([&] {
        auto& p = program;
        if (!signed_in(p, gateway)) return;
        send(p, "Read big.txt for " + doomed);
        p.check(p.wait(kLog + ".includes('Finished.')") && idle(p), "the run ended: " + p.text("log"));
        p.type("prompt", "A draft about " + doomed);
        p.click("chat-new");
        send(p, "Keep " + kept);
        p.check(p.wait(kLog + ".includes('Kept, ')") && idle(p), "the kept one ran: " + p.text("log"));
        p.type("prompt", "A kept draft");
        // What the program keeps of the run, the spilled output among it, is on disk.
        const bool stored = eventually([&] {
            before = kept_files_holding(p, doomed);
            return any_under(before, "run-journal") && any_under(before, "spill");
        });
        p.check(stored, "journaled and spilled: " + ::testing::PrintToString(before));
        p.check(p.eval("await " + kConvs + ".settled(); return true;") == json(true), "saved");
    });

    // Deleted after a restart, when all the window kept of it had reached its files.
    program.options = options_for(gateway);
    program.run_page([&] {
        auto& p = program;
        if (!signed_in(p, gateway)) return;
        p.check(p.wait(by_title), "listed again");
        p.run(by_title + ".querySelector('.conv-open').click()");
        p.check(p.wait("document.getElementById('prompt').value === " + js("A draft about " + doomed)),
                "its draft is back: " + p.value("prompt").dump());
        p.run(by_title + ".querySelector('.conv-delete').click()");
        if (!p.answer("Delete conversation", "ok")) return;
        p.check(p.wait("!" + kConvs + ".conversations().some((c) => c.title.startsWith('Read big.txt'))"), "deleted");
        p.check(p.eval("await " + kConvs + ".settled(); return true;") == json(true), "the delete reached the program");
        p.check(eventually([&] { return (after = kept_files_holding(p, doomed)).empty(); }), "nothing left");
    });

    program.options = options_for(gateway);
    program.run_page([&] {
        auto& p = program;
        if (!signed_in(p, gateway)) return;
        p.check(p.wait(kConvs + ".conversations().some((c) => c.title.startsWith('Keep '))"), "the kept one is back");
        p.check(!p.eval("return " + kConvs + ".conversations().some((c) => c.title.startsWith('Read big.txt'));").get<bool>(),
                "the deleted one is not");
        later = kept_files_holding(p, doomed);
        kept_files = kept_files_holding(p, kept);
        p.run("[...document.querySelectorAll('#conversations .conv-open')].find((b) => b.textContent.startsWith('Keep ')).click()");
        p.check(p.wait("document.getElementById('prompt').value === 'A kept draft'"),
                "the other's draft is back: " + p.value("prompt").dump());
    });
    EXPECT_TRUE(after.empty()) << ::testing::PrintToString(after) << " before the delete: " << ::testing::PrintToString(before);
    EXPECT_TRUE(later.empty()) << ::testing::PrintToString(later);
    EXPECT_TRUE(any_under(kept_files, "run-journal")) << ::testing::PrintToString(kept_files);
}

// A message sent while a run goes waits, said in the chat and shown above the composer, and goes
// to the model as the next run once the run ends; one queued behind a run the person cancels is
// back in the composer, ahead of what was typed since.
TEST(ConversationsPage, AMessageSentDuringARunGoesAsTheNextRun) {
    PageProgram program;
    mivo_testing::FakeModelServer gateway;
    std::promise<void> first_release, third_release;
    auto first = turn({{"content", "First done."}}, "stop");
    first.hold = first_release.get_future().share();
    gateway.push(first);
    gateway.push(turn({{"content", "Second done."}}, "stop"));
    auto third = turn({{"content", "Third done."}}, "stop");
    third.hold = third_release.get_future().share();
    gateway.push(third);
    const std::string queued_note = "Queued: this message goes as the next run once this run ends";

    program.options = options_for(gateway);
    program.run_page([&] {
        auto& p = program;
        struct Release {
            std::promise<void>& a;
            std::promise<void>& b;
            ~Release() {
                try { a.set_value(); } catch (const std::future_error&) {}
                try { b.set_value(); } catch (const std::future_error&) {}
            }
        } release{first_release, third_release};
        if (!signed_in(p, gateway)) return;
        send(p, "First task");
        p.check(gateway.wait_requests(1, std::chrono::seconds(60)), "first asked");
        send(p, "Also check the README");
        p.check(p.wait(kLog + ".includes(" + js(queued_note) + ")"), "queued said: " + p.text("log"));
        p.check(p.wait("document.getElementById('chat-queued').textContent === 'Queued for the next run: Also check the README' "
                       "&& document.getElementById('prompt').value === ''"),
                "queued shown: " + p.text("chat-queued"));
        first_release.set_value();
        p.check(p.wait(kLog + ".includes('Second done.')") && idle(p), "the queued one ran: " + p.text("log"));
        p.check(p.wait("document.getElementById('chat-queued').hidden"), "the queue is empty");

        send(p, "Third task");
        p.check(gateway.wait_requests(3, std::chrono::seconds(60)), "third asked");
        send(p, "Queued, then cancelled");
        p.check(p.wait(kLog + ".split(" + js(queued_note) + ").length === 3"), "queued again");
        p.type("prompt", "typed since");
        p.click("cancel");
        p.check(p.wait("document.getElementById('prompt').value === 'Queued, then cancelled\\n\\ntyped since'"),
                "back in the composer: " + p.value("prompt").dump());
        p.check(p.wait(kLog + ".includes('The run was cancelled, so the message queued for the next run is back in the composer.')"),
                "the give-back said: " + p.text("log"));
        p.check(p.wait(kLog + ".includes('Cancelled')") && idle(p), "cancelled: " + p.text("log"));
    });
    const auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 3u);
    const json second = json::parse(requests[1].body);
    ASSERT_TRUE(second.contains("messages") && !second["messages"].empty()) << requests[1].body.substr(0, 2000);
    const json& last = second["messages"].back();
    EXPECT_EQ(last["role"], "user");
    EXPECT_NE(last.dump().find("Also check the README"), std::string::npos) << last.dump();
    EXPECT_NE(requests[1].body.find("First done."), std::string::npos) << "the first run is its history";
}

}  // namespace
}  // namespace desktop
