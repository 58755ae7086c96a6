/*
 * Runs the UTF-8 functions against fixed expected texts and against one another. One table of byte
 * strings drives both the one-shot test and the test that cuts the stream, so a new row is tried
 * in both. The larger loops take lossy_utf8 as the yardstick: a text counts as valid exactly when
 * decoding leaves it unchanged, and a decoder fed in pieces must give what the one-shot call
 * gives. The random generators have fixed seeds, so a failing round comes back on the next run.
 */
#include "platform/text/utf8.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::text {
namespace {

// A std::string rather than a literal, so the expected texts below can be joined with +.
const std::string R(kReplacementCharacter);

// For valid input `want` must repeat `bytes` exactly, because the one-shot test derives the
// expected validity from whether the two are equal.
struct DecodeCase {
    const char* name;
    std::string bytes;
    std::string want;
};

// Replacement follows the maximal-subpart rule (the results agree with the Unicode standard's
// own worked example, the last case).
std::vector<DecodeCase> decode_cases() {
    // A literal is split before a letter such as A because a hex escape takes in as many hex
    // digits as follow it. The number of replacements depends on how far a sequence could still
    // have become a character: E2 82 is a good beginning and gives one, while E0 80 AF gives
    // three, since 80 may not follow E0 and neither 80 nor AF can begin a character.
    return {
        {"empty", "", ""},
        {"ascii", "plain text", "plain text"},
        {"two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"three-byte", "\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},
        {"four-byte", "\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
        {"highest scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"long ascii run then multibyte", std::string(40, 'x') + "\xC3\xA9" + std::string(17, 'y'),
         std::string(40, 'x') + "\xC3\xA9" + std::string(17, 'y')},
        {"cut-off two-byte at end", "ab\xC3", "ab" + R},
        {"cut-off three-byte at end", "\xE2\x82", R},
        {"cut-off four-byte at end", "\xF0\x9F\x98", R},
        {"broken three-byte then ascii", "\xE2\x82" "A", R + "A"},
        {"broken four-byte then ascii", "\xF0\x9F\x98" "A", R + "A"},
        {"lone continuation bytes", "\x80\xBF", R + R},
        {"two-byte lead then ascii", "\xC2" "A", R + "A"},
        {"overlong slash", "\xC0\xAF", R + R},
        {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
        {"overlong four-byte", "\xF0\x80\x80\xAF", R + R + R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"never a lead", "\xF5\x80\xFF", R + R + R},
        {"bad second byte", "\xE2\x28\xA1", R + "(" + R},
        {"valid after broken", "\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},
        {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    };
}

// The cuts must ascend and stay within the text, since `cut - from` is unsigned and substr throws
// past the end. With "ab\xC3" and the cut 1 the decoder gets "a", then "b\xC3", and finish() adds
// the replacement for the held byte.
std::string decode_in_pieces(const std::string& bytes, const std::vector<std::size_t>& cuts) {
    Utf8Decoder decoder;
    std::string out;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        out += decoder.feed(std::string_view(bytes).substr(from, cut - from));
        from = cut;
    }
    out += decoder.feed(std::string_view(bytes).substr(from));
    out += decoder.finish();
    return out;
}

TEST(Utf8, OneShotReplacesMaximalSubparts) {
    for (const DecodeCase& c : decode_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lossy_utf8(c.bytes), c.want);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.want);
        EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.bytes)));
    }
}

// ASCII is skipped a block at a time: a sequence at any offset of a run, or cut off by the end of
// the text, is still judged on its own bytes.
TEST(Utf8, SequencesAtEveryOffsetOfAnAsciiRun) {
    const std::pair<std::string, bool> sequences[] = {
        {"\xC3\xA9", true},  {"\xE2\x82\xAC", true},   {"\xF0\x9F\x98\x80", true}, {"\xC3" "x", false},
        {"\x80", false},     {"\xED\xA0\x80", false}, {"\xE2\x82", false},        {"\xFF", false},
    };
    for (const auto& [sequence, valid] : sequences) {
        // The longest text here is 39 + 4 + 20 = 63 bytes, one less than the shortest the next
        // test builds.
        for (std::size_t offset = 0; offset < 40; ++offset) {
            for (std::size_t tail : {0u, 1u, 7u, 20u}) {
                const std::string bytes = std::string(offset, 'a') + sequence + std::string(tail, 'b');
                SCOPED_TRACE(testing::PrintToString(bytes));
                ASSERT_EQ(is_valid_utf8(bytes), valid);
                const std::string lossy = lossy_utf8(bytes);
                ASSERT_EQ(lossy == bytes, valid);
                // The ASCII on both sides must come through untouched, so a broken sequence may
                // not swallow the letter that ends it.
                ASSERT_EQ(lossy.substr(0, offset), std::string(offset, 'a'));
                ASSERT_TRUE(lossy.ends_with(std::string(tail, 'b')));
            }
        }
    }
}

// Long texts go to the SIMD validator: they must be judged as the decoder judges them,
// wherever a sequence falls against the blocks.
TEST(Utf8, BlockCheckAgreesWithTheDecoder) {
    std::mt19937 rng(11);
    // These are the values where the rules change: C1/C2 and F4/F5 bound the lead bytes, and 8F/90
    // and 9F/A0 bound the second byte after certain leads. The order matters, because the
    // continuation bytes are picked by index below.
    const unsigned char edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                   0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    const std::string pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xED\x9F\xBF", "\xF4\x8F\xBF\xBF"};
    int invalid = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string bytes;
        const std::size_t length = 64 + rng() % 100;
        while (bytes.size() < length) {
            // Mostly well-formed characters, now and then an edge byte and a few continuation
            // bytes, which may or may not make a character.
            if (rng() % 32 == 0) {
                bytes.push_back(static_cast<char>(edges[rng() % sizeof edges]));
                // Adds none to three bytes from indexes 2 to 7, which are the continuation values
                // 80 to BF.
                for (std::size_t k = rng() % 4; k > 0; --k)
                    bytes.push_back(static_cast<char>(edges[2 + rng() % 6]));
            } else
                bytes += pieces[rng() % std::size(pieces)];
        }
        const bool valid = lossy_utf8(bytes) == bytes;
        invalid += !valid;
        ASSERT_EQ(is_valid_utf8(bytes), valid) << testing::PrintToString(bytes);
        // Without its last byte the text may end inside a character, which tests the check for an
        // unfinished end.
        const std::string cut = bytes.substr(0, bytes.size() - 1);
        ASSERT_EQ(is_valid_utf8(cut), lossy_utf8(cut) == cut) << testing::PrintToString(cut);
    }
    // Guards the test itself: if nearly all rounds fell on one side, the agreement above would
    // prove little.
    EXPECT_GT(invalid, 2000) << "valid and invalid texts alike";
    EXPECT_LT(invalid, 18000);
}

TEST(Utf8, DecoderGivesTheSameTextWhereverTheStreamIsCut) {
    for (const DecodeCase& c : decode_cases()) {
        SCOPED_TRACE(c.name);
        // The cuts at 0 and at the full size feed an empty piece, which must change nothing.
        for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut)
            EXPECT_EQ(decode_in_pieces(c.bytes, {cut}), c.want) << "cut at " << cut;
        std::vector<std::size_t> every_byte;
        for (std::size_t i = 1; i < c.bytes.size(); ++i)
            every_byte.push_back(i);
        EXPECT_EQ(decode_in_pieces(c.bytes, every_byte), c.want) << "byte by byte";
    }
}

TEST(Utf8, DecoderNeverSplitsACharacterAcrossFeeds) {
    Utf8Decoder decoder;
    // The four bytes of one character arrive as two, one and one. Nothing of it comes out until
    // the last byte is there, and then it comes out whole, together with the z behind it.
    EXPECT_EQ(decoder.feed("a\xF0\x9F"), "a");
    EXPECT_EQ(decoder.pending_bytes(), 2u);
    EXPECT_EQ(decoder.feed("\x98"), "");
    EXPECT_EQ(decoder.feed("\x80z"), "\xF0\x9F\x98\x80z");
    EXPECT_EQ(decoder.finish(), "");
    // A held partial character at the end of the stream is one U+FFFD, and the decoder starts over.
    EXPECT_EQ(decoder.feed("\xE2\x82"), "");
    EXPECT_EQ(decoder.finish(), R);
    EXPECT_EQ(decoder.feed("ok"), "ok");
}

TEST(Utf8, RandomBytesDecodeAlikeInAnyPieces) {
    std::mt19937 rng(7);
    // Bytes drawn mostly from lead and continuation values, so broken sequences are common.
    const unsigned char alphabet[] = {'a', 0x80, 0x9F, 0xA0, 0xBF, 0xC2, 0xC3, 0xE0, 0xE2,
                                      0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xC0, 0xFF, 0x90, 0x8F};
    for (int round = 0; round < 2000; ++round) {
        std::string bytes;
        const int length = static_cast<int>(rng() % 24);
        for (int i = 0; i < length; ++i)
            bytes.push_back(static_cast<char>(alphabet[rng() % sizeof alphabet]));
        const std::string whole = lossy_utf8(bytes);
        // Each inner position becomes a cut about one time in three, in ascending order as
        // decode_in_pieces needs.
        std::vector<std::size_t> cuts;
        for (std::size_t i = 1; i < bytes.size(); ++i)
            if (rng() % 3 == 0)
                cuts.push_back(i);
        ASSERT_EQ(decode_in_pieces(bytes, cuts), whole) << testing::PrintToString(bytes);
        ASSERT_TRUE(is_valid_utf8(whole));
        // The byte lengths may differ while the counts agree: E2 82 is two bytes and its
        // replacement three, yet both count as one character.
        ASSERT_EQ(char_count(bytes), char_count(whole));
    }
}

TEST(Utf8, CountingAndCuttingKeepCharactersWhole) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z: 5 characters, 11 bytes
    EXPECT_EQ(char_count(text), 5u);
    EXPECT_EQ(char_count("\xE2\x82" "A\x80"), 3u);  // broken sequences count as what they decode to

    // One limit is read first as characters, then as bytes. The characters of the text end at
    // bytes 1, 3, 6, 10 and 11, so a limit of 9 bytes keeps 6.
    struct Case {
        std::size_t limit;
        std::string by_chars;
        std::string by_bytes;
    };
    const Case cases[] = {
        {0, "", ""},
        {1, "a", "a"},
        {2, "a\xC3\xA9", "a"},
        {3, "a\xC3\xA9\xE2\x82\xAC", "a\xC3\xA9"},
        {4, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9"},
        {6, text, "a\xC3\xA9\xE2\x82\xAC"},
        {9, text, "a\xC3\xA9\xE2\x82\xAC"},
        {10, text, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {11, text, text},
        {100, text, text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(take_chars(text, c.limit), c.by_chars);
        EXPECT_EQ(take_bytes(text, c.limit), c.by_bytes);
    }
    EXPECT_EQ(last_chars(text, 2), "\xF0\x9F\x98\x80z");
    EXPECT_EQ(last_chars(text, 9), text);
    // Stray continuation bytes are characters of their own, so a cut may fall between them.
    EXPECT_EQ(take_bytes("\xC3\xA9\x80\x80", 3), "\xC3\xA9\x80");
    // The broken pair counts as one character: one byte of room is too little for it, and with two
    // it is kept as it stands, not replaced.
    EXPECT_EQ(take_bytes("\xE2\x82" "A", 1), "");
    EXPECT_EQ(take_bytes("\xE2\x82" "A", 2), "\xE2\x82");
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string text;
        std::string trimmed, start, end;
    };
    const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", em = "\xE2\x80\x83", nel = "\xC2\x85";
    const std::string zwsp = "\xE2\x80\x8B";  // zero-width space is not White_Space
    // The last row shows that broken bytes are neither white space nor replaced by trimming.
    const Case cases[] = {
        {"", "", "", ""},
        {" \t\r\n\v\f", "", "", ""},
        {nbsp + "x" + ideographic, "x", "x" + ideographic, nbsp + "x"},
        {em + nel + "a b" + " \n", "a b", "a b \n", em + nel + "a b"},
        {zwsp + "x" + zwsp, zwsp + "x" + zwsp, zwsp + "x" + zwsp, zwsp + "x" + zwsp},
        {" \xE2\x82 ", "\xE2\x82", "\xE2\x82 ", " \xE2\x82"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(trim(c.text), c.trimmed);
        EXPECT_EQ(trim_start(c.text), c.start);
        EXPECT_EQ(trim_end(c.text), c.end);
    }
}

TEST(Utf8, CodePointsRoundTrip) {
    // The values cover encodings of one to four bytes, and NUL is a character like the others.
    for (char32_t cp : {U'\0', U'A', U'\u00E9', U'\u20AC', U'\uFFFF', U'\U0001F600', U'\U0010FFFF'}) {
        std::string encoded;
        append_code_point(encoded, cp);
        ASSERT_TRUE(is_valid_utf8(encoded));
        const DecodedChar d = decode_char(encoded, 0);
        EXPECT_EQ(d.code_point, cp);
        EXPECT_EQ(d.length, encoded.size());
        // Reading backwards from the end must find the same character as reading forwards from the
        // start.
        EXPECT_EQ(decode_char_before(encoded, encoded.size()).code_point, cp);
    }
    // A surrogate and a value above U+10FFFF have no encoding, so each is appended as one
    // replacement character.
    std::string bad;
    append_code_point(bad, 0xD800);
    append_code_point(bad, 0x110000);
    EXPECT_EQ(bad, R + R);
}

}  // namespace
}  // namespace platform::text
