// What a field cannot take is refused on the real page (Xvfb), in words, before anything is sent:
// the run settings, a background agent's limits and the organisation's instructions; a start the
// program refuses (no folder, signed out) gives the request back to the composer; the background
// limits typed last are there again after a restart of the page; untrusting or closing the folder
// ends what runs there and says so.
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_host/workspace/workspace.hpp"
#include "agent_tools/process_host.hpp"
#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "page_harness.hpp"
#include "writing_loops.hpp"

namespace desktop {
namespace {

using nlohmann::json;
using namespace page_test;

// What the page keeps under `key` in its own storage.
json kept(PageProgram& p, const std::string& key) {
    // The page keeps its settings as one JSON object under a single storage name. No storage at
    // all is read as an empty object, so a setting that was never kept comes back as null in
    // either case.
    return p.eval("return JSON.parse(localStorage.getItem('mivo.page') ?? '{}')[" + js(key) + "] ?? null;");
}

// Tries one unreadable value per round with the other fields in order, then saves readable ones.
// The refusals must leave the stored settings as they were, and the last save must store numbers,
// not the typed text.
TEST(RefusalsPage, RunSettingsTakeOnlyWhatTheyCanRead) {
    PageProgram p;
    p.run_page([&] {
        p.run("window.__mivoPage.show('settings')");
        const json before = kept(p, "runSettings");
        // Several of these would pass a lenient reading: parseInt takes "3x" as 3 and "80%" as 80,
        // both within their ranges, and Number takes "1e5" as 100000. They are refused because of
        // how they are written.
        const struct {
            const char* field;
            const char* typed;
            const char* said;
        } refused[] = {
            {"run-context-window", "12k", "The context window must be a whole number from 1,000 to 4,294,967,295, in digits only."},
            {"run-context-window", "1e5", "The context window must be a whole number from 1,000 to 4,294,967,295, in digits only."},
            {"run-compression", "0,5", "The compression ratio must be a number above 0 and at most 1, written with a point, such as 0.5."},
            {"run-helpers", "3x", "The helpers' limit must be a whole number from 1 to 12, in digits only."},
            {"run-compact-at", "80%", "The compaction threshold must be a whole number from 50 to 95, in digits only."},
        };
        for (const auto& r : refused) {
            // Each round starts from fields that are in order, so the refusal can come from the
            // one value typed next. The note is emptied as well: the first two rows expect the
            // same sentence, and the old one would otherwise satisfy the second wait at once.
            p.run("for (const id of ['run-context-window', 'run-compression', 'run-helpers']) document.getElementById(id).value = '';"
                  " document.getElementById('run-compact-at').value = '90'; document.getElementById('run-settings-note').textContent = ''");
            p.run(std::string("document.getElementById('") + r.field + "').value = " + js(r.typed) +
                  "; document.getElementById('run-settings-save').click()");
            p.check(p.wait("document.getElementById('run-settings-note').textContent === " + js(r.said)),
                    std::string(r.typed) + " refused: " + p.text("run-settings-note"));
        }
        // Compared with what was there at the start, which may be null, so the check does not
        // depend on what the page stores by default.
        p.check(kept(p, "runSettings") == before, "nothing saved: " + kept(p, "runSettings").dump());

        // The helpers' field is still blank from the last round, and the save must accept that.
        // ".5" has no leading zero but does use a point, so it is read as 0.5.
        p.run("document.getElementById('run-context-window').value = '120000'; document.getElementById('run-compression').value = '.5';"
              " document.getElementById('run-compact-at').value = '90';"
              " document.getElementById('run-settings-save').click()");
        p.check(p.wait("document.getElementById('run-settings-note').textContent === 'Saved: the next runs use these.'"), "saved");
        const json saved = kept(p, "runSettings");
        // is_object comes first because value() throws on anything else. The comparison is with
        // numbers, so a stored "120000" in quotes would fail.
        p.check(saved.is_object() && saved.value("contextWindow", json()) == json(120000) &&
                    saved.value("compressionRatio", json()) == json(0.5),
                "what was saved: " + saved.dump());
    });
}

// A cost limit past what the program counts is refused before anything is sent; a start the
// program refuses (a background agent, or a slash command, with no folder open) leaves the
// request in the composer; the limits typed last come back after a restart of the page.
TEST(RefusalsPage, TheComposerKeepsItsRequestAndItsLimits) {
    PageProgram p;
    // The command file is put in place before the program starts, so /greet is a command it knows,
    // and the refusal further down is about the folder and not about an unknown command.
    put_file(p.data.path() / "mivo-home" / "commands" / "greet.md", "Say hello to $ARGUMENTS.\n");
    p.run_drive([&](platform::shell::Shell&, const std::shared_ptr<AppState>& app) {
        if (!p.check(p.wait("window.__mivoPage"), "page loaded")) return;
        // No folder is open in this test. The cost is refused first even so, which shows that the
        // limits are read before the start is tried.
        p.run("window.__mivoPage.show('chat'); document.getElementById('prompt').value = 'Look around';"
              " document.getElementById('limit-cost').value = '99999999999999999999'; document.getElementById('chat-background').click()");
        p.check(p.wait("document.getElementById('status').textContent.startsWith("
                       "'The cost limit must be an amount in dollars above 0 and at most 1,000,000,000')"),
                "too large a cost refused: " + p.text("status"));
        // The cost is now in order, so the minutes are the one limit left to refuse. "1e9" is a
        // number to JavaScript but not in the form the field takes.
        p.run("document.getElementById('limit-minutes').value = '1e9'; document.getElementById('limit-cost').value = '2.00';"
              " document.getElementById('chat-background').click()");
        p.check(p.wait("document.getElementById('status').textContent.startsWith('The time limit must be a number of minutes')"),
                "an exponent refused: " + p.text("status"));
        // Looks at the program as well as the page: no agent exists, and the request has not left
        // the composer.
        p.check(app->host->bg_agents()->list().empty() && p.value("prompt") == json("Look around"), "nothing started, the request kept");

        // Refused by the program: the request comes back.
        p.run("document.getElementById('limit-minutes').value = ''; document.getElementById('chat-background').click()");
        // This refusal stands in the log, not in the status like those of the limits: the limits
        // have passed, and it is the start itself that is turned down.
        p.check(p.wait("document.getElementById('log').textContent.includes('Not started in the background: ')"),
                "background start refused: " + p.text("log"));
        p.check(p.wait("document.getElementById('prompt').value === 'Look around'"), "kept after a refused background start");
        // requestSubmit fires the form's submit event, as pressing the button would; submit()
        // would go past the page's handler.
        p.run("document.getElementById('prompt').value = '/greet world'; document.getElementById('composer').requestSubmit()");
        p.check(p.wait("document.getElementById('log').textContent.includes('/greet runs in a project folder: choose the folder first.')"),
                "command refused: " + p.text("log"));
        p.check(p.wait("document.getElementById('prompt').value === '/greet world'"),
                "kept after a refused start: " + p.value("prompt").dump());

        // The limits typed last, after a restart of the page.
        p.type("limit-cost", "5.00");
        p.type("limit-steps", "10");
        p.type("limit-minutes", "30");
        // The mark is set on the window that is about to go. The reloaded page has a new window
        // without it, so the next wait cannot be satisfied by the old page while it is still
        // there.
        p.run("window.__old = true; location.reload()");
        p.check(p.wait("!window.__old && window.__mivoPage && document.getElementById('limit-cost')"), "page loaded again");
        // The fields must show the text as it was typed: "5.00" and not 5. A limit kept as a
        // number would lose the zeros.
        p.check(p.eval("return ['limit-cost', 'limit-steps', 'limit-minutes'].map((id) => document.getElementById(id).value);") ==
                    json({"5.00", "10", "30"}),
                "limits kept: " + kept(p, "runLimits").dump());
    });
}

// A run that could not start is refused before it starts and its request stays in the
// composer: with no folder chosen (in the header's words; nothing is offered or asked), and
// signed out (in the foreground and in the background alike).
TEST(RefusalsPage, ARunThatCannotStartIsRefusedAndKeepsItsRequest) {
    PageProgram p;
    p.run_drive([&](platform::shell::Shell&, const std::shared_ptr<AppState>& app) {
        if (!p.check(p.wait("window.__mivoPage"), "page loaded")) return;
        // No server is started for this test. The gateway is a loopback address, so a request that
        // did go out would stay on this machine.
        p.run("document.getElementById('gateway').value = 'http://127.0.0.1:9/agent/v1/proxy';"
              " document.getElementById('save-model').click()");
        // The request would leave a file behind if it were carried out; the end of the test looks
        // for made.txt.
        p.run("window.__mivoPage.show('chat'); document.getElementById('mode').value = 'agent';"
              " document.getElementById('prompt').value = 'pwd; touch made.txt'; document.getElementById('composer').requestSubmit()");
        p.status_is("Choose a project folder first.");
        p.check(p.wait("document.getElementById('prompt').value === 'pwd; touch made.txt'"),
                "kept without a folder: " + p.value("prompt").dump());
        // The request must not stand in the log as if it had been sent, and the journal must know
        // of no running run.
        p.check(p.text("log").find("pwd; touch made.txt") == std::string::npos && !app->host->journal()->any_running(),
                "nothing started: " + p.text("log"));

        // With a folder trusted, the first reason for a refusal is gone. Nobody has signed in
        // during this test, so that is the reason left for the next ones.
        if (!p.trust(p.project)) return;
        p.run("window.__mivoPage.show('chat'); document.getElementById('prompt').value = 'Look around';"
              " document.getElementById('composer').requestSubmit()");
        p.check(p.wait("document.getElementById('log').textContent.includes('Failed: ') &&"
                       " document.getElementById('log').textContent.includes('no active session — sign in to continue')"),
                "signed out, refused: " + p.text("log"));
        p.check(p.wait("document.getElementById('prompt').value === 'Look around'"), "kept when signed out: " + p.value("prompt").dump());
        // The prompt is not typed again: this start uses the request that the refused run has just
        // given back, so the check before it has to come first.
        p.run("document.getElementById('chat-background').click()");
        // The second half makes sure that the log does not report a start and a refusal for the
        // same request.
        p.check(p.wait("document.getElementById('log').textContent.includes('Not started in the background: ') &&"
                       " !document.getElementById('log').textContent.includes('Started in the background')"),
                "background refused: " + p.text("log"));
        p.check(p.wait("document.getElementById('prompt').value === 'Look around'"),
                "kept after the background refusal: " + p.value("prompt").dump());
        p.check(app->host->bg_agents()->list().empty() && !app->host->journal()->any_running(), "nothing started");
        p.check(!std::filesystem::exists(p.project / "made.txt"), "nothing made");
    });
}

using desktop_test::command;
using desktop_test::size_of;
using desktop_test::writing_to;

// Untrusting or closing the folder ends what goes on there: asked first with what ends (the
// runs, background agents, the person's shells and the processes agents started), Cancel ends
// nothing, and the header says what ended when it ended: a run that finished while the question
// was open is not in it. The loops of the shell and the process write nothing more; the run
// the close ended says so, and the next request tells the model the same.
TEST(RefusalsPage, UntrustAndCloseEndTheRunsGoingInTheFolder) {
    PageProgram p;
    mivo_testing::FakeModelServer gateway;
    // Letting go of this promise lets the first reply through, so the test decides when the first
    // run finishes: while the question is open.
    std::promise<void> release;
    auto held = turn({{"content", "Written."}}, "stop");
    held.hold = release.get_future().share();  // the first run finishes once let go
    gateway.push(std::move(held));
    // One stalled reply is for the background agent and one for the run that the close ends later.
    // In order, the four requests are the held run, the agent, the second run and the last
    // question, so the sends below must keep to that order.
    for (int i = 0; i < 2; ++i) {
        mivo_testing::ScriptedReply stall;
        stall.ending = mivo_testing::ScriptedReply::Ending::Stall;  // the model never answers: runs until ended
        gateway.push(std::move(stall));
    }
    gateway.push(turn({{"content", "Noted."}}, "stop"));
    // The options are set before run_drive starts the program, which has to know the gateway's
    // address from the beginning.
    p.options = page_options(gateway.base_url(), {});
    p.run_drive([&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        auto& host = *app->host;
        const auto check = [&](bool ok, const std::string& what) { return p.check(ok, what); };
        if (!sign_in_and_trust(shell, gateway.base_url(), p.project, check)) return;
        const std::string folder = p.project.string();
        const auto send = [&](const std::string& prompt, const std::string& how) {
            p.run("window.__mivoPage.show('chat'); document.getElementById('prompt').value = " + js(prompt) + "; " + how);
        };
        const std::string question = "document.querySelector('#dialog p')?.textContent";
        // Compares the whole question, so its counts are checked too. With no dialog open the
        // expression is undefined, and the message shows null.
        const auto asked = [&](const std::string& words) {
            return p.check(p.wait(question + " === " + js(words)), "asked: " + p.eval("return " + question + " ?? null;").dump());
        };
        // A process an agent started and a shell of the person's, each writing in the folder.
        int started = 0;
        // Starts both loops straight through the host, with no model involved. The counter gives
        // each round its own files, process-1.log and then process-2.log, so the second round is
        // not measured by the lines of the first.
        const auto start_writers = [&]() -> std::pair<std::filesystem::path, std::filesystem::path> {
            ++started;
            const auto process_log = p.project / fmt::format("process-{}.log", started);
            const auto shell_log = p.project / fmt::format("shell-{}.log", started);
            // The scope ties the process to the project's workspace, which makes it one of those
            // the untrust and the close have to count and end.
            agent_tools::ProcessScope scope{folder, "run-1", agent_host::workspace::workspace_id(p.project)};
            auto live = app->runtime.block_on(host.process_host()->start(scope, command(writing_to(process_log))));
            p.check(live.has_value(), "process started");
            agent_sandbox::PtySpawnSpec spec;
            spec.cwd = folder;
            spec.cols = 80;
            spec.rows = 24;
            auto opened = app->runtime.block_on(host.terminals()->start(
                agent_host::workspace::workspace_id(std::filesystem::canonical(p.project)), std::move(spec), agent_sandbox::ShellSpec{"/bin/sh", {"-c", writing_to(shell_log)}},
                std::nullopt));
            p.check(opened.has_value(), "shell opened");
            // Returns after both files have grown. Without this wait, a loop that never wrote at
            // all would later pass for one that was stopped.
            p.check(eventually([&] { return size_of(process_log) > 0 && size_of(shell_log) > 0; }), "both write");
            return {process_log, shell_log};
        };
        // Nothing more is written to `ended` while a loop that goes on writes 6 more lines.
        const auto stopped_writing = [&](std::vector<std::filesystem::path> ended) {
            // The sizes are taken first, then another loop is left to write as a clock, and the
            // sizes are taken again. Time is measured by what a living loop manages to write, so a
            // slow machine does not make the check pass too early.
            std::vector<std::uintmax_t> sizes;
            for (const auto& file : ended) sizes.push_back(size_of(file));
            // The clock runs in a folder with a workspace id of its own and under another run,
            // apart from the processes whose end is being checked.
            const auto beat = p.project / "other" / "beat.log";
            std::filesystem::create_directories(beat.parent_path());
            agent_tools::ProcessScope scope{beat.parent_path().string(), "run-2", agent_host::workspace::workspace_id(beat.parent_path())};
            auto live = app->runtime.block_on(host.process_host()->start(scope, command(writing_to(beat))));
            // If the clock does not start or does not reach 12 bytes, the result is false: with no
            // proof that time has passed, unchanged sizes prove nothing.
            const bool beating = live.has_value() && eventually([&] { return size_of(beat) >= 12; });
            if (live) app->runtime.block_on(host.process_host()->stop(scope, live->id)).ignore();
            // The function is used twice. A file left from the first use would already hold its 12
            // bytes, and the second use would then wait for nothing.
            std::filesystem::remove(beat);
            std::vector<std::uintmax_t> now;
            for (const auto& file : ended) now.push_back(size_of(file));
            return beating && now == sizes;
        };

        send("Keep writing", "document.getElementById('composer').requestSubmit()");
        // The next request is sent once this one has arrived, so the held reply goes to the run
        // and the stalled one to the agent.
        p.check(gateway.wait_requests(1, std::chrono::seconds(60)), "the run asked its model");
        send("Survey the project", "document.getElementById('chat-background').click()");
        p.check(gateway.wait_requests(2, std::chrono::seconds(60)), "the agent asked its model");
        const auto [process_log, shell_log] = start_writers();
        p.click("untrust");
        asked("Untrusting ends what runs here: 1 run, 1 background agent, 1 shell and 1 process an agent started. "
              "Runs here become read-only.");
        p.answer("Untrust " + folder + "?", "cancel");
        p.status_is("Still trusted: nothing was ended.");
        // The shell and the process are not looked at here; the same question, asked again below
        // with the same counts, shows that they go on too.
        p.check(host.journal()->any_running() && host.bg_agents()->any_active(), "both go on");
        p.click("untrust");
        asked("Untrusting ends what runs here: 1 run, 1 background agent, 1 shell and 1 process an agent started. "
              "Runs here become read-only.");
        // The run finishes on its own while the question is open: the untrust does not end it.
        release.set_value();
        // Both halves must hold before the question is answered: the text has arrived and the
        // composer is free, so the run is over and cannot be among those the untrust ends.
        p.check(p.wait("document.getElementById('log').textContent.includes('Written.') && !document.getElementById('send').disabled"),
                "the run finished: " + p.text("log"));
        p.answer("Untrust " + folder + "?", "ok");
        // The question spoke of 1 run, and this sentence has none. It must be put together from
        // what was ended, not from what was counted when the question was asked.
        p.status_is("Folder untrusted. Ended 1 background agent, 1 shell and 1 process an agent started here.");
        p.check(eventually([&] { return !host.bg_agents()->any_active(); }), "the agent ended");
        p.check(stopped_writing({process_log, shell_log}), "the shell and the process write no more");
        // The next message goes through the same composer, which has to be free first.
        p.check(p.wait("!document.getElementById('send').disabled"), "the conversation is free");

        if (!p.trust(p.project)) return;
        send("Keep going", "document.getElementById('composer').requestSubmit()");
        p.check(gateway.wait_requests(3, std::chrono::seconds(60)), "the next run asked its model");
        const auto [process_log2, shell_log2] = start_writers();
        p.click("close-folder");
        // The background agent ended with the untrust, so it is left out of the sentence instead
        // of being shown as 0.
        asked("Closing the project ends what runs here: 1 run, 1 shell and 1 process an agent started.");
        p.answer("Close " + folder + "?", "cancel");
        p.status_is("Still open: nothing was ended.");
        // Asks the program for the run and the page's store for the folder, so neither side may
        // have closed anything on Cancel.
        p.check(host.journal()->any_running() && p.eval("return window.__mivoPage.store.state.folder;") == json(folder),
                "still open, still running");
        p.click("close-folder");
        p.answer("Close " + folder + "?", "ok");
        p.status_is("Closed " + folder + ". Ended 1 run, 1 shell and 1 process an agent started here.");
        p.check(eventually([&] { return !host.journal()->any_running(); }), "the run ended");
        p.check(stopped_writing({process_log2, shell_log2}), "the shell and the process write no more");

        // The project again: the run says what ended it, and the next request carries it too.
        if (!p.trust(p.project)) return;
        // The project is open again and its conversation is back in the log, with the reason in
        // place of the reply that never came.
        p.check(p.wait("document.getElementById('log').textContent.includes('Cancelled: Run cancelled when the project was closed')"),
                "the run says what ended it: " + p.text("log"));
        send("What happened?", "document.getElementById('composer').requestSubmit()");
        p.check(gateway.wait_requests(4, std::chrono::seconds(60)), "the next request was sent");
        const auto requests = gateway.requests();
        // Index 3 is the fourth request. The size is tested here and again in the message, which
        // is built on a pass as well and must not read past the end.
        p.check(requests.size() >= 4 &&
                    requests[3].body.find("[This reply was cancelled before it finished: Run cancelled when the project was closed.]") !=
                        std::string::npos,
                "the model is told: " + (requests.size() >= 4 ? requests[3].body : std::string()));
    });
}

// Background agents' "Run at once", a site's port, a hooks file that is not JSON and an empty
// plan are refused in words, and nothing is kept or written; the header shows a long refusal
// whole, not cut short.
TEST(RefusalsPage, BadInputElsewhereIsRefusedInWholeSentences) {
    PageProgram p;
    p.run_drive([&](platform::shell::Shell&, const std::shared_ptr<AppState>& app) {
        if (!p.check(p.wait("window.__mivoPage"), "page loaded") || !p.trust(p.project)) return;
        p.run("window.__mivoPage.show('agents')");
        // Read from the program before the first try, so the check after the loop does not depend
        // on what the number is by default.
        const std::size_t before = app->host->bg_agents()->max_parallel();
        for (const char* typed : {"12k", "-1", "0", "0,5", "99999999999999999999", "2.5"}) {
            // All six values bring the same sentence. The status is emptied each time, or the
            // sentence of the round before would pass for the answer to this one.
            p.run("window.__mivoPage.store.set({status: ''}); document.getElementById('agents-parallel').value = " + js(typed));
            p.click("agents-parallel-set");
            p.status_is("How many background agents run at once must be a whole number from 1 to 8, in digits only. Nothing was changed.");
        }
        // Checks both places a value could have reached: the limit in use and the setting the page
        // keeps for later.
        p.check(app->host->bg_agents()->max_parallel() == before && kept(p, "bgAgentsAtOnce").is_null(),
                "nothing set: " + kept(p, "bgAgentsAtOnce").dump());

        // The first line is a site in order and the second is not. Neither may be kept, so one bad
        // line refuses the whole list.
        p.run("window.__mivoPage.show('settings'); document.getElementById('browser-sites').value = 'docs.example.com\\nlocalhost:99999'");
        p.click("save-browser-sites");
        const std::string site_refused = "\"localhost:99999\" is not a site: a port is from 1 to 65535. Write one per line as a "
                                         "host, such as example.com or https://docs.example.com:8443.";
        p.status_is(site_refused);
        p.check(kept(p, "browserSites").is_null(), "no sites kept: " + kept(p, "browserSites").dump());
        // The sentence is set again so that it is certainly there when it is measured. An element
        // whose content is larger than its box has a scroll size above its client size, in width
        // if the line is cut off and in height if lines are hidden.
        p.check(p.eval("window.__mivoPage.store.set({status: " + js(site_refused) + "}); const s = document.getElementById('status');"
                       " return s.scrollWidth <= s.clientWidth && s.scrollHeight <= s.clientHeight;") == json(true),
                "the header shows the whole sentence: " + p.eval("const s = document.getElementById('status');"
                                                                 " return [s.scrollWidth, s.clientWidth, s.scrollHeight, s.clientHeight];").dump());

        p.run("window.__mivoPage.show('plugins')");
        p.click("hooks-edit-user");
        // The rest needs the open editor and the path it shows; if it does not open, that is
        // recorded and the test goes on with the plan.
        if (p.check(p.wait("!document.getElementById('hooks-edit-box').hidden"), "hooks file open")) {
            // The path is taken from the page, so the dialog's title, the status and the look on
            // disk all speak of the same file.
            const std::string path = p.eval("return document.getElementById('hooks-edit-path').textContent;").get<std::string>();
            p.type("hooks-edit-text", "{\"hooks\": {");
            p.click("hooks-edit-save");
            p.answer(path + " is not valid JSON", "cancel");
            p.check(p.wait("document.getElementById('status').textContent.startsWith(" + js("Not saved: " + path + " is not valid JSON") + ")"),
                    "said: " + p.text("status"));
            // The file's absence is the proof, which needs no hooks file to have been there
            // before.
            p.check(!std::filesystem::exists(path), "nothing written: " + file_bytes(path));
        }

        // A title is given, so the empty editor is what is left to refuse.
        p.run("window.__mivoPage.show('files'); document.getElementById('files-plan-title').value = 'Empty'");
        p.click("files-plan");
        p.status_is("The editor is empty: write the plan in it first. Nothing was saved.");
    });
}

// Pastes instructions with one thing wrong in each and expects a sentence that names the place. At
// the end nothing may be stored and the pasted text must still be there to correct.
TEST(RefusalsPage, OrganisationInstructionsNeedTheirFields) {
    PageProgram p;
    p.run_page([&] {
        p.run("window.__mivoPage.show('instructions')");
        // The sentences count rules and skills from 1, so the first entry of a list is "Rule 1". A
        // value of the wrong kind is refused like a missing one: in the fifth row "files" is an
        // object, but the text of its file is a number.
        const struct {
            const char* text;
            const char* said;
        } refused[] = {
            {R"({"organization":{"id":"o","name":"O"},"rules":[]})", R"(The organisation's instructions need "etag", a text.)"},
            {R"({"organization":{"id":"o"},"etag":"e"})", R"("organization" needs "name", a text.)"},
            {R"({"etag":"e","rules":[{"id":"r","name":"R"}]})", R"(Rule 1 of "rules" needs "text", a text.)"},
            {R"({"etag":"e","rules":[{"id":"r","name":"R","text":"t","version":-1}]})",
             R"(Rule 1 of "rules" has a "version" that is not a whole number from 0.)"},
            {R"({"etag":"e","skills":[{"name":"s","files":{"SKILL.md":1}}]})",
             R"(Skill 1 of "skills" needs "files", an object of file paths and their texts.)"},
            {R"({"etag":"e","skills":{}})", R"("skills" must be a list ([ ... ]) of skills.)"},
        };
        // No two rows expect the same sentence, so the status need not be emptied between rounds:
        // the one left from the round before cannot satisfy the next check.
        for (const auto& r : refused) {
            p.set("org-ins-text", r.text);
            p.click("org-ins-set");
            p.status_is(r.said);
        }
        p.check(p.wait("document.getElementById('ins-org').textContent === 'No organisation instructions.'"), "nothing stored");
        // Setting the text is refused, not undone: the last row's text is still in the field.
        p.check(p.value("org-ins-text") != json(""), "the pasted text stays");
    });
}

}  // namespace
}  // namespace desktop
