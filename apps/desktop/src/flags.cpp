/*
 * Fetches the remote flags from the agent service, keeps the last answer in the local store and
 * answers the `flags_get` command with JSON. `flags_get` loads the cache, `fetch_remote` builds
 * the address, `exchange` makes the request under one time limit and `parse_payload` turns the
 * body into `CachedFlags`. A good answer passes through `keep_cached_kills` before it replaces the
 * cached rows, so the cache has to be read before it is rewritten. When the fetch fails, the
 * cached flags go out marked stale, with the reason as text.
 */
#include "desktop/flags.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "agent_types/record.hpp"
#include "desktop/app_state.hpp"
#include "desktop/dispatcher.hpp"
#include "platform/runtime/race.hpp"
#include "platform/url/url.hpp"

namespace desktop::flags {

namespace record = agent_types::record;

const record::Schema<RemoteFlag>& record_schema(record::Tag<RemoteFlag>) {
    // Built on the first call and kept for the rest of the run, so the returned reference stays
    // valid. `killed` is the one member not registered as required.
    static const auto schema = record::Schema<RemoteFlag>("RemoteFlag", 1)
                                   .required("enabled", &RemoteFlag::enabled)
                                   .field("killed", &RemoteFlag::killed);
    return schema;
}

const record::Schema<RemotePayload>& record_schema(record::Tag<RemotePayload>) {
    static const auto schema = record::Schema<RemotePayload>("RemotePayload", 2)
                                   .required("flags", &RemotePayload::flags)
                                   .required("version", &RemotePayload::version);
    return schema;
}

namespace {

using boost::asio::awaitable;

constexpr std::string_view kAppVersion = "5.15.28";
// Flag sets are small; an answer larger than this is not one.
constexpr std::size_t kMaxAnswer = 1u << 20;

void append_form(std::string& out, std::string_view name, std::string_view value) {
    // Works on a query that already holds something: "a=1" plus appVersion becomes
    // "a=1&appVersion=5.15.28", while an empty one gets no leading "&".
    if (!out.empty()) out += '&';
    out += platform::url::form_encode(name) + '=' + platform::url::form_encode(value);
}

// The request and its whole body, for the time limit to cover both; why not, in words.
awaitable<mivo::Result<std::string, std::string>> exchange(platform::http::Client client, std::string url) {
    platform::http::Request request;
    request.method = "GET";
    request.url = std::move(url);
    auto transfer = client.start(std::move(request));
    if (!transfer)
        co_return mivo::fail(fmt::format("the agent service could not be reached: {}", platform::http::error_text(transfer.error())));
    auto head = co_await transfer->head();
    if (!head)
        co_return mivo::fail(fmt::format("the agent service could not be reached: {}", platform::http::error_text(head.error())));
    // It was reached: what it answered is said, not that it could not be reached.
    if (head->status < 200 || head->status > 299)
        co_return mivo::fail(fmt::format("the agent service answered HTTP {} instead of the flags", head->status));
    // A failed read returns an error, so a partial body does not reach `parse_payload`.
    auto body = co_await transfer->read_all(kMaxAnswer);
    if (!body)
        co_return mivo::fail(fmt::format("the agent service's answer broke off: {}", platform::http::error_text(body.error())));
    co_return std::move(*body);
}

std::int64_t now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A system clock set before 1970 gives a negative count; it is raised to 0.
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

awaitable<Reply> flags_get(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto api_url, args.text("apiUrl"));
    const agent_store::StoreActorHandle store = app.host->store();
    CachedFlags cached;
    // Neither the cache nor the install id is a precondition. A failed load leaves `cached` empty,
    // and a failed id just leaves `deviceId` out of the query.
    if (auto loaded = co_await agent_store::flag_cache::load(store)) cached = std::move(*loaded);
    std::optional<std::string> id;
    if (auto made = co_await agent_store::flag_cache::install_id(store)) id = std::move(*made);

    auto fresh = co_await fetch_remote(std::move(api_url), std::move(id));
    // The cache is left untouched on this path, so the next call starts from the same flags.
    if (!fresh) co_return flags_result(cached, true, fresh.error());

    // Merged before the rows are written; otherwise the DELETE below would drop a kill that the
    // new answer does not mention.
    CachedFlags merged = keep_cached_kills(std::move(*fresh), cached.flags);
    // The old rows are deleted and the new ones inserted in one transaction, so a failure halfway
    // does not leave an emptied or mixed cache. Version and fetch time are repeated on each row.
    std::vector<agent_store::SqlStatement> statements;
    statements.push_back({"DELETE FROM flag_cache", {}});
    for (const CachedFlag& flag : merged.flags)
        statements.push_back({"INSERT INTO flag_cache (key, enabled, killed, version, fetched_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                              agent_store::sql_values(flag.key, std::int64_t{flag.enabled ? 1 : 0},
                                                      std::int64_t{flag.killed ? 1 : 0}, merged.version,
                                                      merged.fetched_at)});
    // A failed save is only logged: the caller still gets the fresh flags, not marked stale.
    if (auto saved = co_await store.transaction(std::move(statements)); !saved)
        std::fprintf(stderr, "flags: could not persist the flag cache: %s\n", saved.error().display().c_str());
    co_return flags_result(merged, false);
}

}  // namespace

std::optional<CachedFlags> parse_payload(std::string_view body, std::int64_t now) {
    auto payload = record::read_json_text<RemotePayload>(body);
    if (!payload) return std::nullopt;
    CachedFlags out;
    for (const auto& [key, flag] : payload->flags) out.flags.push_back({key, flag.enabled, flag.killed});
    out.version = std::move(payload->version);
    out.fetched_at = now;
    return out;
}

// A kill outlives an answer that omits its flag. If `beta` is cached as killed and the answer
// lacks `beta`, it is added back as killed; if the answer names `beta` with killed false, the
// answer wins. Cached flags that are not killed are dropped when unnamed.
CachedFlags keep_cached_kills(CachedFlags fresh, const std::vector<CachedFlag>& cached) {
    for (const CachedFlag& flag : cached) {
        if (!flag.killed) continue;
        const bool named = std::any_of(fresh.flags.begin(), fresh.flags.end(),
                                       [&](const CachedFlag& f) { return f.key == flag.key; });
        if (!named) fresh.flags.push_back({flag.key, flag.enabled, true});
    }
    return fresh;
}

agent_types::FlagSnapshot to_snapshot(const CachedFlags& flags) {
    agent_types::FlagSnapshot snapshot;
    snapshot.version = flags.version;
    snapshot.fetched_at = flags.fetched_at;
    for (const CachedFlag& flag : flags.flags) snapshot.states[flag.key] = {flag.enabled, flag.killed};
    return snapshot;
}

std::string flags_result(const CachedFlags& flags, bool stale, std::optional<std::string> problem) {
    const agent_types::FlagSnapshot snapshot = to_snapshot(flags);
    nlohmann::ordered_json out;
    // Starts as an object so that an empty flag set is written as {} and not as null.
    nlohmann::ordered_json resolved = nlohmann::ordered_json::object();
    for (const auto& [key, on] : snapshot.resolved()) resolved[key] = on;
    out["flags"] = std::move(resolved);
    out["version"] = snapshot.version;
    out["stale"] = stale;
    // The key is present only when there is a problem to tell.
    if (problem) out["problem"] = std::move(*problem);
    return out.dump();
}

awaitable<mivo::Result<CachedFlags, std::string>> fetch_remote(std::string base, std::optional<std::string> install_id,
                                                  platform::http::ClientSettings http) {
    auto client = platform::http::Client::create(std::move(http));
    if (!client) co_return mivo::fail(fmt::format("the request could not be made: {}", platform::http::error_text(client.error())));
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto address = platform::url::parse(base + "/agent/v1/flags");
    if (!address) co_return mivo::fail(fmt::format("{}/agent/v1/flags is not a web address", base));
    // Keeps a query the parsed address already has and appends to it.
    std::string query = address->query.value_or("");
    append_form(query, "appVersion", kAppVersion);
    if (install_id) append_form(query, "deviceId", *install_id);
    address->query = std::move(query);
    // The coroutine does not start until it is awaited, so the whole exchange runs inside the
    // limit on the next line.
    auto request = exchange(*client, address->href(false));
    auto body = co_await platform::runtime::with_timeout(std::move(request), kFetchLimit);
    if (!body)
        co_return mivo::fail(fmt::format("the agent service did not answer within {} seconds", kFetchLimit.count()));
    // Two layers: the outer result says whether the limit was kept, the inner one whether the
    // exchange succeeded.
    if (!*body) co_return mivo::fail(std::move(*body).error());
    auto parsed = parse_payload(**body, now_seconds());
    if (!parsed) co_return mivo::fail(std::string("the agent service's answer is not a set of flags"));
    co_return std::move(*parsed);
}

void add_flags_commands(Dispatcher& d) { d.add("flags_get", flags_get); }

}  // namespace desktop::flags
