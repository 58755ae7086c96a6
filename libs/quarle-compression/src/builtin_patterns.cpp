/*
 * Compiles the program's fixed patterns and ends the process, after a diagnostic, when one is
 * malformed, so callers never handle an error. Function-local statics make the first call compile
 * and concurrent first calls wait for it.
 */
#include "builtin_patterns.hpp"

#include <cstdlib>

#include "mivo/diag.hpp"

namespace quarle_compression::patterns {

platform::regex::Regex compile_builtin(std::string_view name, std::string_view pattern) {
    platform::regex::RegexOptions options;
    options.unicode_classes = true;
    auto re = platform::regex::Regex::compile(pattern, options);
    if (!re.has_value()) {
        mivo::diag("quarle_compression", "built-in pattern {} does not compile: {}", name, re.error().message);
        std::abort();
    }
    return std::move(re).value();
}

const platform::regex::Regex& func_signature() {
    // Only `pub` and `async` may precede the keyword, so `pub(crate) fn f` does not match.
    static const platform::regex::Regex re = compile_builtin(
        "FUNC_SIGNATURE",
        R"(^(pub\s+)?(async\s+)?(fn|def|function|func|class|struct|enum|trait|interface|type)\s+\w+)");
    return re;
}

const platform::regex::Regex& import_pattern() {
    static const platform::regex::Regex re =
        compile_builtin("IMPORT_PATTERN", R"(^(use |import |from |require\(|#include))");
    return re;
}

}  // namespace quarle_compression::patterns
