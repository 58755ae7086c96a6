// The MCP settings commands end to end: through the dispatcher, against a real host on a temp
// data folder, real .mcp.json files and the events a recording sink keeps.
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "agent_core/auth/auth_store.hpp"
#include "agent_host/events/event_sink.hpp"
#include "agent_mcp/project_config.hpp"
#include "desktop/app_state.hpp"
#include "desktop/commands.hpp"
#include "desktop/dispatcher.hpp"
#include "harness.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Eight bullets, the text a view shows instead of a plainly stored value whose name looks secret.
const std::string kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// The raw text is kept beside the parsed value because json sorts object keys, and one test checks
// the order in which they were sent. The default ok of false makes a call that got no answer read
// as failed.
struct Answer {
    bool ok = false;
    json value;
    std::string text;  // as the page gets it
};

// Each test gets its own folder, host and recorded events. Tests act through call() and look at
// the results through rows() and changed(), or use sql() to set up states that the commands would
// not produce.
class McpHarness {
public:
    McpHarness() {
        agent_host::HostParts parts;
        parts.keys.db_key = "mcp-commands-test-key";
        parts.auth = std::make_shared<agent_core::auth::AuthStore>(nullptr, agent_core::auth::AuthStoreMode::Memory);
        // The host's lookup of environment variables finds nothing here, so settings of the
        // machine running the test cannot reach it this way.
        parts.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        agent_host::HostSinks sinks;
        // The harness and the host share the sink, so a test can read the recorded events while
        // the host goes on adding to them.
        sinks.events = sink;
        auto host = agent_host::HostState::create(runtime, dir / "data", agent_host::HostConfig{}, std::move(sinks),
                                                  std::move(parts));
        EXPECT_TRUE(host.has_value()) << (host ? "" : host.error().message);
        app = std::make_shared<AppState>(AppState{runtime, *host, std::make_shared<WindowShell>(runtime)});
        // The state is in place before any command can be dispatched.
        dispatcher.set_state(app);
        add_all_commands(dispatcher);
    }
    // The application is ended while the runtime, the dispatcher and the temp folder all still
    // exist. The members are destroyed only after this body.
    ~McpHarness() { desktop_test::end_app(runtime, dispatcher, app); }

    // Turns the callback answer into a plain return value. The callback holds its own share of the
    // promise, so an answer arriving after the wait was given up still has a live promise to write
    // to.
    Answer call(std::string command, json args) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        dispatcher.dispatch(std::move(command), std::move(args), [promise](bool ok, std::string text) {
            promise->set_value(Answer{ok, json::parse(text), text});
        });
        // The minute is there to stop a hang, not to measure speed. After it the test is marked
        // failed and gets an empty answer with ok false.
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        return future.get();
    }
    Answer save(json config) { return call("mcp_server_save", {{"config", std::move(config)}}); }

    // Writes past the commands, so no change event is recorded for it. A failed assertion leaves
    // only this helper; the calling test goes on with the failure noted.
    void sql(std::string text, std::vector<agent_store::SqlValue> params = {}) {
        auto done = runtime.block_on(app->host->store().execute(std::move(text), std::move(params)));
        ASSERT_TRUE(done.has_value()) << done.error().display();
    }
    // Every row of a query as text cells ("NULL" for null, numbers as digits).
    std::vector<std::vector<std::string>> rows(std::string text, std::vector<agent_store::SqlValue> params = {}) {
        auto got = runtime.block_on(app->host->store().query(std::move(text), std::move(params)));
        EXPECT_TRUE(got.has_value());
        std::vector<std::vector<std::string>> out;
        // A failed query gives an empty list, but the expectation above has already failed the
        // test, so a check for "no rows" cannot hide it.
        if (!got.has_value()) return out;
        for (const auto& row : *got) {
            std::vector<std::string> cells;
            // Any value that is neither text nor integer also comes out as "NULL", so this suits
            // only columns holding text, integers or null.
            for (const auto& value : row)
                cells.push_back(value.is_text() ? value.text() : value.is_integer() ? std::to_string(value.integer()) : "NULL");
            out.push_back(std::move(cells));
        }
        return out;
    }
    // Payloads come in the order they were recorded, so back() is the latest change. Events with
    // other names are left out.
    std::vector<json> changed() const {
        std::vector<json> out;
        for (const auto& event : sink->events())
            if (event.name == "mcp://changed") out.push_back(event.payload);
        return out;
    }
    // Trust is recorded before the folder is opened. A test may call this again with another value
    // to change the trust of the same project.
    void open_project(bool trusted) {
        app->host->trust()->set_trust(project, trusted);
        ASSERT_TRUE(app->host->workspace().open(project).has_value());
    }

    // Declared first because project is built from it. Members are destroyed in reverse order, so
    // the folder is removed last, after the dispatcher, the application and the runtime are gone.
    mivo_testing::TempDir dir{"mcp-commands"};
    // The initializer creates the folder, because a project has to exist on disk before it can be
    // opened.
    fs::path project = [this] {
        fs::create_directories(dir / "p");
        return dir / "p";
    }();
    // Must stay above app and dispatcher: both are given the runtime, and this order lets it
    // outlive them.
    platform::runtime::Runtime runtime;
    std::shared_ptr<agent_host::RecordingEventSink> sink = std::make_shared<agent_host::RecordingEventSink>();
    std::shared_ptr<AppState> app;
    Dispatcher dispatcher{runtime};
};

// The blanks around the command are there on purpose: replies and files are expected to hold
// "run-server" without them.
json stdio(std::string name, std::string scope = "user") {
    return {{"name", std::move(name)}, {"transport", "stdio"}, {"command", " run-server "}, {"scope", std::move(scope)}};
}

TEST(McpServerSave, UserServerKeepsIdAndCreatedAt) {
    McpHarness h;
    auto first = h.save(stdio(" docs "));
    ASSERT_TRUE(first.ok) << first.value;
    const std::string id = first.value["id"];
    EXPECT_TRUE(platform::crypto::Uuid::parse(id).has_value());
    // 36 is the hyphenated form of a UUID: 32 hex digits and 4 hyphens.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(first.value["name"], "docs");
    EXPECT_EQ(first.value["command"], "run-server");
    EXPECT_EQ(first.value["status"], "disconnected");
    // One save gives exactly one event, and its payload is the same view the caller received.
    EXPECT_EQ(h.changed(), std::vector<json>{first.value});

    // Times of 5 and 6 are far from any a real clock gives, so a kept created_at and a renewed
    // updated_at can be told apart without waiting.
    h.sql("UPDATE mcp_servers SET created_at = 5, updated_at = 6 WHERE id = ?1", agent_store::sql_values(id));
    auto edit = stdio("docs");
    edit["id"] = id;
    edit["args"] = {"--verbose"};
    auto second = h.save(edit);
    ASSERT_TRUE(second.ok) << second.value;
    EXPECT_EQ(second.value["id"], id);
    const auto row = h.rows("SELECT created_at, updated_at, args, command, url FROM mcp_servers WHERE id = ?1",
                            agent_store::sql_values(id));
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0], "5");
    EXPECT_GT(std::stoll(row[0][1]), 6);
    EXPECT_EQ(row[0][2], R"(["--verbose"])");
    // A stdio server has no address, and the column holds null rather than an empty string.
    EXPECT_EQ(row[0][4], "NULL");

    // A caller's own id for a server not yet stored is kept.
    auto named = stdio("named");
    named["id"] = "my-own-id";
    // A new id is made only when the caller sends none.
    EXPECT_EQ(h.save(named).value["id"], "my-own-id");
}

TEST(McpServerSave, UserSecretsAreKeptApart) {
    McpHarness h;
    auto config = stdio("keys");
    // Three cases in one map: API_KEY is secret by its name, REGION only because secretEnv lists
    // it below, and MODE is plain.
    config["env"] = {{"API_KEY", "sk-1"}, {"MODE", "fast"}, {"REGION", "eu"}};
    config["secretEnv"] = {"REGION"};
    auto saved = h.save(config);
    ASSERT_TRUE(saved.ok) << saved.value;
    const std::string id = saved.value["id"];
    EXPECT_EQ(saved.value["secretEnvNames"], json({"API_KEY", "REGION"}));
    // Only plain values are shown. The secret ones appear by name in the list above and have no
    // entry here, not even a mask.
    EXPECT_EQ(saved.value["envValues"], json({{"MODE", "fast"}}));
    // Runs the query anew on each call, so every check sees the table as the latest save left it.
    const auto secrets = [&] {
        return h.rows("SELECT kind, name, value FROM mcp_secrets WHERE server_id = ?1 ORDER BY name",
                      agent_store::sql_values(id));
    };
    EXPECT_EQ(secrets(), (std::vector<std::vector<std::string>>{{"env", "API_KEY", "sk-1"}, {"env", "REGION", "eu"}}));
    // This searches every recorded event, not only the change events, for the secret's text.
    for (const auto& event : h.sink->events()) EXPECT_EQ(event.payload.dump().find("sk-1"), std::string::npos);

    // An empty value keeps the stored secret; one left out stays; cleared and left out, it goes.
    config["id"] = id;
    config["env"] = {{"API_KEY", ""}, {"MODE", "slow"}};
    // REGION is now neither sent nor declared secret, and its stored value must still survive.
    // Leaving a name out is not a request to delete it.
    config["secretEnv"] = json::array();
    ASSERT_TRUE(h.save(config).ok);
    EXPECT_EQ(secrets(), (std::vector<std::vector<std::string>>{{"env", "API_KEY", "sk-1"}, {"env", "REGION", "eu"}}));
    // Entries are written as kind:name. "header:API_KEY" means a header, so the environment secret
    // of the same name is untouched, while "env:REGION" removes its secret.
    config["clearSecrets"] = {"env:REGION", "header:API_KEY"};
    auto cleared = h.save(config);
    ASSERT_TRUE(cleared.ok);
    EXPECT_EQ(cleared.value["envNames"], json({"API_KEY", "MODE"}));
    EXPECT_EQ(secrets(), (std::vector<std::vector<std::string>>{{"env", "API_KEY", "sk-1"}}));
}

TEST(McpServerSave, MaskedValuesRoundTrip) {
    McpHarness h;
    // A row written before secret-looking names were screened: a key stored as plain text.
    h.sql("INSERT INTO mcp_servers (id, name, transport, command, args, url, env, headers, scope, created_at, updated_at) "
          "VALUES ('old', 'old', 'stdio', 'run', '[]', NULL, ?1, '{}', 'user', 1, 1)",
          agent_store::sql_values(std::string(R"({"API_KEY":{"secret":false,"value":"k-old"}})")));
    auto listed = h.call("mcp_servers_list", json::object());
    ASSERT_TRUE(listed.ok);
    ASSERT_EQ(listed.value.size(), 1u);
    // The row itself says "secret": false, yet the view hides the value, so masking goes by the
    // name and not by the stored mark.
    EXPECT_EQ(listed.value[0]["envValues"]["API_KEY"], kMask);
    EXPECT_EQ(listed.value.dump().find("k-old"), std::string::npos);

    // The page sends the view's value back unchanged: the stored key is kept, now as a secret.
    auto config = stdio("old");
    config["id"] = "old";
    // The value sent back is the mask itself. Taken literally, it would overwrite the real key
    // with eight bullets.
    config["env"] = listed.value[0]["envValues"];
    auto saved = h.save(config);
    ASSERT_TRUE(saved.ok) << saved.value;
    EXPECT_EQ(saved.value["secretEnvNames"], json({"API_KEY"}));
    EXPECT_EQ(h.rows("SELECT value FROM mcp_secrets WHERE server_id = 'old'"),
              (std::vector<std::vector<std::string>>{{"k-old"}}));
    // The key has moved to the secrets table, and the row keeps only the mark without the value.
    EXPECT_EQ(h.rows("SELECT env FROM mcp_servers WHERE id = 'old'"),
              (std::vector<std::vector<std::string>>{{R"({"API_KEY":{"secret":true}})"}}));
}

TEST(McpServerSave, FailedSecretWriteLeavesNothing) {
    McpHarness h;
    // The trigger refuses just this one name, so the server row or the other secret may already be
    // written when it fires. RAISE(ABORT) undoes only its own statement, so an empty database
    // afterwards needs the whole save rolled back.
    h.sql("CREATE TRIGGER refuse_secret BEFORE INSERT ON mcp_secrets WHEN NEW.name = 'BROKEN_TOKEN' "
          "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
    auto config = stdio("half");
    config["env"] = {{"API_KEY", "a"}, {"BROKEN_TOKEN", "b"}};
    auto refused = h.save(config);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["type"], "Internal");
    // The database's own reason reaches the caller inside the message.
    EXPECT_NE(refused.value["message"].get<std::string>().find("disk trouble"), std::string::npos);
    EXPECT_TRUE(h.rows("SELECT id FROM mcp_servers").empty());
    EXPECT_TRUE(h.rows("SELECT name FROM mcp_secrets").empty());
    // A change must not be announced when nothing was stored.
    EXPECT_TRUE(h.changed().empty());

    // An edit of a stored server that fails the same way leaves the old row and secrets.
    config["env"] = {{"API_KEY", "a"}};
    auto saved = h.save(config);
    ASSERT_TRUE(saved.ok) << saved.value;
    config["id"] = saved.value["id"];
    config["name"] = "renamed";
    // The refused edit changes the name and an existing secret as well, so the checks below show
    // that both are rolled back along with the failing insert.
    config["env"] = {{"API_KEY", "new"}, {"BROKEN_TOKEN", "b"}};
    EXPECT_FALSE(h.save(config).ok);
    EXPECT_EQ(h.rows("SELECT name FROM mcp_servers"), (std::vector<std::vector<std::string>>{{"half"}}));
    EXPECT_EQ(h.rows("SELECT value FROM mcp_secrets"), (std::vector<std::vector<std::string>>{{"a"}}));
}

TEST(McpServerSave, RefusalsWriteNothing) {
    McpHarness h;
    // The id has no "plugin:" prefix, so the refusal below has to come from the scope stored in
    // the row.
    h.sql("INSERT INTO mcp_servers (id, name, transport, command, args, url, env, headers, scope, created_at, updated_at) "
          "VALUES ('plug', 'plug', 'stdio', 'run', '[]', NULL, '{}', '{}', 'plugin', 1, 1)");
    struct Case {
        const char* name;
        json config;
        const char* type;
        std::string message;
    };
    // Takes the configuration by value, so each case changes its own copy.
    auto with = [](json config, const char* key, json value) {
        config[key] = std::move(value);
        return config;
    };
    // Scope and transport must match exactly. "HTTP" and " stdio" are refused, although blanks
    // around a name or a command are trimmed.
    const Case cases[] = {
        {"scope in capitals", stdio("a", "User"), "Internal", "The scope must be \"user\" or \"project\"."},
        {"transport in capitals", with(stdio("a"), "transport", "HTTP"), "Internal",
         "The transport must be \"stdio\" or \"http\"."},
        {"transport with a blank", with(stdio("a"), "transport", " stdio"), "Internal",
         "The transport must be \"stdio\" or \"http\"."},
        {"plugin server", with(stdio("a"), "id", "plug"), "NotAuthorized",
         "A plugin's servers are changed by updating the plugin."},
        {"project id", with(stdio("a"), "id", "project:abc:a"), "Internal",
         "That server belongs to a project; save it with the project scope."},
        {"project, none open", stdio("a", "project"), "NotFound", "Open a project first."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = h.save(c.config);
        EXPECT_FALSE(answer.ok);
        // Comparing the whole reply also proves that an error carries just these two keys.
        EXPECT_EQ(answer.value, json({{"message", c.message}, {"type", c.type}}));
    }
    // Invalid configuration: the validation's own sentence, no prefix.
    auto no_command = h.save(with(stdio("a"), "command", "   "));
    EXPECT_FALSE(no_command.ok);
    EXPECT_EQ(no_command.value["type"], "Internal");
    EXPECT_EQ(no_command.value["message"].get<std::string>().find("invalid server configuration"), std::string::npos);
    // Only the row inserted at the start is left, after all the refused saves.
    EXPECT_EQ(h.rows("SELECT id FROM mcp_servers"), (std::vector<std::vector<std::string>>{{"plug"}}));
    EXPECT_TRUE(h.changed().empty());
}

TEST(McpServerSave, ProjectServersLiveInTheProjectFile) {
    McpHarness h;
    // The project is open but not trusted, so the refusal is about trust and not about a missing
    // project.
    h.open_project(false);
    auto refused = h.save(stdio("fs", "project"));
    EXPECT_EQ(refused.value, json({{"message", "This project is not trusted, so its MCP configuration cannot be edited."},
                                   {"type", "NotAuthorized"}}));
    h.open_project(true);
    const std::string secrets = "A project's .mcp.json is a file in the repository and cannot hold secrets. Save this "
                                "server with the user scope instead.";
    auto keyed = stdio("fs", "project");
    // The mixed case shows that the check for secret-looking names does not depend on capitals.
    keyed["env"] = {{"GitHub_Key", "x"}};
    EXPECT_EQ(h.save(keyed).value["message"], secrets);
    auto cookie = stdio("fs", "project");
    cookie["transport"] = "http";
    cookie["url"] = "https://example.test/mcp";
    // Headers are screened as well as environment names, here by the word "Cookie" inside a longer
    // name.
    cookie["headers"] = {{"Cookie-Jar", "x"}};
    EXPECT_EQ(h.save(cookie).value["message"], secrets);
    // A refused save must not even create the file.
    EXPECT_FALSE(fs::exists(h.project / ".mcp.json"));

    // The file already holds another server and a key the application has no part in. Both must
    // come through the saves unchanged.
    h.dir.write("p/.mcp.json", R"({"mcpServers":{"other":{"command":"x","args":[]}},"keep":true})");
    auto config = stdio("a", "project");
    config["env"] = {{"PATH", "/bin"}};
    auto saved = h.save(config);
    ASSERT_TRUE(saved.ok) << saved.value;
    // The id is worked out from the project folder and the server's name, so the test can compute
    // it without reading a reply.
    const auto id_a = agent_mcp::config::project_server_id(h.project, "a");
    EXPECT_EQ(saved.value["id"], id_a);
    EXPECT_EQ(saved.value["scope"], "project");
    EXPECT_EQ(saved.value["status"], "disconnected");
    // Both sides are parsed first, so layout and key order in the file do not matter, but any
    // extra key in the new entry would fail.
    EXPECT_EQ(json::parse(h.dir.read("p/.mcp.json")),
              json::parse(R"({"keep":true,"mcpServers":{"a":{"args":[],"command":"run-server","env":{"PATH":"/bin"}},
                              "other":{"command":"x","args":[]}}})"));

    // A rename replaces the entry and gives the server a new id; the project's id never chooses.
    config["id"] = id_a;
    // The old id with a new name means a rename: "a" leaves the file and "b" takes its place in
    // one save.
    config["name"] = "b";
    auto renamed = h.save(config);
    ASSERT_TRUE(renamed.ok) << renamed.value;
    EXPECT_EQ(renamed.value["id"], agent_mcp::config::project_server_id(h.project, "b"));
    const auto file = json::parse(h.dir.read("p/.mcp.json"));
    EXPECT_FALSE(file["mcpServers"].contains("a"));
    EXPECT_TRUE(file["mcpServers"].contains("b"));
    // Two successful saves give two events; the three refused ones gave none.
    EXPECT_EQ(h.changed().size(), 2u);
    EXPECT_TRUE(h.rows("SELECT id FROM mcp_servers").empty());
}

TEST(McpServersList, ReplyKeysInOrder) {
    McpHarness h;
    ASSERT_TRUE(h.save(stdio("a")).ok);
    // A null projectRoot is accepted as no project, while a number is refused at the end of this
    // test.
    auto listed = h.call("mcp_servers_list", {{"projectRoot", nullptr}});
    ASSERT_TRUE(listed.ok);
    // The raw text goes through ordered_json, which keeps keys as they were sent. Plain json would
    // sort them and the check would lose its meaning.
    const auto ordered = nlohmann::ordered_json::parse(listed.text);
    ASSERT_EQ(ordered.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : ordered[0].items()) keys.push_back(key);
    // This view has no "error" key. A view after a failed test run does carry one.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "transport", "command", "args", "envNames", "headerNames",
                                              "secretEnvNames", "secretHeaderNames", "envValues", "headerValues", "scope",
                                              "status", "tools", "trust"}));
    EXPECT_FALSE(h.call("mcp_servers_list", {{"projectRoot", 7}}).ok);
}

TEST(McpServerTest, RefusalsAndFailedRuns) {
    McpHarness h;
    auto config = stdio("missing");
    // A full path inside the temp folder cannot match a program installed on the machine, so the
    // start is sure to fail.
    config["command"] = (h.dir / "no-such-program").string();
    auto saved = h.save(config);
    ASSERT_TRUE(saved.ok) << saved.value;
    const std::string id = saved.value["id"];
    // Counted after the save, which records an event of its own.
    const auto events_before = h.changed().size();

    auto unknown = h.call("mcp_server_test", {{"id", "nope"}});
    EXPECT_EQ(unknown.value, json({{"message", "That MCP server no longer exists."}, {"type", "NotFound"}}));
    // No decision yet: refused, nothing changes, no event.
    auto untrusted = h.call("mcp_server_test", {{"id", id}});
    EXPECT_EQ(untrusted.value, json({{"message", "this server is not trusted yet"}, {"type", "NotAuthorized"}}));
    EXPECT_EQ(h.changed().size(), events_before);
    // The manager still reports the default status, so the refusal came before any attempt to
    // connect.
    EXPECT_EQ(h.app->host->mcp_manager()->status_of(id), agent_mcp::ServerStatus{});

    // Allowed to test anyway: the program cannot start, and the answer is the view with the error.
    auto failed = h.call("mcp_server_test", {{"id", id}, {"allowTest", true}});
    // A server that fails to start is a result of the test, not a failure of the command: ok is
    // true and the view carries the error.
    ASSERT_TRUE(failed.ok) << failed.value;
    EXPECT_EQ(failed.value["status"], "error");
    EXPECT_FALSE(failed.value["error"].get<std::string>().empty());
    EXPECT_EQ(h.changed().back(), failed.value);

    // A project server needs a trusted project.
    h.dir.write("p/.mcp.json", R"({"mcpServers":{"docs":{"command":"docs-server"}}})");
    const auto docs = agent_mcp::config::project_server_id(h.project, "docs");
    h.app->host->trust()->set_trust(h.project, true);
    // The file is on disk and the folder trusted, but the project was never opened here. Without a
    // projectRoot the command has nowhere to look for the id.
    auto no_project = h.call("mcp_server_test", {{"id", docs}});
    EXPECT_EQ(no_project.value, json({{"message", "That MCP server no longer exists."}, {"type", "NotFound"}}));
    // Trust in the project is not trust in its servers: once the server is found, its own missing
    // decision still stops it.
    auto trusted = h.call("mcp_server_test", {{"id", docs}, {"projectRoot", h.project.string()}});
    EXPECT_EQ(trusted.value, json({{"message", "this server is not trusted yet"}, {"type", "NotAuthorized"}}));
    // A stored row of project scope is found without a project, and refused there.
    h.sql("INSERT INTO mcp_servers (id, name, transport, command, args, url, env, headers, scope, created_at, updated_at) "
          "VALUES ('proj-row', 'p', 'stdio', 'run', '[]', NULL, '{}', '{}', 'project', 1, 1)");
    // allowTest sets aside the missing decision about a server, but not the need for a trusted
    // project.
    auto outside = h.call("mcp_server_test", {{"id", "proj-row"}, {"allowTest", true}});
    EXPECT_EQ(outside.value, json({{"message", "This project is not trusted, so its MCP servers cannot run."},
                                   {"type", "NotAuthorized"}}));
}

// The test build's fake stdio MCP server (it offers one tool, "echo").
fs::path fake_stdio_server() {
    // Without the variable the path is relative, so it depends on the folder the tests are started
    // from.
    const char* dir = std::getenv("MIVO_BIN_DIR");
    return (dir != nullptr ? fs::path(dir) : fs::path("bin")) / "mivo-fake-mcp-stdio";
}

TEST(McpServerTest, TrustedServerListsItsTools) {
    McpHarness h;
    // Links the manager's status changes to the recorded events and must come before the test run.
    // Tests that do not call it see only what the commands themselves announce.
    h.app->host->forward_mcp_changes(h.runtime.executor());
    auto config = stdio("lister");
    config["command"] = fake_stdio_server().string();
    auto saved = h.save(config);
    ASSERT_TRUE(saved.ok) << saved.value;
    const std::string id = saved.value["id"];
    // The approval is stored with the fingerprint from the saved view, since an approval counts
    // only for the configuration it was given for.
    h.sql("INSERT INTO mcp_trust (server_id, fingerprint, scope, decision, tool_overrides, trusted_at) "
          "VALUES (?1, ?2, 'user', 'allow_tools', '{}', 1)",
          agent_store::sql_values(id, saved.value["trust"]["fingerprint"].get<std::string>()));

    // There is no allowTest here, so the stored decision alone lets the server run.
    auto tested = h.call("mcp_server_test", {{"id", id}});
    ASSERT_TRUE(tested.ok) << tested.value;
    EXPECT_EQ(tested.value["status"], "connected");
    EXPECT_EQ(tested.value["tools"], json::parse(R"([{"name":"echo","description":"Echoes its text."}])"));
    EXPECT_EQ(tested.value["trust"]["decision"], "allow_tools");
    EXPECT_EQ(h.changed().back(), tested.value);

    // The change link shows the user "connecting" and "connected" as well (in any order).
    const auto seen = [&](const char* status) {
        // Reads the events afresh on each call because the link records them from other threads.
        // The loop below asks up to 6000 times, 10 ms apart, so about 60 seconds at most, and
        // stops once both statuses were seen.
        for (const auto& view : h.changed())
            if (view["id"] == id && view["status"] == status) return true;
        return false;
    };
    // A hang guard only: the link's tasks need nothing but a thread of the run time.
    for (int i = 0; i < 6000 && !(seen("connecting") && seen("connected")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(seen("connecting"));
    EXPECT_TRUE(seen("connected"));
}

// Failures print the reply's raw text. A missing type or message counts as an empty string and so
// does not match.
void expect_error(const Answer& answer, std::string_view type, std::string_view message) {
    EXPECT_FALSE(answer.ok) << answer.text;
    EXPECT_EQ(answer.value.value("type", ""), type) << answer.text;
    EXPECT_EQ(answer.value.value("message", ""), message) << answer.text;
}

TEST(McpServerTrust, DecisionsSecretsAndRemoval) {
    McpHarness h;
    json config = stdio("docs");
    config["env"] = {{"API_TOKEN", "t"}, {"MODE", "1"}};
    auto saved = h.save(config);
    ASSERT_TRUE(saved.ok) << saved.text;
    const std::string id = saved.value["id"];
    // Kept as the fingerprint the user was shown, and used again after an edit, when it no longer
    // fits the server.
    const std::string shown = saved.value["trust"]["fingerprint"];

    expect_error(h.call("mcp_server_set_trust", {{"id", "nope"}, {"decision", "deny"}}), "NotFound",
                 "That MCP server no longer exists.");
    expect_error(h.call("mcp_server_set_trust", {{"id", id}, {"decision", "Deny"}}), "Internal",
                 "The decision must be untrusted, deny, ask_each or allow_tools.");
    // Override values are checked word for word: "allowed" is refused where "allow" would pass.
    expect_error(h.call("mcp_server_set_trust", {{"id", id}, {"decision", "allow_tools"}, {"toolOverrides", {{"a", "allowed"}}}}),
                 "Internal", "A tool override must be allow, ask or deny.");
    auto trusted = h.call("mcp_server_set_trust", {{"id", id}, {"decision", "allow_tools"}, {"fingerprint", shown}});
    ASSERT_TRUE(trusted.ok) << trusted.text;
    EXPECT_EQ(trusted.value["trust"]["decision"], "allow_tools");
    EXPECT_EQ(h.changed().back(), trusted.value);
    ASSERT_TRUE(h.call("mcp_server_set_trust", {{"id", id}, {"decision", "ask_each"}, {"toolOverrides", {{"b", "deny"}, {"a", "ask"}}}}).ok);
    // The second decision replaced the first, leaving one row. The overrides are stored in key
    // order, a before b, although they were sent the other way round.
    EXPECT_EQ(h.rows("SELECT decision, tool_overrides FROM mcp_trust"),
              (std::vector<std::vector<std::string>>{{"ask_each", R"({"a":"ask","b":"deny"})"}}));

    // An approval must cover what was shown: after an edit the old fingerprint lets nothing run.
    config["id"] = id;
    // The command is part of what the fingerprint covers, so changing it makes the earlier one out
    // of date.
    config["command"] = "other-server";
    ASSERT_TRUE(h.save(config).ok);
    expect_error(h.call("mcp_server_set_trust", {{"id", id}, {"decision", "allow_tools"}, {"fingerprint", shown}}),
                 "NotAuthorized", "docs changed since it was shown; review it again.");
    // Going back to "untrusted" deletes the row instead of storing the word. The invalid override
    // "x" is not refused here, as there is no row left to hold it.
    ASSERT_TRUE(h.call("mcp_server_set_trust", {{"id", id}, {"decision", "untrusted"}, {"toolOverrides", {{"a", "x"}}}}).ok);
    EXPECT_TRUE(h.rows("SELECT * FROM mcp_trust").empty());

    // MODE is stored as a plain value, and this command writes only names the server holds as
    // secrets.
    expect_error(h.call("mcp_server_set_secret", {{"id", id}, {"kind", "env"}, {"name", "MODE"}, {"value", "x"}}),
                 "NotAuthorized", "MODE is not a secret this server declares.");
    expect_error(h.call("mcp_server_set_secret", {{"id", id}, {"kind", "Env"}, {"name", "API_TOKEN"}, {"value", "x"}}),
                 "Internal", "The kind must be \"env\" or \"header\".");
    ASSERT_TRUE(h.call("mcp_server_set_secret", {{"id", id}, {"kind", "env"}, {"name", "API_TOKEN"}, {"value", "s3"}}).ok);
    // The new value took the place of the "t" from the first save, and there is still one row.
    EXPECT_EQ(h.rows("SELECT value FROM mcp_secrets"), (std::vector<std::vector<std::string>>{{"s3"}}));
    // An empty value deletes the secret here. In mcp_server_save it means the opposite, that the
    // stored one is kept.
    ASSERT_TRUE(h.call("mcp_server_set_secret", {{"id", id}, {"kind", "env"}, {"name", "API_TOKEN"}, {"value", ""}}).ok);
    EXPECT_TRUE(h.rows("SELECT value FROM mcp_secrets").empty());

    h.sql("INSERT INTO mcp_servers (id, name, transport, command, args, url, env, headers, scope, created_at, updated_at) "
          "VALUES ('plugin:m:p:s', 's', 'stdio', 'x', '[]', NULL, '{}', '{}', 'plugin', 1, 1)");
    // Unlike the save, which refuses to change a plugin's server, this refusal points to
    // uninstalling the plugin.
    expect_error(h.call("mcp_server_remove", {{"id", "plugin:m:p:s"}}), "NotAuthorized",
                 "A plugin's servers are removed by uninstalling the plugin.");
    ASSERT_TRUE(h.call("mcp_server_remove", {{"id", id}}).ok);
    EXPECT_EQ(h.rows("SELECT id FROM mcp_servers"), (std::vector<std::vector<std::string>>{{"plugin:m:p:s"}}));
    // Removing an id that was never stored succeeds, so a repeated removal does no harm.
    ASSERT_TRUE(h.call("mcp_server_remove", {{"id", "never-stored"}}).ok);
    // A project id is different: its server lives in the project's file, so it needs an open
    // project even to be looked up.
    expect_error(h.call("mcp_server_remove", {{"id", "project:abc:x"}}), "NotFound", "Open a project first.");
}

}  // namespace
}  // namespace desktop
