/*
 * Checks that an SseReader yields the same event data however its input is cut into pieces. The
 * helper events_of feeds the pieces to a new reader and drains it after each one, and the tests
 * compare what comes out with literal values or with reference, which reads the whole stream at
 * once and so cannot depend on cuts. Table cases pin down single rules, seeded random streams mix
 * them, and large events are also read through next_json_data.
 */
#include "sse_reader.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/utf8.hpp"

namespace agent_mcp::detail {
namespace {

constexpr std::size_t kLarge = 1u << 20;

// One feed can complete several events or none, so the inner loop drains until next_data has
// nothing more. A refused feed is recorded as a failure, but later pieces are still fed.
std::vector<std::string> events_of(const std::vector<std::string>& pieces, std::size_t max = kLarge) {
    SseReader reader(max);
    std::vector<std::string> out;
    for (const std::string& piece : pieces) {
        EXPECT_TRUE(reader.feed(piece));
        while (auto data = reader.next_data())
            out.push_back(*data);
    }
    return out;
}

// Every way of cutting `stream` in two pieces, and one piece per byte.
void expect_any_split_gives(const std::string& stream, const std::vector<std::string>& expected) {
    EXPECT_EQ(events_of({stream}), expected);
    // Running from 1 to size - 1 keeps both pieces non-empty. Depending on the stream, cuts fall
    // between CR and LF, inside a blank line or inside a multi-byte character, so the reader has
    // to carry unfinished text over to the next feed.
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(events_of({stream.substr(0, cut), stream.substr(cut)}), expected);
    }
    std::vector<std::string> bytes;
    for (char c : stream)
        bytes.emplace_back(1, c);
    EXPECT_EQ(events_of(bytes), expected);
}

TEST(SseReader, TakesTheDataOfEachEventWhereverThePiecesAreCut) {
    // In the invalid-bytes case \xFF gives one U+FFFD and the truncated \xE2\x82 gives one more,
    // not one per byte, and the ! after them survives. A block without data, such as the
    // keep-alive comment, yields no event rather than an empty string.
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> data;
    } cases[] = {
        {"one event", "event: message\ndata: {\"id\":1}\n\n", {"{\"id\":1}"}},
        {"blanks after the colon", "data:    {}\n\n", {"{}"}},
        {"several data lines joined", "data: [1,\ndata: 2]\n\n", {"[1,\n2]"}},
        {"comments, ids and retries play no part", ": keep-alive\n\nid: 7\nretry: 10\ndata: a\n\n", {"a"}},
        {"a data line needs its colon", "data\ndatax: 1\ndata:b\n\n", {"b"}},
        {"CR LF line ends", "data: x\r\n\r\ndata: y\r\n\r\n", {"x", "y"}},
        {"a lone CR is text", "data: a\rb\n\n", {"a\rb"}},
        {"a split character stays whole", "data: \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n\n", {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}},
        {"invalid bytes become U+FFFD", "data: \xFF\xE2\x82!\n\n", {"\xEF\xBF\xBD\xEF\xBF\xBD!"}},
        {"an unfinished event waits", "data: 1\n\ndata: 2\n", {"1"}},
        {"three line feeds", "data: 1\n\n\ndata: 2\n\n", {"1", "2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_any_split_gives(c.stream, c.data);
    }
}

TEST(SseReader, RefusesPendingTextOverItsLimit) {
    // The field name counts too: "data: 12" is exactly 8 bytes and fits, and the ninth byte is
    // refused.
    SseReader at_limit(8);
    EXPECT_TRUE(at_limit.feed("data: 12"));
    EXPECT_FALSE(at_limit.feed("3"));

    // Handed-out events no longer count.
    SseReader drained(12);
    // This event takes 9 bytes and the next feed 12, so 21 pass through a limit of 12. That works
    // only because next_data releases the event together with its blank line.
    EXPECT_TRUE(drained.feed("data: 1\n\n"));
    EXPECT_EQ(drained.next_data(), "1");
    EXPECT_TRUE(drained.feed("data: 123456"));
    EXPECT_EQ(drained.pending_bytes(), 12u);
}

// What the reader must agree with: the whole stream decoded at once, CR LF read as LF, cut at
// every blank line.
std::vector<std::string> reference(const std::string& stream) {
    std::string text = platform::text::lossy_utf8(stream);
    std::string normalised;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Drops a CR only when an LF follows, so "a\r\r\n" becomes "a\r\n" and a lone CR stays as
        // text.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        normalised.push_back(text[i]);
    }
    std::vector<std::string> out;
    std::size_t start = 0;
    // Each slice keeps the first line feed of the pair, so its last line is terminated, and the
    // search resumes after the second. "data: 1\n\n\ndata: 2\n\n" gives "data: 1\n" and "\ndata:
    // 2\n". Text after the last blank line is left out, as an unfinished event.
    for (std::size_t end = normalised.find("\n\n"); end != std::string::npos; end = normalised.find("\n\n", start)) {
        if (auto data = event_data(std::string_view(normalised).substr(start, end + 1 - start)))
            out.push_back(*data);
        start = end + 2;
    }
    return out;
}

TEST(SseReader, RandomStreamsInRandomPiecesMatchTheWholeStreamRead) {
    const std::vector<std::string> atoms = {"data:", "data: ", "event: x", ": c", "id: 1", "\n", "\n", "\r", "\r\n",
                                            "{\"a\":1}", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                            "\xFF", "\xC3", "\xE2\x82", "x", "data", ":"};
    std::mt19937 random(20261229);
    for (int round = 0; round < 3000; ++round) {
        std::string stream;
        const int length = std::uniform_int_distribution<int>(0, 60)(random);
        for (int i = 0; i < length; ++i)
            stream += atoms[std::uniform_int_distribution<std::size_t>(0, atoms.size() - 1)(random)];
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 9)(random);
            pieces.push_back(stream.substr(at, n));
            at += n;
        }
        SCOPED_TRACE(::testing::PrintToString(stream));
        ASSERT_EQ(events_of(pieces), reference(stream));
    }
}

// Large events are taken out of the reader's buffer rather than copied; what follows them must
// come out as if they had been copied.
TEST(SseReader, LargeEventsComeOutWhole) {
    // These are 102400 and 153600 bytes. Each stream below stays under the 1048576 of kLarge even
    // when fed in one piece, so the limit plays no part.
    const std::string big(100u << 10, 'x');
    const std::string bigger(150u << 10, 'y');
    struct Case {
        const char* name;
        std::string stream;
    } cases[] = {
        {"a large event, then a small one", "data: " + big + "\n\ndata: 1\n\n"},
        {"more text after it than the event", "data: " + big + "\n\ndata: " + bigger + "\n\ndata: 2\n\ndata: 3"},
        {"CR LF line ends and other fields", "event: message\r\nid: 4\r\ndata:   " + big + "\r\n\r\n: c\r\n\r\ndata: z\r\n\r\n"},
        {"a lone CR before the line end", "data: " + big + "\r\r\n\r\ndata: 5\n\n"},
        {"several data lines", "data: " + big + "\ndata: " + big + "\n\ndata: 6\n\n"},
        {"an event with no data between", "data: " + big + "\n\nid: 1\n\ndata: " + big + "\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> expected = reference(c.stream);
        for (const std::size_t size : {c.stream.size(), std::size_t{4096}, std::size_t{1000}, std::size_t{3}}) {
            SCOPED_TRACE(size);
            std::vector<std::string> pieces;
            for (std::size_t at = 0; at < c.stream.size(); at += size)
                pieces.push_back(c.stream.substr(at, size));
            EXPECT_EQ(events_of(pieces), expected);

            // For a JSON reader the data may keep blanks in front, nothing else.
            SseReader reader(kLarge);
            std::vector<std::string> json_data;
            for (const std::string& piece : pieces) {
                ASSERT_TRUE(reader.feed(piece));
                // Data made only of blanks gives npos here; the min turns that into an empty
                // string, where substr alone would throw.
                while (auto data = reader.next_json_data())
                    json_data.push_back(data->substr(std::min(data->find_first_not_of(' '), data->size())));
            }
            std::vector<std::string> unblanked = expected;
            for (std::string& data : unblanked)
                data.erase(0, std::min(data.find_first_not_of(' '), data.size()));
            EXPECT_EQ(json_data, unblanked);
        }
    }
}

}  // namespace
}  // namespace agent_mcp::detail
