#pragma once
// The record of how full a model's context window is: ten categories of estimated tokens,
// the window, and the point at which the built-in engine compacts. A run reports it in its
// "context_usage" events; the "context_preview" command answers a ContextPreview, the same
// record for a request that has not started.

#include <cstdint>
#include <string>
#include <vector>

#include "agent_types/events.hpp"
#include "platform/json/json.hpp"

namespace agent_core::context_snapshot {

using agent_types::ContextCategory;
using agent_types::ContextItem;

struct ContextSnapshot {
    std::vector<ContextCategory> categories;
    std::uint32_t used = 0;
    std::uint32_t window = 0;
    std::uint32_t autocompact_at = 0;
    bool window_estimated = false;
    bool authoritative = false;

    bool operator==(const ContextSnapshot&) const = default;
};

struct ContextPreview {
    std::string run_id;
    ContextSnapshot snapshot;

    bool operator==(const ContextPreview&) const = default;
};

// {"run_id","used","window","window_estimated","authoritative","autocompact_at","categories"}.
void write_json(platform::json::JsonWriter& w, const ContextPreview& preview);
std::string to_json_text(const ContextPreview& preview);

// The "context_usage" event of a run carrying `snapshot`.
agent_types::events::ContextUsage to_context_usage(const platform::crypto::Uuid& run_id, ContextSnapshot snapshot);

}  // namespace agent_core::context_snapshot
