#pragma once
// A credential store in memory for tests: entries by (service, entry), a count of calls, a
// switch that makes every call fail as an unreachable store would, and an optional hook run
// at the start of each call (to hold a call at a gate while the test acts meanwhile).
// Thread-safe; the hook runs outside the lock.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/keyring/keyring.hpp"

namespace platform::keyring::testing {

class MemoryKeyring final : public Keyring {
public:
    enum class Op { Get, Set, Clear };

    void put(std::string_view service, std::string_view entry, std::string secret) {
        std::lock_guard lock(mutex_);
        entries_[key(service, entry)] = std::move(secret);
    }
    std::optional<std::string> peek(std::string_view service, std::string_view entry) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key(service, entry));
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void set_unreachable(bool unreachable) {
        std::lock_guard lock(mutex_);
        unreachable_ = unreachable;
    }
    // Runs at the start of every call with the operation and entry name.
    void set_hook(std::function<void(Op, std::string_view entry)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

    Result<std::optional<std::string>> get(std::string_view service, std::string_view entry) override {
        if (auto failed = enter(Op::Get, entry)) return mivo::fail(std::move(*failed));
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key(service, entry));
        if (it == entries_.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    Result<void> set(std::string_view service, std::string_view entry, std::string_view secret) override {
        if (auto failed = enter(Op::Set, entry)) return mivo::fail(std::move(*failed));
        std::lock_guard lock(mutex_);
        entries_[key(service, entry)] = std::string(secret);
        return {};
    }
    Result<Cleared> clear(std::string_view service, std::string_view entry) override {
        if (auto failed = enter(Op::Clear, entry)) return mivo::fail(std::move(*failed));
        std::lock_guard lock(mutex_);
        return entries_.erase(key(service, entry)) > 0 ? Cleared::Removed : Cleared::NotFound;
    }

private:
    static std::string key(std::string_view service, std::string_view entry) {
        return std::string(service) + '\n' + std::string(entry);
    }
    std::optional<KeyringError> enter(Op op, std::string_view entry) {
        std::function<void(Op, std::string_view)> hook;
        {
            std::lock_guard lock(mutex_);
            ++calls_;
            if (unreachable_) return KeyringError{KeyringError::Kind::Unavailable, "the credential store is unreachable"};
            hook = hook_;
        }
        if (hook) hook(op, entry);
        return std::nullopt;
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::string> entries_;
    int calls_ = 0;
    bool unreachable_ = false;
    std::function<void(Op, std::string_view)> hook_;
};

}  // namespace platform::keyring::testing
