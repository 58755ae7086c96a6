// Source control and the terminal on the real page (Xvfb): Discard asks in the program's own
// dialog, the diffs follow the list, an empty staging area and a folder without a repository
// are said in words; Copy text reaches the clipboard, the caps shown are the caps in force, a
// refused New shell leaves the shown terminal shown, a flood of output is drawn from a bounded
// backlog, and Untrust ends the folder's shells and the processes agents started there.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_host/workspace/workspace.hpp"
#include "agent_sandbox/pty_manager.hpp"
#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "desktop/git.hpp"
#include "mivo_testing/git_repo.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "page_harness.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace page_test;

// The program on a fresh data folder, its window driven from a thread of its own.
using Program = PageProgram;

// Opens `folder` from the side panel and trusts it.
bool open_trusted(platform::shell::Shell& shell, const fs::path& folder) {
    // Setting a field's value from script fires no change event, so the event is sent by hand
    // before the trust button is pressed. Dumping the path as JSON turns it into a quoted, escaped
    // script string.
    eval(shell, "const f = document.getElementById('folder'); f.value = " + json(folder.string()).dump() +
                    "; f.dispatchEvent(new Event('change')); document.getElementById('trust').click(); return null;");
    return status_is(shell, "Folder trusted.");
}

// Presses the button labelled `label` in the change list's row of `path`.
void press_in_row(platform::shell::Shell& shell, const std::string& path, const std::string& label) {
    // The dumped path supplies the double quotes of the attribute selector, giving
    // li[data-path="z.txt"], and the whole selector sits in a single-quoted script string, so a
    // path passed here must hold no single quote. The label must match the button's text exactly.
    // The row has to be listed already: on a missing row or button the script throws instead of
    // waiting.
    eval(shell, "[...document.querySelector('#git-entries li[data-path=" + json(path).dump() +
                    "]').querySelectorAll('button')].find((b) => b.textContent === " + json(label).dump() +
                    ").click(); return null;");
}

// The titles of the diff blocks under `selector`, in order.
json titles(platform::shell::Shell& shell, const std::string& selector) {
    // Whatever follows the first double space in a title is cut off, so callers compare the
    // leading text alone. The result is a JSON array, dumped into failure messages to show which
    // diffs were there.
    return eval(shell, "return [...document.querySelectorAll(" + json(selector + " .git-diff-title").dump() +
                           ")].map((t) => t.textContent.split('  ')[0]);");
}

// Walks one repository through its states in order: nothing staged, partly staged, one file
// discarded, all committed, changed again from outside. Each step builds on the files and the
// index the previous one left, so steps can't be reordered freely.
TEST(SourceControlPage, DiscardAsksAndTheDiffsFollowTheList) {
    Program program;
    // The repository is built with this home, and the callback at the end of run_drive gives the
    // home's environment to the app's git too, so both run git under the same settings.
    mivo_testing::GitHome home;
    mivo_testing::GitRepo repo(home, program.data.path() / "project");
    repo.write("a.txt", "one\n").write("gone.txt", "bye\n").commit("first");
    // With the removal below, this leaves one change of each kind against the first commit: a.txt
    // modified, z.txt untracked, gone.txt deleted. The later count of three diffs rests on this.
    repo.write("a.txt", "one\ntwo\n").write("z.txt", "scratch\n");
    fs::remove(repo.path() / "gone.txt");
    // A sibling of the repository, not a folder inside it: git searches parent folders for a
    // repository, so a folder under project would be found to belong to it.
    const fs::path plain = program.data.path() / "plain";
    fs::create_directories(plain);

    program.run_drive([&](platform::shell::Shell& shell, const std::shared_ptr<AppState>&) {
        // Passes the outcome back, so a step that the rest depends on can return early while the
        // others record a failure and go on.
        auto check = [&](bool ok, const std::string& what) { return program.check(ok, what); };
        if (!check(wait_page(shell, "window.__mivoPage"), "page loaded")) return;
        if (!check(open_trusted(shell, repo.path()), "trusted: " + text_of(shell, "status"))) return;
        // A question that reaches WebKit's own box is recorded (and answered yes, as a person might).
        eval(shell, "window.__asked = []; window.confirm = (q) => { window.__asked.push(q); return true; }; "
                    "window.__mivoPage.show('git'); document.getElementById('git-refresh').click(); return null;");
        // The row of z.txt stands for the finished list. Without it the later presses in rows
        // would have nothing to hit, hence the early return.
        if (!check(wait_page(shell, "document.querySelector('#git-entries li[data-path=\"z.txt\"]')"),
                   "changes listed: " + text_of(shell, "git-branch")))
            return;

        // Nothing staged: Commit says so.
        eval(shell, "document.getElementById('git-message').value = 'nothing yet';"
                    " document.getElementById('git-commit').click(); return null;");
        // The message field was filled first, so an empty message can't be the reason for the
        // refusal. The expected sentence comes from the constant in git_repo.
        check(status_is(shell, std::string(git_repo::kNothingStaged)), "nothing staged said: " + text_of(shell, "status"));

        eval(shell, "document.getElementById('git-show-all').click(); return null;");
        check(wait_page(shell, "document.querySelectorAll('#git-diff .git-file-diff').length === 3"),
              "every diff shown: " + titles(shell, "#git-diff").dump());

        // Partly staged: the diffs say what the commit holds, apart from the rest.
        repo.git({"add", "a.txt"});
        // The index now holds one and two, the working file one, two and three. So a.txt has two
        // different diffs: the staged one adds only two, the one against the last commit adds two
        // and three.
        repo.write("a.txt", "one\ntwo\nthree\n");
        eval(shell, "document.getElementById('git-refresh').click(); return null;");
        // A script expression used twice: as the condition to wait for, where undefined counts as
        // not yet, and as the source of the block whose lines are read. The wait has to come
        // first, or reading lines from an undefined block would throw.
        const std::string staged_block =
            "[...document.querySelectorAll('#git-diff .git-file-diff')].find((b) => b.firstChild.textContent"
            ".startsWith('a.txt: staged, what Commit will hold'))";
        check(wait_page(shell, staged_block), "staged part in the panel: " + titles(shell, "#git-diff").dump());
        check(eval(shell, "const b = " + staged_block + "; const lines = [...b.querySelectorAll('.diff-add')]"
                          ".map((l) => l.textContent); return lines.includes('+two') && !lines.includes('+three');") == json(true),
              "the staged part holds the staged line only");
        press_in_row(shell, "a.txt", "Diff");
        // Looks inside the change list, not the diff panel. The first title must be the staged
        // part, and the optional chaining yields undefined while no diff is open, so the wait goes
        // on instead of throwing.
        check(wait_page(shell, "document.querySelector('#git-entries .git-row-diff .git-diff-title')?.textContent"
                               ".startsWith('a.txt: staged, what Commit will hold')"),
              "staged part under the row: " + titles(shell, "#git-entries").dump());

        // Discard of an untracked file: the program's own question, which names it and says it is deleted.
        press_in_row(shell, "z.txt", "Discard");
        check(wait_page(shell, "document.getElementById('dialog')?.open"), "a question asked");
        // textContent joins heading, paragraph and button labels without separators, which is why
        // the expected text runs together as "z.txt?z.txt" and "CancelDelete file". text_of gives
        // JSON text, so the expected string is dumped as well.
        check(text_of(shell, "dialog") ==
                  json("Delete z.txt?z.txt is not in the last commit, so discarding its changes deletes the file. It cannot be "
                       "brought back.CancelDelete file")
                      .dump(),
              "the question: " + text_of(shell, "dialog"));
        // Enter presses the focused button, so a stray key press cancels and the file is kept.
        check(eval(shell, "return document.activeElement?.id;") == json("dialog-cancel"), "Cancel has the focus, not Delete file");
        eval(shell, "document.getElementById('dialog-cancel').click(); return null;");
        check(wait_page(shell, "!document.getElementById('dialog')"), "question closed");
        check(fs::exists(repo.path() / "z.txt"), "cancelled: the file stays");
        press_in_row(shell, "z.txt", "Discard");
        check(wait_page(shell, "document.getElementById('dialog')?.open"), "asked again");
        eval(shell, "document.getElementById('dialog-ok').click(); return null;");
        // The status is checked before the disk and the row, since the message tells that the
        // deletion has been carried out.
        check(status_is(shell, "Deleted z.txt."), "deleted: " + text_of(shell, "status"));
        check(!fs::exists(repo.path() / "z.txt"), "the file is gone");
        check(wait_page(shell, "!document.querySelector('#git-entries li[data-path=\"z.txt\"]')"), "the row is gone");
        // a.txt is partly staged and keeps two blocks, gone.txt has one, and z.txt has dropped
        // out. The order counts as well.
        const json kept = {"a.txt: staged, what Commit will hold",
                           "a.txt: every change since the last commit, the unstaged ones too", "gone.txt"};
        // Dumped twice: the inner dump makes the array's JSON text, the outer one quotes that text
        // as a script string. It can then be compared with JSON.stringify, which writes these
        // plain strings in the same compact form.
        check(wait_page(shell, "JSON.stringify([...document.querySelectorAll('#git-diff .git-diff-title')].map((t) => "
                               "t.textContent.split('  ')[0])) === " + json(kept.dump()).dump()),
              "the diffs follow Discard: " + titles(shell, "#git-diff").dump());
        // The replacement for window.confirm records every question put to it, so an empty list
        // shows that both Discard presses used the page's own dialog.
        check(eval(shell, "return window.__asked;") == json::array(), "WebKit's box never asked");

        // Commit: the committed deletion's diff goes with it.
        eval(shell, "document.getElementById('git-stage-all').click(); return null;");
        check(status_is(shell, "Staged every change."), "staged: " + text_of(shell, "status"));
        eval(shell, "document.getElementById('git-message').value = 'both';"
                    " document.getElementById('git-commit').click(); return null;");
        // Only the start is compared, leaving the rest of the message free to vary between runs.
        check(wait_page(shell, "document.getElementById('status').textContent.startsWith('Committed ')"),
              "committed: " + text_of(shell, "status"));
        // Staging everything took in the line three and the removal of gone.txt, so the commit
        // leaves a clean tree. Both texts are tested in one expression and must hold at the same
        // moment.
        check(wait_page(shell, "document.getElementById('git-entries').textContent === 'No changes.' &&"
                               " document.getElementById('git-diff').textContent === 'No changes.'"),
              "clean, no diff left: " + text_of(shell, "git-diff"));
        check(eval(shell, "return document.querySelectorAll('#git-diff .git-file-diff').length;") == json(0), "no diff block");

        // Refresh after a change made outside: the diffs follow.
        repo.write("new.txt", "fresh\n");
        eval(shell, "document.getElementById('git-refresh').click(); return null;");
        check(wait_page(shell, "document.querySelector('#git-diff .git-diff-title')?.textContent.startsWith('new.txt')"),
              "the diffs follow Refresh: " + titles(shell, "#git-diff").dump());

        // A folder git does not keep, said as a sentence.
        eval(shell, "const f = document.getElementById('folder'); f.value = " + json(plain.string()).dump() +
                        "; f.dispatchEvent(new Event('change')); return null;");
        check(wait_page(shell, "document.getElementById('git-branch').textContent.startsWith('This folder is not a git "
                               "repository, so')"),
              "no repository: " + text_of(shell, "git-branch"));
        check(text_of(shell, "git-branch").find("fatal:") == std::string::npos, "no raw git line");
        // The panel last showed the diff of new.txt from the repository, so an empty text proves
        // it was cleared on the change of folder.
        check(text_of(shell, "git-diff") == json("").dump(), "no diff of another folder left");
    }, [&](AppState& app) { app.git.env = home.env(); });
}

// One session runs through the whole test: the caps set first decide the later refusal, and the
// shell opened under them is the one that is flooded and finally ended by Untrust.
TEST(TerminalPage, CopyCapsRefusalsFloodsAndUntrust) {
    Program program;
    const fs::path project = program.data.path() / "project";
    fs::create_directories(project);
    program.run_drive([&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        auto check = [&](bool ok, const std::string& what) { return program.check(ok, what); };
        const std::string terminal = "window.__mivoPage.views.terminal";
        // Sends the line straight to the shown terminal through the page's bridge, without key
        // events. The carriage return is what Enter sends. A terminal must be shown, and the await
        // keeps successive lines in order.
        auto type = [&](const std::string& line) {
            eval(shell, "await window.__mivo.invoke('terminal_write', {terminalId: " + terminal + ".shown(), data: " +
                            json(line + "\r").dump() + "}); return null;");
        };
        if (!check(wait_page(shell, "window.__mivoPage"), "page loaded")) return;
        if (!check(open_trusted(shell, project), "trusted: " + text_of(shell, "status"))) return;
        eval(shell, "window.__mivoPage.show('terminal'); return null;");

        // The caps: a value out of range is refused in a sentence, and the fields show what is in force.
        struct Caps {
            const char* user;
            const char* agent;
            std::string said;
            const char* shown_user;
            const char* shown_agent;
        };
        // The tail shared by the refusals, true only while both caps are still 10. That is why the
        // one accepted pair, 1 and 3, must stay last in the list.
        const std::string stay = " must be a whole number from 1 to 64; the caps stay 10 user and 10 agent sessions.";
        // With 4 and 2.5 the user cap alone would be valid, yet both fields return to 10: a pair
        // is taken whole or not at all. An empty field is refused like a bad number, and two bad
        // fields are named in one sentence.
        const std::vector<Caps> cases = {
            {"0", "10", "The user cap" + stay, "10", "10"},
            {"99999", "10", "The user cap" + stay, "10", "10"},
            {"-5", "10", "The user cap" + stay, "10", "10"},
            {"4", "2.5", "The agent cap" + stay, "10", "10"},
            {"", "0", "The user and agent caps" + stay, "10", "10"},
            {"1", "3", "Terminal caps: 1 user, 3 agent sessions per project.", "1", "3"},
        };
        for (const auto& c : cases) {
            // Several cases expect the same sentence, so the status is emptied first. Otherwise
            // the message left by the case before could pass for this one's.
            eval(shell, "window.__mivoPage.store.set({status: ''});"
                        " document.getElementById('terminal-cap-user').value = " + json(c.user).dump() + ";"
                        " document.getElementById('terminal-cap-agent').value = " + json(c.agent).dump() + ";"
                        " document.getElementById('terminal-caps').click(); return null;");
            check(status_is(shell, c.said), std::string("caps ") + c.user + "/" + c.agent + ": " + text_of(shell, "status"));
            check(eval(shell, "return [document.getElementById('terminal-cap-user').value,"
                              " document.getElementById('terminal-cap-agent').value];") == json({c.shown_user, c.shown_agent}),
                  std::string("fields after ") + c.user + "/" + c.agent);
        }

        eval(shell, "document.getElementById('terminal-new').click(); return null;");
        if (!check(wait_page(shell, terminal + ".shown()"), "shell opened: " + text_of(shell, "status"))) return;
        // Kept to prove that the refused New shell doesn't change what is shown, and to write to
        // this same session after Untrust.
        const std::string first = eval(shell, "return " + terminal + ".shown();").get<std::string>();
        // The terminal echoes the typed line, which holds the sum and not its result. Finding
        // copy-42 therefore proves that the shell ran the command; the other echo lines use the
        // same trick.
        type("echo copy-$((6*7))");
        check(wait_page(shell, terminal + ".screenText().includes('copy-42')"), "output shown");

        // Copy text: on the clipboard, and said.
        eval(shell, "document.getElementById('terminal-capture').click(); return null;");
        check(status_is(shell, "Copied."), "copied said: " + text_of(shell, "status"));
        check(clipboard(shell).find("copy-42") != std::string::npos, "on the clipboard: " + clipboard(shell));

        // A New shell refused at the cap of 1: the shown terminal stays shown and live.
        eval(shell, "document.getElementById('terminal-new').click(); return null;");
        check(status_is(shell, "workspace already has the maximum of 1 running user terminal sessions"),
              "refused: " + text_of(shell, "status"));
        check(eval(shell, "return " + terminal + ".shown();") == json(first), "still shown");
        check(text_of(shell, "terminal-shown").find("Shell 1 (") != std::string::npos, "still named: " + text_of(shell, "terminal-shown"));
        type("echo still-$((1+1))");
        check(wait_page(shell, terminal + ".screenText().includes('still-2')"), "still drawn");

        // Two floods: what waits to be drawn stays bounded, the rest is skipped with a note, and the
        // screen catches up with what is typed after them.
        type("yes | head -1000000; yes | head -1000000; echo flood-$((2*5))");
        // The highest backlog seen by the polls below, so a peak between two polls goes unnoticed.
        std::size_t most = 0;
        bool done = false;
        // At most 3000 rounds with pauses of 20 ms, so about a minute plus the time of the calls
        // before the wait is given up.
        for (int i = 0; i < 3000 && !done; ++i) {
            const json counts = eval(shell, "return [" + terminal + ".drawing(), " + terminal +
                                                ".screenText().includes('flood-10')];");
            // An answer of another shape ends the loop with done still false, and the check after
            // the loop reports it.
            if (!counts.is_array() || !counts[0].is_object()) break;
            most = std::max(most, counts[0].value("queued", std::size_t{0}));
            done = counts[1] == json(true);
            if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        check(done, "the flood's end drawn");
        // The limit is 262,144, while the two floods print 2,000,000 lines between them, so a
        // queue that kept everything could grow far past it.
        check(most <= 256u * 1024u, "backlog bounded: " + std::to_string(most));
        type("echo after-$((3*3))");
        check(wait_page(shell, terminal + ".screenText().includes('after-9')"), "typing after the flood drawn");

        // An agent's process in the folder, beside the shell; Untrust ends both and says so.
        agent_sandbox::PtyCommandSpec spec;
        // The workspace id is computed from this path, so another spelling of the folder, through
        // a symbolic link for instance, could give an id that Untrust doesn't match. canonical
        // throws when the folder doesn't exist, so it must be created beforehand.
        const fs::path root = fs::canonical(project);  // as the open workspace names it
        spec.workspace_id = agent_host::workspace::workspace_id(root);
        spec.workspace_root = root.string();
        spec.run_id = "run-1";
        // Ten minutes, long enough that the process is still running at the checks below and
        // doesn't end by itself.
        spec.command = "sleep 600";
        // Started directly on the host, not through the page, within the agent cap of 3 set above.
        // A failure doesn't stop the test; the later uses of the id are guarded instead.
        auto agent = app->runtime.block_on(app->host->terminals()->spawn_command(spec));
        check(agent.has_value(), "an agent's process started");
        // Asked first, with what ends: Cancel ends nothing, and the safe choice has the focus.
        const std::string question = "Untrust " + root.string() + "?";
        const std::string asked = "document.querySelector('#dialog h2')?.textContent === " + json(question).dump();
        eval(shell, "document.getElementById('untrust').click(); return null;");
        check(wait_page(shell, asked), "untrust asked: " + eval(shell, "return document.getElementById('dialog')?.textContent ?? null;").dump());
        // The refused New shell isn't counted: one shell and one agent process are what really
        // run.
        check(eval(shell, "return document.querySelector('#dialog p').textContent;") ==
                  json("Untrusting ends what runs here: 1 shell and 1 process an agent started. Runs here become read-only."),
              "the question says what ends: " + eval(shell, "return document.querySelector('#dialog p')?.textContent ?? null;").dump());
        check(eval(shell, "return document.activeElement?.id;") == json("dialog-cancel"), "Cancel has the focus");
        eval(shell, "document.getElementById('dialog-cancel').click(); return null;");
        check(status_is(shell, "Still trusted: nothing was ended."), "cancelled: " + text_of(shell, "status"));
        if (agent) {
            // Asks the host and not the page, so the check sees the process's real state after
            // Cancel.
            auto info = app->runtime.block_on(app->host->terminals()->info(agent->first));
            check(info && info->status.kind == agent_sandbox::PtyStatus::Kind::Running, "the agent's process runs on");
        }
        eval(shell, "document.getElementById('untrust').click(); return null;");
        check(wait_page(shell, asked), "untrust asked again");
        eval(shell, "document.getElementById('dialog-ok').click(); return null;");
        check(status_is(shell, "Folder untrusted. Ended 1 shell and 1 process an agent started here."),
              "untrusted: " + text_of(shell, "status"));
        // The old id is used on purpose, since the page may no longer show that terminal. The
        // catch turns the refusal into a plain value to compare; a write that went through would
        // give 'written' and fail the check.
        const json wrote = eval(shell, "try { await window.__mivo.invoke('terminal_write', {terminalId: " + json(first).dump() +
                                           ", data: 'touch x\\r'}); return 'written'; } catch (e) { return e.message; }");
        check(wrote == json("the process has ended; the session is read-only"), "the shell is ended: " + wrote.dump());
        check(!fs::exists(project / "x"), "nothing made by the old shell");
        if (agent) {
            auto info = app->runtime.block_on(app->host->terminals()->info(agent->first));
            // Any state other than Running will do, so the check doesn't depend on how the process
            // came to its end.
            check(info && info->status.kind != agent_sandbox::PtyStatus::Kind::Running, "the agent's process is ended");
        }
    });
}

}  // namespace
}  // namespace desktop
