/*
 * Implements two tools with which the model keeps track of its own work: one accepts a short
 * progress note, the other a step-by-step plan. Both check their arguments by hand, answer bad
 * input with a validation error that names the rule broken, and build their result from the
 * arguments alone. Nothing is stored here: the note tool returns a new id, and the plan tool
 * returns the steps with counts by status.
 */
#include "agent_tools/notes.hpp"

#include "lenient_args.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/text/utf8.hpp"

namespace agent_tools {

namespace notes {

// The text is required and is kept trimmed. The kind is optional, but unlike the lenient readers
// this refuses a kind of the wrong type instead of ignoring it.
mivo::Result<Note, std::string> parse_note(const nlohmann::json& input) {
    const auto trimmed = args::trimmed_text(input, "text");
    if (!trimmed)
        return mivo::fail(std::string("text must be a non-empty string"));
    // Counts characters, not bytes, so accented or non-Latin text gets the same room as ASCII.
    // White space around the text has already been cut and does not count.
    if (platform::text::char_count(*trimmed) > kMaxNoteChars)
        return mivo::fail("text is over " + std::to_string(kMaxNoteChars) + " characters; keep a note short");
    // Copies the text out of `input`, since `trimmed` is only a view into it. `learned` stands
    // unless a valid kind replaces it below.
    Note note{"learned", std::string(*trimmed)};
    const auto kind = input.find("kind");
    // An explicit null means the same as leaving the kind out. `input` is known to be an object
    // here, because trimmed_text finds nothing in any other value.
    if (kind != input.end() && !kind->is_null()) {
        if (!kind->is_string())
            return mivo::fail(std::string("kind must be a string"));
        const auto& value = kind->get_ref<const std::string&>();
        if (value != "goal" && value != "decision" && value != "learned" && value != "todo")
            return mivo::fail(std::string("kind must be goal, decision, learned or todo"));
        note.kind = value;
    }
    return note;
}

}  // namespace notes

std::string_view ProgressNoteTool::description() const {
    return "Saves a short note that stays with this conversation and is shown to you again at the start of every "
           "later run, even after the conversation is compacted. Use it on long tasks for the goal, a decision and "
           "why you made it, something you learned about the project, or what is left to do. One or two sentences; "
           "do not paste code or file contents.";
}

nlohmann::json ProgressNoteTool::input_schema() const {
    // In nlohmann's brace syntax a list becomes an object only when each element is a pair that
    // starts with a string, so `{"text"}` turns into the array `["text"]`. The 600 is a literal,
    // while parse_note checks against kMaxNoteChars: change the two together.
    return {{"type", "object"},
            {"required", {"text"}},
            {"additionalProperties", false},
            {"properties",
             {{"text", {{"type", "string"}, {"minLength", 1}, {"maxLength", 600}}},
              {"kind", {{"type", "string"}, {"enum", {"goal", "decision", "learned", "todo"}}}}}}};
}

boost::asio::awaitable<ToolOutput> ProgressNoteTool::execute(nlohmann::json input, std::optional<agent_sandbox::PathGuard>,
                                                             ToolCallContext) const {
    // The parsed note only decides whether the call is accepted; the result carries neither its
    // text nor its kind.
    auto note = notes::parse_note(input);
    if (!note.has_value())
        co_return mivo::fail(ToolError::validation(std::move(note).error()));
    co_return nlohmann::json{{"note_id", platform::crypto::new_uuid_v4()}, {"ok", true}};
}

std::string_view UpdatePlanTool::description() const {
    return "Declares or updates the step-by-step plan for a multi-step task. Call this once with the full ordered "
           "list of steps before starting real work, then again whenever a step's status changes. Skip it entirely "
           "for a direct question or a single obvious edit \xE2\x80\x94 it is for work that genuinely has more than "
           "one step.";
}

nlohmann::json UpdatePlanTool::input_schema() const {
    const nlohmann::json step = {
        {"type", "object"},
        {"properties",
         {{"step", {{"type", "string"}, {"minLength", 1}}},
          {"status", {{"type", "string"}, {"enum", {"pending", "active", "done"}}}}}},
        {"required", {"step", "status"}},
        {"additionalProperties", false}};
    return {{"type", "object"},
            {"required", {"steps"}},
            {"properties", {{"steps", {{"type", "array"}, {"minItems", 1}, {"items", step}}}}}};
}

boost::asio::awaitable<ToolOutput> UpdatePlanTool::execute(nlohmann::json input, std::optional<agent_sandbox::PathGuard>,
                                                           ToolCallContext) const {
    // The object test comes first here and again in the condition below, so a call whose input is
    // an array or a string gets the validation error too.
    const auto steps = input.is_object() ? input.find("steps") : input.end();
    if (!input.is_object() || steps == input.end() || !steps->is_array() || steps->empty())
        co_return mivo::fail(ToolError::validation("steps must be a non-empty array"));
    std::size_t done = 0;
    std::size_t active = 0;
    for (const auto& step : *steps) {
        if (!args::trimmed_text(step, "step"))
            co_return mivo::fail(ToolError::validation("each step needs non-empty text"));
        // trimmed_text has succeeded on `step`, so it is an object and can be searched for a
        // status.
        const auto status = step.find("status");
        const std::string* value =
            status != step.end() && status->is_string() ? &status->get_ref<const std::string&>() : nullptr;
        if (value == nullptr || (*value != "pending" && *value != "active" && *value != "done"))
            co_return mivo::fail(ToolError::validation("status must be pending, active, or done"));
        // Each comparison adds 0 or 1. A plan with one done, one active and one pending step gives
        // done 1, active 1 and total 3. More than one active step is accepted.
        done += *value == "done";
        active += *value == "active";
    }
    // Read before the array is moved into the result; a moved-from JSON value is null and would
    // report a size of 0.
    const std::size_t total = steps->size();
    co_return nlohmann::json{{"active", active}, {"done", done}, {"steps", std::move(*steps)}, {"total", total}};
}

}  // namespace agent_tools
