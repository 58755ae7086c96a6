#include "builtin_patterns.hpp"

#include <cstdlib>
#include <string>

#include "mivo/diag.hpp"

namespace quarle_compression::patterns {
namespace {

// Unicode White_Space and word characters, spelled out because RE2's \s and \w are ASCII.
#define QC_WS "[\\t\\n\\v\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"
#define QC_WORD "[\\p{L}\\p{M}\\p{Nd}\\p{Pc}]"

const re2::RE2& compile_or_die(const re2::RE2& re, const char* what) {
    if (!re.ok()) {
        mivo::diag("quarle_compression", "built-in pattern {} does not compile: {}", what, re.error());
        std::abort();
    }
    return re;
}

re2::RE2::Options quiet() {
    re2::RE2::Options options;
    options.set_log_errors(false);
    return options;
}

}  // namespace

const re2::RE2& func_signature() {
    static const re2::RE2 re(
        "^(pub" QC_WS "+)?(async" QC_WS "+)?(fn|def|function|func|class|struct|enum|trait|interface|type)" QC_WS
        "+" QC_WORD "+",
        quiet());
    static const re2::RE2& checked = compile_or_die(re, "FUNC_SIGNATURE");
    return checked;
}

const re2::RE2& import_pattern() {
    static const re2::RE2 re("^(use |import |from |require\\(|#include)", quiet());
    static const re2::RE2& checked = compile_or_die(re, "IMPORT_PATTERN");
    return checked;
}

}  // namespace quarle_compression::patterns
