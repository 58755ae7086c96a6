// What the page says on the real page (Xvfb): the header's line belongs to the view it was said
// in and names the folder reopened at start; Settings says what is not saved and what a Gateway
// URL must be; each view says a failure as what it means for the person, and drops what no
// longer holds.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "desktop/engine_install.hpp"
#include "mivo_testing/loopback_port.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "page_harness.hpp"

namespace desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace page_test;

// The program on fresh data and cache folders (so a fresh page storage), signed out, with the
// built-in engine and no model gateway of its own.
struct Program {
    mivo_testing::TempDir home;
    std::filesystem::path data, cache;
    RunOptions options = page_options("", {});
    std::vector<std::string> failures;

    Program() : data(std::filesystem::canonical(home.path()) / "data"), cache(std::filesystem::canonical(home.path()) / "cache") {
        std::filesystem::create_directories(data);
        std::filesystem::create_directories(cache);
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    }
    ~Program() { ::unsetenv("XDG_CACHE_HOME"); }
    // Runs the window with `drive` on a thread of its own; the window ends after it.
    void run_with(const Drive& drive) {
        EXPECT_EQ(run_window(std::move(options), drive), 0);
        EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    }
};

// The page's checks, each failure kept with what the page showed.
struct Page {
    platform::shell::Shell& shell;
    std::vector<std::string>& failures;

    bool check(bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
        return ok;
    }
    json value(const std::string& expression) { return eval(shell, "return " + expression + ";"); }
    std::string text(const std::string& id) {
        return value("document.getElementById('" + id + "')?.textContent").dump();
    }
    void run(const std::string& script) { eval(shell, script + "; return null;"); }
    void click(const std::string& id) { run("document.getElementById('" + id + "').click()"); }
    void type(const std::string& id, const std::string& text) {
        run("const f = document.getElementById('" + id + "'); f.value = " + json(text).dump() +
            "; f.dispatchEvent(new Event('input', {bubbles: true})); f.dispatchEvent(new Event('change', {bubbles: true}))");
    }
    // Waits until the element's text is `expected`; a failure says what it was.
    bool shows(const std::string& id, const std::string& expected) {
        return check(wait_page(shell, "document.getElementById('" + id + "')?.textContent === " + json(expected).dump()),
                     id + ": " + text(id) + " (expected " + json(expected).dump() + ")");
    }
    bool shows_start(const std::string& id, const std::string& start) {
        return check(wait_page(shell, "(document.getElementById('" + id + "')?.textContent ?? '').startsWith(" +
                                          json(start).dump() + ")"),
                     id + ": " + text(id) + " (expected it to start " + json(start).dump() + ")");
    }
    void show(const std::string& view) { run("window.__mivoPage.show('" + view + "')"); }
};

// The header names the folder reopened at start (a reload starts the page as a restart
// does), as does the side panel's line of what is open, and a view shown next starts without
// the line said in another.
TEST(WordsPage, TheHeaderNamesTheReopenedFolderAndLeavesWithItsView) {
    Program program;
    const std::string folder = (program.home.path() / "project").string();
    std::filesystem::create_directories(folder);
    program.run_with([&](platform::shell::Shell& shell, const std::shared_ptr<AppState>&) {
        Page page{shell, program.failures};
        if (!page.check(wait_page(shell, "window.__mivoPage"), "page loaded")) return;
        page.type("folder", folder);
        page.shows("status", "Opened " + folder + ".");

        page.run("window.__beforeReload = true");
        shell.post([&shell] { shell.main_window()->reload(); });
        page.check(wait_page(shell, "window.__mivoPage && !window.__beforeReload"), "reloaded");
        page.shows("status", "Opened " + folder + ".");
        page.shows("folder-info", "Open: project");

        page.show("models");
        page.shows("status", "");
    });
}

// Whether a person sees the element: it has a size, lies in the window, and nothing covers it.
std::string seen(const std::string& id) {
    return "(() => { const e = document.getElementById('" + id + "'); const r = e.getBoundingClientRect();"
           " if (r.width === 0 || r.height === 0) return false;"
           " const x = r.left + Math.min(r.width / 2, 8), y = r.top + r.height / 2;"
           " if (y < 0 || y >= innerHeight || x < 0 || x >= innerWidth) return false;"
           " const at = document.elementFromPoint(x, y); return at === e || e.contains(at); })()";
}

// Settings at the window's first size: a coding engine chosen is said unsaved beside Save, on
// screen, however the choice reached the field (a pop-up's choice may come without an event);
// the rows of the other Where stay hidden; the header's "Saved." goes once a field changes.
TEST(WordsPage, SettingsSaysWhatIsNotSavedBesideSave) {
    Program program;
    program.run_with([&](platform::shell::Shell& shell, const std::shared_ptr<AppState>&) {
        Page page{shell, program.failures};
        if (!page.check(wait_page(shell, "window.__mivoPage"), "page loaded")) return;
        page.show("settings");
        page.check(page.value("[innerWidth, innerHeight]") == json({1120, 760}), "the first size: " +
                                                                               page.value("[innerWidth, innerHeight]").dump());
        page.check(page.value(seen("ollama")) == json(false), "the Ollama URL row hidden on the gateway road");
        struct Case {
            const char* engine;
            bool with_event;
        };
        for (const Case& c : {Case{"claude-code", true}, Case{"quarle", false}, Case{"codex", false}}) {
            const std::string name = std::string(c.engine) + (c.with_event ? " (change event)" : " (no event)");
            if (c.with_event) page.type("engine", c.engine);
            else page.run(std::string("document.getElementById('engine').value = '") + c.engine + "'");
            page.shows("settings-unsaved", "Not saved: coding engine.");
            page.check(wait_page(shell, seen("settings-unsaved")), "seen beside Save: " + name);
            page.click("save-model");
            page.shows("status", "Saved.");
            page.shows("settings-unsaved", "");
        }
        page.type("provider", "google");
        page.shows("settings-unsaved", "Not saved: provider.");
        page.shows("status", "");
        page.type("road", "ollama");
        page.check(wait_page(shell, seen("ollama") + " && !" + seen("gateway") + " && !" + seen("provider")),
                   "the local road shows its own row only");
    });
}

// A Gateway URL runs cannot use is the person's setting: said beside the field when saved,
// and a run ends naming the field and what it takes; an empty one is said as empty.
TEST(WordsPage, AGatewayURLRunsCannotUseIsSaidAsASetting) {
    Program program;
    program.run_with([&](platform::shell::Shell& shell, const std::shared_ptr<AppState>&) {
        Page page{shell, program.failures};
        if (!page.check(wait_page(shell, "window.__mivoPage"), "page loaded")) return;
        page.show("settings");
        page.type("access", "tok-words");
        page.type("refresh", "ref-words");
        page.click("set-tokens");
        page.shows("account", "Signed in");
        const std::string refused = "Runs will not use this Gateway URL: your access token goes only to an https address, or "
                                    "to plain http on this machine (localhost, 127.0.0.1 or ::1). Enter such an address and save.";
        struct Case {
            std::string gateway, note, failure;
        };
        auto plain = [](const std::string& url) {
            return "Provider error: the Gateway URL in Settings (Where: Model gateway) is " + url +
                   ": your access token goes only to an https address, or to plain http on this machine (localhost, "
                   "127.0.0.1 or ::1), so it is not sent there. This is a setting to change, not a fault in Mivo: enter "
                   "such an address and save";
        };
        const Case cases[] = {
            {"", "",
             "Provider error: the Gateway URL in Settings (Where: Model gateway) is empty, so there is no model gateway to "
             "ask. Enter your gateway's address there and save, or choose Local Ollama under Where"},
            {"http://10.1.2.3:8080", refused, plain("http://10.1.2.3:8080")},
            {"http://gateway.example/agent/v1/proxy", refused, plain("http://gateway.example/agent/v1/proxy")},
            {"https://gateway.example", "", ""},
            {"http://127.0.0.1:9", "", ""},
        };
        int runs = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.gateway);
            page.show("settings");
            page.type("gateway", c.gateway);
            page.click("save-model");
            page.shows("settings-gateway-note", c.note);
            if (c.failure.empty()) continue;
            page.show("chat");  // a chat: no project folder is chosen here
            page.run("document.getElementById('mode').value = 'chat'; document.getElementById('prompt').value = 'run " +
                     std::to_string(++runs) +
                     "'; document.getElementById('composer').requestSubmit()");
            page.check(wait_page(shell, "[...document.querySelectorAll('#log .msg')].some((m) => m.textContent === " +
                                            json("Failed: " + c.failure).dump() + ")"),
                       c.gateway + ": " + page.text("log"));
            page.check(wait_page(shell, "!document.getElementById('send').disabled"), "run ended");
        }
    });
}

// What the page says follows what is on screen now: the Gateway URL's warning follows the
// typing before Save, a deleted skill's tried prompt goes with it, and a "/name" that names no
// command or skill is said to have gone to the model as typed.
TEST(WordsPage, WhatIsSaidFollowsWhatIsThereNow) {
    Program program;
    program.run_with([&](platform::shell::Shell& shell, const std::shared_ptr<AppState>&) {
        Page page{shell, program.failures};
        if (!page.check(wait_page(shell, "window.__mivoPage"), "page loaded")) return;
        page.show("settings");
        page.type("gateway", "http://10.1.2.3:8080");
        page.shows_start("settings-gateway-note", "Runs will not use this Gateway URL");
        page.type("gateway", "https://gateway.example");
        page.shows("settings-gateway-note", "");

        page.show("instructions");
        page.run("document.getElementById('ins-name').value = 'demo'");
        page.click("ins-new-skill");
        page.shows("status", "Skill created.");
        page.click("ins-try");
        page.check(wait_page(shell, "document.getElementById('ins-prompt').textContent !== ''"), "the tried prompt shown");
        page.click("ins-delete");
        page.check(wait_page(shell, "document.querySelector('#dialog h2')?.textContent === 'Delete the skill demo?'"),
                   "asked: " + page.value("document.getElementById('dialog')?.textContent ?? null").dump());
        page.click("dialog-ok");
        page.shows("status", "Deleted demo.");
        page.shows("ins-prompt", "");

        page.show("chat");
        page.run("document.getElementById('mode').value = 'chat'; document.getElementById('prompt').value = '/nosuchcmd foo';"
                 " document.getElementById('composer').requestSubmit()");
        page.check(wait_page(shell, "[...document.querySelectorAll('#log .msg')].some((m) => m.textContent === "
                                    "'There is no slash command or skill named /nosuchcmd, so the message went to the model as typed.')"),
                   "the unknown command said: " + page.text("log"));
    });
}

// Each view says a failure as what it means and what to do, and drops what no longer holds:
// a local model server that does not answer, an update server on plain http, the feature
// flags, the reset command's folder, an invalid search pattern, a removed marketplace, a page
// that cannot be reached, and the engine programs' state.
TEST(WordsPage, TheViewsSayWhatHappenedInWords) {
    Program program;
    const auto folder = program.home.path() / "project";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "notes.txt") << "a needle here\n";
    program.run_with([&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        Page page{shell, program.failures};
        if (!page.check(wait_page(shell, "window.__mivoPage"), "page loaded")) return;

        // No local model server: said, with how to start or install one.
        page.show("models");
        page.type("models-base", "http://127.0.0.1:9");
        const std::string none = "No local model server answers at http://127.0.0.1:9. ";
        page.click("models-list");
        page.shows_start("models-local-out", none);
        page.check(page.text("models-local-out").find("ollama serve") != std::string::npos,
                   "how to start one: " + page.text("models-local-out"));
        page.type("models-model", "llama3.2");
        page.click("models-generate");
        page.shows_start("models-stream-out", none);

        // Updates: the server on plain http, and the flags in words.
        page.show("updates");
        page.type("updates-api", "http://127.0.0.1:9");
        page.click("updates-check");
        page.shows("updates-out", "In-app updates are not set up in this build: the update server http://127.0.0.1:9 is "
                                  "plain http, and updates are taken over https only");
        page.click("flags-refresh");
        // Nothing listens there: that is what is said (in the network library's words, which vary).
        const std::string flags_start = "Agent terminal: on\nCheckpoints: on\nContext meter: on\nPrompt caching: on\n"
                                        "Vask rollout (the service's own flag; runs use the engine chosen in Settings): off\n"
                                        "The agent service could not be reached: ";
        const std::string flags_end = ", and it has never sent flags: these are Mivo's defaults.";
        page.check(wait_page(shell, "(document.getElementById('flags-out')?.textContent ?? '').startsWith(" +
                                        json(flags_start).dump() + ") && document.getElementById('flags-out').textContent.endsWith(" +
                                        json(flags_end).dump() + ")"),
                   "flags-out: " + page.text("flags-out"));

        // Engine programs: the state line and the button follow the engine chosen in the list,
        // and another engine's install is not said under it.
        const auto codex = program.data / "com.mivo.agent/engines/codex/codex-app-server";
        std::filesystem::create_directories(codex.parent_path());
        std::ofstream(codex) << "#!/bin/sh\n";
        const std::string version(engine_install::pinned_version(agent_host::EngineKind::Codex));
        std::ofstream(codex.string() + ".version") << version << "\n";
        app->host->set_engine_binary(agent_host::EngineKind::Codex, codex);
        page.show("settings");
        page.show("updates");
        page.shows("engine-state", "Claude Agent isn't installed.");
        page.shows_start("engine-install", "Install Claude Agent ");
        app->host->emit("engine-install://progress", {{"engine", "codex"}, {"phase", "done"}, {"binary", codex.string()}});
        page.run("window.__mivoPage.show('updates')");  // a round trip after the event
        page.check(page.text("engine-out") == json("").dump(), "another engine's install said: " + page.text("engine-out"));
        page.type("engine-kind", "codex");
        page.shows("engine-state", "Codex " + version + " is installed at " + codex.string() + ".");
        page.shows("engine-install", "Reinstall Codex " + version);

        // The reset command names the cache folder in use (XDG_CACHE_HOME here).
        const std::string marker = (program.cache / "com.mivo.agent").string();
        page.show("troubleshooting");
        page.shows("reset-command", "mkdir -p " + marker + " && touch " + marker + "/reset-app-data");

        // An invalid pattern clears the results of the search before.
        page.type("folder", folder.string());
        page.shows("status", "Opened " + folder.string() + ".");
        page.show("search");
        page.type("search-query", "needle");
        page.click("search-run");
        page.shows("search-summary", "1 match in 1 file");
        page.run("document.getElementById('search-regex').checked = true");
        page.type("search-query", "(needle");
        page.click("search-run");
        page.check(wait_page(shell, "document.getElementById('search-results').childElementCount === 0"),
                   "the results before stay: " + page.text("search-results"));
        page.check(page.text("search-summary") != json("").dump(), "the pattern's fault said beside the results");

        // A removed marketplace takes its heading and plugins with it; its "Removed." stays with
        // the view.
        page.show("plugins");
        page.type("plugins-new", "words-market");
        page.click("plugins-create");
        page.shows("plugins-listing-name", "words-market");
        page.run("document.querySelector('#plugins-sources [data-source] button:last-of-type').click()");
        page.shows("dialog-ok", "Remove");
        page.click("dialog-ok");
        page.shows("status", "Removed.");
        page.shows("plugins-listing-name", "Plugins");
        page.show("updates");
        page.shows("status", "");

        // A page that cannot be reached is said above the (blank) page.
        page.show("browser");
        const std::string nobody = fmt::format("http://127.0.0.1:{}/", mivo_testing::unused_loopback_port());
        page.type("browser-address", nobody);
        page.run("document.getElementById('browser-bar').requestSubmit()");
        page.shows_start("browser-failed", nobody + " could not be opened: ");
    });
}

}  // namespace
}  // namespace desktop
