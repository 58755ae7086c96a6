#pragma once
// The OS credential store: one secret text per (service, entry) pair.
//
// `Keyring` is the seam; `SecretServiceKeyring` reaches the desktop Secret Service over
// D-Bus through libsecret. Every call blocks (a D-Bus round trip), so callers on the run
// time use the blocking pool. A missing entry is told apart from every other failure:
// `get` answers nullopt and `clear` answers Cleared::NotFound. Error texts come from the credential
// store and never carry the secret.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/result.hpp"

namespace platform::keyring {

struct KeyringError {
    enum class Kind {
        Unavailable,  // the Secret Service could not be reached or set up
        Failed,       // it answered with an error
    };
    Kind kind = Kind::Failed;
    std::string message;

    const std::string& display() const { return message; }
};

template <class T>
using Result = mivo::Result<T, KeyringError>;

// What `clear` did. (An enum rather than a bool: a Result<bool> is easy to misread.)
enum class Cleared { Removed, NotFound };

class Keyring {
public:
    virtual ~Keyring() = default;
    // The entry's secret, or nullopt when there is no such entry.
    virtual Result<std::optional<std::string>> get(std::string_view service, std::string_view entry) = 0;
    // Creates or replaces the entry.
    virtual Result<void> set(std::string_view service, std::string_view entry, std::string_view secret) = 0;
    virtual Result<Cleared> clear(std::string_view service, std::string_view entry) = 0;
};

// The desktop Secret Service. The process-wide connection is set up on first use and
// kept; a failure to set it up is reported as Unavailable by that call and retried by
// the next. Safe to call from any thread.
class SecretServiceKeyring final : public Keyring {
public:
    Result<std::optional<std::string>> get(std::string_view service, std::string_view entry) override;
    Result<void> set(std::string_view service, std::string_view entry, std::string_view secret) override;
    Result<Cleared> clear(std::string_view service, std::string_view entry) override;
};

}  // namespace platform::keyring
