/*
 * Turns tool error kinds into stable code strings and into one-line messages that combine the kind
 * with its detail text.
 */
#include "agent_tools/errors.hpp"

#include <fmt/format.h>

namespace agent_tools {

std::string_view TaxonomyError::code(Kind kind) {
    // Having no default label lets the compiler warn when a new kind lacks a case.
    switch (kind) {
        case Kind::NotFound: return "MIVO_TOOL_NOT_FOUND";
        case Kind::EditAmbiguous: return "MIVO_TOOL_EDIT_AMBIGUOUS";
        case Kind::ExecutionFailed: return "MIVO_TOOL_EXECUTION_FAILED";
        case Kind::OutputTruncated: return "MIVO_TOOL_OUTPUT_TRUNCATED";
    }
    // Reached for a value outside the enumerators, which then reads as a plain execution failure.
    return "MIVO_TOOL_EXECUTION_FAILED";
}

std::string TaxonomyError::display() const { return fmt::format("{}: {}", code(kind_), detail_); }

std::string ToolError::display() const {
    switch (kind_) {
        case Kind::Validation: return fmt::format("Validation failed: {}", text_);
        case Kind::Execution: return fmt::format("Execution failed: {}", text_);
        case Kind::NotFound: return fmt::format("Tool not found: {}", text_);
        case Kind::NotAllowedInMode: return fmt::format("Tool not allowed in mode: {}", text_);
    }
    // The same fallback here: the bare text without a prefix.
    return text_;
}

}  // namespace agent_tools
