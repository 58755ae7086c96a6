#include "agent_index/parse_pool.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <limits>
#include <utility>
#include <system_error>

#include "agent_index/extract.hpp"

namespace agent_index {

struct ParsePool::Batch {
    // Guarded by the pool's mutex:
    std::size_t count = 0;         // jobs of run(): job(0..count-1)
    const Job* job = nullptr;      // null for a stream
    std::deque<Stream::Task> tasks;  // a stream's jobs not yet handed out
    std::size_t next = 0;     // the next job of run() to hand out
    std::size_t running = 0;  // its jobs being run now
    bool queued = false;      // in the pool's list of batches with jobs to hand out

    bool has_jobs() const { return job != nullptr ? next < count : !tasks.empty(); }

    std::mutex mutex;
    std::condition_variable finished;
    std::size_t done = 0;  // guarded by mutex
    std::size_t awaited = std::numeric_limits<std::size_t>::max();  // guarded by mutex: done when reached
    std::exception_ptr error;  // guarded by mutex; the first job's exception
};

unsigned available_parallelism() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0)
            return static_cast<unsigned>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 2 : n;
}

ParsePool::ParsePool(ParsePoolSettings settings) {
    const unsigned width = settings.width == 0 ? available_parallelism() : settings.width;
    threads_.reserve(width);
    for (unsigned i = 0; i < width; ++i) {
        try {
            threads_.emplace_back([this, nice = settings.nice_increment] { work(nice); });
        } catch (const std::system_error&) {
            break;  // the threads already running do the work
        }
    }
}

ParsePool::~ParsePool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
}

bool ParsePool::run(std::size_t count, const Job& job) {
    if (threads_.empty())
        return false;
    if (count == 0)
        return true;
    auto batch = std::make_shared<Batch>();
    batch->count = count;
    batch->job = &job;
    batch->awaited = count;
    {
        std::lock_guard lock(mutex_);
        batch->queued = true;
        batches_.push_back(batch);
    }
    wake_.notify_all();
    std::unique_lock lock(batch->mutex);
    batch->finished.wait(lock, [&] { return batch->done == batch->count; });
    if (batch->error)
        std::rethrow_exception(batch->error);
    return true;
}

ParsePool::Stream::Stream(ParsePool& pool) : pool_(pool), batch_(std::make_shared<Batch>()) {}

ParsePool::Stream::~Stream() {
    try {
        wait();
    } catch (...) {
        // A caller that wants the exception calls wait() itself.
    }
}

bool ParsePool::Stream::add(Task task) {
    if (pool_.threads_.empty())
        return false;
    {
        std::lock_guard lock(pool_.mutex_);
        batch_->tasks.push_back(std::move(task));
        if (!batch_->queued) {
            batch_->queued = true;
            pool_.batches_.push_back(batch_);
        }
    }
    ++added_;
    pool_.wake_.notify_one();
    return true;
}

void ParsePool::Stream::wait() {
    std::unique_lock lock(batch_->mutex);
    batch_->awaited = added_;
    batch_->finished.wait(lock, [&] { return batch_->done == added_; });
    if (batch_->error)
        std::rethrow_exception(std::exchange(batch_->error, nullptr));
}

void ParsePool::work(int nice_increment) {
    // Linux keeps a nice value per thread: this lowers only the pool's threads.
    if (nice_increment != 0) {
        errno = 0;
        const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        if (errno == 0)
            (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), current + nice_increment);
    }
    Parser parser = make_parser();
    for (;;) {
        std::shared_ptr<Batch> batch;
        std::size_t index = 0;
        Stream::Task task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !batches_.empty(); });
            if (batches_.empty())
                return;  // stopping with nothing queued
            // The waiting batch with the fewest jobs running now (the oldest of equals), so
            // that callers share the threads instead of queueing behind each other.
            auto chosen = batches_.begin();
            for (auto it = batches_.begin(); it != batches_.end(); ++it)
                if ((*it)->running < (*chosen)->running)
                    chosen = it;
            batch = *chosen;
            if (batch->job != nullptr) {
                index = batch->next++;
            } else {
                task = std::move(batch->tasks.front());
                batch->tasks.pop_front();
            }
            ++batch->running;
            if (!batch->has_jobs()) {  // every job handed out
                batch->queued = false;
                batches_.erase(chosen);
            }
        }
        std::exception_ptr error;
        try {
            if (batch->job != nullptr)
                (*batch->job)(index, parser.get());
            else
                task(parser.get());
        } catch (...) {
            error = std::current_exception();
        }
        task = nullptr;
        {
            std::lock_guard lock(mutex_);
            --batch->running;
        }
        std::lock_guard lock(batch->mutex);
        ++batch->done;
        if (error && !batch->error)
            batch->error = error;
        if (batch->done == batch->awaited)
            batch->finished.notify_all();
    }
}

std::size_t ParsePool::waiting() {
    std::lock_guard lock(mutex_);
    return batches_.size();
}

ParsePool& parse_pool() {
    static ParsePool pool;
    return pool;
}

}  // namespace agent_index
