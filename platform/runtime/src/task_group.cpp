#include "platform/runtime/task_group.hpp"

#include <algorithm>
#include <cstdlib>
#include <list>
#include <stdexcept>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mivo/diag.hpp"
#include "platform/runtime/detail/waiters.hpp"

namespace platform::runtime {

namespace asio = boost::asio;

struct TaskGroup::State final : detail::WaitState {
    State(asio::any_io_executor ex, CancellationToken t) : executor(std::move(ex)), token(std::move(t)) {}

    using Children = std::list<asio::strand<asio::any_io_executor>>;

    void child_done(Children::iterator child) {
        std::lock_guard lock(mutex);
        children.erase(child);
        --running;
        if (running == 0 && closing) close_waiters.fail_all(Error{ErrorKind::Closed});
    }

    // Whether `ex` is the strand of one of the running children. Lock held.
    bool is_child_locked(const asio::any_io_executor& ex) const {
        const auto* strand = ex.target<asio::strand<asio::any_io_executor>>();
        return strand != nullptr && std::find(children.begin(), children.end(), *strand) != children.end();
    }

    asio::any_io_executor executor;
    CancellationToken token;
    Children children;  // each running child's strand
    std::size_t running = 0;
    bool closing = false;
    detail::WaiterList close_waiters;  // finished with Closed: the group is closed and empty
};

namespace {

struct CloseNode : detail::Waiter<Result<void>> {
    // Returning before the children end would let them outlive the group.
    static constexpr bool ignores_cancellation = true;
};

}  // namespace

TaskGroup::TaskGroup(asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor), CancellationToken())) {}

TaskGroup::TaskGroup(asio::any_io_executor executor, const CancellationToken& parent)
    : state_(std::make_shared<State>(std::move(executor), parent.child())) {}

TaskGroup::~TaskGroup() {
    std::lock_guard lock(state_->mutex);
    if (state_->running != 0) {
        mivo::diag("runtime", "a TaskGroup was destroyed with {} tasks running; close() it first", state_->running);
        std::abort();
    }
}

const CancellationToken& TaskGroup::token() const noexcept { return state_->token; }

Result<void> TaskGroup::spawn(asio::awaitable<void> task, std::string name) {
    auto strand = asio::make_strand(state_->executor);
    State::Children::iterator child;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closing) return mivo::fail(Error{ErrorKind::Closed});
        ++state_->running;
        child = state_->children.insert(state_->children.end(), strand);
    }
    auto done = [st = state_, name, child](std::exception_ptr error) {
        if (error) detail::report_exception(name, error);
        st->child_done(child);
    };
    // The group's token reaches the child's cancellation slot, posted onto its strand.
    asio::co_spawn(strand, std::move(task), cancel_on(state_->token, asio::bind_executor(strand, std::move(done))));
    return {};
}

asio::awaitable<void> TaskGroup::close() {
    auto st = state_;
    const auto caller = co_await asio::this_coro::executor;
    {
        std::lock_guard lock(st->mutex);
        // The group's close waits for its children, the caller among them: it would never end.
        if (st->is_child_locked(caller)) throw std::logic_error("a task cannot await the close() of its own group");
        st->closing = true;
    }
    st->token.cancel();
    // Named, not a temporary: g++ 12 destroys a capturing lambda made inside a co_await
    // expression twice.
    auto prepare = [st](std::shared_ptr<CloseNode> w) {
        if (st->running == 0) {
            w->finish(Result<void>());
        } else {
            st->close_waiters.push_back(std::move(w));
        }
    };
    auto r = co_await detail::async_wait<CloseNode>(st, asio::use_awaitable, prepare);
    r.ignore();
}

std::size_t TaskGroup::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

}  // namespace platform::runtime
