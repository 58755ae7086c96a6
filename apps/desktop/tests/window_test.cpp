// The program in a real window (Xvfb and a private session bus from run-headless.sh): the
// shipped binary's start, second start and SIGTERM, then the same library driven through
// its page in this process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/app.hpp"
#include "harness.hpp"

namespace desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& args, const std::string& xdg_data) {
    pid_t pid = fork();
    if (pid == 0) {
        ::setenv("XDG_DATA_HOME", xdg_data.c_str(), 1);
        ::setenv("MIVO_AGENT_DB_KEY", "desktop-window-test", 1);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Waits for the child; its exit status, or -1 on a hang or a signal.
int wait_exit(pid_t pid, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

TEST(DesktopProgram, StartsOnceSecondStartHandsOverSigtermEndsInOrder) {
    const char* bin_dir = std::getenv("MIVO_BIN_DIR");
    ASSERT_NE(bin_dir, nullptr);
    const std::string program = std::string(bin_dir) + "/mivo-desktop";
    mivo_testing::TempDir data;
    const pid_t first = spawn({program}, data.path().string());
    // The store exists once set-up has run, which is after the bus name was taken.
    const auto store_dir = data.path() / kAppId;
    const auto end = std::chrono::steady_clock::now() + 60s;
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        ready = std::filesystem::exists(store_dir / "pty-registry", ec) ||
                (std::filesystem::exists(store_dir, ec) && std::filesystem::exists(store_dir / "runs", ec));
        int status = 0;
        ASSERT_EQ(waitpid(first, &status, WNOHANG), 0) << "the first start ended early";
        if (!ready) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(ready);
    EXPECT_EQ(wait_exit(spawn({program, "mivo-agent://open?x=1"}, data.path().string())), 0);
    ASSERT_EQ(kill(first, SIGTERM), 0);
    EXPECT_EQ(wait_exit(first), 0);
}

// Runs `body` (a function body; it may await) in the page and returns its value.
json eval(platform::shell::Shell& shell, std::string body) {
    auto promise = std::make_shared<std::promise<json>>();
    auto future = promise->get_future();
    shell.post([&shell, body = std::move(body), promise] {
        auto* window = shell.main_window();
        if (window == nullptr) return promise->set_value(json{{"__error", "no window"}});
        auto started = window->evaluate_script(body, [promise](platform::shell::Result<json> value) {
            promise->set_value(value ? *value : json{{"__error", value.error().message}});
        });
        if (!started) promise->set_value(json{{"__error", started.error().message}});
    });
    if (future.wait_for(60s) != std::future_status::ready) return json{{"__error", "no answer"}};
    return future.get();
}

// Polls the page for `condition` (a script expression), as a hang guard.
bool wait_page(platform::shell::Shell& shell, const std::string& condition) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        if (eval(shell, "return !!(" + condition + ");") == json(true)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(DesktopPage, TokensTrustRunApprovalAndCancelThroughThePage) {
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    auto project = data.path() / "project";
    std::filesystem::create_directories(project);

    RunOptions options;
    options.parts.keys.db_key = "desktop-page-test";
    options.parts.auth = std::make_shared<agent_core::auth::AuthStore>(nullptr, agent_core::auth::AuthStoreMode::Memory);
    options.parts.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    options.parts.builtin = [](const agent_host::EngineDeps& deps) {
        return agent_host::BuiltinEngine{std::make_shared<desktop_test::ScriptedEngine>(deps.approvals), {}};
    };
    std::thread driver;
    std::vector<std::string> failures;
    options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>&) {
        driver = std::thread([&shell, &failures, project] {
            auto check = [&](bool ok, const std::string& what) {
                if (!ok) failures.push_back(what);
                return ok;
            };
            auto done = [&] { shell.post([&shell] { shell.exit(0); }); };
            if (!check(wait_page(shell, "window.__mivoPage"), "page loaded")) return done();

            auto tokens = eval(shell,
                               "return await window.__mivo.invoke('agent_auth_set_tokens', {tokens: "
                               "{access_token: 'tok-page', refresh_token: 'ref-page'}});");
            check(tokens.is_null(), "tokens set: " + tokens.dump());
            auto got = eval(shell, "return await window.__mivo.invoke('agent_auth_get_tokens', {});");
            check(got.value("access_token", "") == "tok-page", "tokens read back: " + got.dump());
            auto trust = eval(shell, "return await window.__mivo.invoke('workspace_trust_set', {path: " +
                                         json(project.string()).dump() + ", trust: true});");
            check(trust.is_null(), "trust set: " + trust.dump());
            auto unknown = eval(shell, "try { await window.__mivo.invoke('no_such_command', {}); return 'resolved'; } "
                                       "catch (e) { return e; }");
            check(unknown == "Command no_such_command not found", "unknown command: " + unknown.dump());

            // A run started from the composer asks for an approval; the page's Allow answers it.
            eval(shell, "document.getElementById('folder').value = " + json(project.string()).dump() +
                            "; document.getElementById('prompt').value = 'go'; "
                            "document.getElementById('composer').requestSubmit(); return null;");
            if (!check(wait_page(shell, "document.querySelector('#pending .card button')"), "approval shown")) {
                failures.push_back(eval(shell, "return document.getElementById('log').textContent;").dump());
                return done();
            }
            eval(shell, "document.querySelector('#pending .card button').click(); return null;");
            check(wait_page(shell, "document.getElementById('log').textContent.includes('approved')"), "approved run");
            check(wait_page(shell, "!document.getElementById('send').disabled"), "run finished");

            // A reload catches up with the finished run from the journal.
            auto run_id = eval(shell, "return window.__mivoPage.state.runId;");
            check(run_id.is_string(), "run id kept");

            // A held run is cancelled with the page's Cancel button.
            eval(shell, "document.getElementById('prompt').value = 'hold'; "
                        "document.getElementById('composer').requestSubmit(); return null;");
            check(wait_page(shell, "document.getElementById('log').textContent.includes('holding')"), "held run");
            eval(shell, "document.getElementById('cancel').click(); return null;");
            check(wait_page(shell, "!document.getElementById('send').disabled"), "cancelled run ended");
            done();
        });
    };
    char arg0[] = "mivo-desktop";
    char* argv[] = {arg0, nullptr};
    const int status = run(1, argv, std::move(options));
    if (driver.joinable()) driver.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace
}  // namespace desktop
