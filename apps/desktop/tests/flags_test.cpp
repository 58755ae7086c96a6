/*
 * Exercises the feature-flag path at two levels: the parser that turns a response body into a list
 * of flags, and the flags_get command that fetches, caches and answers them. The table test calls
 * the parser directly and needs neither an app nor a network. The fixture test sends commands
 * through a Harness, reads the result back from that app's own store, and plays the flag service
 * with a loopback server. Its steps share one database and must stay in order, since each
 * expectation builds on the flags and version the step before it left in the cache.
 */
#include "desktop/flags.hpp"

#include <gtest/gtest.h>

#include "harness.hpp"
#include "mivo_testing/archive_host.hpp"

namespace {

using desktop_test::Harness;
using mivo_testing::ArchiveReply;
namespace flags = desktop::flags;
using flags::CachedFlag;

TEST(FlagAnswers, OnlyWellFormedAnswersAreUsable) {
    struct Case {
        const char* body;
        // An empty vector is not the same as none: a set without flags is a valid answer as long
        // as it carries a version.
        std::optional<std::vector<CachedFlag>> flags;  // none: unusable
        const char* version = "v1";
    };
    // A flag may be an object or an array of enabled and then killed, so [true] means on and not
    // killed, and [false,true] means off and killed. Unknown members such as "note" and "x" are
    // ignored. A repeated flag name is tolerated, but a repeated "version" or "enabled" makes the
    // whole answer unusable.
    const std::vector<Case> cases = {
        {R"( {"flags":{"b":{"enabled":true},"a":{"enabled":false,"killed":true,"note":1}},"version":"v1","x":0} )",
         std::vector<CachedFlag>{{"a", false, true}, {"b", true, false}}},
        {R"([{"a":[true]},"v1"])", std::vector<CachedFlag>{{"a", true, false}}},
        {R"({"flags":{"a":[false,true]},"version":"v1"})", std::vector<CachedFlag>{{"a", false, true}}},
        {"{\"flags\":{},\"version\":\"v1\"}\r\n\t", std::vector<CachedFlag>{}},
        // A flag key given twice: the later object counts.
        {R"({"flags":{"a":{"enabled":true},"a":{"enabled":false}},"version":"v1"})",
         std::vector<CachedFlag>{{"a", false, false}}},
        {R"({"flags":{}})", std::nullopt},
        {R"({"flags":{"a":{"killed":false}},"version":"v1"})", std::nullopt},
        {R"({"flags":{},"version":"v1","version":"v2"})", std::nullopt},
        {R"({"flags":{"a":{"enabled":true,"enabled":true}},"version":"v1"})", std::nullopt},
        {R"({"flags":{"a":{"enabled":1}},"version":"v1"})", std::nullopt},
        {R"({"flags":{"a":[true,false,true]},"version":"v1"})", std::nullopt},
        {R"([{},"v1",3])", std::nullopt},
        {R"({"flags":[],"version":"v1"})", std::nullopt},
        {R"({"flags":{},"version":"v1"} x)", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto parsed = flags::parse_payload(c.body, 77);
        // An assertion, not an expectation, because the lines below dereference both optionals.
        ASSERT_EQ(parsed.has_value(), c.flags.has_value());
        if (!parsed) continue;
        // Vector equality depends on order. The first row sends b before a and expects a before b,
        // so the parser has to return flags sorted by key.
        EXPECT_EQ(parsed->flags, *c.flags);
        EXPECT_EQ(parsed->version, c.version);
        // The time handed to the parser must come back untouched; 77 has no other meaning.
        EXPECT_EQ(parsed->fetched_at, 77);
    }
}

// flags_get on a real store against a loopback flag service.
struct FlagDesk : ::testing::Test {
    Harness harness;
    mivo_testing::ArchiveHost server;

    std::string install_id() {
        return harness.runtime.block_on(agent_store::flag_cache::install_id(harness.app->host->store())).value();
    }
    // The exact request target, query order included. A reply is registered under this string, so
    // a request with another version or id would not get it.
    std::string target() { return "/api/agent/v1/flags?appVersion=5.15.28&deviceId=" + install_id(); }
    // For calls that must succeed even when the service fails: such a failure is reported in
    // "stale" and "problem", not as a failed command.
    nlohmann::json get(const std::string& base) {
        auto answer = harness.call("flags_get", {{"apiUrl", base}});
        EXPECT_TRUE(answer.ok) << answer.value;
        return answer.value;
    }
    std::vector<CachedFlag> cache() {
        auto loaded = harness.runtime.block_on(agent_store::flag_cache::load(harness.app->host->store()));
        return loaded.value().flags;
    }
    // The assertion leaves only this helper when the SQL fails; the calling test records the
    // failure and runs on.
    void execute(std::string sql) {
        ASSERT_TRUE(harness.runtime.block_on(harness.app->host->store().execute(std::move(sql), {})).has_value());
    }
    // The five shown flags at their defaults, with the named ones changed:
    // flags_with({{"checkpoints", false}}) turns that one off and leaves the other four alone.
    static nlohmann::json flags_with(std::initializer_list<std::pair<const char*, bool>> changes) {
        nlohmann::json out = {{"agent_terminal", true}, {"checkpoints", true}, {"context_meter", true},
                              {"prompt_caching", true}, {"quarle_engine", false}};
        for (const auto& [key, on] : changes) out[key] = on;
        return out;
    }
};

TEST_F(FlagDesk, FreshAnswersReplaceTheCacheAndKeepItsKills) {
    // A new database and no service: the defaults, stale; the installation now has its id.
    auto first = harness.call("flags_get", {{"apiUrl", "http://127.0.0.1:9"}});
    ASSERT_TRUE(first.ok);
    // The end of this text depends on the system's network error, so only its start is checked and
    // the whole is copied into the expected answer.
    const std::string unreached = first.value.value("problem", "");
    EXPECT_TRUE(unreached.starts_with("the agent service could not be reached: ")) << first.value;
    EXPECT_EQ(first.value.dump(), nlohmann::json({{"flags", flags_with({})}, {"version", ""}, {"stale", true},
                                                  {"problem", unreached}}).dump());
    // Kept for the end of the test, where the same id must still be stored after every fetch and
    // failure.
    const std::string id = install_id();
    EXPECT_EQ(id.size(), 36u);

    // The cache holds a kill the fresh set does not name: it stays, under the new version.
    execute("INSERT INTO flag_cache VALUES ('checkpoints', 1, 1, 'winter', 5), ('context_meter', 0, 0, 'winter', 5)");
    server.serve(target(), ArchiveReply::archive(R"({"flags":{},"version":"spring"})"));
    // The extra slashes must be trimmed before the path is appended, or the request would miss the
    // registered target.
    auto spring = get(server.base_url() + "/api//");
    // checkpoints is stored as enabled and killed and shows as false, so a kill outranks enabled.
    // context_meter was only off, not killed; its row is dropped and its default of true returns.
    EXPECT_EQ(spring, (nlohmann::json{{"flags", flags_with({{"checkpoints", false}})}, {"version", "spring"}, {"stale", false}}));
    EXPECT_EQ(cache(), (std::vector<CachedFlag>{{"checkpoints", true, true}}));
    EXPECT_EQ(server.targets().back(), target());

    // Named again, the kill is lifted; a key outside the five is kept but never shown.
    server.serve(target(), ArchiveReply::archive(
                               R"({"flags":{"checkpoints":{"enabled":true,"killed":false},"beta":[true]},"version":"summer"})"));
    auto summer = get(server.base_url() + "/api");
    EXPECT_EQ(summer, (nlohmann::json{{"flags", flags_with({})}, {"version", "summer"}, {"stale", false}}));
    EXPECT_EQ(cache(), (std::vector<CachedFlag>{{"beta", true, false}, {"checkpoints", true, false}}));

    // Unusable answers leave the cache as it was and answer from it, saying what went wrong: a
    // service that answered was reached.
    ArchiveReply stalled = ArchiveReply::archive(R"({"flags":{},"version":"late"})");
    // The reply stops after four bytes and the connection then goes quiet, so this row lasts as
    // long as the command's own time limit.
    stalled.ending = ArchiveReply::Ending::Stall;
    stalled.sent_bytes = 4;
    struct Failure {
        const char* name;
        ArchiveReply reply;
        std::string problem;
    };
    const Failure failures[] = {
        {"500", ArchiveReply::status_only(500), "the agent service answered HTTP 500 instead of the flags"},
        {"404", ArchiveReply::status_only(404), "the agent service answered HTTP 404 instead of the flags"},
        {"304", ArchiveReply::status_only(304), "the agent service answered HTTP 304 instead of the flags"},
        {"no version", ArchiveReply::archive(R"({"flags":{}})"), "the agent service's answer is not a set of flags"},
        {"stalled body", stalled, "the agent service did not answer within 4 seconds"},
    };
    for (const auto& [name, reply, problem] : failures) {
        SCOPED_TRACE(name);
        // Registered anew in each round, so the same target gives the next kind of failure.
        server.serve(target(), reply);
        auto stale = get(server.base_url() + "/api");
        EXPECT_EQ(stale, (nlohmann::json{{"flags", flags_with({})}, {"version", "summer"}, {"stale", true}, {"problem", problem}}));
        EXPECT_EQ(cache(), (std::vector<CachedFlag>{{"beta", true, false}, {"checkpoints", true, false}}));
    }
    EXPECT_EQ(install_id(), id);

    // Takes no address and contacts no service, so the answer is marked stale although nothing
    // went wrong and no "problem" is given.
    auto cached = harness.call("flags_cached");
    ASSERT_TRUE(cached.ok);
    EXPECT_EQ(cached.value, (nlohmann::json{{"flags", flags_with({})}, {"version", "summer"}, {"stale", true}}));
}

}  // namespace
