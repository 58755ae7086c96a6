// The cost of one permission decision and of one hook, each against the least the same work
// must cost: deciding on a command line and on a 50 MiB write_file against SHA-256 of the
// call's compact arguments (the shape every decision hashes at least once), and a hook of
// `true` through the hook runner against a bare posix_spawn of sh -c true.

#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include "agent_core/hooks/hook_runner.hpp"
#include "agent_core/run_permissions/run_permissions.hpp"
#include "agent_sandbox/service_process.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/json/json.hpp"
#include "platform/process/process.hpp"
#include "platform/runtime/runtime.hpp"
#include "ratio_reporter.hpp"

namespace {

using agent_core::run_permissions::Decision;
using agent_core::run_permissions::ToolClass;
using nlohmann::json;

// Each benchmark is one side of a ratio that main forms by name. run_decide and run_hash hold the
// loops, so the command line and write_file variants differ in their arguments, tool class and
// tool name, while decision and hash read the very same JSON value. The arguments are static and
// are fetched before a loop starts, so building the 50 MiB string is not timed. The hook, the bare
// spawn and the service run all end up running `true`, which leaves the cost of starting and
// waiting for it.
const json& command_args() {
    static const json args{{"command", "git log --oneline -20 | grep fix && make -j8 test > build/test.log 2>&1"}};
    return args;
}

const json& write_args() {
    // The content is 52,428,800 letters that JSON does not escape, so the compact text is that
    // long plus a few dozen bytes for the keys and the path.
    static const json args{{"path", "data/big.bin"}, {"content", std::string(50u << 20, 'x')}};
    return args;
}

// What a decision needs besides the call itself. The engine's initialiser takes the address of
// snapshot, and members are initialised in the order of declaration, so snapshot must stay above
// engine.
struct Decider {
    agent_types::PermissionSnapshot snapshot;
    std::shared_ptr<agent_policy::PolicyEngine> engine = std::move(agent_core::run_permissions::policy_for_run(&snapshot)).value();
    agent_policy::WorkspaceContext workspace{"/w", platform::crypto::Uuid::v4(), agent_sandbox::WorkspaceTrust::Trusted};
};

void run_decide(benchmark::State& state, ToolClass cls, const char* tool, const json& args) {
    // Made once before the loop, so building the policy engine is not part of a decision's time.
    Decider d;
    for (auto _ : state) {
        Decision decision = agent_core::run_permissions::decide(*d.engine, &d.snapshot, cls, tool, args, &d.workspace, "run");
        benchmark::DoNotOptimize(decision);
    }
}

void run_hash(benchmark::State& state, const json& args) {
    for (auto _ : state) {
        // The JSON is written inside the loop, so the reference covers two passes over the
        // arguments, one to write them and one to hash them.
        std::string digest = platform::crypto::sha256_hex(platform::json::dump(args));
        benchmark::DoNotOptimize(digest);
    }
}

void BM_DecideCommand(benchmark::State& state) { run_decide(state, ToolClass::Execute, "run_command", command_args()); }
void BM_HashCommand(benchmark::State& state) { run_hash(state, command_args()); }
void BM_DecideWrite50MiB(benchmark::State& state) { run_decide(state, ToolClass::Write, "write_file", write_args()); }
void BM_HashWrite50MiB(benchmark::State& state) { run_hash(state, write_args()); }
BENCHMARK(BM_DecideCommand)->UseRealTime();
BENCHMARK(BM_HashCommand)->UseRealTime();
BENCHMARK(BM_DecideWrite50MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashWrite50MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SpawnShTrue(benchmark::State& state) {
    // posix_spawn does not search PATH, so the shell is given by its full path. The list must end
    // with a null pointer.
    const char* argv[] = {"/bin/sh", "-c", "true", nullptr};
    char* envp[] = {nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        // posix_spawn returns an error number and does not rely on errno. On failure the loop must
        // stop before waitpid, because pid is not a child's id then, and waiting on 0 means any
        // child of the process group.
        if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), envp) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        // Waiting makes the time run to the child's exit and also reaps it, so the rounds do not
        // pile up zombies.
        int status = 0;
        ::waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_SpawnShTrue)->UseRealTime();

void BM_HookTrue(benchmark::State& state) {
    // `true` exits without reading its input. A write to a pipe whose reader has gone raises
    // SIGPIPE, which by default would end the whole benchmark process.
    platform::process::ignore_sigpipe();
    platform::runtime::Runtime rt;
    agent_core::engine::EventSender events(1 << 16);
    agent_core::hooks::LoadedHook hook;
    hook.command = "true";
    hook.event = agent_core::hooks::HookEvent::RunStart;
    hook.label = "true";
    agent_core::hooks::HookRunner runner(std::filesystem::temp_directory_path(), false, {hook}, events,
                                         platform::runtime::CancellationToken(), platform::crypto::Uuid::v4());
    // The payload is built once, so the loop times exec and not the making of its JSON.
    json payload = runner.payload(hook.event, json::object());
    for (auto _ : state) {
        auto outcome = rt.block_on(runner.exec(hook, payload, true));
        // exec returns a variant; anything other than Continue stops the benchmark, so a hook that
        // failed is not timed as a good one.
        if (!std::holds_alternative<agent_core::hooks::Continue>(outcome)) {
            state.SkipWithError("the hook failed");
            break;
        }
    }
}
BENCHMARK(BM_HookTrue)->UseRealTime();

// The service run alone, to show the hook runner's own share of a hook.
void BM_ServiceTrue(benchmark::State& state) {
    platform::runtime::Runtime rt;
    for (auto _ : state) {
        // The spec, with its base environment, is made anew each round, so that work counts as
        // part of the service run.
        agent_sandbox::ServiceSpec spec;
        spec.program = "sh";
        spec.args = {"-c", "true"};
        spec.env = agent_sandbox::base_os_env();
        auto r = rt.block_on(agent_sandbox::run_to_completion(spec, "{}", 65536, std::chrono::seconds(30)));
        benchmark::DoNotOptimize(r.has_value());
        r.ignore();
    }
}
BENCHMARK(BM_ServiceTrue)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // BM_HookTrue stands in two entries. If a hook took 3 ms, the bare spawn 1 ms and the service
    // run 2 ms, the ratios would be 3.0 and 1.5, and the second shows what the hook runner adds.
    return mivo_bench::run_benchmarks(argc, argv,
                                      {{"decide / sha256 of the arguments, command line", "BM_DecideCommand", "BM_HashCommand"},
                                       {"decide / sha256 of the arguments, 50 MiB write_file", "BM_DecideWrite50MiB",
                                        "BM_HashWrite50MiB"},
                                       {"hook of true / bare spawn of sh -c true", "BM_HookTrue", "BM_SpawnShTrue"},
                                       {"hook of true / service run of sh -c true", "BM_HookTrue", "BM_ServiceTrue"}});
}
