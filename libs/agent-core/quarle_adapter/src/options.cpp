/*
 * Chooses the extra key and value options sent with a run's model requests, which exist only for
 * the OpenAI vendor. The model name and the request decide whether a reasoning effort applies, and
 * the requested speed decides the service tier.
 */
#include "agent_core/quarle_adapter/options.hpp"

#include <cstdint>

#include "platform/text/utf8.hpp"

namespace agent_core::quarle_adapter {

namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Accepts only lowercase letters and digits, so a name with a hyphen or dot never matches.
bool is_opaque_model_id(std::string_view model) {
    if (model.size() < 24 || !model.starts_with('c')) return false;
    for (char c : model)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

}  // namespace

// Reads the digits right after "gpt-": "gpt-5.1" gives 5 and passes, "gpt-4o" gives 4 and fails,
// and a name without digits there fails.
bool is_gpt5_plus(std::string_view model) {
    const std::string name = ascii_lower(platform::text::trim(model));
    if (!std::string_view(name).starts_with("gpt-")) return false;
    std::uint64_t number = 0;
    std::size_t digits = 0;
    for (std::size_t i = 4; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i, ++digits) {
        number = number * 10 + static_cast<std::uint64_t>(name[i] - '0');
        // Checked after each digit, so a long digit string cannot overflow the 64-bit number.
        if (number > UINT32_MAX) return false;
    }
    return digits > 0 && number >= 5;
}

// "high" and "xhigh" stand as asked. Thorough reasoning lifts "low", "medium" or anything else to
// "high"; without it an unrecognised value yields none.
std::optional<std::string> chosen_reasoning_effort(const std::optional<std::string>& requested, bool thorough) {
    const bool below_high = requested && (*requested == "low" || *requested == "medium");
    if (requested && !below_high && (*requested == "high" || *requested == "xhigh")) return *requested;
    if (thorough) return std::string("high");
    if (below_high) return *requested;
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> provider_options(const std::optional<engine::Vendor>& vendor,
                                                                  const agent_types::RunRequest& request,
                                                                  bool offers_tools) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!vendor || *vendor != engine::Vendor::OpenAI) return out;
    const std::string& model = request.model.model;
    // An opaque id reveals no version, so it counts as a reasoning model only when the request
    // names an effort.
    const bool reasoning_model = is_gpt5_plus(model) || (request.reasoning_effort && is_opaque_model_id(model));
    if (reasoning_model && offers_tools)
        if (auto effort = chosen_reasoning_effort(request.reasoning_effort, request.thorough_reasoning))
            out.emplace_back("reasoning_effort", std::move(*effort));
    if (request.speed && ascii_lower(platform::text::trim(*request.speed)) == "fast" && !request.local_runtime)
        out.emplace_back("service_tier", "priority");
    return out;
}

}  // namespace agent_core::quarle_adapter
