// The question card, Background agents while agents wait, and a window closed while a run waits,
// on the real page (Xvfb and a private session bus from run-headless.sh).
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "agent_tools/ask_user.hpp"
#include "agent_tools/fs/write.hpp"
#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/fake_notification_server.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "page_harness.hpp"
#include "platform/shell/shell.hpp"

namespace desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace page_test;

// A page test's run of the program: `drive` works the page on a thread of its own and returns
// when done; what it found wrong is in the failures.
class PageRun {
public:
    // Points XDG_DATA_HOME at this run's own temporary folder before the program starts, so what
    // one test stores is not met by the next. The variable belongs to the whole process and stays
    // set until another PageRun replaces it, so a PageRun must exist before anything reads it.
    PageRun() {
        ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
        // canonical throws for a path that does not exist, so the temporary folder is resolved
        // first and "project" is added afterwards, before that folder is made. The page is then
        // given a path with no links left in it.
        project_ = std::filesystem::canonical(data_.path()) / "project";
        std::filesystem::create_directories(project_);
    }

    // Holds the scripted replies, served one per request in the order they were pushed. A test
    // pushes them before run() and later counts requests() to see how far a run has come.
    mivo_testing::FakeModelServer gateway;
    // Filled on the thread of `drive` and read by the test after run() has returned, so no lock
    // guards it.
    std::vector<std::string> failures;

    const std::filesystem::path& project() const { return project_; }

    // Records a failure and goes on. The returned value lets a caller stop where the later steps
    // would have nothing to work on. The caller builds `what` even when `ok` holds, so a message
    // that quotes the page asks the page on a pass too.
    bool check(bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
        return ok;
    }

    // Signs in, sets the model and the gateway, and trusts the project folder.
    bool prepare(platform::shell::Shell& shell) {
        // The steps below work on elements and handlers of the loaded page, so without the page
        // there is no point in going on.
        if (!check(wait_page(shell, "window.__mivoPage"), "page loaded")) return false;
        eval(shell, "document.getElementById('access').value = 'tok'; document.getElementById('refresh').value = 'ref'; "
                    "document.getElementById('set-tokens').click(); return null;");
        // A failed sign-in is recorded but does not stop prepare: the page load and the trust
        // decide what it returns.
        check(wait_page(shell, "document.getElementById('account').textContent === 'Signed in'"), "signed in");
        // The model's address is the fake gateway, so the requests of a run end up in
        // gateway.requests(). Going through json().dump() turns the address into a quoted and
        // escaped string literal for the script.
        eval(shell, "document.getElementById('provider').value = 'openai'; document.getElementById('model').value = 'gpt-4o'; "
                    "document.getElementById('gateway').value = " + json(gateway.base_url() + "/agent/v1/proxy").dump() +
                        "; document.getElementById('save-model').click(); return null;");
        eval(shell, "document.getElementById('folder').value = " + json(project_.string()).dump() +
                        "; document.getElementById('trust').click(); return null;");
        return check(wait_page(shell, "document.getElementById('status').textContent === 'Folder trusted.'"), "folder trusted");
    }

    // Evaluates one expression and gives its JSON form for a failure message: a string comes back
    // in quotes and a missing value as null. The script must be an expression, since "return" is
    // put before it.
    std::string text(platform::shell::Shell& shell, const std::string& script) {
        return eval(shell, "return " + script + ";").dump();
    }

    // Runs the program with `tools` until `drive` is done; the program's exit status.
    int run(std::vector<std::shared_ptr<const agent_tools::Tool>> tools,
            std::function<void(platform::shell::Shell&, const std::shared_ptr<AppState>&)> drive) {
        // Blocks until `drive` is done, so `drive` may hold references to the caller's locals. The
        // tools are moved into the options and are gone from the parameter afterwards.
        const int status = run_window(page_options(gateway.base_url(), std::move(tools)), drive);
        g_hidden_for_run.store(false);  // process-wide: the next test's program starts shown
        return status;
    }

private:
    mivo_testing::TempDir data_;
    std::filesystem::path project_;
};

// Clicks the button of `scope` (a script expression) whose text is `label`.
std::string click(const std::string& scope, const std::string& label) {
    // The whole text of the button must match, so "Allow" does not press a button with a longer
    // label. With no match, find gives undefined and the script throws. The result begins with
    // "[", so script text put before it must end in a semicolon, or the bracket would be read as
    // an index into that text. It ends in a return, so nothing can usefully follow it.
    return "[..." + scope + ".querySelectorAll('button')].find((b) => b.textContent === " + json(label).dump() +
           ").click(); return null;";
}

// The tool result the model got for call `id` in a chat-completion request body, as JSON.
json tool_result(const std::string& body, const std::string& id) {
    // Parsing without exceptions gives a discarded value for a body that is not JSON. That is not
    // an object, so such a body ends in null, just like one with no result for `id`.
    const json request = json::parse(body, nullptr, false);
    if (!request.is_object()) return nullptr;
    for (const auto& message : request.value("messages", json::array())) {
        // Both the role and the id must match. The assistant's message that made the call is
        // passed over, and the first tool message with this id wins.
        if (message.value("role", "") != "tool" || message.value("tool_call_id", "") != id) continue;
        const auto& content = message["content"];
        // A result sent as text is JSON inside JSON and is parsed a second time, so callers can
        // compare structures instead of spacing or key order. Content that is already structured
        // is returned as it stands.
        return content.is_string() ? json::parse(content.get<std::string>(), nullptr, false) : content;
    }
    return nullptr;
}

// A chat run asks two questions, one with several choices: the card shows each header and
// question, the options with their descriptions and the recommended ones marked, check boxes
// for the one with several choices, and a field for one's own answer. A question left without
// an answer is not sent; two choices and a typed answer reach the model as the answers object.
TEST(QuestionCardPage, SelectionsAndATypedAnswerReachTheModel) {
    PageRun page;
    // Green has neither a description nor a recommendation, so the absent case is tested beside
    // the filled ones. This question sets multiSelect and must get check boxes; `size` leaves it
    // out and must get radio buttons.
    json colours = {{"header", "Colours"},
                    {"question", "Which colours should the theme use?"},
                    {"multiSelect", true},
                    {"options", json::array({json{{"label", "Blue"}, {"description", "Calm and readable"}, {"recommended", true}},
                                             json{{"label", "Green"}},
                                             json{{"label", "Red"}, {"description", "Loud"}}})}};
    json size = {{"header", "Size"},
                 {"question", "How large is the text?"},
                 {"options", json::array({json{{"label", "Small"}, {"recommended", true}},
                                          json{{"label", "Large"}, {"description", "Takes more room"}}})}};
    // The first request is answered with the question and the second, which carries the answers,
    // with the closing text. A count of 1 therefore means the run still waits, and 2 that it went
    // on.
    page.gateway.push(tool_call("call_q", "ask_user", {{"questions", json::array({colours, size})}}));
    page.gateway.push(turn({{"content", "Noted."}}, "stop"));

    const int status = page.run({std::make_shared<agent_tools::AskUserTool>()}, [&](platform::shell::Shell& shell,
                                                                                     const std::shared_ptr<AppState>&) {
        if (!page.prepare(shell)) return;
        eval(shell, "window.__mivoPage.show('chat'); document.getElementById('prompt').value = 'Pick a theme'; "
                    "document.getElementById('send').click(); return null;");
        // An expression, not a statement, so it can be waited for as it is and also built into
        // longer scripts.
        const std::string card = "document.querySelector('#pending .card.question')";
        if (!page.check(wait_page(shell, card), "question card shown")) return;
        const std::string items = "[..." + card + ".querySelectorAll('.question-item')]";
        // Reads the card back in the shape of `expected`. A missing description is turned into
        // null because JSON would drop an undefined field, and `!!` turns a found element into
        // true, so the two sides can be compared as a whole.
        const std::string shown = items + ".map((q) => ({header: q.querySelector('legend').textContent, "
                                          "question: q.querySelector('.question-text').textContent, "
                                          "options: [...q.querySelectorAll('.question-option')].map((o) => ({"
                                          "kind: o.querySelector('input').type, label: o.querySelector('.question-label').textContent, "
                                          "recommended: !!o.querySelector('.question-recommended'), "
                                          "description: o.querySelector('.muted')?.textContent ?? null})), "
                                          "own: !!q.querySelector('input.question-other')}))";
        // Key order within an object does not matter to the comparison, but the order of the
        // questions and of their options does.
        const json expected = json::array({
            {{"header", "Colours"},
             {"question", "Which colours should the theme use?"},
             {"options", json::array({{{"kind", "checkbox"}, {"label", "Blue"}, {"recommended", true}, {"description", "Calm and readable"}},
                                      {{"kind", "checkbox"}, {"label", "Green"}, {"recommended", false}, {"description", nullptr}},
                                      {{"kind", "checkbox"}, {"label", "Red"}, {"recommended", false}, {"description", "Loud"}}})},
             {"own", true}},
            {{"header", "Size"},
             {"question", "How large is the text?"},
             {"options", json::array({{{"kind", "radio"}, {"label", "Small"}, {"recommended", true}, {"description", nullptr}},
                                      {{"kind", "radio"}, {"label", "Large"}, {"recommended", false}, {"description", "Takes more room"}}})},
             {"own", true}},
        });
        const json got = eval(shell, "return " + shown + ";");
        page.check(got == expected, "the card shows the questions: " + got.dump());

        // Two colours, and nothing for the size yet: the card says what is missing and keeps it.
        eval(shell, "for (const o of " + card + ".querySelectorAll('input[type=checkbox]')) "
                    "o.checked = o.value === 'Blue' || o.value === 'Red'; " + click(card, "Answer"));
        // The error names the question by its header. "Colours" has two ticks by now, so "Size" is
        // the one left to name.
        page.check(wait_page(shell, card + ".querySelector('.card-error')?.textContent === "
                                           "'Choose an option or type your own answer for \"Size\".'"),
                   "a question without an answer is named: " + page.text(shell, card + ".textContent"));
        // The one request is the prompt itself. The count is taken after the error has appeared,
        // when the click has been dealt with.
        page.check(page.gateway.requests().size() == 1, "nothing was sent for a question without an answer");

        // Index 1 is the field of the second question, as each question has one such field. The
        // spaces around the text test trimming: the model must get "Medium, please". The ticks for
        // Blue and Red are not set again, so the refused try must have kept them.
        eval(shell, card + ".querySelectorAll('input.question-other')[1].value = '  Medium, please  '; " + click(card, "Answer"));
        page.check(wait_page(shell, "!document.querySelector('#pending .card')"), "the card goes once answered");
        // The request arrives some time after the card has gone, so the count is polled. Stopping
        // here on failure keeps requests()[1] within range.
        if (!page.check(eventually([&] { return page.gateway.requests().size() == 2; }), "the run went on")) return;
        const json result = tool_result(page.gateway.requests()[1].body, "call_q");
        // A question answered by typing alone still has `selected`, as an empty list, and adds
        // `other`; one answered by choices has no `other`. The empty list is written json::array()
        // because plain braces would make a null.
        const json answers = {{"answers", json::array({{{"header", "Colours"}, {"selected", {"Blue", "Red"}}},
                                                       {{"header", "Size"}, {"selected", json::array()}, {"other", "Medium, please"}}})}};
        page.check(result == answers, "the model got the answers: " + result.dump());
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(page.failures.empty()) << ::testing::PrintToString(page.failures);
}

// Two background agents wait, one for an approval and one for an answer: both count their call
// alike, Details left open follow the agent, and the finished notice of one is shown beside the
// waiting notice of the other, not in its place.
TEST(BgAgentsPage, WaitsCountAlikeDetailsFollowAndAWaitingNoticeStays) {
    PageRun page;
    // Both agents draw on this one queue, so the order of the steps below decides who gets which
    // reply: the writer's call, the asker's question, then the asker's end and last the writer's.
    // Allowing the write before the question is answered would swap the last two.
    page.gateway.push(tool_call("call_w", "write_file", {{"path", "notes.txt"}, {"content", "notes\n"}}));
    json question = {{"header", "Colour"},
                     {"question", "Which colour?"},
                     {"options", json::array({json{{"label", "Blue"}}, json{{"label", "Green"}}})}};
    page.gateway.push(tool_call("call_q", "ask_user", {{"questions", json::array({question})}}));
    page.gateway.push(turn({{"content", "Asked and done."}}, "stop"));
    page.gateway.push(turn({{"content", "Written."}}, "stop"));

    const int status = page.run(
        {std::make_shared<agent_tools::fs::WriteFileTool>(), std::make_shared<agent_tools::AskUserTool>()},
        [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
            if (!page.prepare(shell)) return;
            namespace bg = agent_core::bg_agent;
            // Starts an agent from Chat and waits until it waits in `state`.
            auto start = [&](const std::string& prompt, bg::BgAgentState state) -> std::optional<bg::BgAgentRecord> {
                // The new agent is looked for at the index the list's size had before the start: 0
                // for the writer, then 1 for the asker. This needs new agents to be added at the
                // end of the list.
                const std::size_t before = app->host->bg_agents()->list().size();
                eval(shell, "window.__mivoPage.show('chat'); document.getElementById('prompt').value = " + json(prompt).dump() +
                                "; document.getElementById('chat-background').click(); return null;");
                std::optional<bg::BgAgentRecord> found;
                // The outcome is in `found`, not in the return value of the wait: it stays empty
                // if no new agent reaches `state` in time, and the caller then stops the test.
                eventually([&] {
                    auto all = app->host->bg_agents()->list();
                    if (all.size() > before && all[before].state == state) found = all[before];
                    return found.has_value();
                });
                return found;
            };
            // Finds a row by the agent's id, so the expression still fits when rows are drawn
            // again or change places.
            auto row = [](const bg::BgAgentRecord& a) {
                return "document.querySelector('#agents-list [data-agent=\"" + a.id.to_string() + "\"]')";
            };
            // The writer must already be waiting before the asker starts. Otherwise the asker's
            // request could come first and take the reply meant for the writer.
            const auto writer = start("Write the notes", bg::BgAgentState::AwaitingApproval);
            if (!page.check(writer.has_value(), "the writer waits for approval")) return;
            const auto asker = start("Ask me", bg::BgAgentState::AwaitingInput);
            if (!page.check(asker.has_value(), "the asker waits for an answer")) return;

            eval(shell, "window.__mivoPage.show('agents'); return null;");
            const std::string writer_row = row(*writer), asker_row = row(*asker);
            // The optional chaining lets the wait begin before the rows are drawn: a missing row
            // counts as not yet instead of throwing.
            page.check(wait_page(shell, writer_row + "?.querySelector('.card.approval') && " + asker_row +
                                            "?.querySelector('.card.question')"),
                       "both cards shown");
            for (const auto& r : {writer_row, asker_row})
                page.check(wait_page(shell, r + ".textContent.includes('1 tool call')"),
                           "a waiting call counts as one: " + page.text(shell, r + ".textContent"));

            const std::string details = "document.getElementById('agents-details').textContent";
            // The one press of Details in this test. What is open must still belong to the writer
            // after the asker has finished.
            eval(shell, click(writer_row, "Details"));
            page.check(wait_page(shell, details + ".includes('State: waiting for approval') && " + details +
                                            ".includes('Tool calls: 1')"),
                       "details of the waiting writer: " + page.text(shell, details));

            // The asker is answered and finishes while the writer still waits.
            eval(shell, asker_row + ".querySelector('.card.question input[value=Green]').click(); " +
                            click(asker_row + ".querySelector('.card.question')", "Answer"));
            page.check(wait_page(shell, asker_row + ".querySelector('.agents-state').textContent === 'done'"), "the asker is done");
            const std::string news = "document.getElementById('status').textContent";
            // Both notices are looked for in one expression, so they must stand in the status at
            // the same moment. Two separate waits would also pass if one notice had replaced the
            // other.
            page.check(wait_page(shell, news + ".includes('Background agent finished: Ask me. It is done.') && " + news +
                                            ".includes('Background agent needs you: Write the notes. It is waiting for your approval.')"),
                       "the waiting notice stays beside the finished one: " + page.text(shell, news));

            // Details were not pressed again: they follow the writer to its end.
            eval(shell, click(writer_row + ".querySelector('.card.approval')", "Allow"));
            // The count is still 1 at the end: the call that was counted while it waited is not
            // counted again once it has run.
            page.check(wait_page(shell, details + ".includes('State: done') && " + details + ".includes('Tool calls: 1')"),
                       "details follow the agent: " + page.text(shell, details));
        });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(page.failures.empty()) << ::testing::PrintToString(page.failures);
}

// The window closed while a run already waits for approval: the program hides and a desktop
// notification says so at once; clicking it shows the window again, and the run is answered.
TEST(HiddenWindowPage, ClosedWhileARunWaitsANotificationShowsTheWindowAgain) {
    PageRun page;
    page.gateway.push(tool_call("call_w", "write_file", {{"path", "out.txt"}, {"content", "x\n"}}));
    page.gateway.push(turn({{"content", "Written."}}, "stop"));

    const int status = page.run({std::make_shared<agent_tools::fs::WriteFileTool>()}, [&](platform::shell::Shell& shell,
                                                                                           const std::shared_ptr<AppState>&) {
        // The server is made on the program's main thread, and drop_server destroys it there too.
        // Each way out of this lambda calls drop_server, so the server is gone before the program
        // ends.
        auto server = on_main(shell, [] { return std::make_shared<mivo_testing::FakeNotificationServer>(); });
        auto drop_server = [&] { on_main(shell, [&server] { server.reset(); return true; }); };
        // The service is asked for its bus name once the page is ready. Until it owns that name, a
        // notification would have nobody to take it.
        if (!page.prepare(shell) || !page.check(eventually([&] { return server->owned(); }), "notification service up"))
            return drop_server();
        eval(shell, "window.__mivoPage.show('chat'); document.getElementById('prompt').value = 'Write it'; "
                    "document.getElementById('send').click(); return null;");
        const std::string card = "document.querySelector('#pending .card.approval')";
        if (!page.check(wait_page(shell, card), "the run waits for approval")) return drop_server();
        // The starting point for the check below: waiting alone brings no notification, so the one
        // that comes later is due to the close.
        page.check(server->shown().empty(), "no notification while the window is shown");

        eval(shell, "document.getElementById('window-close').click(); return null;");
        // The window is asked on the main thread, and having no window counts as not visible.
        auto visible = [&] { return on_main(shell, [&shell] { return shell.main_window() && shell.main_window()->is_visible(); }); };
        page.check(eventually([&] { return !visible(); }), "hidden by the close while the run waits");
        // Without a notification there is no front() to read and nothing to click, so the test
        // stops here.
        if (!page.check(eventually([&] { return !server->shown().empty(); }), "a notification once hidden")) return drop_server();
        const auto shown = server->shown().front();
        page.check(shown.title == "Mivo AI is waiting for you" &&
                       shown.body == "The window was closed while a run waits for your approval or answer. "
                                     "Click here to show it again.",
                   "the notification's words: " + shown.title + " / " + shown.body);
        // In the desktop notification protocol the action "default" is the one a click on the
        // notification itself invokes.
        page.check(!shown.actions.empty() && shown.actions.front() == "default", "a click on it has an action");

        server->invoke(shown.id, "default");
        page.check(eventually(visible), "the click shows the window");
        page.check(!g_hidden_for_run.load(), "shown again, the program no longer ends by itself");
        // The card from before the close is used again, so hiding and showing the window must have
        // left the waiting approval in place.
        eval(shell, click(card, "Allow"));
        page.check(eventually([&] { return page.gateway.requests().size() == 2; }), "the answered run went on");
        drop_server();
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(page.failures.empty()) << ::testing::PrintToString(page.failures);
}

}  // namespace
}  // namespace desktop
