#pragma once
// Codex asks for model output in the Responses format; the shim's upstream speaks streamed chat
// completions. `to_chat` turns one Responses request into one chat request and reports what the
// stream translation needs to turn the answer back: the freeform tool names (their calls come
// back as custom tool calls) and the table from flattened namespaced names to (namespace, name).
// Pure functions of the request, safe on any thread.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_core/engine/capabilities.hpp"
#include "mivo/result.hpp"

namespace agent_core::codex::shim {

inline constexpr std::string_view kNoModel = "the request has no model";
// Upstream tool names are cut to this many characters.
inline constexpr std::size_t kFlatNameLimit = 64;

using NamespacedTable = std::map<std::string, std::pair<std::string, std::string>, std::less<>>;
using ToolNameSet = std::set<std::string, std::less<>>;

struct ChatRequest {
    nlohmann::json body;
    ToolNameSet freeform;
    NamespacedTable namespaced;
};

struct ChatTools {
    nlohmann::json tools = nlohmann::json::array();
    ToolNameSet freeform;
    NamespacedTable namespaced;
};

// What the model is told of a call in place of the output Codex gives it, by call id: the
// program's own reason for a call it declined ("rejected by user" when nobody was asked).
using CallOutputs = std::map<std::string, std::string, std::less<>>;

[[nodiscard]] mivo::Result<ChatRequest, std::string> to_chat(const nlohmann::json& request,
                                                             const CallOutputs& replaced = {});
[[nodiscard]] std::optional<engine::capabilities::Effort> reasoning_effort(const nlohmann::json& request);

// The request's "tools" (null when it has none) as chat tools. Every name sent upstream is
// unique: a namespaced child whose flat name is already taken gets "_2", "_3", ... (kept within
// 64 characters), so each upstream name routes to exactly one tool.
[[nodiscard]] ChatTools translate_tools(const nlohmann::json& tools);
// The namespace without trailing "_", "__", the name without leading "_", cut to 64 characters.
[[nodiscard]] std::string flat_name(std::string_view name_space, std::string_view name);
// The concatenated "text" members of a content array, or the content when it is a string.
[[nodiscard]] std::string plain_text(const nlohmann::json& content);

}  // namespace agent_core::codex::shim
