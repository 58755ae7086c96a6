#pragma once
// Walking UTF-8 text one scalar value at a time. An invalid byte reads as U+FFFD of length 1,
// so a loop always advances and the original bytes can be copied through unchanged.

#include <cstddef>
#include <string_view>

namespace agent_sandbox::detail {

struct ScannedChar {
    char32_t value;
    std::size_t length;
};

inline ScannedChar scan_char(std::string_view s, std::size_t pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = byte(pos);
    if (c < 0x80)
        return {c, 1};
    std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || pos + len > s.size())
        return {0xfffd, 1};
    char32_t value = c & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char cc = byte(pos + k);
        if ((cc & 0xc0) != 0x80)
            return {0xfffd, 1};
        value = (value << 6) | (cc & 0x3f);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kMin[len] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return {0xfffd, 1};
    return {value, len};
}

}  // namespace agent_sandbox::detail
