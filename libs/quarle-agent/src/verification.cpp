/*
 * Judges from recorded tool calls whether the latest test run passed, and separately reads a
 * status code out of an error text. The test check walks the records from newest to oldest and
 * lets the first shell call that looks like a test command decide, so an older failure no longer
 * counts once a newer run exists. The verdict comes from the record's error flag first and from
 * words in its output second.
 */
#include "quarle_agent/verification.hpp"

#include <algorithm>
#include <cctype>

#include "platform/text/utf8.hpp"

namespace quarle_agent {
namespace {

// Counts records of every tool, so a test run followed by 30 other calls is no longer found.
constexpr std::size_t kNewestRecordsSearched = 30;

constexpr std::string_view kRecordedTestCommands[] = {
    "run-tests", "run_tests", "pytest", "python -m pytest", "bash run-tests.sh", "npm test",
    "cargo test", "go test",  "make test", "jest", "mocha", "unittest",
};

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which
    // bytes of UTF-8 text can be where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_test_run(const ToolCallRecord& record) {
    if (record.name != "Bash" && record.name != "bash") return false;
    if (!record.input.is_object()) return false;
    auto it = record.input.find("command");
    if (it == record.input.end() || !it->is_string()) return false;
    const auto& command = it->get_ref<const std::string&>();
    return std::any_of(std::begin(kRecordedTestCommands), std::end(kRecordedTestCommands),
                       [&](std::string_view c) { return contains(command, c); });
}

bool has_pass_signal(std::string_view raw, std::string_view lower) {
    for (std::string_view s : {"passed", "success", "all tests", "exit code 0"})
        if (contains(lower, s)) return true;
    if (contains(raw, "PASSED") || contains(raw, "PASS")) return true;
    // "not ok" itself contains " ok", so it has to be ruled out here.
    return contains(lower, " ok") && !contains(lower, "not ok");
}

bool has_fail_signal(std::string_view lower) {
    for (std::string_view s : {"failed", "failure", "traceback", "not ok", "assertion"})
        if (contains(lower, s)) return true;
    return contains(lower, "error") && !contains(lower, "error handling") && !contains(lower, "error_");
}

}  // namespace

TestCheck benchmark_check_tests(std::span<const ToolCallRecord> records) {
    std::size_t searched = std::min(records.size(), kNewestRecordsSearched);
    for (std::size_t i = 0; i < searched; ++i) {
        const ToolCallRecord& record = records[records.size() - 1 - i];
        if (!is_test_run(record)) continue;
        // The error flag settles it without looking at the wording of the output.
        if (record.is_error) return {TestCheck::Kind::Failed, record.result};
        std::string lower = ascii_lower(record.result);
        if (has_fail_signal(lower) && !has_pass_signal(record.result, lower))
            return {TestCheck::Kind::Failed, record.result};
        return {TestCheck::Kind::Passed, {}};
    }
    return {TestCheck::Kind::NoTestRun, {}};
}

// "HTTP 500: oops" gives 500 and "HTTP +404" gives 404. Anything but digits before the colon, or
// nothing at all, gives no status.
std::optional<std::uint16_t> http_status_of(std::string_view text) {
    if (text.size() < 5 || !text.starts_with("HTTP ")) return std::nullopt;
    std::string_view rest = text.substr(5);
    // Without a colon, find returns npos and substr keeps the whole rest.
    rest = rest.substr(0, rest.find(':'));
    rest = platform::text::trim(rest);
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so value is at most 65535 before the next multiplication and
        // cannot overflow 32 bits; it also makes the final narrowing lossless.
        if (value > 0xFFFF) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace quarle_agent
