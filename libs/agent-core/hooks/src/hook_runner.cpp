/*
 * Runs hook commands as child processes and turns exit code, stdout and stderr into a block, a
 * continue or an error. HooksSlot::runner picks the hooks that may run and builds the runner;
 * pre_tool, post_tool and boundary then walk the same list in order, passing each matching hook
 * through payload, exec and a report. In pre_tool a hook can change what the next one sees or end
 * the walk, while elsewhere hooks can only add notes through collect. Concurrent calls share the
 * permit limiter and the start notes, which have their own mutex; the rest of a call's state is
 * local to it.
 */
#include "agent_core/hooks/hook_runner.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agent_instructions/files.hpp"
#include "agent_sandbox/service_process.hpp"
#include "agent_sandbox/shell_words.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/utf8.hpp"

namespace agent_core::hooks {
namespace {

namespace asio = boost::asio;
using agent_instructions::event_text;
using nlohmann::json;

// Paths may hold bytes that are not UTF-8, so they are converted before they go into JSON or an
// environment variable.
std::string lossy(std::string_view text) { return platform::text::lossy_utf8(text); }

}  // namespace

// Length is counted in characters after trimming, and the ellipsis comes on top: a label cut at 60
// is 61 characters long.
std::string clip(std::string_view text, std::size_t max_chars) {
    std::string_view trimmed = agent_sandbox::trim_white_space(text);
    if (platform::text::char_count(trimmed) <= max_chars) return std::string(trimmed);
    return std::string(platform::text::take_chars(trimmed, max_chars)) + "…";
}

std::string label_of(std::string_view command) {
    // Without a newline, find gives npos and substr keeps the whole command.
    std::string_view line = command.substr(0, command.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return clip(line, 60);
}

HookOutcome interpret_stdout(std::string_view stdout_text) {
    std::string_view text = agent_sandbox::trim_white_space(stdout_text);
    // Plain text is not an answer: a hook may print log lines and exit 0, and the call goes on
    // without a note. Only output that starts with a brace is held to being valid JSON.
    if (text.empty() || text.front() != '{') return Continue{};
    auto parsed = platform::json::parse(text);
    if (!parsed.has_value() || !parsed->is_object()) {
        if (!parsed.has_value()) parsed.ignore();
        return HookError{"the hook printed JSON that could not be read; it was ignored"};
    }
    const json& answer = *parsed;
    std::optional<std::string> reason;
    if (auto it = answer.find("reason"); it != answer.end() && it->is_string())
        reason = clip(it->get_ref<const std::string&>(), 4000);
    // Block is decided before the other fields are read, so it wins over an `updatedInput` in the
    // same answer, even a malformed one. `{"decision":"block"}` alone gives the reason `blocked by
    // a hook`.
    if (auto it = answer.find("decision"); it != answer.end() && it->is_string() && *it == "block")
        return Block{reason && !reason->empty() ? *reason : "blocked by a hook"};
    Continue out;
    // Null counts as not given. Any other value that is not an object turns the whole answer into
    // an error, so an `additionalContext` beside it is dropped as well.
    if (auto it = answer.find("updatedInput"); it != answer.end() && !it->is_null()) {
        if (!it->is_object()) return HookError{"`updatedInput` must be a JSON object; it was ignored"};
        out.replacement = *it;
    }
    if (auto it = answer.find("additionalContext"); it != answer.end() && it->is_string()) {
        std::string context = clip(it->get_ref<const std::string&>(), 4000);
        // A context of white space alone is treated as none, so no empty note reaches the model.
        if (!context.empty()) out.context = std::move(context);
    }
    return out;
}

void attach_notes(json& tool_result, const std::vector<std::string>& notes) {
    // Without notes the result keeps its shape; a plain string is not wrapped for nothing.
    if (notes.empty()) return;
    json texts = json::array();
    for (const std::string& note : notes) texts.push_back("[Note from a user-configured hook, not from the tool] " + note);
    if (tool_result.is_object()) {
        tool_result["hook_notes"] = std::move(texts);
    } else {
        // The old value is moved out before the variable is assigned again. A result `"ok"`
        // becomes an object with the notes under `hook_notes` and `"ok"` under `result`.
        json previous = std::move(tool_result);
        tool_result = json{{"hook_notes", std::move(texts)}, {"result", std::move(previous)}};
    }
}

HookRunner::HookRunner(std::filesystem::path working_dir, bool has_workspace, std::vector<LoadedHook> hooks,
                       engine::EventSender events, platform::runtime::CancellationToken cancel, Uuid run_id,
                       HookSettings settings)
    : working_dir_(std::move(working_dir)),
      hooks_(std::move(hooks)),
      events_(std::move(events)),
      cancel_(std::move(cancel)),
      run_id_(run_id),
      has_workspace_(has_workspace),
      settings_(settings) {}

json HookRunner::payload(HookEvent event, const json& extra) const {
    json out{{"event", std::string(event_text(event))}, {"runId", run_id_.to_string()}, {"cwd", lossy(working_dir_.string())}};
    // Extra fields are written last, so one named like a base field replaces it; an extra that is
    // not an object adds nothing.
    if (extra.is_object())
        for (const auto& [key, value] : extra.items()) out[key] = value;
    return out;
}

bool HookRunner::matching(HookEvent event, const std::optional<std::string_view>& tool_name,
                          const LoadedHook& hook) const {
    if (hook.event != event) return false;
    // Run boundaries have no tool, so the hook's matcher is not consulted. For tool events a
    // missing name matches nothing, not even a hook that accepts any tool.
    if (event == HookEvent::RunStart || event == HookEvent::RunEnd) return true;
    return tool_name && (hook.matcher.is_any() || hook.matcher.matches(*tool_name));
}

asio::awaitable<void> HookRunner::report(std::optional<std::string> message, const LoadedHook& hook,
                                         std::string_view outcome, std::optional<std::string> tool_call_id,
                                         HookEvent event) {
    // The message is clipped again here. A reason already cut to 4000 characters plus the ellipsis
    // comes out the same, since its first 4000 characters are kept and a new ellipsis is added.
    agent_types::events::HookResult result{run_id_,
                                           std::string(event_text(event)),
                                           std::move(tool_call_id),
                                           hook.label,
                                           std::string(outcome),
                                           message ? std::optional(clip(*message, 4000)) : std::nullopt};
    agent_types::AgentEvent ev(std::move(result));
    auto sent = co_await events_.send(std::move(ev));
    sent.ignore();  // a closed queue drops the report
}

asio::awaitable<HookOutcome> HookRunner::exec(const LoadedHook& hook, json payload, bool cancellable) {
    // The permit is held until this coroutine returns, so it covers the whole life of the child
    // process and not just its start.
    auto permit = co_await limiter_.acquire();
    if (!permit.has_value()) {
        permit.ignore();
        co_return HookError{"could not start the hook: no permit"};
    }
    // Checked after the wait for a permit, because the run may have been cancelled while this hook
    // was queued.
    if (cancellable && cancel_.is_cancelled()) co_return HookError{"the run was cancelled"};
    agent_sandbox::ShellEval shell = agent_sandbox::shell_eval(hook.command);
    agent_sandbox::ServiceSpec spec;
    spec.program = shell.program;
    spec.args = shell.args;
    spec.env = agent_sandbox::base_os_env();
    spec.env.emplace_back("MIVO_HOOK_EVENT", std::string(event_text(hook.event)));
    spec.env.emplace_back("MIVO_RUN_ID", run_id_.to_string());
    // Set only for a real workspace. Without one the working directory is the temp directory,
    // which a hook must not take for a project.
    if (has_workspace_) spec.env.emplace_back("MIVO_WORKSPACE", lossy(working_dir_.string()));
    spec.cwd = working_dir_;
    spec.stderr_cap = kStderrCap;
    std::string input = platform::json::dump(payload);
    // A configured 300 becomes 120, and the timeout message below names this capped number.
    std::uint32_t seconds = std::min(hook.timeout_secs, kMaxHookSeconds);
    auto limit = settings_.second * seconds;

    // Cancellable runs end through the token: the group is killed and the run returns.
    std::optional<platform::runtime::CancellationToken> token;
    // Without a token the command is bounded by its time limit alone, which is what lets RunEnd
    // hooks run after the run was cancelled.
    if (cancellable) token = cancel_;
    auto ran = co_await agent_sandbox::run_to_completion(std::move(spec), std::move(input), kStdoutCap, limit, {},
                                                         std::move(token));
    if (!ran.has_value()) co_return HookError{"could not start the hook: " + agent_sandbox::message(ran.error())};
    const agent_sandbox::ServiceOutput& out = *ran;
    // Cancellation and timeout are looked at before the exit code, so a command that was ended for
    // either is reported with that cause and not as a signal or a failed exit.
    if (out.cancelled) co_return HookError{"the run was cancelled"};
    if (out.timed_out) co_return HookError{fmt::format("timed out after {} s", seconds)};
    if (!out.exit_code) co_return HookError{"the hook was ended by a signal"};
    if (*out.exit_code == 0) co_return interpret_stdout(out.stdout_text);
    // Exit code 2 is a refusal with stderr as the reason; stdout is not read in this case. Code 0
    // can also block, but through its JSON. Other codes are errors, which do not stop a call.
    if (*out.exit_code == 2) {
        std::string reason = clip(out.stderr_text, 4000);
        co_return Block{reason.empty() ? "blocked by a hook" : reason};
    }
    std::string err = clip(out.stderr_text, 300);
    if (err.empty()) co_return HookError{fmt::format("exited with code {}", *out.exit_code)};
    co_return HookError{fmt::format("exited with code {}: {}", *out.exit_code, err)};
}

// After a hook that can only add notes: a refusal and a context both become a note.
asio::awaitable<void> HookRunner::collect(const HookOutcome& outcome, const LoadedHook& hook,
                                          std::optional<std::string> tool_call_id, HookEvent event,
                                          std::vector<std::string>& notes) {
    // The tool has already run, or there is no tool, so there is nothing left to block. The reason
    // is reported as `context` and kept as a note. A replacement input has no effect here either:
    // without a context, such an answer is reported as `ok`.
    if (auto* block = std::get_if<Block>(&outcome)) {
        co_await report(block->reason, hook, "context", std::move(tool_call_id), event);
        notes.push_back(block->reason);
    } else if (auto* go_on = std::get_if<Continue>(&outcome)) {
        if (go_on->context) {
            co_await report(go_on->context, hook, "context", std::move(tool_call_id), event);
            notes.push_back(*go_on->context);
        } else {
            co_await report(std::nullopt, hook, "ok", std::move(tool_call_id), event);
        }
    } else {
        co_await report(std::get<HookError>(outcome).message, hook, "error", std::move(tool_call_id), event);
    }
}

asio::awaitable<std::vector<std::string>> HookRunner::boundary(HookEvent event, json extra, bool cancellable) {
    std::vector<std::string> notes;
    for (const LoadedHook& hook : hooks_) {
        if (!matching(event, std::nullopt, hook)) continue;
        // Hooks run one at a time in list order, so the notes come out in that order too.
        HookOutcome outcome = co_await exec(hook, payload(event, extra), cancellable);
        co_await collect(outcome, hook, std::nullopt, event, notes);
    }
    co_return notes;
}

asio::awaitable<void> HookRunner::run_start() {
    std::vector<std::string> notes = co_await boundary(HookEvent::RunStart, json::object(), true);
    // The lock is taken after the hooks have finished, so the mutex is not held across a
    // suspension. The notes wait here until take_start_notes collects them.
    std::lock_guard lock(start_notes_mutex_);
    start_notes_.insert(start_notes_.end(), notes.begin(), notes.end());
}

asio::awaitable<void> HookRunner::run_end(std::string status) {
    json extra = json::object();
    extra["status"] = std::move(status);
    // Not cancellable, so a cancelled run still gets its end hooks. The notes are dropped, as the
    // run has no model turn left to read them.
    co_await boundary(HookEvent::RunEnd, std::move(extra), false);
}

std::vector<std::string> HookRunner::take_start_notes() {
    std::lock_guard lock(start_notes_mutex_);
    // Taking empties the list, so the same start notes are not handed out twice.
    return std::exchange(start_notes_, {});
}

asio::awaitable<PreOutcome> HookRunner::pre_tool(std::string tool_call_id, std::string tool_name, json input,
                                                 bool rewrite_unsupported) {
    PreOutcome out;
    out.input = std::move(input);
    for (const LoadedHook& hook : hooks_) {
        if (!matching(HookEvent::PreToolUse, tool_name, hook)) continue;
        // Built from the current input, not the original: if the first hook replaces it, the
        // second hook sees the replacement.
        json extra{{"toolName", tool_name}, {"toolInput", out.input}};
        HookOutcome outcome = co_await exec(hook, payload(HookEvent::PreToolUse, extra), true);
        if (auto* error = std::get_if<HookError>(&outcome)) {
            co_await report(error->message, hook, "error", tool_call_id, HookEvent::PreToolUse);
            // An error counts as no objection: it is reported, and the next hook still gets its
            // turn.
            continue;
        }
        if (auto* block = std::get_if<Block>(&outcome)) {
            co_await report(block->reason, hook, "blocked", tool_call_id, HookEvent::PreToolUse);
            // The first block ends the walk. Later hooks do not run and notes gathered so far are
            // dropped, but the input keeps any replacement made by an earlier hook.
            co_return PreOutcome{block->reason, {}, std::move(out.input), out.changed};
        }
        Continue& go_on = std::get<Continue>(outcome);
        if (go_on.replacement) {
            // Running the tool with the old input would silently ignore what the hook asked for,
            // so the call is refused instead.
            if (rewrite_unsupported) {
                std::string reason = fmt::format(
                    "a hook asked to change the input of {}, which cannot be rewritten here; the call was blocked "
                    "instead",
                    tool_name);
                co_await report(reason, hook, "blocked", tool_call_id, HookEvent::PreToolUse);
                co_return PreOutcome{reason, {}, std::move(out.input), out.changed};
            }
            out.input = std::move(*go_on.replacement);
            out.changed = true;
        }
        // A hook may replace the input and add a context in one answer; both take effect, and it
        // is still reported once.
        if (go_on.context) {
            co_await report(go_on.context, hook, "context", tool_call_id, HookEvent::PreToolUse);
            out.notes.push_back(*go_on.context);
        } else {
            co_await report(std::nullopt, hook, "ok", tool_call_id, HookEvent::PreToolUse);
        }
    }
    co_return out;
}

asio::awaitable<std::vector<std::string>> HookRunner::post_tool(std::string tool_call_id, std::string tool_name,
                                                                json input, json result, bool is_error) {
    std::vector<std::string> notes;
    // A huge result is shown to hooks as a preview, so one command's stdin stays bounded.
    std::string text = platform::json::dump(result);
    // The limit is in bytes of the dumped JSON, so exactly 65536 passes unchanged. The preview is
    // cut in characters to keep them whole, and is a string of cut-off JSON text, not a value to
    // parse. Only this local copy changes; the caller's result does not.
    if (text.size() > kMaxToolResultBytes)
        result = json{{"truncated", true}, {"preview", std::string(platform::text::take_chars(text, kToolResultPreviewChars))}};
    for (const LoadedHook& hook : hooks_) {
        if (!matching(HookEvent::PostToolUse, tool_name, hook)) continue;
        json extra{{"toolName", tool_name}, {"toolInput", input}, {"toolResult", result}, {"toolIsError", is_error}};
        HookOutcome outcome = co_await exec(hook, payload(HookEvent::PostToolUse, extra), true);
        co_await collect(outcome, hook, tool_call_id, HookEvent::PostToolUse, notes);
    }
    co_return notes;
}

asio::awaitable<HookFiles> HooksManager::files(std::optional<std::filesystem::path> project_root, bool trusted) const {
    agent_instructions::InstructionsEnv env;
    env.user_dir = user_dir;
    env.project_root = std::move(project_root);
    env.project_trusted = trusted;
    // The environment is captured by value, because the read may happen on a thread of the
    // blocking pool.
    auto read = [env] { return agent_instructions::hooks::discover(env, agent_instructions::hooks::plugin_hook_files(env)); };
    HookFiles out;
    if (blocking != nullptr)
        out.files = co_await platform::runtime::run_blocking(*blocking, std::move(read));
    else
        out.files = read();
    for (const agent_instructions::HookFile& file : out.files) {
        // User files need no approval, so the trust source is not asked about them. Without a
        // trust source, other files simply get no entry in `approved`.
        if (file.source == agent_instructions::HookSource::User || !trust) continue;
        std::optional<std::string> fingerprint = co_await trust->approved(file.path);
        if (fingerprint) out.approved.emplace(file.path, std::move(*fingerprint));
    }
    co_return out;
}

void HooksSlot::set(std::shared_ptr<const HooksManager> manager) {
    // Declared before the lock so that it is destroyed after it: if this was the last reference,
    // the old manager is freed with the mutex already released.
    std::shared_ptr<const HooksManager> previous;
    std::lock_guard lock(state_->mutex);
    previous = std::exchange(state_->manager, std::move(manager));
}

asio::awaitable<std::shared_ptr<HookRunner>> HooksSlot::runner(Uuid run_id,
                                                              std::optional<agent_policy::WorkspaceContext> workspace,
                                                              engine::EventSender events,
                                                              platform::runtime::CancellationToken cancel,
                                                              HookSettings settings) const {
    std::shared_ptr<const HooksManager> manager;
    {
        std::lock_guard lock(state_->mutex);
        // Copied under the lock and used after it. The files are read without holding the mutex,
        // and a later set() does not pull the manager away from this run.
        manager = state_->manager;
    }
    if (!manager) co_return nullptr;
    bool trusted = workspace && workspace->trusted();
    std::optional<std::filesystem::path> root;
    if (workspace) root = std::filesystem::path(workspace->root);
    HookFiles files = co_await manager->files(root, trusted);
    // Holds a reference to the local `files`, which is fine as long as the lookup is used only
    // within this coroutine and not handed to the runner.
    agent_instructions::ApprovedLookup approved = [&files](const std::filesystem::path& path) -> std::optional<std::string> {
        auto it = files.approved.find(path);
        if (it == files.approved.end()) return std::nullopt;
        return it->second;
    };

    std::size_t waiting = agent_instructions::hooks::waiting_for_approval(files.files, trusted, approved);
    if (waiting > 0) {
        // Sent even if no hook ends up active. One waiting hook reads `1 hook ... is not active`,
        // two read `2 hooks ... are not active`.
        agent_types::events::RunNotice notice{
            run_id, "hooks",
            fmt::format("{} hook{} in this project (or a plugin) {} not active: hooks run commands on your machine, so "
                        "they stay off until you approve them in Settings.",
                        waiting, waiting == 1 ? "" : "s", waiting == 1 ? "is" : "are")};
        agent_types::AgentEvent ev(std::move(notice));
        auto sent = co_await events.send(std::move(ev));
        sent.ignore();
    }

    std::vector<LoadedHook> loaded;
    for (agent_instructions::ActiveHook& active : agent_instructions::hooks::active_hooks(files.files, trusted, approved)) {
        auto matcher = agent_instructions::Matcher::create(active.matcher);
        // A matcher that cannot be built costs only its own hook; the others are still loaded.
        if (!matcher.has_value()) {
            matcher.ignore();
            continue;
        }
        // Taken before the next statement moves the command away.
        std::string label = label_of(active.command);
        loaded.push_back(LoadedHook{std::move(active.matcher), std::move(active.command), active.timeout_secs,
                                    active.event, std::move(label), std::move(matcher).value()});
    }
    // Null tells the caller that there is nothing to run, so around_run then awaits the run alone.
    if (loaded.empty()) co_return nullptr;
    std::filesystem::path cwd = root ? *root : std::filesystem::temp_directory_path();
    co_return std::make_shared<HookRunner>(std::move(cwd), workspace.has_value(), std::move(loaded), std::move(events),
                                           std::move(cancel), run_id, settings);
}

boost::asio::awaitable<engine::RunResult> around_run(std::shared_ptr<HookRunner> runner, engine::RunTask run) {
    if (runner) co_await runner->run_start();
    // The run is awaited between the two hook moments, and the caller gets the result only after
    // the end hooks have finished or hit their time limit.
    engine::RunResult result = co_await std::move(run);
    if (runner) {
        std::string status = "complete";
        // Only the run_cancelled error counts as `cancelled`; any other error value is told to the
        // hooks as `error`.
        if (!result.has_value())
            status = result.error() == agent_types::AgentError::run_cancelled() ? "cancelled" : "error";
        co_await runner->run_end(std::move(status));
    }
    co_return result;
}

}  // namespace agent_core::hooks
