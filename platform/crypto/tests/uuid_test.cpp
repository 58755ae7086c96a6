/*
 * Covers reading, writing and generating UUIDs, and the random string helper. Strict and lenient
 * parsing are tested apart because they accept different texts, while writing gives the lower-case
 * hyphenated form for both. Name-based ids are compared with fixed values. Random and time-based
 * ids differ on each run, so they are checked by properties instead: version and variant bits,
 * uniqueness, order and a round trip through text.
 */
#include "platform/crypto/uuid.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto/random.hpp"

namespace platform::crypto {
namespace {

TEST(Uuid, ParseAcceptsOnlyTheHyphenatedFormAndWritesLowerCase) {
    struct Case {
        const char* text;
        const char* want;  // nullptr: refused
    };
    // The refused texts include one of the right length, 36 characters, whose first hyphen sits
    // one place early (7+1+5 instead of 8+1+4), so checking the length alone would not do. A
    // trailing space is refused too: the strict form does not trim.
    const Case cases[] = {
        {"6ba7b811-9dad-11d1-80b4-00c04fd430c8", "6ba7b811-9dad-11d1-80b4-00c04fd430c8"},
        {"6BA7B811-9DAD-11D1-80B4-00C04FD430C8", "6ba7b811-9dad-11d1-80b4-00c04fd430c8"},
        {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
        {"6ba7b8119dad11d180b400c04fd430c8", nullptr},
        {"{6ba7b811-9dad-11d1-80b4-00c04fd430c8}", nullptr},
        {"6ba7b811-9dad-11d1-80b4-00c04fd430c", nullptr},
        {"6ba7b811-9dad-11d1-80b4-00c04fd430c8 ", nullptr},
        {"6ba7b81-19dad-11d1-80b4-00c04fd430c8", nullptr},
        {"6ba7b811-9dad-11d1-80b4-00c04fd430cg", nullptr},
        {"6ba7b811+9dad-11d1-80b4-00c04fd430c8", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = Uuid::parse(c.text);
        if (c.want == nullptr) {
            EXPECT_FALSE(parsed);
        } else {
            ASSERT_TRUE(parsed);
            EXPECT_EQ(parsed->to_string(), c.want);
        }
    }
    // Compares an optional with a plain value: an empty optional is unequal to it, so a failed
    // parse fails the check as well.
    EXPECT_EQ(Uuid::parse("6ba7b811-9dad-11d1-80b4-00c04fd430c8"), kNamespaceUrl);
    EXPECT_EQ(Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), kNamespaceDns);
}

TEST(Uuid, ParseAnyReadsTheFourCommonForms) {
    const char* want = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
    // Hex digits and the "urn:uuid:" prefix are read without regard to case.
    for (const char* text : {"6ba7b811-9dad-11d1-80b4-00c04fd430c8", "6BA7B8119DAD11D180B400C04FD430C8",
                             "{6ba7b811-9dad-11d1-80b4-00c04fd430c8}", "URN:uuid:6ba7b811-9dad-11d1-80b4-00c04fd430c8"}) {
        SCOPED_TRACE(text);
        const auto parsed = Uuid::parse_any(text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->to_string(), want);
    }
    // Braces must come in pairs and hold the hyphenated form. The "urn:uid:" text has an extra
    // character at its end to reach 45 characters, the length of a valid URN form, so the prefix
    // itself has to be compared.
    for (const char* text : {"{6ba7b811-9dad-11d1-80b4-00c04fd430c8", "6ba7b8119dad11d180b400c04fd430cg",
                             "urn:uid:6ba7b811-9dad-11d1-80b4-00c04fd430c8x", "{6ba7b8119dad11d180b400c04fd430c8}", ""}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Uuid::parse_any(text));
    }
}

TEST(Uuid, V5MatchesPublishedValues) {
    struct Case {
        Uuid name_space;
        std::string name;
        const char* want;
    };
    // Workspace ids rest on these values: a change in how the name is hashed would give an
    // existing path a different id. The last name is UTF-8 and is hashed byte by byte.
    const Case cases[] = {
        {kNamespaceDns, "www.example.com", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
        {kNamespaceDns, "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
        // Workspace ids: the root path text in the URL name space.
        {kNamespaceUrl, "/home/user/project", "91d23d82-db88-59a4-97af-d9a7721e4e54"},
        {kNamespaceUrl, "/home/\xC3\xA9", "db3faffd-23f8-5f2c-a5ae-96b547136bbb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Uuid id = Uuid::v5(c.name_space, c.name);
        EXPECT_EQ(id.to_string(), c.want);
        EXPECT_EQ(id.version(), 5);
    }
}

TEST(Uuid, RandomVersionsCarryVersionAndVariantAndDiffer) {
    // Shared by both versions, so a v4 id equal to a v7 id would count as a duplicate too.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        for (const Uuid id : {Uuid::v4(), Uuid::v7()}) {
            EXPECT_TRUE(id.version() == 4 || id.version() == 7);
            // The top two bits of byte 8 must be 10, so the byte lies between 0x80 and 0xBF; the
            // six lower bits are free.
            EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
            const std::string text = id.to_string();
            EXPECT_EQ(Uuid::parse(text), id);
            EXPECT_TRUE(seen.insert(text).second) << text;
        }
    }
}

TEST(Uuid, V7IncreasesWithinOneMillisecondAndCarriesTheTime) {
    // Thousands of ids fall into the same millisecond; the counter keeps them in order.
    std::vector<Uuid> ids;
    for (int i = 0; i < 20000; ++i)
        ids.push_back(Uuid::v7());
    // Strictly less: two equal neighbours fail as well. ASSERT stops at the first bad pair rather
    // than reporting thousands.
    for (std::size_t i = 1; i < ids.size(); ++i)
        ASSERT_LT(ids[i - 1], ids[i]) << i;

    // The time field is 48 bits, the first 12 hex digits. This value fills them exactly, so they
    // can be read straight from the text: 13 characters with the hyphen.
    const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(0x0123456789AB));
    const Uuid at = Uuid::v7_at(time);
    EXPECT_EQ(at.to_string().substr(0, 13), "01234567-89ab");
    EXPECT_EQ(at.version(), 7);
}

TEST(Random, FillsAndDiffers) {
    auto a = random_string(32);
    auto b = random_string(32);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
    // Asking for zero characters succeeds with an empty string; it is not an error.
    auto empty = random_string(0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace platform::crypto
