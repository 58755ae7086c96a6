// The git runner every source-control command uses, and "github_local_changes": the files
// of the workspace's repository that differ from a base, each with its whole text.
#include <charconv>

#include <fmt/format.h>

#include "desktop/app_state.hpp"
#include "desktop/git.hpp"
#include "git_internal.hpp"
#include "platform/process/process.hpp"

namespace desktop::github_changes {

using boost::asio::awaitable;

namespace {

// An entry without "=" comes back whole, since substr clamps the npos that find returns.
std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

constexpr std::size_t kMaxChanges = 300;
// Applies only to texts read from HEAD, where exactly 1048576 bytes still passes. Files read from
// the working tree go by the truncated flag that read_file sets.
constexpr std::size_t kMaxCommittedText = 1024 * 1024;
constexpr std::string_view kNotText = "not a text file";
constexpr std::string_view kTooLarge = "too large to send";

// Each of `added` in place of an entry of the same name.
void put_entries(std::vector<std::string>& env, const std::vector<std::string>& added) {
    // When `added` names a variable twice, the later entry wins, because each pass erases what an
    // earlier one pushed. A replaced variable also moves to the end of the list.
    for (const auto& entry : added) {
        const auto name = env_name(entry);
        std::erase_if(env, [name](const std::string& e) { return env_name(e) == name; });
        env.push_back(entry);
    }
}

}  // namespace

// Layers three sources from weakest to strongest: this process's own environment, then the
// settings, then what the single run adds. Swapping the two put_entries calls would let settings
// override the variables a run depends on.
std::vector<std::string> child_environment(const std::vector<std::string>& settings_env,
                                           const std::vector<std::string>& added) {
    std::vector<std::string> env = platform::process::current_environment();
    put_entries(env, settings_env);
    put_entries(env, added);
    return env;
}

// Expects the output of `git config -z --get-regexp`. Several variables of one filter give its
// name once, in order of first appearance: "filter.lfs.clean" and "filter.lfs.smudge" yield just
// "lfs".
std::vector<std::string> filter_names(std::string_view config_z) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos < config_z.size()) {
        std::size_t end = config_z.find('\0', pos);
        // A last record without its closing NUL is still read; pos then moves past the end and
        // stops the loop.
        if (end == std::string_view::npos) end = config_z.size();
        std::string_view record = config_z.substr(pos, end - pos);
        pos = end + 1;
        // "filter.<name>.<variable>\n<value>"; a name may hold dots itself.
        std::string_view key = record.substr(0, record.find('\n'));
        if (!key.starts_with("filter.")) continue;
        key.remove_prefix(7);
        // The variable name holds no dot, so the last dot is the one that separates it:
        // "filter.a.b.smudge" gives the name "a.b". A key such as "filter.clean" has no name part
        // and is passed over.
        const auto dot = key.rfind('.');
        if (dot == std::string_view::npos || dot == 0) continue;
        std::string name(key.substr(0, dot));
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

// Turns git's stderr into one line for the user. For example "error: ... by
// checkout:\n\ta.txt\n\tb.txt\nPlease commit" becomes "error: ... by checkout: a.txt, b.txt".
std::string first_error_line(std::string_view stderr_text) {
    if (stderr_text.empty()) return "git failed.";
    std::string_view line = stderr_text.substr(0, stderr_text.find('\n'));
    if (line.ends_with('\r') && line.size() < stderr_text.size()) line.remove_suffix(1);
    std::string out(line);
    // A line that ends in ":" introduces the files it is about, one indented line each
    // ("error: Your local changes to the following files would be overwritten by checkout:").
    if (!out.ends_with(':') || line.size() >= stderr_text.size()) return out;
    std::string files;
    for (std::string_view rest = stderr_text.substr(line.size() + 1); !rest.empty();) {
        std::string_view next = rest.substr(0, rest.find('\n'));
        // The extra 1 drops the line break; min covers a last line that has none, where
        // remove_prefix would otherwise run past the view's end.
        rest.remove_prefix(std::min(rest.size(), next.size() + 1));
        if (next.ends_with('\r')) next.remove_suffix(1);
        // The list of files ends at the first line that is empty or not indented, so advice
        // printed after it stays out of the message.
        if (next.empty() || (next.front() != '\t' && next.front() != ' ')) break;
        const auto start = next.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        files += (files.empty() ? " " : ", ") + std::string(next.substr(start));
    }
    return out + files;
}

// Builds only the GIT_CONFIG_* entries and leaves `env` as it is; the caller merges them in. With
// GIT_CONFIG_COUNT=2 in `env` and one setting, the result is GIT_CONFIG_COUNT=3, GIT_CONFIG_KEY_2
// and GIT_CONFIG_VALUE_2, so pairs 0 and 1 remain in force.
std::vector<std::string> config_environment(const std::vector<std::string>& env,
                                            const std::vector<std::pair<std::string, std::string>>& settings) {
    // After any the environment already holds, so both apply and ours come last (and win).
    std::size_t first = 0;
    for (const auto& entry : env) {
        if (env_name(entry) != "GIT_CONFIG_COUNT") continue;
        const std::string_view value = std::string_view(entry).substr(entry.find('=') + 1);
        std::size_t count = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
        // The whole value has to be a number that fits. For "2x", an empty value or an overflow,
        // numbering starts at 0, and the new pairs then replace any of the same number once
        // merged.
        first = ec == std::errc() && end == value.data() + value.size() ? count : 0;
    }
    std::vector<std::string> out;
    out.reserve(settings.size() * 2 + 1);
    out.push_back(fmt::format("GIT_CONFIG_COUNT={}", first + settings.size()));
    for (std::size_t i = 0; i < settings.size(); ++i) {
        out.push_back(fmt::format("GIT_CONFIG_KEY_{}={}", first + i, settings[i].first));
        out.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", first + i, settings[i].second));
    }
    return out;
}

// Returns the text of a refusal, or nullopt when there is nothing to refuse. `rev_parse` must
// hold, in this order, the git directory, the common git directory and, if there is one, the top
// of the work tree, as prepare_read_only asks for them.
std::optional<std::string> outside_workspace(const std::filesystem::path& workspace, std::string_view rev_parse) {
    namespace fs = std::filesystem;
    const auto lines = git_internal::split_lines(rev_parse);
    if (lines.size() < 2) return std::nullopt;  // not a repository: git says so itself
    // Symbolic links are resolved so that the paths can be compared with the canonical root.
    // weakly_canonical also accepts a path whose last parts do not exist; if it fails, the path is
    // only tidied as text.
    auto real = [](std::string_view text) {
        std::error_code ec;
        fs::path path = fs::weakly_canonical(fs::path(text), ec);
        return ec ? fs::path(text).lexically_normal() : path;
    };
    // Compares whole path components, not characters: "/w/proj2" does not count as within
    // "/w/proj". A path is within itself.
    auto within = [](const fs::path& path, const fs::path& root) {
        auto [end, _] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
        return end == root.end();
    };
    std::error_code ec;
    const fs::path root = fs::canonical(workspace, ec);
    if (ec) return std::nullopt;
    auto refusal = [](std::string_view place) {
        return fmt::format(
            "This repository keeps its files outside the project (at {}), so git does not read it while the project is "
            "not trusted.",
            place);
    };
    // A name with a line break in it (a configured work tree can hold one) cannot be told apart.
    if (lines.size() > 3) return refusal(lines[2]);
    std::optional<fs::path> top;
    if (lines.size() > 2 && !lines[2].empty()) top = real(lines[2]);
    // The workspace may lie inside the repository; else all of it lies inside the workspace.
    const bool inside_top = top && within(root, *top);
    std::vector<fs::path> places = {real(lines[0]), real(lines[1])};
    if (top) places.push_back(*top);
    for (const auto& place : places) {
        if (within(place, root) || (inside_top && within(place, *top))) continue;
        return refusal(place.native());
    }
    return std::nullopt;
}

// The preparation happens once per runner; later calls only repeat its outcome. A refusal is kept
// in refusal_, so every later run() fails too. A trusted runner skips the checks and gets no
// overrides.
awaitable<mivo::Result<void, std::string>> GitRunner::prepare() {
    if (!prepared_) {
        prepared_ = true;
        if (trust_ == GitTrust::ReadOnly) co_await prepare_read_only();
    }
    if (refusal_) co_return mivo::fail(*refusal_);
    co_return mivo::Result<void, std::string>{};
}

// The order matters: spawn() reads overrides_ for a read-only runner, so the fixed settings must
// be in place before the first git process below starts. The layout is checked before the
// configuration is listed, and a refusal ends the preparation there.
awaitable<void> GitRunner::prepare_read_only() {
    // No program of the repository's, no hook, no submodule, and no remote: a partial clone's
    // missing objects are not fetched (its upload-pack and ssh command are the repository's).
    overrides_ = {{"core.fsmonitor", "false"},
                  {"core.hooksPath", "/dev/null"},
                  {"submodule.recurse", "false"},
                  {"protocol.allow", "never"}};
    // Beside the above, for the listing and the layout check below.
    {
        // The order of these options fixes the order of the output lines, which outside_workspace
        // reads by position. Absolute paths are needed because it compares them with the
        // workspace's.
        std::vector<std::string> args = {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir",
                                         "--show-toplevel"};
        auto ran = co_await spawn(std::move(args), settings_.timeout, {}, kOutputCap,
                                  platform::process::Grouping::NewProcessGroup);
        // The exit status is not consulted: in a bare repository --show-toplevel fails after the
        // two directories were printed, and those are still worth checking. Outside any repository
        // there are fewer than two lines and no refusal results.
        if (ran.has_value()) refusal_ = outside_workspace(workspace_.empty() ? folder_ : workspace_, ran->stdout_text);
        if (refusal_) co_return;
    }
    std::vector<std::string> args = {"config", "-z", "--get-regexp", "^filter\\."};
    auto listed = co_await spawn(std::move(args), settings_.timeout, {}, kOutputCap,
                                 platform::process::Grouping::NewProcessGroup);
    // `git config` also exits with an error when no key matches, in which case the fixed overrides
    // are all that is needed.
    if (listed.has_value() && listed->status.success()) {
        // Passed whole through the environment: a name may hold "=", where `-c` would split.
        for (const auto& name : filter_names(listed->stdout_text)) {
            for (const char* variable : {"clean", "smudge", "process"})
                overrides_.emplace_back(fmt::format("filter.{}.{}", name, variable), "");
            // Git treats a required filter that has no command as an error, so blanking the
            // commands alone would make it fail on files that use the filter.
            overrides_.emplace_back(fmt::format("filter.{}.required", name), "false");
        }
    }
}

// The entry point for ordinary commands: nothing is started until prepare() has succeeded. A
// refusal is passed on as an Io error carrying its text, so callers handle it like a process that
// failed to start.
awaitable<mivo::Result<agent_sandbox::CommandOutput, agent_sandbox::ProcessError>> GitRunner::run(
    std::vector<std::string> args, std::chrono::nanoseconds timeout, std::vector<std::string> env, std::size_t cap,
    platform::process::Grouping grouping, std::filesystem::path cwd) {
    auto ready = co_await prepare();
    if (!ready) co_return mivo::fail(agent_sandbox::ProcessError{agent_sandbox::ProcessError::Kind::Io, ready.error(), 0});
    co_return co_await spawn(std::move(args), timeout, std::move(env), cap, grouping, std::move(cwd));
}

// Starts git without calling prepare(), which is why the preparation itself can use it. Everything
// a run needs is settled here: arguments, environment, folder, time limit and output cap.
awaitable<mivo::Result<agent_sandbox::CommandOutput, agent_sandbox::ProcessError>> GitRunner::spawn(
    std::vector<std::string> args, std::chrono::nanoseconds timeout, std::vector<std::string> env, std::size_t cap,
    platform::process::Grouping grouping, std::filesystem::path cwd) {
    platform::process::SpawnOptions command;
    command.argv.reserve(1 + args.size());
    command.argv.push_back(settings_.program);
    for (auto& arg : args) command.argv.push_back(std::move(arg));
    // No run writes the index of its own accord (a status refreshing it): the index's lock stays
    // free for a change made at the same time, which would otherwise fail at once.
    env.emplace_back("GIT_OPTIONAL_LOCKS=0");
    if (trust_ == GitTrust::ReadOnly) {
        // Read-only runs reach no remote.
        for (const char* entry : {"GIT_NO_LAZY_FETCH=1", "GIT_ALLOW_PROTOCOL="}) env.emplace_back(entry);
    }
    command.env = child_environment(settings_.env, env);
    if (trust_ == GitTrust::ReadOnly) {
        // Must follow the merge above: the numbering continues from a GIT_CONFIG_COUNT that may
        // come from the process, the settings or the caller. Computed earlier, it could overwrite
        // their pairs or be replaced itself.
        put_entries(command.env, config_environment(command.env, overrides_));
    }
    command.cwd = cwd.empty() ? folder_ : std::move(cwd);
    command.grouping = grouping;
    agent_sandbox::ProcessSupervisor supervisor;
    supervisor.timeout = timeout;
    supervisor.max_output = cap;
    co_return co_await supervisor.spawn_and_wait(std::move(command));
}

// Reduces a run to its stdout or one message for the user. A refusal also arrives as a run without
// a result, so refusal_ is looked at first; otherwise it would be reported with the text of
// kGitMissing.
awaitable<mivo::Result<std::string, std::string>> GitRunner::git(std::vector<std::string> args) {
    auto ran = co_await run(std::move(args), settings_.timeout);
    if (!ran.has_value()) co_return mivo::fail(refusal_ ? *refusal_ : std::string(kGitMissing));
    if (!ran->status.success()) co_return mivo::fail(first_error_line(ran->stderr_text));
    co_return std::move(ran->stdout_text);
}

// Reads alternating status and path fields: "M\0a.txt\0D\0b.txt\0" gives a.txt as changed and
// b.txt as deleted. This relies on --no-renames, since a rename record carries two paths and would
// shift every later pair.
std::vector<Change> parse_name_status(std::string_view text) {
    std::vector<Change> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t status_end = text.find('\0', pos);
        if (status_end == std::string_view::npos) break;
        const std::string_view status = text.substr(pos, status_end - pos);
        std::size_t path_end = text.find('\0', status_end + 1);
        if (path_end == std::string_view::npos) path_end = text.size();
        const std::string_view path = text.substr(status_end + 1, path_end - status_end - 1);
        pos = path_end + 1;
        if (status.empty() || path.empty()) continue;
        out.push_back({status.starts_with('D'), std::string(path)});
    }
    return out;
}

// For listings of files that exist, such as the untracked ones, so no entry is marked deleted.
std::vector<Change> parse_paths(std::string_view text) {
    std::vector<Change> out;
    for (auto& piece : git_internal::split_nul(text)) out.push_back({false, std::move(piece)});
    return out;
}

// Keeps one entry per path, the last one, at its last position. A file removed from the index but
// still on disk is listed as deleted by the diff and again as untracked; the later, untracked
// entry wins and its text is sent.
std::vector<Change> merge(std::vector<Change> list) {
    std::unordered_map<std::string_view, std::size_t> last;
    for (std::size_t i = 0; i < list.size(); ++i) last[list[i].path] = i;
    std::vector<Change> out;
    out.reserve(last.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Copied, not moved: the map's keys are views into the paths of `list`, and later lookups
        // still compare against them.
        if (last[list[i].path] == i) out.push_back(list[i]);
    }
    return out;
}

namespace {

// Works in stages: check the repository, choose the base, list the changes, then collect texts and
// build the JSON reply. With committedOnly the texts come from HEAD, otherwise from the files on
// disk.
awaitable<Reply> github_local_changes(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto base_arg, args.optional_text("base"));
    MIVO_CO_TRY(auto committed_only_arg, args.optional_boolean("committedOnly"));
    const bool committed_only = committed_only_arg.value_or(false);
    auto info = app.host->workspace().info();
    if (!info) co_return mivo::fail(reject(IpcError::from(info.error())));
    GitRunner runner(app.git, info->path, info->is_trusted ? GitTrust::Trusted : GitTrust::ReadOnly);
    // run() would prepare anyway; doing it here reports a refusal in its own words instead of
    // behind "This folder is not a git repository".
    auto ready = co_await runner.prepare();
    if (!ready) co_return mivo::fail(reject(IpcError::internal(ready.error())));

    auto is_repo = co_await runner.call("rev-parse", "--git-dir");
    if (!is_repo) {
        co_return mivo::fail(reject(IpcError::internal(fmt::format("This folder is not a git repository: {}", is_repo.error()))));
    }
    std::string diff_base = "HEAD";
    std::string label = "HEAD";
    const std::string base = base_arg ? git_internal::trim(*base_arg) : std::string();
    if (!base.empty()) {
        auto valid = github_clone::validate_branch(base);
        if (!valid) co_return mivo::fail(reject(IpcError::internal(valid.error())));
        // Comparing with the merge base, not the tip of origin/base, leaves out commits that
        // others added there after this branch split off. If none is found, the comparison stays
        // with HEAD, and "comparedTo" tells the caller so. With committedOnly that compares HEAD
        // with itself and lists nothing.
        auto merge_base = co_await runner.call("merge-base", "HEAD", "origin/" + base);
        if (merge_base) {
            std::string id = git_internal::trim(*merge_base);
            if (!id.empty()) {
                diff_base = std::move(id);
                label = "origin/" + base;
            }
        }
    }
    // --relative: paths against the workspace folder, also when it lies below the work tree's top.
    std::vector<std::string> diff_args = {"diff", "--name-status", "-z", "--no-renames", "--relative", diff_base};
    // With a second revision git compares two commits; without it, the base is compared with the
    // working tree, including changes not yet committed.
    if (committed_only) diff_args.emplace_back("HEAD");
    auto diff = co_await runner.git(std::move(diff_args));
    if (!diff) co_return mivo::fail(reject(IpcError::internal(diff.error())));
    std::vector<Change> changes = parse_name_status(*diff);
    if (!committed_only) {
        // A diff does not report untracked files, so they are listed separately. They are appended
        // after the diff's entries because merge() lets the later one win.
        auto others = co_await runner.call("ls-files", "--others", "--exclude-standard", "-z");
        if (!others) co_return mivo::fail(reject(IpcError::internal(others.error())));
        for (auto& change : parse_paths(*others)) changes.push_back(std::move(change));
    }
    changes = merge(std::move(changes));
    // Counted after merging, so a path listed twice counts once, and before any text is read.
    if (changes.size() > kMaxChanges) {
        co_return mivo::fail(reject(IpcError::internal(fmt::format(
            "{} files changed. At most {} can be sent at once; commit part of them first.", changes.size(), kMaxChanges))));
    }

    // Committed texts: several `show`s at once, each answer in its entry's slot.
    std::vector<std::optional<mivo::Result<std::string, std::string>>> shown(changes.size());
    if (committed_only) {
        std::vector<std::size_t> wanted;
        for (std::size_t i = 0; i < changes.size(); ++i) {
            if (!changes[i].deleted) wanted.push_back(i);
        }
        // `k` counts through `wanted`, while `i` is the position in `changes` and `shown`. The
        // references it captures stay valid because this coroutine awaits all the work before
        // going on.
        auto show_one = [&](std::size_t k) -> awaitable<void> {
            const std::size_t i = wanted[k];
            // The "./" makes git resolve the path from the runner's folder, matching the paths
            // that --relative produced; without it they would be looked up from the repository's
            // top. --no-textconv yields the stored content, not a converted view.
            shown[i] = co_await runner.call("show", "--no-textconv", "HEAD:./" + changes[i].path);
        };
        co_await git_internal::for_each_parallel(wanted.size(), app.git.parallel_children, show_one);
    }

    nlohmann::ordered_json additions = nlohmann::ordered_json::array();
    nlohmann::ordered_json deletions = nlohmann::ordered_json::array();
    nlohmann::ordered_json skipped = nlohmann::ordered_json::array();
    auto skip = [&skipped](const std::string& path, std::string_view why) {
        skipped.push_back({{"path", path}, {"reason", why}});
    };
    auto add = [&additions](const std::string& path, std::string contents) {
        additions.push_back({{"path", path}, {"contents", std::move(contents)}});
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const Change& change = changes[i];
        if (change.deleted) {
            deletions.push_back(change.path);
        } else if (committed_only) {
            // The slot can be dereferenced here because `wanted` held every entry that is not
            // deleted.
            auto& text = *shown[i];
            if (!text) {
                skip(change.path, kNotText);
            } else if (text->size() > kMaxCommittedText || text->find('\0') != std::string::npos) {
                skip(change.path, kTooLarge);
            } else {
                add(change.path, std::move(*text));
            }
        } else {
            auto file = app.host->workspace().read_file(change.path);
            if (!file) {
                skip(change.path, kNotText);
            } else if (file->truncated) {
                // A cut-off text is reported as skipped, as its contents would otherwise pass for
                // the whole file.
                skip(change.path, kTooLarge);
            } else {
                add(change.path, std::move(file->content));
            }
        }
    }
    nlohmann::ordered_json out;
    out["additions"] = std::move(additions);
    out["deletions"] = std::move(deletions);
    out["skipped"] = std::move(skipped);
    out["comparedTo"] = label;
    // Paths and texts may hold bytes that are not valid UTF-8. With the default handler dump()
    // would throw on them; `replace` writes the replacement character instead.
    co_return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void add_local_changes_command(Dispatcher& d) { d.add("github_local_changes", github_local_changes); }

}  // namespace desktop::github_changes
