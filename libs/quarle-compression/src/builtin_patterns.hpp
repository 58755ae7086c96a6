#pragma once
// Built-in regular expressions, each compiled on first use and then shared read-only.
// A built-in pattern that does not compile is a defect of this program: it stops it.

#include <re2/re2.h>

namespace quarle_compression::patterns {

// ^(pub\s+)?(async\s+)?(fn|def|function|func|class|struct|enum|trait|interface|type)\s+\w+
// with Unicode \s and \w.
const re2::RE2& func_signature();
// ^(use |import |from |require\(|#include)
const re2::RE2& import_pattern();

}  // namespace quarle_compression::patterns
