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

#include "agent_core/engine/session.hpp"
#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "desktop/engine_install.hpp"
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
    void run_with(std::function<void(platform::shell::Shell&, const std::shared_ptr<AppState>&)> drive) {
        std::thread driver;
        options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
            driver = std::thread([&shell, app, &drive] {
                drive(shell, app);
                shell.post([&shell] { shell.exit(0); });
            });
        };
        char arg0[] = "mivo-desktop";
        char* argv[] = {arg0, nullptr};
        const int status = desktop::run(1, argv, std::move(options));
        if (driver.joinable()) driver.join();
        EXPECT_EQ(status, 0);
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
// does), and a view shown next starts without the line said in another.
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

        for (const char* view : {"models", "updates"}) {
            page.show("plugins");
            page.run("window.__mivoPage.store.set({ status: 'Removed.' })");
            page.show(view);
            page.shows("status", "");
        }
    });
}

}  // namespace
}  // namespace desktop
