// Background agents on the real page (Xvfb and a private session bus from run-headless.sh): an
// agent started with "Run in background" that asks for an approval and a question, answered
// from Background agents with Chat's cards, and a hidden program that ends by itself once the
// agent it waited for was answered and ended.
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "agent_core/auth/auth_store.hpp"
#include "agent_core/quarle_adapter/quarle_adapter.hpp"
#include "agent_tools/ask_user.hpp"
#include "agent_tools/fs/read.hpp"
#include "agent_tools/fs/write.hpp"
#include "agent_tools/shell.hpp"
#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/shell/shell.hpp"
#include "page_harness.hpp"

namespace desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace page_test;

// Reads the whole file in one go. A file that cannot be opened gives an empty string instead of an
// error, so a write that never happened shows up as a failed comparison with the expected text.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The first agent asks to write a file and then asks a question; both are answered from
// Background agents (the question after a reload, read back from the agent's events), and it
// ends done, shown in words. The second waits for an approval while the window is closed: the
// program hides, the answer from the page lets the agent end, and the program ends by itself.
TEST(BgAgentPage, AWaitingAgentIsAnsweredFromBackgroundAgentsAndAHiddenProgramThenEnds) {
    // The directory is declared before everything that uses it, so it is removed last. The
    // variable is set for the whole process and must be in place before run() starts the program
    // below.
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    // canonical() needs an existing path, so it is applied to the temporary directory and the
    // project name is added after. The result holds no symlinks.
    const auto project = std::filesystem::canonical(data.path()) / "project";
    std::filesystem::create_directories(project);

    // Replies are handed out in the order they are pushed, whichever agent asks. The first agent
    // uses up three (the write, the question, the closing text) and the second the last two, so
    // the agents must run one after the other.
    mivo_testing::FakeModelServer gateway;
    gateway.push(tool_call("call_w", "write_file", {{"path", "notes.txt"}, {"content", "written in the background\n"}}));
    // Two options with multiSelect off. The script below picks the second one, so finding "Green"
    // in a later request shows that the choice itself travelled back.
    json question = {{"header", "Colour"},
                     {"question", "Which colour?"},
                     {"options", json::array({json{{"label", "Blue"}}, json{{"label", "Green"}}})},
                     {"multiSelect", false}};
    gateway.push(tool_call("call_q", "ask_user", {{"questions", json::array({question})}}));
    gateway.push(turn({{"content", "All done."}}, "stop"));
    gateway.push(tool_call("call_h", "write_file", {{"path", "hidden.txt"}, {"content", "while hidden\n"}}));
    gateway.push(turn({{"content", "Written."}}, "stop"));

    RunOptions options = page_options(gateway.base_url(), {std::make_shared<agent_tools::fs::WriteFileTool>(),
                                                           std::make_shared<agent_tools::AskUserTool>()});
    // Declared outside the callback so that the thread can be joined after run() returns. The
    // failures are written only by this thread and read only after the join, which is why the
    // plain vector needs no lock.
    std::thread driver;
    std::vector<std::string> failures;
    // Links the two threads: the main thread sets it once run() has returned, and the driver polls
    // it to learn that the program ended without being told to.
    std::atomic<bool> ended{false};
    // The steps below wait and sleep for a long time, so they get a thread of their own and
    // on_ready returns at once.
    options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        // The app is captured as a shared pointer and the project by value. The locals captured by
        // reference stay valid because the test joins this thread before it leaves their scope.
        driver = std::thread([&shell, &failures, &gateway, &ended, app, project] {
            auto check = [&](bool ok, const std::string& what) {
                if (!ok) failures.push_back(what);
                return ok;
            };
            // The result is dumped as JSON for failure messages. Those messages are built even
            // when the check passes, so expressions that may find no row use "?.".
            auto text = [&](const std::string& script) { return eval(shell, "return " + script + ";").dump(); };
            // Used to leave early. It exits with 0, so a step that went wrong is reported through
            // the failures list, and the exit is posted to the shell, not called from this thread.
            auto done = [&] { shell.post([&shell] { shell.exit(0); }); };
            if (!sign_in_and_trust(shell, gateway.base_url(), project, check)) return done();

            // Opens Chat first because earlier steps leave the page on Background agents. Dumping
            // the prompt as JSON turns it into a quoted script string, so quotes in it cannot
            // break the script.
            auto in_background = [&](const std::string& prompt) {
                eval(shell, "window.__mivoPage.show('chat'); document.getElementById('prompt').value = " + json(prompt).dump() +
                                "; document.getElementById('chat-background').click(); return null;");
            };
            // Returns a script expression, not an element. Each use looks the row up again by the
            // agent's id, so the same string still works after the list is redrawn or the page
            // reloaded.
            auto agent_row = [&](const agent_core::bg_agent::BgAgentRecord& a) {
                return "document.querySelector('#agents-list [data-agent=\"" + a.id.to_string() + "\"]')";
            };
            // The agent that made the manager's list `count` long.
            auto started = [&](std::size_t count) -> std::optional<agent_core::bg_agent::BgAgentRecord> {
                // Polls every 20 ms for up to 60 seconds and gives nothing on a timeout. It relies
                // on the list being in starting order: for a count of 2 it returns all[1], which
                // must be the newer agent. The caller confirms that by comparing ids.
                const auto end = std::chrono::steady_clock::now() + 60s;
                for (; std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
                    auto all = app->host->bg_agents()->list();
                    if (all.size() >= count) return all[count - 1];
                }
                return std::nullopt;
            };

            // ---- the first agent: an approval, then a question ----
            in_background("Write the notes");
            // The first agent is the only one so far, so it is the list's entry 0. Its id names
            // the row for all the steps that follow.
            auto first = started(1);
            if (!check(first.has_value(), "agent started")) return done();
            const std::string row = agent_row(*first);
            const std::string mark = "document.getElementById('nav-agents-mark')";
            // Heard on any view: the side panel marks it, and the notice reaches the page.
            check(wait_page(shell, "!" + mark + ".hidden && " + mark + ".textContent === '1'"),
                  "the side panel marks a waiting agent: " + text(mark + ".outerHTML"));
            // Checked while Chat is still open. Going to Background agents first would no longer
            // show that the mark and the notice reach a person who is on another view.
            check(wait_page(shell, "document.getElementById('status').textContent.includes("
                                   "'Background agent needs you: Write the notes. It is waiting for your approval.')"),
                  "the notice reached the page: " + text("document.getElementById('status').textContent"));
            eval(shell, "window.__mivoPage.show('agents'); return null;");
            const std::string approval = row + ".querySelector('.card.approval')";
            // Without this card there is nothing to allow, and the agent would wait on while each
            // later step ran into its own timeout, so the script stops here.
            if (!check(wait_page(shell, row + " && " + approval), "approval card shown: " + text(row + "?.textContent")))
                return done();
            check(wait_page(shell, row + ".textContent.includes('waiting for approval')"), "state in words: " + text(row + ".textContent"));
            check(wait_page(shell, approval + ".textContent.includes('Allow write_file?') && " + approval +
                                       ".querySelector('.diff-add')?.textContent.includes('written in the background')"),
                  "the card shows the change: " + text(approval + ".textContent"));
            eval(shell, "[..." + approval + ".querySelectorAll('button')].find((b) => b.textContent === 'Allow').click(); return null;");

            // Waits for the option's own input and not just for the card, because the same
            // expression is clicked later to choose the answer.
            const std::string question_card = row + ".querySelector('.card.question input[value=Green]')";
            if (!check(wait_page(shell, row + " && " + question_card), "question card shown: " + text(row + "?.textContent")))
                return done();
            // Read once, without polling. The question comes in the model's next reply, which is
            // asked for only after the write has returned its result, so a visible question card
            // means the file is already written.
            check(read_file(project / "notes.txt") == "written in the background\n", "the approved write ran");
            check(wait_page(shell, row + ".querySelector('.agents-state').textContent === 'waiting for your answer'"),
                  "question state in words: " + text(row + ".textContent"));
            check(wait_page(shell, "!" + mark + ".hidden && " + mark + ".textContent === '1'"), "the side panel marks the question");
            // A reload forgets what the page heard: the question is read back from the agent's events.
            eval(shell, "window.__beforeReload = true; return null;");
            shell.post([&shell] { shell.main_window()->reload(); });
            // A reload creates a new window object without the flag. Testing only for __mivoPage
            // could pass on the old page before the reload had begun.
            check(wait_page(shell, "window.__mivoPage && !window.__beforeReload"), "reloaded");
            // Checked before Background agents is opened again, so the mark has to come from what
            // the page reads back on loading, not from a visit to the list.
            check(wait_page(shell, "!" + mark + ".hidden && " + mark + ".textContent === '1'"), "marked after the reload");
            eval(shell, "window.__mivoPage.show('agents'); return null;");
            // The option is clicked before the Answer button in one script. A failure here does
            // not end the script, since the checks that follow report the agent that stays
            // unanswered.
            if (check(wait_page(shell, row + " && " + question_card), "question card shown after the reload")) {
                eval(shell, question_card + ".click(); [..." + row +
                                ".querySelectorAll('.card.question button')].find((b) => b.textContent === 'Answer').click(); return null;");
            }
            check(wait_page(shell, row + " && " + row + ".querySelector('.agents-state').textContent === 'done'"),
                  "the agent ended done: " + text(row + "?.textContent"));
            // One request for each reply used: the first led to the write, the second to the
            // question, and the third carries the answer. The size is tested first so that
            // asked[2] is never read out of range.
            auto asked = gateway.requests();
            check(asked.size() == 3 && asked[2].body.find("Green") != std::string::npos, "the answer went back to the model");
            check(wait_page(shell, mark + ".hidden"), "no mark once nothing waits");
            // The closing text ended the agent, so no card of either kind may be left in its row.
            check(wait_page(shell, "!" + row + ".querySelector('.card')"), "no card once answered");
            // Words, not raw data: two tool calls, a cost in dollars, local times.
            check(wait_page(shell, row + ".textContent.includes('2 tool calls') && /\\$\\d+\\.\\d{2}/.test(" + row + ".textContent)"),
                  "counts in words: " + text(row + ".textContent"));
            eval(shell, "[..." + row + ".querySelectorAll('button')].find((b) => b.textContent === 'Details').click(); return null;");
            const std::string details = "document.getElementById('agents-details').textContent";
            if (check(wait_page(shell, details + ".includes('State: done')"), "details shown: " + text(details))) {
                // The record's created_at is handed to Date, which takes epoch milliseconds, and
                // formatted by the page itself, so the expected text follows the machine's own
                // time zone and locale. A missing record becomes 0, a moment at the start of 1970,
                // and the check fails.
                const auto record = app->host->bg_agents()->get(first->id);
                const std::string created = record ? std::to_string(record->created_at) : "0";
                check(eval(shell, "return " + details + ".includes('Queued: ' + new Date(" + created + ").toLocaleString());") ==
                          json(true), "a local time: " + text(details));
                // The last alternative matches a number of exactly 13 digits that starts with 1,
                // which is an epoch time in milliseconds between 2001 and 2033. The others catch
                // field names and state names shown as they are stored.
                check(eval(shell, "return /costUsdMicros|createdAt|awaiting_|\\b1[0-9]{12}\\b/.test(" + details + ");") == json(false),
                      "no raw keys, states or epoch times: " + text(details));
                // The two calls are the write and the question: asking the user counts as a tool
                // call too.
                check(eval(shell, "return " + details + ".includes('Tool calls: 2') && " + details + ".includes('Started by: you');") ==
                          json(true), "details in words: " + text(details));
            }

            // ---- the second agent: waiting while the window is closed ----
            in_background("Write while hidden");
            // The finished first agent is still in the list, so the count to wait for is 2. The id
            // check below fails if the list were to put the older agent there.
            auto second = started(2);
            if (!check(second && second->id != first->id, "second agent started")) return done();
            const std::string hidden_row = agent_row(*second);
            const std::string hidden_card = hidden_row + ".querySelector('.card.approval')";
            eval(shell, "window.__mivoPage.show('agents'); return null;");
            // The card has to be up before the window is closed. Otherwise the close could come
            // before the agent waits for anything, which is a different case from the one tested.
            if (!check(wait_page(shell, hidden_row + " && " + hidden_card), "second approval card shown")) return done();
            eval(shell, "document.getElementById('window-close').click(); return null;");
            const auto hide_end = std::chrono::steady_clock::now() + 60s;
            bool hidden = false;
            while (!hidden && std::chrono::steady_clock::now() < hide_end) {
                // The window is looked at through on_main, as it belongs to the shell's thread.
                // Only an existing window that is not visible counts as hidden; a null one does
                // not.
                hidden = on_main(shell, [&shell] { return shell.main_window() != nullptr && !shell.main_window()->is_visible(); });
                if (!hidden) std::this_thread::sleep_for(20ms);
            }
            // An invisible window is not enough: the program's own flag must also say that it hid
            // because of a run.
            if (!check(hidden && g_hidden_for_run.load(), "hidden by the close while the agent waits")) return done();
            // The answer is the last work: once the agent ends, the program ends by itself.
            eval(shell, "[..." + hidden_card + ".querySelectorAll('button')].find((b) => b.textContent === 'Allow').click(); return null;");
            // The page still takes the click while the window is hidden. After that nothing here
            // asks the program to exit, so ended can become true only if run() returns by itself.
            const auto end = std::chrono::steady_clock::now() + 120s;
            while (!ended.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
            // On a timeout the exit is forced, or run() would keep the main thread waiting for
            // good; the status 3 then fails the check on the status as well. When ended is true
            // the shell is left alone, because run() has already returned.
            if (!check(ended.load(), "the hidden program ended by itself")) shell.post([&shell] { shell.exit(3); });
        });
    };
    // Built like the arguments of main: a writable program name and a closing null pointer that
    // the count of 1 leaves out.
    char arg0[] = "mivo-desktop";
    char* argv[] = {arg0, nullptr};
    const int status = run(1, argv, std::move(options));
    // Set before the join. In the other order the driver would sit out its 120 seconds waiting for
    // the flag, while this thread waited for the driver.
    ended.store(true);
    // The thread exists only if on_ready was called. Joining one that was never started throws,
    // and destroying one that was not joined ends the process.
    if (driver.joinable()) driver.join();
    g_hidden_for_run.store(false);  // process-wide: the next test's program starts shown
    EXPECT_EQ(status, 0);
    // Shows that the answer given on the hidden page really let the write run, not merely that the
    // program ended.
    EXPECT_EQ(read_file(project / "hidden.txt"), "while hidden\n");
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// An agent whose first reply crosses its cost limit and asks for three commands runs none of
// them, and says so of all three, however far each got before the stop; under Automatic and
// under "Ask me" asking before every command.
TEST(BgAgentPage, EveryCallOfTheReplyThatCrossedTheLimitIsCountedAsNotRun) {
    PageProgram p;
    mivo_testing::FakeModelServer gateway;
    p.options = page_options(gateway.base_url(), {std::make_shared<agent_tools::RunCommandTool>()});
    // The arguments are themselves a JSON text inside the JSON, hence the inner dump. All three
    // calls append to the same file, so a single one that runs is enough to create it.
    json calls = json::array();
    for (int i = 0; i < 3; ++i)
        calls.push_back({{"index", i}, {"id", "call_" + std::to_string(i)},
                         {"function", {{"name", "run_command"}, {"arguments", json{{"command", "echo ran >> ran.txt"}}.dump()}}}});
    // Two replies for each of the two settings tried below. The usage arrives in the chunk after
    // the calls, so the agent already holds all three calls when their cost becomes known.
    for (int agent = 0; agent < 2; ++agent) {
        // A million prompt tokens at gpt-4o's price: $2.50, past the limit of $1.00.
        gateway.push(mivo_testing::ScriptedReply::stream(
            {mivo_testing::sse_data(json{{"choices", {{{"index", 0}, {"delta", {{"tool_calls", calls}}}}}}}.dump()),
             mivo_testing::sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1000000,"completion_tokens":0}})"),
             mivo_testing::sse_data("[DONE]")}));
        gateway.push(turn({{"content", "Stopped before running anything."}}, "stop"));
    }
    p.run_drive([&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        if (!sign_in_and_trust(shell, gateway.base_url(), p.project, [&](bool ok, const std::string& what) { return p.check(ok, what); }))
            return;
        // The two cases reach the limit from different sides: in the first, ordinary commands need
        // no answer, while in the second each command would have to wait for a card. No card is
        // answered in either.
        for (const auto& [level, commands] : {std::pair{"auto", "common"}, std::pair{"manual", "ask"}}) {
            const std::string setting = std::string(level) + "/" + commands;
            // Setting a select's value from a script fires no change event, so each one is sent by
            // hand before saving.
            p.run("for (const [id, v] of [['level', '" + std::string(level) + "'], ['commands', '" + commands + "']]) {"
                  " const s = document.getElementById(id); s.value = v; s.dispatchEvent(new Event('change')); }"
                  " document.getElementById('save-model').click()");
            // The agent is started only after the level is stored. Otherwise the second pass could
            // still start under the first pass's "auto".
            p.check(p.wait("window.__mivoPage.store.state.model.level === '" + std::string(level) + "'"), setting + ": saved");
            // The agents of earlier passes stay in the list. It is empty before the first pass and
            // holds one agent before the second, so all[before] is entry 0 and then entry 1, the
            // new agent each time.
            const std::size_t before = app->host->bg_agents()->list().size();
            // Only the cost field is filled. The other two are emptied so that a value left in
            // them cannot stop the agent first and change the wording checked below.
            p.run("window.__mivoPage.show('chat'); document.getElementById('prompt').value = 'Run the commands';"
                  " document.getElementById('limit-cost').value = '1.00'; document.getElementById('limit-minutes').value = '';"
                  " document.getElementById('limit-steps').value = ''; document.getElementById('chat-background').click()");
            std::optional<agent_core::bg_agent::BgAgentRecord> agent;
            eventually([&] {
                auto all = app->host->bg_agents()->list();
                if (all.size() > before) agent = all[before];
                return agent.has_value();
            });
            if (!p.check(agent.has_value(), setting + ": agent started")) return;
            p.run("window.__mivoPage.show('agents')");
            const std::string row = "document.querySelector('#agents-list [data-agent=\"" + agent->id.to_string() + "\"]')";
            p.check(p.wait(row + "?.querySelector('.agents-state').textContent.startsWith('stopped at its')"),
                    setting + ": stopped at the limit: " + p.eval("return " + row + "?.textContent ?? null;").dump());
            // All three calls must be in the count, including any that had not got as far as being
            // checked or asked about when the limit was crossed.
            p.check(p.wait(row + ".textContent.includes('3 more not run at the limit')"),
                    setting + ": every call of the crossing reply counted: " + p.eval("return " + row + ".textContent;").dump());
        }
        // Looked at once, after both agents have stopped, so it covers the two settings together.
        p.check(!std::filesystem::exists(p.project / "ran.txt"), "none ran");
    });
}

// An agent whose only call that ran failed, whose next call was halted at its tool-call limit
// and whose summary after the limit failed (the gateway answered 500) says each of these; its
// Details and Events are never shown as another agent's; Forget asks, then removes its record
// and its run's events from the disk, and says so. "This project only" is kept over a restart.
TEST(BgAgentPage, AnAgentAtItsLimitSaysWhatHappenedAndForgetAsksThenRemovesItsRecord) {
    PageProgram p;
    mivo_testing::FakeModelServer gateway;
    p.options = page_options(gateway.base_url(), {std::make_shared<agent_tools::fs::ReadFileTool>()});
    // With a limit of one tool call, the first call runs and fails because the file does not
    // exist, the second is halted, and the 500 answers the request for the summary. That leaves
    // the last reply for the second agent.
    gateway.push(tool_call("call_1", "read_file", {{"path", "missing.txt"}}));
    gateway.push(tool_call("call_2", "read_file", {{"path", "also-missing.txt"}}));
    gateway.push(mivo_testing::ScriptedReply::text(500, R"({"error":{"message":"the gateway is overloaded"}})",
                                                   {{"Content-Type", "application/json"}}));
    gateway.push(turn({{"content", "Looked."}}, "stop"));
    // Kept outside the script so that the file can be looked for once more after the program has
    // ended.
    std::filesystem::path journal_file;
    p.run_drive([&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        if (!sign_in_and_trust(shell, gateway.base_url(), p.project, [&](bool ok, const std::string& what) { return p.check(ok, what); }))
            return;
        // Writes all the limit fields each time, so the second agent does not inherit the first
        // one's limits from the composer. The steps come before the cost in the arguments.
        auto background = [&](const std::string& prompt, const std::string& steps, const std::string& cost) {
            p.run("window.__mivoPage.show('chat'); document.getElementById('prompt').value = " + js(prompt) +
                  "; document.getElementById('limit-cost').value = " + js(cost) + "; document.getElementById('limit-minutes').value = '';"
                  " document.getElementById('limit-steps').value = " + js(steps) + "; document.getElementById('chat-background').click()");
        };
        // Counts from 1, so agent(2) is all[1]. It returns nothing if the list never grows that
        // long, and the callers test for that before using the id.
        auto agent = [&](std::size_t n) -> std::optional<agent_core::bg_agent::BgAgentRecord> {
            std::optional<agent_core::bg_agent::BgAgentRecord> found;
            eventually([&] {
                auto all = app->host->bg_agents()->list();
                if (all.size() >= n) found = all[n - 1];
                return found.has_value();
            });
            return found;
        };
        // Matches the button's whole label inside the given element, so it cannot press the same
        // button in another agent's row.
        auto press = [&](const std::string& of, const std::string& label) {
            p.run("[..." + of + ".querySelectorAll('button')].find((b) => b.textContent === " + js(label) + ").click()");
        };
        // The cost limit is there only for its wording in Details. The single allowed call is what
        // stops this agent.
        background("Read the files", "1", "1.80");
        const auto first = agent(1);
        if (!p.check(first.has_value(), "agent started")) return;
        p.run("window.__mivoPage.show('agents')");
        const std::string row = "document.querySelector('#agents-list [data-agent=\"" + first->id.to_string() + "\"]')";
        p.check(p.wait(row + "?.querySelector('.agents-state').textContent === 'stopped at its tool-call limit'"),
                "the limit named: " + p.eval("return " + row + "?.textContent ?? null;").dump());
        // call_1 ran and failed, which gives "1 tool call (1 failed)"; call_2 was halted before
        // running, which gives "1 more not run".
        p.check(p.wait(row + ".textContent.includes('1 tool call (1 failed), 1 more not run at the limit')"),
                "the failed and the halted call: " + p.eval("return " + row + ".textContent;").dump());
        p.check(p.wait(row + ".querySelector('.agents-error')?.textContent.includes('The summary of the work so far could not be written')"),
                "the failed summary said: " + p.eval("return " + row + ".textContent;").dump());

        // Every amount in one form, whatever its size.
        press(row, "Details");
        // The 1.80 typed in the composer reads $1.8000 here: amounts in Details have four
        // decimals.
        p.check(p.wait("document.getElementById('agents-details').textContent.includes('Limits: cost $1.8000, 1 tool call')"),
                "the limit's amount: " + p.text("agents-details"));
        // The word boundary after the four digits rejects a longer fraction, so the agent's small
        // real cost must have the same form as the limit.
        p.check(p.wait("/Cost: \\$\\d+\\.\\d{4}\\b/.test(document.getElementById('agents-details').textContent)"),
                "the cost's amount: " + p.text("agents-details"));
        background("Look around", "", "");
        const auto second = agent(2);
        if (!p.check(second.has_value(), "second agent started")) return;
        p.run("window.__mivoPage.show('agents')");
        const std::string other = "document.querySelector('#agents-list [data-agent=\"" + second->id.to_string() + "\"]')";
        p.check(p.wait(other + "?.querySelector('.agents-state').textContent === 'done'"), "second done");
        // The first agent's events are opened on purpose before the second agent's details, to
        // leave something on the page that must then be cleared.
        press(row, "Events");
        p.check(p.wait("document.getElementById('agents-events').textContent.startsWith('Events of Read the files:')"),
                "events named: " + p.text("agents-events"));
        press(other, "Details");
        p.check(p.wait("document.getElementById('agents-details').textContent.includes('Title: Look around')"), "details shown");
        // Compared without waiting: by the time the second agent's details are up, the first one's
        // events must already be gone.
        p.check(p.text("agents-events") == js(""), "the other agent's events left: " + p.text("agents-events"));

        // The run's events are on disk until the agent is forgotten.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(p.data.path()))
            if (entry.path().filename() == first->run_id.to_string() + ".ndjson") journal_file = entry.path();
        // The path is tested first so that only a file that was found is read. The name of the
        // file asked for shows that the journal holds the call's arguments.
        p.check(!journal_file.empty() && file_bytes(journal_file).find("missing.txt") != std::string::npos,
                "the run's events on disk: " + journal_file.string());
        press(row, "Forget");
        p.answer("Forget Read the files?", "cancel");
        // Both sides are checked, the program's record and the row on the page, since a row that
        // merely stayed drawn would not prove that the record was kept.
        p.check(app->host->bg_agents()->get(first->id).has_value() && p.eval("return !!" + row + ";") == json(true), "Cancel keeps it");
        press(row, "Forget");
        p.answer("Forget Read the files?", "ok");
        p.status_is("Forgot Read the files: its record and its events are removed.");
        p.check(p.wait("!" + row), "gone from the list");
        p.check(!app->host->bg_agents()->get(first->id).has_value(), "gone from the program");
        // Polled, unlike the record, because the file may still be on the disk for a moment after
        // the record has gone.
        p.check(eventually([&] { return !std::filesystem::exists(journal_file); }), "its run's events gone from the disk");
        p.check(p.eval("return !!" + other + ";") == json(true), "the other agent stays");

        // A checkbox changed by a script sends no event either, so the choice would not be noticed
        // without this one.
        p.run("const b = document.getElementById('agents-project-only'); b.checked = true; b.dispatchEvent(new Event('change'))");
        p.run("window.__old = true; location.reload()");
        // The flag is gone only in the reloaded page, so the ticked box must have been restored
        // from what was kept. The "?." covers the time when the box is not there yet.
        p.check(p.wait("!window.__old && window.__mivoPage && document.getElementById('agents-project-only')?.checked === true"),
                "This project only kept");
    });
    // Checked again after the program has ended, in case closing wrote the file anew. An empty
    // path passes here because the script has already recorded that the file was not found.
    EXPECT_TRUE(journal_file.empty() || !std::filesystem::exists(journal_file));
}

}  // namespace
}  // namespace desktop
