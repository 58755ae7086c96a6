/*
 * Builds cancellation on a shared std::stop_source. A child has its own source, linked to the
 * parent by a stop callback, so cancelling the parent reaches the child but never the reverse.
 */
#include "platform/runtime/cancellation.hpp"

#include <optional>

namespace platform::runtime {


struct CancellationToken::State {
    struct Forward {
        // Weak because this callback is stored inside the child's own state: a strong reference
        // would be a cycle that keeps the child alive for ever.
        std::weak_ptr<State> child;
        void operator()() const {
            // The strong reference keeps the child alive while its own callbacks run.
            if (auto c = child.lock()) c->source.request_stop();
        }
    };

    std::stop_source source;
    std::optional<std::stop_callback<Forward>> parent_link;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

// The first call runs the registered callbacks on the calling thread before it returns.
void CancellationToken::cancel() const noexcept { state_->source.request_stop(); }

bool CancellationToken::is_cancelled() const noexcept { return state_->source.stop_requested(); }

std::stop_token CancellationToken::stop_token() const noexcept { return state_->source.get_token(); }

CancellationToken CancellationToken::child() const {
    auto child = std::make_shared<State>();
    // Runs at once if this token is already cancelled.
    child->parent_link.emplace(state_->source.get_token(), State::Forward{child});
    return CancellationToken(std::move(child));
}

CancelRegistration CancellationToken::on_cancel(std::move_only_function<void()> callback) const {
    CancelRegistration registration;
    registration.callback_ =
        std::make_unique<CancelRegistration::Callback>(state_->source.get_token(), std::move(callback));
    return registration;
}

}  // namespace platform::runtime
