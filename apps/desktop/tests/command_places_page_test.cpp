// The places on the real page (Xvfb) that reach the program's less travelled commands: adding,
// editing and testing an MCP server; editing hooks files with their unsaved edits kept; the
// organisation's bundles; the sites agents may open; appearance; the git author asked for
// before a commit and the local changes; recent, new and closed folders; files put into the
// project; this computer measured; the cached flags.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_tools/browser_sites.hpp"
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

fs::path fake_stdio_server() {
    const char* dir = std::getenv("MIVO_BIN_DIR");
    return fs::absolute((dir != nullptr ? fs::path(dir) : fs::path("bin")) / "mivo-fake-mcp-stdio");
}

// The program on a fresh data folder (its own MIVO_HOME) with a project folder, driven from a
// thread of its own.
struct Program : PageProgram {
    bool status_starts(const std::string& want) {
        return check(wait("document.getElementById('status').textContent.startsWith(" + js(want) + ")"),
                     "status " + want + "…: " + text("status"));
    }
    // Types `value` into the field `id` as a person would (its input and change events follow).
    void set(const std::string& id, const std::string& value) {
        run("const b = document.getElementById('" + id + "'); b.value = " + js(value) +
            "; b.dispatchEvent(new Event('input')); b.dispatchEvent(new Event('change'))");
    }
    bool open_trusted(const fs::path& folder) {
        set("folder", folder.string());
        click("trust");
        return status_is("Folder trusted.");
    }
    void run_with(const std::function<void()>& drive, const std::function<void(AppState&)>& prepare = {}) {
        run_page(drive, prepare);
    }
};

// The MCP form refuses what cannot be a server in words, saves one, tests it only after asking
// (it was not allowed to run yet), shows its tools, and edits it in place.
TEST(CommandPlacesPage, McpServersAreAddedTestedAndEdited) {
    Program program;
    program.run_with([&] {
        auto& p = program;
        if (!p.open_trusted(p.project)) return;
        p.eval("window.__mivoPage.show('plugins'); return null;");
        struct Refusal {
            std::string name, scope, command, env, said;
        };
        const Refusal refusals[] = {
            {"", "user", "x", "", "Give the server a name."},
            {"lister", "user", "", "", "Type the program to start, for example npx or /usr/local/bin/my-server."},
            {"lister", "user", "x", "FOO=1\noops", "Line 2 of Environment is not NAME=value: \"oops\"."},
            {"lister", "project", "x", "API_TOKEN=abc",
             "A project's .mcp.json is a file in the repository and cannot hold secrets. Save this server with the user scope instead."},
        };
        for (const auto& r : refusals) {
            p.set("mcp-edit-name", r.name);
            p.set("mcp-edit-scope", r.scope);
            p.set("mcp-edit-command", r.command);
            p.set("mcp-edit-env", r.env);
            p.click("mcp-edit-save");
            p.check(p.wait("document.getElementById('mcp-edit-error').textContent === " + js(r.said)),
                    "refused: " + p.text("mcp-edit-error"));
        }
        p.check(!fs::exists(p.project / ".mcp.json"), "nothing written for a refusal");

        p.set("mcp-edit-name", "lister");
        p.set("mcp-edit-scope", "user");
        p.set("mcp-edit-command", fake_stdio_server().string());
        p.set("mcp-edit-args", "--protocol\n2024-11-05");
        p.set("mcp-edit-env", "FOO=bar");
        p.click("mcp-edit-save-test");
        // Not allowed to run yet: the test asks before it starts the program.
        if (!p.answer("Test lister?", "ok")) return;
        p.status_is("lister works: 1 tool.");
        const std::string block = "[...document.querySelectorAll('#plugins-mcp [data-mcp]')].find((b) => b.textContent.includes('lister'))";
        p.check(p.wait(block + "?.textContent.includes('Works. Tools: echo')"), "tools shown: " + p.text("plugins-mcp"));

        // Edit fills the form with what was saved; the renamed server keeps its row.
        p.eval("[..." + block + ".querySelectorAll('button')].find((b) => b.textContent === 'Edit').click(); return null;");
        p.check(p.eval("const v = (id) => document.getElementById('mcp-edit-' + id).value;"
                       " return [v('name'), v('command'), v('args'), v('env'), document.getElementById('mcp-edit-title').textContent];") ==
                    json({"lister", fake_stdio_server().string(), "--protocol\n2024-11-05", "FOO=bar", "Edit lister"}),
                "form filled");
        p.set("mcp-edit-name", "lister two");
        p.click("mcp-edit-save");
        p.status_is("lister two saved.");
        p.check(p.wait("[...document.querySelectorAll('#plugins-mcp [data-mcp]')].map((b) => b.textContent)"
                       ".filter((t) => t.includes('lister')).length === 1 && document.getElementById('plugins-mcp').textContent.includes('lister two')"),
                "one server, renamed: " + p.text("plugins-mcp"));
        // A test cancelled at the question starts nothing.
        p.eval("[...document.querySelector('#plugins-mcp [data-mcp]').querySelectorAll('button')].find((b) => b.textContent === 'Test').click(); return null;");
        p.answer("Test lister two?", "cancel");
        p.check(p.text("status") == js("lister two saved."), "no test: " + p.text("status"));
    });
}

// A hooks file opens in its editor, its edits are marked and saved; opening the other file or
// another folder asks first, and Save asks before it writes over a change made on disk.
TEST(CommandPlacesPage, HooksFilesAreEditedWithoutLosingEdits) {
    Program program;
    const fs::path user_file = program.data.path() / "mivo-home" / "hooks.json";
    const fs::path project_file = program.project / ".mivo" / "hooks.json";
    const fs::path other = fs::canonical(program.data.path()) / "other";
    fs::create_directories(other);
    const std::string hooks = R"({"hooks":{"PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"true"}]}]}})";
    const fs::path config = fs::canonical(program.data.path()) / "config";
    const fs::path documents = fs::canonical(program.data.path()) / "Documents";
    put_file(config / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + documents.string() + "\"\n");
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    program.run_with([&] {
        auto& p = program;
        if (!p.open_trusted(p.project)) return;
        p.eval("window.__mivoPage.show('plugins'); return null;");
        p.click("hooks-edit-user");
        if (!p.check(p.wait("document.getElementById('hooks-edit-path').textContent === " + js(user_file.string())),
                     "user file open: " + p.text("hooks-edit-path")))
            return;
        p.set("hooks-edit-text", hooks);
        p.check(p.wait("document.getElementById('hooks-edit-state').textContent === 'Edited, not saved'"), "edits marked");
        // The project's file: the edits are kept on Cancel, written on Save.
        p.click("hooks-edit-project");
        p.answer("Unsaved edits", "cancel");
        p.check(p.text("hooks-edit-path") == js(user_file.string()) && !fs::exists(user_file), "cancel keeps the user file");
        p.click("hooks-edit-project");
        p.answer("Unsaved edits", "save");
        p.check(p.wait("document.getElementById('hooks-edit-path').textContent === " + js(project_file.string())),
                "project file open: " + p.text("hooks-edit-path"));
        p.check(file_bytes(user_file) == hooks, "user file saved: " + file_bytes(user_file));
        p.check(p.wait("document.querySelector('#plugins-hooks [data-hooks-file]')?.textContent.includes('(user)')"),
                "the saved file listed: " + p.text("plugins-hooks"));

        // A change on disk since opening: Cancel writes nothing, "Save over it" writes.
        p.set("hooks-edit-text", hooks);
        put_file(project_file, "{}");
        p.click("hooks-edit-save");
        p.answer(project_file.string() + " changed on disk", "cancel");
        p.check(file_bytes(project_file) == "{}", "not written over");
        p.click("hooks-edit-save");
        p.answer(project_file.string() + " changed on disk", "ok");
        p.status_is("Saved " + project_file.string() + ". The project's hooks run once you approve this content.");
        p.check(file_bytes(project_file) == hooks, "project file saved");

        // Another folder with edits: Cancel stays.
        p.set("hooks-edit-text", "{\"hooks\":{}}");
        p.set("folder", other.string());
        p.answer("Unsaved edits", "cancel");
        p.check(p.eval("return window.__mivoPage.store.state.folder;") == json(p.project.string()), "the folder stays");

        // A new project asks before it makes its folder: Cancel makes nothing and keeps the name;
        // Discard makes and opens it, without asking again.
        const fs::path made = documents / "Mivo" / "Fresh";
        p.set("new-folder-name", "Fresh");
        p.click("new-folder");
        p.answer("Unsaved edits", "cancel");
        p.check(!fs::exists(made) && p.eval("return document.getElementById('new-folder-name').value;") == json("Fresh") &&
                    p.eval("return window.__mivoPage.store.state.folder;") == json(p.project.string()),
                "nothing made, the name kept");
        p.click("new-folder");
        p.answer("Unsaved edits", "discard");
        p.status_is("Made " + made.string() + ". Trust it to let agents change files there.");
        p.check(fs::is_directory(made) && p.eval("return window.__mivoPage.store.state.folder;") == json(made.string()),
                "the new folder open");
    });
}

// The organisation's rules and skills and its plugin list are pasted, refused in words when
// they are not a JSON object, and applied when they are.
TEST(CommandPlacesPage, OrganisationBundlesArePastedAndApplied) {
    Program program;
    program.run_with([&] {
        auto& p = program;
        p.eval("window.__mivoPage.show('instructions'); return null;");
        p.set("org-ins-text", "[1, 2]");
        p.click("org-ins-set");
        p.status_is("The pasted text must be one JSON object ({ ... }), not a list or a single value.");
        p.set("org-ins-text", "{\"organization\":");
        p.click("org-ins-set");
        p.status_starts("The pasted text is not valid JSON: ");
        p.set("org-ins-text", R"({"organization":{"id":"acme","name":"Acme"},"etag":"e1",
            "rules":[{"id":"style","name":"Style","text":"Use tabs.","version":1}],"skills":[]})");
        p.click("org-ins-set");
        p.status_is("Organisation instructions saved.");
        p.check(p.wait("document.getElementById('ins-org').textContent === 'Acme: 1 rules, 0 skills'"),
                "the organisation shown: " + p.text("ins-org"));

        p.eval("window.__mivoPage.show('plugins'); return null;");
        p.click("org-plugins-sync");
        p.check(p.wait("document.getElementById('org-plugins-outcome').textContent === \"Paste the organisation's plugin list first.\""),
                "empty refused: " + p.text("org-plugins-outcome"));
        p.set("org-plugins-text", R"({"plugins":[],"etag":"p1"})");
        p.click("org-plugins-sync");
        p.check(p.wait("document.getElementById('org-plugins-outcome').textContent === "
                       "\"Nothing to change: the organisation's plugins are as the list says.\""),
                "applied: " + p.text("org-plugins-outcome"));
        p.status_is("Organisation plugins applied.");
    });
}

// Settings: the sites agents may open are checked, handed to the program, and handed again
// after a reload (the program keeps them only while it runs); the appearance is kept by the
// program and applied to the page.
TEST(CommandPlacesPage, BrowserSitesAndAppearanceAreKept) {
    Program program;
    auto& sites = agent_tools::SiteAllowList::program();
    sites.set({});
    program.run_with([&] {
        auto& p = program;
        p.eval("window.__mivoPage.show('settings'); return null;");
        p.set("browser-sites", "docs.example.com\nhttps://x.test/path");
        p.click("save-browser-sites");
        p.status_is("\"https://x.test/path\" is not a site. Write one per line as a host, such as example.com or https://docs.example.com:8443.");
        p.check(!sites.allows("https://docs.example.com/"), "a refused list is not sent");
        p.set("browser-sites", "docs.example.com\n\nhttps://api.example.org:8443");
        p.click("save-browser-sites");
        p.status_is("Agents may open 2 sites without asking.");
        p.check(sites.allows("https://a.docs.example.com/page") && sites.allows("https://api.example.org:8443/v1") &&
                    !sites.allows("https://example.com/"),
                "the program has the list");

        // Two changes in a row: the second keeps the first.
        p.set("appearance-theme", "dark");
        p.set("appearance-density", "compact");
        p.check(p.wait("document.documentElement.dataset.theme === 'dark' && document.documentElement.dataset.density === 'compact'"),
                "applied");
        p.status_is("Appearance saved.");

        // A reload: the program's list was emptied meanwhile (as at a restart) and is handed over again.
        sites.set({});
        p.eval("window.__beforeReload = true; location.reload(); return null;");
        p.check(eventually([&] { return sites.allows("https://docs.example.com/"); }), "the kept list sent again");
        const std::string kept = "(() => { const d = document.documentElement.dataset; return JSON.stringify([d.theme, d.density, "
                                 "document.getElementById('appearance-theme').value, document.getElementById('browser-sites').value]); })()";
        p.check(p.wait("window.__mivoPage && !window.__beforeReload && " + kept + " === " +
                       js(json({"dark", "compact", "dark", "docs.example.com\nhttps://api.example.org:8443"}).dump())),
                "kept across the reload: " + p.eval("return window.__beforeReload ? null : " + kept + ";").dump());
    });
    sites.set({});
}

// A repository where git knows no author: the commit box says so, refuses to commit until the
// name and e-mail are typed, and commits as them; the local changes are listed with what
// cannot be sent.
TEST(CommandPlacesPage, GitAsksForTheAuthorAndListsLocalChanges) {
    Program program;
    mivo_testing::GitHome home;
    mivo_testing::GitRepo repo(home, program.project);
    repo.write("a.txt", "one\n").commit("first");
    repo.git({"config", "user.name", " "});
    repo.git({"config", "user.email", ""});
    repo.write("a.txt", "one\ntwo\n").write("new.txt", "hello\n").write("blob.bin", std::string("\0\x01\x02", 3));
    program.run_with([&] {
        auto& p = program;
        if (!p.open_trusted(p.project)) return;
        p.eval("window.__mivoPage.show('git'); document.getElementById('git-refresh').click(); return null;");
        p.check(p.wait("document.getElementById('git-identity').textContent.startsWith('Git has no author name or e-mail')"),
                "asked: " + p.text("git-identity"));
        p.click("git-stage-all");
        p.status_is("Staged every change.");
        p.set("git-message", "second");
        p.click("git-commit");
        p.status_is("Type the name to commit as first: git has none for this repository.");
        p.set("git-name", "Ada Page");
        p.click("git-commit");
        p.status_is("Type the e-mail to commit as first: git has none for this repository.");
        p.set("git-email", "ada@example.test");
        p.click("git-commit");
        p.status_starts("Committed ");
        p.check(repo.git({"log", "-1", "--format=%an <%ae> %s"}) == "Ada Page <ada@example.test> second\n",
                "committed as the typed author: " + repo.git({"log", "-1", "--format=%an <%ae>"}));
        p.check(repo.git({"config", "--local", "user.name"}) == " \n", "git's settings unchanged");

        repo.write("a.txt", "one\ntwo\nthree\n").write("blob.bin", "\xff\xfe not UTF-8");
        fs::remove(repo.path() / "new.txt");
        p.click("git-local-list");
        p.check(p.wait("document.getElementById('git-local-out').textContent.includes('Compared with HEAD: 2 files to send, 1 that cannot be sent.')"),
                "listed: " + p.text("git-local-out"));
        p.check(p.eval("return [...document.querySelectorAll('#git-local-out li')].slice(1).map((l) => l.textContent);") ==
                    json({"a.txt (14 bytes)", "new.txt (deleted)", "blob.bin: not a text file"}),
                "rows: " + p.text("git-local-out"));
        p.set("git-local-base", "bad..name");
        p.click("git-local-list");
        p.check(p.wait("document.querySelector('#git-local-out li.warn') && !document.getElementById('git-local-out').textContent.includes('Compared')"),
                "a bad base refused: " + p.text("git-local-out"));
    }, [&](AppState& app) { app.git.env = home.env(); });
}

// The side panel makes a new project in Documents/Mivo, reopens a recent folder and closes the
// project; Files adds a pasted image to the project; Troubleshooting measures this computer;
// Updates shows the flags as last fetched without asking the service.
TEST(CommandPlacesPage, FoldersFilesComputerAndFlags) {
    Program program;
    const fs::path config = fs::canonical(program.data.path()) / "config";
    const fs::path documents = fs::canonical(program.data.path()) / "Documents";
    put_file(config / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + documents.string() + "\"\n");
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    program.run_with([&] {
        auto& p = program;
        if (!p.open_trusted(p.project)) return;
        p.check(p.wait("document.getElementById('folder-info').textContent === 'Open: project'"), "open: " + p.text("folder-info"));

        // A pasted image goes into the folder typed in Files.
        p.eval("window.__mivoPage.show('files'); return null;");
        p.set("files-import-to", "assets/");
        p.eval(R"(const bytes = new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10, 0, 255]);
                  const dt = new DataTransfer();
                  dt.items.add(new File([bytes], 'x.png', { type: 'image/png' }));
                  document.getElementById('view-files').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true }));
                  return null;)");
        p.status_starts("Added assets/pasted-");
        std::string pasted;
        if (fs::exists(p.project / "assets"))
            for (const auto& e : fs::directory_iterator(p.project / "assets")) pasted = file_bytes(e.path());
        p.check(pasted == std::string("\x89PNG\r\n\x1a\n\0\xff", 10), "the image's bytes written");

        // A new project, then the first one again from the recent list, then closed.
        p.set("new-folder-name", "  My App!");
        p.click("new-folder");
        const fs::path made = documents / "Mivo" / "My App";
        p.status_is("Made " + made.string() + ". Trust it to let agents change files there.");
        p.check(fs::is_directory(made) && p.eval("return window.__mivoPage.store.state.folder;") == json(made.string()),
                "the new folder open");
        p.check(p.wait("[...document.getElementById('recent-folders').options].some((o) => o.value === " + js(p.project.string()) + ")"),
                "the first folder is recent");
        p.set("recent-folders", p.project.string());
        p.check(p.wait("window.__mivoPage.store.state.folder === " + js(p.project.string())), "reopened");
        p.status_is("Opened " + p.project.string() + ".");
        p.click("close-folder");
        p.status_is("Closed " + p.project.string() + ".");
        p.check(p.eval("return [window.__mivoPage.store.state.folder, document.getElementById('folder-info').textContent,"
                       " document.getElementById('close-folder').disabled];") == json({"", "", true}),
                "no folder");

        p.eval("window.__mivoPage.show('troubleshooting'); document.getElementById('system-measure').click(); return null;");
        p.check(p.wait("/^System: linux .+ \\(x86_64\\)\\nProcessors: \\d+, [\\d.]+% busy\\nMemory: /.test(document.getElementById('system-out').textContent)"),
                "measured: " + p.text("system-out"));
        p.check(p.wait("document.getElementById('flags-out').textContent.endsWith(\"The agent service has not sent flags yet: these are Mivo's defaults. Refresh asks it.\")"),
                "cached flags: " + p.text("flags-out"));
    });
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace desktop
