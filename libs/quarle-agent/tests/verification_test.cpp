/*
 * Checks how a status number is read out of an error text and how a list of tool calls is judged
 * as a passed, failed or absent test run. Both functions are fed literal values from tables, so no
 * agent or provider is involved. Records stand in the order they were made, with the newest at the
 * back, and the verdict depends on that order.
 */
#include "quarle_agent/verification.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace quarle_agent {
namespace {

// The fields are filled by position, so a member added to the record ahead of the last one would
// shift these values.
ToolCallRecord bash(std::string command, std::string result, bool is_error = false) {
    return {"Bash", "id", {{"command", std::move(command)}}, std::move(result), is_error, {}};
}

TEST(HttpStatusOf, ReadsTheStatusAfterThePrefix) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> want;
    };
    // Spaces around the number and a leading plus are accepted, and the colon may be missing. The
    // number must fit 16 bits: 65535 is read, while 65536 gives no status instead of wrapping to
    // 0. The prefix is case-sensitive.
    const Case cases[] = {
        {"HTTP 529: overloaded", 529},
        {"HTTP   503   : busy", 503},
        {"HTTP 429", 429},
        {"HTTP +502: bad gateway", 502},
        {"HTTP 65535: x", 65535},
        {"HTTP 65536: x", std::nullopt},
        {"HTTP 99999999999999999999: x", std::nullopt},
        {"http 429: x", std::nullopt},
        {"HTTP -1: x", std::nullopt},
        {"HTTP +: x", std::nullopt},
        {"HTTP : x", std::nullopt},
        {"HTTP 4 29: x", std::nullopt},
        {"HTTP", std::nullopt},
        {"HTTPS 200", std::nullopt},
        {"connection reset", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(http_status_of(c.text), c.want);
    }
}

TEST(BenchmarkCheckTests, JudgesTheNewestTestRunBySignals) {
    using K = TestCheck::Kind;
    struct Case {
        const char* name;
        std::vector<ToolCallRecord> records;
        K want;
    };
    // A sign of passing outweighs a count of failures: "2 failed, 10 passed" passes, while "1
    // failed" alone fails. Two things outweigh a sign of passing: "not ok", although it contains
    // "ok", and the record's error flag. The word error counts in "error:", but not in "error
    // handling" or "error_count".
    const Case cases[] = {
        {"no records", {}, K::NoTestRun},
        {"no test command", {bash("ls -la", "failed")}, K::NoTestRun},
        {"test command under another tool", {{"Shell", "i", {{"command", "pytest"}}, "failed", false, {}}}, K::NoTestRun},
        {"command not a string", {{"bash", "i", {{"command", 3}}, "failed", false, {}}}, K::NoTestRun},
        {"failed and passed counts", {bash("pytest -q", "2 failed, 10 passed")}, K::Passed},
        {"traceback only", {bash("python -m pytest", "Traceback (most recent call last):")}, K::Failed},
        {"error handling only", {bash("cargo test", "tested error handling paths")}, K::Passed},
        {"error_ only", {bash("cargo test", "error_count = 0")}, K::Passed},
        {"plain error", {bash("cargo test", "error: could not compile")}, K::Failed},
        {"ok at line start", {bash("go test ./...", "ok\tpkg")}, K::Passed},
        {"not ok beats ok", {bash("npm test", "not ok 1 - adds")}, K::Failed},
        {"upper-case PASS", {bash("make test", "FAIL? no: PASS")}, K::Passed},
        {"error flag", {bash("jest", "all tests passed", true)}, K::Failed},
        {"newest run decides", {bash("pytest", "1 failed"), bash("pytest", "5 passed")}, K::Passed},
        {"newest run decides, failing", {bash("pytest", "5 passed"), bash("pytest", "AssertionError")}, K::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestCheck got = benchmark_check_tests(c.records);
        EXPECT_EQ(got.kind, c.want);
        if (c.want == K::Failed) {
            // Holds for the whole table because in every failing row the deciding test run is the
            // last record.
            EXPECT_EQ(got.output, c.records.back().result);
        }
    }
}

TEST(BenchmarkCheckTests, LooksAtNoMoreThanTheThirtyNewestRecords) {
    std::vector<ToolCallRecord> records{bash("pytest", "1 failed")};
    // Thirty unrelated calls push the test run to 31st place from the end, just outside the
    // window. Calls of other tools use up places too.
    for (int i = 0; i < 30; ++i) records.push_back({"Read", "r", {{"file_path", "a"}}, "x", false, {}});
    EXPECT_EQ(benchmark_check_tests(records).kind, TestCheck::Kind::NoTestRun);
    // Removes one of the unrelated calls, not the test run at the front, which thereby becomes the
    // 30th newest and is seen again.
    records.erase(records.begin() + 1);
    EXPECT_EQ(benchmark_check_tests(records).kind, TestCheck::Kind::Failed);
}

}  // namespace
}  // namespace quarle_agent
