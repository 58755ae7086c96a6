// Finds a capturing lambda built inside a `co_await` expression. g++ 12 may destroy such a
// lambda twice (its captures freed twice: a use-after-free), so the lambda is named in a
// statement of its own and the name is awaited.
//
//   mivo_coawait_lambdas <folder>...       every .cpp/.hpp below the folders; exit 1 on a find
//   mivo_coawait_lambdas --fixture <file>  the finds in that file are exactly its lines that
//                                          end with the marker "// finds"
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The text with comments, string and character literals blanked out (newlines kept, so
// offsets still give line numbers).
std::string code_only(const std::string& text) {
    std::string out = text;
    const std::size_t n = text.size();
    auto blank = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to && k < n; ++k) {
            if (out[k] != '\n') out[k] = ' ';
        }
    };
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            std::size_t end = text.find('\n', i);
            if (end == std::string::npos) end = n;
            blank(i, end);
            i = end;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            std::size_t end = text.find("*/", i + 2);
            end = end == std::string::npos ? n : end + 2;
            blank(i, end);
            i = end;
        } else if (c == 'R' && i + 1 < n && text[i + 1] == '"' &&
                   (i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_'))) {
            const std::size_t open = text.find('(', i + 2);
            if (open == std::string::npos) break;
            const std::string close = ")" + text.substr(i + 2, open - (i + 2)) + "\"";
            std::size_t end = text.find(close, open);
            end = end == std::string::npos ? n : end + close.size();
            blank(i + 1, end);
            i = end;
        } else if (c == '"' || (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(text[i - 1]))))) {
            // A quote after a hex digit is a digit separator (1'000), not a literal.
            std::size_t k = i + 1;
            while (k < n && text[k] != c && text[k] != '\n') k += text[k] == '\\' ? 2 : 1;
            blank(i + 1, k);
            i = k + 1;
        } else {
            ++i;
        }
    }
    return out;
}

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::size_t skip_space(const std::string& s, std::size_t i) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}

// The end of the expression that starts at `from`: the first `;` or `,` outside brackets, or
// the bracket that closes one opened before it.
std::size_t expression_end(const std::string& s, std::size_t from) {
    int depth = 0;
    for (std::size_t i = from; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            if (depth == 0) return i;
            --depth;
        } else if ((c == ';' || c == ',') && depth == 0) {
            return i;
        }
    }
    return s.size();
}

// Where a lambda with a non-empty capture list starts in [from, to), or npos.
std::size_t capturing_lambda(const std::string& s, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        if (s[i] != '[') continue;
        if (i + 1 < to && s[i + 1] == '[') {  // an attribute
            i = s.find("]]", i);
            if (i == std::string::npos) return std::string::npos;
            ++i;
            continue;
        }
        // A subscript follows a name, a call or another subscript; a lambda does not.
        std::size_t p = i;
        while (p > 0 && std::isspace(static_cast<unsigned char>(s[p - 1]))) --p;
        if (p > 0) {
            const char before = s[p - 1];
            if (ident_char(before) || before == ')' || before == ']') {
                // `return [x] {...}` and friends: a keyword before the bracket starts a lambda.
                std::size_t w = p;
                while (w > 0 && ident_char(s[w - 1])) --w;
                const std::string word = s.substr(w, p - w);
                if (word != "return" && word != "co_return" && word != "co_await" && word != "co_yield") continue;
            }
        }
        int depth = 0;
        std::size_t close = i;
        for (; close < to; ++close) {
            if (s[close] == '[' || s[close] == '(' || s[close] == '{') ++depth;
            if (s[close] == ']' || s[close] == ')' || s[close] == '}') {
                if (--depth == 0) break;
            }
        }
        if (close >= to) continue;
        bool empty = true;
        for (std::size_t k = i + 1; k < close; ++k) empty = empty && std::isspace(static_cast<unsigned char>(s[k]));
        const std::size_t next = skip_space(s, close + 1);
        const bool lambda = next < s.size() && (s[next] == '(' || s[next] == '{' || s[next] == '<' ||
                                                s.compare(next, 7, "mutable") == 0 || s.compare(next, 2, "->") == 0);
        if (lambda && !empty) return i;
    }
    return std::string::npos;
}

// The lines (1-based) of every co_await whose expression builds a capturing lambda.
std::vector<int> finds_in(const std::string& text) {
    const std::string s = code_only(text);
    std::vector<int> lines;
    const std::string keyword = "co_await";
    for (std::size_t at = s.find(keyword); at != std::string::npos; at = s.find(keyword, at + keyword.size())) {
        if ((at > 0 && ident_char(s[at - 1])) ||
            (at + keyword.size() < s.size() && ident_char(s[at + keyword.size()])))
            continue;
        const std::size_t from = at + keyword.size();
        const std::size_t to = expression_end(s, from);
        if (capturing_lambda(s, from, to) == std::string::npos) continue;
        lines.push_back(1 + static_cast<int>(std::count(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(at), '\n')));
    }
    return lines;
}

bool read(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

int check_fixture(const fs::path& path) {
    std::string text;
    if (!read(path, text)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 2;
    }
    std::set<int> expected;
    int line = 1;
    for (std::size_t start = 0; start < text.size(); ++line) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string row = text.substr(start, end - start);
        if (row.size() >= 8 && row.compare(row.size() - 8, 8, "// finds") == 0) expected.insert(line);
        start = end + 1;
    }
    const auto found = finds_in(text);
    const std::set<int> got(found.begin(), found.end());
    int status = 0;
    for (int l : expected) {
        if (!got.contains(l)) {
            std::fprintf(stderr, "%s:%d: not found\n", path.c_str(), l);
            status = 1;
        }
    }
    for (int l : got) {
        if (!expected.contains(l)) {
            std::fprintf(stderr, "%s:%d: found, but not marked\n", path.c_str(), l);
            status = 1;
        }
    }
    if (expected.empty()) {
        std::fprintf(stderr, "%s: the fixture marks nothing\n", path.c_str());
        status = 1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--fixture") return check_fixture(argv[2]);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder>... | --fixture <file>\n", argv[0]);
        return 2;
    }
    int finds = 0;
    std::size_t files = 0;
    for (int a = 1; a < argc; ++a) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(argv[a], ec), end; !ec && it != end; it.increment(ec)) {
            const auto& path = it->path();
            if (it->is_directory() && (path.filename() == "node_modules" || path.filename().string().starts_with("build"))) {
                it.disable_recursion_pending();
                continue;
            }
            const auto ext = path.extension();
            if (!it->is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".cc")) continue;
            std::string text;
            if (!read(path, text)) continue;
            ++files;
            for (int line : finds_in(text)) {
                std::fprintf(stderr,
                             "%s:%d: a capturing lambda inside a co_await expression (g++ 12 may destroy it "
                             "twice): name it in a statement of its own first\n",
                             path.c_str(), line);
                ++finds;
            }
        }
        if (ec) {
            std::fprintf(stderr, "%s: %s\n", argv[a], ec.message().c_str());
            return 2;
        }
    }
    if (files == 0) {
        std::fprintf(stderr, "no sources found\n");
        return 2;
    }
    return finds == 0 ? 0 : 1;
}
