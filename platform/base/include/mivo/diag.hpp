#pragma once
// The one diagnostics helper: a single line on standard error, written with one write(2)
// so lines from several threads never interleave. Line breaks inside the text are shown
// as "\n" so every diagnostic stays one line. Never pass a secret.

#include <string_view>

#include <fmt/format.h>

namespace mivo {

void diag_line(std::string_view component, std::string_view text) noexcept;

// diag("store", "could not open {}: {}", path, error)  ->  "mivo: store: could not open ...".
template <class... Args>
void diag(std::string_view component, fmt::format_string<Args...> format, Args&&... args) noexcept {
    try {
        diag_line(component, fmt::format(format, std::forward<Args>(args)...));
    } catch (...) {
        diag_line(component, "(diagnostic could not be formatted)");
    }
}

}  // namespace mivo
