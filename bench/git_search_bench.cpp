// Workspace search against rg on the generated repository (bench_tree.hpp), and the two
// source-control commands that run one git child per file against one git run doing the same.
//
// search: `rg --no-config --no-require-git --hidden -g '!.git' --max-filesize 2M --column -n`
// (the search's own walk and file rules), for an absent and a common literal, case-sensitive
// and not, regular expressions with and without a required literal, and a whole word. The
// search runs without its 10,000/2,000 limits so both do the whole tree; before timing, the
// matches ("path:line", once per match) are compared and a difference ends the program.
// git_diffs of 500 untracked files against one `git diff` of the same files added with
// intent-to-add; github_local_changes of 300 committed texts against one `git cat-file
// --batch` of them. Both commands run through the dispatcher on a real host.
#include <benchmark/benchmark.h>

#include "bench_tree.hpp"
#include "ratio_reporter.hpp"

#include <cstdio>
#include <future>
#include <set>

#include "agent_core/auth/auth_store.hpp"
#include "agent_host/state/host_state.hpp"
#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "desktop/commands.hpp"
#include "desktop/workspace_search.hpp"
#include "mivo_testing/git_repo.hpp"

namespace {

namespace fs = std::filesystem;
using desktop::workspace_search::SearchOptions;

// One search case. options_of turns it into the search's options and rg_command into rg's flags,
// so a new field has to be handled in both; otherwise check_same_matches compares two different
// searches and ends the program.
struct Query {
    const char* name;
    const char* query;
    bool regex;
    bool case_sensitive;
    bool whole_word;
};
// Each finds a few per cent of the lines at most (every match keeps its preview in memory).
const Query kQueries[] = {
    {"absent_literal", "zq_absent_qz", false, true, false},
    {"common_literal", "TODO fn", false, true, false},
    {"case_insensitive", "PARSE_CONFIG VALUE", false, false, false},
    {"regex_literal", "handler\\s+\\w+_config", true, true, false},
    {"regex_no_literal", "[a-z]+_[a-z]+ 1\\d{2}$", true, true, false},
    {"whole_word", "error let", false, true, true},
};

SearchOptions options_of(const Query& q) {
    SearchOptions o;
    o.query = q.query;
    o.regex = q.regex;
    o.case_sensitive = q.case_sensitive;
    o.whole_word = q.whole_word;
    return o;
}

// With both limits at SIZE_MAX the result is not cut short. A cut list would hold fewer matches
// than rg's output, and check_same_matches would take that for a disagreement.
const desktop::workspace_search::SearchLimits kWhole{.max_matches = SIZE_MAX, .max_files = SIZE_MAX, .threads = 0};

// The pattern goes last, after -e, so that callers can append a path or a redirect. Root and query
// are put between single quotes for the shell, so neither may contain one. For whole_word with an
// empty extra the flags end in "-s -w -F  -e 'error let'".
std::string rg_command(const Query& q, const fs::path& root, const std::string& extra) {
    return "cd '" + root.string() + "' && rg --no-config --no-require-git --hidden -g '!.git' --max-filesize 2M --column -n " +
           std::string(q.case_sensitive ? "-s " : "-i ") + (q.whole_word ? "-w " : "") + (q.regex ? "" : "-F ") + extra +
           " -e '" + q.query + "'";
}

// Multisets make the order in which either side reports files irrelevant, while two matches on one
// line still count twice. A failed search counts as no matches.
void check_same_matches(const Query& q, const fs::path& root) {
    std::multiset<std::string> theirs;
    const std::string rg = mivo_testing::command_output(rg_command(q, root, "--no-heading --only-matching") + " .");
    std::size_t pos = 0;
    while (pos < rg.size()) {
        std::size_t end = rg.find('\n', pos);
        if (end == std::string::npos) end = rg.size();
        std::string line = rg.substr(pos, end - pos);
        pos = end + 1;
        if (line.starts_with("./")) line.erase(0, 2);
        const std::size_t a = line.find(':'), b = line.find(':', a + 1);
        if (b != std::string::npos) theirs.insert(line.substr(0, b));
    }
    std::multiset<std::string> ours;
    auto found = desktop::workspace_search::search(root, options_of(q), kWhole);
    if (found) {
        for (const auto& f : found->files) {
            for (const auto& m : f.matches) ours.insert(f.path + ":" + std::to_string(m.line));
        }
    }
    if (ours != theirs) {
        std::fprintf(stderr, "search and rg disagree on %s: %zu against %zu matches\n", q.name, ours.size(), theirs.size());
        std::exit(1);
    }
}

void BM_Search(benchmark::State& state, const Query& q, const fs::path& root) {
    for (auto _ : state) benchmark::DoNotOptimize(desktop::workspace_search::search(root, options_of(q), kWhole).has_value());
}

// The measured time covers the shell and rg's start as well as the search. The exit status is not
// examined, since rg also exits with 1 when it merely finds nothing, as with the absent literal.
void BM_Rg(benchmark::State& state, const Query& q, const fs::path& root) {
    const std::string command = rg_command(q, root, "") + " > /dev/null";
    for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}

// ---- per-file git work through the dispatcher ----

constexpr int kUntracked = 500;
// BM_LocalChangesCommitted looks for "file299", the last of these files, so its check has to
// change along with this number.
constexpr int kCommitted = 300;

// The file number stands in each line so that no two files have the same text; git would store
// equal texts as a single blob. text_of(0) is 710 bytes long, and higher numbers give slightly
// more.
std::string text_of(int i) {
    std::string text;
    for (int l = 0; l < 40; ++l) text += "line " + std::to_string(l) + " of file " + std::to_string(i) + "\n";
    return text;
}

// A host on a temporary data folder with the command table; commands run as the page calls them.
class Desktop {
public:
    Desktop(const mivo_testing::GitHome& home, const fs::path& workspace) {
        agent_host::HostParts parts;
        parts.keys.db_key = "git-bench-key";
        parts.auth = std::make_shared<agent_core::auth::AuthStore>(nullptr, agent_core::auth::AuthStoreMode::Memory);
        parts.builtin = desktop::builtin_engine;
        auto host = agent_host::HostState::create(runtime_, data_.path(), {}, {}, std::move(parts));
        if (!host) {
            std::fprintf(stderr, "no host: %s\n", host.error().message.c_str());
            std::exit(1);
        }
        app_ = std::make_shared<desktop::AppState>(desktop::AppState{runtime_, *host, std::make_shared<desktop::WindowShell>(runtime_)});
        // The git children started by the commands get the same environment that git_in passes to
        // its own git, so both sides of a ratio run under the same git settings.
        app_->git.env = home.env();
        (*host)->workspace().open(workspace).ignore();
        (*host)->trust()->set_trust(workspace, true);
        dispatcher_.set_state(app_);
        desktop::add_all_commands(dispatcher_);
    }
    // Takes things down in a fixed order: the host is shut down while the runtime can still run
    // its work, the dispatcher lets go of the state, and the runtime stops only after the host and
    // the journal's writer are gone.
    ~Desktop() {
        runtime_.block_on(app_->host->shut_down());
        dispatcher_.set_state(nullptr);
        std::weak_ptr<agent_host::HostState> host = app_->host;
        auto writer = app_->host->journal()->writer_lifetime();
        // The two lifetimes are fetched before this line because app_ is empty after it. This
        // reference need not be the last one, so the loop below waits until both have expired.
        app_.reset();
        while (!host.expired() || !writer.expired()) std::this_thread::yield();
        runtime_.shutdown();
    }
    // Blocks the calling thread until the reply arrives. The callback may hold answer by reference
    // because the function does not return before get() does. The success flag is dropped, so
    // callers have to judge the reply by its text.
    std::string call(const std::string& command, nlohmann::json args) {
        std::promise<std::string> answer;
        auto future = answer.get_future();
        dispatcher_.dispatch(command, std::move(args), [&answer](bool, std::string json) { answer.set_value(std::move(json)); });
        return future.get();
    }

private:
    // Members are destroyed in reverse order, so the data folder outlives the runtime, and the
    // runtime outlives the state and the dispatcher that were built with it.
    mivo_testing::TempDir data_{"git-bench-data"};
    platform::runtime::Runtime runtime_;
    std::shared_ptr<desktop::AppState> app_;
    desktop::Dispatcher dispatcher_{runtime_};
};

// home and dir come first because the three repositories are initialised from them. untracked and
// intent receive the same files, so the command and the single git diff work on equal input.
struct GitFixture {
    mivo_testing::GitHome home;
    mivo_testing::TempDir dir{"git-bench"};
    mivo_testing::GitRepo untracked{home, dir / "untracked"};
    mivo_testing::GitRepo intent{home, dir / "intent"};
    mivo_testing::GitRepo committed{home, dir / "committed"};
    std::string batch;  // cat-file's input: one "HEAD:<path>" a line

    GitFixture() {
        untracked.write("base.txt", "base\n").commit("first");
        intent.write("base.txt", "base\n").commit("first");
        committed.write("base.txt", "base\n").commit("first");
        // Marks the first commit, so that the origin/base ref can be pointed at it once HEAD has
        // moved on.
        committed.git({"tag", "start"});
        for (int i = 0; i < kUntracked; ++i) {
            const std::string name = "new/file" + std::to_string(i) + ".txt";
            untracked.write(name, text_of(i));
            intent.write(name, text_of(i));
        }
        // Intent-to-add records the paths without their content. Without it git diff would pass
        // over these files, as it does not show untracked ones.
        intent.git({"add", "-N", "new"});
        for (int i = 0; i < kCommitted; ++i) {
            const std::string name = "src/file" + std::to_string(i) + ".txt";
            committed.write(name, text_of(i));
            batch += "HEAD:" + name + "\n";
        }
        committed.commit("second");
        // Creates the remote-tracking ref directly, with no remote and no fetch. HEAD is then one
        // commit ahead of origin/base, and that commit holds exactly the kCommitted files.
        committed.git({"update-ref", "refs/remotes/origin/base", "start"});
    }
};

// Built on the first call and then shared, so a run filtered down to the searches creates no
// repositories.
GitFixture& fixture() {
    static GitFixture f;
    return f;
}

// Passes the environment as quoted KEY=value words to env. args goes in unquoted, so the shell
// splits it into words; without an input file no redirect is added.
std::string git_in(const fs::path& folder, const std::string& args, const std::string& input_file = "") {
    std::string env;
    for (const auto& e : fixture().home.env()) env += "'" + e + "' ";
    return mivo_testing::command_output("cd '" + folder.string() + "' && env " + env + "git " + args +
                                        (input_file.empty() ? "" : " < '" + input_file + "'"));
}

void BM_GitDiffs(benchmark::State& state) {
    Desktop desktop(fixture().home, fixture().untracked.path());
    for (auto _ : state) {
        const std::string reply = desktop.call("git_diffs", nlohmann::json::object());
        // 500 texts of at least 710 bytes come to more than 355,000 bytes, so a reply under 1,000
        // cannot hold them and is reported as the error.
        if (reply.size() < 1000) state.SkipWithError(reply.c_str());
    }
}

void BM_OneGitDiff(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(git_in(fixture().intent.path(), "diff --no-color --no-renames HEAD").size());
}

void BM_LocalChangesCommitted(benchmark::State& state) {
    Desktop desktop(fixture().home, fixture().committed.path());
    for (auto _ : state) {
        const std::string reply = desktop.call("github_local_changes", {{"base", "base"}, {"committedOnly", true}});
        if (reply.find("file299") == std::string::npos) state.SkipWithError(reply.substr(0, 200).c_str());
    }
}

void BM_CatFileBatch(benchmark::State& state) {
    const fs::path input = fixture().dir / "batch.txt";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the first git reads it.
    std::ofstream(input) << fixture().batch;
    for (auto _ : state) benchmark::DoNotOptimize(git_in(fixture().committed.path(), "cat-file --batch", input.string()).size());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<mivo_bench::Ratio> ratios;
    const fs::path& root = mivo_bench::tree();
    for (const Query& q : kQueries) {
        check_same_matches(q, root);
        const std::string name = q.name;
        // Real time is needed because the work is done by other threads or child processes, which
        // the calling thread's CPU time would leave out.
        benchmark::RegisterBenchmark(("search/" + name).c_str(), BM_Search, q, root)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark(("rg/" + name).c_str(), BM_Rg, q, root)->Unit(benchmark::kMillisecond)->UseRealTime();
        // The second and third strings have to match the registered names exactly, as the ratio is
        // looked up by them.
        ratios.push_back({"search vs rg, " + name, "search/" + name, "rg/" + name});
    }
    benchmark::RegisterBenchmark("git_diffs/500_untracked", BM_GitDiffs)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("git_diff/500_intent_to_add", BM_OneGitDiff)->Unit(benchmark::kMillisecond)->UseRealTime();
    ratios.push_back({"git_diffs of 500 untracked vs one git diff", "git_diffs/500_untracked", "git_diff/500_intent_to_add"});
    benchmark::RegisterBenchmark("local_changes/300_committed", BM_LocalChangesCommitted)
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("cat_file/300_batch", BM_CatFileBatch)->Unit(benchmark::kMillisecond)->UseRealTime();
    ratios.push_back({"local changes of 300 committed texts vs one cat-file --batch", "local_changes/300_committed",
                      "cat_file/300_batch"});
    return mivo_bench::run_benchmarks(argc, argv, std::move(ratios));
}
