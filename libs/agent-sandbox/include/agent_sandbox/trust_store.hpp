#pragma once
// The program-wide, in-memory set of workspace roots the user has trusted. An untrusted
// workspace is read-only: writers, command runners and terminals ask here first. The key of
// a root is its canonical path, or the text as given when it cannot be canonicalised; only
// the exact root matches (no prefix logic). Thread-safe; the lock covers one set operation.
// The desktop side fills it at start and persists changes itself.

#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_set>

namespace agent_sandbox {

enum class WorkspaceTrust : unsigned char { Trusted, Untrusted };

class TrustStore {
public:
    WorkspaceTrust trust_state(const std::filesystem::path& root) const;
    void set_trust(const std::filesystem::path& root, bool trusted);

private:
    mutable std::mutex mutex_;
    std::unordered_set<std::string> roots_;
};

}  // namespace agent_sandbox
