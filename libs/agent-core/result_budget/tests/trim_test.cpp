/*
 * Checks how long texts, lists and object fields are cut to an allowance, with a marker in place
 * of the left-out middle. collect finds the parts worth cutting, trim_text and trim_list cut one
 * part, trim_fields spreads the room over an object, and parse_markers reads the counts back. The
 * trim tests pass a default Spill, so a path can appear in a marker only when the caller hands one
 * in.
 */
#include "agent_core/result_budget/trim.hpp"

#include <gtest/gtest.h>

#include "platform/text/utf8.hpp"

namespace agent_core::result_budget {
namespace {

TEST(TrimText, KeepsHeadAndTailAroundAMarker) {
    Spill none;
    const struct {
        const char* name;
        std::string text;
        // A cut is made only when it leaves out at least 300 characters: with 200 kept, a text of
        // 499 would lose 299 and passes whole, while one of 500 loses 300 and is cut.
        std::uint64_t allowance;
        bool unchanged;
        std::string head, tail;  // expected ends when cut
    } cases[] = {
        {"fits", std::string(500, 'a'), 1000, true, "", ""},
        // avail 200: head window 60, tail window 140; the middle costs 300.
        {"small allowance uses avail 200", std::string(500, 'a'), 10, false, std::string(60, 'a'), std::string(140, 'a')},
        {"middle of 299 is kept", std::string(499, 'a'), 10, true, "", ""},
        {"head snaps to a late line feed", std::string(40, 'h') + "\n" + std::string(1000, 'm'), 10, false,
         std::string(40, 'h') + "\n", std::string(140, 'm')},
        {"an early line feed does not move the head", "h\n" + std::string(1000, 'm'), 10, false,
         "h\n" + std::string(57, 'm') + "\n", std::string(140, 'm')},
        {"tail snaps after a line feed", std::string(1000, 'm') + "\n" + std::string(100, 't'), 10, false,
         std::string(60, 'm') + "\n", std::string(100, 't')},
        {"a final line feed does not move the tail", std::string(1000, 'm') + "\n", 10, false,
         std::string(60, 'm') + "\n", std::string(138, 'm') + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = trim_text(c.text, c.allowance, none, "result", std::nullopt);
        if (c.unchanged) {
            EXPECT_EQ(out, c.text);
            continue;
        }
        // Only the ends are compared, as the marker's wording lies between them. Where the head
        // stops in the middle of a line, a line feed is expected after it, so that the marker
        // starts on a new line.
        EXPECT_TRUE(out.starts_with(c.head)) << out.substr(0, 100);
        EXPECT_TRUE(out.ends_with(c.tail));
        const auto markers = parse_markers(out);
        ASSERT_EQ(markers.size(), 1u);
        EXPECT_FALSE(markers[0].path.has_value());
    }
}

TEST(TrimText, CutsOnlyAtCharacterBoundaries) {
    Spill none;
    std::string text;
    for (int i = 0; i < 400; ++i) text += "\xE2\x82\xAC";  // 3 bytes each, no line feeds
    // The tail window of 140 bytes is not a multiple of 3, so the tail shrinks to 138 rather than
    // split a character. Tokens are counted from characters, not bytes, four to one and rounded
    // up: 334 give 84.
    const std::string out = trim_text(text, 10, none, "result", std::nullopt);
    EXPECT_NE(out, text);
    EXPECT_TRUE(platform::text::is_valid_utf8(out));
    // 1200 bytes: head 60 bytes (20 characters), tail 138 bytes (46), 334 characters left out.
    EXPECT_EQ(parse_markers(out).at(0).tokens, (334u + 3) / 4);
    // Left-out text without a line feed still counts as one line.
    EXPECT_EQ(parse_markers(out).at(0).lines, 1u);
}

TEST(TrimText, APathSavedByTheCaptureIsUsedUnlessTheHeadWasCutAlready) {
    Spill none;
    std::string text;
    for (int i = 0; i < 200; ++i) text += "row " + std::to_string(i) + "\n";
    // The rows make 1490 characters, so an allowance of 1000 leaves enough in the middle for a
    // cut. The Spill is off, so the path in the marker can only come from the last argument.
    const std::string out = trim_text(text, 1000, none, "stdout", std::string("/s/out.txt"));
    const auto markers = parse_markers(out);
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(markers[0].path, "/s/out.txt");
    // The saved file begins with the first row and has no heading line, so the offset is one more
    // than the number of line feeds ahead of the marker.
    EXPECT_NE(out.find("offset=" + std::to_string(1 + std::count(out.begin(), out.begin() + out.find("[\xE2\x80\xA6"), '\n'))),
              std::string::npos);
    const std::string capped = "... 5 bytes omitted from the middle of the output ...\n" + text;
    // This text lost a part before the cut, so its line numbers no longer match the saved file and
    // an offset would point to the wrong rows; the path is left out.
    EXPECT_FALSE(parse_markers(trim_text(capped, 1000, none, "stdout", std::string("/s/out.txt")))[0].path);
}

TEST(TrimList, HeadTailAndMarkerElement) {
    Spill none;
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < 100; ++i) list.push_back("element " + std::to_string(i));
    nlohmann::json cut = list;
    // trim_list changes the array in place and returns whether it cut, hence the copy.
    ASSERT_TRUE(trim_list(cut, 500, none, "items"));
    // avail 200: head 60 bytes (5 elements of 11 + 1), tail 140 bytes (10 elements of 12 + 1).
    ASSERT_EQ(cut.size(), 5u + 1 + 10);
    EXPECT_EQ(cut[0], "element 0");
    EXPECT_EQ(cut[15], "element 99");
    const auto markers = parse_markers(cut[5].get<std::string>());
    ASSERT_EQ(markers.size(), 1u);
    // For a list, lines counts elements: 100 less the 15 kept.
    EXPECT_EQ(markers[0].lines, 85u);

    nlohmann::json small = nlohmann::json::array({1, 2, 3});
    EXPECT_FALSE(trim_list(small, 500, none, "items"));
}

TEST(Collect, CandidatesAndPointers) {
    const std::string long_text(401, 'x');
    nlohmann::json deep = long_text;
    // Each pass wraps the value in one more object, so the long string ends up seven levels below
    // the root here and six in the next loop, where it is still found.
    for (int i = 0; i < 7; ++i) deep = nlohmann::json::object({{"d", deep}});
    nlohmann::json six = long_text;
    for (int i = 0; i < 6; ++i) six = nlohmann::json::object({{"d", six}});
    nlohmann::json eight = nlohmann::json::array();
    for (int i = 0; i < 8; ++i) eight.push_back(std::string(190, 'e'));  // 8 * 193 - 1 + 2 = 1545 bytes
    nlohmann::json eight_big = eight;
    // The elements are too short to be cut one by one, so the size of the list decides. 56 more
    // characters take it from 1545 to 1601 bytes, and the list becomes a candidate.
    eight_big[0] = std::string(246, 'e');  // 1601 bytes
    nlohmann::json seven = nlohmann::json::array();
    // At 2830 or so bytes this list is larger than eight_big, yet with fewer than eight elements
    // it is not taken as a whole: each long string gets a pointer of its own.
    for (int i = 0; i < 7; ++i) seven.push_back(long_text);

    const struct {
        const char* name;
        nlohmann::json value;
        std::vector<std::string> pointers;
    } cases[] = {
        {"a key with slash and tilde", {{"a/b~c", long_text}, {"short", "x"}}, {"/a~1b~0c"}},
        {"400 characters is not long", {{"s", std::string(400, 'x')}}, {}},
        {"seven levels deep is not visited", deep, {}},
        {"six levels deep is", six, {"/d/d/d/d/d/d"}},
        {"8 elements of 1545 bytes", {{"list", eight}}, {}},
        {"8 elements of 1601 bytes", {{"list", eight_big}}, {"/list"}},
        {"7 elements are visited one by one", {{"list", seven}},
         {"/list/0", "/list/1", "/list/2", "/list/3", "/list/4", "/list/5", "/list/6"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Candidate> found;
        // The search starts at the root, with an empty pointer and depth 0. Keys are escaped on
        // the way down, so a/b~c is reported as a~1b~0c.
        collect(c.value, "", 0, found);
        std::vector<std::string> pointers;
        for (const auto& f : found) pointers.push_back(f.pointer);
        EXPECT_EQ(pointers, c.pointers);
    }
}

TEST(TrimFields, SharesTheRoomSmallestFirst) {
    Spill none;
    nlohmann::json value = {{"small", std::string(500, 's')}, {"big", std::string(20000, 'b')}, {"n", 1}};
    // This is close to the length of the whole value as JSON: 20500 characters of text and about
    // 30 for keys and punctuation.
    const std::uint64_t length = 20530;
    ASSERT_TRUE(trim_fields(value, 2000, none, length));
    EXPECT_EQ(value["small"], std::string(500, 's'));  // fits its share of max(room, 1000)
    EXPECT_LT(value["big"].get<std::string>().size(), 2000u);
    EXPECT_EQ(value["n"], 1);

    nlohmann::json nothing = {{"a", "b"}};
    // The only string is a short one, so there is nothing to cut and the answer is false.
    EXPECT_FALSE(trim_fields(nothing, 10, none, 9));
}

TEST(ParseMarkers, FindsWellFormedMarkersOnly) {
    // The arguments are lines, tokens, path, offset and limit; parse_markers gives back the first
    // three.
    const std::string with_path = marker_text(3, 9, "/tmp/x.txt", 4, 3);
    // Twenty nines do not fit in 64 bits, so that marker is dropped rather than wrapped to a
    // smaller number. A marker whose path part is never closed still counts, but without the path.
    // Three ASCII dots in place of the ellipsis character open no marker.
    const struct {
        std::string text;
        std::vector<Marker> want;
    } cases[] = {
        {"a " + marker_text(12, 40) + " b", {{std::nullopt, 12, 40}}},
        {with_path + with_path, {{"/tmp/x.txt", 3, 9}, {"/tmp/x.txt", 3, 9}}},
        {"[\xE2\x80\xA6 x lines / ~1 tokens omitted]", {}},
        {"[\xE2\x80\xA6 99999999999999999999 lines / ~1 tokens omitted]", {}},
        {"[\xE2\x80\xA6 1 lines / ~2 tokens omitted; full output: /p", {{std::nullopt, 1, 2}}},
        {"[... 1 lines / ~2 tokens omitted]", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_markers(c.text), c.want);
    }
    // take_number splits off the leading digits and returns the rest along with the number;
    // without a digit there is no value.
    EXPECT_EQ(take_number("42rest"), (std::pair<std::uint64_t, std::string_view>{42, "rest"}));
    EXPECT_EQ(take_number("x"), std::nullopt);
    // The tilde has to become ~0 before the slash becomes ~1; in the other order the new tilde
    // would be escaped again and give ~01.
    EXPECT_EQ(pointer_push("/a", "b~/c"), "/a/b~0~1c");
}

}  // namespace
}  // namespace agent_core::result_budget
