// The git runner every source-control command uses, and "github_local_changes": the files
// of the workspace's repository that differ from a base, each with its whole text.
#include <fmt/format.h>

#include "desktop/app_state.hpp"
#include "desktop/git.hpp"
#include "git_internal.hpp"
#include "platform/process/process.hpp"

namespace desktop::github_changes {

using boost::asio::awaitable;

namespace {

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

constexpr std::size_t kMaxChanges = 300;
constexpr std::size_t kMaxCommittedText = 1024 * 1024;
constexpr std::string_view kNotText = "not a text file";
constexpr std::string_view kTooLarge = "too large to send";

}  // namespace

std::vector<std::string> child_environment(const std::vector<std::string>& settings_env,
                                           const std::vector<std::string>& added) {
    std::vector<std::string> env = platform::process::current_environment();
    auto put = [&env](const std::string& entry) {
        const auto name = env_name(entry);
        std::erase_if(env, [name](const std::string& e) { return env_name(e) == name; });
        env.push_back(entry);
    };
    for (const auto& entry : settings_env) put(entry);
    for (const auto& entry : added) put(entry);
    return env;
}

std::vector<std::string> filter_names(std::string_view config_z) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos < config_z.size()) {
        std::size_t end = config_z.find('\0', pos);
        if (end == std::string_view::npos) end = config_z.size();
        std::string_view record = config_z.substr(pos, end - pos);
        pos = end + 1;
        // "filter.<name>.<variable>\n<value>"; a name may hold dots itself.
        std::string_view key = record.substr(0, record.find('\n'));
        if (!key.starts_with("filter.")) continue;
        key.remove_prefix(7);
        const auto dot = key.rfind('.');
        if (dot == std::string_view::npos || dot == 0) continue;
        std::string name(key.substr(0, dot));
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

std::string first_error_line(std::string_view stderr_text) {
    if (stderr_text.empty()) return "git failed.";
    std::string_view line = stderr_text.substr(0, stderr_text.find('\n'));
    if (line.ends_with('\r') && line.size() < stderr_text.size()) line.remove_suffix(1);
    return std::string(line);
}

awaitable<void> GitRunner::ensure_prefix() {
    if (prefix_) co_return;
    std::vector<std::string> prefix;
    if (trust_ == GitTrust::ReadOnly) {
        prefix = {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-c", "submodule.recurse=false"};
        prefix_ = prefix;  // the listing below runs with these already
        std::vector<std::string> args = {"config", "-z", "--get-regexp", "^filter\\."};
        auto listed = co_await run(std::move(args), settings_.timeout);
        if (listed.has_value() && listed->status.success()) {
            for (const auto& name : filter_names(listed->stdout_text)) {
                for (const char* variable : {"clean", "smudge", "process"}) {
                    prefix.push_back("-c");
                    prefix.push_back(fmt::format("filter.{}.{}=", name, variable));
                }
                prefix.push_back("-c");
                prefix.push_back(fmt::format("filter.{}.required=false", name));
            }
        }
    }
    prefix_ = std::move(prefix);
}

awaitable<mivo::Result<agent_sandbox::CommandOutput, agent_sandbox::ProcessError>> GitRunner::run(
    std::vector<std::string> args, std::chrono::nanoseconds timeout, std::vector<std::string> env, std::size_t cap,
    platform::process::Grouping grouping) {
    co_await ensure_prefix();
    platform::process::SpawnOptions command;
    command.argv.reserve(1 + prefix_->size() + args.size());
    command.argv.push_back(settings_.program);
    command.argv.insert(command.argv.end(), prefix_->begin(), prefix_->end());
    for (auto& arg : args) command.argv.push_back(std::move(arg));
    command.env = child_environment(settings_.env, env);
    command.cwd = folder_;
    command.grouping = grouping;
    agent_sandbox::ProcessSupervisor supervisor;
    supervisor.timeout = timeout;
    supervisor.max_output = cap;
    co_return co_await supervisor.spawn_and_wait(std::move(command));
}

awaitable<mivo::Result<std::string, std::string>> GitRunner::git(std::vector<std::string> args) {
    auto ran = co_await run(std::move(args), settings_.timeout);
    if (!ran.has_value()) co_return mivo::fail(std::string(kGitMissing));
    if (!ran->status.success()) co_return mivo::fail(first_error_line(ran->stderr_text));
    co_return std::move(ran->stdout_text);
}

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

std::vector<Change> parse_paths(std::string_view text) {
    std::vector<Change> out;
    for (auto& piece : git_internal::split_nul(text)) out.push_back({false, std::move(piece)});
    return out;
}

std::vector<Change> merge(std::vector<Change> list) {
    std::unordered_map<std::string_view, std::size_t> last;
    for (std::size_t i = 0; i < list.size(); ++i) last[list[i].path] = i;
    std::vector<Change> out;
    out.reserve(last.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (last[list[i].path] == i) out.push_back(list[i]);
    }
    return out;
}

namespace {

awaitable<Reply> github_local_changes(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto base_arg, args.optional_text("base"));
    MIVO_CO_TRY(auto committed_only_arg, args.optional_boolean("committedOnly"));
    const bool committed_only = committed_only_arg.value_or(false);
    auto info = app.host->workspace().info();
    if (!info) co_return mivo::fail(reject(IpcError::from(info.error())));
    GitRunner runner(app.git, info->path, info->is_trusted ? GitTrust::Trusted : GitTrust::ReadOnly);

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
    if (committed_only) diff_args.emplace_back("HEAD");
    auto diff = co_await runner.git(std::move(diff_args));
    if (!diff) co_return mivo::fail(reject(IpcError::internal(diff.error())));
    std::vector<Change> changes = parse_name_status(*diff);
    if (!committed_only) {
        auto others = co_await runner.call("ls-files", "--others", "--exclude-standard", "-z");
        if (!others) co_return mivo::fail(reject(IpcError::internal(others.error())));
        for (auto& change : parse_paths(*others)) changes.push_back(std::move(change));
    }
    changes = merge(std::move(changes));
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
        auto show_one = [&](std::size_t k) -> awaitable<void> {
            const std::size_t i = wanted[k];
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
    co_return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void add_local_changes_command(Dispatcher& d) { d.add("github_local_changes", github_local_changes); }

}  // namespace desktop::github_changes
