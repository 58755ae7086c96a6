/*
 * Feeds output into buffers with a byte cap and checks what they render: a quarter of the cap from
 * the start, a marker with the number of bytes dropped, and the rest of the cap from the end. Cuts
 * must fall between UTF-8 characters, and the result must not depend on how the input was split.
 * With a spill target, output that passes the cap is also written whole to a file.
 */
#include "agent_sandbox/capped_buf.hpp"

#include <random>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"

namespace agent_sandbox {
namespace {

std::string marker_line(std::size_t omitted) {
    return "\n[\u2026 " + std::to_string(omitted) + " bytes omitted from the middle of the output \u2026]\n";
}

TEST(CappedBuf, KeepsHeadAndTailAtCharacterBoundaries) {
    const std::string euro = "\u20ac";  // three bytes
    std::string digits;
    for (int i = 0; i < 150; ++i)
        digits += static_cast<char>('0' + i % 10);
    // The marker comes on top of the cap. At cap 64 the head has 16 bytes and the tail 48. With 15
    // h, the euro sign and 60 t, the tail receives 63 bytes and drops its first 15: the sign and
    // 12 t.
    struct Case {
        const char* name;
        std::size_t cap;
        std::string input;
        std::string want;
    } cases[] = {
        {"exactly the cap", 100, std::string(100, 'a'), std::string(100, 'a')},
        {"one byte over", 100, std::string(100, 'a') + "b", std::string(25, 'a') + marker_line(1) + std::string(74, 'a') + "b"},
        {"150 bytes at cap 100", 100, digits, digits.substr(0, 25) + marker_line(50) + digits.substr(75)},
        {"small caps act as 64", 10, std::string(65, 'x'), std::string(16, 'x') + marker_line(1) + std::string(48, 'x')},
        // The head would end inside the euro sign: the whole sign goes to the tail.
        {"character at the head cut", 64, std::string(15, 'h') + euro + std::string(60, 't'),
         std::string(15, 'h') + marker_line(15) + std::string(48, 't')},
        // The tail's new front would start inside the sign: it is dropped whole.
        {"character at the tail front", 64, std::string(16, 'h') + std::string(10, 'm') + euro + std::string(46, 't'),
         std::string(16, 'h') + marker_line(10 + 3) + std::string(46, 't')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CappedBuf buf(c.cap);
        buf.append(c.input);
        EXPECT_EQ(buf.rendered(), c.want);
        // A cap below the minimum is raised to it, so 65 bytes at cap 10 lose one byte, not 55.
        EXPECT_EQ(buf.truncated(), c.input.size() > std::max<std::size_t>(c.cap, kMinOutputCap));
    }
}

// Appending in chunks of any size gives what appending everything at once gives.
TEST(CappedBuf, ChunkedAppendsMatchOneAppend) {
    // The text comes to 1206 bytes, so the first three caps below cut it and 5000 leaves it whole.
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += i % 7 == 0 ? "\u00e9\u4e2d\U0001f600" : "ab";
    std::mt19937 rng(7);
    for (std::size_t cap : {64u, 100u, 333u, 5000u}) {
        CappedBuf whole(cap);
        whole.append(text);
        for (int round = 0; round < 20; ++round) {
            CappedBuf chunked(cap);
            std::size_t pos = 0;
            while (pos < text.size()) {
                std::size_t n = std::uniform_int_distribution<std::size_t>(1, 97)(rng);
                // Chunks are whole characters, as the decoder hands them over.
                std::size_t end = std::min(text.size(), pos + n);
                // Bytes of the form 10xxxxxx continue a character, so the end moves on until it
                // reaches the start of the next one.
                while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
                    ++end;
                chunked.append(std::string_view(text).substr(pos, end - pos));
                pos = end;
            }
            ASSERT_EQ(chunked.rendered(), whole.rendered()) << "cap " << cap;
        }
    }
}

TEST(CappedBuf, SpillsTheCompleteOutputOnceCut) {
    mivo_testing::TempDir dir;
    // Exactly 64 bytes still fit, so neither a path nor a file may appear yet.
    CappedBuf small(64, CappedBuf::SpillTarget{dir / "spill", "run.stdout"});
    small.append(std::string(64, 'a'));
    EXPECT_FALSE(small.spill_path().has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "spill/run.stdout.txt"));

    CappedBuf big(64, CappedBuf::SpillTarget{dir / "spill", "run.stdout"});
    std::string all;
    for (int i = 0; i < 50; ++i) {
        std::string piece = "line " + std::to_string(i) + "\n";
        big.append(piece);
        all += piece;
    }
    ASSERT_TRUE(big.spill_path().has_value());
    EXPECT_EQ(big.spill_path()->filename(), "run.stdout.txt");
    // The cap is passed at the tenth line, with 70 bytes. The file must also hold what came before
    // that, and the middle that the rendered text leaves out.
    EXPECT_EQ(dir.read("spill/run.stdout.txt"), all);
}

}  // namespace
}  // namespace agent_sandbox
