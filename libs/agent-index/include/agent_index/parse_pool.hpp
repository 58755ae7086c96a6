#pragma once
// The parse threads: one pool for the whole process, shared by every root's updates, so that
// several indexes being built at once do not multiply threads. Its threads run at a lowered
// scheduling priority (parsing is background work next to the interface and the runs), and
// each keeps one parser for its whole life. A thread that comes free takes the next job of
// the caller with the fewest jobs running, so callers for different roots share the threads
// and a slow file never holds up the others.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct TSParser;

namespace agent_index {

struct ParsePoolSettings {
    unsigned width = 0;        // threads; 0: the processors this process may run on (2 if unknown)
    int nice_increment = 10;   // added to each thread's nice value; 0 keeps the caller's priority
};

// The processors this process may run on, or 2 when that cannot be found out.
unsigned available_parallelism();

class ParsePool {
public:
    // Runs job `index` with the running thread's own parser (null when none could be made).
    using Job = std::function<void(std::size_t index, TSParser* parser)>;

    explicit ParsePool(ParsePoolSettings settings = {});
    ~ParsePool();
    ParsePool(const ParsePool&) = delete;
    ParsePool& operator=(const ParsePool&) = delete;

    // The threads that could be started (fewer than asked when the system refused some).
    unsigned width() const { return static_cast<unsigned>(threads_.size()); }

    // Runs jobs 0..count-1 on the pool's threads and returns when all have finished; false,
    // with nothing run, when the pool has no thread. An exception a job throws is rethrown
    // here once every job has finished.
    bool run(std::size_t count, const Job& job);

    // Batches with jobs not yet handed out.
    std::size_t waiting();

    struct Batch;

    // Jobs handed to the threads one by one while the caller goes on finding more; the
    // stream takes its share of the threads as a batch of run() does. wait() returns when
    // every job added has finished (rethrowing the first exception one threw); the
    // destructor waits too.
    class Stream {
    public:
        using Task = std::function<void(TSParser* parser)>;

        explicit Stream(ParsePool& pool);
        ~Stream();
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;

        // False, with the task not run, when the pool has no thread.
        bool add(Task task);
        void wait();

    private:
        ParsePool& pool_;
        std::shared_ptr<Batch> batch_;
        std::size_t added_ = 0;
    };

private:
    void work(int nice_increment);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Batch>> batches_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The process-wide pool with the default settings, started on first use.
ParsePool& parse_pool();

}  // namespace agent_index
