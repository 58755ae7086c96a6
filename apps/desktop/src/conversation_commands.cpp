// The window's conversations, kept in the program's store: one record per conversation, written
// whole when it changed, so a large conversation costs its own save only, and the store's
// encryption covers them as it does the rest. A deleted one takes its runs' files with it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "agent_core/result_budget/result_budget.hpp"
#include "agent_core/run_manager/run_manager.hpp"
#include "agent_host/journal/run_journal.hpp"
#include "agent_store/tables.hpp"
#include "desktop/app_state.hpp"
#include "desktop/commands.hpp"
#include "platform/json/json.hpp"

namespace desktop {
namespace {

using boost::asio::awaitable;
namespace records = agent_store::conversation_records;
namespace drafts = agent_store::conversation_drafts;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The row of conversation `id`'s JSON text: an object whose "id" is that id. Its "createdAt"
// orders the list; the text is kept as it came.
mivo::Result<records::ConversationRow, std::string> row_of(std::string text, const platform::crypto::Uuid& id) {
    auto value = platform::json::parse(text);
    if (!value) return mivo::fail(fmt::format("not JSON: {}", platform::json::message(value.error())));
    if (!value->is_object()) return mivo::fail(std::string("not a conversation: expected an object"));
    const auto named = value->find("id");
    const auto parsed = named != value->end() && named->is_string()
                            ? platform::crypto::Uuid::parse(named->get_ref<const std::string&>())
                            : std::nullopt;
    if (!parsed) return mivo::fail(std::string("not a conversation: its `id` is not a conversation id"));
    if (*parsed != id) return mivo::fail(std::string("its `id` is another conversation's"));
    // Milliseconds since the epoch; anything else orders as 0.
    std::int64_t created = 0;
    if (const auto at = value->find("createdAt"); at != value->end() && at->is_number()) {
        const double ms = at->get<double>();
        if (std::isfinite(ms) && std::fabs(ms) < 9e15) created = static_cast<std::int64_t>(ms);
    }
    return records::ConversationRow{parsed->to_string(), std::move(text), created, now_ms()};
}

Rejection store_failed(std::string_view what, const agent_store::StoreError& error) {
    return reject(IpcError::internal(fmt::format("{}: {}", what, error.message)));
}

awaitable<Reply> conversations_list(AppState& app, const Args&) {
    auto kept = co_await records::records(app.host->store());
    if (!kept) co_return mivo::fail(store_failed("The conversations could not be read", kept.error()));
    // Each record was checked as JSON when it was saved: the reply joins them as they are.
    std::string out = "[";
    for (const auto& record : *kept) {
        if (out.size() > 1) out += ',';
        out += record;
    }
    out += ']';
    co_return out;
}

awaitable<Reply> conversation_save(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto id, args.uuid("id"));
    MIVO_CO_TRY(auto text, args.text("conversation"));
    auto row = row_of(std::move(text), id);
    if (!row) co_return mivo::fail(args.invalid("conversation", row.error()));
    auto saved = co_await records::save(app.host->store(), std::move(*row));
    if (!saved) co_return mivo::fail(store_failed("The conversation could not be saved", saved.error()));
    co_return reply_null();
}

// The run ids a conversation's record names: its tool calls' runs and the run it follows.
std::vector<platform::crypto::Uuid> runs_named_in(const std::string& text) {
    std::vector<platform::crypto::Uuid> runs;
    auto value = platform::json::parse(text);
    if (!value || !value->is_object()) return runs;
    auto add = [&](const nlohmann::json& holder, const char* key) {
        if (!holder.is_object()) return;
        const auto named = holder.find(key);
        if (named == holder.end() || !named->is_string()) return;
        const auto id = platform::crypto::Uuid::parse(named->get_ref<const std::string&>());
        if (id && std::find(runs.begin(), runs.end(), *id) == runs.end()) runs.push_back(*id);
    };
    if (const auto run = value->find("run"); run != value->end()) add(*run, "runId");
    if (const auto entries = value->find("entries"); entries != value->end() && entries->is_array())
        for (const auto& entry : *entries)
            if (entry.is_object())
                if (const auto call = entry.find("call"); call != entry.end()) add(*call, "runId");
    return runs;
}

// The conversation goes with its draft and what the program kept of its runs: their journal
// files (the person's words, the replies, what the tools printed) and the tools' spilled
// outputs. A run still going holds it back: its tools may still write.
awaitable<Reply> conversation_delete(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto id, args.uuid("id"));
    const auto& journal = app.host->journal();
    if (journal->conversation_running(id) || (co_await app.host->run_manager()->active_run(id)))
        co_return mivo::fail(reject(IpcError::internal(
            "The conversation's run is still going: cancel it, then delete the conversation.")));
    auto kept = co_await records::record(app.host->store(), id.to_string());
    if (!kept) co_return mivo::fail(store_failed("The conversation could not be deleted", kept.error()));
    std::vector<platform::crypto::Uuid> named;
    if (*kept) {
        // A record can run to megabytes: it is read off the run time's threads.
        auto read_named = [text = std::move(**kept)] { return runs_named_in(text); };
        named = co_await app.runtime.run_blocking(std::move(read_named));
    }
    auto removed = co_await records::remove(app.host->store(), id.to_string());
    if (!removed) co_return mivo::fail(store_failed("The conversation could not be deleted", removed.error()));
    auto draft = co_await drafts::save(app.host->store(), id.to_string(), std::string());
    if (!draft) co_return mivo::fail(store_failed("The conversation's draft could not be deleted", draft.error()));
    auto runs = co_await journal->forget_conversation(id, std::move(named));
    auto spilled = [runs = std::move(runs)] {
        for (const auto& run : runs) agent_core::result_budget::forget_spilled(run.to_string());
    };
    co_await app.runtime.run_blocking(std::move(spilled));
    co_return reply_null();
}

// {"<conversation id>": "<draft>", ...}
awaitable<Reply> drafts_list(AppState& app, const Args&) {
    auto kept = co_await drafts::all(app.host->store());
    if (!kept) co_return mivo::fail(store_failed("The drafts could not be read", kept.error()));
    nlohmann::json out = nlohmann::json::object();
    for (auto& draft : *kept) out[draft.id] = std::move(draft.text);
    co_return reply_json(out);
}

// An empty text removes the draft.
awaitable<Reply> draft_save(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto id, args.uuid("id"));
    MIVO_CO_TRY(auto text, args.text("text"));
    auto saved = co_await drafts::save(app.host->store(), id.to_string(), std::move(text));
    if (!saved) co_return mivo::fail(store_failed("The draft could not be saved", saved.error()));
    co_return reply_null();
}

}  // namespace

void add_conversation_commands(Dispatcher& d) {
    d.add("conversations_list", conversations_list);
    d.add("conversation_save", conversation_save);
    d.add("conversation_delete", conversation_delete);
    d.add("drafts_list", drafts_list);
    d.add("draft_save", draft_save);
}

}  // namespace desktop
