#pragma once
// Seeded mutations for readers of outside bytes: a bounded run of them in a test, under the
// sanitizers, finds what a crash would not show. Deterministic for one seed.
#include <random>
#include <span>
#include <string>

namespace mivo_testing {

// One to four edits: a byte changed, a short range removed, a token inserted, a slice
// repeated, the text cut short, or a token replacing a range. `tokens` steer the reader into
// its edge cases (delimiters, escapes, numbers at their limits); it must not be empty.
inline std::string mutate(std::string text, std::mt19937& rng, std::span<const std::string> tokens) {
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int s = 0; s < steps; ++s) {
        const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
        switch (rng() % 6) {
            case 0:
                if (!text.empty())
                    text[at % text.size()] = static_cast<char>(rng() % 256);
                break;
            case 1:
                text.erase(at, rng() % 12);
                break;
            case 2:
                text.insert(at, tokens[rng() % tokens.size()]);
                break;
            case 3: {
                const std::size_t from = text.empty() ? 0 : rng() % text.size();
                const std::string slice = text.substr(from, 1 + rng() % 80);
                text.insert(at, slice);
                break;
            }
            case 4:
                text.resize(at);
                break;
            default:
                text.replace(at, rng() % 6, tokens[rng() % tokens.size()]);
                break;
        }
    }
    return text;
}

}  // namespace mivo_testing
