// Every IPC command against seeded malformed calls: each gets an answer (no crash, no hang),
// and the store is left exactly as it was.
#include <cstdlib>
#include <future>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace desktop {
namespace {

using desktop_test::Harness;
using nlohmann::json;

// The keys each command reads. A command not named here gets the keys of kCommonKeys; those
// left out below say why.
struct CommandKeys {
    // Not owned. The table's rows point at literals, the generic rows at strings in the test's
    // `others`, which must outlive them.
    const char* name;
    // An empty list puts the command among those that get only a few calls.
    std::vector<const char*> keys;
};
const CommandKeys kCommands[] = {
    {"run_start", {"request", "background", "browserDeviceId", "browserPriority"}},
    {"run_attach", {"runs"}},
    {"run_steer", {"conversationId", "instruction"}},
    {"run_answer", {"runId", "toolCallId", "answers", "skipped"}},
    {"run_approve", {"runId", "toolCallId", "approved", "scope"}},
    {"run_set_approval_level", {"conversationId", "level"}},
    {"run_cancel", {"conversationId"}},
    {"helper_cancel", {"runId", "subagentId"}},
    {"bg_agent_forget", {"id"}},
    {"context_preview", {"request"}},
    {"compact_session", {"request"}},
    {"conversations_list", {}},
    {"conversation_save", {"id", "conversation"}},
    {"conversation_delete", {"id"}},
    {"drafts_list", {}},
    {"draft_save", {"id", "text"}},
    {"agent_auth_set_tokens", {"tokens"}},
    {"agent_auth_get_tokens", {}},
    {"settings_get", {}},
    {"settings_set", {"settings"}},
    {"flags_cached", {}},
    {"capabilities_get", {}},
    {"app_get_platform", {}},
    {"engine_capabilities", {"provider", "model", "local"}},
    {"model_default", {"engine", "provider"}},
    {"codex_status", {}},
    {"claude_agent_status", {}},
    {"get_system_snapshot", {}},
    {"workspace_trust_set", {"path", "trust"}},
    {"workspace_work", {"path"}},
    {"workspace_pick_folder", {}},
    {"workspace_create_default_folder", {"name"}},
    {"terminal_create", {"cwd", "shell", "cols", "rows", "onFrame"}},
    {"mcp_servers_list", {"projectRoot"}},
    {"mcp_server_save", {"config"}},
    {"mcp_server_test", {"id", "projectRoot", "allowTest"}},
    {"marketplace_sources", {}},
    {"marketplace_add_disk", {"path"}},
    {"marketplace_create", {"name"}},
    {"marketplace_remove", {"sourceId"}},
    {"marketplace_source_plugins", {"sourceId"}},
    {"marketplace_plugin_detail", {"sourceId", "slug"}},
    {"marketplace_installed", {}},
    {"marketplace_refresh", {"sourceId"}},
    {"marketplace_install", {"marketplace", "plugin", "scope", "workspaceRoot", "trustConfirmed"}},
    {"marketplace_uninstall", {"marketplace", "slug", "scope", "projectRoot", "workspaceRoot"}},
};
const std::vector<const char*> kCommonKeys = {"path", "paths", "id", "name", "repo", "branch", "from", "message",
                                              "author", "base", "parent", "create", "committedOnly", "projectRoot",
                                              "workspaceRoot", "input", "query", "request", "config", "token"};
// Signing out, and clearing the organisation's plugins, take no arguments: any call of them is
// well-formed and changes what it should. The rest reach outside this machine, which no test does.
const std::set<std::string> kLeftOut = {"agent_auth_clear_tokens", "org_plugins_clear", "marketplace_add_github",
                                        "git_fetch", "git_pull", "git_push", "github_clone", "org_plugins_sync",
                                        "ollama_search_fetch", "ollama_registry_fetch"};

// One malformed value, or none (the key is left out).
class Junk {
public:
    // The seed alone sets the sequence, so a failing run can be repeated with the same standard
    // library and the same commands.
    explicit Junk(std::uint32_t seed) : random_(seed) {}

    // nullopt means the key is left out, which is a different case from an explicit null. Picks 0
    // to 12 each have a case and only 13 reaches the default, so a list comes up once in 14. It
    // draws three more values, on average 3/14 of a further list, so the recursion soon ends.
    std::optional<json> value() {
        switch (pick(14)) {
        case 0: return std::nullopt;
        case 1: return json(nullptr);
        case 2: return json(pick(2) == 0);
        case 3: {
            // Negative, fractional, beyond every integer type, above 65,535, above the signed
            // 64-bit range, and zero.
            static const json numbers[] = {json(-1), json(3.5), json(1e300), json(70000),
                                           json(std::numeric_limits<std::uint64_t>::max()), json(0)};
            return numbers[pick(std::size(numbers))];
        }
        case 4: return json("");
        // Mostly 64 KiB; one in 200 of these is 10 MiB.
        case 5: return json(std::string(pick(200) == 0 ? 10u << 20 : 64u << 10, 'a'));
        case 6: {
            // None of these is valid UTF-8. A json value holds such bytes without complaint, but
            // dump() throws on them by default, so a command that echoes its input has to cope.
            static const char* invalid[] = {"\xff\xfe", "ok\xc3", "\xed\xa0\x80", "\xc0\xaf", "a\x80z"};
            return json(std::string(invalid[pick(std::size(invalid))]));
        }
        // The length is given because the literal would otherwise end at its zero byte and leave
        // just "a".
        case 7: return json(std::string("a\0b", 3));
        case 8: return json::array();
        // Depths from 129 to 328, and one time in 50 a depth of 100,000, which recursive code
        // would feel on its stack.
        case 9: return desktop_test::nested_arrays(pick(50) == 0 ? 100000 : 129 + pick(200));
        case 10: return json::object();
        case 11: return json{{"__mivoChannel", 1}};
        case 12: {
            json object = json::object();
            // Here the invalid bytes are in a key, not in a value.
            object[std::string("\xff")] = 1;
            return object;
        }
        default: {
            json list = json::array();
            for (int i = 0; i < 3; ++i) {
                // A left-out item shortens the list, so it holds zero to three items.
                if (auto item = value()) list.push_back(std::move(*item));
            }
            return list;
        }
        }
    }

    // The whole argument value: mostly an object of junk members, sometimes no object at all.
    json arguments(const std::vector<const char*>& keys) {
        // One call in 20 passes a bare value in place of the object. There is no key to leave out
        // here, so nullopt becomes null.
        if (pick(20) == 0) {
            auto other = value();
            return other ? std::move(*other) : json(nullptr);
        }
        json args = json::object();
        for (const char* key : keys) {
            if (auto v = value()) args[key] = std::move(*v);
        }
        // One object in four also carries a key no command is listed with, holding invalid UTF-8.
        if (pick(4) == 0) args["unexpected"] = std::string("\xfe");
        return args;
    }

    // Gives 0 to n - 1. `n` must not be 0, as n - 1 would wrap around to the largest size.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

private:
    // Shared by the values, the arguments and the test's choice of command: one more draw anywhere
    // changes every call after it.
    std::mt19937 random_;
};

// Writes the whole database as text, a line for each row, so that two states can be compared as
// strings.
std::string store_contents(Harness& h) {
    auto& store = h.app->host->store();
    // Sorted by name, so the order in which tables were created does not matter.
    auto tables = h.runtime.block_on(store.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", {}));
    std::string out;
    for (const auto& table : tables.value()) {
        const std::string name = table[0].text();
        out += "== " + name + "\n";
        auto rows = h.runtime.block_on(store.query(fmt::format("SELECT * FROM \"{}\" ORDER BY rowid", name), {}));
        // A table made WITHOUT ROWID has no such column and fails the first query; it is read
        // again without the ordering.
        if (!rows) rows = h.runtime.block_on(store.query(fmt::format("SELECT * FROM \"{}\"", name), {}));
        for (const auto& row : rows.value()) {
            for (const auto& v : row) {
                // The kinds stay apart in the text: the integer 1 gives 1| and the text "1" gives
                // "1"|. Invalid UTF-8 in a text is replaced, as a strict dump would throw.
                if (v.is_null()) out += "NULL";
                else if (v.is_integer()) out += std::to_string(v.integer());
                else if (v.is_real()) out += fmt::format("{}", v.real());
                else if (v.is_text()) out += json(v.text()).dump(-1, ' ', false, json::error_handler_t::replace);
                else out += fmt::format("blob({})", v.blob().size());
                out += '|';
            }
            out += '\n';
        }
    }
    return out;
}

TEST(IpcFuzz, TenThousandMalformedCallsAreAnsweredAndChangeNothing) {
    // No Documents folder: a default project folder has nowhere to go.
    mivo_testing::TempDir config;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv, which may invalidate the pointer getenv gave. After that `old` only
    // tells whether the variable was set.
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);

    Harness h;
    std::set<std::string> named;
    for (const auto& c : kCommands) named.insert(c.name);
    std::vector<std::string> others;
    // Taken from the dispatcher, so a newly registered command is called without being added here.
    for (const auto& name : h.dispatcher.names()) {
        if (!named.contains(name) && !kLeftOut.contains(name)) others.push_back(name);
    }
    std::vector<CommandKeys> generic;
    // Keeps pointers into the strings of `others`, which must not grow or change from here on.
    for (const auto& name : others) generic.push_back({name.c_str(), kCommonKeys});
    // Something to lose: a sign-in, settings, a trusted folder.
    ASSERT_TRUE(h.call("agent_auth_set_tokens", {{"tokens", {{"access_token", "a1"}, {"refresh_token", "r1"}}}}).ok);
    ASSERT_TRUE(h.call("settings_set", {{"settings", {{"theme", "dark"}, {"accent", "ember"}, {"density", "compact"}}}}).ok);
    const auto project = h.dir.path() / "project";
    std::filesystem::create_directories(project);
    ASSERT_TRUE(h.call("workspace_trust_set", {{"path", project.string()}, {"trust", true}}).ok);
    // Taken after the setup and before the first malformed call, so any later difference comes
    // from those calls.
    const std::string before = store_contents(h);

    // Commands that read nothing get a few calls; the rest share the others.
    std::vector<const CommandKeys*> reading;
    std::vector<const CommandKeys*> plain;
    // Both lists hold pointers into kCommands and `generic`, which is complete by now.
    for (const auto& c : kCommands) (c.keys.empty() ? plain : reading).push_back(&c);
    for (const auto& c : generic) reading.push_back(&c);
    // The total, including the plain calls: 13 commands without keys at 10 calls each make 130,
    // which leaves 9,870 for the rest.
    constexpr int kCalls = 10000;
    constexpr int kPlainCalls = 10;
    Junk junk(32);
    std::vector<std::pair<std::string, std::future<desktop_test::Answer>>> pending;
    // Waits for answers, oldest first, until no more than `keep` calls are open.
    auto settle = [&](std::size_t keep) {
        while (pending.size() > keep) {
            auto& [name, answer] = pending.front();
            if (answer.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
                ADD_FAILURE() << name << " never answered";
                // Leaving normally would destroy the harness under the running task; _Exit ends
                // the process without running destructors.
                std::_Exit(1);  // its task still holds the harness
            }
            auto got = answer.get();
            // Other commands may well answer ok to junk, but a malformed call must never set
            // trust.
            EXPECT_FALSE(got.ok && name == "workspace_trust_set") << got.value;
            pending.erase(pending.begin());
        }
    };
    auto send = [&](const CommandKeys& command) {
        // Shared with the callback, since the answer may come after `send` has returned.
        auto promise = std::make_shared<std::promise<desktop_test::Answer>>();
        pending.emplace_back(command.name, promise->get_future());
        h.dispatcher.dispatch(command.name, junk.arguments(command.keys), [promise](bool ok, std::string text) {
            // Every answer is JSON text.
            auto parsed = json::parse(text, nullptr, false);
            EXPECT_FALSE(parsed.is_discarded()) << text.substr(0, 200);
            // A promise takes one value: a second answer to the same call would throw here.
            promise->set_value(desktop_test::Answer{ok, std::move(parsed)});
        });
        // Lets up to 32 calls overlap, while bounding how many large arguments are held at once.
        settle(32);
    };
    int sent = 0;
    for (const auto* command : plain) {
        for (int i = 0; i < kPlainCalls; ++i, ++sent) send(*command);
    }
    for (; sent < kCalls; ++sent) send(*reading[junk.pick(reading.size())]);
    // Every call has to be answered before the store is read again, or a late one could still
    // write after the comparison.
    settle(0);

    EXPECT_EQ(store_contents(h), before);
    // Asks the running host as well as the store. The path is made canonical first, as the temp
    // folder may itself lie behind a link.
    EXPECT_EQ(h.app->host->trust()->trust_state(std::filesystem::canonical(project)), agent_sandbox::WorkspaceTrust::Trusted);
    auto tokens = h.call("agent_auth_get_tokens");
    EXPECT_EQ(tokens.value, json({{"access_token", "a1"}, {"refresh_token", "r1"}}));
    // Set to its old value or removed again: an empty variable is not the same as an unset one.
    if (old) {
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

}  // namespace
}  // namespace desktop
