/*
 * Reduces source code in up to two passes. The first walks the lines with a small state machine
 * that drops comments but keeps documentation, guided by a per-language syntax table; the second,
 * used at the aggressive level, keeps imports, signatures and some declarations and leaves out
 * most of the bodies. Both judge a line by its trimmed form but emit it with its indentation. The
 * scan for comment openers looks at one line at a time, so only the caller's flags carry state
 * across lines.
 */
#include "quarle_compression/code.hpp"

#include <array>
#include <cstdint>

#include "builtin_patterns.hpp"
#include "quarle_compression/lines.hpp"
#include "platform/text/utf8.hpp"

namespace quarle_compression {
namespace {

struct Extension {
    // Lower case, without the dot, and at most eight characters, the longest that from_extension
    // looks up.
    std::string_view ext;
    Language::Value language;
};

constexpr std::array kExtensions{
    Extension{"rs", Language::Rust},        Extension{"py", Language::Python},
    Extension{"pyw", Language::Python},     Extension{"js", Language::JavaScript},
    Extension{"mjs", Language::JavaScript}, Extension{"cjs", Language::JavaScript},
    Extension{"ts", Language::TypeScript},  Extension{"tsx", Language::TypeScript},
    Extension{"go", Language::Go},          Extension{"c", Language::C},
    Extension{"h", Language::C},            Extension{"cc", Language::Cpp},
    Extension{"hh", Language::Cpp},         Extension{"cpp", Language::Cpp},
    Extension{"cxx", Language::Cpp},        Extension{"hpp", Language::Cpp},
    Extension{"java", Language::Java},      Extension{"rb", Language::Ruby},
    Extension{"sh", Language::Shell},       Extension{"zsh", Language::Shell},
    Extension{"bash", Language::Shell},     Extension{"md", Language::Data},
    Extension{"yml", Language::Data},       Extension{"xml", Language::Data},
    Extension{"csv", Language::Data},       Extension{"tsv", Language::Data},
    Extension{"gql", Language::Data},       Extension{"sql", Language::Data},
    Extension{"txt", Language::Data},       Extension{"env", Language::Data},
    Extension{"json", Language::Data},      Extension{"yaml", Language::Data},
    Extension{"toml", Language::Data},      Extension{"lock", Language::Data},
    Extension{"jsonc", Language::Data},     Extension{"json5", Language::Data},
    Extension{"graphql", Language::Data},   Extension{"markdown", Language::Data},
};

// Comment syntax; empty texts mean the language has no such form.
struct Syntax {
    std::string_view line_comment;
    std::string_view block_open;
    std::string_view block_close;
    std::string_view doc_open;  // a block comment starting with this is kept
    std::string_view doc_line;  // a line comment starting with this is kept
};

// Rust alone has a documentation line form. Ruby and Shell keep no comment form, as their doc
// texts are empty.
Syntax syntax_of(Language language) {
    switch (language) {
        case Language::Rust: return {"//", "/*", "*/", "/**", "///"};
        case Language::JavaScript:
        case Language::TypeScript:
        case Language::Go:
        case Language::C:
        case Language::Cpp:
        case Language::Java: return {"//", "/*", "*/", "/**", ""};
        case Language::Python: return {"#", "\"\"\"", "\"\"\"", "\"\"\"", ""};
        case Language::Ruby: return {"#", "=begin", "=end", "", ""};
        case Language::Shell: return {"#", "", "", "", ""};
        default: return {};
    }
}

// Skips a character literal ('a', '\n', '\u{1F600}') starting at t[i] == '\''; returns the
// index after it, or i + 1 when the quote starts none (a Rust lifetime, say).
std::size_t skip_char_literal(std::string_view t, std::size_t i) {
    std::size_t j = i + 1;
    if (j < t.size() && t[j] == '\\') {
        std::size_t close = t.find('\'', j + 2);
        return close != std::string_view::npos && close - j <= 10 ? close + 1 : i + 1;
    }
    std::size_t len = 1;
    if (j < t.size()) {
        auto b = static_cast<unsigned char>(t[j]);
        // The lead byte gives the length of a UTF-8 character: in 'é' it is 0xC3, so the closing
        // quote is expected two bytes on.
        len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    }
    // For the lifetime in `&'a str` a space stands where the quote would be, so only the opening
    // quote is skipped.
    return j + len < t.size() && t[j + len] == '\'' ? j + len + 1 : i + 1;
}

// Where "/*" opens a comment in the trimmed line `t`: not inside a string or character
// literal and not after "//". A glob such as "src/*.rs" inside a string opens nothing.
std::size_t find_c_comment_opener(std::string_view t, Language language) {
    // In these two a single quote delimits a string of any length; in the other languages it goes
    // to skip_char_literal.
    const bool quote_strings = language == Language::JavaScript || language == Language::TypeScript;
    const bool backtick_strings = quote_strings || language == Language::Go;
    std::size_t i = 0;
    while (i < t.size()) {
        char c = t[i];
        if (c == '/' && i + 1 < t.size()) {
            if (t[i + 1] == '*') return i;
            if (t[i + 1] == '/') return std::string_view::npos;
        }
        if (c == '"' || (c == '`' && backtick_strings) || (c == '\'' && quote_strings)) {
            std::size_t j = i + 1;
            while (j < t.size() && t[j] != c) j += t[j] == '\\' ? 2 : 1;
            if (j >= t.size()) return std::string_view::npos;  // the string runs to the line's end
            i = j + 1;
            continue;
        }
        i = c == '\'' ? skip_char_literal(t, i) : i + 1;
    }
    return std::string_view::npos;
}

// Keeps at most two line feeds in a row, that is one blank line: "a\n\n\n\nb" becomes "a\n\nb".
void collapse_blank_runs(std::string& s) {
    std::string out;
    out.reserve(s.size());
    std::size_t run = 0;
    for (char c : s) {
        run = c == '\n' ? run + 1 : 0;
        if (run <= 2) out.push_back(c);
    }
    s.swap(out);
}

std::string trimmed_copy(const std::string& s) { return std::string(platform::text::trim(s)); }

// Tracks one body at a time, with depth counting the braces opened since the signature line. For
// `fn f()`, `{`, `g();`, `}` the depth goes 0, 1, 1, 0: both brace lines are kept, the call is
// dropped, and the return to 0 ends the body.
std::string outline(std::string_view minimised) {
    std::string out;
    out.reserve(minimised.size() / 2);
    std::int64_t depth = 0;
    bool in_body = false;
    auto keep = [&](std::string_view line) {
        out.append(line);
        out.push_back('\n');
    };
    for_each_line(minimised, [&](std::string_view line) {
        std::string_view t = platform::text::trim(line);
        // Imports and signatures are tested before the body state, so they are found at any
        // nesting; a method inside a class restarts the count.
        if (patterns::import_pattern().matches(t)) {
            keep(line);
            return true;
        }
        if (patterns::func_signature().matches(t)) {
            keep(line);
            depth = 0;  // braces on the signature line itself are not counted
            in_body = true;
            return true;
        }
        std::int64_t opens = 0, closes = 0;
        for (char c : t) {
            opens += c == '{';
            closes += c == '}';
        }
        if (!in_body) {
            if (t.starts_with("const ") || t.starts_with("static ") || t.starts_with("let ") ||
                t.starts_with("pub const ") || t.starts_with("pub static "))
                keep(line);
            return true;
        }
        depth += opens - closes;
        // The depth already includes this line, so one that opens a second level, such as a nested
        // `if x {`, is dropped too.
        if (depth >= 2) return true;
        if (t == "{" || t == "}" || t.ends_with("{")) keep(line);
        if (depth == 1) return true;
        // Reached at depth 0 or below. After `fn f() {` a first line `g();` leaves the depth at 0
        // and is replaced by this marker, while a lone `}` was kept above and needs none.
        if (!t.empty() && t != "}") keep("    // ... implementation");
        in_body = false;
        return true;
    });
    return trimmed_copy(out);
}

}  // namespace

Language Language::from_extension(std::string_view extension) noexcept {
    // The bound protects the 8-byte buffer and loses no match, as the longest table entry,
    // "markdown", has eight letters. A longer entry needs both raised.
    if (extension.empty() || extension.size() > 8) return Unknown;
    char lower[8];
    for (std::size_t i = 0; i < extension.size(); ++i) {
        char c = extension[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    std::string_view key(lower, extension.size());
    for (const auto& e : kExtensions)
        if (e.ext == key) return e.language;
    return Unknown;
}

std::string_view Language::name() const noexcept {
    // Indexed by value_, so the names must stand in the order of the Language::Value enumerators.
    static constexpr std::array<std::string_view, 12> kNames{
        "Rust", "Python", "JavaScript", "TypeScript", "Go", "C", "Cpp", "Java", "Ruby", "Shell", "Data", "Unknown"};
    return value_ < kNames.size() ? kNames[value_] : "Unknown";
}

namespace code {

std::string minimal(std::string_view input, Language language) {
    // These two have no comment syntax. An empty line_comment is a prefix of every line, so going
    // on would drop the whole text.
    if (language == Language::Data || language == Language::Unknown) return std::string(input);
    const Syntax syntax = syntax_of(language);
    const bool c_style = syntax.block_open == "/*";
    std::string out;
    out.reserve(input.size());
    bool in_block = false;      // B
    bool in_docstring = false;  // S
    for_each_line(input, [&](std::string_view line) {
        std::string_view t = platform::text::trim(line);
        // Block handling is off inside a docstring, whose lines must not be taken for comment
        // openers.
        if (!in_docstring && !syntax.block_open.empty()) {
            if (in_block) {
                // The line holding the closer is still dropped; output resumes with the next one.
                in_block = t.find(syntax.block_close) == std::string_view::npos;
                return true;
            }
            std::size_t open = c_style ? find_c_comment_opener(t, language) : t.find(syntax.block_open);
            // A block that starts as documentation sets no flag: its lines go through the ordinary
            // rules below and so stay.
            if (open != std::string_view::npos && (syntax.doc_open.empty() || !t.starts_with(syntax.doc_open))) {
                // For "/*" the closer must follow the opener; Python's opener and closer
                // are the same text, so there the opener itself counts as its closer.
                std::size_t from = c_style ? open + syntax.block_open.size() : 0;
                in_block = t.find(syntax.block_close, from) == std::string_view::npos;
                return true;
            }
        }
        if (language == Language::Python && t.starts_with("\"\"\"")) {
            out.append(line).push_back('\n');
            in_docstring = !in_docstring;
        } else if (in_docstring) {
            out.append(line).push_back('\n');
        } else if (t.starts_with(syntax.line_comment)) {
            if (!syntax.doc_line.empty() && t.starts_with(syntax.doc_line)) out.append(line).push_back('\n');
        } else if (t.empty()) {
            // A line of spaces becomes a bare line feed, because collapse_blank_runs counts only
            // adjacent ones.
            out.push_back('\n');
        } else {
            out.append(line).push_back('\n');
        }
        return true;
    });
    // Runs after the loop, since dropping a comment between two blank lines brings them together.
    collapse_blank_runs(out);
    return trimmed_copy(out);
}

std::string filter(std::string_view text, Language language, CompressionLevel level) {
    switch (level) {
        case CompressionLevel::Off: return std::string(text);
        case CompressionLevel::Minimal: return minimal(text, language);
        case CompressionLevel::Aggressive:
            if (language == Language::Data || language == Language::Unknown) return minimal(text, language);
            // The outline needs minimised text: braces in removed comments would otherwise enter
            // its depth count.
            return outline(minimal(text, language));
    }
    // Reached only by a value outside the enumerators, which is treated like Off.
    return std::string(text);
}

}  // namespace code
}  // namespace quarle_compression
