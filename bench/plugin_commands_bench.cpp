// A GitHub marketplace added the way the desktop does it (download over TLS from the loopback
// archive service with the caps and the redirect rule, unpack into staging, register) against
// a bare client read of the same archive plus the library's unpack of the same bytes; and the
// organisation plugin list of 200 installed plugins through the dispatcher against loading the
// stored list and the registry alone.

#include <cstring>
#include <random>

#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include "agent_core/auth/auth_store.hpp"
#include "agent_instructions/marketplace_archive.hpp"
#include "agent_instructions/marketplace_org_plugins.hpp"
#include "desktop/app_state.hpp"
#include "desktop/commands.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/marketplace.hpp"
#include "mivo_testing/archive_host.hpp"
#include "mivo_testing/tar_gz.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/runtime.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace fs = std::filesystem;
namespace market = agent_instructions::marketplace;

// Two timed pairs run here, each handed to run_pair as two lambdas with the reference first and
// the measured path second. The GitHub pair shares one Setup, which builds the archive, serves it
// over TLS and holds the address and certificate bundle that both clients use. The plugin list
// pair builds its own host, application state and dispatcher, fills the list through a dispatched
// command and then takes everything down in a fixed order. main names the two ratios to report.
struct Setup {
    // Declared first so that it is destroyed last, after the runtime and the host below it.
    mivo_testing::TempDir dir{"plugin-commands-bench"};
    platform::runtime::Runtime runtime;
    mivo_testing::ArchiveHost host{/*tls=*/true};
    agent_instructions::InstructionsEnv env;
    desktop::marketplace::DownloadSettings settings;
    std::string bytes;
    Setup() {
        env.user_dir = dir / "home";
        // Random file contents do not compress: the archive is as large as the cap allows.
        std::mt19937_64 random(7);
        mivo_testing::TarGz tar;
        tar.file("repo/.claude-plugin/marketplace.json", R"({"name":"Bench","plugins":[{"name":"p","source":"./p"}]})");
        tar.file("repo/p/rules/r.md", "rule");
        std::string content(2 << 20, '\0');
        // Twenty-four files of 2 MiB give 48 MiB of content, which stays under the 64 MiB that the
        // bare read passes to read_all. The generator's seed is fixed, so each process builds the
        // same contents.
        for (int i = 0; i < 24; ++i) {
            // The size, 2,097,152, divides by eight, so the loop leaves no tail of zero bytes.
            // Each file overwrites the whole buffer with fresh words.
            for (std::size_t at = 0; at + 8 <= content.size(); at += 8) {
                const std::uint64_t word = random();
                std::memcpy(content.data() + at, &word, 8);
            }
            tar.file("repo/data/blob" + std::to_string(i), content);
        }
        bytes = tar.finish();
        // Owner, repository and ref must agree with the path /octo/bench/tar.gz/HEAD of the bare
        // read and with the "octo/bench" given to prepare_github, since both sides have to fetch
        // these same bytes.
        host.put("octo", "bench", "HEAD", bytes);
        settings.archive_base = host.base_url();
        settings.ca_bundle = host.ca_bundle();
        settings.direct = true;
    }
};

Setup& setup() {
    // Built on the first call, so a run filtered to the other benchmark does not pay for making
    // the archive.
    static Setup s;
    return s;
}

void BM_AddGithub_vs_BareReadAndUnpack(benchmark::State& state) {
    Setup& s = setup();
    market::GithubSettings github;
    // Both sides take their base address from the same settings, so the target made by
    // prepare_github also points at the loopback host.
    github.archive_base = s.settings.archive_base;
    platform::http::ClientSettings client_settings;
    client_settings.ca_bundle = s.settings.ca_bundle;
    client_settings.direct = true;
    // Created once before the pair, so that no round of the bare read includes building a client.
    auto client = platform::http::Client::create(client_settings);
    const std::string url = s.settings.archive_base + "/octo/bench/tar.gz/HEAD";
    {
        mivo_bench::run_pair(
            state,
            [&] {
                // The coroutine reaches url and client through the closure, a temporary that lives
                // until the end of this full expression. block_on waits for the result inside that
                // expression; starting the coroutine here and waiting for it in a later statement
                // would leave it with a dead closure.
                auto body = s.runtime.block_on([&]() -> boost::asio::awaitable<mivo::Result<std::string, platform::http::HttpError>> {
                    platform::http::Request request;
                    request.method = "GET";
                    request.url = url;
                    auto transfer = client->start(std::move(request));
                    if (!transfer.has_value()) co_return mivo::fail(transfer.error());
                    co_return co_await transfer->read_all(64 << 20);
                }());
                // Clears the tree of the round before, so each unpack starts without old files. On
                // the first round the folder does not exist, which remove_all accepts without an
                // error.
                fs::remove_all(s.dir / "bare");
                if (!body.has_value() ||
                    !agent_instructions::archive::extract_tar_gz(*body, s.dir / "bare").has_value())
                    state.SkipWithError("bare read failed");
            },
            [&] {
                // The three steps depend on each other: the target supplies the archive URL for
                // the download, and import_download needs both that same target and the downloaded
                // result.
                auto target = market::sources::prepare_github(s.env, "octo/bench", github);
                auto downloaded = s.runtime.block_on(desktop::marketplace::download(target->archive_url, s.settings));
                if (!downloaded.has_value()) {
                    state.SkipWithError(downloaded.error().message.c_str());
                    return;
                }
                auto source = desktop::marketplace::import_download(s.env, *target, *downloaded);
                if (!source.has_value()) state.SkipWithError(source.error().message.c_str());
            });
    }
    // Archive size in MiB, bytes divided by 1,048,576; about 48 here, because the random contents
    // keep their size under gzip.
    state.counters["archive_mib"] = static_cast<double>(s.bytes.size()) / (1 << 20);
}

// A host on a temp data folder with 200 managed organisation plugins installed from its list.
void BM_OrgPluginsList_vs_LoadAlone(benchmark::State& state) {
    mivo_testing::TempDir dir{"plugin-commands-bench"};
    ::setenv("MIVO_HOME", (dir / "home").c_str(), 1);
    platform::runtime::Runtime runtime;
    agent_host::HostParts parts;
    parts.keys.db_key = "plugin-commands-bench";
    parts.auth = std::make_shared<agent_core::auth::AuthStore>(nullptr, agent_core::auth::AuthStoreMode::Memory);
    // Answers each lookup with nothing, so variables set on the machine do not reach the host
    // through this function.
    parts.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    auto host = agent_host::HostState::create(runtime, dir / "data", agent_host::HostConfig{}, {}, std::move(parts));
    if (!host.has_value()) {
        state.SkipWithError(host.error().message.c_str());
        return;
    }
    auto app = std::make_shared<desktop::AppState>(
        desktop::AppState{runtime, *host, std::make_shared<desktop::WindowShell>(runtime)});
    {
        desktop::Dispatcher dispatcher{runtime};
        dispatcher.set_state(app);
        desktop::add_all_commands(dispatcher);
        // Turns the callback style of dispatch into a blocking call. The callback refers to the
        // local promise, which stays alive because get() does not return before the value is set.
        // The callback must therefore run exactly once: with no call this waits forever, and a
        // second set_value would throw.
        auto call = [&](std::string command, nlohmann::json args) {
            std::promise<bool> done;
            auto future = done.get_future();
            dispatcher.dispatch(std::move(command), std::move(args), [&done](bool ok, std::string) { done.set_value(ok); });
            return future.get();
        };
        market::OrgPluginsPayload payload;
        for (int i = 0; i < 200; ++i) {
            market::OrgPlugin p;
            // The index makes ids and slugs unique, id0 and p0 up to id199 and p199, so no entry
            // can replace another and the reference can expect a count of 200.
            p.id = "id" + std::to_string(i);
            p.plugin.slug = "p" + std::to_string(i);
            p.plugin.name = "Plugin " + std::to_string(i);
            p.plugin.version = "1";
            p.plugin.rules = {{"style", "Be brief.", {}}};
            p.plugin.skills = {{"s", "", {{"SKILL.md", "---\nname: s\n---\nDo."}}}};
            p.required = true;
            payload.plugins.push_back(std::move(p));
        }
        // to_json yields text, so it is parsed again to place the payload in the arguments as a
        // nested object and not as a string.
        if (!call("org_plugins_sync", {{"payload", nlohmann::json::parse(market::to_json(payload))}}))
            state.SkipWithError("sync failed");
        // The reference reads the stored list straight from the host's data folder, and the
        // registry through an environment whose user folder is the one MIVO_HOME names.
        const auto list_dir = app->host->data_dir() / "org-plugins";
        agent_instructions::InstructionsEnv env;
        env.user_dir = dir / "home";
        mivo_bench::run_pair(
            state,
            [&] {
                auto stored = market::org_plugins::load(list_dir);
                auto registry = market::load_registry(env);
                benchmark::DoNotOptimize(stored);
                if (!registry.has_value() || stored.plugins.size() != 200) state.SkipWithError("not loaded");
            },
            [&] {
                if (!call("org_plugins_list", nlohmann::json::object())) state.SkipWithError("list failed");
            });
        // The host is shut down while the runtime can still run the coroutine that does it.
        runtime.block_on(app->host->shut_down());
        // Gives up the dispatcher's share in the state. While a share in app is left, the weak
        // pointer taken below cannot expire.
        dispatcher.set_state(nullptr);
    }
    // Both lifetimes are taken before the resets, because afterwards there is no way left to reach
    // them. The loop below then waits until the host state and the journal's writer are gone, and
    // the runtime is stopped after that.
    std::weak_ptr<agent_host::HostState> weak = app->host;
    auto writer = app->host->journal()->writer_lifetime();
    app.reset();
    // host holds its own shared pointer beside the one copied into the application state, so
    // resetting app alone would not free the host.
    host->reset();
    while (!weak.expired() || !writer.expired()) std::this_thread::yield();
    runtime.shutdown();
    ::unsetenv("MIVO_HOME");
}

// Real time is used because the calling thread blocks on futures, and its own CPU time would leave
// those waits out.
BENCHMARK(BM_OrgPluginsList_vs_LoadAlone)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_AddGithub_vs_BareReadAndUnpack)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Each entry names a single benchmark, since run_pair times both sides of the ratio inside it.
    return mivo_bench::run_benchmarks(
        argc, argv,
        {{"add_github (download, unpack, register) / bare read + unpack", "BM_AddGithub_vs_BareReadAndUnpack", "", false,
          true},
         {"org_plugins_list of 200 plugins / loading the list and registry alone", "BM_OrgPluginsList_vs_LoadAlone", "",
          false, true}});
}
