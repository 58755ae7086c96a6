/*
 * Reads, writes and deletes secrets through libsecret's blocking calls. Each operation gets a
 * proxy reference, builds an attribute table from the two names, makes its one store call and
 * drops the proxy before looking at the outcome. Without a proxy the answer is Unavailable; a
 * later error is Failed. All three share one schema, so get and clear find what set stored.
 */
#include "platform/keyring/keyring.hpp"

#include <libsecret/secret.h>

namespace platform::keyring {
namespace {

// The attribute names are part of the stored data: entries written by one build must be
// found by the next, so they never change.
const SecretSchema* schema() {
    // SECRET_SCHEMA_NONE makes libsecret match the schema name too, so changing that name would
    // hide stored entries just as a renamed attribute would.
    static const SecretSchema kSchema = {
        "com.mivo.agent.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &kSchema;
}

// Takes ownership of `error`: the message is copied out before the free, and callers must not use
// the pointer afterwards.
KeyringError from_gerror(GError* error, KeyringError::Kind kind, const char* fallback) {
    KeyringError out{kind, error != nullptr && error->message != nullptr ? error->message : fallback};
    if (error != nullptr)
        g_error_free(error);
    return out;
}

// The shared, cached Secret Service proxy; libsecret keeps one per process.
Result<SecretService*> service_proxy() {
    GError* error = nullptr;
    // The caller owns the returned reference and must unref it. Opening the session here reports a
    // failed setup before any entry is touched.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr)
        return mivo::fail(from_gerror(error, KeyringError::Kind::Unavailable,
                                      "the Secret Service is not available"));
    return service;
}

// Holds the table for one operation and unrefs it on every return path. The views may lack a
// terminating NUL, hence the string copies.
struct Attributes {
    Attributes(std::string_view service, std::string_view entry) : service_(service), entry_(entry) {
        table = secret_attributes_build(schema(), "service", service_.c_str(), "account", entry_.c_str(),
                                        nullptr);
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;

    std::string service_;
    std::string entry_;
    GHashTable* table = nullptr;
};

}  // namespace

Result<std::optional<std::string>> SecretServiceKeyring::get(std::string_view service, std::string_view entry) {
    MIVO_TRY(SecretService * proxy, service_proxy());
    Attributes attributes(service, entry);
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_sync(proxy, schema(), attributes.table, nullptr, &error);
    g_object_unref(proxy);
    // NULL comes back both for a missing entry and for a failure, so the error is checked first.
    if (error != nullptr)
        return mivo::fail(from_gerror(error, KeyringError::Kind::Failed, "lookup failed"));
    if (value == nullptr)
        return std::optional<std::string>();  // no such entry: libsecret answers NULL without an error
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // `bytes` belongs to `value`, so the copy must come before the unref.
    std::string secret(bytes, length);
    secret_value_unref(value);
    // Given an explicit length, GLib also rejects text with a NUL byte inside.
    if (!g_utf8_validate(secret.data(), static_cast<gssize>(secret.size()), nullptr))
        return mivo::fail(KeyringError{KeyringError::Kind::Failed, "the stored secret is not UTF-8 text"});
    return std::optional<std::string>(std::move(secret));
}

Result<void> SecretServiceKeyring::set(std::string_view service, std::string_view entry, std::string_view secret) {
    MIVO_TRY(SecretService * proxy, service_proxy());
    Attributes attributes(service, entry);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    // The label is for display, such as "com.mivo.test/db-key"; lookups go by the attributes.
    std::string label = std::string(service) + "/" + std::string(entry);
    GError* error = nullptr;
    gboolean stored = secret_service_store_sync(proxy, schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    g_object_unref(proxy);
    if (!stored)
        return mivo::fail(from_gerror(error, KeyringError::Kind::Failed, "store failed"));
    return {};
}

Result<Cleared> SecretServiceKeyring::clear(std::string_view service, std::string_view entry) {
    MIVO_TRY(SecretService * proxy, service_proxy());
    Attributes attributes(service, entry);
    GError* error = nullptr;
    gboolean removed = secret_service_clear_sync(proxy, schema(), attributes.table, nullptr, &error);
    g_object_unref(proxy);
    // FALSE can mean a failure or nothing removed; the error tells them apart.
    if (error != nullptr)
        return mivo::fail(from_gerror(error, KeyringError::Kind::Failed, "clear failed"));
    return removed != FALSE ? Cleared::Removed : Cleared::NotFound;
}

}  // namespace platform::keyring
