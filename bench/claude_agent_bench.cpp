// What the Claude Agent engine's loopback parts add to the work under them, each paired with its
// reference in one loop: 64 MiB streamed through the model relay against the same bytes read
// from the upstream directly; a tools/call of an instant read tool through the local tool server
// against a bare round trip to a loopback server that answers at once; and a run whose program
// prints 100k stream-json lines against splitting and parsing the same lines in memory.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include "agent_core/claude_agent/adapter.hpp"
#include "agent_core/claude_agent/relay.hpp"
#include "agent_core/mcp_server/mcp_server.hpp"
#include "agent_core/run_permissions/run_permissions.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/program_copy.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/http/client.hpp"
#include "platform/http/server.hpp"
#include "platform/json/json.hpp"
#include "platform/process/process.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using nlohmann::json;

// The runtime is built on the first call and shared by the benchmarks here: the relay, the tool
// server and the bare server run on its executor, and fetch and BM_Drive block on it. Its start-up
// happens outside the timed lambdas where a server is started first.
platform::runtime::Runtime& runtime() {
    static platform::runtime::Runtime rt({.threads = 2, .blocking_threads = 1});
    return rt;
}

http::Client direct_client() {
    http::ClientSettings settings;
    settings.direct = true;
    return http::Client::create(settings).value();
}

// POSTs and reads the whole reply; the byte count.
std::size_t fetch(const http::Client& client, const std::string& url, std::string body) {
    http::Request request;
    request.url = url;
    request.body = std::move(body);
    auto transfer = client.start(std::move(request));
    // A transfer that does not start counts as 0 bytes, and a read error further on ends the loop
    // like a normal end of stream. Callers therefore learn of a failure from the count alone.
    if (!transfer.has_value()) return 0;
    // The transfer is passed as a parameter, not captured, so it lives in the coroutine's own
    // frame while the loop awaits its chunks.
    return runtime().block_on([](http::Transfer t) -> asio::awaitable<std::size_t> {
        std::size_t total = 0;
        for (;;) {
            auto chunk = co_await t.next_chunk();
            if (!chunk.has_value() || !*chunk) break;
            total += (*chunk)->size();
        }
        co_return total;
    }(std::move(transfer).value()));
}

// 64u << 20 is 67,108,864 bytes and a piece is 65,536, so the upstream sends 1,024 equal pieces.
// The total must stay a multiple of the piece, or the division in BM_RelayStream rounds down and
// the length check in its read lambda fails.
constexpr std::size_t kStreamBytes = 64u << 20;
constexpr std::size_t kPiece = 64u << 10;

// Both sides read the same scripted reply from one upstream with one client, so the difference
// between them is the extra hop. The upstream is declared before the relay and so is destroyed
// after it, which keeps the relay's target alive for as long as the relay.
void BM_RelayStream(benchmark::State& state) {
    mivo_testing::FakeModelServer upstream;
    const std::vector<std::string> pieces(kStreamBytes / kPiece, std::string(kPiece, 'x'));
    agent_core::claude_agent::relay::RelayConfig config;
    config.base_url = upstream.base_url();
    config.run_id = platform::crypto::Uuid::v4();
    auto relay = agent_core::claude_agent::relay::Relay::start(runtime().executor(), config);
    if (!relay.has_value()) {
        state.SkipWithError("the relay did not start");
        return;
    }
    const http::Client client = direct_client();
    auto read = [&](const std::string& url) {
        // A reply is queued before each request, whether it comes straight from the client or
        // through the relay. The count must then match exactly: 67,108,863 bytes would already be
        // reported as an error.
        upstream.push(mivo_testing::ScriptedReply::stream(pieces));
        if (fetch(client, url, "{}") != kStreamBytes) state.SkipWithError("the body was cut short");
    };
    // The reference goes first and the measured side second. Swapping them would turn the reported
    // ratio upside down.
    mivo_bench::run_pair(state, [&] { read(upstream.base_url() + "/v1/messages"); },
                         [&] { read(relay->url() + "/v1/messages"); });
}
// Real time is used because much of the work happens on other threads, which the CPU time of the
// benchmark's thread would miss. The count is fixed at 10 since one iteration already moves the 64
// MiB on each side.
BENCHMARK(BM_RelayStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// A read tool that answers at once.
class InstantRead final : public agent_tools::Tool {
public:
    // The request text in BM_ToolsCall asks for this name, so the two must change together.
    std::string_view name() const override { return "peek"; }
    std::uint32_t version() const override { return 1; }
    std::string_view title() const override { return "peek"; }
    std::string_view description() const override { return "answers at once"; }
    json input_schema() const override { return {{"type", "object"}}; }
    agent_policy::ToolClass tool_class() const override { return agent_policy::ToolClass::Read; }
    agent_policy::RiskClassification risk() const override { return agent_policy::RiskClassification::Low; }
    std::span<const agent_types::RunMode> modes() const override { return {}; }
    bool idempotent() const override { return true; }
    bool mutates() const override { return false; }
    bool checkpointed() const override { return false; }
    std::uint32_t timeout_ms() const override { return 10000; }
    std::uint32_t result_cap_tokens() const override { return 0; }
    // The arguments, path guard and context are ignored and a constant is returned, so the time
    // measured belongs to the server's handling of the call and not to the tool.
    asio::awaitable<agent_tools::ToolOutput> execute(json, std::optional<agent_sandbox::PathGuard>,
                                                     agent_tools::ToolCallContext) const override {
        co_return json{{"ok", true}};
    }
};

void BM_ToolsCall(benchmark::State& state) {
    auto registry = std::make_shared<agent_tools::ToolRegistry>();
    registry->register_tool(std::make_shared<InstantRead>());
    // Room for every event the calls send; drained by a thread of its own.
    agent_core::engine::EventSender events(4096);
    std::jthread drain([events](std::stop_token stop) mutable {
        while (!stop.stop_requested()) {
            auto e = events.blocking_receive();
            if (!e.has_value()) return;
        }
    });
    agent_core::mcp_server::McpServerConfig config(platform::crypto::Uuid::v4(), events, {});
    config.registry = registry;
    config.policy = agent_core::run_permissions::policy_for_run(nullptr).value();
    config.approvals = std::make_shared<agent_core::approval::ApprovalWaiter>();
    auto server = agent_core::mcp_server::McpServer::start(runtime().executor(), std::move(config));
    // This handler ignores the request and returns a fixed JSON-RPC answer, which leaves just the
    // HTTP round trip on the reference side.
    auto bare = http::Server::start(runtime().executor(), {}, [](http::ServerRequest) -> asio::awaitable<http::ServerResponse> {
        co_return http::ServerResponse::text(200, "application/json", R"({"id":1,"jsonrpc":"2.0","result":{}})");
    });
    if (!server.has_value() || !bare.has_value()) {
        state.SkipWithError("a server did not start");
        return;
    }
    const http::Client client = direct_client();
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"peek","arguments":{}}})";
    mivo_bench::run_pair(state, [&] { fetch(client, bare->base_url() + "/", call); },
                         [&] {
                             if (fetch(client, server->url(), call) == 0) state.SkipWithError("no answer");
                         });
    // Closing the channel makes blocking_receive return no value, so the drain thread leaves its
    // loop and the jthread's destructor can join it. The stop token is looked at only between two
    // receives.
    events.close();
}
// No iteration count is set here, unlike the streaming benchmarks: a call is short, so the library
// picks how many it needs for a steady figure.
BENCHMARK(BM_ToolsCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

constexpr int kLines = 100000;

std::filesystem::path fake_claude() {
    if (const char* dir = std::getenv("MIVO_BIN_DIR")) return std::filesystem::path(dir) / "mivo-fake-claude";
    // Without MIVO_BIN_DIR the path is worked out from this executable:
    // /build/bench/claude_agent_bench gives /build, and then /build/bin/mivo-fake-claude.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin/mivo-fake-claude";
}

class NoSession final : public agent_core::engine::SessionProvider {
public:
    asio::awaitable<mivo::Result<std::string, agent_types::AgentError>> access_token() override { co_return std::string("t"); }
};

void BM_Drive(benchmark::State& state) {
    // Writing to a pipe whose reader has exited would otherwise end the whole benchmark with
    // SIGPIPE; ignored, it becomes an ordinary write error.
    platform::process::ignore_sigpipe();
    mivo_testing::ProgramCopy program(fake_claude());
    mivo_testing::TempDir runs("mivo-claude-bench");
    const std::string assistant =
        R"({"type":"assistant","message":{"usage":{"input_tokens":100,"output_tokens":5},"content":[{"type":"text","text":"a line of the model's answer, as long as a usual one"}]}})";
    std::string all;
    {
        // The script's name is the copied program's path plus ".script". The inner block closes
        // the stream, so the whole file is flushed to disk before a run starts the program.
        std::ofstream script(program.path().string() + ".script");
        script << "@init\n";
        for (int i = 0; i < kLines; ++i) {
            script << assistant << "\n";
            // The same lines are kept in memory for the reference. The @init line and the final
            // result line go to the script alone, so the reference parses exactly 100,000 lines.
            all += assistant + "\n";
        }
        script << R"({"type":"result","is_error":false,"usage":{"input_tokens":1,"output_tokens":1}})" << "\n";
    }
    mivo_testing::FakeModelServer gateway;
    auto trust = std::make_shared<agent_sandbox::TrustStore>();
    agent_core::claude_agent::ClaudeAgentAdapter adapter({program.path(), runs.path()},
                                                         std::make_shared<agent_core::approval::ApprovalWaiter>(), trust,
                                                         std::make_shared<NoSession>());
    auto reference = [&] {
        std::size_t parsed = 0;
        std::string_view rest = all;
        while (!rest.empty()) {
            // Each line in the text ends with a newline, so find succeeds while anything is left.
            // For "ab\ncd\n" it finds 2, parses "ab" and drops 3 characters, leaving "cd\n".
            const std::size_t eol = rest.find('\n');
            auto value = platform::json::parse(rest.substr(0, eol));
            parsed += value.has_value();
            rest.remove_prefix(eol + 1);
        }
        benchmark::DoNotOptimize(parsed);
    };
    // Each pass is a complete run with its own id, event channel and drain thread, so starting the
    // program is part of the measured time.
    auto subject = [&] {
        agent_types::RunRequest request;
        request.run_id = platform::crypto::Uuid::v4();
        request.mode = agent_types::RunMode::Agent;
        request.prompt = "go";
        request.model.model = "m";
        request.proxy_base_url = gateway.base_url();
        agent_core::engine::EventSender events(256);
        // The channel is made for 256 events while the program prints 100,000 lines, so events are
        // taken out during the run and not after it.
        std::thread drain([events]() mutable {
            for (;;) {
                auto e = events.blocking_receive();
                if (!e.has_value()) return;
            }
        });
        auto result = runtime().block_on(adapter.run_stream(request, events, {}));
        // The order matters: the drain thread returns only when a receive yields no value, so
        // joining before the close would wait forever. The result is checked after the join
        // because destroying a std::thread that is still joinable terminates the process.
        events.close();
        drain.join();
        if (!result.has_value()) state.SkipWithError(result.error().display().c_str());
    };
    mivo_bench::run_pair(state, reference, subject);
}
BENCHMARK(BM_Drive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    // Each row finds its benchmark by name, so renaming a benchmark function means changing its
    // string here too.
    return mivo_bench::run_benchmarks(
        argc, argv,
        {{"64 MiB through the model relay / read from the upstream directly (x the time)", "BM_RelayStream", "", false, true},
         {"tools/call of an instant read tool / a bare loopback round trip (x the time)", "BM_ToolsCall", "", false, true},
         {"a run over 100k stream-json lines / splitting and parsing them in memory (x the time)", "BM_Drive", "", false, true}});
}
