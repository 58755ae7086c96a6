#pragma once
// One parked coroutine waiting for a state change made on another thread. The owner guards
// the slot with its own mutex; waking posts the handler to the waiter's own executor, so the
// waiter resumes on its strand and never on the thread that made the change.

#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace platform::http::detail {

class PendingWait {
public:
    using Completion = std::move_only_function<void(boost::system::error_code)>;

    // Wraps a completion handler so that completing it posts to its own executor.
    template <class Handler>
    static Completion wrap(Handler handler) {
        // Tracked: a parked waiter counts as outstanding work, so its io_context does not run
        // out of work while the other thread has yet to wake it.
        auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                            boost::asio::execution::outstanding_work.tracked);
        return [handler = std::move(handler), executor](boost::system::error_code ec) mutable {
            boost::asio::post(executor, [handler = std::move(handler), ec]() mutable {
                // The slot belongs to the waiter's side; clear it there so a later cancel
                // cannot reach a wait that is already over.
                boost::asio::get_associated_cancellation_slot(handler).clear();
                std::move(handler)(ec);
            });
        };
    }

    bool armed() const { return completion_.has_value(); }
    void arm(Completion completion) { completion_.emplace(std::move(completion)); }

    // Call with the owner's mutex held.
    void wake(boost::system::error_code ec = {}) {
        if (!completion_)
            return;
        Completion c = std::move(*completion_);
        completion_.reset();
        c(ec);
    }

private:
    std::optional<Completion> completion_;
};

}  // namespace platform::http::detail
