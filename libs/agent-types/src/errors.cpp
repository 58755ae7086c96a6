/*
 * Gives each kind of AgentError its name, code and wording from one constant table, and builds the
 * display, debug and JSON forms from that row plus the stored detail. A kind without a detail
 * never shows detail_, in any of the forms.
 */
#include "agent_types/errors.hpp"

namespace agent_types {

namespace {

struct KindInfo {
    std::string_view name;
    std::string_view code;
    std::string_view prefix;  // display text before the detail; the whole text for kinds without one
    bool has_detail;
};

// Rows are found by position, so they must stand in the order of the AgentError::Kind enumerators;
// a kind added in the middle needs its row at the same place.
constexpr KindInfo kKinds[] = {
    {"Internal", "MIVO_AGENT_INTERNAL", "Internal agent error: ", true},
    {"ProviderRateLimit", "MIVO_PROVIDER_RATE_LIMIT", "Provider rate limit exceeded: ", true},
    {"ProviderTimeout", "MIVO_PROVIDER_TIMEOUT", "Provider network timeout: ", true},
    {"ProviderError", "MIVO_PROVIDER_ERROR", "Provider error: ", true},
    {"ContextLimitExceeded", "MIVO_CONTEXT_LIMIT", "Context window limit exceeded", false},
    {"RunCancelled", "MIVO_RUN_CANCELLED", "Run cancelled by user", false},
    {"InvalidTransition", "MIVO_RUN_INVALID_TRANSITION", "Invalid state transition: ", true},
    {"BudgetExceeded", "MIVO_BUDGET_EXCEEDED", "Cost budget exceeded", false},
    {"SecurityViolation", "MIVO_SECURITY_VIOLATION", "Security policy violation: ", true},
    {"LocalToolsMisused", "MIVO_LOCAL_TOOLS_MISUSED", "", true},
    {"Unauthorized", "MIVO_AUTH_UNAUTHORIZED", "Unauthorized: ", true},
};

const KindInfo& info(AgentError::Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

bool AgentError::has_detail(Kind kind) { return info(kind).has_detail; }
std::string_view AgentError::code(Kind kind) { return info(kind).code; }
std::string_view AgentError::kind_name(Kind kind) { return info(kind).name; }

// RunCancelled gives its prefix alone; ProviderTimeout with detail "30 s" gives "Provider network
// timeout: 30 s".
std::string AgentError::display() const {
    const KindInfo& k = info(kind_);
    if (!k.has_detail) return std::string(k.prefix);
    return std::string(k.prefix) + detail_;
}

std::string AgentError::debug_string() const {
    const KindInfo& k = info(kind_);
    if (!k.has_detail) return std::string(k.name);
    std::string out(k.name);
    out += '(';
    platform::json::append_quoted(out, detail_);
    out += ')';
    return out;
}

// "message" holds the bare detail without the display prefix; RunCancelled gives just
// {"code":"MIVO_RUN_CANCELLED"}.
void AgentError::write_json(platform::json::JsonWriter& w) const {
    w.begin_object().field("code", code());
    if (has_detail()) w.field("message", detail_);
    w.end_object();
}

std::string AgentError::to_json_text() const {
    platform::json::JsonWriter w;
    write_json(w);
    return w.take();
}

// Repeats the fields of write_json, which accepts only a JsonWriter; change the two together.
nlohmann::json AgentError::to_json_value() const {
    platform::json::ValueWriter w;
    w.begin_object().field("code", code());
    if (has_detail()) w.field("message", detail_);
    w.end_object();
    return w.take();
}

}  // namespace agent_types
