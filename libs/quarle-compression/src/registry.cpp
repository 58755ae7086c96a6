/*
 * Compiles the built-in rule files into one ordered list of filters and finds the first one that
 * matches a command. REGISTRY holds the list that the rest of the library shares.
 */
#include "quarle_compression/registry.hpp"

#include <fmt/format.h>

#include "log.hpp"
#include "quarle_compression/toml_rules.hpp"

namespace quarle_compression {

std::vector<CompiledFilter> build_registry(std::span<const BuiltinRuleFile> files) {
    std::vector<CompiledFilter> filters;
    for (const BuiltinRuleFile& file : files) {
        auto compiled = toml_rules::parse_and_compile(file.label, file.text);
        if (!compiled.has_value()) {
            log::warn(log::kRulesTarget, fmt::format("compression: builtin rules '{}' failed: {}", file.label,
                                                     toml_rules::to_string(compiled.error())));
            // A file that fails as a whole costs only its own filters.
            continue;
        }
        for (auto& filter : *compiled) filters.push_back(std::move(filter));
    }
    return filters;
}

const std::vector<CompiledFilter>& REGISTRY() {
    // A function-local static: built once, other callers wait for the first.
    static const std::vector<CompiledFilter> registry = build_registry(builtin_rule_files());
    return registry;
}

// Order decides between several matches: the earlier element wins. The pointer leads into the
// vector, so it is valid only while the vector lives unchanged.
const CompiledFilter* find_filter(const std::vector<CompiledFilter>& filters, std::string_view command) {
    for (const CompiledFilter& filter : filters)
        if (filter.match_command.matches(command)) return &filter;
    return nullptr;
}

}  // namespace quarle_compression
