#pragma once
// The built-in rule files and the process-wide, ordered list of filters compiled from them.

#include <span>
#include <string_view>
#include <vector>

#include "quarle_compression/compiled_filter.hpp"

namespace quarle_compression {

struct BuiltinRuleFile {
    std::string_view label;  // "git", "cargo", ...: names the file in messages
    std::string_view text;   // the rule file's TOML
};

// The seven built-in files in their fixed order: git, cargo, npm, pnpm, pytest, docker, generic.
std::span<const BuiltinRuleFile> builtin_rule_files();

// Compiles `files` in order, each file's filters in name order. A file that fails is left out
// with the warning "compression: builtin rules '{label}' failed: {error}".
std::vector<CompiledFilter> build_registry(std::span<const BuiltinRuleFile> files);

// The filters of the built-in files, compiled on the first call (callers arriving meanwhile
// wait) and shared read-only afterwards; never rebuilt.
const std::vector<CompiledFilter>& REGISTRY();

// The first filter of `filters` whose match_command matches anywhere in `command`.
const CompiledFilter* find_filter(const std::vector<CompiledFilter>& filters, std::string_view command);

}  // namespace quarle_compression
