#pragma once
// Remote feature flags: flags_get asks the agent service for this installation's flags, keeps
// the last usable answer in the database and answers with the resolved value of each known
// flag. Without a usable answer (no service, a bad status, an answer it cannot read, more than
// 4 s for the whole exchange) the reply comes from the cache, marked stale. A flag the cache
// holds as killed stays killed until a fresh answer names it again. flags_cached answers from
// the cache alone, in the same form.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_store/tables.hpp"
#include "agent_types/flags.hpp"
#include "mivo/result.hpp"
#include "platform/http/client.hpp"

namespace desktop {

class Dispatcher;

namespace flags {

using agent_store::flag_cache::CachedFlag;
using agent_store::flag_cache::CachedFlags;

// One flag as the service sends it: {"enabled": bool, "killed": bool (optional)} or
// [enabled, killed?].
struct RemoteFlag {
    bool enabled = false;
    bool killed = false;
};

// The service's answer: {"flags": {key: flag}, "version": text} or [flags, version].
struct RemotePayload {
    std::map<std::string, RemoteFlag> flags;
    std::string version;
};

// The limit on one flag request, from connecting to the end of the body.
inline constexpr std::chrono::seconds kFetchLimit{4};

// The answer's flags in key order with its version and `now` as fetched_at; none when the
// answer is unusable.
std::optional<CachedFlags> parse_payload(std::string_view body, std::int64_t now);
// The fresh set with the cached kill switches it does not name appended.
CachedFlags keep_cached_kills(CachedFlags fresh, const std::vector<CachedFlag>& cached);
agent_types::FlagSnapshot to_snapshot(const CachedFlags& flags);
// The reply of flags_get and flags_cached: {"flags":{the five known keys},"version":..,"stale":..},
// and "problem" last when a fetch failed: what happened, in words.
std::string flags_result(const CachedFlags& flags, bool stale, std::optional<std::string> problem = std::nullopt);

// GET "<base without trailing slashes>/agent/v1/flags?appVersion=..&deviceId=..": the usable
// answer, or what went wrong ("the agent service answered HTTP 404 instead of the flags", "the
// agent service could not be reached: {why}", "the agent service's answer is not a set of flags").
boost::asio::awaitable<mivo::Result<CachedFlags, std::string>> fetch_remote(std::string base,
                                                                           std::optional<std::string> install_id,
                                                                           platform::http::ClientSettings http = {});

void add_flags_commands(Dispatcher& d);

}  // namespace flags
}  // namespace desktop
