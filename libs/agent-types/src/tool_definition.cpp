/*
 * Writes a tool definition as a JSON object, either into a writer owned by the caller or as
 * finished text.
 */
#include "agent_types/tool_definition.hpp"

namespace agent_types {

void ToolDefinition::write_json(platform::json::JsonWriter& w) const {
    w.begin_object().field("name", name).field("description", description);
    w.key("parametersSchema").value(parametersSchema);
    w.end_object();
}

std::string ToolDefinition::to_json_text() const {
    platform::json::JsonWriter w;
    write_json(w);
    return w.take();
}

}  // namespace agent_types
