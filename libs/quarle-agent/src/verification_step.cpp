// Verification mode: a final reply is not believed until the work has been checked.

#include <algorithm>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"
#include "quarle_agent/verification.hpp"
#include "run_state.hpp"

namespace quarle_agent::detail {
namespace {

using quarle_types::Message;

constexpr std::uint32_t kNudgeFromTurn = 3;
constexpr std::size_t kNudgeLooksAt = 5;
constexpr std::uint32_t kMaxAttempts = 4;
constexpr std::size_t kFailedOutputChars = 3000;

constexpr std::string_view kVerificationCommands[] = {"cat ", "python ", "test", "verify", "node ", "./", "check"};
constexpr std::string_view kPromptTestCommands[] = {"test_outputs.py", "run_tests", "run-tests", "pytest", "verify.py",
                                                    "check.py",        "npm test",  "cargo test", "make test"};

constexpr std::string_view kVerifyNudge =
    "[system] Before finishing, verify your solution is correct:\n1. Check that all expected output files exist and "
    "have correct content\n2. Run your solution to confirm it produces the right output\n3. Re-read the original "
    "instruction — did you satisfy EVERY requirement?";
constexpr std::string_view kRunTestsNudge =
    "[system] The task instruction mentions a verification command. Run it now to check your solution. Look at the "
    "instruction again for the exact command.";

bool contains_any(std::string_view text, std::span<const std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

// Looks at the last five records whatever their tool, since only a string "command" in the input
// matters. It asks whether a check was run, not whether it succeeded.
bool verified_recently(const std::vector<ToolCallRecord>& records) {
    // The comparison keeps the unsigned subtraction from wrapping when there are five records or
    // fewer; with eight, the scan starts at index 3.
    std::size_t from = records.size() > kNudgeLooksAt ? records.size() - kNudgeLooksAt : 0;
    for (std::size_t i = from; i < records.size(); ++i) {
        const auto& input = records[i].input;
        if (!input.is_object()) continue;
        auto it = input.find("command");
        if (it != input.end() && it->is_string() && contains_any(it->get_ref<const std::string&>(), kVerificationCommands))
            return true;
    }
    return false;
}

}  // namespace

// Returns true when it has appended a user message asking for more work, and false when it has
// nothing to ask. The general reminder comes first; the test check is reached only in a call that
// did not send it.
boost::asio::awaitable<bool> verify_before_finish(RunState& s) {
    // If a recent check makes this condition fail, the flag stays unset, so the reminder can still
    // be sent by a later call.
    if (!s.verify_nudged && s.turn >= kNudgeFromTurn && !verified_recently(s.records)) {
        s.verify_nudged = true;
        s.append_history(Message::user(kVerifyNudge));
        {
            // A named local instead of a temporary inside the co_await expression, which g++ 12
            // mishandles (see waits.hpp).
            AgentEvent reported = event::Status{"Nudging agent to verify before completion"};
            co_await s.report(std::move(reported), Route::QueueOnly);
        }
        co_return true;
    }
    // Test results matter only if the prompt itself mentions a known test command. The attempt
    // limit bounds how often a failing run can keep the work going.
    if (s.verify_attempts >= kMaxAttempts || !contains_any(s.prompt, kPromptTestCommands)) co_return false;

    TestCheck check = benchmark_check_tests(s.records);
    switch (check.kind) {
        case TestCheck::Kind::NoTestRun:
            // The request to run the tests is sent only while no attempt has been used, and it
            // uses the first one. A failure found after it is therefore reported as attempt 2/4,
            // leaving three failure messages instead of four.
            if (s.verify_attempts != 0) co_return false;
            s.verify_attempts = 1;
            s.append_history(Message::user(kRunTestsNudge));
            {
                AgentEvent reported = event::Status{"Benchmark: nudge to run instruction's test command"};
                co_await s.report(std::move(reported), Route::QueueOnly);
            }
            co_return true;
        case TestCheck::Kind::Failed: {
            // Incremented before use, so the message and the status event show the same number,
            // and the fourth failure reads 4/4. The next call then stops at the limit above.
            std::uint32_t attempt = ++s.verify_attempts;
            s.append_history(Message::user(fmt::format(
                "[system] Verification FAILED (attempt {}/{}).\n\nOutput:\n```\n{}\n```\n\nTry a COMPLETELY DIFFERENT "
                "approach. Do NOT patch — rewrite.",
                attempt, kMaxAttempts, platform::text::take_chars(check.output, kFailedOutputChars))));
            {
                AgentEvent reported = event::Status{fmt::format("Benchmark: retry {}/{}", attempt, kMaxAttempts)};
                co_await s.report(std::move(reported), Route::QueueOnly);
            }
            co_return true;
        }
        case TestCheck::Kind::Passed:
            break;
    }
    co_return false;
}

}  // namespace quarle_agent::detail
