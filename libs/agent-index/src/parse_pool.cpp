#include "agent_index/parse_pool.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "agent_index/extract.hpp"

namespace agent_index {

struct ParsePool::Batch {
    std::size_t count = 0;
    const Job* job = nullptr;
    std::size_t next = 0;     // guarded by the pool's mutex: the next job to hand out
    std::size_t running = 0;  // guarded by the pool's mutex: its jobs being run now
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t done = 0;  // guarded by mutex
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
    {
        std::lock_guard lock(mutex_);
        batches_.push_back(batch);
    }
    wake_.notify_all();
    std::unique_lock lock(batch->mutex);
    batch->finished.wait(lock, [&] { return batch->done == batch->count; });
    if (batch->error)
        std::rethrow_exception(batch->error);
    return true;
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
            index = batch->next++;
            ++batch->running;
            if (batch->next == batch->count)
                batches_.erase(chosen);  // every job handed out
        }
        std::exception_ptr error;
        try {
            (*batch->job)(index, parser.get());
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            --batch->running;
        }
        std::lock_guard lock(batch->mutex);
        ++batch->done;
        if (error && !batch->error)
            batch->error = error;
        if (batch->done == batch->count)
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
