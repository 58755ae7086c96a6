#pragma once
// Source control through the git program (never a library): the runner and its settings, the
// checks every command shares, and the parsers of git's machine-readable output. The command
// bodies live in git_repo.cpp (status, staging, commit, discovery, diffs, branches, remotes),
// github_changes.cpp (the runner, local changes) and github_clone.cpp.
//
// In a workspace that is not trusted, git only reads, and it runs nothing the repository
// names: no fsmonitor, no hooks, no clean/smudge filters, no external diff or textconv, no
// submodules. What changes the repository (stage, discard, commit, checkout, fetch, pull,
// push) is refused there.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_sandbox/process_supervisor.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/git_settings.hpp"
#include "desktop/ipc_error.hpp"
#include "mivo/result.hpp"

namespace desktop {

void add_git_commands(Dispatcher& dispatcher);

namespace github_changes {

inline constexpr std::string_view kGitMissing =
    "Git is not installed (or is not on the PATH). Install Git, then try again.";
inline constexpr std::size_t kOutputCap = 4 * 1024 * 1024;

enum class GitTrust { Trusted, ReadOnly };

// One command's way to git in one folder. ReadOnly adds the settings that keep the
// repository's own programs from running and git from reaching any remote (computed on first
// use: they name the configured filters), and refuses a repository whose work tree or git
// folder lies outside the workspace unless the workspace lies inside that repository.
// Lives on the command's task; not shared.
class GitRunner {
public:
    // `workspace`: the project's root, which the repository must keep to (empty: `folder`).
    GitRunner(const GitSettings& settings, std::filesystem::path folder, GitTrust trust,
              std::filesystem::path workspace = {})
        : settings_(settings), folder_(std::move(folder)), workspace_(std::move(workspace)), trust_(trust) {}

    const std::filesystem::path& folder() const { return folder_; }
    GitTrust trust() const { return trust_; }
    const GitSettings& settings() const { return settings_; }

    // Ready to run: the read-only settings made and the repository's layout checked; fails
    // with the refusal for a repository outside the workspace (then every run fails with it).
    boost::asio::awaitable<mivo::Result<void, std::string>> prepare();

    // git's standard output on exit 0; else the first line of its standard error ("git
    // failed." when empty); the refusal of prepare(); any other supervisor failure is kGitMissing.
    boost::asio::awaitable<mivo::Result<std::string, std::string>> git(std::vector<std::string> args);
    // The same with the arguments listed (no braced list inside a co_await expression).
    template <class... A>
    boost::asio::awaitable<mivo::Result<std::string, std::string>> call(A&&... args) {
        return git(std::vector<std::string>{std::string(std::forward<A>(args))...});
    }

    // The child as run: program, `args`, the inherited environment with the settings', `env`
    // and the read-only settings added, in this folder (or `cwd`).
    boost::asio::awaitable<mivo::Result<agent_sandbox::CommandOutput, agent_sandbox::ProcessError>> run(
        std::vector<std::string> args, std::chrono::nanoseconds timeout, std::vector<std::string> env = {},
        std::size_t cap = kOutputCap, platform::process::Grouping grouping = platform::process::Grouping::NewProcessGroup,
        std::filesystem::path cwd = {});

private:
    boost::asio::awaitable<void> prepare_read_only();
    boost::asio::awaitable<mivo::Result<agent_sandbox::CommandOutput, agent_sandbox::ProcessError>> spawn(
        std::vector<std::string> args, std::chrono::nanoseconds timeout, std::vector<std::string> env, std::size_t cap,
        platform::process::Grouping grouping, std::filesystem::path cwd = {});

    const GitSettings& settings_;
    std::filesystem::path folder_;
    std::filesystem::path workspace_;
    GitTrust trust_;
    bool prepared_ = false;
    std::vector<std::pair<std::string, std::string>> overrides_;
    std::optional<std::string> refusal_;
};

// The environment of a git child: ours (less our secrets), then `added` entries replacing
// earlier ones of the same name.
std::vector<std::string> child_environment(const std::vector<std::string>& settings_env,
                                           const std::vector<std::string>& added);
// GIT_CONFIG_COUNT/KEY_n/VALUE_n entries that add `settings` (key and value each taken whole)
// after those `env` already holds.
std::vector<std::string> config_environment(const std::vector<std::string>& env,
                                            const std::vector<std::pair<std::string, std::string>>& settings);
// The refusal of a repository whose git folder, common folder or work tree (`rev-parse
// --path-format=absolute --git-dir --git-common-dir --show-toplevel` lines) lies outside
// `workspace`, unless the workspace lies inside that work tree and they inside it too.
std::optional<std::string> outside_workspace(const std::filesystem::path& workspace, std::string_view rev_parse);
// A configured filter's names from `git config -z --get-regexp ^filter\.` output.
std::vector<std::string> filter_names(std::string_view config_z);
// The message of a failed run: the first line of standard error (with the files it introduces,
// when it ends in ":"), or "git failed.".
std::string first_error_line(std::string_view stderr_text);

struct Change {
    bool deleted = false;
    std::string path;
    friend bool operator==(const Change&, const Change&) = default;
};
std::vector<Change> parse_name_status(std::string_view text);
std::vector<Change> parse_paths(std::string_view text);
// The last entry of each path, in list order.
std::vector<Change> merge(std::vector<Change> list);

}  // namespace github_changes

namespace git_repo {

inline constexpr std::string_view kUntrustedChange =
    "This project is not trusted yet, so files in it can only be read.";
// A commit refused because the staging area holds nothing new (git says so only on its output).
inline constexpr std::string_view kNothingStaged =
    "Nothing is staged, so there is nothing to commit. Stage the changes the commit should hold first.";

// The first bad path as Internal "Not a path inside the project: {}".
mivo::Result<void, IpcError> check_paths(const std::vector<std::string>& paths);

struct GitEntry {
    std::string path;
    std::string index;
    std::string worktree;
};
struct GitStatus {
    std::optional<std::string> branch;
    std::optional<std::string> upstream;
    std::uint32_t ahead = 0;
    std::uint32_t behind = 0;
    std::vector<GitEntry> entries;
};
GitStatus parse_status(std::string_view output);
std::string to_json(const GitStatus& status);

struct GitFileDiff {
    std::string path;
    std::string diff;
    std::uint32_t plus = 0;
    std::uint32_t minus = 0;
};
// One record per "diff --git " header; text kept up to `cap` (plus the line that crosses it);
// lines counted only inside hunks, so the counts stay exact past the cut.
std::vector<GitFileDiff> split_diff_capped(std::string_view text, std::size_t cap);
// The path of a header line's b-side: quoted paths unquoted, else the text after the last " b/".
std::string header_path(std::string_view after_prefix);

struct CommitAuthor {
    std::string name;
    std::string email;
};
// The commit's arguments, or "Enter a name to commit as." / "Enter a valid email to commit as.".
mivo::Result<std::vector<std::string>, std::string> commit_args(bool name_configured, bool email_configured,
                                                                const std::optional<CommitAuthor>& author,
                                                                const std::string& message);
std::string explain_commit_failure(const std::string& message);
// The message of a failed network run: the first "fatal: " line of standard error, less its
// "fatal: " prefixes, else the last non-blank line; "git failed." without one.
std::string remote_message(std::string_view stderr_text);
// "This repository has no remote to fetch from: nothing was fetched. Add one first (...)." for
// "fetch" (and "pull", "push").
std::string no_remote_text(std::string_view verb);
// A folder git does not take for a repository, said once: git's "not a git repository" words
// are not repeated; other words of git (it is missing, say) follow the sentence.
std::string not_a_repo_text(std::string_view git_said);

// Repositories below `root` (not the root), breadth first, at most 20, down to 4 levels.
std::vector<std::string> find_repos(const std::filesystem::path& root);

}  // namespace git_repo

namespace github_clone {

// "That branch name is not valid." when refused.
mivo::Result<void, std::string> validate_branch(std::string_view name);
mivo::Result<void, std::string> validate_clone_url(std::string_view url, std::string_view host);
std::string auth_header(std::string_view token);
std::string folder_name(std::string_view repo);
// The token and its header's Base64 masked as "***"; lines holding a cut-off piece of either
// (the supervisor's marker can split one) are dropped.
std::string scrub(std::string_view message, std::string_view token);
std::string reason(std::string_view stderr_text, std::string_view stdout_text);
mivo::Result<std::filesystem::path, std::string> pick_destination(const std::filesystem::path& parent,
                                                                  std::string_view repo);

}  // namespace github_clone

}  // namespace desktop
