#pragma once
// One executed tool call of a run, as the run's output lists it.

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace quarle_agent {

struct ToolCallRecord {
    std::string name;
    std::string id;
    nlohmann::json input;  // the call's input as the model gave it
    std::string result;    // the result content before compression and capping
    bool is_error = false;
    std::chrono::nanoseconds duration{0};  // permission wait and hooks included
};

}  // namespace quarle_agent
