/*
 * Answers the page's commands about runs, the account, settings, the machine's status and
 * workspace folders. A handler reads its arguments first, and the MIVO_CO_TRY and MIVO_TRY lines
 * return a rejection when one is wrong. It then asks the host held in AppState and replies with
 * JSON text or a rejection. The add_ functions at the end tie handlers to the names the page uses,
 * and add_all_commands joins them with the commands of other modules.
 */
#include "desktop/commands.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "agent_core/auth/auth_tokens.hpp"
#include "agent_core/engine/capabilities.hpp"
#include "agent_core/engine/vendor.hpp"
#include "agent_core/result_budget/result_budget.hpp"
#include "agent_core/run_permissions/run_permissions.hpp"
#include "agent_host/api/api.hpp"
#include "agent_host/session/host_session.hpp"
#include "agent_host/session/tokens_row.hpp"
#include "agent_host/settings/app_settings.hpp"
#include "agent_host/workspace/workspace.hpp"
#include "agent_sandbox/pty_manager.hpp"
#include "agent_store/tables.hpp"
#include "desktop/marketplace.hpp"
#include "agent_types/flags.hpp"
#include "agent_types/questions.hpp"
#include "agent_types/requests.hpp"
#include "desktop/agent_browser.hpp"
#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "desktop/files.hpp"
#include "desktop/flags.hpp"
#include "desktop/troubleshooting.hpp"
#include "desktop/git.hpp"
#include "desktop/workspace_search.hpp"
#include "desktop/bg_agent.hpp"
#include "desktop/engine_install.hpp"
#include "desktop/chrome_remote.hpp"
#include "desktop/window_commands.hpp"
#include "platform/runtime/async_mutex.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/shell/shell.hpp"
#include "platform/text/utf8.hpp"

namespace desktop {
namespace {

using boost::asio::awaitable;
using platform::crypto::Uuid;

Rejection host_reject(const agent_host::HostError& error) { return reject(IpcError::from(error)); }

// ---- runs ----

awaitable<Reply> run_start(AppState& app, const Args& args) {
    // The request is read into its typed form before anything starts, so a malformed one has no
    // effect.
    MIVO_CO_TRY(auto request, args.record<agent_types::RunRequest>("request", agent_types::read_run_request));
    MIVO_CO_TRY(auto background, args.optional_boolean("background"));
    MIVO_CO_TRY(auto device_id, args.optional_text("browserDeviceId"));
    MIVO_CO_TRY(auto priority, args.optional_text("browserPriority"));
    if (background.value_or(false)) {
        // A background run is a background agent of its own, which the Background agents view
        // lists, stops and reads: the reply is its record. It gets no browser binding, which only
        // a foreground run's task lets go of.
        auto started = co_await app.host->start_background_agent(std::move(request));
        if (!started) co_return mivo::fail(host_reject(started.error()));
        // There are two layers of failure. The outer one is the host's error, and the inner one is
        // the background agents' own refusal, which has its own translation into a rejection.
        if (!*started) co_return mivo::fail(reject(bg_agent::reject(started->error())));
        auto record = agent_core::bg_agent::to_json_text(**started);
        if (!record) co_return mivo::fail(reject(IpcError::internal(record.error())));
        co_return std::move(*record);
    }
    // A linked Chrome is offered to the run beside the in-app browser, which must be there.
    agent_tools::BrowserHosts& browsers = app.host->browsers();
    // The key is taken now, because request is moved into the host below and the failure path
    // still needs the run id.
    const std::string run_key = request.run_id.to_string();
    // Remembers that the binding was made by this very call, which decides whether a failed start
    // may remove it.
    bool bound = false;
    if (device_id) {
        // Without an in-app browser the device id is passed over without an error, and the run
        // starts with no linked Chrome.
        if (auto built_in = browsers.host()) {
            // Nothing is sent to the device here. The object only keeps the ids and settings until
            // its connect is called, so a run that never uses Chrome never opens a session.
            auto chrome = std::make_shared<chrome_remote::ChromeOnDemand>(
                app.runtime.executor(), app.host, std::move(*device_id), request.run_id, request.conversation_id,
                app.chrome ? *app.chrome : chrome_remote::ChromeSettings{});
            // Only the exact text "chrome" turns this flag on. A missing or unknown priority
            // counts as false and is not reported.
            auto host = std::make_shared<agent_tools::PreferBuiltIn>(std::move(built_in), std::move(chrome),
                                                                     priority == "chrome");
            // The binding is made before the run starts, so the run's first browser action can
            // already find it. A run id that is bound already is refused here, and that earlier
            // binding is left as it is.
            if (!browsers.bind_run(run_key, std::move(host)))
                co_return mivo::fail(reject(IpcError::internal("This run already has a browser session.")));
            bound = true;
        }
    }
    auto started = co_await app.host->run_start(std::move(request), background.value_or(false));
    if (!started) {
        // Only this call's binding goes: another call's for the same run id stays with its run.
        if (bound) browsers.unbind_run(run_key);
        co_return mivo::fail(host_reject(started.error()));
    }
    co_return reply_null();
}

// All entries are parsed before the journal is asked, so one bad entry rejects the whole call and
// attaches nothing.
awaitable<Reply> run_attach(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto value, args.required("runs"));
    if (!value->is_array()) co_return mivo::fail(args.invalid("runs", "invalid type: expected a sequence"));
    std::vector<agent_host::journal::AttachRequest> requests;
    for (const auto& item : *value) {
        auto request = agent_host::journal::parse_attach_request(item);
        if (!request) co_return mivo::fail(args.invalid("runs", request.error()));
        requests.push_back(*request);
    }
    // The array is put together as text because each run already comes as JSON text. A length
    // above 1 means that something follows the opening bracket and a comma is due. No runs at all
    // give "[]".
    std::string out = "[";
    for (const auto& run : app.host->journal()->attach(requests)) {
        if (out.size() > 1) out += ',';
        out += run.to_json_text();
    }
    out += ']';
    co_return out;
}

awaitable<Reply> run_steer(AppState&, const Args& args) {
    MIVO_CO_TRY(auto conversation, args.uuid("conversationId"));
    MIVO_CO_TRY(auto instruction, args.text("instruction"));
    std::fputs(fmt::format("Steering run {} with instruction: {}\n", conversation.to_string(), instruction).c_str(),
               stdout);
    std::fflush(stdout);
    co_return reply_null();
}

awaitable<Reply> run_answer(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto run_id, args.uuid("runId"));
    MIVO_CO_TRY(auto tool_call_id, args.text("toolCallId"));
    std::optional<std::vector<agent_types::AnswerPayload>> answers;
    // When the page sends no answers the optional stays empty, which the host can tell apart from
    // a list with nothing in it.
    if (args.find("answers") != nullptr) {
        MIVO_CO_TRY(auto read, args.record<std::vector<agent_types::AnswerPayload>>("answers", agent_types::read_answers));
        answers = std::move(read);
    }
    MIVO_CO_TRY(auto skipped, args.optional_boolean("skipped"));
    auto answered = app.host->answer_question(run_id, tool_call_id, answers, skipped.value_or(false));
    if (!answered) co_return mivo::fail(host_reject(answered.error()));
    co_return reply_null();
}

awaitable<Reply> run_approve(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto run_id, args.uuid("runId"));
    MIVO_CO_TRY(auto tool_call_id, args.text("toolCallId"));
    MIVO_CO_TRY(auto approved, args.boolean("approved"));
    MIVO_CO_TRY(auto scope, args.optional_text("scope"));
    // resolve returns false when nothing is waiting under that run and tool call. The page gets
    // this as an error, so a click on an approval that is no longer pending doesn't look as if it
    // had worked.
    if (!app.host->approvals()->resolve(run_id, tool_call_id, agent_core::approval::approval_outcome_for(
            approved, scope ? std::optional<std::string_view>(*scope) : std::nullopt))) {
        co_return mivo::fail(reject(IpcError::not_found(
            fmt::format("No pending approval for {} in run {}", tool_call_id, run_id.to_string()))));
    }
    co_return reply_null();
}

const std::string kNoActiveRun = "Invalid state transition: No active run found for conversation";

// Changes the approval level of a run that is already going. The page names the conversation, but
// live levels are kept by run id, so the active run has to be looked up first. Only "auto" and
// "manual" are accepted, in lower case.
awaitable<Reply> run_set_approval_level(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto conversation, args.uuid("conversationId"));
    MIVO_CO_TRY(auto level, args.text("level"));
    agent_types::ApprovalLevel live;
    if (level == "auto") {
        live = agent_types::ApprovalLevel::Auto;
    } else if (level == "manual") {
        live = agent_types::ApprovalLevel::Manual;
    } else {
        co_return mivo::fail(reject(IpcError::not_found(fmt::format("Unknown approval level {}", level))));
    }
    // A conversation held for compaction has no active run.
    auto run = co_await app.host->run_manager()->active_run(conversation);
    if (!run) co_return mivo::fail(reject(IpcError::internal(kNoActiveRun)));
    agent_core::run_permissions::set_live_level(run->to_string(), live);
    co_return reply_null();
}

awaitable<Reply> run_cancel(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto conversation, args.uuid("conversationId"));
    auto cancelled = co_await app.host->run_manager()->cancel_run(conversation);
    // The run manager has its own kind of error, which is turned into a host error first, because
    // that is what host_reject takes.
    if (!cancelled) co_return mivo::fail(host_reject(agent_host::api::host_error(cancelled.error())));
    co_return reply_null();
}

awaitable<Reply> helper_cancel(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto run_id, args.uuid("runId"));
    MIVO_CO_TRY(auto subagent_id, args.uuid("subagentId"));
    if (app.host->helper_cancels()->cancel_helper(run_id, subagent_id)) co_return reply_null();
    co_return mivo::fail(reject(IpcError::internal("Invalid state transition: No running helper found for that run")));
}

awaitable<Reply> bg_agent_forget(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto id, args.text("id"));
    const auto parsed = Uuid::parse_any(id);
    // An id that can't be parsed gets a "not found" answer, since no agent can have it.
    if (!parsed) co_return mivo::fail(reject(IpcError::not_found("No such background agent.")));
    // The record is fetched before the agent is forgotten. Afterwards its run id, which the
    // clean-up below needs, could no longer be looked up.
    const auto record = app.host->bg_agents()->get(*parsed);
    auto forgotten = co_await app.host->bg_agents()->forget(*parsed);
    if (!forgotten) co_return mivo::fail(reject(bg_agent::reject(forgotten.error())));
    // Its run's events go too: the journal's file holds what its tools read and printed, and
    // the spilled outputs the rest of it.
    if (record) {
        app.host->journal()->forget(record->run_id);
        // The run id is copied into the closure as text, so the task on the blocking thread
        // doesn't depend on the record.
        auto spilled = [run = record->run_id.to_string()] { agent_core::result_budget::forget_spilled(run); };
        co_await app.runtime.run_blocking(std::move(spilled));
    }
    co_return reply_null();
}

awaitable<Reply> context_preview(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto request, args.record<agent_types::RunRequest>("request", agent_types::read_run_request));
    auto preview = co_await app.host->context_preview(std::move(request));
    if (!preview) co_return mivo::fail(host_reject(preview.error()));
    co_return agent_core::context_snapshot::to_json_text(*preview);
}

awaitable<Reply> compact_session(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto request, args.record<agent_types::CompactSessionRequest>(
                                  "request", agent_types::read_compact_session_request));
    auto compacted = co_await app.host->compact_session(std::move(request));
    if (!compacted) co_return mivo::fail(host_reject(compacted.error()));
    co_return compacted->to_json_text();
}

// ---- account ----

// The longest token accepted: far above any real one, far below what would swell the row.
constexpr std::size_t kMaxTokenBytes = 16 * 1024;

// Sign-in tokens as the page hands them over: the record, and then each token one non-empty
// word of visible ASCII. Blank boxes must not read as a sign-in, and a token with spaces, line
// breaks or control characters would break the Authorization header it is sent in.
mivo::Result<agent_core::auth::AuthTokens, std::string> read_sign_in_tokens(const nlohmann::json& value) {
    auto tokens = agent_core::auth::read_auth_tokens(value);
    if (!tokens) return mivo::fail(agent_types::record::describe(tokens.error()));
    // Pointers are paired with the names, so the tokens are not copied for the check. The access
    // token comes first, so its error is the one reported when both are wrong. The messages name
    // the field and its limit but never repeat the token.
    for (const auto& [name, token] : {std::pair<const char*, const std::string*>{"access_token", &tokens->access_token},
                                      std::pair<const char*, const std::string*>{"refresh_token", &tokens->refresh_token}}) {
        if (token->empty()) return mivo::fail(fmt::format("`{}` is empty", name));
        // The limit is 16,384 bytes: a token of exactly that length passes, and one byte more is
        // refused.
        if (token->size() > kMaxTokenBytes)
            return mivo::fail(fmt::format("`{}` is longer than {} bytes", name, kMaxTokenBytes));
        // The accepted range runs from 0x21, the exclamation mark, to 0x7e, the tilde. A space is
        // 0x20 and the delete character 0x7f, so both fall just outside, as does every byte of a
        // character beyond ASCII.
        for (const unsigned char c : *token)
            if (c < 0x21 || c > 0x7e)
                return mivo::fail(fmt::format("`{}` is not a token: it holds spaces, line breaks or characters other than "
                                              "printable ASCII",
                                              name));
    }
    return std::move(*tokens);
}

awaitable<Reply> auth_set_tokens(AppState& app, const Args& args) {
    // The token checks run as the reader of this argument, so bad tokens are refused before the
    // session or the store is touched.
    MIVO_CO_TRY(auto tokens, args.record<agent_core::auth::AuthTokens>("tokens", read_sign_in_tokens));
    auto written = co_await agent_host::session::write_tokens(app.host->session_core(), app.host->store(),
                                                              std::move(tokens));
    if (!written) co_return mivo::fail(reject_text(IpcError::from(written.error()).debug_text()));
    co_return reply_null();
}

awaitable<Reply> auth_get_tokens(AppState& app, const Args&) {
    auto tokens = co_await agent_host::session::auth_get_tokens(app.host->session_core(), app.host->store(),
                                                                app.host->session_config(), app.host->events());
    if (!tokens) {
        const auto& error = tokens.error();
        // This compares the message word for word. Were the session code to change its text, the
        // page would get the longer debug text instead of this plain one.
        if (error.message == "No token found") co_return mivo::fail(reject_text(error.message));
        co_return mivo::fail(reject_text(IpcError::from(error).debug_text()));
    }
    auto text = agent_core::auth::auth_tokens_json(*tokens);
    if (!text) co_return mivo::fail(reject_text(text.error()));
    co_return std::move(*text);
}

awaitable<Reply> auth_clear_tokens(AppState& app, const Args&) {
    auto cleared = co_await agent_host::session::clear_session(app.host->session_core(), app.host->store());
    if (!cleared) co_return mivo::fail(reject(IpcError::internal(cleared.error().message)));
    co_return reply_null();
}

// ---- settings ----

awaitable<Reply> settings_get(AppState& app, const Args&) {
    auto settings = co_await agent_host::settings::load_app_settings(app.host->store());
    if (!settings) co_return mivo::fail(reject(IpcError::internal(settings.error())));
    co_return agent_host::settings::app_settings_json(*settings);
}

awaitable<Reply> settings_set(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto settings, args.record<agent_host::settings::AppSettings>("settings",
                                                                         agent_host::settings::read_app_settings));
    auto saved = co_await agent_host::settings::save_app_settings(app.host->store(), std::move(settings));
    if (!saved) co_return mivo::fail(reject(IpcError::internal(saved.error())));
    co_return reply_null();
}

awaitable<Reply> flags_cached(AppState& app, const Args&) {
    flags::CachedFlags cached;
    // A cache that can't be loaded is not an error for the page. The default-built flags are used
    // in its place.
    if (auto loaded = co_await agent_store::flag_cache::load(app.host->store())) cached = std::move(*loaded);
    co_return flags::flags_result(cached, true);
}

// ---- status ----

awaitable<Reply> capabilities_get(AppState& app, const Args&) {
    // The closure holds the host by its own copy of the pointer, so the host stays alive while the
    // test runs on another thread.
    auto host = app.host;
    // The sandbox self-test blocks: off the run time's threads.
    auto probe = [host] { return host->capabilities().body(); };
    co_return co_await app.runtime.run_blocking(std::move(probe));
}

Reply engine_capabilities(AppState&, const Args& args) {
    MIVO_TRY(auto provider, args.text("provider"));
    MIVO_TRY(auto model, args.text("model"));
    // A page that leaves out "local" gets the answer for a model that isn't local.
    MIVO_TRY(auto local, args.optional_boolean("local"));
    return agent_core::engine::capabilities::to_json_text(
        agent_core::engine::capabilities::engine_capabilities(provider, model, local.value_or(false)));
}

// The model a run of this engine asks for when the Model setting is empty (the Settings
// field's placeholder and the chat's line): the same default the engines fill in.
Reply model_default(AppState&, const Args& args) {
    MIVO_TRY(auto engine_text, args.text("engine"));
    MIVO_TRY(auto provider, args.text("provider"));
    const auto& spec = agent_types::enum_spec(agent_types::record::Tag<agent_types::EngineId>{});
    // The name must be one the enum's table knows. For any other the rejection names the bad value
    // and the ones expected.
    const auto engine = spec.find(engine_text);
    if (!engine)
        return mivo::fail(args.invalid("engine", agent_types::record::unknown_variant(engine_text, spec.expected()).message));
    // The engine alone is not enough here: the provider goes into the choice of vendor as well,
    // and the vendor decides the default model.
    const auto model = agent_core::engine::default_model(agent_core::engine::route_vendor(*engine, provider));
    return nlohmann::json(model).dump();
}

// Whether the engine's program is known, and what the page needs to say where it is and
// where it was looked for: the program's path and the version an install from the window
// noted, the variable that points at a program by hand (with its value at start), the name
// beside the running program, and the install path with the version Install puts there.
Reply engine_status(AppState& app, agent_host::EngineKind engine) {
    // A path on Linux can hold any bytes, but dump() throws on text that isn't valid UTF-8. The
    // lossy conversion keeps one odd folder name from failing the whole reply.
    const auto text = [](const std::filesystem::path& path) { return platform::text::lossy_utf8(path.native()); };
    // The program in use and the places searched are asked for separately, so the reply can still
    // say where to look when no program was found.
    const auto program = app.host->engine_program(engine);
    const agent_host::engines::Search& where = app.host->engine_search(engine);
    nlohmann::ordered_json out;
    out["available"] = program.has_value();
    out["path"] = program ? nlohmann::ordered_json(text(*program)) : nlohmann::ordered_json(nullptr);
    std::optional<std::string> version;
    // A version is given only for the program at the install path. One found through the variable
    // or beside the running program gets null, even if another copy is installed.
    if (program && *program == where.install_path) version = engine_install::installed_version(*program);
    out["version"] = version ? nlohmann::ordered_json(*version) : nlohmann::ordered_json(nullptr);
    out["variable"] = where.variable;
    out["variableValue"] = where.variable_value ? nlohmann::ordered_json(platform::text::lossy_utf8(*where.variable_value))
                                                : nlohmann::ordered_json(nullptr);
    // A place that doesn't apply is sent as null and not left out, so the page finds the same keys
    // in every reply.
    out["beside"] = where.beside ? nlohmann::ordered_json(text(*where.beside)) : nlohmann::ordered_json(nullptr);
    out["installPath"] = text(where.install_path);
    out["installVersion"] = std::string(engine_install::pinned_version(engine));
    return out.dump();
}

// Reads the stream to its end and doesn't ask for a size, which matters because files under /proc
// report a size of zero. A file that can't be opened gives an empty string, and the parsers then
// find no line to read.
std::string read_small_file(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Reply system_snapshot(AppState&, const Args&) {
    auto memory = parse_meminfo(read_small_file("/proc/meminfo"));
    // The counters in /proc/stat run from boot, so one reading says nothing about the load now.
    // Two readings 200 ms apart give the share of busy time between them, and the thread that runs
    // this sleeps in the meantime.
    auto before = parse_cpu_line(read_small_file("/proc/stat"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto after = parse_cpu_line(read_small_file("/proc/stat"));
    // The kernel ends this file with a line break, which would otherwise end up in the reply.
    std::string release = read_small_file("/proc/sys/kernel/osrelease");
    while (!release.empty() && std::isspace(static_cast<unsigned char>(release.back()))) release.pop_back();
    while (!release.empty() && std::isspace(static_cast<unsigned char>(release.front()))) release.erase(0, 1);
    // hardware_concurrency may return 0 when the number isn't known, and the page then gets 1. An
    // unreadable release becomes "unknown".
    return system_snapshot_json(memory, before, after, std::max(1u, std::thread::hardware_concurrency()),
                                release.empty() ? "unknown" : release);
}

// ---- workspace trust ----

// One call at a time for a folder: a call that rolls back after a refused store must not undo
// the decision of a call that came in meanwhile, and the last decision in memory is the one
// stored. Keyed by the canonical folder, as the trust itself is.
std::shared_ptr<platform::runtime::AsyncMutex> folder_turn(const std::string& folder) {
    // This plain mutex guards only the map and is held for a moment. The AsyncMutex handed out is
    // the one a caller keeps across its waits, which a std::mutex is not fit for, since a
    // coroutine may resume on another thread.
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<platform::runtime::AsyncMutex>> turns;
    std::lock_guard lock(mutex);
    // The map holds weak pointers, so a folder's lock lives only as long as some call uses it.
    // Entries nobody uses are cleared on each visit, which keeps the map from growing with every
    // folder ever decided on.
    std::erase_if(turns, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = turns[folder];
    auto turn = slot.lock();
    // This is the case for a folder seen for the first time, and also when the last user let go
    // just after the clean-up above.
    if (!turn) {
        turn = std::make_shared<platform::runtime::AsyncMutex>();
        slot = turn;
    }
    return turn;
}

awaitable<Reply> workspace_trust_set(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto path_text, args.path("path"));
    MIVO_CO_TRY(auto trusted, args.boolean("trust"));
    const std::filesystem::path path(path_text);
    // Following symbolic links reads the disk, so it is done on a blocking thread. When it fails,
    // for example because the folder is missing, the path is used as it was given.
    auto resolve = [path] {
        std::error_code ec;
        auto resolved = std::filesystem::canonical(path, ec);
        return ec ? path : resolved;
    };
    const std::filesystem::path canonical = co_await app.runtime.run_blocking(std::move(resolve));
    const auto turn = folder_turn(canonical.native());
    // The turn is held until this function returns, so it covers the change in memory, the write,
    // a possible roll-back and the ending of work. Giving it up earlier would let a second
    // decision slip in between. A wait that fails is answered as cancelled, with nothing changed.
    auto held = co_await turn->lock();
    if (!held) co_return mivo::fail(reject(IpcError::internal("cancelled")));
    // Memory first: every later check sees the decision; a store that refuses it undoes it.
    auto trust = app.host->trust();
    // The earlier decision is kept so that a failed write can put it back. Any state but Trusted
    // counts as not trusted.
    const bool was_trusted = trust->trust_state(path) == agent_sandbox::WorkspaceTrust::Trusted;
    trust->set_trust(path, trusted);
    // The path is the key here: a folder already in the table keeps its id and name, and only its
    // trust and the time of the change are updated.
    auto stored = co_await app.host->store().execute(
        "INSERT INTO workspaces (id, path, name, trust_state) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(path) DO UPDATE SET trust_state = excluded.trust_state, updated_at = datetime('now')",
        agent_store::sql_values(agent_host::workspace::workspace_id(path).to_string(),
                                platform::text::lossy_utf8(canonical.native()), agent_host::workspace::folder_name(path),
                                std::string(trusted ? "trusted" : "untrusted")));
    if (!stored) {
        // Without this the app would act on a decision that the store doesn't have.
        trust->set_trust(path, was_trusted);
        co_return mivo::fail(reject(IpcError::internal(
            fmt::format("failed to persist workspace trust: {}", stored.error().message))));
    }
    // Withdrawn trust reaches what already runs there, as a new one is refused: the reply is
    // what was ended.
    if (!trusted) co_return reply_json(folder_work_json(co_await app.host->end_work_in(canonical, agent_host::WorkEnd::Untrusted)));
    co_return reply_null();
}

// What still works in a folder (the open workspace when none is named): its runs, background
// agents, shells and the processes agents started, which untrusting or closing the folder ends.
awaitable<Reply> workspace_work(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto path, args.optional_text("path"));
    std::filesystem::path folder;
    // An empty path is treated like a missing one and means the open workspace.
    if (path && !path->empty()) {
        folder = *path;
    } else if (auto open = app.host->workspace().open_workspace_path()) {
        folder = *open;
    } else {
        // With no folder named and none open, the reply is a set of default figures and not an
        // error, so the page needs no special case.
        co_return reply_json(folder_work_json({}));
    }
    co_return reply_json(folder_work_json(co_await app.host->work_in(std::move(folder))));
}

awaitable<Reply> workspace_pick_folder(AppState& app, const Args&) {
    // The shell is missing when the app runs without a window. This is refused right away, since
    // there would be no one to answer the wait below.
    auto* shell = app.shell->shell();
    if (shell == nullptr) co_return mivo::fail(reject(IpcError::internal("no window to show the folder chooser")));
    auto [sender, receiver] = platform::runtime::Oneshot<std::optional<std::string>>::create();
    // The sender is shared because two nested closures have to carry it: the task posted to the
    // shell and the chooser's own callback.
    auto held = std::make_shared<decltype(sender)>(std::move(sender));
    // The chooser opens on the home folder (GTK's own default is its "Recent" list, where no
    // folder can be picked).
    std::filesystem::path home;
    // Only an absolute HOME is taken. Otherwise the path stays empty and no start folder is set.
    if (const char* value = std::getenv("HOME"); value != nullptr && *value == '/') home = value;
    // The chooser has to be opened on the window's thread, so the work is posted there while this
    // coroutine waits for the receiver. The shell is captured as a plain pointer and must still
    // exist when the task runs.
    shell->post([shell, held, home = std::move(home)] {
        platform::shell::OpenDialogOptions options;
        options.pick = platform::shell::OpenDialogOptions::Pick::Folder;
        options.title = fmt::format("{}: choose the project folder", kProductName);
        options.start_folder = home;
        shell->open_dialog(std::move(options), [held](platform::shell::Result<platform::shell::DialogAnswer> answer) {
            std::optional<std::string> picked;
            // A failed chooser and one closed without a choice look the same from here on: nothing
            // was picked. Of several answers only the first counts.
            if (answer && !answer->empty()) picked = answer->front().string();
            // The call's task may be gone (the run time ending): nothing is left to tell.
            held->send(std::move(picked)).ignore();
        });
    });
    auto picked = co_await receiver.receive();
    // The outer test is for a sender that went away without sending, the inner one for a chooser
    // that gave no folder. Both reply with null.
    if (!picked || !*picked) co_return reply_null();
    co_return reply_json(**picked);
}

}  // namespace

nlohmann::json folder_work_json(const agent_host::FolderWork& work) {
    return {{"runs", work.runs}, {"agents", work.agents}, {"shells", work.shells}, {"processes", work.processes}};
}

// Takes the two figures it needs from the text of /proc/meminfo and turns them from kB into bytes.
// "MemTotal: 16384 kB" gives 16384 * 1024 = 16,777,216. A figure whose line is missing keeps its
// initial value.
MemoryFigures parse_meminfo(std::string_view text) {
    MemoryFigures out;
    std::istringstream lines{std::string(text)};
    std::string key;
    std::uint64_t kb = 0;
    std::string unit;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        // A line that isn't a name followed by a number is skipped and doesn't stop the reading.
        // The colon is part of the key, because the text is split at white space only.
        if (!(fields >> key >> kb)) continue;
        if (key == "MemTotal:") out.total_bytes = kb * 1024;
        if (key == "MemAvailable:") out.available_bytes = kb * 1024;
    }
    return out;
}

// Adds up the time counters of the whole machine, as total and as busy. For "cpu  10 0 5 80 5 0 0
// 0" the total is 100, and without the 80 idle and 5 iowait the busy part is 15.
CpuFigures parse_cpu_line(std::string_view text) {
    CpuFigures out;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        // The space in the pattern matters: it picks the summary line and passes over cpu0, cpu1
        // and so on, which count one processor each.
        if (!line.starts_with("cpu ")) continue;
        std::istringstream fields(line.substr(4));
        std::uint64_t value = 0;
        for (int i = 0; fields >> value; ++i) {
            // user nice system idle iowait irq softirq steal; guest time is already in user.
            if (i >= 8) break;
            out.total += value;
            // Fields 3 and 4, counted from zero, are idle and iowait. They belong to the total but
            // not to the busy time.
            if (i != 3 && i != 4) out.busy += value;
        }
        break;
    }
    return out;
}

// Rounds to two decimals, so 3.14159 becomes 3.14.
double round2(double value) { return std::round(value * 100.0) / 100.0; }

// Puts the figures into the page's JSON. It reads nothing from the system itself apart from the
// architecture it was built for, so the same readings always give the same numbers.
std::string system_snapshot_json(const MemoryFigures& memory, const CpuFigures& before, const CpuFigures& after,
                                 unsigned cpu_count, std::string_view os_version) {
    constexpr double kMiB = 1024.0 * 1024.0;
    const double total = static_cast<double>(memory.total_bytes);
    // Capping the available memory at the total keeps the used figure from going below zero when
    // the two readings don't fit together.
    const double available = static_cast<double>(std::min(memory.available_bytes, memory.total_bytes));
    const double used = total - available;
    double cpu = 0;
    // The counters are compared before they are subtracted. Without progress between the readings,
    // or with two empty ones, the load stays 0 and nothing is divided by zero. With 15 busy of 100
    // before and 40 of 200 after, it is 25 / 100, or 25 percent.
    if (after.total > before.total) {
        // The counters look only upward: if the later busy figure is the smaller one, min makes
        // the difference 0 where an unsigned subtraction could wrap to a huge number.
        cpu = static_cast<double>(after.busy - std::min(after.busy, before.busy)) /
              static_cast<double>(after.total - before.total) * 100.0;
    }
    nlohmann::ordered_json out;
    out["memoryTotalMb"] = round2(total / kMiB);
    out["memoryFreeMb"] = round2(available / kMiB);
    out["memoryUsedMb"] = round2(used / kMiB);
    // A total of zero means the memory couldn't be read, and the share is then given as 0 instead
    // of dividing by it.
    out["memoryUsedPercent"] = total > 0 ? round2(used / total * 100.0) : 0.0;
    out["cpuCount"] = cpu_count;
    out["cpuUsagePercent"] = round2(cpu);
    out["os"] = "linux";
    out["arch"] = std::string(agent_host::capabilities::build_arch());
    out["osVersion"] = std::string(os_version);
    return out.dump();
}

// The quoted names are what the page sends, so renaming one breaks its callers, while the C++
// function behind it can be renamed freely.
void add_run_commands(Dispatcher& d) {
    d.add("run_start", run_start);
    d.add("run_attach", run_attach);
    d.add("run_steer", run_steer);
    d.add("run_answer", run_answer);
    d.add("run_approve", run_approve);
    d.add("run_set_approval_level", run_set_approval_level);
    d.add("run_cancel", run_cancel);
    d.add("helper_cancel", helper_cancel);
    d.add("bg_agent_forget", bg_agent_forget);
    d.add("context_preview", context_preview);
    d.add("compact_session", compact_session);
}

void add_account_commands(Dispatcher& d) {
    // The page's names for these three begin with "agent_", unlike the functions they lead to.
    d.add("agent_auth_set_tokens", auth_set_tokens);
    d.add("agent_auth_get_tokens", auth_get_tokens);
    d.add("agent_auth_clear_tokens", auth_clear_tokens);
}

void add_settings_commands(Dispatcher& d) {
    d.add("settings_get", settings_get);
    d.add("settings_set", settings_set);
    d.add("flags_cached", flags_cached);
}

void add_status_commands(Dispatcher& d) {
    d.add("capabilities_get", capabilities_get);
    // A reply is JSON text, so a bare string has to bring its own quotes.
    d.add("app_get_platform", [](AppState&, const Args&) -> awaitable<Reply> { co_return std::string("\"linux\""); });
    // Handlers added with add_sync return their Reply directly, while those given to add are
    // coroutines that can wait for the host or the store.
    d.add_sync("engine_capabilities", engine_capabilities);
    d.add_sync("model_default", model_default);
    // Both engine status commands share one function, and the lambda only fixes which engine is
    // meant.
    d.add_sync("codex_status", [](AppState& app, const Args&) { return engine_status(app, agent_host::EngineKind::Codex); });
    d.add_sync("claude_agent_status",
               [](AppState& app, const Args&) { return engine_status(app, agent_host::EngineKind::ClaudeAgent); });
    d.add_sync("get_system_snapshot", system_snapshot);
    // Where the data reset's marker goes on this machine (the cache folder in use), or null.
    d.add_sync("troubleshooting_reset_marker", [](AppState&, const Args&) -> Reply {
        auto marker = troubleshooting::marker();
        if (!marker) return reply_null();
        // The folder is sent beside the full path, so the page doesn't have to take the path
        // apart.
        return reply_json({{"marker", marker->string()}, {"folder", marker->parent_path().string()}});
    });
}

void add_workspace_commands(Dispatcher& d) {
    d.add("workspace_trust_set", workspace_trust_set);
    d.add("workspace_work", workspace_work);
    d.add("workspace_pick_folder", workspace_pick_folder);
    d.add("workspace_create_default_folder", workspace_create_default_folder);
}

// The one list of command groups. A new group defined elsewhere needs its call here to become part
// of the full table.
void add_all_commands(Dispatcher& d) {
    add_run_commands(d);
    add_conversation_commands(d);
    add_account_commands(d);
    add_settings_commands(d);
    add_status_commands(d);
    add_workspace_commands(d);
    add_terminal_commands(d);
    add_mcp_commands(d);
    marketplace::add_marketplace_commands(d);
    marketplace::add_org_plugin_commands(d);
    add_git_commands(d);
    add_search_commands(d);
    hooks::add_hooks_commands(d);
    add_bg_agent_commands(d);
    add_workspace_file_commands(d);
    add_document_commands(d);
    add_instruction_commands(d);
    updates::add_update_commands(d);
    engine_install::add_engine_install_commands(d);
    flags::add_flags_commands(d);
    ollama::add_ollama_commands(d);
    add_window_commands(d);
    add_browser_commands(d);
}

}  // namespace desktop
