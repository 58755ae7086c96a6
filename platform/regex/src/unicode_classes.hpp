#pragma once
// The pattern rewriting behind RegexOptions::unicode_classes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::regex {

struct EnginePattern {
    std::string text;                          // what the engine compiles
    std::vector<std::size_t> user_groups;      // engine group index of each of the user's groups, in order
    std::vector<std::size_t> boundary_groups;  // engine groups marking where a \b matched
    std::size_t engine_groups = 0;             // capture groups the rewritten text holds
};

enum class Boundaries : unsigned char {
    Keep,            // \b stays as it is
    MarkAfter,       // \b becomes (?:\b()): the engine's ASCII \b, and a marker group
    MarkInsteadOf,   // \b becomes (?:()): only the marker group
};

// Maps \d \w \s and their negations to Unicode classes and handles each \b outside a class as
// `boundaries` says. Both marking forms give the same group layout.
EnginePattern rewrite_for_engine(std::string_view pattern, Boundaries boundaries);

// "[...]": the Unicode word class that \w maps to.
std::string_view word_class_pattern();

}  // namespace platform::regex
