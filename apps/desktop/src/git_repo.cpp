// The source-control commands of one repository of the workspace: status, staging and
// discarding, commits, repository discovery, branches and the remote.
//
// Paths the user names reach git after "--" and as literal pathspecs (so "*" is a file called
// "*", not every file). Every path git answers with is relative to the repository folder, also
// when that folder lies below the work tree's top.
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>

#include <fmt/format.h>

#include "desktop/app_state.hpp"
#include "desktop/git.hpp"
#include "git_internal.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/fs/file.hpp"
#include "platform/text/utf8.hpp"

namespace desktop {

using boost::asio::awaitable;
using github_changes::GitRunner;
using github_changes::GitTrust;
namespace fs = std::filesystem;

namespace git_internal {

// Turns the optional `repo` argument of a command into the folder git runs in. Refusals come in
// this order: no workspace information, a change without trust, a name `check_paths` rejects, a
// link that leads outside, a folder without `.git`. A missing or blank name means the workspace
// root, which is returned without looking for `.git`; there git itself tells the command whether
// it is a repository.
mivo::Result<Repo, IpcError> open_repo(AppState& app, const std::optional<std::string>& repo, Access access) {
    auto info = app.host->workspace().info();
    if (!info) return mivo::fail(IpcError::from(info.error()));
    const GitTrust trust = info->is_trusted ? GitTrust::Trusted : GitTrust::ReadOnly;
    // Comes before the name is looked at, so a changing command in an untrusted workspace gets the
    // same answer whatever repository it names. Reads go on with ReadOnly, which later decides the
    // extra flags for status and diffs.
    if (access == Access::Change && trust != GitTrust::Trusted)
        return mivo::fail(IpcError::not_authorized(std::string(git_repo::kUntrustedChange)));
    const std::string name = repo ? trim(*repo) : std::string();
    if (name.empty()) return Repo{info->path, info->path, trust};
    MIVO_TRY_OK(git_repo::check_paths({name}));
    const fs::path folder = info->path / name;
    // A link may lead out of the project; git must not run there.
    std::error_code ec;
    // Both sides are resolved, because the root itself may be reached through a link and would
    // then not match a resolved folder. `ec` is shared: a folder that does not exist sets it, the
    // comparison is skipped, and the `stat` below reports it as not a repository.
    const fs::path real_root = fs::canonical(info->path, ec);
    const fs::path real = ec ? fs::path() : fs::canonical(folder, ec);
    if (!ec) {
        // Compares whole path components, not characters. With the root /srv/app, a folder that
        // resolves to /srv/app2/x differs at "app2" and is refused, though its text begins with
        // the root's. Reaching `real_root.end()` means the whole root was matched.
        auto [end, _] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
        if (end != real_root.end())
            return mivo::fail(IpcError::internal(fmt::format("Not a path inside the project: {}", name)));
    }
    // Asks only whether `.git` exists, not whether it is a folder: in linked work trees and
    // submodules it is a file.
    struct stat st {};
    if (::stat((folder / ".git").c_str(), &st) != 0)
        return mivo::fail(IpcError::internal(fmt::format("{} is not a git repository.", name)));
    return Repo{folder, info->path, trust};
}

}  // namespace git_internal

namespace git_repo {
namespace {

using git_internal::Access;
using git_internal::open_repo;
using git_internal::split_lines;
using git_internal::trim;

// `kStatusCap` counts entries and `kMaxUntrackedDiffs` counts files, each of which costs a git
// child. The two diff caps are bytes per file: 204800 is 200 KiB for the lists, 2097152 is 2 MiB
// for a single file.
constexpr std::size_t kStatusCap = 500;
constexpr std::size_t kListDiffCap = 204800;
constexpr std::size_t kFileDiffCap = 2097152;
constexpr std::size_t kMaxUntrackedDiffs = 500;
constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
constexpr std::string_view kRemoteSilent = "Git did not answer in time. Check the connection and try again.";

Rejection internal(std::string message) { return reject(IpcError::internal(std::move(message))); }

// File names and diffs can hold bytes that are not UTF-8. With the default handler `dump` would
// throw on them; here they are written as the replacement character.
std::string json_text(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Opens the repository for the command, or answers its rejection (also the runner's refusal
// of a repository that lies outside the workspace).
#define MIVO_OPEN_REPO(var, app, args, access)                                                 \
    MIVO_CO_TRY(auto var##_arg, (args).optional_text("repo"));                                 \
    auto var##_opened = git_internal::open_repo((app), var##_arg, (access));                   \
    if (!var##_opened) co_return mivo::fail(reject(var##_opened.error()));                     \
    GitRunner var((app).git, var##_opened->folder, var##_opened->trust, var##_opened->workspace); \
    auto var##_ready = co_await var.prepare();                                                 \
    if (!var##_ready) co_return mivo::fail(internal(var##_ready.error()))

// What diffs need in a workspace that runs nothing of the repository's.
void add_read_only_diff_flags(std::vector<std::string>& args, GitTrust trust) {
    // A diff driver or a text conversion named by the repository's attributes is a command git
    // would start, and looking into a submodule makes git work under that submodule's
    // configuration. The three flags turn these off. They are options of `diff`, so they must be
    // added before any revision or "--".
    if (trust == GitTrust::ReadOnly) {
        args.emplace_back("--no-ext-diff");
        args.emplace_back("--no-textconv");
        args.emplace_back("--ignore-submodules=all");
    }
}

awaitable<mivo::Result<std::string, IpcError>> with_paths(GitRunner& git, std::vector<std::string> base,
                                                          const std::vector<std::string>& paths) {
    auto checked = check_paths(paths);
    if (!checked) co_return mivo::fail(checked.error());
    // `--literal-pathspecs` is an option of git itself, so it has to stand before the subcommand.
    // With base {"add", "-A"} and the path "a*.txt" the result is: --literal-pathspecs add -A --
    // a*.txt, which touches just the file of that name.
    std::vector<std::string> args = {"--literal-pathspecs"};
    args.insert(args.end(), base.begin(), base.end());
    args.emplace_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
    auto ran = co_await git.git(std::move(args));
    if (!ran) co_return mivo::fail(IpcError::internal(ran.error()));
    co_return std::move(*ran);
}

mivo::Result<std::vector<std::string>, Rejection> read_paths(const Args& args) {
    MIVO_TRY(auto value, args.required("paths"));
    // Only the shape is checked here. An empty array passes and gives an empty list, and what the
    // strings contain is left to `check_paths`.
    if (!value->is_array()) return mivo::fail(args.invalid("paths", "invalid type: expected a sequence"));
    std::vector<std::string> paths;
    for (const auto& item : *value) {
        if (!item.is_string()) return mivo::fail(args.invalid("paths", "invalid type: expected a string"));
        paths.push_back(item.get<std::string>());
    }
    return paths;
}

// ---- status ----

awaitable<Reply> git_status(AppState& app, const Args& args) {
    MIVO_OPEN_REPO(git, app, args, Access::Read);
    // Answers two lines: the git directory, then the folder's path below the work tree's top with
    // a closing slash, such as "pkg/". At the top the second line is empty, and so is `prefix`. A
    // failure here is how a folder that is no repository is noticed.
    auto probe = co_await git.call("rev-parse", "--git-dir", "--show-prefix");
    if (!probe) co_return mivo::fail(internal(not_a_repo_text(probe.error())));
    const auto lines = split_lines(*probe);
    const std::string prefix = lines.size() > 1 ? std::string(lines[1]) : std::string();
    // `parse_status` takes one path per NUL-ended record. With rename detection on, git would add
    // the old path as a record of its own, which would be read as another entry. The `-c` settings
    // hold for this call and leave the user's configuration alone.
    std::vector<std::string> status_args = {"-c", "status.renames=false", "-c", "status.showUntrackedFiles=all",
                                            "status", "--porcelain=v1", "-z", "--branch", "--untracked-files=all"};
    if (git.trust() == GitTrust::ReadOnly) status_args.emplace_back("--ignore-submodules=all");
    // Only this folder, its paths without the folder's own prefix.
    status_args.emplace_back("--");
    status_args.emplace_back(".");
    auto out = co_await git.git(std::move(status_args));
    if (!out) co_return mivo::fail(internal(out.error()));
    GitStatus status = parse_status(*out);
    // Entries past the cap are dropped without a sign in the reply; branch, ahead and behind are
    // not affected.
    if (status.entries.size() > kStatusCap) status.entries.resize(kStatusCap);
    // With `-z`, git gives paths from the work tree's top. For the prefix "pkg/", the entry
    // "pkg/src/a.c" becomes "src/a.c", the form the other commands take and answer with.
    if (!prefix.empty()) {
        for (auto& entry : status.entries) {
            if (entry.path.starts_with(prefix)) entry.path.erase(0, prefix.size());
        }
    }
    co_return to_json(status);
}

// ---- stage, unstage, discard ----

awaitable<Reply> staging(AppState& app, const Args& args, std::vector<std::string> base) {
    // Arguments are read before the repository is opened, so a malformed request is answered
    // without starting git. `base` carries what differs between staging and unstaging.
    MIVO_CO_TRY(auto paths, read_paths(args));
    MIVO_OPEN_REPO(git, app, args, Access::Change);
    auto ran = co_await with_paths(git, std::move(base), paths);
    if (!ran) co_return mivo::fail(reject(ran.error()));
    co_return reply_null();
}

awaitable<Reply> git_discard(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto paths, read_paths(args));
    MIVO_OPEN_REPO(git, app, args, Access::Change);
    // All paths are checked before the first git command, so one bad path means nothing is
    // discarded.
    auto checked = check_paths(paths);
    if (!checked) co_return mivo::fail(reject(checked.error()));
    auto listed = co_await git.call("ls-files", "-z", "--");
    if (!listed) co_return mivo::fail(internal(listed.error()));
    // Sorted here because the binary search below needs the order of std::string. The paths must
    // match git's spelling exactly: "./a.c" would not be found as "a.c" and would count as
    // untracked.
    std::vector<std::string> tracked_list = git_internal::split_nul(*listed);
    std::sort(tracked_list.begin(), tracked_list.end());
    std::vector<std::string> tracked;
    std::vector<std::string> untracked;
    for (const auto& path : paths) {
        (std::binary_search(tracked_list.begin(), tracked_list.end(), path) ? tracked : untracked).push_back(path);
    }
    // Restores index and working file together from HEAD. If this fails, the untracked files are
    // still in place, as the clean comes second.
    if (!tracked.empty()) {
        std::vector<std::string> restore = {"restore", "--source=HEAD", "--staged", "--worktree"};
        auto restored = co_await with_paths(git, std::move(restore), tracked);
        if (!restored) co_return mivo::fail(reject(restored.error()));
    }
    // The check for an empty list matters: `clean -fq` with nothing after "--" would take the
    // whole folder as its target instead of the chosen files.
    if (!untracked.empty()) {
        std::vector<std::string> clean = {"clean", "-fq"};
        auto cleaned = co_await with_paths(git, std::move(clean), untracked);
        if (!cleaned) co_return mivo::fail(reject(cleaned.error()));
    }
    co_return reply_null();
}

// ---- commit and identity ----

awaitable<std::optional<std::string>> configured(GitRunner& git, std::string key) {
    // `git config --get` exits with an error for a key that is not set, so a failure counts as
    // unset. A value of nothing but whitespace does too, which makes the commit ask for a name as
    // if there were none.
    auto value = co_await git.call("config", "--get", std::move(key));
    if (!value) co_return std::nullopt;
    std::string text = trim(*value);
    if (text.empty()) co_return std::nullopt;
    co_return text;
}

awaitable<Reply> git_identity(AppState& app, const Args& args) {
    MIVO_OPEN_REPO(git, app, args, Access::Read);
    auto name = co_await configured(git, "user.name");
    auto email = co_await configured(git, "user.email");
    nlohmann::ordered_json out;
    out["name"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr);
    out["email"] = email ? nlohmann::ordered_json(*email) : nlohmann::ordered_json(nullptr);
    co_return json_text(out);
}

// Accepts the author as an object with both fields or as an array of exactly two strings, name
// first. Unknown fields of an object are ignored. What the strings contain is checked later by
// `commit_args`, and only for the parts git has not configured.
mivo::Result<CommitAuthor, std::string> read_author(const nlohmann::json& value) {
    if (value.is_object()) {
        auto name = value.find("name");
        auto email = value.find("email");
        if (name == value.end()) return mivo::fail(std::string("missing field `name`"));
        if (email == value.end()) return mivo::fail(std::string("missing field `email`"));
        if (!name->is_string() || !email->is_string()) return mivo::fail(std::string("invalid type: expected a string"));
        return CommitAuthor{name->get<std::string>(), email->get<std::string>()};
    }
    if (value.is_array()) {
        if (value.size() != 2) return mivo::fail(fmt::format("invalid length {}, expected 2 elements", value.size()));
        if (!value[0].is_string() || !value[1].is_string()) return mivo::fail(std::string("invalid type: expected a string"));
        return CommitAuthor{value[0].get<std::string>(), value[1].get<std::string>()};
    }
    return mivo::fail(fmt::format("invalid type: {}, expected struct CommitAuthor", value.type_name()));
}

awaitable<Reply> git_commit(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto message_arg, args.text("message"));
    std::optional<CommitAuthor> author;
    // An absent author is fine and leaves `author` empty; one that is present has to be well
    // formed, even if the configured identity makes it unnecessary.
    if (args.find("author") != nullptr) {
        MIVO_CO_TRY(auto read, args.record<CommitAuthor>("author", read_author));
        author = std::move(read);
    }
    MIVO_OPEN_REPO(git, app, args, Access::Change);
    const std::string message = trim(message_arg);
    if (message.empty()) co_return mivo::fail(internal("Write a commit message first."));
    // Asked again on each commit, so that the configured name and email win over the ones sent
    // with the request.
    auto name = co_await configured(git, "user.name");
    auto email = co_await configured(git, "user.email");
    const bool has_name = name.has_value();
    const bool has_email = email.has_value();
    auto commit = commit_args(has_name, has_email, author, message);
    if (!commit) co_return mivo::fail(internal(commit.error()));
    auto done = co_await git.git(std::move(*commit));
    if (!done) {
        // git says why only on its output when nothing is staged (it wrote no error line).
        const bool silent = done.error() == github_changes::first_error_line("");
        if (silent) {
            // `diff --cached --quiet` succeeds when the index equals HEAD and exits with an error
            // when something is staged. Success therefore means there was nothing to commit;
            // otherwise the general explanation below is used.
            auto unchanged = co_await git.call("diff", "--cached", "--quiet", "--ignore-submodules=all");
            if (unchanged.has_value()) co_return mivo::fail(internal(std::string(kNothingStaged)));
        }
        co_return mivo::fail(internal(explain_commit_failure(done.error())));
    }
    auto id = co_await git.call("rev-parse", "--short", "HEAD");
    if (!id) co_return mivo::fail(internal(id.error()));
    co_return reply_json(trim(*id));
}

// ---- discovery ----

awaitable<Reply> git_repos(AppState& app, const Args&) {
    // Lists the workspace root first and then the repositories found below it. It opens no
    // repository by argument, so it builds its own runner on the root.
    auto info = app.host->workspace().info();
    if (!info) co_return mivo::fail(reject(IpcError::from(info.error())));
    const fs::path root = info->path;
    GitRunner git(app.git, root, info->is_trusted ? GitTrust::Trusted : GitTrust::ReadOnly);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // (Results and lambdas are named before use: g++ 12 destroys temporaries of a co_await
    // expression twice when they sit in a condition or a call's arguments.)
    // A repository the runner refuses is still listed: its commands then say why.
    auto ready = co_await git.prepare();
    const bool refused = !ready.has_value();  // read before the next wait, which may be cut short
    auto is_repo = co_await git.call("rev-parse", "--git-dir");
    const bool a_repo = is_repo.has_value();
    if (refused || a_repo) {
        std::string name = root.filename().string();
        // A path with a closing slash has an empty file name, hence the step to the parent. The
        // root "/" has no name at all, and a name that is not UTF-8 cannot go into JSON unchanged;
        // both become "project".
        if (name.empty()) name = root.parent_path().filename().string();  // "/x/" names x
        if (name.empty() || !platform::text::is_valid_utf8(name)) name = "project";
        // The empty path is what `open_repo` reads as the workspace root, so it can be sent back
        // as `repo` unchanged.
        out.push_back({{"path", ""}, {"name", name}});
    }
    // The walk reads directories and would block the executor, so it runs elsewhere, with its own
    // copy of the root.
    auto walk = [root] { return find_repos(root); };
    auto found = co_await app.runtime.run_blocking(std::move(walk));
    for (const auto& path : found) {
        // "libs/core" is shown as "core"; a path without a slash is its own name.
        const auto slash = path.rfind('/');
        out.push_back({{"path", path}, {"name", slash == std::string::npos ? path : path.substr(slash + 1)}});
    }
    co_return json_text(out);
}

// ---- diffs ----

awaitable<std::string> diff_base(GitRunner& git) {
    // Before the first commit HEAD does not resolve. The diff is then taken against the tree id in
    // `kEmptyTree`, so that files already staged appear as added instead of the command failing.
    auto head = co_await git.call("rev-parse", "--verify", "-q", "HEAD");
    if (head.has_value()) co_return std::string("HEAD");
    co_return std::string(kEmptyTree);
}

// The repository folder, as the root the untracked files are opened beneath.
platform::fs::UniqueFd open_folder(const GitRunner& git) {
    // A folder that cannot be opened gives an empty descriptor, not an error.
    auto fd = platform::fs::open_dir(git.folder());
    return fd ? std::move(fd).value() : platform::fs::UniqueFd();
}

// An untracked file against /dev/null: the diff text, or none (git failed, found no
// difference, or the path passes through a link). git follows links on the way to a file, so
// it runs in the file's folder, opened beneath `folder_fd` with no link on the way (the kernel's
// handle of it, not the path, so nothing swapped in later counts), and is given the bare name,
// the folder's part going into the names git prints. A link as the file itself is shown as a
// link, its target unread.
awaitable<std::optional<std::string>> git_diff_no_index(GitRunner& git, int folder_fd, const std::string& path,
                                                        bool whole_file) {
    std::string leaf;
    auto parent = platform::fs::open_parent_beneath(folder_fd, path, leaf);
    if (!parent) co_return std::nullopt;
    std::string dir;
    // Rebuilds the folder part in a plain form, leaving out empty and "." parts: "a//b/./c.txt"
    // gives "a/b/". `dir` stays empty for a file directly in the folder.
    for (std::size_t pos = 0; pos < path.size();) {
        std::size_t end = path.find('/', pos);
        if (end == std::string::npos) break;  // the last part is the leaf
        const std::string_view part = std::string_view(path).substr(pos, end - pos);
        if (!part.empty() && part != ".") dir.append(part).push_back('/');
        pos = end + 1;
    }
    std::vector<std::string> args = {"diff", "--no-index", "--no-color", whole_file ? "-U100000" : "-U3"};
    add_read_only_diff_flags(args, git.trust());
    // Git sees just the bare name, so the folder goes into the prefixes. For "docs/new.txt" the
    // header reads: diff --git a/docs/new.txt b/docs/new.txt, which `header_path` can read like
    // any other.
    args.push_back("--src-prefix=a/" + dir);
    args.push_back("--dst-prefix=b/" + dir);
    args.insert(args.end(), {"--", "/dev/null", leaf});
    std::vector<std::string> env = {"GIT_PAGER=cat"};
    // The path names a descriptor of `parent`, which must therefore stay open until git has been
    // started in it; it lives until the coroutine ends.
    const fs::path cwd = fmt::format("/proc/self/fd/{}", parent->get());
    auto ran = co_await git.run(std::move(args), git.settings().timeout, std::move(env), github_changes::kOutputCap,
                                platform::process::Grouping::NewProcessGroup, cwd);
    // `git diff --no-index` exits with 1 when the files differ, which is the wanted case. 0 means
    // no difference and other codes mean failure, so a usual test for success would throw away the
    // good answers.
    if (!ran || ran->status.kind != platform::process::ExitStatus::Kind::Exited || ran->status.code != 1)
        co_return std::nullopt;
    co_return std::move(ran->stdout_text);
}

nlohmann::ordered_json diff_json(const GitFileDiff& d) {
    nlohmann::ordered_json out;
    out["path"] = d.path;
    out["diff"] = d.diff;
    out["plus"] = d.plus;
    out["minus"] = d.minus;
    return out;
}

std::string diffs_json(const std::vector<GitFileDiff>& diffs) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& d : diffs) out.push_back(diff_json(d));
    return json_text(out);
}

awaitable<Reply> git_diffs(AppState& app, const Args& args) {
    MIVO_OPEN_REPO(git, app, args, Access::Read);
    const std::string base = co_await diff_base(git);
    // Compared with a commit or tree, the diff covers staged and unstaged changes together.
    // `--relative` keeps it to this folder and its paths relative to it. Renames are off, so a
    // moved file shows as one removed and one added.
    std::vector<std::string> diff_args = {"diff", "--no-color", "--no-renames", "--relative"};
    add_read_only_diff_flags(diff_args, git.trust());
    diff_args.push_back(base);
    auto tracked = co_await git.git(std::move(diff_args));
    if (!tracked) co_return mivo::fail(internal(tracked.error()));
    std::vector<GitFileDiff> out = split_diff_capped(*tracked, kListDiffCap);
    // Untracked files are missing from the diff above. `--exclude-standard` leaves out ignored
    // ones, and `-z` gives names unquoted, ready to be opened.
    auto others = co_await git.call("ls-files", "--others", "--exclude-standard", "-z");
    if (!others) co_return mivo::fail(internal(others.error()));
    std::vector<std::string> names = git_internal::split_nul(*others);
    if (names.size() > kMaxUntrackedDiffs) names.resize(kMaxUntrackedDiffs);
    // Each a child of its own; several at once, kept in ls-files order.
    std::vector<std::optional<GitFileDiff>> untracked(names.size());
    // Shared by all the children below. The lambda holds references to it, to `names` and to
    // `untracked`, which is sound because `for_each_parallel` is awaited to its end before any of
    // them goes away.
    const platform::fs::UniqueFd folder = open_folder(git);
    auto diff_one = [&](std::size_t i) -> awaitable<void> {
        auto text = co_await git_diff_no_index(git, folder.get(), names[i], false);
        if (!text) co_return;
        auto records = split_diff_capped(*text, kListDiffCap);
        if (records.empty()) co_return;
        // The name from `ls-files` replaces the one read from the diff header, so the reply has
        // the exact path whatever quoting git used.
        records.front().path = names[i];
        untracked[i] = std::move(records.front());
    };
    co_await git_internal::for_each_parallel(names.size(), app.git.parallel_children, diff_one);
    // Slots stay empty for files that gave no diff, for example when one vanished after it was
    // listed. They are left out rather than failing the whole list.
    for (auto& d : untracked) {
        if (d) out.push_back(std::move(*d));
    }
    co_return diffs_json(out);
}

awaitable<Reply> git_file_diff(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto path, args.text("path"));
    MIVO_OPEN_REPO(git, app, args, Access::Read);
    auto checked = check_paths({path});
    if (!checked) co_return mivo::fail(reject(checked.error()));
    const std::string base = co_await diff_base(git);
    // The large context makes git print the unchanged lines around the changes as well, so the
    // view gets the file and not just its hunks. Apart from that and the single path, it is the
    // same comparison as in `git_diffs`.
    std::vector<std::string> diff_args = {"--literal-pathspecs", "diff", "--no-color", "--no-renames", "--relative",
                                          "-U100000"};
    add_read_only_diff_flags(diff_args, git.trust());
    diff_args.insert(diff_args.end(), {base, "--", path});
    auto tracked = co_await git.git(std::move(diff_args));
    if (!tracked) co_return mivo::fail(internal(tracked.error()));
    auto records = split_diff_capped(*tracked, kFileDiffCap);
    if (records.empty()) {
        // Only a file git does not track is shown whole against /dev/null; a tracked file
        // without changes has no diff.
        auto known = co_await git.call("--literal-pathspecs", "ls-files", "-z", "--", path);
        // An empty answer means git does not know the path. If the question itself fails, nothing
        // more is tried and the reply has an empty diff.
        if (known && known->empty()) {
            const platform::fs::UniqueFd folder = open_folder(git);
            auto text = co_await git_diff_no_index(git, folder.get(), path, true);
            if (text) records = split_diff_capped(*text, kFileDiffCap);
        }
    }
    // The path is sent back as it was asked for. No difference is a valid answer: an empty diff
    // with 0 added and 0 removed.
    GitFileDiff reply{path, {}, 0, 0};
    if (!records.empty()) {
        reply.diff = std::move(records.front().diff);
        reply.plus = records.front().plus;
        reply.minus = records.front().minus;
    }
    co_return json_text(diff_json(reply));
}

awaitable<Reply> git_staged_diff(AppState& app, const Args& args) {
    MIVO_OPEN_REPO(git, app, args, Access::Read);
    // Compares the index with HEAD, so unstaged edits and untracked files do not appear. No base
    // is passed: with `--cached`, git itself handles a repository without a commit.
    std::vector<std::string> diff_args = {"diff", "--cached", "--no-color", "--no-renames", "--relative"};
    add_read_only_diff_flags(diff_args, git.trust());
    auto staged = co_await git.git(std::move(diff_args));
    if (!staged) co_return mivo::fail(internal(staged.error()));
    co_return diffs_json(split_diff_capped(*staged, kListDiffCap));
}

// ---- branches ----

awaitable<Reply> git_branches(AppState& app, const Args& args) {
    MIVO_OPEN_REPO(git, app, args, Access::Read);
    // Newest commit first. Local branches go into the list before the remote ones, which the
    // duplicate check below relies on.
    auto heads = co_await git.call("for-each-ref", "--format=%(refname:short)", "--sort=-committerdate", "refs/heads");
    if (!heads) co_return mivo::fail(internal(heads.error()));
    auto remotes = co_await git.call("for-each-ref", "--format=%(refname:short)", "--sort=-committerdate", "refs/remotes");
    if (!remotes) co_return mivo::fail(internal(remotes.error()));
    // On a detached HEAD git succeeds with empty output. That, and a failed call, are both
    // answered as null.
    auto current = co_await git.call("branch", "--show-current");
    std::string current_name = current ? trim(*current) : std::string();

    std::vector<std::pair<std::string, bool>> list;
    for (auto line : split_lines(*heads)) {
        if (!line.empty()) list.emplace_back(std::string(line), false);
    }
    for (auto line : split_lines(*remotes)) {
        if (line.empty()) continue;
        // Splits at the first slash, so "origin/feature/x" gives the branch "feature/x". Short
        // names without a slash are no branch of a remote and are skipped, as is the remote's
        // HEAD, which only points at another branch.
        const auto slash = line.find('/');
        if (slash == std::string_view::npos) continue;
        const std::string_view branch = line.substr(slash + 1);
        if (branch == "HEAD") continue;
        // With a local "main" in the list, "origin/main" is left out. Without one it is listed
        // under its full name, the form `git_checkout` needs to find the remote ref.
        if (std::any_of(list.begin(), list.end(), [branch](const auto& e) { return e.first == branch; })) continue;
        list.emplace_back(std::string(line), true);
    }
    nlohmann::ordered_json out;
    out["current"] = current_name.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(current_name);
    out["branches"] = nlohmann::ordered_json::array();
    for (auto& [name, remote] : list) {
        nlohmann::ordered_json b;
        b["name"] = name;
        b["remote"] = remote;
        out["branches"].push_back(std::move(b));
    }
    co_return json_text(out);
}

awaitable<Reply> git_checkout(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto branch, args.text("branch"));
    MIVO_CO_TRY(auto create, args.boolean("create"));
    MIVO_CO_TRY(auto from, args.optional_text("from"));
    MIVO_OPEN_REPO(git, app, args, Access::Change);
    // Both names become plain arguments of git, so they are validated before any command is put
    // together.
    if (auto valid = github_clone::validate_branch(branch); !valid) co_return mivo::fail(internal(valid.error()));
    if (from) {
        if (auto valid = github_clone::validate_branch(*from); !valid) co_return mivo::fail(internal(valid.error()));
    }
    // The closing "--" keeps a name that is also a file from restoring that file.
    std::vector<std::string> checkout;
    if (create) {
        checkout = {"checkout", "-b", branch};
        // Without `from`, the new branch starts at the current commit.
        if (from) checkout.push_back(*from);
    } else {
        // A local branch wins over a remote one of the same name. The full ref is asked for, so
        // that a tag or a commit id does not pass for a branch.
        auto local = co_await git.call("rev-parse", "--verify", "-q", "refs/heads/" + branch);
        bool track = false;
        if (!local.has_value()) {
            auto remote = co_await git.call("rev-parse", "--verify", "-q", "refs/remotes/" + branch);
            track = remote.has_value();
        }
        if (track) {
            // For "origin/feature" this creates the local branch "feature" with that upstream; a
            // plain checkout of the name would leave HEAD detached.
            checkout = {"checkout", "--track", branch};
        } else {
            checkout = {"checkout", branch};
        }
    }
    checkout.emplace_back("--");
    auto done = co_await git.git(std::move(checkout));
    if (!done) co_return mivo::fail(internal(done.error()));
    co_return reply_null();
}

// ---- the remote ----

// Without a terminal (a session of its own) and without prompts, so nothing waits for typing.
awaitable<mivo::Result<std::string, IpcError>> git_remote(GitRunner& git, std::vector<std::string> args) {
    // The askpass program answers a request for a password by printing the question back. The
    // login then fails at once and is reported, where a prompt would hold the command until the
    // time limit.
    std::vector<std::string> env = {"GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=echo", "GCM_INTERACTIVE=never"};
    auto ran = co_await git.run(std::move(args), git.settings().remote_timeout, std::move(env),
                                github_changes::kOutputCap, platform::process::Grouping::NewSession);
    // `run` gives no result when git did not come to an end of its own; a git that ran and failed
    // is handled below, by its error output.
    if (!ran) co_return mivo::fail(IpcError::internal(std::string(kRemoteSilent)));
    if (ran->status.success()) co_return std::move(ran->stdout_text);
    co_return mivo::fail(IpcError::internal(remote_message(ran->stderr_text)));
}

// The repository's remotes by name; none when git cannot list them (the remote command then
// says why).
awaitable<std::optional<std::vector<std::string>>> remotes_of(GitRunner& git) {
    // An empty list and no list are different answers. Callers refuse on an empty one, but carry
    // on without one so that the real command reports the trouble.
    auto listed = co_await git.call("remote");
    if (!listed) co_return std::nullopt;
    std::vector<std::string> names;
    for (std::string_view line : split_lines(*listed))
        if (!trim(line).empty()) names.push_back(trim(line));
    co_return names;
}

// Git fetches and pulls nothing, and succeeds, in a repository without a remote: that is said,
// not shown as done.
awaitable<Reply> remote_command(AppState& app, const Args& args, std::vector<std::string> command) {
    MIVO_OPEN_REPO(git, app, args, Access::Change);
    // Copied before `command` is moved into `git_remote`, and needed for the wording of the
    // refusal.
    const std::string verb = command.front();
    if (auto remotes = co_await remotes_of(git); remotes && remotes->empty())
        co_return mivo::fail(internal(no_remote_text(verb)));
    auto done = co_await git_remote(git, std::move(command));
    if (!done) co_return mivo::fail(reject(done.error()));
    co_return reply_null();
}

awaitable<Reply> git_push(AppState& app, const Args& args) {
    MIVO_OPEN_REPO(git, app, args, Access::Change);
    // `@{u}` resolves to the upstream of the current branch and fails when there is none, so the
    // outcome of the call is the answer and its text is not used.
    auto probe = co_await git.call("rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}");
    const bool upstream = probe.has_value();
    if (!upstream) {
        // A branch without an upstream is published to origin, which must be there.
        auto remotes = co_await remotes_of(git);
        if (remotes && remotes->empty()) co_return mivo::fail(internal(no_remote_text("push")));
        if (remotes && std::find(remotes->begin(), remotes->end(), "origin") == remotes->end())
            co_return mivo::fail(internal(
                "This branch has no upstream and the repository has no remote named origin to publish it to. Push it "
                "once from a terminal (git push --set-upstream <remote> HEAD), then Push works here."));
    }
    std::vector<std::string> push = {"push"};
    // With an upstream, git's own configuration decides where the push goes. Without one, HEAD is
    // published to origin under the branch's own name and remembered, so the next push takes the
    // short form.
    if (!upstream) push.insert(push.end(), {"--set-upstream", "origin", "HEAD"});
    auto done = co_await git_remote(git, std::move(push));
    if (!done) co_return mivo::fail(reject(done.error()));
    co_return reply_null();
}

#undef MIVO_OPEN_REPO

// Reads the ahead and behind numbers and gives 0 for whatever is not one: empty text, a stray
// character or a value too large. "+12" gives 12, "12a" gives 0.
std::uint32_t parse_count(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so the 64-bit value cannot overflow however long the text is.
        // "4294967296" ends here with 0.
        if (value > UINT32_MAX) return 0;
    }
    return static_cast<std::uint32_t>(value);
}

// C-style quoting as git writes unusual names: "a\tb", octal bytes "\303\251".
std::optional<std::string> unquote(std::string_view text, std::size_t& pos) {
    // `pos` must stand on the opening quote. On success it is left just after the closing one, so
    // that the caller can go on to the next name; a text that ends before its closing quote gives
    // nothing.
    if (pos >= text.size() || text[pos] != '"') return std::nullopt;
    std::string out;
    for (++pos; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c == '"') {
            ++pos;
            return out;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++pos >= text.size()) return std::nullopt;
        c = text[pos];
        switch (c) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'v': out += '\v'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        default:
            // Three octal digits make one byte; a first digit of at most 3 keeps it within 255.
            // "\303" is 3*64 + 0*8 + 3 = 195 and "\251" is 2*64 + 5*8 + 1 = 169, together the
            // UTF-8 form of "é". The loop itself steps over the third digit.
            if (c >= '0' && c <= '3' && pos + 2 < text.size()) {
                const int value = (c - '0') * 64 + (text[pos + 1] - '0') * 8 + (text[pos + 2] - '0');
                out += static_cast<char>(value);
                pos += 2;
            } else {
                // Covers the escaped quote and backslash, which stand for themselves.
                out += c;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

// A check of the text alone: it refuses an empty path, an absolute one, one with a NUL byte and
// one with a ".." part. The disk is not touched, so links are the concern of whoever opens the
// path. The first bad path ends the check, and an empty list passes.
mivo::Result<void, IpcError> check_paths(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        bool bad = path.empty() || path.front() == '/' || path.find('\0') != std::string::npos;
        for (std::size_t pos = 0; !bad && pos <= path.size();) {
            std::size_t end = path.find('/', pos);
            if (end == std::string::npos) end = path.size();
            // Only a whole part counts: "a/../b" is refused, while "a..b" and "..a" are ordinary
            // names.
            bad = std::string_view(path).substr(pos, end - pos) == "..";
            pos = end + 1;
        }
        if (bad) return mivo::fail(IpcError::internal(fmt::format("Not a path inside the project: {}", path)));
    }
    return {};
}

// Reads `git status --porcelain=v1 -z --branch`. One record starting with "## " describes the
// branch, the others are files. From "## main...origin/main [ahead 2, behind 1]" come the branch
// "main", the upstream "origin/main", ahead 2 and behind 1.
GitStatus parse_status(std::string_view output) {
    GitStatus status;
    for (const auto& record : git_internal::split_nul(output)) {
        if (record.starts_with("## ")) {
            std::string_view head = std::string_view(record).substr(3);
            const auto dots = head.find("...");
            std::string_view part = head.substr(0, dots);
            // In a repository without commits git writes "No commits yet on main"; the 18
            // characters before the name are taken off.
            if (part.starts_with("No commits yet on ")) part.remove_prefix(18);
            // Cut at the first space, as a branch name cannot contain one. Git's "HEAD (no
            // branch)" for a detached HEAD comes out as "HEAD".
            status.branch = std::string(part.substr(0, part.find(' ')));
            if (dots == std::string_view::npos) continue;
            std::string_view rest = head.substr(dots + 3);
            std::string_view counts;
            if (const auto bracket = rest.find(" ["); bracket != std::string_view::npos) {
                counts = rest.substr(bracket + 2);
                rest = rest.substr(0, bracket);
                while (counts.ends_with(']')) counts.remove_suffix(1);
            }
            if (!rest.empty()) status.upstream = std::string(rest);
            while (!counts.empty()) {
                const auto comma = counts.find(", ");
                // Items such as "gone", which git writes for a deleted upstream, match neither
                // word and leave both counts as they are.
                const std::string_view item = counts.substr(0, comma);
                if (item.starts_with("ahead ")) status.ahead = parse_count(item.substr(6));
                if (item.starts_with("behind ")) status.behind = parse_count(item.substr(7));
                if (comma == std::string_view::npos) break;
                counts.remove_prefix(comma + 2);
            }
            continue;
        }
        // By characters: the two letters, git's space, then the path.
        const std::string_view text = record;
        // For " M src/a.c" the index letter is a space, the worktree letter is "M", and the path
        // starts at 3. Going by decoded characters keeps each piece from being cut inside a
        // multi-byte one.
        const std::size_t first = platform::text::decode_char(text, 0).length;
        if (first >= text.size()) continue;
        const std::size_t second = platform::text::decode_char(text, first).length;
        std::size_t path_at = first + second;
        if (path_at < text.size()) path_at += platform::text::decode_char(text, path_at).length;
        std::string index(text.substr(0, first));
        std::string worktree(text.substr(first, second));
        std::string path(path_at < text.size() ? text.substr(path_at) : std::string_view());
        // "!" marks an ignored file. A record too short to hold a path is skipped as well.
        if (index == "!" || path.empty()) continue;
        status.entries.push_back({std::move(path), std::move(index), std::move(worktree)});
    }
    return status;
}

// Branch and upstream are written as null when unknown, and `entries` is present even when empty,
// so the reader finds the same keys each time.
std::string to_json(const GitStatus& status) {
    nlohmann::ordered_json out;
    out["branch"] = status.branch ? nlohmann::ordered_json(*status.branch) : nlohmann::ordered_json(nullptr);
    out["upstream"] = status.upstream ? nlohmann::ordered_json(*status.upstream) : nlohmann::ordered_json(nullptr);
    out["ahead"] = status.ahead;
    out["behind"] = status.behind;
    out["entries"] = nlohmann::ordered_json::array();
    for (const auto& e : status.entries) {
        nlohmann::ordered_json entry;
        entry["path"] = e.path;
        entry["index"] = e.index;
        entry["worktree"] = e.worktree;
        out["entries"].push_back(std::move(entry));
    }
    return json_text(out);
}

// Takes what follows "diff --git " and returns the path of the b side without its "b/", or an
// empty string if there is none. The plain form a/x.c b/x.c gives "x.c"; a quoted name is decoded
// by `unquote` first.
std::string header_path(std::string_view text) {
    while (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('"')) {
        // Both sides quoted, or only the b side: the last quoted name that starts with "b/".
        std::size_t pos = text.starts_with('"') ? 0 : text.rfind(" \"b/");
        if (pos != std::string_view::npos) {
            // A search result points at the space before the quote, and `unquote` has to start on
            // the quote itself. At 0 the text already starts with one, and the loop reads both
            // names and keeps the second.
            if (pos != 0) ++pos;
            std::optional<std::string> last;
            while (pos < text.size()) {
                auto name = unquote(text, pos);
                if (!name) break;
                last = std::move(name);
                while (pos < text.size() && text[pos] == ' ') ++pos;
            }
            if (last && last->starts_with("b/")) return last->substr(2);
        }
    }
    const auto b = text.rfind(" b/");
    if (b == std::string_view::npos) return {};
    return std::string(text.substr(b + 3));
}

// Cuts git's output into one record per file. Text before the first "diff --git " line is ignored.
// `cap` limits only the stored text: added and removed lines are counted to the end, so the
// numbers stay right for a diff that was cut.
std::vector<GitFileDiff> split_diff_capped(std::string_view text, std::size_t cap) {
    std::vector<GitFileDiff> out;
    std::optional<GitFileDiff> current;
    // Inside a hunk, by the counts its header announced (-1: the header gave none we could read).
    long old_left = 0, new_left = 0;
    bool in_hunk = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        end = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view line = text.substr(pos, end - pos);
        pos = end;
        // Cannot be mistaken for file content, since git puts a space, "+", "-" or a backslash
        // before each line of a hunk.
        if (line.starts_with("diff --git ")) {
            if (current) out.push_back(std::move(*current));
            current = GitFileDiff{header_path(line.substr(11)), {}, 0, 0};
            in_hunk = false;
        }
        if (!current) continue;
        // The size is tested before the whole line is added, so the text ends at a line boundary
        // and can exceed the cap by part of that line.
        if (current->diff.size() < cap) current->diff.append(line);
        if (line.starts_with("@@ ")) {
            in_hunk = true;
            old_left = new_left = -1;
            unsigned long a = 0, b = 0, c = 0, d = 0;
            std::string header(line.substr(0, std::min<std::size_t>(line.size(), 128)));
            // Git leaves out a count of 1, hence four forms. "@@ -3,7 +3,8 @@" gives 7 old and 8
            // new lines, "@@ -1 +1,2 @@" gives 1 and 2, "@@ -5,2 +4 @@" gives 2 and 1. A form that
            // does not fit stops early with fewer numbers read, and the next one is tried.
            if (std::sscanf(header.c_str(), "@@ -%lu,%lu +%lu,%lu @@", &a, &b, &c, &d) == 4) {
                old_left = static_cast<long>(b);
                new_left = static_cast<long>(d);
            } else if (std::sscanf(header.c_str(), "@@ -%lu +%lu,%lu @@", &a, &c, &d) == 3) {
                old_left = 1;
                new_left = static_cast<long>(d);
            } else if (std::sscanf(header.c_str(), "@@ -%lu,%lu +%lu @@", &a, &b, &c) == 3) {
                old_left = static_cast<long>(b);
                new_left = 1;
            } else if (std::sscanf(header.c_str(), "@@ -%lu +%lu @@", &a, &c) == 2) {
                old_left = new_left = 1;
            }
            continue;
        }
        if (!in_hunk || line.empty()) continue;
        // The counts tell content from headers. A removed line "-- x" appears as "--- x", just
        // like a file header; inside the hunk it is counted, outside it is not.
        const bool counted = old_left >= 0;
        switch (line.front()) {
        case '+':
            ++current->plus;
            if (counted) --new_left;
            break;
        case '-':
            ++current->minus;
            if (counted) --old_left;
            break;
        case ' ':
            if (counted) {
                --old_left;
                --new_left;
            }
            break;
        // The note about a missing newline at the end of a file belongs to neither side and uses
        // up no count.
        case '\\': break;
        default: in_hunk = false;
        }
        // Once both sides are used up the hunk is over, and what follows is not counted until the
        // next "@@ " line. With an unreadable header this test is off, and a line of another kind
        // ends the hunk instead.
        if (counted && old_left <= 0 && new_left <= 0) in_hunk = false;
    }
    if (current) out.push_back(std::move(*current));
    return out;
}

// Builds the arguments of the commit, adding only those parts of the identity git has not
// configured. With an email configured but no name, the author name "Ada" gives: -c user.name=Ada
// commit -q -m, then the message. Without an author nothing is added; git then fails by itself and
// `explain_commit_failure` puts that into words.
mivo::Result<std::vector<std::string>, std::string> commit_args(bool name_configured, bool email_configured,
                                                                const std::optional<CommitAuthor>& author,
                                                                const std::string& message) {
    std::vector<std::string> args;
    // Refuses control characters and angle brackets. Git stores the identity on one line as a name
    // followed by the email in angle brackets, so these cannot be part of either.
    auto clean = [](std::string_view value) {
        for (std::size_t i = 0; i < value.size();) {
            const auto c = platform::text::decode_char(value, i);
            if (c.code_point < 0x20 || (c.code_point >= 0x7F && c.code_point <= 0x9F) || c.code_point == '<' ||
                c.code_point == '>')
                return false;
            i += c.length;
        }
        return true;
    };
    if (author) {
        const std::string name = trim(author->name);
        const std::string email = trim(author->email);
        // The limits are in bytes, after trimming. A configured name is not checked, and the one
        // sent along is then ignored.
        if (!name_configured) {
            if (name.empty() || name.size() > 100 || !clean(name)) return mivo::fail(std::string("Enter a name to commit as."));
            args.insert(args.end(), {"-c", "user.name=" + name});
        }
        if (!email_configured) {
            if (email.empty() || email.size() > 254 || !clean(email) || email.find('@') == std::string::npos ||
                email.find(' ') != std::string::npos)
                return mivo::fail(std::string("Enter a valid email to commit as."));
            args.insert(args.end(), {"-c", "user.email=" + email});
        }
    }
    // The `-c` settings are options of git and have to come before `commit`; they hold for this
    // one run and are not saved.
    args.insert(args.end(), {"commit", "-q", "-m", message});
    return args;
}

std::string not_a_repo_text(std::string_view git_said) {
    // Git's "fatal: not a git repository (or any of the parent directories): .git" says again
    // what the sentence says.
    if (git_said.find("not a git repository") != std::string_view::npos) return "This folder is not a git repository.";
    return fmt::format("This folder is not a git repository: {}", git_said);
}

std::string explain_commit_failure(const std::string& message) {
    // Matches fragments of git's messages about a missing identity. Any other failure is passed on
    // in git's words.
    for (std::string_view needle : {"identity unknown", "tell me who you are", "auto-detect email"}) {
        if (message.find(needle) != std::string::npos)
            return "Git does not know who you are on this computer. Set your name and email, then commit again.";
    }
    return message;
}

std::string remote_message(std::string_view stderr_text) {
    const auto lines = split_lines(stderr_text);
    // Git's own failure ("fatal: ..."), the first of them, says what went wrong; the advice that
    // follows it runs on over several lines, and its last line alone is a scrap.
    for (std::string_view line : lines) {
        // A "fatal: " line with nothing after it is passed over, and a doubled prefix is taken off
        // in full. For "fatal: could not read from remote" the answer is "could not read from
        // remote".
        if (!line.starts_with("fatal: ")) continue;
        while (line.starts_with("fatal: ")) line.remove_prefix(7);
        if (!trim(line).empty()) return trim(line);
    }
    // Without such a line, the last one that is not blank is used, since progress and hints come
    // before it. Empty error output ends in the fixed text below.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view line = *it;
        if (trim(line).empty()) continue;
        return std::string(line);
    }
    return "git failed.";
}

std::string no_remote_text(std::string_view verb) {
    // Any verb other than push and pull is worded as a fetch.
    const std::string_view what = verb == "push" ? "push to" : verb == "pull" ? "pull from" : "fetch from";
    return fmt::format("This repository has no remote to {}: nothing was {}. Add one first (git remote add origin "
                       "<address>).",
                       what, verb == "push" ? "pushed" : verb == "pull" ? "pulled" : "fetched");
}

// Searches breadth first, so repositories near the root are found before the limit of 20 is
// reached by deeper ones. The root itself is not reported; `git_repos` deals with it. Paths come
// back relative to the root.
std::vector<std::string> find_repos(const fs::path& root) {
    static const std::vector<std::string_view> kSkipped = {"node_modules", "target", "dist", "build", "vendor",
                                                            "venv", ".venv", "__pycache__", ".next", ".git"};
    constexpr std::size_t kMaxRepos = 20;
    constexpr std::size_t kMaxDepth = 3;
    std::vector<std::string> found;
    std::deque<std::pair<fs::path, std::size_t>> queue = {{root, 0}};
    while (!queue.empty()) {
        // Copied out before `pop_front`, which destroys the element.
        auto [folder, depth] = queue.front();
        queue.pop_front();
        std::vector<fs::path> dirs;
        std::error_code ec;
        // A folder that cannot be read sets `ec` and adds nothing; the search goes on with the
        // others.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            // Looks at the entry itself and not at what it points to, so linked folders are not
            // entered. This keeps the search inside the root and out of loops.
            if (it->symlink_status(type_ec).type() == fs::file_type::directory) dirs.push_back(it->path());
        }
        // Directory order is arbitrary; sorting makes the result the same each time, including
        // which repositories fall under the limit.
        std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
            return a.filename().native() < b.filename().native();
        });
        for (const auto& dir : dirs) {
            const std::string name = dir.filename().native();
            if (platform::text::is_valid_utf8(name)) {
                const bool hidden = name.starts_with('.') && name != ".github";
                if (hidden || std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end()) continue;
            }
            struct stat st {};
            // Any entry named `.git` counts, a file too. A repository found is not searched
            // further, so those nested in it are not listed.
            if (::lstat((dir / ".git").c_str(), &st) == 0) {
                found.push_back(platform::text::lossy_utf8(fs::relative(dir, root).native()));
                if (found.size() == kMaxRepos) return found;
                continue;
            }
            // Folders down to the third level are opened, and their subfolders are still tested:
            // a/b/c/d can be found as a repository, but nothing below d is looked at.
            if (depth + 1 <= kMaxDepth) queue.emplace_back(dir, depth + 1);
        }
    }
    return found;
}

}  // namespace git_repo

void add_git_commands(Dispatcher& d) {
    using namespace git_repo;
    // Commands that differ only in git's arguments. (Plain lambdas handing a list to the
    // coroutine: g++ 12 mishandles a braced list inside a co_await expression.)
    auto with_args = [&d](std::string name, auto body, std::vector<std::string> base) {
        // Registered handlers outlive this function, so they hold copies of `body` and `base`.
        // Each call hands over a fresh copy of the list, which the coroutine may then move from.
        d.add(std::move(name), [body, base](AppState& app, const Args& args) { return body(app, args, base); });
    };
    d.add("git_status", git_status);
    // `-A` stages deletions too, so a removed file can be staged by its name like any other.
    with_args("git_stage", staging, {"add", "-A"});
    with_args("git_unstage", staging, {"reset", "-q"});
    d.add("git_discard", git_discard);
    d.add("git_identity", git_identity);
    d.add("git_commit", git_commit);
    d.add("git_repos", git_repos);
    d.add("git_diffs", git_diffs);
    d.add("git_file_diff", git_file_diff);
    d.add("git_staged_diff", git_staged_diff);
    d.add("git_branches", git_branches);
    d.add("git_checkout", git_checkout);
    // The first word also picks the wording in `no_remote_text`, so it has to stay the verb.
    // `--prune` drops remote branches that are gone from the remote, and `--ff-only` makes a pull
    // fail instead of creating a merge.
    with_args("git_fetch", remote_command, {"fetch", "--prune"});
    with_args("git_pull", remote_command, {"pull", "--ff-only"});
    d.add("git_push", git_push);
    github_changes::add_local_changes_command(d);
    github_clone::add_clone_command(d);
}

}  // namespace desktop
