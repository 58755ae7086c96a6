/*
 * Checks which texts compress rewrites as a shorter diff, table or log, and what each form keeps.
 * Three builders make the input, with parameters that move it to one side or the other of a limit;
 * the first test walks these limits and the next three read the produced text closely. compress
 * returns no value when it declines, so has_value is asserted before the text is used. The last
 * test covers cell, which writes one table value.
 */
#include "agent_core/result_budget/result_compress.hpp"

#include <gtest/gtest.h>

namespace agent_core::result_compress {
namespace {

std::string diff_of(int context_lines, int change_every) {
    std::string d = "diff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n@@ -1,9 +1,9 @@\n";
    for (int i = 0; i < context_lines; ++i) {
        d += " unchanged line number " + std::to_string(i) + "\n";
        // A change_every of 0 gives a diff without changes, and testing it first keeps the modulo
        // from dividing by zero.
        if (change_every > 0 && i % change_every == 0) d += "-old " + std::to_string(i) + "\n+new\n";
    }
    return d;
}

std::string records(int n, bool one_number) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
        if (i > 0) s += ",";
        // Element 3 becomes a bare number, which leaves a list that is not made of objects alone.
        if (one_number && i == 3) {
            s += "7";
            continue;
        }
        // kind and description are the same in each record, name and size differ, and extra, an
        // empty string, is present only at odd i. The table thus has constant, varying and partly
        // absent columns to deal with.
        s += R"({"kind":"file","name":"src/module_)" + std::to_string(i) + R"(.cpp","size":)" + std::to_string(i * 100) +
             R"(,"description":"a fairly long description that repeats in every single record of the list")" +
             (i % 2 ? R"(,"extra":"")" : "") + "}";
    }
    return s + "]";
}

std::string log_of(int lines, int timestamped) {
    std::string s;
    for (int i = 0; i < lines; ++i) {
        // The seconds repeat every 60 lines, so only the item number in the path tells such lines
        // apart.
        if (i < timestamped)
            s += "2024-05-01T10:00:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60) +
                 " INFO request handled in 12ms path=/api/items/" + std::to_string(i) + "\n";
        else
            s += "    continuation of a multi-line entry number " + std::to_string(i) + "\n";
    }
    return s;
}

TEST(Compress, ChoosesAFormOnlyWhenItSavesEnough) {
    std::string small = diff_of(60, 30);
    small.resize(3999, ' ');
    std::string exact = diff_of(150, 75);
    // diff_of(150, 75) yields 4034 bytes, so this resize cuts off the end, while the one above
    // pads with spaces. The two texts sit on either side of the 4000-byte minimum.
    exact.resize(4000, ' ');
    // The spaces after the 19 records bring that text past 4000 bytes, so it is the number of
    // records that rules it out, not the size.
    const struct {
        const char* name;
        std::string text;
        const char* starts_with;  // null: none
    } cases[] = {
        {"3999-byte diff", small, nullptr},
        {"4000-byte diff with few changes", exact, "(diff with 1 line of context"},
        {"every line a change", std::string("diff --git a/f b/f\n@@ -1 +1 @@\n") + [] {
             std::string s;
             for (int i = 0; i < 300; ++i) s += "+added line " + std::to_string(i) + "\n";
             return s;
         }(),
         nullptr},
        {"19 records", records(19, false) + std::string(4000, ' '), nullptr},
        {"30 records", records(30, false), "30 JSON records as a table"},
        {"30 elements, one a number", records(30, true), nullptr},
        {"99 log lines", log_of(99, 99), nullptr},
        {"75 percent timestamped", log_of(200, 150), nullptr},
        {"90 percent timestamped", log_of(200, 180), "(log: the first and last lines"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = compress(c.text);
        if (!c.starts_with) {
            EXPECT_FALSE(got.has_value());
            continue;
        }
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(got->starts_with(c.starts_with)) << got->substr(0, 80);
        // A form has to save at least two fifths: a 4000-byte text may come out at 2400 bytes at
        // most.
        EXPECT_LE(got->size(), c.text.size() * 3 / 5);
    }
}

TEST(Compress, DiffKeepsOneLineOfContext) {
    const auto got = compress(diff_of(200, 100));
    ASSERT_TRUE(got.has_value());
    EXPECT_NE(got->find("index 1..2 100644\n--- a/f\n+++ b/f\n@@ -1,9 +1,9 @@\n unchanged line number 0\n-old 0\n+new\n"
                        " unchanged line number 1\n unchanged line number 100\n-old 100"),
              std::string::npos);
    EXPECT_EQ(got->find("unchanged line number 50"), std::string::npos) << *got;
}

TEST(Compress, TableSaysConstantColumnsOnce) {
    const auto got = compress(records(30, false));
    ASSERT_TRUE(got.has_value());
    // Columns come in the order they are first met, so extra, missing from record 0, is last. Row
    // 0 ends in an empty cell for the absent key, row 1 in a quoted empty string.
    EXPECT_TRUE(got->starts_with(
        "30 JSON records as a table (an empty cell means the key is absent).\n"
        R"(Same in every record: {"description":"a fairly long description that repeats in every single record of )"
        R"(the list","kind":"file"})"
        "\nname,size,extra\nsrc/module_0.cpp,0,\nsrc/module_1.cpp,100,\"\"\n"))
        << got->substr(0, 400);
}

TEST(Compress, LogKeepsTroubleWithTwoLinesAfter) {
    std::string log = log_of(200, 200);
    const std::string error = "2024-05-01T10:01:00 ERROR database refused the connection\n";
    const auto at = log.find("2024-05-01T10:00:40 ");
    log.insert(at, error);
    const auto got = compress(log);
    ASSERT_TRUE(got.has_value());
    EXPECT_NE(got->find("... 35 routine lines\n" + error), std::string::npos) << *got;
    EXPECT_NE(got->find("path=/api/items/41\n... "), std::string::npos);
}

TEST(Cell, KeepsStringsDistinctFromOtherValues) {
    // A string that would read as another value is quoted: the string "42" keeps its quotes, the
    // number 42 has none.
    const struct {
        nlohmann::json value;
        std::string want;
    } cases[] = {
        {"plain", "plain"}, {"", R"("")"}, {"42", R"("42")"}, {42, "42"}, {"a,b", R"("a,b")"},
        {"say \"hi\"", R"("say \"hi\"")"}, {nullptr, "null"}, {nlohmann::json::array({1}), "[1]"},
    };
    for (const auto& c : cases) EXPECT_EQ(cell(&c.value), c.want);
    // A null pointer stands for an absent key and gives an empty cell, unlike a JSON null, which
    // gives the word null.
    EXPECT_EQ(cell(nullptr), "");
}

}  // namespace
}  // namespace agent_core::result_compress
