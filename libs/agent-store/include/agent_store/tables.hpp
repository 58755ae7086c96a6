#pragma once
// Table helpers for hook_trust, bg_agents, agent_transcripts, flag_cache, install_identity and
// conversation_records. Row readers
// follow the store's rule: exactly the expected number of values of the expected kinds,
// otherwise the row counts as absent (single reads give none, list reads skip it).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent_store/actor.hpp"
#include "agent_store/value.hpp"

namespace agent_store::hooks {

struct HookTrustRow {
    std::string file;
    std::string source;
    std::string fingerprint;
    std::int64_t approved_at = 0;
};

std::optional<HookTrustRow> row_from(std::span<const SqlValue> values);
Task<std::uint64_t> clear_trust(const StoreActorHandle& store, std::string file);
// Inserts the approval or replaces the file's earlier one.
Task<std::uint64_t> approve(const StoreActorHandle& store, HookTrustRow row);

}  // namespace agent_store::hooks

namespace agent_store::bg_agents {

struct BgAgentRow {
    std::string id;
    std::string project_root;
    std::string state;
    std::string record;  // the agent record's JSON
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

std::optional<BgAgentRow> from_values(std::span<const SqlValue> values);

}  // namespace agent_store::bg_agents

namespace agent_store::agent_transcripts {

struct TranscriptRow {
    std::int64_t seq = 0;
    std::string event;
};

// "DELETE FROM agent_transcripts WHERE agent_id = ?1", ready for a transaction.
SqlStatement delete_statement(std::string agent_id);
// Whether the agent's seq-0 truncation marker exists. (An enum rather than a bool: a
// Result<bool> is easy to misread.)
enum class Truncation { Whole, Truncated };
Task<Truncation> is_truncated(const StoreActorHandle& store, std::string agent_id);
// Deletes the transcripts of every agent but the newest `keep_agents` (by their bg_agents
// row's created_at; an agent without a row counts as created at 0, ties by id), in one
// transaction. Answers how many agents lost their transcript.
Task<std::uint64_t> prune_oldest(const StoreActorHandle& store, std::uint64_t keep_agents);
// The (Integer, Text) rows of an event-history query, in order; other rows are skipped.
std::vector<TranscriptRow> rows_from(SqlRows rows);

}  // namespace agent_store::agent_transcripts

namespace agent_store::conversation_records {

struct ConversationRow {
    std::string id;
    std::string record;  // the conversation's JSON, as the window keeps it
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

// Writes the conversation, replacing its earlier record (its created_at stays).
Task<std::uint64_t> save(const StoreActorHandle& store, ConversationRow row);
// Every record, newest first (by created_at, then id).
Task<std::vector<std::string>> records(const StoreActorHandle& store);
// The record of conversation `id`, if one is kept.
Task<std::optional<std::string>> record(const StoreActorHandle& store, std::string id);
Task<std::uint64_t> remove(const StoreActorHandle& store, std::string id);

}  // namespace agent_store::conversation_records

// What the person typed for a conversation and has not sent, one row of `settings` per
// conversation ("conversation-draft:<id>"), so that it is encrypted with the rest.
namespace agent_store::conversation_drafts {

struct Draft {
    std::string id;
    std::string text;
};

// Keeps `text` as the draft of conversation `id`; an empty text removes it.
Task<std::uint64_t> save(const StoreActorHandle& store, std::string id, std::string text);
// Every draft, by conversation id.
Task<std::vector<Draft>> all(const StoreActorHandle& store);

}  // namespace agent_store::conversation_drafts

namespace agent_store::flag_cache {

struct CachedFlag {
    std::string key;
    bool enabled = false;
    bool killed = false;
    friend bool operator==(const CachedFlag&, const CachedFlag&) = default;
};

struct CachedFlags {
    std::vector<CachedFlag> flags;  // ascending key order
    std::string version;            // of the last row read; empty with none
    std::int64_t fetched_at = 0;
};

Task<CachedFlags> load(const StoreActorHandle& store);

// This installation's identifier (a random UUID, lower-case hyphenated): made and stored by the
// first call on a database, the same text ever after. Fails with "install id missing" when the
// row cannot be read back as text.
Task<std::string> install_id(const StoreActorHandle& store);

}  // namespace agent_store::flag_cache
