#pragma once
// The registry through which the user stops one running helper sub-agent: (parent run id,
// helper id) to the helper's own token. The host makes one (tests make their own); its lock
// is held only for the map work, and a cancel runs after the lock is released.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/crypto/uuid.hpp"
#include "platform/runtime/cancellation.hpp"

namespace agent_core::helper_tool {

using platform::crypto::Uuid;
using platform::runtime::CancellationToken;

class HelperCancels : public std::enable_shared_from_this<HelperCancels> {
public:
    // Removes its entry (without cancelling the token) when it goes.
    class Registered {
    public:
        Registered(std::shared_ptr<HelperCancels> registry, Uuid run_id, Uuid helper_id)
            : registry_(std::move(registry)), key_(run_id, helper_id) {}
        Registered(const Registered&) = delete;
        Registered& operator=(const Registered&) = delete;
        Registered(Registered&& other) noexcept : registry_(std::move(other.registry_)), key_(other.key_) {}
        Registered& operator=(Registered&&) = delete;
        ~Registered() {
            if (registry_) registry_->remove(key_);
        }

    private:
        std::shared_ptr<HelperCancels> registry_;
        std::pair<Uuid, Uuid> key_;
    };

    // Replaces an earlier token under the same pair (released, not cancelled).
    [[nodiscard]] Registered add(const Uuid& run_id, const Uuid& helper_id, CancellationToken token) {
        {
            std::lock_guard lock(mutex_);
            tokens_.insert_or_assign(std::pair(run_id, helper_id), std::move(token));
        }
        return Registered(shared_from_this(), run_id, helper_id);
    }
    // True when a helper was registered under the pair (and is now cancelled).
    bool cancel_helper(const Uuid& run_id, const Uuid& helper_id) {
        std::optional<CancellationToken> token;
        {
            std::lock_guard lock(mutex_);
            auto it = tokens_.find(std::pair(run_id, helper_id));
            if (it == tokens_.end()) return false;
            token = it->second;
        }
        token->cancel();
        return true;
    }

    // Helpers registered now (each until its run ends).
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return tokens_.size();
    }

private:
    void remove(const std::pair<Uuid, Uuid>& key) {
        std::optional<CancellationToken> dropped;
        std::lock_guard lock(mutex_);
        if (auto it = tokens_.find(key); it != tokens_.end()) {
            dropped = std::move(it->second);
            tokens_.erase(it);
        }
    }

    std::mutex mutex_;
    std::map<std::pair<Uuid, Uuid>, CancellationToken> tokens_;
};

}  // namespace agent_core::helper_tool
