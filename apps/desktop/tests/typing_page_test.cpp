// What a person typed, on the real page (Xvfb): closing the window or restarting asks about
// every editor's unsaved edits (and a page that never answers cannot keep the window open);
// Instructions keeps a rule's edits as Files does; each conversation keeps its own draft; the
// composer keeps its text and its focus while a card arrives; a question's focus is the safe
// choice.
#include <algorithm>
#include <atomic>
#include <future>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "agent_tools/fs/write.hpp"
#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "desktop/updates.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "page_harness.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace page_test;

// The program on a fresh data folder with a trusted project folder.
struct Program : PageProgram {
    mivo_testing::FakeModelServer gateway;
    std::atomic<bool> destroyed{false};  // the window is gone
    std::atomic<int> restarts{0};

    Program() { options = page_options(gateway.base_url(), {std::make_shared<agent_tools::fs::WriteFileTool>()}); }

    std::string dialog() { return eval("return document.querySelector('#dialog p')?.textContent ?? null;").dump(); }
    // Waits for the question titled `title`; presses `choice` when one is named (and does not
    // wait for the question to close: another may follow at once).
    bool answer(const std::string& title, const std::string& choice = "") {
        const bool asked = check(wait("document.querySelector('#dialog h2')?.textContent === " + js(title)),
                                 "asked " + title + ": " + eval("return document.getElementById('dialog')?.textContent ?? null;").dump());
        if (asked && !choice.empty()) click("dialog-" + choice);
        return asked;
    }
    bool open_file(const std::string& path) {
        set("files-path", path);
        return check(wait("document.getElementById('files-path').value === " + js(path) +
                          " && !document.getElementById('files-note').textContent.startsWith('Opening')"),
                     path + " opened");
    }
    // The frame's close button: an ordinary close request, as GTK's delete-event.
    void close_from_frame() {
        on_main(*shell, [this] {
            if (auto* w = shell->main_window()) w->request_close();
            return true;
        });
    }
    bool window_stays() {
        return check(!destroyed.load() && eval("return 1;") == json(1), "the window stays");
    }

    // Runs the window with `drive` once the project is trusted (and, for `chat`, the page is
    // signed in with the gateway's model chosen).
    void run_with(const std::function<void()>& drive, bool chat = false) {
        run_page(
            [&] {
                on_main(*shell, [this] {
                    g_signal_connect(s_window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer flag) {
                        static_cast<std::atomic<bool>*>(flag)->store(true);
                    }), &destroyed);
                    return true;
                });
                const bool ready = chat ? sign_in_and_trust(*shell, gateway.base_url(), project,
                                                            [this](bool ok, const std::string& what) { return check(ok, what); })
                                        : trust(project);
                if (ready) drive();
            },
            [this](AppState& app) { app.updates->settings.restart = [this] { ++restarts; }; });
    }

private:
    GtkWindow* s_window() { return shell->main_window()->gtk_window(); }
};

// Files: the frame's close asks; Cancel keeps the window and the text; "Close window" then
// Save writes the file and closes. A restart asks the same, and goes only once answered.
TEST(TypingPage, ClosingTheWindowAsksAboutUnsavedFilesEdits) {
    Program p;
    put_file(p.project / "a.txt", "alpha\n");
    p.run_with([&] {
        p.run("window.__mivoPage.show('files')");
        if (!p.open_file("a.txt")) return;
        p.type("files-text", "alpha edited\n");

        p.run("window.__mivoPage.show('updates')");
        p.click("updates-restart");
        if (p.answer("Unsaved edits", "cancel")) {
            p.check(p.wait("!document.getElementById('dialog')") && p.restarts == 0, "no restart when cancelled");
        }

        p.close_from_frame();
        if (!p.answer("Unsaved edits")) return;
        p.check(p.dialog() == js("a.txt has edits that are not saved. Save them before closing the window?"), "question: " + p.dialog());
        p.check(p.eval("return document.activeElement?.id;") == json("dialog-cancel"), "Cancel has the focus");
        p.click("dialog-cancel");
        p.check(p.wait("!document.getElementById('dialog')"), "question closed");
        p.window_stays();
        p.check(p.value("files-text") == json("alpha edited\n") && file_bytes(p.project / "a.txt") == "alpha\n", "the text kept, unsaved");

        p.click("window-close");
        if (!p.answer("Unsaved edits", "save")) return;
        p.check(eventually([&] { return p.destroyed.load(); }), "closed once saved");
    });
    EXPECT_EQ(file_bytes(p.project / "a.txt"), "alpha edited\n");
    EXPECT_EQ(p.restarts, 0);
}

// Instructions: the close asks about a rule's edits as well; Discard closes without writing.
// Restart, once the edits are saved, restarts.
TEST(TypingPage, DiscardClosesAndRestartGoesOnceSaved) {
    Program p;
    fs::path rule;
    p.run_with([&] {
        p.run("window.__mivoPage.show('instructions'); document.getElementById('ins-name').value = 'style'");
        p.click("ins-new-rule");
        if (!p.status_is("Rule created.")) return;
        rule = p.value("ins-path").get<std::string>();
        p.type("ins-text", "Keep lines short.\n");
        p.run("window.__mivoPage.show('updates')");
        p.click("updates-restart");
        p.answer("Unsaved edits", "save");
        p.check(eventually([&] { return p.restarts == 1; }), "restarted once saved");
        p.check(file_bytes(rule) == "Keep lines short.\n", "saved before the restart");

        p.type("ins-text", "Keep lines very short.\n");
        p.close_from_frame();
        if (!p.answer("Unsaved edits")) return;
        p.check(p.dialog() == js(rule.string() + " has edits that are not saved. Save them before closing the window?"),
                "question: " + p.dialog());
        p.click("dialog-discard");
        p.check(eventually([&] { return p.destroyed.load(); }), "closed once discarded");
    });
    EXPECT_EQ(file_bytes(rule), "Keep lines short.\n");
}

// F5 and the View menu's Reload (Ctrl+R) would drop unsaved edits: each asks as a close does,
// Cancel focused. Cancel keeps the page and the text; Discard reloads; with nothing unsaved a
// reload goes at once.
TEST(TypingPage, ReloadingAsksAboutUnsavedEdits) {
    Program p;
    put_file(p.project / "notes.txt", "notes\n");
    const std::string same_page = "window.__notReloaded === true";
    auto f5 = [&] { p.run("document.getElementById('files-text').dispatchEvent(new KeyboardEvent('keydown', {key: 'F5', bubbles: true}))"); };
    auto menu_reload = [&] {
        on_main(*p.shell, [&] {
            handle_menu(p.shell->main_window(), "view-reload");
            return true;
        });
    };
    p.run_with([&] {
        p.run("window.__notReloaded = true; window.__mivoPage.show('files')");
        if (!p.open_file("notes.txt")) return;
        p.type("files-text", "XF");
        for (const auto& [name, press] : {std::pair<std::string, std::function<void()>>{"F5", f5}, {"Ctrl+R", menu_reload}}) {
            SCOPED_TRACE(name);
            press();
            if (!p.answer("Unsaved edits")) return;
            p.check(p.dialog() == js("notes.txt has edits that are not saved. Save them before reloading the page?"),
                    name + " question: " + p.dialog());
            p.check(p.eval("return document.activeElement?.id;") == json("dialog-cancel"), name + ": Cancel has the focus");
            p.click("dialog-cancel");
            p.check(p.wait("!document.getElementById('dialog')") && p.eval("return " + same_page + ";") == json(true) &&
                        p.value("files-text") == json("XF"),
                    name + ": Cancel keeps the page and the text");
        }
        p.check(file_bytes(p.project / "notes.txt") == "notes\n", "nothing written");

        // The page's right-click menu, on the editor and off it, offers nothing that leaves the page.
        struct Menu {
            std::vector<WebKitContextMenuAction> actions;
            int shown = 0;
        } menu;
        const gulong hook = on_main(*p.shell, [&] {
            return g_signal_connect(p.shell->main_window()->web_view(), "context-menu",
                                    G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* m, GdkEvent*, WebKitHitTestResult*, gpointer data) {
                                        auto* seen = static_cast<Menu*>(data);
                                        for (GList* i = webkit_context_menu_get_items(m); i != nullptr; i = i->next)
                                            seen->actions.push_back(webkit_context_menu_item_get_stock_action(
                                                static_cast<WebKitContextMenuItem*>(i->data)));
                                        ++seen->shown;
                                        return TRUE;  // not drawn over the test's window
                                    }),
                                    &menu);
        });
        for (const std::string place : {"#files-text", "#view-files h3, #view-files .muted", "header h1"}) {
            SCOPED_TRACE(place);
            const int before = on_main(*p.shell, [&] { return menu.shown; });
            p.run("document.activeElement?.blur()");
            if (!p.click_in(place, 6, 6, 3)) continue;
            p.check(eventually([&] { return on_main(*p.shell, [&] { return menu.shown; }) > before; }), place + ": a menu");
            const auto actions = on_main(*p.shell, [&] { return menu.actions; });
            for (const auto leaves : {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
                                      WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD}) {
                p.check(std::find(actions.begin(), actions.end(), leaves) == actions.end(),
                        place + ": the menu leaves the page by action " + std::to_string(leaves));
            }
        }
        on_main(*p.shell, [&] {
            g_signal_handler_disconnect(p.shell->main_window()->web_view(), hook);
            return true;
        });
        p.check(p.eval("return " + same_page + ";") == json(true) && p.value("files-text") == json("XF"),
                "the page and its edit kept");

        // Instructions asks the same; Discard reloads.
        p.type("files-text", "notes\n");
        p.run("window.__mivoPage.show('instructions'); document.getElementById('ins-name').value = 'style'");
        p.click("ins-new-rule");
        if (!p.status_is("Rule created.")) return;
        const std::string rule = p.value("ins-path").get<std::string>();
        const std::string kept = file_bytes(rule);
        p.type("ins-text", "XF");
        menu_reload();
        if (!p.answer("Unsaved edits")) return;
        p.check(p.dialog() == js(rule + " has edits that are not saved. Save them before reloading the page?"), "question: " + p.dialog());
        p.click("dialog-discard");
        p.check(p.wait("window.__mivoPage && !(" + same_page + ")"), "Discard reloads");
        p.check(file_bytes(rule) == kept, "the rule unchanged: " + file_bytes(rule));

        p.run("window.__notReloaded = true");
        f5();
        p.check(p.wait("window.__mivoPage && !(" + same_page + ")"), "nothing unsaved: F5 reloads at once");
    });
}

// A page that never answers the close (its script hung) cannot keep the window open.
TEST(TypingPage, AHungPageCannotKeepTheWindowOpen) {
    Program p;
    put_file(p.project / "a.txt", "alpha\n");
    p.run_with([&] {
        p.run("window.__mivoPage.show('files')");
        if (!p.open_file("a.txt")) return;
        p.type("files-text", "alpha edited\n");
        p.run("window.__mivoMayClose = () => new Promise(() => {})");  // never answers
        p.close_from_frame();
        p.check(eventually([&] { return p.destroyed.load(); }), "closed after the wait");
    });
    EXPECT_EQ(file_bytes(p.project / "a.txt"), "alpha\n");
}

// A question about something that cannot be undone gives the keyboard focus to Cancel, so that
// an Enter meant for something else does not carry it out.
TEST(TypingPage, QuestionsFocusTheSafeChoice) {
    Program p;
    put_file(p.project / "a.txt", "alpha\n");
    p.run_with([&] {
        p.run("window.__mivoPage.show('files')");
        if (!p.open_file("a.txt")) return;
        struct Case {
            std::string title;
            std::string script;  // what asks
        };
        const Case cases[] = {
            {"Delete a.txt?", "document.getElementById('files-delete').click()"},
            {"a.txt changed on disk", "document.getElementById('files-save').click()"},
        };
        p.type("files-text", "alpha edited\n");
        put_file(p.project / "a.txt", "changed on disk\n");
        for (const auto& c : cases) {
            p.run(c.script);
            if (!p.answer(c.title)) continue;
            p.check(p.eval("return document.activeElement?.id;") == json("dialog-cancel"),
                    c.title + ": the focus is on " + p.eval("return document.activeElement?.id ?? null;").dump());
            p.click("dialog-cancel");
            p.check(p.wait("!document.getElementById('dialog')"), c.title + " closed");
        }
    });
    EXPECT_EQ(file_bytes(p.project / "a.txt"), "changed on disk\n");
}

// Instructions: a rule's edits are marked and asked about before a slash command or another
// rule opens; a project rule leaves the editor with its folder.
TEST(TypingPage, InstructionsKeepsARulesEdits) {
    Program p;
    put_file(p.data.path() / "mivo-home" / "commands" / "review.md", "Review the change.\n");
    const fs::path other = fs::canonical(p.data.path()) / "other";
    fs::create_directories(other);
    p.run_with([&] {
        p.run("window.__mivoPage.show('instructions'); document.getElementById('ins-name').value = 'style';"
              " document.getElementById('ins-scope').value = 'project'");
        p.click("ins-new-rule");
        if (!p.status_is("Rule created.")) return;
        const std::string rule = p.value("ins-path").get<std::string>();
        p.type("ins-text", "Use tabs.\n");
        p.check(p.wait("document.getElementById('ins-state').textContent === 'Edited, not saved'"), "edits marked");

        const std::string command = "document.querySelector('#ins-commands li[data-path]')";
        if (!p.check(p.wait(command), "command listed")) return;
        p.run(command + ".click()");
        p.answer("Unsaved edits", "cancel");
        p.check(p.wait("!document.getElementById('dialog')") && p.value("ins-path") == json(rule) &&
                    p.value("ins-text") == json("Use tabs.\n"),
                "Cancel keeps the rule and its text: " + p.value("ins-path").dump());
        p.run(command + ".click()");
        p.answer("Unsaved edits");
        p.check(p.dialog() == js(rule + " has edits that are not saved. Save them before opening review?"), "question: " + p.dialog());
        p.click("dialog-save");
        p.check(p.wait("document.getElementById('ins-text').value === 'Review the change.\\n'"), "the command opened");
        p.check(file_bytes(rule) == "Use tabs.\n", "the rule saved first");
        p.check(p.eval("return document.getElementById('ins-state').textContent;") == json(""), "a command just opened is not marked");

        // The rule again, then another folder: the project's rule leaves the editor.
        const std::string row = "document.querySelector('#ins-rules li[data-path=" + js(rule) + "]')";
        if (!p.check(p.wait(row), "rule listed")) return;
        p.run(row + ".click()");
        p.check(p.wait("document.getElementById('ins-path').value === " + js(rule)), "the rule opened");
        p.set("folder", other.string());
        p.check(p.wait("window.__mivoPage.store.state.folder === " + js(other.string()) +
                       " && document.getElementById('ins-path').value === '' && document.getElementById('ins-text').value === ''"),
                "the old folder's rule left the editor: " + p.value("ins-path").dump());
    });
}

// Instructions' Save asks before it writes over a change made on disk since the rule was
// opened, as Files does: Cancel keeps the outside change, "Save over it" writes the editor's text.
TEST(TypingPage, InstructionsAsksBeforeSavingOverAChangeOnDisk) {
    Program p;
    p.run_with([&] {
        p.run("window.__mivoPage.show('instructions'); document.getElementById('ins-name').value = 'style'");
        p.click("ins-new-rule");
        if (!p.status_is("Rule created.")) return;
        const std::string rule = p.value("ins-path").get<std::string>();
        p.type("ins-text", "Use tabs.\n");
        put_file(rule, "Written by another program.\n");
        p.click("ins-save");
        if (!p.answer(rule + " changed on disk", "cancel")) return;
        p.status_is("Not saved: " + rule + " changed on disk.");
        p.check(file_bytes(rule) == "Written by another program.\n" && p.value("ins-text") == json("Use tabs.\n"),
                "Cancel keeps the outside change and the editor's text: " + file_bytes(rule));
        p.click("ins-save");
        p.answer(rule + " changed on disk", "ok");
        p.status_is("Saved.");
        p.check(file_bytes(rule) == "Use tabs.\n", "saved over it: " + file_bytes(rule));
        // Once saved, the next Save asks nothing.
        p.type("ins-text", "Use spaces.\n");
        p.click("ins-save");
        p.check(eventually([&] { return file_bytes(rule) == "Use spaces.\n"; }), "saved without a question");
    });
}

// Each conversation keeps its own draft across switching; sending clears only its own.
TEST(TypingPage, EachConversationKeepsItsDraft) {
    Program p;
    p.gateway.push(turn({{"content", "done"}}, "stop"));
    p.run_with([&] {
        p.run("window.__mivoPage.show('chat')");
        const std::string first = p.eval("return window.__mivoPage.views.chat.conversations.active().id;").get<std::string>();
        p.type("prompt", "first draft");
        p.click("chat-new");
        p.check(p.value("prompt") == json(""), "a new conversation starts with an empty composer: " + p.value("prompt").dump());
        const std::string second = p.eval("return window.__mivoPage.views.chat.conversations.active().id;").get<std::string>();
        p.type("prompt", "second draft");
        auto to = [&](const std::string& id) { p.run("document.querySelector('#conversations li[data-id=" + js(id) + "] .conv-open').click()"); };
        to(first);
        p.check(p.value("prompt") == json("first draft"), "the first draft back: " + p.value("prompt").dump());
        p.run("document.getElementById('send').click()");
        p.check(p.gateway.wait_requests(1, std::chrono::seconds(60)), "sent");
        p.check(p.value("prompt") == json(""), "sent text leaves the composer");
        to(second);
        p.check(p.value("prompt") == json("second draft"), "the second draft kept: " + p.value("prompt").dump());
        to(first);
        p.check(p.value("prompt") == json(""), "the sent draft is gone: " + p.value("prompt").dump());
        // After a reload, each is still there.
        to(second);
        p.run("location.reload()");
        p.check(p.wait("window.__mivoPage && document.getElementById('prompt').value === 'second draft'"), "kept over a reload");
    }, true);
    const auto requests = p.gateway.requests();
    ASSERT_FALSE(requests.empty());
    // The first conversation's text went, not the other's draft.
    EXPECT_NE(requests.front().body.find(R"("content":"first draft")"), std::string::npos);
    EXPECT_EQ(requests.front().body.find("second draft"), std::string::npos);
}

// Typing goes on, key by key, while an approval card arrives and the run goes on: the composer
// keeps the focus and every character, and Enter sends the whole text.
TEST(TypingPage, TheComposerKeepsTypingWhileACardArrives) {
    Program p;
    std::promise<void> arrive;  // the approval's call reaches the page once the typing is midway
    auto call = tool_call("call_w", "write_file", {{"path", "note.txt"}, {"content", "x\n"}});
    call.hold = arrive.get_future().share();
    p.gateway.push(std::move(call));
    p.gateway.push(turn({{"content", "written"}}, "stop"));
    p.gateway.push(turn({{"content", "ok"}}, "stop"));
    const std::string text = "WRITE a note please, then tell me";
    p.run_with([&] {
        p.run("window.__mivoPage.show('chat')");
        p.type("prompt", "make the note");
        p.run("document.getElementById('send').click()");
        p.run("document.getElementById('prompt').focus()");
        // One key at a time, as a keyboard types, to whatever has the focus: keydown, the text
        // put in where a text field has it, input.
        auto key = [&](char c) {
            return p.eval("const ch = " + js(std::string(1, c)) + "; const t = document.getElementById('prompt');"
                          " const target = document.activeElement ?? document.body;"
                          " target.dispatchEvent(new KeyboardEvent('keydown', {key: ch, bubbles: true, cancelable: true}));"
                          " if (target instanceof HTMLTextAreaElement || target instanceof HTMLInputElement) {"
                          "   target.setRangeText(ch, target.selectionStart, target.selectionEnd, 'end');"
                          "   target.dispatchEvent(new InputEvent('input', {data: ch, inputType: 'insertText', bubbles: true})); }"
                          " return target === t;") == json(true);
        };
        bool focused = true;
        bool card_seen = false;
        // The card arrives while the middle is typed; the last keys come after it is on screen.
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (i == text.size() / 2) arrive.set_value();
            if (i == text.size() - 5 && !card_seen) card_seen = p.wait("document.querySelector('#pending .card.approval')");
            focused = key(text[i]) && focused;
            card_seen = card_seen || p.eval("return !!document.querySelector('#pending .card.approval');") == json(true);
        }
        p.check(card_seen, "the card arrived while typing");
        p.check(focused, "the composer kept the focus");
        p.check(p.value("prompt") == json(text), "every character kept: " + p.value("prompt").dump());
        p.run("[...document.querySelectorAll('#pending .card button')].find((b) => b.textContent === 'Allow').click()");
        p.check(p.wait("document.getElementById('send').disabled === false"), "the run over");
        p.check(p.value("prompt") == json(text) && p.eval("return document.activeElement?.id;") == json("prompt"),
                "the run's end left the composer alone: " + p.value("prompt").dump());
        p.run("document.getElementById('prompt').dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}))");
        p.check(p.gateway.wait_requests(3, std::chrono::seconds(60)), "sent");
    }, true);
    const auto requests = p.gateway.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[2].body.find("\"content\":" + js(text)), std::string::npos);
}

// A flood of a call's output (a command printing many thousands of lines, handed over in one
// batch) does not hold the page: the batch is taken at once and the row drawn afterwards, so
// the keys typed meanwhile are taken in between. A Cancel, and a message, that come after the
// run ended but before the page heard its end, follow the end: the Cancel says the run had
// finished, and the message starts the next run rather than going to the ended one.
TEST(TypingPage, AFloodOfOutputAndARunsUnheardEndLeaveTheComposerWorking) {
    Program p;
    auto call = tool_call("call_w", "write_file", {{"path", "note.txt"}, {"content", "x\n"}});
    p.gateway.push(std::move(call));
    p.gateway.push(turn({{"content", "written"}}, "stop"));
    p.gateway.push(turn({{"content", "followed up"}}, "stop"));
    p.run_with([&] {
        p.run("window.__mivoPage.show('chat')");
        p.type("prompt", "make the note");
        p.run("document.getElementById('send').click()");
        const std::string row = "document.querySelector('#log [data-tool-call-id=call_w]')";
        if (!p.check(p.wait("document.querySelector('#pending .card.approval') && " + row), "the call waits")) return;
        const std::string run = p.eval("return " + row + ".dataset.runId;").get<std::string>();
        // 3000 pieces of output in one batch, as the program hands them over.
        const json taken = p.eval(
            "const log = document.getElementById('log'); const seen = new MutationObserver(() => {});"
            " seen.observe(log, {childList: true, subtree: true, characterData: true});"
            " const batch = []; for (let i = 0; i < 3000; i++) batch.push([0, 'agent://app', {type: 'tool_output_delta',"
            "   payload: {run_id: " + js(run) + ", tool_call_id: 'call_w', stream: 'stdout', text: `line ${i}\\n`}}]);"
            " window.__mivoDeliver(JSON.stringify(batch)); const during = seen.takeRecords().length; seen.disconnect();"
            " return during;");
        p.check(taken == json(0), "the batch was taken without drawing each piece: " + taken.dump());
        p.check(p.wait(row + ".textContent.includes('line 2999')"), "the output drawn: " + p.text("log").substr(0, 300));
        p.run("[...document.querySelectorAll('#pending .card button')].find((b) => b.textContent === 'Allow').click()");
        if (!p.check(p.wait("document.getElementById('send').disabled === false"), "the run over")) return;

        // The page still follows the run that has ended, as when its end is still on the way.
        const std::string follow = "const c = window.__mivoPage.views.chat.conversations.active(); c.run = {runId: " + js(run) +
                                   ", lastSeq: 1e9, prompt: 'make the note', answer: '', startedAt: Date.now(), tokens: null,"
                                   " summary: null, limit: null, pending: [], mode: 'agent', textAt: null, level: 'manual'};"
                                   " document.getElementById('cancel').disabled = false";
        p.run(follow);
        p.click("cancel");
        p.check(p.wait("document.getElementById('log').textContent.includes('The run had already finished.')"),
                "the Cancel says the run had finished: " + p.text("log"));
        p.check(p.eval("return document.getElementById('log').textContent.includes('Invalid state transition');") == json(false),
                "no error about a missing run");
        p.run(follow);
        p.type("prompt", "follow up");
        p.run("document.getElementById('composer').requestSubmit()");
        p.check(p.gateway.wait_requests(3, std::chrono::seconds(60)), "the message started the next run");
        p.check(p.wait("[...document.querySelectorAll('#log .msg')].some((m) => m.textContent === 'followed up')"),
                "its reply shown: " + p.text("log"));
    }, true);
    const auto requests = p.gateway.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[2].body.find("follow up"), std::string::npos);
}

}  // namespace
}  // namespace desktop
