/*
 * Gives the background agent record its JSON form, its state names, its clock and the rule for
 * state changes. Reading and writing are described separately: the schema drives reading, while
 * to_json_text writes each key by hand, so a new field must be added to both under the same key.
 * to_json_value is built on the text form, and the enum names serve both directions.
 */
#include "agent_core/bg_agent/record.hpp"

#include <chrono>
#include <limits>

#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace agent_core::bg_agent {

namespace record = agent_types::record;
using S = BgAgentState;

// Three names read as Done, so a record stored as "merged" cannot be told from a "done" one once
// it has been read.
const record::EnumSpec<BgAgentState>& enum_spec(record::Tag<BgAgentState>) {
    static const record::EnumSpec<BgAgentState> spec{
        {"queued", S::Queued},       {"running", S::Running}, {"awaiting_approval", S::AwaitingApproval},
        {"awaiting_input", S::AwaitingInput}, {"limit_reached", S::LimitReached}, {"done", S::Done},
        {"merged", S::Done},         {"discarded", S::Done},  {"failed", S::Failed},
        {"cancelled", S::Cancelled}, {"interrupted", S::Interrupted}};
    return spec;
}

const record::EnumSpec<BgOrigin>& enum_spec(record::Tag<BgOrigin>) {
    static const record::EnumSpec<BgOrigin> spec{{"user", BgOrigin::User}, {"agent", BgOrigin::Agent}};
    return spec;
}

// Uses the same table as the reader, so a state is written under a name that can be read back.
std::string_view state_name(BgAgentState state) { return enum_spec(record::Tag<BgAgentState>{}).name(state); }

// Rests on the order of the enum: AwaitingInput, 3, is the last active state, so LimitReached, 4,
// is already final. A new active state must be placed before it, or it would count as final.
bool is_active(BgAgentState state) { return static_cast<std::uint8_t>(state) <= static_cast<std::uint8_t>(S::AwaitingInput); }

const record::Schema<BgAgentRecord>& record_schema(record::Tag<BgAgentRecord>) {
    using R = BgAgentRecord;
    // The required keys are those a text cannot do without; the others may be left out, as in a
    // text that has no "costEstimated". Built once, on first use.
    static const auto schema = record::Schema<R>("BgAgentRecord", 21)
                                   .required("id", &R::id)
                                   .required("projectRoot", &R::project_root)
                                   .required("conversationId", &R::conversation_id)
                                   .required("runId", &R::run_id)
                                   .required("title", &R::title)
                                   .required("prompt", &R::prompt)
                                   .field("context", &R::context)
                                   .field("model", &R::model)
                                   .required("limits", &R::limits)
                                   .required("state", &R::state)
                                   .field("origin", &R::origin)
                                   .field("kind", &R::kind)
                                   .field("parentRunId", &R::parent_run_id)
                                   .required("createdAt", &R::created_at)
                                   .field("startedAt", &R::started_at)
                                   .field("finishedAt", &R::finished_at)
                                   .field("costUsdMicros", &R::cost_usd_micros)
                                   .field("steps", &R::steps)
                                   .field("lastNote", &R::last_note)
                                   .field("error", &R::error)
                                   .field("limitKind", &R::limit_kind)
                                   .field("costEstimated", &R::cost_estimated);
    return schema;
}

namespace {

// Writes the key even for an absent value, so the set of keys is the same for each record and
// readers can tell null from a missing key.
void text_or_null(platform::json::JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
    w.key(key);
    if (value) w.string(*value); else w.null();
}

void int_or_null(platform::json::JsonWriter& w, std::string_view key, const std::optional<std::int64_t>& value) {
    w.key(key);
    if (value) w.number_i64(*value); else w.null();
}

}  // namespace

mivo::Result<std::string, std::string> to_json_text(const BgAgentRecord& r) {
    // Binding to a std::string needs a platform whose native paths are bytes. Those bytes can be
    // anything, while JSON text must be valid UTF-8, so the path is checked before anything is
    // written.
    const std::string& root = r.project_root.native();
    if (!platform::text::is_valid_utf8(root)) return mivo::fail(std::string("path contains invalid UTF-8 characters"));
    platform::json::JsonWriter w;
    w.begin_object();
    w.key("id").string(r.id.to_string());
    w.key("projectRoot").string(root);
    w.key("conversationId").string(r.conversation_id.to_string());
    w.key("runId").string(r.run_id.to_string());
    w.key("title").string(r.title);
    w.key("prompt").string(r.prompt);
    text_or_null(w, "context", r.context);
    text_or_null(w, "model", r.model);
    w.key("limits");
    agent_types::write_json(w, r.limits);
    w.key("state").string(state_name(r.state));
    w.key("origin").string(enum_spec(record::Tag<BgOrigin>{}).name(r.origin));
    text_or_null(w, "kind", r.kind);
    w.key("parentRunId");
    // Written out here because the id must first be turned into text, which text_or_null does not
    // do.
    if (r.parent_run_id) w.string(r.parent_run_id->to_string()); else w.null();
    w.key("createdAt").number_i64(r.created_at);
    int_or_null(w, "startedAt", r.started_at);
    int_or_null(w, "finishedAt", r.finished_at);
    w.key("costUsdMicros").number_u64(r.cost_usd_micros);
    w.key("steps").number_u64(r.steps);
    text_or_null(w, "lastNote", r.last_note);
    text_or_null(w, "error", r.error);
    text_or_null(w, "limitKind", r.limit_kind);
    w.key("costEstimated").boolean(r.cost_estimated);
    w.end_object();
    return w.take();
}

// Parses the text form instead of building the value separately, so the two cannot drift apart. It
// fails with the path error of to_json_text, or with the parser's message.
mivo::Result<nlohmann::json, std::string> to_json_value(const BgAgentRecord& record) {
    MIVO_TRY(auto text, to_json_text(record));
    auto value = platform::json::parse(text);
    if (!value) return mivo::fail(platform::json::message(value.error()));
    return std::move(*value);
}

mivo::Result<BgAgentRecord, record::ReadError> read_record_text(std::string_view text) {
    return record::read_json_text<BgAgentRecord>(text);
}

std::int64_t now_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which is reported as 0.
    if (since.count() < 0) return 0;
    // The cast drops the fraction: 1999 microseconds become 1 millisecond.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(ms);
}

// The caller has already written the new state into the record; this either accepts it or puts the
// old one back. From Running to AwaitingInput it answers true; from Done to Running it restores
// Done and answers false; from Queued to Done it is refused as well, since an agent has to run
// first.
bool enforce_transition(BgAgentState before, BgAgentRecord& changed) {
    const BgAgentState after = changed.state;
    // An unchanged state is not a move, so edits of cost or steps alone do not trigger what
    // follows a state change.
    if (after == before) return false;
    bool allowed = false;
    if (is_final(before)) {
        allowed = false;
    } else if (before == S::Queued) {
        allowed = after == S::Running || after == S::Failed || after == S::Cancelled || after == S::Interrupted;
    } else {
        // A running or waiting agent may go to another active state or to a final one, which lets
        // an approval send it back to Running.
        allowed = after != S::Queued;
    }
    if (!allowed) changed.state = before;
    return allowed;
}

}  // namespace agent_core::bg_agent
