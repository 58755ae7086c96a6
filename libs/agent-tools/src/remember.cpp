#include "agent_tools/remember.hpp"

#include <set>

#include <glib.h>

#include "lenient_args.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/regex/regex.hpp"
#include "platform/text/utf8.hpp"

namespace agent_tools {

namespace remember {
namespace {

const std::vector<platform::regex::Regex>& secret_patterns() {
    static const std::vector<platform::regex::Regex> patterns = [] {
        const char* sources[] = {
            R"(\bsk-[A-Za-z0-9_\-]{8,})",
            R"(\bgh[pousr]_[A-Za-z0-9]{16,})",
            R"(\bAKIA[A-Z0-9]{12,})",
            R"(\bxox[abprs]-[A-Za-z0-9\-]{8,})",
            R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----)",
            R"((?i)\b(?:pass|password|passwd|secret|token|auth|apikey|api_key|api-key)\s*[=:]\s*\S)",
            R"(\b[0-9A-Fa-f]{32,}\b)",
        };
        std::vector<platform::regex::Regex> out;
        for (const char* source : sources) {
            auto compiled = platform::regex::Regex::compile(source);
            if (compiled.has_value())
                out.push_back(std::move(compiled).value());
        }
        return out;
    }();
    return patterns;
}

// A run of 40 or more of [A-Za-z0-9+=] holding a digit, an upper-case and a lower-case letter.
bool has_long_mixed_run(std::string_view text) {
    std::size_t length = 0;
    bool digit = false, upper = false, lower = false;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : '\0';
        const bool is_digit = c >= '0' && c <= '9';
        const bool is_upper = c >= 'A' && c <= 'Z';
        const bool is_lower = c >= 'a' && c <= 'z';
        if (is_digit || is_upper || is_lower || c == '+' || c == '=') {
            ++length;
            digit = digit || is_digit;
            upper = upper || is_upper;
            lower = lower || is_lower;
            continue;
        }
        if (length >= 40 && digit && upper && lower)
            return true;
        length = 0;
        digit = upper = lower = false;
    }
    return false;
}

std::set<std::string> words_of(const std::string& normalised) {
    std::set<std::string> words;
    std::size_t start = 0;
    while (start < normalised.size()) {
        std::size_t blank = normalised.find(' ', start);
        if (blank == std::string::npos)
            blank = normalised.size();
        if (blank > start)
            words.insert(normalised.substr(start, blank - start));
        start = blank + 1;
    }
    return words;
}

}  // namespace

bool looks_like_secret(std::string_view text) {
    for (const auto& pattern : secret_patterns())
        if (pattern.matches(text))
            return true;
    return has_long_mixed_run(text);
}

std::string normalise(std::string_view text) {
    const std::string valid = platform::text::lossy_utf8(text);
    gchar* lowered = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
    std::string out;
    bool pending_blank = false;
    for (const gchar* p = lowered; *p != '\0'; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (!g_unichar_isalnum(c)) {
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank)
            out.push_back(' ');
        pending_blank = false;
        out.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
    }
    g_free(lowered);
    return out;
}

bool is_duplicate_of(std::string_view proposal, std::string_view rule) {
    const std::string a = normalise(proposal);
    if (a.empty())
        return false;
    if (normalise(rule).find(a) != std::string::npos)
        return true;
    const std::set<std::string> proposal_words = words_of(a);
    std::size_t start = 0;
    while (start <= rule.size()) {
        std::size_t end = rule.find('\n', start);
        if (end == std::string_view::npos)
            end = rule.size();
        std::string_view line = rule.substr(start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        const std::set<std::string> line_words = words_of(normalise(line));
        if (!line_words.empty()) {
            std::size_t common = 0;
            for (const std::string& word : proposal_words)
                common += line_words.count(word);
            const std::size_t all = proposal_words.size() + line_words.size() - common;
            if (common * 100 >= all * 85)
                return true;
        }
        start = end + 1;
    }
    return false;
}

mivo::Result<Proposal, std::string> parse_proposal(const nlohmann::json& input) {
    const auto text = args::trimmed_text(input, "text");
    if (!text)
        return mivo::fail(std::string("text must be a non-empty string"));
    const std::string_view trimmed = *text;
    if (platform::text::char_count(trimmed) > kMaxProposalChars)
        return mivo::fail("text is over " + std::to_string(kMaxProposalChars) +
                          " characters; state the rule as one short sentence");
    if (looks_like_secret(trimmed))
        return mivo::fail(std::string("text looks like it contains a secret (key, token or password); never remember those"));
    const auto scope = input.find("scope");
    if (scope != input.end() && !scope->is_null() && !(scope->is_string() && *scope == "project")) {
        if (scope->is_string() && *scope == "folder")
            return mivo::fail(std::string("folder-scoped rules are not supported yet; use scope \"project\""));
        return mivo::fail(std::string("scope must be \"project\""));
    }
    const auto path = input.find("path");
    if (path != input.end() && !path->is_null())
        return mivo::fail(std::string("path is only for folder scope, which is not supported yet"));
    return Proposal{std::string(trimmed)};
}

}  // namespace remember

RememberTool::RememberTool(std::vector<std::string> loaded_rules, std::shared_ptr<remember::ProposalList> proposals)
    : BuiltinTool("remember"), loaded_rules_(std::move(loaded_rules)), proposals_(std::move(proposals)) {}

std::string_view RememberTool::description() const {
    return "Proposes ONE short rule for this project, such as a build or test command, a naming convention or a "
           "gotcha. Nothing is saved until the user approves it; once saved it is loaded into every later run. "
           "Write one imperative sentence, at most 400 characters. Never include secrets, task-specific details or "
           "anything already in the rules. At most 3 proposals per run. Only available in a trusted project, "
           "because rules from an untrusted project are never loaded.";
}

nlohmann::json RememberTool::input_schema() const {
    return {{"type", "object"},
            {"required", {"text"}},
            {"additionalProperties", false},
            {"properties",
             {{"text", {{"type", "string"}, {"minLength", 1}, {"maxLength", 400}}},
              {"scope", {{"type", "string"}, {"enum", {"project"}}}}}}};
}

boost::asio::awaitable<ToolOutput> RememberTool::execute(nlohmann::json input, std::optional<agent_sandbox::PathGuard>,
                                                         ToolCallContext) const {
    auto proposal = remember::parse_proposal(input);
    if (!proposal.has_value())
        co_return mivo::fail(ToolError::validation(std::move(proposal).error()));
    for (const std::string& rule : loaded_rules_)
        if (remember::is_duplicate_of(proposal->text, rule))
            co_return mivo::fail(ToolError::validation("this is already in the project's rules"));
    std::string normalised = remember::normalise(proposal->text);
    {
        // The limit check, the equality check and the append under one hold, so two
        // concurrent calls cannot both take the last place.
        std::lock_guard lock(proposals_->mutex);
        if (proposals_->normalised.size() >= remember::kMaxProposalsPerRun)
            co_return mivo::fail(ToolError::validation("proposal limit reached"));
        for (const std::string& earlier : proposals_->normalised)
            if (earlier == normalised)
                co_return mivo::fail(ToolError::validation("this was already proposed in this run"));
        proposals_->normalised.push_back(std::move(normalised));
    }
    co_return nlohmann::json{{"ok", true},
                             {"proposal_id", platform::crypto::new_uuid_v4()},
                             {"status", "proposed"},
                             {"target", remember::kTarget}};
}

}  // namespace agent_tools
