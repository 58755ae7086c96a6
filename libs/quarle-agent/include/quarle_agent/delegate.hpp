#pragma once
// The system prompt of a child agent started for a delegated task.

#include <filesystem>
#include <optional>
#include <string>

namespace quarle_agent::delegate {

struct DelegateTask {
    std::string task;
    std::optional<std::string> context;
    std::optional<std::filesystem::path> workspace;
};

// Intro, task, then the context and workspace when they are not blank, then the closing
// instructions; parts joined by line breaks.
std::string build_child_system_prompt(const DelegateTask& task);

}  // namespace quarle_agent::delegate
