// What the views say and do on the real page (Xvfb), checked as a person meets them: Files'
// Delete keeps to files and the questions quote names as they are; Source control forgets the
// folder before and says why an action cannot run; Search's results open in Files; Plugins'
// words follow what happened; a long reply streams in bounded work per delta.
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_tools/fs/write.hpp"
#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/git_repo.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "page_harness.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace page_test;

struct Program : PageProgram {
    // The question box's title as a person reads it (after the page's styles), and its text.
    json title_seen() { return eval("return document.querySelector('#dialog h2')?.innerText ?? null;"); }
    json question() { return eval("return document.querySelector('#dialog p')?.textContent ?? null;"); }
    // Waits for the header to say `text`, starting from an empty header.
    bool says_after(const std::string& button, const std::string& text) {
        run("window.__mivoPage.store.set({status: ''})");
        click(button);
        return status_is(text);
    }
};

// A folder typed into Files' path box is not deleted with everything in it; the question boxes
// quote a file's name as it is; the side panel's Close asks about edits as a closing.
TEST(SweepPage, FilesDeletesFilesOnlyAndQuestionsQuoteNamesAsTheyAre) {
    Program program;
    put_file(program.project / "src" / "a.c", "int a;\n");
    put_file(program.project / "src" / "lib" / "b.c", "int b;\n");
    put_file(program.project / "out.txt", "out\n");
    program.run_page([&] {
        auto& p = program;
        if (!p.trust(p.project)) return;
        p.run("window.__mivoPage.show('files')");
        p.set("files-path", "src");
        p.check(p.wait("document.getElementById('files-path').value === 'src' && "
                       "!document.getElementById('files-note').textContent.startsWith('Opening')"),
                "src opened: " + p.text("files-note"));
        p.click("files-delete");
        p.status_is("src is a folder: Files deletes one file at a time, so nothing was deleted. Open a file in it to "
                    "delete that file.");
        p.check(p.eval("return !!document.getElementById('dialog');") == json(false), "no question about the folder");
        p.check(fs::exists(p.project / "src" / "a.c") && fs::exists(p.project / "src" / "lib" / "b.c"), "the folder kept");

        p.set("files-path", "out.txt");
        p.check(p.wait("document.getElementById('files-text').value === 'out\\n'"), "out.txt opened");
        p.click("files-delete");
        p.check(p.wait("document.querySelector('#dialog h2')"), "asked");
        p.check(p.title_seen() == json("Delete out.txt?"), "the title as the name is: " + p.title_seen().dump());
        p.answer("Delete out.txt?", "cancel");

        // Unsaved edits, then Close: the question speaks of closing the folder.
        p.type("files-text", "out edited\n");
        p.click("close-folder");
        p.check(p.wait("document.querySelector('#dialog p')"), "asked before closing");
        p.check(p.question() == json("out.txt has edits that are not saved. Save them before closing the project folder?"),
                "the closing's words: " + p.question().dump());
        p.answer("Unsaved edits", "cancel");
        p.check(p.value("folder") == json(p.project.string()), "the folder kept open");
    });
}

// After a repository, a folder that is not one: its author line and its local changes go, and
// Check out and Push say why they cannot run instead of git's words; a base branch origin does
// not have is said, not silently replaced.
TEST(SweepPage, SourceControlForgetsTheFolderBeforeAndSaysWhy) {
    Program program;
    mivo_testing::GitHome home;
    mivo_testing::GitRepo repo(home, program.project);
    repo.git({"config", "user.name", "Ada Tester"});
    repo.git({"config", "user.email", "ada@example.com"});
    repo.write("a.txt", "one\n").commit("one");
    repo.write("a.txt", "two\n");
    const fs::path plain = fs::canonical(program.data.path()) / "plain";
    fs::create_directories(plain);
    program.run_page([&] {
        auto& p = program;
        if (!p.trust(p.project)) return;
        p.run("window.__mivoPage.show('git')");
        p.check(p.wait("document.getElementById('git-identity').textContent === 'Commits as Ada Tester <ada@example.com>.'"),
                "author line: " + p.text("git-identity"));
        p.set("git-local-base", "main");
        p.click("git-local-list");
        p.check(p.wait("document.getElementById('git-local-out').textContent.includes('a.txt')"), "local changes listed");
        p.check(p.eval("return document.querySelector('#git-local-out .warn')?.textContent ?? null;") ==
                    json("origin has no branch main in this copy (or none that shares history with it; Fetch brings "
                         "origin's branches), so the changes are compared with HEAD, the last commit."),
                "the fallback said: " + p.text("git-local-out"));

        p.run("const f = document.getElementById('folder'); f.value = " + js(plain.string()) +
              "; f.dispatchEvent(new Event('change'))");
        const std::string none = "This folder is not a git repository, so Source control has nothing to show. Open a folder "
                                 "that git keeps, or run \"git init\" in this one to start a repository here.";
        p.check(p.wait("document.getElementById('git-branch').textContent === " + js(none)), "not a repository: " + p.text("git-branch"));
        p.check(p.text("git-identity") == js(""), "no author line of the folder before: " + p.text("git-identity"));
        p.check(p.eval("return document.getElementById('git-local-out').children.length;") == json(0),
                "no local changes of the folder before: " + p.text("git-local-out"));
        for (const char* button : {"git-checkout", "git-push", "git-commit"})
            p.check(p.says_after(button, none), std::string(button) + " says why");
    });
}

// A click on a result's file or line opens it in Files (at that line); Enter in the include box
// searches; files too large to search are counted in the summary.
TEST(SweepPage, SearchResultsOpenInFilesAndSayWhatWasNotSearched) {
    Program program;
    put_file(program.project / "a.txt", "first\nthe needle here\nlast\n");
    put_file(program.project / "b.md", "needle in markdown\n");
    put_file(program.project / "big.txt", std::string(4 * 1024 * 1024, 'x') + "\nneedle\n");
    program.run_page([&] {
        auto& p = program;
        if (!p.trust(p.project)) return;
        p.run("window.__mivoPage.show('search'); document.getElementById('search-query').value = 'needle';"
              " const i = document.getElementById('search-include'); i.value = '*.txt';"
              " i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}))");
        p.check(p.wait("document.getElementById('search-summary').textContent === "
                       "'1 match in 1 file. 1 file was not searched: larger than 2 MiB.'"),
                "searched on Enter: " + p.text("search-summary"));
        p.run("document.querySelector('#search-results .search-line').click()");
        p.check(p.wait("!document.getElementById('view-files').hidden && document.getElementById('files-text').value.startsWith('first')"),
                "opened in Files: " + p.value("files-path").dump());
        const json selected = p.eval("const t = document.getElementById('files-text'); return [t.selectionStart, t.selectionEnd];");
        p.check(selected == json({6, 21}), "line 2 selected: " + selected.dump());

        p.run("window.__mivoPage.show('search'); document.getElementById('search-include').value = '';"
              " document.getElementById('search-exclude').value = 'a.txt';"
              " document.getElementById('search-exclude').dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'}))");
        p.check(p.wait("document.getElementById('search-summary').textContent.startsWith('1 match in 1 file.')"),
                "searched from the exclude box: " + p.text("search-summary"));
        p.run("document.querySelector('#search-results .search-path').click()");
        p.check(p.wait("document.getElementById('files-path').value === 'b.md'"), "the file opened: " + p.value("files-path").dump());
    });
}

// Plugins: counts in words that fit the number; a plugin installed is not offered again; the
// report of one marketplace and an earlier error leave with them; removing a server asks.
TEST(SweepPage, PluginsSayWhatHappenedAndAskBeforeRemovingAServer) {
    Program program;
    const fs::path team = fs::canonical(program.data.path()) / "team";
    put_file(team / ".claude-plugin" / "marketplace.json", R"({"name":"Team","plugins":[{"name":"tools","source":"./tools"}]})");
    put_file(team / "tools" / "rules" / "style.md", "Be brief.");
    const fs::path other = fs::canonical(program.data.path()) / "other";
    put_file(other / ".claude-plugin" / "marketplace.json", R"({"name":"Other","plugins":[{"name":"lint","source":"./lint"}]})");
    put_file(other / "lint" / "rules" / "lint.md", "Lint first.");
    program.run_page([&] {
        auto& p = program;
        if (!p.trust(p.project)) return;
        p.run("window.__mivoPage.show('plugins')");
        auto add = [&](const fs::path& folder) {
            p.run("document.getElementById('plugins-folder').value = " + js(folder.string()) +
                  "; document.getElementById('plugins-add-folder').click()");
        };
        // A marketplace's row, and its Browse.
        auto source = [](const std::string& name) {
            return "[...document.querySelectorAll('#plugins-sources [data-source]')].find((r) => r.textContent.startsWith(" +
                   js(name) + "))";
        };
        add(other);
        p.check(p.wait("document.querySelector('#plugins-listing [data-slug=\"lint\"]')"), "other listed");
        add(team);
        const std::string tools = "document.querySelector('#plugins-listing [data-slug=\"tools\"]')";
        if (!p.check(p.wait(tools + "?.querySelector('button')"), "team listed")) return;
        p.check(p.wait(source("Team") + "?.querySelector('span').textContent.endsWith('— 1 plugin')"),
                "one plugin: " + p.text("plugins-sources"));
        p.run(tools + ".querySelector('button').click()");
        p.check(p.wait("document.getElementById('plugins-report').textContent === 'Added 0 skills, 1 rule'"),
                "the report: " + p.text("plugins-report"));
        p.check(p.wait("!" + tools + ".querySelector('button') && " + tools + ".textContent.includes('Installed for you')"),
                "not offered again: " + p.eval("return " + tools + ".textContent;").dump());

        add(fs::canonical(p.data.path()) / "no-such-folder");
        p.check(p.wait("document.getElementById('plugins-error').textContent !== ''"), "the failure said");
        p.run(source("Other") + ".querySelector('button').click()");
        p.check(p.wait("document.querySelector('#plugins-listing [data-slug=\"lint\"]')"), "other browsed");
        p.check(p.text("plugins-error") == js("") && p.text("plugins-report") == js(""),
                "nothing of before: " + p.text("plugins-error") + p.text("plugins-report"));

        p.run("await window.__mivo.invoke('mcp_server_save', {config: {name: 'docs', transport: 'stdio', command: "
              "'docs-server', scope: 'user'}}); document.getElementById('plugins-mcp-refresh').click()");
        const std::string server = "document.querySelector('#plugins-mcp [data-mcp]')";
        const std::string remove = "[..." + server + ".querySelectorAll('button')].find((b) => b.textContent === 'Remove').click()";
        if (!p.check(p.wait(server), "server listed")) return;
        p.run(remove);
        p.check(p.wait("document.querySelector('#dialog p')"), "asked before removing");
        p.check(p.question() == json("docs is taken out of your MCP servers, and your trust decision for it is forgotten. Runs "
                                     "no longer get its tools."),
                "the question: " + p.question().dump());
        p.answer("Remove the MCP server docs?", "cancel");
        p.check(p.eval("return !!" + server + ";") == json(true), "kept when cancelled");
        p.run(remove);
        p.answer("Remove the MCP server docs?", "ok");
        p.status_is("Removed docs.");
        p.check(p.wait("!" + server), "removed");
    });
}

// A long reply streamed in many deltas: each delta redraws only the reply's last lines, so the
// text the page writes into the chat stays in proportion to the reply (drawing the whole reply
// again for every delta grows with its square and froze the page for a long one).
TEST(SweepPage, ALongReplyStreamsInBoundedWorkPerDelta) {
    Program program;
    mivo_testing::FakeModelServer gateway;
    std::promise<void> release;
    auto held = turn({{"content", "."}}, "stop");
    held.hold = release.get_future().share();
    gateway.push(held);  // the real run waits on the model while the test plays the reply
    program.options = page_options(gateway.base_url(), {});
    program.run_drive([&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        auto& p = program;
        if (!sign_in_and_trust(shell, gateway.base_url(), p.project, [&](bool ok, const std::string& what) { return p.check(ok, what); }))
            return release.set_value();
        p.run("document.getElementById('prompt').value = 'write a lot'; document.getElementById('composer').requestSubmit()");
        const std::string run = "window.__mivoPage.views.chat.conversations.active().run";
        if (!p.check(p.wait(run + "?.runId"), "the run started")) return release.set_value();
        const json run_id = p.eval("return " + run + ".runId;");
        // Counts the characters written into the log: new nodes' text and changed text.
        p.run("window.__drawn = 0; new MutationObserver((list) => { for (const m of list) {"
              " if (m.type === 'characterData') window.__drawn += m.target.data.length;"
              " for (const n of m.addedNodes) window.__drawn += (n.textContent ?? '').length; } })"
              ".observe(document.getElementById('log'), {childList: true, subtree: true, characterData: true})");
        std::string line;
        for (int i = 0; i < 12; ++i) line += "a line of the long reply ";
        line += "\n";  // 301 characters
        std::string delta;
        while (delta.size() + line.size() <= 1000) delta += line;
        const int deltas = 200;
        int seq = 100000;
        for (int i = 0; i < deltas; ++i)
            app->host->emit("agent://app", json{{"type", "text_delta"}, {"seq", ++seq},
                                                 {"payload", {{"run_id", run_id}, {"text", delta}}}});
        const std::size_t total = delta.size() * deltas;
        p.check(p.wait("[...document.querySelectorAll('#log .msg.assistant')].reduce((n, m) => n + m.textContent.length, 0) >= " +
                       std::to_string(delta.size() * deltas)),
                "the whole reply shown");
        const json drawn = p.eval("return window.__drawn;");
        p.check(drawn.is_number() && drawn.get<double>() < 10.0 * static_cast<double>(total),
                "drawn " + drawn.dump() + " characters for a reply of " + std::to_string(total));
        const json longest = p.eval("return Math.max(...[...document.querySelectorAll('#log .msg.assistant > div')]"
                                    ".map((d) => d.textContent.length));");
        p.check(longest.is_number() && longest.get<double>() <= 4096, "blocks of bounded size: " + longest.dump());
        // A card for a call takes room from the log: its newest row stays in sight; once the call
        // is allowed and starts, its row says it runs.
        auto emit = [&](const std::string& type, json payload) {
            payload["run_id"] = run_id;
            app->host->emit("agent://app", json{{"type", type}, {"seq", ++seq}, {"payload", std::move(payload)}});
        };
        const json call = {{"tool_call_id", "call_a"}, {"name", "run_command"}, {"arguments", {{"command", "make"}}}};
        emit("approval_required", call);
        const std::string row = "document.querySelector('#log .msg.tool[data-tool-call-id=\"call_a\"]')";
        p.check(p.wait("document.querySelector('#pending .card') && " + row), "the card and its row");
        const std::string from_bottom = "(() => { const l = document.getElementById('log'); return l.scrollHeight - l.clientHeight - l.scrollTop; })()";
        p.check(p.wait(from_bottom + " <= 2"), "the newest row in sight above the card: " + p.eval("return " + from_bottom + ";").dump());
        p.check(p.eval("return " + row + ".dataset.outcome;") == json("waiting"), "the call waits");
        emit("tool_start", call);
        p.check(p.wait(row + ".dataset.outcome === 'running' && " + row + ".querySelector('.outcome').textContent === 'running'"),
                "it runs: " + p.eval("return " + row + ".textContent;").dump());
        app->host->emit("agent://app", json{{"type", "run_complete"}, {"seq", ++seq},
                                            {"payload", {{"run_id", run_id}, {"stop_reason", "stop"}}}});
        release.set_value();
        p.check(p.wait("!document.getElementById('send').disabled"), "the run ended");
    });
}

// Terminal: the end of another process is not said over a new shell, and a closed shell's
// screen goes with it. Background agents: a call that waited and was denied still counts, and
// a forgotten agent's events go. The terminal caps and how many agents run at once are kept
// across a restart.
TEST(SweepPage, TerminalAndBackgroundAgentsKeepToWhatIsThere) {
    Program program;
    mivo_testing::FakeModelServer gateway;
    gateway.push(tool_call("call_d", "write_file", {{"path", "d.txt"}, {"content", "d\n"}}));
    gateway.push(turn({{"content", "Not written."}}, "stop"));
    auto options = [&] { return page_options(gateway.base_url(), {std::make_shared<agent_tools::fs::WriteFileTool>()}); };
    program.options = options();
    const std::string terminal = "window.__mivoPage.views.terminal";
    program.run_drive([&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        auto& p = program;
        if (!sign_in_and_trust(shell, gateway.base_url(), p.project, [&](bool ok, const std::string& what) { return p.check(ok, what); }))
            return;
        // A start of the page (the window reloads it by itself after a crash): the composer has
        // the keys and the meter says what the next run would carry.
        p.run("window.__mivoPage.show('chat'); window.__beforeReload = true");
        shell.post([&shell] { shell.main_window()->reload(); });
        p.check(p.wait("window.__mivoPage && !window.__beforeReload"), "reloaded");
        p.check(p.wait("document.activeElement?.id === 'prompt'"), "the composer has the keys: " +
                                                                   p.eval("return document.activeElement?.id ?? null;").dump());
        p.check(p.wait("document.getElementById('chat-context-text').textContent.startsWith('Next run: ')"),
                "the meter's figure: " + p.text("chat-context-text"));
        p.run("window.__mivoPage.show('terminal')");
        app->host->emit("terminal://lifecycle", json{{"phase", "exited"}, {"terminalId", "00000000-0000-4000-8000-000000000001"},
                                                     {"label", "bash"}, {"command", "bash"}, {"status", "killed"},
                                                     {"exitCode", nullptr}});
        p.check(p.wait("document.getElementById('terminal-news').textContent === 'bash ended (killed).'"), "the end said");
        p.click("terminal-new");
        if (p.check(p.wait(terminal + ".shown()"), "shell opened: " + p.text("status"))) {
            p.check(p.text("terminal-news") == js(""), "not said over the new shell: " + p.text("terminal-news"));
            p.run("await window.__mivo.invoke('terminal_write', {terminalId: " + terminal +
                  ".shown(), data: 'echo page-$((20+3))\\n'})");
            p.check(p.wait(terminal + ".screenText().includes('page-23')"), "output shown");
            p.run("[...document.querySelectorAll('#terminal-list li button')].find((b) => b.textContent === 'Close').click()");
            p.check(p.wait("document.getElementById('terminal-list').children.length === 0"), "closed");
            p.check(p.wait(terminal + ".shown() === null && !" + terminal + ".screenText().includes('page-23')"),
                    "the closed shell's screen went: " + p.eval("return " + terminal + ".screenText();").dump());
            p.check(p.text("terminal-shown") == js(""), "nothing said shown: " + p.text("terminal-shown"));
        }
        p.run("document.getElementById('terminal-cap-user').value = '3'");
        p.click("terminal-caps");
        p.status_is("Terminal caps: 3 user, 10 agent sessions per project.");

        // A background agent whose write waits for approval and is denied.
        p.run("window.__mivoPage.show('chat'); document.getElementById('prompt').value = 'Write d';"
              " document.getElementById('chat-background').click()");
        std::optional<agent_core::bg_agent::BgAgentRecord> agent;
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); !agent && std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(std::chrono::milliseconds(20)))
            if (auto all = app->host->bg_agents()->list(); !all.empty()) agent = all.front();
        if (!p.check(agent.has_value(), "agent started")) return;
        p.run("window.__mivoPage.show('agents')");
        const std::string row = "document.querySelector('#agents-list [data-agent=\"" + agent->id.to_string() + "\"]')";
        const std::string card = row + "?.querySelector('.card.approval')";
        if (!p.check(p.wait(card), "the approval card: " + p.text("agents-list"))) return;
        p.check(p.wait(row + ".textContent.includes('1 tool call')"), "the waiting call counts: " + p.text("agents-list"));
        p.run("[..." + card + ".querySelectorAll('button')].find((b) => b.textContent === 'Deny').click()");
        p.check(p.wait(row + ".querySelector('.agents-state').textContent === 'done'"), "done: " + p.text("agents-list"));
        p.check(p.wait(row + ".textContent.includes('1 tool call')"), "the denied call still counts: " + p.text("agents-list"));
        p.run("[..." + row + ".querySelectorAll('button')].find((b) => b.textContent === 'Events').click()");
        p.check(p.wait("document.getElementById('agents-events').textContent.includes('text_delta')"),
                "events shown: " + p.text("agents-events"));
        p.run("[..." + row + ".querySelectorAll('button')].find((b) => b.textContent === 'Forget').click()");
        p.check(p.wait("document.querySelector('#dialog h2')?.textContent.startsWith('Forget ')"), "Forget asks");
        p.click("dialog-ok");
        p.check(p.wait("document.getElementById('agents-list').textContent === 'No background agents.'"), "forgotten");
        p.check(p.text("agents-events") == js(""), "its events went: " + p.text("agents-events"));

        p.run("document.getElementById('agents-parallel').value = '1'");
        p.click("agents-parallel-set");
        p.status_is("Background agents: 1 at once.");
        p.check(app->host->bg_agents()->max_parallel() == 1, "the program runs 1 at once");
    });

    // Started again: the person's settings are given to the program again.
    program.options = options();
    program.run_drive([&](platform::shell::Shell&, const std::shared_ptr<AppState>& app) {
        auto& p = program;
        if (!p.check(p.wait("window.__mivoPage"), "page loaded")) return;
        p.check(p.wait("document.getElementById('agents-parallel').value === '1'"), "at once kept: " + p.value("agents-parallel").dump());
        p.check(eventually([&] { return app->host->bg_agents()->max_parallel() == 1; }), "the program runs 1 at once again");
        p.check(p.wait("document.getElementById('terminal-cap-user').value === '3'"), "the cap kept: " + p.value("terminal-cap-user").dump());
    });
}

}  // namespace
}  // namespace desktop
