/*
 * Events of background runs collect in one memory buffer per run and reach the store in batches.
 * `push` trims an event, then joins, queues or drops it; `flush` moves the buffers into jobs, and
 * `write_job` stores each job in one transaction or puts it back. `mutex_` guards the maps for
 * short steps and is not held across a `co_await`, while `flush_lock_` is held for a whole flush
 * or delete. A buffer is written only after `map_run` has named its agent.
 */
#include "agent_host/transcripts/transcript_sink.hpp"

#include <limits>

#include "agent_host/journal/run_journal.hpp"
#include "mivo/diag.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/race.hpp"

namespace agent_host::transcripts {
namespace {

std::uint64_t text_size(const Json& value) { return platform::json::dump(value).size(); }

// The two types that end a run. `push` keeps such an event even past the run's byte cap, so a
// capped transcript still shows how the run finished.
bool is_terminal(const Json& event) {
    if (!event.is_object())
        return false;
    auto type = event.find("type");
    return type != event.end() && type->is_string() && (*type == "run_error" || *type == "run_complete");
}

// The row's seq: the event's "seq" as a signed 64-bit integer, else 0.
std::int64_t row_seq(const Json& event) {
    if (!event.is_object())
        return 0;
    auto seq = event.find("seq");
    if (seq == event.end())
        return 0;
    // Unsigned is tested first because is_number_integer is also true for unsigned values. A seq
    // of 2^63 does not fit a signed integer and becomes 0; 7 stays 7.
    if (seq->is_number_unsigned()) {
        std::uint64_t v = seq->get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(v);
    }
    if (seq->is_number_integer())
        return seq->get<std::int64_t>();
    return 0;
}

// Bytes that joining this event would add to the one before it: the length of the payload's
// "text", or else its "delta". A payload {"text":"abc"} gives 3; an event with neither string
// gives 0.
std::uint64_t delta_size(const Json& event) {
    if (!event.is_object())
        return 0;
    auto payload = event.find("payload");
    if (payload == event.end() || !payload->is_object())
        return 0;
    for (const char* key : {"text", "delta"}) {
        auto it = payload->find(key);
        if (it != payload->end() && it->is_string())
            return it->get_ref<const std::string&>().size();
    }
    return 0;
}

}  // namespace

bool stub_images(Json& value, std::uint64_t limit) {
    bool stubbed = false;
    if (value.is_array()) {
        // The recursive call stands left of ||, so elements after the first replaced image are
        // still visited.
        for (Json& element : value)
            stubbed = stub_images(element, limit) || stubbed;
    } else if (value.is_object()) {
        auto url = value.find("image_data_url");
        if (url != value.end() && url->is_string() && url->get_ref<const std::string&>().size() > limit) {
            *url = "";
            value["image_omitted"] = true;
            stubbed = true;
        }
        for (auto& [key, child] : value.items())
            stubbed = stub_images(child, limit) || stubbed;
    }
    return stubbed;
}

TranscriptSink::TranscriptSink(agent_store::StoreActorHandle store, TranscriptLimits limits, TranscriptSettings settings)
    : store_(std::move(store)), limits_(limits), settings_(settings) {}

std::shared_ptr<TranscriptSink> TranscriptSink::with_limits(agent_store::StoreActorHandle store, TranscriptLimits limits,
                                                            TranscriptSettings settings) {
    return std::shared_ptr<TranscriptSink>(new TranscriptSink(std::move(store), limits, settings));
}

void TranscriptSink::map_run(const Uuid& run_id, const Uuid& agent_id) {
    std::lock_guard lock(mutex_);
    runs_.insert_or_assign(run_id, agent_id);
}

// The caller must hold mutex_. The marker is requested only at the first loss in a buffer; after a
// failed write `write_job` sets marker_pending itself, since `incomplete` would block a second
// request here.
void TranscriptSink::mark_incomplete(RunBuf& buf) {
    if (!buf.incomplete) {
        buf.incomplete = true;
        buf.marker_pending = true;
    }
}

void TranscriptSink::push(const Uuid& run_id, const Json& original) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // An unmapped run passes this check: its events are buffered until `map_run` names the
        // agent.
        if (auto agent = runs_.find(run_id); agent != runs_.end() && deleted_.count(agent->second))
            return;
        RunBuf& buf = bufs_[run_id];
        Json event = original;
        // Counted before merging and before the cap, so a stream of deltas that ends up as one row
        // still wakes the flusher.
        ++buf.pushes_since_flush;
        const bool terminal = is_terminal(event);
        const bool stubbed = stub_images(event, limits_.max_image_bytes);
        std::uint64_t size = text_size(event);
        if (size > limits_.max_event_bytes) {
            shrink_event(event, limits_.max_event_bytes);
            size = text_size(event);
            mark_incomplete(buf);
        } else if (stubbed) {
            mark_incomplete(buf);
        }

        bool merged = false;
        if (!buf.pending.empty()) {
            const std::uint64_t grow = delta_size(event);
            Pending& last = buf.pending.back();
            // The size test comes first because join_into changes the last event in place. With a
            // limit of 120, a 111-byte event cannot take 10 more bytes, so the new one gets its
            // own entry.
            if (last.size + grow <= limits_.max_event_bytes && journal::join_into(last.value, event)) {
                last.size += grow;
                buf.kept_bytes += grow;
                merged = true;
            }
        }
        if (!merged) {
            const std::uint64_t total = buf.kept_bytes + size;
            // A flush does not lower kept_bytes, so the cap covers the whole run and not one
            // batch. With a cap of 400 and 372 bytes kept, a 75-byte event would make 447 and is
            // dropped, unless it ends the run.
            if (total <= limits_.max_run_bytes || terminal) {
                buf.kept_bytes = total;
                buf.pending.push_back(Pending{std::move(event), size});
            } else {
                mark_incomplete(buf);
            }
        }
        wake = buf.pushes_since_flush >= settings_.wake_after_pushes;
    }
    if (wake)
        wake_.try_send(1).ignore();  // full: a wake-up is already waiting
}

void TranscriptSink::end(const Uuid& run_id) {
    {
        std::lock_guard lock(mutex_);
        bufs_[run_id].ended = true;
    }
    wake_.try_send(1).ignore();
}

bool TranscriptSink::take_wake_for_test() { return wake_.try_receive().has_value(); }

boost::asio::awaitable<void> TranscriptSink::run_flusher() {
    for (;;) {
        auto woken = co_await platform::runtime::with_timeout(wake_.receive(), settings_.flush_interval);
        if (woken.has_value())
            woken->ignore();
        else
            woken.ignore();
        co_await flush();
    }
}

boost::asio::awaitable<void> TranscriptSink::write_job(Job job) {
    const std::string agent = job.agent_id.to_string();
    std::vector<agent_store::SqlStatement> statements;
    statements.reserve(job.pending.size() + 1);
    // The events are serialized into new strings and stay in the job, so a failed transaction can
    // hand them back.
    for (const Pending& pending : job.pending) {
        std::string text = platform::json::dump(pending.value);
        const std::int64_t bytes = static_cast<std::int64_t>(text.size());
        statements.push_back(agent_store::SqlStatement{
            "INSERT OR IGNORE INTO agent_transcripts (agent_id, seq, event, bytes) VALUES (?1, ?2, ?3, ?4)",
            agent_store::sql_values(agent, row_seq(pending.value), std::move(text), bytes)});
    }
    if (job.marker)
        statements.push_back(agent_store::SqlStatement{
            "INSERT OR IGNORE INTO agent_transcripts (agent_id, seq, event, bytes) VALUES (?1, ?2, '{\"truncated\":true}', 0)",
            agent_store::sql_values(agent, 0)});

    auto written = co_await store_.transaction(std::move(statements));
    if (written.has_value()) {
        if (job.first) {
            auto pruned = co_await agent_store::agent_transcripts::prune_oldest(store_, limits_.keep_agents);
            if (!pruned.has_value())
                mivo::diag("transcripts", "could not prune agent transcripts: {}", pruned.error().display());
        }
        co_return;
    }
    mivo::diag("transcripts", "could not save an agent transcript batch: {}", written.error().display());
    std::lock_guard lock(mutex_);
    auto buf = bufs_.find(job.run_id);
    if (buf == bufs_.end())
        co_return;  // the agent was deleted meanwhile
    // Back to the front, before whatever was pushed meanwhile.
    std::vector<Pending> pending = std::move(job.pending);
    // If 1 and 2 failed and 3 arrived meanwhile, the buffer becomes 1, 2, 3. kept_bytes stays as
    // it is, since these events were counted when they were pushed.
    for (Pending& later : buf->second.pending)
        pending.push_back(std::move(later));
    buf->second.pending = std::move(pending);
    if (job.marker)
        buf->second.marker_pending = true;
    // A failed first batch counts as not yet written, so its retry prunes as well.
    buf->second.flushed_once = !job.first;
}

boost::asio::awaitable<void> TranscriptSink::flush() {
    auto guard = co_await flush_lock_.lock();
    if (!guard.has_value())
        co_return;
    std::vector<Job> jobs;
    {
        // Held only while the jobs are collected, so `push` can go on filling the buffers during
        // the writes.
        std::lock_guard lock(mutex_);
        for (auto& [run_id, buf] : bufs_) {
            auto agent = runs_.find(run_id);
            if (agent == runs_.end())
                continue;  // waits until the run is mapped
            // Reached by a buffer that `end` created after the deletion, or by a run mapped to the
            // agent only afterwards. The emptied entry is erased below once the run has ended.
            if (deleted_.count(agent->second)) {
                buf.pending.clear();
                buf.marker_pending = false;
                continue;
            }
            if (buf.pending.empty() && !buf.marker_pending)
                continue;
            jobs.push_back(Job{run_id, agent->second, std::move(buf.pending), buf.marker_pending, !buf.flushed_once});
            buf.pending.clear();
            buf.pushes_since_flush = 0;
            buf.marker_pending = false;
            buf.flushed_once = true;
        }
    }
    for (Job& job : jobs)
        co_await write_job(std::move(job));
    {
        std::lock_guard lock(mutex_);
        for (auto it = bufs_.begin(); it != bufs_.end();) {
            const RunBuf& buf = it->second;
            // Checked after the writes, because a failed batch may have come back or new events
            // arrived. An ended run without an agent is kept, as its events can still be written
            // after `map_run`.
            if (buf.ended && buf.pending.empty() && !buf.marker_pending && runs_.count(it->first))
                it = bufs_.erase(it);
            else
                ++it;
        }
    }
}

agent_store::Task<TranscriptRead> TranscriptSink::read(const Uuid& agent_id, std::uint64_t after_seq) {
    co_await flush();
    const std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Without the clamp a value above the signed maximum would turn negative and match every
    // event; clamped, it matches none.
    std::vector<agent_store::SqlValue> params = agent_store::sql_values(
        agent_id.to_string(), static_cast<std::int64_t>(std::min(after_seq, max)), settings_.read_limit);
    MIVO_CO_TRY(agent_store::SqlRows rows,
                co_await store_.query("SELECT seq, event FROM agent_transcripts WHERE agent_id = ?1 AND seq > ?2 AND "
                                      "seq > 0 ORDER BY seq LIMIT ?3",
                                      std::move(params)));
    MIVO_CO_TRY(agent_store::agent_transcripts::Truncation marker,
                co_await agent_store::agent_transcripts::is_truncated(store_, agent_id.to_string()));
    TranscriptRead out;
    out.truncated = marker == agent_store::agent_transcripts::Truncation::Truncated;
    for (agent_store::agent_transcripts::TranscriptRow& row : agent_store::agent_transcripts::rows_from(std::move(rows))) {
        auto parsed = platform::json::parse(row.event);
        if (parsed.has_value())
            out.events.push_back(std::move(*parsed));
    }
    co_return out;
}

agent_store::Task<agent_store::agent_transcripts::Truncation> TranscriptSink::truncated(const Uuid& agent_id) {
    co_await flush();
    co_return co_await agent_store::agent_transcripts::is_truncated(store_, agent_id.to_string());
}

boost::asio::awaitable<mivo::Result<void, std::string>> TranscriptSink::delete_agent(
    const Uuid& agent_id, std::vector<agent_store::SqlStatement> statements) {
    // Waits for a running flush, so no batch taken earlier can write rows after the deletion.
    auto guard = co_await flush_lock_.lock();
    if (!guard.has_value())
        co_return mivo::fail(std::string("cancelled"));
    {
        std::lock_guard lock(mutex_);
        // The buffers and deleted_ change under one lock, so no push slips in between. The entries
        // in runs_ stay: `push` needs them to see that a late event belongs to a deleted agent.
        for (const auto& [run_id, agent] : runs_)
            if (agent == agent_id)
                bufs_.erase(run_id);
        deleted_.insert(agent_id);
    }
    statements.push_back(agent_store::agent_transcripts::delete_statement(agent_id.to_string()));
    auto done = co_await store_.transaction(std::move(statements));
    if (!done.has_value())
        co_return mivo::fail(done.error().display());
    co_return mivo::Result<void, std::string>();
}

}  // namespace agent_host::transcripts
