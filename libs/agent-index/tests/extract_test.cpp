/*
 * Feeds short source texts in each supported language through extraction and checks the symbols,
 * signatures and identifier counts that come back. The run helper makes a parser and extracts,
 * shape turns the symbols into one comparable line each, and count_of looks up one identifier. The
 * later tests build large or deeply nested sources to reach the limits on signatures, names,
 * counts and depth.
 */
#include "agent_index/extract.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

namespace agent_index {
namespace {

Extracted run(Lang lang, std::string_view source) {
    Parser parser = make_parser();
    auto result = extract(*parser, lang, source);
    EXPECT_TRUE(result.has_value());
    // A failed extraction has already failed the test above; the empty result lets the helper
    // return without reading an absent value.
    return result ? *result : Extracted{};
}

// "kind name parent@line" per symbol, in output order.
std::vector<std::string> shape(const Extracted& e) {
    std::vector<std::string> out;
    for (const Symbol& s : e.symbols)
        out.push_back(std::string(to_string(s.kind)) + " " + s.name + (s.parent ? " " + *s.parent : "") + "@" +
                      std::to_string(s.line));
    return out;
}

// An identifier that is not listed counts as 0, so expecting 0 checks that a name was dropped or
// was not counted.
std::uint32_t count_of(const Extracted& e, std::string_view name) {
    for (const auto& [n, c] : e.refs)
        if (n == name)
            return c;
    return 0;
}

using Shape = std::vector<std::string>;

// The parent of new is Point, the type after "for", not the trait Wrapper. The function inside new
// gives no symbol, and neither does hidden_test in the module named tests, yet identifiers there
// are still counted.
TEST(Extract, Rust) {
    const auto e = run(Lang::Rust, R"(pub struct Point<T> { x: T, y: T }
enum Color { Red, Green }
type Alias = u32;
const LIMIT: usize = 3;
impl<T> Wrapper<T> for Point<T> {
    fn new() -> Self { fn inner() {} todo!() }
}
trait Shape { fn area(&self) -> f64; fn name(&self) -> &str { "s" } }
mod inner { fn helper() {} }
mod tests { fn hidden_test() { let counted_ident = 1; } }
)");
    EXPECT_EQ(shape(e), (Shape{"struct Point@1", "enum Color@2", "type Alias@3", "const LIMIT@4", "method new Point@6",
                               "trait Shape@8", "method area Shape@8", "method name Shape@8", "function helper@9"}));
    EXPECT_EQ(count_of(e, "counted_ident"), 1u);
    EXPECT_EQ(e.symbols[0].signature, "pub struct Point<T> { x: T, y: T }");
    EXPECT_EQ(e.symbols[4].end_line, 6u);
}

// Python constants are recognised by their upper-case names at module level. The tuple target, the
// name without letters, and the names inside the class or function give no symbol.
TEST(Extract, Python) {
    const auto e = run(Lang::Python, R"(MAX_SIZE = 10
_X1 = 1
TYPED: int = 3
lower = 1
A, B = 1, 2
__ = 0
class Service:
    INNER = 1
    def run(self):
        def nested(): pass
        LOCAL = 2
def top(): pass
)");
    EXPECT_EQ(shape(e), (Shape{"const MAX_SIZE@1", "const _X1@2", "const TYPED@3", "class Service@7",
                               "method run Service@9", "function top@12"}));
}

// A const or var holding a function is listed as a function, while the require call and the let
// variable are left out. Both grammars must give the same list for the shared source.
TEST(Extract, TypeScriptAndTsx) {
    const std::string_view source = R"(const LIMIT = 5;
export const URL = "x";
let mutable = 1;
const fs = require("fs");
const handler = () => 1;
var legacy = function () {};
function outer() { const INNER = 1; const inner = () => 2; }
export interface Shape { area(): number; }
abstract class Base { abstract size(): number; run() {} }
enum Mode { A }
type Id = string;
)";
    const Shape expected{"const LIMIT@1",    "const URL@2",      "function handler@5", "function legacy@6",
                         "function outer@7", "interface Shape@8", "method area Shape@8", "class Base@9",
                         "method size Base@9", "method run Base@9", "enum Mode@10",      "type Id@11"};
    EXPECT_EQ(shape(run(Lang::TypeScript, source)), expected);
    EXPECT_EQ(shape(run(Lang::Tsx, source)), expected);
    const auto jsx = run(Lang::Tsx, "export function App() { return <div className=\"a\">{props.title}</div>; }\n");
    EXPECT_EQ(shape(jsx), (Shape{"function App@1"}));
    EXPECT_EQ(count_of(jsx, "title"), 1u);
}

// The receiver's pointer and type parameter are stripped, so *Stack[T] gives the parent Stack.
TEST(Extract, Go) {
    const auto e = run(Lang::Go, R"(package main
type Reader interface { Read() }
type Point struct { X int }
type ID int
type Alias = Point
const Limit = 3
func Top() {}
func (s *Stack[T]) Push(v T) {}
)");
    EXPECT_EQ(shape(e), (Shape{"interface Reader@2", "struct Point@3", "type ID@4", "type Alias@5", "const Limit@6",
                               "function Top@7", "method Push Stack@8"}));
}

TEST(Extract, SignatureAndReferenceLimits) {
    // This line has 13 + 300 + 7 = 320 characters, so its signature is the first 200 followed by
    // "...".
    const std::string long_line = "fn f() { let " + std::string(300, 'x') + " = 1; }";
    // The 15 characters of code are padded with spaces to exactly 200, and the signature comes
    // back without the padding or an ellipsis.
    const auto e = run(Lang::Rust, long_line + "\nfn exactly() {}" + std::string(200 - 15, ' ') + "\n");
    ASSERT_EQ(e.symbols.size(), 2u);
    EXPECT_EQ(e.symbols[0].signature, long_line.substr(0, 200) + "...");
    EXPECT_EQ(e.symbols[1].signature, "fn exactly() {}");

    const auto multi = run(Lang::Python, "def f():\n    return \"" + std::string(150, 'x') + "é" + std::string(49, 'y') +
                                             "\"\ndef g(): pass\n");
    EXPECT_EQ(multi.symbols.size(), 2u);

    // Two-letter names are not counted. A 65-character name is dropped whole rather than cut,
    // which is why its first 64 characters are looked up as well.
    const auto counts = run(Lang::Python, "ab = abc + abc + abc + abc + abc\n" + std::string(65, 'z') + " = 1\n");
    EXPECT_EQ(count_of(counts, "ab"), 0u);
    EXPECT_EQ(count_of(counts, "abc"), 5u);
    EXPECT_EQ(count_of(counts, std::string(65, 'z')), 0u);
    EXPECT_EQ(count_of(counts, std::string(64, 'z')), 0u);
}

TEST(Extract, KeepsTheMostUsedThreeThousandIdentifiers) {
    std::string source;
    for (int i = 0; i < 3100; ++i)
        source += "id" + std::to_string(10000 + i) + " = 1\n";
    for (int i = 0; i < 100; ++i)
        source += "many_" + std::to_string(i) + " = id10000 + id10001\n";  // ensures repeated ones are kept
    // There are 3200 distinct names. The two repeated ones stay, and the 2998 remaining places go
    // to id10002 through id12999, since "id" sorts before "many_".
    const auto e = run(Lang::Python, source);
    ASSERT_EQ(e.refs.size(), kMaxRefs);
    EXPECT_TRUE(std::is_sorted(e.refs.begin(), e.refs.end()));
    EXPECT_EQ(count_of(e, "id10000"), 101u);
    // Among the once-used, ties go to the byte-wise smallest names: id13099 is among the dropped.
    EXPECT_EQ(count_of(e, "id13099"), 0u);
    EXPECT_EQ(count_of(e, "id10002"), 1u);
}

TEST(Extract, CountsEachFileOnItsOwn) {
    // A thread keeps its counting storage from file to file, and drops it after a file with
    // very many names: what came before never shows in the next file's counts.
    std::string large;
    for (int i = 0; i < 33'000; ++i)
        large += "name" + std::to_string(100'000 + i) + " = shared_name\n";
    const std::string small = "first_name = shared_name + shared_name\n";
    Extracted fresh;
    // A new thread has no counting storage from earlier files, so its result is the reference for
    // the small source. The join makes it ready before it is compared.
    std::thread([&] { fresh = run(Lang::Python, small); }).join();

    const Extracted first = run(Lang::Python, large);
    EXPECT_EQ(count_of(first, "shared_name"), 33'000u);
    EXPECT_EQ(run(Lang::Python, small).refs, fresh.refs);
    EXPECT_EQ(run(Lang::Python, large).refs, first.refs);
    EXPECT_EQ(run(Lang::Python, small).refs, fresh.refs);
}

// The name inside 300 parentheses lies below the depth limit and is not counted, but the statement
// after it still is.
TEST(Extract, DeepNestingIsCut) {
    std::string source = "x = ";
    for (int i = 0; i < 300; ++i)
        source += "(";
    source += "deep_name";
    for (int i = 0; i < 300; ++i)
        source += ")";
    source += "\nshallow_name = 1\n";
    const auto e = run(Lang::Python, source);
    EXPECT_EQ(count_of(e, "deep_name"), 0u);
    EXPECT_EQ(count_of(e, "shallow_name"), 1u);
}

}  // namespace
}  // namespace agent_index
