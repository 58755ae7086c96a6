// Hook files come from projects and plugins: the parser must stand any bytes, and what it
// loads keeps its limits.
#include <random>

#include <gtest/gtest.h>

#include "agent_instructions/hooks.hpp"
#include "mivo_testing/mutate.hpp"

namespace agent_instructions::hooks {
namespace {

// Fragments to splice into the seed: structural characters, keys the parser looks up, and awkward
// values such as 4294967296 (one past 32 bits), 1e400 (beyond a double), a lone surrogate, an
// escaped NUL, a 300-character run longer than a matcher may be, and a byte that is not UTF-8.
const std::vector<std::string> kTokens = {"{", "}", "[", "]", ",", ":", "\"", "null", "true", "0", "-1", "4294967296",
                                          "1e400", "\"\\u0000\"", "\"\\ud800\"", "\"hooks\":", "\"matcher\":",
                                          "\"command\":", "\"timeoutSec\":", "\"PreToolUse\":", "\"type\":\"command\",",
                                          "\"[\"", std::string(300, 'm'), "\xff", "\n"};

TEST(HooksFuzz, MutatedFilesParse) {
    const std::string seed = R"({"hooks":{"PreToolUse":[{"matcher":"Read|Grep","hooks":[{"type":"command","command":"lint","timeoutSec":5}]}],)"
                             R"("RunEnd":[{"hooks":[{"command":"echo end","timeout":10}]}]}})";
    // A fixed seed gives the same random sequence on each run, and the asserts print the text that
    // failed.
    std::mt19937 rng(20'261'228);
    for (int i = 0; i < 10'000; ++i) {
        const std::string text = mivo_testing::mutate(seed, rng, kTokens);
        const HookFile file = parse(HookSource::Project, "/p/.mivo/hooks.json", text);
        // A SHA-256 in hex has 64 digits; the fingerprint must be there even when the text did not
        // parse.
        ASSERT_EQ(file.fingerprint.size(), 64u) << text;
        for (const HookEntry& entry : file.entries) {
            ASSERT_LE(entry.spec.matcher.size(), kMaxMatcherChars * 4) << text;  // characters of up to 4 bytes
            ASSERT_GE(entry.spec.timeout_secs, 1u) << text;
            ASSERT_LE(entry.spec.timeout_secs, 120u) << text;
        }
        (void)active_hooks({file}, true, [](const std::filesystem::path&) { return std::nullopt; });
    }
}

}  // namespace
}  // namespace agent_instructions::hooks
