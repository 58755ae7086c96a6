/*
 * Checks that Result passes errors on through the MIVO_TRY macros, keeps its value through copies
 * and moves, and tracks whether it has been inspected. parse is the source of values and errors,
 * while doubled and check wrap it with another error type. The death tests exist only when
 * MIVO_CHECK_RESULTS is on, since the abort is compiled in only then.
 */
#include "mivo/result.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

enum class InnerKind { NotFound, Broken };
struct InnerError {
    InnerKind kind;
};
// A wrapping error converts implicitly from the error it wraps.
struct OuterError {
    // This has to stay non-explicit: the macros return a std::unexpected of the inner error, and
    // the return statement converts it.
    OuterError(InnerError e) : inner(e) {}
    InnerError inner;
};

mivo::Result<int, InnerError> parse(const std::string& text) {
    if (text.empty()) return mivo::fail(InnerError{InnerKind::NotFound});
    if (text == "x") return mivo::fail(InnerError{InnerKind::Broken});
    return static_cast<int>(text.size());
}

mivo::Result<int, OuterError> doubled(const std::string& text) {
    MIVO_TRY(int n, parse(text));
    return n * 2;
}

mivo::Result<void, OuterError> check(const std::string& text) {
    MIVO_TRY_OK(parse(text));
    return {};
}

TEST(Result, TryPropagatesAndConvertsErrors) {
    struct Case {
        const char* text;
        bool ok;
        int value;
        InnerKind kind;
    };
    // "abc" has length 3, which doubled turns into 6. The kind column is not read for rows that
    // succeed.
    const Case cases[] = {
        {"abc", true, 6, InnerKind::NotFound},
        {"", false, 0, InnerKind::NotFound},
        {"x", false, 0, InnerKind::Broken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = doubled(c.text);
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*r, c.value);
        } else {
            EXPECT_EQ(r.error().inner.kind, c.kind);
        }
        EXPECT_EQ(check(c.text).has_value(), c.ok);
    }
}

TEST(Result, MovedResultsCarryTheCheckObligation) {
    auto a = parse("abc");
    auto b = std::move(a);  // the obligation moves to b
    EXPECT_EQ(b.value(), 3);
    // c is overwritten without being read. That does not abort, because only the destructor looks
    // at the flag.
    mivo::Result<int, InnerError> c = parse("");
    c = parse("ab");  // a fresh value must be checked again
    EXPECT_EQ(c.value_or(0), 2);
    parse("zz").ignore();
}

TEST(Result, CopiesAndMovesKeepABooleanValue) {
    // false is the telling case: a copy that went through operator bool would ask has_value and
    // store true.
    for (bool v : {false, true}) {
        mivo::Result<bool, InnerError> a(v);
        mivo::Result<bool, InnerError> copied(a);
        mivo::Result<bool, InnerError> moved(std::move(a));
        // Starting from the opposite value shows that the assignment really changes it.
        mivo::Result<bool, InnerError> assigned(!v);
        assigned = copied;
        mivo::Result<bool, InnerError> move_assigned(!v);
        move_assigned = std::move(moved);
        EXPECT_EQ(*copied, v);
        EXPECT_EQ(*assigned, v);
        EXPECT_EQ(*move_assigned, v);
    }
}

#if MIVO_CHECK_RESULTS
TEST(ResultDeathTest, UncheckedResultAborts) {
    // The cast silences the nodiscard warning, so the temporary is destroyed unread. EXPECT_DEATH
    // runs this in a child process, and the test itself goes on.
    EXPECT_DEATH({ (void)parse("abc"); }, "destroyed without being checked");
}

// A result still unread when an exception unwinds past it (a cancelled coroutine's local) is
// not a dropped error: the exception carries the failure on.
TEST(ResultDeathTest, AnExceptionUnwindingPastAnUnreadResultDoesNotAbort) {
    const auto unwinds = [] {
        auto held = parse("abc");
        throw std::runtime_error("cancelled");
    };
    EXPECT_THROW(unwinds(), std::runtime_error);
    // With the exception caught, no unwinding is in progress any more, so the check applies again.
    EXPECT_DEATH({ (void)parse("abc"); }, "destroyed without being checked");
}
#endif

}  // namespace
