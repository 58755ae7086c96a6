/*
 * Checks server configurations, fingerprints them and joins them with their stored secrets. A
 * configuration passes validate() first, which hands a remote server's address on to
 * config::validate_url; both report the first broken rule as a config error. A ResolvedServer then
 * pairs the configuration with secret rows and gives out the environment and header pairs to use.
 * The secret values it holds also drive redact(), which removes them from text meant for display.
 */
#include "agent_mcp/config.hpp"

#include <array>

#include <fmt/format.h>

#include "platform/crypto/hash.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"
#include "platform/url/url.hpp"

namespace agent_mcp {
namespace {

using platform::text::decode_char;

mivo::Result<void, McpError> refuse(std::string text) { return mivo::fail(McpError::config(std::move(text))); }

// Covers the C0 range, DEL and the C1 range, so U+0085 counts as a control character although it
// is above ASCII.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool name_ok(std::string_view name) {
    // Length is measured without the surrounding blanks, so a name of spaces alone counts 0
    // characters and is refused.
    const std::string_view trimmed = platform::text::trim(name);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < trimmed.size();) {
        const auto decoded = decode_char(trimmed, i);
        if (is_control(decoded.code_point)) return false;
        i += decoded.length;
        // Counts code points, not bytes: 64 letters of two bytes each still pass, although they
        // take 128 bytes.
        ++chars;
    }
    return chars >= 1 && chars <= 64;
}

bool env_name_ok(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    // A digit may not come first: "_1" passes and "1A" does not. The empty check above must stay
    // ahead of this read of name[0].
    if (name[0] != '_' && !is_ascii_letter(name[0])) return false;
    for (char c : name)
        if (c != '_' && !is_ascii_letter(c) && !is_ascii_digit(c)) return false;
    return true;
}

// Unlike an environment name, a header name may start with a digit or a hyphen. The set is
// narrower than what HTTP allows: "x.y" is a legal token there but is refused here.
bool header_name_ok(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    for (char c : name)
        if (c != '_' && c != '-' && !is_ascii_letter(c) && !is_ascii_digit(c)) return false;
    return true;
}

bool is_loopback_http_host(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

// The byte count in front of the value keeps records unambiguous even if a value holds '=' or a
// newline. Arguments "ab", "c" give "arg=2:ab" and "arg=1:c", while "a", "bc" give "arg=1:a" and
// "arg=2:bc", so the two lists cannot run together into the same text.
void record(std::string& out, std::string_view tag, std::string_view value) {
    out += tag;
    out += '=';
    out += std::to_string(value.size());
    out += ':';
    out += value;
    out += '\n';
}

// A secret is recorded as a bare "S", so its value never reaches the fingerprint. The "L" prefix
// keeps a literal whose text is "S" apart from it, as that becomes "LS".
std::string value_record(const ConfigValue& value) { return value.is_secret() ? "S" : "L" + value.text(); }

}  // namespace

std::string_view to_string(TransportKind kind) { return kind == TransportKind::Http ? "http" : "stdio"; }

std::string_view to_string(ServerScope scope) {
    switch (scope) {
    case ServerScope::User: return "user";
    case ServerScope::Project: return "project";
    case ServerScope::Plugin: return "plugin";
    }
    return "user";
}

// Rules common to both transports come first, then those of the chosen one. Secret entries have
// only their names checked here, and a message names the offending key without quoting its value.
mivo::Result<void, McpError> McpServerConfig::validate() const {
    if (!name_ok(name)) return refuse("the name must be 1 to 64 characters without control characters");
    for (const ValueMap* map : {&env, &headers})
        for (const auto& [key, value] : *map)
            if (!value.is_secret() && has_nul(value.text()))
                return refuse(fmt::format("the value of {} contains a NUL character", key));
    for (const auto& [key, value] : env)
        if (!env_name_ok(key)) return refuse(fmt::format("{} is not a valid environment variable name", key));
    for (const auto& [key, value] : headers) {
        if (!header_name_ok(key)) return refuse(fmt::format("{} is not a valid header name", key));
        // A line break in a header value would end the header early and let the rest be read as
        // further headers.
        if (!value.is_secret() && value.text().find_first_of("\r\n") != std::string::npos)
            return refuse(fmt::format("the value of header {} contains a line break", key));
    }
    if (transport == TransportKind::Http) {
        // An optional that is set but empty still counts as a command here, so the fields of the
        // other transport must be absent, not just blank.
        if (command || !args.empty() || !env.empty())
            return refuse("a remote server has no command, arguments or environment");
        return config::validate_url(url.value_or(""));
    }
    if (!command || platform::text::trim(*command).empty() || has_nul(*command))
        return refuse("a local server needs a command");
    for (const std::string& arg : args)
        if (has_nul(arg)) return refuse("an argument contains a NUL character");
    if (url || !headers.empty()) return refuse("a local server has no URL or headers");
    return {};
}

// Hashes the tagged records of all launch settings. Argument order matters, the name is not
// included, and a missing command or URL gives the same record as an empty one. Swapping a
// secret's value leaves the result unchanged; turning a literal into a secret changes it.
std::string McpServerConfig::fingerprint() const {
    std::string records;
    // A leading layout number: raising it changes every fingerprint, even for unchanged
    // configurations.
    record(records, "v", "1");
    record(records, "transport", to_string(transport));
    record(records, "command", command.value_or(""));
    for (const std::string& arg : args) record(records, "arg", arg);
    record(records, "url", url.value_or(""));
    for (const auto& [key, value] : env) {
        record(records, "env", key);
        record(records, "envv", value_record(value));
    }
    for (const auto& [key, value] : headers) {
        record(records, "header", key);
        record(records, "headerv", value_record(value));
    }
    return platform::crypto::sha256_hex(records);
}

std::string transport_label(const McpServerConfig& config) {
    if (config.transport == TransportKind::Stdio) return "stdio";
    // The parsed scheme, not the text: " HTTPS://host" is https as much as "https://host".
    auto parsed = platform::url::parse(platform::text::trim(config.url.value_or("")));
    return parsed.has_value() && parsed->scheme == "https" ? "https" : "http";
}

// Keeps just the rows that match an entry marked secret in the configuration, so leftover rows and
// rows for literal entries are dropped. Lookups go through config_, since the parameter has been
// moved from. If two rows share kind and name, the later one wins.
ResolvedServer::ResolvedServer(McpServerConfig config, std::span<const SecretRow> rows) : config_(std::move(config)) {
    for (const SecretRow& row : rows) {
        const ValueMap* entries = row.kind == "env" ? &config_.env : row.kind == "header" ? &config_.headers : nullptr;
        if (entries == nullptr) continue;
        auto entry = entries->find(row.name);
        if (entry == entries->end() || !entry->second.is_secret()) continue;
        auto& secrets = row.kind == "env" ? env_secrets_ : header_secrets_;
        secrets[row.name] = row.value;
    }
}

namespace {
// Joins literals and secrets into one list in the order of the entries. A secret entry without a
// stored value is left out altogether, not passed on as an empty string.
Pairs pairs_of(const ValueMap& entries, const std::map<std::string, std::string>& secrets) {
    Pairs pairs;
    for (const auto& [key, value] : entries) {
        if (!value.is_secret()) {
            pairs.emplace_back(key, value.text());
        } else if (auto secret = secrets.find(key); secret != secrets.end()) {
            pairs.emplace_back(key, secret->second);
        }
    }
    return pairs;
}
}  // namespace

Pairs ResolvedServer::env_pairs() const { return pairs_of(config_.env, env_secrets_); }
Pairs ResolvedServer::header_pairs() const { return pairs_of(config_.headers, header_secrets_); }

// Environment values come first, then header values; a value used in both places appears twice.
std::vector<std::string> ResolvedServer::secret_values() const {
    std::vector<std::string> values;
    for (const auto& [key, value] : env_secrets_) values.push_back(value);
    for (const auto& [key, value] : header_secrets_) values.push_back(value);
    return values;
}

std::string ResolvedServer::redact(std::string_view text) const {
    const std::vector<std::string> secrets = secret_values();
    return config::redact_secrets(text, secrets);
}

namespace config {

// Every address goes through the host, user-info and query checks before the scheme is looked at,
// so https does not excuse a credential in the URL.
mivo::Result<void, McpError> validate_url(std::string_view url) {
    auto parsed = platform::url::parse(platform::text::trim(url));
    if (!parsed.has_value()) return refuse("the URL is not valid");
    if (parsed->host_kind == platform::url::HostKind::None || parsed->host.empty())
        return refuse("the URL has no host");
    if (!parsed->username.empty() || !parsed->password.empty())
        return refuse("the URL must not contain a user name or password; use a header secret");
    if (parsed->query) {
        static constexpr std::array<std::string_view, 8> kWords = {"token", "key",      "secret", "auth",
                                                                   "password", "passwd", "sig", "credential"};
        for (const auto& [name, value] : platform::url::form_pairs(*parsed->query)) {
            const std::string lower = platform::text::ascii_lower(name);
            for (std::string_view word : kWords)
                if (lower.find(word) != std::string::npos)
                    return refuse("the URL must not carry a credential in its query; use a header secret");
        }
    }
    if (parsed->scheme == "https") return {};
    if (parsed->scheme == "http") {
        // Plain http passes just for the loopback spellings, where the traffic does not leave the
        // machine.
        if (is_loopback_http_host(parsed->host)) return {};
        return refuse("a remote server must use https (plain http is only allowed for localhost)");
    }
    return refuse("the URL must start with https://");
}

}  // namespace config
}  // namespace agent_mcp
