// The hooks-file commands: the hooks in effect, reading and saving the user's or the project's
// hooks file, and approving or withdrawing a project's or plugin's hooks file.
//
// A project's hooks file is written beneath the project root's fd: its folder, resolved, must
// lie inside the canonical project, so a ".mivo" that links elsewhere cannot have hooks
// written over a file outside (the user's own, say) that would then run unapproved. Files
// are replaced atomically, so a failed write leaves the earlier file whole.
#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>

#include "agent_host/hooks/hook_views.hpp"
#include "agent_instructions/files.hpp"
#include "agent_instructions/marketplace_plugin.hpp"
#include "desktop/app_state.hpp"
#include "desktop/commands.hpp"
#include "desktop/marketplace.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/fs/file.hpp"
#include "platform/text/utf8.hpp"

namespace desktop::hooks {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;

// Lets the interface list hooks, edit a hooks file and set its approval. file_for turns the source
// and project into a path, and whether it also carries a root decides the later handling:
// containment on reading, and the trust check and choice of writer on writing. Reading and writing
// share this size limit, so a file saved here is not too large to open again. A successful save
// ends in items_reply, which sends the fresh list both to listeners and to the caller.
constexpr std::size_t kMaxHookFileBytes = 65'536;

IpcError internal(const std::error_code& ec) { return IpcError::internal(ec.message()); }
Reply failed(const IpcError& error) { return mivo::fail(reject(error)); }

// A root is present for a project's file and absent for the user's own. Later code branches on it
// and does not look at the source text again.
struct FileFor {
    fs::path path;
    std::optional<fs::path> root;
};

// Works out the path without checking that the file exists. A source other than "project" or
// "user" is an error, as is a project source with no open project.
mivo::Result<FileFor, IpcError> file_for(const AppState& app, const std::string& source,
                                         const std::optional<std::string>& project_root) {
    if (source == "project") {
        auto root = app.host->workspace().root_for(project_root);
        if (!root) return mivo::fail(IpcError::not_found("no project is open"));
        return FileFor{*root / ".mivo" / "hooks.json", *root};
    }
    if (source == "user") {
        auto dir = agent_instructions::rules::user_dir_from_env();
        if (!dir) return mivo::fail(IpcError::not_found("there is no home folder for your hooks file"));
        return FileFor{*dir / "hooks.json", std::nullopt};
    }
    return mivo::fail(IpcError::not_found("`" + source + "` is not a hook file source"));
}


// The announced items and the reply come from one fetch, so listeners and the caller get the same
// list. Plain listing passes false, since nothing has changed.
awaitable<Reply> items_reply(AppState& app, const std::optional<std::string>& project_root, bool announce) {
    auto items = co_await app.host->hook_items(app.host->workspace().root_for(project_root));
    if (announce) app.host->emit("hooks://changed", items);
    co_return agent_host::hooks::items_json(items).dump();
}

awaitable<Reply> hooks_list(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto root, args.optional_text("projectRoot"));
    co_return co_await items_reply(app, root, false);
}

mivo::Result<std::string, IpcError> read_hook_file(const FileFor& at) {
    std::error_code ec;
    // A missing file reads as empty text, not as an error. The link itself is examined, so a link
    // whose target is gone counts as present and fails in canonical below.
    if (!fs::exists(fs::symlink_status(at.path, ec))) return std::string();
    const fs::path real = fs::canonical(at.path, ec);
    if (ec) return mivo::fail(internal(ec));
    // Both sides are resolved before they are compared, so a project opened through a link still
    // matches its own files.
    if (at.root) {
        const fs::path root = fs::canonical(*at.root, ec);
        if (ec) return mivo::fail(internal(ec));
        if (!agent_instructions::marketplace::lies_within(root, real)) return mivo::fail(IpcError::not_authorized("the hook file links outside the project"));
    }
    const auto size = fs::file_size(real, ec);
    if (ec) return mivo::fail(internal(ec));
    if (size > kMaxHookFileBytes) return mivo::fail(IpcError::internal("the hook file is too large to edit here"));
    // The limit is passed again because the file can grow after its size was taken.
    auto text = platform::fs::read_file(real, kMaxHookFileBytes);
    if (!text.has_value()) return mivo::fail(IpcError::internal(platform::fs::message(text.error())));
    // The content goes into a JSON reply, which has to be valid Unicode text.
    if (!platform::text::is_valid_utf8(*text)) return mivo::fail(IpcError::internal("stream did not contain valid UTF-8"));
    return std::move(text).value();
}

awaitable<Reply> hooks_read_file(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto source, args.text("source"));
    MIVO_CO_TRY(auto root, args.optional_text("projectRoot"));
    auto at = file_for(app, source, root);
    if (!at.has_value()) co_return failed(at.error());
    auto content = read_hook_file(*at);
    if (!content.has_value()) co_return failed(content.error());
    platform::json::JsonWriter out;
    // The reply names the path as file_for built it, not the target it may link to.
    out.begin_object().field("path", platform::text::lossy_utf8(at->path.native())).field("content", *content).end_object();
    co_return out.take();
}

mivo::Result<void, IpcError> write_project_file(const fs::path& project, std::string_view content) {
    std::error_code ec;
    const fs::path root = fs::canonical(project, ec);
    if (ec) return mivo::fail(internal(ec));
    // The folder the file goes in, as it resolves today.
    std::string folder = ".mivo";
    if (fs::exists(fs::symlink_status(root / ".mivo", ec))) {
        const fs::path real = fs::canonical(root / ".mivo", ec);
        if (ec) return mivo::fail(internal(ec));
        // A ".mivo" that links to the project root itself is refused too: its relative folder
        // would be "." and hooks.json would land directly in the root.
        if (!agent_instructions::marketplace::lies_within(root, real) || real == root)
            return mivo::fail(IpcError::not_authorized("the hook file links outside the project"));
        // If the root is /p and ".mivo" links to /p/conf/mivo, the folder becomes "conf/mivo", a
        // path with the link already resolved.
        folder = real.lexically_relative(root).string();
    }
    // From here on the folder is reached from this descriptor, so renaming the project's path
    // meanwhile does not redirect the write.
    auto root_fd = platform::fs::open_dir(root);
    if (!root_fd.has_value()) return mivo::fail(IpcError::internal(platform::fs::message(root_fd.error())));
    auto made = platform::fs::make_dirs_beneath(root_fd->get(), folder);
    if (!made.has_value()) return mivo::fail(IpcError::internal(platform::fs::message(made.error())));
    auto dir = platform::fs::open_beneath(root_fd->get(), folder, O_RDONLY | O_DIRECTORY);
    if (!dir.has_value()) return mivo::fail(IpcError::internal(platform::fs::message(dir.error())));
    auto type = platform::fs::file_type_at(dir->get(), "hooks.json");
    // A failed type lookup is not treated as an error, since the file need not exist before its
    // first save.
    if (type.has_value() && *type == platform::fs::FileType::Symlink)
        return mivo::fail(IpcError::not_authorized("the hook file is a link; edit the real file"));
    auto written = platform::fs::write_file_atomic_at(dir->get(), "hooks.json", content);
    if (!written.has_value()) return mivo::fail(IpcError::internal(platform::fs::message(written.error())));
    return {};
}

mivo::Result<void, IpcError> write_user_file(const fs::path& path, std::string_view content) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return mivo::fail(internal(ec));
    // The status is that of the path itself, without following it, which is how a link can be told
    // from a plain file.
    if (fs::is_symlink(fs::symlink_status(path, ec)))
        return mivo::fail(IpcError::not_authorized("the hook file is a link; edit the real file"));
    auto written = platform::fs::write_file_atomic(path, content);
    if (!written.has_value()) return mivo::fail(IpcError::internal(platform::fs::message(written.error())));
    return {};
}

awaitable<Reply> hooks_write_file(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto source, args.text("source"));
    MIVO_CO_TRY(auto content, args.text("content"));
    MIVO_CO_TRY(auto root, args.optional_text("projectRoot"));
    if (content.size() > kMaxHookFileBytes) co_return failed(IpcError::internal("the hook file is too large"));
    auto at = file_for(app, source, root);
    if (!at.has_value()) co_return failed(at.error());
    // Only a project's file has a root, so saving the user's own file needs no project trust. The
    // check comes before any folder is made.
    if (at->root && app.host->trust()->trust_state(*at->root) != agent_sandbox::WorkspaceTrust::Trusted)
        co_return failed(IpcError::not_authorized("trust this project before writing its hooks"));
    // The project writer takes the root and works out the folder again itself, so the path in the
    // struct is not used for that write.
    auto written = at->root ? write_project_file(*at->root, content) : write_user_file(at->path, content);
    if (!written.has_value()) co_return failed(written.error());
    // Reached only after a successful write, so a refused or failed save announces nothing.
    co_return co_await items_reply(app, root, true);
}

// Unlike the other commands here, this one requires projectRoot. The host makes the change and
// returns the new items. The fingerprint is optional and goes to the host as received, and nothing
// is announced from this function.
awaitable<Reply> hooks_set_trust(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto file, args.text("file"));
    MIVO_CO_TRY(auto root, args.text("projectRoot"));
    MIVO_CO_TRY(auto approve, args.boolean("approve"));
    MIVO_CO_TRY(auto shown, args.optional_text("fingerprint"));
    auto items = co_await app.host->hooks_set_trust(root, std::move(file), approve, std::move(shown));
    if (!items.has_value()) co_return failed(IpcError::from(items.error()));
    co_return agent_host::hooks::items_json(*items).dump();
}

}  // namespace

void add_hooks_commands(Dispatcher& d) {
    d.add("hooks_list", hooks_list);
    d.add("hooks_read_file", hooks_read_file);
    d.add("hooks_write_file", hooks_write_file);
    d.add("hooks_set_trust", hooks_set_trust);
}

}  // namespace desktop::hooks
