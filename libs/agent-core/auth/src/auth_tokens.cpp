/*
 * Converts the token record between its C++ and JSON forms. Both readers pass through the one
 * schema, while the writer lists the fields by hand, so a change to a field has to be made in both
 * places. auth_tokens_json() checks the text and then calls write_auth_tokens(), which does no
 * UTF-8 check of its own.
 */
#include "agent_core/auth/auth_tokens.hpp"

#include "platform/text/utf8.hpp"

namespace agent_core::auth {

namespace record = agent_types::record;

const record::Schema<AuthTokens>& record_schema(record::Tag<AuthTokens>) {
    // The order of these calls is the order of the array form, so ["a","r","d",1700000000] puts
    // "d" in device_id; reordering them would change how arrays are read.
    static const auto schema = record::Schema<AuthTokens>("AuthTokens", 2)
                                   .required("access_token", &AuthTokens::access_token)
                                   .required("refresh_token", &AuthTokens::refresh_token)
                                   .field("device_id", &AuthTokens::device_id)
                                   .field("expires_at", &AuthTokens::expires_at);
    return schema;
}

mivo::Result<AuthTokens, record::ReadError> read_auth_tokens_text(std::string_view text) {
    return record::read_json_text<AuthTokens>(text);
}

mivo::Result<AuthTokens, record::ReadError> read_auth_tokens(const nlohmann::json& value) {
    return record::read_json<AuthTokens>(value);
}

void write_auth_tokens(platform::json::JsonWriter& w, const AuthTokens& tokens) {
    w.begin_object();
    w.field("access_token", tokens.access_token);
    w.field("refresh_token", tokens.refresh_token);
    if (tokens.device_id) w.field("device_id", *tokens.device_id);
    if (tokens.expires_at) w.field("expires_at", *tokens.expires_at);
    w.end_object();
}

mivo::Result<std::string, std::string> auth_tokens_json(const AuthTokens& tokens) {
    // The table holds pointers into tokens, so no secret is copied for the check. An absent
    // device_id becomes a null pointer, which the loop skips.
    const std::pair<const char*, const std::string*> texts[] = {
        {"access_token", &tokens.access_token},
        {"refresh_token", &tokens.refresh_token},
        {"device_id", tokens.device_id ? &*tokens.device_id : nullptr},
    };
    // Stops at the first bad field in table order, and the error carries the field's name but not
    // its content.
    for (const auto& [name, text] : texts)
        if (text != nullptr && !platform::text::is_valid_utf8(*text))
            return mivo::fail(std::string(name) + " is not valid UTF-8");
    platform::json::JsonWriter w;
    write_auth_tokens(w, tokens);
    return w.take();
}

}  // namespace agent_core::auth
