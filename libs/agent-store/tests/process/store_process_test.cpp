// Store tests that need a second process: the data-folder lock between two processes, and
// a child killed with SIGKILL at random moments while it creates, migrates and writes.
// The binary is its own child: with MIVO_STORE_CHILD set it runs one child role instead of
// the tests.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent_store/actor.hpp"
#include "agent_store/db.hpp"
#include "agent_store/migrations.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "store_test_support.hpp"

// POSIX leaves it to the program to declare this variable; start_child copies the environment from
// it.
extern char** environ;

namespace agent_store {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The first descriptor after the standard streams. start_child places the pipe here, which keeps
// reports apart from anything printed to stdout.
constexpr int kReportFd = 3;

// Writes straight to the pipe without a buffer of its own. Once write returns, the line survives a
// SIGKILL, whereas text in a stdio buffer would be lost with the process.
void report(const std::string& line) {
    std::string text = line + "\n";
    (void)!::write(kReportFd, text.data(), text.size());
}

// ---- child roles -------------------------------------------------------------------

int child_hold(const std::string& path) {
    auto store = Store::open_or_create(path, KeyConfig{});
    if (!store.has_value())
        return 2;
    // Sent only once the store is open, so the parent knows that the lock is held.
    report("ready");
    char byte;
    // Blocks until the parent closes its end of stdin and read returns 0. The store is destroyed
    // on return, which frees the data folder.
    while (::read(0, &byte, 1) > 0) {
    }
    return 0;
}

// Opens, migrates and shuts down in order, giving the parent a window in which to kill it. Exit
// code 2 means the open failed and 3 means from_store failed.
int child_open(const std::string& path) {
    auto store = Store::open_or_create(path, KeyConfig{});
    if (!store.has_value())
        return 2;
    report("opened");  // the migrations start now
    auto actor = StoreActor::from_store(std::move(*store), path);
    if (!actor.has_value())
        return 3;
    StoreActorHandle handle = spawn(std::move(*actor));
    asio::io_context io;
    // io.run() returns when no work is left, so "done" is reported after the shutdown coroutine
    // has ended.
    asio::co_spawn(io, handle.shutdown(), asio::detached);
    io.run();
    report("done");
    return 0;
}

// Writes records for ever, reporting each id once its commit has returned.
int child_write(const std::string& path) {
    auto store = Store::open_or_create(path, KeyConfig{});
    if (!store.has_value())
        return 2;
    auto actor = StoreActor::from_store(std::move(*store), path);
    if (!actor.has_value())
        return 3;
    StoreActorHandle handle = spawn(std::move(*actor));
    asio::io_context io;
    // The rounds of the crash test share one database, so the process id keeps the keys of
    // successive children apart.
    const std::string prefix = std::to_string(::getpid()) + "-";
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0;; ++i) {
                // Every third step writes five records in one transaction, the others write one
                // each. Step 0 gives "<pid>-0.0" to "<pid>-0.4" and step 1 gives "<pid>-1".
                if (i % 3 == 0) {
                    std::vector<SqlStatement> batch;
                    std::vector<std::string> ids;
                    for (int j = 0; j < 5; ++j) {
                        ids.push_back(prefix + std::to_string(i) + "." + std::to_string(j));
                        batch.push_back(SqlStatement{"INSERT INTO settings (key, value) VALUES (?1, ?2)",
                                                     sql_values(ids.back(), std::string(200, 'v'))});
                    }
                    auto done = co_await handle.transaction(std::move(batch));
                    if (!done.has_value())
                        co_return;
                    // Reporting waits for the whole batch to commit. An earlier report could name
                    // a record that the kill then rolls back, and the parent would count it as
                    // lost.
                    for (const std::string& id : ids)
                        report(id);
                } else {
                    std::string id = prefix + std::to_string(i);
                    auto done = co_await handle.execute("INSERT INTO settings (key, value) VALUES (?1, ?2)",
                                                        sql_values(id, std::string(200, 'v')));
                    // A failed write ends the coroutine; io.run() then returns and the child exits
                    // with code 4.
                    if (!done.has_value())
                        co_return;
                    report(id);
                }
            }
        },
        asio::detached);
    io.run();
    return 4;
}

// Maps the role name to its function. Exit code 9, for a missing path or an unknown role, differs
// from the codes the roles return.
int run_child(const char* role) {
    const char* path = std::getenv("MIVO_STORE_CHILD_PATH");
    if (path == nullptr)
        return 9;
    std::string r = role;
    if (r == "hold")
        return child_hold(path);
    if (r == "open")
        return child_open(path);
    if (r == "write")
        return child_write(path);
    return 9;
}

// ---- parent side --------------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    int report = -1;  // read end of the child's report pipe
    int input = -1;   // write end of the child's stdin

    // Holds the bytes after the last newline until the rest of that line arrives; lines receives
    // complete reports only, without the newline.
    std::string pending;
    std::vector<std::string> lines;

    // Reads what the child reported so far, waiting up to `wait` for something new.
    void read_reports(std::chrono::milliseconds wait) {
        // A timeout or a poll error returns without a change, so callers that need a report have
        // to loop.
        pollfd p{report, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0)
            return;
        // One call does at most one read of 4096 bytes, so a long backlog takes several calls.
        char buffer[4096];
        ssize_t n = ::read(report, buffer, sizeof buffer);
        if (n <= 0)
            return;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        // One read can end in the middle of a line: "a\nb\nc" adds "a" and "b" to lines and leaves
        // "c" pending.
        while ((end = pending.find('\n')) != std::string::npos) {
            lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }

    void kill_and_reap() {
        ::kill(pid, SIGKILL);
        // The child is reaped before the pipe is drained. After that nothing more can be written,
        // and what it did report is already waiting, so a 0 ms wait is enough.
        int status = 0;
        ::waitpid(pid, &status, 0);
        read_reports(0ms);
        // Drain whatever reached the pipe before the kill; a torn last line is dropped.
        for (;;) {
            std::size_t before = lines.size() + pending.size();
            read_reports(0ms);
            if (lines.size() + pending.size() == before)
                break;
        }
        ::close(report);
        if (input >= 0)
            ::close(input);
    }

    // Closes stdin before waiting, because the "hold" child exits only at end of input; the other
    // order would block both processes for ever.
    int wait_exit() {
        if (input >= 0)
            ::close(input);
        input = -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(report);
        // Exit codes are never negative, so -1 marks a child that was ended by a signal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// Starts this same binary in a child role, with its report pipe on descriptor 3 and its stdin fed
// by the parent. The caller must finish with kill_and_reap or wait_exit, which reap the process
// and close the pipe ends.
Child start_child(const std::string& role, const std::string& path) {
    int report[2];
    int input[2];
    // Close-on-exec leaves the child with just the duplicates made below. Otherwise it would
    // inherit the write end of its own stdin and never see end of input.
    EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, report[1], kReportFd);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);

    std::vector<std::string> env;
    // Drops every inherited MIVO_ variable, so settings in the parent's environment cannot change
    // how the child behaves; the two it needs are added afterwards.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "MIVO_", 5) != 0)
            env.emplace_back(*e);
    env.push_back("MIVO_STORE_CHILD=" + role);
    env.push_back("MIVO_STORE_CHILD_PATH=" + path);
    // The pointers lead into the strings in env, so they are collected after its last push_back,
    // and env has to outlive the spawn.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    char* argv[] = {self.data(), nullptr};
    Child child;
    EXPECT_EQ(::posix_spawn(&child.pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(report[1]);
    ::close(input[0]);
    // The parent has closed its copies of the child's ends, so the report pipe reaches end of file
    // once the child is gone.
    child.report = report[0];
    child.input = input[1];
    return child;
}

TEST(StoreLock, SecondProcessIsRefusedUntilTheFirstLetsGo) {
    mivo_testing::TempDir dir;
    std::string path = (dir / "mivo-agent.db").string();
    Child holder = start_child("hold", path);
    // Waiting for the report ensures that the child already has the lock when the parent tries to
    // open.
    while (holder.lines.empty())
        holder.read_reports(10s);
    ASSERT_EQ(holder.lines.front(), "ready");

    auto started = std::chrono::steady_clock::now();
    auto refused = Store::open_or_create(path, KeyConfig{});
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, StoreError::Kind::Locked);
    EXPECT_EQ(refused.error().display(),
              "store is locked: another Mivo process is using this data folder (" + path + ")");
    // The refusal must not be immediate: the open keeps trying for about a quarter of a second,
    // which gives a process that is just closing time to let go.
    EXPECT_GE(waited, 240ms);

    EXPECT_EQ(holder.wait_exit(), 0);
    // The same call now succeeds, so the lock ended with its holder and left nothing to clean up
    // by hand.
    auto opened = Store::open_or_create(path, KeyConfig{});
    EXPECT_TRUE(opened.has_value()) << opened.error().display();
}

// After a crash: the store opens without quarantine, the integrity check says ok, the
// schema is complete, and every record whose commit returned is there.
void expect_recovered(const mivo_testing::TempDir& dir, const std::string& path,
                      const std::vector<std::string>& committed) {
    // Looks at the raw files before anything reopens the store, since the open below would itself
    // create a missing key. Empty text stands for no key yet, and then no database may exist
    // either.
    std::string key_text = dir.read("mivo-agent.db.key");
    if (!key_text.empty())
        EXPECT_TRUE(std::regex_match(key_text, std::regex("[0-9a-f]{64}"))) << "a torn key file: " << key_text;
    else
        EXPECT_FALSE(std::filesystem::exists(path)) << "a database without its key";

    auto store = Store::open_or_create(path, KeyConfig{});
    ASSERT_TRUE(store.has_value()) << store.error().display();
    // Applies any migrations the killed child did not reach, so version 9 is expected below
    // wherever the kill landed.
    auto actor = StoreActor::from_store(std::move(*store), path);
    ASSERT_TRUE(actor.has_value()) << actor.error().display();
    StoreActorHandle handle = spawn(std::move(*actor));
    // A store that set the damaged file aside and began afresh would pass the integrity check, so
    // the folder is searched for a quarantined file as well.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos)
            << "quarantined after a crash: " << entry.path();

    auto check = test::run(handle.query("PRAGMA integrity_check", {}));
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->front().front().text(), "ok");
    auto version = test::run(handle.query("SELECT max(version) FROM schema_migrations", {}));
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->front().front().integer(), 9);
    auto rows = test::run(handle.query("SELECT key FROM settings", {}));
    ASSERT_TRUE(rows.has_value());
    std::set<std::string> present;
    for (const SqlRow& row : *rows)
        present.insert(row.front().text());
    // Checks one direction only. A kill between commit and report leaves a record that was never
    // announced, so extra rows are allowed.
    for (const std::string& id : committed)
        EXPECT_TRUE(present.count(id)) << "lost committed record " << id;
    // Shuts the actor down so that the next child can open the same folder.
    test::run(handle.shutdown());
}

TEST(StoreCrash, KilledChildNeverLosesCommittedRecordsOrTheDatabase) {
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    // Adds the seed to every failure message, so that the same random choices can be made again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Both bounds are included, so between(0, 500) can give 0 as well as 500.
    auto between = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };

    // While it creates the key file and the database, and migrates it from empty.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("creating, round " + std::to_string(round));
        mivo_testing::TempDir dir;
        std::string path = (dir / "mivo-agent.db").string();
        Child child = start_child("open", path);
        // The wait ends early when "opened" arrives, so the kill lands either before the open is
        // reported or just as the migrations begin.
        child.read_reports(std::chrono::milliseconds(between(0, 500)));
        child.kill_and_reap();
        expect_recovered(dir, path, {});
    }

    // While it migrates an older database forward.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("migrating, round " + std::to_string(round));
        mivo_testing::TempDir dir;
        std::string path = (dir / "mivo-agent.db").string();
        {
            // The inner block closes this store before the child starts; otherwise the child would
            // find the folder locked.
            auto store = Store::open_or_create(path, KeyConfig{});
            ASSERT_TRUE(store.has_value());
            ASSERT_TRUE(run_migrations(store->connection(), path, get_migrations().first(1)).has_value());
        }
        Child child = start_child("open", path);
        // Waits for "opened" without limiting the number of tries, so that the random delay is
        // counted from the start of the migrations and not from process start.
        while (child.lines.empty())
            child.read_reports(10s);
        ASSERT_EQ(child.lines.front(), "opened");
        ::usleep(static_cast<useconds_t>(between(0, 60000)));  // somewhere in the migrations
        child.kill_and_reap();
        expect_recovered(dir, path, {});
    }

    // While it writes records, one data folder across rounds so records pile up.
    mivo_testing::TempDir dir;
    std::string path = (dir / "mivo-agent.db").string();
    std::vector<std::string> committed;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("writing, round " + std::to_string(round));
        Child child = start_child("write", path);
        const std::size_t want = static_cast<std::size_t>(between(1, 300));
        // Keeps the loop from running for ever if the child stops writing; the count check after
        // the kill then fails.
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (child.lines.size() < want && std::chrono::steady_clock::now() < deadline)
            child.read_reports(100ms);
        ::usleep(static_cast<useconds_t>(between(0, 3000)));
        child.kill_and_reap();
        EXPECT_GE(child.lines.size(), want);
        // The list grows over all rounds, so each recovery also checks the records of earlier
        // children, not just those of the last one.
        committed.insert(committed.end(), child.lines.begin(), child.lines.end());
        expect_recovered(dir, path, committed);
    }
}

}  // namespace
}  // namespace agent_store

int main(int argc, char** argv) {
    // Checked before GoogleTest starts, so a child runs its role and none of the tests. The
    // children it would otherwise start from those tests would never end.
    if (const char* role = std::getenv("MIVO_STORE_CHILD"))
        return agent_store::run_child(role);
    ::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
