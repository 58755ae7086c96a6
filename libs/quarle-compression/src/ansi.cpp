/*
 * Removes terminal escape sequences through one shared pattern and shortens text by counting
 * characters, not bytes.
 */
#include "quarle_compression/ansi.hpp"

#include "builtin_patterns.hpp"
#include "platform/text/utf8.hpp"

namespace quarle_compression::ansi {

const platform::regex::Regex& ANSI_RE() {
    static const platform::regex::Regex re =
        patterns::compile_builtin("ANSI_RE", R"(\x1b\[[0-9;?]*[a-zA-Z]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\))");
    return re;
}

std::string strip(std::string_view text) {
    // Every match starts with ESC, so text without one needs no regex pass.
    if (text.find('\x1b') == std::string_view::npos) return std::string(text);
    return ANSI_RE().replace_all(text, "");
}

std::string truncate(std::string_view text, std::size_t n) {
    if (platform::text::char_count(text) <= n) return std::string(text);
    if (n < 3) return "...";
    // The dots count towards n: at n = 8, a longer text keeps five characters and comes out
    // exactly eight long.
    std::string out(platform::text::take_chars(text, n - 3));
    out += "...";
    return out;
}

}  // namespace quarle_compression::ansi
