#pragma once
// Shared pieces of the client, handle and manager tests: a one-thread run loop, a scripted
// stdio MCP server (a shell script whose behaviour the server's own environment selects),
// and a configuration source whose servers and decisions a test sets.

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_mcp/config.hpp"
#include "agent_mcp/source.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/process/process.hpp"

namespace agent_mcp::testing {

inline const bool kSigpipeIgnored = (platform::process::ignore_sigpipe(), true);

// The one context of the test binary, run only by the test thread inside run(): every
// coroutine shares that thread, so the order of their steps follows the locks alone. Work
// left over from a finished task (a child's stderr drain) simply waits for the next run.
inline boost::asio::io_context& test_context() {
    static boost::asio::io_context io;
    return io;
}

// Runs `task` to its end.
inline void run(boost::asio::awaitable<void> task) {
    boost::asio::io_context& io = test_context();
    bool done = false;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    while (!done) {
        if (io.run_one() == 0) io.restart();
    }
    if (error) std::rethrow_exception(error);
}

template <class T>
T run(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    run([&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); }());
    return std::move(*out);
}

// Starts `a`, then `b` (on the caller's executor) and waits for both.
inline boost::asio::awaitable<void> both(boost::asio::awaitable<void> a, boost::asio::awaitable<void> b) {
    auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::experimental::make_parallel_group(boost::asio::co_spawn(ex, std::move(a), boost::asio::deferred),
                                                            boost::asio::co_spawn(ex, std::move(b), boost::asio::deferred))
        .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
}

// The scripted server. Its requests arrive with sorted keys, so the id is the first member.
// Environment: FAKE_LOG (every line received is appended), FAKE_VERSION (answered to
// "initialize"), FAKE_INIT_SLEEP, FAKE_LIST_SLEEP (seconds), FAKE_TOOLS (the "tools" array of
// every page), FAKE_PAGES (pages with a "nextCursor" before the last), FAKE_CURSOR_FOREVER,
// FAKE_FAIL_PAGE (that page is an error reply), FAKE_PIDFILE (the pid is written there at start), FAKE_SECRET (put into the "leak" tool's text).
// Tools: echo (its "text" argument), cwd (its working folder), pid (the server's pid), leak (isError, the secret and a
// marker), bad (a -32602 error reply), silent (no reply), exit (exits without a reply).
inline constexpr std::string_view kFakeServerScript = R"SH(#!/bin/sh
if [ -n "$FAKE_PIDFILE" ]; then echo $$ > "$FAKE_PIDFILE"; fi
pages=0
tools=${FAKE_TOOLS:-}
if [ -z "$tools" ]; then tools='[{"name":"echo","description":"Echoes its text.","inputSchema":{"type":"object"}}]'; fi
while IFS= read -r line; do
  if [ -n "$FAKE_LOG" ]; then printf '%s\n' "$line" >> "$FAKE_LOG"; fi
  id=$(printf '%s\n' "$line" | sed -n 's/^{"id":\([0-9][0-9]*\),.*/\1/p')
  if [ -z "$id" ]; then continue; fi
  case "$line" in
  *'"method":"initialize"'*)
    if [ -n "$FAKE_INIT_SLEEP" ]; then sleep "$FAKE_INIT_SLEEP"; fi
    printf '{"id":%s,"jsonrpc":"2.0","result":{"protocolVersion":"%s"}}\n' "$id" "${FAKE_VERSION-2025-06-18}" ;;
  *'"method":"tools/list"'*)
    pages=$((pages + 1))
    if [ -n "$FAKE_LIST_SLEEP" ]; then sleep "$FAKE_LIST_SLEEP"; fi
    if [ "$pages" = "${FAKE_FAIL_PAGE:-0}" ]; then
      printf '{"error":{"code":-5,"message":"page failed"},"id":%s,"jsonrpc":"2.0"}\n' "$id"; continue
    fi
    next=''
    if [ -n "$FAKE_CURSOR_FOREVER" ] || [ "$pages" -lt "${FAKE_PAGES:-1}" ]; then next=',"nextCursor":""'; fi
    printf '{"id":%s,"jsonrpc":"2.0","result":{"tools":%s%s}}\n' "$id" "$tools" "$next" ;;
  *'"method":"tools/call"'*)
    case "$line" in
    *'"name":"echo"'*)
      text=$(printf '%s\n' "$line" | sed -n 's/.*"text":"\([^"]*\)".*/\1/p')
      printf '{"id":%s,"jsonrpc":"2.0","result":{"content":[{"text":"%s","type":"text"}]}}\n' "$id" "$text" ;;
    *'"name":"cwd"'*)
      printf '{"id":%s,"jsonrpc":"2.0","result":{"content":[{"text":"%s","type":"text"}]}}\n' "$id" "$(pwd -P)" ;;
    *'"name":"pid"'*)
      printf '{"id":%s,"jsonrpc":"2.0","result":{"content":[{"text":"%s","type":"text"}]}}\n' "$id" "$$" ;;
    *'"name":"leak"'*)
      printf '{"id":%s,"jsonrpc":"2.0","result":{"content":[{"text":"key=%s [\342\200\246 cut]","type":"text"}],"isError":true}}\n' "$id" "$FAKE_SECRET" ;;
    *'"name":"bad"'*)
      printf '{"error":{"code":-32602,"message":"bad arguments"},"id":%s,"jsonrpc":"2.0"}\n' "$id" ;;
    *'"name":"silent"'*) ;;
    *'"name":"exit"'*) exit 3 ;;
    esac ;;
  *) printf '{"error":{"code":-32601,"message":"no such method"},"id":%s,"jsonrpc":"2.0"}\n' "$id" ;;
  esac
done
)SH";

// A folder holding the script (as "fake-mcp") and a log file path.
struct FakeServerFiles {
    mivo_testing::TempDir dir{"mivo-mcp"};
    std::filesystem::path script = dir.write("fake-mcp", kFakeServerScript);
    std::filesystem::path log = dir / "log";

    FakeServerFiles() { std::filesystem::permissions(script, std::filesystem::perms::owner_all); }

    // A stdio server running the script, with `env` (plain values) added to FAKE_LOG.
    McpServerConfig server(std::string id, std::string name, std::map<std::string, std::string> env = {}) const {
        McpServerConfig c;
        c.id = std::move(id);
        c.name = std::move(name);
        c.transport = TransportKind::Stdio;
        c.command = script.string();
        c.env.emplace("FAKE_LOG", ConfigValue::plain(log.string()));
        for (auto& [k, v] : env) c.env.insert_or_assign(k, ConfigValue::plain(v));
        return c;
    }
    std::string log_text() const { return dir.read("log"); }
};

// Servers and decisions set by the test; decision_now answers from `decisions` by id when the
// fingerprint matches the one recorded with it.
class FakeSource final : public McpConfigSource {
public:
    boost::asio::awaitable<std::vector<ServerRecord>> servers(std::optional<agent_sandbox::PathGuard> project) override {
        std::lock_guard lock(mutex_);
        ++servers_calls_;
        last_project_ = project.has_value();
        co_return records_;
    }
    boost::asio::awaitable<TrustDecision> decision_now(std::string server_id, std::string fingerprint) override {
        std::lock_guard lock(mutex_);
        ++decision_calls_;
        auto it = decisions_.find(server_id);
        if (it == decisions_.end() || it->second.first != fingerprint) co_return TrustDecision::Undecided;
        co_return it->second.second;
    }

    // Adds a server trusted with `decision` for its current fingerprint.
    void add(McpServerConfig config, TrustDecision decision, ToolOverrides overrides = {},
             std::vector<SecretRow> secrets = {}) {
        const std::string fp = config.fingerprint();
        StoredTrust stored{fp, std::move(overrides), 1, decision};
        std::lock_guard lock(mutex_);
        decisions_[config.id] = {fp, decision};
        records_.push_back(ServerRecord{trust::evaluate(fp, stored), ResolvedServer(std::move(config), secrets)});
    }
    void add_record(ServerRecord record) {
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(record));
    }
    void decide(const std::string& id, const std::string& fingerprint, TrustDecision decision) {
        std::lock_guard lock(mutex_);
        decisions_[id] = {fingerprint, decision};
    }
    int servers_calls() const {
        std::lock_guard lock(mutex_);
        return servers_calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<ServerRecord> records_;
    std::map<std::string, std::pair<std::string, TrustDecision>> decisions_;
    int servers_calls_ = 0;
    int decision_calls_ = 0;
    bool last_project_ = false;
};

}  // namespace agent_mcp::testing
