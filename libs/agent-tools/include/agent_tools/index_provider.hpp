#pragma once
// The code index of this process behind the interface repo_map and symbol_search use: one
// index per canonical root, opened from its cache on first use and kept until the process
// ends.

#include <memory>

#include "agent_tools/code_index.hpp"

namespace agent_tools {

// The one provider of the process (shared; every call gives the same object).
std::shared_ptr<code_index::CodeIndexProvider> index_provider();

}  // namespace agent_tools
