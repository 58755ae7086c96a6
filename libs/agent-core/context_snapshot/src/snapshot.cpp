/*
 * Serialises a ContextPreview as JSON and converts a snapshot into a run's usage event, without
 * computing any figures.
 */
#include "agent_core/context_snapshot/snapshot.hpp"

namespace agent_core::context_snapshot {

// Writes one complete object into the caller's writer, with categories in the order the snapshot
// holds them.
void write_json(platform::json::JsonWriter& w, const ContextPreview& preview) {
    const ContextSnapshot& s = preview.snapshot;
    w.begin_object();
    w.field("run_id", preview.run_id);
    w.field("used", s.used);
    w.field("window", s.window);
    w.field("window_estimated", s.window_estimated);
    w.field("authoritative", s.authoritative);
    w.field("autocompact_at", s.autocompact_at);
    w.key("categories").begin_array();
    for (const ContextCategory& c : s.categories) agent_types::write_json(w, c);
    w.end_array();
    w.end_object();
}

std::string to_json_text(const ContextPreview& preview) {
    platform::json::JsonWriter w;
    write_json(w, preview);
    return w.take();
}

// Values are passed by position, so their order must match the event's fields. Taking the snapshot
// by value allows its categories to be moved out instead of copied.
agent_types::events::ContextUsage to_context_usage(const platform::crypto::Uuid& run_id, ContextSnapshot snapshot) {
    return {run_id,
            snapshot.used,
            snapshot.window,
            snapshot.window_estimated,
            snapshot.authoritative,
            snapshot.autocompact_at,
            std::move(snapshot.categories)};
}

}  // namespace agent_core::context_snapshot
