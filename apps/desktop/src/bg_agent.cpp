/*
 * Answers the background-agent commands by reading their arguments, calling the host's services
 * and turning each result or failure into a Reply. The handlers keep no state of their own: agent
 * records and control come from the host's bg_agents(), live events from its journal, and stored
 * events from its transcripts. add_bg_agent_commands binds the handlers to the command names, and
 * nothing here is reachable through a dispatcher until it has run.
 */
#include "desktop/bg_agent.hpp"

#include <limits>

#include <fmt/format.h>

#include "desktop/app_state.hpp"
#include "platform/json/json.hpp"

namespace desktop::bg_agent {

// Keeps the error's own code beside its display text, so a caller can tell failures apart without
// reading the message. The result is still an IpcError; handlers pass it through the outer reject
// to make a failed Reply.
IpcError reject(const agent_core::bg_agent::BgError& error) {
    return IpcError::rejected(std::string(error.code()), error.display());
}

// With no events the "events" key still holds an empty array, so a reader need not test for its
// presence.
std::string BgAgentEvents::to_json_text() const {
    platform::json::JsonWriter w;
    w.begin_object().key("events").begin_array();
    for (const auto& event : events) w.value(event);
    w.end_array().key("truncated").boolean(truncated).end_object();
    return w.take();
}

}  // namespace desktop::bg_agent

namespace desktop {
namespace {

using boost::asio::awaitable;
using platform::crypto::Uuid;

// Shared by ids that do not parse and ids without a record, so get answers both cases alike.
const char* const kNoSuchAgent = "No such background agent.";

// An unsigned integer argument; `optional` allows it absent or null.
Args::Read<std::optional<std::uint64_t>> unsigned_arg(const Args& args, std::string_view key, bool optional) {
    const nlohmann::json* value = args.find(key);
    if (value == nullptr || value->is_null()) {
        if (optional) return std::optional<std::uint64_t>{};
        // Only the failure that required() returns is of use here; a value it yields is dropped.
        MIVO_TRY(auto missing, args.required(key));
        (void)missing;
    }
    if (value->is_number_unsigned()) return std::optional<std::uint64_t>(value->get<std::uint64_t>());
    // Signed storage is accepted when the number is not negative: 5 passes either way, while -3
    // and 2.0 reach the failure below.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(value->get<std::int64_t>()));
    return mivo::fail(args.invalid(key, fmt::format("invalid value: {}, expected u64", value->dump())));
}

awaitable<Reply> set_max_parallel(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto n, unsigned_arg(args, "n", false));
    const std::uint64_t asked = n.value_or(0);
    // Clamping keeps a large request large where size_t is narrower than 64 bits: with 32 bits,
    // 4294967296 would otherwise wrap to 0.
    app.host->bg_agents()->set_max_parallel(
        asked > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max() : asked);
    co_return reply_null();
}

awaitable<Reply> stop(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto text, args.text("id"));
    const auto id = Uuid::parse_any(text);
    if (!id) co_return mivo::fail(reject(IpcError::not_found(kNoSuchAgent)));
    auto stopped = co_await app.host->bg_agents()->stop(*id);
    if (!stopped) co_return mivo::fail(reject(bg_agent::reject(stopped.error())));
    co_return reply_null();
}

awaitable<Reply> events(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto text, args.text("id"));
    MIVO_CO_TRY(auto after_arg, unsigned_arg(args, "afterSeq", true));
    const auto id = Uuid::parse_any(text);
    if (!id) co_return mivo::fail(reject(IpcError::not_found(kNoSuchAgent)));
    const std::uint64_t after = after_arg.value_or(0);
    bg_agent::BgAgentEvents reply;
    auto& host = *app.host;
    // A missing record is no failure here, because the transcript read below may still hold the
    // agent's events.
    if (auto record = host.bg_agents()->get(*id)) {
        std::vector<agent_host::journal::AttachRequest> ask{{record->run_id, after}};
        auto attached = host.journal()->attach(ask);
        if (!attached.empty() && attached.front().known) {
            // The journal supplies the events, but whether the history was cut is asked of the
            // transcripts.
            auto truncated = co_await host.transcripts()->truncated(*id);
            if (!truncated) co_return mivo::fail(reject(IpcError::internal(truncated.error().display())));
            reply.events = std::move(attached.front().events);
            reply.truncated = *truncated == agent_store::agent_transcripts::Truncation::Truncated;
            co_return reply.to_json_text();
        }
    }
    // Reached when there is no record or the journal does not know the run; one read then gives
    // both events and flag.
    auto stored = co_await host.transcripts()->read(*id, after);
    if (!stored) co_return mivo::fail(reject(IpcError::internal(stored.error().display())));
    reply.events = std::move(stored->events);
    reply.truncated = stored->truncated;
    co_return reply.to_json_text();
}

awaitable<Reply> get(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto text, args.text("id"));
    const auto id = Uuid::parse_any(text);
    if (!id) co_return mivo::fail(reject(IpcError::not_found(kNoSuchAgent)));
    auto record = app.host->bg_agents()->get(*id);
    if (!record) co_return mivo::fail(reject(IpcError::not_found(kNoSuchAgent)));
    auto json = agent_core::bg_agent::to_json_text(*record);
    if (!json) co_return mivo::fail(reject(IpcError::internal(json.error())));
    co_return std::move(*json);
}

awaitable<Reply> list(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto root, args.optional_text("projectRoot"));
    std::optional<std::filesystem::path> folder;
    if (root) folder = std::filesystem::path(*root);
    std::string out = "[";
    for (const auto& record : app.host->bg_agents()->list(folder)) {
        auto json = agent_core::bg_agent::to_json_text(record);
        // One record that cannot be written fails the whole list, so a caller does not get a
        // partial one.
        if (!json) co_return mivo::fail(reject(IpcError::internal(json.error())));
        // Size above 1 means something follows the opening bracket: no records give [], two give
        // [a,b].
        if (out.size() > 1) out += ',';
        out += *json;
    }
    out += ']';
    co_return out;
}

}  // namespace

void add_bg_agent_commands(Dispatcher& d) {
    d.add("bg_agent_set_max_parallel", set_max_parallel);
    d.add("bg_agent_stop", stop);
    d.add("bg_agent_events", events);
    d.add("bg_agent_get", get);
    d.add("bg_agent_list", list);
}

}  // namespace desktop
