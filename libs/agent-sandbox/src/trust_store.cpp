/*
 * Keeps the set of trusted workspace roots behind a mutex; a root absent from it reads as
 * untrusted.
 */
#include "agent_sandbox/trust_store.hpp"

#include <system_error>

namespace agent_sandbox {
namespace {

// Resolves links and dots so that different spellings of one folder share a key; an unresolvable
// path is used as given.
std::string trust_key(const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(root, ec);
    return ec ? root.native() : canonical.native();
}

}  // namespace

WorkspaceTrust TrustStore::trust_state(const std::filesystem::path& root) const {
    std::string key = trust_key(root);
    std::lock_guard lock(mutex_);
    return roots_.contains(key) ? WorkspaceTrust::Trusted : WorkspaceTrust::Untrusted;
}

void TrustStore::set_trust(const std::filesystem::path& root, bool trusted) {
    std::string key = trust_key(root);
    std::lock_guard lock(mutex_);
    if (trusted)
        roots_.insert(std::move(key));
    else
        roots_.erase(key);
}

}  // namespace agent_sandbox
