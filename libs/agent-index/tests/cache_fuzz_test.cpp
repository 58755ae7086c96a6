// The cache file is read back from a folder on disk, so its reader must stand any bytes: a
// seeded run of random mutations of a valid file (the sanitizers catch what a crash would
// not), each read by the streaming reader and by a reference that parses the whole document
// first and reads the records from it; both must agree, and what they accept must survive
// another round trip.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_index/cache.hpp"
#include "cache_reader.hpp"
#include "mivo_testing/mutate.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/json/json.hpp"

namespace agent_index {
namespace {

constexpr std::string_view kRoot = "/work/proj";

// The rules read straight off a document tree: duplicate keys refused by the parser, the
// records by the model's own readers.
std::optional<cache::Entries> reference_decode(std::string_view text, std::string_view root) {
    platform::json::ParseOptions options;
    options.reject_duplicate_keys = true;
    auto parsed = platform::json::parse(text, options);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const nlohmann::json& doc = *parsed;
    const auto version = doc.find("version");
    const auto root_it = doc.find("root");
    const auto files = doc.find("files");
    if (version == doc.end() || root_it == doc.end() || files == doc.end())
        return std::nullopt;
    if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 0xffffffffu || !root_it->is_string() ||
        !files->is_array())
        return std::nullopt;
    cache::Entries entries;
    for (const auto& value : *files) {
        auto entry = entry_from_json(value);
        if (!entry)
            return std::nullopt;
        std::string key = entry->path;
        entries.insert_or_assign(std::move(key), std::move(*entry));
    }
    if (version->get<std::uint64_t>() != 1 || root_it->get_ref<const std::string&>() != root)
        return cache::Entries{};
    return entries;
}

// A text read in pieces side by side reads as it does whole.
void expect_pieces_agree(std::string_view text) {
    const auto whole = cache::detail::read_cache_text(text, std::numeric_limits<std::size_t>::max());
    for (std::size_t piece : {std::size_t{64}, std::size_t{300}}) {
        const auto split = cache::detail::read_cache_text(text, piece);
        ASSERT_EQ(split.has_value(), whole.has_value()) << piece << ": " << text.substr(0, 200);
        if (!whole)
            continue;
        EXPECT_EQ(split->version, whole->version);
        EXPECT_EQ(split->root, whole->root);
        EXPECT_EQ(split->entries, whole->entries);
    }
}

cache::Entries sample() {
    cache::Entries entries;
    FileEntry rust{"src/lib.rs", 1'700'000'000'123, 420, Lang::Rust, true, {}, {}};
    rust.symbols = {{"Foo", SymbolKind::Struct, "pub struct Foo<T> {", 3, 9, std::nullopt},
                    {"new", SymbolKind::Method, "fn new() -> Self { \"q\" \\ \x01 é }", 4, 6, "Foo"}};
    rust.refs = {{"Foo", 3}, {"new", 1}, {"Ünïcode", 4'294'967'295u}};
    FileEntry python{"a b/ü.py", 0, 0, Lang::Python, false, {}, {}};
    FileEntry plain{"README.md", 18'446'744'073'709'551'615u, 7, std::nullopt, true, {}, {}};
    FileEntry tsx{"web/App.tsx", 5, 6, Lang::Tsx, true, {{"App", SymbolKind::Function, "export function App() {", 1, 1, std::nullopt}}, {{"App", 2}}};
    for (FileEntry* entry : {&rust, &python, &plain, &tsx})
        entries.emplace(entry->path, *entry);
    return entries;
}

// Pieces that steer the reader into its edge cases: every JSON token kind, numbers at the
// ends of their ranges, escapes, surrogates, enum texts in the wrong case, duplicate keys.
const std::vector<std::string> kTokens = {
    "{", "}", "[", "]", ",", ":", "\"", "null", "true", "false", "0", "-1", "1.5", "1e3", "4294967295", "4294967296",
    "18446744073709551615", "18446744073709551616", "-0", "\"\\u0000\"", "\"\\ud800\"", "\"\\udc00\\ud800\"",
    "\"\\uFFFF\"", "\"\xff\xfe\"", "\"\xc3\"", "\"Rust\"", "\"rust\"", "\"type_script\"", "\"Function\"", "\"method\"",
    "\"path\":\"x\",", "\"version\":1,", "\"root\":\"/work/proj\",", "\"files\":[],", "\"parent\":null,",
    "\"lang\":null,", "\"symbols\":[{}],", "\"refs\":[[\"a\",1]],", "\"refs\":[[\"a\"]],", "[\"a\"]", "[\"a\",1,2]", "{\"a\":1,\"a\":2}", "\"x\":[{\"k\":1,\"k\":1}],",
    " ", "\n", "\\", "\\u"};

TEST(CacheReader, StandsMutatedFiles) {
    const cache::Entries entries = sample();
    const std::string body = cache::encode(kRoot, entries);
    ASSERT_EQ(cache::decode(body, kRoot), entries);

    std::mt19937 rng(20'261'229);
    std::size_t accepted = 0;
    for (int i = 0; i < 6'000; ++i) {
        const std::string text = mivo_testing::mutate(body, rng, kTokens);
        const auto decoded = cache::decode(text, kRoot);
        ASSERT_EQ(decoded, reference_decode(text, kRoot)) << text;
        expect_pieces_agree(text);
        if (!decoded)
            continue;
        ++accepted;
        for (const auto& [path, entry] : *decoded)
            ASSERT_EQ(path, entry.path) << text;
        // What was accepted writes and reads back as it is.
        ASSERT_EQ(cache::decode(cache::encode(kRoot, *decoded), kRoot), decoded) << text;
    }
    // Some mutations (white space, a byte inside a text) leave a valid file.
    EXPECT_GT(accepted, 0u);
}

// A large project's file is read in pieces side by side: the order of the file still decides
// which of two entries with one path wins, and one bad entry in any piece makes the whole file
// unusable.
TEST(CacheReader, ALargeFileReadsAsOneWhateverTheRuns) {
    const std::string head = "{\"version\":1,\"root\":\"/work/proj\",\"files\":[";
    const auto entry = [](std::size_t i, std::string_view path, std::string_view size) {
        return "{\"path\":\"" + std::string(path) + "\",\"mtime_ms\":" + std::to_string(i) + ",\"size\":" +
               std::string(size) + ",\"parsed\":true,\"symbols\":[],\"refs\":[[\"r\"," + std::to_string(i) + "]]}";
    };
    constexpr std::size_t kCount = 40'000;
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < kCount; ++i) rows.push_back(entry(i, "f" + std::to_string(i % 30'000), "1"));
    const auto join = [&](const std::vector<std::string>& list) {
        std::string text = head;
        for (std::size_t i = 0; i < list.size(); ++i) text += (i ? "," : "") + list[i];
        return text + "]}";
    };
    const std::string text = join(rows);
    const auto decoded = cache::decode(text, kRoot);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), 30'000u);
    EXPECT_EQ(decoded->at("f0").mtime_ms, 30'000u);  // the later entry, from another run
    EXPECT_EQ(decoded, reference_decode(text, kRoot));
    for (std::size_t bad : {std::size_t{0}, kCount / 2 + 7, kCount - 1}) {
        auto broken = rows;
        broken[bad] = entry(bad, "x", "-1");
        EXPECT_FALSE(cache::decode(join(broken), kRoot)) << bad;
    }

    // Cut into small pieces, files where the joint between entries also stands elsewhere:
    // in a list before "files", inside an entry, after "files", or with a key repeated across
    // the pieces.
    const std::string some = entry(1, "a", "1") + "," + entry(2, "b", "2") + "," + entry(3, "a", "3");
    const std::string nested = "{\"path\":\"n\",\"mtime_ms\":1,\"size\":1,\"parsed\":true,\"symbols\":[],"
                               "\"refs\":[],\"x\":[{\"path\":1},{\"path\":2},{\"path\":3}]}";
    const std::string shapes[] = {
        text,
        head + some + "]}",
        "{\"x\":[{\"path\":1},{\"path\":2},{\"path\":3}],\"version\":1,\"root\":\"/work/proj\",\"files\":[" + some + "]}",
        head + some + "," + nested + "," + some + "]}",
        head + some + "],\"y\":[{\"path\":1},{\"path\":2}]}",
        "{\"files\":[" + some + "," + some + "],\"version\":1,\"root\":\"/work/proj\"}",
        head + some + "],\"version\":2}",
        head + some + "],\"files\":[]}",
        head + some + "]} x",
        head + some + "]",
        head + some + ",{\"path\":\"c\"}]}",
    };
    for (const std::string& shape : shapes)
        expect_pieces_agree(shape);
}

TEST(CacheReader, StandsHostileShapes) {
    const std::string deep(200'000, '[');
    const std::string cases[] = {
        "",
        "{",
        "{\"version\":1,\"root\":\"/work/proj\",\"files\":" + deep,
        "{\"extra\":" + deep + std::string(200'000, ']') + ",\"version\":1,\"root\":\"/work/proj\",\"files\":[]}",
        "{\"version\":1,\"root\":\"/work/proj\",\"files\":[],\"files\":[]}",
        // Nesting as deep as the platform reader allows, and one level more.
        "{\"x\":" + std::string(127, '[') + std::string(127, ']') + ",\"version\":1,\"root\":\"/work/proj\",\"files\":[]}",
        "{\"x\":" + std::string(128, '[') + std::string(128, ']') + ",\"version\":1,\"root\":\"/work/proj\",\"files\":[]}",
        "{\"version\":1,\"version\":1,\"root\":\"/work/proj\",\"files\":[]}",
        std::string("{\"version\":1,\"root\":\"/work/proj\",\"files\":[]}") + '\0',
        "{\"version\":1,\"root\":\"/work/proj\",\"files\":[]} {}",
        "{\"version\":-1,\"root\":\"/work/proj\",\"files\":[]}",
        "{\"version\":4294967296,\"root\":\"/work/proj\",\"files\":[]}",
        "{\"version\":1.0,\"root\":\"/work/proj\",\"files\":[]}",
        "\xef\xbb\xbf{\"version\":1,\"root\":\"/work/proj\",\"files\":[]}",
    };
    for (const std::string& text : cases) {
        const auto decoded = cache::decode(text, kRoot);
        EXPECT_TRUE(!decoded || decoded->empty()) << text.substr(0, 80);
        EXPECT_EQ(decoded, reference_decode(text, kRoot)) << text.substr(0, 80);
    }
    // One entry with one rule broken (or a freedom used) at a time.
    const std::string head = "{\"version\":1,\"root\":\"/work/proj\",\"files\":[";
    const std::string entry = "\"path\":\"a.rs\",\"mtime_ms\":1,\"size\":2,\"parsed\":true,";
    const std::string symbol = "\"name\":\"f\",\"kind\":\"function\",\"signature\":\"fn f()\",\"line\":1,";
    const std::pair<std::string, bool> entries[] = {
        {"{" + entry + "\"lang\":\"rust\",\"symbols\":[],\"refs\":[[\"abc\",4294967295]]}", true},
        {"{" + entry + "\"lang\":null,\"symbols\":[],\"refs\":[]}", true},
        {"{" + entry + "\"symbols\":[],\"refs\":[]}", true},  // no "lang"
        {"{" + entry + "\"lang\":\"Rust\",\"symbols\":[],\"refs\":[]}", false},
        {"{" + entry + "\"lang\":\"rust\",\"lang\":\"rust\",\"symbols\":[],\"refs\":[]}", false},
        {"{" + entry + "\"symbols\":[],\"refs\":[[\"abc\"]]}", false},
        {"{" + entry + "\"symbols\":[],\"refs\":[[\"abc\",1,2]]}", false},
        {"{" + entry + "\"symbols\":[],\"refs\":[[\"abc\",4294967296]]}", false},
        {"{" + entry + "\"symbols\":[],\"refs\":[[1,\"abc\"]]}", false},
        {"{" + entry + "\"symbols\":[],\"refs\":[[\"abc\",[1]]]}", false},
        {"{" + entry + "\"symbols\":[],\"refs\":{}}", false},
        {"{" + entry + "\"symbols\":[]}", false},  // no "refs"
        {"{\"path\":\"a.rs\",\"mtime_ms\":-1,\"size\":2,\"parsed\":true,\"symbols\":[],\"refs\":[]}", false},
        {"{\"path\":\"a.rs\",\"mtime_ms\":1,\"size\":2,\"parsed\":1,\"symbols\":[],\"refs\":[]}", false},
        {"{" + entry + "\"symbols\":[{" + symbol + "\"end_line\":2}],\"refs\":[]}", true},
        {"{" + entry + "\"symbols\":[{" + symbol + "\"end_line\":2,\"parent\":null}],\"refs\":[]}", true},
        {"{" + entry + "\"symbols\":[{" + symbol + "\"end_line\":2,\"parent\":\"T\",\"x\":[[{}]]}],\"refs\":[]}", true},
        {"{" + entry + "\"symbols\":[{" + symbol + "\"end_line\":2,\"parent\":7}],\"refs\":[]}", false},
        {"{" + entry + "\"symbols\":[{" + symbol + "\"end_line\":4294967296}],\"refs\":[]}", false},
        {"{" + entry + "\"symbols\":[{" + symbol + "}],\"refs\":[]}", false},  // no "end_line"
        {"{" + entry + "\"symbols\":[{\"name\":\"f\",\"kind\":\"Function\",\"signature\":\"\",\"line\":1,"
                       "\"end_line\":1}],\"refs\":[]}", false},
        {"{" + entry + "\"symbols\":[[]],\"refs\":[]}", false},
        {"{" + entry + "\"symbols\":[],\"refs\":[],\"x\":{\"k\":1,\"k\":2}}", false},  // a repeat deep down
        {"{" + entry + "\"symbols\":[],\"refs\":[],\"x\":1,\"x\":1}", false},
        {"{" + entry + "\"symbols\":[],\"refs\":[],\"x\":{\"k\":[{\"k\":1}],\"j\":{\"k\":1}}}", true},
        {"7", false},
    };
    for (const auto& [text, valid] : entries) {
        const std::string doc = head + text + "]}";
        const auto decoded = cache::decode(doc, kRoot);
        EXPECT_EQ(decoded.has_value() && decoded->size() == 1, valid) << text;
        EXPECT_EQ(decoded, reference_decode(doc, kRoot)) << text;
    }

    // Accepted: the empty index, with white space around and an unknown nested key.
    EXPECT_EQ(cache::decode(" {\"files\":[],\"x\":{\"a\":[1,{}]},\"root\":\"/work/proj\",\"version\":1}\n\t", kRoot),
              cache::Entries{});

    // The same through the file: a damaged file loads empty, then a save repairs it.
    mivo_testing::TempDir dir;
    const auto path = cache::cache_path(dir / "cache", kRoot);
    ASSERT_TRUE(cache::save(path, kRoot, sample()));
    const std::string name = "cache/" + path.filename().string();
    dir.write(name, dir.read(name).substr(0, 100) + deep);
    EXPECT_TRUE(cache::load(path, kRoot).empty());
    ASSERT_TRUE(cache::save(path, kRoot, sample()));
    EXPECT_EQ(cache::load(path, kRoot), sample());
}

}  // namespace
}  // namespace agent_index
