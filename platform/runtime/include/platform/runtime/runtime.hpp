#pragma once
// Runtime: the program's asynchronous run time. One io_context run by N threads, plus a
// blocking pool for work that would block a run-time thread (file search, git, ...).
// Tasks that own mutable state should run on a strand (make_strand(), or Runtime::spawn,
// which gives each task its own); other threads post to it.
//
// shutdown() (also run by the destructor) first stops the blocking pool and waits for the jobs
// already running there (the context still runs meanwhile, so a job waiting for a run-time
// task can finish), then lets go of the idle guard, stops the context and joins every thread;
// queued jobs that never started are dropped. Call it from outside the run time (e.g. the main
// thread at exit), never from one of its threads. block_on() runs one task to completion for
// such a caller; it fails with RuntimeShutDown once the context is stopping.
//
// spawn(executor, task, name) starts a detached task; one that throws or returns a failed
// Result is reported as one line on stderr, except when it merely ended by cancellation
// (operation_aborted, or an error for which is_cancelled_error(e) is true). The task may be
// given as a callable making the coroutine (a lambda), which is kept alive while it runs: a
// lambda's captures live in the lambda object, not in the coroutine. Prefer a TaskGroup where
// someone must wait for the task to end.
//
// Lifetimes: as with Asio's own I/O objects, a primitive on which tasks still wait must not
// outlive the run time (io_context) those tasks run on.
//
// run_blocking(pool, f): co_await it to run f() on the pool and resume on the awaiting
// coroutine's own executor (strand) with f's value; an exception thrown by f is rethrown there.
// It cannot be cancelled once started: give f its own CancellationToken to poll.

#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "mivo/diag.hpp"
#include "mivo/result.hpp"
#include "platform/runtime/error.hpp"

namespace platform::runtime {

// What block_on() throws once shutdown() has stopped (or is stopping) the context.
struct RuntimeShutDown : std::runtime_error {
    RuntimeShutDown() : std::runtime_error("the run time has shut down") {}
};

struct RuntimeSettings {
    std::size_t threads = 0;           // 0: one per CPU, at least 2
    std::size_t blocking_threads = 4;
};

namespace detail {

// A failed Result's error as text, through whichever display function its type has (member
// message() or display(); message(e), to_string(e) or describe(e) found by lookup; fmt), else a
// placeholder.
template <class E>
std::string describe_error(const E& e) {
    if constexpr (requires { { e.message() } -> std::convertible_to<std::string>; }) {
        return std::string(e.message());
    } else if constexpr (requires { { e.display() } -> std::convertible_to<std::string>; }) {
        return std::string(e.display());
    } else if constexpr (requires { { message(e) } -> std::convertible_to<std::string>; }) {
        return std::string(message(e));
    } else if constexpr (requires { { to_string(e) } -> std::convertible_to<std::string>; }) {
        return std::string(to_string(e));
    } else if constexpr (requires { { describe(e) } -> std::convertible_to<std::string>; }) {
        return std::string(describe(e));
    } else if constexpr (fmt::is_formattable<E>::value) {
        return fmt::format("{}", e);
    } else {
        return "error";
    }
}

void report_exception(const std::string& name, std::exception_ptr error) noexcept;
void report_failure(const std::string& name, const std::string& what) noexcept;

// A task that ended because it was cancelled has not failed. An error type says so through an
// `is_cancelled_error(e)` found by lookup (the run time's own Error has one).
template <class E>
bool ended_by_cancel(const E& e) {
    if constexpr (requires { { is_cancelled_error(e) } -> std::convertible_to<bool>; }) {
        return is_cancelled_error(e);
    } else {
        return false;
    }
}

template <class T, class E>
boost::asio::awaitable<void> report_result(boost::asio::awaitable<mivo::Result<T, E>> task, std::string name) {
    auto r = co_await std::move(task);
    if (!r.has_value() && !ended_by_cancel(r.error())) report_failure(name, describe_error(r.error()));
}

// co_spawn hands a throwing task's handler a default-made value; inside an optional no
// unchecked Result is made.
template <class T>
boost::asio::awaitable<std::optional<T>> held(boost::asio::awaitable<T> task) {
    co_return std::optional<T>(co_await std::move(task));
}

// Runs the coroutine that `f` makes while keeping `f` itself alive: a lambda's captures live in
// the lambda object, which would otherwise be gone once the spawning statement ends.
template <class F>
std::invoke_result_t<F&> call_kept(F f) {
    if constexpr (std::is_void_v<typename std::invoke_result_t<F&>::value_type>) {
        co_await f();
    } else {
        co_return co_await f();
    }
}

// One block_on caller's wait: finished by its task, or by shutdown() with RuntimeShutDown.
struct BlockOnWaitBase {
    void finish(std::exception_ptr e) {
        std::lock_guard lock(mutex);
        if (done) return;
        error = std::move(e);
        done = true;
        ended.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        ended.wait(lock, [this] { return done; });
    }

    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::exception_ptr error;
};

template <class T>
struct BlockOnWait : BlockOnWaitBase {
    std::optional<T> value;  // set before finish(), by the task's completion
};
template <>
struct BlockOnWait<void> : BlockOnWaitBase {};

template <class R>
using BlockingValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

}  // namespace detail

template <class Executor>
void spawn(const Executor& executor, boost::asio::awaitable<void> task, std::string name) {
    boost::asio::co_spawn(executor, std::move(task), [name = std::move(name)](std::exception_ptr error) {
        if (error) detail::report_exception(name, error);
    });
}

template <class Executor, class T, class E>
void spawn(const Executor& executor, boost::asio::awaitable<mivo::Result<T, E>> task, std::string name) {
    spawn(executor, detail::report_result(std::move(task), name), name);
}

// A callable that makes the task (a coroutine lambda), kept alive while the task runs.
template <class Executor, class F>
    requires std::is_invocable_v<F&>
void spawn(const Executor& executor, F make_task, std::string name) {
    spawn(executor, detail::call_kept(std::move(make_task)), std::move(name));
}

namespace detail {

// f's value or what it threw, on its way back to the awaiting coroutine. Dropped unrun (the
// context stopped first), a Result inside is not an unchecked drop: nobody is left to look.
template <class R>
struct BlockingOutcome {
    BlockingOutcome() = default;
    BlockingOutcome(BlockingOutcome&&) = default;
    BlockingOutcome& operator=(BlockingOutcome&&) = default;
    ~BlockingOutcome() {
        if constexpr (requires { value->ignore(); }) {
            if (value) value->ignore();
        }
    }
    std::exception_ptr error;
    std::optional<R> value;
};

template <class F, class Token>
auto async_run_blocking(boost::asio::thread_pool& pool, F f, Token&& token) {
    using R = BlockingValue<std::invoke_result_t<F&>>;
    return boost::asio::async_initiate<Token, void(BlockingOutcome<R>)>(
        [&pool](auto handler, F f) {
            auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                            boost::asio::execution::outstanding_work.tracked);
            boost::asio::post(pool, [h = std::move(handler), f = std::move(f), home = std::move(home)]() mutable {
                BlockingOutcome<R> outcome;
                try {
                    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                        f();
                        outcome.value.emplace();
                    } else {
                        outcome.value.emplace(f());
                    }
                } catch (...) {
                    outcome.error = std::current_exception();
                }
                auto ex = std::move(home);
                boost::asio::post(ex, [h = std::move(h), o = std::move(outcome)]() mutable {
                    std::move(h)(std::move(o));
                });
            });
        },
        token, std::move(f));
}

}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool, F f) {
    auto outcome = co_await detail::async_run_blocking(pool, std::move(f), boost::asio::use_awaitable);
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        co_return;
    } else {
        co_return std::move(*outcome.value);
    }
}

class Runtime {
public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    explicit Runtime(RuntimeSettings settings = {});
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    boost::asio::io_context& context() noexcept { return context_; }
    boost::asio::any_io_executor executor() noexcept { return context_.get_executor(); }
    Strand make_strand() { return boost::asio::make_strand(context_); }
    boost::asio::thread_pool& blocking_pool() noexcept { return pool_; }
    std::size_t thread_count() const noexcept { return threads_.size(); }

    // Detached task on a strand of its own.
    template <class Task>
    void spawn(Task task, std::string name) {
        runtime::spawn(make_strand(), std::move(task), std::move(name));
    }

    template <class F>
    auto run_blocking(F f) {
        return runtime::run_blocking(pool_, std::move(f));
    }

    // Runs `task` on a strand and blocks the calling thread (not a run-time thread) until it
    // ends. Throws RuntimeShutDown at once after shutdown(), and when shutdown() stops the
    // context while the task is still unfinished (the task is then dropped with the context).
    template <class T>
    T block_on(boost::asio::awaitable<T> task) {
        auto wait = std::make_shared<detail::BlockOnWait<T>>();
        auto entry = enter_block_on(wait);
        if constexpr (std::is_void_v<T>) {
            boost::asio::co_spawn(make_strand(), std::move(task),
                                  [wait](std::exception_ptr error) { wait->finish(error); });
        } else {
            boost::asio::co_spawn(make_strand(), detail::held(std::move(task)),
                                  [wait](std::exception_ptr error, std::optional<T> value) {
                                      wait->value = std::move(value);
                                      wait->finish(error);
                                  });
        }
        wait->wait();
        leave_block_on(entry);
        if (wait->error) std::rethrow_exception(wait->error);
        if constexpr (!std::is_void_v<T>) return std::move(*wait->value);
    }

    // Idempotent; see the header paragraph.
    void shutdown();

private:
    using BlockOnEntry = std::list<std::shared_ptr<detail::BlockOnWaitBase>>::iterator;
    BlockOnEntry enter_block_on(std::shared_ptr<detail::BlockOnWaitBase> wait);
    void leave_block_on(BlockOnEntry entry);

    boost::asio::io_context context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> idle_guard_;
    boost::asio::thread_pool pool_;
    std::vector<std::thread> threads_;
    std::once_flag shutdown_once_;
    std::mutex block_on_mutex_;
    bool context_stopping_ = false;
    std::list<std::shared_ptr<detail::BlockOnWaitBase>> block_ons_;  // callers waiting in block_on
};

}  // namespace platform::runtime
