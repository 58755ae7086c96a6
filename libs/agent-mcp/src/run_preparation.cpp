// McpManager::prepare_run and McpManager::test_server.

#include <cstdlib>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent_mcp/manager.hpp"
#include "agent_mcp/tool.hpp"
#include "agent_policy/mcp.hpp"
#include "platform/runtime/race.hpp"

namespace agent_mcp {
namespace {

namespace asio = boost::asio;

using Listing = mivo::Result<std::vector<ToolInfo>, McpError>;

// Cuts off the fraction: 1500 ms is reported as 1.
std::uint64_t whole_seconds(std::chrono::milliseconds limit) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// A stdio server of the user's or a plugin's starts in the home folder.
std::optional<std::filesystem::path> home_folder() {
    for (const char* name : {"HOME", "USERPROFILE"})
        if (const char* value = std::getenv(name)) return std::filesystem::path(value);
    return std::nullopt;
}

// A project server without a project root gets no folder at all, not the home folder.
std::optional<std::filesystem::path> working_folder_for(const McpServerConfig& config,
                                                        const std::optional<std::filesystem::path>& project_root) {
    if (config.scope == ServerScope::Project) return project_root;
    return home_folder();
}

// Connecting and listing together under `limit`; Timeout of its seconds when it passes.
asio::awaitable<Listing> list_within(std::shared_ptr<ServerHandle> handle, std::chrono::milliseconds limit) {
    auto listed = co_await platform::runtime::with_timeout(handle->list_tools(), limit);
    // An error here is the limit or a cancellation; a failure of the server itself arrives inside
    // `listed` as a Listing and is passed on as it is.
    if (!listed.has_value()) {
        if (listed.error().kind == platform::runtime::ErrorKind::Cancelled)
            co_return mivo::fail(McpError::lost("the listing was cancelled"));
        co_return mivo::fail(McpError::timeout(whole_seconds(limit)));
    }
    co_return std::move(*listed);
}

// One server on its way through prepare_run(). `record` points into that coroutine's `records`,
// and `listing` stays empty until the attempt to connect and list has returned, with tools or with
// an error.
struct Selected {
    std::string run_name;
    const ServerRecord* record;
    std::string transport;
    std::shared_ptr<ServerHandle> handle;
    std::optional<Listing> listing;
};

bool lets_run(TrustDecision decision) {
    return decision == TrustDecision::AskEach || decision == TrustDecision::AllowTools;
}

}  // namespace

// Works in passes: pick the servers that may run, create their handles, connect to them side by
// side, then turn the listings into tools. A server that fails is reported and left out while the
// others go on.
asio::awaitable<McpRunSet> McpManager::prepare_run(agent_policy::McpPolicy policy,
                                                    std::optional<agent_sandbox::PathGuard> project) {
    McpRunSet run;
    if ((project && project->untrusted) || !policy.enabled) co_return run;
    const std::optional<std::filesystem::path> project_root =
        project ? std::optional<std::filesystem::path>(project->root) : std::nullopt;

    // Must stay in place to the end, because `selected` holds pointers to its elements.
    const std::vector<ServerRecord> records = co_await source_->servers(project);

    std::vector<Selected> selected;
    std::set<std::string> run_names;
    for (const ServerRecord& record : records) {
        const McpServerConfig& config = record.server.config();
        // A server whose trust has changed or whose decision does not let it run is passed over
        // silently; a refusal by the policy below leaves a notice.
        if (record.trust.changed || !lets_run(record.trust.decision)) continue;
        const std::string slug = agent_policy::mcp::slugify(config.name);
        std::string transport = transport_label(config);
        if (auto reason = agent_policy::mcp::server_permitted(policy, slug, config.id, transport, to_string(config.scope))) {
            run.notices.push_back(fmt::format("MCP server {} is not used: {}.",
                                              tool::clean_text(config.name, tool::kServerNameLimit), *reason));
            continue;
        }
        std::string run_name = slug;
        // A repeated slug is numbered from 2 until free: a second and third "git" become "git_2"
        // and "git_3".
        for (int counter = 2; run_names.contains(run_name); ++counter) run_name = fmt::format("{}_{}", slug, counter);
        run_names.insert(run_name);
        selected.push_back(Selected{std::move(run_name), &record, std::move(transport), nullptr, std::nullopt});
    }

    for (Selected& s : selected)
        s.handle = ServerHandle::create(s.record->server, working_folder_for(s.record->server.config(), project_root),
                                        options_, std::make_shared<Gate>(source_));

    if (!selected.empty()) {
        // The coroutines use this lambda object and references into `selected`, so both must stay
        // in place until the group below has finished.
        auto connect_one = [this](Selected& s) -> asio::awaitable<void> {
            set_status(s.record->server.config().id, ServerStatus{{}, std::nullopt, ServerState::Connecting});
            s.listing.emplace(co_await list_within(s.handle, limits_.list_limit));
        };
        auto ex = co_await asio::this_coro::executor;
        using Op = decltype(asio::co_spawn(ex, connect_one(selected[0]), asio::deferred));
        // The operations come from the same call and so share the one type Op, which the vector
        // needs. With deferred, nothing starts until the group launches it.
        std::vector<Op> ops;
        ops.reserve(selected.size());
        for (Selected& s : selected) ops.push_back(asio::co_spawn(ex, connect_one(s), asio::deferred));
        // Waits for each attempt, so a server that fails early does not cut off another. As they
        // run side by side, three servers that each use up a 10 s limit take about 10 s, not 30.
        auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                   .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        (void)order;
        (void)errors;
    }

    std::set<std::string> taken;
    for (Selected& s : selected) {
        const ServerRecord& record = *s.record;
        // Only connect_one() fills this, so an empty one means it ended early, for instance by an
        // exception; the group's own errors are not looked at.
        if (!s.listing) {
            fail(record, McpError::lost("the listing ended unexpectedly"), run);
            continue;
        }
        if (!s.listing->has_value()) {
            fail(record, s.listing->error(), run);
            continue;
        }
        const std::vector<ToolInfo>& tools = **s.listing;
        ServerStatus status;
        status.state = ServerState::Connected;
        // The status lists the denied tools as well; they are left out only of the run.
        for (const ToolInfo& info : tools) status.tools.push_back(brief_of(info.name, info.description));
        const McpServerConfig& config = record.server.config();
        set_status(config.id, std::move(status));

        // Names are made for the full list before denied tools are skipped, so names[i] belongs to
        // tools[i]. `taken` is passed along from server to server.
        const std::vector<std::string> names = tool::tool_names(s.run_name, tools, taken);
        for (std::size_t i = 0; i < tools.size(); ++i) {
            std::optional<agent_tools::ToolOverride> override_value;
            // Overrides are looked up by the name the server gave the tool, not by the one made
            // for the run.
            if (auto it = record.trust.tool_overrides.find(tools[i].name); it != record.trust.tool_overrides.end())
                override_value = it->second;
            if (override_value == agent_tools::ToolOverride::Deny) continue;
            agent_tools::ExternalOrigin origin{config.id,
                                               tool::clean_text(config.name, tool::kServerNameLimit),
                                               tools[i].name,
                                               s.transport,
                                               std::string(to_string(config.scope)),
                                               record.trust.decision == TrustDecision::AllowTools,
                                               override_value};
            run.tools.push_back(std::make_shared<const McpTool>(names[i], tools[i], std::move(origin), s.handle));
        }
    }
    co_return run;
}

// A one-time connection that tells whether the server can be reached and listed; unlike
// prepare_run() it passes no Gate and shuts the handle down itself.
asio::awaitable<mivo::Result<std::vector<ToolBrief>, McpError>> McpManager::test_server(
    ServerRecord record, agent_policy::McpPolicy policy, std::optional<std::filesystem::path> project_root,
    bool allow_test) {
    const McpServerConfig& config = record.server.config();
    // `allow_test` skips just this check; the policy below still applies.
    if (!allow_test && (record.trust.changed || !lets_run(record.trust.decision)))
        co_return mivo::fail(McpError::config("this server is not trusted yet"));
    const std::string slug = agent_policy::mcp::slugify(config.name);
    if (auto reason = agent_policy::mcp::server_permitted(policy, slug, config.id, transport_label(config),
                                                          to_string(config.scope)))
        co_return mivo::fail(McpError::config(std::move(*reason)));

    set_status(config.id, ServerStatus{{}, std::nullopt, ServerState::Connecting});
    auto handle = ServerHandle::create(record.server, working_folder_for(config, project_root), options_, nullptr);
    Listing listed = co_await list_within(handle, limits_.list_limit);
    // Shut down before the outcome is looked at, so that success and failure both end the
    // connection.
    co_await handle->shutdown();

    if (!listed.has_value()) {
        // Redacted once, then used for both the status and the returned error, which is a protocol
        // error whatever its kind was before.
        const std::string text = record.server.redact(listed.error().display());
        set_status(config.id, ServerStatus{{}, text, ServerState::Error});
        co_return mivo::fail(McpError::protocol(text));
    }
    std::vector<ToolBrief> briefs;
    for (const ToolInfo& info : *listed) briefs.push_back(brief_of(info.name, info.description));
    set_status(config.id, ServerStatus{briefs, std::nullopt, ServerState::Connected});
    co_return briefs;
}

}  // namespace agent_mcp
