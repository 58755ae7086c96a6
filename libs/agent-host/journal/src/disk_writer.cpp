/*
 * Writes run journals to disk from one coroutine, which takes operations off the journal's queue
 * one at a time and applies them in order. Files holds the open journals by run id and needs no
 * lock, as only that coroutine touches it. Lines gather in a buffer per file and reach the disk
 * when the buffer fills, on a regular tick, when a run finishes, on request, or when the queue
 * closes. A run without an open file has its lines dropped, so disk trouble never reaches the code
 * that records events.
 */
#include "disk_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/json/json.hpp"
#include "platform/runtime/race.hpp"

namespace agent_host::journal {
namespace {

using Clock = std::chrono::steady_clock;

// A write may take only part of the data, so the rest is tried again until none is left.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;  // errors are ignored: the run stays in memory
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One open journal file behind a write buffer of a fixed size.
class BufferedFile {
public:
    BufferedFile(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) { buffer_.reserve(capacity); }
    // Closes without flushing, so whoever wants the buffered lines must flush first. Restarting or
    // removing a run counts on this: old lines must not turn up in a file that was just truncated.
    ~BufferedFile() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;

    void write(std::string_view data) {
        // Flushing first keeps the lines in order, also when the next step bypasses the buffer.
        // With a capacity of 8192 and 8000 bytes held, a 300-byte line causes a flush and is then
        // buffered; a 9000-byte line is written directly after the flush.
        if (buffer_.size() + data.size() > capacity_)
            flush();
        if (data.size() >= capacity_)
            write_all(fd_, data);
        else
            buffer_.append(data);
    }
    void flush() {
        write_all(fd_, buffer_);
        buffer_.clear();
    }

private:
    int fd_;
    std::size_t capacity_;
    std::string buffer_;
};

// The header of the journal file at `path`, if its first line reads as one.
std::optional<Header> read_header(const std::filesystem::path& path) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    // The first line is a short object of two ids: a few hundred bytes hold it.
    std::string head(512, '\0');
    std::size_t got = 0;
    while (got < head.size()) {
        ssize_t n = ::read(fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    head.resize(got);
    // Without a newline the line may be cut short, so it does not count as a header, and
    // remove_conversation passes over the file.
    const std::size_t end = head.find('\n');
    if (end == std::string::npos)
        return std::nullopt;
    return parse_header(std::string_view(head).substr(0, end));
}

// A run is in `open` from a successful Open until its Finish or removal; later lines for it find
// no entry and are dropped.
struct Files {
    std::filesystem::path folder;
    std::size_t buffer_bytes;
    std::map<Uuid, std::unique_ptr<BufferedFile>> open;

    void flush_all() {
        for (auto& [id, file] : open)
            file->flush();
    }

    void handle(DiskOp& disk_op) {
        if (auto* o = std::get_if<op::Open>(&disk_op)) {
            std::string path = (folder / (o->run_id.to_string() + ".ndjson")).string();
            // O_TRUNC is what drops a restarted run's earlier lines. The mode given here applies
            // only to a newly created file and is narrowed by the umask, so the fchmod below sets
            // it for a file that already existed.
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) {
                // Also drops a file still open from before a restart; otherwise the new run's
                // lines would go on into the old one.
                open.erase(o->run_id);
                return;
            }
            ::fchmod(fd, 0600);
            auto file = std::make_unique<BufferedFile>(fd, buffer_bytes);
            file->write("{\"conversation_id\":\"" + o->conversation_id.to_string() + "\",\"run_id\":\"" +
                        o->run_id.to_string() + "\"}");
            file->write("\n");
            // A file already open for this run is closed without writing its buffer.
            open[o->run_id] = std::move(file);
        } else if (auto* a = std::get_if<op::Append>(&disk_op)) {
            auto it = open.find(a->run_id);
            if (it == open.end())
                return;
            it->second->write(a->line);
            it->second->write("\n");
        } else if (auto* f = std::get_if<op::Finish>(&disk_op)) {
            auto it = open.find(f->run_id);
            if (it == open.end())
                return;
            it->second->write("{\"finished\":true}");
            it->second->write("\n");
            // Needed before the erase, whose destructor would discard the finished line.
            it->second->flush();
            open.erase(it);
        } else if (auto* r = std::get_if<op::Remove>(&disk_op)) {
            open.erase(r->run_id);
            std::error_code ignored;
            std::filesystem::remove(folder / (r->run_id.to_string() + ".ndjson"), ignored);
        } else if (auto* fl = std::get_if<op::Flush>(&disk_op)) {
            // The queue keeps its order, so everything queued before this request is written
            // before the waiter hears of it.
            flush_all();
            fl->done.send(std::monostate{}).ignore();
        } else if (auto* rc = std::get_if<op::RemoveConversation>(&disk_op)) {
            remove_conversation(*rc);
        }
    }

    void remove(const Uuid& run_id) {
        open.erase(run_id);
        std::error_code ignored;
        std::filesystem::remove(folder / (run_id.to_string() + ".ndjson"), ignored);
    }

    // Example: `runs` is {A}, the folder also holds B of this conversation and C of another, and
    // `named` is {C, D}. A and B are deleted, C is left alone, and the answer is A, B and D. The
    // sets also remove duplicates.
    void remove_conversation(op::RemoveConversation& rc) {
        std::set<Uuid> ours(rc.runs.begin(), rc.runs.end());
        std::set<Uuid> others;
        for (const Uuid& run : rc.runs)
            remove(run);
        std::error_code ec;
        // If the folder cannot be read, the scan is skipped and the answer rests on `runs` and
        // `named` alone.
        std::filesystem::directory_iterator it(folder, ec);
        for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (it->path().extension() != ".ndjson")
                continue;
            auto header = read_header(it->path());
            if (!header)
                continue;
            if (header->conversation_id != rc.conversation_id) {
                // Remembered so that a run the caller named by mistake is not reported as this
                // conversation's.
                others.insert(header->run_id);
                continue;
            }
            ours.insert(header->run_id);
            remove(header->run_id);
        }
        for (const Uuid& run : rc.named)
            if (!others.contains(run))
                ours.insert(run);
        rc.done.send(std::vector<Uuid>(ours.begin(), ours.end())).ignore();
    }
};

// Parameters are taken by value because the coroutine outlives the call that starts it. Holding
// the Writer keeps the queue alive after the journal itself is gone.
boost::asio::awaitable<void> disk_writer(std::filesystem::path folder, std::shared_ptr<RunJournal::Writer> writer,
                                         std::chrono::milliseconds flush_interval, std::size_t buffer_bytes,
                                         std::shared_ptr<const void> running) {
    Files files{std::move(folder), buffer_bytes, {}};
    Clock::time_point next_tick = Clock::now() + flush_interval;
    for (;;) {
        // Take everything already queued without a timer; wait with one only when idle.
        auto ready = writer->queue.try_receive();
        if (!ready.has_value()) {
            // Closing alone does not end the loop: the receive must also report Closed, which
            // means nothing is left to take.
            if (writer->queue.is_closed() && ready.error().kind == platform::runtime::ErrorKind::Closed)
                break;
            // The outer result tells whether the deadline passed, the inner one whether an
            // operation arrived. A timeout just falls through to the flush below.
            auto waited = co_await platform::runtime::with_deadline(writer->queue.receive(), next_tick);
            if (waited.has_value() && waited->has_value()) {
                files.handle(**waited);
            } else if (waited.has_value()) {
                waited->ignore();
                break;  // closed and drained
            } else {
                waited.ignore();
            }
        } else {
            files.handle(*ready);
        }
        // Checked after every operation as well, so a queue that is never empty cannot hold back
        // the flush. The next tick counts from now, so a slow flush is not followed by a burst of
        // others.
        if (Clock::now() >= next_tick) {
            files.flush_all();
            next_tick = Clock::now() + flush_interval;
        }
    }
    // The queue is closed: what was accepted reaches the files before they close.
    files.flush_all();
    // Files close before the two signals that follow, so whoever waits for the writer's end finds
    // them complete.
    files.open.clear();
    running.reset();
    writer->ended.set(true);
}

}  // namespace

void start_disk_writer(boost::asio::any_io_executor executor, std::filesystem::path folder,
                       std::shared_ptr<RunJournal::Writer> writer, std::chrono::milliseconds flush_interval,
                       std::size_t buffer_bytes) {
    // The number means nothing; only the lifetime of the shared pointer matters, which ends with
    // the coroutine. It must be stored in `writer` before the call below moves that pointer away.
    auto running = std::make_shared<int>(0);
    writer->running = running;
    boost::asio::co_spawn(executor,
                          disk_writer(std::move(folder), std::move(writer), flush_interval, buffer_bytes, std::move(running)),
                          boost::asio::detached);
}

// Gives a header only for a JSON object in which both ids are strings that parse; other keys are
// ignored. A line such as {"finished":true} gives nullopt.
std::optional<Header> parse_header(std::string_view line) {
    auto value = platform::json::parse(line);
    if (!value.has_value() || !value->is_object())
        return std::nullopt;
    auto id = [&](const char* key) -> std::optional<Uuid> {
        auto v = value->find(key);
        if (v == value->end() || !v->is_string())
            return std::nullopt;
        return Uuid::parse(v->get<std::string>());
    };
    auto conversation = id("conversation_id");
    auto run = id("run_id");
    if (!conversation || !run)
        return std::nullopt;
    return Header{*conversation, *run};
}

}  // namespace agent_host::journal
