/*
 * Tests the functions that make server-supplied names, descriptions, schemas and output fit to
 * pass on to the agent. They work on plain values, so no server runs here. Expected texts are
 * written as UTF-8 bytes where the difference between a byte and a character matters. tool_names
 * also changes the set it is given, which is how names stay unique across several servers.
 */
#include "agent_mcp/cleaning.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/hash.hpp"
#include "platform/text/utf8.hpp"

namespace agent_mcp::tool {
namespace {

// One character in three UTF-8 bytes, so a length in bytes differs from one in characters.
const std::string kEllipsis = "\xE2\x80\xA6";

TEST(CleanText, CollapsesControlAndWhiteSpaceAndCuts) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    // A run of white space and control characters becomes one space, including the non-ASCII
    // spaces of the second case, and none stays at the ends. The limit counts characters: the
    // three Greek letters take six bytes, and a limit of 2 keeps four of them. A text exactly at
    // the limit gets no ellipsis, and an invalid byte becomes the replacement character. Some
    // literals are split because a following "b" or "c" would be read as part of the hex escape.
    const Case cases[] = {
        {"  get\tthe\r\n weather\x01now  ", 400, "get the weather now"},
        {"a\xC2\xA0\xE3\x80\x80" "b\xC2\x85" "c\x7f", 400, "a b c"},
        {"", 400, ""},
        {" \t\n", 400, ""},
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abcdef" + kEllipsis},
        {"abcde fg", 6, "abcde" + kEllipsis},  // trailing white space of the cut goes
        {"\xCE\xB1\xCE\xB2\xCE\xB3", 2, "\xCE\xB1\xCE\xB2" + kEllipsis},
        {"bad\xFFtext", 400, "bad\xEF\xBF\xBDtext"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(clean_text(c.text, c.limit), c.expected);
    }
    const std::string long_text(500, 'x');
    const std::string cut = clean_text(long_text, kDescriptionLimit);
    // The 400 characters kept and the ellipsis, which comes on top of the limit.
    EXPECT_EQ(platform::text::char_count(cut), 401u);
    EXPECT_TRUE(cut.ends_with(kEllipsis));
}

std::vector<ToolInfo> tools(std::initializer_list<const char*> names) {
    std::vector<ToolInfo> out;
    for (const char* n : names) out.push_back(ToolInfo{n, "", nullptr});
    return out;
}

TEST(ToolNames, SafeUniqueAndWithinBudget) {
    std::set<std::string> taken;
    const auto names = tool_names("weather", tools({"get_weather", "get weather", "search", "search", "search"}), taken);
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0], "mcp__weather__get_weather");
    // A name that had to be changed gets a hash of the original, so it cannot clash with the tool
    // really called "get_weather".
    EXPECT_EQ(names[1], "mcp__weather__get_weather_" + short_hash("get weather"));
    EXPECT_EQ(names[2], "mcp__weather__search");
    EXPECT_EQ(names[3], "mcp__weather__search_2");
    // The suffix is added to the last name tried: "search" and "search_2" are taken, so "_3" goes
    // after "search_2".
    EXPECT_EQ(names[4], "mcp__weather__search_2_3");
    EXPECT_EQ(taken.size(), 5u);

    // A long safe name: budget 50 for this prefix, so exactly 64 characters.
    const std::string long_name(70, 'a');
    std::set<std::string> fresh;
    const auto longer = tool_names("weather", {ToolInfo{long_name, "", nullptr}}, fresh);
    // The prefix has 14 characters, which leaves 50 of 64: 43 letters, one "_" and a hash of 6.
    EXPECT_EQ(longer[0], "mcp__weather__" + std::string(43, 'a') + "_" + short_hash(long_name));
    EXPECT_EQ(longer[0].size(), 64u);

    // A name left by an earlier server of the run.
    std::set<std::string> earlier = {"mcp__weather__ping"};
    EXPECT_EQ(tool_names("weather", tools({"ping"}), earlier)[0], "mcp__weather__ping_2");

    // A 60-character server slug leaves the minimum of 8.
    const std::string slug(60, 's');
    std::set<std::string> tight;
    const auto small = tool_names(slug, tools({"ping", "searching"}), tight);
    EXPECT_EQ(small[0], "mcp__" + slug + "__ping");
    // "searching" has 9 characters, one too many, so it becomes one letter, "_" and the hash of 6.
    // "ping" fits as it is.
    EXPECT_EQ(small[1], "mcp__" + slug + "__s_" + short_hash("searching"));

    // Non-ASCII characters become one "_" each; two names with one safe form still differ.
    std::set<std::string> accents;
    const auto accented = tool_names("w", tools({"caf\xC3\xA9", "caf\xC3\xA8"}), accents);
    // The first "_" stands for the two-byte letter, and the second separates the hash.
    EXPECT_EQ(accented[0], "mcp__w__caf__" + short_hash("caf\xC3\xA9"));
    EXPECT_NE(accented[0], accented[1]);
    EXPECT_EQ(short_hash("x"), platform::crypto::sha256_hex("x").substr(0, 6));
}

TEST(CleanSchema, KeepsObjectSchemasAndCapsTheirDescriptions) {
    const nlohmann::json permissive = {{"type", "object"}, {"additionalProperties", true}};
    EXPECT_EQ(clean_schema(nullptr), permissive);
    EXPECT_EQ(clean_schema(nlohmann::json::array()), permissive);
    EXPECT_EQ(clean_schema({{"properties", nlohmann::json::object()}}), permissive);
    EXPECT_EQ(clean_schema({{"type", {"object", "null"}}}), permissive);

    nlohmann::json schema = {
        {"type", "object"},
        {"description", "  top\tlevel "},
        {"properties",
         {{"q", {{"type", "string"}, {"description", std::string(500, 'd')}}},
          {"description", {{"type", "string"}, {"description", "a\tproperty named description"}}}}}};
    nlohmann::json cleaned = clean_schema(schema);
    EXPECT_EQ(cleaned["description"], "top level");
    // Cleaning also reaches the description of each property, with the same limit of 400
    // characters.
    EXPECT_EQ(cleaned["properties"]["q"]["description"], std::string(400, 'd') + kEllipsis);
    // A property called "description" is an object, not a text: left as it is.
    EXPECT_EQ(cleaned["properties"]["description"]["description"], "a\tproperty named description");

    // The 64 KiB bound on the compact text.
    auto sized = [](std::size_t bytes) {
        // Measures the schema with an empty "x" and fills up the difference. The letter "p" needs
        // no escaping in JSON, so each one adds exactly one byte.
        nlohmann::json s = {{"type", "object"}, {"x", ""}};
        const std::size_t base = s.dump().size();
        s["x"] = std::string(bytes - base, 'p');
        return s;
    };
    EXPECT_EQ(clean_schema(sized(65536)).dump().size(), 65536u);
    // One byte over the bound replaces the whole schema; nothing is cut to make it fit.
    EXPECT_EQ(clean_schema(sized(65537)), permissive);
}

TEST(DefangMarkers, RewritesOnlyTheMarker) {
    EXPECT_EQ(defang_markers("[\xE2\x80\xA6 12 lines omitted]"), "[... 12 lines omitted]");
    // Only an ellipsis directly after a bracket is rewritten, so the second one stays. The reverse
    // order in the next case is no marker either.
    EXPECT_EQ(defang_markers("[[\xE2\x80\xA6\xE2\x80\xA6]"), "[[...\xE2\x80\xA6]");
    EXPECT_EQ(defang_markers("\xE2\x80\xA6[ plain [..."), "\xE2\x80\xA6[ plain [...");
}

}  // namespace
}  // namespace agent_mcp::tool
