/*
 * Keeps background agents in the store and passes on what they do to the page and the desktop.
 * Saving turns a record into one row that holds the whole record as JSON, and loading rebuilds the
 * records from that JSON alone. While an agent works, each event is stamped by the journal first,
 * and the stamped form goes to the transcript and the event sink. Changes of a record tie its run
 * to the agent and are announced. One callback serves both the end of a run and a record that has
 * become final.
 */
#include "agent_host/bg_storage/bg_storage.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace agent_host::bg_storage {

namespace {

// The update part leaves out created_at, so saving the same id again keeps the time of the first
// save: a row saved with 20 and then with 99 stays at 20 and keeps its place in the load order.
constexpr const char* kSave =
    "INSERT INTO bg_agents (id, project_root, state, record, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(id) DO UPDATE SET project_root = ?2, state = ?3, record = ?4, updated_at = ?6";
// The id settles the order of agents with equal created_at, so repeated loads list them the same
// way.
constexpr const char* kLoad = "SELECT {} FROM bg_agents ORDER BY created_at, id";
constexpr const char* kColumns = "id, project_root, state, record, created_at, updated_at";
constexpr const char* kDelete = "DELETE FROM bg_agents WHERE id = ?1";

}  // namespace

// The body is the agent's title made into a sentence, followed by the detail: "  Fix tests " with
// HitLimit gives "Fix tests. It stopped; what it did so far is kept."
std::pair<std::string, std::string> notice_text(BgAlert kind, const BgAgentRecord& record) {
    std::string title, detail;
    switch (kind) {
    case BgAlert::Done: title = "Background agent finished", detail = "It is done."; break;
    case BgAlert::NeedsYou:
        title = "Background agent needs you";
        detail = record.state == agent_core::bg_agent::BgAgentState::AwaitingApproval ? "It is waiting for your approval."
                                                                                       : "It is waiting for your answer.";
        break;
    case BgAlert::HitLimit:
        title = "Background agent hit its limit", detail = "It stopped; what it did so far is kept.";
        break;
    }
    std::string name(platform::text::trim(record.title));
    // A title of nothing but blanks trims to empty. The fallback must come before name.back(),
    // which is undefined on an empty string.
    if (name.empty()) name = "Background agent";
    // A title that ends a sentence of its own ("Say hello.") gets no second full stop.
    const bool ended = name.back() == '.' || name.back() == '!' || name.back() == '?';
    return {std::move(title), fmt::format("{}{} {}", name, ended ? "" : ".", detail)};
}

// Fails only when the record cannot be written as JSON. The other columns repeat parts of that
// JSON so that SQL can select and sort by them.
mivo::Result<agent_store::bg_agents::BgAgentRow, std::string> row_of(const BgAgentRecord& record) {
    MIVO_TRY(auto text, agent_core::bg_agent::to_json_text(record));
    agent_store::bg_agents::BgAgentRow row;
    row.id = record.id.to_string();
    // A path is raw bytes and need not be valid UTF-8, so this column may differ from the real
    // path and suits display or lookup more than opening files.
    row.project_root = platform::text::lossy_utf8(record.project_root.native());
    row.state = std::string(agent_core::bg_agent::state_name(record.state));
    row.record = std::move(text);
    row.created_at = record.created_at;
    row.updated_at = agent_core::bg_agent::now_millis();
    return row;
}

boost::asio::awaitable<mivo::Result<void, std::string>> StoreBgStorage::save(BgAgentRecord record) {
    auto row = row_of(record);
    if (!row) co_return mivo::fail(std::move(row).error());
    // The values are bound by position, so their order must match ?1 to ?6 in kSave.
    std::vector<agent_store::SqlValue> params;
    params.emplace_back(std::move(row->id));
    params.emplace_back(std::move(row->project_root));
    params.emplace_back(std::move(row->state));
    params.emplace_back(std::move(row->record));
    params.emplace_back(row->created_at);
    params.emplace_back(row->updated_at);
    auto done = co_await store_.execute(kSave, std::move(params));
    if (!done) co_return mivo::fail(done.error().display());
    co_return mivo::Result<void, std::string>{};
}

// A failed query is an error, but a single row that cannot be read is left out, so one damaged
// record does not hide the other agents.
boost::asio::awaitable<mivo::Result<std::vector<BgAgentRecord>, std::string>> StoreBgStorage::load_all() {
    auto rows = co_await store_.query(fmt::format(kLoad, kColumns), {});
    if (!rows) co_return mivo::fail(rows.error().display());
    std::vector<BgAgentRecord> out;
    for (const auto& values : *rows) {
        auto row = agent_store::bg_agents::from_values(values);
        if (!row) continue;
        auto record = agent_core::bg_agent::read_record_text(row->record);
        if (record) out.push_back(std::move(*record));
    }
    co_return out;
}

boost::asio::awaitable<mivo::Result<void, std::string>> StoreBgStorage::delete_agent(Uuid id) {
    std::vector<agent_store::SqlStatement> statements;
    std::vector<agent_store::SqlValue> params;
    params.emplace_back(id.to_string());
    // The row's removal is handed to the transcript sink along with the id, so one call covers
    // both the record and its transcript.
    statements.push_back(agent_store::SqlStatement{kDelete, std::move(params)});
    co_return co_await transcripts_->delete_agent(id, std::move(statements));
}

void HostBgHost::run_begin(const Uuid& run_id, const Uuid& conversation_id) { journal_->begin(run_id, conversation_id); }

void HostBgHost::run_event(const Uuid& run_id, const agent_types::AgentEvent& event) {
    // The journal must come first: the transcript and the page both get the form it returns, not
    // the bare event.
    auto stamped = journal_->record(run_id, event);
    transcripts_->push(run_id, stamped);
    if (events_) events_->emit("agent://app", stamped);
}

void HostBgHost::run_end(const Uuid& run_id) {
    journal_->finish(run_id);
    transcripts_->end(run_id);
    if (on_run_finished_) on_run_finished_();
}

void HostBgHost::changed(const BgAgentRecord& record) {
    // The run is tied to its agent before the JSON is made, so the transcript has the link even
    // when the record cannot be converted.
    transcripts_->map_run(record.run_id, record.id);
    auto value = agent_core::bg_agent::to_json_value(record);
    if (!value) {
        std::fputs(fmt::format("failed to emit {}: {}\n", "bg-agent://changed", value.error()).c_str(), stderr);
        return;
    }
    if (events_) events_->emit("bg-agent://changed", *value);
    // The run ends before its agent is settled (the record still says running then): a program
    // hidden for this agent's work asks again once the record is final.
    if (agent_core::bg_agent::is_final(record.state) && on_run_finished_) on_run_finished_();
}

// These strings travel as "kind" in the notice event, so a changed name reaches whoever listens
// for it. The last return covers a value outside the enum.
std::string_view notice_kind(BgAlert kind) {
    switch (kind) {
    case BgAlert::Done: return "finished";
    case BgAlert::NeedsYou: return "needs_you";
    case BgAlert::HitLimit: return "limit_reached";
    }
    return "finished";
}

void HostBgHost::notify(BgAlert kind, const BgAgentRecord& record) {
    auto [title, body] = notice_text(kind, record);
    // The page hears every notice, also when the window is in front and the desktop shows none:
    // an agent that waits for an answer is then found in Background agents.
    if (events_)
        events_->emit("bg-agent://notice", nlohmann::json{{"kind", notice_kind(kind)},
                                                          {"agentId", record.id.to_string()},
                                                          {"title", title},
                                                          {"body", body}});
    // The page and the desktop get the same title and body; either receiver may be absent without
    // affecting the other.
    if (notifier_) notifier_->notify(title, body);
}

}  // namespace agent_host::bg_storage
