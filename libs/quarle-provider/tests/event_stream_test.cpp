/*
 * Tests the two layers that cut a byte stream into events: LineReader splits bytes into lines, and
 * EventReader groups lines into events ended by a blank line. Both take pieces of any size through
 * feed, hand finished items to a callback, and return false once a size limit is passed. The tests
 * concentrate on where pieces are split and on what counts towards the limits.
 */
#include "quarle_provider/event_stream.hpp"

#include <gtest/gtest.h>

namespace quarle_provider {
namespace {

// One reader takes all the pieces, so a line begun in one piece can end in a later one. Each line
// is copied into a string so that it outlives the callback.
std::vector<std::string> lines_of(const std::vector<std::string_view>& pieces) {
    LineReader reader;
    std::vector<std::string> lines;
    for (auto piece : pieces)
        EXPECT_TRUE(reader.feed(piece, [&](std::string_view line) { lines.emplace_back(line); }));
    return lines;
}

TEST(LineReader, EveryLineEndAtEverySplitPoint) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> want;
    };
    // The trailing "c" is never expected: text without a line break is not yet a line. CR LF is
    // one break, but LF CR is two and leaves an empty line between them.
    const Case cases[] = {
        {"LF", "a\nbb\n\nc", {"a", "bb", ""}},
        {"CRLF", "a\r\nbb\r\n\r\nc", {"a", "bb", ""}},
        {"CR", "a\rbb\r\rc", {"a", "bb", ""}},
        {"mixed", "a\r\n\rb\n\r\n", {"a", "", "b", ""}},
        {"LF CR is two breaks", "a\n\rb\n", {"a", "", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cuts at 0 and at the full size add an empty piece. A cut between CR and LF is the
        // delicate one: the LF must not produce an extra empty line.
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
            std::string_view all(c.text);
            EXPECT_EQ(lines_of({all.substr(0, cut), all.substr(cut)}), c.want) << "cut at " << cut;
        }
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < c.text.size(); ++i)
            bytes.push_back(std::string_view(c.text).substr(i, 1));
        EXPECT_EQ(lines_of(bytes), c.want);
    }
}

TEST(LineReader, AnEndlessLineStopsTheReader) {
    LineReader reader(8);
    int lines = 0;
    EXPECT_TRUE(reader.feed("1234\n5678", [&](std::string_view) { ++lines; }));
    // "5678" is still held, so five more bytes make a line of 9 against a limit of 8. The refusal
    // is permanent: the line break fed next is refused as well.
    EXPECT_FALSE(reader.feed("90123", [&](std::string_view) { ++lines; }));
    EXPECT_FALSE(reader.feed("\n", [&](std::string_view) { ++lines; }));
    EXPECT_EQ(lines, 1);
}

// The limit holds for the whole line however it arrives: in one piece, or finished by the
// piece that brings its line break.
TEST(LineReader, TheLimitAppliesToTheJoinedLineAtEverySplit) {
    for (const std::string& text : {std::string("123456789\nnext\n"), std::string("ab\n123456789\r\n")}) {
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            SCOPED_TRACE(text + " cut at " + std::to_string(cut));
            LineReader reader(8);
            std::vector<std::string> lines;
            auto keep = [&](std::string_view line) { lines.emplace_back(line); };
            const bool first = reader.feed(std::string_view(text).substr(0, cut), keep);
            // After a refusal the second piece is not fed; either piece may be the one that passes
            // the limit.
            const bool second = first && reader.feed(std::string_view(text).substr(cut), keep);
            EXPECT_FALSE(second);
            for (const std::string& line : lines)
                EXPECT_LE(line.size(), 8u) << line;
        }
    }
    // Exactly the limit is still a line, whole or split.
    LineReader reader(8);
    int lines = 0;
    auto count = [&](std::string_view) { ++lines; };
    EXPECT_TRUE(reader.feed("12345678\n1234", count));
    EXPECT_TRUE(reader.feed("5678\n", count));
    EXPECT_EQ(lines, 2);
}

TEST(EventReader, BlankLinesEndEvents) {
    EventReader reader;
    std::vector<std::vector<std::string>> events;
    std::string text = "event: a\r\ndata: 1\r\n\r\n: comment\n\ndata: tail";
    for (char c : text)
        reader.feed(std::string_view(&c, 1), [&](const std::vector<std::string>& lines) { events.push_back(lines); });
    // Comments are kept as lines at this level, and "data: tail" is missing because no blank line
    // ended it.
    EXPECT_EQ(events, (std::vector<std::vector<std::string>>{{"event: a", "data: 1"}, {": comment"}}));
}

// One-byte lines cost far more to keep than their byte: they count against the limit too.
TEST(EventReader, AFloodOfShortLinesStopsTheReader) {
    EventReader reader(1024);
    std::string flood;
    for (int i = 0; i < 512; ++i) flood += "x\n";  // 1 KiB of text, 512 kept lines
    int events = 0;
    EXPECT_FALSE(reader.feed(flood, [&](const std::vector<std::string>&) { ++events; }));
    EXPECT_EQ(events, 0);
    EventReader roomy(1024);
    EXPECT_TRUE(roomy.feed("x\nx\nx\n\n", [&](const std::vector<std::string>&) { ++events; }));
    EXPECT_EQ(events, 1);
}

TEST(EventReader, AnEndlessEventStopsTheReader) {
    // Each kept line is charged its bytes plus kLineOverhead, so the limit has to allow for two
    // lines' overhead.
    EventReader reader(8 + 2 * EventReader::kLineOverhead);  // 8 bytes of text in two lines
    int events = 0;
    auto count = [&](const std::vector<std::string>&) { ++events; };
    // Finishing an event frees its share of the limit. "1234" and "5678" then use it up exactly,
    // and the "9" goes over. The blank line that follows must not deliver the partial event.
    EXPECT_TRUE(reader.feed("ab\ncd\n\n", count));
    EXPECT_TRUE(reader.feed("1234\n", count));
    EXPECT_FALSE(reader.feed("5678\n9\n", count));
    EXPECT_FALSE(reader.feed("\n", count));
    EXPECT_EQ(events, 1);
}

}  // namespace
}  // namespace quarle_provider
