#include "quarle_compression/ansi.hpp"

#include <cstdlib>

#include "mivo/diag.hpp"
#include "text.hpp"

namespace quarle_compression::ansi {

const re2::RE2& ANSI_RE() {
    static const re2::RE2 re = [] {
        re2::RE2::Options options;
        options.set_log_errors(false);
        return re2::RE2("\\x1b\\[[0-9;?]*[a-zA-Z]|\\x1b\\][^\\x07\\x1b]*(?:\\x07|\\x1b\\\\)", options);
    }();
    if (!re.ok()) [[unlikely]] {
        mivo::diag("quarle_compression", "built-in pattern ANSI_RE does not compile: {}", re.error());
        std::abort();
    }
    return re;
}

std::string strip(std::string_view text) {
    std::string out(text);
    // Every match starts with ESC, so text without one needs no regex pass.
    if (text.find('\x1b') != std::string_view::npos) re2::RE2::GlobalReplace(&out, ANSI_RE(), "");
    return out;
}

std::string truncate(std::string_view text, std::size_t n) {
    if (text::char_count(text) <= n) return std::string(text);
    if (n < 3) return "...";
    std::string out(text::first_chars(text, n - 3));
    out += "...";
    return out;
}

}  // namespace quarle_compression::ansi
