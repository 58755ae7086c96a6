/*
 * Checks the JSON layer by driving its writers, dump and parse functions and comparing the results
 * with literal text or with what nlohmann gives for the same input. JsonWriter yields text, while
 * ValueWriter and OrderedValueWriter take the same chained calls and yield values, so one document
 * can be sent through all three and compared by dump. The parse tests cover values, number kinds,
 * error positions, the nesting limit and duplicate keys, and then hold parse_owned to whatever
 * parse returns. Invalid UTF-8 is a thread through the tests: writers and dump replace it with
 * U+FFFD, whereas parse refuses it unless an option asks for replacement. Each test builds its own
 * input, so they can run in any order.
 */
#include "platform/json/json.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/text/utf8.hpp"

namespace platform::json {
namespace {

// Covers the comma rules in one chain: none after an opening bracket or a key, one before each
// later sibling, including after an empty container and after raw text. The unsigned maximum,
// 18446744073709551615, does not fit a signed 64-bit integer, so it has to keep its unsigned type
// down to the digits.
TEST(JsonWriter, WritesCompactInCallOrder) {
    JsonWriter w;
    w.begin_object()
        .field("z", 1)
        .field("a", "x")
        .key("list")
        .begin_array()
        .number(-3)
        .number(std::uint64_t{18446744073709551615u})
        .boolean(false)
        .null()
        .begin_object()
        .end_object()
        .begin_array()
        .end_array()
        .end_array()
        .key("raw")
        .raw(R"({"k":[1]})")
        .field("t", true)
        .end_object();
    EXPECT_EQ(w.str(), R"({"z":1,"a":"x","list":[-3,18446744073709551615,false,null,{},[]],"raw":{"k":[1]},"t":true})");
}

// After an inner container closes, the writer must still know that the outer level already holds
// an element. With a depth of 2 the loops would expect [0,[1,{},1],0]; a depth of 100 goes past
// what one bit per level in a 64-bit word could record.
TEST(JsonWriter, CommasStayRightPastSixtyFourLevels) {
    // Each level holds a number, the next level, and another number.
    constexpr int kDepth = 100;
    JsonWriter w;
    std::string want;
    for (int i = 0; i < kDepth; ++i) {
        w.begin_array().number(i);
        want.append("[").append(std::to_string(i)).append(",");
    }
    w.begin_object().end_object();
    want += "{}";
    // Unwinds from the innermost level, so the number before each closing bracket equals the one
    // after its opening bracket. Every number here follows a nested container and therefore needs
    // a comma.
    for (int i = kDepth - 1; i >= 0; --i) {
        w.number(i).end_array();
        want.append(",").append(std::to_string(i)).append("]");
    }
    EXPECT_EQ(w.str(), want);
}

TEST(JsonWriter, AppendsToCallersStringAndTakeResets) {
    // The text already in the string must survive, because the writer appends to it. The inner
    // scope ends the writer's life before the string is read.
    std::string out = "prefix ";
    {
        JsonWriter w(out);
        w.begin_array().number(1).end_array();
    }
    EXPECT_EQ(out, "prefix [1]");

    JsonWriter own;
    own.begin_array().number(1).end_array();
    EXPECT_EQ(own.take(), "[1]");
    // Starts a second document on the same writer. If take left the old comma state or text
    // behind, the result would begin with a comma or with [1].
    own.begin_object().field("a", 2).end_object();
    EXPECT_EQ(own.take(), R"({"a":2})");
}

// Doubles must keep a mark of being floating point, as nlohmann does: 1.0 is written as 1.0 and
// not 1, and negative zero keeps its sign. JSON has no spelling for NaN or the infinities, so
// these come out as null.
TEST(JsonWriter, NumbersMatchNlohmannAndNonFiniteIsNull) {
    const double cases[] = {0.0, -0.0, 1.0, 0.1, 1e20, 1.5e-7, -123.456, 3.0e300, 2.5};
    for (double d : cases) {
        SCOPED_TRACE(d);
        JsonWriter w;
        w.number(d);
        EXPECT_EQ(w.str(), nlohmann::json(d).dump());
    }
    for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        JsonWriter w;
        w.number(d);
        EXPECT_EQ(w.str(), "null");
    }
    JsonWriter w;
    // The smallest 64-bit integer has a magnitude, 9223372036854775808, that its own type cannot
    // hold, so negating it before printing the digits would overflow. The float goes through the
    // same chain and keeps its .0.
    w.begin_array().number(std::numeric_limits<std::int64_t>::min()).number(1.0f).end_array();
    EXPECT_EQ(w.str(), "[-9223372036854775808,1.0]");
}

// The table form gives the text a number per byte gives, in every position of a document.
TEST(JsonWriter, ByteArraysReadAsNumbersPerByte) {
    std::string every;
    // Fills the string with all 256 byte values in falling order, so one-, two- and three-digit
    // numbers all occur, as does a zero byte in the last place.
    for (int b = 255; b >= 0; --b) every.push_back(static_cast<char>(b));
    for (const std::string& bytes : {std::string(), std::string("\0", 1), std::string("hi\r\n"), every}) {
        SCOPED_TRACE(bytes.size());
        JsonWriter by_table;
        // Puts the byte array after a key, as the first element of an array and after a sibling,
        // since each place has its own comma rule. The empty input must still count as an element,
        // giving "more":[[],[]].
        by_table.begin_object().field("a", 1).key("bytes").byte_array(bytes).key("more").begin_array();
        by_table.byte_array(bytes).byte_array(bytes).end_array().end_object();
        JsonWriter by_number;
        auto numbers = [&] {
            by_number.begin_array();
            // Where char is signed, the byte 0xFF would be written as -1 without the cast to
            // unsigned char; with it the number is 255.
            for (char c : bytes) by_number.number(static_cast<unsigned char>(c));
            by_number.end_array();
        };
        by_number.begin_object().field("a", 1).key("bytes");
        numbers();
        by_number.key("more").begin_array();
        numbers();
        numbers();
        by_number.end_array().end_object();
        EXPECT_EQ(by_table.str(), by_number.str());

        ValueWriter value;
        value.byte_array(bytes);
        // Begins as an explicit empty array because a default-constructed nlohmann value is null,
        // which would not equal the [] expected for empty input.
        nlohmann::json want = nlohmann::json::array();
        for (char c : bytes) want.push_back(static_cast<unsigned char>(c));
        EXPECT_EQ(value.take(), want);
    }
}

TEST(JsonWriter, EscapesAndReplacesInvalidUtf8) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;  // quoted output
    };
    // The number of replacement characters depends on how far a sequence was still valid. E2 82 is
    // a correct start of a three-byte form, so both bytes become one U+FFFD. In ED A0 80 the
    // second byte is already not allowed after ED, so the three bytes are replaced one by one. The
    // control case passes an explicit length, as its zero byte would otherwise end the string.
    const Case cases[] = {
        {"plain", "abc", R"("abc")"},
        {"escapes", "q\"b\\s/\b\f\n\r\t", R"("q\"b\\s/\b\f\n\r\t")"},
        {"control", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
        {"del kept", "\x7f", "\"\x7f\""},
        {"multibyte kept", "é€😀", "\"é€😀\""},
        {"lone continuation", "a\x80z", "\"a\xEF\xBF\xBDz\""},
        {"overlong", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"truncated 3-byte", "\xE2\x82", "\"\xEF\xBF\xBD\""},
        {"truncated then ascii", "\xE2\x82x", "\"\xEF\xBF\xBDx\""},
        {"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"ff byte", "\xFF", "\"\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JsonWriter w;
        w.string(c.in);
        EXPECT_EQ(w.str(), c.want);
        // Keys must go through the same escaping and replacement as string values, so the same
        // expected text is reused in key position.
        JsonWriter k;
        k.begin_object().key(c.in).null().end_object();
        EXPECT_EQ(k.str(), "{" + c.want + ":null}");
        // What we write is always valid JSON that nlohmann reads back, and the writer's own
        // fast replacement agrees with the shared lossy decoder.
        ASSERT_TRUE(nlohmann::json::accept(w.str()));
        EXPECT_EQ(nlohmann::json::parse(w.str()).get<std::string>(), platform::text::lossy_utf8(c.in));
    }
    EXPECT_FALSE(platform::text::is_valid_utf8("\xC3"));
    EXPECT_TRUE(platform::text::is_valid_utf8("\xC3\xA9"));
    EXPECT_EQ(platform::text::lossy_utf8("a\xC3"), "a\xEF\xBF\xBD");
}

TEST(Dump, MatchesNlohmannOnValidValues) {
    const char* texts[] = {
        R"({"b":[1,2.5,"x",null,true],"a":{"y":{},"x":[]},"c":-7,"d":18446744073709551615})",
        R"([])",
        R"("just a string")",
        R"([[[[1]]],{"k":"\u00e9\n"}])",
    };
    // Each text is read into both a sorting and an insertion-ordered value. In the first text, b
    // comes before a, so the two dumps differ from each other and each must match its own type's
    // order.
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        auto v = nlohmann::json::parse(t);
        EXPECT_EQ(dump(v), v.dump());
        auto o = nlohmann::ordered_json::parse(t);
        EXPECT_EQ(dump(o), o.dump());
    }
}

// The expected text is spelled out because nlohmann's own dump, with its default error handler,
// throws on invalid UTF-8 and so cannot serve as the reference here.
TEST(Dump, ReplacesInvalidUtf8InKeysAndValues) {
    nlohmann::json v;
    v["k\xFF"] = "v\xC3";
    EXPECT_EQ(dump(v), "{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"}");
}

TEST(Dump, DeepValueDoesNotRecurse) {
    // Far deeper than any stack would take recursively.
    nlohmann::json root = nlohmann::json::array();
    nlohmann::json* cur = &root;
    constexpr int kDepth = 200000;
    for (int i = 0; i < kDepth; ++i) {
        cur->push_back(nlohmann::json::array());
        // Moving into the new child is sound because each array gets just one element, so no later
        // push_back relocates the value that cur points to.
        cur = &cur->back();
    }
    const std::string text = dump(root);
    // Each array contributes two brackets, and the root adds one array to the 200000 nested in it,
    // giving 400002 characters. The length is computed because nlohmann's dump recurses once per
    // level and could not supply a reference.
    EXPECT_EQ(text.size(), 2u * (kDepth + 1));
    EXPECT_EQ(text.substr(0, 3), "[[[");
}

TEST(Parse, ReadsAndKeepsOrderWhenAsked) {
    auto sorted = parse(R"({"b":1,"a":[true,null,"x",1.5,-2,18446744073709551615]})");
    ASSERT_TRUE(sorted.has_value());
    // The sorting parse moves a ahead of b but leaves array order alone. The last element checks
    // that a number above the signed range is still read as an integer.
    EXPECT_EQ(dump(*sorted), R"({"a":[true,null,"x",1.5,-2,18446744073709551615],"b":1})");
    auto ordered = parse_ordered(R"({"b":1,"a":2})");
    ASSERT_TRUE(ordered.has_value());
    EXPECT_EQ(dump(*ordered), R"({"b":1,"a":2})");
    auto scalar = parse(" 42 ");
    ASSERT_TRUE(scalar.has_value());
    EXPECT_EQ(*scalar, 42);
}

TEST(Parse, DuplicateKeysLastWinsUnlessRefused) {
    auto lax = parse_ordered(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(lax.has_value());
    // The repeated key keeps its first position and takes its last value: a stays ahead of b but
    // holds 3.
    EXPECT_EQ(dump(*lax), R"({"a":3,"b":2})");

    ParseOptions strict;
    strict.reject_duplicate_keys = true;
    auto r = parse("{\"x\":{\"a\":1},\n \"y\":{\"a\":1,\"a\":2}}", strict);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ParseErrorKind::DuplicateKey);
    EXPECT_EQ(r.error().detail, "a");
    EXPECT_EQ(r.error().line, 2u);
    EXPECT_EQ(message(r.error()), "duplicate key `a` at line 2, column 13");
}

TEST(Parse, Errors) {
    struct Case {
        const char* name;
        std::string text;
        ParseErrorKind kind;
        std::size_t line, column;
    };
    // Lines and columns count from 1. For text that ends too early the column is that of the last
    // character, so the five characters of the truncated case give 5, and empty text still gives
    // 1. In the second-line case the broken word is noticed at the bracket after nul, which is
    // column 6 counted from the newline.
    const Case cases[] = {
        {"empty", "", ParseErrorKind::Syntax, 1, 1},
        {"truncated", "{\"a\":", ParseErrorKind::Syntax, 1, 5},
        {"trailing garbage", "{} x", ParseErrorKind::Syntax, 1, 4},
        {"second line", "[1,\n  nul]", ParseErrorKind::Syntax, 2, 6},
        {"invalid utf8 refused", "\"\xFF\"", ParseErrorKind::Syntax, 1, 2},
        {"too deep", std::string(129, '[') + std::string(129, ']'), ParseErrorKind::TooDeep, 1, 129},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse(c.text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().line, c.line);
        EXPECT_EQ(r.error().column, c.column);
        EXPECT_FALSE(message(r.error()).empty());
    }
    // This text is also unclosed, yet the depth error must win: the 129th bracket is refused when
    // it is reached, before the end of the text can be.
    auto deep = parse(std::string(129, '['));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(message(deep.error()), "nesting deeper than 128 levels at line 1, column 129");
}

// Containers count towards the limit and scalars do not. With a limit of 2, {"a":[1]} fits, while
// {"a":[{}]} opens a third level, even though that object is empty.
TEST(Parse, DepthLimitIsExactAndConfigurable) {
    const std::string at_limit = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(parse(at_limit).has_value());
    ParseOptions tight;
    tight.max_depth = 2;
    EXPECT_TRUE(parse(R"({"a":[1]})", tight).has_value());
    EXPECT_FALSE(parse(R"({"a":[{}]})", tight).has_value());
}

TEST(Parse, HugeNestingIsRefusedWithoutBuilding) {
    const std::string text(1'000'000, '[');
    auto r = parse(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ParseErrorKind::TooDeep);
    // Repeats the check for nested objects and for the ordered parse, so both container kinds and
    // both entry points have to stop early.
    const std::string objects = [] {
        std::string s;
        for (int i = 0; i < 100000; ++i) s += "{\"a\":";
        return s;
    }();
    EXPECT_FALSE(parse_ordered(objects).has_value());
}

// Two readers stand behind parse: a fast one for what it takes and nlohmann's for the rest.
// Whatever the input, the outcome, value and number kinds must be nlohmann's own.
TEST(Parse, AgreesWithNlohmannOnValuesKindsAndRefusals) {
    // Grows one string past 3 MiB, mixing plain text, escapes and two-byte UTF-8, then adds an
    // array n with one unsigned, one negative and one floating-point number.
    std::string big = "{\"text\":\"";
    while (big.size() < (3u << 20)) big += "long reply \\n\\u00e9 \xC3\xA9 ";
    big += "\",\"n\":[1,-1,2.5]}";
    const std::string cases[] = {
        "0", "-0", "5", "-5", "9223372036854775807", "9223372036854775808", "18446744073709551615",
        "18446744073709551616", "-9223372036854775809", "1.5", "-0.0", "1E2", "1e400", "01", "[1,]",
        "\"\\ud83d\\ude00\"", "\"\\ud800\"", "\"\\udc00\"", "\"a\x01b\"", "\"a\tb\"", "\"\\u0000\"",
        "\xEF\xBB\xBF{}", "{\"b\":{\"c\":[true,false,null]},\"a\":\"x\"}", "{} 1", " ", "[0,-0,-0.0]", "{\"d\":\"2024-01-05\",\"n\":0}", big,
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        // With exceptions turned off, nlohmann returns a discarded value on failure, so refusals
        // such as 01 or 1e400 can be compared like any other outcome.
        const auto expected = nlohmann::json::parse(text, nullptr, false);
        auto ours = parse(text);
        ASSERT_EQ(ours.has_value(), !expected.is_discarded());
        if (!ours) continue;
        EXPECT_EQ(ours->dump(), expected.dump());
        // Equal text does not prove equal kinds: 5 prints the same whether it is stored as signed
        // or unsigned, so the type is compared as well.
        EXPECT_EQ(ours->type(), expected.type());
        // The index bound of 3 relies on the large document's n, the one array of that name among
        // the cases. Another case has a plain number under n, which the is_array test skips.
        if (ours->is_object() && ours->contains("n") && (*ours)["n"].is_array()) {
            for (std::size_t i = 0; i < 3; ++i) {
                EXPECT_EQ((*ours)["n"][i].type(), expected["n"][i].type());
            }
        }
    }
}

TEST(Parse, ReplacesInvalidUtf8WhenAsked) {
    ParseOptions lossy;
    lossy.replace_invalid_utf8 = true;
    auto r = parse("{\"k\":\"a\xFF\"}", lossy);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["k"], "a\xEF\xBF\xBD");
}

// A text given up to the reader may be read where it lies and lend its buffer to the value's
// large string: value and refusal (kind and place) must be parse()'s, whatever the spare room.
TEST(Parse, OwnedTextsReadAsParseReadsThem) {
    std::string escaped;
    while (escaped.size() < (200u << 10)) escaped += "line \\n \\\"q\\\" \\u00e9 \xC3\xA9 ";
    const std::string plain(300u << 10, 'x');
    // Adds the quotes and escapes nothing, so the cases can place raw escapes, control characters
    // and broken sequences inside a string exactly as written.
    auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
    ParseOptions strict;
    strict.reject_duplicate_keys = true;
    ParseOptions shallow;
    shallow.max_depth = 3;
    ParseOptions lossy;
    lossy.replace_invalid_utf8 = true;
    struct Case {
        const char* name;
        std::string text;
        ParseOptions options;
    } cases[] = {
        {"small", "{\"id\":1,\"result\":[\"a\",-1,2.5]}", {}},
        {"a reply with a large escaped text",
         "{\"id\":7,\"result\":{\"content\":[{\"text\":" + quoted(escaped) + ",\"type\":\"text\"}]}}", {}},
        // Elements after the large string move the array's values while it grows.
        {"a large string early in an array", "[" + quoted(plain) + ",1,\"b\",[2],{\"c\":3},4,5,6,7,8,9]", {}},
        {"a large key stays a key", "{" + quoted(plain) + ":1}", {}},
        {"two strings of half the text", "[" + quoted(plain) + "," + quoted(plain) + "]", {}},
        {"a lone large string", quoted(plain), {}},
        {"minus zero beside a large string", "[" + quoted(plain) + ",-0,0]", {}},
        {"a repeated key after a large string", "{\"a\":" + quoted(plain) + ",\n\"a\":1}", strict},
        {"a large string replaced by a repeated key", "{\"a\":{\"b\":" + quoted(plain) + "},\"a\":[1],\"c\":2}", {}},
        {"a large string after a repeated key", "{\"a\":1,\"a\":" + quoted(plain) + "}", {}},
        {"escapes of every kind in a large string",
         "[" + quoted(plain + "\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0000\\u00E9\\u20ac\\uD83D\\ude00" + plain) + "]", {}},
        {"a large string ending in escaped backslashes", "[" + quoted(plain + "\\\\\\\\") + ",\"b\"]", {}},
        {"a lone high surrogate in a large string", "[" + quoted(plain + "\\ud83d") + "]", {}},
        {"a lone low surrogate in a large string", "[" + quoted(plain + "\\ude00x") + "]", {}},
        {"an unknown escape in a large string", "[" + quoted(plain + "\\x") + "]", {}},
        {"short hex in a large string", "[" + quoted(plain + "\\u12") + "]", {}},
        {"a control character in a large string", "[" + quoted(plain + "\t" + plain) + "]", {}},
        {"DEL is text", "[" + quoted(plain + "\x7F") + "]", {}},
        {"an overlong UTF-8 form in a large string", "[" + quoted(plain + "\xC0\xAF") + "]", {}},
        {"a large string after other strings", "{\"k\":[\"x\\\"\",\"y\"],\"big\":" + quoted(plain) + ",\"z\":\"\"}", {}},
        {"a large string then a syntax error", "[" + quoted(plain) + ",]", {}},
        {"text after the value", "[" + quoted(plain) + "] 1", {}},
        {"a quote inside a bare word", "[tr\"" + plain + "\"ue]", {}},
        {"too deep after a large string", "[" + quoted(plain) + ",[[[1]]]]", shallow},
        {"cut short after a large string", "{\"a\":" + quoted(plain), {}},
        {"invalid UTF-8 in a large string", "[\"\xFF" + plain + "\"]", {}},
        {"invalid UTF-8 replaced", "[\"\xFF" + plain + "\"]", lossy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto expected = parse(c.text, c.options);
        for (const bool room : {false, true}) {
            SCOPED_TRACE(room ? "with spare capacity" : "without");
            // A fresh copy is needed for each round, because parse_owned is handed the string by
            // move and the case's text is used again.
            std::string owned = c.text;
            // Asks for at least kParsePadding bytes beyond the text, so both the roomy and the
            // ordinary buffer are put through every case.
            if (room) owned.reserve(owned.size() + kParsePadding);
            auto got = parse_owned(std::move(owned), c.options);
            ASSERT_EQ(got.has_value(), expected.has_value());
            if (got) {
                EXPECT_TRUE(*got == *expected);
                // Comparing the text adds to the check above, since nlohmann's equality treats 1
                // and 1.0, or 0.0 and -0.0, as equal while their dumps differ.
                EXPECT_EQ(dump(*got), dump(*expected));
            } else {
                EXPECT_EQ(message(got.error()), message(expected.error()));
            }
        }
    }
}

}  // namespace
}  // namespace platform::json

namespace platform::json {
namespace {

// Taking the writer type as a parameter lets one call sequence drive the text writer and both
// value writers, so they must keep the same chained interface. The invalid bytes sit both in a
// direct field and inside a ready-made value, to cover both ways in.
template <class W>
void write_sample(W& w) {
    w.begin_object()
        .field("z", 1)
        .field("a", "x\xFF")
        .key("list")
        .begin_array()
        .number(2.5)
        .null()
        .begin_object()
        .field("k", true)
        .end_object()
        .end_array()
        .key("v")
        .value(nlohmann::json{{"b", 1}, {"a", "\xC3"}})
        .end_object();
}

TEST(ValueWriter, DeepValueIsTakenWithoutRecursion) {
    nlohmann::json root = nlohmann::json::array();
    nlohmann::json* cur = &root;
    for (int i = 0; i < 200000; ++i) {
        cur->push_back(nlohmann::json::array());
        cur = &cur->back();
    }
    ValueWriter w;
    w.begin_object().key("deep").value(root).end_object();
    const nlohmann::json got = w.take();
    // The wrapper adds nine characters to the nested arrays: eight for {"deep": and one for the
    // closing brace.
    EXPECT_EQ(dump(got).size(), dump(root).size() + 9);
}

TEST(ValueWriter, BuildsTheSameDocumentAsTheTextWriter) {
    JsonWriter text;
    write_sample(text);
    EXPECT_EQ(text.str(), "{\"z\":1,\"a\":\"x\xEF\xBF\xBD\",\"list\":[2.5,null,{\"k\":true}],"
                          "\"v\":{\"a\":\"\xEF\xBF\xBD\",\"b\":1}}");

    OrderedValueWriter ordered;
    write_sample(ordered);
    // The text writer's output was checked against a literal first, so it can serve as the
    // reference here. Insertion order is what makes the two equal.
    EXPECT_EQ(dump(ordered.take()), text.str());

    ValueWriter sorted;
    write_sample(sorted);
    // Sorting moves z to the end. Inside v the order is a then b for all the writers, because that
    // value was already a sorting nlohmann object when it was passed in.
    EXPECT_EQ(dump(sorted.take()),
              "{\"a\":\"x\xEF\xBF\xBD\",\"list\":[2.5,null,{\"k\":true}],\"v\":{\"a\":\"\xEF\xBF\xBD\",\"b\":1},\"z\":1}");
}

}  // namespace
}  // namespace platform::json
