/*
 * Runs codex_debug_wanted over a small table of values, with null meaning unset.
 */
#include <gtest/gtest.h>

#include "desktop/app.hpp"

namespace desktop {
namespace {

TEST(CodexDebugLog, OnlyAValueOtherThanZeroAsksForIt) {
    struct Case {
        const char* value;
        bool wanted;
    };
    // "00" must give true, so parsing the value as a number would fail here.
    for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"0", false}, Case{"00", true}, Case{"1", true}})
        EXPECT_EQ(codex_debug_wanted(c.value), c.wanted) << (c.value ? c.value : "(unset)");
}

}  // namespace
}  // namespace desktop
