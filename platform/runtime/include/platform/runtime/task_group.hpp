#pragma once
// TaskGroup: owns the tasks one piece of work starts. spawn() runs a child on a strand of its
// own (of the group's executor); close() refuses new children, cancels the running ones (the
// group's token is cancelled and each child's cancellation slot is emitted, posted onto the
// child's strand) and completes once every child has ended. A child that throws or returns a
// failed Result is reported as one line on stderr. Every call may be made from any thread.
// close() must have completed before the group is destroyed (the destructor reports and
// aborts otherwise, since the children would outlive what they use). A child may not await
// its own group's close() (that would wait for itself): the call throws std::logic_error.

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/error.hpp"
#include "platform/runtime/runtime.hpp"

namespace platform::runtime {

class TaskGroup {
public:
    explicit TaskGroup(boost::asio::any_io_executor executor);
    // Children are also cancelled when `parent` is.
    TaskGroup(boost::asio::any_io_executor executor, const CancellationToken& parent);
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup();

    // Cancelled by close(); children poll it or pass it on.
    const CancellationToken& token() const noexcept;

    // Closed once close() has begun.
    Result<void> spawn(boost::asio::awaitable<void> task, std::string name);
    template <class T, class E>
    Result<void> spawn(boost::asio::awaitable<mivo::Result<T, E>> task, std::string name) {
        return spawn(detail::report_result(std::move(task), name), name);
    }

    // A callable that makes the task (a coroutine lambda): kept alive while the task runs, so
    // its captures stay valid.
    template <class F>
        requires std::is_invocable_v<F&>
    Result<void> spawn(F make_task, std::string name) {
        return spawn(detail::call_kept(std::move(make_task)), std::move(name));
    }

    // Idempotent; several callers may await it.
    boost::asio::awaitable<void> close();

    std::size_t size() const;  // children still running

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform::runtime
