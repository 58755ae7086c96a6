#pragma once
// ModelCallIds: the ids a model gave its tool calls, for a tool server whose client does not pass
// them on (Codex calls the program's tool server without its call's id). The model's side records
// each call of a reply (the tool's name, its arguments, its id) before the client reads it; the
// server takes the oldest id recorded for the same name and arguments, so the call's events carry
// the id the rest of the run knows it by. Any thread.

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace agent_core::engine {

class ModelCallIds {
public:
    void record(std::string_view tool, const nlohmann::json& arguments, std::string call_id);
    // The oldest id recorded for this call, taken out; none when the model wrote no such call.
    std::optional<std::string> take(std::string_view tool, const nlohmann::json& arguments);

private:
    static std::string key(std::string_view tool, const nlohmann::json& arguments);
    std::mutex mutex_;
    std::map<std::string, std::deque<std::string>, std::less<>> ids_;
};

}  // namespace agent_core::engine
