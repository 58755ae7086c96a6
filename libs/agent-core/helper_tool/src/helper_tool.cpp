/*
 * Implements the tool through which a running agent hands work to sub agents, under the names
 * `agent` and `delegate`. make_helper_tools builds both handles, and execute checks the model's
 * input and picks one of two paths. run_foreground claims slots from a counter in the shared inner
 * state, spawns a task for each helper and joins the results into one text in call order.
 * start_in_background derives a new request from the parent's and hands it to the background
 * manager, returning as soon as the start is accepted or refused. Both paths announce their sub
 * agents on the parent run's event queue.
 */
#include "agent_core/helper_tool/helper_tool.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent_core/subagent_bg/notices.hpp"
#include "agent_types/record.hpp"
#include "platform/runtime/task_group.hpp"
#include "platform/text/utf8.hpp"

namespace agent_core::helper_tool {

namespace text = platform::text;
namespace record = agent_types::record;
namespace events = agent_types::events;
using quarle_tools::ToolResult;

// These words leave the program: they become the role in SubagentSpawned events and the `kind` in
// a background start's metadata. They are also the words execute accepts as `subagent_type`, so a
// new kind has to be added in both places; until then it would read as "explore" through the
// default branch.
std::string_view kind_text(HelperKind kind) {
    switch (kind) {
    case HelperKind::Plan: return "plan";
    case HelperKind::General: return "general";
    default: return "explore";
    }
}

namespace {

// One entry of `tasks`. An entry without its own context takes the call's top-level context in
// execute.
struct TaskInput {
    std::string goal;
    std::optional<std::string> context;
};

// Arguments of both tool names in one type. Every field is optional so that execute itself can
// tell which one is absent and answer with a message the model can act on, such as the one asking
// for a `prompt`.
struct Input {
    std::optional<std::string> description, prompt, subagent_type, goal, context;
    std::optional<std::vector<TaskInput>> tasks;
    std::optional<bool> run_in_background;
};

const record::Schema<TaskInput>& record_schema(record::Tag<TaskInput>) {
    // A function-local static is built once, on first use, and its initialisation is thread-safe,
    // so later calls share one schema by reference.
    static const auto schema = record::Schema<TaskInput>("TaskInput", 1)
                                   .required("goal", &TaskInput::goal)
                                   .field("context", &TaskInput::context);
    return schema;
}

const record::Schema<Input>& record_schema(record::Tag<Input>) {
    // The third argument of a field is a second accepted key: the background test sends
    // `background` and it fills run_in_background. The schema shown to the model lists only the
    // long names.
    static const auto schema = record::Schema<Input>("Input", 0)
                                   .field("description", &Input::description)
                                   .field("prompt", &Input::prompt)
                                   .field("subagent_type", &Input::subagent_type, "type")
                                   .field("goal", &Input::goal)
                                   .field("context", &Input::context)
                                   .field("tasks", &Input::tasks)
                                   .field("run_in_background", &Input::run_in_background, "background");
    return schema;
}

// True for an absent value and for one with nothing but whitespace, so " " counts as not given.
bool blank(const std::optional<std::string>& t) { return !t || text::trim(*t).empty(); }

// Changes only the bytes A to Z, whatever the locale. Bytes of multi-byte UTF-8 characters lie
// outside that range and pass through untouched, so an unknown type can be quoted back in the
// error text.
std::string lower_ascii(std::string_view t) {
    std::string out(t);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A null description leaves the key out instead of writing a JSON null; the items of `tasks` use
// this.
nlohmann::json property(const char* type, const char* description) {
    nlohmann::json p = {{"type", type}};
    if (description != nullptr) p["description"] = description;
    return p;
}

// Returned as it stands, without formatting, so it may hold braces; the two texts below go through
// fmt, where a literal brace has to be doubled.
constexpr const char* kDelegateDescription =
    "Legacy name of `agent`, explore only: hand a read-only exploration to a helper (`goal`, or several in `tasks`). "
    "Prefer `agent`.";
// A format string: description() fills the first placeholder with the number of helpers that can
// run at once and the second with the number allowed per run.
constexpr const char* kAgentDescription =
    "Start a sub agent: a helper with its own fresh context that you wait for, so its reading does not fill yours. "
    "`subagent_type`: `explore` (default) answers a precise question about the code; `plan` returns an implementation "
    "plan. Both are read-only (grep, glob, list_dir, read_file, repo_map, symbol_search): they cannot edit files or "
    "run commands. Call it several times in one turn to run helpers in parallel (up to {} at a time, {} per run). The "
    "answer is short (a few hundred words with file:line references). Do not use it for small tasks or for anything "
    "you can do with one or two searches.";
constexpr const char* kAgentBackgroundDescription =
    "Start a sub agent: a helper with its own fresh context. By default you wait for it (foreground), so its reading "
    "does not fill yours. `subagent_type`: `explore` (default) answers a precise question about the code; `plan` "
    "returns an implementation plan; `general` may edit files and run commands (through the normal approvals) and "
    "only runs with `run_in_background: true`. explore and plan are read-only (grep, glob, list_dir, read_file, "
    "repo_map, symbol_search). Foreground: call it several times in one turn to run helpers in parallel (up to 3 at a "
    "time, {} per run); the answer is short (a few hundred words with file:line references). `run_in_background: "
    "true`: it starts at once without asking, returns an `agent_id`, and keeps working after your reply; do not wait "
    "for it: its result arrives on a later tool result (background_agent_notices), and `bg_agent_status` shows where "
    "it stands. Use the background for a long, independent job; never give it files you are changing yourself. At "
    "most 4 per run. Do not use `agent` for small tasks or for anything you can do with one or two searches.";

}  // namespace

HelperTool HelperTool::make(ProviderFactory make_provider, ToolsFactory make_tools, std::string model, HelperCaps caps,
                            Uuid run_id, std::optional<engine::EventSender> events,
                            platform::runtime::CancellationToken cancel,
                            std::shared_ptr<result_budget::ResultBudget> budget, CallIdOf call_id_of,
                            std::shared_ptr<HelperCancels> cancels) {
    // The state sits behind a shared_ptr because each helper task keeps a copy of the pointer,
    // which keeps the state alive for as long as a helper still uses it.
    auto inner = std::make_shared<Inner>(std::move(model), caps);
    inner->make_provider = std::move(make_provider);
    inner->make_tools = std::move(make_tools);
    inner->run_id = run_id;
    inner->events = std::move(events);
    inner->cancel = std::move(cancel);
    inner->budget = std::move(budget);
    inner->call_id_of = std::move(call_id_of);
    inner->cancels = std::move(cancels);
    return HelperTool(std::move(inner), "agent");
}

// Consumes the handle and gives it back with background starts enabled. The access is stored only
// while this handle is the sole owner of the inner state, so call it straight after make; once
// another handle or a running helper shares that state, the access is dropped and the tool comes
// back unchanged.
HelperTool HelperTool::with_background(BgAccess access) && {
    if (inner_.use_count() == 1) inner_->background = std::move(access);
    return std::move(*this);
}

std::string HelperTool::description() const {
    if (is_delegate()) return kDelegateDescription;
    // The limits said are this run's own: the model plans its calls by them.
    const std::uint32_t per_run = inner_->caps.per_run;
    // No more helpers can run at once than the run may start in all: with parallel 3 and per_run 2
    // this gives 2.
    const std::uint32_t at_once = std::min(inner_->caps.parallel, per_run);
    return fmt::format(fmt::runtime(inner_->background ? kAgentBackgroundDescription : kAgentDescription), at_once, per_run);
}

// Describes the input to the model, and is narrower than what execute reads. For `agent` it leaves
// out `goal` and `tasks`, which execute still accepts, and it marks `description` as required
// although execute runs without one. `general` and `run_in_background` are offered only when
// background access is set.
nlohmann::json HelperTool::input_schema() const {
    if (is_delegate()) {
        nlohmann::json items = {{"type", "object"},
                                {"properties", {{"goal", property("string", nullptr)}, {"context", property("string", nullptr)}}},
                                {"required", {"goal"}}};
        nlohmann::json tasks = property("array", "Several independent questions, run in parallel.");
        tasks["items"] = std::move(items);
        return {{"type", "object"},
                {"properties",
                 {{"goal", property("string", "Single question for one helper.")},
                  {"context", property("string", "Background the helper needs (paths, names, what you already know).")},
                  {"tasks", std::move(tasks)}}}};
    }
    const bool bg = inner_->background.has_value();
    nlohmann::json props = {
        {"description", property("string", bg ? "3-8 words naming the task (shown on the card and in the Background tasks panel)."
                                              : "3-8 words naming the task (shown on the card).")},
        {"prompt", property("string", "The complete task or question for the sub agent. It has none of your context, so "
                                      "include the paths, names and what you already know.")},
        {"context", property("string", "Optional background facts for the sub agent (paths, names, what you already know, "
                                       "decisions made). Shown to the user next to the task.")},
    };
    nlohmann::json type = property(
        "string", bg ? "explore (default): answer a question about the code (read-only). plan: return an implementation "
                       "plan (read-only). general: may edit files and run commands through the normal approvals; only "
                       "with run_in_background."
                     : "explore (default): answer a question about the code. plan: return an implementation plan. Both "
                       "are read-only: they cannot edit files or run commands.");
    type["enum"] = bg ? nlohmann::json{"explore", "plan", "general"} : nlohmann::json{"explore", "plan"};
    props["subagent_type"] = std::move(type);
    if (bg)
        props["run_in_background"] = property(
            "boolean", "true: start it now and return an agent_id without waiting; it keeps working after your reply and "
                       "its result arrives later. false (default): wait for the answer.");
    return {{"type", "object"}, {"properties", std::move(props)}, {"required", {"description", "prompt"}}};
}

// Refusals come back as error results with a sentence for the model, not as exceptions. The checks
// run from cheap to costly, and no helper slot is claimed and no event is sent until the input has
// passed them.
boost::asio::awaitable<ToolResult> HelperTool::execute(nlohmann::json input, const quarle_tools::ToolContext& context) {
    // With max_depth 1, a tool at depth 0 may start helpers and one at depth 1 may not.
    if (inner_->depth >= inner_->caps.max_depth) co_return ToolResult::error("Helpers cannot start helpers.");
    // A null input gets its own message, because it means that no arguments arrived at all, while
    // the parse below reports arguments of the wrong shape.
    if (input.is_null())
        co_return ToolResult::error(
            "The call arrived with no readable arguments. Call `agent` again with a JSON object holding `description` "
            "and `prompt`.");
    // The lookup works on the JSON as it arrived, since Input has no field for the id. Without a
    // lookup function the events carry no tool call id.
    std::optional<std::string> call_id = inner_->call_id_of ? inner_->call_id_of(input) : std::nullopt;
    auto read = record::read_json<Input>(input);
    if (!read) co_return ToolResult::error(fmt::format("Invalid input: {}", read.error().message));
    Input in = std::move(*read);
    const bool bg = inner_->background.has_value();

    HelperKind kind = HelperKind::Explore;
    // `delegate` skips this whole block: its kind stays Explore, and `subagent_type` and
    // `run_in_background` have no effect on it.
    if (!is_delegate()) {
        // A blank type counts as not given and leaves the default, Explore. Otherwise case and
        // outer whitespace are forgiven: " Plan " becomes "plan".
        if (!blank(in.subagent_type)) {
            const std::string asked = lower_ascii(text::trim(*in.subagent_type));
            if (asked == "explore") kind = HelperKind::Explore;
            else if (asked == "plan") kind = HelperKind::Plan;
            else if (asked == "general") kind = HelperKind::General;
            else
                co_return ToolResult::error(
                    bg ? fmt::format("unknown subagent_type `{}`; use `explore`, `plan` (read-only) or `general` (with "
                                     "`run_in_background: true`).",
                                     asked)
                       : fmt::format("unknown subagent_type `{}`; a sub agent is `explore` or `plan` (read-only).", asked));
        }
        // This branch has to come before the refusal of `general` below, which would otherwise
        // also turn away background calls. If the run has no background access the flag is ignored
        // and the call goes on in the foreground.
        if (in.run_in_background.value_or(false) && bg) {
            if (blank(in.prompt)) co_return ToolResult::error("a background agent needs a non-empty `prompt`.");
            co_return co_await start_in_background(std::string(text::trim(*in.prompt)), in.description, in.context, kind,
                                                   call_id);
        }
        if (kind == HelperKind::General)
            co_return ToolResult::error(
                bg ? "a `general` sub agent edits files and runs commands, so it only runs in the background: call "
                     "`agent` again with `run_in_background: true` (or use `explore` / `plan` for read-only work)."
                   : "a `general` sub agent is not available in this run; use `explore` or `plan` (read-only), or do "
                     "that work yourself.");
    }

    std::vector<Task> tasks;
    if (!in.tasks) {
        // When both are present, `prompt` wins over `goal`.
        std::optional<std::string> goal = in.prompt ? in.prompt : in.goal;
        if (!goal) co_return ToolResult::error("must provide a `prompt` (or, for `delegate`, a `goal` or `tasks`)");
        tasks.push_back(Task{std::move(*goal), in.context, in.description, kind});
    } else {
        // A `tasks` list takes the place of `prompt` and `goal`, and its helpers are Explore
        // whatever `subagent_type` says. An empty list is refused here so that the model hears the
        // exact reason.
        if (in.tasks->empty()) co_return ToolResult::error("tasks array is empty");
        for (auto& t : *in.tasks)
            tasks.push_back(Task{std::move(t.goal), t.context ? t.context : in.context, std::nullopt, HelperKind::Explore});
    }
    // Blank tasks go before any slot is claimed, so they cost nothing from the run's limit: of
    // three tasks with one blank, two are counted and numbered.
    std::erase_if(tasks, [](const Task& t) { return text::trim(t.goal).empty(); });
    if (tasks.empty()) co_return ToolResult::error("every task needs a non-empty prompt");
    co_return co_await run_foreground(std::move(tasks), std::move(call_id), context.working_dir);
}

// Runs the tasks as parallel helpers and waits for them. Too many tasks is not an error as long as
// one slot is left: the first ones run and the answer says how many were not started. Expects at
// least one task, since a zero count would be reported as the limit being reached.
boost::asio::awaitable<ToolResult> HelperTool::run_foreground(std::vector<Task> tasks, std::optional<std::string> call_id,
                                                              std::string working_dir) {
    auto& inner = *inner_;
    const std::uint32_t n =
        static_cast<std::uint32_t>(std::min<std::size_t>(tasks.size(), std::numeric_limits<std::uint32_t>::max()));
    std::uint32_t take = 0;
    std::uint32_t started = inner.started.load();
    // Claims slots without a lock, as several calls of one turn can run this at the same moment.
    // When another call changed the counter first, the exchange fails, loads the new value into
    // `started`, and the share is worked out again. With per_run 8, 6 started and 3 tasks, take is
    // 2, the counter becomes 8 and one task is skipped.
    do {
        // The comparison guards the unsigned subtraction, which would wrap to a huge number if the
        // counter were above the limit.
        const std::uint32_t available = started >= inner.caps.per_run ? 0 : inner.caps.per_run - started;
        take = std::min(n, available);
    } while (take != 0 && !inner.started.compare_exchange_weak(started, started + take));
    if (take == 0)
        co_return ToolResult::error(fmt::format(
            "helper limit reached: this run already started {} helpers, the most it may. Do the rest of the work "
            "yourself with grep and read_file.",
            inner.caps.per_run));
    const std::uint32_t skipped = n - take;
    // Cuts from the end, so the tasks named first in the call are the ones that run.
    tasks.resize(take);

    // The call's helpers: a group that closing cancels and awaits; results arrive on a channel.
    const auto executor = co_await boost::asio::this_coro::executor;
    platform::runtime::TaskGroup helpers(executor, inner.cancel);
    // Has room for one result from each helper, which is all a helper sends.
    platform::runtime::Channel<Finished> results(take);
    auto live = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::vector<Uuid> ids;
    std::vector<std::string> titles;
    for (auto& task : tasks) {
        const Uuid id = Uuid::v4();
        ids.push_back(id);
        // The full title is kept for the failed entry made further down; the event gets a copy cut
        // to 500 characters. Without a description the goal serves as title.
        titles.push_back(text::trim(task.description.value_or("")).empty() ? task.goal : *task.description);
        const std::string title =
            clip(text::trim(task.description.value_or("")).empty() ? task.goal : *task.description, 500);
        events::SubagentSpawned spawned;
        spawned.subagent_id = id;
        spawned.role = std::string(kind_text(task.kind));
        spawned.task = title;
        spawned.started_at = now_ms();
        spawned.tool_call_id = call_id;
        if (auto model = text::trim(inner.model); !model.empty()) spawned.model = std::string(model);
        // Only the event's copy is cut to 4000 characters. The helper receives the whole context,
        // because the task itself is moved into the coroutine afterwards; anything needed from it
        // has to be read before that move.
        if (!blank(task.context)) spawned.context = clip(text::trim(*task.context), 4000);
        agent_types::AgentEvent event(std::move(spawned));
        // Sent before the helper is spawned, so the parent's queue holds the announcement ahead of
        // whatever that helper sends.
        co_await inner.send(std::move(event));

        live->fetch_add(1);
        auto run = [inner = inner_, task = std::move(task), working_dir, id, results, live,
                    group = helpers.token()]() mutable -> boost::asio::awaitable<void> {
            // Stops cancellation from being thrown out of the next co_await, so a cancelled helper
            // can still return from run_one and hand over what it has.
            co_await boost::asio::this_coro::throw_if_cancelled(false);
            // A guard object, because its destructor runs on each way out of the coroutine,
            // including an exception from run_one, so the count of live helpers is lowered in
            // those cases too.
            struct Done {
                std::shared_ptr<std::atomic<std::uint32_t>> live;
                platform::runtime::Channel<Finished> results;
                ~Done() {
                    if (live->fetch_sub(1) == 1) results.close();
                }
            } done{live, results};
            Finished finished = co_await Inner::run_one(inner, std::move(task), std::move(working_dir), id, group);
            auto handed = co_await results.send(std::move(finished));
            handed.ignore();
        };
        // A refused spawn never runs the coroutine, so no guard exists to lower the count, and it
        // is done here instead.
        if (!helpers.spawn(std::move(run), "helper").has_value() && live->fetch_sub(1) == 1) results.close();
    }

    std::vector<Finished> finished;
    for (;;) {
        auto next = co_await results.receive();
        if (!next.has_value()) break;
        finished.push_back(std::move(*next));
    }
    co_await helpers.close();
    // A helper task that ended without its result failed: it is a failed section, not silence.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Matched by id and not by title, since two tasks may carry the same text.
        const bool came = std::any_of(finished.begin(), finished.end(), [&](const Finished& f) { return f.id == ids[i]; });
        if (!came) finished.push_back(Finished{titles[i], "The helper ended without an answer.", ids[i], "failed", 0, 0, 0,
                                               std::nullopt, false});
    }
    // Results arrive in the order the helpers finish. Sorting by position in ids restores the
    // order of the call: with ids A, B and arrivals B, A the text lists A first, so the model can
    // match the answers to its questions.
    std::stable_sort(finished.begin(), finished.end(), [&ids](const Finished& a, const Finished& b) {
        return std::find(ids.begin(), ids.end(), a.id) < std::find(ids.begin(), ids.end(), b.id);
    });

    std::string out;
    std::uint32_t failures = 0;
    const std::size_t count = finished.size();
    for (std::size_t i = 0; i < count; ++i) {
        const auto& f = finished[i];
        out += fmt::format("\u2500\u2500 Helper {}/{}: {}\n", i + 1, count, clip(f.title, 120));
        if (f.ok) {
            // A partial result still counts as a success; the note tells the model that the text
            // is a digest of tool calls.
            if (f.reason == "partial")
                out += "   NOTE: the helper ran out of steps; this summary was built from its tool calls, not written by it.\n";
            out += fmt::format("{}\n\n", text::trim(f.text));
        } else {
            ++failures;
            out += fmt::format("   FAILED: {}\n\n", text::trim(f.text));
        }
    }
    if (skipped != 0)
        out += fmt::format(
            "helper limit reached: {} task(s) were not started (at most {} helpers per run). Do those yourself.\n", skipped,
            inner.caps.per_run);
    // Has to run before `out` is moved into the result, so that what it appends is part of the
    // text the model reads.
    inner.append_notices(out);
    ToolResult result{std::move(out), nlohmann::json{{"failures", failures}, {"helpers", count}, {"skipped", skipped}},
                      false};
    // The call is an error only if all its helpers failed. With one failure out of three it is a
    // normal result whose text and metadata name the failure.
    result.is_error = count != 0 && failures == count;
    co_return result;
}

// Needs background access to be set, which execute checks, as it is dereferenced without a test.
// It does not touch the counter of foreground helpers; the manager applies its own limit.
boost::asio::awaitable<ToolResult> HelperTool::start_in_background(std::string prompt,
                                                                   std::optional<std::string> description,
                                                                   std::optional<std::string> context, HelperKind kind,
                                                                   std::optional<std::string> call_id) {
    auto& inner = *inner_;
    const BgAccess& access = *inner.background;
    // Works on a copy, because the parent's request is shared by later starts. What is not
    // overwritten below, such as the workspace root, carries over from the parent, so a new field
    // of RunRequest that belongs to one conversation needs a reset here.
    agent_types::RunRequest request = *access.request;
    request.run_id = Uuid::v4();
    request.conversation_id = Uuid::v4();
    // The kind decides the run mode: Plan for plan, Agent for general and Ask for explore,
    // whatever mode the parent runs in.
    request.mode = kind == HelperKind::Plan      ? agent_types::RunMode::Plan
                   : kind == HelperKind::General ? agent_types::RunMode::Agent
                                                 : agent_types::RunMode::Ask;
    request.prompt = prompt;
    request.history.clear();
    request.attachments.clear();
    request.progress_notes.clear();
    request.plan_context.reset();
    request.invoked_skill.reset();
    request.invoked_command.reset();
    request.live_plan.reset();
    request.enable_subagents = false;
    std::string title = subagent_bg::title_of(description, prompt);
    std::optional<std::string> trimmed_context;
    if (!blank(context)) trimmed_context = std::string(text::trim(*context));

    auto started = co_await access.manager->start(std::move(request), std::move(title), std::move(trimmed_context),
                                                  bg_agent::kDefaultLimits, bg_agent::BgOrigin::Agent, inner.run_id, true);
    // A refused start returns before any event is sent, so the parent sees no sub agent that never
    // existed.
    if (!started)
        co_return ToolResult::error(fmt::format("The background agent was not started: {}", started.error().display()));
    const bg_agent::BgAgentRecord& agent = *started;
    // The events are tied together by this id of their own; agent_id next to it points to the
    // manager's record, which lives on after this call.
    const Uuid sub_id = Uuid::v4();
    const std::string kind_name(kind_text(kind));

    events::SubagentSpawned spawned;
    spawned.subagent_id = sub_id;
    spawned.role = kind_name;
    spawned.task = clip(agent.title, 500);
    spawned.started_at = now_ms();
    spawned.tool_call_id = call_id;
    spawned.background = true;
    spawned.agent_id = agent.id;
    spawned.model = agent.model;
    spawned.context = agent.context;
    agent_types::AgentEvent spawned_event(std::move(spawned));
    co_await inner.send(std::move(spawned_event));

    std::string answer = fmt::format(
        "Started background {} agent \"{}\" (agent_id {}). It keeps going after this call. Do not wait for it: carry on "
        "with your own work. Its result will arrive on a later tool result (background_agent_notices) when it ends, and "
        "you can check it with bg_agent_status.",
        kind_name, agent.title, agent.id.to_string());
    // The spawned event gets its counterpart at once, since this call is over although the agent
    // is not. Here `ok` means that the start worked, and the reason "background" tells it apart
    // from a finished helper.
    events::SubagentComplete complete;
    complete.subagent_id = sub_id;
    complete.result = answer;
    complete.ended_at = now_ms();
    complete.ok = true;
    complete.reason = "background";
    complete.agent_id = agent.id;
    agent_types::AgentEvent complete_event(std::move(complete));
    co_await inner.send(std::move(complete_event));

    // The event above already holds its own copy of the answer, so notices added here reach the
    // model's text but not the event.
    inner.append_notices(answer);
    co_return ToolResult{std::move(answer),
                         nlohmann::json{{"agent_id", agent.id.to_string()}, {"background", true}, {"kind", kind_name},
                                        {"status", "queued"}},
                         false};
}

std::vector<std::shared_ptr<quarle_tools::Tool>> make_helper_tools(quarle_adapter::HelperParts parts,
                                                                   std::shared_ptr<HelperCancels> cancels) {
    // The values are filled in by position, so their order has to follow the fields of HelperCaps.
    HelperCaps caps{parts.limits.concurrent, parts.limits.per_run, parts.limits.max_turns, parts.limits.nesting};
    auto agent = HelperTool::make(std::move(parts.provider_factory), std::move(parts.tools_factory), parts.model, caps,
                                  parts.run_id, std::move(parts.events), parts.cancel, std::move(parts.result_budget),
                                  std::move(parts.call_id_lookup), std::move(cancels));
    // The cast gives null when there is no background object or it is of another type; then, or
    // without a parent request, the tools stay foreground only. This comes before the second
    // handle is made because with_background needs a sole owner.
    if (auto manager = std::dynamic_pointer_cast<bg_agent::BgAgentManager>(parts.background); manager && parts.request)
        agent = std::move(agent).with_background(BgAccess{std::move(manager), parts.request});
    auto delegate = agent.named("delegate");
    return {std::make_shared<HelperTool>(std::move(delegate)), std::make_shared<HelperTool>(std::move(agent))};
}

}  // namespace agent_core::helper_tool
