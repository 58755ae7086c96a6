// The program in a real window (Xvfb and a private session bus from run-headless.sh): the
// shipped binary's start, second start and SIGTERM, then the same library driven through
// its page in this process.
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "agent_core/quarle_adapter/quarle_adapter.hpp"
#include "agent_host/workspace/workspace.hpp"
#include "agent_store/db.hpp"
#include "agent_store/tables.hpp"
#include "agent_tools/ask_user.hpp"
#include "agent_tools/browser.hpp"
#include "agent_tools/fs/write.hpp"
#include "agent_tools/process_host.hpp"
#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "harness.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/archive_host.hpp"
#include "mivo_testing/git_repo.hpp"
#include "mivo_testing/page_server.hpp"
#include "mivo_testing/private_network.hpp"
#include "mivo_testing/program_copy.hpp"
#include "mivo_testing/tar_gz.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/http/server.hpp"
#include "platform/shell/child_view.hpp"
#include "platform/shell/window_ops.hpp"
#include "page_harness.hpp"

namespace desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace page_test;

// Starts a program with a data folder of the caller's choice and a fixed store key. Starts that
// share the session bus meet each other there, whatever their data folders are. The caller owns
// the returned pid and has to reap it, which wait_exit does.
pid_t spawn(const std::vector<std::string>& args, const std::string& xdg_data) {
    pid_t pid = fork();
    if (pid == 0) {
        ::setenv("XDG_DATA_HOME", xdg_data.c_str(), 1);
        ::setenv("MIVO_AGENT_DB_KEY", "desktop-window-test", 1);
        // execv wants writable char pointers with a null at the end. The pointers lead into
        // `args`, which the child has as its own copy after the fork, so they stay valid until the
        // new program replaces it.
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // No PATH lookup happens here, so the first argument has to be a path. The call returns
        // only if it failed.
        execv(argv[0], argv.data());
        // _exit and not exit: the child is a copy of the test program and must not run its exit
        // handlers or flush its buffered output a second time. The code 127 then shows up in
        // wait_exit as a start that did not happen.
        _exit(127);
    }
    return pid;
}

// Waits for the child; its exit status, or -1 on a hang or a signal.
int wait_exit(pid_t pid, std::chrono::seconds limit = 60s) {
    // The steady clock keeps the limit right when the wall clock is changed during a test.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        // With WNOHANG the call gives 0 while the child runs, so the loop can keep its limit.
        // WEXITSTATUS has a meaning only after a normal exit, hence the -1 for a child ended by a
        // signal.
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(20ms);
    }
    // SIGKILL cannot be caught, so the blocking wait that follows ends soon, and it keeps the dead
    // child from staying behind as a zombie.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// Every process below `root`, found through the parent ids in /proc.
std::vector<pid_t> descendants(pid_t root) {
    // All parent links are read once, and the tree is then built from this list. A process that
    // starts or ends during the walk therefore cannot change the links halfway.
    std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only the entries of /proc that begin with a digit are processes. The cast matters
        // because isdigit is undefined for negative char values.
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        // The process may be gone between the listing and this open. The line then stays empty, no
        // parenthesis is found in it, and the entry is skipped.
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The second field is the program's name in parentheses, and that name may hold spaces and
        // parentheses itself. Searching from the end finds the real close: in "42 (a) b) S 7" the
        // text two places after the last parenthesis is "S 7", the state and the parent.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        if (rest >> state >> parent) parents.emplace_back(std::stoi(name), parent);
    }
    // The list is both the result and the queue. With 10 the parent of 11 and 11 the parent of 12
    // it grows from {10} to {10, 11} to {10, 11, 12}. The walk goes by index because push_back may
    // move the elements.
    std::vector<pid_t> found{root};
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (const auto& [pid, parent] : parents) {
            if (parent == found[i]) found.push_back(pid);
        }
    }
    // The root was only the seed of the search and is not its own descendant.
    found.erase(found.begin());
    return found;
}

// Follows the shipped binary through a whole life: a first start that stays, a second one on the
// same session bus that hands its link over and ends, and a SIGTERM that has to lead to an orderly
// end with exit code 0. Opening the store from this process afterwards shows that nothing holds it
// any more.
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
        // Either sign will do: the pty-registry entry, or the store folder with its runs folder.
        // The error_code overloads answer false for a path that is not there yet where the others
        // might throw.
        ready = std::filesystem::exists(store_dir / "pty-registry", ec) ||
                (std::filesystem::exists(store_dir, ec) && std::filesystem::exists(store_dir / "runs", ec));
        int status = 0;
        // Zero means the child still runs. If it has ended, the test stops here at once and does
        // not wait out the minute for files that will not come.
        ASSERT_EQ(waitpid(first, &status, WNOHANG), 0) << "the first start ended early";
        if (!ready) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(ready);
    // The store's key was read at start and is in no child's environment (WebKit's web,
    // network and sandbox processes are children by now: the page is showing).
    std::size_t read = 0;
    // Children appear some time after the store does, so the scan is repeated until at least one
    // environment could be read.
    for (const auto end_wait = std::chrono::steady_clock::now() + 60s; read == 0 && std::chrono::steady_clock::now() < end_wait;) {
        for (pid_t child : descendants(first)) {
            // This file holds the environment a process was given when it was executed, as
            // NAME=value entries parted by zero bytes, hence the binary mode and the search for
            // the name with its equals sign.
            std::ifstream environ(fmt::format("/proc/{}/environ", child), std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
            // An empty text means that the file could not be read or that the process is ending.
            // It proves nothing about the key and is not counted.
            if (text.empty()) continue;
            ++read;
            EXPECT_EQ(text.find("MIVO_AGENT_DB_KEY="), std::string::npos) << "in the environment of " << child;
        }
        if (read == 0) std::this_thread::sleep_for(20ms);
    }
    // Without this the check inside the loop could pass by never having run.
    EXPECT_GT(read, 0u);
    // Same data folder and same bus as the first start. Exit code 0 while the first one is still
    // running is what handing over looks like from outside; a second full program would stay until
    // the limit and give -1.
    EXPECT_EQ(wait_exit(spawn({program, "mivo-agent://open?x=1"}, data.path().string())), 0);
    ASSERT_EQ(kill(first, SIGTERM), 0);
    // A process that SIGTERM simply killed would come back as -1, so 0 shows that the signal was
    // turned into a normal shutdown.
    EXPECT_EQ(wait_exit(first), 0);
    // Ended in order: the store was closed and its lock let go.
    agent_store::KeyConfig keys;
    // Has to be the key that spawn puts in the child's environment, or the store could not be
    // opened whatever state it was left in.
    keys.db_key = "desktop-window-test";
    auto reopened = agent_store::Store::open_or_create((store_dir / "mivo-agent.db").string(), keys, {});
    EXPECT_TRUE(reopened.has_value()) << (reopened ? "" : reopened.error().display());
}

// This process's descendants whose name (as /proc keeps it, cut to 15 characters) is `name`.
std::vector<pid_t> descendants_named(std::string_view name) {
    // Builds the whole parent-to-children map first and then walks down from this process. Names
    // are kept beside it and compared as the walk reaches each child.
    std::map<pid_t, std::vector<pid_t>> children;
    std::map<pid_t, std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string dir = entry.path().filename().string();
        // Keeps the entries whose name is digits throughout, which also makes the stoi below well
        // defined.
        if (dir.empty() || dir.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The name lies between the first opening and the last closing parenthesis, so parentheses
        // inside it do no harm.
        const auto open = stat.find('('), close = stat.rfind(')');
        // Demands at least one character of the state field after ") ", so the substr that starts
        // two places on cannot begin past the end. A process that vanished gives an empty text and
        // fails the first test.
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        const pid_t pid = std::stoi(dir);
        children[parent].push_back(pid);
        names[pid] = stat.substr(open + 1, close - open - 1);
    }
    std::vector<pid_t> found, todo{getpid()};
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        // Every child is queued whether or not its name fits, so a match below a helper or
        // launcher process is found too. Indexing the map with a process that has no children just
        // gives an empty list.
        for (pid_t child : children[pid]) {
            if (names[child] == name) found.push_back(child);
            todo.push_back(child);
        }
    }
    return found;
}

// Ends the page's web process the way a crash would.
bool kill_web_process() {
    // /proc keeps 15 characters of a name, so the 16 of WebKitWebProcess lose their last letter
    // here. Writing the name in full would match nothing.
    const auto pids = descendants_named("WebKitWebProces");
    for (pid_t pid : pids) kill(pid, SIGKILL);
    // False when there was nothing to kill, so a caller does not go on to wait for a reload that
    // nothing has caused.
    return !pids.empty();
}

// A loopback page that tries to reach the program's commands from a frame of its own origin
// and reports what it got to its parent.
constexpr const char* kForeignPage = R"(<!doctype html><script>
(async () => {
  const results = [];
  const attempt = async (name, fn) => {
    try { results.push(name + ':resolved:' + JSON.stringify(await fn())); }
    catch (e) { results.push(name + ':rejected'); }
  };
  const h = window.webkit && window.webkit.messageHandlers;
  await attempt('direct', () => h.mivo.postMessage(JSON.stringify({c: 'agent_auth_get_tokens', a: {}})));
  await attempt('bridge', () => window.__mivo.invoke('agent_auth_get_tokens', {}));
  await attempt('top', () => window.top.__mivo.invoke('agent_auth_get_tokens', {}));
  parent.postMessage({results}, '*');
})();
</script>)";

// The page drives the real built-in engine against a fake model gateway on loopback: sign-in
// and trust from the page, a run whose model writes a file (approved on the page), a question
// answered on the page after a reload caught up with it from the journal, a cancel, a
// loopback frame that gets no answer, and a second start that brings the window back.
TEST(DesktopPage, ARunThroughThePageAgainstTheGateway) {
    // The program finds its data folder through XDG_DATA_HOME, so the variable has to be set
    // before run() is called. The folder is the first local made and so the last one removed,
    // after the program and both servers are gone.
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    auto project = data.path() / "project";
    std::filesystem::create_directories(project);
    // A marketplace folder with one plugin (a rule), installed and removed on the Plugins page.
    ::setenv("MIVO_HOME", (data.path() / "home").c_str(), 1);
    // The marketplace file names the plugin "tools" with a source relative to the folder. Its rule
    // style.md is expected after the install as rules/tools-style.md, the plugin's name put before
    // the file's.
    data.write("team/.claude-plugin/marketplace.json", R"({"name":"Team","plugins":[{"name":"tools","source":"./tools"}]})");
    data.write("team/tools/rules/style.md", "Be brief.");
    const auto team = data.path() / "team";
    const auto installed_rule = data.path() / "home/rules/tools-style.md";

    // The gateway hands out its replies in the order they are pushed, one for each request.
    // Counted from 0: the write call, "All done.", the question, "Noted." and the stalled reply.
    // The request counts checked below (2, 4 and 5) follow from this list, so a step that asks the
    // model once more shifts everything after it.
    mivo_testing::FakeModelServer gateway;
    gateway.push(tool_call("call_w", "write_file", {{"path", "out.txt"}, {"content", "hello from the model\n"}}));
    gateway.push(turn({{"content", "All done."}}, "stop"));
    json question = {{"header", "Colour"},
                     {"question", "Which colour?"},
                     {"options", json::array({json{{"label", "Blue"}}, json{{"label", "Green"}}})},
                     {"multiSelect", false}};
    gateway.push(tool_call("call_q", "ask_user", {{"questions", json::array({question})}}));
    gateway.push(turn({{"content", "Noted."}}, "stop"));
    mivo_testing::ScriptedReply stall;
    stall.ending = mivo_testing::ScriptedReply::Ending::Stall;
    gateway.push(std::move(stall));  // the second run's model never answers: it is cancelled
    // A second server on another port, and so of another origin than both the gateway and the
    // program's own page. It plays the foreign page in the frame.
    mivo_testing::FakeModelServer pages;
    pages.push(mivo_testing::ScriptedReply::text(200, kForeignPage, {{"Content-Type", "text/html"}}));

    RunOptions options = page_options(gateway.base_url(), {std::make_shared<agent_tools::fs::WriteFileTool>(),
                                                           std::make_shared<agent_tools::AskUserTool>()});
    // Both outside engines are given real start functions although neither program is installed
    // here, because the refusal those engines give is what two of the later runs check.
    options.parts.claude_agent = desktop::claude_agent_engine;
    options.parts.codex = [](const agent_host::ExternalEngineDeps& deps) { return desktop::codex_engine(deps, false); };
    std::thread driver;
    // Filled by the driver thread and read by this one only after the join, so it needs no lock.
    std::vector<std::string> failures;
    // run() holds this thread for the window, and the script below spends its time waiting for the
    // page. It therefore gets a thread of its own, and this callback returns at once so the page
    // can go on loading.
    options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        // The shell is taken by reference because it lives as long as run() does, which ends only
        // after the script has posted its exit. The app is a shared pointer and is copied.
        driver = std::thread([&shell, &failures, &gateway, &pages, app, project, team, installed_rule] {
            // Notes a failed step and passes the result on, so a step can also guard the ones that
            // depend on it while independent ones still run.
            auto check = [&](bool ok, const std::string& what) {
                if (!ok) failures.push_back(what);
                return ok;
            };
            // The exit has to happen on the window's thread, so it is posted there. Each way out
            // of the script must post it, or run() would not return and the test would hang.
            auto done = [&] { shell.post([&shell] { shell.exit(0); }); };
            auto log = [&] { return eval(shell, "return document.getElementById('log').textContent;").dump(); };
            // Without the page no later step can work, so the script ends here and does not run
            // into every wait limit in turn.
            if (!check(wait_page(shell, "window.__mivoPage"), "page loaded")) return done();

            // Sign in from the side panel; the tokens are never shown back.
            eval(shell, "document.getElementById('access').value = 'tok-page'; "
                        "document.getElementById('refresh').value = 'ref-page'; "
                        "document.getElementById('set-tokens').click(); return null;");
            check(wait_page(shell, "document.getElementById('account').textContent === 'Signed in'"), "signed in");
            check(eval(shell, "return document.body.innerHTML.includes('tok-page');") == json(false), "token not shown");
            // Dumping the path as JSON gives a quoted and escaped literal that is also valid
            // JavaScript, so a folder name with a quote or a backslash in it cannot break the
            // script.
            eval(shell, "document.getElementById('folder').value = " + json(project.string()).dump() +
                            "; document.getElementById('trust').click(); return null;");
            check(wait_page(shell, "document.getElementById('status').textContent === 'Folder trusted.'"), "folder trusted");
            // A shell opened from the terminal view, its output on screen, re-attached, closed
            // (the host opens the folder itself where the program has no workspace_open yet).
            if (!app->host->workspace().open_workspace_path()) app->host->workspace().adopt(project);
            eval(shell, "document.getElementById('nav-terminal').click(); "
                        "document.getElementById('terminal-new').click(); return null;");
            const std::string terminal = "window.__mivoPage.views.terminal";
            if (check(wait_page(shell, terminal + ".shown()"),
                      "terminal opened: " + eval(shell, "return document.getElementById('status').textContent;").dump())) {
                // The shell has to work the sum out. The typed line, which the terminal echoes,
                // contains page-$((20+3)), and only the command's output contains page-23, so an
                // echo alone cannot satisfy the check. The doubled backslash reaches the page as a
                // newline escape and enters the line.
                eval(shell, "await window.__mivo.invoke('terminal_write', {terminalId: " + terminal +
                                ".shown(), data: 'echo page-$((20+3))\\n'}); return null;");
                check(wait_page(shell, terminal + ".screenText().includes('page-23')"), "shell output shown");
                // Choosing the shell in the list attaches to it again. The earlier output must
                // then be back on the screen although the shell has printed nothing new.
                eval(shell, "document.querySelector('#terminal-list li button').click(); return null;");
                check(wait_page(shell, terminal + ".screenText().includes('page-23')"), "scrollback replayed");
                // The button is found by its label, as each row has more than one.
                eval(shell, "[...document.querySelectorAll('#terminal-list li button')].find((b) => b.textContent === 'Close').click(); "
                            "return null;");
                check(wait_page(shell, "document.getElementById('terminal-list').children.length === 0"), "terminal closed");
            }
            eval(shell, "document.getElementById('nav-plugins').click(); "
                        "document.getElementById('plugins-folder').value = " + json(team.string()).dump() + "; "
                        "document.getElementById('plugins-add-folder').click(); return null;");
            // The plugin's slug is on the rows of both lists, so the listing and the installed
            // list can be asked for the same plugin. The steps inside depend on the listing and
            // are skipped without it.
            if (check(wait_page(shell, "document.querySelector('#plugins-listing [data-slug=\"tools\"] button')"),
                      "marketplace listed")) {
                eval(shell, "document.querySelector('#plugins-listing [data-slug=\"tools\"] button').click(); return null;");
                check(wait_page(shell, "document.querySelector('#plugins-installed [data-slug=\"tools\"] button')"),
                      "plugin installed");
                // The file on disk is checked beside the page's own word, here after the install
                // and again after the removal.
                check(std::filesystem::exists(installed_rule), "rule file written");
                eval(shell, "document.querySelector('#plugins-installed [data-slug=\"tools\"] button').click(); return null;");
                check(wait_page(shell, "!document.querySelector('#plugins-installed [data-slug=\"tools\"]')"),
                      "plugin uninstalled");
                check(!std::filesystem::exists(installed_rule), "rule file removed");
                check(wait_page(shell, "document.getElementById('plugins-org').textContent.includes('No organisation plugins.')"),
                      "organisation plugins listed");
                // The trusted project's hooks file, approved from the page.
                std::filesystem::create_directories(project / ".mivo");
                // The stream is a temporary and is closed at the end of this statement, so the
                // file is complete before the refresh below asks for it. The project was trusted
                // earlier, yet its hooks still need an approval of their own: the row goes from
                // needs_trust to active.
                std::ofstream(project / ".mivo/hooks.json")
                    << R"({"hooks":{"PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"true"}]}]}})";
                eval(shell, "document.getElementById('plugins-hooks-refresh').click(); return null;");
                const std::string row = "document.querySelector('#plugins-hooks [data-hooks-file]')";
                // The selector gives null until the row exists. The && stops there, so the wait
                // reads as not yet and does not fail on a property of null.
                if (check(wait_page(shell, row + " && " + row + ".textContent.includes('needs_trust')"), "hooks listed")) {
                    eval(shell, row + ".querySelector('button').click(); return null;");
                    check(wait_page(shell, row + ".textContent.includes('active')"), "hooks approved");
                }
                // A user MCP server, let run from the page.
                eval(shell, "await window.__mivo.invoke('mcp_server_save', {config: {name: 'docs', transport: 'stdio', "
                            "command: 'docs-server', scope: 'user'}}); "
                            "document.getElementById('plugins-mcp-refresh').click(); return null;");
                const std::string server = "document.querySelector('#plugins-mcp [data-mcp]')";
                // A saved server starts as untrusted and may run only after the button in its row
                // has been pressed; the row then reads allow_tools.
                if (check(wait_page(shell, server + " && " + server + ".textContent.includes('untrusted')"), "server listed")) {
                    eval(shell, server + ".querySelector('button').click(); return null;");
                    check(wait_page(shell, server + " && " + server + ".textContent.includes('allow_tools')"), "server allowed");
                }
            }
            eval(shell, "document.getElementById('nav-chat').click(); return null;");
            // The engine settings have to be saved before the first prompt is sent, as the run
            // below takes its gateway address and model from them.
            eval(shell, "document.getElementById('provider').value = 'openai'; "
                        "document.getElementById('model').value = 'gpt-4o'; "
                        "document.getElementById('gateway').value = " +
                            json(gateway.base_url() + "/agent/v1/proxy").dump() +
                            "; document.getElementById('save-model').click(); return null;");
            // The try and catch turn the rejected call into an ordinary return value. If the
            // command were answered after all, the word "resolved" would come back and fail the
            // comparison.
            auto unknown = eval(shell, "try { await window.__mivo.invoke('no_such_command', {}); return 'resolved'; } "
                                       "catch (e) { return e; }");
            check(unknown == "Command no_such_command not found", "unknown command: " + unknown.dump());

            // The model writes a file: the page's Allow lets it.
            eval(shell, "document.getElementById('prompt').value = 'make a file'; "
                        "document.getElementById('composer').requestSubmit(); return null;");
            // The run now waits for the user. If the card does not come, the model's next replies
            // would meet the wrong questions, so the script notes the page's log and ends.
            if (!check(wait_page(shell, "document.querySelector('#pending .card button')"), "approval shown")) {
                failures.push_back(log());
                return done();
            }
            // The first button on the card is the one that allows the call.
            eval(shell, "document.querySelector('#pending .card button').click(); return null;");
            check(wait_page(shell, "document.getElementById('log').textContent.includes('All done.')"), "run text: " + log());
            // The page turns its send button back on when a run is over, and this is the sign used
            // for that throughout. The file and the request list are read only after it.
            check(wait_page(shell, "!document.getElementById('send').disabled"), "run finished");
            std::ifstream written(project / "out.txt");
            std::string content((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
            check(content == "hello from the model\n", "file written: " + content);
            auto requests = gateway.requests();
            // One request led to the tool call, and the second carried the tool's result back. The
            // second must therefore mention the file, and both must carry the token typed on the
            // page.
            if (check(requests.size() == 2, "two model requests")) {
                for (const auto& r : requests) check(r.header("authorization") == "Bearer tok-page", "the gateway saw the token");
                check(requests[1].body.find("out.txt") != std::string::npos, "the tool's result went back to the model");
            }

            // A question, still open across a reload: the page catches up from the journal and
            // its Answer reaches the run.
            eval(shell, "document.getElementById('prompt').value = 'ask me'; "
                        "document.getElementById('composer').requestSubmit(); return null;");
            if (check(wait_page(shell, "document.querySelector('#pending .card.question input[value=Green]')"), "question shown")) {
                // A reload makes a new window object, so this mark is gone afterwards. Waiting for
                // its absence tells the new page from the old one, which would still answer for a
                // moment.
                eval(shell, "window.__beforeReload = true; return null;");
                shell.post([&shell] { shell.main_window()->reload(); });
                check(wait_page(shell, "window.__mivoPage && !window.__beforeReload"), "reloaded");
                // The run is still waiting for its answer, so the new page has to show the same
                // question again and send the answer on to that run.
                if (check(wait_page(shell, "document.querySelector('#pending .card.question input[value=Green]')"),
                          "question shown after reload")) {
                    eval(shell, "document.querySelector('#pending .card.question input[value=Green]').click(); "
                                "document.querySelector('#pending .card button').click(); return null;");
                    check(wait_page(shell, "document.getElementById('log').textContent.includes('Noted.')"),
                          "question run text: " + log());
                    auto asked = gateway.requests();
                    // Requests 2 and 3, counted from 0, belong to this run. The last one has to
                    // contain the option chosen after the reload.
                    check(asked.size() == 4 && asked[3].body.find("Green") != std::string::npos,
                          "the answer went back to the model");
                    check(wait_page(shell, "!document.getElementById('send').disabled"), "question run finished");
                }
            }

            // A run whose model never answers is cancelled with the page's Cancel button.
            eval(shell, "document.getElementById('prompt').value = 'wait'; "
                        "document.getElementById('composer').requestSubmit(); return null;");
            // Cancel is pressed only once the fifth request has reached the gateway. This makes
            // sure that it is a run already waiting for its model that gets cancelled, not one
            // still being set up.
            check(gateway.wait_requests(5, std::chrono::seconds(60)), "the held run asked the model");
            check(wait_page(shell, "!document.getElementById('cancel').disabled"), "cancel offered");
            eval(shell, "document.getElementById('cancel').click(); return null;");
            check(wait_page(shell, "!document.getElementById('send').disabled"), "cancelled run ended: " + log());
            check(log().find("Run cancelled by user") != std::string::npos, "cancel shown: " + log());

            // The Claude Agent engine, chosen in the settings, while its program is not installed.
            eval(shell, "document.getElementById('engine').value = 'claude-code'; "
                        "document.getElementById('save-model').click(); "
                        "document.getElementById('prompt').value = 'use the other engine'; "
                        "document.getElementById('composer').requestSubmit(); return null;");
            // No reply is queued for this run or the next. The engine has to refuse before any
            // model is asked, and the page has to give the reason.
            check(wait_page(shell, "document.getElementById('log').textContent.includes(\"Claude Agent isn't installed yet\")"),
                  "Claude Agent run refused: " + log());
            check(wait_page(shell, "!document.getElementById('send').disabled"), "Claude Agent run ended");
            eval(shell, "document.getElementById('engine').value = 'codex'; "
                        "document.getElementById('save-model').click(); "
                        "document.getElementById('prompt').value = 'use Codex'; "
                        "document.getElementById('composer').requestSubmit(); return null;");
            check(wait_page(shell, "document.getElementById('log').textContent.includes(\"Codex isn't installed yet\")"),
                  "Codex run refused: " + log());
            check(wait_page(shell, "!document.getElementById('send').disabled"), "Codex run ended");
            // Puts the built-in engine back in the saved settings, so the choice made for the last
            // run does not outlive it.
            eval(shell, "document.getElementById('engine').value = 'quarle'; "
                        "document.getElementById('save-model').click(); return null;");

            // A background agent on its own page: listed as it changes, its events read, then forgotten.
            {
                // This agent is started straight at the host and not through the page, so the list
                // can show it only by hearing of the change.
                agent_types::RunRequest job;
                job.run_id = platform::crypto::Uuid::v4();
                job.conversation_id = platform::crypto::Uuid::v4();
                job.mode = agent_types::RunMode::Ask;
                job.prompt = "look around";
                job.workspace_root = std::filesystem::canonical(project);  // no gateway given: its run fails
                // block_on holds the driver thread until the coroutine has finished. The window's
                // thread stays free, which the page needs in order to hear of the new agent.
                auto agent = app->runtime.block_on(app->host->bg_agents()->start(
                    job, "Look around", std::nullopt, std::nullopt, agent_core::bg_agent::BgOrigin::Agent, std::nullopt,
                    false));
                if (check(agent.has_value(), "background agent started")) {
                    const std::string row = "document.querySelector('#agents-list [data-agent=\"" + agent->id.to_string() + "\"]')";
                    eval(shell, "document.getElementById('nav-agents').click(); return null;");
                    if (check(wait_page(shell, row + " && " + row + ".textContent.includes('failed')"), "agent listed as failed")) {
                        // Goes through the buttons by label and clicks only a match. A missing
                        // button raises no error here and shows in the wait that follows.
                        eval(shell, "for (const b of " + row + ".querySelectorAll('button')) if (b.textContent === 'Events') b.click(); return null;");
                        check(wait_page(shell, "document.getElementById('agents-events').textContent.includes('meta')"),
                              "agent events shown");
                        eval(shell, "for (const b of " + row + ".querySelectorAll('button')) if (b.textContent === 'Forget') b.click(); return null;");
                        // Forgetting cannot be undone, so the page asks first and the agent stays
                        // until the dialog is confirmed.
                        check(wait_page(shell, "document.querySelector('#dialog h2')?.textContent.startsWith('Forget ')"), "Forget asks");
                        eval(shell, "document.getElementById('dialog-ok').click(); return null;");
                        check(wait_page(shell, "!" + row), "agent forgotten");
                        // Asks the manager itself: a row that left the page would not prove that
                        // the agent is gone.
                        check(!app->host->bg_agents()->get(agent->id).has_value(), "agent gone from the manager");
                    }
                }
                eval(shell, "document.getElementById('nav-chat').click(); return null;");
            }

            // A loopback page in a frame reaches no command.
            eval(shell, "window.__frames = []; addEventListener('message', (e) => window.__frames.push(e.data)); "
                        "const f = document.createElement('iframe'); f.src = " +
                            json(pages.base_url() + "/frame.html").dump() + "; document.body.appendChild(f); return null;");
            // The frame posts a single message once all its attempts are over, so one entry means
            // that the result is complete.
            if (check(wait_page(shell, "window.__frames.length === 1"), "frame reported")) {
                auto results = eval(shell, "return window.__frames[0].results;");
                check(results.size() == 3, "three routes tried: " + results.dump());
                for (const auto& r : results) {
                    const std::string line = r.is_string() ? r.get<std::string>() : r.dump();
                    // A rejected call passes. So does one that resolved without a value:
                    // JSON.stringify of undefined is undefined, and joined to the text it reads
                    // ":resolved:undefined". Any real answer, even null, ends differently and
                    // fails.
                    check(line.ends_with(":rejected") || line.ends_with(":resolved:undefined"), "no answer: " + line);
                }
            }

            // Hidden for work while an agent process lives: a second start shows the window and
            // the page hears how many processes live; the start after that says nothing.
            eval(shell, "window.__notices = []; window.__mivo.listen('terminal://background-notice', "
                        "(e) => window.__notices.push(e.payload)); return null;");
            // The scope names the owner of the process by folder, run and workspace. The same
            // scope object is used again for the stop, as the process is looked up by it.
            const auto root = std::filesystem::canonical(project).string();
            agent_tools::ProcessScope scope{root, "run-1", agent_host::workspace::workspace_id(root)};
            // Two minutes of sleep outlast the two further starts below, so the process is alive
            // when they are made. It is stopped at the end of this block.
            auto live = app->runtime.block_on(app->host->process_host()->start(
                scope, agent_tools::ProcessStartSpec{"sleep 120", std::nullopt, std::nullopt, false}));
            if (check(live.has_value(), "agent process started")) {
                // Sets by hand the state that a close during running work would leave: the flag
                // that the window is hidden for a run, and then the hidden window itself.
                g_hidden_for_run.store(true);
                shell.post([&shell] { shell.main_window()->hide(); });
                const char* bin_dir = std::getenv("MIVO_BIN_DIR");
                const std::string program = std::string(bin_dir ? bin_dir : ".") + "/mivo-desktop";
                // The child gets a data folder that does not exist. Exit code 0 within the limit
                // means that the running program took the start over.
                check(wait_exit(spawn({program}, "/nonexistent")) == 0, "second start handed over");
                check(wait_page(shell, "window.__notices.length === 1"), "notice sent");
                // The count is that of the one process started above.
                check(eval(shell, "return window.__notices[0];") == json({{"count", 1}}), "notice count");
                check(wait_exit(spawn({program}, "/nonexistent")) == 0, "third start handed over");
                // The window has been shown by the second start and the flag cleared, so the third
                // start finds nothing to tell. The list length stays at one.
                check(eval(shell, "return window.__notices.length;") == json(1), "no second notice");
                check(!g_hidden_for_run.load(), "flag cleared");
                app->runtime.block_on(app->host->process_host()->stop(scope, live->id)).ignore();
            }
            done();
        });
    };
    // run() takes its arguments in the shape main gets them: writable strings and a null pointer
    // after the last one.
    char arg0[] = "mivo-desktop";
    char* argv[] = {arg0, nullptr};
    // Returns only after the script has posted its exit, so this call covers the whole life of the
    // window.
    const int status = run(1, argv, std::move(options));
    // The thread exists only if on_ready was called. It has to be joined before its captured
    // locals go away, and a std::thread destroyed while still joinable ends the whole program.
    if (driver.joinable()) driver.join();
    ::unsetenv("MIVO_HOME");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// Conversations through the page, against the real built-in engine and a fake gateway: a
// follow-up sent with the earlier turns (Enter sends), a second conversation that starts
// clean, an edit shown as a diff and denied, a run in an untrusted folder whose write is
// refused, the page's web process killed (reloaded with a notice, then a plain message after
// a second end), and a restart that keeps the conversations and their history.
TEST(DesktopPage, ConversationsKeepTheirHistoryAndShowWhatHappened) {
    // One data folder serves two program lives in this test. What the second one shows can only
    // have come from here or from the page's own saved data.
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    auto project = data.path() / "project";
    std::filesystem::create_directories(project);
    { std::ofstream(project / "notes.txt") << "old line\n"; }

    // Replies are used in order across both lives. Counted from 0: 0 and 1 answer the first
    // conversation, 2 the second, 3 and 4 belong to the edit, 5 and 6 to the refused write, 7
    // follows the restart, 8 to 10 are "Answer four." to "Answer six.", 11 is the summary and 12
    // "Answer seven.". The indexes given to body_has rely on this.
    mivo_testing::FakeModelServer gateway;
    gateway.push(turn({{"content", "Answer one."}}, "stop"));
    gateway.push(turn({{"content", "Answer two."}}, "stop"));
    gateway.push(turn({{"content", "Other answer."}}, "stop"));
    gateway.push(tool_call("call_e", "edit_file", {{"path", "notes.txt"}, {"oldString", "old line"}, {"newString", "new line"}}));
    gateway.push(turn({{"content", "Left it."}}, "stop"));
    gateway.push(tool_call("call_w", "write_file", {{"path", "made.txt"}, {"content", "x\n"}}));
    gateway.push(turn({{"content", "Could not write."}}, "stop"));
    gateway.push(turn({{"content", "Answer three."}}, "stop"));  // after the restart
    for (const char* answer : {"Answer four.", "Answer five.", "Answer six."}) gateway.push(turn({{"content", answer}}, "stop"));
    gateway.push(turn({{"content", "They asked six questions."}}, "stop"));  // the compaction's summary
    gateway.push(turn({{"content", "Answer seven."}}, "stop"));

    std::vector<std::string> failures;
    // One whole life of the program: options, window, script, exit. The script may be taken by
    // reference because the thread that runs it is joined before this returns. Calling it a second
    // time with the same gateway and data folder is the restart.
    auto drive = [&](auto&& script) {
        RunOptions options = page_options(gateway.base_url(), {std::make_shared<agent_tools::fs::WriteFileTool>(),
                                                               std::make_shared<agent_tools::fs::EditFileTool>()});
        std::thread driver;
        options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>&) {
            // The exit is posted here after the script, whichever way it ended, so the scripts
            // below may simply return early.
            driver = std::thread([&shell, &script] {
                script(shell);
                shell.post([&shell] { shell.exit(0); });
            });
        };
        char arg0[] = "mivo-desktop";
        char* argv[] = {arg0, nullptr};
        const int status = run(1, argv, std::move(options));
        if (driver.joinable()) driver.join();
        EXPECT_EQ(status, 0);
    };
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
        return ok;
    };
    const std::string log_js = "document.getElementById('log').textContent";
    // Sends with a made-up Enter key and not through the form, so the page's own key handling is
    // what starts the run. The event bubbles and can be cancelled, like a real one.
    auto send = [](platform::shell::Shell& shell, const std::string& prompt) {
        eval(shell, "const p = document.getElementById('prompt'); p.value = " + json(prompt).dump() +
                        "; p.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));"
                        " return null;");
    };
    auto idle = [](platform::shell::Shell& shell) { return wait_page(shell, "!document.getElementById('send').disabled"); };
    // The index counts requests over both program lives, starting at 0. A request that never came
    // gives false and is not read past the end.
    auto body_has = [&](std::size_t i, std::string_view text) {
        auto requests = gateway.requests();
        return i < requests.size() && requests[i].body.find(text) != std::string::npos;
    };

    drive([&](platform::shell::Shell& shell) {
        auto log = [&] { return eval(shell, "return " + log_js + ";").dump(); };
        if (!check(wait_page(shell, "window.__mivoPage"), "page loaded")) return;
        // Blank token boxes do not sign in.
        eval(shell, "document.getElementById('set-tokens').click(); return null;");
        check(wait_page(shell, "document.getElementById('account').textContent === "
                               "'Enter the access token and the refresh token to sign in.'"),
              "blank tokens refused");
        eval(shell, "document.getElementById('access').value = 'tok-page'; document.getElementById('refresh').value = 'ref-page'; "
                    "document.getElementById('set-tokens').click(); return null;");
        check(wait_page(shell, "document.getElementById('account').textContent === 'Signed in'"), "signed in");
        eval(shell, "document.getElementById('folder').value = " + json(project.string()).dump() +
                        "; document.getElementById('trust').click(); return null;");
        check(wait_page(shell, "document.getElementById('status').textContent === 'Folder trusted.'"), "folder trusted");
        eval(shell, "document.getElementById('provider').value = 'openai'; document.getElementById('model').value = 'gpt-4o'; "
                    "document.getElementById('gateway').value = " + json(gateway.base_url() + "/agent/v1/proxy").dump() +
                        "; document.getElementById('save-model').click(); return null;");

        // Shift+Enter is a new line, Enter sends; the follow-up carries the first turn.
        eval(shell, "const p = document.getElementById('prompt'); p.value = 'not yet'; "
                    "p.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', shiftKey: true, bubbles: true})); return null;");
        // The text is still in the box, so the shifted Enter did not send it. If it had, the first
        // reply would have been used up and each later index would be off by one.
        check(eval(shell, "return document.getElementById('prompt').value;") == json("not yet"), "shift+enter kept the text");
        send(shell, "first question");
        // Waits for both the answer and the closing line of the run, as the text alone can appear
        // while the run is still going on.
        check(wait_page(shell, log_js + ".includes('Answer one.') && " + log_js + ".includes('Finished.')"), "first answer: " + log());
        check(idle(shell), "first run over");
        send(shell, "second question");
        check(wait_page(shell, log_js + ".includes('Answer two.')"), "second answer: " + log());
        check(idle(shell), "second run over");
        // The model keeps nothing between requests, so the second one has to contain the first
        // question, its answer and the new question.
        check(body_has(1, "first question") && body_has(1, "Answer one.") && body_has(1, "second question"),
              "the follow-up carried the history");

        // A second conversation starts without the first one's turns.
        eval(shell, "document.getElementById('chat-new').click(); return null;");
        // Two entries in the list and an empty log together show that the new conversation was
        // made and that it is the one on screen.
        check(wait_page(shell, "document.querySelectorAll('#conversations li').length === 2 && " + log_js + " === ''"),
              "second conversation");
        send(shell, "other topic");
        check(wait_page(shell, log_js + ".includes('Other answer.')"), "other answer: " + log());
        check(idle(shell), "third run over");
        // The third request must hold the new question and must not hold the first conversation's.
        check(body_has(2, "other topic") && !body_has(2, "first question"), "the new conversation has no history");

        // The edit is shown as a diff against the file and denied: the row says so, the file stays.
        send(shell, "edit the notes");
        // The card works the diff out from the file as it is and the replacement the model asked
        // for, so the lines below can be checked before anything is written.
        if (check(wait_page(shell, "document.querySelector('#pending .card .diff .diff-add')"), "diff shown: " + log())) {
            check(eval(shell, "return document.querySelector('#pending .diff .diff-del').textContent;") == json("-old line"),
                  "diff removes the old line");
            check(eval(shell, "return document.querySelector('#pending .diff .diff-add').textContent;") == json("+new line"),
                  "diff adds the new line");
            // Deny is picked by its label because the card's first button allows the call.
            eval(shell, "[...document.querySelectorAll('#pending .card button')].find((b) => b.textContent === 'Deny').click(); "
                        "return null;");
        }
        // "denied" marks a call the user turned down. The untrusted folder further on gives
        // "refused", which marks one the program did not let through. Each has its own word in the
        // run's closing line.
        check(wait_page(shell, "document.querySelector('.msg.tool[data-outcome=denied]') && " + log_js + ".includes('1 call denied')"),
              "denied shown: " + log());
        check(idle(shell), "denied run over");
        std::ifstream notes(project / "notes.txt");
        // The comparison takes the whole file, so even a partial edit would show.
        check(std::string((std::istreambuf_iterator<char>(notes)), std::istreambuf_iterator<char>()) == "old line\n",
              "the file was not edited");

        // Untrusted, the folder runs read-only: the page says so and the write is refused.
        eval(shell, "document.getElementById('untrust').click(); return null;");
        // The note is the page's sign that the change of trust has arrived. Sending the prompt
        // before that could start the run under the old trust.
        check(wait_page(shell, "!document.getElementById('trust-note').hidden"), "read-only shown");
        send(shell, "write a file");
        check(wait_page(shell, "document.querySelector('.msg.tool[data-outcome=refused]')"), "refused shown: " + log());
        check(wait_page(shell, log_js + ".includes('write_file was blocked: this project is not trusted') && " + log_js + ".includes('1 call refused')"),
              "refusal reason: " + log());
        check(idle(shell), "untrusted run over");
        // Nothing was approved in this run, and the file must not exist: the tool call was stopped
        // by the lack of trust and not by an answer on a card.
        check(!std::filesystem::exists(project / "made.txt"), "nothing written");

        // The web process ends: the page comes back by itself and says so, with everything kept.
        eval(shell, "window.__beforeCrash = true; return null;");
        // The mark set just above lives in the page that is about to die. After the kill, the wait
        // needs the page ready, the mark gone and the notice visible, which together mean a new
        // page that tells the user what happened.
        if (check(kill_web_process(), "web process found")) {
            check(wait_page(shell, "window.__mivoPage && !window.__beforeCrash && !document.getElementById('notice').hidden"),
                  "reloaded with a notice");
            check(eval(shell, "return document.querySelectorAll('#conversations li').length;") == json(2), "conversations kept");
            // The log on screen is that of the last conversation, so the page also came back to
            // where it was.
            check(eval(shell, "return " + log_js + ".includes('Could not write.');") == json(true), "transcript kept");
            // A second end within the minute leaves a plain message; Reload brings the app back.
            check(kill_web_process(), "web process found again");
            const auto end = std::chrono::steady_clock::now() + 60s;
            json off;
            // eval gives the plain number 1 while a page still answers. Once the plain message is
            // up it gives an object with an error text, and that is what the loop waits for.
            while (std::chrono::steady_clock::now() < end) {
                off = eval(shell, "return 1;");
                // is_object has to come first: value() throws on anything that is not an object,
                // such as the number 1.
                if (off.is_object() && off.value("__error", "") == "the window does not show the app") break;
                std::this_thread::sleep_for(20ms);
            }
            check(off.is_object() && off.value("__error", "") == "the window does not show the app", "message shown: " + off.dump());
            // Here the reload is asked for from outside, and the page must come back without the
            // notice that followed the automatic one.
            shell.post([&shell] { shell.main_window()->reload(); });
            check(wait_page(shell, "window.__mivoPage && document.getElementById('notice').hidden"), "reload brought the app back");
        }
        eval(shell, "document.querySelector('#conversations li .conv-open').click(); return null;");
    });

    // A restart keeps both conversations; the first one's follow-up still carries its turns.
    drive([&](platform::shell::Shell& shell) {
        auto log = [&] { return eval(shell, "return " + log_js + ";").dump(); };
        if (!check(wait_page(shell, "window.__mivoPage"), "page loaded after restart")) return;
        check(wait_page(shell, "document.querySelectorAll('#conversations li').length === 2"), "two conversations after restart");
        // The folder was left untrusted in the first life, so the read-only state has to survive
        // the restart too.
        check(wait_page(shell, "document.getElementById('trust-state').textContent === 'Not trusted: runs here are read-only.'"),
              "the folder's trust shown after restart");
        // A conversation is listed under the text of its first prompt, which is how the first of
        // the two is found.
        eval(shell, "[...document.querySelectorAll('#conversations li .conv-open')]"
                    ".find((b) => b.textContent === 'first question').click(); return null;");
        check(wait_page(shell, log_js + ".includes('Answer two.')"), "first conversation shown: " + log());
        send(shell, "third question");
        check(wait_page(shell, log_js + ".includes('Answer three.')"), "answer after restart: " + log());
        // Request 7 is the first one of the second life. It must carry both earlier turns of this
        // conversation and nothing of the other one.
        check(body_has(7, "first question") && body_has(7, "Answer two.") && !body_has(7, "other topic"),
              "history kept across the restart");
        check(idle(shell), "run after restart over");

        // Compacting (more than ten messages) replaces the turns it summarised: the next run is
        // sent the summary and the last ten messages.
        for (const char* answer : {"Answer four.", "Answer five.", "Answer six."}) {
            // Three more turns bring the conversation to twelve messages: six questions and six
            // answers. The limit for compacting is more than ten, so there is something to
            // summarise.
            send(shell, std::string("question before ") + answer);
            check(wait_page(shell, log_js + ".includes('" + answer + "')") && idle(shell), std::string("ran to ") + answer);
        }
        // Compacting asks the model for a summary, which uses up reply 11.
        eval(shell, "document.getElementById('chat-compact').click(); return null;");
        check(wait_page(shell, log_js + ".includes('Conversation compacted')"), "compacted: " + log());
        send(shell, "seventh question");
        check(wait_page(shell, log_js + ".includes('Answer seven.')"), "answer after compaction: " + log());
        // Of twelve messages the last ten are kept and the first two, "first question" and "Answer
        // one.", give way to the summary. Request 12 therefore has the summary and "Answer two."
        // but no longer "Answer one.".
        check(body_has(12, "They asked six questions.") && !body_has(12, "Answer one.") && body_has(12, "Answer two."),
              "the summary replaced the turns it summarised");
    });
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// What a follow-up is told of the earlier turn: its tool calls with their outcomes (a write
// allowed, a write denied) and a reply cut off by Cancel marked as such, as the gateway got it.
TEST(DesktopPage, AFollowUpIsToldWhatTheEarlierTurnDid) {
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    auto project = data.path() / "project";
    std::filesystem::create_directories(project);

    // Replies by index: 0 asks for the first file, 1 for the second, 2 closes that turn, 3 answers
    // the follow-up, 4 is the one cut off, and 5 comes after the cancel. The bodies read below are
    // 3 and 5, the requests sent after each of the two situations.
    mivo_testing::FakeModelServer gateway;
    gateway.push(tool_call("call_a", "write_file", {{"path", "kept.txt"}, {"content", "kept\n"}}));
    gateway.push(tool_call("call_b", "write_file", {{"path", "refused.txt"}, {"content", "no\n"}}));
    gateway.push(turn({{"content", "Wrote one of them."}}, "stop"));
    gateway.push(turn({{"content", "Answer two."}}, "stop"));
    // One piece of text is streamed, and then the connection stays open with nothing more to come.
    // The run therefore has something on screen and no end of its own.
    mivo_testing::ScriptedReply cut = mivo_testing::ScriptedReply::stream({chunk({{"content", "Starting the slow job"}})});
    cut.ending = mivo_testing::ScriptedReply::Ending::Stall;  // cancelled halfway through its reply
    gateway.push(std::move(cut));
    gateway.push(turn({{"content", "Answer four."}}, "stop"));

    RunOptions options = page_options(gateway.base_url(), {std::make_shared<agent_tools::fs::WriteFileTool>()});
    std::thread driver;
    std::vector<std::string> failures;
    options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>&) {
        driver = std::thread([&shell, &failures, &gateway, project] {
            auto check = [&](bool ok, const std::string& what) {
                if (!ok) failures.push_back(what);
                return ok;
            };
            const std::string log_js = "document.getElementById('log').textContent";
            auto log = [&] { return eval(shell, "return " + log_js + ";").dump(); };
            auto send = [&](const std::string& prompt) {
                eval(shell, "document.getElementById('prompt').value = " + json(prompt).dump() +
                                "; document.getElementById('composer').requestSubmit(); return null;");
            };
            auto idle = [&] { return wait_page(shell, "!document.getElementById('send').disabled"); };
            // Answers one particular call: the card is found by the call's id and the button by
            // its label. If the card never shows, the failure is noted and nothing is clicked, as
            // the script would otherwise fail inside the page.
            auto answer = [&](const std::string& call, const std::string& label) {
                const std::string card = "document.querySelector('#pending .card[data-id=\"" + call + "\"]')";
                if (!check(wait_page(shell, card), "approval shown for " + call + ": " + log())) return;
                eval(shell, "[..." + card + ".querySelectorAll('button')].find((b) => b.textContent === '" + label +
                                "').click(); return null;");
            };
            // An index past the last request gives an empty body, so the searches below find
            // nothing and the check fails with its message.
            auto body = [&](std::size_t i) {
                auto requests = gateway.requests();
                return i < requests.size() ? requests[i].body : std::string();
            };
            if (check(wait_page(shell, "window.__mivoPage"), "page loaded")) {
                eval(shell, "document.getElementById('access').value = 'tok-page'; document.getElementById('refresh').value = 'ref-page'; "
                            "document.getElementById('set-tokens').click(); return null;");
                check(wait_page(shell, "document.getElementById('account').textContent === 'Signed in'"), "signed in");
                eval(shell, "document.getElementById('folder').value = " + json(project.string()).dump() +
                                "; document.getElementById('trust').click(); return null;");
                check(wait_page(shell, "document.getElementById('status').textContent === 'Folder trusted.'"), "folder trusted");
                eval(shell, "document.getElementById('provider').value = 'openai'; document.getElementById('model').value = 'gpt-4o'; "
                            "document.getElementById('gateway').value = " + json(gateway.base_url() + "/agent/v1/proxy").dump() +
                                "; document.getElementById('save-model').click(); return null;");

                // One write allowed, one denied; the follow-up's history says which.
                send("write two files");
                answer("call_a", "Allow");
                // The second call comes only after the result of the first has gone back to the
                // model, so this wait also covers that round trip.
                answer("call_b", "Deny");
                check(wait_page(shell, log_js + ".includes('Wrote one of them.')"), "first answer: " + log());
                check(idle(), "first run over");
                // The disk has to agree with what the follow-up is told: one file there, the other
                // not.
                check(std::filesystem::exists(project / "kept.txt") && !std::filesystem::exists(project / "refused.txt"),
                      "one file written");
                send("and now?");
                check(wait_page(shell, log_js + ".includes('Answer two.')") && idle(), "follow-up answered: " + log());
                const std::string follow_up = body(3);
                // The tool lines name the tool, the file and the outcome. The last text stops at
                // the opening parenthesis, so the wording of the reason behind it is left open.
                for (const char* told : {"Wrote one of them.", "write_file kept.txt: done", "write_file refused.txt: denied ("})
                    check(follow_up.find(told) != std::string::npos, std::string("the follow-up was told: ") + told);
                // Only the start of the mark is searched for, so no variant of it may appear after
                // a turn that ended normally.
                check(follow_up.find("[This reply") == std::string::npos, "a finished turn is not marked as cut off");

                // A reply cut off by Cancel goes back marked as cut off, not as a whole answer.
                send("a slow job");
                // Waits until part of the reply is on the page before cancelling. Earlier there
                // would be no text to keep, and the test would be about an empty reply.
                check(wait_page(shell, log_js + ".includes('Starting the slow job')"), "partial reply shown: " + log());
                eval(shell, "document.getElementById('cancel').click(); return null;");
                check(wait_page(shell, log_js + ".includes('Cancelled')") && idle(), "cancelled: " + log());
                send("try again");
                check(wait_page(shell, log_js + ".includes('Answer four.')") && idle(), "after the cancel: " + log());
                const std::string after_cancel = body(5);
                // find gives npos, the largest possible value, when the text is missing, and min
                // then brings it down to the body's length. substr at exactly the length gives an
                // empty string, while anything beyond would throw: a body of 500 characters
                // without the phrase gives substr(500, 300), which is empty.
                const auto turn_at = std::min(after_cancel.size(), after_cancel.find("a slow job"));
                // Both are needed: the partial text, and the sentence that says it is partial, or
                // the model would take half a reply for a whole one.
                check(after_cancel.find("Starting the slow job") != std::string::npos &&
                          after_cancel.find("[This reply was cancelled by the user before it finished.]") != std::string::npos,
                      "the cut-off reply was marked: " + after_cancel.substr(turn_at, 300));
            }
            shell.post([&shell] { shell.exit(0); });
        });
    };
    char arg0[] = "mivo-desktop";
    char* argv[] = {arg0, nullptr};
    const int status = run(1, argv, std::move(options));
    if (driver.joinable()) driver.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// "Run in background" in the chat: refused in an untrusted folder with the reason, then a
// background agent of its own (started by the user, its own conversation), listed in
// Background agents, its details and events read, and stopped there.
TEST(DesktopPage, TheComposerStartsABackgroundAgent) {
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    // The canonical path is used from the start, so the folder is named in the same way wherever
    // the page and the host compare it, even if the temp folder lies behind a link.
    const auto project = std::filesystem::canonical(data.path()) / "project";
    std::filesystem::create_directories(project);

    mivo_testing::FakeModelServer gateway;
    mivo_testing::ScriptedReply stall;
    stall.ending = mivo_testing::ScriptedReply::Ending::Stall;
    gateway.push(std::move(stall));  // the agent's model never answers: it runs until stopped

    RunOptions options = page_options(gateway.base_url(), {});
    std::thread driver;
    std::vector<std::string> failures;
    options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        driver = std::thread([&shell, &failures, &gateway, app, project] {
            auto check = [&](bool ok, const std::string& what) {
                if (!ok) failures.push_back(what);
                return ok;
            };
            const std::string log_js = "document.getElementById('log').textContent";
            // Gives the text as JSON, so with quotes around it. That is handy in a failure message
            // and has to be kept in mind when comparing.
            auto text = [&](const char* id) {
                return eval(shell, std::string("return document.getElementById('") + id + "').textContent;").dump();
            };
            // Fills the prompt and presses the background button in its place, so the chat itself
            // starts no run.
            auto in_background = [&](const std::string& prompt) {
                eval(shell, "document.getElementById('prompt').value = " + json(prompt).dump() +
                                "; document.getElementById('chat-background').click(); return null;");
            };
            // The sign-in, the model settings and the trusted folder are prerequisites for what
            // follows; without them the script goes straight to its exit.
            if (sign_in_and_trust(shell, gateway.base_url(), project, check)) {
                eval(shell, "document.getElementById('untrust').click(); return null;");
                check(wait_page(shell, "!document.getElementById('trust-note').hidden"), "folder untrusted");
                in_background("look around first");
                // The refusal is a line in the chat that names the reason, and the host's own list
                // must still be empty after it.
                check(wait_page(shell, log_js + ".includes('Not started in the background: Trust this project first')"),
                      "refused while untrusted: " + text("log"));
                check(app->host->bg_agents()->list().empty(), "no agent made");

                eval(shell, "document.getElementById('trust').click(); return null;");
                check(wait_page(shell, "document.getElementById('trust-note').hidden"), "folder trusted again");
                // The prompt has two lines, and only the first is used as the agent's title.
                // Dumped as JSON, the line break becomes an escape, so the script's string literal
                // stays on one line.
                in_background("Survey the project\nand list its parts");
                check(wait_page(shell, log_js + ".includes('Started in the background: Survey the project.')"),
                      "start noted: " + text("log"));
                const auto agents = app->host->bg_agents()->list();
                if (check(agents.size() == 1, "one agent")) {
                    const auto& agent = agents.front();
                    const auto chat = eval(shell, "return window.__mivoPage.views.chat.conversations.active().id;");
                    // An agent made by the user has no parent run; one that a run starts would
                    // name that run.
                    check(agent.origin == agent_core::bg_agent::BgOrigin::User && !agent.parent_run_id, "started by the user");
                    check(chat.is_string() && agent.conversation_id.to_string() != chat.get<std::string>(),
                          "in a conversation of its own");
                    // The chat only notes the start. If the prompt entered its history, the next
                    // message in the chat would carry it to the model.
                    check(eval(shell, "return window.__mivoPage.views.chat.conversations.active().history.length;") == json(0),
                          "the chat's history is untouched");
                    const std::string row = "document.querySelector('#agents-list [data-agent=\"" + agent.id.to_string() + "\"]')";
                    // Finds a button in this agent's row by its label, so another row's buttons
                    // are not touched.
                    auto press = [&](const char* label) {
                        eval(shell, "[..." + row + ".querySelectorAll('button')].find((b) => b.textContent === '" +
                                        std::string(label) + "').click(); return null;");
                    };
                    eval(shell, "document.getElementById('nav-agents').click(); return null;");
                    if (check(wait_page(shell, row + " && " + row + ".textContent.includes('Survey the project')"),
                              "agent listed: " + text("agents-list"))) {
                        press("Details");
                        check(wait_page(shell, "document.getElementById('agents-details').textContent.includes('Started by: you')"),
                              "details shown: " + text("agents-details"));
                        // Stop is tried only after the agent has reached its model, where it waits
                        // for a reply that does not come. It is then certainly running.
                        check(gateway.wait_requests(1, 60s), "the agent asked its model");
                        check(wait_page(shell, row + ".textContent.includes('running')"), "running: " + text("agents-list"));
                        press("Stop");
                        check(wait_page(shell, row + ".textContent.includes('stopped')"), "stopped: " + text("agents-list"));
                        // The events can still be read after the stop, since they are the record
                        // of the agent and not a live view.
                        press("Events");
                        check(wait_page(shell, "document.getElementById('agents-events').textContent.includes('meta')"),
                              "events shown: " + text("agents-events") + " " + text("status"));
                    }
                }
            }
            shell.post([&shell] { shell.exit(0); });
        });
    };
    char arg0[] = "mivo-desktop";
    char* argv[] = {arg0, nullptr};
    const int status = run(1, argv, std::move(options));
    if (driver.joinable()) driver.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// Source control and search through the page, on a real repository: the change listed and
// its diff shown, staged and committed from the commit box, a branch made, then a search.
TEST(DesktopPage, SourceControlAndSearch) {
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    mivo_testing::GitHome home;
    mivo_testing::GitRepo repo(home, data.path() / "project");
    // The first text is committed and the second is only written, which leaves exactly one changed
    // file with one added line for the page to show.
    repo.write("notes.txt", "one\n").commit("first");
    repo.write("notes.txt", "one\ntwo needle\n");

    RunOptions options = page_options("http://127.0.0.1:9", {});  // no run: the gateway is never asked
    std::thread driver;
    std::vector<std::string> failures;
    options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        // The program's git commands get the same environment as the repository helper, so both
        // see one configuration and not the developer's own. It is set before the driver starts,
        // as the page may ask for the state at once.
        app->git.env = home.env();
        // The folder is opened as the workspace here; the page trusts it.
        app->host->workspace().open(repo.path()).ignore();
        driver = std::thread([&shell, &failures, &repo] {
            auto check = [&](bool ok, const std::string& what) {
                if (!ok) failures.push_back(what);
                return ok;
            };
            auto text = [&](const char* id) {
                return eval(shell, std::string("return document.getElementById('") + id + "').textContent;").dump();
            };
            if (check(wait_page(shell, "window.__mivoPage"), "page loaded")) {
                eval(shell, "document.getElementById('folder').value = " + json(repo.path().string()).dump() +
                                "; document.getElementById('trust').click(); return null;");
                check(wait_page(shell, "document.getElementById('status').textContent === 'Folder trusted.'"), "trusted");
                eval(shell, "document.getElementById('nav-git').click(); document.getElementById('git-refresh').click(); return null;");
                const std::string row = "document.querySelector('#git-entries li[data-path=\"notes.txt\"]')";
                // The commit steps are nested under this because they all act on the one listed
                // file; the branch and the search further down do not need them.
                if (check(wait_page(shell, row), "change listed: " + text("git-branch"))) {
                    // The comma makes the script return null, as the click itself gives nothing
                    // that is of use here.
                    eval(shell, "return " + row + ".querySelector('button').click(), null;");
                    // The diff opens right under the row that asked for it.
                    check(wait_page(shell, row + ".nextElementSibling?.querySelector('.diff-add')?.textContent === '+two needle'"),
                          "diff shown: " + text("git-entries"));
                    eval(shell, "[..." + row + ".querySelectorAll('button')].find(b => b.textContent === 'Stage').click(); return null;");
                    check(wait_page(shell, "document.getElementById('status').textContent === 'Staged notes.txt.'"), "staged");
                    eval(shell, "document.getElementById('git-message').value = 'From the page';"
                                " document.getElementById('git-commit').click(); return null;");
                    check(wait_page(shell, "document.getElementById('status').textContent.startsWith('Committed ')"),
                          "committed: " + text("status"));
                    // After the commit the list itself must be empty, which is more than the
                    // status line says.
                    check(wait_page(shell, "document.getElementById('git-entries').textContent === 'No changes.'"), "clean");
                    // Asks the repository and not the page. %s prints the subject line, and git
                    // adds a line break after it.
                    check(repo.git({"log", "-1", "--format=%s"}) == "From the page\n", "commit made");
                }
                eval(shell, "document.getElementById('git-new-branch').value = 'topic';"
                            " document.getElementById('git-create').click(); return null;");
                check(wait_page(shell, "document.getElementById('status').textContent === 'On topic.'"), "branch made");
                // A new branch that was created but not switched to would fail here.
                check(repo.git({"branch", "--show-current"}) == "topic\n", "on the new branch");

                // The query is in capitals and the file has "needle", so a hit shows that the
                // search ignores letter case. The marked text keeps the spelling of the file.
                eval(shell, "document.getElementById('nav-search').click();"
                            " document.getElementById('search-query').value = 'NEEDLE';"
                            " document.getElementById('search-run').click(); return null;");
                check(wait_page(shell, "document.querySelector('#search-results mark')?.textContent === 'needle'"),
                      "search found: " + text("search-summary"));
                // text() gives JSON, so the expected text is dumped as well and both sides have
                // their quotes.
                check(text("search-summary") == json("1 match in 1 file").dump(), "summary: " + text("search-summary"));
            }
            eval(shell, "document.getElementById('nav-updates').click();"
                        " document.getElementById('updates-api').value = 'http://[::1]:9/api';"
                        " document.getElementById('updates-check').click(); return null;");
            // The address is plain http to the IPv6 loopback, which the endpoint rule does not
            // accept. The page shows the command's message as it came.
            check(wait_page(shell, "document.getElementById('updates-out').textContent === 'Updates must be checked over https.'"),
                  "update check refused: " + text("updates-out"));
            shell.post([&shell] { shell.exit(0); });
        });
    };
    char arg0[] = "mivo-desktop";
    char* argv[] = {arg0, nullptr};
    const int status = run(1, argv, std::move(options));
    if (driver.joinable()) driver.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// Returns the visible file chooser among this program's windows, or null when none is up. It uses
// GTK directly, so it may only run on the main thread; the callers pass through until_answered for
// that. With several visible choosers it would give the last one listed.
GtkFileChooser* shown_chooser() {
    GtkFileChooser* chooser = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) chooser = GTK_FILE_CHOOSER(w->data);
    }
    // Only the list belongs to the caller. The windows in it are GTK's and must not be released
    // here.
    g_list_free(windows);
    return chooser;
}

// Whether `chooser` has `path` selected; accepts it when it has.
bool accept_if_selected(GtkFileChooser* chooser, const std::filesystem::path& path) {
    // GTK hands out a copy that has to be freed, or null while nothing is selected. The comparison
    // is made before the free, and g_free accepts null.
    gchar* name = gtk_file_chooser_get_filename(chooser);
    const bool ready = name != nullptr && path == name;
    g_free(name);
    // The chooser loads its folder in the background, so a path that was just set may not be
    // selected yet. Accepting too early would answer with nothing or with another file, hence the
    // check and the retry by the caller.
    if (ready) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    return ready;
}

// Runs `step` on the main thread until it has answered the chooser, for up to a minute.
template <class Step>
bool until_answered(platform::shell::Shell& shell, Step step) {
    // The step is tried again every 20 milliseconds and must therefore be harmless to repeat. It
    // returns false as long as the chooser is missing or not ready, and between two tries the main
    // thread is free to bring it on.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        if (on_main(shell, step)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Answers the folder chooser the page opened: picks `folder`, or cancels when it is empty.
bool answer_chooser(platform::shell::Shell& shell, const std::string& folder) {
    // The folder is copied into the step, which runs on another thread than the one that called.
    return until_answered(shell, [folder] {
        GtkFileChooser* chooser = shown_chooser();
        if (chooser == nullptr) return false;
        // An empty folder means cancel, so a real empty path cannot be chosen through this helper.
        if (folder.empty()) {
            gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
            return true;
        }
        // Sets the selection and looks at it in the same try. If GTK has not taken it over yet,
        // the next try sets it again and looks once more.
        gtk_file_chooser_select_filename(chooser, folder.c_str());
        return accept_if_selected(chooser, folder);
    });
}

// The page's "Choose..." opens the folder chooser, titled for the program and on the home
// folder: a pick fills the folder field, a cancel leaves it, and the program carries on after both.
TEST(DesktopPage, FolderChooserPickAndCancel) {
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    const auto picked = (data.path() / "picked").string();
    std::filesystem::create_directories(picked);
    // The chooser reports its folder in canonical form, so the expected text is built from the
    // canonical path too.
    const auto home = std::filesystem::canonical(data.path()) / "home";
    std::filesystem::create_directories(home);
    // HOME belongs to the whole process, and later tests would otherwise start in a folder that is
    // gone. The old value is put back after the run.
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.c_str(), 1);

    RunOptions options;
    // The key and a sign-in store that stays in memory are given here, so the program neither asks
    // a keyring nor finds an earlier sign-in.
    options.parts.keys.db_key = "desktop-chooser-test";
    options.parts.auth = std::make_shared<agent_core::auth::AuthStore>(nullptr, agent_core::auth::AuthStoreMode::Memory);
    // Answers that no variable is set, whatever the developer's environment holds.
    options.parts.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    options.parts.builtin = builtin_engine;
    std::thread driver;
    std::vector<std::string> failures;
    options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>&) {
        driver = std::thread([&shell, &failures, picked, home] {
            auto check = [&](bool ok, const std::string& what) {
                if (!ok) failures.push_back(what);
                return ok;
            };
            auto done = [&] { shell.post([&shell] { shell.exit(0); }); };
            auto field = [&] { return eval(shell, "return document.getElementById('folder').value;"); };
            if (!check(wait_page(shell, "window.__mivoPage"), "page loaded")) return done();
            eval(shell, "document.getElementById('pick').click(); return null;");
            std::string seen;
            // This step only looks: it records the title and the folder and returns true once the
            // folder is known, leaving the chooser open for the pick that follows. The folder can
            // be null at first, because the chooser is still loading.
            check(until_answered(shell, [&seen, home] {
                      GtkFileChooser* chooser = shown_chooser();
                      if (chooser == nullptr) return false;
                      const char* title = gtk_window_get_title(GTK_WINDOW(chooser));
                      gchar* folder = gtk_file_chooser_get_current_folder(chooser);
                      seen = std::string(title ? title : "(none)") + " on " + (folder ? folder : "(none)");
                      const bool ready = folder != nullptr;
                      g_free(folder);
                      return ready;
                  }) && seen == "Mivo AI: choose the project folder on " + home.string(),
                  "chooser titled and on the home folder: " + seen);
            check(answer_chooser(shell, picked), "chooser answered with a folder");
            // The field is filled after the command has answered, so its value is read only once
            // it is no longer empty.
            check(wait_page(shell, "document.getElementById('folder').value !== ''"), "folder filled");
            check(field() == json(picked), "picked folder: " + field().dump());

            eval(shell, "document.getElementById('pick').click(); return null;");
            // The empty string asks the helper to cancel.
            check(answer_chooser(shell, ""), "chooser cancelled");
            // The cancelled call is answered (null): a third round still works.
            eval(shell, "document.getElementById('folder').value = 'kept'; return null;");
            // The promise is stored on the window and not awaited here. This thread has to answer
            // the chooser next, and an awaiting script would keep it waiting for an answer that
            // only it can give.
            eval(shell, "window.__third = window.__mivo.invoke('workspace_pick_folder', {}); return null;");
            check(answer_chooser(shell, ""), "third chooser cancelled");
            // Now the promise can be awaited. A cancel is an ordinary answer, null, and not an
            // error.
            check(eval(shell, "return await window.__third;") == json(nullptr), "cancel answers null");
            // The page did not start this round itself, and the text typed before must be
            // untouched.
            check(field() == json("kept"), "a cancel leaves the field: " + field().dump());
            done();
        });
    };
    char arg0[] = "mivo-desktop";
    char* argv[] = {arg0, nullptr};
    const int status = run(1, argv, std::move(options));
    if (driver.joinable()) driver.join();
    ::setenv("HOME", old_home.c_str(), 1);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// A start whose database cannot be used moves it aside, makes a fresh one and says so in
// the window (and on stderr).
TEST(DesktopPage, AQuarantinedStoreIsShownAtStart) {
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    const auto store_dir = data.path() / kAppId;
    std::filesystem::create_directories(store_dir);
    // 8192 letters are no database under any key, so the open has to fail. The stream is a
    // temporary, so the file is closed before the program starts.
    std::ofstream(store_dir / "mivo-agent.db") << std::string(8192, 'x');

    RunOptions options;  // the key from the data folder's key file
    options.parts.auth = std::make_shared<agent_core::auth::AuthStore>(nullptr, agent_core::auth::AuthStoreMode::Memory);
    options.parts.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    options.parts.builtin = builtin_engine;
    std::thread driver;
    std::string shown;
    options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>&) {
        driver = std::thread([&shell, &shown] {
            const auto end = std::chrono::steady_clock::now() + 60s;
            while (shown.empty() && std::chrono::steady_clock::now() < end) {
                // The message is part of the window and not of the page, so it is read on the main
                // thread and not through a script.
                shown = on_main(shell, page_test::shown_message);
                if (shown.empty()) std::this_thread::sleep_for(20ms);
            }
            shell.post([&shell] { shell.exit(0); });
        });
    };
    char arg0[] = "mivo-desktop";
    char* argv[] = {arg0, nullptr};
    ::testing::internal::CaptureStderr();
    const int status = run(1, argv, std::move(options));
    // Standard error is captured from just before run() until here. It must be taken back before
    // the checks, so their own output goes to the terminal again.
    const std::string errors = ::testing::internal::GetCapturedStderr();
    if (driver.joinable()) driver.join();
    EXPECT_EQ(status, 0);
    // The name of the moved file begins like this and ends in something that differs from run to
    // run, so only the beginning is compared. The window and standard error both have to name it.
    const std::string moved = (store_dir / "mivo-agent.db.corrupt-").string();
    EXPECT_TRUE(shown.starts_with("Mivo started with a new, empty database\n")) << shown;
    EXPECT_NE(shown.find(moved), std::string::npos) << shown;
    EXPECT_NE(shown.find("a new, empty database was created"), std::string::npos) << shown;
    EXPECT_NE(errors.find(moved), std::string::npos) << errors;
}

// A one-second 8 kHz mono WAV of silence.
std::string tiny_wav() {
    // Writes a number as n bytes with the lowest first, the order WAV headers use: 8000 is 0x1F40
    // and becomes 40 1F 00 00.
    auto le = [](std::uint32_t v, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
        return out;
    };
    const std::uint32_t samples = 8000;
    // The size after RIFF is the file's length less the eight bytes up to and including itself: 36
    // for the rest of the header and 8000 for the samples. One byte per sample at 8000 per second
    // gives a byte rate of 8000 and a length of one second. Samples of 8 bits are unsigned, so
    // silence is their middle value 0x80 and not 0.
    return "RIFF" + le(36 + samples, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) + le(8000, 4) +
           le(1, 2) + le(8, 2) + "data" + le(samples, 4) + std::string(samples, '\x80');
}

// Answers the save chooser the page opened with `file`.
bool answer_save_chooser(platform::shell::Shell& shell, const std::filesystem::path& file) {
    return until_answered(shell, [file] {
        GtkFileChooser* chooser = shown_chooser();
        // Another chooser, such as an open one left from an earlier step, is not taken for the
        // save chooser.
        if (chooser == nullptr || gtk_file_chooser_get_action(chooser) != GTK_FILE_CHOOSER_ACTION_SAVE) return false;
        // The check comes before the setting, so a try that sets the name always ends in false and
        // the acceptance falls to a later one, when GTK has taken the folder and the name over.
        if (accept_if_selected(chooser, file)) return true;
        gtk_file_chooser_set_filename(chooser, file.c_str());
        // The file does not exist yet, so selecting it is not enough: the name has to be typed
        // into the chooser's name field as well.
        gtk_file_chooser_set_current_name(chooser, file.filename().c_str());
        return false;
    });
}

// The Files view: a text file opened, edited and saved; a copy saved through the real save
// chooser; the attachment chooser answered; a WAV of the project played and sought through the
// window's media server while one it was not given is refused; the Instructions view makes a rule.
TEST(DesktopPage, FilesMediaAndInstructions) {
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    const auto project = std::filesystem::canonical(data.path()) / "project";
    std::filesystem::create_directories(project);
    std::ofstream(project / "notes.txt") << "first";
    std::ofstream(project / "tone.wav", std::ios::binary) << tiny_wav();
    std::ofstream(project / "other.wav", std::ios::binary) << tiny_wav();
    // Lies beside the project and not in it, so the copy is one that only the user's choice of
    // place allows.
    const auto copy = std::filesystem::canonical(data.path()) / "copy.txt";

    RunOptions options = page_options("http://127.0.0.1:9", {});
    std::thread driver;
    std::vector<std::string> failures;
    options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>&) {
        // Everything is taken by reference. This holds because the thread is joined before the
        // test function, whose locals these are, returns.
        driver = std::thread([&] {
            auto check = [&](bool ok, const std::string& what) {
                if (!ok) failures.push_back(what);
                return ok;
            };
            auto status = [&] { return eval(shell, "return document.getElementById('status').textContent;").dump(); };
            if (check(wait_page(shell, "window.__mivoPage"), "page loaded")) {
                eval(shell, "document.getElementById('folder').value = " + json(project.string()).dump() +
                                "; document.getElementById('trust').click(); return null;");
                check(wait_page(shell, "document.getElementById('status').textContent === 'Folder trusted.'"), "trusted");
                // The tree is refreshed by hand because the files were written before the window
                // opened.
                eval(shell, "document.getElementById('nav-files').click(); document.getElementById('files-refresh').click(); return null;");
                const std::string row = "document.querySelector('#files-tree li[data-path=\"notes.txt\"]')";
                if (check(wait_page(shell, row), "tree listed")) {
                    eval(shell, "return " + row + ".click(), null;");
                    // The editor is a text field, so its content is read from value and not from
                    // the element's text.
                    check(wait_page(shell, "document.getElementById('files-text').value === 'first'"), "file read");
                    eval(shell, "document.getElementById('files-text').value = 'second';"
                                " document.getElementById('files-save').click(); return null;");
                    check(wait_page(shell, "document.getElementById('status').textContent === 'Saved notes.txt.'"),
                          "saved: " + status());
                    // The page's word that the file is saved is followed by a look at the file,
                    // here and again for the copy.
                    std::ifstream in(project / "notes.txt");
                    check(std::string(std::istreambuf_iterator<char>(in), {}) == "second", "file written");

                    eval(shell, "document.getElementById('files-download').click(); return null;");
                    check(answer_save_chooser(shell, copy), "save chooser answered");
                    check(wait_page(shell, "document.getElementById('status').textContent.startsWith('Saved to ')"),
                          "copy saved: " + status());
                    std::ifstream saved(copy);
                    check(std::string(std::istreambuf_iterator<char>(saved), {}) == "second", "copy written");

                    // Only opening and cancelling is tried here. The script goes on afterwards, so
                    // the cancelled call has not left the page waiting.
                    eval(shell, "document.getElementById('files-attach').click(); return null;");
                    check(answer_chooser(shell, ""), "attachment chooser cancelled");
                }
                eval(shell, "document.querySelector('#files-tree li[data-path=\"tone.wav\"]').click(); return null;");
                // The player is given the file's canonical path on the window's media server; it
                // plays, and a seek moves it.
                const std::string path = (project / "tone.wav").string();
                // Written with ?. where it is first used, as the player element does not exist
                // until the file has been opened.
                const std::string player = "document.getElementById('files-player')";
                check(wait_page(shell, player + "?.src === window.__mivo.mediaBase + " + json(path).dump() +
                                           " && window.__mivo.mediaBase.startsWith('http://127.0.0.1:')"),
                      "player made: " + status());
                // Muted, because browsers generally let a page start sound by script only when it
                // is silent. The listener for the end of a seek is added before any seek is made,
                // so it cannot be missed, and a refused play is kept for the failure message.
                eval(shell, "const p = " + player + "; p.muted = true;"
                            " p.addEventListener('seeked', () => { window.__seekedAt = p.currentTime; });"
                            " p.play().catch((e) => { window.__playFailed = String(e); }); return null;");
                // The duration is exactly 1 because the WAV holds 8000 samples at 8000 per second.
                // A position above 0 shows that it really played.
                check(wait_page(shell, player + ".currentTime > 0 && " + player + ".duration === 1"),
                      "played: " + eval(shell, "const p = " + player + "; return [p.networkState, p.readyState, "
                                               "p.error && p.error.code, window.__playFailed || ''];").dump());
                // Paused first, so the position stays where the seek puts it. The value 0.25 has
                // an exact binary form, which lets the check use strict equality.
                eval(shell, "const p = " + player + "; p.pause(); p.currentTime = 0.25; return null;");
                check(wait_page(shell, "window.__seekedAt === 0.25 && " + player + ".currentTime === 0.25"),
                      "sought: " + eval(shell, "return [window.__seekedAt, " + player + ".currentTime];").dump());
                // A file the page was not given is refused.
                const std::string other = (project / "other.wav").string();
                eval(shell, "const a = new Audio(); window.__other = a; a.muted = true; a.src = window.__mivo.mediaBase + " +
                                json(other).dump() + "; a.play().catch(() => {}); return null;");
                // Code 4 is the standard's "source not supported", which is what an audio element
                // reports when the server does not hand the file over. The file itself is as good
                // as the one that played, so only the missing permission makes the difference.
                check(wait_page(shell, "window.__other.error && window.__other.error.code === 4"), "unscoped refused");
                check(eval(shell, "return window.__other.currentTime;") == json(0), "unscoped never played");

                eval(shell, "document.getElementById('nav-instructions').click();"
                            " document.getElementById('ins-name').value = 'style';"
                            " document.getElementById('ins-new-rule').click(); return null;");
                // The status line speaks for the command and the list for the refreshed view, so
                // both are waited for.
                check(wait_page(shell, "document.getElementById('status').textContent === 'Rule created.'"),
                      "rule created: " + status());
                check(wait_page(shell, "document.getElementById('ins-rules').textContent.includes('style')"), "rule listed");
            }
            shell.post([&shell] { shell.exit(0); });
        });
    };
    char arg0[] = "mivo-desktop";
    char* argv[] = {arg0, nullptr};
    const int status = run(1, argv, std::move(options));
    if (driver.joinable()) driver.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}


// A loopback host standing in for the download host, serving a one-file engine archive.
struct FakeEngineDownload {
    // Serves over TLS with a certificate the program does not know by itself; serve_to hands it
    // the matching CA.
    mivo_testing::ArchiveHost host{true};
    std::string url;
    std::string digest;

    // Packs `program` as the single file the engine package is expected to hold and publishes it.
    // The digest is taken over the packed archive, as that is what is downloaded and verified, not
    // over the program inside.
    explicit FakeEngineDownload(const std::string& program) {
        mivo_testing::TarGz tar;
        tar.file("package/claude", program);
        const std::string archive = tar.finish();
        host.serve("/claude.tgz", mivo_testing::ArchiveReply::archive(archive));
        platform::crypto::Sha256Hasher hasher;
        hasher.update(archive);
        digest = hasher.finish_hex();
        url = host.base_url() + "/claude.tgz";
    }
    // Every engine the program installs comes from this archive.
    void serve_to(AppState& app) const {
        // Both settings have to be in place before the page can ask for an install.
        app.engines->http.ca_bundle = host.ca_bundle();
        // The lookup keeps a pointer to this object, so the object has to outlive the program's
        // run; the tests make it a local declared before run() is called. The engine kind is
        // ignored and every kind gets the same archive.
        app.engines->asset_for = [this](agent_host::EngineKind) -> std::optional<engine_install::EngineAsset> {
            return engine_install::EngineAsset{"test", url, "package/claude", digest};
        };
    }
};

// The Updates view installs an engine program with its progress shown (from a loopback
// server standing in for the download host) and shows the agent service's feature flags.
TEST(DesktopPage, EngineInstallAndFlagsFromTheUpdatesView) {
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    // The program is only a small script. Installing it needs the archive, its digest and the
    // place in the package, not a working engine.
    FakeEngineDownload downloads("#!/bin/sh\necho page\n");
    mivo_testing::ArchiveHost service;

    RunOptions options = page_options("http://127.0.0.1:9", {});
    std::thread driver;
    std::vector<std::string> failures;
    options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        // Done on the main thread before the driver exists, so no install can start with the real
        // addresses.
        downloads.serve_to(*app);
        driver = std::thread([&shell, &failures, &service, app] {
            auto check = [&](bool ok, const std::string& what) {
                if (!ok) failures.push_back(what);
                return ok;
            };
            auto text = [&](const char* id) {
                return eval(shell, std::string("return document.getElementById('") + id + "').textContent;").dump();
            };
            if (check(wait_page(shell, "window.__mivoPage"), "page loaded")) {
                // The listener and the click are in one script with the listener first, so even
                // the earliest progress event is recorded.
                eval(shell, "document.getElementById('nav-updates').click();"
                            " document.getElementById('engine-kind').value = 'claude-code';"
                            " window.__engineSteps = [];"
                            " window.__mivo.listen('engine-install://progress', (e) => window.__engineSteps.push(e.payload.phase));"
                            " document.getElementById('engine-install').click(); return null;");
                check(wait_page(shell, "document.getElementById('engine-state').textContent.startsWith("
                                       "'Claude Agent ') && document.getElementById('engine-state').textContent"
                                       ".includes(' is installed at ')"),
                      "engine installed: " + text("engine-state"));
                // How many "downloading" events come depends on how the data arrives, so they are
                // filtered out. The other phases must come once each and in this order.
                check(eval(shell, "return window.__engineSteps.filter((s) => s !== 'downloading');") ==
                          json({"verifying", "installing", "done"}),
                      "engine phases");
                // The "done" event reaches the page before the command's last step points the host
                // at the program.
                bool pointed = false;
                // 3000 tries 20 milliseconds apart make a limit of about a minute.
                for (int i = 0; i < 3000 && !pointed; ++i) {
                    pointed = app->host->engine_program(agent_host::EngineKind::ClaudeAgent).has_value();
                    if (!pointed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                check(pointed, "host points at it");

                // The id is made by the program on its first start, so the address the page will
                // ask can be known only now.
                const std::string id =
                    app->runtime.block_on(agent_store::flag_cache::install_id(app->host->store())).value();
                // The server answers for the exact path with its query. A request with another
                // version or device id would find nothing, so a good answer also checks the
                // request.
                service.serve("/api/agent/v1/flags?appVersion=5.15.28&deviceId=" + id,
                              mivo_testing::ArchiveReply::archive(
                                  R"({"flags":{"checkpoints":{"enabled":true,"killed":true}},"version":"spring"})"));
                eval(shell, "document.getElementById('updates-api').value = '" + service.base_url() +
                                "/api'; document.getElementById('flags-refresh').click(); return null;");
                check(wait_page(shell, "document.getElementById('flags-out').textContent.includes("
                                       "'Fetched from the agent service just now (version spring).')"),
                      "flags shown: " + text("flags-out"));
                // The flag is both enabled and killed in the answer, and killed wins: the page
                // must show it as off.
                check(text("flags-out").find("Checkpoints: off") != std::string::npos, "killed flag off");
            }
            shell.post([&shell] { shell.exit(0); });
        });
    };
    char arg0[] = "mivo-desktop";
    char* argv[] = {arg0, nullptr};
    const int status = run(1, argv, std::move(options));
    if (driver.joinable()) driver.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// A Codex run on the page (mivo-fake-codex replaying the app-server's own notifications): the
// patch's approval card and its finished row show the change as a diff, a call Codex refused
// before running it has its row and its reason, and two messages stay apart.
TEST(DesktopPage, CodexPatchesAndRefusedCallsOnThePage) {
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    auto project = data.path() / "project";
    std::filesystem::create_directories(project);
    const char* bin_dir = std::getenv("MIVO_BIN_DIR");
    // The fake program finds its script in a file beside itself, named after it. A copy of its own
    // keeps this test's script apart from any other's.
    mivo_testing::ProgramCopy codex(std::filesystem::path(bin_dir ? bin_dir : "bin") / "mivo-fake-codex");
    // Builds one line of the script. Lines that begin with "> " are messages to the host, and
    // lines with "< " name what has to come from it first. The thread and turn ids are added here
    // because every notification carries them.
    auto notify = [&](std::string_view method, const json& params) {
        json message = {{"method", method}, {"params", params}};
        message["params"]["threadId"] = "th-1";
        message["params"]["turnId"] = "tu-1";
        return "> " + message.dump() + "\n";
    };
    // A message begins as an empty item, and its text follows as a delta with the same id, so the
    // page has to join the two by that id.
    auto message = [&](std::string_view id, std::string_view text) {
        return notify("item/started", {{"item", {{"type", "agentMessage"}, {"id", id}, {"text", ""}}}}) +
               notify("item/agentMessage/delta", {{"itemId", id}, {"delta", text}});
    };
    // Two changes in one item: a new file, whose diff is its plain content, and an edit, whose
    // diff is in unified form. The page has to show both in the same way.
    const json patch = {{"type", "fileChange"},
                        {"id", "call_p"},
                        {"status", "inProgress"},
                        {"changes", {{{"path", "b.txt"}, {"kind", {{"type", "add"}}}, {"diff", "written\n"}},
                                     {{"path", "a.txt"},
                                      {"kind", {{"type", "update"}, {"move_path", nullptr}}},
                                      {"diff", "@@ -1 +1 @@\n-forty-two\n+forty-three\n"}}}}};
    // The finished item is the same patch with another status, so the card and the finished row
    // can be held against the same expected lines.
    json patched = patch;
    patched["status"] = "completed";
    // $ID stands for the id of the request being answered, which is not known in advance. The
    // order is that of a session: the handshake, then a thread, then a turn.
    std::string script =
        "< initialize\n"
        R"(> {"id":$ID,"result":{"userAgent":"fake","codexHome":"/run/codex","platformFamily":"unix","platformOs":"linux"}})" "\n"
        "< initialized\n< thread/start\n"
        R"(> {"id":$ID,"result":{"thread":{"id":"th-1"}}})" "\n"
        "< turn/start\n"
        R"(> {"id":$ID,"result":{"turn":{"id":"tu-1","items":[],"status":"inProgress","error":null}}})" "\n";
    script += message("m1", "I'll do that now.");
    // The arguments are broken JSON on purpose. This call has no item of its own and appears only
    // as a raw call and its raw output, so the page's row for it has to be made from these two.
    script += notify("rawResponseItem/completed",
                     {{"item", {{"type", "function_call"}, {"name", "exec_command"}, {"arguments", "{not json"}, {"call_id", "call_bad"}}}});
    script += notify("rawResponseItem/completed",
                     {{"item", {{"type", "function_call_output"}, {"call_id", "call_bad"},
                                {"output", "failed to parse function arguments: key must be a string at line 1 column 2"}}}});
    script += message("m2", "Patching.");
    script += notify("item/started", {{"item", patch}});
    // This one is a request and not a notification: it has an id, and the script goes on only
    // after a reply. The completed patch below is therefore sent only once the card has been
    // answered.
    script += "> " + json{{"id", 0}, {"method", "item/fileChange/requestApproval"},
                          {"params", {{"threadId", "th-1"}, {"turnId", "tu-1"}, {"itemId", "call_p"}, {"startedAtMs", 1}, {"reason", nullptr}}}}
                         .dump() + "\n< reply\n";
    script += notify("item/completed", {{"item", patched}});
    // Two messages follow each other with nothing between them, which is what the last check of
    // this test is about.
    script += message("m3", "Done.") + message("m4", "A second message.");
    script += notify("turn/completed", {{"turn", {{"id", "tu-1"}, {"items", json::array()}, {"status", "completed"}, {"error", nullptr}}}});
    // Written before run() is called, so the program finds it when the run starts it.
    std::ofstream(codex.path().string() + ".script") << script;

    mivo_testing::FakeModelServer gateway;  // Codex's model requests would go here; the fake makes none
    RunOptions options = page_options(gateway.base_url(), {});
    options.parts.codex = [](const agent_host::ExternalEngineDeps& deps) { return desktop::codex_engine(deps, false); };
    std::thread driver;
    std::vector<std::string> failures;
    options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        // Points the host at the copy before the driver starts; no install takes place in this
        // test.
        app->host->set_engine_binary(agent_host::EngineKind::Codex, codex.path());
        driver = std::thread([&shell, &failures, &gateway, project] {
            auto check = [&](bool ok, const std::string& what) {
                if (!ok) failures.push_back(what);
                return ok;
            };
            auto log = [&] { return eval(shell, "return document.getElementById('log').textContent;").dump(); };
            // Gives the texts of all matching elements as an array in document order, so one
            // comparison covers content, number and order.
            auto texts = [&](const std::string& selector) {
                return eval(shell, "return [...document.querySelectorAll(" + json(selector).dump() + ")].map((e) => e.textContent);");
            };
            // The lambda returns nothing, so returning the result of post() ends it in one
            // statement.
            if (!check(wait_page(shell, "window.__mivoPage"), "page loaded")) return shell.post([&shell] { shell.exit(0); });
            eval(shell, "document.getElementById('access').value = 'tok-page'; "
                        "document.getElementById('refresh').value = 'ref-page'; "
                        "document.getElementById('set-tokens').click(); return null;");
            check(wait_page(shell, "document.getElementById('account').textContent === 'Signed in'"), "signed in");
            eval(shell, "document.getElementById('folder').value = " + json(project.string()).dump() +
                            "; document.getElementById('trust').click(); return null;");
            check(wait_page(shell, "document.getElementById('status').textContent === 'Folder trusted.'"), "folder trusted");
            eval(shell, "document.getElementById('nav-chat').click(); "
                        "document.getElementById('provider').value = 'openai'; "
                        "document.getElementById('model').value = 'gpt-test'; "
                        "document.getElementById('gateway').value = " + json(gateway.base_url() + "/agent/v1/proxy").dump() + "; "
                        "document.getElementById('engine').value = 'codex'; "
                        "document.getElementById('save-model').click(); "
                        "document.getElementById('prompt').value = 'patch it'; "
                        "document.getElementById('composer').requestSubmit(); return null;");
            if (check(wait_page(shell, "document.querySelector('#pending .card .diff .diff-add')"), "patch diff on the card: " + log())) {
                // One added line from each of the two files, in the order of the changes. Only the
                // edited file has a removed line, as the other is new.
                check(texts("#pending .card .diff .diff-add") == json({"+written", "+forty-three"}), "added lines: " +
                      texts("#pending .card .diff .diff-add").dump());
                check(texts("#pending .card .diff .diff-del") == json({"-forty-two"}), "removed line");
                eval(shell, "document.querySelector('#pending .card button').click(); return null;");
            }
            check(wait_page(shell, "document.getElementById('log').textContent.includes('A second message.')"), "run text: " + log());
            check(wait_page(shell, "!document.getElementById('send').disabled"), "run finished");
            const std::string refused = "document.querySelector('#log [data-tool-call-id=\"call_bad\"]')";
            // The ?. gives undefined for a missing row, which is not equal to "failed", so an
            // absent row fails the check and does not break the script.
            check(eval(shell, "return " + refused + "?.dataset.outcome;") == json("failed"), "refused call shown as failed: " + log());
            check(eval(shell, "return " + refused + "?.textContent.includes('failed to parse function arguments');") == json(true),
                  "its reason shown");
            const std::string row = "#log [data-tool-call-id=\"call_p\"]";
            // The card is gone by now, so the diff has to be shown a second time in the log's own
            // row for the call.
            check(texts(row + " .diff .diff-add") == json({"+written", "+forty-three"}), "the finished patch row shows the diff: " +
                  texts(row + " .diff .diff-add").dump());
            // The first two messages are parted by the rows of the tool calls and stand alone. The
            // last two have nothing between them and share one element, with an empty line to keep
            // them apart.
            check(texts("#log .msg.assistant") == json({"I'll do that now.", "Patching.", "Done.\n\nA second message."}),
                  "messages kept apart: " + texts("#log .msg.assistant").dump());
            shell.post([&shell] { shell.exit(0); });
        });
    };
    char arg0[] = "mivo-desktop";
    char* argv[] = {arg0, nullptr};
    const int status = run(1, argv, std::move(options));
    if (driver.joinable()) driver.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// Codex as a user meets it: installed from the Updates view (the real package, served from
// loopback), then a run through the page against a fake gateway whose model adds a file; the
// patch is shown as a diff, allowed, and written. The real program may reach nothing but
// loopback, so the window runs in a network namespace of its own (with a session bus of its
// own there: the outer one is out of reach); the test below starts it.
constexpr const char* kCodexInner = "DesktopPage.DISABLED_CodexFromTheWindowInsideAPrivateNetwork";

// Runs the disabled test below in a child of this program that has a network of its own, and
// passes on how it ended. The child is this same executable, started anew with a filter for the
// one test, so that its window begins from a fresh process.
TEST(DesktopPage, CodexInstalledFromTheWindowEditsWithApproval) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the fetched archive is the x86-64 one";
#endif
    // Making a network namespace takes a privilege that an ordinary user lacks, so the test is
    // skipped and not failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a private network namespace";
    // The link names the running executable whatever path or folder it was started from. It is
    // read before the fork, while that still refers to this program.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter = std::string("--gtest_filter=") + kCodexInner;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A new namespace has nothing but a loopback interface, and that one is down. Without
        // bringing it up, not even the servers of this test could be reached.
        if (::unshare(CLONE_NEWNET) != 0 || !mivo_testing::bring_loopback_up()) ::_exit(100);
        // The session bus is started inside the namespace together with the program. The flag is
        // needed because tests whose names start with DISABLED_ are otherwise passed over, even
        // when the filter names them.
        const char* argv[] = {"dbus-run-session", "--", self.c_str(), "--gtest_also_run_disabled_tests", filter.c_str(), nullptr};
        ::execvp(argv[0], const_cast<char* const*>(argv));
        ::_exit(101);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that died from a signal has no exit code, so this must hold before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run inside the namespace failed (100: no namespace, 101: no exec)";
}

// Runs only when started by the test above, inside the namespace.
TEST(DesktopPage, DISABLED_CodexFromTheWindowInsideAPrivateNetwork) {
    const std::filesystem::path file =
        std::filesystem::path(MIVO_ENGINE_ARCHIVES) / "openai-codex-0.158.0-linux-x64.tgz";
    // Opened before anything else is set up, so a missing archive ends the test with the advice on
    // how to get it.
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file << " is missing: run scripts/install-deps";
    std::stringstream bytes;
    bytes << in.rdbuf();
    mivo_testing::ArchiveHost downloads(true);
    const std::string path = "/@openai/codex/-/codex-0.158.0-linux-x64.tgz";
    downloads.serve(path, mivo_testing::ArchiveReply::archive(bytes.str()));
    // The server has its copy of the archive by now. Emptying the stream gives up this one, which
    // would otherwise stay for the whole run.
    bytes.str({});
    const std::string url = downloads.base_url() + path;

    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    auto project = data.path() / "project";
    std::filesystem::create_directories(project);
    mivo_testing::FakeModelServer gateway;
    // One streamed piece that holds the whole tool call. The arguments are a string of JSON inside
    // the JSON, as chat completions send them, which is why the inner object is dumped first.
    const json call = {{"choices", {{{"delta", {{"role", "assistant"}, {"tool_calls", {{{"index", 0}, {"id", "call_p"}, {"type", "function"},
        {"function", {{"name", "apply_patch"},
                      {"arguments", json{{"input", "*** Begin Patch\n*** Add File: b.txt\n+written\n*** End Patch\n"}}.dump()}}}}}}}}}}}};
    // The finish reason tells the client to run the tool and not to take the reply for a final
    // answer.
    const json call_end = {{"choices", {{{"delta", json::object()}, {"finish_reason", "tool_calls"}}}},
                           {"usage", {{"prompt_tokens", 900}, {"completion_tokens", 20}}}};
    gateway.push(mivo_testing::ScriptedReply::stream(
        {mivo_testing::sse_data(call.dump()), mivo_testing::sse_data(call_end.dump()), mivo_testing::sse_data("[DONE]")}));
    gateway.push(turn({{"content", "All done."}}, "stop"));

    RunOptions options = page_options(gateway.base_url(), {});
    options.parts.codex = [](const agent_host::ExternalEngineDeps& deps) { return desktop::codex_engine(deps, false); };
    std::thread driver;
    std::vector<std::string> failures;
    options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        app->engines->http.ca_bundle = downloads.ca_bundle();
        // Takes the program's own row for the engine and changes only the address. The digest and
        // the place in the archive stay the real ones, so the download goes through the same
        // verification as one from the public registry.
        app->engines->asset_for = [&url](agent_host::EngineKind kind) -> std::optional<engine_install::EngineAsset> {
            auto row = engine_install::find_asset(kind);
            if (!row) return std::nullopt;
            row->url = url;
            return row;
        };
        // The archive's address is held by the asset lookup and not by this thread; both it and
        // the server outlive run().
        driver = std::thread([&shell, &failures, &gateway, project] {
            auto check = [&](bool ok, const std::string& what) {
                if (!ok) failures.push_back(what);
                return ok;
            };
            auto text = [&](const std::string& id) {
                return eval(shell, "return document.getElementById(" + json(id).dump() + ").textContent;").dump();
            };
            auto done = [&] { shell.post([&shell] { shell.exit(0); }); };
            if (!check(wait_page(shell, "window.__mivoPage"), "page loaded")) return done();
            eval(shell, "document.getElementById('nav-updates').click();"
                        " document.getElementById('engine-kind').value = 'codex';"
                        " document.getElementById('engine-install').click(); return null;");
            // Everything after this needs the installed program, so a failed install ends the
            // script.
            if (!check(wait_page(shell, "document.getElementById('engine-state').textContent.startsWith('Codex ') && "
                                        "document.getElementById('engine-state').textContent.includes(' is installed at ')"),
                       "Codex installed: " + text("engine-state")))
                return done();
            eval(shell, "document.getElementById('access').value = 'tok-page'; "
                        "document.getElementById('refresh').value = 'ref-page'; "
                        "document.getElementById('set-tokens').click(); return null;");
            check(wait_page(shell, "document.getElementById('account').textContent === 'Signed in'"), "signed in");
            eval(shell, "document.getElementById('folder').value = " + json(project.string()).dump() +
                            "; document.getElementById('trust').click(); return null;");
            check(wait_page(shell, "document.getElementById('status').textContent === 'Folder trusted.'"), "folder trusted");
            eval(shell, "document.getElementById('nav-chat').click(); "
                        "document.getElementById('provider').value = 'openai'; "
                        "document.getElementById('model').value = 'gpt-test'; "
                        "document.getElementById('gateway').value = " + json(gateway.base_url()).dump() + "; "
                        "document.getElementById('engine').value = 'codex'; "
                        "document.getElementById('save-model').click(); "
                        "document.getElementById('prompt').value = 'add b.txt'; "
                        "document.getElementById('composer').requestSubmit(); return null;");
            // The approval is pressed only if the card came. A missing one shows in the checks
            // that follow, none of which can then pass for the wrong reason.
            if (check(wait_page(shell, "document.querySelector('#pending .card .diff .diff-add')"), "patch diff on the card: " + text("log")))
                eval(shell, "document.querySelector('#pending .card button').click(); return null;");
            check(wait_page(shell, "document.getElementById('log').textContent.includes('All done.')"), "run text: " + text("log"));
            check(wait_page(shell, "!document.getElementById('send').disabled"), "run finished");
            std::ifstream written(project / "b.txt");
            const std::string content((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
            // The patch added one line, and the file has to be that line with its line break and
            // nothing else.
            check(content == "written\n", "file written: " + content);
            check(eval(shell, "return document.querySelector('#log [data-tool-call-id=\"call_p\"] .diff .diff-add')?.textContent;") ==
                      json("+written"),
                  "the finished row shows the diff");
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

// A start that finds the reset marker begins with an empty data folder and the page's saved
// data cleared (the page loads again); the header's window controls reach the window manager;
// the Troubleshooting view tells how to reset; the background-agent list and details; and the
// header's Close while that agent runs hides the window, and stopping the agent ends the program.
TEST(DesktopPage, ResetAtStartWindowControlsAndBackgroundAgents) {
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    // The cache folder is moved as well, because the reset marker is looked for there. The old
    // value is put back at the end.
    const std::string old_cache = std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "";
    ::setenv("XDG_CACHE_HOME", (data.path() / "cache").c_str(), 1);
    // The marker is in the cache folder and what it clears is in the data folder. Both files have
    // to exist before run() is called, as the reset takes place at start.
    const auto marker = data.write(std::string("cache/") + kAppId + "/reset-app-data", "");
    const auto left_over = data.write(std::string(kAppId) + "/left-over", "old");
    const auto project = std::filesystem::canonical(data.path()) / "project";
    std::filesystem::create_directories(project);

    mivo_testing::FakeModelServer gateway;
    mivo_testing::ScriptedReply stall;
    stall.ending = mivo_testing::ScriptedReply::Ending::Stall;
    gateway.push(std::move(stall));  // the agent's model never answers: it runs until stopped

    RunOptions options = page_options(gateway.base_url(), {});
    std::thread driver;
    std::vector<std::string> failures;
    // Written on the window's thread and read after run() has returned on that same thread, so a
    // plain bool will do. The load counter below is shared with the driver and has to be atomic.
    bool reset_before_ready = false;
    std::atomic<int> loads{0};
    options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        // By the time the program is ready, the old data and the marker must both be gone. A
        // marker that stayed would clear the data again at each start.
        reset_before_ready = !std::filesystem::exists(marker) && !std::filesystem::exists(left_over);
        // The reload that follows the clear is still to come: the clear answers on this thread.
        g_signal_connect(shell.main_window()->web_view(), "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer count) {
                             // WebKit reports several stages for each load. Counting only the last
                             // one makes a count above zero mean a page that has loaded
                             // completely.
                             if (event == WEBKIT_LOAD_FINISHED) static_cast<std::atomic<int>*>(count)->fetch_add(1);
                         }),
                         &loads);
        // The references to locals stay valid until the join below, and the app is copied so that
        // it is kept alive by this thread too.
        driver = std::thread([&, app] {
            auto check = [&](bool ok, const std::string& what) {
                if (!ok) failures.push_back(what);
                return ok;
            };
            auto click = [&](const std::string& id) { eval(shell, "document.getElementById('" + id + "').click(); return null;"); };
            // Repeats a question on the main thread until the answer is yes or a minute has
            // passed. The window manager acts on a request in its own time, so a single look after
            // a click would often come too early.
            auto until = [&](auto query) {
                const auto end = std::chrono::steady_clock::now() + 60s;
                while (std::chrono::steady_clock::now() < end) {
                    if (on_main(shell, query)) return true;
                    std::this_thread::sleep_for(20ms);
                }
                return false;
            };
            // Turns a test on a window into such a question. The window may be gone, which counts
            // as no.
            auto window_is = [&](auto state) {
                return [&shell, state] {
                    auto* window = shell.main_window();
                    return window != nullptr && state(*window);
                };
            };
            // The clear reloads the page, which may have read the old storage already.
            const auto end = std::chrono::steady_clock::now() + 60s;
            while (loads.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
            if (!check(loads.load() > 0 && wait_page(shell, "window.__mivoPage"), "page reloaded after the reset"))
                return shell.post([&shell] { shell.exit(0); });

            click("window-maximize");
            // The state may be unknown, and the fallback is chosen so that unknown never passes:
            // false while waiting for maximized, and true where the check is that it has ended.
            check(until(window_is([](auto& w) { return platform::shell::is_maximized(w).value_or(false); })), "maximized");
            check(wait_page(shell, "document.getElementById('window-maximize').textContent === 'Restore'"), "restore label");
            // The command the page uses must agree with what GTK says about the window.
            check(eval(shell, "return await window.__mivo.invoke('window_is_maximized', {});") == json(true), "reported maximized");
            click("window-maximize");
            check(until(window_is([](auto& w) { return !platform::shell::is_maximized(w).value_or(true); })), "restored");
            click("window-fullscreen");
            check(until(window_is([](auto& w) { return platform::shell::is_fullscreen(w).value_or(false); })), "fullscreen");
            click("window-fullscreen");
            check(until(window_is([](auto& w) { return !platform::shell::is_fullscreen(w).value_or(true); })), "windowed");
            click("window-minimize");
            check(until(window_is([](auto& w) { return w.is_minimized(); })), "minimized");
            // The page cannot be relied on to restore a minimized window, so this is done from
            // here before the steps that need it visible.
            on_main(shell, [&shell] {
                shell.main_window()->unminimize();
                return true;
            });
            // Both commands answer null; only that they are there and succeed is checked.
            check(eval(shell, "return [await window.__mivo.invoke('window_state_save', {}),"
                              " await window.__mivo.invoke('window_state_load', {})];") == json({nullptr, nullptr}),
                  "window state commands");

            eval(shell, "window.__mivoPage.show('troubleshooting'); return null;");
            check(wait_page(shell, "document.getElementById('reset-data').textContent.includes('reset-app-data')"),
                  "reset explained");

            // One background agent, waiting for its model, listed and shown.
            eval(shell, "document.getElementById('access').value = 'tok-window'; "
                        "document.getElementById('refresh').value = 'ref-window'; "
                        "document.getElementById('set-tokens').click(); return null;");
            check(wait_page(shell, "document.getElementById('account').textContent === 'Signed in'"), "signed in");
            // Trust is set at the host and not through the page, as the page's way of doing it is
            // not what this test is about.
            app->host->trust()->set_trust(project, true);
            agent_types::RunRequest request;
            request.run_id = platform::crypto::Uuid::v4();
            request.conversation_id = platform::crypto::Uuid::v4();
            request.mode = agent_types::RunMode::Agent;
            request.prompt = "list me";
            request.workspace_root = project;
            // This request is complete, with model and gateway, so the agent gets as far as asking
            // its model and then waits there.
            request.model.provider = "openai";
            request.model.model = "gpt-4o";
            request.proxy_base_url = gateway.base_url() + "/agent/v1/proxy";
            auto started = app->runtime.block_on(app->host->bg_agents()->start(
                request, "Listed agent", std::nullopt, std::nullopt, agent_core::bg_agent::BgOrigin::Agent, std::nullopt, false));
            if (check(started.has_value(), "agent started")) {
                const std::string row = "document.querySelector('#agents-list [data-agent=\"" + started->id.to_string() + "\"]')";
                // The folder is given with a slash at its end while the agent has it without one.
                // The list limited to the project must still show the agent, so the two forms have
                // to count as the same folder.
                eval(shell, "window.__mivoPage.store.set({folder: " + json(project.string() + "/").dump() + "});"
                            " document.getElementById('agents-project-only').checked = true;"
                            " window.__mivoPage.show('agents'); return null;");
                if (check(wait_page(shell, row), "agent listed")) {
                    eval(shell, "[..." + row + ".querySelectorAll('button')].find((b) => b.textContent === 'Details').click(); return null;");
                    check(wait_page(shell, "document.getElementById('agents-details').textContent.includes('Title: Listed agent')"),
                          "agent details");
                }
                // Close behaves differently with and without running work, so the agent must be
                // known to run before the button is pressed. Without that the script ends the
                // program itself.
                if (!check(gateway.wait_requests(1, 60s) && app->host->bg_agents()->any_active(), "agent waits for its model"))
                    return shell.post([&shell] { shell.exit(0); });
                // Work runs: Close hides the window and the program goes on.
                click("window-close");
                // The window is hidden and not gone: window_is needs it to exist, and the page
                // behind it still takes the click that follows.
                check(until(window_is([](auto& w) { return !w.is_visible(); })), "hidden by the close");
                // Its end is the last work: the hidden program ends by itself.
                eval(shell, "[..." + row + ".querySelectorAll('button')].find((b) => b.textContent === 'Stop').click(); return null;");
            } else {
                // Only this branch posts an exit. In the other the program has to end by itself
                // once the agent is stopped, and run() returning is the proof of it.
                shell.post([&shell] { shell.exit(0); });
            }
        });
    };
    char arg0[] = "mivo-desktop";
    char* argv[] = {arg0, nullptr};
    const int status = run(1, argv, std::move(options));
    if (driver.joinable()) driver.join();
    ::setenv("XDG_CACHE_HOME", old_cache.c_str(), 1);
    g_hidden_for_run.store(false);  // process-wide: the next test's program starts shown
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(reset_before_ready);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// The Local models view against a loopback Ollama server and a loopback TLS library: the
// models the server has, a prompt answered as it streams, a library search and a model's tags.
TEST(DesktopPage, LocalModelsView) {
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    // The model server runs on a runtime of its own, apart from the program's. It is declared
    // before the server that uses it and so outlives it.
    platform::runtime::Runtime server_runtime;
    auto ollama = platform::http::Server::start(
        server_runtime.executor(), {},
        [](platform::http::ServerRequest request) -> boost::asio::awaitable<platform::http::ServerResponse> {
            if (request.path() == "/api/tags")
                co_return platform::http::ServerResponse::text(200, "application/json", R"({"models":[{"name":"tiny:1b"}]})");
            // Answers only when the body names the model, so a prompt sent without the chosen one
            // gets the 404 and the test fails.
            if (request.path() == "/api/generate" && request.body.find("\"tiny:1b\"") != std::string::npos)
                co_return platform::http::ServerResponse::text(
                    200, "application/x-ndjson", "{\"response\":\"Hel\"}\n{\"response\":\"lo\"}\n{\"done\":true}\n");
            co_return platform::http::ServerResponse::text(404, "text/plain", "no");
        });
    // The lines below use the server's address, so a failed start has to end the test here.
    ASSERT_TRUE(ollama.has_value());
    mivo_testing::ArchiveHost library(true);
    library.serve("/search?q=tiny", mivo_testing::ArchiveReply::archive(R"(<a href="/library/tiny">tiny</a>)"));
    library.serve("/library/tiny/tags", mivo_testing::ArchiveReply::archive(R"(<a href="/library/tiny:1b">tiny:1b</a>)"));

    RunOptions options = page_options("http://127.0.0.1:9", {});
    std::thread driver;
    std::vector<std::string> failures;
    options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        app->ollama_library.host = library.base_url().substr(std::string("https://").size());
        app->ollama_library.ca_bundle = library.ca_bundle();
        // The address is copied into the thread as plain text, so the thread does not touch the
        // server object.
        driver = std::thread([&shell, &failures, base = ollama->base_url()] {
            auto check = [&](bool ok, const std::string& what) {
                if (!ok) failures.push_back(what);
                return ok;
            };
            auto text = [&](const char* id) {
                return eval(shell, std::string("return document.getElementById('") + id + "').textContent;").dump();
            };
            if (check(wait_page(shell, "window.__mivoPage"), "page loaded")) {
                eval(shell, "document.getElementById('nav-models').click();"
                            " document.getElementById('models-base').value = '" + base + "';"
                            " document.getElementById('models-check').click();"
                            " document.getElementById('models-list').click(); return null;");
                check(wait_page(shell, "document.getElementById('models-installed').textContent.includes('installed')"),
                      "install status: " + text("models-installed"));
                // The list comes from the server's tags, and the button clicked next is the one
                // made for that model.
                check(wait_page(shell, "document.getElementById('models-local').textContent.includes('tiny:1b')"),
                      "local models: " + text("models-local-out"));
                eval(shell, "document.querySelector('#models-local button').click();"
                            " document.getElementById('models-prompt').value = 'hi';"
                            " document.getElementById('models-generate').click(); return null;");
                check(wait_page(shell, "document.getElementById('models-stream-out').textContent === 'Done.'"),
                      "stream ended: " + text("models-stream-out"));
                // The reply came as the pieces "Hel" and "lo" on separate lines, and the page must
                // have joined them without anything between. The expected text has quotes because
                // text() gives JSON.
                check(text("models-answer") == "\"Hello\"", "answer: " + text("models-answer"));
                eval(shell, "document.getElementById('models-query').value = ' tiny ';"
                            " document.getElementById('models-search').click(); return null;");
                // The query was typed with spaces around it, but the server knows only q=tiny, so
                // a result shows that they were trimmed.
                check(wait_page(shell, "document.querySelector('#models-library button')?.textContent === 'tiny'"),
                      "search results: " + text("models-library-out"));
                eval(shell, "document.querySelector('#models-library button').click(); return null;");
                check(wait_page(shell, "document.getElementById('models-tags').textContent.includes('tiny:1b')"),
                      "tags: " + text("models-tags-out"));
            }
            shell.post([&shell] { shell.exit(0); });
        });
    };
    char arg0[] = "mivo-desktop";
    char* argv[] = {arg0, nullptr};
    const int status = run(1, argv, std::move(options));
    if (driver.joinable()) driver.join();
    // Stopped only after the window is gone, as the page may use it until then.
    ollama->stop();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// The in-app browser as far as a run's binding needs one.
class IdleBrowser final : public agent_tools::BrowserHost {
public:
    // Answers each call with null and at once. The run in the test below never gets to use a
    // browser tool, but a host has to be there before one can be bound to the run.
    boost::asio::awaitable<agent_tools::BrowserResult> call(std::string, json) override { co_return json(nullptr); }
    std::optional<std::string> page_url(std::optional<std::string>) override { return std::nullopt; }
};

// With a linked device saved in the settings and Chrome put first, a run's browser host must offer
// Chrome and use it by default. The model never answers, so the run stays open while the binding
// is looked at from here, and it is cancelled at the end.
TEST(DesktopPage, BrowserUseOffersTheLinkedChromeToARun) {
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    mivo_testing::FakeModelServer gateway;
    mivo_testing::ScriptedReply stall;
    stall.ending = mivo_testing::ScriptedReply::Ending::Stall;
    gateway.push(std::move(stall));  // the run waits on its model until it is cancelled
    // A registry of the test's own in place of the program-wide one, so nothing installed here is
    // left for other tests. It is handed over as a plain pointer and has to outlive run().
    agent_tools::BrowserHosts browsers;
    ASSERT_TRUE(browsers.install(std::make_shared<IdleBrowser>()));

    RunOptions options = page_options(gateway.base_url(), {});
    options.parts.browsers = &browsers;
    std::thread driver;
    std::vector<std::string> failures;
    options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        const std::string proxy = gateway.base_url() + "/agent/v1/proxy";
        // The registry is read from this thread while the program runs, to see what it has bound.
        driver = std::thread([&shell, &failures, &browsers, app, proxy] {
            auto check = [&](bool ok, const std::string& what) {
                if (!ok) failures.push_back(what);
                return ok;
            };
            if (check(wait_page(shell, "window.__mivoPage"), "page loaded")) {
                // All settings go in with one script before the run is started, since a run takes
                // them as they are at its start.
                eval(shell, "document.getElementById('nav-settings').click();"
                            " document.getElementById('access').value = 'tok-chrome';"
                            " document.getElementById('refresh').value = 'ref-chrome';"
                            " document.getElementById('set-tokens').click();"
                            " document.getElementById('provider').value = 'openai';"
                            " document.getElementById('model').value = 'gpt-4o';"
                            " document.getElementById('gateway').value = " + json(proxy).dump() + ";"
                            " document.getElementById('save-model').click();"
                            " document.getElementById('browser-device').value = ' laptop_1 ';"
                            " document.getElementById('browser-first').value = 'chrome';"
                            " document.getElementById('save-browser').click(); return null;");
                check(wait_page(shell, "document.getElementById('account').textContent === 'Signed in'"), "signed in");
                // A chat: no project folder is chosen here.
                eval(shell, "document.getElementById('nav-chat').click(); document.getElementById('mode').value = 'chat';"
                            " document.getElementById('prompt').value = 'look at the shop';"
                            " document.getElementById('composer').requestSubmit(); return null;");
                // This is empty while the conversation has no run, so the same expression serves
                // to wait for the start and, negated, for the end.
                const std::string run = "window.__mivoPage.views.chat.conversations.active().run";
                check(wait_page(shell, run), "run started: " +
                                                 eval(shell, "return document.getElementById('log').textContent;").dump());
                // The ids are taken from the page's own record of the run, as the registry and the
                // activity event below both go by them.
                const json ids = eval(shell, "const c = window.__mivoPage.views.chat.conversations.active();"
                                             " return [c.id, c.run.runId];");
                // If the page gave no array, the id stays empty. Nothing is then found for it, and
                // the check fails with a message.
                const std::string run_id = ids.is_array() ? ids[1].get<std::string>() : "";
                std::shared_ptr<agent_tools::BrowserHost> bound;
                // The page knows of the run before the host has bound a browser to it, so the
                // lookup is repeated for up to about a minute.
                for (int i = 0; i < 3000 && !bound; ++i) {
                    bound = browsers.run_host(run_id);
                    if (!bound) std::this_thread::sleep_for(20ms);
                }
                if (check(bound != nullptr, "the run is bound to a browser host: " + run_id + " " +
                                                eval(shell, "return document.getElementById('log').textContent;").dump()))
                    check(bound->offers_chrome() && bound->chrome_is_default(), "Chrome first");
                // What the session reports on its device shows beside the conversation.
                if (ids.is_array()) {
                    // Emitted here as the linked device's session would do it. The page matches it
                    // to the conversation by its id and puts the device, the status and the
                    // address into one line.
                    app->host->emit("browser://activity", {{"conversationId", ids[0]}, {"deviceId", "laptop_1"},
                                                           {"runId", ids[1]}, {"status", "Waiting for approval"},
                                                           {"url", "https://shop.test/cart"}});
                }
                check(wait_page(shell, "document.getElementById('chat-chrome').textContent === "
                                       "'Chrome on laptop_1: Waiting for approval — https://shop.test/cart'"),
                      "activity shown");
                eval(shell, "document.getElementById('cancel').click(); return null;");
                // The run has to be over before the exit, as it would wait on its model without
                // end.
                check(wait_page(shell, "!" + run), "run cancelled");
            }
            shell.post([&shell] { shell.exit(0); });
        });
    };
    char arg0[] = "mivo-desktop";
    char* argv[] = {arg0, nullptr};
    const int status = run(1, argv, std::move(options));
    if (driver.joinable()) driver.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// The Browser view: an address typed opens a tab laid over the page area, back, forward and
// reload, a second tab opened, chosen and closed, the picker's result shown, the page hidden
// with the view, and an agent's page bringing the view forward.
TEST(DesktopPage, BrowserTabsAddressHistoryAndPicker) {
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    mivo_testing::PageServer server;
    // The titles differ so that the tab strip can tell which page is loaded, and the element with
    // an id gives the picker something it can name.
    server.put("/a.html", mivo_testing::Page::html("<!doctype html><title>Page A</title><p id=\"target\">pick me</p>"));
    server.put("/b.html", mivo_testing::Page::html("<!doctype html><title>Page B</title><p>second</p>"));
    RunOptions options = page_options("http://127.0.0.1:9", {});
    std::thread driver;
    std::vector<std::string> failures;
    options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        driver = std::thread([&, app] {
            auto check = [&](bool ok, const std::string& what) {
                if (!ok) failures.push_back(what);
                return ok;
            };
            // A question for the GTK thread about a tab's view.
            auto view_state = [&](const std::string& label, std::function<json(platform::shell::ChildView&)> ask) {
                // The promise is shared with the posted question. If the wait below gives up, the
                // question may still run later, and it then finds its promise alive.
                auto answer = std::make_shared<std::promise<json>>();
                auto future = answer->get_future();
                shell.post([&shell, label, ask, answer] {
                    // The tab's view is looked up on the GTK thread each time and not kept, since
                    // a closed tab's view is gone.
                    platform::shell::ChildView* view = shell.view(label);
                    answer->set_value(view != nullptr ? ask(*view) : json("no view"));
                });
                // A tab without a view and a thread that does not answer give different texts.
                // Neither equals true or false, so a comparison with an expected state fails in
                // both cases.
                return future.wait_for(60s) == std::future_status::ready ? future.get() : json("no answer");
            };
            auto shown = [&](const std::string& label) {
                return view_state(label, [](platform::shell::ChildView& v) { return json(v.is_shown()); });
            };
            // Waits for a state in either direction. A view is shown or hidden shortly after the
            // page has changed, so one look would not be enough.
            auto wait_shown = [&](const std::string& label, bool want) {
                const auto end = std::chrono::steady_clock::now() + 60s;
                while (std::chrono::steady_clock::now() < end) {
                    if (shown(label) == json(want)) return true;
                    std::this_thread::sleep_for(20ms);
                }
                return false;
            };
            auto go_to = [&](const std::string& url) {
                eval(shell, "document.getElementById('browser-address').value = " + json(url).dump() +
                                "; document.getElementById('browser-go').click(); return null;");
            };
            const std::string active_title = "document.querySelector('#browser-tabs .active .browser-tab-title')?.textContent";
            if (check(wait_page(shell, "window.__mivoPage"), "page loaded")) {
                eval(shell, "document.getElementById('nav-browser').click(); return null;");
                go_to(server.url("/a.html"));
                check(wait_page(shell, active_title + " === 'Page A'"), "tab opened");
                check(wait_shown("browser-t1", true), "page shown over the view");
                // The page reports its free area and the view has to be laid over it. The exact
                // size depends on the window, so only a plausible minimum is asked for.
                check(view_state("browser-t1", [](platform::shell::ChildView& v) {
                          return json(v.rect().width > 100 && v.rect().height > 50);
                      }) == json(true),
                      "page laid over the page area");
                go_to(server.url("/b.html"));
                // An address entered while a tab is open loads in that tab and does not make a new
                // one; the history steps below rely on this.
                check(wait_page(shell, active_title + " === 'Page B'"), "navigated");
                check(wait_page(shell, "document.getElementById('browser-address').value === " +
                                           json(server.url("/b.html")).dump()),
                      "address shown");
                eval(shell, "document.getElementById('browser-back').click(); return null;");
                check(wait_page(shell, active_title + " === 'Page A'"), "back");
                eval(shell, "document.getElementById('browser-forward').click(); return null;");
                check(wait_page(shell, active_title + " === 'Page B'"), "forward");
                // A reload leaves the title as it is and so cannot be seen on the page. The number
                // of requests the server has had is what tells.
                const auto asked = server.targets().size();
                eval(shell, "document.getElementById('browser-reload').click(); return null;");
                check(wait_page(shell, active_title + " === 'Page B'"), "reloaded");
                const auto deadline = std::chrono::steady_clock::now() + 60s;
                while (server.targets().size() == asked && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(20ms);
                check(server.targets().size() > asked, "reload fetched the page again");

                eval(shell, "document.getElementById('browser-new').click(); return null;");
                check(wait_page(shell, "document.querySelectorAll('#browser-tabs .browser-tab').length === 2"), "new tab");
                // Tabs are named t1, t2 and so on as they are made, and the view for a tab is
                // called browser- with that name.
                check(wait_page(shell, "document.querySelector('#browser-tabs .active').dataset.tab === 't2'"),
                      "new tab active");
                // The native view lies above the page, so a tab that is not the active one has to
                // be really hidden or it would cover the other.
                check(wait_shown("browser-t1", false), "the other tab hidden");
                eval(shell, "document.querySelector('[data-tab=t1] .browser-tab-title').click(); return null;");
                check(wait_page(shell, "document.querySelector('#browser-tabs .active').dataset.tab === 't1'"),
                      "first tab chosen");
                // The closed tab is the one in the background, so t1 stays the active one and the
                // steps after this can go on using it.
                eval(shell, "document.querySelector('[data-tab=t2] .browser-tab-close').click(); return null;");
                check(wait_page(shell, "document.querySelectorAll('#browser-tabs .browser-tab').length === 1"), "tab closed");

                // The picker: switched on from the view, the pointer moved in the tab's page.
                go_to(server.url("/a.html"));
                check(wait_page(shell, active_title + " === 'Page A'"), "picker page");
                eval(shell, "document.getElementById('browser-pick').click(); return null;");
                // The off button is usable only while picking is on, which makes it the sign that
                // the page in the tab is ready for the pointer.
                check(wait_page(shell, "!document.getElementById('browser-pick-off').disabled"), "picking");
                // Imitates a press five pixels inside the element. The events go to whatever lies
                // at that point, and they bubble, so a handler on the document gets them as it
                // would from a real pointer.
                const std::string press = R"((() => {
                    const box = document.getElementById('target').getBoundingClientRect();
                    const x = box.left + 5, y = box.top + 5;
                    const at = document.elementFromPoint(x, y);
                    for (const type of ['pointermove', 'pointerdown', 'pointerup'])
                        at.dispatchEvent(new PointerEvent(type, {clientX: x, clientY: y, bubbles: true, cancelable: true,
                                                                 pointerId: 1, isPrimary: true}));
                    return true;
                })())";
                // Runs in the tab's own page and not in the program's, which is why it goes
                // through the view and not through eval.
                view_state("browser-t1", [press](platform::shell::ChildView& v) {
                    v.evaluate(press);
                    return json(nullptr);
                });
                // The picked element is described by its tag and id, taken from the page loaded in
                // the tab.
                check(wait_page(shell, "document.getElementById('browser-picked').textContent.includes('p#target')"),
                      "picked element shown");

                // Another view hides the page; an agent's page brings the view back.
                eval(shell, "document.getElementById('nav-chat').click(); return null;");
                check(wait_shown("browser-t1", false), "hidden with the view");
                // Here the program-wide registry is asked, as this test gives the program none of
                // its own.
                auto host = agent_tools::BrowserHosts::program().host();
                if (check(host != nullptr, "browser host installed")) {
                    // Called as an agent's tool would do it, from outside the page. The Browser
                    // view was left just before, so the page has to come forward, load the address
                    // and lay the tab's view out again.
                    auto opened = app->runtime.block_on(host->call("open", json{{"url", server.url("/b.html")}}));
                    check(opened.has_value(), "agent opened a page");
                    check(wait_page(shell, "window.__mivoPage.store.state.view === 'browser'"), "view brought forward");
                    check(wait_page(shell, active_title + " === 'Page B'"), "agent's page in the tab strip");
                    check(wait_shown("browser-t1", true), "shown again");
                }
            }
            shell.post([&shell] { shell.exit(0); });
        });
    };
    char arg0[] = "mivo-desktop";
    char* argv[] = {arg0, nullptr};
    const int status = run(1, argv, std::move(options));
    if (driver.joinable()) driver.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}


// Settings: the chosen engine's program, missing and then installed from a loopback copy with
// its progress, and where it is looked for; Provider is a choice that keeps a saved name of its
// own; Settings opens at its top. And the layout: views clear of the side panel, a select as
// wide as its longest choice, a conversation titled at a word boundary, a terminal named, empty
// lists said.
TEST(DesktopPage, SettingsEngineStateProviderAndLayout) {
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    // Put back after the run, because the variable belongs to the process and the folder it names
    // is removed with this test.
    const std::string old_home = std::getenv("MIVO_HOME") ? std::getenv("MIVO_HOME") : "";
    ::setenv("MIVO_HOME", (data.path() / "home").c_str(), 1);
    const auto project = std::filesystem::canonical(data.path()) / "project";
    std::filesystem::create_directories(project);
    // The archive is served to the program below, before the page can offer an install.
    FakeEngineDownload downloads("#!/bin/sh\necho settings\n");

    RunOptions options = page_options("http://127.0.0.1:9", {});
    std::thread driver;
    std::vector<std::string> failures;
    options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        downloads.serve_to(*app);
        driver = std::thread([&, app] {
            auto check = [&](bool ok, const std::string& what) {
                if (!ok) failures.push_back(what);
                return ok;
            };
            auto text = [&](const char* id) {
                return eval(shell, std::string("return document.getElementById('") + id + "').textContent;").dump();
            };
            if (!check(wait_page(shell, "window.__mivoPage"), "page loaded")) return shell.post([&shell] { shell.exit(0); });
            // The expected place and version are taken from the program's own functions, so the
            // texts below hold for any data folder and need no change when the version moves on.
            const std::string installed =
                agent_host::engines::install_path(app->host->data_dir(), agent_host::EngineKind::ClaudeAgent).string();
            const std::string version(engine_install::pinned_version(agent_host::EngineKind::ClaudeAgent));

            // Setting a value from a script raises no event in a browser. The page learns of the
            // new choice only through the one sent by hand.
            eval(shell, "window.__mivoPage.show('settings'); const e = document.getElementById('engine');"
                        " e.value = 'claude-code'; e.dispatchEvent(new Event('change')); return null;");
            check(wait_page(shell, "document.getElementById('settings-engine-text').textContent === \"Claude Agent isn't installed.\""),
                  "missing program shown: " + text("settings-engine-text"));
            // Both places have to be named: the variable that may point to a program, with the
            // note that it is not set, and the folder an install would use.
            check(wait_page(shell, "document.getElementById('settings-engine-where').textContent.includes("
                                   "'MIVO_CLAUDE_AGENT_BIN (not set)') && document.getElementById('settings-engine-where')"
                                   ".textContent.includes(" + json(installed).dump() + ")"),
                  "where it is looked for: " + text("settings-engine-where"));
            eval(shell, "document.getElementById('settings-engine-install').click(); return null;");
            check(wait_page(shell, "document.getElementById('settings-engine-text').textContent === " +
                                       json("Claude Agent " + version + " is installed at " + installed + ".").dump()),
                  "installed from Settings: " + text("settings-engine-text") + " " + text("settings-engine-out"));
            // Said once: the state line has it, the progress line is emptied.
            check(wait_page(shell, "document.getElementById('settings-engine-out').textContent === ''"),
                  "installed said once: " + text("settings-engine-out"));
            // With the program in place the same button offers to install it again, so its label
            // has to change along with the state line.
            check(text("settings-engine-install") == json("Reinstall Claude Agent " + version).dump(),
                  "reinstall offered: " + text("settings-engine-install"));

            // Provider: the program's providers, and a saved name of another kind kept as its own choice.
            check(eval(shell, "return [...document.getElementById('provider').options].map((o) => o.value);") ==
                      json({"anthropic", "openai", "google", "xai"}),
                  "providers offered");
            // Writes a provider name of another kind into the page's saved settings, as an earlier
            // use could have left it. The page reads them when it loads, so the reload that
            // follows is needed.
            eval(shell, "const s = JSON.parse(localStorage.getItem('mivo.page') || '{}');"
                        " s.model = Object.assign(s.model || {}, {provider: 'my-proxy'});"
                        " localStorage.setItem('mivo.page', JSON.stringify(s)); window.__beforeReload = true; return null;");
            shell.post([&shell] { shell.main_window()->reload(); });
            check(wait_page(shell, "window.__mivoPage && !window.__beforeReload"), "reloaded");
            check(wait_page(shell, "document.getElementById('provider').value === 'my-proxy'"), "saved provider kept");
            // The foreign name is an extra choice whose label says what it is and how it is
            // treated, so the user can see that it was kept.
            check(eval(shell, "const p = document.getElementById('provider'); return p.options[p.selectedIndex].textContent;") ==
                      "my-proxy (saved; read as OpenAI-compatible)",
                  "saved provider said");
            eval(shell, "window.__mivoPage.show('settings'); document.getElementById('save-model').click(); return null;");
            // Opening and saving the settings without touching the provider must not replace the
            // name with one of the offered ones.
            check(eval(shell, "return JSON.parse(localStorage.getItem('mivo.page')).model.provider;") == "my-proxy",
                  "saved provider saved again");

            // Settings comes back at its top.
            check(eval(shell, "const v = document.getElementById('view-settings'); v.style.maxHeight = '120px';"
                              " v.scrollTop = 100; const before = v.scrollTop; window.__mivoPage.show('git');"
                              " window.__mivoPage.show('settings'); const after = v.scrollTop; v.style.maxHeight = '';"
                              " return before > 0 && after === 0;") == json(true),
                  "settings shown at the top");

            // Views keep clear of the side panel; a select in a row is as wide as its longest choice.
            check(eval(shell, "return ['git', 'instructions', 'terminal', 'plugins', 'updates'].every((id) =>"
                              " parseFloat(getComputedStyle(document.getElementById('view-' + id)).paddingLeft) > 0);") ==
                      json(true),
                  "views padded");
            eval(shell, "window.__mivoPage.show('instructions'); return null;");
            // The text is measured on a canvas with the font the select really uses, so the check
            // holds for any font on the machine.
            const json widths = eval(shell, "const s = document.getElementById('ins-scope');"
                                            " const pen = document.createElement('canvas').getContext('2d');"
                                            " pen.font = getComputedStyle(s).font;"
                                            " return [s.getBoundingClientRect().width, pen.measureText('For this project').width];");
            // The box has to be wider than its longest choice by at least 14 pixels, as a select
            // shows more than the text. The two widths go into the message.
            check(widths.is_array() && widths[0].get<double>() >= widths[1].get<double>() + 14, "select not cut: " + widths.dump());
            // Empty lists say so.
            check(wait_page(shell, "document.getElementById('ins-rules').textContent === 'No rules yet.'"
                                   " && document.getElementById('ins-commands').textContent === 'No slash commands yet.'"),
                  "empty lists said: " + text("ins-rules") + " " + text("ins-commands"));

            // A conversation is titled from its request, cut at a word boundary (a chat: no folder yet).
            eval(shell, "window.__mivoPage.show('chat'); window.__mivoPage.views.chat.startRun("
                        "'Please write a file named notes.txt that lists every function in the project with a one-line summary',"
                        " {mode: 'chat'}); return null;");
            // The request is longer than a title may be. It is cut after "every" and before
            // "function", with an ellipsis in place of the rest, so no word is broken.
            check(wait_page(shell, "document.querySelector('#conversations li.active .conv-open')?.textContent === "
                                   "'Please write a file named notes.txt that lists every…'"),
                  "conversation titled: " + eval(shell, "return document.querySelector('#conversations li.active')?.textContent;").dump());
            // The gateway address leads nowhere, so this run can only fail. It still has to end,
            // or the exit would find work going on.
            check(wait_page(shell, "!document.getElementById('send').disabled"), "that run ended");

            // A shell is shown by name, not by its id.
            eval(shell, "document.getElementById('folder').value = " + json(project.string()).dump() +
                            "; document.getElementById('trust').click(); return null;");
            check(wait_page(shell, "document.getElementById('status').textContent === 'Folder trusted.'"), "folder trusted");
            // The terminal needs an open workspace at the host. Trusting a folder may not have
            // opened one, so it is adopted here if none is open.
            if (!app->host->workspace().open_workspace_path()) app->host->workspace().adopt(project);
            eval(shell, "window.__mivoPage.show('terminal'); document.getElementById('terminal-new').click(); return null;");
            const std::string terminal = "window.__mivoPage.views.terminal";
            if (check(wait_page(shell, terminal + ".shown()"), "shell opened: " + text("status"))) {
                check(wait_page(shell, "document.getElementById('terminal-shown').textContent.startsWith('Shell 1 (')"),
                      "shell named: " + text("terminal-shown"));
                // shown() gives the id of the shell on screen, and the heading must not contain
                // it.
                check(eval(shell, "return document.getElementById('terminal-shown').textContent.includes(" + terminal +
                                      ".shown());") == json(false),
                      "no id shown: " + text("terminal-shown"));
                // The folder in the heading tells shells apart that are started in different
                // places.
                check(text("terminal-shown").find(project.string()) != std::string::npos, "its folder shown");
                eval(shell, "[...document.querySelectorAll('#terminal-list li button')].find((b) => b.textContent === 'Close')"
                            ".click(); return null;");
                check(wait_page(shell, "document.getElementById('terminal-list').children.length === 0"), "shell closed");
            }
            shell.post([&shell] { shell.exit(0); });
        });
    };
    char arg0[] = "mivo-desktop";
    char* argv[] = {arg0, nullptr};
    const int status = run(1, argv, std::move(options));
    if (driver.joinable()) driver.join();
    ::setenv("MIVO_HOME", old_home.c_str(), 1);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// The host's events change what is on screen without a visit: a sign-out, an agent's process
// and the background notice, MCP servers saved, trusted and removed and hooks approved by
// commands the view did not send; and a deep link opens the view or conversation it names.
TEST(DesktopPage, HostEventsReachTheirViewsAndLinksOpenWhatTheyName) {
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    const std::string old_home = std::getenv("MIVO_HOME") ? std::getenv("MIVO_HOME") : "";
    ::setenv("MIVO_HOME", (data.path() / "home").c_str(), 1);
    const auto project = std::filesystem::canonical(data.path()) / "project";
    // The hooks file lies in the project from the start, so what the page shows later can come
    // only from trusting the folder and from the approval.
    std::filesystem::create_directories(project / ".mivo");
    std::ofstream(project / ".mivo/hooks.json")
        << R"({"hooks":{"PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"true"}]}]}})";

    RunOptions options = page_options("http://127.0.0.1:9", {});
    std::thread driver;
    std::vector<std::string> failures;
    options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        // The events are emitted from this thread straight at the host, with the payloads its own
        // parts would send. The page cannot tell the difference and has to react without any
        // click.
        driver = std::thread([&, app] {
            auto check = [&](bool ok, const std::string& what) {
                if (!ok) failures.push_back(what);
                return ok;
            };
            auto text = [&](const char* id) {
                return eval(shell, std::string("return document.getElementById('") + id + "').textContent;").dump();
            };
            if (!check(wait_page(shell, "window.__mivoPage"), "page loaded")) return shell.post([&shell] { shell.exit(0); });

            // session://changed: a renewal the account server refused signs out.
            eval(shell, "document.getElementById('access').value = 'tok-events'; "
                        "document.getElementById('refresh').value = 'ref-events'; "
                        "document.getElementById('set-tokens').click(); return null;");
            check(wait_page(shell, "document.getElementById('account').textContent === 'Signed in'"), "signed in");
            // The page took part in the sign-in but not in this change, so it must follow the
            // event alone.
            app->host->emit("session://changed", {{"signedIn", false}});
            check(wait_page(shell, "document.getElementById('account').textContent === 'Signed out'"), "signed out shown");

            // terminal://lifecycle and terminal://background-notice.
            app->host->emit("terminal://lifecycle",
                            {{"phase", "exited"}, {"terminalId", platform::crypto::Uuid::v4().to_string()}, {"label", "tests"},
                             {"command", "npm test"}, {"runId", platform::crypto::Uuid::v4().to_string()},
                             {"workspaceId", platform::crypto::Uuid::v4().to_string()}, {"workspaceRoot", nullptr},
                             {"status", "exited"}, {"exitCode", 1}});
            // The sentence is made from the command and the exit code in the event; the label
            // "tests" is not what is shown.
            check(wait_page(shell, "document.getElementById('terminal-news').textContent === 'npm test ended (exit code 1).'"),
                  "process end shown: " + text("terminal-news"));
            app->host->emit("terminal://background-notice", {{"count", 2}});
            // The count of 2 gives the plural wording, and the status line says where the
            // processes can be seen.
            check(wait_page(shell, "document.getElementById('status').textContent === "
                                   "'2 processes agents started are still running (see Terminal).'"),
                  "background notice shown: " + text("status"));

            // mcp://changed and mcp://removed, from commands sent past the view.
            eval(shell, "window.__mivoPage.show('plugins'); return null;");
            // The empty list is waited for first. A row that shows up after this can only be the
            // result of the change that follows.
            check(wait_page(shell, "document.getElementById('plugins-mcp').textContent === 'No MCP servers.'"), "no servers yet");
            eval(shell, "await window.__mivo.invoke('mcp_server_save', {config: {name: 'docs', transport: 'stdio', "
                        "command: 'docs-server', scope: 'user'}}); return null;");
            const std::string server = "document.querySelector('#plugins-mcp [data-mcp]')";
            // The command is sent through the page's bridge but not by the view, which therefore
            // learns of it by the event. The row shows name, scope, command and state.
            check(wait_page(shell, server + "?.textContent.includes('docs (user) docs-server — untrusted')"),
                  "saved server shown: " + text("plugins-mcp"));
            // A decision is tied to the fingerprint the server was listed with, so it counts for
            // the server as the user saw it.
            eval(shell, "const [s] = await window.__mivo.invoke('mcp_servers_list', {projectRoot: null});"
                        " await window.__mivo.invoke('mcp_server_set_trust', {id: s.id, decision: 'deny', projectRoot: null,"
                        " fingerprint: s.trust.fingerprint}); return null;");
            check(wait_page(shell, server + "?.textContent.includes('— deny')"), "trust shown: " + text("plugins-mcp"));
            eval(shell, "const [s] = await window.__mivo.invoke('mcp_servers_list', {projectRoot: null});"
                        " await window.__mivo.invoke('mcp_server_remove', {id: s.id, projectRoot: null}); return null;");
            // With the last server gone the list must go back to its sentence for the empty state
            // and not just be blank.
            check(wait_page(shell, "!" + server + " && document.getElementById('plugins-mcp').textContent === 'No MCP servers.'"),
                  "removed server gone: " + text("plugins-mcp"));

            // hooks://changed: the project's hooks approved by a command the view did not send.
            eval(shell, "document.getElementById('folder').value = " + json(project.string()).dump() +
                            "; document.getElementById('trust').click(); return null;");
            check(wait_page(shell, "document.getElementById('status').textContent === 'Folder trusted.'"), "folder trusted");
            if (!app->host->workspace().open_workspace_path()) app->host->workspace().adopt(project);
            const std::string hooks = "document.querySelector('#plugins-hooks [data-hooks-file]')";
            eval(shell, "document.getElementById('plugins-hooks-refresh').click(); return null;");
            // The row has to be there, waiting for trust, before the approval is sent, so the
            // change to active can be seen as a change.
            if (check(wait_page(shell, hooks + "?.textContent.includes('needs_trust')"), "hooks listed: " + text("plugins-hooks"))) {
                // Does with commands what the view's button would do: it lists the hooks, picks
                // the project's file and approves it with the fingerprint from that listing.
                eval(shell, "const root = window.__mivoPage.store.state.folder;"
                            " const items = await window.__mivo.invoke('hooks_list', {projectRoot: root});"
                            " const item = items.find((i) => i.source === 'project');"
                            " await window.__mivo.invoke('hooks_set_trust', {file: item.file, projectRoot: root, approve: true,"
                            " fingerprint: item.fingerprint}); return null;");
                check(wait_page(shell, hooks + "?.textContent.includes('active')"), "approval shown: " + text("plugins-hooks"));
            }

            // deep-link://new-url: a view, a conversation, and links that name nothing here.
            app->host->emit("deep-link://new-url", json::array({"mivo-agent://view/git"}));
            check(wait_page(shell, "!document.getElementById('view-git').hidden"), "view opened by a link");
            // Makes two conversations and then leaves for another view, so neither the chat nor
            // the first conversation is on screen. The link has to bring back both. The id is
            // returned to be put into the link.
            const json first = eval(shell, "window.__mivoPage.show('chat'); document.getElementById('chat-new').click();"
                                           " const id = document.querySelector('#conversations li.active').dataset.id;"
                                           " document.getElementById('chat-new').click(); window.__mivoPage.show('settings');"
                                           " return id;");
            if (check(first.is_string(), "conversation made: " + first.dump())) {
                app->host->emit("deep-link://new-url", json::array({"mivo-agent://conversation/" + first.get<std::string>()}));
                // The id is dumped as JSON again and so stands in the script as a quoted literal.
                check(wait_page(shell, "!document.getElementById('view-chat').hidden && "
                                       "document.querySelector('#conversations li.active')?.dataset.id === " + first.dump()),
                      "conversation opened by a link");
            }
            // A link of a kind the page does not know and, below, one to a view that does not
            // exist get different sentences. Each repeats the link, so the user can see what was
            // refused.
            app->host->emit("deep-link://new-url", json::array({"mivo-agent://folder/tmp"}));
            check(wait_page(shell, "document.getElementById('status').textContent === "
                                   "\"Mivo can't open this link: mivo-agent://folder/tmp\""),
                  "unknown link said: " + text("status"));
            app->host->emit("deep-link://new-url", json::array({"mivo-agent://view/nowhere"}));
            check(wait_page(shell, "document.getElementById('status').textContent === "
                                   "\"This link names a view Mivo doesn't have: mivo-agent://view/nowhere\""),
                  "unknown view said: " + text("status"));
            shell.post([&shell] { shell.exit(0); });
        });
    };
    char arg0[] = "mivo-desktop";
    char* argv[] = {arg0, nullptr};
    const int status = run(1, argv, std::move(options));
    if (driver.joinable()) driver.join();
    ::setenv("MIVO_HOME", old_home.c_str(), 1);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}


}  // namespace
}  // namespace desktop

namespace desktop {
namespace {

// Answers the open chooser the page opened with `file` once its filter is `filter_name`;
// `shown` and `hidden` are file names the filter must show and hide.
bool answer_filtered_chooser(platform::shell::Shell& shell, const std::filesystem::path& file,
                             const std::string& filter_name, const std::vector<std::string>& shown,
                             const std::vector<std::string>& hidden, std::string& seen) {
    // The step may refer to the caller's variables, as until_answered does not return before its
    // last try is over.
    return until_answered(shell, [&] {
        GtkFileChooser* chooser = shown_chooser();
        // Waits for an open chooser in particular; a save chooser has another action.
        if (chooser == nullptr || gtk_file_chooser_get_action(chooser) != GTK_FILE_CHOOSER_ACTION_OPEN) return false;
        GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
        const char* name = filter != nullptr ? gtk_file_filter_get_name(filter) : nullptr;
        seen = name != nullptr ? name : "(no filter)";
        // `seen` holds what the last try found. If the filter never fits, the caller's failure
        // message shows its name or that there was none.
        if (seen != filter_name) return false;
        // Asks the filter itself about a name that need not exist as a file. Only the display name
        // is filled in, and `contains` tells GTK so.
        auto passes = [filter](const std::string& display_name) {
            GtkFileFilterInfo info{};
            info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
            info.display_name = display_name.c_str();
            return gtk_file_filter_filter(filter, &info) != FALSE;
        };
        // A wrong answer is added to `seen`, which then no longer equals the filter's name, so the
        // chooser stays unanswered. After the limit the message reads, for example, "Files this
        // model accepts; shows tone.wav". Each try starts `seen` afresh.
        for (const auto& n : shown)
            if (!passes(n)) seen += "; hides " + n;
        for (const auto& n : hidden)
            if (passes(n)) seen += "; shows " + n;
        if (seen != filter_name) return false;
        // As with the folder chooser, the selection may take a while to hold, and then the whole
        // step is repeated.
        gtk_file_chooser_select_filename(chooser, file.c_str());
        return accept_if_selected(chooser, file);
    });
}

// The real open chooser with a filter: an attachment pick limited to the model's file types
// shows only those (in any letter case) and reads the one picked; the Instructions view's
// "Import skill…" opens the chooser limited to skill files and imports the SKILL.md picked.
TEST(DesktopPage, FilteredChoosersForAttachmentsAndSkills) {
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    // The canonical path is compared with the one the chooser reports, so it must not go through a
    // link.
    const auto files = std::filesystem::canonical(data.path()) / "files";
    std::filesystem::create_directories(files / "tidy");
    std::ofstream(files / "notes.txt") << "attached";
    std::ofstream(files / "tone.wav") << "RIFF";
    // The head of the file gives the skill its name, and that name is what the view has to list
    // after the import.
    std::ofstream(files / "tidy" / "SKILL.md") << "---\nname: tidy\ndescription: Keeps things tidy\n---\nTidy up.\n";

    RunOptions options = page_options("http://127.0.0.1:9", {});
    std::thread driver;
    std::vector<std::string> failures;
    options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>&) {
        driver = std::thread([&] {
            auto check = [&](bool ok, const std::string& what) {
                if (!ok) failures.push_back(what);
                return ok;
            };
            auto status = [&] { return eval(shell, "return document.getElementById('status').textContent;").dump(); };
            if (check(wait_page(shell, "window.__mivoPage"), "page loaded")) {
                // The promise is kept for later and turned into an object for either outcome, so
                // an error can be read like a result. Awaiting it now would block the thread that
                // has to answer the chooser.
                eval(shell, "window.__picked = window.__mivo.invoke('attachment_pick', {extensions: ['txt', 'md']})"
                            ".then((v) => ({ok: v}), (e) => ({error: e})); return null;");
                std::string seen;
                // README.MD has to pass although the extension was given in small letters. A file
                // called just "txt" must not, as it has no extension.
                check(answer_filtered_chooser(shell, files / "notes.txt", "Files this model accepts",
                                              {"notes.txt", "README.MD"}, {"tone.wav", "txt"}, seen),
                      "attachment chooser filtered and answered: " + seen);
                const json picked = eval(shell, "return await window.__picked;");
                // The pick gives a list even for a single file, and the content comes as base64
                // because it travels as JSON.
                check(picked.contains("ok") && picked["ok"].size() == 1 && picked["ok"][0]["name"] == "notes.txt" &&
                          picked["ok"][0]["dataBase64"] == "YXR0YWNoZWQ=",
                      "attachment read: " + picked.dump());

                eval(shell, "document.getElementById('nav-instructions').click();"
                            " document.getElementById('ins-import').click(); return null;");
                // The limit here is on the kind of file and not on its name, so another Markdown
                // file is shown as well while a text file is not.
                check(answer_filtered_chooser(shell, files / "tidy" / "SKILL.md", "Skill (SKILL.md)",
                                              {"SKILL.md", "notes.markdown"}, {"notes.txt", "tone.wav"}, seen),
                      "skill chooser filtered and answered: " + seen);
                check(wait_page(shell, "document.getElementById('status').textContent === 'Skill imported.'"),
                      "skill imported: " + status());
                check(wait_page(shell, "document.getElementById('ins-skills').textContent.includes('tidy')"),
                      "skill listed");
            }
            shell.post([&shell] { shell.exit(0); });
        });
    };
    char arg0[] = "mivo-desktop";
    char* argv[] = {arg0, nullptr};
    const int status = run(1, argv, std::move(options));
    if (driver.joinable()) driver.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// Anthropic-style streamed replies, as the Claude Agent program reads them.
std::string claude_reply(const json& block, const json& delta, std::string_view stop_reason) {
    // The reply opens with an empty message; the content comes through the block that follows. The
    // stop reason stays null here and is sent at the end, when it is known.
    const json start = {{"type", "message_start"},
                        {"message", {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-test"},
                                     {"content", json::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                                     {"usage", {{"input_tokens", 50}, {"output_tokens", 1}}}}}};
    const json end = {{"type", "message_delta"},
                      {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                      {"usage", {{"output_tokens", 7}}}};
    // The order is fixed by the streaming format: the message opens, one block opens, fills and
    // closes, then the stop reason comes and the message closes. The block events all carry index
    // 0, as there is a single block.
    return mivo_testing::sse_event("message_start", start.dump()) +
           mivo_testing::sse_event("content_block_start",
                                   json{{"type", "content_block_start"}, {"index", 0}, {"content_block", block}}.dump()) +
           mivo_testing::sse_event("content_block_delta",
                                   json{{"type", "content_block_delta"}, {"index", 0}, {"delta", delta}}.dump()) +
           mivo_testing::sse_event("content_block_stop", R"({"type":"content_block_stop","index":0})") +
           mivo_testing::sse_event("message_delta", end.dump()) +
           mivo_testing::sse_event("message_stop", R"({"type":"message_stop"})");
}

// The real Claude Agent program through the page. It may reach nothing but loopback, so the
// page runs again in a child of this test inside a network namespace of its own (the display
// and the session bus are reached through their socket files), as root, as the desktop is
// often started, and as an unprivileged user with a home and a session bus of its own: the
// model writes a file, the page's Allow lets it, the run finishes.
TEST(DesktopPage, TheClaudeAgentProgramFinishesAnApprovedEditInAPrivateNetwork) {
    // Besides the namespace, the second round needs the right to become another user, which only
    // root has.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a private network namespace and drop to nobody";
    if (!std::filesystem::exists(MIVO_CLAUDE_PROGRAM)) GTEST_SKIP() << "the Claude Agent package is not installed";
    // Copies every user can run: the build tree and node_modules may lie in a private folder.
    mivo_testing::ProgramCopy self(std::filesystem::read_symlink("/proc/self/exe"));
    mivo_testing::ProgramCopy claude(MIVO_CLAUDE_PROGRAM);
    const std::string filter = "--gtest_filter=DesktopPage.DISABLED_ClaudeAgentRunInsideAPrivateNetwork";
    // Each round makes its own home, environment and child, so nothing of root's run is left for
    // the second one. 65534 is the usual number of the user nobody.
    for (const uid_t uid : {uid_t(0), uid_t(65534)}) {
        SCOPED_TRACE(uid == 0 ? "as root" : "as nobody");
        mivo_testing::TempDir home("mivo-page-home");
        // Made before the fork: the child of a threaded process only unshares and starts again.
        std::vector<std::string> env{"MIVO_CLAUDE_REAL=" + claude.path().string(),
                                     "MIVO_CLAUDE_REAL_UID=" + std::to_string(uid)};
        // The disabled test is started by name in a fresh copy of this program. The command may
        // get a bus launcher put in front of it below.
        std::vector<std::string> args{self.path().string(), "--gtest_also_run_disabled_tests", filter};
        // Root can go on using its own folders and bus. The other user can neither write to those
        // folders nor reach that bus, so it is given its own.
        if (uid != 0) {
            for (const char* dir : {"cache", "config", "run"}) std::filesystem::create_directories(home.path() / dir);
            // The runtime folder must be open to its owner alone, which is what the programs that
            // use it expect.
            std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
            // LeakSanitizer reads its suppressions at exit, as that user, and the checkout may be
            // private: a copy the user can read.
            if (const char* lsan = std::getenv("LSAN_OPTIONS")) {
                std::string options = lsan;
                // The options are a list parted by colons. In "suppressions=/a/x.supp:print=0" the
                // path starts after the equals sign and ends at the colon. When it is the last
                // entry there is no colon, and the count npos takes the rest.
                const std::string key = "suppressions=";
                if (const auto at = options.find(key); at != std::string::npos) {
                    const auto from = at + key.size();
                    const auto end = options.find(':', from);
                    const auto count = end == std::string::npos ? std::string::npos : end - from;
                    const auto copy = home.path() / "lsan.supp";
                    std::error_code ec;
                    // The path is replaced only if the copy was made. Otherwise the options are
                    // passed on as they were.
                    if (std::filesystem::copy_file(options.substr(from, count), copy, ec))
                        options.replace(from, count, copy.string());
                }
                env.push_back("LSAN_OPTIONS=" + options);
            }
            // Runs after all files are made, so the copied suppressions get the new owner too. The
            // iterator lists what is in the folder but not the folder itself, which therefore gets
            // a call of its own below.
            for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path()))
                ASSERT_EQ(::chown(entry.path().c_str(), uid, uid), 0);
            ASSERT_EQ(::chown(home.path().c_str(), uid, uid), 0);
            // The empty entry joined to the home path is the home folder itself; the other three
            // are the folders made above.
            for (const auto& [name, dir] : {std::pair{"HOME", ""}, std::pair{"XDG_CACHE_HOME", "cache"},
                                            std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_RUNTIME_DIR", "run"}})
                env.push_back(std::string(name) + "=" + (home.path() / dir).string());
            // The session bus of root lets no other user in: one of its own.
            args.insert(args.begin(), {"/usr/bin/dbus-run-session", "--"});
        }
        // Takes over the rest of this process's environment, leaving out the names already set so
        // that none is in the list twice. The equals sign in the comparison keeps HOME from
        // matching a longer name that begins the same way.
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view pair = *e;
            const std::string_view name = pair.substr(0, pair.find('='));
            const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& mine) {
                return mine.starts_with(std::string(name) + "=");
            });
            // For the other user the address of root's bus is dropped, and the launcher put before
            // the command provides a new one.
            if (!replaced && !(uid != 0 && name == "DBUS_SESSION_BUS_ADDRESS")) env.emplace_back(pair);
        }
        // The pointers lead into the strings of `env` and `args`, so neither vector may change
        // from here to the exec.
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Has to come before the change of user, because making the namespace and bringing
            // loopback up both need root.
            if (::unshare(CLONE_NEWNET) != 0 || !mivo_testing::bring_loopback_up()) ::_exit(100);
            // The order matters: the extra groups go first, then the group, then the user. Once
            // the user is changed, the process has no right left to change its groups. All three
            // ids are set, so there is no way back to root.
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                             ::setresuid(uid, uid, uid) != 0))
                ::_exit(100);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(101);
        }
        ASSERT_GT(pid, 0);
        // Ten minutes, as this covers a whole program run with a real engine in it and not just
        // one step. A hang gives -1 and the child is killed.
        EXPECT_EQ(wait_exit(pid, 600s), 0) << "the page run inside the namespace failed (100: no namespace, 101: no exec)";
    }
}

// Runs only when started by the test above, inside the namespace as the user it names.
TEST(DesktopPage, DISABLED_ClaudeAgentRunInsideAPrivateNetwork) {
    // These variables come from the parent test. Without them the test was started by hand,
    // outside its namespace, and ends here.
    const char* program = std::getenv("MIVO_CLAUDE_REAL");
    const char* uid = std::getenv("MIVO_CLAUDE_REAL_UID");
    ASSERT_NE(program, nullptr);
    ASSERT_NE(uid, nullptr);
    // Makes sure that the change of user really took place, so the second round does not pass as
    // root unnoticed.
    ASSERT_EQ(std::to_string(::geteuid()), uid);
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    const auto project = data.path() / "project";
    std::filesystem::create_directories(project);

    mivo_testing::FakeModelServer gateway;
    // The arguments the model sends for its tool call. They are streamed as a string of partial
    // JSON, so the block itself starts with an empty input.
    const json write = {{"path", "b.txt"}, {"content", "written by Claude\n"}};
    // The tool has the name the engine gives to a tool of the program's own server: the prefix,
    // the server and the tool itself.
    gateway.push(mivo_testing::ScriptedReply::stream(
        {claude_reply({{"type", "tool_use"}, {"id", "toolu_01"}, {"name", "mcp__mivo__write_file"}, {"input", json::object()}},
                      {{"type", "input_json_delta"}, {"partial_json", write.dump()}}, "tool_use")}));
    gateway.push(mivo_testing::ScriptedReply::stream(
        {claude_reply({{"type", "text"}, {"text", ""}}, {{"type", "text_delta"}, {"text", "All done."}}, "end_turn")}));

    RunOptions options = page_options(gateway.base_url(), {});
    options.parts.claude_agent = desktop::claude_agent_engine;
    // Only the variable that points to the engine program is answered, with the copy this user can
    // run; any other one counts as not set. The path is copied into the function, which outlives
    // this statement.
    options.parts.env = [program = std::string(program)](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "MIVO_CLAUDE_AGENT_BIN") return program;
        return std::nullopt;
    };
    std::thread driver;
    std::vector<std::string> failures;
    options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        driver = std::thread([&shell, &failures, &gateway, app, project] {
            auto check = [&](bool ok, const std::string& what) {
                if (!ok) failures.push_back(what);
                return ok;
            };
            auto done = [&] { shell.post([&shell] { shell.exit(0); }); };
            auto log = [&] { return eval(shell, "return document.getElementById('log').textContent;").dump(); };
            if (!check(wait_page(shell, "window.__mivoPage"), "page loaded")) return done();
            eval(shell, "document.getElementById('access').value = 'tok-page'; "
                        "document.getElementById('refresh').value = 'ref-page'; "
                        "document.getElementById('set-tokens').click(); return null;");
            check(wait_page(shell, "document.getElementById('account').textContent === 'Signed in'"), "signed in");
            eval(shell, "document.getElementById('folder').value = " + json(project.string()).dump() +
                            "; document.getElementById('trust').click(); return null;");
            check(wait_page(shell, "document.getElementById('status').textContent === 'Folder trusted.'"), "folder trusted");
            // The run needs an open workspace, and trusting the folder may not have opened one.
            if (!app->host->workspace().open_workspace_path()) app->host->workspace().adopt(project);
            eval(shell, "document.getElementById('nav-chat').click(); "
                        "document.getElementById('engine').value = 'claude-code'; "
                        "document.getElementById('provider').value = 'anthropic'; "
                        "document.getElementById('model').value = 'claude-test'; "
                        "document.getElementById('gateway').value = " +
                            json(gateway.base_url() + "/agent/v1/proxy").dump() +
                            "; document.getElementById('save-model').click(); "
                            "document.getElementById('prompt').value = 'write b.txt'; "
                            "document.getElementById('composer').requestSubmit(); return null;");
            // A run that fails says so on the page; no need to wait out the limit.
            if (!check(wait_page(shell, "document.querySelector('#pending .card button') || "
                                        "document.body.innerText.includes('Claude Agent stopped')") &&
                           eval(shell, "return !!document.querySelector('#pending .card button');") == json(true),
                       "approval shown: " + eval(shell, "return document.body.innerText.slice(0, 2000);").dump()))
                return done();
            // The first button on the card allows the call. The engine gets the result and asks
            // the model a second time.
            eval(shell, "document.querySelector('#pending .card button').click(); return null;");
            check(wait_page(shell, "document.getElementById('log').textContent.includes('All done.')"), "run text: " + log());
            check(wait_page(shell, "!document.getElementById('send').disabled"), "run finished");
            std::ifstream written(project / "b.txt");
            const std::string content((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
            check(content == "written by Claude\n", "file written: " + content);
            const auto requests = gateway.requests();
            // One request for the tool call and one with its result. More would mean that the
            // engine asked for something the script of replies does not foresee.
            check(requests.size() == 2, "two model requests: " + std::to_string(requests.size()));
            for (const auto& r : requests) check(r.header("authorization") == "Bearer tok-page", "the gateway saw the token");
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

// The programs these tests start register no link handler in the developer's own folders
// when the binary runs outside run-headless.sh; a test that wants one gives the program
// folders of its own.
const bool g_no_desktop_entry = (::setenv("MIVO_NO_DESKTOP_ENTRY", "1", 1), true);

using EnvChanges = std::map<std::string, std::optional<std::string>>;  // none: removed

// Runs `args` (found on PATH) in a process group of its own with this process's environment
// changed by `changes`; its exit status, or -1 after a hang (its whole group, with a program
// it started that did not hand over, is then killed).
int run_tool(const std::vector<std::string>& args, const EnvChanges& changes, std::chrono::seconds limit = 60s) {
    const pid_t pid = fork();
    // The child puts itself into a new process group, and the parent does the same for it after
    // the fork. Whichever runs first, the group exists before either goes on to rely on it.
    if (pid == 0) {
        ::setpgid(0, 0);
        // Changes only the child's environment, after the fork, so this process and its other
        // threads do not see them.
        for (const auto& [name, value] : changes) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Unlike spawn, this looks the program up on PATH, with the environment just set.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    ::setpgid(pid, pid);
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        // On a hang the negative pid below reaches the whole group, so a program the tool has
        // started ends with it. The blocking wait then reaps the tool itself.
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(20ms);
    }
    // A tool ended by a signal gives the same -1 as a hang.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// This test's own user folders, in place of the process's while it lives.
struct UserFolders {
    mivo_testing::TempDir dir;
    // Remembers an unset variable as nullopt and not as empty text, because the destructor has to
    // remove it again; for these names an empty value is not the same as none.
    std::map<std::string, std::optional<std::string>> saved;
    // The old values are read before the new ones are set. Only the home folder is created; the
    // data and config folders are left for the program to make.
    UserFolders() {
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
            const char* value = std::getenv(name);
            saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        std::filesystem::create_directories(dir / "home");
    }
    // Runs when the test's scope ends, also after a failed assertion, so later tests find the
    // folders they had.
    ~UserFolders() {
        for (const auto& [name, value] : saved) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    // The environment a desktop tool of this user runs with: these folders, no desktop named
    // (xdg-open's generic lookup), no browser to fall back to, and the store's key, so the
    // program it starts asks no keyring.
    EnvChanges tool_env() const {
        // An entry with nullopt removes the variable and does not set it empty. "false" is a
        // command that does nothing and fails, so a link with no handler ends in an error and not
        // in a browser window.
        return {{"HOME", (dir / "home").string()},
                {"XDG_DATA_HOME", (dir / "data").string()},
                {"XDG_CONFIG_HOME", (dir / "config").string()},
                {"XDG_CURRENT_DESKTOP", std::nullopt},
                {"DESKTOP_SESSION", std::nullopt},
                {"BROWSER", "false"},
                {"MIVO_AGENT_DB_KEY", "desktop-page-test"}};
    }
};

// The shipped program registers itself as the "mivo-agent" handler in the user's folders at
// start (unless told not to), naming itself in the entry's Exec.
TEST(DesktopProgram, RegistersItselfAsTheLinkHandler) {
    const char* bin_dir = std::getenv("MIVO_BIN_DIR");
    ASSERT_NE(bin_dir, nullptr);
    // The entry names the program by its real path, so the comparison below needs the path with
    // links resolved.
    const auto program = std::filesystem::canonical(std::string(bin_dir) + "/mivo-desktop");
    UserFolders user;
    auto env = user.tool_env();
    // This test program sets the variable that turns registration off, and children inherit it. It
    // is removed for this one child, as registering is what is tested.
    env["MIVO_NO_DESKTOP_ENTRY"] = std::nullopt;
    const pid_t pid = fork();
    if (pid == 0) {
        for (const auto& [name, value] : env) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        // The child's environment is complete at this point. The last argument needs its type
        // written out, since a bare null might not be passed as a pointer in a variable argument
        // list.
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto entry = user.dir / "data/applications/com.mivo.agent.desktop";
    const auto list = user.dir / "config/mimeapps.list";
    bool registered = false;
    for (const auto end = std::chrono::steady_clock::now() + 60s; !registered && std::chrono::steady_clock::now() < end;) {
        std::error_code ec;
        // Two files make up the registration: the entry that describes the program, and the list
        // that makes it the default for the scheme. Both have to be there before the program is
        // told to end.
        registered = std::filesystem::exists(entry, ec) && std::filesystem::exists(list, ec);
        int status = 0;
        // A program that ended early will not write the files any more, so the wait is broken off.
        if (!registered && waitpid(pid, &status, WNOHANG) == pid) break;
        if (!registered) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(registered);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0);
    const std::string text = user.dir.read("data/applications/com.mivo.agent.desktop");
    // The search includes the line breaks on both sides, so the whole line has to match. %u is the
    // place where the desktop puts the link.
    EXPECT_NE(text.find("\nExec=" + program.string() + " %u\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nMimeType=x-scheme-handler/mivo-agent;\n"), std::string::npos) << text;
    EXPECT_NE(user.dir.read("config/mimeapps.list").find("x-scheme-handler/mivo-agent=com.mivo.agent.desktop\n"),
              std::string::npos);
}

// A link opened through the desktop reaches the running window's page: xdg-open (its generic
// lookup) and GIO (as desktops and browsers open links) find the handler that start-up
// registered, start it, and the start hands the link over to the running program.
TEST(DesktopPage, LinksOpenedThroughTheDesktopReachThePage) {
    const char* bin_dir = std::getenv("MIVO_BIN_DIR");
    ASSERT_NE(bin_dir, nullptr);
    // These folders are in place before run() is called, so the window's program registers itself
    // there and the tools started below look there.
    UserFolders user;
    RunOptions options = page_options("http://127.0.0.1:9", {});
    // The handler named in the entry is the shipped binary and not this test program. Opening a
    // link therefore starts the binary, which finds this window running and hands the link over.
    options.link_handler = std::filesystem::canonical(std::string(bin_dir) + "/mivo-desktop");
    std::thread driver;
    std::vector<std::string> failures;
    options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>&) {
        driver = std::thread([&shell, &failures, &user] {
            auto check = [&](bool ok, const std::string& what) {
                if (!ok) failures.push_back(what);
                return ok;
            };
            if (check(wait_page(shell, "window.__mivoPage"), "page loaded")) {
                // The listener is in place before any tool is started, so the first link cannot
                // slip by.
                eval(shell, "window.__links = []; window.__mivo.listen('deep-link://new-url', "
                            "(e) => window.__links.push(e.payload)); return null;");
                // Each tool's own end (it, or the start it made, may wait on a busy session
                // bus) is not what this checks: it is awaited only after the page heard the link.
                const std::string first = "mivo-agent://open?conversation=c1&x=%20y";
                // run_tool blocks until the tool has ended, so it gets a thread of its own while
                // this one watches the page. The launch policy matters: without it the call might
                // be put off until the wait.
                auto xdg = std::async(std::launch::async, [&user, first] { return run_tool({"xdg-open", first}, user.tool_env()); });
                check(wait_page(shell, "window.__links.length === 1"), "xdg-open's link reached the page");
                xdg.wait();
                // The link arrives as a list with one entry, unchanged down to the escaped space
                // and the ampersand, so no step on the way has split or decoded it.
                check(eval(shell, "return window.__links[0];") == json::array({first}),
                      "xdg-open's link: " + eval(shell, "return window.__links;").dump());
                const std::string second = "mivo-agent://settings";
                // The second way goes through GIO. It starts only after xdg-open has ended, so the
                // links come in a known order and can be told apart by index.
                auto gio = std::async(std::launch::async, [&user, second] { return run_tool({"gio", "open", second}, user.tool_env()); });
                check(wait_page(shell, "window.__links.length === 2"), "gio's link reached the page");
                gio.wait();
                check(eval(shell, "return window.__links[1];") == json::array({second}),
                      "gio's link: " + eval(shell, "return window.__links;").dump());
            }
            shell.post([&shell] { shell.exit(0); });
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
