/*
 * Fills buffers with random bytes from OpenSSL, reporting failure as an error, or, in the aborting
 * variant, turning to the kernel's getrandom and ending the process if that fails too. Callers of
 * that variant therefore never go on with an unfilled buffer.
 */
#include "platform/crypto/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace platform::crypto {

std::string to_string(const CryptoError& error) {
    std::string text = "random source unavailable";
    if (!error.detail.empty())
        text += ": " + error.detail;
    return text;
}

mivo::Result<void, CryptoError> random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // RAND_bytes takes its length as an int, so larger buffers are filled in several steps.
        const std::size_t step = std::min<std::size_t>(out.size() - done, INT_MAX);
        if (RAND_bytes(out.data() + done, static_cast<int>(step)) != 1) {
            char reason[256] = "";
            ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
            ERR_clear_error();
            return mivo::fail(CryptoError{CryptoError::Kind::RandomUnavailable, reason});
        }
        done += step;
    }
    return {};
}

mivo::Result<std::string, CryptoError> random_string(std::size_t count) {
    std::string out(count, '\0');
    MIVO_TRY_OK(random_bytes({reinterpret_cast<std::uint8_t*>(out.data()), out.size()}));
    return out;
}

void fill_random_or_abort(std::span<std::uint8_t> out) noexcept {
    auto primary = random_bytes(out);
    if (primary.has_value())
        return;
    // Starts again from the first byte, whatever the failed attempt had already written.
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
        // A signal may interrupt the call before it delivers anything; it may also return fewer
        // bytes than asked, hence the loop.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            std::fputs("mivo: crypto: no random source available\n", stderr);
            std::abort();
        }
        done += static_cast<std::size_t>(got);
    }
}

}  // namespace platform::crypto
