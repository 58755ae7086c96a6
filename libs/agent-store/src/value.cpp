/*
 * Renders a store error as one line: a prefix chosen by its kind, then the message, which stands
 * alone for unlisted kinds.
 */
#include "agent_store/value.hpp"

namespace agent_store {

std::string StoreError::display() const {
    switch (kind) {
        case Kind::Database: return "Database error: " + message;
        case Kind::Credential: return "Keyring error: " + message;
        case Kind::Migration: return "Migration error: " + message;
        case Kind::Locked: return "store is locked: " + message;
    }
    return message;
}

}  // namespace agent_store
