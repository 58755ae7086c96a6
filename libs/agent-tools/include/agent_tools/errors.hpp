#pragma once
// The errors of a tool call.
//
// ToolError is what a tool's execute() fails with; the tool execution path shows the model
// its display text ("Validation failed: ...") as the call's {"error": ...} result.
// Validation: the input was refused before anything was done. Execution: the work itself
// failed (path-guard refusals and I/O errors included). NotFound and NotAllowedInMode are
// raised by the execution path, not by tools.
//
// TaxonomyError gives some failures a stable code in front of the detail
// ("MIVO_TOOL_EDIT_AMBIGUOUS: ..."); it is never returned as it is but converts (implicitly)
// into an Execution ToolError carrying its whole display text.

#include <cstdint>
#include <string>
#include <string_view>

namespace agent_tools {

class TaxonomyError {
public:
    enum class Kind : std::uint8_t { NotFound, EditAmbiguous, ExecutionFailed, OutputTruncated };

    TaxonomyError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    static TaxonomyError not_found(std::string detail) { return {Kind::NotFound, std::move(detail)}; }
    static TaxonomyError edit_ambiguous(std::string detail) { return {Kind::EditAmbiguous, std::move(detail)}; }
    static TaxonomyError execution_failed(std::string detail) { return {Kind::ExecutionFailed, std::move(detail)}; }
    static TaxonomyError output_truncated(std::string detail) { return {Kind::OutputTruncated, std::move(detail)}; }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    // "MIVO_TOOL_NOT_FOUND", "MIVO_TOOL_EDIT_AMBIGUOUS", ...
    static std::string_view code(Kind kind);
    // "{code}: {detail}", the detail exactly as given.
    std::string display() const;

    friend bool operator==(const TaxonomyError&, const TaxonomyError&) = default;

private:
    Kind kind_;
    std::string detail_;
};

class ToolError {
public:
    enum class Kind : std::uint8_t { Validation, Execution, NotFound, NotAllowedInMode };

    ToolError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    // Always Execution, with the coded error's display text.
    ToolError(const TaxonomyError& error) : ToolError(Kind::Execution, error.display()) {}

    static ToolError validation(std::string text) { return {Kind::Validation, std::move(text)}; }
    static ToolError execution(std::string text) { return {Kind::Execution, std::move(text)}; }
    static ToolError not_found(std::string tool_name) { return {Kind::NotFound, std::move(tool_name)}; }
    static ToolError not_allowed_in_mode(std::string tool_name) {
        return {Kind::NotAllowedInMode, std::move(tool_name)};
    }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // "Validation failed: {}", "Execution failed: {}", "Tool not found: {}",
    // "Tool not allowed in mode: {}".
    std::string display() const;

    friend bool operator==(const ToolError&, const ToolError&) = default;

private:
    Kind kind_;
    std::string text_;
};

}  // namespace agent_tools
