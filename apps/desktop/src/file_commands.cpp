// The open workspace's file commands, documents saved through the save dialog, picked
// attachments and plan files. Workspace work is the host's; these read the arguments, move the
// file work to the blocking pool and shape the reply.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <glib.h>

#include "agent_host/workspace/workspace.hpp"
#include "desktop/app_state.hpp"
#include "desktop/commands.hpp"
#include "desktop/files.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/shell/shell.hpp"
#include "platform/text/utf8.hpp"

namespace desktop {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// 32 MiB, measured on the decoded bytes. The base64 text that carries them is about a third
// longer.
constexpr std::size_t kMaxDocumentBytes = 33'554'432;
// 50 MiB for each picked file, not for the pick as a whole. A larger file is still listed, with
// null for its data.
constexpr std::size_t kMaxAttachmentBytes = 52'428'800;
// 2 MiB, checked before a missing line end is added, so a text of exactly 2,097,152 bytes without
// one is written as 2,097,153.
constexpr std::size_t kMaxPlanBytes = 2'097'152;
constexpr std::size_t kDownloadNameChars = 120;
// Limits the title part of a plan's file name only; the tag and ".md" come on top.
constexpr std::size_t kPlanSlugChars = 48;

Rejection host_reject(const agent_host::HostError& error) { return reject(IpcError::from(error)); }

// The window shell's dialogs: shown on its main thread; its asset scope.
class WindowDialogs final : public Dialogs {
public:
    explicit WindowDialogs(std::shared_ptr<WindowShell> window) : window_(std::move(window)) {}

    // With no window, `done` runs at once, inside this call. Otherwise the call returns as soon as
    // the work is posted and `done` runs later, from the dialog's answer, so callers must cope
    // with both orders.
    void open_files(OpenFiles request, Done done) override {
        auto* shell = window_->shell();
        if (shell == nullptr) return done(mivo::fail(std::string("there is no window")));
        // Mutable so that the captured request and callback can be moved on into the dialog
        // instead of copied.
        shell->post([shell, request = std::move(request), done = std::move(done)]() mutable {
            platform::shell::OpenDialogOptions options;
            options.multiple = request.multiple;
            options.filter_name = std::move(request.filter_name);
            options.filter_extensions = std::move(request.filter_extensions);
            shell->open_dialog(std::move(options), [done = std::move(done)](auto answer) {
                if (!answer) return done(mivo::fail(answer.error().message));
                done(std::move(*answer));
            });
        });
    }

    void save_file(SaveFile request, Done done) override {
        auto* shell = window_->shell();
        if (shell == nullptr) return done(mivo::fail(std::string("there is no window")));
        shell->post([shell, request = std::move(request), done = std::move(done)]() mutable {
            platform::shell::SaveDialogOptions options;
            options.suggested_name = std::move(request.suggested_name);
            // With no start folder given, the dialog gets an empty path.
            options.start_folder = request.start_folder.value_or(fs::path());
            shell->save_dialog(std::move(options), [done = std::move(done)](auto answer) {
                if (!answer) return done(mivo::fail(answer.error().message));
                done(std::move(*answer));
            });
        });
    }

    mivo::Result<void, std::string> allow_asset_file(const fs::path& file) override {
        auto* shell = window_->shell();
        if (shell == nullptr) return mivo::fail(std::string("there is no window"));
        auto allowed = shell->allow_asset_file(file);
        if (!allowed) return mivo::fail(allowed.error().message);
        return {};
    }

private:
    std::shared_ptr<WindowShell> window_;
};

// Shows one dialog and waits for its answer without holding a thread.
awaitable<mivo::Result<Dialogs::Paths, std::string>> ask(std::function<void(Dialogs::Done)> show) {
    auto [sender, receiver] = platform::runtime::Oneshot<mivo::Result<Dialogs::Paths, std::string>>::create();
    // The sender can only be moved, but Done has to be copyable, so the callback holds it through
    // a shared pointer. The sender then lives until the last copy of the callback is gone.
    auto held = std::make_shared<decltype(sender)>(std::move(sender));
    show([held](mivo::Result<Dialogs::Paths, std::string> answer) { held->send(std::move(answer)).ignore(); });
    auto answer = co_await receiver.receive();
    // This is a failure of the channel itself, with no answer delivered. An error reported by the
    // dialog arrives as a delivered answer and is returned below.
    if (!answer) co_return mivo::fail(std::string("the window went away"));
    co_return std::move(*answer);
}

// File names are plain bytes and need not be UTF-8, while JSON text must be. Bytes that don't
// decode are replaced, so for such a name the text no longer leads back to the file.
std::string path_text(const fs::path& path) { return platform::text::lossy_utf8(path.native()); }

// ---- workspace ----

awaitable<Reply> info_reply(const agent_host::HostResult<agent_host::workspace::WorkspaceInfo>& info) {
    if (!info) co_return mivo::fail(host_reject(info.error()));
    auto json = agent_host::workspace::to_json(*info);
    if (!json) co_return mivo::fail(reject_text(json.error().message));
    co_return std::move(*json);
}

awaitable<Reply> workspace_open(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto path, args.optional_text("path"));
    auto host = app.host;
    // Stays empty when no path is given, and the workspace service is left to decide what to open.
    std::optional<fs::path> folder;
    if (path) folder = fs::path(*path);
    // The job captures copies of the host handle and the folder, so nothing in it refers back to
    // `app` or `args` from the pool's thread.
    auto job = [host, folder] { return host->workspace().open(folder); };
    auto opened = co_await app.runtime.run_blocking(std::move(job));
    co_return co_await info_reply(opened);
}

awaitable<Reply> workspace_close(AppState& app, const Args&) {
    // What still works in the folder ends with it (no run, shell or agent's process goes on in
    // a closed project); the reply is what was ended.
    agent_host::FolderWork ended;
    // The path has to be read, and the work in it ended, before close() below, since afterwards
    // there is no open folder to ask about. With nothing open, close() still runs and the reply is
    // the untouched default record.
    if (auto open = app.host->workspace().open_workspace_path())
        ended = co_await app.host->end_work_in(*open, agent_host::WorkEnd::Closed);
    app.host->workspace().close();
    co_return reply_json(folder_work_json(ended));
}

awaitable<Reply> workspace_info(AppState& app, const Args&) {
    auto info = app.host->workspace().info();
    co_return co_await info_reply(info);
}

// A list of at most one entry: the workspace that is open now. A failed info() gives an empty list
// here, where workspace_info would give an error.
awaitable<Reply> workspace_recent(AppState& app, const Args&) {
    auto info = app.host->workspace().info();
    if (!info) co_return std::string("[]");
    auto json = agent_host::workspace::to_json(*info);
    if (!json) co_return mivo::fail(reject_text(json.error().message));
    co_return "[" + *json + "]";
}

awaitable<Reply> workspace_list_tree(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto sub_path, args.optional_text("subPath"));
    std::optional<std::size_t> max_depth;
    if (const auto* depth = args.find("maxDepth")) {
        // Fractions such as 2.0 fail the integer test. Reading the value as signed catches
        // negatives, and also turns away anything of 2^63 or more, which wraps to a negative. Zero
        // passes and is handed on as a depth of 0.
        if (!depth->is_number_integer() || depth->get<std::int64_t>() < 0)
            co_return mivo::fail(args.invalid("maxDepth", "invalid type: expected an unsigned integer"));
        max_depth = depth->get<std::size_t>();
    }
    MIVO_CO_TRY(auto respect, args.optional_boolean("respectGitignore"));
    auto host = app.host;
    auto job = [host, sub_path, max_depth, respect] {
        // Ignore rules apply only when asked for: a missing respectGitignore counts as false.
        return agent_host::workspace::list_tree_filtered(host->workspace(), sub_path, max_depth, respect.value_or(false));
    };
    auto listed = co_await app.runtime.run_blocking(std::move(job));
    if (!listed) co_return mivo::fail(host_reject(listed.error()));
    co_return agent_host::workspace::to_json(listed->entries);
}

// A host file operation on the blocking pool, its value written as JSON (or null).
template <class Op>
awaitable<Reply> on_workspace(AppState& app, Op op) {
    auto host = app.host;
    auto job = [host, op = std::move(op)] { return op(host->workspace()); };
    auto done = co_await app.runtime.run_blocking(std::move(job));
    if (!done) co_return mivo::fail(host_reject(done.error()));
    // Chosen at compile time because a void result has no value to dereference; the other branch
    // would not compile for it. Operations that return a value go to the to_json overload for its
    // type.
    if constexpr (std::is_same_v<decltype(done), agent_host::HostResult<void>>) {
        co_return reply_null();
    } else {
        co_return agent_host::workspace::to_json(*done);
    }
}

using Service = agent_host::workspace::WorkspaceService;

awaitable<Reply> workspace_read_file(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto path, args.text("path"));
    auto job = [path](Service& s) { return s.read_file(path); };
    co_return co_await on_workspace(app, std::move(job));
}

awaitable<Reply> workspace_read_image(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto path, args.text("path"));
    auto job = [path](Service& s) { return s.read_image(path); };
    co_return co_await on_workspace(app, std::move(job));
}

awaitable<Reply> workspace_write_file(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto path, args.text("path"));
    MIVO_CO_TRY(auto content, args.text("content"));
    auto job = [path, content = std::move(content)](Service& s) {
        return s.write_file(path, content);
    };
    co_return co_await on_workspace(app, std::move(job));
}

awaitable<Reply> workspace_write_binary(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto path, args.text("path"));
    MIVO_CO_TRY(auto data, args.text("base64Data"));
    auto job = [path, data = std::move(data)](Service& s) {
        return s.write_binary(path, data);
    };
    co_return co_await on_workspace(app, std::move(job));
}

awaitable<Reply> workspace_copy(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto from, args.text("from"));
    MIVO_CO_TRY(auto to, args.text("to"));
    auto job = [from, to](Service& s) { return s.copy(from, to); };
    co_return co_await on_workspace(app, std::move(job));
}

awaitable<Reply> workspace_rename(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto from, args.text("from"));
    MIVO_CO_TRY(auto to, args.text("to"));
    auto job = [from, to](Service& s) { return s.rename(from, to); };
    co_return co_await on_workspace(app, std::move(job));
}

awaitable<Reply> workspace_delete(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto path, args.text("path"));
    auto job = [path](Service& s) { return s.remove(path); };
    co_return co_await on_workspace(app, std::move(job));
}

// Does its own pool call instead of using on_workspace, because the path found must also be added
// to the window's asset scope before it is sent back. If that step fails, the reply is an error
// and no path is given out.
awaitable<Reply> workspace_media_path(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto path, args.text("path"));
    auto host = app.host;
    auto job = [host, path] { return host->workspace().media_path(path); };
    auto found = co_await app.runtime.run_blocking(std::move(job));
    if (!found) co_return mivo::fail(host_reject(found.error()));
    if (auto allowed = dialogs_of(app)->allow_asset_file(*found); !allowed)
        co_return mivo::fail(reject(IpcError::internal(fmt::format("failed to allow {}: {}", path, allowed.error()))));
    co_return reply_json(path_text(*found));
}

// ---- documents and attachments ----

// The file a document is written to: a chosen link's target (so the link stays a link).
fs::path save_target(const fs::path& chosen) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(chosen, ec))) {
        auto target = fs::weakly_canonical(chosen, ec);
        if (!ec) return target;
    }
    return chosen;
}

// Decodes and measures the document before any dialog is shown, so bad or oversized data never
// costs the user a choice of location. Replies with the path chosen, or null when nothing was
// chosen.
awaitable<Reply> document_save(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto file_name, args.text("fileName"));
    MIVO_CO_TRY(auto data, args.text("base64Data"));
    auto bytes = platform::crypto::decode_base64(data);
    if (!bytes) co_return mivo::fail(reject(IpcError::internal(fmt::format("invalid document data: {}", bytes.error().message()))));
    // Drops the base64 copy now, since the dialog may stay open for a long time and the decoded
    // bytes are all that is needed from here on.
    data.clear();
    data.shrink_to_fit();
    if (bytes->size() > kMaxDocumentBytes)
        co_return mivo::fail(reject(IpcError::internal("That document is too large to save.")));
    Dialogs::SaveFile request{safe_download_name(file_name), documents_dir("XDG_DOWNLOAD_DIR")};
    auto dialogs = dialogs_of(app);
    // Captures by value: the dialogs object may have been made just for this call, and the request
    // must be copyable to sit in a std::function.
    auto show = [dialogs, request](Dialogs::Done done) { dialogs->save_file(request, std::move(done)); };
    auto chosen = co_await ask(std::move(show));
    if (!chosen) co_return mivo::fail(reject(IpcError::internal(fmt::format("the save window failed: {}", chosen.error()))));
    // An empty answer means no location was picked. It is a normal outcome and not an error.
    if (chosen->empty()) co_return reply_null();
    const fs::path path = chosen->front();
    if (!path.is_absolute())
        co_return mivo::fail(reject(IpcError::internal(
            fmt::format("that location cannot be saved to: {}", "not a local file path"))));
    // Replaced whole, so a failed write keeps the document that was there.
    auto job = [path, bytes = std::move(*bytes)] {
        // Links are resolved here on the pool, as that touches the disk. Mode 0666 is the usual
        // request for an ordinary user file, which the umask then narrows, for example to 0644
        // under 022.
        return platform::fs::write_file_atomic(save_target(path), bytes, 0666);
    };
    auto written = co_await app.runtime.run_blocking(std::move(job));
    if (!written)
        co_return mivo::fail(reject(IpcError::internal(
            fmt::format("could not write {}: {}", path.string(), platform::fs::message(written.error())))));
    // Reports the path the user chose, even when the bytes went to the target of a link.
    co_return reply_json(path_text(path));
}

// All extensions are checked before the dialog opens, so one wrong item rejects the call without
// showing anything. The reply is a JSON array with one object for each file, or an empty array
// when nothing was picked.
awaitable<Reply> attachment_pick(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto value, args.required("extensions"));
    if (!value->is_array()) co_return mivo::fail(args.invalid("extensions", "invalid type: expected a sequence"));
    Dialogs::OpenFiles request;
    request.multiple = true;
    for (const auto& item : *value) {
        if (!item.is_string()) co_return mivo::fail(args.invalid("extensions", "invalid type: expected a string"));
        request.filter_extensions.push_back(item.get<std::string>());
    }
    // With no extensions the filter stays unnamed as well as empty.
    if (!request.filter_extensions.empty()) request.filter_name = "Files this model accepts";
    auto dialogs = dialogs_of(app);
    auto show = [dialogs, request](Dialogs::Done done) { dialogs->open_files(request, std::move(done)); };
    auto picked = co_await ask(std::move(show));
    if (!picked) co_return mivo::fail(reject(IpcError::internal(fmt::format("the file window failed: {}", picked.error()))));
    if (picked->empty()) co_return std::string("[]");
    auto job = [paths = std::move(*picked)] { return read_attachments(paths, kMaxAttachmentBytes); };
    auto read = co_await app.runtime.run_blocking(
        std::move(job));
    if (!read) co_return mivo::fail(reject(read.error()));
    co_return std::move(*read);
}

// ---- plans ----

// The conversation's plan file in `folder`: the first entry named "...-<tag>.md".
std::optional<fs::path> find_plan(const fs::path& folder, std::string_view suffix) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = platform::text::lossy_utf8(it->path().filename().native());
        if (name.ends_with(suffix)) return it->path();
    }
    return std::nullopt;
}

// Saving again for the same conversation overwrites its existing file, and that file keeps its
// first name even when the title has changed. The title shapes the name only on the first save.
awaitable<Reply> plan_save(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto conversation, args.text("conversationId"));
    MIVO_CO_TRY(auto title, args.text("title"));
    MIVO_CO_TRY(auto markdown, args.text("markdown"));
    if (markdown.size() > kMaxPlanBytes)
        co_return mivo::fail(reject(IpcError::internal("That plan is too large to save.")));
    // A text file ends with a line end.
    if (!markdown.empty() && markdown.back() != '\n') markdown.push_back('\n');
    const fs::path folder = app.host->data_dir() / "plans";
    auto job = [folder, suffix = fmt::format("-{}.md", plan_tag(conversation)), title,
         markdown = std::move(markdown)]() -> mivo::Result<fs::path, std::string> {
            std::error_code ec;
            // Not an error when the folder is already there.
            fs::create_directories(folder, ec);
            if (ec) return mivo::fail(fmt::format("could not create {}: {}", folder.string(), ec.message()));
            const fs::path target = find_plan(folder, suffix).value_or(folder / (plan_slug(title) + suffix));
            // Replaced whole, so a failed save keeps the plan that was there.
            if (auto written = platform::fs::write_file_atomic(target, markdown); !written)
                return mivo::fail(fmt::format("could not write {}: {}", target.string(),
                                              platform::fs::message(written.error())));
            return target;
        };
    auto saved = co_await app.runtime.run_blocking(
        std::move(job));
    if (!saved) co_return mivo::fail(reject(IpcError::internal(saved.error())));
    co_return reply_json(path_text(*saved));
}

}  // namespace

// A Dialogs set on the app takes precedence. Otherwise a new window-backed one is made for each
// call, which is cheap, as it holds nothing but the window pointer.
std::shared_ptr<Dialogs> dialogs_of(AppState& app) {
    if (app.dialogs) return app.dialogs;
    return std::make_shared<WindowDialogs>(app.shell);
}

// Makes a single file name from arbitrary text, with no slash in it and no dot at either end.
// "../a:b.pdf" becomes "..-a-b.pdf" and then, without its leading dots, "-a-b.pdf"; ".." has
// nothing left and becomes "document".
std::string safe_download_name(std::string_view suggested) {
    // The GLib calls below step by lead byte and require valid UTF-8, so broken bytes are replaced
    // first. The loop also ends at a NUL, dropping whatever follows it.
    const std::string text = platform::text::lossy_utf8(suggested);
    std::string out;
    for (const char* p = text.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        const bool control = c <= 0x1f || (c >= 0x7f && c <= 0x9f);
        if (control || std::strchr("\"*/:<>?\\|", static_cast<int>(c)) != nullptr) {
            out += '-';
        } else {
            out.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
        }
    }
    std::string_view trimmed = platform::text::trim(out);
    while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
    // The first 120 characters, not bytes.
    const char* start = trimmed.data();
    // Moves a whole character at a time, so the cut can't split one. 120 characters of three bytes
    // each keep all 360 bytes.
    const char* end = start;
    for (std::size_t n = 0; n < kDownloadNameChars && end < trimmed.data() + trimmed.size(); ++n)
        end = g_utf8_next_char(end);
    std::string name(start, static_cast<std::size_t>(end - start));
    return name.empty() ? "document" : name;
}

// Lower-cases letters and digits and turns each run of anything else into one "-". "Fix: login &
// logout!" gives "fix-login-logout-", and trimming takes off the last dash. A title with no letter
// or digit to keep gives "plan".
std::string plan_slug(std::string_view title) {
    std::string slug;
    for (const char* p = title.data(); p < title.data() + title.size(); ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (std::isalnum(c)) {
            slug += static_cast<char>(std::tolower(c));
        } else if (!slug.empty() && slug.back() != '-') {
            slug += '-';
        }
        // A non-ASCII character is one "-" however many bytes it has: its continuation bytes
        // find the "-" already there.
    }
    auto trim = [](std::string& s) {
        while (!s.empty() && s.back() == '-') s.pop_back();
        std::size_t begin = 0;
        while (begin < s.size() && s[begin] == '-') ++begin;
        s.erase(0, begin);
    };
    trim(slug);
    if (slug.size() > kPlanSlugChars) slug.resize(kPlanSlugChars);
    // Trimmed again because the cut at 48 can land just after a dash, which would double up with
    // the dash that starts the suffix.
    trim(slug);
    return slug.empty() ? "plan" : slug;
}

// The first eight letters and digits of the id, with case kept and everything else skipped:
// "3f2a-91bc-77" gives "3f2a91bc". The result must stay the same for a given id, because find_plan
// recognises earlier saves by it.
std::string plan_tag(std::string_view conversation_id) {
    std::string tag;
    for (const char c : conversation_id) {
        if (tag.size() == 8) break;
        if (std::isalnum(static_cast<unsigned char>(c))) tag += c;
    }
    return tag.empty() ? "chat" : tag;
}

// Builds the JSON array by hand, so large base64 texts are appended directly. The first file that
// can't be read fails the whole pick, with its name in the message, and nothing of the earlier
// ones is returned. An oversized file is not a failure.
mivo::Result<std::string, IpcError> read_attachments(const std::vector<fs::path>& picked, std::size_t max_bytes) {
    std::string out = "[";
    for (const auto& path : picked) {
        const std::string name = path_text(path.filename());
        auto fail = [&name](std::string_view why) {
            return mivo::fail(IpcError::internal(fmt::format("{}: {}", name, why)));
        };
        struct stat info {};
        // stat follows links, so the type and size tested here are those of the file a link leads
        // to.
        if (::stat(path.c_str(), &info) != 0) return fail(std::strerror(errno));
        // A FIFO or a device says 0 bytes and would never end: only regular files are read.
        if (!S_ISREG(info.st_mode)) return fail("not a regular file");
        // The text starts as "[", so a length above 1 means an object is already in it and a comma
        // is due.
        if (out.size() > 1) out += ',';
        out += R"({"name":)";
        // dump() quotes and escapes the name, and throws on invalid UTF-8, which is why the name
        // went through path_text. The base64 below has no characters that need escaping and is
        // added raw.
        out += nlohmann::json(name).dump();
        out += R"(,"dataBase64":)";
        // Decided from the size alone, before the file is opened. The entry keeps its name, so the
        // caller can tell which file was too large.
        if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
            out += "null}";
            continue;
        }
        // The pick resolved first: the reader refuses a final link, and opens without blocking.
        std::error_code ec;
        const fs::path file = fs::canonical(path, ec);
        if (ec) return fail(ec.message());
        std::string base64;
        {
            // The limit is passed again because the file may have changed since stat measured it.
            // The inner scope frees the raw bytes before the base64 is appended, so the two aren't
            // held together with the growing reply.
            auto bytes = platform::fs::read_file(file, max_bytes);
            if (!bytes) return fail(platform::fs::message(bytes.error()));
            base64 = platform::crypto::encode_base64(*bytes);
        }
        out += '"';
        out += base64;
        out += "\"}";
    }
    out += ']';
    return out;
}

// The strings are the names commands are registered under, so renaming one breaks whoever sends
// it, while the functions themselves can be renamed freely.
void add_workspace_file_commands(Dispatcher& d) {
    d.add("workspace_open", workspace_open);
    d.add("workspace_close", workspace_close);
    d.add("workspace_info", workspace_info);
    d.add("workspace_recent", workspace_recent);
    d.add("workspace_list_tree", workspace_list_tree);
    d.add("workspace_read_file", workspace_read_file);
    d.add("workspace_read_image", workspace_read_image);
    d.add("workspace_write_file", workspace_write_file);
    d.add("workspace_write_binary", workspace_write_binary);
    d.add("workspace_copy", workspace_copy);
    d.add("workspace_rename", workspace_rename);
    d.add("workspace_delete", workspace_delete);
    d.add("workspace_media_path", workspace_media_path);
}

void add_document_commands(Dispatcher& d) {
    d.add("document_save", document_save);
    d.add("attachment_pick", attachment_pick);
    d.add("plan_save", plan_save);
}

}  // namespace desktop
