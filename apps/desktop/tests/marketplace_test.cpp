// The marketplace commands through the dispatcher: a real host and store on a temp data
// folder, a temp MIVO_HOME with hand-built catalogues, and GitHub archives from the loopback
// archive service over TLS.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "agent_store/mcp.hpp"
#include "desktop/marketplace.hpp"
#include "harness.hpp"
#include "mivo_testing/archive_host.hpp"
#include "mivo_testing/tar_gz.hpp"

namespace desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A MIVO_HOME of the test's own, and download settings pointed at the loopback service.
class MarketplaceHarness : public desktop_test::Harness {
public:
    // The base harness is built before this body runs, so dir already exists when MIVO_HOME is
    // pointed into it. Commands called through call() then read and write marketplaces, rules and
    // the cache under home.
    MarketplaceHarness() {
        ::setenv("MIVO_HOME", (dir / "home").c_str(), 1);
        // download_settings() hands out a reference that outlives this harness, so a copy is taken
        // before use() or a test changes a field.
        saved_ = marketplace::download_settings();
    }
    // This body runs before the base class is torn down. Without putting the settings back, a
    // later test in the same process would inherit the loopback address, the size limit and the
    // request time set here.
    ~MarketplaceHarness() {
        ::unsetenv("MIVO_HOME");
        marketplace::download_settings() = saved_;
    }
    // Call this before the first GitHub command of a test. It leaves max_bytes and whole_request
    // alone, so a test can tighten them later, once its normal downloads are done.
    void use(const mivo_testing::ArchiveHost& host) {
        auto& s = marketplace::download_settings();
        s.archive_base = host.base_url();
        s.ca_bundle = host.ca_bundle();
        s.direct = true;
    }
    // Two layers come back: the outer result says whether the store could be read, the inner
    // optional whether the row exists. A failed read also gives nullopt, but the expectation has
    // then already failed the test.
    std::optional<agent_store::mcp::McpServerRow> row(const std::string& id) {
        auto got = runtime.block_on(agent_store::mcp::get_server(app->host->store(), id));
        EXPECT_TRUE(got.has_value());
        return got.has_value() ? *got : std::nullopt;
    }

private:
    marketplace::DownloadSettings saved_;
};

// Both texts must match exactly. A missing key reads as an empty string, so a reply without a type
// or message shows up as a mismatch.
void expect_error(const desktop_test::Answer& answer, std::string_view type, std::string_view message) {
    EXPECT_FALSE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value.value("type", ""), type) << answer.value.dump();
    EXPECT_EQ(answer.value.value("message", ""), message) << answer.value.dump();
}

// A catalogue with one plugin "tools": a rule and one stdio MCP server with a token.
void write_catalogue(const mivo_testing::TempDir& dir, const std::string& at) {
    // No folder is written for "gone", so the catalogue names a plugin that cannot be opened and
    // the test can see how such an entry is reported.
    dir.write(at + "/.claude-plugin/marketplace.json",
              R"({"name":"Team","plugins":[{"name":"tools","source":"./tools"},{"name":"gone","source":"./gone"}]})");
    dir.write(at + "/tools/rules/style.md", "Be brief.");
    // Nothing here marks API_TOKEN as secret. The tests expect it to be treated as one and MODE to
    // stay plain, so the name alone has to decide.
    dir.write(at + "/tools/.mcp.json", R"({"mcpServers":{"db":{"command":"db-server","env":{"API_TOKEN":"t","MODE":"1"}}}})");
}

// The steps share one store and one home folder and build on each other: the source added first is
// browsed, installed from and uninstalled from, so their order matters.
TEST(MarketplaceCommands, SourcesBrowsingInstallAndUninstall) {
    MarketplaceHarness h;
    EXPECT_EQ(h.call("marketplace_sources").value, json::array());
    expect_error(h.call("marketplace_source_plugins", {{"sourceId", "x"}}), "NotFound", "That marketplace is not added.");

    write_catalogue(h.dir, "team");
    auto added = h.call("marketplace_add_disk", {{"path", (h.dir / "team").string()}});
    ASSERT_TRUE(added.ok) << added.value.dump();
    EXPECT_EQ(added.value["id"], "team");
    // Adding the same folder twice is refused rather than ignored, and the later count of two
    // sources relies on no duplicate entry being left.
    expect_error(h.call("marketplace_add_disk", {{"path", (h.dir / "team").string()}}), "Internal",
                 "That marketplace is already added.");
    ASSERT_TRUE(h.call("marketplace_create", {{"name", "mine"}}).ok);
    // Deleting the folder behind the application's back leaves a registered source with nothing to
    // open.
    fs::remove_all(h.dir / "home/marketplaces/mine");
    auto listed = h.call("marketplace_sources").value;
    // One broken source must neither fail the listing nor drop out of it: it stays in second place
    // with a count of 0 and its own error text.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["pluginCount"], 1);
    EXPECT_TRUE(listed[0]["error"].is_null());
    EXPECT_EQ(listed[1]["pluginCount"], 0);
    EXPECT_EQ(listed[1]["error"], "That folder could not be opened.");
    // The exact key count makes an added or dropped field fail the test. Both keys looked up above
    // matched non-null values, so the lookups did not add them.
    EXPECT_EQ(listed[1].size(), 7u);

    auto plugins = h.call("marketplace_source_plugins", {{"sourceId", "team"}}).value;
    EXPECT_EQ(plugins["name"], "Team");
    EXPECT_EQ(plugins["plugins"][0]["slug"], "tools");
    EXPECT_EQ(plugins["unavailable"], json::array({"gone"}));
    // Slugs are compared with case: "Tools" does not find "tools".
    expect_error(h.call("marketplace_plugin_detail", {{"sourceId", "team"}, {"slug", "Tools"}}), "NotFound",
                 "That plugin is not in this marketplace.");
    auto detail = h.call("marketplace_plugin_detail", {{"sourceId", "team"}, {"slug", "tools"}});
    ASSERT_TRUE(detail.ok);
    EXPECT_EQ(detail.value["mcpServers"][0]["secretEnvNames"], json::array({"API_TOKEN"}));

    // Code needs the user's confirmation; then the server is a plugin row with its token secret.
    json install = {{"marketplace", "team"}, {"plugin", detail.value}, {"scope", "user"}};
    expect_error(h.call("marketplace_install", install), "NotAuthorized",
                 "This plugin has hooks or MCP servers, which run on your computer. Review and confirm them first.");
    // The flag stays in this object for the later calls too, so the project installs below are
    // refused for their own reasons and not for a missing confirmation.
    install["trustConfirmed"] = true;
    auto report = h.call("marketplace_install", install);
    ASSERT_TRUE(report.ok) << report.value.dump();
    // The id is put together as plugin, marketplace, plugin slug and server name: "team", "tools"
    // and "db" give plugin:team:tools:db.
    EXPECT_EQ(report.value["mcpIds"], json::array({"plugin:team:tools:db"}));
    auto row = h.row("plugin:team:tools:db");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->scope, "plugin");
    EXPECT_TRUE(row->env.at("API_TOKEN").secret);
    // The catalogue supplied "t", yet the row carries only the secret mark and no value, while
    // MODE keeps its "1" in the row.
    EXPECT_FALSE(row->env.at("API_TOKEN").value);
    EXPECT_EQ(row->env.at("MODE").value, "1");
    // A second install of the same plugin must update the existing row. A row deleted and inserted
    // again could show a new creation time.
    const auto created = row->created_at;
    ASSERT_TRUE(h.call("marketplace_install", install).ok);
    EXPECT_EQ(h.row("plugin:team:tools:db")->created_at, created);
    EXPECT_EQ(h.call("marketplace_installed").value[0]["slug"], "tools");

    // A project install needs a project; an untrusted one is NotAuthorized.
    install["scope"] = "project";
    expect_error(h.call("marketplace_install", install), "Internal", "Open a project first.");
    // With a root given and its folder present, the missing trust is what remains to refuse the
    // install.
    install["workspaceRoot"] = (h.dir / "project").string();
    fs::create_directories(h.dir / "project");
    expect_error(h.call("marketplace_install", install), "NotAuthorized", "Trust this project before adding things to it.");

    auto removed = h.call("marketplace_uninstall", {{"marketplace", "team"}, {"slug", "tools"}, {"scope", "user"}});
    ASSERT_TRUE(removed.ok) << removed.value.dump();
    EXPECT_EQ(removed.value, 2);  // one server, one rule file
    EXPECT_FALSE(h.row("plugin:team:tools:db"));
    // The first uninstall also removed the record of the plugin, so repeating it is an error and
    // not a count of 0.
    expect_error(h.call("marketplace_uninstall", {{"marketplace", "team"}, {"slug", "tools"}, {"scope", "user"}}),
                 "Internal", "That plugin is not added.");
    expect_error(h.call("marketplace_remove", {{"sourceId", "nope"}}), "Internal", "That marketplace is not added.");
    // "team" was added from disk and has nothing to download.
    expect_error(h.call("marketplace_refresh", {{"sourceId", "team"}}), "Internal",
                 "Only a GitHub marketplace is downloaded, so only it can be refreshed.");
}

// All entries sit below one top folder, as in GitHub's own archives, so the importer has to look
// beneath it for the catalogue. The plugin holds just a rule, so installing it needs no
// trustConfirmed.
std::string repository_archive() {
    return mivo_testing::TarGz()
        .file("tools-HEAD/.claude-plugin/marketplace.json", R"({"name":"Octo","plugins":[{"name":"t","source":"./t"}]})")
        .file("tools-HEAD/t/rules/r.md", "rule")
        .finish();
}

TEST(MarketplaceCommands, GithubDownloadsOverTls) {
    MarketplaceHarness h;
    mivo_testing::ArchiveHost host(/*tls=*/true);
    h.use(host);
    const std::string bytes = repository_archive();
    host.put("octo", "tools", "HEAD", bytes);
    // The '#' of the branch fix#12 must travel as %23, giving fix%2312. Sent raw, it would begin a
    // URL fragment and the server would be asked for "fix".
    host.put("octo", "tools", "fix%2312", bytes);

    auto added = h.call("marketplace_add_github", {{"input", "https://github.com/octo/tools"}});
    ASSERT_TRUE(added.ok) << added.value.dump();
    // With no branch given, reference stays null even though the download asks for HEAD.
    EXPECT_EQ(added.value, json::parse(R"({"id":"github-octo-tools","kind":"github","name":"Octo","location":"octo/tools","reference":null})"));
    ASSERT_TRUE(h.call("marketplace_refresh", {{"sourceId", "github-octo-tools"}}).ok);
    ASSERT_TRUE(h.call("marketplace_add_github", {{"input", "octo/tools/tree/fix#12"}}).ok);
    // The list shows one request per command, in order: the add, the refresh, then the add with a
    // branch.
    EXPECT_EQ(host.targets(), (std::vector<std::string>{"/octo/tools/tar.gz/HEAD", "/octo/tools/tar.gz/HEAD",
                                                        "/octo/tools/tar.gz/fix%2312"}));
    auto detail = h.call("marketplace_plugin_detail", {{"sourceId", "github-octo-tools"}, {"slug", "t"}});
    ASSERT_TRUE(detail.ok);
    ASSERT_TRUE(h.call("marketplace_install", {{"marketplace", "github-octo-tools"}, {"plugin", detail.value}, {"scope", "user"}}).ok);
    // The installed file name joins the slug and the rule's name, so r.md of plugin "t" becomes
    // t-r.md.
    EXPECT_TRUE(fs::exists(h.dir / "home/rules/t-r.md"));
    EXPECT_EQ(h.call("marketplace_uninstall", {{"marketplace", "github-octo-tools"}, {"slug", "t"}, {"scope", "user"}}).value, 1);

    // An empty message means that only the error type is checked for that case.
    struct Case {
        const char* name;
        mivo_testing::ArchiveReply reply;
        std::string type;
        std::string message;
    };
    auto announced = mivo_testing::ArchiveReply::archive(bytes);
    // The header claims one byte more than the limit set below and no body follows, so the refusal
    // has to come from the announced length alone.
    announced.content_length = bytes.size() + 1;
    announced.sent_bytes = 0;
    auto chunked = mivo_testing::ArchiveReply::archive(bytes + "x");
    // A chunked reply announces no length, so the limit can only be noticed by counting bytes as
    // they arrive. The added "x" makes the body one byte too long.
    chunked.chunked = true;
    auto cut = mivo_testing::ArchiveReply::archive(bytes);
    cut.ending = mivo_testing::ArchiveReply::Ending::Cut;
    // Half the body stays below the size limit, so the broken connection is what gets reported.
    cut.sent_bytes = bytes.size() / 2;
    // The first two bytes are the gzip signature, so the failure comes from the content after
    // them. The blank after \x8b also ends that hex escape.
    auto corrupt = mivo_testing::ArchiveReply::archive("\x1f\x8b not really gzip");
    const Case cases[] = {
        {"404", mivo_testing::ArchiveReply::status_only(404), "NotFound",
         "That repository or branch was not found, or it is private."},
        {"500", mivo_testing::ArchiveReply::status_only(500), "Internal", "GitHub answered with an error: 500 Internal Server Error"},
        {"announced one byte over", announced, "Internal", "That repository is too large to import."},
        {"chunked one byte over", chunked, "Internal", "That repository is too large to import."},
        {"cut", cut, "Internal", "The download was interrupted."},
        {"corrupt", corrupt, "Internal", ""},
        {"redirect away", mivo_testing::ArchiveReply::redirect("https://127.0.0.2:1/octo/bad/tar.gz/HEAD"), "Internal", ""},
    };
    // Set only now, after the ordinary downloads. The oversized cases above are built as this size
    // plus one.
    marketplace::download_settings().max_bytes = bytes.size();  // the limit at the archive's own size
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses the same repository path, and the reply behind it is replaced on each
        // turn.
        host.serve("/octo/bad/tar.gz/HEAD", c.reply);
        auto answer = h.call("marketplace_add_github", {{"input", "octo/bad"}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value.value("type", ""), c.type);
        if (!c.message.empty()) {
            EXPECT_EQ(answer.value.value("message", ""), c.message);
        }
        // A failed add must leave neither the partly received folder nor a finished one in the
        // cache.
        EXPECT_FALSE(fs::exists(h.dir / "home/marketplace/cache/github-octo-bad.incoming"));
        EXPECT_FALSE(fs::exists(h.dir / "home/marketplace/cache/github-octo-bad"));
    }
    // A redirect within the service is followed; a body of exactly the limit is taken.
    host.serve("/octo/moved/tar.gz/HEAD", mivo_testing::ArchiveReply::redirect("/octo/tools/tar.gz/HEAD"));
    EXPECT_TRUE(h.call("marketplace_add_github", {{"input", "octo/moved"}}).ok);

    // A stalled body ends at the whole-request limit.
    auto stall = mivo_testing::ArchiveReply::archive(bytes);
    stall.ending = mivo_testing::ArchiveReply::Ending::Stall;
    // Ten bytes arrive and then nothing more, so neither an end of the body nor a size check can
    // finish the request.
    stall.sent_bytes = 10;
    host.serve("/octo/slow/tar.gz/HEAD", stall);
    marketplace::download_settings().whole_request = std::chrono::milliseconds(5000);
    expect_error(h.call("marketplace_add_github", {{"input", "octo/slow"}}), "Internal", "The download was interrupted.");
    // The two are octo/tools and octo/moved. Adding octo/tools again with a branch made no further
    // entry, and the failed adds left none.
    EXPECT_EQ(h.call("marketplace_sources").value.size(), 2u);
}

}  // namespace
}  // namespace desktop
