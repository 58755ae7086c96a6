// The rules, skills and slash-command panel, their files' editor, and the
// organisation's instructions. The instruction operations are synchronous file work: they run
// on the blocking pool while the command's task waits.
#include <mutex>

#include <fmt/format.h>

#include "agent_host/instructions/instruction_services.hpp"
#include "agent_instructions/org.hpp"
#include "desktop/app_state.hpp"
#include "desktop/files.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/text/utf8.hpp"

namespace desktop {

namespace fs = std::filesystem;
using boost::asio::awaitable;
namespace ins = agent_host::instructions;
namespace org = agent_instructions::org;

namespace {

// Each command reads and checks its arguments first, then packs copies of them into a job for the
// blocking pool, and turns the job's result into a reply. on_instructions supplies the environment
// that the rule, skill and command jobs work with, while the organisation commands use the pool
// directly with the organisation's folder. The file picker differs: it waits for a callback from
// the window system. Storing and clearing the organisation's instructions share one mutex, and
// service failures leave as rejections through the small reply helpers.
Rejection host_reject(const agent_host::HostError& error) { return reject(IpcError::from(error)); }

// One store or clear of the organisation folder at a time.
std::mutex g_org_mutex;

// An absent workspaceRoot is no error and gives an empty Root. An argument that cannot be read as
// text ends the calling command with its rejection.
mivo::Result<ins::Root, Rejection> read_root(const Args& args) {
    MIVO_TRY(auto root, args.optional_text("workspaceRoot"));
    if (!root) return ins::Root{};
    return ins::Root{fs::path(*root)};
}

// The key must be present: a missing list is rejected, not taken as empty. [] gives an empty list,
// while ["a", 3] is rejected as a whole because of its second item.
mivo::Result<std::vector<std::string>, Rejection> read_texts(const Args& args, std::string_view key) {
    MIVO_TRY(auto value, args.required(key));
    if (!value->is_array()) return mivo::fail(args.invalid(key, "invalid type: expected a sequence"));
    std::vector<std::string> out;
    for (const auto& item : *value) {
        if (!item.is_string()) return mivo::fail(args.invalid(key, "invalid type: expected a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Runs `op(host)` on the blocking pool with the host's instruction environment source.
template <class Op>
auto on_instructions(AppState& app, Op op) {
    // The job captures its own copy of the host handle and does not reach back into app from the
    // pool thread.
    auto host = app.host;
    return app.runtime.run_blocking([host, op = std::move(op)] {
        // The environment is built inside the job, so it reflects the trust and organisation
        // folder at the time the job runs, not when it was queued. It is destroyed when the job
        // returns, so op must return data that does not refer to it.
        const auto instructions = ins::instruction_host(*host->trust(), host->org_dir());
        return op(instructions);
    });
}

// For operations that return text: success becomes a JSON string and a host error becomes a
// rejection.
Reply text_reply(const agent_host::HostResult<std::string>& done) {
    if (!done) return mivo::fail(host_reject(done.error()));
    return reply_json(*done);
}

awaitable<Reply> rules_list(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto root, read_root(args));
    MIVO_CO_TRY(auto disabled, read_texts(args, "disabled"));
    // The result is also turned into JSON inside the job, which keeps that work off the command's
    // own thread.
    auto job = [root, disabled](const ins::InstructionHost& h) {
        return agent_instructions::to_json(ins::rules_list(h, root, disabled));
    };
    co_return co_await on_instructions(app, std::move(job));
}

awaitable<Reply> skills_list(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto root, read_root(args));
    MIVO_CO_TRY(auto disabled, read_texts(args, "disabled"));
    // Required, with no default: a caller that leaves importExternal out gets a rejection.
    MIVO_CO_TRY(auto external, args.boolean("importExternal"));
    auto job = [root, disabled, external](const ins::InstructionHost& h) {
        return agent_instructions::to_json(ins::skills_list(h, root, disabled, external));
    };
    co_return co_await on_instructions(app, std::move(job));
}

awaitable<Reply> commands_list(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto root, read_root(args));
    MIVO_CO_TRY(auto disabled, read_texts(args, "disabled"));
    // Follows the same path as rules_list, with the disabled names passed along for the service to
    // apply.
    auto job = [root, disabled](const ins::InstructionHost& h) {
        return agent_instructions::to_json(ins::commands_list(h, root, disabled));
    };
    co_return co_await on_instructions(app, std::move(job));
}

awaitable<Reply> rules_create(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto scope, args.text("scope"));
    MIVO_CO_TRY(auto name, args.text("name"));
    MIVO_CO_TRY(auto root, read_root(args));
    // Scope and name are handed over as received. This layer only makes sure that they are text,
    // and a refusal by the service comes back through text_reply.
    auto job = [scope, name, root](const ins::InstructionHost& h) { return ins::rules_create(h, scope, name, root); };
    co_return text_reply(co_await on_instructions(
        app, std::move(job)));
}

awaitable<Reply> skill_create(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto scope, args.text("scope"));
    MIVO_CO_TRY(auto name, args.text("name"));
    MIVO_CO_TRY(auto description, args.text("description"));
    MIVO_CO_TRY(auto root, read_root(args));
    // The strings are captured by value, so the job owns all it needs while it runs on another
    // thread.
    auto job = [scope, name, description, root](const ins::InstructionHost& h) {
        return ins::skill_create(h, scope, name, description, root);
    };
    co_return text_reply(co_await on_instructions(app, std::move(job)));
}

awaitable<Reply> command_create(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto scope, args.text("scope"));
    MIVO_CO_TRY(auto name, args.text("name"));
    MIVO_CO_TRY(auto root, read_root(args));
    auto job = [scope, name, root](const ins::InstructionHost& h) { return ins::command_create(h, scope, name, root); };
    co_return text_reply(co_await on_instructions(app, std::move(job)));
}

awaitable<Reply> skill_import(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto scope, args.text("scope"));
    MIVO_CO_TRY(auto source, args.text("source"));
    MIVO_CO_TRY(auto root, read_root(args));
    auto job = [scope, source, root](const ins::InstructionHost& h) {
        // The source arrives as text and becomes a path only here; it is not tested for being
        // absolute or for existing before the service gets it.
        return ins::skill_import(h, scope, fs::path(source), root);
    };
    co_return text_reply(co_await on_instructions(app, std::move(job)));
}

awaitable<Reply> skill_save_text(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto scope, args.text("scope"));
    MIVO_CO_TRY(auto text, args.text("text"));
    MIVO_CO_TRY(auto root, read_root(args));
    // Here the skill arrives as its full text, where skill_import takes a path.
    auto job = [scope, text, root](const ins::InstructionHost& h) { return ins::skill_save_text(h, scope, text, root); };
    co_return text_reply(co_await on_instructions(
        app, std::move(job)));
}

awaitable<Reply> command_file_read(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto path, args.text("path"));
    MIVO_CO_TRY(auto root, read_root(args));
    // The path stays plain text and goes along with the root, so the service has both when it
    // decides on the file.
    auto job = [path, root](const ins::InstructionHost& h) { return ins::command_file_read(h, path, root); };
    co_return text_reply(co_await on_instructions(
        app, std::move(job)));
}

awaitable<Reply> skill_invoke_prompt(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto name, args.text("name"));
    MIVO_CO_TRY(auto prompt, args.text("prompt"));
    MIVO_CO_TRY(auto root, read_root(args));
    MIVO_CO_TRY(auto disabled, read_texts(args, "disabled"));
    MIVO_CO_TRY(auto external, args.boolean("importExternal"));
    // The default capture copies each local that the body names. A reference or pointer added to
    // this function would be copied only as a handle, so its target would have to outlive the job.
    auto job = [=](const ins::InstructionHost& h) {
        return ins::skill_invoke_prompt(h, name, prompt, root, disabled, external);
    };
    co_return text_reply(co_await on_instructions(app, std::move(job)));
}

awaitable<Reply> skill_pick_file(AppState& app, const Args&) {
    Dialogs::OpenFiles request;
    request.filter_name = "Skill (SKILL.md)";
    request.filter_extensions = {"md", "markdown"};
    auto dialogs = dialogs_of(app);
    // The channel joins the window's callback to this coroutine, which is suspended until an
    // answer arrives and so does not block a thread while the user chooses.
    auto [sender, receiver] = platform::runtime::Oneshot<mivo::Result<Dialogs::Paths, std::string>>::create();
    // Holding the sender through a shared pointer keeps the callback copyable, whatever the sender
    // itself allows.
    auto held = std::make_shared<decltype(sender)>(std::move(sender));
    dialogs->open_files(std::move(request), [held](auto answer) { held->send(std::move(answer)).ignore(); });
    auto picked = co_await receiver.receive();
    // There are two layers of failure. The outer one means that the channel gave no answer at all,
    // and the inner one below carries an error reported by the dialog.
    if (!picked) co_return mivo::fail(reject(IpcError::internal("the file window failed: the window went away")));
    if (!*picked)
        co_return mivo::fail(reject(IpcError::internal(fmt::format("the file window failed: {}", picked->error()))));
    const auto& paths = **picked;
    // No path, or a first path that is not absolute, gives null instead of an error. If several
    // paths come back, only the first is used.
    if (paths.empty() || !paths.front().is_absolute()) co_return reply_null();
    co_return reply_json(platform::text::lossy_utf8(paths.front().native()));
}

// ---- the rule, skill and slash command file editor ----

awaitable<Reply> instructions_file_read(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto path, args.text("path"));
    MIVO_CO_TRY(auto root, read_root(args));
    MIVO_CO_TRY(auto external, args.boolean("importExternal"));
    // importExternal travels with the path and root here as well as in the write and the delete,
    // so all three editor operations give the service the same information.
    auto job = [path, root, external](const ins::InstructionHost& h) {
        return ins::instructions_file_read(h, path, root, external);
    };
    co_return text_reply(co_await on_instructions(app, std::move(job)));
}

// The counterpart of text_reply for operations without a result: success is a JSON null.
Reply void_reply(const agent_host::HostResult<void>& done) {
    if (!done) return mivo::fail(host_reject(done.error()));
    return reply_null();
}

awaitable<Reply> instructions_file_write(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto path, args.text("path"));
    MIVO_CO_TRY(auto content, args.text("content"));
    MIVO_CO_TRY(auto root, read_root(args));
    MIVO_CO_TRY(auto external, args.boolean("importExternal"));
    // The content can be a whole file, so it is moved into the job and not copied. The local must
    // not be read after this line.
    auto job = [path, content = std::move(content), root, external](const ins::InstructionHost& h) {
            return ins::instructions_file_write(h, path, content, root, external);
        };
    co_return void_reply(co_await on_instructions(
        app, std::move(job)));
}

awaitable<Reply> instructions_file_delete(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto path, args.text("path"));
    MIVO_CO_TRY(auto root, read_root(args));
    MIVO_CO_TRY(auto external, args.boolean("importExternal"));
    // The job does nothing but pass the request on, so whether this path may be deleted is settled
    // by the service's answer.
    auto job = [path, root, external](const ins::InstructionHost& h) {
        return ins::instructions_file_delete(h, path, root, external);
    };
    co_return void_reply(co_await on_instructions(app, std::move(job)));
}

// ---- the organisation's instructions ----

Reply org_reply(const mivo::Result<void, org::OrgError>& done) {
    // Success is null. An oversized set of rules gets fixed wording, and every other kind of
    // failure has its own message appended.
    if (done) return reply_null();
    if (done.error().kind == org::OrgError::Kind::TooLarge)
        return mivo::fail(reject(IpcError::internal("The organization's rules were not saved: too large.")));
    return mivo::fail(reject(IpcError::internal(
        fmt::format("The organization's rules were not saved: {}", org::message(done.error())))));
}

awaitable<Reply> org_instructions_info(AppState& app, const Args&) {
    auto folder = app.host->org_dir();
    // The summary is made and turned into JSON on the pool. The folder is fetched beforehand and
    // copied into the job.
    auto job = [folder] { return org::to_json(org::summary(folder)); };
    co_return co_await app.runtime.run_blocking(std::move(job));
}

awaitable<Reply> org_instructions_set(AppState& app, const Args& args) {
    // The payload is parsed into its record before a job exists, so a malformed one is rejected
    // without taking the lock or touching the folder.
    MIVO_CO_TRY(auto payload, args.record<org::OrgPayload>("payload", [](const nlohmann::json& value) {
        return agent_types::record::read_json<org::OrgPayload>(value);
    }));
    auto folder = app.host->org_dir();
    auto job = [folder, payload = std::move(payload)] {
        // The lock is taken inside the job, so waiting for another store holds up a pool thread
        // and not the command's own. It is also never held across a co_await, where the coroutine
        // could resume on a different thread from the one that must unlock it.
        std::lock_guard lock(g_org_mutex);
        return org::store(folder, payload);
    };
    co_return org_reply(co_await app.runtime.run_blocking(std::move(job)));
}

awaitable<Reply> org_instructions_clear(AppState& app, const Args&) {
    auto folder = app.host->org_dir();
    auto job = [folder] {
        // Uses the same mutex as the store, so a clear runs wholly before or wholly after one.
        std::lock_guard lock(g_org_mutex);
        return org::clear(folder);
    };
    co_return org_reply(co_await app.runtime.run_blocking(std::move(job)));
}

}  // namespace

// The handlers have internal linkage, so other source files reach them through these
// registrations. Each text is the name a command is dispatched by, and changing one breaks callers
// that use it.
void add_instruction_commands(Dispatcher& d) {
    d.add("rules_list", rules_list);
    d.add("skills_list", skills_list);
    d.add("commands_list", commands_list);
    d.add("rules_create", rules_create);
    d.add("skill_create", skill_create);
    d.add("command_create", command_create);
    d.add("skill_import", skill_import);
    d.add("skill_save_text", skill_save_text);
    d.add("command_file_read", command_file_read);
    d.add("skill_invoke_prompt", skill_invoke_prompt);
    d.add("skill_pick_file", skill_pick_file);
    d.add("instructions_file_read", instructions_file_read);
    d.add("instructions_file_write", instructions_file_write);
    d.add("instructions_file_delete", instructions_file_delete);
    d.add("org_instructions_info", org_instructions_info);
    d.add("org_instructions_set", org_instructions_set);
    d.add("org_instructions_clear", org_instructions_clear);
}

}  // namespace desktop
