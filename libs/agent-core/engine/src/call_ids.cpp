#include "agent_core/engine/call_ids.hpp"

#include "platform/json/json.hpp"

namespace agent_core::engine {

// The name, then the arguments as compact JSON with sorted keys: the same call however its
// arguments were spaced or ordered.
std::string ModelCallIds::key(std::string_view tool, const nlohmann::json& arguments) {
    std::string out(tool);
    out += '\n';
    platform::json::dump_to(out, arguments);
    return out;
}

void ModelCallIds::record(std::string_view tool, const nlohmann::json& arguments, std::string call_id) {
    std::lock_guard lock(mutex_);
    ids_[key(tool, arguments)].push_back(std::move(call_id));
}

std::optional<std::string> ModelCallIds::take(std::string_view tool, const nlohmann::json& arguments) {
    std::lock_guard lock(mutex_);
    const auto it = ids_.find(key(tool, arguments));
    if (it == ids_.end()) return std::nullopt;
    std::string id = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) ids_.erase(it);
    return id;
}

}  // namespace agent_core::engine
