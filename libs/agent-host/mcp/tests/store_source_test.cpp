// The store-backed MCP source against a real store in a temp data folder and real .mcp.json
// files in temp projects.
#include "agent_host/mcp/store_source.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "agent_mcp/project_config.hpp"
#include "mivo_testing/temp_store.hpp"

namespace agent_host::mcp {
namespace {

namespace fs = std::filesystem;
using agent_mcp::ServerRecord;
using agent_mcp::TrustDecision;
using agent_store::SqlValue;

// One server of each kind, a command to start and an http address, with the names in alphabetical
// order.
const char* kProjectFile = R"({"mcpServers":{"docs":{"command":"docs-server","args":["--stdio"]},
                                              "web":{"type":"http","url":"https://example.test/mcp"}}})";

// A store, a temp folder and a source for one test. `source` is built from the store's handle and
// the pool, so it has to be declared after both.
struct Fixture {
    mivo_testing::TempStore store;
    mivo_testing::TempDir dir{"mcp-source"};
    boost::asio::thread_pool pool{2};
    StoreMcpSource source{store.handle(), pool};

    // Runs before the members are destroyed, so work still on the pool finishes while the source,
    // folder and store exist.
    ~Fixture() { pool.join(); }

    // A failed statement is reported as a test failure, but ASSERT_TRUE leaves only this helper
    // and the test goes on.
    void sql(std::string text, std::vector<SqlValue> params = {}) {
        auto done = mivo_testing::run_to_end(store.handle().execute(std::move(text), std::move(params)));
        ASSERT_TRUE(done.has_value()) << done.error().display();
    }
    // A row as the plugin installer or an older program may have left it; the table's CHECKs
    // would refuse some of them, so they are written around them.
    void server(std::string id, std::string transport, std::string scope, std::int64_t created_at,
                std::string args = "[]", std::string env = "{}") {
        sql("PRAGMA ignore_check_constraints = ON");
        // The id doubles as the name (?1) and created_at as updated_at (?6). The values are bound
        // in column order, which differs from the order of this helper's parameters.
        sql("INSERT INTO mcp_servers (id, name, transport, command, args, url, env, headers, scope, created_at, updated_at) "
            "VALUES (?1, ?1, ?2, 'run', ?3, NULL, ?4, '{}', ?5, ?6, ?6)",
            agent_store::sql_values(id, transport, args, env, scope, created_at));
        sql("PRAGMA ignore_check_constraints = OFF");
    }
    // The fingerprint is passed in so that a test can store a matching or a stale one. trusted_at
    // is fixed at 77, the number the trust cases look for.
    void trust(std::string id, std::string fingerprint, std::string decision, std::string overrides = "{}") {
        sql("PRAGMA ignore_check_constraints = ON");
        sql("INSERT INTO mcp_trust (server_id, fingerprint, scope, decision, tool_overrides, trusted_at) "
            "VALUES (?1, ?2, 'user', ?3, ?4, 77)",
            agent_store::sql_values(id, fingerprint, decision, overrides));
        sql("PRAGMA ignore_check_constraints = OFF");
    }
    // Writes the project file in either case, so a trusted and an untrusted project differ only in
    // the guard. The guard's last field is the opposite of `trusted`, hence the negation.
    agent_sandbox::PathGuard project(bool trusted) {
        dir.write("p/.mcp.json", kProjectFile);
        return agent_sandbox::PathGuard{dir / "p", {}, !trusted};
    }
    std::vector<ServerRecord> servers(std::optional<agent_sandbox::PathGuard> guard) {
        return mivo_testing::run_to_end(source.servers(std::move(guard)));
    }
    std::vector<std::string> ids(std::optional<agent_sandbox::PathGuard> guard) {
        std::vector<std::string> out;
        for (const auto& record : servers(std::move(guard))) out.push_back(record.server.config().id);
        return out;
    }
    // Asks the source for the stored configuration and lets it compute the fingerprint, so the row
    // has to be inserted before this is called.
    std::string fingerprint_of(const std::string& id) {
        auto config = mivo_testing::run_to_end(source.find(id, std::nullopt));
        return config ? config->fingerprint() : "";
    }
};

// Rows come back by created_at, and rows with the same time by id: "first" (1) leads, then "a"
// before "b" (both 5), although "b" was inserted earlier.
TEST(StoreMcpSource, ReadsUsableRowsInOrder) {
    Fixture f;
    f.server("b", "stdio", "user", 5);
    f.server("a", "http", "plugin", 5);
    // Unreadable args and an env that is not an object do not cost the row its place; both are
    // read as empty.
    f.server("first", "stdio", "user", 1, "not json", "[1]");
    // This row and the next have values the source does not accept, a transport "sse" and a scope
    // "team", and are left out of the list.
    f.server("sse", "sse", "user", 2);
    f.server("odd-scope", "stdio", "team", 2);
    // Written by hand because the helper takes created_at as a number, while this row needs text
    // there. It is skipped without spoiling the rows around it.
    f.sql("INSERT INTO mcp_servers (id, name, transport, args, env, headers, scope, created_at, updated_at) "
          "VALUES ('late', 'late', 'stdio', '[]', '{}', '{}', 'user', 'soon', 1)");
    EXPECT_EQ(f.ids(std::nullopt), (std::vector<std::string>{"first", "a", "b"}));

    auto first = mivo_testing::run_to_end(f.source.find("first", std::nullopt));
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->args.empty());
    EXPECT_TRUE(first->env.empty());
    // An unusable row answers none, and the project file is not looked at for it.
    EXPECT_EQ(mivo_testing::run_to_end(f.source.find("sse", f.project(true))), std::nullopt);
}

TEST(StoreMcpSource, EntriesAndSecrets) {
    Fixture f;
    // Three shapes of entry: a secret with a stray value beside it, a plain entry without a value,
    // and an ordinary plain one. The stray "ignored" must not be used; the secret's value comes
    // from the mcp_secrets row below.
    f.server("s", "stdio", "user", 1, "[]",
             R"({"API_KEY":{"secret":true,"value":"ignored"},"EMPTY":{"secret":false},"MODE":{"secret":false,"value":"x"}})");
    f.sql("INSERT INTO mcp_secrets (server_id, kind, name, value) VALUES ('s', 'env', 'API_KEY', 'k-123')");
    auto records = f.servers(std::nullopt);
    ASSERT_EQ(records.size(), 1u);
    // A reference into `records`, which therefore has to stay alive and unchanged while `config`
    // is used.
    const auto& config = records[0].server.config();
    EXPECT_TRUE(config.env.at("API_KEY").is_secret());
    EXPECT_EQ(config.env.at("EMPTY"), agent_mcp::ConfigValue::plain(""));
    EXPECT_EQ(config.env.at("MODE"), agent_mcp::ConfigValue::plain("x"));
    // The configuration only marks API_KEY as secret; the value itself is kept apart, in the
    // server's env_secrets().
    EXPECT_EQ(records[0].server.env_secrets().at("API_KEY"), "k-123");

    // `names` lists every entry, secret or not, while `plain` leaves the secret out entirely, so
    // its value cannot reach a caller that copies `plain`.
    const auto split = split_values(config.env);
    EXPECT_EQ(split.names, (std::vector<std::string>{"API_KEY", "EMPTY", "MODE"}));
    EXPECT_EQ(split.secret_names, (std::vector<std::string>{"API_KEY"}));
    EXPECT_EQ(split.plain, (std::map<std::string, std::string>{{"EMPTY", ""}, {"MODE", "x"}}));
}

// A stored decision holds only while its fingerprint equals that of the present configuration.
// Otherwise the server counts as undecided and is flagged as changed.
TEST(StoreMcpSource, TrustCountsOnlyForItsFingerprint) {
    Fixture f;
    // The trust rows need fingerprints computed from these server rows, so all servers are
    // inserted first.
    for (const char* id : {"current", "stale", "untrusted-text", "overrides"}) f.server(id, "stdio", "user", 1);
    f.trust("current", f.fingerprint_of("current"), "allow_tools");
    // "0000" stands for a configuration that has since changed. The whole row loses its effect:
    // the allow_tools decision, the time 77 and also the deny for "x".
    f.trust("stale", "0000", "allow_tools", R"({"x":"deny"})");
    f.trust("untrusted-text", f.fingerprint_of("untrusted-text"), "untrusted");
    // "sometimes" is not a known override, so "b" is dropped while "a" and "c" survive.
    f.trust("overrides", f.fingerprint_of("overrides"), "ask_each", R"({"a":"deny","b":"sometimes","c":"allow"})");

    struct Case {
        const char* id;
        TrustDecision decision;
        bool changed;
        std::optional<std::int64_t> trusted_at;
        agent_mcp::ToolOverrides overrides;
    };
    using agent_tools::ToolOverride;
    // "untrusted-text" has a matching fingerprint, so it is undecided without being changed, and
    // its stored time 77 is not reported.
    const Case cases[] = {
        {"current", TrustDecision::AllowTools, false, 77, {}},
        {"stale", TrustDecision::Undecided, true, std::nullopt, {}},
        {"untrusted-text", TrustDecision::Undecided, false, std::nullopt, {}},
        {"overrides", TrustDecision::AskEach, false, 77, {{"a", ToolOverride::Deny}, {"c", ToolOverride::Allow}}},
    };
    const auto records = f.servers(std::nullopt);
    ASSERT_EQ(records.size(), 4u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The records are looked up by id because all four servers share created_at 1 and the
        // order is not the point here.
        const auto it = std::find_if(records.begin(), records.end(),
                                     [&](const ServerRecord& r) { return r.server.config().id == c.id; });
        ASSERT_NE(it, records.end());
        EXPECT_EQ(it->trust.decision, c.decision);
        EXPECT_EQ(it->trust.changed, c.changed);
        EXPECT_EQ(it->trust.trusted_at, c.trusted_at);
        EXPECT_EQ(it->trust.tool_overrides, c.overrides);
        // The reported fingerprint is the one of the present configuration, also for "stale",
        // where the row holds "0000".
        EXPECT_EQ(it->trust.fingerprint, f.fingerprint_of(c.id));
        // The single lookup has to agree with the list for the same server and fingerprint.
        EXPECT_EQ(mivo_testing::run_to_end(f.source.decision_now(c.id, f.fingerprint_of(c.id))), c.decision);
    }
    // The same row that gives AllowTools above gives Undecided once the caller asks about another
    // fingerprint.
    EXPECT_EQ(mivo_testing::run_to_end(f.source.decision_now("current", "other")), TrustDecision::Undecided);
}

TEST(StoreMcpSource, ProjectFileOnlyInTrustedProjects) {
    Fixture f;
    f.server("stored", "stdio", "user", 1);
    // The ids are made from the project folder and the server's name; p/.mcp.json has not been
    // written yet at this point.
    const auto docs = agent_mcp::config::project_server_id(f.dir / "p", "docs");
    const auto web = agent_mcp::config::project_server_id(f.dir / "p", "web");

    // Stored servers come first, followed by those of the project file.
    EXPECT_EQ(f.ids(f.project(true)), (std::vector<std::string>{"stored", docs, web}));
    // The file is on disk here too; only the guard says the project is untrusted, and that is
    // enough to leave its servers out.
    EXPECT_EQ(f.ids(f.project(false)), (std::vector<std::string>{"stored"}));
    EXPECT_EQ(f.ids(std::nullopt), (std::vector<std::string>{"stored"}));

    auto found = mivo_testing::run_to_end(f.source.find(docs, f.project(true)));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->command, "docs-server");
    // Knowing the id does not help: find() applies the same trust rule as the list, and without a
    // project there is no file to look in.
    EXPECT_EQ(mivo_testing::run_to_end(f.source.find(docs, f.project(false))), std::nullopt);
    EXPECT_EQ(mivo_testing::run_to_end(f.source.find(docs, std::nullopt)), std::nullopt);

    // A store that cannot be reached: the project's servers alone, each untrusted.
    f.store.shutdown();
    // "stored" drops out and docs and web remain, so a failing store shortens the list and does
    // not empty it.
    const auto records = f.servers(f.project(true));
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) EXPECT_EQ(record.trust.decision, TrustDecision::Undecided);
    // find() also falls through to the project file when the store gives no answer.
    EXPECT_EQ(mivo_testing::run_to_end(f.source.find(web, f.project(true)))->url, "https://example.test/mcp");
}

}  // namespace
}  // namespace agent_host::mcp
