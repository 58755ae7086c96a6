#pragma once
// Result<T, E>: the return type of everything that can fail. A std::expected that is
// [[nodiscard]] (g++ 12 drops a plain std::expected, and any co_await result, without a
// word) and, in debug and sanitizer builds, aborts when destroyed without having been
// inspected, so a dropped error cannot pass unseen.
//
// Propagation is by statement macros (GNU statement expressions with co_await crash g++ 12):
//   MIVO_TRY(auto v, f());      MIVO_CO_TRY(auto v, co_await g());
//   MIVO_TRY_OK(h());           MIVO_CO_TRY_OK(co_await k());
// The error converts implicitly on the way out, so a wrapping error type that is
// constructible from the callee's error needs no glue.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <type_traits>
#include <utility>

#ifndef MIVO_CHECK_RESULTS
#define MIVO_CHECK_RESULTS 0
#endif

namespace mivo {

template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
    using Base = std::expected<T, E>;

public:
    using value_type = T;
    using error_type = E;
    using Base::Base;

    Result(const Base& other) : Base(other) {}
    Result(Base&& other) : Base(std::move(other)) {}
    // The casts pick expected's own copy and move: a Result<bool> would otherwise convert
    // through its explicit operator bool and read every value as true.
    Result(const Result& other) : Base(static_cast<const Base&>(other)) { other.mark_checked(); }
    Result(Result&& other) noexcept(std::is_nothrow_move_constructible_v<Base>)
        : Base(static_cast<Base&&>(other)) {
        other.mark_checked();
    }
    Result& operator=(const Result& other) {
        Base::operator=(static_cast<const Base&>(other));
        other.mark_checked();
        reset_checked();
        return *this;
    }
    Result& operator=(Result&& other) noexcept(std::is_nothrow_move_assignable_v<Base>) {
        Base::operator=(static_cast<Base&&>(other));
        other.mark_checked();
        reset_checked();
        return *this;
    }
    ~Result() {
#if MIVO_CHECK_RESULTS
        // An exception unwinding past a result (a coroutine cancelled from outside while it held
        // one) is the error path itself, not a dropped error.
        if (!checked_ && std::uncaught_exceptions() == 0) {
            std::fputs("mivo: a Result was destroyed without being checked\n", stderr);
            std::abort();
        }
#endif
    }

    [[nodiscard]] bool has_value() const noexcept {
        mark_checked();
        return Base::has_value();
    }
    explicit operator bool() const noexcept { return has_value(); }

    decltype(auto) value() & { mark_checked(); return Base::value(); }
    decltype(auto) value() const& { mark_checked(); return Base::value(); }
    decltype(auto) value() && { mark_checked(); return std::move(*this).Base::value(); }
    decltype(auto) error() & noexcept { mark_checked(); return Base::error(); }
    decltype(auto) error() const& noexcept { mark_checked(); return Base::error(); }
    decltype(auto) error() && noexcept { mark_checked(); return std::move(*this).Base::error(); }
    decltype(auto) operator*() & noexcept { mark_checked(); return Base::operator*(); }
    decltype(auto) operator*() const& noexcept { mark_checked(); return Base::operator*(); }
    decltype(auto) operator*() && noexcept { mark_checked(); return std::move(*this).Base::operator*(); }
    decltype(auto) operator->() noexcept { mark_checked(); return Base::operator->(); }
    decltype(auto) operator->() const noexcept { mark_checked(); return Base::operator->(); }
    template <class U>
    decltype(auto) value_or(U&& fallback) const& {
        mark_checked();
        return Base::value_or(std::forward<U>(fallback));
    }
    template <class U>
    decltype(auto) value_or(U&& fallback) && {
        mark_checked();
        return std::move(*this).Base::value_or(std::forward<U>(fallback));
    }

    // For a result that is deliberately dropped (best-effort clean-up): says so at the call.
    void ignore() const noexcept { mark_checked(); }

private:
    void mark_checked() const noexcept {
#if MIVO_CHECK_RESULTS
        checked_ = true;
#endif
    }
    void reset_checked() noexcept {
#if MIVO_CHECK_RESULTS
        checked_ = false;
#endif
    }
#if MIVO_CHECK_RESULTS
    mutable bool checked_ = false;
#endif
};

// std::unexpected with deduction, for `return mivo::fail(MyError{...});`.
template <class E>
auto fail(E&& error) {
    return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace mivo

#define MIVO_CAT_(a, b) a##b
#define MIVO_CAT(a, b) MIVO_CAT_(a, b)
#define MIVO_TRY_IMPL_(ret, tmp, lhs, expr)          \
    auto tmp = (expr);                               \
    if (!tmp.has_value()) [[unlikely]]               \
        ret std::unexpected(std::move(tmp).error()); \
    lhs = std::move(tmp).value()
#define MIVO_TRY_OK_IMPL_(ret, tmp, expr) \
    auto tmp = (expr);                    \
    if (!tmp.has_value()) [[unlikely]]    \
    ret std::unexpected(std::move(tmp).error())

// On error, return it from the enclosing function; else move the value into lhs.
#define MIVO_TRY(lhs, expr) MIVO_TRY_IMPL_(return, MIVO_CAT(mivo_try_, __LINE__), lhs, expr)
#define MIVO_CO_TRY(lhs, expr) MIVO_TRY_IMPL_(co_return, MIVO_CAT(mivo_try_, __LINE__), lhs, expr)
// The same for results whose value is not wanted (Result<void, E> and others).
#define MIVO_TRY_OK(expr) MIVO_TRY_OK_IMPL_(return, MIVO_CAT(mivo_try_, __LINE__), expr)
#define MIVO_CO_TRY_OK(expr) MIVO_TRY_OK_IMPL_(co_return, MIVO_CAT(mivo_try_, __LINE__), expr)
