#pragma once
// The journal's writer task: the only user of the journal files.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "agent_host/journal/run_journal.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/watch.hpp"

namespace agent_host::journal {

namespace op {
struct Open {
    Uuid run_id;
    Uuid conversation_id;
};
struct Append {
    Uuid run_id;
    std::string line;  // compact JSON, no line end
};
struct Finish {
    Uuid run_id;
};
// The run's file is closed unwritten and deleted.
struct Remove {
    Uuid run_id;
};
struct Flush {
    platform::runtime::Oneshot<std::monostate>::Sender done;
};
// Every file of the conversation is closed unwritten and deleted: those of `runs` and those
// whose first line names the conversation. `done` gets the run ids of the conversation: `runs`,
// those of the files deleted, and those of `named` that no file claims for another conversation.
struct RemoveConversation {
    Uuid conversation_id;
    std::vector<Uuid> runs;
    std::vector<Uuid> named;
    platform::runtime::Oneshot<std::vector<Uuid>>::Sender done;
};
}  // namespace op
using DiskOp = std::variant<op::Open, op::Append, op::Finish, op::Remove, op::Flush, op::RemoveConversation>;

struct RunJournal::Writer {
    platform::runtime::UnboundedQueue<DiskOp> queue;
    // Becomes true when the writer task has ended, its files flushed and closed.
    platform::runtime::Watch<bool> ended{false};
    // Owned by the writer task alone: expires when the task ends (or is dropped unfinished).
    std::weak_ptr<const void> running;

    // A failed send (the writer has ended) is dropped.
    void send(DiskOp op) { queue.push(std::move(op)).ignore(); }
};

// The conversation and run a journal file's first line names.
struct Header {
    Uuid conversation_id;
    Uuid run_id;
};
// `line` read as a file's first line; none when it names no conversation and run.
std::optional<Header> parse_header(std::string_view line);

// Runs until the queue is closed and drained; then flushes and closes every open file.
void start_disk_writer(boost::asio::any_io_executor executor, std::filesystem::path folder,
                       std::shared_ptr<RunJournal::Writer> writer, std::chrono::milliseconds flush_interval,
                       std::size_t buffer_bytes);

}  // namespace agent_host::journal
