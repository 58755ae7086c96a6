// What the views say stays true to what is there now: Files' header, new-path box, tree and
// refusals, Ctrl+S, a plan file's last line; Source control's branches and a refused checkout;
// the terminal list after Untrust and Copy text of a selection; the flags' names.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "mivo_testing/git_repo.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "page_harness.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace page_test;

using Program = PageProgram;

void open_folder(platform::shell::Shell& shell, const fs::path& folder, bool trust) {
    eval(shell, "const f = document.getElementById('folder'); f.value = " + json(folder.string()).dump() +
                    "; f.dispatchEvent(new Event('change')); " + (trust ? "document.getElementById('trust').click(); " : "") +
                    "return null;");
}

// Answers the page's own question box that is open with the button that is not "Cancel".
void confirm(platform::shell::Shell& shell) {
    wait_page(shell, "document.querySelector('dialog[open]')");
    eval(shell, "[...document.querySelector('dialog[open]').querySelectorAll('button')]"
                ".find((b) => b.textContent !== 'Cancel').click(); return null;");
}

TEST(StaleStatesPage, FilesSaysWhatIsThereNow) {
    Program program;
    const fs::path project = fs::canonical(program.data.path()) / "project";
    fs::create_directories(project);
    std::ofstream(project / "a.txt") << "alpha\n";
    std::ofstream(project / "c.txt") << "gamma\n";
    std::ofstream(project / "raw.dat", std::ios::binary) << std::string("\xff\xfe\x00\x81 not text", 14);
    program.run_drive([&](platform::shell::Shell& shell, const std::shared_ptr<AppState>&) {
        auto check = [&](bool ok, const std::string& what) { return program.check(ok, what); };
        const std::string files = "window.__mivoPage.views.files";
        if (!check(wait_page(shell, "window.__mivoPage"), "page loaded")) return;
        open_folder(shell, project, true);
        if (!check(status_is(shell, "Folder trusted."), "trusted: " + text_of(shell, "status"))) return;
        eval(shell, "window.__mivoPage.show('files'); return null;");
        check(wait_page(shell, "document.querySelector('#files-tree li[data-path=\"c.txt\"]')"), "tree listed");

        // Ctrl+S in the editor saves.
        eval(shell, "await " + files + ".open('a.txt'); const t = document.getElementById('files-text'); t.value = 'alpha two';"
                    " t.dispatchEvent(new Event('input')); t.dispatchEvent(new KeyboardEvent('keydown', {key: 's', ctrlKey: true,"
                    " bubbles: true, cancelable: true})); return null;");
        check(status_is(shell, "Saved a.txt."), "Ctrl+S saved: " + text_of(shell, "status"));
        check(file_bytes(project / "a.txt") == "alpha two", "on disk: " + file_bytes(project / "a.txt"));

        // A rename refused names the file and where it was to go.
        eval(shell, "document.getElementById('files-to').value = '../outside.txt';"
                    " document.getElementById('files-rename').click(); return null;");
        check(status_starts(shell, "a.txt was not renamed to ../outside.txt: "), "rename refusal: " + text_of(shell, "status"));

        // Another file: the header's line of the file before goes, and so does the new path.
        eval(shell, "await " + files + ".open('c.txt'); return null;");
        check(text_of(shell, "status") == json("").dump(), "header cleared: " + text_of(shell, "status"));
        check(eval(shell, "return document.getElementById('files-to').value;") == json(""), "new path cleared");

        // A file that is not UTF-8 text is said to be read-only.
        eval(shell, "await " + files + ".open('raw.dat'); return null;");
        check(wait_page(shell, "document.getElementById('files-note').textContent === "
                               "'raw.dat is not UTF-8 text, so it is read-only here: Files does not open it for editing.'"),
              "not UTF-8 said: " + text_of(shell, "files-note"));

        // Delete empties the new-path box with the editor.
        eval(shell, "await " + files + ".open('c.txt'); document.getElementById('files-to').value = 'd.txt';"
                    " document.getElementById('files-delete').click(); return null;");
        confirm(shell);
        check(status_is(shell, "Deleted c.txt."), "deleted: " + text_of(shell, "status"));
        check(eval(shell, "return document.getElementById('files-to').value;") == json(""), "no deleted name left");

        // A file removed by another program leaves the tree when the window comes back.
        fs::remove(project / "a.txt");
        eval(shell, "window.dispatchEvent(new Event('focus')); return null;");
        check(wait_page(shell, "!document.querySelector('#files-tree li[data-path=\"a.txt\"]')"), "removed file left the tree");

        // A saved plan file ends with a line end.
        eval(shell, "const t = document.getElementById('files-text'); t.value = '# Plan\\n\\n1. one';"
                    " document.getElementById('files-plan-title').value = 'Tidy'; document.getElementById('files-plan').click();"
                    " return null;");
        check(status_starts(shell, "Plan saved to "), "plan saved: " + text_of(shell, "status"));
        const std::string said = eval(shell, "return document.getElementById('status').textContent;").get<std::string>();
        const fs::path plan = said.substr(14, said.size() - 15);
        check(file_bytes(plan) == "# Plan\n\n1. one\n", "plan file: " + file_bytes(plan));
    });
}

TEST(StaleStatesPage, SourceControlTerminalAndFlagsSayWhatIsThereNow) {
    Program program;
    mivo_testing::GitHome home;
    const fs::path root = fs::canonical(program.data.path());
    mivo_testing::GitRepo repo(home, root / "repo");
    repo.write("a.txt", "one\n").commit("one");
    repo.git({"branch", "other"});
    repo.git({"checkout", "other"});
    repo.write("a.txt", "two\n").commit("two");
    repo.git({"checkout", "-"});
    repo.write("a.txt", "mine\n");
    const fs::path plain = root / "plain";
    fs::create_directories(plain);
    program.run_drive([&](platform::shell::Shell& shell, const std::shared_ptr<AppState>&) {
        auto check = [&](bool ok, const std::string& what) { return program.check(ok, what); };
        if (!check(wait_page(shell, "window.__mivoPage"), "page loaded")) return;
        open_folder(shell, repo.path(), true);
        if (!check(status_is(shell, "Folder trusted."), "trusted: " + text_of(shell, "status"))) return;

        // A checkout git refuses names the files in the way, also when clicked while the list
        // is read again.
        eval(shell, "window.__mivoPage.show('git'); return null;");
        check(wait_page(shell, "[...document.getElementById('git-branches').options].some((o) => o.value === 'other')"),
              "branches listed");
        eval(shell, "document.getElementById('git-refresh').click(); document.getElementById('git-branches').value = 'other';"
                    " document.getElementById('git-checkout').click(); return null;");
        // Read once the wait is over: the status the click left, not the one before it.
        const bool refused =
            wait_page(shell, "document.getElementById('status').textContent.includes('would be overwritten by checkout: a.txt')");
        check(refused, "refused checkout names a.txt: " + text_of(shell, "status"));

        // The terminal: Copy text copies the selection, lines joined by newlines alone.
        const std::string terminal = "window.__mivoPage.views.terminal";
        eval(shell, "window.__mivoPage.show('terminal'); document.getElementById('terminal-new').click(); return null;");
        if (check(wait_page(shell, terminal + ".shown()"), "shell opened: " + text_of(shell, "status"))) {
            eval(shell, "await window.__mivo.invoke('terminal_write', {terminalId: " + terminal +
                            ".shown(), data: 'printf \"l-%s\\\\n\" one two\\r'}); return null;");
            check(wait_page(shell, terminal + ".screenText().includes('l-two')"), "output shown");
            eval(shell, terminal + ".selectAll(); document.getElementById('terminal-capture').click(); return null;");
            check(status_is(shell, "Copied the selection."), "selection copied: " + text_of(shell, "status"));
            const std::string copied = clipboard(shell);
            check(copied.find("l-one\nl-two") != std::string::npos && copied.find('\r') == std::string::npos,
                  "the selection's lines: " + json(copied).dump());

            // A shell that ends is said so in the list at once.
            const json first = eval(shell, "return " + terminal + ".shown();");
            eval(shell, "document.getElementById('terminal-new').click(); return null;");
            if (check(wait_page(shell, terminal + ".shown() && " + terminal + ".shown() !== " + first.dump() +
                                       " && document.querySelectorAll('#terminal-list li').length === 2"),
                      "a second shell: " + text_of(shell, "terminal-list"))) {
                const json second = eval(shell, "return " + terminal + ".shown();");
                const std::string listed = "document.querySelector('#terminal-list li[data-id=' + JSON.stringify(" + second.dump() + ") + ']')";
                eval(shell, "await window.__mivo.invoke('terminal_write', {terminalId: " + second.dump() + ", data: 'exit\\r'}); return null;");
                const bool ended = wait_page(shell, listed + " && !" + listed + ".textContent.includes('running')");
                check(ended, "the ended shell is not said running: " + text_of(shell, "terminal-list"));
                eval(shell, "await window.__mivo.invoke('terminal_close', {terminalId: " + second.dump() + "}); " + terminal +
                                ".refresh(); return null;");
                check(wait_page(shell, "document.querySelectorAll('#terminal-list li').length === 1"), "closed");
            }

            // Untrust asks first, as a shell runs here, then ends it: the list says so at once.
            eval(shell, "document.getElementById('untrust').click(); return null;");
            confirm(shell);
            check(status_starts(shell, "Folder untrusted."), "untrusted: " + text_of(shell, "status"));
            check(wait_page(shell, "document.querySelectorAll('#terminal-list li').length === 1 && "
                                   "!document.getElementById('terminal-list').textContent.includes('running')"),
                  "no shell said running: " + text_of(shell, "terminal-list"));
        }

        // A folder that is not a repository shows no branches of the one before.
        open_folder(shell, plain, false);
        eval(shell, "window.__mivoPage.show('git'); return null;");
        check(wait_page(shell, "document.getElementById('git-branch').textContent.startsWith('This folder is not a git repository')"),
              "not a repository: " + text_of(shell, "git-branch"));
        check(eval(shell, "return document.getElementById('git-branches').options.length;") == json(0),
              "no branches left: " + text_of(shell, "git-branches"));

        // The flags say what they are: the engine in use is Settings'.
        eval(shell, "window.__mivoPage.show('updates'); document.getElementById('flags-refresh').click(); return null;");
        check(wait_page(shell, "document.getElementById('flags-out').textContent.includes("
                               "\"Vask rollout (the service's own flag; runs use the engine chosen in Settings): off\")"),
              "flags: " + text_of(shell, "flags-out"));
    });
}

}  // namespace
}  // namespace desktop
