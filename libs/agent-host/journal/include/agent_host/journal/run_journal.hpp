#pragma once
// The run journal: every run's events, stamped with the run id and a sequence number, kept in
// memory for the newest runs and mirrored to one file per run ("<run id>.ndjson") so that
// runs from before a restart can still be shown, as finished or interrupted.
//
// Shared (std::shared_ptr) by the host's event pump, the run commands, the background-agent
// glue and the process host. Every operation but `flush` is synchronous and takes the
// journal's mutex only for in-memory work; file work happens on one writer task on the run
// time, fed through an unbounded queue, so `record` never waits for the disk. No operation
// reports an error: a file that cannot be created or written leaves the run in memory only.
//
// When the last reference goes, the queue closes; the writer then writes out what is still
// queued and buffered, closes the files and ends. Journal files are 0600 in a 0700 folder.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_types/events.hpp"
#include "mivo/result.hpp"
#include "platform/crypto/uuid.hpp"

namespace agent_host::journal {

using Uuid = platform::crypto::Uuid;
using Json = nlohmann::json;

enum class JournalState { Running, Finished, Interrupted };
// "running", "finished", "interrupted".
const char* state_name(JournalState state);

// Limits; tests shorten them.
struct JournalSettings {
    std::size_t max_journals = 20;         // kept in memory (more only while all are running)
    std::size_t max_events = 200000;       // kept in memory per journal
    std::uint64_t max_file_bytes = 20971520;  // larger files are deleted at start-up
    std::uint64_t max_event_bytes = 1048576;  // one event's line; longer texts are cut when recorded
    std::size_t max_files = 20;            // newest files read back at start-up
    std::chrono::milliseconds flush_interval{500};
    std::size_t buffer_bytes = 8192;  // write buffer per open file
};

struct AttachRequest {
    Uuid run_id;
    std::uint64_t after_seq = 0;
};
// {"runId": UUID, "afterSeq"?: unsigned}; unknown keys ignored. The error names the fault.
mivo::Result<AttachRequest, std::string> parse_attach_request(const Json& value);

struct AttachedRun {
    Uuid run_id;
    bool known = false;
    std::optional<JournalState> state;
    std::optional<Uuid> conversation_id;
    std::vector<Json> events;
    // {"runId","known","state","conversationId","events"} in that order, compact.
    std::string to_json_text() const;
};

// Cuts the longest strings until the compact text fits `max_bytes` (at most 256 cuts), each
// cut marked "...[truncated]", or replaces the payload with {"run_id": ...} when no string is
// long enough to cut.
void shrink_event(Json& event, std::uint64_t max_bytes);

// The value's "seq" when it is an object and "seq" a non-negative integer, else 0.
std::uint64_t seq_of(const Json& value);
// Which payload text field a delta joins on, and the key deltas must share.
std::optional<std::pair<std::string, std::string>> join_key(const Json& value);
// Appends `later`'s delta text to `earlier` when they join; the joined value takes `later`'s seq.
bool join_into(Json& earlier, const Json& later);

class RunJournal {
public:
    // Loads the newest journal files of `folder` (creating it), then starts the writer task on
    // `executor`. Never fails.
    static std::shared_ptr<RunJournal> open(boost::asio::any_io_executor executor, std::filesystem::path folder,
                                            JournalSettings settings = {});
    ~RunJournal();
    RunJournal(const RunJournal&) = delete;
    RunJournal& operator=(const RunJournal&) = delete;

    // Starts (or restarts, dropping its events) a run's journal and file.
    void begin(const Uuid& run_id, const Uuid& conversation_id);
    // Stamps the event (payload "run_id"; top-level "seq" when the run has a journal), keeps
    // it and queues its line; returns the stamped value.
    Json record(const Uuid& run_id, const agent_types::AgentEvent& event);
    Json record_value(const Uuid& run_id, Json value);
    // Marks a running journal finished and writes its finished line.
    void finish(const Uuid& run_id);
    // Drops a run's journal and deletes its file (a run whose record is forgotten).
    void forget(const Uuid& run_id);
    // Whether a journal of the conversation is still running.
    bool conversation_running(const Uuid& conversation_id) const;
    // Drops every journal of the conversation and deletes its files, those memory no longer
    // holds too (a file's first line names its conversation). `named` are run ids the caller
    // holds for the conversation: each counts as the conversation's unless a journal names
    // another conversation for it. Returns the conversation's run ids: those whose journal
    // named it and the named ones no journal claims. Once the writer has ended, files are
    // left and only memory answers.
    boost::asio::awaitable<std::vector<Uuid>> forget_conversation(const Uuid& conversation_id,
                                                                   std::vector<Uuid> named = {});
    bool is_running(const Uuid& run_id) const;
    bool any_running() const;
    std::vector<AttachedRun> attach(const std::vector<AttachRequest>& requests) const;
    // Returns once the writer has flushed every open file (at once if it has ended).
    boost::asio::awaitable<void> flush();
    // Ends the disk writer, whoever still holds the journal: what was accepted reaches the
    // files, later lines are not written (the events stay in memory). Returns once the writer
    // has ended.
    boost::asio::awaitable<void> close();

    // Expires once the disk writer has ended (after close, or once the journal is gone).
    // Whoever ends the run time waits for it first, or the writer's last wait is dropped
    // unfinished.
    std::weak_ptr<const void> writer_lifetime() const;

    // Number of journals in memory.
    std::size_t size_for_test() const;

    struct Writer;

private:
    // A run's kept events, never changed once kept. Full blocks are shared, so attach() takes
    // them by pointer under the lock (the open block's pointers are copied) and reads them
    // outside it.
    class EventLog {
    public:
        using Kept = std::shared_ptr<const Json>;
        using Block = std::vector<Kept>;
        static constexpr std::size_t kBlock = 1024;
        struct Snapshot {
            std::vector<std::shared_ptr<const Block>> full;
            Block open;
        };

        std::size_t size() const { return full_.size() * kBlock + open_.size(); }
        void push(Kept event);
        Snapshot snapshot() const { return Snapshot{full_, open_}; }

    private:
        std::vector<std::shared_ptr<const Block>> full_;
        Block open_;
    };
    struct Journal {
        EventLog events;
        Uuid conversation_id;
        std::uint64_t next_seq = 1;
        JournalState state = JournalState::Running;
    };
    struct UuidHash {
        std::size_t operator()(const Uuid& id) const;
    };

    RunJournal(JournalSettings settings, std::shared_ptr<Writer> writer);
    void forget_old();
    void load(const std::filesystem::path& folder);

    const JournalSettings settings_;
    mutable std::mutex mutex_;
    std::deque<Uuid> order_;
    std::unordered_map<Uuid, Journal, UuidHash> journals_;
    std::shared_ptr<Writer> writer_;
};

}  // namespace agent_host::journal
