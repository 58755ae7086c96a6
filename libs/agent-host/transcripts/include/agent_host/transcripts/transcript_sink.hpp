#pragma once
// The transcripts of background agents: every event of a background run, as the run journal
// stamped it, copied into the table agent_transcripts under the run's agent, so the history
// can be shown after the journal has let the run go.
//
// `push` is synchronous and never waits for the database: events are cut to size, big
// inline images replaced by a stub, deltas merged and a run's total capped, all in memory
// under one lock. A flusher task (`run_flusher`) writes them in batches, one transaction per
// run, every 500 ms or at once after 200 pushes for one run; the first batch of each run
// also prunes the table to the newest 100 agents. Whatever is cut or dropped leaves the
// agent's marker row (seq 0), so readers know the history is incomplete. A failed batch goes
// back to the front of its run's buffer and is retried by the next flush. Flushes and
// deletes take one async lock, so they run one at a time and keep each run's batch order.
//
// Shared (std::shared_ptr) by the host, the flusher task and the command bodies.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_host/journal/run_journal.hpp"
#include "agent_store/actor.hpp"
#include "agent_store/tables.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/runtime/async_mutex.hpp"
#include "platform/runtime/channel.hpp"

namespace agent_host::transcripts {

using Uuid = platform::crypto::Uuid;
using Json = nlohmann::json;

struct TranscriptLimits {
    std::uint64_t max_run_bytes = 16777216;   // event text one run keeps in total
    std::uint64_t max_event_bytes = 262144;   // one kept event, also the most merging grows it to
    std::uint64_t max_image_bytes = 1048576;  // the longest "image_data_url" kept
    std::uint64_t keep_agents = 100;          // agents that keep a transcript after a prune
};

// Timing and counts; tests shorten them.
struct TranscriptSettings {
    std::chrono::milliseconds flush_interval{500};
    std::uint64_t wake_after_pushes = 200;
    std::int64_t read_limit = 200000;
};

struct TranscriptRead {
    std::vector<Json> events;
    bool truncated = false;
};

// Replaces every "image_data_url" string longer than `limit` bytes with "" and adds
// "image_omitted": true beside it. Answers whether anything was replaced.
bool stub_images(Json& value, std::uint64_t limit);
// Shared with the run journal, which cuts events the same way.
using journal::shrink_event;

class TranscriptSink : public std::enable_shared_from_this<TranscriptSink> {
public:
    static std::shared_ptr<TranscriptSink> with_limits(agent_store::StoreActorHandle store, TranscriptLimits limits,
                                                       TranscriptSettings settings = {});

    // Which agent a run belongs to (replacing an earlier one).
    void map_run(const Uuid& run_id, const Uuid& agent_id);
    // Keeps one stamped event of a run, cut to the limits. The caller's event is not changed.
    void push(const Uuid& run_id, const Json& event);
    // The run has ended; its buffer goes once everything in it is written.
    void end(const Uuid& run_id);

    // Never returns: waits for a wake-up or the interval, then flushes.
    boost::asio::awaitable<void> run_flusher();
    // Writes every mapped run's pending events and markers, prunes after each run's first
    // batch, and forgets finished runs. Failures go to standard error only.
    boost::asio::awaitable<void> flush();
    // Flushes, then answers the agent's events after `after_seq` (at most read_limit).
    agent_store::Task<TranscriptRead> read(const Uuid& agent_id, std::uint64_t after_seq);
    agent_store::Task<agent_store::agent_transcripts::Truncation> truncated(const Uuid& agent_id);
    // Drops the agent's buffered events and refuses later ones, then runs `statements` and
    // the deletion of the agent's rows in one transaction. The error is the store's text.
    boost::asio::awaitable<mivo::Result<void, std::string>> delete_agent(const Uuid& agent_id,
                                                                         std::vector<agent_store::SqlStatement> statements);

    // Whether a wake-up is waiting for the flusher (and takes it).
    bool take_wake_for_test();

private:
    struct Pending {
        Json value;
        std::uint64_t size = 0;
    };
    struct RunBuf {
        std::vector<Pending> pending;
        std::uint64_t pushes_since_flush = 0;
        std::uint64_t kept_bytes = 0;
        bool incomplete = false;
        bool marker_pending = false;
        bool ended = false;
        bool flushed_once = false;
    };
    struct Job {
        Uuid run_id;
        Uuid agent_id;
        std::vector<Pending> pending;
        bool marker = false;
        bool first = false;
    };

    TranscriptSink(agent_store::StoreActorHandle store, TranscriptLimits limits, TranscriptSettings settings);
    void mark_incomplete(RunBuf& buf);
    boost::asio::awaitable<void> write_job(Job job);

    agent_store::StoreActorHandle store_;
    const TranscriptLimits limits_;
    const TranscriptSettings settings_;

    std::mutex mutex_;  // guards the three below
    std::map<Uuid, Uuid> runs_;
    std::map<Uuid, RunBuf> bufs_;
    std::set<Uuid> deleted_;

    platform::runtime::Channel<int> wake_{1};  // a signal given while nobody waits is kept once
    platform::runtime::AsyncMutex flush_lock_;
};

}  // namespace agent_host::transcripts
