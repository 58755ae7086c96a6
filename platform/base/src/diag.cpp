/*
 * Builds the whole line in memory first and then hands it to standard error, which is what keeps
 * it in one piece.
 */
#include "mivo/diag.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace mivo {

void diag_line(std::string_view component, std::string_view text) noexcept {
    try {
        std::string line = "mivo: ";
        // The prefix separator and the final newline fit into the 4 extra bytes; escaped line
        // breaks may still make the string grow.
        line.reserve(line.size() + component.size() + text.size() + 4);
        if (!component.empty()) {
            line.append(component);
            line.append(": ");
        }
        for (char c : text) {
            if (c == '\n') {
                line.append("\\n");
            } else if (c == '\r') {
                line.append("\\r");
            } else {
                line.push_back(c);
            }
        }
        line.push_back('\n');
        const char* p = line.data();
        size_t left = line.size();
        while (left > 0) {
            ssize_t n = ::write(STDERR_FILENO, p, left);
            // A signal can interrupt the call before anything is written, so try again.
            if (n < 0 && errno == EINTR) continue;
            // On other failures the line is given up, as there is nowhere to report them.
            if (n <= 0) return;
            // After a short write, go on with the rest.
            p += n;
            left -= static_cast<size_t>(n);
        }
    } catch (...) {
        // Out of memory while reporting: nothing sensible is left to do.
    }
}

}  // namespace mivo
