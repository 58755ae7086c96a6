#pragma once
// The two request settings the built-in engine adds for OpenAI models: the reasoning effort
// (GPT-5 and later, or an opaque model id with an asked-for effort, in a run that offers
// tools) and the priority service tier (speed "fast"). Local runs and other vendors get none.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_core/engine/vendor.hpp"
#include "agent_types/requests.hpp"

namespace agent_core::quarle_adapter {

// "gpt-" followed by a number of at least 5 (trimmed, ASCII case ignored).
bool is_gpt5_plus(std::string_view model);
// "high" or "xhigh" as asked (exact); "high" when thorough (it raises "low" and "medium" too);
// else "low" or "medium" as asked; none otherwise: the model's own default, nothing sent.
std::optional<std::string> chosen_reasoning_effort(const std::optional<std::string>& requested, bool thorough);

// ("reasoning_effort", ...) then ("service_tier", "priority"), each when it applies. `vendor`
// is none for a local run.
std::vector<std::pair<std::string, std::string>> provider_options(const std::optional<engine::Vendor>& vendor,
                                                                  const agent_types::RunRequest& request,
                                                                  bool offers_tools);

}  // namespace agent_core::quarle_adapter
