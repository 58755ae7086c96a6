#include "quarle_provider/event_stream.hpp"

#include <gtest/gtest.h>

namespace quarle_provider {
namespace {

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
    const Case cases[] = {
        {"LF", "a\nbb\n\nc", {"a", "bb", ""}},
        {"CRLF", "a\r\nbb\r\n\r\nc", {"a", "bb", ""}},
        {"CR", "a\rbb\r\rc", {"a", "bb", ""}},
        {"mixed", "a\r\n\rb\n\r\n", {"a", "", "b", ""}},
        {"LF CR is two breaks", "a\n\rb\n", {"a", "", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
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
    EXPECT_FALSE(reader.feed("90123", [&](std::string_view) { ++lines; }));
    EXPECT_FALSE(reader.feed("\n", [&](std::string_view) { ++lines; }));
    EXPECT_EQ(lines, 1);
}

TEST(EventReader, BlankLinesEndEvents) {
    EventReader reader;
    std::vector<std::vector<std::string>> events;
    std::string text = "event: a\r\ndata: 1\r\n\r\n: comment\n\ndata: tail";
    for (char c : text)
        reader.feed(std::string_view(&c, 1), [&](const std::vector<std::string>& lines) { events.push_back(lines); });
    EXPECT_EQ(events, (std::vector<std::vector<std::string>>{{"event: a", "data: 1"}, {": comment"}}));
}

TEST(EventReader, AnEndlessEventStopsTheReader) {
    EventReader reader(8);
    int events = 0;
    auto count = [&](const std::vector<std::string>&) { ++events; };
    EXPECT_TRUE(reader.feed("ab\ncd\n\n", count));
    EXPECT_TRUE(reader.feed("1234\n", count));
    EXPECT_FALSE(reader.feed("5678\n9\n", count));
    EXPECT_FALSE(reader.feed("\n", count));
    EXPECT_EQ(events, 1);
}

}  // namespace
}  // namespace quarle_provider
