/*
 * Pins how paths, typed text and stored JSON turn into Lang, SymbolKind and the index's records,
 * and back. The two parsers are checked against tables of input and expected result. Records are
 * checked in both directions: write_json must give exact text, and cache::encode followed by
 * cache::decode must give back equal entries. The strictness cases wrap hand-written JSON in a
 * minimal cache document, so the record readers are reached through cache::decode, where one bad
 * symbol or file entry makes the whole decode fail.
 */
#include "agent_index/model.hpp"

#include <gtest/gtest.h>

#include "agent_index/cache.hpp"

namespace agent_index {
namespace {

TEST(Lang, FromPathByExtension) {
    // The last extension decides and its case is ignored, so "types.d.ts" is TypeScript and
    // "Main.RS" is Rust. A name that merely starts with a dot, such as ".py", has no extension,
    // while a trailing slash is ignored: "src/a.rs/" still gives Rust.
    const std::pair<std::string_view, std::optional<Lang>> cases[] = {
        {"src/App.TSX", Lang::Tsx},     {"lib/x.mjs", Lang::Tsx},  {"types.d.ts", Lang::TypeScript},
        {"stub.pyi", Lang::Python},     {"Main.RS", Lang::Rust},   {"cmd/main.go", Lang::Go},
        {"a.cts", Lang::TypeScript},    {"Makefile", std::nullopt}, {".py", std::nullopt},
        {"notes.", std::nullopt},       {"dir/..", std::nullopt},  {"x.pyw", std::nullopt},
        {"", std::nullopt},             {"src/a.rs/", Lang::Rust},  {"a.\xff", std::nullopt},
    };
    for (const auto& [path, lang] : cases)
        EXPECT_EQ(lang_from_path(path), lang) << path;
}

TEST(SymbolKind, ParsesWhatUsersType) {
    // Case is ignored and short forms are accepted, but nothing is trimmed: "fn" in capitals
    // parses while " fn" with its leading space does not.
    const std::pair<std::string_view, std::optional<SymbolKind>> cases[] = {
        {"FN", SymbolKind::Function},     {"Func", SymbolKind::Function}, {"Constant", SymbolKind::Const},
        {"interface", SymbolKind::Interface}, {"", std::nullopt},         {" fn", std::nullopt},
        {"impl", std::nullopt},           {"module", std::nullopt},       {"var", std::nullopt},
    };
    for (const auto& [text, kind] : cases)
        EXPECT_EQ(parse_kind(text), kind) << text;
}

// Holds values that a careless writer or reader would damage: quotes and a backslash in the path,
// a control byte and a non-ASCII letter in a signature, and 4294967295, the largest 32-bit count.
// The language disagrees with the .rs ending, so deriving it from the path on reading would break
// the round trip.
FileEntry sample() {
    FileEntry entry;
    entry.path = "src/\"q\"\\x.rs";
    entry.mtime_ms = 1'700'000'000'123;
    entry.size = 42;
    entry.lang = Lang::TypeScript;
    entry.parsed = true;
    entry.symbols = {{"Foo", SymbolKind::Struct, "pub struct Foo<T> {", 3, 9, std::nullopt},
                     {"new", SymbolKind::Method, "fn new() -> Self \x01 é", 4, 6, "Foo"}};
    entry.refs = {{"Foo", 4}, {"zeta", 1}, {"alpha", 4294967295u}};
    return entry;
}

TEST(Records, WriteInFixedOrderAndReadBack) {
    std::string out;
    write_json(out, Symbol{"f", SymbolKind::Function, "fn f()", 1, 2, std::nullopt});
    EXPECT_EQ(out, R"j({"name":"f","kind":"function","signature":"fn f()","line":1,"end_line":2,"parent":null})j");
    out.clear();
    FileEntry plain{"README", 5, 6, std::nullopt, true, {}, {}};
    write_json(out, plain);
    EXPECT_EQ(out, R"({"path":"README","mtime_ms":5,"size":6,"lang":null,"parsed":true,"symbols":[],"refs":[]})");

    // The map key must equal the entry's own path, because the JSON holds a plain list of files
    // and decode keys them by "path" again.
    const cache::Entries entries = {{sample().path, sample()}, {plain.path, plain}};
    auto back = cache::decode(cache::encode("/r", entries), "/r");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, entries);
}

TEST(Records, StrictReading) {
    // Ends inside the open "symbols" array; read() adds one symbol and then closes the array, the
    // entry, the file list and the document. "lang" is left out, which is accepted.
    const std::string entry_head = R"({"path":"a.rs","mtime_ms":1,"size":2,"parsed":true,"refs":[],"symbols":[)";
    auto read = [&](std::string_view symbol_json) {
        return cache::decode(R"({"version":1,"root":"/r","files":[)" + entry_head + std::string(symbol_json) + "]}]}",
                             "/r");
    };
    // Any key order, unknown keys skipped, parent missing reads as none.
    auto ok = read(R"({"end_line":2,"x":[1,{}],"line":1,"signature":"s","kind":"const","name":"N"})");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->at("a.rs").symbols.at(0), (Symbol{"N", SymbolKind::Const, "s", 1, 2, std::nullopt}));

    // Kinds are matched exactly here, unlike in parse_kind, so "Function" fails. The number cases
    // sit at the edges of an unsigned 32-bit integer: -1 is below it, 4294967296 is one past its
    // maximum, and 1.0 is not written as an integer.
    const std::string_view bad[] = {
        R"({"name":"N","kind":"Function","signature":"s","line":1,"end_line":2})",
        R"({"name":"N","kind":"const","signature":"s","line":1})",
        R"({"name":"N","name":"M","kind":"const","signature":"s","line":1,"end_line":2})",
        R"({"name":"N","kind":"const","signature":"s","line":-1,"end_line":2})",
        R"({"name":"N","kind":"const","signature":"s","line":4294967296,"end_line":2})",
        R"({"name":"N","kind":"const","signature":"s","line":1.0,"end_line":2})",
        R"({"name":"N","kind":"const","signature":"s","line":1,"end_line":2,"parent":3})",
    };
    for (std::string_view symbol : bad)
        EXPECT_FALSE(read(symbol).has_value()) << symbol;

    // The first entry fails on its language alone: the stored spelling is "type_script", as the
    // accepted document further down shows.
    const std::string files_bad[] = {
        R"({"path":"a","mtime_ms":1,"size":2,"lang":"typescript","parsed":true,"symbols":[],"refs":[]})",
        R"({"path":"a","mtime_ms":1,"size":2,"parsed":1,"symbols":[],"refs":[]})",
        R"({"path":"a","mtime_ms":1,"size":2,"parsed":true,"symbols":[],"refs":[["x"]]})",
        R"({"path":"a","mtime_ms":1,"size":2,"parsed":true,"symbols":[],"refs":[["x",-1]]})",
        R"({"path":"a","mtime_ms":1,"parsed":true,"symbols":[],"refs":[]})",
    };
    for (const std::string& entry : files_bad)
        EXPECT_FALSE(cache::decode(R"({"version":1,"root":"/r","files":[)" + entry + "]}", "/r").has_value()) << entry;
    auto ts = cache::decode(
        R"({"version":1,"root":"/r","files":[{"path":"a","mtime_ms":1,"size":2,"lang":"type_script","parsed":false,"symbols":[],"refs":[]}]})",
        "/r");
    ASSERT_TRUE(ts.has_value());
    EXPECT_EQ(ts->at("a").lang, Lang::TypeScript);
}

}  // namespace
}  // namespace agent_index
