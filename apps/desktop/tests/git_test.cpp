// The source-control commands against real git repositories (isolated HOME and git config),
// bare origins and a loopback HTTPS git server; the parsers and checks on tables of cases.
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "desktop/git.hpp"
#include "harness.hpp"
#include "mivo_testing/git_http_server.hpp"
#include "mivo_testing/git_repo.hpp"

namespace desktop_test {
namespace {

namespace fs = std::filesystem;
using desktop::github_changes::kGitMissing;
using mivo_testing::GitRepo;
using nlohmann::json;

// A host whose workspace is `root`, its git children under `home`'s isolated set-up.
struct GitHost {
    // The isolated git environment is set before the workspace is opened, so that no git child
    // started for it can see the developer's own configuration. Trust is written in both cases, so
    // an untrusted host is explicitly untrusted.
    GitHost(const mivo_testing::GitHome& home, const fs::path& root, bool trusted = true) {
        h.app->git.env = home.env();
        EXPECT_TRUE(h.app->host->workspace().open(root).has_value());
        h.app->host->trust()->set_trust(root, trusted);
    }
    Answer call(std::string command, json args = json::object()) { return h.call(std::move(command), std::move(args)); }
    Harness h;
};

// The temporary stream is closed at the end of its statement, before the permissions change. That
// matters because Linux refuses to execute a file that is still open for writing.
void write_script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
}

// Git ends its output with a newline, which would spoil an object id used as part of a path. Only
// line ends are cut, so other trailing blanks stay.
std::string trim_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// An answer may be null or a plain string, and json's value() throws on anything but an object;
// such answers are dumped as text instead.
std::string message_of(const Answer& a) { return a.value.is_object() ? a.value.value("message", "") : a.value.dump(); }

TEST(GitChecks, PathsBranchesAndCloneAddresses) {
    struct PathCase {
        std::string path;
        bool ok;
    };
    // ".." counts only as a whole part between slashes: "a/.." is refused while "a/..b" is an
    // ordinary name. Backslashes do not separate parts here, so "a\..\b" is one odd file name. The
    // case with a NUL needs its length spelled out, or the string would end after "a".
    const PathCase paths[] = {{"", false},     {"/etc/passwd", false}, {"..", false},   {"a/../b", false},
                              {"a/..", false}, {std::string("a\0b", 3), false}, {"a/..b", true}, {"./a", true},
                              {"a//b", true},  {"-rf", true},          {"a\\..\\b", true}};
    for (const auto& c : paths) {
        SCOPED_TRACE(c.path);
        // The good path in front shows that the check goes on past the first entry, and the
        // message must name the bad one.
        auto checked = desktop::git_repo::check_paths({"fine", c.path});
        EXPECT_EQ(checked.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(checked.error().message, "Not a path inside the project: " + c.path);
        }
    }
    // Two hundred characters is the longest name accepted, and 201 is refused. A leading "-"
    // matters most, because git would read such a name as an option.
    const std::pair<std::string, bool> branches[] = {
        {"", false},          {std::string(201, 'a'), false}, {std::string(200, 'a'), true}, {"-x", false},
        {"/x", false},        {"a..b", false},                {"a b", false},                {"caf\u00e9", false},
        {"feature/x_1.2-y", true}, {"a/", true}};
    for (const auto& [name, ok] : branches) {
        SCOPED_TRACE(name);
        auto valid = desktop::github_clone::validate_branch(name);
        EXPECT_EQ(valid.has_value(), ok);
        if (!ok) {
            EXPECT_EQ(valid.error(), "That branch name is not valid.");
        }
    }
    // Repository names may have 100 characters: the address with exactly these passes, and the one
    // with a further "r" makes 101 and fails.
    const std::string hundred(100, 'r');
    // The whole address has to match, from a lower-case https scheme to the closing ".git". A
    // query, a trailing slash, another host or a third path part is therefore enough to refuse it.
    const std::pair<std::string, bool> urls[] = {
        {"https://github.com/o/r.git", true},        {"https://github.com/o/" + hundred + ".git", true},
        {"https://github.com/o/" + hundred + "r.git", false}, {"https://github.com/o/r.git/", false},
        {"https://github.com/o/r.git?x=1", false},   {"https://example.com/o/r.git", false},
        {"http://github.com/o/r.git", false},        {"HTTPS://github.com/o/r.git", false},
        {"https://github.com/o/r", false},           {"https://github.com/o/r/x.git", false},
        {"https://github.com/o/.r.git", false},      {"https://github.com/o_x/r.git", false},
        {"https://github.com/.git", false}};
    for (const auto& [url, ok] : urls) {
        SCOPED_TRACE(url);
        // The permitted host is a parameter, which is how the clone test further down can use its
        // loopback server.
        auto valid = desktop::github_clone::validate_clone_url(url, "github.com");
        EXPECT_EQ(valid.has_value(), ok);
        if (!ok) {
            EXPECT_EQ(valid.error(), "The clone address must be a github.com repository.");
        }
    }
    // Characters that do not belong in a folder name become "-", and a name with nothing usable
    // left becomes "repository". The accented letter takes two bytes in UTF-8 but yields a single
    // "-".
    for (const auto& [repo, name] : std::vector<std::pair<std::string, std::string>>{
             {"my repo", "my-repo"}, {"...", "repository"}, {"a/b", "a-b"}, {"caf\u00e9", "caf-"}}) {
        EXPECT_EQ(desktop::github_clone::folder_name(repo), name);
    }
}

TEST(GitParsers, StatusHeadersAndEntries) {
    using desktop::git_repo::parse_status;
    struct Case {
        std::string out;
        std::optional<std::string> branch, upstream;
        std::uint32_t ahead, behind;
    };
    // "[gone]" keeps the upstream's name with both counts at 0. The last row has 4294967296
    // commits ahead, one more than a 32-bit count can hold, and is also expected to give 0.
    const Case cases[] = {
        {"## No commits yet on main", "main", std::nullopt, 0, 0},
        {"## HEAD (no branch)", "HEAD", std::nullopt, 0, 0},
        {"## main...origin/main [ahead 2, behind 1]", "main", "origin/main", 2, 1},
        {"## main...origin/main [gone]", "main", "origin/main", 0, 0},
        {"## main", "main", std::nullopt, 0, 0},
        {"## main...o/main [ahead 4294967296]", "main", "o/main", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        // Records end in NUL, as with git's -z output. The NUL is added as a one-character string
        // because appending the literal "\0" would add nothing.
        auto s = parse_status(c.out + std::string(1, '\0'));
        EXPECT_EQ(s.branch, c.branch);
        EXPECT_EQ(s.upstream, c.upstream);
        EXPECT_EQ(s.ahead, c.ahead);
        EXPECT_EQ(s.behind, c.behind);
    }
    // The length is needed because of the NULs inside: 16 bytes for the first record, 9 for the
    // second, 11 for the ignored one and 1 for the lone "X". The ignored record and the one too
    // short to hold a status give no entry, which leaves two.
    auto s = parse_status(std::string("?? new file.txt\0 M caf\u00e9\0!! ignored\0X\0", 37));
    ASSERT_EQ(s.entries.size(), 2u);
    EXPECT_EQ(s.entries[0].path, "new file.txt");
    EXPECT_EQ(s.entries[0].index, "?");
    // The first status column is the index and the second the work tree, so " M" means changed on
    // disk but not staged. The blank is kept as a value and not trimmed away.
    EXPECT_EQ(s.entries[1].index, " ");
    EXPECT_EQ(s.entries[1].worktree, "M");
    EXPECT_EQ(s.entries[1].path, "caf\u00e9");
}

TEST(GitParsers, DiffsCountInsideHunksAndKeepTheirPaths) {
    using desktop::git_repo::split_diff_capped;
    // The first hunk is full of traps: "---gone" is the removal of a line "--gone", and "+++new"
    // the addition of "++new". They look just like the file headers above the hunk, so the counter
    // has to know whether it is inside one. The warning before the first header belongs to no
    // record.
    const std::string text =
        "warning: dropped\n"
        "diff --git a/x b/y b/x b/y\n--- a/x b/y\n+++ b/x b/y\n@@ -1,3 +1,3 @@\n ctx\n---gone\n+++new\n-old\n+new\n"
        "diff --git \"a/caf\\303\\251\" \"b/caf\\303\\251\"\n--- a/f\n+++ b/f\n@@ -0,0 +1 @@\n+x\n";
    auto records = split_diff_capped(text, 1 << 20);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].path, "y");
    EXPECT_EQ(records[0].plus, 2u);  // "++new" added and "new"
    // The removed lines are "--gone" and "old"; the "---" header above the hunk does not count.
    EXPECT_EQ(records[0].minus, 2u);
    EXPECT_TRUE(records[0].diff.starts_with("diff --git a/x"));
    // Git quotes such names and writes bytes outside ASCII in octal: \303\251 are the two UTF-8
    // bytes of the accented letter, and the parser must turn them back.
    EXPECT_EQ(records[1].path, "caf\u00e9");
    EXPECT_EQ(records[1].plus, 1u);

    // Cut past the cap at a line's end; the counts still see every line.
    std::string big = "diff --git a/f b/f\n@@ -0,0 +1,3000 @@\n";
    // Each line has 101 bytes: the "+", 99 letters and the newline. With 38 bytes of headers, ten
    // lines reach 1048, the first line end past the cap of 1000 and well inside the range expected
    // below.
    for (int i = 0; i < 3000; ++i) big += "+" + std::string(99, 'x') + "\n";
    auto cut = split_diff_capped(big, 1000);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].plus, 3000u);
    EXPECT_GT(cut[0].diff.size(), 1000u);
    EXPECT_LT(cut[0].diff.size(), 1200u);
    EXPECT_TRUE(cut[0].diff.ends_with("\n"));
}

TEST(GitParsers, MessagesOfFailedRuns) {
    using desktop::github_changes::first_error_line;
    // The first line is kept with its "fatal:" prefix, unlike in remote_message below, which
    // removes it.
    EXPECT_EQ(first_error_line("fatal: bad revision x\nhint: one\n"), "fatal: bad revision x");
    EXPECT_EQ(first_error_line("boom\r\nmore"), "boom");
    EXPECT_EQ(first_error_line(""), "git failed.");
    EXPECT_EQ(first_error_line("\nlater"), "");
    // A line that introduces files names them.
    EXPECT_EQ(first_error_line("error: Your local changes to the following files would be overwritten by checkout:\n"
                               "\ta.txt\n\tsub/b.txt\nPlease commit your changes or stash them before you switch branches.\n"
                               "Aborting\n"),
              "error: Your local changes to the following files would be overwritten by checkout: a.txt, sub/b.txt");
    // With no indented names beneath it, a line ending in a colon is left as it is.
    EXPECT_EQ(first_error_line("error: nothing follows:\n"), "error: nothing follows:");
    using desktop::git_repo::remote_message;
    EXPECT_EQ(remote_message("fatal: fatal: gone\n"), "gone");
    // A fatal line wins over any hints, even later ones. Only when there is none, as in the next
    // case, does the last line with text become the message.
    EXPECT_EQ(remote_message("fatal: refused\nhint: a\nhint: last advice\n  \n"), "refused");
    EXPECT_EQ(remote_message("hint: a\nhint: last advice\n  \n"), "hint: last advice");
    // Git prints two fatal lines for a missing remote. The first names the cause, so it is the one
    // to show.
    EXPECT_EQ(remote_message("fatal: 'origin' does not appear to be a git repository\nfatal: Could not read from remote "
                             "repository.\n\nPlease make sure you have the correct access rights\nand the repository exists.\n"),
              "'origin' does not appear to be a git repository");
    EXPECT_EQ(remote_message(""), "git failed.");
    using desktop::github_clone::reason;
    // Lines are trimmed, blank ones dropped and the last three kept: of a, b, c and d, the first
    // falls away.
    EXPECT_EQ(reason("a\n  b \nc\n\nd\n", "x"), "b\nc\nd");
    EXPECT_EQ(reason(" \n", ""), "git could not clone the repository.");
    EXPECT_EQ(desktop::git_repo::explain_commit_failure("Author identity unknown\n"),
              "Git does not know who you are on this computer. Set your name and email, then commit again.");

    // The token, its header's Base64, and halves of either beside the supervisor's cut.
    using desktop::github_clone::scrub;
    const std::string token = "ghp_SECRET123";
    // "Authorization: Basic " is 21 characters long, so what remains is the encoded credential
    // alone. It has to be hidden as well, since anyone can decode Base64 back into the token.
    const std::string b64 = desktop::github_clone::auth_header(token).substr(21);
    EXPECT_EQ(scrub("remote: " + token + " and " + b64, token), "remote: *** and ***");
    // The omission marker splits the token into "ghp_SEC" and "RET123". Neither half equals the
    // token, so a plain search and replace would leave both in the text; scrub has to look at what
    // stands on either side of the marker.
    const std::string cut = "kept line\nhead ghp_SEC\n[\u2026 10 bytes omitted from the middle of the output \u2026]\n"
                            "RET123 tail\nlast";
    const std::string scrubbed = scrub(cut, token);
    EXPECT_EQ(scrubbed.find("SEC"), std::string::npos) << scrubbed;
    EXPECT_EQ(scrubbed.find("RET123"), std::string::npos) << scrubbed;
    // Lines away from the cut must survive, so that hiding the token does not cost the user the
    // whole message.
    EXPECT_NE(scrubbed.find("kept line"), std::string::npos);
    EXPECT_NE(scrubbed.find("last"), std::string::npos);
}

TEST(GitCommitArgs, AuthorOnlyWhereGitHasNone) {
    using desktop::git_repo::commit_args;
    desktop::git_repo::CommitAuthor ann{"  Ann  ", "ann@example.org"};
    // The two flags say whether git already has a name and an email. Both are missing here, so
    // both come from the author, with the blanks around the name trimmed. The -c settings have to
    // stand before "commit", because they are options of git itself and not of the subcommand.
    auto both = commit_args(false, false, ann, "m");
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(*both, (std::vector<std::string>{"-c", "user.name=Ann", "-c", "user.email=ann@example.org", "commit", "-q",
                                               "-m", "m"}));
    // With a name and an email already configured, the author is neither used nor checked. Only
    // commit, -q, -m and the message remain, which makes the four arguments.
    auto ignored = commit_args(true, true, desktop::git_repo::CommitAuthor{"<bad>", "bad"}, "m");
    ASSERT_TRUE(ignored.has_value());
    EXPECT_EQ(ignored->size(), 4u);
    // Too long by one character, an angle bracket, and a control character. Git writes an author
    // as a name followed by an address in angle brackets, so a bracket inside the name would blur
    // where the address begins.
    for (const auto& name : {std::string(101, 'a'), std::string("a<b"), std::string("a\tb")}) {
        EXPECT_EQ(commit_args(false, true, desktop::git_repo::CommitAuthor{name, "x@y"}, "m").error(),
                  "Enter a name to commit as.");
    }
    for (const auto& email : {std::string("nope"), std::string("a b@c"), std::string(255, 'a') + "@", std::string("a@b>")}) {
        EXPECT_EQ(commit_args(true, false, desktop::git_repo::CommitAuthor{"Ann", email}, "m").error(),
                  "Enter a valid email to commit as.");
    }
}

// Each test gets its own git home and temporary folder, so repositories, settings and leftovers of
// one test cannot affect another.
class GitCommands : public ::testing::Test {
protected:
    mivo_testing::GitHome home;
    mivo_testing::TempDir dir{"mivo-git"};
};

TEST_F(GitCommands, StatusStageDiscardAndCommitInAFolderBelowTheTop) {
    GitRepo repo(home, dir / "repo");
    repo.write("a.txt", "top\n").write("sub/a.txt", "one\n").write("sub/keep.txt", "k\n").commit("first");
    // Both the top folder and sub hold an edited a.txt, and sub also holds a file whose name is a
    // lone star. The first shows which folder a path is relative to, the second whether a path is
    // taken literally.
    repo.write("a.txt", "top edited\n").write("sub/a.txt", "one edited\n").write("sub/*", "star\n").write("sub/b.txt", "b\n");
    // The workspace is a folder inside the repository, not its top, so git's paths and the
    // workspace's paths differ by "sub/".
    GitHost host(home, dir / "repo" / "sub");

    auto status = host.call("git_status");
    ASSERT_TRUE(status.ok) << status.value;
    EXPECT_EQ(status.value["branch"], "main");
    std::set<std::string> paths;
    for (const auto& e : status.value["entries"]) paths.insert(e["path"].get<std::string>());
    EXPECT_EQ(paths, (std::set<std::string>{"*", "a.txt", "b.txt"}));

    // "*" is the file of that name; the other untracked file stays.
    ASSERT_TRUE(host.call("git_discard", {{"paths", {"*", "a.txt"}}}).ok);
    // Read as a pattern, "*" would also have deleted b.txt. Discarding removes an untracked file
    // and restores a tracked one to its committed text.
    EXPECT_FALSE(fs::exists(dir / "repo/sub/*"));
    EXPECT_TRUE(fs::exists(dir / "repo/sub/b.txt"));
    EXPECT_EQ(repo.read("sub/a.txt"), "one\n");
    // The a.txt at the top has the same name as the discarded one but lies above the workspace, so
    // its edit must survive.
    EXPECT_EQ(repo.read("a.txt"), "top edited\n");

    // Changed and untracked files, none staged: said as such, not as git's bare failure.
    EXPECT_EQ(host.call("git_commit", {{"message", "m"}}).value["message"], desktop::git_repo::kNothingStaged);
    ASSERT_TRUE(host.call("git_stage", {{"paths", {"b.txt"}}}).ok);
    auto staged = host.call("git_staged_diff");
    ASSERT_TRUE(staged.ok);
    ASSERT_EQ(staged.value.size(), 1u);
    EXPECT_EQ(staged.value[0]["path"], "b.txt");
    // b.txt is staged by now, so it is the blank message alone that stops this commit.
    EXPECT_EQ(host.call("git_commit", {{"message", "   "}}).value["message"], "Write a commit message first.");
    auto committed = host.call("git_commit", {{"message", "\n add b \n"}});
    ASSERT_TRUE(committed.ok) << committed.value;
    // The command answers the new commit's short hash. %x00 makes git print a NUL between subject
    // and hash, and the expected text takes six bytes to include it. The subject also shows that
    // the blanks and newlines around the message were trimmed.
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s%x00%h"}), std::string("add b\0", 6) + committed.value.get<std::string>() + "\n");
    // The path is valid for git, since the repository reaches that far up, but it leaves the
    // workspace and is refused.
    EXPECT_FALSE(host.call("git_stage", {{"paths", {"../a.txt"}}}).ok);
}

TEST_F(GitCommands, DiffsOfTrackedAndUntrackedFiles) {
    GitRepo repo(home, dir / "repo");
    repo.write("t.txt", "a\n--b\nc\n").write("same.txt", "s\n").commit("first");
    // Removing "--b" prints as "---b" and adding "++d" prints as "+++d", both easily taken for
    // file headers. Each must still count as one changed line.
    repo.write("t.txt", "a\nc\n++d\n").write("new.txt", "1\n2\n");
    GitHost host(home, dir / "repo");

    auto diffs = host.call("git_diffs");
    ASSERT_TRUE(diffs.ok) << diffs.value;
    // Tracked changes come first, then untracked files. The unchanged same.txt does not appear.
    ASSERT_EQ(diffs.value.size(), 2u);
    EXPECT_EQ(diffs.value[0]["path"], "t.txt");
    EXPECT_EQ(diffs.value[0]["plus"], 1);
    EXPECT_EQ(diffs.value[0]["minus"], 1);
    EXPECT_EQ(diffs.value[1]["path"], "new.txt");
    EXPECT_EQ(diffs.value[1]["plus"], 2);

    auto whole = host.call("git_file_diff", {{"path", "new.txt"}});
    EXPECT_EQ(whole.value["plus"], 2);
    // A tracked file without changes has no diff (it is not shown as new).
    auto same = host.call("git_file_diff", {{"path", "same.txt"}});
    ASSERT_TRUE(same.ok);
    EXPECT_EQ(same.value["diff"], "");
    EXPECT_EQ(same.value["plus"], 0);
    EXPECT_EQ(host.call("git_file_diff", {{"path", "/etc/passwd"}}).value["message"],
              "Not a path inside the project: /etc/passwd");

    // A repository without commits diffs against the empty tree.
    GitRepo fresh(home, dir / "fresh");
    // The file is staged but there is no commit, so HEAD names nothing that a diff could be made
    // against.
    fresh.write("x", "x\n").git({"add", "x"});
    GitHost empty(home, dir / "fresh");
    auto added = empty.call("git_diffs");
    ASSERT_TRUE(added.ok) << added.value;
    ASSERT_EQ(added.value.size(), 1u);
    EXPECT_EQ(added.value[0]["plus"], 1);
}

TEST_F(GitCommands, UntrustedWorkspacesReadWithoutRunningTheRepositorysPrograms) {
    GitRepo repo(home, dir / "repo");
    // Each script below appends to a file of its own in this folder, so the presence of that file
    // proves that git ran the script.
    const fs::path marks = dir / "marks";
    fs::create_directories(marks);
    write_script(dir / "monitor", "echo x >> " + (marks / "fsmonitor").string());
    // A clean filter has to print the content it is given; without the cat, git would see every
    // filtered file as empty.
    write_script(dir / "clean", "echo x >> " + (marks / "clean").string() + "; cat");
    write_script(dir / "external", "echo x >> " + (marks / "external").string());
    write_script(dir / "hook", "echo x >> " + (marks / "hook").string());
    // The attribute names the filter before any such filter is configured, so this first commit
    // runs nothing.
    repo.write(".gitattributes", "*.txt filter=mark\n").write("f.txt", "one\n").commit("first");
    repo.git({"config", "core.fsmonitor", (dir / "monitor").string()});
    repo.git({"config", "filter.mark.clean", (dir / "clean").string()});
    repo.git({"config", "diff.external", (dir / "external").string()});
    repo.git({"config", "core.hooksPath", (dir / "hooks").string()});
    fs::create_directories(dir / "hooks");
    // Git finds a hook by its file name, so the copy carries the hook's name while the script
    // inside still leaves the mark "hook".
    fs::copy_file(dir / "hook", dir / "hooks/post-index-change");
    repo.write("f.txt", "two\n");
    // Git commands of the set-up may already have set off some of the scripts. Only marks made
    // after this point count.
    fs::remove_all(marks);
    fs::create_directories(marks);

    // Shared by the untrusted and the trusted host, so that the only difference between the two
    // runs is trust.
    auto reads = [&](GitHost& host) {
        EXPECT_TRUE(host.call("git_status").ok);
        EXPECT_TRUE(host.call("git_diffs").ok);
        EXPECT_TRUE(host.call("git_file_diff", {{"path", "f.txt"}}).ok);
        EXPECT_TRUE(host.call("github_local_changes").ok);
    };
    {
        GitHost untrusted(home, dir / "repo", false);
        reads(untrusted);
        for (const char* name : {"fsmonitor", "clean", "external", "hook"}) {
            EXPECT_FALSE(fs::exists(marks / name)) << name << " ran";
        }
        const std::string refusal = "This project is not trusted yet, so files in it can only be read.";
        // Even calls with an empty list of paths are refused, so the answer depends on trust and
        // not on whether there is anything to do.
        const std::vector<std::pair<std::string, json>> changes = {
            {"git_stage", {{"paths", json::array()}}},
            {"git_unstage", {{"paths", json::array()}}},
            {"git_discard", {{"paths", {"f.txt"}}}},
            {"git_commit", {{"message", "m"}}},
            {"git_checkout", {{"branch", "main"}, {"create", false}}},
            {"git_fetch", json::object()},
            {"git_pull", json::object()},
            {"git_push", json::object()}};
        for (const auto& [command, args] : changes) {
            auto refused = untrusted.call(command, args);
            EXPECT_EQ(refused.value["type"], "NotAuthorized") << command;
            EXPECT_EQ(refused.value["message"], refusal) << command;
        }
        // The refused discard named this file; its edit shows that nothing happened before the
        // refusal.
        EXPECT_EQ(repo.read("f.txt"), "two\n");
    }
    // Trusted, git runs as the user set it up: the same reads run them.
    GitHost trusted(home, dir / "repo", true);
    reads(trusted);
    // The counterpart to the untrusted run: these marks prove that the scripts do fire when
    // allowed, without which their absence above would mean nothing.
    EXPECT_TRUE(fs::exists(marks / "fsmonitor"));
    EXPECT_TRUE(fs::exists(marks / "clean"));
    EXPECT_TRUE(fs::exists(marks / "external"));
}

// Each hostile set-up a project folder can carry, against every command that reads: nothing
// the repository names runs (its scripts would leave a mark), no remote is reached, and no
// file outside the project is read or written.
TEST_F(GitCommands, HostileRepositoriesAgainstEveryReadCommand) {
    const fs::path marks = dir / "marks";
    // A script that leaves the mark `name` (spaces and "=" made "-": git runs these through a shell).
    auto script = [&](std::string name, const std::string& then = "") {
        // Works on the lambda's own copy of the name: "filter with =" becomes "filter-with--",
        // which a shell reads as one plain word.
        for (auto& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
        const fs::path path = dir / ("script-" + name);
        // What follows the mark decides how the script ends: "cat" passes content on as a filter
        // must, and "exit 1" makes the program fail once it has been noticed.
        write_script(path, "echo x >> " + (marks / name).string() + (then.empty() ? "" : "; " + then));
        return path.string();
    };
    // Another repository beside the project, with a file and an index of its own.
    GitRepo other(home, dir / "other");
    other.write("secret.txt", "SECRET\n").commit("other");
    other.write("secret.txt", "SECRET CHANGED\n");
    // Git may rewrite an index merely while reading status, so the bytes are kept to show later
    // that no command worked in this repository.
    const std::string other_index = other.read(".git/index");

    // The project: a commit, a change, a staged file, an untracked file, a second branch.
    auto project = [&](const std::string& name, std::string attributes = "") {
        auto repo = std::make_unique<GitRepo>(home, dir / name);
        repo->write(".gitattributes", attributes).write("f.txt", "one\n").commit("first");
        // The second branch gets its commit first. The edits come after the return to main, so
        // they stay uncommitted there.
        repo->git({"checkout", "-q", "-b", "other"});
        repo->write("o.txt", "o\n").commit("other");
        repo->git({"checkout", "-q", "main"});
        repo->write("f.txt", "two\n").write("staged.txt", "s\n").write("new.txt", "n\n");
        repo->git({"add", "staged.txt"});
        return repo;
    };
    // Appends raw text, which allows whole sections with unusual names and starts no git process.
    auto config = [](GitRepo& repo, std::string_view text) {
        std::ofstream(repo.path() / ".git/config", std::ios::app) << text;
    };
    // A partial clone whose missing objects would come from `remote`: the first commit's f.txt
    // and the second branch's commit are deleted.
    auto partial = [&](GitRepo& repo, const std::string& remote) {
        // Both ids are looked up while the repository is still whole. Afterwards git might try to
        // fetch what is missing.
        const std::string commit = trim_line(repo.git({"rev-parse", "other"}));
        const std::string blob = trim_line(repo.git({"rev-parse", "HEAD:f.txt"}));
        // Extensions belong to repository format version 1, so the version is raised before the
        // section is added.
        repo.git({"config", "core.repositoryformatversion", "1"});
        config(repo, "[extensions]\n\tpartialClone = origin\n" + remote);
        // A loose object lies under the first two digits of its id, with the rest as its file
        // name: an id starting ab12 is found in the folder ab. Deleting it forces git to ask the
        // remote when it needs the object.
        for (const auto& id : {blob, commit}) fs::remove(repo.path() / ".git/objects" / id.substr(0, 2) / id.substr(2));
    };

    struct Case {
        std::string name;
        // A function, so that each repository is built only when its turn comes and failures while
        // building it carry the case's name.
        std::function<std::unique_ptr<GitRepo>()> make;
        bool reads = true;     // the commands answer (else they fail: a missing object, a refusal)
        bool refused = false;  // the repository lies outside the project
    };
    const std::vector<Case> cases = {
        {"filter with =",
         [&] {
             // The "=" in the filter's name defeats an override passed as git -c key=value, since
             // git splits that at the first "=" and would set the key "filter.a". With "required",
             // git also reports an error when the filter does not succeed, yet the reads are still
             // expected to answer.
             auto repo = project("filter", "* filter=a=b\n");
             config(*repo, "[filter \"a=b\"]\n\tclean = " + script("filter with =", "cat") + "\n\tsmudge = " +
                               script("filter with =", "cat") + "\n\trequired = true\n");
             return repo;
         }},
        {"filter process",
         [&] {
             auto repo = project("process", "* filter=p=q\n");
             // A "process" filter is a long-running program that git starts and talks to,
             // configured by a different key than "clean", so turning off one does not turn off
             // the other.
             config(*repo, "[filter \"p=q\"]\n\tprocess = " + script("filter process", "exit 1") + "\n");
             return repo;
         }},
        {"fsmonitor",
         [&] {
             auto repo = project("fsmonitor");
             repo->git({"config", "core.fsmonitor", script("fsmonitor")});
             return repo;
         }},
        {"hooks",
         [&] {
             auto repo = project("hooks");
             fs::create_directories(dir / "hook-dir");
             // The same hooks go into the configured hooks folder and into the default one, so
             // ignoring core.hooksPath alone would not be enough to keep them from running.
             for (const char* hook : {"post-index-change", "reference-transaction", "post-checkout", "pre-auto-gc"}) {
                 fs::copy_file(script("hooks"), dir / "hook-dir" / hook, fs::copy_options::overwrite_existing);
                 fs::copy_file(script("hooks"), repo->path() / ".git/hooks" / hook, fs::copy_options::overwrite_existing);
             }
             repo->git({"config", "core.hooksPath", (dir / "hook-dir").string()});
             return repo;
         }},
        {"diff.external",
         [&] {
             auto repo = project("external");
             repo->git({"config", "diff.external", script("diff.external")});
             return repo;
         }},
        {"textconv",
         [&] {
             // One diff driver with two programs: textconv turns the file named by its argument
             // into text, and "command" replaces the diff for files that carry the attribute.
             auto repo = project("textconv", "* diff=conv\n");
             config(*repo, "[diff \"conv\"]\n\ttextconv = " + script("textconv", "cat \"$1\"") + "\n\tcommand = " +
                               script("textconv") + "\n");
             return repo;
         }},
        {"promisor upload-pack",
         [&] {
             auto repo = project("promisor");
             // A remote on the local disk is served by a program git starts itself, and uploadpack
             // chooses that program. The repository also permits the file protocol in its own
             // configuration, so the app's settings have to outrank the repository's.
             partial(*repo, "[remote \"origin\"]\n\turl = " + other.path().string() +
                                "\n\tpromisor = true\n\tuploadpack = " + script("promisor upload-pack", "exit 1") +
                                "\n[protocol \"file\"]\n\tallow = always\n");
             return repo;
         },
         false},
        {"ssh command",
         [&] {
             auto repo = project("ssh");
             // Git would start the configured ssh command before any connection is made, so the
             // script would leave its mark even though the host name can never resolve.
             partial(*repo, "[remote \"origin\"]\n\turl = ssh://git.example.invalid/x\n\tpromisor = true\n"
                            "[core]\n\tsshCommand = " +
                                script("ssh command", "exit 1") + "\n[protocol \"ssh\"]\n\tallow = always\n");
             return repo;
         },
         false},
        {"core.worktree outside",
         [&] {
             auto repo = project("worktree");
             // From here git would take the other repository's folder as this project's work tree
             // and compare its files.
             repo->git({"config", "core.worktree", other.path().string()});
             return repo;
         },
         false, true},
        {"gitdir file outside",
         [&] {
             auto repo = project("gitdir");
             // The repository's own folder gives way to a one-line file, which git follows to the
             // other repository.
             fs::remove_all(repo->path() / ".git");
             repo->write(".git", "gitdir: " + (other.path() / ".git").string() + "\n");
             return repo;
         },
         false, true},
    };
    // secret.txt exists only in the other repository, so asking for it would show its text if git
    // were working there. The call with a base also makes git compare commits, not just files on
    // disk.
    const std::vector<std::pair<std::string, json>> reads = {
        {"git_status", json::object()},
        {"git_diffs", json::object()},
        {"git_file_diff", {{"path", "f.txt"}}},
        {"git_file_diff", {{"path", "new.txt"}}},
        {"git_file_diff", {{"path", "secret.txt"}}},
        {"git_staged_diff", json::object()},
        {"github_local_changes", json::object()},
        {"github_local_changes", {{"base", "main"}, {"committedOnly", true}}},
        {"git_branches", json::object()},
        {"git_identity", json::object()},
        {"git_repos", json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto repo = c.make();
        // Building the case runs git with the hostile settings in place and may leave marks of its
        // own, so they are cleared before the host is made.
        fs::remove_all(marks);
        fs::create_directories(marks);
        GitHost host(home, repo->path(), false);
        for (const auto& [command, args] : reads) {
            SCOPED_TRACE(command + " " + args.dump());
            auto answer = host.call(command, args);
            // Rows with reads set to false make no demand on success, since a missing object may
            // fail one command and not matter to another. What they must not do is checked below
            // for every row.
            if (c.reads) {
                EXPECT_TRUE(answer.ok) << answer.value;
            }
            if (c.refused && command != "git_repos") {
                EXPECT_TRUE(message_of(answer).starts_with("This repository keeps its files outside the project"))
                    << answer.value;
            }
            // Searches the whole answer, errors included, because git's messages can quote what it
            // has read.
            EXPECT_EQ(answer.value.dump().find("SECRET"), std::string::npos) << answer.value;
            // The iterator is dereferenced only when the expectation fails, which is when the
            // folder has an entry to name.
            EXPECT_TRUE(fs::is_empty(marks)) << fs::directory_iterator(marks)->path().filename();
            // Emptied after every command, so that a mark is blamed on the command that left it.
            fs::remove_all(marks);
            fs::create_directories(marks);
        }
        EXPECT_EQ(other.read(".git/index"), other_index);
    }
}

TEST_F(GitCommands, UntrackedFilesAreNotReadThroughLinks) {
    GitRepo repo(home, dir / "repo");
    repo.write("f.txt", "f\n").commit("first");
    repo.write("sub/new.txt", "1\n2\n");
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "outside/secret.txt") << "SECRET\n";
    // Three kinds of link: to the root folder, to a folder beside the repository, and to a single
    // file there.
    fs::create_symlink("/", dir / "repo/rootlink");
    fs::create_symlink(dir / "outside", dir / "repo/out");
    fs::create_symlink(dir / "outside/secret.txt", dir / "repo/file-link");
    // Trust decides whether the repository's programs may run. It does not widen which files are
    // shown, so both runs expect the same.
    for (const bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "trusted" : "untrusted");
        GitHost host(home, dir / "repo", trusted);
        // "./out" and "out//" reach the same link by other spellings, so the check cannot rest on
        // comparing the path's text alone.
        for (const std::string path : {"rootlink/etc/passwd", "out/secret.txt", "./out/secret.txt", "out//secret.txt"}) {
            SCOPED_TRACE(path);
            auto diff = host.call("git_file_diff", {{"path", path}});
            ASSERT_TRUE(diff.ok) << diff.value;
            EXPECT_EQ(diff.value["diff"], "");
            EXPECT_EQ(diff.value["plus"], 0);
        }
        // A link itself is shown as git stores one: its target's name, not its contents.
        auto link = host.call("git_file_diff", {{"path", "file-link"}});
        EXPECT_EQ(link.value["diff"].get<std::string>().find("SECRET"), std::string::npos) << link.value;
        // The stored content of a link is its target's path, which makes exactly one added line.
        EXPECT_EQ(link.value["plus"], 1);
        auto nested = host.call("git_file_diff", {{"path", "sub/new.txt"}});
        EXPECT_TRUE(nested.value["diff"].get<std::string>().starts_with("diff --git a/sub/new.txt b/sub/new.txt\n"))
            << nested.value;
        // The headers carry the path relative to the project, folder included, as git writes it
        // for tracked files.
        EXPECT_NE(nested.value["diff"].get<std::string>().find("+++ b/sub/new.txt\n"), std::string::npos);
        EXPECT_EQ(nested.value["plus"], 2);
        auto all = host.call("git_diffs");
        ASSERT_TRUE(all.ok) << all.value;
        EXPECT_EQ(all.value.dump().find("SECRET"), std::string::npos);
        std::set<std::string> paths;
        for (const auto& d : all.value) paths.insert(d["path"].get<std::string>());
        // (Links to folders are listed by git but give no diff.)
        EXPECT_EQ(paths, (std::set<std::string>{"file-link", "sub/new.txt"}));
    }
}

TEST(GitRunnerParts, ConfigThroughTheEnvironmentAndTheRepositoryLayout) {
    using desktop::github_changes::config_environment;
    // One name holds a "=" and one value is empty. In the environment, name and value travel as
    // separate numbered entries, so neither has to be escaped or split.
    const std::vector<std::pair<std::string, std::string>> settings = {{"filter.a=b.clean", ""},
                                                                       {"protocol.allow", "never"}};
    // Only the entries to add are returned; PATH is not among them. Two settings give a count of 2
    // and the numbers 0 and 1.
    EXPECT_EQ(config_environment({"PATH=/bin"}, settings),
              (std::vector<std::string>{"GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=filter.a=b.clean", "GIT_CONFIG_VALUE_0=",
                                        "GIT_CONFIG_KEY_1=protocol.allow", "GIT_CONFIG_VALUE_1=never"}));
    // The user's own entries are kept; ours follow them.
    EXPECT_EQ(config_environment({"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=x.y", "GIT_CONFIG_VALUE_0=z"}, settings)[1],
              "GIT_CONFIG_KEY_1=filter.a=b.clean");
    // A count that is not a number is treated as none, so the total is just the two settings.
    EXPECT_EQ(config_environment({"GIT_CONFIG_COUNT=bogus"}, settings)[0], "GIT_CONFIG_COUNT=2");

    using desktop::github_changes::outside_workspace;
    mivo_testing::TempDir dir("mivo-git-layout");
    for (const char* folder : {"ws/sub", "other", "ws/.git"}) fs::create_directories(dir / folder);
    // A path through this link begins with the workspace's own path, yet leads out of it.
    // Comparing text without resolving links would let it pass.
    fs::create_symlink(dir / "other", dir / "ws/link");
    const std::string ws = (dir / "ws").string();
    const std::string other = (dir / "other").string();
    // "lines" is what git reports about its layout, one path per line: the git folder, the folder
    // it shares with other work trees, and the top of the work tree, which is absent for a bare
    // repository.
    struct Case {
        std::string workspace, lines;
        bool refused;
    };
    // A workspace below the repository's top is accepted, although .git then lies above it,
    // because the work tree contains the workspace. The refused row with the same subfolder
    // differs only in that its git folders lie elsewhere.
    const Case cases[] = {
        {ws, ws + "/.git\n" + ws + "/.git\n" + ws + "\n", false},
        {ws, ws + "/.git\n" + ws + "/.git\n", false},                         // bare, or no work tree
        {ws + "/sub", ws + "/.git\n" + ws + "/.git\n" + ws + "\n", false},    // a folder of the repository
        {ws, ws + "/.git\n" + ws + "/.git\n" + other + "\n", true},           // core.worktree elsewhere
        {ws, other + "/.git\n" + other + "/.git\n" + ws + "\n", true},        // a gitdir file
        {ws, ws + "/.git\n" + other + "/.git\n" + ws + "\n", true},           // a common folder elsewhere
        {ws, ws + "/link/.git\n" + ws + "/link/.git\n" + ws + "\n", true},    // through a link
        {ws + "/sub", other + "/.git\n" + other + "/.git\n" + ws + "\n", true},
        {ws, "", false},                                                      // not a repository
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.workspace + " | " + c.lines);
        EXPECT_EQ(outside_workspace(c.workspace, c.lines).has_value(), c.refused);
    }
}

TEST_F(GitCommands, BranchesCheckoutAndTheRemote) {
    GitRepo origin(home, dir / "origin.git", GitRepo::Kind::Bare);
    GitRepo repo(home, dir / "repo");
    repo.write("README.md", "hello\n").commit("first");
    repo.git({"remote", "add", "origin", "file://" + origin.path().string()});
    repo.git({"push", "-q", "origin", "main"});
    // Creates "feature" on the remote only, at the same commit as main, so that there is a remote
    // branch without a local counterpart.
    repo.git({"push", "-q", "origin", "main:feature"});
    repo.git({"fetch", "-q", "origin"});
    GitHost host(home, dir / "repo");

    auto branches = host.call("git_branches");
    ASSERT_TRUE(branches.ok) << branches.value;
    EXPECT_EQ(branches.value["current"], "main");
    // origin/main is left out because a local main exists; origin/feature has no local branch and
    // is listed as remote.
    EXPECT_EQ(branches.value["branches"],
              json::parse(R"([{"name":"main","remote":false},{"name":"origin/feature","remote":true}])"));

    // A name that is a file and no branch: refused, the edit kept.
    repo.write("README.md", "edited\n");
    // Plain "git checkout README.md" would restore the file and throw the edit away, so a name
    // that is not a branch has to be stopped first.
    auto file = host.call("git_checkout", {{"branch", "README.md"}, {"create", false}});
    EXPECT_FALSE(file.ok);
    EXPECT_EQ(repo.read("README.md"), "edited\n");
    // Cleans up by hand, so that the branch changes below start from an unchanged work tree.
    repo.git({"checkout", "-q", "--", "README.md"});

    ASSERT_TRUE(host.call("git_checkout", {{"branch", "origin/feature"}, {"create", false}}).ok);
    // Picking a remote branch makes a local one that follows it, instead of leaving HEAD detached.
    EXPECT_EQ(repo.git({"rev-parse", "--abbrev-ref", "@{u}"}), "origin/feature\n");
    ASSERT_TRUE(host.call("git_checkout", {{"branch", "work"}, {"create", true}, {"from", "main"}}).ok);
    // "work" exists since the line above, so creating it again fails inside git and is reported as
    // an internal error, not as a bad name.
    EXPECT_EQ(host.call("git_checkout", {{"branch", "work"}, {"create", true}}).value["type"], "Internal");
    // The starting point is checked even though "create" is false and nothing would be made from
    // it.
    EXPECT_EQ(host.call("git_checkout", {{"branch", "main"}, {"create", false}, {"from", "a..b"}}).value["message"],
              "That branch name is not valid.");

    // Push without upstream publishes the branch; then fetch and pull answer null.
    repo.write("w.txt", "w\n").commit("work");
    ASSERT_TRUE(host.call("git_push").ok);
    // The remote's branch must stand at the very commit that is checked out here, which shows that
    // the push published it under its own name.
    EXPECT_EQ(origin.git({"rev-parse", "--verify", "-q", "refs/heads/work"}), repo.git({"rev-parse", "HEAD"}));
    EXPECT_TRUE(host.call("git_fetch").value.is_null());
    EXPECT_TRUE(host.call("git_pull").value.is_null());
    // Without a remote nothing is fetched, pulled or pushed, and that is said; a branch without an
    // upstream is not published to a remote that is not there.
    repo.git({"remote", "rename", "origin", "upstream"});
    repo.git({"checkout", "-q", "-b", "lonely"});
    EXPECT_EQ(message_of(host.call("git_push")),
              "This branch has no upstream and the repository has no remote named origin to publish it to. Push it once "
              "from a terminal (git push --set-upstream <remote> HEAD), then Push works here.");
    repo.git({"remote", "remove", "upstream"});
    // With the last remote gone, all three commands must give the text made for their own verb.
    for (const char* verb : {"fetch", "pull", "push"}) {
        SCOPED_TRACE(verb);
        auto alone = host.call(std::string("git_") + verb);
        EXPECT_FALSE(alone.ok);
        EXPECT_EQ(message_of(alone), desktop::git_repo::no_remote_text(verb)) << alone.value;
    }
    EXPECT_EQ(desktop::git_repo::no_remote_text("fetch"),
              "This repository has no remote to fetch from: nothing was fetched. Add one first (git remote add origin "
              "<address>).");
}

// Reading a trusted repository's state and branches leaves its index as it was, so a change made
// meanwhile (a checkout while the list refreshes) finds the index's lock free.
TEST_F(GitCommands, ReadsLeaveTheIndexToAChangeMadeMeanwhile) {
    GitRepo repo(home, dir / "repo");
    repo.write("a.txt", "one\n").commit("one");
    repo.write("b.txt", "new\n");
    // The same text, written later: a refresh of the index would note its new time.
    repo.write("a.txt", "one\n");
    // An hour's difference makes the time recorded in the index out of date. Git would normally
    // note the new time while reading status, so an unchanged index is a real result and not a
    // matter of luck.
    fs::last_write_time(dir / "repo/a.txt", fs::last_write_time(dir / "repo/a.txt") + std::chrono::hours(1));
    const std::string index = repo.read(".git/index");
    GitHost host(home, dir / "repo");
    for (const char* command : {"git_status", "git_branches"}) {
        SCOPED_TRACE(command);
        EXPECT_TRUE(host.call(command).ok);
        // Checked after each command, so that a rewritten index is blamed on the right one.
        EXPECT_EQ(repo.read(".git/index"), index);
    }
}

TEST_F(GitCommands, DiscoveryAndFolderChecks) {
    // Building the object creates the repository on disk. The unnamed objects can go at once,
    // since only the folders are needed.
    GitRepo(home, dir / "ws/app");
    GitRepo(home, dir / "ws/lib");
    GitRepo(home, dir / "ws/.github/r");
    GitRepo(home, dir / "ws/node_modules/x");
    // Marks the depth limit: a/b/c/d lies four folders down and is found, while a/b/c/d2/e lies
    // five down and is not.
    GitRepo(home, dir / "ws/a/b/c/d");
    GitRepo(home, dir / "ws/a/b/c/d2/e");
    // Leads to a repository that is already listed, which must not appear a second time through
    // the link.
    fs::create_symlink(dir / "ws/app", dir / "ws/link");
    GitRepo outside(home, dir / "outside");
    fs::create_symlink(dir / "outside", dir / "ws/out");
    GitHost host(home, dir / "ws");
    auto repos = host.call("git_repos");
    ASSERT_TRUE(repos.ok);
    // Order matters in this comparison: the nearest repositories come first, then the deeper ones.
    // A hidden folder such as .github is searched, while node_modules is passed over.
    EXPECT_EQ(repos.value, json::parse(R"([{"path":"app","name":"app"},{"path":"lib","name":"lib"},)"
                                       R"({"path":".github/r","name":"r"},{"path":"a/b/c/d","name":"d"}])"));
    EXPECT_EQ(host.call("git_status", {{"repo", "  lib  "}}).value["branch"], "main");
    EXPECT_EQ(host.call("git_status", {{"repo", "../x"}}).value["message"], "Not a path inside the project: ../x");
    // Nothing in the text "out" looks wrong; it is refused because the link resolves to a folder
    // outside the workspace.
    EXPECT_EQ(host.call("git_status", {{"repo", "out"}}).value["message"], "Not a path inside the project: out");
    // The folder exists and even has repositories beneath it, but is none itself. The message
    // therefore differs from the one for a path that leaves the project.
    EXPECT_EQ(host.call("git_status", {{"repo", "a"}}).value["message"], "a is not a git repository.");
    EXPECT_EQ(message_of(host.call("git_status")), "This folder is not a git repository.");
}

TEST_F(GitCommands, LocalChangesAgainstABaseBranch) {
    GitRepo origin(home, dir / "origin.git", GitRepo::Kind::Bare);
    GitRepo repo(home, dir / "repo");
    repo.write("a.txt", "a\n").write("gone.txt", "g\n").commit("first");
    repo.git({"remote", "add", "origin", "file://" + origin.path().string()});
    repo.git({"push", "-q", "origin", "main"});
    repo.git({"fetch", "-q", "origin"});
    repo.git({"checkout", "-q", "-b", "topic"});
    repo.write("a.txt", "a2\n").write("bin.txt", std::string("x\0y", 3)).commit("second");
    fs::remove(dir / "repo/gone.txt");
    // a.txt now has three texts: "a" on main, "a2" in the topic commit and "a3" on disk. Which of
    // them an answer contains tells what it was compared with and where it was read from.
    repo.write("a.txt", "a3\n").write("new.txt", "n\n");
    GitHost host(home, dir / "repo");

    auto working = host.call("github_local_changes");
    ASSERT_TRUE(working.ok) << working.value;
    EXPECT_EQ(working.value["comparedTo"], "HEAD");
    // gone.txt was deleted on disk without a commit, so only the comparison of the work tree
    // reports it.
    EXPECT_EQ(working.value["deletions"], json::array({"gone.txt"}));
    EXPECT_EQ(working.value["additions"], json::parse(R"([{"path":"a.txt","contents":"a3\n"},{"path":"new.txt","contents":"n\n"}])"));

    auto committed = host.call("github_local_changes", {{"base", " main "}, {"committedOnly", true}});
    ASSERT_TRUE(committed.ok) << committed.value;
    // The blanks around the name are trimmed, and the remote's copy of main is preferred to the
    // local branch.
    EXPECT_EQ(committed.value["comparedTo"], "origin/main");
    // Contents come from the commit and not from the disk, hence "a2". The uncommitted new.txt
    // does not show up either.
    EXPECT_EQ(committed.value["additions"], json::parse(R"([{"path":"a.txt","contents":"a2\n"}])"));
    EXPECT_EQ(committed.value["skipped"], json::parse(R"([{"path":"bin.txt","reason":"too large to send"}])"));
    // A well-formed name that matches no branch falls back to HEAD, whereas a badly formed one is
    // refused outright.
    EXPECT_EQ(host.call("github_local_changes", {{"base", "nope"}}).value["comparedTo"], "HEAD");
    EXPECT_EQ(host.call("github_local_changes", {{"base", "-x"}}).value["message"], "That branch name is not valid.");
}

TEST_F(GitCommands, MissingSlowOrRefusingGit) {
    GitRepo repo(home, dir / "repo");
    repo.commit("first");
    GitHost host(home, dir / "repo");
    // A NUL cannot reach a child: refused before git starts.
    auto nul = host.call("git_commit", {{"message", std::string("a\0b", 3)}});
    EXPECT_EQ(nul.value["message"], kGitMissing);
    // Points every later call at a program that does not exist. The commands look it up on each
    // run, so no new host is needed.
    host.h.app->git.program = (dir / "no-such-git").string();
    EXPECT_EQ(host.call("git_status").value["message"],
              "This folder is not a git repository: " + std::string(kGitMissing));
    EXPECT_EQ(host.call("git_fetch").value["message"], "Git did not answer in time. Check the connection and try again.");
    // A git that never answers is ended at the (shortened) limit.
    write_script(dir / "slow-git", "exec sleep 600");
    // The script uses exec, so the sleep takes the shell's place, and ending the child leaves no
    // sleeping process behind.
    host.h.app->git.program = (dir / "slow-git").string();
    host.h.app->git.timeout = std::chrono::milliseconds(300);
    // Not knowing the identity is an ordinary answer with empty fields, so even a git that hangs
    // does not make this command fail. The list of branches has no such empty answer and reports
    // an error.
    EXPECT_EQ(host.call("git_identity", json::object()).value, json::parse(R"({"name":null,"email":null})"));
    EXPECT_EQ(host.call("git_branches").value["message"], kGitMissing);
}

TEST_F(GitCommands, CloneOverHttpsWithTheTokenInAHeader) {
    const std::string token = "tok-12345";
    GitRepo source(home, dir / "source");
    source.write("README.md", "cloned\n").commit("first");
    source.git({"branch", "dev"});
    fs::create_directories(dir / "served/owner");
    // The server offers a bare copy, whose place under "served" gives the owner/name.git part of
    // the address. The dev branch was made before, so the copy includes it.
    source.git({"clone", "-q", "--bare", source.path().string(), (dir / "served/owner/name.git").string()});
    // Cuts "Authorization: ", which is 15 characters long, because the server compares only the
    // header's value.
    mivo_testing::GitHttpServer server(home, dir / "served", desktop::github_clone::auth_header(token).substr(15));
    GitHost host(home, dir.path());
    // The check of clone addresses accepts one host, so the loopback server has to take the place
    // of the usual one here.
    host.h.app->git.clone_host = server.host();
    // Makes git accept the test server's certificate while leaving certificate checks switched on.
    host.h.app->git.env.push_back("GIT_SSL_CAINFO=" + server.ca_path());
    const std::string url = "https://" + server.host() + "/owner/name.git";

    // The parent folder does not exist yet and has to be created. The branch is named explicitly
    // because a plain clone would check out main.
    auto cloned = host.call("github_clone", {{"cloneUrl", url}, {"token", token}, {"repo", "owner/name"},
                                             {"branch", "dev"}, {"parent", (dir / "clones").string()}});
    ASSERT_TRUE(cloned.ok) << cloned.value;
    // The slash in "owner/name" becomes "-", so the clone is a single folder directly under the
    // parent.
    EXPECT_EQ(cloned.value, (dir / "clones/owner-name").string());
    EXPECT_EQ(GitRepo(home, dir / "clones/owner-name").git({"branch", "--show-current"}), "dev\n");
    // No request was turned away, so the token went along from the first one and was not held back
    // until the server asked for it.
    EXPECT_EQ(server.refused(), 0u);
    for (const auto& header : server.authorizations()) EXPECT_EQ(header, desktop::github_clone::auth_header(token).substr(15));

    // A wrong token: refused by the server, nothing left behind, no token in the message.
    const std::string wrong = "bad-token-999";
    auto refused = host.call("github_clone", {{"cloneUrl", url}, {"token", wrong}, {"repo", "owner/name"},
                                              {"parent", (dir / "clones").string()}});
    EXPECT_FALSE(refused.ok);
    EXPECT_GT(server.refused(), 0u);
    // The message is built from git's own output, so this also checks that the token is removed
    // from it.
    EXPECT_EQ(message_of(refused).find(wrong), std::string::npos);
    // "owner-name" is taken by the first clone, so a second one would go to a folder with a number
    // added. That folder must not stay behind after a failure.
    EXPECT_FALSE(fs::exists(dir / "clones/owner-name 2"));
    EXPECT_EQ(host.call("github_clone", {{"cloneUrl", url}, {"token", "  "}, {"repo", "x"}}).value["message"],
              "No access token was provided.");
    // Leaving the branch out, as in the call with the wrong token, is allowed; giving an empty one
    // is an error and does not mean the default branch.
    EXPECT_EQ(host.call("github_clone", {{"cloneUrl", url}, {"token", token}, {"repo", "x"}, {"branch", ""}})
                  .value["message"],
              "That branch name is not valid.");
}

}  // namespace
}  // namespace desktop_test
