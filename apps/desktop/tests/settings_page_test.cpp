// Settings and the project folder on the real page (Xvfb): a coding engine picked in Settings
// is never left unsaved without a word, download sizes are said in megabytes, the header stays
// true while a folder opens, and conversations are listed and continued per folder.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_core/auth/auth_store.hpp"
#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "page_harness.hpp"

namespace desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace page_test;

// The program on a fresh data folder (so a fresh page storage), signed out, with the built-in
// engine: a run ends at once, refused for want of a sign-in.
struct Program {
    mivo_testing::TempDir data;
    RunOptions options;
    std::vector<std::string> failures;

    Program() {
        ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
        options.parts.keys.db_key = "desktop-settings-page-test";
        options.parts.auth = std::make_shared<agent_core::auth::AuthStore>(nullptr, agent_core::auth::AuthStoreMode::Memory);
        options.parts.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        options.parts.builtin = builtin_engine;
    }
    bool check(bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
        return ok;
    }
    // Runs the window with `drive` on a thread of its own; the window ends after it.
    void run_with(const Drive& drive) {
        EXPECT_EQ(run_window(std::move(options), drive), 0);
        EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    }
};

std::string text_of(platform::shell::Shell& shell, const std::string& id) {
    return eval(shell, "return document.getElementById('" + id + "')?.textContent;").dump();
}

// An engine picked in Settings: Save stays in view in a short window, "Not saved" is said
// beside it, and leaving Settings says the change is not in use, with Save and Discard that
// work from any view. Install and update downloads are said in megabytes.
TEST(SettingsPage, AnEngineChoiceIsNeverLostWithoutAWord) {
    Program program;
    program.run_with([&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        auto check = [&](bool ok, const std::string& what) { return program.check(ok, what); };
        if (!check(wait_page(shell, "window.__mivoPage"), "page loaded")) return;
        const std::string pick = "window.__mivoPage.show('settings'); const e = document.getElementById('engine');"
                                 " e.value = 'claude-code'; e.dispatchEvent(new Event('change', {bubbles: true})); return null;";
        const std::string notice = "!document.getElementById('unsaved-notice').hidden";
        const std::string engine = "window.__mivoPage.store.state.model.engine";

        eval(shell, pick);
        check(wait_page(shell, "document.getElementById('settings-unsaved').textContent === 'Not saved: coding engine.'"),
              "unsaved said beside Save: " + text_of(shell, "settings-unsaved"));
        // A short window, scrolled to the top: Save is still on screen.
        check(eval(shell, "const v = document.getElementById('view-settings'); v.style.maxHeight = '160px'; v.scrollTop = 0;"
                          " const view = v.getBoundingClientRect(), save = document.getElementById('save-model')"
                          ".getBoundingClientRect(); const inView = save.top >= view.top && save.bottom <= view.bottom + 1;"
                          " v.style.maxHeight = ''; return inView;") == json(true),
              "Save in view");

        // Leaving Settings: said over the view left for, until discarded.
        eval(shell, "document.getElementById('nav-chat').click(); return null;");
        check(wait_page(shell, notice), "leaving with a change is said");
        check(text_of(shell, "unsaved-notice-text") ==
                  json("Your changes in Settings are not saved (coding engine): runs use the saved settings until you save them.")
                      .dump(),
              "notice text: " + text_of(shell, "unsaved-notice-text"));
        check(eval(shell, "return " + engine + ";") == json("quarle"), "an unsaved choice is not in use");
        eval(shell, "document.getElementById('unsaved-discard').click(); return null;");
        check(wait_page(shell, "document.getElementById('unsaved-notice').hidden && "
                               "document.getElementById('engine').value === 'quarle'"),
              "discarded: the form shows the saved engine again");
        eval(shell, "window.__mivoPage.show('settings'); window.__mivoPage.show('chat'); return null;");
        check(eval(shell, "return document.getElementById('unsaved-notice').hidden;") == json(true),
              "nothing unsaved, nothing said");

        // Picked again and saved from the notice: in use and kept.
        eval(shell, pick);
        eval(shell, "window.__mivoPage.show('files'); return null;");
        check(wait_page(shell, notice), "said again");
        eval(shell, "document.getElementById('unsaved-save').click(); return null;");
        check(wait_page(shell, "document.getElementById('unsaved-notice').hidden && " + engine + " === 'claude-code'"),
              "saved from the notice");
        check(eval(shell, "return JSON.parse(localStorage.getItem('mivo.page')).model.engine;") == json("claude-code"),
              "the saved engine is kept");
        check(text_of(shell, "settings-unsaved") == json("").dump(), "nothing left unsaved");

        // Download sizes in megabytes, in Settings and in Updates.
        app->host->emit("engine-install://progress",
                        {{"engine", "claude-code"}, {"phase", "downloading"}, {"received", 7689944}, {"total", 104046180}});
        check(wait_page(shell, "document.getElementById('settings-engine-out').textContent === "
                               "'Downloading Claude Agent: 7.7 MB of 104.0 MB.'"),
              "install progress in MB: " + text_of(shell, "settings-engine-out"));
        app->host->emit("update://progress", {{"event", "progress"}, {"downloaded", 7689944}, {"total", nullptr}});
        check(wait_page(shell, "document.getElementById('updates-out').textContent === 'Downloaded 7.7 MB.'"),
              "update progress in MB: " + text_of(shell, "updates-out"));
    });
}

// A fresh page: the header is true once a folder is chosen and opened; each folder lists only
// its own conversations, and a request in another folder starts a conversation there; the
// first folder's come back with it, after a reload too, and a link to one of another folder
// says where it is.
TEST(SettingsPage, TheHeaderAndTheConversationsFollowTheOpenFolder) {
    Program program;
    const auto root = std::filesystem::canonical(program.data.path());
    const std::string first = (root / "first").string(), second = (root / "second").string();
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);
    std::ofstream(root / "first" / "notes.txt") << "notes\n";
    program.run_with([&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        auto check = [&](bool ok, const std::string& what) { return program.check(ok, what); };
        if (!check(wait_page(shell, "window.__mivoPage"), "page loaded")) return;
        auto choose = [&](const std::string& folder) {
            eval(shell, "const f = document.getElementById('folder'); f.value = " + json(folder).dump() +
                            "; f.dispatchEvent(new Event('change')); return null;");
        };
        const std::string convs = "window.__mivoPage.views.chat.conversations";
        const std::string titles = "[...document.querySelectorAll('#conversations li .conv-open')].map((b) => b.textContent)";
        auto listed = [&] { return eval(shell, "return " + titles + ";"); };
        auto ask = [&](const std::string& prompt) {
            eval(shell, "window.__mivoPage.show('chat'); window.__mivoPage.views.chat.startRun(" + json(prompt).dump() +
                            "); return null;");
            return wait_page(shell, "!document.getElementById('send').disabled");
        };

        choose(first);
        check(wait_page(shell, "[...document.querySelectorAll('#files-tree li')].some((li) => li.textContent === 'notes.txt')"),
              "the folder's files listed: " + text_of(shell, "status"));
        check(text_of(shell, "status") == json("Opened " + first + ".").dump(), "header after opening: " + text_of(shell, "status"));

        check(ask("a question in first"), "first run ended");
        const json mine = eval(shell, "return " + convs + ".active().id;");
        choose(second);
        check(wait_page(shell, "!" + titles + ".includes('a question in first')"), "the first folder's list left: " + listed().dump());
        check(ask("a question in second"), "second run ended");
        check(eval(shell, "return " + convs + ".active().id !== " + mine.dump() + ";") == json(true),
              "a new conversation in the second folder");
        check(eval(shell, "return " + convs + ".find(" + mine.dump() + ").entries.filter((e) => e.kind === 'user')"
                              ".map((e) => e.text);") == json({"a question in first"}),
              "the first folder's conversation did not go on");
        check(listed() == json({"a question in second"}), "the second folder's list: " + listed().dump());

        choose(first);
        check(wait_page(shell, titles + ".join() === 'a question in first' && " + convs + ".active().id === " + mine.dump()),
              "the first folder's conversation back: " + listed().dump());

        // Kept over a reload, each with its folder; a link to another folder's says where it is.
        eval(shell, "window.__beforeReload = true; return null;");
        shell.post([&shell] { shell.main_window()->reload(); });
        check(wait_page(shell, "window.__mivoPage && !window.__beforeReload"), "reloaded");
        check(wait_page(shell, titles + ".join() === 'a question in first'"), "listed after a reload: " + listed().dump());
        const json other = eval(shell, "return " + convs + ".conversations().find((c) => c.folder === " + json(second).dump() +
                                           ")?.id ?? null;");
        if (check(other.is_string(), "the second folder's conversation kept")) {
            app->host->emit("deep-link://new-url", json::array({"mivo-agent://conversation/" + other.get<std::string>()}));
            check(wait_page(shell, "document.getElementById('status').textContent === " +
                                       json("That conversation belongs to " + second +
                                            ": choose that folder to see and continue it.")
                                           .dump()),
                  "a link to another folder's conversation: " + text_of(shell, "status"));
            check(eval(shell, "return " + convs + ".active().id;") == mine, "the shown conversation stays");
        }
    });
}

}  // namespace
}  // namespace desktop
